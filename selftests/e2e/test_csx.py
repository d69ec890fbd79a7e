"""The Core Sweep tests through the built program: on this machine without
the driver, and as root in a private mount namespace where a fixture
directory plays the driver's sysfs files (run_test a FIFO that records the
CPU numbers written)."""
import os
import shutil
import subprocess
import tempfile
import unittest

import yaml

from velmora_e2e import VELMORA, records, run_logged, write_script

MISC = "/sys/devices/virtual/misc"
NOT_FOUND = ("could not find CSX control files in %s: either CSX is not supported on this system or this kernel "
             "does not support CSX (No such file or directory)")


def driver_present():
    return any(os.path.exists(os.path.join(MISC, "morvik_csx_%d" % i)) for i in range(3))


@unittest.skipIf(driver_present(), "this machine has the Core Sweep driver")
class WithoutDriver(unittest.TestCase):
    def test_each_test_skips_with_the_reason(self):
        for test_id, instance, extra in (("csx", "morvik_csx_0", []),
                                         ("csx_array_bist", "morvik_csx_1", []),
                                         ("csx_klmq", "morvik_csx_2", ["--beta"])):
            with self.subTest(test_id), tempfile.TemporaryDirectory() as d:
                r, doc, _ = run_logged(["-e", test_id, "--disable=mce_check"] + extra, d, timeout=200)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                [rec] = records(doc, test_id)
                self.assertEqual(rec["result"], "skip")
                self.assertEqual(rec["skip-category"], "OsNotSupported")
                self.assertEqual(rec["skip-reason"], NOT_FOUND % instance)

    def test_fatal_skips(self):
        with tempfile.TemporaryDirectory() as d:
            r, doc, _ = run_logged(["-e", "csx", "--fatal-skips"], d, timeout=200)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual([t["result"] for t in records(doc, "csx")], ["skip"])

    def test_klmq_is_beta(self):
        with tempfile.TemporaryDirectory() as d:
            r, doc, _ = run_logged(["-e", "csx_klmq", "--disable=mce_check"], d, timeout=200)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        [rec] = records(doc, "csx_klmq")
        self.assertEqual(rec["result"], "skip")
        self.assertEqual(rec["skip-reason"], "Test csx_klmq is in BETA quality, try again using --beta option")
        self.assertEqual(rec["details"]["quality"], "beta")


def namespace_usable():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    try:
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                            "mount -t tmpfs none /mnt"], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


# Binds each (source, target) pair, then runs the program.
NAMESPACE_SCRIPT = """
while [ "$1" != "--" ]; do mount --bind "$1" "$2" || exit 99; shift 2; done
shift
exec "$@"
"""


@unittest.skipUnless(namespace_usable(), "needs root and a private mount namespace")
class WithFixtureDriver(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.misc = os.path.join(self.dir, "misc")
        self.instance = os.path.join(self.misc, "morvik_csx_0")
        os.makedirs(self.instance)
        self.fifo_fd = None
        allowed = sorted(os.sched_getaffinity(0))
        self.cpus = allowed[:4]

    def tearDown(self):
        if self.fifo_fd is not None:
            os.close(self.fifo_fd)
        self.tmp.cleanup()

    def make_driver(self, files, fifo=True):
        for name, text in files.items():
            with open(os.path.join(self.instance, name), "w") as f:
                f.write(text)
        if fifo:
            path = os.path.join(self.instance, "run_test")
            os.mkfifo(path)
            # Held open for reading (and writing, so that it never reads an
            # end of file): the program's writes wait in the pipe.
            self.fifo_fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)

    def written(self):
        data = b""
        while True:
            try:
                chunk = os.read(self.fifo_fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            data += chunk
        return data.decode()

    def run_velmora(self, args, binds=()):
        log = os.path.join(self.dir, "log.yaml")
        pairs = [self.misc, MISC]
        for source, target in binds:
            pairs += [source, target]
        cmd = (["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", NAMESPACE_SCRIPT, "sh"] + pairs
               + ["--", VELMORA, "-o", log, "--cpuset=" + ",".join(map(str, self.cpus)), "--disable=mce_check"]
               + list(args))
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, cwd=self.dir)
        self.assertNotEqual(r.returncode, 99, r.stderr)
        self.assertTrue(os.path.exists(log), r.stdout + r.stderr)
        with open(log) as f:
            text = f.read()
        return r, yaml.safe_load(text), text

    def first_threads(self, doc):
        """The CPUs that start a test, thread 0 of each core, in CPU order."""
        return [c["logical"] for c in doc["cpu-info"] if c["thread"] == 0]

    def assert_batch_written(self, original, batch):
        """A plain file keeps the tail of a longer text the batch overwrote."""
        with open(os.path.join(self.instance, "current_batch")) as f:
            self.assertEqual(f.read(), batch + original[len(batch):])

    def test_each_core_runs_once_in_order(self):
        for mode in ("yes", "exec", "no"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                self.make_driver({"status": "pass\n", "details": "0\n", "current_batch": "0x2\n",
                                  "image_version": "v1\n"})
                r, doc, text = self.run_velmora(["-e", "csx", "--fork-mode=" + mode])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual([t["result"] for t in records(doc, "csx")], ["pass"])
                self.assertIn("I> Test image ID: 0x3 version: v1", text)
                self.assertEqual(self.written(), "".join("%d\n" % c for c in self.first_threads(doc)))
                self.assert_batch_written("0x2\n", "0x3")

    def test_driver_answers(self):
        fail = {"status": "fail\n", "details": "0x1200000000\n", "current_batch": "0x3\n", "image_version": "v1\n"}
        cases = [
            # name, files, arguments, exit status, result, text in the log, CPUs written, batch afterwards
            ("failure enforced", fail, ["-O", "csx.enforce_run=1", "--retest-on-failure=2"], 1, "fail",
             "E> Test \"morvik_csx_0\" failed with condition: 0x1200000000 image: 0x4 version: v1", True, "0x4"),
            ("earlier failure", fail, [], 0, "skip",
             "Previous run failure found! This test will skip until enforced adding flag: -O csx.enforce_run=1",
             False, ""),
            ("not run to completion", dict(fail, details="0xfd00000000"), ["-O", "csx.enforce_run=1"], 0, "skip",
             "Test \"morvik_csx_0\" did not run to completion, code: 0xfd00000000 image ID: 0x4 version: v1", True,
             "0x4"),
            ("cannot start now", {"status": "untested", "details": "0x600000000", "current_batch": "none"}, [], 0,
             "skip", "Test \"morvik_csx_0\" cannot be started at the moment, code: 0x600000000 image ID: 0x1 "
             "version: unknown", True, "0x1"),
            ("no images", {"status": "pass"}, [], 0, "pass", None, True, None),
            ("batch unparsable", {"status": "pass", "current_batch": "0x1zz\n"}, [], 0, "skip",
             "I> Cannot parse current_batch value: 0x1zz", False, ""),
            ("knob batch", {"status": "pass", "current_batch": "0x3"}, ["-O", "csx.test_file=0x10"], 0, "pass",
             "I> Test image ID: 0x10 version: unknown", True, "0x10"),
        ]
        for name, files, args, status, result, message, runs, batch in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.make_driver(files)
                r, doc, text = self.run_velmora(["-e", "csx"] + args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(records(doc, "csx")[0]["result"], result)
                if message:
                    self.assertIn(message, text)
                cpus = self.first_threads(doc) if runs else []
                # A failure is retested: every run starts every core again.
                runs_made = len(records(doc, "csx")) if runs else 0
                self.assertEqual(self.written(), "".join("%d\n" % c for c in cpus) * runs_made)
                if batch is not None:
                    self.assert_batch_written(files["current_batch"], batch)
                else:
                    self.assertFalse(os.path.exists(os.path.join(self.instance, "current_batch")))

    def test_retests_rerun_the_failed_batch_in_every_fork_mode(self):
        # Retests know they are retests, also in an exec'd child: they run
        # the failed batch again instead of moving on.
        fail = {"status": "fail\n", "details": "0x1200000000\n", "current_batch": "0x3\n", "image_version": "v1\n"}
        for mode in ("yes", "exec", "no"):
            with self.subTest(mode):
                self.tearDown()
                self.setUp()
                self.make_driver(fail)
                r, doc, text = self.run_velmora(["-e", "csx", "-O", "csx.enforce_run=1", "--retest-on-failure=2",
                                                 "--fork-mode=" + mode])
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(len(records(doc, "csx")), 3)
                self.assertEqual(text.count("I> Test image ID: 0x4 version: v1"), 3)
                self.assert_batch_written("0x3\n", "0x4")

    def test_driver_text_is_made_printable(self):
        self.make_driver({"status": "fail", "details": "0x12\x1b]0;title\x07\x00\xff'\"\n",
                          "current_batch": "none", "image_version": "v1\x1b[31m\n"})
        r, doc, text = self.run_velmora(["-e", "csx", "-O", "csx.enforce_run=1", "--retest-on-failure=0"])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual([t["result"] for t in records(doc, "csx")], ["fail"])
        self.assertNotIn("\x1b", text)
        self.assertNotIn("\x07", text)
        self.assertIn('E> Test "morvik_csx_0" failed with condition: 0x12', text)

    def test_run_test_a_directory(self):
        self.make_driver({"status": "pass", "current_batch": "none"}, fifo=False)
        os.mkdir(os.path.join(self.instance, "run_test"))
        r, doc, _ = self.run_velmora(["-e", "csx"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        [rec] = records(doc, "csx")
        self.assertEqual(rec["result"], "skip")
        self.assertEqual(rec["skip-category"], "OSResourceIssue")
        self.assertEqual(rec["skip-reason"],
                         "could not open morvik_csx_0/run_test for writing (not running as root?): Is a directory")

    def test_module_load(self):
        # The driver directory appears only when the fake modprobe has run
        # (after a pause): the init waits for it.
        os.rmdir(self.instance)
        sbin = os.path.join(self.dir, "sbin")
        os.mkdir(sbin)
        args = os.path.join(self.dir, "modprobe.args")
        write_script(sbin, "modprobe",
                     'echo "$@" >> %s\ncase "$*" in *morvik_csx*) ;; *) exit 1;; esac\n'
                     'sleep 0.5\nmkdir %s && echo pass > %s/status && : > %s/run_test\n'
                     % (args, self.instance, self.instance, self.instance))
        r, doc, text = self.run_velmora(["-e", "csx"], binds=[(sbin, os.path.realpath("/sbin"))])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([t["result"] for t in records(doc, "csx")], ["pass"])
        with open(args) as f:
            self.assertEqual([a for a in f.read().splitlines() if "morvik" in a], ["-q morvik_csx"])


if __name__ == "__main__":
    unittest.main()

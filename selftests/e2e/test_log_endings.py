"""The log is the record and survives every way out of a run: a reader of
standard output that goes away, an output that cannot be written, a second
run given the same log file, a test child that cannot be started. Each case
checks the exit status, what standard error says, that the log loads and
ends as it should, and that nothing of the run is left alive."""
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

import yaml

from velmora_e2e import VELMORA, assert_nothing_left, has_test, records, tagged_env, wait_for_text

BASE = ["--disable=mce_check", "--disable=smi_count"]
NOBODY = 65534


def load(path):
    with open(path) as f:
        text = f.read()
    return yaml.safe_load(text), text


@unittest.skipUnless(has_test("zlib1") and has_test("zstd1"), "needs the zlib and zstd tests")
class ReaderGoesAway(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.log = os.path.join(self.dir, "run.yaml")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_and_close_after(self, args, lines):
        """Runs the program, reads `lines` lines of its standard output and
        closes the pipe, as `| head` does; returns (status, stderr)."""
        env, tag = tagged_env()
        p = subprocess.Popen([VELMORA, "-o", self.log] + BASE + args, cwd=self.dir, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for _ in range(lines):
                p.stdout.readline()
            p.stdout.close()
            err = p.stderr.read().decode()
            status = p.wait(timeout=300)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        assert_nothing_left(self, tag)
        return status, err

    def test_stdout_closed_by_a_reader_that_stops(self):
        told = "could not write to standard output: Broken pipe; nothing more is written there, " \
               "the log file '%s' still gets the rest of the run" % self.log
        # (arguments, lines read, status, the log's exit line)
        cases = [
            # Every test prints its record: the broken pipe is a recorded
            # signal and ends the run as one.
            (["-v", "-e", "zlib1,zstd1", "-t", "1s"], 1, -signal.SIGPIPE, "interrupted"),
            # A quiet run writes there again only at its end.
            (["-e", "zlib1,zstd1", "-t", "300"], 2, 74, "pass"),
        ]
        for args, lines, status, ending in cases:
            with self.subTest(args=args):
                rc, err = self.run_and_close_after(args, lines)
                self.assertEqual(rc, status, err)
                self.assertEqual(err.count("error:"), 1, err)
                self.assertIn(told, err)
                self.assertNotIn("the log is incomplete", err)
                doc, text = load(self.log)
                self.assertEqual(doc["exit"], ending, text)
                self.assertTrue(text.endswith("exit: %s\n" % ending), text)
                for rec in doc.get("tests") or []:
                    self.assertIn("result", rec, text)
                if ending == "pass":
                    self.assertEqual({r["test"] for r in doc["tests"]}, {"zlib1", "zstd1"})
                    self.assertEqual({r["result"] for r in doc["tests"]}, {"pass"})


class ActionsReportFailedWrites(unittest.TestCase):
    def test_actions_to_a_full_device(self):
        cases = [["--help"], ["--version"], ["-l"], ["--list-tests"], ["--list-groups"], ["--dump-cpu-info"]]
        for args in cases:
            with self.subTest(args=args):
                with open("/dev/full", "w") as full:
                    r = subprocess.run([VELMORA] + args, stdout=full, stderr=subprocess.PIPE, text=True,
                                       timeout=300)
                self.assertEqual(r.returncode, 74, r.stderr)
                self.assertEqual(r.stderr,
                                 f"{VELMORA}: error: could not write to standard output: No space left on device\n")


@unittest.skipUnless(has_test("zlib1") and has_test("zstd1"), "needs the zlib and zstd tests")
class TwoRunsOneLog(unittest.TestCase):
    def test_second_run_refuses_and_leaves_the_log_alone(self):
        for fmt, name in (("yaml", "log.yaml"), ("tap", "log.tap")):
            with self.subTest(format=fmt), tempfile.TemporaryDirectory() as d:
                env, tag = tagged_env()
                first = subprocess.Popen([VELMORA, "-o", name, "--output-format", fmt, "-e", "zlib1", "-t", "3s"]
                                         + BASE, cwd=d, env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, text=True)
                try:
                    path = os.path.join(d, name)
                    self.assertTrue(wait_for_text(path, "zlib1", 60))
                    with open(path) as f:
                        before = f.read()
                    second = subprocess.run([VELMORA, "-o", name, "--output-format", fmt, "-e", "zstd1", "-t", "100"]
                                            + BASE, cwd=d, env=env, capture_output=True, text=True, timeout=300)
                    with open(path) as f:
                        during = f.read()
                    _, first_err = first.communicate(timeout=300)
                finally:
                    if first.poll() is None:
                        first.kill()
                        first.wait()
                self.assertEqual(second.returncode, 73, second.stderr)
                self.assertEqual(second.stderr, f"{VELMORA}: the log file '{name}' is in use by another run\n")
                self.assertEqual(second.stdout, "")
                self.assertTrue(during.startswith(before), during)
                self.assertEqual(first.returncode, 0, first_err)
                with open(path) as f:
                    text = f.read()
                self.assertNotIn("zstd1", text)
                if fmt == "yaml":
                    doc = yaml.safe_load(text)
                    self.assertEqual(doc["exit"], "pass")
                    self.assertEqual({r["result"] for r in records(doc, "zlib1")}, {"pass"})
                assert_nothing_left(self, tag)


    def test_devices_are_shared(self):
        # Two runs that both discard their log do not hold each other up.
        env, tag = tagged_env()
        first = subprocess.Popen([VELMORA, "-o", "/dev/null", "-e", "zlib1", "-t", "2s"] + BASE, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("command-line", first.stdout.readline())
            second = subprocess.run([VELMORA, "-o", "/dev/null", "-e", "zlib1", "-t", "100"] + BASE, env=env,
                                    capture_output=True, text=True, timeout=300)
            out, err = first.communicate(timeout=300)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(first.returncode, 0, err)
        assert_nothing_left(self, tag)


def limit_processes():
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))


def unprivileged(args):
    """The command under a process limit that holds: the kernel does not
    apply it to root, so root runs the program as nobody."""
    if os.geteuid() != 0:
        return args
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"] + args


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
@unittest.skipIf(os.geteuid() == 0 and not shutil.which("setpriv"), "root needs setpriv to run unprivileged")
class ChildCannotStart(unittest.TestCase):
    def test_fork_refused_by_the_process_limit(self):
        for mode in ("each-test", "exec"):
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as d:
                os.chmod(d, 0o777)
                env, tag = tagged_env()
                r = subprocess.run(unprivileged([VELMORA, "-o", "log.yaml", "-f", mode, "-e", "zlib1", "-t", "200"]
                                                + BASE), cwd=d, env=env, capture_output=True, text=True,
                                   timeout=300, preexec_fn=limit_processes)
                self.assertEqual(r.returncode, 71, r.stderr)
                self.assertIn("fork: Resource temporarily unavailable", r.stderr)
                doc, text = load(os.path.join(d, "log.yaml"))
                self.assertEqual(doc["exit"], "invalid", text)
                [rec] = records(doc, "zlib1")
                self.assertEqual(rec["result"], "operating system error", text)
                texts = [m["text"] for t in rec["threads"] for m in t.get("messages", [])]
                self.assertIn("E> Could not start the test's child process: Resource temporarily unavailable", texts)
                assert_nothing_left(self, tag)


if __name__ == "__main__":
    unittest.main()

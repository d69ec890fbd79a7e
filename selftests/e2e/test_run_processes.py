"""Every process a run starts ends with it: test children under wrappers
that do not exec, their crashes and time-outs, children of a parent that is
killed or interrupted, a wrapper script's background jobs, and the crash
handshake with gdb. Each test checks that nothing of the run is alive a
second after the parent has exited."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import yaml

from velmora_e2e import (VELMORA, assert_nothing_left, has_test, records, run_processes, tagged_env,
                         wait_for_text, write_script)

FAULT_SHIM = os.environ.get("VELMORA_FAULT_SHIM", "")
BASE = ["-e", "zlib1", "--disable=mce_check", "--disable=smi_count"]
# A test that runs far longer than its time-out.
HANGS = BASE + ["-t", "60s", "--max-test-loop-count", "0", "--timeout", "1s", "--retest-on-failure", "0"]
CRASHES = BASE + ["-t", "200", "--retest-on-failure", "0"]

# Wrappers that stay between the parent and the test child.
WRAPPERS = [
    ("time", ["--wrapper-executable=/usr/bin/time"], "/usr/bin/time"),
    ("strace", ["--wrapper-executable=strace", "--wrapper-executable=-f", "--wrapper-executable=-o",
                "--wrapper-executable=/dev/null"], "strace"),
    ("script", ["--wrapper-script", '"$0" "$@"'], "sh"),
]


def available(tool):
    return shutil.which(tool) is not None


def fault_env(kind="segv", path=None):
    extra = {"LD_PRELOAD": FAULT_SHIM, "VELMORA_FAULT": kind}
    if path:
        extra["PATH"] = path
    return tagged_env(**extra)


def load(directory):
    with open(os.path.join(directory, "log.yaml")) as f:
        return yaml.safe_load(f)


def all_texts(rec):
    return [m["text"] for t in rec.get("threads", []) for m in t.get("messages", [])]


def slice_mains(rec):
    return [t for t in rec["threads"] if str(t["thread"]).startswith("main")]


class RunCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.log = os.path.join(self.dir, "log.yaml")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_tagged(self, args, env, tag, timeout=240):
        start = time.monotonic()
        r = subprocess.run([VELMORA, "-o", self.log] + args, cwd=self.dir, env=env, capture_output=True,
                           text=True, timeout=timeout)
        elapsed = time.monotonic() - start
        assert_nothing_left(self, tag)
        return r, elapsed

    def start_tagged(self, args, env, pass_fds=()):
        return subprocess.Popen([VELMORA, "-o", self.log] + args, cwd=self.dir, env=env, pass_fds=pass_fds,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for_processes(self, tag, predicate, seconds=60):
        """Waits until the run's processes satisfy predicate(dict of pid -> command line)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            procs = run_processes(tag)
            if predicate(procs):
                return procs
            time.sleep(0.05)
        self.fail("the run never reached the expected state: %r" % run_processes(tag))

    def wait_for_test_child(self, tag, count=2):
        self.assertTrue(wait_for_text(self.log, "- test: zlib1", 60))
        self.wait_for_processes(tag, lambda p: sum(" -x " in c for c in p.values()) >= 1 or len(p) >= count)
        time.sleep(0.3)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class Wrappers(RunCase):
    def test_time_out_reaches_the_child_under_each_wrapper(self):
        # The child ignores nothing: the SIGQUIT ends it long before the
        # 60 s of --timeout-kill would.
        for name, words, tool in WRAPPERS:
            if not available(tool):
                continue
            with self.subTest(wrapper=name):
                env, tag = tagged_env()
                r, elapsed = self.run_tagged(HANGS + ["--timeout-kill", "60s", "-n", "2"] + words, env, tag)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(records(load(self.dir), "zlib1")[0]["result"], "timed out")
                self.assertLess(elapsed, 50)

    @unittest.skipUnless(FAULT_SHIM, "needs the fault shim")
    def test_crash_under_each_wrapper_is_reported(self):
        for name, words, tool in WRAPPERS:
            if not available(tool):
                continue
            with self.subTest(wrapper=name):
                env, tag = fault_env()
                r, elapsed = self.run_tagged(CRASHES + ["-n", "2"] + words, env, tag)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                rec = records(load(self.dir), "zlib1")[0]
                self.assertEqual(rec["result"], "crash")
                self.assertEqual(rec["result-details"]["code"], 11)
                texts = all_texts(rec)
                self.assertEqual(sum(t.startswith("E> Received signal 11 (Segmentation fault)") for t in texts), 1,
                                 texts)
                self.assertFalse([t for t in texts if "doesn't seem to match" in t])
                if name == "strace":
                    # A traced child cannot take gdb too: the refusal is
                    # logged and the run goes on at once.
                    if available("gdb"):
                        self.assertTrue([t for t in texts if t.startswith("W> gdb could not attach to process")
                                         and "ptrace" in t], texts)
                    self.assertLess(elapsed, 25)
                elif available("gdb"):
                    self.assertTrue([t for t in texts if t.startswith("Backtrace:")], texts)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class ParentEnds(RunCase):
    # A wrapper that ignores the signals the parent passes on and outlives
    # its child: only the parent's last sweep ends it.
    STUBBORN = ["--wrapper-script", "trap '' INT TERM HUP QUIT; \"$0\" \"$@\"; sleep 300"]

    def test_signals_end_every_process(self):
        cases = [
            ("SIGTERM", [signal.SIGTERM], (-signal.SIGTERM, 143)),
            ("double SIGINT", [signal.SIGINT, signal.SIGINT], (-signal.SIGINT, 130)),
            ("SIGHUP", [signal.SIGHUP], (-signal.SIGHUP, 129)),
        ]
        for name, sigs, statuses in cases:
            for wrapper in (self.STUBBORN, ["--wrapper-executable=/usr/bin/time"], ["-f", "exec"], []):
                if wrapper and wrapper[0].endswith("time") and not available("/usr/bin/time"):
                    continue
                with self.subTest(signal=name, wrapper=wrapper):
                    env, tag = tagged_env()
                    p = self.start_tagged(BASE + ["-t", "60s", "--max-test-loop-count", "0", "-n", "2"] + wrapper,
                                          env)
                    self.wait_for_test_child(tag)
                    for s in sigs:
                        p.send_signal(s)
                        time.sleep(0.2)
                    out, err = p.communicate(timeout=120)
                    self.assertIn(p.returncode, statuses, out + err)
                    assert_nothing_left(self, tag)
                    doc = load(self.dir)
                    self.assertEqual(records(doc, "zlib1")[-1]["result"], "interrupted")

    def test_killed_parent_takes_its_children_along(self):
        for wrapper in (["-f", "each-test"], ["-f", "exec"], ["--wrapper-executable=/usr/bin/time"],
                        ["--wrapper-script", '"$0" "$@"']):
            with self.subTest(wrapper=wrapper):
                env, tag = tagged_env()
                p = self.start_tagged(BASE + ["-t", "60s", "--max-test-loop-count", "0", "-n", "2"] + wrapper, env)
                self.wait_for_test_child(tag)
                p.kill()
                p.communicate(timeout=60)
                self.assertEqual(p.returncode, -signal.SIGKILL)
                assert_nothing_left(self, tag)

    @unittest.skipUnless(FAULT_SHIM, "needs the fault shim")
    def test_killed_parent_during_a_crash_report(self):
        # The crashed child waits in its handler while the parent's gdb
        # (here one that never answers) runs: neither may outlive the parent.
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        write_script(bin_dir, "gdb", "exec sleep 300\n")
        for wrapper in (["-f", "each-test"], ["-f", "exec"], ["--wrapper-script", '"$0" "$@"']):
            with self.subTest(wrapper=wrapper):
                env, tag = fault_env(path=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
                p = self.start_tagged(CRASHES + ["-n", "2", "--on-crash=backtrace"] + wrapper, env)
                self.wait_for_processes(tag, lambda procs: any(c.startswith("sleep 300") for c in procs.values()))
                p.kill()
                p.communicate(timeout=60)
                self.assertEqual(p.returncode, -signal.SIGKILL)
                assert_nothing_left(self, tag)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class Descriptors(RunCase):
    def test_wrapper_background_job_holds_only_what_the_child_needs(self):
        env, tag = tagged_env()
        # A descriptor the program was given still reaches the wrapper.
        given = os.open(os.path.join(self.dir, "given"), os.O_WRONLY | os.O_CREAT, 0o644)
        script = 'echo reached >&%d; sleep 300 & exec "$0" "$@"' % given
        p = self.start_tagged(BASE + ["-t", "3s", "-n", "2", "--wrapper-script", script], env, pass_fds=(given,))
        os.close(given)
        procs = self.wait_for_processes(tag, lambda procs: any(c.startswith("sleep 300") for c in procs.values()))
        job = [pid for pid, c in procs.items() if c.startswith("sleep 300")][0]
        fd_dir = "/proc/%d/fd" % job
        targets = []
        for fd in os.listdir(fd_dir):
            try:
                targets.append(os.readlink(os.path.join(fd_dir, fd)))
            except OSError:
                pass
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, out + err)
        self.assertEqual(records(load(self.dir), "zlib1")[0]["result"], "pass")
        # The log file and the crash socket's receiving end stay with the parent.
        self.assertNotIn(self.log, targets)
        self.assertLessEqual(sum(t.startswith("socket:") for t in targets), 1, targets)
        with open(os.path.join(self.dir, "given")) as f:
            lines = f.read().splitlines()      # one per run of the test
        self.assertTrue(lines)
        self.assertEqual(set(lines), {"reached"})
        assert_nothing_left(self, tag)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class StartedInBackground(RunCase):
    def test_ignored_sigquit_does_not_reach_the_children(self):
        # A non-interactive shell starts "cmd &" with SIGINT and SIGQUIT
        # ignored; the time-out's SIGQUIT must still end the child at once.
        for mode in ("each-test", "exec"):
            with self.subTest(mode=mode):
                env, tag = tagged_env()
                start = time.monotonic()
                r = subprocess.run(["sh", "-c", "trap '' INT QUIT; \"$@\"", "sh", VELMORA, "-o", self.log]
                                   + HANGS + ["--timeout-kill", "60s", "-f", mode, "-n", "2"],
                                   cwd=self.dir, env=env, capture_output=True, text=True, timeout=240)
                elapsed = time.monotonic() - start
                assert_nothing_left(self, tag)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                rec = records(load(self.dir), "zlib1")[0]
                self.assertEqual(rec["result"], "timed out")
                self.assertLess(elapsed, 50)

    def test_ignored_sigchld_still_lets_the_children_be_waited_for(self):
        # An ignored SIGCHLD is inherited through exec; under it the kernel
        # would reap the children before the run could.
        for mode in ("each-test", "exec", "no"):
            with self.subTest(mode=mode):
                env, tag = tagged_env()
                r = subprocess.run(["bash", "-c", "trap '' CHLD; exec \"$@\"", "bash", VELMORA, "-o", self.log,
                                    "-e", "zlib1", "-t", "200", "-f", mode],
                                   cwd=self.dir, env=env, capture_output=True, text=True, timeout=240)
                assert_nothing_left(self, tag)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                doc = load(self.dir)
                self.assertEqual(doc["exit"], "pass")
                # A short run that ends early is run again: count-free.
                results = [t["result"] for t in records(doc, "zlib1")]
                self.assertTrue(results)
                self.assertEqual(set(results), {"pass"})


@unittest.skipUnless(has_test("zlib1") and FAULT_SHIM, "needs the zlib tests and the fault shim")
class CrashHandshake(RunCase):
    def test_report_longer_than_the_time_out_is_still_a_crash(self):
        # A gdb that takes longer than the test may run.
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        write_script(bin_dir, "gdb", "sleep 3\n")
        for mode in ("each-test", "exec"):
            with self.subTest(mode=mode):
                env, tag = fault_env(path=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
                r, _ = self.run_tagged(CRASHES + ["-n", "2", "--timeout", "1s", "--on-crash=backtrace", "-f", mode],
                                       env, tag)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                rec = records(load(self.dir), "zlib1")[0]
                self.assertEqual(rec["result"], "crash")
                self.assertFalse([t for t in all_texts(rec) if "did not exit" in t])

    @unittest.skipUnless(available("gdb"), "needs gdb")
    def test_every_crash_carries_its_backtrace(self):
        # Ten runs of two exec'd slices; the second slice starts late, while
        # the first one's report is under way.
        env, tag = fault_env()
        wrapper = 'case "$2" in 0) ;; *) sleep 0.5 ;; esac; exec "$0" "$@"'
        r, _ = self.run_tagged(BASE + ["-t", "200", "-n", "2", "--max-cores-per-slice", "1",
                                       "--retest-on-failure", "10", "--wrapper-script", wrapper], env, tag, timeout=600)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        runs = records(load(self.dir), "zlib1")
        self.assertGreaterEqual(len(runs), 10)
        crashes = 0
        for rec in runs:
            self.assertEqual(rec["result"], "crash")
            for main in slice_mains(rec):
                texts = [m["text"] for m in main.get("messages", [])]
                self.assertTrue([t for t in texts if t.startswith("Backtrace:")], (main["thread"], texts))
                crashes += 1
            self.assertEqual(sum(t.startswith("E> Received signal 11") for t in all_texts(rec)),
                             len(slice_mains(rec)))
        self.assertGreaterEqual(crashes, 20)


if __name__ == "__main__":
    unittest.main()

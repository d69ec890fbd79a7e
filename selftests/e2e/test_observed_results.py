"""A result is what was observed: children that never ran their test, ended
half-way or could not start a thread are operating-system errors, a signal
always ends the run as interrupted, a log that cannot be written is no pass,
and the run-wide settings reach exec'd children."""
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

import yaml

from velmora_e2e import VELMORA, assert_nothing_left, has_test, records, run, run_logged, tagged_env, wait_for_text

FAST = ["-e", "zlib1", "--disable=mce_check", "--disable=smi_count", "-t", "200"]
SHIM = os.environ.get("VELMORA_FAULT_SHIM", "")


def run_processes(tag):
    """Pids of the processes that carry the run's environment tag."""
    found = []
    needle = ("VELMORA_E2E_RUN=" + tag).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def main_messages(rec):
    return [m["text"] for t in rec.get("threads", []) if t["thread"] == "main" for m in t.get("messages", [])]


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class UnfinishedChildren(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def check_os_error(self, r, doc, status, test="zlib1"):
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(doc["exit"], "invalid")
        rec = records(doc, test)[-1]
        self.assertEqual(rec["result"], "operating system error")
        self.assertEqual(rec["result-details"]["code"], status)
        self.assertIn("E> Child exited with status %d before its test finished" % status, main_messages(rec))
        # Nothing of an earlier run shows as this one's threads.
        self.assertEqual([t["thread"] for t in rec["threads"]], ["main"])

    def test_wrapper_that_never_runs_the_test(self):
        cases = [
            (["--wrapper-executable=/bin/true"], 0),
            (["--wrapper-script", "exit 0"], 0),
            (["--wrapper-script", "exit 255"], 255),
            (["--wrapper-script", "exit 1"], 1),
        ]
        for extra, status in cases:
            with self.subTest(wrapper=extra):
                r, doc, _ = run_logged(FAST + extra, self.dir)
                self.check_os_error(r, doc, status)

    def test_wrapper_skip_after_a_failing_test(self):
        # The first test fails on every thread; the wrapper then swallows
        # the second one. That one must not inherit the failure.
        wrapper = 'case "$4" in zlib9) exit 255;; esac; exec "$0" "$@"'
        r, doc, _ = run_logged(["-e", "zlib", "-e", "zlib9", "--disable=mce_check", "--disable=smi_count",
                                "-t", "100", "-O", "zlib.level=42", "--retest-on-failure", "0",
                                "--ignore-os-errors", "--wrapper-script", wrapper], self.dir)
        self.assertEqual(records(doc, "zlib")[0]["result"], "fail", r.stdout + r.stderr)
        rec = records(doc, "zlib9")[0]
        self.assertEqual(rec["result"], "operating system error")
        self.assertIsNone(rec.get("fail", {}).get("time-to-fail"))
        self.assertEqual([t["thread"] for t in rec["threads"]], ["main"])

    @unittest.skipUnless(os.path.exists(SHIM), "needs the fault shim")
    def test_library_exit_in_the_middle_of_the_test(self):
        for mode in ("each-test", "exec"):
            for status in (0, 255):
                with self.subTest(mode=mode, status=status):
                    env = dict(os.environ, LD_PRELOAD=SHIM, VELMORA_FAULT_EXIT=str(status))
                    r, doc, _ = run_logged(FAST + ["-f", mode], self.dir, env=env)
                    self.check_os_error(r, doc, status)

    @unittest.skipUnless(os.path.exists(SHIM), "needs the fault shim")
    def test_thread_that_cannot_start(self):
        # The init thread first, then a worker: an operating-system error with
        # the thread's message, never a CPU failure (status 1).
        cases = [("0", "E> Could not start the init thread: Resource temporarily unavailable"),
                 ("2", "E> Could not start test thread 1: Resource temporarily unavailable")]
        for mode in ("each-test", "exec"):
            for limit, message in cases:
                with self.subTest(mode=mode, limit=limit):
                    env = dict(os.environ, LD_PRELOAD=SHIM, VELMORA_FAULT_PTHREAD=limit)
                    r, doc, _ = run_logged(FAST + ["-f", mode], self.dir, env=env)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    rec = records(doc, "zlib1")[0]
                    self.assertEqual(rec["result"], "operating system error")
                    self.assertEqual(rec["result-details"]["code"], 71)
                    self.assertIn(message, main_messages(rec))


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class SignalsAlwaysInterrupt(unittest.TestCase):
    def run_and_signal(self, args, signals, wait_for="- test: zlib1", settle=0.5):
        tag = uuid.uuid4().hex
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log.yaml")
            env = dict(os.environ, VELMORA_E2E_RUN=tag)
            p = subprocess.Popen([VELMORA, "-o", log] + args, cwd=d, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            try:
                self.assertTrue(wait_for_text(log, wait_for, 60))
                time.sleep(settle)
                start = time.monotonic()
                for s in signals:
                    p.send_signal(s)
                    time.sleep(0.2)
                out, err = p.communicate(timeout=120)
                took = time.monotonic() - start
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            time.sleep(1)
            self.assertEqual(run_processes(tag), [])
            with open(log) as f:
                doc = yaml.safe_load(f)
            return p.returncode, doc, out + err, took

    def test_signal_between_tests(self):
        args = ["-e", "zlib1", "-e", "zlib9", "--disable=mce_check", "--disable=smi_count", "-t", "200",
                "--test-delay=60000"]
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for mode in ("each-test", "exec", "no"):
                with self.subTest(signal=sig.name, mode=mode):
                    rc, doc, text, _ = self.run_and_signal(args + ["-f", mode], [sig], wait_for="result:")
                    self.assertEqual(rc, -sig, text)
                    self.assertEqual(doc["exit"], "interrupted")
                    self.assertEqual(records(doc, "zlib1")[0]["result"], "pass")
                    self.assertEqual(records(doc, "zlib9"), [])

    def test_signal_during_an_in_process_test(self):
        # The test is stopped at its next loop check, long before its 60 s.
        args = FAST[:-1] + ["60000", "-f", "no"]
        cases = [([signal.SIGTERM], signal.SIGTERM), ([signal.SIGINT], signal.SIGINT),
                 ([signal.SIGINT, signal.SIGINT], signal.SIGINT), ([signal.SIGHUP], signal.SIGHUP)]
        for signals, ending in cases:
            with self.subTest(signals=[s.name for s in signals]):
                rc, doc, text, took = self.run_and_signal(args, signals)
                self.assertEqual(rc, -ending, text)
                self.assertEqual(doc["exit"], "interrupted")
                # A signal that lands between two fracture runs leaves the
                # last one complete: it passed, and no further run starts.
                self.assertIn(records(doc, "zlib1")[-1]["result"], ("interrupted", "pass"))
                self.assertLess(took, 50)

    def test_negative_test_delay_is_no_interruption(self):
        with tempfile.TemporaryDirectory() as d:
            r, doc, _ = run_logged(["-e", "zlib1", "-e", "zlib9", "--disable=mce_check", "--disable=smi_count",
                                    "-t", "100", "--test-delay=-5"], d)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(doc["exit"], "pass")
            self.assertEqual([t["result"] for t in doc["tests"]], ["pass", "pass"])
            self.assertNotIn("interrupted", r.stdout)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class LogWriteFailures(unittest.TestCase):
    MESSAGE = "the log is incomplete"

    def test_unwritable_log_or_output(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log.yaml")
            fail_knobs = ["-e", "zlib", "-O", "zlib.level=42", "--retest-on-failure", "0"]
            only_stdout = "nothing more is written there, the log file '%s' still gets the rest of the run" % log
            cases = [
                # (log, standard output, extra arguments, status, what the message names, whether the log is
                # incomplete)
                ("/dev/full", subprocess.PIPE, [], 74, "the log file '/dev/full': No space left on device", True),
                (log, "/dev/full", [], 74, "standard output: No space left on device; " + only_stdout, False),
                ("-", "/dev/full", [], 74, "standard output: No space left on device", True),
                # Another failure status wins.
                ("/dev/full", subprocess.PIPE, fail_knobs, 1, "the log file '/dev/full'", True),
            ]
            for path, stdout, extra, status, named, incomplete in cases:
                with self.subTest(log=path, stdout=stdout, extra=extra):
                    out = open(stdout, "w") if isinstance(stdout, str) else stdout
                    try:
                        r = subprocess.run([VELMORA, "-o", path] + FAST + extra, cwd=d, stdout=out,
                                           stderr=subprocess.PIPE, text=True, timeout=300)
                    finally:
                        if isinstance(stdout, str):
                            out.close()
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertEqual(r.stderr.count("error: could not write"), 1, r.stderr)
                    self.assertEqual(r.stderr.count(self.MESSAGE), 1 if incomplete else 0, r.stderr)
                    self.assertIn(named, r.stderr)
                    if path == log:
                        with open(log) as f:
                            doc = yaml.safe_load(f)
                        self.assertEqual(doc["exit"], "invalid")
                        self.assertEqual({t["result"] for t in doc["tests"]}, {"pass"})

    def test_file_size_limit(self):
        limit = 16384

        def limit_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        with tempfile.TemporaryDirectory() as d:
            # Two threads keep the shared block well below the limit.
            args = ["-o", "log.yaml", "-n", "2", "-t", "10", "--test-delay=0", "--disable=mce_check",
                    "--disable=smi_count"]
            args += ["-e", "zlib1"] * 60
            env, tag = tagged_env()
            r = subprocess.run([VELMORA] + args, cwd=d, env=env, capture_output=True, text=True, timeout=300,
                               preexec_fn=limit_files)
            self.assertEqual(r.returncode, 74, r.stderr)
            self.assertEqual(r.stderr.count(self.MESSAGE), 1, r.stderr)
            self.assertIn("the log file 'log.yaml': File too large", r.stderr)
            # The line that ran into the limit is gone: what is left loads.
            with open(os.path.join(d, "log.yaml")) as f:
                text = f.read()
            self.assertLessEqual(len(text), limit)
            self.assertGreater(len(text), limit - 1000)
            self.assertTrue(text.endswith("\n"), text[-200:])
            doc = yaml.safe_load(text)
            self.assertNotIn("exit", doc)
            self.assertEqual(records(doc, "zlib1")[0]["result"], "pass")
            assert_nothing_left(self, tag)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class RunSettings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def test_strict_runtime_without_total_time_runs_every_test(self):
        r, doc, _ = run_logged(["-e", "zlib1", "-e", "zlib9", "--disable=mce_check", "--disable=smi_count",
                                "-t", "100", "--strict-runtime"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([t["test"] for t in doc["tests"]], ["zlib1", "zlib9"])

    def test_strict_runtime_cuts_the_test_at_the_run_end(self):
        # A 20 s test in a 300 ms run: its runs stop at the run's end.
        for mode in ("each-test", "exec", "no"):
            with self.subTest(mode=mode):
                r, doc, _ = run_logged(FAST[:-1] + ["20000", "-T", "300", "--strict-runtime", "-f", mode],
                                       self.dir)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                runtime = sum(t["test-runtime"] for t in records(doc, "zlib1"))
                self.assertLess(runtime, 15000)

    def test_exec_child_keeps_looping_until_the_run_end(self):
        # Five loops fit in a 60 s run; a child that does not know the run's
        # end stops after one.
        for mode in ("each-test", "exec"):
            with self.subTest(mode=mode):
                r, doc, _ = run_logged(FAST[:-1] + ["60000", "-T", "60s", "--strict-runtime", "-vvv", "-f", mode,
                                                    "--max-test-loop-count=5", "--max-test-count=1"], self.dir)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                rec = records(doc, "zlib1")[0]
                loops = [t["loop-count"] for t in rec["threads"] if t["thread"] != "main"]
                self.assertTrue(loops)
                self.assertEqual(set(loops), {5})

    def test_exec_child_takes_no_file_for_its_seed(self):
        seed = os.path.join(self.dir, "seed.bin")
        with open(seed, "wb") as f:
            f.write(bytes(range(64)))
        args = FAST + ["-f", "exec", "-s", seed]
        r, doc, _ = run_logged(args, self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        logged = records(doc, "zlib1")[0]["state"]["seed"]
        # A file named like the seed text in the working directory: a child
        # that read it would fail to seed from an empty file.
        open(os.path.join(self.dir, logged), "w").close()
        r, doc, _ = run_logged(args, self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rec = records(doc, "zlib1")[0]
        self.assertEqual(rec["state"]["seed"], logged)
        self.assertEqual(rec["result"], "pass")


if __name__ == "__main__":
    unittest.main()

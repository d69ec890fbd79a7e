"""Running tests in children: results of children that pass, fail, crash,
hang, exit with an operating-system error or are killed, in each fork mode,
as the YAML log and the exit status show them."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from velmora_e2e import VELMORA, has_test, records, run, run_logged, wait_for_text, write_script

FAST = ["-e", "zlib1", "--disable=mce_check", "-t", "200"]
MODES = ("no", "each-test", "exec")


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class Results(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def test_pass_in_each_fork_mode(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                r, doc, _ = run_logged(FAST + ["-f", mode], self.dir)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                # A run that ends well inside its time is run again, so how
                # many records there are depends on the machine's speed.
                rec = records(doc, "zlib1")
                self.assertTrue(rec)
                self.assertEqual({t["result"] for t in rec}, {"pass"})
                self.assertIn("exit: pass", r.stdout)

    def test_failure_from_a_knob_in_each_fork_mode(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                r, doc, _ = run_logged(["-e", "zlib", "--disable=mce_check", "-t", "200", "-f", mode,
                                        "-O", "zlib.level=42", "--retest-on-failure", "0"], self.dir)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                rec = records(doc, "zlib")[0]
                self.assertEqual(rec["result"], "fail")
                self.assertRegex(rec["fail"]["cpu-mask"], r"^X+$")
                self.assertIsInstance(rec["fail"]["time-to-fail"], float)
                threads = [t for t in rec["threads"] if t["thread"] != "main"]
                self.assertEqual(len(threads), len(os.sched_getaffinity(0)))
                for t in threads:
                    self.assertEqual(t["state"], "failed")
                    texts = [m["text"] for m in t["messages"] if m["level"] == "error"]
                    self.assertIn("E> Failed at ../tests/cpu/zlib/test:46: deflateInit2 failed: stream error (-2)",
                                  texts)
                self.assertIn("exit: fail", r.stdout)

    def test_wrapper_results_in_exec_mode(self):
        cases = [
            # (wrapper body, exit status, result, extra checks)
            ('exec "$0" "$@"', 0, "pass", None),
            ("exit 71", 2, "operating system error", "Operating system error: system error"),
            ("kill -SEGV $$", 1, "crash", "Segmentation fault"),
            ("kill -KILL $$", 2, "crash", "Killed"),
        ]
        for body, status, result, reason in cases:
            with self.subTest(wrapper=body):
                r, doc, _ = run_logged(FAST + ["--wrapper-script", body, "--retest-on-failure", "0"], self.dir)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                rec = records(doc, "zlib1")[0]
                self.assertEqual(rec["result"], result)
                if reason:
                    self.assertEqual(rec["result-details"]["reason"], reason)
        # With the errors ignored, the run goes on and counts a skip.
        r, doc, _ = run_logged(FAST + ["--wrapper-script", "exit 71", "--ignore-os-errors"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(records(doc, "zlib1")[0]["result"], "operating system error")

    def test_hanging_child_times_out(self):
        for mode, extra in (("exec", ["--wrapper-script", "trap '' QUIT; sleep 60"]), ("each-test", [])):
            with self.subTest(mode=mode):
                args = ["-e", "zlib1", "--disable=mce_check", "-f", mode, "--timeout", "1s", "--timeout-kill", "1s",
                        "--retest-on-failure", "0"]
                if mode == "each-test":
                    args += ["-t", "30s", "--max-test-loop-count", "0"]
                start = time.monotonic()
                r, doc, text = run_logged(args + extra, self.dir)
                self.assertLess(time.monotonic() - start, 25)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                rec = records(doc, "zlib1")[0]
                self.assertEqual(rec["result"], "timed out")
                self.assertIn("did not exit, sending signal SIGQUIT", text)
                self.assertIn("exit: invalid", r.stdout)
                # The default hang action: a ps listing of the child's threads.
                main = [t for t in rec["threads"] if t["thread"] == "main"][0]
                listing = [m["text"] for m in main["messages"] if m["level"] == "info"]
                self.assertTrue(listing and "PID" in listing[0] and "TID" in listing[0], main["messages"])

    def test_wrapper_words_name_test_and_slice(self):
        out = os.path.join(self.dir, "args")
        r, doc, _ = run_logged(FAST + ["--wrapper-script", 'echo "$@" > %s.@@; exec "$0" "$@"' % out], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # A run that ends well inside its time is repeated, so a fast machine
        # may add args.zlib1.2 and on; one slice means no ",<slice>" suffix.
        names = sorted(f for f in os.listdir(self.dir) if f.startswith("args."))
        self.assertTrue(names, "the wrapper never ran")
        self.assertEqual(names, sorted("args.zlib1.%d" % n for n in range(1, len(names) + 1)))
        with open(os.path.join(self.dir, "args.zlib1.1")) as f:
            words = f.read().split()
        self.assertEqual(words[0:2], ["-x", "0"])
        self.assertEqual(words[3], "zlib1")


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class Signals(unittest.TestCase):
    def start(self, directory, extra=()):
        return subprocess.Popen([VELMORA, "-e", "zlib1", "--disable=mce_check", "-t", "20s", "-o",
                                 os.path.join(directory, "log.yaml")] + list(extra),
                                cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for_child(self, p, log):
        # Once the test has started, the parent's children are its test
        # children (at start-up it may run helpers such as modprobe).
        self.assertTrue(wait_for_text(log, "- test: zlib1"))
        exe = os.path.realpath(VELMORA)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    kids = [int(k) for k in f.read().split()]
                for k in kids:
                    if os.path.realpath("/proc/%d/exe" % k) == exe:
                        return k
            except OSError:
                pass
            time.sleep(0.05)
        self.fail("no test child appeared")

    def test_first_sigint_ends_the_test_and_the_run(self):
        import yaml
        with tempfile.TemporaryDirectory() as d:
            p = self.start(d)
            self.wait_for_child(p, os.path.join(d, "log.yaml"))
            time.sleep(0.3)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=60)
            self.assertIn(p.returncode, (-signal.SIGINT, 130), out + err)
            self.assertIn("# Caught SIGINT, stopping current test", out)
            with open(os.path.join(d, "log.yaml")) as f:
                doc = yaml.safe_load(f)
            # zlib1 runs in fractured runs of a few loops each: earlier runs
            # may have passed before the signal; the run it met is the last.
            runs = records(doc, "zlib1")
            self.assertEqual(runs[-1]["result"], "interrupted")
            self.assertEqual([r["result"] for r in runs[:-1]], ["pass"] * (len(runs) - 1))

    def test_sigterm_ends_at_once(self):
        with tempfile.TemporaryDirectory() as d:
            p = self.start(d)
            self.wait_for_child(p, os.path.join(d, "log.yaml"))
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=60)
            self.assertIn(p.returncode, (-signal.SIGTERM, 143), out + err)
            self.assertIn("exit: interrupted", out)

    def signal_child_during_run(self, sig, mode="each-test"):
        import yaml
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.Popen([VELMORA, "-e", "zlib1", "-e", "zlib_aaa", "--disable=mce_check",
                                  "--disable=smi_count", "-t", "5s", "--max-test-loop-count", "0", "-f", mode,
                                  "--retest-on-failure", "0", "-o", os.path.join(d, "log.yaml")],
                                 cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            child = self.wait_for_child(p, os.path.join(d, "log.yaml"))
            time.sleep(0.3)
            os.kill(child, sig)
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 1, out + err)
            with open(os.path.join(d, "log.yaml")) as f:
                doc = yaml.safe_load(f)
            self.assertEqual(records(doc, "zlib_aaa")[0]["result"], "pass", "the next test still runs")
            return records(doc, "zlib1")[0]

    def test_child_killed_by_a_signal_is_a_crash(self):
        rec = self.signal_child_during_run(signal.SIGTERM)
        self.assertEqual(rec["result"], "crash")
        self.assertEqual(rec["result-details"], {"crashed": True, "core-dump": False, "code": 15,
                                                 "reason": "Terminated"})
        main = [t for t in rec["threads"] if t["thread"] == "main"][0]
        self.assertIn("resource-usage", main)

    def test_fault_signal_is_reported_from_the_child(self):
        # A plain kill is not a fault the handler can let repeat: the child
        # reports it and goes on, and the report fails the test.
        for mode in ("each-test", "exec"):
            with self.subTest(mode=mode):
                self.check_fault_report(self.signal_child_during_run(signal.SIGBUS, mode))

    def check_fault_report(self, rec):
        self.assertEqual(rec["result"], "fail")
        main = [t for t in rec["threads"] if t["thread"] == "main"][0]
        first = main["messages"][0]["text"]
        self.assertRegex(first, r"^E> Received signal 7 \(Bus error\) code=0 \(SI_USER\), RIP = 0x[0-9a-f]+")
        texts = "\n".join(m["text"] for m in main["messages"])
        self.assertRegex(texts, r"\n rip += 0x[0-9a-f]{16}\n", "the register dump")
        self.assertIn("Code around RIP", texts)
        if shutil.which("gdb"):
            self.assertIn("Backtrace:", texts)


if __name__ == "__main__":
    unittest.main()

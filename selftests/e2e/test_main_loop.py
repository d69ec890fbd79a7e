"""The main loop: the time budget, the test count, retests, a signal
between tests, the background scan and the --ulog marker words."""
import os
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from velmora_e2e import VELMORA, has_test, records, run, run_logged, wait_for_text

ZLIB1_ID = 0x99e044


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class Loop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def test_total_time_repeats_the_list(self):
        start = time.monotonic()
        r, doc, text = run_logged(["-e", "zlib1", "--disable=mce_check", "--disable=smi_count", "-t", "50",
                                   "-T", "3s"], self.dir)
        elapsed = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertGreaterEqual(len(records(doc, "zlib1")), 2)
        self.assertIn("# Loop iteration 2 finished, average time ", text)
        self.assertGreater(elapsed, 1.0)    # a pass starts only while an average pass fits

    def test_max_test_count(self):
        r, doc, _ = run_logged(["-e", "zlib1", "--disable=mce_check", "--disable=smi_count", "-t", "50", "-T",
                                "1min", "--max-test-count", "3"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(records(doc, "zlib1")), 3)

    def test_retest_counts_of_a_flaky_child(self):
        # Exec mode: the wrapper gives the first run a level that makes
        # the test fail (a wrapper's own exit status would be no test result).
        flag = os.path.join(self.dir, "failed-once")
        wrapper = ('if [ ! -e %s ]; then touch %s; exec "$0" "$@" zlib.level 42; fi; exec "$0" "$@"'
                   % (flag, flag))
        for retests, runs, percent in ((3, 7, "14.3"), (None, 21, "4.8")):
            with self.subTest(retests=retests):
                if os.path.exists(flag):
                    os.unlink(flag)
                extra = ["--retest-on-failure", str(retests)] if retests is not None else []
                r, doc, text = run_logged(["-e", "zlib", "--disable=mce_check", "-t", "50", "--wrapper-script",
                                           wrapper] + extra, self.dir)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("# Test failed 1 out of %d times (%s%%)" % (runs, percent), text)
                self.assertEqual(len(records(doc, "zlib")), runs)
                retried = [t for t in records(doc, "zlib") if t.get("state", {}).get("retry")]
                self.assertEqual(len(retried), runs - 1)

    def test_total_retest_budget_zero(self):
        r, doc, text = run_logged(["-e", "zlib", "--disable=mce_check", "-t", "50", "-O", "zlib.level=42",
                                   "--total-retest-on-failure", "0"], self.dir)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("# Test failed 1 out of 1 times (100.0%)", text)
        self.assertIn("# All threads failed equally. This is highly unlikely (SW bug?)", text)

    def test_signal_between_tests(self):
        log = os.path.join(self.dir, "log.yaml")
        p = subprocess.Popen([VELMORA, "-e", "zlib1", "--disable=mce_check", "-t", "50", "-T", "1min",
                              "--test-delay", "5s", "-o", log], cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_for_text(log, "test-runtime:"))
        time.sleep(0.5)     # now in the 5 s delay
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, -signal.SIGINT, out + err)
        with open(log) as f:
            text = f.read()
        self.assertIn("# Test execution interrupted between tests", text)
        self.assertIn("exit: interrupted", text)

    def test_ulog_marker_words(self):
        marks = os.path.join(self.dir, "marks")
        with open(marks, "wb") as f:
            f.write(b"\xff" * 4096)
        r, _, _ = run_logged(["-e", "zlib1", "--disable=mce_check", "--disable=smi_count", "-t", "50", "--ulog",
                              marks + "=16,20,24"],
                             self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        od = subprocess.run(["od", "-A", "d", "-t", "x4", "-j", "16", "-N", "12", marks],
                            capture_output=True, text=True).stdout.split()
        self.assertEqual(od[1], "%08x" % (ZLIB1_ID << 8))
        self.assertEqual(od[3], "00000000")
        with open(marks, "rb") as f:
            data = f.read()
        self.assertEqual(data[:16], b"\xff" * 16, "nothing outside the words is touched")

    def test_ulog_errors(self):
        marks = os.path.join(self.dir, "marks")
        with open(marks, "wb") as f:
            f.write(b"\0" * 64)
        cases = [
            (["--ulog", marks + "=0,4"], 64, "--ulog requires exactly 3 file=offset arguments, got 2"),
            (["--ulog", marks + "=0,4,4096"], 64, "invalid offset"),
            (["--ulog", "/nonexistent=0,4,8"], 66, "cannot open '/nonexistent'"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = run(["-e", "zlib1"] + args, cwd=self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)

    def test_background_scan_wait_is_interrupted(self):
        rundir = os.path.join(self.dir, "run")
        os.mkdir(rundir, 0o700)
        log = os.path.join(self.dir, "log.yaml")
        env = dict(os.environ, RUNTIME_DIRECTORY=rundir)
        p = subprocess.Popen([VELMORA, "-e", "zlib1", "--disable=mce_check", "-t", "50", "--service", "-o", log],
                             cwd=self.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_for_text(log, "test-runtime:"))
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, -signal.SIGINT, out + err)
        with open(log) as f:
            text = f.read()
        self.assertIn("exit: interrupted", text)
        self.assertIn("# Background scan: waiting 300 +/- 10% s", text)
        self.assertIn("# Background scan: waiting between tests interrupted", text)
        self.assertEqual(os.path.getsize(os.path.join(rundir, "timestamps")), 200)


if __name__ == "__main__":
    unittest.main()

"""The TAP and key-value test records: result lines of a pass, a failure and a
skip, the thread sections of a failure, and the split between log and
progress stream."""
import glob
import os
import re
import subprocess
import tempfile
import unittest

from velmora_e2e import has_test, run

STAMP = re.compile(r"^\[ *\d+\.\d{6}\] ")
PASS = ["-e", "zlib1", "-t", "100", "--disable=mce_check"]
FAIL = ["-e", "zlib", "-O", "zlib.level=42", "--retest-on-failure", "0"]
SKIP = ["-e", "smi_count", "--disable=mce_check"]


def unstamped(text):
    """The lines of a log with the relative time stamps taken off."""
    return [STAMP.sub("", line) for line in text.splitlines()]


def status_line(head, comment):
    return head.ljust(32) + " # " + comment


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def run_format(self, fmt, args):
        r = run(["-o", "-", "--output-format", fmt] + args, cwd=self.dir)
        return r, unstamped(r.stdout)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class Tap(Base):
    def test_pass(self):
        r, lines = self.run_format("tap", PASS)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        i = lines.index("ok   1 zlib1")
        self.assertNotEqual(lines[i + 1], " ---", "a silent pass has no block")

    def test_failure_block(self):
        r, lines = self.run_format("tap", FAIL)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        i = lines.index("not ok   1 zlib")
        self.assertEqual(lines[i + 1], " ---")
        self.assertRegex(lines[i + 2], r"^  info: \{version: \S+-dirty, timestamp: \S+Z(, virtualized: true)?\}$")
        self.assertRegex(lines[i + 3], r"^  fail: \{ cpu-mask: '[X:]+', time-to-fail: [0-9.]+, seed: '\S+'\}$")
        end = lines.index(" ---", i + 2)
        block = lines[i + 2:end]
        cpus = sorted(os.sched_getaffinity(0))
        headers = [l for l in block if l.startswith("  Thread ")]
        self.assertEqual(len(headers), len(cpus))
        self.assertRegex(headers[0], r"^  Thread 0 on CPU %d \(pkg \d+, core \d+, thr \d+, numa \d+, module \d+.*"
                                     r", family/model/stepping [0-9a-f]{2}-[0-9a-f]{2}-[0-9a-f]{2}, microcode "
                                     r"(0x[0-9a-f]+|N/A), PPIN ([0-9a-f]{16}|N/A)\):$" % cpus[0])
        h = block.index(headers[0])
        self.assertRegex(block[h + 1], r"^  - failed: \{ time: [0-9.]+, loop-count: \d+ \}$")
        self.assertTrue(block[h + 2].startswith("   - 'E> "), block[h + 2])
        self.assertEqual(lines.count("# One or more tests used test options. Logging only in YAML."), 1)

    def test_skip(self):
        if glob.glob("/dev/cpu/*/msr"):
            self.skipTest("smi_count can read the SMI counter here")
        r, lines = self.run_format("tap", SKIP)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(status_line("ok   1 smi_count", "SKIP(Runtime : Could not read msr)"),
                      lines)

    def test_log_file_and_quiet_progress(self):
        path = os.path.join(self.dir, "log.tap")
        r = run(["-o", path, "--output-format", "tap"] + FAIL, cwd=self.dir)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        with open(path) as f:
            log = unstamped(f.read())
        progress = r.stdout.splitlines()
        notice = "# One or more tests used test options. Logging only in YAML."
        for lines in (log, progress):
            self.assertEqual(lines.count(notice), 1)
            i = lines.index("not ok   1 zlib")
            rest = [l for l in lines[i + 1:] if l != notice]
            self.assertEqual(rest[0], " ---")
            self.assertIn(" ---", rest[1:])
        # Verbosity 0: the progress stream gets headers and errors, not the failed lines.
        self.assertTrue(any(l.startswith("  - failed: { time: ") for l in log))
        self.assertFalse(any(l.startswith("  - failed: ") for l in progress), r.stdout)
        self.assertTrue(any(l.startswith("   - 'E> ") for l in progress), r.stdout)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class KeyValue(Base):
    def test_pass(self):
        r, lines = self.run_format("key-value", PASS)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        i = lines.index("zlib1_result = pass")
        self.assertEqual(lines[i + 1:i + 3], ["zlib1_seq = 1", "zlib1_quality = production"])
        self.assertTrue(lines[i + 3].startswith("zlib1_description = Zlib"), lines[i + 3])
        self.assertEqual(lines[i + 4], "zlib1_pass_count = %d" % len(os.sched_getaffinity(0)))
        self.assertIn(lines[i + 5], ("zlib1_virtualized = yes", "zlib1_virtualized = no"))
        self.assertFalse(any(l.startswith("zlib1_fail") for l in lines))

    def test_failure(self):
        r, lines = self.run_format("key-value", FAIL)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("zlib_result = fail", lines)
        self.assertIn("zlib_pass_count = 0", lines)
        self.assertIn("zlib_fail_percent = 100.0", lines)
        self.assertTrue(any(re.match(r"^zlib_random_generator_state = \S+$", l) for l in lines))
        self.assertTrue(any(re.match(r"^zlib_fail_mask = [X:]+$", l) for l in lines))
        self.assertTrue(any(re.match(r"^zlib_earliest_fail_time = [0-9.]+$", l) for l in lines))
        i = lines.index("zlib_messages_thread_0 = \\")
        self.assertRegex(lines[i - 7], r"^zlib_thread_0_fail_time = [0-9.]+$")
        self.assertRegex(lines[i - 6], r"^zlib_thread_0_loop_count = \d+$")
        self.assertEqual(lines[i - 5], "zlib_messages_thread_0_cpu = %d" % sorted(os.sched_getaffinity(0))[0])
        self.assertRegex(lines[i - 4], r"^zlib_messages_thread_0_family_model_stepping = [0-9a-f]{2}-[0-9a-f]{2}-[0-9a-f]{2}$")
        self.assertRegex(lines[i - 3], r"^zlib_messages_thread_0_topology = phys \d+, core \d+, thr \d+$")
        self.assertRegex(lines[i - 2], r"^zlib_messages_thread_0_microcode =( 0x[0-9a-f]+)?$")
        self.assertRegex(lines[i - 1], r"^zlib_messages_thread_0_ppin =( 0x[0-9a-f]+)?$")
        self.assertTrue(lines[i + 1].startswith("   - 'E> "), lines[i + 1])

    def test_skip(self):
        if glob.glob("/dev/cpu/*/msr"):
            self.skipTest("smi_count can read the SMI counter here")
        r, lines = self.run_format("key-value", SKIP)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        i = lines.index("smi_count_result = skip")
        self.assertEqual(lines[i + 1:i + 3], ["smi_count_skip_category = Runtime",
                                              "smi_count_skip_reason = 'Could not read msr'"])


if __name__ == "__main__":
    unittest.main()

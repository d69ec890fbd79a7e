"""The framework-inserted tests on this machine: interrupts countable but no
machine-check lines, and no MSR device files."""
import glob
import re
import tempfile
import unittest

from velmora_e2e import records, run_logged


def _interrupt_lines():
    try:
        with open("/proc/interrupts") as f:
            return f.read().splitlines()
    except OSError:
        return []


class SpecialTests(unittest.TestCase):
    def setUp(self):
        lines = _interrupt_lines()
        if not lines or not re.match(r"\s*CPU\d+", lines[0]):
            self.skipTest("/proc/interrupts has no CPU columns here")
        if any(re.match(r"\s*(MCE|THR):", l) for l in lines[1:]):
            self.skipTest("this machine counts machine checks: they could change during the run")
        if glob.glob("/dev/cpu/*/msr"):
            self.skipTest("this machine has MSR device files")

    def test_mce_check_passes_and_smi_count_skips(self):
        # An exec'ed test child could not count from the program's start:
        # mce_check is left out there, without the VM warning.
        for mode, has_mce in (("yes", True), ("no", True), ("exec", False)):
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as d:
                r, doc, text = run_logged(["-e", "mce_check", "-e", "smi_count", "--fork-mode=" + mode], d)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn("Cannot detect MCE events", r.stdout + r.stderr)
                self.assertIsNotNone(doc, text)
                self.assertEqual(doc["exit"], "pass")
                mce = records(doc, "mce_check")
                smi = records(doc, "smi_count")
                self.assertEqual(bool(mce), has_mce)
                self.assertTrue(smi)
                for t in mce:
                    self.assertEqual(t["result"], "pass", t)
                    self.assertEqual(t["details"]["description"], "Machine Check Exceptions/Events count")
                for t in smi:
                    self.assertEqual(t["result"], "skip", t)
                    self.assertEqual(t["skip-category"], "Runtime", t)
                    self.assertEqual(t["skip-reason"], "Could not read msr", t)
                    self.assertEqual(t["details"]["description"], "Counts SMI events")

if __name__ == "__main__":
    unittest.main()

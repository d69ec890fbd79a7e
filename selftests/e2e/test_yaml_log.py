"""The YAML log: the run header, the per-test records of every kind of
result, indentation, and the header lines of the other formats."""
import os
import subprocess
import tempfile
import unittest

import yaml

from velmora_e2e import FLAVOUR, has_test, run, run_logged


class Header(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def test_header_describes_the_machine(self):
        r, doc, text = run_logged(["-e", "smi_count", "--disable=mce_check"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(doc["command-line"].startswith("velmora") or doc["command-line"].startswith(FLAVOUR))
        self.assertRegex(doc["version"], r"^%s-[0-9a-f]{12}-dirty$" % FLAVOUR)
        self.assertTrue(doc["runtime"].startswith("glibc "))
        self.assertIsNone(doc["openssl"])
        self.assertEqual(set(doc["timing"]), {"duration", "timeout"})
        cpus = sorted(os.sched_getaffinity(0))
        self.assertEqual([c["logical"] for c in doc["cpu-info"]], cpus)
        for c in doc["cpu-info"]:
            for key in ("package", "numa_node", "core", "thread", "family", "model", "stepping", "microcode", "ppin"):
                self.assertIn(key, c)
        self.assertIn("L1", doc["cache-info"])
        self.assertEqual(set(doc["test-plans"]), {"fullsocket", "core_groups", "heuristic"})
        total = sum(s["count"] for s in doc["test-plans"]["heuristic"])
        self.assertEqual(total, len(cpus))

    def test_command_line_with_quotes_stays_valid(self):
        r, doc, _ = run_logged(["-e", "smi_count", "--disable=mce_check", "-O", "x.y=it's a 'test'"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("'x.y=it'\\''s a '\\''test'\\'''", doc["command-line"])

    def test_skip_record(self):
        r, doc, _ = run_logged(["-e", "smi_count", "--disable=mce_check"], self.dir)
        rec = [t for t in doc["tests"] if t["test"] == "smi_count"][0]
        self.assertEqual(rec["result"], "skip")
        self.assertEqual(rec["skip-category"], "Runtime")
        self.assertIsInstance(rec["skip-reason"], str)
        self.assertEqual(rec["details"]["quality"], "production")

    def test_indented_log_still_loads(self):
        r, doc, text = run_logged(["-e", "smi_count", "--disable=mce_check", "-Y4"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(text.startswith("    command-line: "), text[:40])
        self.assertEqual(doc["tests"][0]["test"], "smi_count")

    def test_tap_and_key_value_headers(self):
        r = run(["-e", "smi_count", "--disable=mce_check", "-o", "-", "--output-format", "tap"], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertRegex(lines[0], r"^\[ *\d+\.\d{6}\] # \S+ -e smi_count")
        r = run(["-e", "smi_count", "--disable=mce_check", "-o", "-", "--output-format", "key-value"], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout
        for key in ("command_line = ", "version = ", "current_time = "):
            self.assertIn(key, text)


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class Records(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def test_passing_record_fields(self):
        r, doc, _ = run_logged(["-e", "zlib1", "--disable=mce_check", "-t", "100", "-vvv"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rec = doc["tests"][0]
        self.assertEqual(rec["result"], "pass")
        for key in ("details", "state", "time-at-start", "time-at-end", "test-runtime"):
            self.assertIn(key, rec)
        self.assertEqual(rec["state"]["iteration"], 0)
        self.assertFalse(rec["state"]["retry"])
        workers = [t for t in rec["threads"] if t["thread"] != "main"]
        self.assertEqual(len(workers), len(os.sched_getaffinity(0)))
        self.assertTrue(all(t["loop-count"] >= 1 for t in workers))

    def test_knob_values_are_logged(self):
        r, doc, _ = run_logged(["-e", "zlib", "--disable=mce_check", "-t", "100", "-O", "zlib.level=3"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        options = doc["tests"][0]["test-options"]
        self.assertIn("level", " ".join(options) if isinstance(options, list) else str(options))


if __name__ == "__main__":
    unittest.main()

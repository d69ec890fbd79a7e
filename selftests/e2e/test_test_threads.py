"""Test threads in the children and in the program itself: every fork mode runs
the framework test to a pass, with the start barrier and loop limits too."""
import os
import tempfile
import unittest

import yaml

from velmora_e2e import run


class TestThreadsEndToEnd(unittest.TestCase):
    def run_logged(self, args):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "run.yaml")
            r = run(["-e", "smi_count", "-o", log] + args, cwd=d)
            with open(log) as f:
                doc = yaml.safe_load(f)
        return r, doc

    def test_every_fork_mode_passes(self):
        for mode in ("no-fork", "each-test", "exec"):
            for extra in ([], ["--sync-thread-start"], ["--max-test-loop-count=3"]):
                with self.subTest(mode=mode, extra=extra):
                    r, doc = self.run_logged(["-f", mode] + extra)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertNotIn("internal error", r.stderr)
                    ids = [t["test"] for t in doc["tests"]]
                    self.assertIn("smi_count", ids)
                    self.assertEqual(doc["exit"], "pass")
                    # A child that broke while confining itself would show
                    # as a crash or a failure here.
                    for t in doc["tests"]:
                        self.assertIn(t.get("result"), ("pass", "skip"), t)

    def test_restricted_to_one_cpu(self):
        # One CPU: one worker, one slice; the child's pinning must still work.
        r, doc = self.run_logged(["-f", "each-test", "-n", "1"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(doc["exit"], "pass")
        for t in doc["tests"]:
            self.assertIn(t.get("result"), ("pass", "skip"), t)


if __name__ == "__main__":
    unittest.main()

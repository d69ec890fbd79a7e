"""--reschedule: every policy, in every fork mode, leaves a passing test passing."""
import os
import tempfile
import unittest

import yaml

from velmora_e2e import has_test, run


class RescheduleEndToEnd(unittest.TestCase):
    def test_every_policy_and_fork_mode_passes(self):
        if not has_test("zlib1"):
            self.skipTest("zlib1 not in this build")
        for policy in ("none", "queue", "barrier", "random"):
            for mode in ("no-fork", "each-test", "exec"):
                for extra in ([], ["-n", "1"], ["-n", "3"]):
                    with self.subTest(policy=policy, mode=mode, extra=extra), tempfile.TemporaryDirectory() as d:
                        log = os.path.join(d, "run.yaml")
                        r = run(["-e", "zlib1", "-t", "50", "-f", mode, "--reschedule=" + policy, "-o", log]
                                + extra, cwd=d, timeout=120)
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        with open(log) as f:
                            doc = yaml.safe_load(f)
                        self.assertEqual(doc["exit"], "pass")
                        # A fast machine may fit a fracture run more into the time.
                        results = [t["result"] for t in doc["tests"] if t["test"] == "zlib1"]
                        self.assertTrue(results)
                        self.assertEqual(results, ["pass"] * len(results))


if __name__ == "__main__":
    unittest.main()

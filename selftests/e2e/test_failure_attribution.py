"""A faulty CPU is named right: on fixture machines (two packages with SMT2,
SMT4, sparse CPU and package numbers, several slices, thread ratios) a
preloaded library corrupts the zstd results of chosen CPUs only. The failed
test's cpu-mask, its thread records and the topology analysis must name
exactly those CPUs."""
import os
import tempfile
import unittest

from fixture_machine import SMT2, SMT4, SPARSE, FixtureMachine, Plan, analysis_blocks, why_unavailable
from velmora_e2e import has_test, records

SHIM = os.environ.get("VELMORA_CORRUPT_SHIM", "")

# layout, options, slices (record counts) and ratio of the plan they give,
# then the CPU sets to corrupt.
CASES = [
    (SMT2, [], [6, 6], 1.0, [[9], [0], [4, 10], [6, 11]]),
    (SMT2, ["--thread-ratio=0.5"], [6, 6], 0.5, [[9], [4], [3, 9], [6, 4]]),
    (SMT2, ["--fork-mode=no", "--thread-ratio=0.5"], [12], 0.5, [[7], [2, 8]]),
    (SMT4, [], [12], 1.0, [[3], [9], [6, 7]]),
    (SMT4, ["--max-cores-per-slice=1", "--thread-ratio=50%"], [4, 4, 4], 0.5, [[9], [4, 5], [1, 8]]),
    (SPARSE, [], [4, 4], 1.0, [[12], [6, 14], [3]]),
    (SPARSE, ["--thread-ratio=0.5"], [4, 4], 0.5, [[12], [1, 12]]),
]


@unittest.skipUnless(SHIM, "no corrupting fixture library")
class FailureAttribution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not has_test("zstd_aaa"):
            raise unittest.SkipTest("no zstd_aaa test in this build")

    def machine(self, layout, d):
        why = why_unavailable(layout)
        if why:
            self.skipTest(why)
        m = FixtureMachine(layout, d)
        if not m.topology_taken():
            self.skipTest("the program does not take this machine's topology from sysfs")
        return m

    def check_record(self, layout, test, failed, text):
        self.assertEqual(test["result"], "fail", text)
        self.assertEqual(test["fail"]["cpu-mask"], layout.fail_map(failed), text)
        named = set()
        for t in test.get("threads") or []:
            if t["thread"] == "main" or str(t["thread"]).startswith("main"):
                continue
            if t.get("state") != "failed":
                continue
            cpu = t["id"]["logical"]
            named.add(cpu)
            _, package, core, thread = layout.by_cpu[cpu]
            self.assertEqual((t["id"]["package"], t["id"]["core"], t["id"]["thread"]), (package, core, thread), t)
        self.assertEqual(named, set(failed), text)

    def test_corruption_on_chosen_cpus(self):
        for layout, options, slices, ratio, targets in CASES:
            plan = Plan(layout, slices, ratio)
            with tempfile.TemporaryDirectory() as d:
                m = self.machine(layout, d)
                for failed in targets:
                    with self.subTest(layout=layout.name, options=options, cpus=failed):
                        self.assertTrue(set(failed) <= set(plan.workers), "a target without a worker")
                        env = {"LD_PRELOAD": SHIM, "VELMORA_CORRUPT_OFFSET": "1000",
                               "VELMORA_CORRUPT_CPUS": ",".join(map(str, failed))}
                        r, doc, text = m.run_logged(["-e", "zstd_aaa", "-t", "200", "--retest-on-failure", "1",
                                                     "--disable=mce_check", "--disable=smi_count"] + options, env)
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr + text)
                        heuristic = doc["test-plans"]["heuristic"]
                        if "--fork-mode=no" not in options:
                            self.assertEqual([s["count"] for s in heuristic], slices, text)
                        runs = records(doc, "zstd_aaa")
                        self.assertEqual(len(runs), 2, text)        # the run and its retest
                        for test in runs:
                            self.check_record(layout, test, failed, text)
                        self.assertEqual(analysis_blocks(text), [layout.analysis(failed)], text)


if __name__ == "__main__":
    unittest.main()

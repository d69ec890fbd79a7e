"""Machine checks and SMIs are charged to the CPU that took them: on fixture
machines with interrupt counts and MSR files, a preloaded library raises the
machine-check count and the SMI counter of chosen CPUs while zstd_aaa runs
there. mce_check must then fail on exactly those CPUs and smi_count report
each of them once."""
import os
import re
import tempfile
import unittest

from fixture_machine import SMI_START, SMT2, SMT4, SPARSE, FixtureMachine, Plan, analysis_blocks, why_unavailable
from velmora_e2e import has_test, records

SHIM = os.environ.get("VELMORA_CORRUPT_SHIM", "")
SMI = re.compile(r"I> Platform issue: SMI count difference detected: (\d+) new SMI detected on thread (\d+) "
                 r"cpu_number (\d+)")

# layout, options, slices and ratio of the plan, CPU sets whose counts rise.
CASES = [
    (SMT2, [], [6, 6], 1.0, [[9], [4, 10]]),
    (SMT2, ["--thread-ratio=0.5"], [6, 6], 0.5, [[6], [9], [0, 4]]),
    (SMT2, ["--fork-mode=no", "--thread-ratio=0.5"], [12], 0.5, [[7]]),
    (SMT4, ["--max-cores-per-slice=1"], [4, 4, 4], 1.0, [[3], [9]]),
    (SPARSE, [], [4, 4], 1.0, [[12], [3, 14]]),
]


def messages(test):
    """(thread, text) of every message of a test record."""
    out = []
    for t in test.get("threads") or []:
        for m in t.get("messages") or []:
            if isinstance(m, dict) and "text" in m:
                out.append((t["thread"], m["text"]))
    return out


@unittest.skipUnless(SHIM, "no fixture library")
class SpecialTestAttribution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not has_test("zstd_aaa"):
            raise unittest.SkipTest("no zstd_aaa test in this build")

    def machine(self, layout, d):
        why = why_unavailable(layout)
        if why:
            self.skipTest(why)
        m = FixtureMachine(layout, d, counters=True)
        if not m.topology_taken():
            self.skipTest("the program does not take this machine's topology from sysfs")
        return m

    def check_mce(self, layout, plan, raised, doc, text):
        # The serial run has one slot per thread, on the first records.
        slotted = [c for c in raised if layout.records.index(c) < plan.thread_count]
        unslotted = [c for c in raised if c not in slotted]
        runs = records(doc, "mce_check")
        self.assertTrue(runs, text)
        first = runs[0]
        self.assertEqual(first["result"], "fail", text)
        self.assertEqual(first["fail"]["cpu-mask"] or "", layout.fail_map(slotted), text)
        failed = set()
        for t in first.get("threads") or []:
            if isinstance(t["thread"], int) and t.get("state") == "failed":
                cpu = t["id"]["logical"]
                failed.add(cpu)
                self.assertEqual((t["id"]["package"], t["id"]["core"], t["id"]["thread"]), layout.by_cpu[cpu][1:])
                self.assertIn((t["thread"], "E> MCE detected (1 interrupts since start)"), messages(first))
        self.assertEqual(failed, set(slotted), text)
        texts = [m for _, m in messages(first)]
        self.assertIn("E> Platform issue: MCE interrupts detected on %d CPUs" % len(raised), texts)
        for c in unslotted:
            self.assertIn("E> MCE detected on OS CPU %d (1 interrupts since start)" % c, texts)
        self.assertNotIn("wasn't part of the test set", text)
        if slotted:
            self.assertEqual(analysis_blocks(text), [layout.analysis(slotted)], text)

    def check_smi(self, plan, raised, doc, text):
        runs = records(doc, "smi_count")
        self.assertEqual(len(runs), 1, text)
        self.assertEqual(runs[0]["result"], "pass", text)
        found = sorted((int(c), int(t), int(n)) for _, m in messages(runs[0]) for n, t, c in SMI.findall(m))
        self.assertEqual(found, sorted((c, plan.workers[c], 1) for c in raised), text)

    def test_counts_rising_on_chosen_cpus(self):
        for layout, options, slices, ratio, targets in CASES:
            plan = Plan(layout, slices, ratio)
            for raised in targets:
                with self.subTest(layout=layout.name, options=options, cpus=raised), \
                        tempfile.TemporaryDirectory() as d:
                    m = self.machine(layout, d)
                    self.assertTrue(set(raised) <= set(plan.workers), "a target without a worker")
                    env = {"LD_PRELOAD": SHIM, "VELMORA_RAISE_MCE": m.interrupts, "VELMORA_RAISE_SMI": "1",
                           "VELMORA_CORRUPT_CPUS": ",".join(map(str, raised))}
                    # The framework adds smi_count and mce_check after zstd_aaa.
                    r, doc, text = m.run_logged(["-e", "zstd_aaa", "-t", "200", "--retest-on-failure", "1"]
                                                + options, env)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr + text)
                    for c in layout.by_cpu:
                        self.assertEqual(m.smi(c), SMI_START + (c in raised), c)
                    # A run that ends well inside its time is repeated.
                    results = [t["result"] for t in records(doc, "zstd_aaa")]
                    self.assertTrue(results, text)
                    self.assertEqual(set(results), {"pass"}, text)
                    self.check_smi(plan, raised, doc, text)
                    self.check_mce(layout, plan, raised, doc, text)

    def test_exec_mode_says_machine_checks_are_not_counted(self):
        with tempfile.TemporaryDirectory() as d:
            m = self.machine(SMT2, d)
            with open(m.interrupts) as f:
                before = f.read()
            env = {"LD_PRELOAD": SHIM, "VELMORA_RAISE_MCE": m.interrupts, "VELMORA_CORRUPT_CPUS": "9"}
            r, doc, text = m.run_logged(["-f", "exec", "-e", "zstd_aaa", "-t", "200"], env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + text)
            with open(m.interrupts) as f:
                self.assertNotEqual(f.read(), before, "the machine-check count rose")
            self.assertEqual(records(doc, "mce_check"), [], text)
            self.assertEqual(doc["exit"], "pass")
            warning = "# WARNING: machine checks are not counted in exec mode (-f exec): mce_check is not run\n"
            self.assertEqual(r.stderr.count(warning), 1, r.stderr)
            self.assertEqual(text.count(warning), 1, text)


if __name__ == "__main__":
    unittest.main()

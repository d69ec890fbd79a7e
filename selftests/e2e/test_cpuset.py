"""--cpuset narrowing the tested CPUs, and --dump-cpu-info, through the built program."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from velmora_e2e import VELMORA, has_test, run, run_logged

HEADER = "# CPU\tPkgID\tCoreID\tThrdID\tModId\tDieId\tNUMAId\tApicId\tMicrocode\tPPIN"
CPU_LINE = re.compile(r"^(-?\d+)\t(-?\d+)\t(-?\d+)\t(-?\d+)\t(-?\d+)\t(-?\d+)\t(-?\d+)\t(-?\d+)\t0x[0-9a-f]+(\t[0-9a-f]{16})?$")
DETECTED = re.compile(r"^Detected CPU: [^;]+; family-model-stepping \(hex\): [0-9a-f]{2,}-[0-9a-f]{2,}-[0-9a-f]{2,}; "
                      r"CPU features: [a-z0-9.,-]+$")
HEADER_ONLY = ["-e", "smi_count", "--disable=mce_check"]


def allowed():
    return sorted(os.sched_getaffinity(0))


def dumped_cpus(stdout):
    """The CPU numbers of the dump's table, in output order; checks the format on the way."""
    lines = stdout.splitlines()
    i = lines.index(HEADER)
    cpus = []
    for line in lines[i + 1:]:
        m = CPU_LINE.match(line)
        if not m:
            raise AssertionError("bad CPU line: %r" % line)
        cpus.append(int(m.group(1)))
    return lines[:i], cpus


def machine():
    """(cpu, package, core, thread) of every CPU the program sees, from its dump."""
    r = run(["--dump-cpu-info"])
    rows = []
    for line in r.stdout.splitlines():
        m = CPU_LINE.match(line)
        if m:
            rows.append(tuple(int(m.group(i)) for i in range(1, 5)))
    return rows


def header_cpus(doc):
    return [c["logical"] for c in doc["cpu-info"]]


class DumpCpuInfo(unittest.TestCase):
    def test_format_on_this_machine(self):
        r = run(["--dump-cpu-info"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        before, cpus = dumped_cpus(r.stdout)
        self.assertEqual(len(before), 1, before)
        self.assertRegex(before[0], DETECTED)
        self.assertEqual(sorted(cpus), allowed())
        # The features are the ones the start-up check detected on this processor.
        with open("/proc/cpuinfo") as f:
            flags = next(l for l in f if l.startswith("flags")).split()
        features = before[0].rsplit("CPU features: ", 1)[1].split(",")
        self.assertIn("sse2", features)
        for name in ("avx2", "sse4_2"):
            if name in flags:
                self.assertIn(name.replace("_", "."), features)

    def test_verbose_lists_the_generations_passed_over(self):
        r = run(["--dump-cpu-info", "-vv"])
        self.assertEqual(r.returncode, 0, r.stderr)
        before, cpus = dumped_cpus(r.stdout)
        self.assertRegex(before[-1], DETECTED)
        for line in before[:-1]:
            self.assertRegex(line, r"^CPU is not .+: missing [a-z0-9.,-]+$")
        if not before[-1].startswith("Detected CPU: Diamond Rapids;"):
            self.assertGreater(len(before), 1)
        self.assertEqual(sorted(cpus), allowed())

    @unittest.skipUnless(shutil.which("taskset"), "taskset not installed")
    def test_under_taskset(self):
        if not {1, 3} <= set(allowed()):
            self.skipTest("needs CPUs 1 and 3")
        r = subprocess.run(["taskset", "-c", "1,3", VELMORA, "--dump-cpu-info"], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(dumped_cpus(r.stdout)[1], [1, 3])

        # --cpuset chooses among the CPUs the affinity allows.
        r = subprocess.run(["taskset", "-c", "1,3", VELMORA, "--dump-cpu-info", "--cpuset=!1"], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(dumped_cpus(r.stdout)[1], [3])

    def test_cpuset_narrows_the_dump(self):
        cpus = allowed()
        if len(cpus) < 3:
            self.skipTest("needs 3 CPUs")
        pick = [cpus[-1], cpus[0]]
        r = run(["--dump-cpu-info", "--cpuset=%d,%d" % tuple(pick)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(dumped_cpus(r.stdout)[1]), sorted(pick))


class CpusetSelection(unittest.TestCase):
    def setUp(self):
        self.cpus = allowed()
        if len(self.cpus) < 4:
            self.skipTest("needs 4 CPUs")
        self.rows = machine()
        self.packages = sorted({p for _, p, _, _ in self.rows})

    def header_with(self, *cpuset_args):
        with tempfile.TemporaryDirectory() as d:
            args = HEADER_ONLY + ["--cpuset=" + a for a in cpuset_args]
            r, doc, text = run_logged(args, d)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNotNone(doc, text)
        return doc

    def test_selections_in_the_log_header(self):
        c = self.cpus
        cases = [
            ([str(c[2]), ], [c[2]]),
            (["%d,%d" % (c[3], c[1])], sorted([c[1], c[3]])),
            (["!%d" % c[0]], c[1:]),
            (["odd"], [n for n in c if n % 2]),
            (["!even"], [n for n in c if n % 2]),
            (["p0", "t0"], sorted(n for n, p, _, t in self.rows if p == 0 and t == 0)),
            (["c%d" % self.rows[1][2]], sorted(n for n, _, k, _ in self.rows if k == self.rows[1][2])),
            (["!%d" % c[0], "!%d" % c[1]], c[2:]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                doc = self.header_with(*args)
                self.assertEqual(sorted(header_cpus(doc)), expected)
                # Slice plans cover only the selected CPUs.
                for plan in doc["test-plans"].values():
                    self.assertEqual(sum(s["count"] for s in plan), len(expected))

    @unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
    def test_workers_run_on_the_selected_cpus(self):
        pick = [self.cpus[1], self.cpus[-1]]
        with tempfile.TemporaryDirectory() as d:
            r, doc, text = run_logged(["-e", "zlib1", "-t", "100", "--disable=mce_check", "-vvv",
                                       "--cpuset=%d,%d" % tuple(pick)], d)
        self.assertEqual(r.returncode, 0, r.stderr)
        rec = next(t for t in doc["tests"] if t["test"] == "zlib1")
        self.assertEqual(rec["result"], "pass")
        workers = [t for t in rec["threads"] if t["thread"] != "main"]
        self.assertEqual(sorted(t["id"]["logical"] for t in workers), sorted(pick))
        self.assertTrue(all(t["loop-count"] >= 1 for t in workers), workers)

    def test_bad_selection_exits_64(self):
        cases = [
            (["3-5"], "Invalid CPU set parameter: 3-5 (could not parse)"),
            (["99999"], "Invalid CPU set parameter: 99999 (no such logical processor)"),
            (["x1"], "Invalid CPU selection type \"x\"; valid types are 'p' (package/socket ID), 'c' (core), "
                     "'t' (thread)"),
            (["p%d" % (self.packages[-1] + 1)], "CPU selection 'p%d' matched nothing" % (self.packages[-1] + 1)),
            (["A"], "--cpuset matched nothing, this is probably not what you wanted."),
            (["!" + ",".join("p%d" % p for p in self.packages)],
             "negated --cpuset matched everything, this is probably not what you wanted."),
            (["%d" % self.cpus[1], "%d" % self.cpus[0]],
             "Invalid CPU set parameter: %d (no such logical processor)" % self.cpus[0]),
        ]
        for args, message in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as d:
                r, doc, _ = run_logged(HEADER_ONLY + ["--cpuset=" + a for a in args], d)
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertEqual(r.stderr, "%s: error: %s\n" % (VELMORA, message))
                self.assertIsNone(doc)
        # The same through the dump and the other spelling of the option.
        r = run(["--dump-cpu-info", "--deviceset=3-5"])
        self.assertEqual(r.returncode, 64)
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()

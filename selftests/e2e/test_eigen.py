"""The Eigen maths tests run as a user runs them: listings, every test for a
few loops on every CPU in each fork mode, the alpha Jacobi tests, the AVX-512
test's skip, and a check over the built program's disassembly that the
AVX-512 unit's code stays apart from the rest."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from velmora_e2e import VELMORA, registry_order, run, run_logged

GEMM = ["eigen_gemm_double14", "eigen_gemm_cdouble_dynamic_square", "eigen_gemm_double_dynamic_square",
        "eigen_gemm_float_dynamic_square"]
SVD = ["eigen_svd", "eigen_svd_cdouble_noavx512", "eigen_svd_double2", "eigen_svd_double", "eigen_svd_fvectors"]
JACOBI = ["eigen_svd_jacobi", "eigen_svd_jacobi_cdouble", "eigen_svd_jacobi_double", "eigen_svd_jacobi_fvectors"]
PRODUCTION = GEMM + ["eigen_sparse"] + SVD
AVX512 = "eigen_svd_cdouble"
NUMERIC_IDS = {
    "eigen_gemm_double14": 0x8b6603, "eigen_gemm_cdouble_dynamic_square": 0x9dc26a,
    "eigen_gemm_double_dynamic_square": 0x11a32d, "eigen_gemm_float_dynamic_square": 0x4e9b47,
    "eigen_sparse": 0xf994e1, "eigen_svd": 0x628745, "eigen_svd_cdouble_noavx512": 0x064d90,
    "eigen_svd_double2": 0x739cfc, "eigen_svd_double": 0x105e35, "eigen_svd_fvectors": 0x294f2e,
    "eigen_svd_cdouble": 0xf9d743, "eigen_svd_jacobi": 0xa50e46, "eigen_svd_jacobi_cdouble": 0xd0f027,
    "eigen_svd_jacobi_double": 0x8dc454, "eigen_svd_jacobi_fvectors": 0xc620ab,
}
REGISTRY_ORDER = [test_id for test_id, _ in registry_order() if test_id in NUMERIC_IDS]
AVX512_FEATURES = ["avx512f", "avx512dq", "avx512cd", "avx512bw", "avx512vl"]
AVX512_PREFIX = "velmora_avx512_unit."


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def worker_threads(entry):
    return [t for t in entry["threads"] if t["thread"] != "main"]


class Listings(unittest.TestCase):
    def test_ids_in_registry_order_with_their_numeric_ids(self):
        r = run(["--list-test-ids", "--alpha"])
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = [(line[:40].rstrip(), int(line[41:], 16)) for line in r.stdout.splitlines()]
        ours = [(i, n) for i, n in listed if i in NUMERIC_IDS]
        self.assertEqual(ours, [(i, NUMERIC_IDS[i]) for i in REGISTRY_ORDER])

    def test_group_members(self):
        r = run(["--list-group-members", "@math"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([t for t in r.stdout.split() if t in NUMERIC_IDS], PRODUCTION + [AVX512])

    def test_descriptions(self):
        r = run(["-l", "--alpha"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for text in ('eigen_gemm_cdouble_dynamic_square "Eigen GEMM payload (cplx double, dynamic, square)"',
                     'eigen_sparse         "Eigen sparse linear algebra payload. Solve Ax=b using Cholskey '
                     '(real symmetric A)"',
                     'eigen_svd_double     "Eigen SVD (Singular Value Decomposition) solving payload,  which '
                     'issues a bunch of matrix multiplies underneath, now operating on doubles"',
                     '"Eigen SVD (Singular Value Decomposition, Jacobi algorithm) solving payload, which issues '
                     'a bunch of matrix multiplies underneath, now operating fixed FP32 vectors in the framework"'):
            self.assertIn(text, r.stdout)


class Runs(unittest.TestCase):
    def run_math(self, *args):
        with tempfile.TemporaryDirectory() as d:
            return run_logged(["--max-test-loop-count", "3", "--retest-on-failure", "0", *args], d, timeout=900)

    def check_passed(self, doc, ids, text):
        for test in ids:
            entries = [e for e in doc["tests"] if e["test"] == test]
            self.assertTrue(entries, test)
            for e in entries:
                self.assertEqual(e["result"], "pass", test + "\n" + text[-3000:])
                for t in worker_threads(e):
                    self.assertGreaterEqual(t["loop-count"], 1, test)

    def test_every_production_test_passes_in_each_fork_mode(self):
        for mode in ("each-test", "exec", "no"):
            with self.subTest(mode=mode):
                r, doc, text = self.run_math("-e", "@math", "--fork-mode=" + mode, "-s", "LCG:1234", "-vvv")
                self.assertEqual(r.returncode, 0, r.stderr + text[-3000:])
                self.check_passed(doc, PRODUCTION, text)
                ran = [e["test"] for e in doc["tests"]]
                self.assertFalse(set(ran) & set(JACOBI), "alpha tests are not in the group's run")

    def test_avx512_test_needs_its_features(self):
        r, doc, text = self.run_math("-e", AVX512, "-n", "2")
        (entry,) = [e for e in doc["tests"] if e["test"] == AVX512]
        missing = [f for f in AVX512_FEATURES if f not in cpu_flags()]
        if not missing:
            self.assertEqual(entry["result"], "pass", text)
            return
        self.assertEqual(entry["result"], "skip", text)
        self.assertEqual(entry["skip-category"], "CpuNotSupported")
        for f in missing:
            self.assertIn(f, entry["skip-reason"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_jacobi_tests_are_alpha(self):
        r, doc, text = self.run_math("--alpha", "-e", "eigen_svd_jacobi*", "-n", "4", "-vvv")
        self.assertEqual(r.returncode, 0, r.stderr + text[-3000:])
        self.assertEqual([e["test"] for e in doc["tests"] if e["test"] in NUMERIC_IDS], JACOBI)
        self.check_passed(doc, JACOBI, text)

        r = run(["-e", "eigen_svd_jacobi*", "-n", "2"])
        self.assertEqual(r.returncode, 64)
        self.assertIn("Cannot find matching tests for 'eigen_svd_jacobi*'", r.stderr)

    def test_an_alpha_test_named_without_alpha_is_passed_over_with_a_warning(self):
        warning = "# WARNING: test eigen_svd_jacobi_fvectors is of alpha quality and is not run without --alpha\n"
        with tempfile.TemporaryDirectory() as d:
            listed = os.path.join(d, "list")
            with open(listed, "w") as f:
                f.write("eigen_svd_jacobi_fvectors\nzlib1:100\n")
            cases = [
                # (name, options, whether the test runs)
                ("named twice", ["-e", "eigen_svd_jacobi_fvectors", "-e", "eigen_svd_jacobi_fvectors"], False),
                ("in a test list file", ["--test-list-file", listed], False),
                ("with --alpha", ["--alpha", "-e", "eigen_svd_jacobi_fvectors"], True),
            ]
            for name, options, runs in cases:
                with self.subTest(name):
                    r, doc, text = run_logged(["-n", "2", "--disable=mce_check"] + options, d, timeout=900)
                    self.assertEqual(r.returncode, 0, r.stderr + text[-3000:])
                    self.assertEqual(doc["exit"], "pass")
                    ran = [e["test"] for e in doc["tests"]]
                    self.assertEqual("eigen_svd_jacobi_fvectors" in ran, runs, ran)
                    # Said once, on standard error and in the log.
                    self.assertEqual(r.stderr.count(warning), 0 if runs else 1, r.stderr)
                    self.assertEqual(text.count(warning), 0 if runs else 1, text[:3000])


@unittest.skipUnless(shutil.which("objdump"), "no objdump")
class Avx512Isolation(unittest.TestCase):
    """Only the AVX-512 unit's own (renamed, private) functions use EVEX
    registers, and they call no Eigen code of the other units."""

    EVEX = re.compile(r"%zmm\d|%k[1-7]\b|%[xy]mm(1[6-9]|2\d|3[01])\b")
    FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    CALL = re.compile(r"\s(?:call|jmp)\s+[0-9a-f]+ <([^>+]+)")

    @classmethod
    def setUpClass(cls):
        out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", VELMORA], capture_output=True, text=True,
                             timeout=600)
        if out.returncode != 0:
            raise unittest.SkipTest("objdump failed: " + out.stderr[:200])
        cls.evex = {}       # function -> one EVEX instruction
        cls.zmm = set()     # functions using 512-bit registers
        cls.calls = {}      # unit function -> callees
        name = None
        for line in out.stdout.splitlines():
            m = cls.FUNCTION.match(line)
            if m:
                name = m.group(1)
                continue
            if name is None:
                continue
            if name not in cls.evex and cls.EVEX.search(line):
                cls.evex[name] = line.strip()
            if "%zmm" in line:
                cls.zmm.add(name)
            if name.startswith(AVX512_PREFIX):
                c = cls.CALL.search(line)
                if c:
                    cls.calls.setdefault(name, set()).add(c.group(1))

    def test_evex_only_in_the_unit(self):
        outside = {n: i for n, i in self.evex.items() if not n.startswith(AVX512_PREFIX)}
        self.assertEqual(outside, {})

    def test_the_unit_runs_512_bit_kernels(self):
        kernels = [n for n in self.zmm if "gebp_kernel" in n or "gemm_pack" in n]
        self.assertTrue(kernels)
        self.assertTrue(all(n.startswith(AVX512_PREFIX) for n in self.zmm))

    def test_the_unit_calls_no_eigen_code_outside_it(self):
        foreign = {n: sorted(c for c in callees if "Eigen" in c and not c.startswith(AVX512_PREFIX))
                   for n, callees in self.calls.items()}
        self.assertEqual({n: c for n, c in foreign.items() if c}, {})


if __name__ == "__main__":
    unittest.main()

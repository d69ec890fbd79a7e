"""The start-up feature check on older processors, emulated by qemu's user mode."""
import os
import shutil
import subprocess
import unittest

VELMORA = os.environ["VELMORA"]
GENERIC = os.environ.get("VELMORA_FLAVOUR", os.path.basename(VELMORA)) == "velmora-generic"
QEMU = shutil.which("qemu-x86_64")

HEADER = "Cannot run on this CPU.\nThis application requires certain features not found in your CPU:"


def run_on(cpu_model, args=("--version",)):
    return subprocess.run([QEMU, "-cpu", cpu_model, VELMORA, *args], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


@unittest.skipUnless(QEMU, "qemu-x86_64 not installed")
class StartUpCheck(unittest.TestCase):
    def assert_refused(self, r, missing):
        self.assertEqual(r.returncode, 78, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, HEADER + "".join(" " + m for m in missing) + "\nexit: invalid\n")

    def test_without_avx(self):
        # Westmere: SSE4.2, POPCNT, AES and PCLMUL, nothing of AVX.
        r = run_on("Westmere")
        if GENERIC:
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("velmora-generic-"), r.stdout)
        else:
            self.assert_refused(r, ["fma", "movbe", "avx", "f16c", "fsgsbase", "bmi", "avx2", "bmi2", "lzcnt"])

    def test_without_aes(self):
        r = run_on("Nehalem")
        if GENERIC:
            self.assert_refused(r, ["pclmul", "aes"])
        else:
            self.assert_refused(r, ["pclmul", "fma", "movbe", "aes", "avx", "f16c", "fsgsbase", "bmi", "avx2",
                                    "bmi2", "lzcnt"])

    def test_refused_before_anything_runs(self):
        # Even a run that would start tests never gets past the check.
        r = run_on("Westmere" if not GENERIC else "Nehalem", args=())
        self.assertEqual(r.returncode, 78, r.stderr)
        self.assertTrue(r.stderr.startswith(HEADER), r.stderr)

    def test_enough_features(self):
        r = run_on("Haswell")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(os.path.basename(VELMORA) + "-"), r.stdout)


if __name__ == "__main__":
    unittest.main()

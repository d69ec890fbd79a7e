"""A shared library in the program's process gets the program's allocators
and random functions, not the C library's."""
import os
import signal
import subprocess
import tempfile
import unittest

VELMORA = os.environ["VELMORA"]
SHIM = os.environ["VELMORA_PRELOAD_SHIM"]
# Sanitizer builds leave the allocator to the sanitizer runtime.
ALLOCATORS = os.environ.get("VELMORA_ALLOCATOR_OVERRIDES", "1") == "1"
ALLOCATOR_NAMES = ("malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign", "valloc", "pvalloc")


def run_with_shim(argv, **extra):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "shim.txt")
        env = dict(os.environ, LD_PRELOAD=SHIM, VELMORA_SHIM_OUT=out, **extra)
        proc = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
        report = {}
        if os.path.exists(out):
            with open(out) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    report[key] = value
        return proc, report


@unittest.skipUnless(ALLOCATORS, "sanitizer build: its runtime must be the first library loaded")
class PreloadedLibrary(unittest.TestCase):
    def test_calls_resolve_into_the_program(self):
        proc, report = run_with_shim([VELMORA, "--version"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.strip(), "no version printed")
        expected = ["lookup_" + n for n in ("rand", "random", "srand", "drand48", "mrand48") + ALLOCATOR_NAMES]
        expected += ["bound_rand", "bound_malloc", "zero_after_reuse"]
        for key in expected:
            self.assertEqual(report.get(key), "1", f"{key}: {report}")

    def test_seeding_from_a_library_aborts(self):
        proc, _ = run_with_shim([VELMORA, "--version"], VELMORA_SHIM_SRAND="1")
        self.assertEqual(proc.returncode, -signal.SIGABRT, proc.stderr)
        self.assertEqual(proc.stdout, "")

    def test_shim_tells_the_difference(self):
        # In a program without the replacements the same checks come out 0
        # and srand is harmless: the evidence above is not an artefact.
        proc, report = run_with_shim(["/bin/true"], VELMORA_SHIM_SRAND="1")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(report.get("lookup_malloc"), "0", report)
        self.assertEqual(report.get("bound_rand"), "0", report)


if __name__ == "__main__":
    unittest.main()

"""The program under a narrowed CPU affinity, as taskset or a container sets it."""
import os
import shutil
import subprocess
import unittest

VELMORA = os.environ["VELMORA"]


def run(args, cpus=None, timeout=120):
    cmd = [VELMORA] + args
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def allowed_cpus():
    return sorted(os.sched_getaffinity(0))


@unittest.skipUnless(shutil.which("taskset"), "taskset not installed")
class NarrowedAffinity(unittest.TestCase):
    def test_version_on_one_cpu(self):
        cpus = allowed_cpus()
        cpu = cpus[1] if len(cpus) > 1 else cpus[0]
        r = run(["--version"], cpus=str(cpu))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(os.path.basename(VELMORA) + "-"), r.stdout)
        self.assertEqual(r.stderr, "")

    def test_start_up_on_a_single_cpu(self):
        # Slice planning, the shared block and the topology with one CPU,
        # first and last of the allowed ones.
        cpus = allowed_cpus()
        for cpu in {cpus[0], cpus[-1]}:
            with self.subTest(cpu=cpu):
                r = run([], cpus=str(cpu))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("sched_setaffinity", r.stderr)
                self.assertNotIn("internal error", r.stderr)

    def test_start_up_on_scattered_cpus(self):
        cpus = allowed_cpus()
        if len(cpus) < 3:
            self.skipTest("needs 3 CPUs")
        chosen = ",".join(str(c) for c in (cpus[0], cpus[len(cpus) // 2], cpus[-1]))
        r = run([], cpus=chosen)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("sched_setaffinity", r.stderr)


class StartUpCheck(unittest.TestCase):
    def test_this_cpu_passes_the_feature_check(self):
        r = run(["--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("Cannot run", r.stderr)


if __name__ == "__main__":
    unittest.main()

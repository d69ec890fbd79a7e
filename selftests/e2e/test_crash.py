"""--on-crash and --on-hang as the user sees them on the command line."""
import os
import resource
import unittest

from velmora_e2e import VELMORA, run

NO_GDB = dict(os.environ, PATH="/nonexistent")


class ActionWords(unittest.TestCase):
    def check_exit64(self, args, message, env=None):
        r = run(args, env=env)
        self.assertEqual(r.returncode, 64, r.stderr)
        self.assertEqual(r.stderr, f"{VELMORA}: {message}\n")

    def test_unknown_words(self):
        cases = [
            (["--on-hang=Kill"], "unknown action for --on-hang: Kill"),
            (["--on-crash=core+kill"], "unknown action for --on-crash: core+kill"),
            (["--on-crash", "trace"], "unknown action for --on-crash: trace"),
            # Both wrong: only the --on-hang word is reported.
            (["--on-crash=x", "--on-hang=y"], "unknown action for --on-hang: y"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check_exit64(args, message)

    def test_gdb_actions_need_gdb(self):
        cases = [
            (["--on-hang=backtrace"], "--on-hang=backtrace requires gdb but we couldn't find it."),
            (["--on-hang=gdb"], "--on-hang=gdb requires gdb but we couldn't find it."),
            (["--on-hang=ps", "--on-crash=attach-gdb"],
             "--on-crash=attach-gdb requires gdb but we couldn't find it."),
            (["--on-crash=backtrace+core"], "--on-crash=backtrace+core requires gdb but we couldn't find it."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check_exit64(args, message, env=NO_GDB)

    def test_actions_without_gdb_are_accepted(self):
        # The run goes on past the settings: the unknown test is what stops it.
        for args in (["--on-crash=kill", "--on-hang=kill"], ["--on-crash=core+context", "--on-hang=ps"],
                     ["--on-crash=context"]):
            with self.subTest(args=args):
                r = run(args + ["-e", "velmora_no_such_test"], env=NO_GDB)
                self.assertEqual(r.returncode, 64)
                self.assertNotIn("action", r.stderr)
                self.assertIn("Cannot find matching tests for 'velmora_no_such_test'", r.stderr)

    def test_core_file_without_core_limit(self):
        def no_cores():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        r = run(["--on-crash=core", "-e", "velmora_no_such_test"], env=NO_GDB, preexec_fn=no_cores)
        self.assertIn(f"{VELMORA}: cannot honor --on-crash=core: system hard core file size limit is 0.\n",
                      r.stderr)
        self.assertIn("Cannot find matching tests", r.stderr)


if __name__ == "__main__":
    unittest.main()

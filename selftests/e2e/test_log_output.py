"""The log file, its automatic name and the progress stream, as a user sees them."""
import fcntl
import os
import pty
import re
import select
import subprocess
import tempfile
import termios
import time
import unittest

import yaml

VELMORA = os.environ.get("VELMORA", "velmora")
PROGRAM = os.path.basename(VELMORA)
# A run with nothing selected: it passes whatever the tests of the build do.
PASSING = ["--disable=*", "--disable=mce_check,smi_count"]
AUTO_NAME = re.compile(re.escape(PROGRAM) + r"-\d{8}T\d{6}\.\d{6}Z\.(yaml|log)$")


def run(args, cwd, **kw):
    return subprocess.run([VELMORA] + args, cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120, **kw)


def run_on_terminal(args, cwd, env):
    """Runs the program with a pseudo-terminal as its standard output."""
    master, slave = pty.openpty()
    try:
        # The terminal must be the child's controlling one: the indicator
        # writes to /dev/tty.
        p = subprocess.Popen([VELMORA] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=slave, stderr=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(1, termios.TIOCSCTTY, 0))
        os.close(slave)
        slave = -1
        out = b""
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            elif p.poll() is not None:
                break
        p.wait(timeout=60)
        return p.returncode, out.decode(errors="replace")
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


class LogFile(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_automatic_log_in_current_directory_deleted_after_pass(self):
        r = run(PASSING, self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "exit: pass")
        self.assertEqual(os.listdir(self.dir), [])

    def test_directory_gets_automatic_name_deleted_after_pass(self):
        logs = os.path.join(self.dir, "logs")
        os.mkdir(logs)
        for fmt in ("yaml", "tap", "key-value"):
            with self.subTest(fmt=fmt):
                r = run(PASSING + ["-o", logs, "--output-format=" + fmt], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.listdir(logs), [])

    def test_named_log_is_truncated_kept_and_loads(self):
        path = os.path.join(self.dir, "run.yaml")
        with open(path, "w") as f:
            f.write("stale: [unterminated\n" * 100)
        r = run(PASSING + ["-o", path], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path) as f:
            text = f.read()
        self.assertNotIn("stale", text)
        doc = yaml.safe_load(text)
        self.assertEqual(doc["exit"], "pass")
        self.assertNotIn("log_file:", r.stdout)

    def test_tap_log_lines_carry_relative_time(self):
        path = os.path.join(self.dir, "run.log")
        r = run(PASSING + ["-o", path, "--output-format=tap"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^\[[ \d]{4,}\d\.\d{6}\] ")
        self.assertTrue(lines[-1].endswith("] exit: pass"))

    def test_log_on_standard_output_prints_every_line_once(self):
        for target in ("-", "stdout", "/dev/stdout"):
            with self.subTest(target=target):
                r = run(PASSING + ["-o", target], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.count("exit: pass"), 1)
                yaml.safe_load(r.stdout)
                self.assertEqual(os.listdir(self.dir), [])

    def test_log_that_cannot_be_opened_exits_73(self):
        path = os.path.join(self.dir, "missing", "run.yaml")
        r = run(["-o", path], self.dir)
        self.assertEqual(r.returncode, 73)
        self.assertIn("failed to open log file: %s: No such file or directory" % path, r.stderr)
        self.assertNotIn("exit:", r.stdout)

    def test_closed_standard_output_exits_204(self):
        # Whatever file the program opens first lands on descriptor 1; the
        # progress text must not go there.
        for mode in ("each-test", "exec"):
            with self.subTest(mode=mode):
                r = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', VELMORA, "-f", mode, "-o", "run.yaml"],
                                   cwd=self.dir, capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 204, r.stderr)
                self.assertIn("fdopen: Bad file descriptor", r.stderr)


class FailingRun(unittest.TestCase):
    def test_automatic_log_kept_and_named_after_failure(self):
        with tempfile.TemporaryDirectory() as d:
            r = run(["--fatal-skips", "-T", "1s"], d)
            if r.returncode == 64:
                self.skipTest("the program rejects the options: " + r.stderr.strip())
            if r.returncode == 0:
                self.skipTest("no failing or skipping test could be provoked in this build")
            files = os.listdir(d)
            self.assertEqual(len(files), 1, files)
            self.assertRegex(files[0], AUTO_NAME)
            self.assertIn("log_file: '%s'" % os.path.join(".", files[0]), r.stdout)
            with open(os.path.join(d, files[0])) as f:
                yaml.safe_load(f)


class ProgressIndicator(unittest.TestCase):
    def run_quiet_on_terminal(self, term):
        env = dict(os.environ, TERM=term)
        with tempfile.TemporaryDirectory() as d:
            # Only a skipping test: no result line reaches a quiet terminal.
            rc, out = run_on_terminal(["-T", "3s", "-o", "run.yaml", "-e", "smi_count", "--disable=mce_check"],
                                      d, env)
            if rc == 64:
                self.skipTest("the program rejects the options: " + out.strip())
            with open(os.path.join(d, "run.yaml")) as f:
                if "- test:" not in f.read():
                    self.skipTest("no test ran in this build: the indicator shows at each test start")
        return rc, out

    @staticmethod
    def indicator_text(out):
        # The run header's first lines are shown even in quiet runs.
        return "".join(line for line in out.split("\r\n")
                       if not line.startswith(("#", "command-line: ", "version: ")))

    def test_dot_then_spinner_then_line_clearing(self):
        rc, out = self.run_quiet_on_terminal("xterm")
        shown = self.indicator_text(out)
        # a dot, then spinner characters each replacing the last (a dot
        # again every 10 s), and the line cleared before the exit line
        self.assertRegex(shown, r"^\.[-\\|/](\x08[-\\|/.]|[-\\|/])*\r\x1b\[K(log_file: 'run.yaml')?exit: (pass|fail)$")

    def test_dumb_terminal_gets_dots_only(self):
        rc, out = self.run_quiet_on_terminal("dumb")
        shown = self.indicator_text(out)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\x08", out)
        self.assertRegex(shown, r"^\.+(log_file: 'run.yaml')?exit: (pass|fail)$")

if __name__ == "__main__":
    unittest.main()

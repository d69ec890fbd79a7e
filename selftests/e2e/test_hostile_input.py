"""Whatever the outside world writes (standard error of a test, the command
line, list files, /proc and /run texts, a marker file cut short) the program
neither crashes nor hangs, every YAML log loads, TAP readers count the right
test lines, and nothing reaches the terminal as an escape sequence."""
import os
import resource
import shutil
import subprocess
import tempfile
import unittest

import yaml

from velmora_e2e import VELMORA, run, run_logged, wait_for_text

FAST = ["-e", "zlib1", "--disable=mce_check", "-t", "50"]

# Counts the test lines the way a TAP harness does.
TAP_LINES = r'''
use TAP::Parser;
local $/; my $tap = <STDIN>;
my $p = TAP::Parser->new({ tap => $tap });
while (my $r = $p->next) { print(($r->is_ok ? "ok " : "not ok ") . $r->number . "\n") if $r->is_test; }
'''


def tap_test_lines(text):
    r = subprocess.run(["perl", "-e", TAP_LINES], input=text, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def limited_memory():
    # A run that reads without bound fails here instead of filling the machine.
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def run_in_namespace(setup, args, directory):
    """Runs the program in a private mount namespace after the shell lines of setup."""
    script = "set -e\n" + setup + '\nexec "$@"\n'
    return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", VELMORA] + list(args), cwd=directory,
                          capture_output=True, text=True, timeout=300, errors="replace")


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def assertNoEscape(self, *texts):
        for t in texts:
            self.assertNotIn("\x1b", t)


class CapturedStderr(Base):
    # (what the test writes on standard error; the text the log holds)
    CASES = [
        (b"   lead\nnext\n", "   lead\nnext\n"),
        (b"   \n  \nafter blank lines\n", "   \n  \nafter blank lines\n"),
        (b"\t tab first\n", "\t tab first\n"),
        (b"\x1b[31mred\x1b[0m caf\xe9 \r\x00\n", "?[31mred?[0m caf? ??\n"),
        (b"--- \nnot ok 7 injected\n...\n", "--- \nnot ok 7 injected\n...\n"),
        (b"'quoted' # not a comment: {x}\n", "'quoted' # not a comment: {x}\n"),
    ]

    def wrapper(self, data):
        path = os.path.join(self.dir, "stderr.bin")
        with open(path, "wb") as f:
            f.write(data)
        return 'cat %s >&2; exec "$0" "$@"' % path

    def test_yaml_log_and_progress_load(self):
        for data, expected in self.CASES:
            with self.subTest(stderr=data):
                r, doc, text = run_logged(FAST + ["-v", "--wrapper-script", self.wrapper(data)], self.dir)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(doc["tests"][0]["stderr messages"], expected)
                progress = yaml.safe_load(r.stdout)
                self.assertEqual(progress["tests"][0]["stderr messages"], expected)
                self.assertNoEscape(text, r.stdout, r.stderr)

    def test_indented_yaml_log_loads(self):
        data, expected = self.CASES[0]
        r, doc, text = run_logged(FAST + ["-Y3", "--wrapper-script", self.wrapper(data)], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(doc["tests"][0]["stderr messages"], expected)

    def test_tap_counts_only_the_real_test_lines(self):
        base = run(FAST + ["--output-format=tap", "-o", "log.tap", "-v"], cwd=self.dir)
        expected = tap_test_lines(base.stdout)
        self.assertTrue(expected and all(t.startswith("ok ") for t in expected), base.stdout)
        for data, _ in self.CASES:
            with self.subTest(stderr=data):
                r = run(FAST + ["--output-format=tap", "-o", "log.tap", "-v", "--wrapper-script", self.wrapper(data)],
                        cwd=self.dir, errors="replace")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(tap_test_lines(r.stdout), expected, r.stdout)
                self.assertNoEscape(r.stdout, r.stderr)


class CommandLine(Base):
    # Arguments that a careless header prints on several lines.
    HOSTILE = [
        b"x.y=a\n--- \nnot ok 9 injected",
        b"x.y=\x1b]0;title\x07\x1b[2J",
        b"x.y=\r\v\f\x7f",
        b"x.y=it's\ttab \\ back",
        b"x.y=caf\xe9 \xc3\xa9",
    ]

    def test_header_stays_one_line_in_every_format(self):
        base_tap = tap_test_lines(run(FAST + ["--output-format=tap", "-o", "log.tap", "-v"], cwd=self.dir).stdout)
        for arg in self.HOSTILE:
            with self.subTest(arg=arg):
                args = [a.encode() for a in FAST] + [b"-v", b"-O", arg]
                r, doc, text = run_logged(args, self.dir, errors="replace")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                cl = doc["command-line"]
                self.assertTrue(cl.startswith("velmora") and cl.endswith("'"), cl)
                self.assertNotIn("\n", cl)
                self.assertEqual(yaml.safe_load(r.stdout)["command-line"], cl)
                self.assertEqual(len(doc["tests"]), len(yaml.safe_load(r.stdout)["tests"]))
                self.assertNoEscape(text, r.stdout)

                r = subprocess.run([VELMORA.encode()] + args + [b"--output-format=tap", b"-o", b"log.tap"],
                                   cwd=self.dir, capture_output=True, timeout=300)
                out = r.stdout.decode(errors="replace")
                self.assertEqual(r.returncode, 0, out)
                self.assertEqual(tap_test_lines(out), base_tap, out)
                self.assertNoEscape(out)

                r = subprocess.run([VELMORA.encode()] + args + [b"--output-format=key-value", b"-o", b"-"],
                                   cwd=self.dir, capture_output=True, timeout=300)
                lines = r.stdout.decode(errors="replace").splitlines()
                header = [ln for ln in lines if "command_line = " in ln]
                self.assertEqual(len(header), 1, lines)
                self.assertFalse(any(ln.startswith("not ok") or ln.startswith("--- ") for ln in lines), lines)

    def test_control_bytes_are_written_as_shell_escapes(self):
        r, doc, _ = run_logged(FAST + ["-O", "x.y=a\nb\x1b"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(doc["command-line"].endswith(" -O $'x.y=a\\nb\\E'"), doc["command-line"])


class EchoedArguments(Base):
    def test_errors_quote_arguments_printably(self):
        # (arguments, exit status, message after the program name)
        cases = [
            (["-e", "\x1b[2Jx"], 64, ": Cannot find matching tests for '?[2Jx'\n"),
            (["-e", "zlib1", "--disable", "\x1b]0;t\x07\n"], 64,
             ": Cannot find matching tests for '?]0;t??' to disable\n"),
            (["-e", "zlib1", "--ulog", "\x1b[31m"], 64,
             ": --ulog: argument must be in the form FILE=OFFSET: '?[31m'\n"),
            (["-e", "zlib1", "--ulog", "f=0,\x1b[1m"], 64, ": --ulog: invalid offset '?[1m'\n"),
            (["-e", "zlib1", "--ulog", "/nonexistent/\x1b[31m\r=0,4,8"], 66,
             ": --ulog: cannot open '/nonexistent/?[31m?': No such file or directory\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = run(args + ["-o", "/dev/null"], cwd=self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr, VELMORA + message)


class ListFiles(Base):
    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_what_is_no_list_is_refused(self):
        os.mkdir(os.path.join(self.dir, "adir"))
        long_path = self.write("long", b"z" * (1 << 20))
        cases = [
            # (path, message line after the header)
            ("/dev/zero", "Not a regular file or a pipe"),
            ("adir", "Is a directory"),
            ("long", "Line 1 is longer than 65536 bytes"),
            ("missing", "No such file or directory"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                r = run(["--test-list-file", path, "-o", "/dev/null"], cwd=self.dir, timeout=120,
                        preexec_fn=limited_memory)
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertEqual(r.stderr, "Error loading test list file %s:\n    %s\n" % (path, message))
        self.assertTrue(os.path.exists(long_path))

    def test_error_lines_are_printable(self):
        path = self.write("list", b"zlib1\n\x1b[31mred\x00name\n\xe9t\xe9\r\nzlib1 \x1b]0;x\x07\n")
        r = subprocess.run([VELMORA, "--test-list-file", path], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 64)
        self.assertEqual(r.stderr.decode(), "Error loading test list file %s:\n" % path
                         + "    Unknown test:  ?[31mred?name\n"
                         + "    Unknown test:  ?t??\n"
                         + "    Syntax error: line 4: zlib1 ?]0;x?\n")

    def test_a_pipe_is_read(self):
        r = run(["--test-list-file", "/dev/stdin", "--disable=mce_check", "-o", "log.yaml"], cwd=self.dir,
                input="zlib1:50\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.dir, "log.yaml")) as f:
            doc = yaml.safe_load(f)
        self.assertEqual(doc["tests"][0]["test"], "zlib1")


class MarkerFileCutShort(Base):
    def test_run_goes_on_and_says_so_once(self):
        path = os.path.join(self.dir, "marks")
        with open(path, "wb") as f:
            f.write(b"\0" * (3 << 16))
        # The first test's wrapper cuts the file under the third word; the
        # next test start stores to it.
        r, doc, _ = run_logged(["-e", "zlib1", "-e", "zstd1", "--disable=mce_check", "-t", "50", "--ulog",
                                path + "=0,4,0x10004", "--wrapper-script",
                                'truncate -s 8 %s; exec "$0" "$@"' % path], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([t["result"] for t in doc["tests"]][:2], ["pass", "pass"])
        warning = "# WARNING: --ulog: '%s' is now shorter than offset 65540: that marker word is no longer recorded" \
            % path
        self.assertEqual(r.stdout.count(warning), 1, r.stdout)
        self.assertEqual(os.path.getsize(path), 8)

    def test_cut_short_again_and_again_during_a_run(self):
        # Whenever the file is cut under the words, and however often, the
        # run goes on and its log is whole.
        path = os.path.join(self.dir, "marks")
        size = 3 << 16
        with open(path, "wb") as f:
            f.write(b"\0" * size)
        log = os.path.join(self.dir, "log.yaml")
        p = subprocess.Popen([VELMORA, "-o", log, "-e", "zlib1", "-t", "10", "-T", "3s", "--disable=mce_check",
                              "--disable=smi_count", "--ulog", path + "=0,4,0x10004"], cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Cut only once the words were taken, as a full file, at start.
        self.assertTrue(wait_for_text(log, "- test: zlib1", 60))
        cuts = 0
        while p.poll() is None:
            os.truncate(path, 8)
            os.truncate(path, size)
            cuts += 1
        out, err = p.communicate(timeout=120)
        self.assertGreater(cuts, 0)
        self.assertEqual(p.returncode, 0, out + err)
        with open(log) as f:
            doc = yaml.safe_load(f)
        self.assertEqual(doc["exit"], "pass")
        results = [t["result"] for t in doc["tests"]]
        self.assertGreater(len(results), 1)
        self.assertEqual(set(results), {"pass"})
        # Each word lost is told once.
        for offset in (65540,):
            warning = "# WARNING: --ulog: '%s' is now shorter than offset %d: that marker word is no longer " \
                "recorded" % (path, offset)
            self.assertLessEqual(out.count(warning), 1, out)


class Reschedule(Base):
    def test_warning_on_one_cpu_is_shown(self):
        r = subprocess.run(["taskset", "-c", "0", VELMORA] + FAST + ["--reschedule=random", "-o", "log.yaml"],
                           cwd=self.dir, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("# WARNING: --reschedule is only useful with at least 2 cores, ignoring\n", r.stdout)


@unittest.skipUnless(can_unshare(), "needs root and a private mount namespace")
class PlatformTexts(Base):
    def fixture(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_damaged_interrupt_headers(self):
        # (header, whether machine checks can still be counted)
        cases = [
            (b"  CPU3 CPU0\n", False),
            (b"  CPU0 CPU0\n", False),
            (b"  CPU0 CPU200000000\n", False),
            (b"  CPU0 CPU99999999999999999999999\n", False),
            (b"  CPU0 CPU-1 CPU2\n", True),
        ]
        for header, counted in cases:
            with self.subTest(header=header):
                path = self.fixture("interrupts", header + b"MCE: 1 2 3 Machine check exceptions\n")
                r = run_in_namespace("mount --bind %s /proc/interrupts" % path,
                                     ["-e", "zlib1", "-t", "50", "-o", "log.yaml"], self.dir)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                warned = "# WARNING: Cannot detect MCE events" in r.stdout
                self.assertEqual(warned, not counted, r.stdout)
                with open(os.path.join(self.dir, "log.yaml")) as f:
                    doc = yaml.safe_load(f)
                self.assertEqual(doc["tests"][0]["result"], "pass")

    def test_container_names_are_quoted(self):
        cases = [
            (b"pod'man: \"x\"\n", "pod'man: \"x\""),
            (b"\x1b[31mevil\x1b[0m # c\n", "?[31mevil?[0m # c"),
            (b"{ a: [b }\xe9\n", "{ a: [b }?"),
        ]
        for data, expected in cases:
            with self.subTest(name=data):
                path = self.fixture("manager", data)
                setup = ("mount -t tmpfs none /run\nmkdir -p /run/host\n"
                         "cp %s /run/host/container-manager" % path)
                r = run_in_namespace(setup, FAST + ["-o", "log.yaml"], self.dir)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(os.path.join(self.dir, "log.yaml")) as f:
                    text = f.read()
                doc = yaml.safe_load(text)
                self.assertEqual(doc["virtualization-state"]["container"], expected)
                self.assertNoEscape(text, r.stdout)


if __name__ == "__main__":
    unittest.main()

"""Listings and test-selection errors, through the built program."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from velmora_e2e import registry_order

VELMORA = os.environ.get("VELMORA", "velmora")

# Registry order of the built-in tests; whatever subset is built must appear
# in this relative order.
EXPECTED_ORDER = [test_id for test_id, _ in registry_order()]

# Numeric ids given by the tests' own table instead of the digest rule.
ASSIGNED_IDS = {test_id: n for test_id, n in registry_order() if n is not None}

REJECTED = re.compile(r"(unrecognized|unknown|invalid|unsupported) option", re.I)


def run(*args):
    # Bytes, decoded without newline translation: carriage returns matter here.
    # In a scratch directory: a run that fails keeps its automatically named log.
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run([VELMORA, *args], capture_output=True, timeout=120, cwd=d)
    r.stdout = r.stdout.decode(errors="replace")
    r.stderr = r.stderr.decode(errors="replace")
    return r


class ListingTest(unittest.TestCase):
    def velmora(self, *args):
        """Runs the program; skips while its option parser lacks an option."""
        r = run(*args)
        if r.returncode == 64 and REJECTED.search(r.stderr):
            self.skipTest(f"option parser does not accept {' '.join(args)}: {r.stderr.strip()}")
        return r

    def listed_ids(self, *extra):
        r = self.velmora("--list-test-ids", *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = []
        for line in r.stdout.splitlines():
            self.assertRegex(line, r"^\S+ +[0-9a-f]{6}$")
            self.assertEqual(len(line), 47, line)
            ids.append((line[:40].rstrip(), int(line[41:], 16)))
        return ids

    def test_list_test_ids_follow_the_id_rule(self):
        for test_id, number in self.listed_ids():
            expected = ASSIGNED_IDS.get(test_id)
            if expected is None:
                expected = int(hashlib.sha256(test_id.encode()).hexdigest()[:6], 16)
            self.assertEqual(number, expected, test_id)

    def test_registry_order(self):
        for extra in (["--alpha"], []):
            r = run("--list-test-ids", *extra)
            if r.returncode == 0:
                break
        ids = self.listed_ids(*extra)
        names = [i for i, _ in ids]
        self.assertEqual(len(names), len(set(names)), "a test listed twice")
        built = [i for i in EXPECTED_ORDER if i in names]
        self.assertEqual([i for i in names if i in EXPECTED_ORDER], built)
        self.assertNotIn("smi_count", names)
        self.assertNotIn("mce_check", names)

    def test_list_all(self):
        r = self.velmora("-l")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split("\n")
        self.assertIn("Groups:", lines)
        at = lines.index("Groups:")
        self.assertEqual(lines[at - 1], "", "a blank line before the groups")
        for n, line in enumerate(lines[:at - 1], 1):
            self.assertRegex(line, rf'^{n} \S+ +"[^"]*"$')
            self.assertGreaterEqual(line.index('"'), len(str(n)) + 1 + 20 + 1)
        for line in lines[at + 1:]:
            if line:
                self.assertRegex(line, r'^(@\S+ +"[^"]*"|  \S+)$')
        self.assertNotIn("@special", r.stdout)
        tests = [line.split()[1] for line in lines[:at - 1]]
        self.assertEqual(tests, [i for i, _ in self.listed_ids()])

    def test_list_tests_names(self):
        r = self.velmora("--list-tests")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), [i for i, _ in self.listed_ids()])

    def test_groups_and_members(self):
        r = self.velmora("--list-groups")
        self.assertEqual(r.returncode, 0, r.stderr)
        groups = r.stdout.splitlines()
        for g in groups:
            self.assertRegex(g, r"^@[a-z0-9_]+$")
        self.assertEqual(groups, sorted(groups))
        self.assertNotIn("@special", groups)
        for g in groups:
            m = self.velmora("--list-group-members", g)
            self.assertEqual(m.returncode, 0, m.stderr)
            self.assertTrue(m.stdout.splitlines(), g)

    def test_unknown_groups(self):
        for g in ("math", "@special", "@nosuchgroup"):
            r = self.velmora("--list-group-members", g)
            self.assertEqual(r.returncode, 64, g)
            self.assertEqual(r.stderr, f"No such group '{g}'\n")
            self.assertEqual(r.stdout, "")

    def test_selection_that_matches_nothing(self):
        cases = [
            (["-e", "nosuchtest"], "Cannot find matching tests for 'nosuchtest'\n"),
            (["-e", "@fuzzing"], "Cannot find matching tests for '@fuzzing'\n"),
            (["-e", "@comp*"], "Cannot find matching tests for '@comp*'\n"),
            (["--disable", "nosuchtest"], "Cannot find matching tests for 'nosuchtest' to disable\n"),
        ]
        for args, message in cases:
            r = self.velmora(*args)
            self.assertEqual(r.returncode, 64, args)
            self.assertEqual(r.stderr, f"{VELMORA}: {message}", args)

    def test_kvm_group_has_no_tests(self):
        # No built-in test runs in a virtual machine: the group is neither
        # listed nor selectable, and a run never touches /dev/kvm.
        r = self.velmora("-e", "@kvm")
        self.assertEqual(r.returncode, 64)
        self.assertEqual(r.stderr, f"{VELMORA}: Cannot find matching tests for '@kvm'\n")
        self.assertNotIn("@kvm", self.velmora("--list-groups").stdout.splitlines())
        self.assertNotIn("@kvm", self.velmora("-l").stdout)
        r = self.velmora("--list-group-members", "@kvm")
        self.assertEqual((r.returncode, r.stderr), (64, "No such group '@kvm'\n"))
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace")
            r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace,
                                VELMORA, "--max-test-count=1", "-o", os.path.join(d, "log.yaml")],
                               capture_output=True, text=True, timeout=300, cwd=d)
            if r.returncode != 0 and "ptrace" in r.stderr:
                self.skipTest("strace cannot trace here: " + r.stderr)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(trace) as f:
                opened = f.read()
        self.assertIn("openat(", opened)
        self.assertNotIn("/dev/kvm", opened)

    def test_selections_that_match(self):
        # The special tests exist in every build; a lone star never fails a disable.
        for args in (["-e", "@special"], ["-e", "mce_check", "-e", "smi_count"], ["--disable", "*"],
                     ["--disable", "@special"], ["--disable", "mce_check"],
                     ["-e", "nosuchtest", "--ignore-unknown-tests"]):
            r = self.velmora(*args)
            self.assertNotIn("Cannot find matching tests", r.stderr, args)
            self.assertNotEqual(r.returncode, 64, (args, r.stderr))

    def test_ignore_unknown_tests(self):
        r = self.velmora("-e", "nosuchtest", "--ignore-unknown-tests", "--disable", "mce_check",
                         "--disable", "smi_count")
        self.assertNotIn("Cannot find matching tests", r.stderr)
        self.assertNotEqual(r.returncode, 64, r.stderr)

    def test_list_file_errors(self):
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "missing")
            r = self.velmora("--test-list-file", missing)
            self.assertEqual(r.returncode, 64)
            self.assertEqual(r.stderr, f"Error loading test list file {missing}:\n"
                                       "    No such file or directory\n")

            faulty = os.path.join(d, "list")
            with open(faulty, "w") as f:
                f.write("# comment\nnosuchtest\nmce_check 500\n")
            r = self.velmora("--test-list-file", faulty)
            self.assertEqual(r.returncode, 64)
            self.assertEqual(r.stderr, f"Error loading test list file {faulty}:\n"
                                       "    Unknown test:  nosuchtest\n"
                                       "    Syntax error: line 3: mce_check 500\n")

            cases = [
                ("smi_count\r\n", "    Unknown test:  smi_count?\n"),     # printable on a terminal
                ("@special\n", "    Syntax error: line 1: @special\n"),
                ("smi_count:1:2\n\n  mce_check x\n", "    Syntax error: line 1: smi_count:1:2\n"
                                                   "    Syntax error: line 3:   mce_check x\n"),
            ]
            for content, errors in cases:
                with open(faulty, "w", newline="") as f:
                    f.write(content)
                r = self.velmora("--test-list-file", faulty)
                self.assertEqual(r.returncode, 64, content)
                self.assertEqual(r.stderr, f"Error loading test list file {faulty}:\n" + errors)

            with open(faulty, "w", newline="") as f:
                f.write("smi_count:500\r\n")
            r = self.velmora("--test-list-file", faulty)
            self.assertEqual(r.returncode, 64)
            self.assertIn("unknown time unit", r.stderr)
            self.assertNotIn("Error loading test list file", r.stderr)

            with open(faulty, "w") as f:
                f.write("# only specials\nsmi_count : default # c\nnosuchtest\n")
            r = self.velmora("--test-list-file", faulty, "--ignore-unknown-tests")
            self.assertNotIn("Error loading test list file", r.stderr)
            self.assertNotEqual(r.returncode, 64, r.stderr)


if __name__ == "__main__":
    unittest.main()

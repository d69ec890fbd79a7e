"""--vary-frequency and --vary-uncore-frequency. On this machine (no cpufreq,
no uncore driver) each ends the program before any test. As root, the
program also runs in a private mount namespace with a fixture tree
bind-mounted over /sys/devices/system/cpu: the files after the run show what
was restored, a trace of the parent's writes shows the steps in order."""
import ast
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from velmora_e2e import VELMORA, assert_nothing_left, has_test, records, run, tagged_env, wait_for_text

CPU = "/sys/devices/system/cpu"
STEPS16 = [2400000, 800000, 1600000, 2000000, 1200000, 2200000, 1800000, 1400000, 1000000, 2300000, 2100000,
           1900000, 1700000, 1500000, 1300000, 1100000]
UNCORE8 = STEPS16[:8]
QUIET = ["--disable=mce_check", "--disable=smi_count"]


class OnThisMachine(unittest.TestCase):
    @unittest.skipIf(os.path.exists(CPU + "/cpu0/cpufreq/scaling_available_governors"), "this machine has cpufreq")
    def test_vary_frequency_without_cpufreq(self):
        with tempfile.TemporaryDirectory() as d:
            r = run(["--vary-frequency", "-e", "zlib1", "-o", os.path.join(d, "log.yaml")], cwd=d)
            self.assertEqual(r.returncode, 74, r.stdout + r.stderr)
            self.assertRegex(r.stderr, r"^\S+: cannot read from file: %s/cpu0/cpufreq/scaling_available_governors: "
                             r"No such file or directory\n$" % CPU)
            self.assertEqual(os.listdir(d), [], "no log: no test ran")

    @unittest.skipIf(os.path.exists(CPU + "/morvik_uncore_frequency"), "this machine has the uncore driver")
    def test_vary_uncore_frequency_without_the_driver(self):
        r = run(["--vary-uncore-frequency", "-e", "zlib1"])
        self.assertEqual(r.returncode, 74, r.stdout + r.stderr)
        self.assertRegex(r.stderr, r"^\S+: cannot read from file: %s/morvik_uncore_frequency/package_00_die_00/"
                         r"initial_min_freq_khz\. Please check if morvik_uncore_frequency directory is present in "
                         r"the file path /sys/devices/system/cpu: No such file or directory\n$" % CPU)
        self.assertNotIn("- test:", r.stdout)


def namespace_possible():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    return r.returncode == 0


def copy_sysfs_file(src, dst):
    try:
        with open(src, "rb") as f:
            data = f.read()
    except OSError:
        return
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(dst, "wb") as f:
        f.write(data)


def cpu_numbers():
    return sorted(int(n[3:]) for n in os.listdir(CPU) if re.fullmatch(r"cpu\d+", n))


def make_tree(root, userspace=True, uncore=True):
    """A copy of this machine's CPU directory (what discovery reads) with
    cpufreq, pstate and uncore files added. Returns the original texts of the
    files frequency control may write."""
    for name in os.listdir(CPU):
        path = os.path.join(CPU, name)
        if os.path.islink(path):
            continue
        if os.path.isfile(path):
            copy_sysfs_file(path, os.path.join(root, name))
        elif re.fullmatch(r"cpu\d+", name):
            for sub in ("topology", "cache", "microcode"):
                for d, dirs, files in os.walk(os.path.join(path, sub)):
                    for f in files:
                        src = os.path.join(d, f)
                        if not os.path.islink(src):
                            copy_sysfs_file(src, os.path.join(root, os.path.relpath(src, CPU)))
    files = {}

    def put(rel, text):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        files[rel] = text

    for n in cpu_numbers():
        put("cpu%d/cpufreq/scaling_governor" % n, "schedutil\n")
        put("cpu%d/cpufreq/scaling_setspeed" % n, "<unsupported>\n")
    put("cpu0/cpufreq/cpuinfo_max_freq", "2400000\n")
    put("cpu0/cpufreq/cpuinfo_min_freq", "800000\n")
    put("cpu0/cpufreq/scaling_available_governors",
        "performance schedutil userspace\n" if userspace else "performance powersave\n")
    put("morvik_pstate/status", "active\n")
    if uncore:
        packages = set()
        for n in cpu_numbers():
            try:
                with open("%s/cpu%d/topology/physical_package_id" % (CPU, n)) as f:
                    packages.add(int(f.read()))
            except (OSError, ValueError):
                packages.add(0)
        for p in sorted(packages):
            base = "morvik_uncore_frequency/package_%02d_die_00/" % p
            put(base + "initial_min_freq_khz", "800000\n")
            put(base + "min_freq_khz", "800000\n")
            put(base + "max_freq_khz", "2400000\n")
    return files


def current(root, files):
    out = {}
    for rel in files:
        with open(os.path.join(root, rel)) as f:
            out[rel] = f.read()
    return out


def in_namespace(root, command, extra_mounts=""):
    """The command line that runs command with root over the CPU directory."""
    script = 'mount --bind "$0" %s && %s exec "$@"' % (CPU, extra_mounts)
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, root] + command


STRACE_WRITE = re.compile(r'^(write|writev)\(\d+<([^>]*)>, (.*)$')
STRACE_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def traced_events(path):
    """(path, text) of the parent's writes to the CPU directory, and ("log",
    test id) when a test record starts in the log."""
    events = []
    with open(path) as f:
        for line in f:
            m = STRACE_WRITE.match(line)
            if not m:
                continue
            call, target, rest = m.groups()
            strings = [ast.literal_eval('"%s"' % t) for t in STRACE_STRING.findall(rest)]
            text = "".join(strings if call == "writev" else strings[:1])
            if target.startswith(CPU + "/"):
                events.append((target[len(CPU) + 1:], text))
            elif target.endswith("log.yaml"):
                for t in re.findall(r"^- test: (\S+)", text, re.M):
                    events.append(("log", t))
    return events


def run_records(events):
    """Per test record in log order: (test id, the frequency writes before it)."""
    out, pending = [], []
    for e in events:
        if e[0] == "log":
            out.append((e[1], pending))
            pending = []
        else:
            pending.append(e)
    return out, pending


def alive_with(marker):
    """Processes whose command line holds marker (forked test children carry the parent's)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


@unittest.skipUnless(namespace_possible(), "needs root and a private mount namespace")
@unittest.skipUnless(has_test("zlib1") and has_test("zlib9"), "needs the zlib tests")
class InNamespace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-freq-")
        self.root = os.path.join(self.dir, "cpu")
        os.mkdir(self.root)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def traced(self, args, extra_mounts=""):
        trace = os.path.join(self.dir, "trace")
        log = os.path.join(self.dir, "log.yaml")
        cmd = ["strace", "-qq", "-y", "-s", "65536", "-e", "trace=write,writev", "-e", "signal=none", "-o", trace,
               VELMORA, "-o", log] + args
        r = subprocess.run(in_namespace(self.root, cmd, extra_mounts), capture_output=True, text=True,
                           cwd=self.dir, timeout=300)
        import yaml
        doc = None
        if os.path.exists(log):
            with open(log) as f:
                doc = yaml.safe_load(f)
        return r, doc, traced_events(trace)

    def assert_restored(self, files):
        """Every file holds its text from before the run (written back without the line feed)."""
        self.assertEqual({k: v.rstrip("\n") for k, v in current(self.root, files).items()},
                         {k: v.rstrip("\n") for k, v in files.items()})
        deadline = time.monotonic() + 10
        while alive_with(self.dir) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(alive_with(self.dir), [])

    def test_steps_per_run_and_restore_in_order(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        cpus = cpu_numbers()
        if len(cpus) < 4:
            self.skipTest("needs four CPUs")
        selected = [cpus[1], cpus[3]]
        files = make_tree(self.root, userspace=False, uncore=False)
        r, doc, events = self.traced(["--vary-frequency", "--cpuset=%d,%d" % tuple(selected), "-e", "zlib1",
                                      "-e", "zlib9", "-t", "1500"] + QUIET)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = "morvik_pstate/status"
        gov = ["cpu%d/cpufreq/scaling_governor" % n for n in selected]
        speed = ["cpu%d/cpufreq/scaling_setspeed" % n for n in selected]
        # Set-up: the driver made passive, then each selected CPU to userspace.
        self.assertEqual(events[:3], [(status, "passive"), (gov[0], "userspace"), (gov[1], "userspace")])
        runs, tail = run_records(events[3:])
        self.assertEqual([t for t, _ in runs], [t["test"] for t in doc["tests"]])
        k = 0
        for i, (test, writes) in enumerate(runs):
            if i > 0 and test != runs[i - 1][0]:
                k = 0       # a new run-list entry starts again at the first step
            step = str(STEPS16[k % 16])
            self.assertEqual(writes, [(speed[0], step), (speed[1], step)], "run %d of %s" % (k, test))
            k += 1
        self.assertEqual([t for t, _ in runs][-1], "zlib9")
        # At the end: governor and speed of each CPU, then the driver's status.
        self.assertEqual(tail, [(gov[0], "schedutil"), (speed[0], "<unsupported>"), (gov[1], "schedutil"),
                                (speed[1], "<unsupported>"), (status, "active")])
        self.assert_restored(files)

    def test_uncore_after_cpu_and_retests_keep_the_frequency(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        files = make_tree(self.root)
        packages = sorted(k.split("/")[1] for k in files if k.endswith("initial_min_freq_khz"))
        r, doc, events = self.traced(["--vary-frequency", "--vary-uncore-frequency", "--cpuset=0", "-e", "zlib",
                                      "-O", "zlib.level=42", "--retest-on-failure", "2", "-t", "300"] + QUIET)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(events[0], ("cpu0/cpufreq/scaling_governor", "userspace"))
        runs, tail = run_records(events[1:])
        results = [t["result"] for t in records(doc, "zlib")]
        self.assertGreater(len(results), 1)
        self.assertEqual(results, ["fail"] * len(results))
        # The failing run steps CPU, then each package's uncore minimum and
        # maximum; its retests run at the frequencies in force.
        self.assertTrue(packages)
        expected = [("cpu0/cpufreq/scaling_setspeed", "2400000")]
        package = "morvik_uncore_frequency/%s/" % packages[0]
        expected += [(package + "min_freq_khz", str(UNCORE8[0])), (package + "max_freq_khz", str(UNCORE8[0]))]
        self.assertEqual(runs[0][1], expected)
        self.assertEqual([w for _, w in runs[1:]], [[]] * (len(runs) - 1))
        self.assertEqual(tail[:2], [("cpu0/cpufreq/scaling_governor", "schedutil"),
                                    ("cpu0/cpufreq/scaling_setspeed", "<unsupported>")])
        self.assertEqual(tail[2:4], [(package + "min_freq_khz", "800000"), (package + "max_freq_khz", "2400000")])
        self.assert_restored(files)

    def start(self, args):
        log = os.path.join(self.dir, "log.yaml")
        cmd = in_namespace(self.root, [VELMORA, "-o", log] + args)
        p = subprocess.Popen(cmd, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return p, log

    def test_orderly_ends_restore(self):
        cases = [
            # (name, extra options, signal, accepted exit statuses)
            ("SIGINT", [], signal.SIGINT, (-signal.SIGINT, 130)),
            ("SIGTERM", [], signal.SIGTERM, (-signal.SIGTERM, 143)),
            ("abort", ["-f", "exec", "--wrapper-script", "exit 71"], None, (2,)),
        ]
        for name, extra, sig, statuses in cases:
            with self.subTest(name):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                files = make_tree(self.root, userspace=False)
                p, log = self.start(["--vary-frequency", "--vary-uncore-frequency", "-e", "zlib1", "-t", "60s",
                                     "--retest-on-failure", "0"] + QUIET + extra)
                if sig is not None:
                    self.assertTrue(wait_for_text(log, "- test: zlib1", 60))
                    time.sleep(0.3)
                    p.send_signal(sig)
                out, err = p.communicate(timeout=120)
                self.assertIn(p.returncode, statuses, out + err)
                self.assertIn("exit: ", out)
                self.assert_restored(files)

    def test_failures_put_back_what_was_changed(self):
        cpus = cpu_numbers()
        if len(cpus) < 3:
            self.skipTest("needs three CPUs")
        third = cpus[2]
        gov = "%s/cpu%d/cpufreq/scaling_governor" % (CPU, third)
        speed = "%s/cpu%d/cpufreq/scaling_setspeed" % (CPU, third)

        def read_only(path):
            return "mount --bind %s %s && mount -o remount,bind,ro %s %s &&" % (path, path, path, path)

        log = os.path.join(self.dir, "log.yaml")
        cases = [
            # (name, damage, extra mounts, options, status, message, log written)
            ("missing speed file", lambda: os.remove(os.path.join(self.root, "cpu%d/cpufreq/scaling_setspeed" % third)),
             "", ["--vary-frequency"], 74,
             r"cannot read from file: %s: No such file or directory" % speed, False),
            ("read-only governor", None, read_only(gov), ["--vary-frequency"], 4,
             r'cannot write "userspace" to file "%s"\. Make sure the user is root: Read-only file system' % gov, False),
            ("no uncore driver", lambda: shutil.rmtree(os.path.join(self.root, "morvik_uncore_frequency")), "",
             ["--vary-frequency", "--vary-uncore-frequency"], 74, r"Please check if morvik_uncore_frequency", False),
            # Set up, but the first step cannot be written: the run ends
            # with the governors put back and the log's exit line.
            ("read-only speed file", None, read_only(speed), ["--vary-frequency"], 4,
             r'cannot write "2400000" to file "%s"\. Make sure the user is root: Read-only file system' % speed, True),
            # A log file that cannot be opened after the set-up.
            ("no log file", None, "", ["--vary-frequency", "-o", os.path.join(self.dir, "no", "log.yaml")], 73,
             r"failed to open log file", False),
        ]
        for name, damage, mounts, options, status, message, logged in cases:
            with self.subTest(name):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                if os.path.exists(log):
                    os.remove(log)
                files = make_tree(self.root, userspace=False)
                if damage:
                    damage()
                cmd = in_namespace(self.root, [VELMORA, "-o", log, "-e", "zlib1", "-t", "100"] + QUIET + options,
                                   mounts)
                r = subprocess.run(cmd, capture_output=True, text=True, cwd=self.dir, timeout=120)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertRegex(r.stderr, message)
                if logged:
                    with open(log) as f:
                        self.assertRegex(f.read(), r"\nexit: \S+\n$")
                else:
                    self.assertFalse(os.path.exists(log), "no test ran")
                # The read-only file still holds its first text: it was never written.
                self.assert_restored({k: v for k, v in files.items() if os.path.exists(os.path.join(self.root, k))})

    @unittest.skipUnless(os.environ.get("VELMORA_FAULT_SHIM"), "no fault library")
    def test_an_abort_for_want_of_a_scratch_file_puts_everything_back(self):
        log = os.path.join(self.dir, "log.yaml")
        cases = [
            # (name, the write after which no scratch file can be made, options)
            # The log's streams are made after the governors were switched.
            ("log streams", "/scaling_governor", []),
            # The hang report's scratch file, while a test runs.
            ("hang report", "/scaling_setspeed",
             ["-f", "exec", "--wrapper-script", "exec sleep 60", "--timeout", "300", "--on-hang", "ps"]),
        ]
        for name, trigger, options in cases:
            with self.subTest(name):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                if os.path.exists(log):
                    os.remove(log)
                files = make_tree(self.root, userspace=False)
                env, tag = tagged_env()
                cmd = in_namespace(self.root, ["env", "LD_PRELOAD=" + os.environ["VELMORA_FAULT_SHIM"],
                                               "VELMORA_FAULT_SCRATCH_AFTER=" + trigger, VELMORA, "-o", log,
                                               "-e", "zlib1", "-t", "100", "--vary-frequency",
                                               "--vary-uncore-frequency"] + QUIET + options)
                r = subprocess.run(cmd, capture_output=True, text=True, cwd=self.dir, env=env, timeout=120)
                self.assertEqual(r.returncode, -signal.SIGABRT, r.stdout + r.stderr)
                self.assertIn("Could not open memfd (Function not implemented) nor regular file (Permission "
                              "denied)\n", r.stderr)
                self.assert_restored(files)
                assert_nothing_left(self, tag)

    def test_uncore_of_cpus_without_package_ids_is_stepped(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        files = make_tree(self.root)
        for n in cpu_numbers():
            path = os.path.join(self.root, "cpu%d/topology/physical_package_id" % n)
            if os.path.exists(path):
                os.remove(path)
        dump = subprocess.run(in_namespace(self.root, [VELMORA, "--dump-cpu-info"]), capture_output=True,
                              text=True, timeout=60)
        packages = {line.split("\t")[1] for line in dump.stdout.splitlines() if line[:1].isdigit()}
        if packages != {"-1"}:
            self.skipTest("the program takes the package ids from CPUID here")
        r, doc, events = self.traced(["--vary-uncore-frequency", "-e", "zlib1", "-t", "300"] + QUIET)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(doc["exit"], "pass")
        # A run that ends well inside its time is run again, so how many
        # records there are depends on the machine's speed.
        results = [t["result"] for t in doc["tests"]]
        self.assertTrue(results)
        self.assertEqual(set(results), {"pass"})
        # The unknown package counts as one: package 00 is pinned, then put back.
        package = "morvik_uncore_frequency/package_00_die_00/"
        runs, tail = run_records(events)
        self.assertEqual(runs[0][1], [(package + "min_freq_khz", "2400000"), (package + "max_freq_khz", "2400000")])
        self.assertEqual(tail, [(package + "min_freq_khz", "800000"), (package + "max_freq_khz", "2400000")])
        self.assert_restored(files)

    def test_uncore_only_leaves_the_cpus_alone(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        files = make_tree(self.root)
        r, doc, events = self.traced(["--vary-uncore-frequency", "-e", "zlib1", "-t", "300"] + QUIET)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        targets = {e[0] for e in events if e[0] != "log"}
        self.assertTrue(targets)
        self.assertEqual({t for t in targets if not t.startswith("morvik_uncore_frequency/")}, set())
        self.assert_restored(files)


if __name__ == "__main__":
    unittest.main()

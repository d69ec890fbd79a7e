"""Fixture machines for the end-to-end tests.

A CPU topology (sysfs), interrupt counts (/proc/interrupts) and MSR device
files are generated into a scratch tree and bind-mounted over the real paths
in a private mount namespace (unshare -m), where the unchanged program runs
on the real CPUs the layout names. Needs root and a kernel whose CPUID does
not describe the topology itself (the program then reads sysfs)."""
import os
import shlex
import shutil
import struct
import subprocess

import yaml

from velmora_e2e import VELMORA

SMI_START = 100             # every fixture SMI counter starts here


class Layout:
    """A machine: one (os cpu, package id, core id, thread) per logical CPU."""

    def __init__(self, name, cpus):
        self.name = name
        self.cpus = list(cpus)
        self.by_cpu = {c[0]: c for c in self.cpus}
        # Record order: package, then core, then thread (NUMA, die and module
        # are the same for all or follow the core here).
        self.records = [c[0] for c in sorted(self.cpus, key=lambda c: (c[1], c[2], c[3]))]
        self.packages = sorted({c[1] for c in self.cpus})
        self.cores = {p: sorted({c[2] for c in self.cpus if c[1] == p}) for p in self.packages}

    def siblings(self, cpu):
        _, p, core, _ = self.by_cpu[cpu]
        return sorted((c for c in self.cpus if c[1] == p and c[2] == core), key=lambda c: c[3])

    def fail_map(self, failed):
        """One character per core: '.', 'X' or the mask of failed threads."""
        width = max(len(v) for v in self.cores.values())
        parts = []
        for p in self.packages:
            s = ""
            for core in self.cores[p]:
                threads = [c for c in self.cpus if c[1] == p and c[2] == core]
                bits = sum(1 << c[3] for c in threads if c[0] in failed)
                k = sum(1 for c in threads if c[0] in failed)
                s += "." if k == 0 else "X" if k == len(threads) else "0123456789abcdefghijklmnopqrstuv"[bits]
            parts.append(s + "_" * (width - len(s)))
        return ":".join(parts) if failed else ""

    def analysis(self, failed):
        """The topology analysis lines when the same CPUs fail every run."""
        lines = []
        for i, p in enumerate(self.packages):
            for j, core in enumerate(self.cores[p]):
                threads = [c for c in self.cpus if c[1] == p and c[2] == core]
                k = sum(1 for c in threads if c[0] in failed)
                if k == 0:
                    continue
                if len(threads) == 1:
                    lines.append("# - Only thread of package %d core %d" % (i, j))
                elif k == len(threads):
                    lines.append("# - All threads of package %d core %d failed exactly the same way" % (i, j))
                else:
                    lines.append("# - Some threads of package %d core %d failed but some others succeeded" % (i, j))
        return lines

    def write_sysfs(self, root):
        for cpu, package, core, thread in self.cpus:
            d = os.path.join(root, "cpu%d" % cpu, "topology")
            os.makedirs(d)
            siblings = ",".join(str(c[0]) for c in self.siblings(cpu))
            for name, value in (("physical_package_id", package), ("core_id", core), ("die_id", 0),
                                ("thread_siblings_list", siblings)):
                with open(os.path.join(d, name), "w") as f:
                    f.write("%s\n" % value)


def smt_layout(name, packages, cores, threads, number):
    """A regular machine; number(package, core, thread) gives the OS CPU."""
    return Layout(name, [(number(p, c, t), p, c, t)
                         for p in range(packages) for c in range(cores) for t in range(threads)])


# The machines of the attribution tests.
# Linux numbering: all first threads, then all second threads.
SMT2 = smt_layout("two packages, SMT2", 2, 3, 2, lambda p, c, t: t * 6 + p * 3 + c)
# Sibling threads numbered together.
SMT4 = smt_layout("one package, SMT4", 1, 3, 4, lambda p, c, t: c * 4 + t)
# Gaps in the CPU, package and core numbers.
SPARSE = Layout("sparse numbers", [(1, 0, 0, 0), (9, 0, 0, 1), (3, 0, 4, 0), (11, 0, 4, 1),
                                   (4, 2, 1, 0), (12, 2, 1, 1), (6, 2, 5, 0), (14, 2, 5, 1)])


class Plan:
    """The slices a run cuts the records into and the workers of each:
    slices is a list of record counts, ratio the --thread-ratio fraction."""

    def __init__(self, layout, slices, ratio=1.0):
        self.workers = {}            # os cpu -> run-wide thread number
        start = thread = 0
        for count in slices:
            n = max(1, int(count * ratio))
            for j in range(n):
                self.workers[layout.records[start + j]] = thread + j
            start += count
            thread += n
        assert start == len(layout.records), "slices must cover the machine"
        self.thread_count = thread


def why_unavailable(layout):
    """None when the layout's CPUs can be run in a private mount namespace."""
    if os.geteuid() != 0:
        return "needs root for the private mount namespace"
    if not shutil.which("unshare") or not shutil.which("taskset"):
        return "needs unshare and taskset"
    missing = {c[0] for c in layout.cpus} - os.sched_getaffinity(0)
    if missing:
        return "this machine lacks CPUs %s" % sorted(missing)
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return "cannot create a mount namespace here"
    return None


class FixtureMachine:
    """A scratch tree for one layout in directory d; run() runs the program
    with it mounted. With counters, interrupt counts and MSR files are
    mounted as well."""

    def __init__(self, layout, d, counters=False):
        self.layout = layout
        self.dir = d
        self.counters = counters
        layout.write_sysfs(os.path.join(d, "cpu"))
        os.makedirs(os.path.join(d, "module", "msr"))
        with open(os.path.join(d, "module", "msr", "version"), "w") as f:
            f.write("fixture\n")
        if counters:
            self.write_counters()

    @property
    def interrupts(self):
        return os.path.join(self.dir, "interrupts")

    def write_counters(self):
        columns = range(max(os.sched_getaffinity(0)) + 1)
        text = "    " + "".join("       CPU%-3d" % c for c in columns).rstrip() + "\n"
        for name, what in (("THR", "Threshold APIC interrupts"), ("TRM", "Thermal event interrupts"),
                           ("MCE", "Machine check exceptions")):
            text += " %s:" % name + "".join(" %10d" % 0 for _ in columns) + "   %s\n" % what
        with open(self.interrupts, "w") as f:
            f.write(text)
        dev = os.path.join(self.dir, "dev")
        os.makedirs(os.path.join(self.dir, "olddev"))
        os.makedirs(dev)
        # Everything of /dev stays reachable through the real one, mounted aside.
        for name in os.listdir("/dev"):
            os.symlink(os.path.join(self.dir, "olddev", name), os.path.join(dev, name))
        for cpu, _, _, _ in self.layout.cpus:
            os.makedirs(os.path.join(dev, "cpu", str(cpu)))
            regs = bytearray(0x1000)
            regs[0x34:0x3c] = struct.pack("<Q", SMI_START)
            with open(os.path.join(dev, "cpu", str(cpu), "msr"), "wb") as f:
                f.write(regs)

    def smi(self, cpu):
        with open(os.path.join(self.dir, "dev", "cpu", str(cpu), "msr"), "rb") as f:
            f.seek(0x34)
            return struct.unpack("<Q", f.read(8))[0]

    def command(self, args):
        d = shlex.quote(self.dir)
        script = ["set -e", "mount --make-rprivate /",
                  "mount --bind %s/cpu /sys/devices/system/cpu" % d,
                  "mount --bind %s/module /sys/module" % d]
        if self.counters:
            script += ["mount --bind %s/interrupts /proc/interrupts" % d,
                       "mount --rbind /dev %s/olddev" % d,
                       "mount --bind %s/dev /dev" % d]
        cpus = ",".join(str(c[0]) for c in self.layout.cpus)
        script.append('exec taskset -c %s "$@"' % cpus)
        return ["unshare", "-m", "sh", "-c", "\n".join(script), "sh", VELMORA] + list(args)

    def run(self, args, env=None, timeout=300):
        e = dict(os.environ)
        e.update(env or {})
        return subprocess.run(self.command(args), env=e, capture_output=True, text=True,
                              timeout=timeout, cwd=self.dir)

    def run_logged(self, args, env=None):
        """Runs with a YAML log; returns (process, parsed log or None, log text)."""
        path = os.path.join(self.dir, "log.yaml")
        if os.path.exists(path):
            os.unlink(path)
        r = self.run(["-o", path] + list(args), env)
        text = ""
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
        return r, (yaml.safe_load(text) if text else None), text

    def topology_taken(self):
        """True when the program placed every CPU as the layout says."""
        r = self.run(["--dump-cpu-info"])
        seen = {}
        for line in r.stdout.splitlines():
            f = line.split("\t")
            if len(f) >= 4 and f[0].isdigit():
                seen[int(f[0])] = (int(f[0]), int(f[1]), int(f[2]), int(f[3]))
        return r.returncode == 0 and seen == self.layout.by_cpu


def analysis_blocks(text):
    """The topology analysis lines of a log, one list per analysis."""
    blocks, current = [], None
    for line in text.splitlines():
        if line.startswith("# Topology analysis:"):
            current = []
            blocks.append(current)
        elif current is not None and line.startswith("# - "):
            current.append(line)
        else:
            current = None
    return blocks

"""What the program knows of this machine: the YAML header's cpu-info and
cache-info against sysfs, and the CPUs the workers were pinned to, also
under taskset."""
import os
import subprocess
import tempfile
import unittest

from velmora_e2e import VELMORA, has_test, records, run_logged

SYS = "/sys/devices/system/cpu"


def read(path):
    with open(path) as f:
        return f.read().strip()


def sysfs_cache_sizes(cpu):
    """{level: (unified, instruction bytes, data bytes)} of one CPU."""
    out = {}
    base = "%s/cpu%d/cache" % (SYS, cpu)
    for entry in sorted(os.listdir(base)):
        if not entry.startswith("index"):
            continue
        level = int(read("%s/%s/level" % (base, entry)))
        kind = read("%s/%s/type" % (base, entry))
        size = read("%s/%s/size" % (base, entry))
        size = int(size[:-1]) * 1024 if size.endswith("K") else int(size)
        unified, inst, data = out.get(level, (False, -1, -1))
        if kind == "Unified":
            out[level] = (True, size, size)
        elif kind == "Instruction":
            out[level] = (unified, size, data)
        elif kind == "Data":
            out[level] = (unified, inst, size)
    return out


class Header(unittest.TestCase):
    def header(self, prefix=()):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "log.yaml")
            r = subprocess.run(list(prefix) + [VELMORA, "-e", "smi_count", "--disable=mce_check", "-o", path],
                               cwd=d, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            import yaml
            with open(path) as f:
                return yaml.safe_load(f)

    def check_cpu_info(self, doc, cpus):
        self.assertEqual(sorted(c["logical"] for c in doc["cpu-info"]), sorted(cpus))
        for c in doc["cpu-info"]:
            n = c["logical"]
            topo = "%s/cpu%d/topology" % (SYS, n)
            self.assertEqual(c["package"], int(read(topo + "/physical_package_id")), n)
            if os.path.exists(topo + "/core_id"):
                self.assertEqual(c["core"], int(read(topo + "/core_id")), n)
            siblings = read(topo + "/thread_siblings_list")
            self.assertEqual(c["thread"], expand(siblings).index(n), n)

    def test_cpu_info_matches_sysfs(self):
        doc = self.header()
        self.check_cpu_info(doc, os.sched_getaffinity(0))

    def test_cpu_info_under_taskset(self):
        cpus = sorted(os.sched_getaffinity(0))
        chosen = cpus[1::2] or cpus
        doc = self.header(["taskset", "-c", ",".join(map(str, chosen))])
        self.check_cpu_info(doc, chosen)
        total = sum(s["count"] for s in doc["test-plans"]["heuristic"])
        self.assertEqual(total, len(chosen))

    def test_cache_info_matches_sysfs(self):
        doc = self.header()
        first = min(os.sched_getaffinity(0))
        sizes = sysfs_cache_sizes(first)
        for level, (unified, inst, data) in sizes.items():
            entry = doc["cache-info"]["L%d" % level]["size"]
            if unified:
                self.assertEqual(entry, {"unified": data}, level)
            else:
                self.assertEqual(entry, {"instruction": inst, "data": data}, level)


def expand(cpu_list):
    out = []
    for part in cpu_list.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        elif part:
            out.append(int(part))
    return out


@unittest.skipUnless(has_test("zlib1"), "needs the zlib tests")
class Pinning(unittest.TestCase):
    def test_workers_run_on_the_taskset_cpus(self):
        cpus = sorted(os.sched_getaffinity(0))
        chosen = cpus[-3:] if len(cpus) >= 3 else cpus
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "log.yaml")
            r = subprocess.run(["taskset", "-c", ",".join(map(str, chosen)), VELMORA, "-e", "zlib1",
                                "--disable=mce_check", "--disable=smi_count", "-t", "100", "-vvv", "-o", path],
                               cwd=d, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            import yaml
            with open(path) as f:
                doc = yaml.safe_load(f)
        workers = [t for t in records(doc, "zlib1")[0]["threads"] if t["thread"] != "main"]
        self.assertEqual(sorted(t["id"]["logical"] for t in workers), chosen)
        # Worker i runs on cpu_info record i.
        order = [c["logical"] for c in doc["cpu-info"]]
        for t in workers:
            self.assertEqual(t["id"]["logical"], order[t["thread"]])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The compression tests inside velmora against the same runs replayed by
bench/compression_bench without the framework.

    bench/compression_rates.py [--build DIR] [--seconds S] [--cpus LIST]
                               [--engine AES|LCG] [--fork-mode M] [--repeat N]
                               [TEST...]

Each repeat runs velmora with a new seed and
--random-control=uniform-thread-seed,fixed-seed, so that every worker of
every run starts from the seed's engine state, and -vvv, so that the YAML
log gives each worker's loop count per run. compression_bench then replays
exactly those runs (the same iterations, lengths and bytes on the same CPUs)
twice: as threads of one long-lived process ("long") and with a child
process per run joined like velmora's fork mode ("child"). The ratios are
the standalone time over velmora's summed test-runtime for the same work:
1.0 means the framework costs nothing. By default it measures one CPU and
all CPUs of the affinity mask. Prints figures only; asserts nothing."""
import argparse
import os
import random
import subprocess
import sys
import tempfile

import yaml

TESTS = ["zstd19", "zstd", "zstd1", "zstd_aaa", "zfuzz", "zlib9", "zlib", "zlib1", "zlib_aaa"]


def new_seed(engine):
    if engine == "LCG":
        return "LCG:%d" % random.randrange(1, 2147483647)
    return "AES:" + "".join(random.choice("0123456789abcdef") for _ in range(64))


def velmora_runs(velmora, test, seconds, cpus, seed, fork_mode, work):
    """The test's runs as (runtime in seconds, [loop count of each worker])."""
    log = os.path.join(work, "run.yaml")
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), velmora, "-s", seed,
           "--random-control=uniform-thread-seed,fixed-seed", "-f", fork_mode, "-e", test,
           "-t", "%dms" % (seconds * 1000), "-vvv", "-o", log]
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=work)
    if r.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr))
    with open(log) as f:
        doc = yaml.safe_load(f)
    runs = []
    for entry in doc["tests"]:
        if entry["test"] != test:
            continue
        workers = sorted((t for t in entry["threads"] if t["thread"] != "main"), key=lambda t: int(t["thread"]))
        runs.append((float(entry["test-runtime"]) / 1000, [int(t.get("loop-count", 0)) for t in workers]))
    return runs


def replay(bench, test, seed, mode, cpus, runs, work):
    path = os.path.join(work, "runs.txt")
    with open(path, "w") as f:
        for _, loops in runs:
            f.write(" ".join(map(str, loops)) + "\n")
    out = subprocess.run([bench, test, seed, mode, ",".join(map(str, cpus)), path],
                         capture_output=True, text=True, check=True).stdout
    return float(out.split()[2])


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    all_cpus = sorted(os.sched_getaffinity(0))
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--cpus", action="append",
                   help="comma-separated CPU list; may be repeated (default: one CPU, then all)")
    p.add_argument("--engine", default="AES", choices=["AES", "LCG"])
    p.add_argument("--fork-mode", default="each-test")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("tests", nargs="*", default=TESTS)
    a = p.parse_args()
    velmora = os.path.join(os.path.abspath(a.build), "velmora")
    bench = os.path.join(os.path.abspath(a.build), "bench", "compression_bench")
    cpu_sets = [[int(c) for c in s.split(",")] for s in a.cpus] if a.cpus else [all_cpus[:1], all_cpus]
    print("fork mode %s, engine %s; ratio = standalone time / velmora time for the same runs" % (a.fork_mode, a.engine))
    print("%-9s %5s %6s %10s %10s %10s %7s %7s" % ("test", "cpus", "runs", "velmora s", "long s", "child s",
                                                    "long", "child"))
    for cpus in cpu_sets:
        for test in a.tests:
            totals = [0.0, 0.0, 0.0]
            nruns = 0
            for _ in range(a.repeat):
                seed = new_seed(a.engine)
                with tempfile.TemporaryDirectory() as work:
                    runs = velmora_runs(velmora, test, a.seconds, cpus, seed, a.fork_mode, work)
                    totals[0] += sum(t for t, _ in runs)
                    totals[1] += replay(bench, test, seed, "long", cpus, runs, work)
                    totals[2] += replay(bench, test, seed, "child", cpus, runs, work)
                    nruns += len(runs)
            v, lng, child = totals
            print("%-9s %5d %6d %10.3f %10.3f %10.3f %7.3f %7.3f" % (test, len(cpus), nruns, v, lng, child,
                                                                    lng / v, child / v), flush=True)


if __name__ == "__main__":
    main()

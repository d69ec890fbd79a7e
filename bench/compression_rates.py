#!/usr/bin/python3
"""The compression tests inside velmora against the same runs replayed by
bench/compression_bench without the framework.

    bench/compression_rates.py [--build DIR] [--seconds S] [--cpus LIST]
                               [--engine AES|LCG] [--fork-mode M] [--repeat N]
                               [TEST...]

Each repeat runs velmora with a new seed and
--random-control=uniform-thread-seed,fixed-seed, so that every worker of
every run starts from the seed's engine state, and -vvv, so that the YAML
log gives each worker's loop count per run. The standalone program then
replays exactly those runs (the same iterations, lengths and bytes on the
same CPUs) twice: as threads of one long-lived process ("long") and with a
child process per run whose threads are joined, the structure of velmora's
fork mode ("child"). A ratio is the standalone time over velmora's summed
test-runtime for the same work: 1.0 means the framework costs nothing; the
printed ratio is the median over the repeats. "it/s" is velmora's rate, all
workers' iterations over its time. The standalone compression program uses
the C library's allocator, as a program linking zlib and zstd would. By
default it measures one CPU (the last of the affinity mask) and all CPUs.
Prints figures only; asserts nothing. Run it with nice -n -15 on a shared
machine."""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile

import yaml

TESTS = ["zstd19", "zstd", "zstd1", "zstd_aaa", "zfuzz", "zlib9", "zlib", "zlib1", "zlib_aaa"]


def new_seed(engine):
    if engine == "LCG":
        return "LCG:%d" % random.randrange(1, 2147483647)
    return "AES:" + "".join(random.choice("0123456789abcdef") for _ in range(64))


def velmora_runs(velmora, test, seconds, cpus, seed, fork_mode, work, extra=()):
    """The test's runs as (runtime in seconds, [loop count of each worker]).

    -T repeats a test whose runs are single iterations (eigen_sparse) until
    the time is up; a test that runs for its -t does one pass."""
    log = os.path.join(work, "run.yaml")
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), velmora, "-s", seed,
           "--random-control=uniform-thread-seed,fixed-seed", "-f", fork_mode, "-e", test,
           "-t", "%dms" % (seconds * 1000), "-T", "%dms" % (seconds * 1000), "-vvv", "-o", log] + list(extra)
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


def compare(velmora, bench, tests, cpu_sets, seconds, repeat, fork_mode, engine, extra=(),
            modes=("long", "child")):
    """Prints one line per test and CPU set: the time of each standalone
    mode and its ratio to velmora's."""
    print("fork mode %s, engine %s; ratio = standalone time / velmora time for the same runs "
          "(median of %d)" % (fork_mode, engine, repeat))
    print(("%-34s %4s %5s %9s %9s" + " %9s" * len(modes) + " %7s" * len(modes)) %
          (("test", "cpus", "runs", "velmora s", "it/s") + tuple(m + " s" for m in modes) + tuple(modes)))
    for cpus in cpu_sets:
        for test in tests:
            v_total = 0.0
            totals = [0.0] * len(modes)
            ratios = [[] for _ in modes]
            nruns = loops = 0
            for _ in range(repeat):
                seed = new_seed(engine)
                with tempfile.TemporaryDirectory() as work:
                    runs = velmora_runs(velmora, test, seconds, cpus, seed, fork_mode, work, extra)
                    v = sum(t for t, _ in runs)
                    times = [replay(bench, test, seed, m, cpus, runs, work) for m in modes]
                v_total += v
                for k, t in enumerate(times):
                    totals[k] += t
                    ratios[k].append(t / v)
                nruns += len(runs)
                loops += sum(sum(n) for _, n in runs)
            print(("%-34s %4d %5d %9.3f %9.2f" + " %9.3f" * len(modes) + " %7.3f" * len(modes)) %
                  ((test, len(cpus), nruns, v_total, loops / v_total) + tuple(totals) +
                   tuple(statistics.median(r) for r in ratios)), flush=True)


def cpu_sets_from(args_cpus):
    all_cpus = sorted(os.sched_getaffinity(0))
    if args_cpus:
        return [[int(c) for c in s.split(",")] for s in args_cpus]
    return [all_cpus[-1:], all_cpus]


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
    build = os.path.abspath(a.build)
    compare(os.path.join(build, "velmora"), os.path.join(build, "bench", "compression_bench"), a.tests,
            cpu_sets_from(a.cpus), a.seconds, a.repeat, a.fork_mode, a.engine)


if __name__ == "__main__":
    main()

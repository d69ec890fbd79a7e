#!/usr/bin/env python3
"""Framework cost of one test run on all selected CPUs, in fork and exec mode.

The benchmark program (velmora-framework-bench, built beside velmora) is the
real framework with one extra test, "noop", whose body is one empty loop
iteration: what a run of it takes (starting the children, pinning and
seeding the workers, waiting for them, writing the record) is all
framework. For each CPU count and fork mode the script runs the test many
times in one invocation and prints the median of the runs' "test-runtime"
and the growth per CPU. It prints figures and asserts nothing.

Usage: bench/framework_overhead.py [path/to/velmora-framework-bench] [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile

import yaml

here = os.path.dirname(os.path.abspath(__file__))
velmora = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench", "velmora-framework-bench")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
cpus = sorted(os.sched_getaffinity(0))
counts = sorted({1, 2, 4, 8, len(cpus)} & set(range(1, len(cpus) + 1)))

BODY_ARGS = ["-e", "noop", "--disable=mce_check", "--disable=smi_count", "--test-delay", "0",
             "--retest-on-failure", "0"]


def median_runtime_ms(mode, n):
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "log.yaml")
        cmd = ["taskset", "-c", ",".join(map(str, cpus[:n])), velmora] + BODY_ARGS + [
            "-f", mode, "-T", "10min", "--max-test-count", str(runs), "-o", log]
        r = subprocess.run(cmd, cwd=d, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("velmora failed (%d): %s" % (r.returncode, r.stderr))
        with open(log) as f:
            doc = yaml.safe_load(f)
    times = [float(t["test-runtime"]) for t in doc["tests"] if t["test"] == "noop"]
    return statistics.median(times[1:] if len(times) > 1 else times)   # the first run forks the probe


def main():
    print("framework cost per test run (median of %d runs, ms)" % runs)
    print("%-6s %10s %10s" % ("cpus", "fork", "exec"))
    results = {}
    for n in counts:
        row = []
        for mode in ("each-test", "exec"):
            ms = median_runtime_ms(mode, n)
            results[(mode, n)] = ms
            row.append(ms)
        print("%-6d %10.3f %10.3f" % (n, row[0], row[1]))
    if len(counts) > 1:
        lo, hi = counts[0], counts[-1]
        for mode in ("each-test", "exec"):
            per_cpu = (results[(mode, hi)] - results[(mode, lo)]) / (hi - lo)
            print("%s: %.3f ms per extra CPU; %d CPUs / 1 CPU = %.2fx" %
                  (mode, per_cpu, hi, results[(mode, hi)] / results[(mode, lo)]))


if __name__ == "__main__":
    main()

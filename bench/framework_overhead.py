#!/usr/bin/env python3
"""Framework cost of one test run on the selected CPUs, in fork and exec mode.

The benchmark program (velmora-framework-bench, built beside velmora) is the
real framework with one extra test, "noop", whose body is one empty loop
iteration: what a run of it takes (starting the children, pinning and
seeding the workers, waiting for them, writing the record) is all
framework. Each measurement runs the test many times in one invocation and
takes two figures:

  runtime  the median of the runs' "test-runtime" (start of the run to its
           result line);
  wall     the time from the end of the first run to the end of the last
           over the runs between, from the "# Loop iteration" lines: the
           whole cost of a run including its log record and flushes.

The first run is left out of both (it forks the probe). With --compare, a
second program (e.g. an older build) is measured too, alternating with the
first, and both are printed side by side. The floor (run_floor, built
beside it) is the same structure with no framework at all: a child forked
per run (and, for exec mode, executing the floor program again) that
starts one self-pinning thread per CPU in order, joins them and is reaped;
velmora's own cost is what it spends on top of that. Every figure is the median over
--repeat invocations. The 1-CPU case runs on the last CPU of the affinity
mask. Prints figures and asserts nothing; run it with nice -n -15 on a
shared machine.

Usage: bench/framework_overhead.py [--compare OTHER] [--runs N] [--repeat R]
                                   [--cpus 1,2,4,8,15] [BENCH_PROGRAM]
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile

import yaml

here = os.path.dirname(os.path.abspath(__file__))
BODY_ARGS = ["-e", "noop", "--disable=mce_check", "--disable=smi_count", "--test-delay", "0",
             "--retest-on-failure", "0"]
MODES = (("fork", "each-test"), ("exec", "exec"))
LOOP_LINE = re.compile(r"^# Loop iteration (\d+) finished, average time [0-9.e+-]+ ms, total ([0-9.e+-]+) ms")


def measure(program, mode, cpus, runs):
    """(median test-runtime, wall per run) in ms for one invocation."""
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "log.yaml")
        cmd = ["taskset", "-c", ",".join(map(str, cpus)), program] + BODY_ARGS + [
            "-f", mode, "-T", "10min", "--max-test-count", str(runs), "-o", log]
        r = subprocess.run(cmd, cwd=d, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr))
        with open(log) as f:
            text = f.read()
    doc = yaml.safe_load(text)
    times = [float(t["test-runtime"]) for t in doc["tests"] if t["test"] == "noop"]
    totals = {}
    for line in text.splitlines():
        m = LOOP_LINE.match(line)
        if m:
            totals[int(m.group(1))] = float(m.group(2))
    last = max(totals)
    wall = (totals[last] - totals[1]) / (last - 1) if last > 1 else float("nan")
    return statistics.median(times[1:] if len(times) > 1 else times), wall


def measure_floor(program, mode, cpus, runs):
    """(median, mean) ms per run of the bare structure."""
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), program] + (["--exec"] if mode == "exec" else []) + [
        str(runs)] + [str(c) for c in cpus]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr))
    median, mean = map(float, r.stdout.split())
    return median, mean


def main():
    all_cpus = sorted(os.sched_getaffinity(0))
    p = argparse.ArgumentParser()
    p.add_argument("program", nargs="?",
                   default=os.path.join(here, "..", "build", "bench", "velmora-framework-bench"))
    p.add_argument("--compare", help="a second benchmark program, measured alternately")
    p.add_argument("--runs", type=int, default=60)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--cpus", default=",".join(map(str, sorted({1, 2, 4, 8, len(all_cpus)}))),
                   help="comma-separated CPU counts")
    p.add_argument("--floor", default=None, help="the bare-structure program (default: run_floor beside the program)")
    a = p.parse_args()
    floor = a.floor or os.path.join(os.path.dirname(os.path.abspath(a.program)), "run_floor")
    programs = [os.path.abspath(a.program)] + ([os.path.abspath(a.compare)] if a.compare else [])
    names = ["this"] + (["other"] if a.compare else [])
    counts = [int(c) for c in a.cpus.split(",") if 0 < int(c) <= len(all_cpus)]

    print("framework cost per test run, ms (median over %d invocations of %d runs each)" % (a.repeat, a.runs))
    for i, prog in enumerate(programs):
        print("  %s: %s" % (names[i], prog))
    head = "%-5s" % "cpus"
    for name in names:
        for label, _ in MODES:
            head += " %11s %9s" % ("%s %s" % (name, label), "wall")
    for label, _ in MODES:
        head += " %11s %9s" % ("floor " + label, "wall")
    print(head)
    results = {}
    for n in counts:
        cpus = all_cpus[-1:] if n == 1 else all_cpus[:n]
        samples = {}
        for _ in range(a.repeat):
            for i, prog in enumerate(programs):
                for label, mode in MODES:
                    samples.setdefault((i, label), []).append(measure(prog, mode, cpus, a.runs))
            for label, _ in MODES:
                samples.setdefault(("floor", label), []).append(measure_floor(floor, label, cpus, a.runs))
        row = "%-5d" % n
        for i in range(len(programs)):
            for label, _ in MODES:
                rt = statistics.median(s[0] for s in samples[(i, label)])
                wall = statistics.median(s[1] for s in samples[(i, label)])
                results[(i, label, n)] = (rt, wall)
                row += " %11.3f %9.3f" % (rt, wall)
        for label, _ in MODES:
            fl = (statistics.median(s[0] for s in samples[("floor", label)]),
                  statistics.median(s[1] for s in samples[("floor", label)]))
            results[("floor", label, n)] = fl
            row += " %11.3f %9.3f" % fl
        print(row, flush=True)
    if len(counts) > 1:
        lo, hi = counts[0], counts[-1]
        for i in range(len(programs)):
            for label, _ in MODES:
                (rt_lo, w_lo), (rt_hi, w_hi) = results[(i, label, lo)], results[(i, label, hi)]
                print("%s %s: %.4f ms (wall %.4f) per extra CPU; %d CPUs / 1 CPU = %.2fx" %
                      (names[i], label, (rt_hi - rt_lo) / (hi - lo), (w_hi - w_lo) / (hi - lo), hi, rt_hi / rt_lo))
        for label, _ in MODES:
            (f_lo, fw_lo), (f_hi, fw_hi) = results[("floor", label, lo)], results[("floor", label, hi)]
            print("floor %s: %.4f ms (wall %.4f) per extra CPU" % (label, (f_hi - f_lo) / (hi - lo),
                                                                   (fw_hi - fw_lo) / (hi - lo)))
        for n in (lo, hi):
            (f_rt, f_w), (e_rt, e_w) = results[("floor", "fork", n)], results[("floor", "exec", n)]
            print("floor exec / fork at %d CPUs: %.2fx (wall %.2fx)" % (n, e_rt / f_rt, e_w / f_w))
        for i in range(len(programs)):
            for n in (lo, hi):
                (f_rt, f_w), (e_rt, e_w) = results[(i, "fork", n)], results[(i, "exec", n)]
                print("%s exec / fork at %d CPUs: %.2fx (wall %.2fx)" % (names[i], n, e_rt / f_rt, e_w / f_w))
    for i in range(len(programs)):
        for label, _ in MODES:
            for n in counts:
                (rt, w), (f_rt, f_w) = results[(i, label, n)], results[("floor", label, n)]
                print("%s %s at %d CPUs over the floor: runtime %+.3f ms (%.2fx), wall %+.3f ms (%.2fx)" %
                      (names[i], label, n, rt - f_rt, rt / f_rt, w - f_w, w / f_w))


if __name__ == "__main__":
    main()

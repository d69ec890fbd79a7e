#!/usr/bin/python3
"""Iterations per second of each compression test inside velmora over the
same round trips run standalone (bench/compression_bench), both on one CPU.

    bench/compression_rates.py [--build DIR] [--seconds S] [--cpu N] [--seed S]
                               [--fork-mode M] [TEST...]

velmora runs with the AES engine (--seed, seeded anew on every run): the
standalone program draws its random data with one AES round per draw as
that engine does, while the LCG engine, which a run without -s picks half
of the time, costs more per byte. The rate inside velmora is the sum of the worker loop counts over the sum of
the test runtimes of every run of the test in the YAML log (-vvv prints the
loop counts). Both sides run --repeat times, alternating, each time with new
random lengths; the rates pool the iterations and times of all repeats.
Prints figures only; asserts nothing."""
import argparse
import os
import subprocess
import sys
import tempfile

import yaml

TESTS = ["zstd19", "zstd", "zstd1", "zstd_aaa", "zfuzz", "zlib9", "zlib", "zlib1", "zlib_aaa"]


def velmora_rate(velmora, test, seconds, cpu, seed, fork_mode):
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "run.yaml")
        r = subprocess.run(["taskset", "-c", str(cpu), velmora, "-s", seed, "-f", fork_mode, "-e", test,
                            "-t", "%dms" % (seconds * 1000),
                            "-vvv", "-o", log], capture_output=True, text=True, cwd=d)
        if r.returncode != 0:
            sys.exit("%s -e %s failed (%d): %s" % (velmora, test, r.returncode, r.stderr))
        with open(log) as f:
            doc = yaml.safe_load(f)
    loops = 0
    runtime_ms = 0.0
    for entry in doc["tests"]:
        if entry["test"] != test:
            continue
        runtime_ms += float(entry["test-runtime"])
        for t in entry["threads"]:
            if t["thread"] != "main":
                loops += int(t.get("loop-count", 0))
    return loops, runtime_ms / 1000


def standalone_rate(bench, test, seconds, cpu):
    out = subprocess.run([bench, test, str(seconds), str(cpu)], capture_output=True, text=True, check=True).stdout
    _, count, elapsed, _ = out.split()
    return int(count), float(elapsed)


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--cpu", type=int, default=os.sched_getaffinity(0).__iter__().__next__())
    p.add_argument("--seed", default="AES")
    p.add_argument("--fork-mode", default="each-test")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("tests", nargs="*", default=TESTS)
    a = p.parse_args()
    velmora = os.path.join(a.build, "velmora")
    bench = os.path.join(a.build, "bench", "compression_bench")
    print("%-9s %12s %12s %7s" % ("test", "velmora it/s", "alone it/s", "ratio"))
    for test in a.tests:
        totals = [0, 0.0, 0, 0.0]
        for _ in range(a.repeat):
            for i, (n, t) in enumerate((velmora_rate(velmora, test, a.seconds, a.cpu, a.seed, a.fork_mode),
                                        standalone_rate(bench, test, a.seconds, a.cpu))):
                totals[2 * i] += n
                totals[2 * i + 1] += t
        vr, sr = totals[0] / totals[1], totals[2] / totals[3]
        print("%-9s %12.2f %12.2f %7.3f" % (test, vr, sr, vr / sr), flush=True)


if __name__ == "__main__":
    main()

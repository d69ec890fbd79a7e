#!/usr/bin/python3
"""The Eigen tests' iterations per second inside velmora against the same
loop run by velmora-eigen-bench without the framework, both on one CPU.

    bench/eigen_rates.py [--build DIR] [--seconds S] [--cpu N] [--repeat N]
                         [--fork-mode M] [TEST...]

velmora runs each test on the one CPU (taskset) for S seconds with -vvv, so
that the YAML log gives the worker's loop count; its rate is that count over
the test-runtime of the record, which includes the init (one golden
computation). The standalone program builds the same inputs once and times
only its loop. The ratio is velmora's rate over the standalone rate: 1.0
means the framework costs nothing. The Jacobi tests are alpha and run with
--alpha. Prints figures only; asserts nothing."""
import argparse
import os
import subprocess
import sys
import tempfile

import yaml

TESTS = ["eigen_gemm_double14", "eigen_gemm_cdouble_dynamic_square", "eigen_gemm_double_dynamic_square",
         "eigen_gemm_float_dynamic_square", "eigen_sparse", "eigen_svd", "eigen_svd_cdouble_noavx512",
         "eigen_svd_double2", "eigen_svd_double", "eigen_svd_fvectors", "eigen_svd_jacobi",
         "eigen_svd_jacobi_cdouble", "eigen_svd_jacobi_double", "eigen_svd_jacobi_fvectors"]


def velmora_rate(velmora, test, seconds, cpu, fork_mode, work):
    log = os.path.join(work, "run.yaml")
    cmd = ["taskset", "-c", str(cpu), velmora, "--alpha", "-f", fork_mode, "-e", test,
           "-t", "%dms" % (seconds * 1000), "-vvv", "-o", log]
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=work)
    if r.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr))
    with open(log) as f:
        doc = yaml.safe_load(f)
    loops, runtime = 0, 0.0
    for entry in doc["tests"]:
        if entry["test"] != test:
            continue
        runtime += float(entry["test-runtime"]) / 1000
        loops += sum(int(t.get("loop-count", 0)) for t in entry["threads"] if t["thread"] != "main")
    return loops / runtime if runtime else 0.0


def bench_rate(bench, test, seconds, cpu):
    out = subprocess.run([bench, test, str(seconds), str(cpu)], capture_output=True, text=True, check=True).stdout
    return float(out.split()[3])


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--fork-mode", default="each-test")
    p.add_argument("tests", nargs="*", default=TESTS)
    a = p.parse_args()
    velmora = os.path.join(a.build, "velmora")
    bench = os.path.join(a.build, "bench", "velmora-eigen-bench")
    print("%-36s %12s %12s %7s" % ("test", "velmora it/s", "alone it/s", "ratio"))
    with tempfile.TemporaryDirectory() as work:
        for test in a.tests:
            for _ in range(a.repeat):
                inside = velmora_rate(velmora, test, a.seconds, a.cpu, a.fork_mode, work)
                alone = bench_rate(bench, test, a.seconds, a.cpu)
                print("%-36s %12.2f %12.2f %7.3f" % (test, inside, alone, inside / alone if alone else 0.0),
                      flush=True)


if __name__ == "__main__":
    main()

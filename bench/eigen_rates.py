#!/usr/bin/python3
"""The Eigen tests inside velmora against the same runs replayed by
velmora-eigen-bench without the framework.

    bench/eigen_rates.py [--build DIR] [--seconds S] [--cpus LIST]
                         [--engine AES|LCG] [--fork-mode M] [--repeat N]
                         [TEST...]

As bench/compression_rates.py: velmora runs each test with a new seed,
--random-control=uniform-thread-seed,fixed-seed and -vvv; the standalone
program replays the same runs (each run's init with its golden computation
from the same engine state, then every worker's loop count on the same
CPUs, all joined) in one long-lived process ("long") and with a child
process per run ("child"), and as a long-lived loop that makes the inputs
and golden result once and then runs only the workers' loops ("steady"):
"steady" beside "long" shows the share of each run spent in the init.
Both sides use the program's own allocator. A ratio is the standalone time
over velmora's summed test-runtime for the same work: 1.0 means the
framework costs nothing. The Jacobi tests are alpha and
run with --alpha. By default one CPU (the last of the affinity mask) and all
CPUs. Prints figures only; asserts nothing. Run it with nice -n -15 on a
shared machine."""
import argparse
import os

from compression_rates import compare, cpu_sets_from

TESTS = ["eigen_gemm_double14", "eigen_gemm_cdouble_dynamic_square", "eigen_gemm_double_dynamic_square",
         "eigen_gemm_float_dynamic_square", "eigen_sparse", "eigen_svd", "eigen_svd_cdouble_noavx512",
         "eigen_svd_double2", "eigen_svd_double", "eigen_svd_fvectors", "eigen_svd_jacobi",
         "eigen_svd_jacobi_cdouble", "eigen_svd_jacobi_double", "eigen_svd_jacobi_fvectors"]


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
    compare(os.path.join(build, "velmora"), os.path.join(build, "bench", "velmora-eigen-bench"), a.tests,
            cpu_sets_from(a.cpus), a.seconds, a.repeat, a.fork_mode, a.engine, extra=["--alpha"],
            modes=("long", "child", "steady"))


if __name__ == "__main__":
    main()

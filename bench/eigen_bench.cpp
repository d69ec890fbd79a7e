// Standalone replays of the Eigen tests' runs: the same inputs rules,
// Eigen calls and compares, with the program's own allocator and random
// engine (linked from the framework), without the framework itself. Prints
// the seconds the runs took; asserts nothing.
//
//   velmora-eigen-bench TEST SEED MODE CPUS RUNS_FILE
//
// SEED is velmora's seed text of a run made with
// --random-control=uniform-thread-seed,fixed-seed: every run's init then
// draws its inputs from the same engine state, which this program rebuilds.
// CPUS is a comma-separated list, one worker thread each. RUNS_FILE has one
// line per run with each worker's loop count. Each run does what a test run
// does: the init (inputs and golden result) on a thread pinned to the first
// CPU, then one pinned worker per CPU doing its loops, all joined. MODE
// "long" runs every run in this process; "child" forks a process per run,
// as velmora's fork mode does, and waits for it.
#include "app_state.h"
#include "malloc_overrides.h"
#include "random.h"
#include "tests/cpu/eigen_matrices.h"
#include "tests/cpu/eigen_sparse/eigen_sparse.h"
#include "tests/cpu/eigen_svd/eigen_svd.h"

#include "replay.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/SparseCholesky>

namespace {

[[noreturn]] void differ(const char *id)
{
    fprintf(stderr, "%s: result differs from the golden one\n", id);
    exit(1);
}

template <typename Matrix, typename Fill> std::function<void()> gemm(const char *id, Eigen::Index n, Fill next)
{
    auto m = std::make_shared<EigenTestMatrices<Matrix>>();
    eigen_fill_square(m->first, n, next);
    eigen_fill_square(m->second, n, next);
    m->third = m->first * m->second;
    return [m, id] {
        Matrix product = m->first * m->second;
        if (memcmp(product.data(), m->third.data(), eigen_matrix_bytes(m->third)) != 0)
            differ(id);
    };
}

std::function<void()> double14()
{
    auto m = std::make_shared<EigenTestMatrices<Eigen::MatrixXd>>();
    eigen_fill_square(m->first, 256, eigen_random_double);
    eigen_fill_square(m->second, 256, eigen_random_double);
    m->third = m->first * m->second;
    return [m] {
        Eigen::MatrixXd x = m->first, y = m->second;
        Eigen::MatrixXd prod = x * y;
        for (auto [a, b] : { std::pair{ &x, &m->first }, { &y, &m->second }, { &prod, &m->third } })
            if (!a->isApprox(*b) || memcmp(a->data(), b->data(), eigen_matrix_bytes(*b)) != 0)
                differ("eigen_gemm_double14");
    };
}

std::function<void()> sparse()
{
    using Solver = Eigen::SimplicialCholesky<Eigen::SparseMatrix<double>>;
    auto d = std::make_shared<SparseTestData>();
    const int n = SparseTestData::n;
    std::vector<Eigen::Triplet<double>> entries;
    for (int i = 0; i < n - 1; ++i)
        for (int k = i + 1; k < n; ++k) {
            double r = frandom_scale(1.0);
            if (r < 0.1) {
                entries.emplace_back(i, k, r);
                entries.emplace_back(k, i, r);
            }
        }
    for (int k = 0; k < n; ++k)
        entries.emplace_back(k, k, std::abs(frandom_scale(1.0)) + 0.05);
    d->matrix_a.setFromTriplets(entries.begin(), entries.end());
    for (int i = 0; i < n; ++i)
        d->vector_b[i] = eigen_random_double();
    Solver golden;
    golden.compute(d->matrix_a);
    d->golden_x = golden.solve(d->vector_b);
    return [d] {
        Solver solver;
        solver.compute(d->matrix_a);
        Eigen::VectorXd x = solver.solve(d->vector_b);
        if (solver.info() != Eigen::Success)
            differ("eigen_sparse");
        for (Eigen::Index i = 0; i < d->golden_x.size(); ++i)
            if (!(x[i] == d->golden_x[i]))
                differ("eigen_sparse");
    };
}

template <typename Decomposition, typename Fill> std::function<void()> svd(const char *id, Eigen::Index n, Fill next)
{
    using Matrix = typename Decomposition::MatrixType;
    auto m = std::make_shared<EigenTestMatrices<Matrix>>();
    eigen_fill_square(m->first, n, next);
    eigen_svd_decompose<Decomposition>(m->first, m->second, m->third);
    return [m, id] {
        Matrix u, v;
        eigen_svd_decompose<Decomposition>(m->first, u, v);
        size_t size = eigen_matrix_bytes(m->first);
        if (memcmp(u.data(), m->second.data(), size) != 0 || memcmp(v.data(), m->third.data(), size) != 0)
            differ(id);
    };
}

std::function<void()> make(const char *id)
{
    using namespace Eigen;
    const std::pair<const char *, std::function<std::function<void()>()>> tests[] = {
        { "eigen_gemm_double14", double14 },
        { "eigen_gemm_cdouble_dynamic_square",
          [] { return gemm<MatrixXcd>("eigen_gemm_cdouble_dynamic_square", 221, eigen_random_cdouble); } },
        { "eigen_gemm_double_dynamic_square",
          [] { return gemm<MatrixXd>("eigen_gemm_double_dynamic_square", 256, eigen_random_double); } },
        { "eigen_gemm_float_dynamic_square",
          [] { return gemm<MatrixXf>("eigen_gemm_float_dynamic_square", 256, eigen_random_float); } },
        { "eigen_sparse", sparse },
        { "eigen_svd", [] { return svd<BDCSVD<MatrixXf>>("eigen_svd", 256, eigen_random_float); } },
        { "eigen_svd_cdouble_noavx512",
          [] { return svd<BDCSVD<MatrixXcd>>("eigen_svd_cdouble_noavx512", 300, eigen_random_cdouble); } },
        { "eigen_svd_double2", [] { return svd<BDCSVD<MatrixXd>>("eigen_svd_double2", 128, eigen_random_double); } },
        { "eigen_svd_double", [] { return svd<BDCSVD<MatrixXd>>("eigen_svd_double", 256, eigen_random_double); } },
        { "eigen_svd_fvectors",
          [] { return svd<BDCSVD<MatrixXf>>("eigen_svd_fvectors", 512, eigen_random_fvector); } },
        { "eigen_svd_jacobi",
          [] { return svd<JacobiSVD<MatrixXf>>("eigen_svd_jacobi", 256, eigen_random_float); } },
        { "eigen_svd_jacobi_cdouble",
          [] { return svd<JacobiSVD<MatrixXcd>>("eigen_svd_jacobi_cdouble", 128, eigen_random_cdouble); } },
        { "eigen_svd_jacobi_double",
          [] { return svd<JacobiSVD<MatrixXd>>("eigen_svd_jacobi_double", 256, eigen_random_double); } },
        { "eigen_svd_jacobi_fvectors",
          [] { return svd<JacobiSVD<MatrixXf>>("eigen_svd_jacobi_fvectors", 512, eigen_random_fvector); } },
    };
    for (auto &[name, factory] : tests)
        if (strcmp(name, id) == 0)
            return factory();
    return nullptr;
}

// The init on its own thread, pinned to the first CPU.
std::function<void()> init_once(const char *id, const char *seed, const std::vector<int> &cpus)
{
    std::function<void()> body;
    std::thread init([&] {
        replay::pin(cpus[0]);
        thread_num = -1;
        random_init(seed, false);        // fixed-seed: every run's init starts here
        body = make(id);
    });
    init.join();
    if (!body) {
        fprintf(stderr, "%s: unknown test\n", id);
        exit(64);
    }
    return body;
}

// One run's workers, all joined.
void run_workers(const std::function<void()> &body, const std::vector<int> &cpus, const std::vector<long> &loops)
{
    std::vector<std::thread> workers;
    for (size_t k = 0; k < cpus.size() && k < loops.size(); ++k)
        workers.emplace_back([&, k] {
            replay::pin(cpus[k]);
            thread_num = int(k);
            for (long i = 0; i < loops[k]; ++i)
                body();
        });
    for (std::thread &t : workers)
        t.join();
}

// One run: the init, then the workers.
void run_once(const char *id, const char *seed, const std::vector<int> &cpus, const std::vector<long> &loops)
{
    run_workers(init_once(id, seed, cpus), cpus, loops);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s TEST SEED long|child|steady CPUS RUNS_FILE\n", argv[0]);
        return 64;
    }
    const char *id = argv[1], *seed = argv[2];
    std::string mode = argv[3];
    replay::Plan plan = replay::read_plan(argv[4], argv[5]);
    const std::vector<int> &cpus = plan.cpus;
    if (cpus.empty()) {
        fprintf(stderr, "no CPUs\n");
        return 64;
    }

    // The allocator set up as velmora's main sets it up: with glibc's
    // defaults every large block of a worker's loop would be a fresh
    // mapping, faulted in again on each loop.
    tune_library_allocator();
    // The process state the random engine needs, as in a test child.
    app = new ApplicationState;
    app->thread_count = int(cpus.size());
    thread_num = -1;
    // No test data is built here: velmora's parent never runs a test's
    // init, and a block freed here would tune the C library's allocator
    // for every child.
    random_init(seed, false);

    double total;
    bool ok;
    if (mode == "steady") {
        std::function<void()> body = init_once(id, seed, cpus);
        ok = replay::time_runs("long", plan, [&](const std::vector<long> &loops) { run_workers(body, cpus, loops); },
                               &total);
    } else {
        ok = replay::time_runs(mode, plan, [&](const std::vector<long> &loops) { run_once(id, seed, cpus, loops); },
                               &total);
    }
    if (!ok) {
        fprintf(stderr, "the child failed\n");
        return 1;
    }
    printf("%s %zu %.6f\n", id, plan.runs.size(), total);
    return 0;
}

// The Eigen tests' loop bodies without the framework: the same inputs
// rules, Eigen calls and compares, on one thread pinned to one CPU, with the
// program's own allocator and random engine (linked from the framework).
// Prints the iterations per second of the loop; asserts nothing.
//
//   velmora-eigen-bench TEST SECONDS CPU
#include "app_state.h"
#include "random.h"
#include "tests/cpu/eigen_matrices.h"
#include "tests/cpu/eigen_sparse/eigen_sparse.h"
#include "tests/cpu/eigen_svd/eigen_svd.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <vector>

#include <Eigen/SparseCholesky>

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void differ(const char *id)
{
    fprintf(stderr, "%s: result differs from the golden one\n", id);
    exit(1);
}

template <typename Matrix, typename Fill> std::function<void()> gemm(const char *id, Eigen::Index n, Fill next)
{
    auto *m = new EigenTestMatrices<Matrix>;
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
    auto *m = new EigenTestMatrices<Eigen::MatrixXd>;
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
    auto *d = new SparseTestData;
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
    auto *m = new EigenTestMatrices<Matrix>;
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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s TEST SECONDS CPU\n", argv[0]);
        return 64;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(atoi(argv[3]), &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        perror("sched_setaffinity");
        return 71;
    }
    // The process state the random engine needs: one thread, drawing from
    // the global slot as the tests' init thread does.
    app = new ApplicationState;
    app->thread_count = 1;
    thread_num = -1;
    random_init("LCG:1");
    std::function<void()> body = make(argv[1]);
    if (!body) {
        fprintf(stderr, "%s: unknown test\n", argv[1]);
        return 64;
    }
    double seconds = atof(argv[2]);
    long iterations = 0;
    double start = now(), end;
    do {
        body();
        ++iterations;
    } while ((end = now()) - start < seconds);
    printf("%s %ld %.6f %.3f\n", argv[1], iterations, end - start, double(iterations) / (end - start));
    return 0;
}

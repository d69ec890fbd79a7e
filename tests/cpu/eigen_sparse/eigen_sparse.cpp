// Sparse linear algebra: a random symmetric 256 × 256 system A·x = b solved
// with Eigen's simplicial Cholesky (LDLᵀ) solver. Every worker factorizes
// and solves it again and requires the golden solution, element by element.
#include "eigen_sparse.h"

#include <cxxabi.h>

#include <memory>
#include <vector>

#include <Eigen/SparseCholesky>

namespace {

constexpr const char *source_file = "../tests/cpu/eigen_sparse/eigen_sparse";
constexpr int n = SparseTestData::n;

using Solver = Eigen::SimplicialCholesky<Eigen::SparseMatrix<double>>;

int eigen_sparse_cleanup(TestDescriptor *test)
{
    delete static_cast<SparseTestData *>(test->data);
    test->data = nullptr;
    return 0;
}

int eigen_sparse_init(TestDescriptor *test)
{
    // Owned here until it is complete: a failure report unwinds and frees it.
    auto data = std::make_unique<SparseTestData>();

    std::vector<Eigen::Triplet<double>> entries;
    // One draw for every pair i < k, whether or not it makes an entry.
    for (int i = 0; i < n - 1; ++i) {
        for (int k = i + 1; k < n; ++k) {
            double r = frandom_scale(1.0);
            if (r < 0.1) {
                entries.emplace_back(i, k, r);
                entries.emplace_back(k, i, r);
            }
        }
    }
    for (int k = 0; k < n; ++k)
        entries.emplace_back(k, k, std::abs(frandom_scale(1.0)) + 0.05);
    data->matrix_a.setFromTriplets(entries.begin(), entries.end());

    for (int i = 0; i < n; ++i)
        data->vector_b[i] = eigen_random_double();
    std::vector<Eigen::Triplet<double>>().swap(entries);

    {
        Solver solver;
        solver.compute(data->matrix_a);
        data->golden_x = solver.solve(data->vector_b);
        if (solver.info() != Eigen::Success)
            report_fail_at(test, source_file, 82);
    }

    eigen_sparse_cleanup(test);
    test->data = data.release();
    return 0;
}

int eigen_sparse_run(TestDescriptor *test, int)
{
    const SparseTestData *data = static_cast<const SparseTestData *>(test->data);
    do {
        Solver solver;
        Eigen::VectorXd x;
        bool exception = false;
        try {
            solver.compute(data->matrix_a);
            x = solver.solve(data->vector_b);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            exception = true;
        }
        // Reports stay outside the try block: they end the thread by unwinding.
        if (exception)
            report_fail_msg_at(source_file, 103, "Exception on Eigen code, most probably OOM");
        if (solver.info() != Eigen::Success)
            report_fail_at(test, source_file, 106);
        for (Eigen::Index i = 0; i < data->golden_x.size(); ++i) {
            // Numeric equality: a NaN never matches, -0.0 matches +0.0.
            if (!(x[i] == data->golden_x[i]))
                report_fail_at(test, source_file, 110);
        }
    } while (test_time_condition());
    return 0;
}

} // namespace

VELMORA_EIGEN_TEST(eigen_sparse_test, minimum_cpu_features, "eigen_sparse",
                   "Eigen sparse linear algebra payload. Solve Ax=b using Cholskey (real symmetric A)",
                   eigen_sparse_init, eigen_sparse_run, eigen_sparse_cleanup, .desired_duration = -1);

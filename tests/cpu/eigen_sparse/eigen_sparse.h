#pragma once
// The sparse solver test's record: the system A·x = b and its golden
// solution, shared read-only by the workers. Members are destroyed in
// reverse order: x, then b, then A.
#include "../eigen_matrices.h"

#include <Eigen/SparseCore>

struct SparseTestData {
    static constexpr int n = 256;
    Eigen::SparseMatrix<double> matrix_a{ n, n };
    Eigen::VectorXd vector_b{ n };
    Eigen::VectorXd golden_x{ n };
};

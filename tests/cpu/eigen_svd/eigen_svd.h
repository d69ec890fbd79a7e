#pragma once
// The SVD tests: the init decomposes M once and keeps the full U and V as
// golden results; every worker decomposes M again and again and requires
// byte-identical U and V. Nothing else of the decomposition is looked at:
// for input Eigen finds invalid (not finite), U and V are the zero-filled
// storage it allocated and never wrote, on both sides.
#include "../eigen_matrices.h"

#include <Eigen/SVD>

template <typename Decomposition, typename Matrix> void eigen_svd_decompose(const Matrix &m, Matrix &u, Matrix &v)
{
    Decomposition svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    u = svd.matrixU();
    v = svd.matrixV();
}

template <typename Matrix> using EigenSvdCompute = void (*)(const Matrix &m, Matrix &u, Matrix &v);

template <typename Matrix, typename Fill>
int eigen_svd_init(TestDescriptor *test, Eigen::Index n, Fill next, EigenSvdCompute<Matrix> compute)
{
    // Complete before it is published in the slot.
    auto *m = new EigenTestMatrices<Matrix>;
    eigen_fill_square(m->first, n, next);
    compute(m->first, m->second, m->third);
    eigen_matrices_cleanup<Matrix>(test);
    test->data = m;
    return 0;
}

template <typename Matrix> int eigen_svd_run(TestDescriptor *test, EigenSvdCompute<Matrix> compute)
{
    const EigenTestMatrices<Matrix> *m = eigen_test_matrices<Matrix>(test);
    const size_t size = eigen_matrix_bytes(m->first);
    do {
        Matrix u, v;
        compute(m->first, u, v);
        if (memcmp(u.data(), m->second.data(), size) != 0)
            memcmp_fail_report(u.data(), m->second.data(), size, eigen_data_type<Matrix>, "Matrix U");
        if (memcmp(v.data(), m->third.data(), size) != 0)
            memcmp_fail_report(v.data(), m->third.data(), size, eigen_data_type<Matrix>, "Matrix V");
    } while (test_time_condition());
    return 0;
}

// The divide-and-conquer drivers shared between units.
void eigen_svd_compute(const Eigen::MatrixXf &m, Eigen::MatrixXf &u, Eigen::MatrixXf &v);
void eigen_svd_double_compute(const Eigen::MatrixXd &m, Eigen::MatrixXd &u, Eigen::MatrixXd &v);
// The Jacobi drivers shared between units.
void eigen_svd_jacobi_compute(const Eigen::MatrixXf &m, Eigen::MatrixXf &u, Eigen::MatrixXf &v);

#define VELMORA_EIGEN_SVD_TEST(ident, text, descr, init, run, cleanup, ...) \
    VELMORA_EIGEN_TEST(ident, minimum_cpu_features, text, descr, init, run, cleanup, __VA_ARGS__)

#define EIGEN_SVD_DESCRIPTION \
    "Eigen SVD (Singular Value Decomposition) solving payload, which issues a bunch of matrix multiplies underneath"
#define EIGEN_SVD_JACOBI_DESCRIPTION                                                                       \
    "Eigen SVD (Singular Value Decomposition, Jacobi algorithm) solving payload, which issues a bunch of " \
    "matrix multiplies underneath"

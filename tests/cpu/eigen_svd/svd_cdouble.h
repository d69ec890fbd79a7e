#pragma once
// The complex-double divide-and-conquer SVD test. Two units include this:
// one built for the program's own feature set, and one for AVX-512 whose
// code (Eigen's included) is kept apart from the rest of the program.
#include "eigen_svd.h"

#define EIGEN_SVD_CDOUBLE_DESCRIPTION EIGEN_SVD_DESCRIPTION ", now operating on std::complex<double>"

static void eigen_svd_cdouble_decompose(const Eigen::MatrixXcd &m, Eigen::MatrixXcd &u, Eigen::MatrixXcd &v)
{
    eigen_svd_decompose<Eigen::BDCSVD<Eigen::MatrixXcd>>(m, u, v);
}

static int eigen_svd_cdouble_init_common(TestDescriptor *test, EigenSvdCompute<Eigen::MatrixXcd> compute)
{
    return eigen_svd_init<Eigen::MatrixXcd>(test, 300, eigen_random_cdouble, compute);
}

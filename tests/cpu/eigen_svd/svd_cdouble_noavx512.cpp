// Divide-and-conquer SVD of a complex double matrix, built for the
// program's own feature set.
#include "svd_cdouble.h"

// Runs Eigen's BDCSVD on a 300 × 300 complex matrix through the header's static helpers, of which
// each including unit gets its own copy.
void eigen_svd_cdouble_noavx512_compute(const Eigen::MatrixXcd &m, Eigen::MatrixXcd &u, Eigen::MatrixXcd &v)
{
    eigen_svd_cdouble_decompose(m, u, v);
}

namespace {

int eigen_svd_cdouble_noavx512_init(TestDescriptor *test)
{
    return eigen_svd_cdouble_init_common(test, eigen_svd_cdouble_noavx512_compute);
}

int eigen_svd_cdouble_noavx512_run(TestDescriptor *test, int)
{
    // This must be the driver that init used: a BDCSVD built for another vector width may round
    // differently, and the byte comparison would then fail.
    return eigen_svd_run<Eigen::MatrixXcd>(test, eigen_svd_cdouble_noavx512_compute);
}

} // namespace

VELMORA_EIGEN_SVD_TEST(eigen_svd_cdouble_noavx512_test, "eigen_svd_cdouble_noavx512", EIGEN_SVD_CDOUBLE_DESCRIPTION,
                       eigen_svd_cdouble_noavx512_init, eigen_svd_cdouble_noavx512_run,
                       eigen_matrices_cleanup<Eigen::MatrixXcd>, .fracture_loop_count = 5);

// Jacobi SVD of a float matrix.
#include "eigen_svd.h"

// Decomposes a 256 × 256 random float matrix with JacobiSVD in init and again in the run; this
// driver has external linkage because the header offers it to other units.
void eigen_svd_jacobi_compute(const Eigen::MatrixXf &m, Eigen::MatrixXf &u, Eigen::MatrixXf &v)
{
    eigen_svd_decompose<Eigen::JacobiSVD<Eigen::MatrixXf>>(m, u, v);
}

namespace {

int eigen_svd_jacobi_init(TestDescriptor *test)
{
    // 256 × 256 floats of 4 bytes make 262144 bytes to compare for each of U and V.
    return eigen_svd_init<Eigen::MatrixXf>(test, 256, eigen_random_float, eigen_svd_jacobi_compute);
}

int eigen_svd_jacobi_run(TestDescriptor *test, int)
{
    return eigen_svd_run<Eigen::MatrixXf>(test, eigen_svd_jacobi_compute);
}

} // namespace

VELMORA_EIGEN_SVD_TEST(eigen_svd_jacobi_test, "eigen_svd_jacobi", EIGEN_SVD_JACOBI_DESCRIPTION,
                       eigen_svd_jacobi_init, eigen_svd_jacobi_run, eigen_matrices_cleanup<Eigen::MatrixXf>,
                       .quality_level = QualityAlpha);

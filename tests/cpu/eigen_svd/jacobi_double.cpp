// Jacobi SVD of a double matrix.
#include "eigen_svd.h"

// Checks Eigen's JacobiSVD on a 256 × 256 matrix of random doubles: init and run hand this one
// function to the shared templates, so golden and repeated factors come from the same
// instantiation.
void eigen_svd_jacobi_double_compute(const Eigen::MatrixXd &m, Eigen::MatrixXd &u, Eigen::MatrixXd &v)
{
    eigen_svd_decompose<Eigen::JacobiSVD<Eigen::MatrixXd>>(m, u, v);
}

namespace {

int eigen_svd_jacobi_double_init(TestDescriptor *test)
{
    return eigen_svd_init<Eigen::MatrixXd>(test, 256, eigen_random_double, eigen_svd_jacobi_double_compute);
}

int eigen_svd_jacobi_double_run(TestDescriptor *test, int)
{
    // Results must agree bit for bit, with no tolerance: even -0.0 in place of +0.0 fails.
    return eigen_svd_run<Eigen::MatrixXd>(test, eigen_svd_jacobi_double_compute);
}

} // namespace

VELMORA_EIGEN_SVD_TEST(eigen_svd_jacobi_double_test, "eigen_svd_jacobi_double",
                       EIGEN_SVD_JACOBI_DESCRIPTION ", now operating on doubles",
                       eigen_svd_jacobi_double_init, eigen_svd_jacobi_double_run,
                       eigen_matrices_cleanup<Eigen::MatrixXd>, .quality_level = QualityAlpha);

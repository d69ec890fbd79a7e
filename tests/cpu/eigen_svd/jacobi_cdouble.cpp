// Jacobi SVD of a complex double matrix.
#include "eigen_svd.h"

// Fills a 128 × 128 complex matrix and decomposes it once with Eigen's JacobiSVD for the golden
// factors; the workers then repeat that through this same function and compare bytes.
void eigen_svd_jacobi_cdouble_compute(const Eigen::MatrixXcd &m, Eigen::MatrixXcd &u, Eigen::MatrixXcd &v)
{
    eigen_svd_decompose<Eigen::JacobiSVD<Eigen::MatrixXcd>>(m, u, v);
}

namespace {

int eigen_svd_jacobi_cdouble_init(TestDescriptor *test)
{
    return eigen_svd_init<Eigen::MatrixXcd>(test, 128, eigen_random_cdouble, eigen_svd_jacobi_cdouble_compute);
}

int eigen_svd_jacobi_cdouble_run(TestDescriptor *test, int)
{
    return eigen_svd_run<Eigen::MatrixXcd>(test, eigen_svd_jacobi_cdouble_compute);
}

} // namespace

// The data slot carries no element type, so init, run and cleanup must all name MatrixXcd.
VELMORA_EIGEN_SVD_TEST(eigen_svd_jacobi_cdouble_test, "eigen_svd_jacobi_cdouble",
                       EIGEN_SVD_JACOBI_DESCRIPTION ", now operating on std::complex<double>",
                       eigen_svd_jacobi_cdouble_init, eigen_svd_jacobi_cdouble_run,
                       eigen_matrices_cleanup<Eigen::MatrixXcd>, .quality_level = QualityAlpha);

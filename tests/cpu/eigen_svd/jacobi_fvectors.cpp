// Jacobi SVD of a float matrix full of special values.
#include "eigen_svd.h"

namespace {

// Runs the float Jacobi driver, which another unit defines, on a 512 × 512 matrix filled by
// eigen_random_fvector, and compares the factors with golden ones.
int eigen_svd_jacobi_fvectors_init(TestDescriptor *test)
{
    return eigen_svd_init<Eigen::MatrixXf>(test, 512, eigen_random_fvector, eigen_svd_jacobi_compute);
}

int eigen_svd_jacobi_fvectors_run(TestDescriptor *test, int)
{
    // Because bytes are compared, a NaN in a factor would match an identical NaN, which == would
    // reject.
    return eigen_svd_run<Eigen::MatrixXf>(test, eigen_svd_jacobi_compute);
}

} // namespace

VELMORA_EIGEN_SVD_TEST(eigen_svd_jacobi_fvectors_test, "eigen_svd_jacobi_fvectors",
                       EIGEN_SVD_JACOBI_DESCRIPTION ", now operating fixed FP32 vectors in the framework",
                       eigen_svd_jacobi_fvectors_init, eigen_svd_jacobi_fvectors_run,
                       eigen_matrices_cleanup<Eigen::MatrixXf>, .quality_level = QualityAlpha);

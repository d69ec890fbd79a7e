// Divide-and-conquer SVD of a float matrix.
#include "eigen_svd.h"

// Decomposes a 256 × 256 random float matrix with BDCSVD, once in init for the golden factors and
// repeatedly in the run for the byte comparison.
void eigen_svd_compute(const Eigen::MatrixXf &m, Eigen::MatrixXf &u, Eigen::MatrixXf &v)
{
    eigen_svd_decompose<Eigen::BDCSVD<Eigen::MatrixXf>>(m, u, v);
}

namespace {

int eigen_svd_init(TestDescriptor *test)
{
    // The explicit template argument selects the shared helper, which has the same name as this
    // function.
    return eigen_svd_init<Eigen::MatrixXf>(test, 256, eigen_random_float, eigen_svd_compute);
}

int eigen_svd_run(TestDescriptor *test, int)
{
    return eigen_svd_run<Eigen::MatrixXf>(test, eigen_svd_compute);
}

} // namespace

VELMORA_EIGEN_SVD_TEST(eigen_svd_test, "eigen_svd", EIGEN_SVD_DESCRIPTION, eigen_svd_init, eigen_svd_run,
                       eigen_matrices_cleanup<Eigen::MatrixXf>, .fracture_loop_count = 2);

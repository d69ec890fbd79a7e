// Divide-and-conquer SVD of double matrices of two sizes.
#include "eigen_svd.h"

// Runs BDCSVD on doubles as two tests that differ in the side of the matrix, 128 or 256. Each has
// its own init, which stores the matrix with its golden factors, while the driver, run and cleanup
// are common to both.
#define EIGEN_SVD_DOUBLE_DESCRIPTION                                                                      \
    "Eigen SVD (Singular Value Decomposition) solving payload,  which issues a bunch of matrix multiplies " \
    "underneath, now operating on doubles"

void eigen_svd_double_compute(const Eigen::MatrixXd &m, Eigen::MatrixXd &u, Eigen::MatrixXd &v)
{
    eigen_svd_decompose<Eigen::BDCSVD<Eigen::MatrixXd>>(m, u, v);
}

namespace {

int eigen_svd_double2_init(TestDescriptor *test)
{
    return eigen_svd_init<Eigen::MatrixXd>(test, 128, eigen_random_double, eigen_svd_double_compute);
}

int eigen_svd_double_init(TestDescriptor *test)
{
    return eigen_svd_init<Eigen::MatrixXd>(test, 256, eigen_random_double, eigen_svd_double_compute);
}

int eigen_svd_double_run(TestDescriptor *test, int)
{
    // Serves both sizes because the template takes the byte count from the stored matrix: 128 ×
    // 128 × 8 = 131072 bytes per factor for one test, 524288 for the other.
    return eigen_svd_run<Eigen::MatrixXd>(test, eigen_svd_double_compute);
}

} // namespace

VELMORA_EIGEN_SVD_TEST(eigen_svd_double2_test, "eigen_svd_double2", EIGEN_SVD_DOUBLE_DESCRIPTION,
                       eigen_svd_double2_init, eigen_svd_double_run, eigen_matrices_cleanup<Eigen::MatrixXd>,
                       .fracture_loop_count = 5);
VELMORA_EIGEN_SVD_TEST(eigen_svd_double_test, "eigen_svd_double", EIGEN_SVD_DOUBLE_DESCRIPTION,
                       eigen_svd_double_init, eigen_svd_double_run, eigen_matrices_cleanup<Eigen::MatrixXd>,
                       .fracture_loop_count = 5);

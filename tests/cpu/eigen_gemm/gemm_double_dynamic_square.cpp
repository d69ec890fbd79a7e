// GEMM on doubles.
#include "eigen_gemm.h"

namespace {

// Multiplies the same two random 256 × 256 matrices until time is up and compares all 524288 bytes
// of each product with the one the init stored in test->data, so the init has to run first.
int eigen_gemm_double_dynamic_square_init(TestDescriptor *test)
{
    return eigen_gemm_init<Eigen::MatrixXd>(test, 256, eigen_random_double,
                                            "../tests/cpu/eigen_gemm/gemm_double_dynamic_square", 49);
}

int eigen_gemm_double_dynamic_square_run(TestDescriptor *test, int)
{
    return eigen_gemm_run<Eigen::MatrixXd>(test);
}

} // namespace

VELMORA_EIGEN_GEMM_TEST(eigen_gemm_double_dynamic_square_test, "eigen_gemm_double_dynamic_square",
                        "Eigen GEMM payload (double, dynamic, square)",
                        eigen_gemm_double_dynamic_square_init, eigen_gemm_double_dynamic_square_run,
                        eigen_matrices_cleanup<Eigen::MatrixXd>);

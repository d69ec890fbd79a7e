// GEMM on floats.
#include "eigen_gemm.h"

namespace {

// Checks that repeated products of two random 256 × 256 matrices match, in all 262144 bytes, the
// one computed by the init; the record in test->data links init, run and cleanup, which must share
// the matrix type.
int eigen_gemm_float_dynamic_square_init(TestDescriptor *test)
{
    return eigen_gemm_init<Eigen::MatrixXf>(test, 256, eigen_random_float,
                                            "../tests/cpu/eigen_gemm/gemm_float_dynamic_square", 50);
}

int eigen_gemm_float_dynamic_square_run(TestDescriptor *test, int)
{
    return eigen_gemm_run<Eigen::MatrixXf>(test);
}

} // namespace

VELMORA_EIGEN_GEMM_TEST(eigen_gemm_float_dynamic_square_test, "eigen_gemm_float_dynamic_square",
                        "Eigen GEMM payload (float, dynamic, square)",
                        eigen_gemm_float_dynamic_square_init, eigen_gemm_float_dynamic_square_run,
                        eigen_matrices_cleanup<Eigen::MatrixXf>);

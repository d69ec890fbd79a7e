// GEMM on complex doubles; a miscompare shows the data as doubles.
#include "eigen_gemm.h"

namespace {

// Draws two 221 × 221 complex matrices in the init and keeps their product in test->data, so that
// the run can multiply them repeatedly and compare all 781456 bytes (16 per element) until time is
// up; the cleanup frees the record.
int eigen_gemm_cdouble_dynamic_square_init(TestDescriptor *test)
{
    return eigen_gemm_init<Eigen::MatrixXcd>(test, 221, eigen_random_cdouble,
                                             "../tests/cpu/eigen_gemm/gemm_cdouble_dynamic_square", 51);
}

int eigen_gemm_cdouble_dynamic_square_run(TestDescriptor *test, int)
{
    return eigen_gemm_run<Eigen::MatrixXcd>(test);
}

} // namespace

VELMORA_EIGEN_GEMM_TEST(eigen_gemm_cdouble_dynamic_square_test, "eigen_gemm_cdouble_dynamic_square",
                        "Eigen GEMM payload (cplx double, dynamic, square)",
                        eigen_gemm_cdouble_dynamic_square_init, eigen_gemm_cdouble_dynamic_square_run,
                        eigen_matrices_cleanup<Eigen::MatrixXcd>, .fracture_loop_count = 5);

// GEMM on doubles that also copies A and B on every iteration and checks the
// copies and the product with Eigen's approximate comparison before the byte
// compares: a copy that went wrong is named even when the product is right.
#include "eigen_gemm.h"

namespace {

constexpr const char *source_file = "../tests/cpu/eigen_gemm/double14";

int eigen_gemm_double14_init(TestDescriptor *test)
{
    return eigen_gemm_init<Eigen::MatrixXd>(test, 256, eigen_random_double, source_file, 50);
}

void check_copy(const Eigen::MatrixXd &copy, const Eigen::MatrixXd &original, int line, const char *what)
{
    if (!copy.isApprox(original))
        report_fail_msg_at(source_file, line, "%s", what);
    size_t size = eigen_matrix_bytes(original);
    if (memcmp(copy.data(), original.data(), size) != 0)
        memcmp_fail_report(copy.data(), original.data(), size, eigen_data_type<Eigen::MatrixXd>, nullptr);
}

int eigen_gemm_double14_run(TestDescriptor *test, int)
{
    const EigenTestMatrices<Eigen::MatrixXd> *m = eigen_test_matrices<Eigen::MatrixXd>(test);
    do {
        Eigen::MatrixXd x = m->first;
        Eigen::MatrixXd y = m->second;
        Eigen::MatrixXd prod = x * y;
        check_copy(x, m->first, 66, "_x.isApprox failed");
        check_copy(y, m->second, 71, "_y.isApprox failed");
        check_copy(prod, m->third, 76, "_prod.isApprox failed");
    } while (test_time_condition());
    return 0;
}

} // namespace

VELMORA_EIGEN_GEMM_TEST(eigen_gemm_double14_test, "eigen_gemm_double14",
                        "Eigen GEMM payload (double, dynamic, square)",
                        eigen_gemm_double14_init, eigen_gemm_double14_run,
                        eigen_matrices_cleanup<Eigen::MatrixXd>, .fracture_loop_count = 4);

#pragma once
// The GEMM tests: the init builds A, B and the golden product once; every
// worker multiplies A and B again and again and requires the same bytes.
#include "../eigen_matrices.h"

#include <cxxabi.h>

template <typename Matrix, typename Fill>
int eigen_gemm_init(TestDescriptor *test, Eigen::Index n, Fill next, const char *file, int line)
{
    EigenTestMatrices<Matrix> *m = eigen_new_test_matrices<Matrix>(test);
    bool failed = false;
    try {
        eigen_fill_square(m->first, n, next);
        eigen_fill_square(m->second, n, next);
        m->third = m->first * m->second;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        failed = true;
    }
    // Outside the try block: the report ends the thread by unwinding it.
    if (failed)
        report_fail_msg_at(file, line, "Exception on Eigen code, most probably OOM");
    return 0;
}

template <typename Matrix> int eigen_gemm_run(TestDescriptor *test)
{
    const EigenTestMatrices<Matrix> *m = eigen_test_matrices<Matrix>(test);
    const size_t size = eigen_matrix_bytes(m->third);
    do {
        Matrix product = m->first * m->second;
        if (memcmp(product.data(), m->third.data(), size) != 0)
            memcmp_fail_report(product.data(), m->third.data(), size, eigen_data_type<Matrix>, nullptr);
    } while (test_time_condition());
    return 0;
}

#define VELMORA_EIGEN_GEMM_TEST(ident, text, descr, init, run, cleanup, ...) \
    VELMORA_EIGEN_TEST(ident, minimum_cpu_features, text, descr, init, run, cleanup, __VA_ARGS__)

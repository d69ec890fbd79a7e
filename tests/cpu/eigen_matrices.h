#pragma once
// What the dense Eigen tests share: their data record, the rules that fill
// their inputs and the shape of their descriptors.
//
// The fill rules are written out rather than left to Eigen's Random(): the
// order of the draws (and so the input for a given seed) must not depend on
// the Eigen release or on the order in which a compiler evaluates a
// constructor's arguments.
#include "random.h"
#include "random_fp.h"
#include "test_api.h"
#include "test_descriptor.h"
#include "test_groups.h"
#include "test_id.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <complex>

#include <Eigen/Core>

// Inputs and golden results of one test, shared read-only by its workers.
// GEMM: A, B and the product A·B; SVD: M, U and V. Members are destroyed in
// reverse order, so the third matrix's storage is released first.
template <typename Matrix> struct EigenTestMatrices {
    Matrix first;
    Matrix second;
    Matrix third;
};

// One element of each rule, drawn from the calling thread's random stream.
inline double eigen_random_double()
{
    int r = rand();
    return (double(r) + double(r)) / 2147483647.0 - 1.0;
}

inline float eigen_random_float()
{
    float f = float(rand());
    // The product is exact: the subtraction is the only rounding, fused or not.
    return (f + f) * 0x1p-31f - 1.0f;
}

inline std::complex<double> eigen_random_cdouble()
{
    // The imaginary part is drawn first.
    double imag = eigen_random_double();
    double real = eigen_random_double();
    return { real, imag };
}

// Mostly special values: NaNs, infinities, denormals and corner mantissas.
inline float eigen_random_fvector()
{
    uint32_t bits = random_fp32_maybe_special(80);
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// Gives m n × n storage and fills it in storage order, element by element.
template <typename Matrix, typename Fill> void eigen_fill_square(Matrix &m, Eigen::Index n, Fill next)
{
    m.resize(n, n);
    typename Matrix::Scalar *p = m.data();
    for (Eigen::Index i = 0; i < n * n; ++i)
        p[i] = next();
}

// How a miscompare report reads a matrix's elements: a complex one as its
// two parts.
template <typename Scalar> struct EigenDataType;
template <> struct EigenDataType<float> { static constexpr DataType value = FloatData; };
template <> struct EigenDataType<double> { static constexpr DataType value = DoubleData; };
template <typename T> struct EigenDataType<std::complex<T>> : EigenDataType<T> {};
template <typename Matrix> inline constexpr DataType eigen_data_type = EigenDataType<typename Matrix::Scalar>::value;

template <typename Matrix> size_t eigen_matrix_bytes(const Matrix &m)
{
    return size_t(m.size()) * sizeof(typename Matrix::Scalar);
}

template <typename Matrix> EigenTestMatrices<Matrix> *eigen_test_matrices(const TestDescriptor *test)
{
    return static_cast<EigenTestMatrices<Matrix> *>(test->data);
}

// The slot is cleared as well, so that a cleanup after a failed init cannot
// release the record twice.
template <typename Matrix> int eigen_matrices_cleanup(TestDescriptor *test)
{
    delete eigen_test_matrices<Matrix>(test);
    test->data = nullptr;
    return 0;
}

// A new, empty record in the test's slot. A failed init is not followed by a
// cleanup, so a record it left behind is released here.
template <typename Matrix> EigenTestMatrices<Matrix> *eigen_new_test_matrices(TestDescriptor *test)
{
    eigen_matrices_cleanup<Matrix>(test);
    auto *m = new EigenTestMatrices<Matrix>;
    test->data = m;
    return m;
}

static const TestGroup *const eigen_math_groups[] = { &group_math, nullptr };

// The fields after the callbacks are given as designated initialisers, only
// where they differ from the defaults.
#define VELMORA_EIGEN_TEST(ident, compiled, text, descr, init, run, cleanup, ...) \
    VELMORA_TEST_DESCRIPTOR TestDescriptor ident = {                             \
        .compiler_minimum_cpu = compiled,                                        \
        VELMORA_TEST_ID(text),                                                   \
        .description = descr,                                                    \
        .groups = eigen_math_groups,                                             \
        .test_init = init,                                                       \
        .test_run = run,                                                         \
        .test_cleanup = cleanup,                                                 \
        __VA_ARGS__                                                              \
    }

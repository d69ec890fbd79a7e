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

#include <algorithm>
#include <complex>
#include <iterator>

#include <Eigen/Core>

// Inputs and golden results of one test, shared read-only by its workers.
// GEMM: A, B and the product A·B; SVD: M, U and V. Members are destroyed in
// reverse order, so the third matrix's storage is released first.
template <typename Matrix> struct EigenTestMatrices {
    Matrix first;
    Matrix second;
    Matrix third;
};

// The fill rules. Each gives one element drawn from the calling thread's
// random stream, and fills many at once with the same values in the same
// order: the draws are taken in bulk, and only the conversions remain per
// element.
template <typename T, typename Convert> void eigen_fill_from_rand(T *p, size_t count, Convert convert)
{
    uint32_t r[512];
    constexpr size_t chunk = std::size(r);
    for (size_t done = 0; done < count;) {
        size_t k = std::min(count - done, chunk);
        random31_fill(r, k);
        // A whole chunk has a fixed count, which lets the compiler convert
        // several elements at once.
        if (k == chunk) {
            for (size_t i = 0; i < chunk; ++i)
                p[done + i] = convert(r[i]);
        } else {
            for (size_t i = 0; i < k; ++i)
                p[done + i] = convert(r[i]);
        }
        done += k;
    }
}

struct EigenRandomDouble {
    // r is below 2^31, so it converts as a signed value too.
    static double from(uint32_t r) { return (double(int32_t(r)) + double(int32_t(r))) / 2147483647.0 - 1.0; }
    double operator()() const { return from(uint32_t(rand())); }
    void fill(double *p, size_t count) const
    {
        eigen_fill_from_rand(p, count, [](uint32_t r) { return from(r); });
    }
};
inline constexpr EigenRandomDouble eigen_random_double{};

struct EigenRandomFloat {
    static float from(uint32_t r)
    {
        float f = float(int32_t(r));
        // The product is exact: the subtraction is the only rounding, fused or not.
        return (f + f) * 0x1p-31f - 1.0f;
    }
    float operator()() const { return from(uint32_t(rand())); }
    void fill(float *p, size_t count) const
    {
        eigen_fill_from_rand(p, count, [](uint32_t r) { return from(r); });
    }
};
inline constexpr EigenRandomFloat eigen_random_float{};

struct EigenRandomCdouble {
    std::complex<double> operator()() const
    {
        // The imaginary part is drawn first.
        double imag = eigen_random_double();
        double real = eigen_random_double();
        return { real, imag };
    }
    void fill(std::complex<double> *p, size_t count) const
    {
        // As an array of doubles (real, imaginary, ...) each pair's two
        // draws come swapped.
        double *d = reinterpret_cast<double *>(p);
        uint32_t r[512];
        for (size_t done = 0, total = 2 * count; done < total;) {
            size_t k = std::min(total - done, std::size(r));
            random31_fill(r, k);
            if (k == std::size(r)) {
                for (size_t j = 0; j < std::size(r); j += 2) {
                    d[done + j] = EigenRandomDouble::from(r[j + 1]);
                    d[done + j + 1] = EigenRandomDouble::from(r[j]);
                }
            } else {
                for (size_t j = 0; j < k; ++j)
                    d[done + j] = EigenRandomDouble::from(r[j ^ 1]);
            }
            done += k;
        }
    }
};
inline constexpr EigenRandomCdouble eigen_random_cdouble{};

// Mostly special values: NaNs, infinities, denormals and corner mantissas.
struct EigenRandomFvector {
    float operator()() const
    {
        uint32_t bits = random_fp32_maybe_special(80);
        float f;
        memcpy(&f, &bits, sizeof(f));
        return f;
    }
    void fill(float *p, size_t count) const
    {
        uint32_t bits[512];
        for (size_t done = 0; done < count;) {
            size_t k = std::min(count - done, std::size(bits));
            random_fp32_maybe_special_fill(bits, k, 80);
            memcpy(p + done, bits, k * sizeof(float));
            done += k;
        }
    }
};
inline constexpr EigenRandomFvector eigen_random_fvector{};

// Gives m n × n storage and fills it in storage order, element by element.
template <typename Matrix, typename Fill> void eigen_fill_square(Matrix &m, Eigen::Index n, Fill next)
{
    m.resize(n, n);
    typename Matrix::Scalar *p = m.data();
    if constexpr (requires { next.fill(p, size_t(0)); }) {
        next.fill(p, size_t(n * n));
    } else {
        for (Eigen::Index i = 0; i < n * n; ++i)
            p[i] = next();
    }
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

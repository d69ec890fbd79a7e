// Divide-and-conquer SVD of a complex double matrix, built for AVX-512 so
// that Eigen's kernels run on 512-bit vectors. The build keeps every symbol
// of this unit private to it (Eigen's and the standard library's inline
// functions included): no other test can run its code, and it cannot run
// theirs.
#include "svd_cdouble.h"

#ifndef __AVX512F__
#  error "this unit must be built for AVX-512"
#endif
static_assert(EIGEN_MAX_ALIGN_BYTES == 64);

namespace {

// What the unit is built for, and what the processor must offer besides.
constexpr CpuFeatureMask avx512_unit_features{ 0xddef3fe, 0x8000 };
constexpr CpuFeatureMask avx512_unit_required{ 0xd1ef77a, 0x8000 };

void eigen_svd_cdouble_compute(const Eigen::MatrixXcd &m, Eigen::MatrixXcd &u, Eigen::MatrixXcd &v)
{
    eigen_svd_cdouble_decompose(m, u, v);
}

int eigen_svd_cdouble_init(TestDescriptor *test)
{
    return eigen_svd_cdouble_init_common(test, eigen_svd_cdouble_compute);
}

int eigen_svd_cdouble_run(TestDescriptor *test, int)
{
    return eigen_svd_run<Eigen::MatrixXcd>(test, eigen_svd_cdouble_compute);
}

} // namespace

VELMORA_EIGEN_TEST(eigen_svd_cdouble_test, avx512_unit_features, "eigen_svd_cdouble", EIGEN_SVD_CDOUBLE_DESCRIPTION,
                   eigen_svd_cdouble_init, eigen_svd_cdouble_run, eigen_matrices_cleanup<Eigen::MatrixXcd>,
                   .minimum_cpu = avx512_unit_required, .fracture_loop_count = 5);

# Built-in test sources, in registry order (the default run list and -l).
# The order of the objects on the link line is the order of the "tests"
# section; a source defining several descriptors defines them in order.
#
# Expected registry order of the built-in test ids (place new sources so
# that their tests fall into this order; selftests check it):
#   csx_klmq csx_array_bist csx
#   eigen_gemm_double14 eigen_gemm_cdouble_dynamic_square
#   eigen_gemm_double_dynamic_square eigen_gemm_float_dynamic_square
#   eigen_sparse
#   eigen_svd eigen_svd_cdouble_noavx512 eigen_svd_double2 eigen_svd_double
#   eigen_svd_fvectors
#   eigen_svd_jacobi eigen_svd_jacobi_cdouble eigen_svd_jacobi_double
#   eigen_svd_jacobi_fvectors
#   zstd19 zstd zstd1 zstd_aaa
#   zfuzz zlib9 zlib zlib1 zlib_aaa
#   eigen_svd_cdouble
# The Core Sweep tests (csx_*) keep the numeric ids of their own table
# (VELMORA_TEST_ID_ASSIGNED); every other test derives it (VELMORA_TEST_ID).
# The same order, for the registry check; an id listed as id=hex keeps that
# assigned numeric id.
set(VELMORA_TEST_ORDER
    csx_klmq=726611 csx_array_bist=055af9 csx=45c8be
    eigen_gemm_double14 eigen_gemm_cdouble_dynamic_square
    eigen_gemm_double_dynamic_square eigen_gemm_float_dynamic_square
    eigen_sparse
    eigen_svd eigen_svd_cdouble_noavx512 eigen_svd_double2 eigen_svd_double
    eigen_svd_fvectors
    eigen_svd_jacobi eigen_svd_jacobi_cdouble eigen_svd_jacobi_double
    eigen_svd_jacobi_fvectors
    zstd19 zstd zstd1 zstd_aaa
    zfuzz zlib9 zlib zlib1 zlib_aaa
    eigen_svd_cdouble
)

set(VELMORA_TEST_SOURCES
    cpu/csx/csx.cpp
    cpu/zstd/zstd.cpp
    cpu/zlib/zlib.cpp
)
list(TRANSFORM VELMORA_TEST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tests/)

# Test code without descriptors: linked into the programs with the tests and
# into the unit tests, which cannot take the registry objects.
set(VELMORA_TEST_SUPPORT_SOURCES
    cpu/csx/csx_driver.cpp
)
list(TRANSFORM VELMORA_TEST_SUPPORT_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tests/)

# The framework-inserted tests (smi_count, mce_check): ordinary objects of the
# framework, outside the registry section.
file(GLOB_RECURSE VELMORA_COMMON_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/common/*.cpp)

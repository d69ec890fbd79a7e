# The registry order of the built-in test ids, the one list of it: the
# default run list and -l follow it, and the registry check and the listing
# tests compare the built programs with it. An id written id=hex keeps that
# numeric id, assigned by its own table (the Core Sweep tests, through
# VELMORA_TEST_ID_ASSIGNED); every other test derives it (VELMORA_TEST_ID).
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

# The built-in test sources. The order of the objects on the link line is
# the order of the "tests" section, so they stand in the order above; a
# source defining several descriptors defines them in order.
set(VELMORA_TEST_SOURCES
    cpu/csx/csx.cpp
    cpu/eigen_gemm/double14.cpp
    cpu/eigen_gemm/gemm_cdouble_dynamic_square.cpp
    cpu/eigen_gemm/gemm_double_dynamic_square.cpp
    cpu/eigen_gemm/gemm_float_dynamic_square.cpp
    cpu/eigen_sparse/eigen_sparse.cpp
    cpu/eigen_svd/svd_float.cpp
    cpu/eigen_svd/svd_cdouble_noavx512.cpp
    cpu/eigen_svd/svd_double.cpp
    cpu/eigen_svd/svd_fvectors.cpp
    cpu/eigen_svd/jacobi_float.cpp
    cpu/eigen_svd/jacobi_cdouble.cpp
    cpu/eigen_svd/jacobi_double.cpp
    cpu/eigen_svd/jacobi_fvectors.cpp
    cpu/zstd/zstd.cpp
    cpu/zlib/zlib.cpp
)
list(TRANSFORM VELMORA_TEST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tests/)

# Built for AVX-512 in a unit whose symbols are made private to it (see
# cmake/private_object.cmake); its object is linked after all the others.
set(VELMORA_AVX512_TEST_SOURCE ${CMAKE_SOURCE_DIR}/tests/cpu/eigen_svd/svd_cdouble.cpp)
set(VELMORA_AVX512_TEST_DESCRIPTOR eigen_svd_cdouble_test)

# Test code without descriptors: linked into the programs with the tests and
# into the unit tests, which cannot take the registry objects.
set(VELMORA_TEST_SUPPORT_SOURCES
    cpu/csx/csx_driver.cpp
)
list(TRANSFORM VELMORA_TEST_SUPPORT_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tests/)

# The framework-inserted tests (smi_count, mce_check): ordinary objects of the
# framework, outside the registry section.
file(GLOB_RECURSE VELMORA_COMMON_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/common/*.cpp)

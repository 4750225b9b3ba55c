// CPU math dispatch: exported entry points that cpumInitialize fills with the portable
// kernels, the cpum* wrappers that call through them, and the float to fixed-point
// conversions.
#pragma once

#include "platform/export.h"
#include "platform/math_clang.h"
#include "platform/movedata_clang.h"

// These pointer types fix the signature a kernel must have to be stored in an entry. Several
// entries share one type, so the type alone doesn't tell which operation an entry performs.
typedef unsigned int* (*PFN_CPUM_MEMCOPY)(unsigned int*, const unsigned int*, unsigned int);
typedef int (*PFN_CPUM_MEMCOPYCMP)(unsigned int*, const unsigned int*, unsigned int);
// Unlike the copy types, both ranges are writable here, so a caller can't pass const data as
// either argument.
typedef int (*PFN_CPUM_MEMCMPXHG)(unsigned int*, unsigned int*, unsigned int);
typedef void* (*PFN_CPUM_MEMCOPYQDW)(void*, const void*, unsigned int);
typedef unsigned int* (*PFN_CPUM_MEMSET)(unsigned int*, unsigned int, unsigned int);
// The letters give the precision of the arguments in order, result first: F is T4x4_tag and D is
// T4x4_double_tag. FD therefore reads a double matrix and writes a float one.
typedef void (*PFN_CPUM_MATRIX_FF)(T4x4_tag*, const T4x4_tag*);
typedef void (*PFN_CPUM_MATRIX_FD)(T4x4_tag*, const T4x4_double_tag*);
typedef void (*PFN_CPUM_MATRIX_DD)(T4x4_double_tag*, const T4x4_double_tag*);
// Three letters stand for result, first operand and second operand; DFD takes a float and a double
// matrix and yields a double one. FDF and DDF have no type, so a double first operand with a float
// second one must be converted before the call.
typedef void (*PFN_CPUM_PRODUCT_FFF)(T4x4_tag*, const T4x4_tag*, const T4x4_tag*);
typedef void (*PFN_CPUM_PRODUCT_DDD)(T4x4_double_tag*, const T4x4_double_tag*,
                                     const T4x4_double_tag*);
typedef void (*PFN_CPUM_PRODUCT_FDD)(T4x4_tag*, const T4x4_double_tag*, const T4x4_double_tag*);
typedef void (*PFN_CPUM_PRODUCT_DFF)(T4x4_double_tag*, const T4x4_tag*, const T4x4_tag*);
typedef void (*PFN_CPUM_PRODUCT_DFD)(T4x4_double_tag*, const T4x4_tag*, const T4x4_double_tag*);
typedef void (*PFN_CPUM_PRODUCT_FFD)(T4x4_tag*, const T4x4_tag*, const T4x4_double_tag*);
// The matrix argument is a full T4x4_tag even for the entries named 3x3 and 4x3.
typedef void (*PFN_CPUM_V3BYMATRIX)(V3_tag*, const V3_tag*, const T4x4_tag*);
typedef void (*PFN_CPUM_V4BYMATRIX)(V4_tag*, const V4_tag*, const T4x4_tag*);
// Takes a single writable vector, so the input is overwritten; copy it first if the original is
// still needed.
typedef void (*PFN_CPUM_NORMALIZEV3)(V3_tag*);
typedef float (*PFN_CPUM_POW)(float, float);
typedef float (*PFN_CPUM_EXP)(float);

extern "C" {

// Dispatch entries: null until the first cpumInitialize. pfnMemSetDW is never filled.
KQG_EXPORT extern PFN_CPUM_MEMCOPY pfnMemCopyDW;
// Code that calls an entry directly gets no lazy setup and must make sure cpumInitialize has run.
// Only the wrappers declared further down check for null.
KQG_EXPORT extern PFN_CPUM_MEMCOPYCMP pfnMemCopyCmpDW;
KQG_EXPORT extern PFN_CPUM_MEMCMPXHG pfnMemCmpXhgDW;
// cpumInitialize stores one kernel in both this entry and the unaligned one. Callers should still
// choose by the alignment of their data, because the two pointers can be set apart.
KQG_EXPORT extern PFN_CPUM_MEMCOPYQDW pfnMemCopyQDW_align;
KQG_EXPORT extern PFN_CPUM_MEMCOPYQDW pfnMemCopyQDW_unaligned;
KQG_EXPORT extern PFN_CPUM_MEMSET pfnMemSetDW;
KQG_EXPORT extern PFN_CPUM_MATRIX_FF pfnMatrixCopyByCol_ff;
KQG_EXPORT extern PFN_CPUM_MATRIX_FF pfnMatrixCopyByCol_ff_align;
KQG_EXPORT extern PFN_CPUM_MATRIX_FD pfnMatrixCopyByCol_fd;
KQG_EXPORT extern PFN_CPUM_MATRIX_FD pfnMatrixCopyByCol_fd_align;
// The plain products have no wrapper; the wrappers for products call _align entries.
KQG_EXPORT extern PFN_CPUM_PRODUCT_FFF pfnMatrixProduct_fff;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DDD pfnMatrixProduct_ddd;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FDD pfnMatrixProduct_fdd;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DFF pfnMatrixProduct_dff;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DFD pfnMatrixProduct_dfd;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FFD pfnMatrixProduct_ffd;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FFF pfnMatrixProduct_fff_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DDD pfnMatrixProduct_ddd_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FDD pfnMatrixProduct_fdd_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DFF pfnMatrixProduct_dff_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DFD pfnMatrixProduct_dfd_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FFD pfnMatrixProduct_ffd_align;
// Has the same signatures as the Product entries above, so calling the wrong family compiles
// without a warning.
KQG_EXPORT extern PFN_CPUM_PRODUCT_FFF pfnMatrixProduct2Trans_fff;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DDD pfnMatrixProduct2Trans_ddd;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FDD pfnMatrixProduct2Trans_fdd;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DFF pfnMatrixProduct2Trans_dff;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DFD pfnMatrixProduct2Trans_dfd;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FFD pfnMatrixProduct2Trans_ffd;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FFF pfnMatrixProduct2Trans_fff_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DDD pfnMatrixProduct2Trans_ddd_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FDD pfnMatrixProduct2Trans_fdd_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DFF pfnMatrixProduct2Trans_dff_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_DFD pfnMatrixProduct2Trans_dfd_align;
KQG_EXPORT extern PFN_CPUM_PRODUCT_FFD pfnMatrixProduct2Trans_ffd_align;
// There is no inverse entry that takes a float matrix and writes a double one.
KQG_EXPORT extern PFN_CPUM_MATRIX_DD pfnMatrixInverse_dd;
KQG_EXPORT extern PFN_CPUM_MATRIX_FD pfnMatrixInverse_fd;
KQG_EXPORT extern PFN_CPUM_MATRIX_FF pfnMatrixInverse_ff;
KQG_EXPORT extern PFN_CPUM_MATRIX_DD pfnMatrixInverse_dd_align;
KQG_EXPORT extern PFN_CPUM_MATRIX_FD pfnMatrixInverse_fd_align;
KQG_EXPORT extern PFN_CPUM_MATRIX_FF pfnMatrixInverse_ff_align;
KQG_EXPORT extern PFN_CPUM_V3BYMATRIX pfnMatrixV3By3x3;
KQG_EXPORT extern PFN_CPUM_V3BYMATRIX pfnMatrixV3By4x3;
// Only the Trans form has a wrapper; this entry must be called directly, after cpumInitialize.
KQG_EXPORT extern PFN_CPUM_V4BYMATRIX pfnMatrixV4By4x4;
KQG_EXPORT extern PFN_CPUM_V4BYMATRIX pfnMatrixV4By4x4Trans;
KQG_EXPORT extern PFN_CPUM_NORMALIZEV3 pfnNormalizeV3;
KQG_EXPORT extern PFN_CPUM_POW pfnPow;
// Has no wrapper either, unlike pfnPow, so cpumInitialize must have run before the first call.
KQG_EXPORT extern PFN_CPUM_EXP pfnExp;

}  // extern "C"

// Points every entry (but pfnMemSetDW) at its portable kernel.
KQG_EXPORT void cpumInitialize(void);

// Wrappers: each calls its entry, filling the entries first when they are still null.
KQG_EXPORT int cpumMemCopyCmp(unsigned int* pDst, const unsigned int* pSrc, unsigned int count);
// The int returned is whatever the kernel returns, passed on unchanged, as with cpumMemCopyCmp.
KQG_EXPORT int cpumMemCmpXhg(unsigned int* pFirst, unsigned int* pSecond, unsigned int count);
// Calls pfnMemCopyQDW_unaligned; the aligned counterpart is reachable only through its entry.
KQG_EXPORT void* cpumMemCpyQDwUnaligned(void* pDst, const void* pSrc, unsigned int count);
// The wrappers ending in _align go through the _align entries, so callers must meet the alignment
// of whatever kernel is stored there.
KQG_EXPORT void cpumMatrixCopyByCol_ff_align(T4x4_tag* pDst, const T4x4_tag* pSrc);
KQG_EXPORT void cpumMatrixCopyByCol_fd_align(T4x4_tag* pDst, const T4x4_double_tag* pSrc);
KQG_EXPORT void cpumMatrixInverse_fd_align(T4x4_tag* pResult, const T4x4_double_tag* pSrc);
KQG_EXPORT void cpumMatrixInverse_dd_align(T4x4_double_tag* pResult, const T4x4_double_tag* pSrc);
KQG_EXPORT void cpumMatrixProduct_dfd_align(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                            const T4x4_double_tag* pB);
KQG_EXPORT void cpumMatrixProduct_dff_align(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                            const T4x4_tag* pB);
// The only wrapper for the Product2Trans family; the other precisions are called through their
// entries.
KQG_EXPORT void cpumMatrixProduct2Trans_ffd_align(T4x4_tag* pResult, const T4x4_tag* pA,
                                                  const T4x4_double_tag* pB);
KQG_EXPORT void cpumMatrixV3By3x3(V3_tag* pOut, const V3_tag* pV, const T4x4_tag* pM);
KQG_EXPORT void cpumMatrixV3By4x3(V3_tag* pOut, const V3_tag* pV, const T4x4_tag* pM);
KQG_EXPORT void cpumMatrixV4By4x4Trans(V4_tag* pOut, const V4_tag* pV, const T4x4_tag* pM);
KQG_EXPORT void cpumNormalizeV3(V3_tag* pV);
// Stores base raised to exponent through pResult.
KQG_EXPORT void cpumPow(float* pResult, float base, float exponent);

// Float to fixed point, rounded to nearest with ties to even; out-of-range values saturate.
// Signed 8.6: -8192 to 8191.
KQG_EXPORT int cpumFloatToFX8Dot6(float x);
// Unsigned 4.8: 0 to 4095; negative values give 0.
KQG_EXPORT unsigned int cpumFloatToFX4Dot8(float x);
// Signed n.m, n integer bits including the sign, m fraction bits; n >= 1 and n + m <= 25.
KQG_EXPORT int cpumFloatToFXnDotm(float x, unsigned int n, unsigned int m);

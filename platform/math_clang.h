// Portable CPU math kernels: 4x4 matrices (row-major, element [row][column] at index
// row * 4 + column), vectors, bit scans, power and exponential.
//
// Kernel names: the letters after the underscore give the element type of the result, of the
// first operand and of the second operand, f for float and d for double. Outputs must not
// overlap inputs.
#pragma once

#include "platform/export.h"

typedef struct T4x4_tag {
    float e[16];
} T4x4_tag;

typedef struct T4x4_double_tag {
    double e[16];
} T4x4_double_tag;

typedef struct V3_tag {
    float e[3];
} V3_tag;

typedef struct V4_tag {
    float e[4];
} V4_tag;

// Index of the lowest set bit; 0 for 0.
KQG_EXPORT unsigned int cpumBSF_clang(unsigned int value);
// Number of zero bits above the highest set bit; 0 for 0.
KQG_EXPORT unsigned int cpumBSR_clang(unsigned int value);

// Destination [r][c] = source [c][r].
KQG_EXPORT void cpumMatrixCopyByCol_ff_clang(T4x4_tag* pDst, const T4x4_tag* pSrc);
KQG_EXPORT void cpumMatrixCopyByCol_fd_clang(T4x4_tag* pDst, const T4x4_double_tag* pSrc);

// Result = A times B. Double arithmetic when either operand is double, else float.
KQG_EXPORT void cpumMatrixProduct_fff_clang(T4x4_tag* pResult, const T4x4_tag* pA,
                                            const T4x4_tag* pB);
KQG_EXPORT void cpumMatrixProduct_ddd_clang(T4x4_double_tag* pResult, const T4x4_double_tag* pA,
                                            const T4x4_double_tag* pB);
KQG_EXPORT void cpumMatrixProduct_fdd_clang(T4x4_tag* pResult, const T4x4_double_tag* pA,
                                            const T4x4_double_tag* pB);
KQG_EXPORT void cpumMatrixProduct_dff_clang(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                            const T4x4_tag* pB);
KQG_EXPORT void cpumMatrixProduct_dfd_clang(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                            const T4x4_double_tag* pB);
KQG_EXPORT void cpumMatrixProduct_ffd_clang(T4x4_tag* pResult, const T4x4_tag* pA,
                                            const T4x4_double_tag* pB);

// Result = the transpose of A times B, with the precision of the plain product.
KQG_EXPORT void cpumMatrixProduct2Trans_fff_clang(T4x4_tag* pResult, const T4x4_tag* pA,
                                                  const T4x4_tag* pB);
KQG_EXPORT void cpumMatrixProduct2Trans_ddd_clang(T4x4_double_tag* pResult,
                                                  const T4x4_double_tag* pA,
                                                  const T4x4_double_tag* pB);
KQG_EXPORT void cpumMatrixProduct2Trans_fdd_clang(T4x4_tag* pResult, const T4x4_double_tag* pA,
                                                  const T4x4_double_tag* pB);
KQG_EXPORT void cpumMatrixProduct2Trans_dff_clang(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                                  const T4x4_tag* pB);
KQG_EXPORT void cpumMatrixProduct2Trans_dfd_clang(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                                  const T4x4_double_tag* pB);
KQG_EXPORT void cpumMatrixProduct2Trans_ffd_clang(T4x4_tag* pResult, const T4x4_tag* pA,
                                                  const T4x4_double_tag* pB);

// Inverse by the adjugate; a matrix whose determinant is exactly zero gives the identity.
KQG_EXPORT void cpumMatrixInverse_dd_clang(T4x4_double_tag* pResult, const T4x4_double_tag* pSrc);
KQG_EXPORT void cpumMatrixInverse_fd_clang(T4x4_tag* pResult, const T4x4_double_tag* pSrc);
KQG_EXPORT void cpumMatrixInverse_ff_clang(T4x4_tag* pResult, const T4x4_tag* pSrc);

// Row vector times matrix: out[i] = sum of v[k] * M[k][i] (4x3: v as a point, w = 1).
KQG_EXPORT void cpumMatrixV3By3x3_clang(V3_tag* pOut, const V3_tag* pV, const T4x4_tag* pM);
KQG_EXPORT void cpumMatrixV3By4x3_clang(V3_tag* pOut, const V3_tag* pV, const T4x4_tag* pM);
KQG_EXPORT void cpumMatrixV4By4x4_clang(V4_tag* pOut, const V4_tag* pV, const T4x4_tag* pM);
// out[i] = sum of v[k] * M[i][k].
KQG_EXPORT void cpumMatrixV4By4x4Trans_clang(V4_tag* pOut, const V4_tag* pV, const T4x4_tag* pM);

// Scales v to unit length in place; the zero vector stays zero.
KQG_EXPORT void cpumNormalizeV3_clang(V3_tag* pV);

KQG_EXPORT float cpumPow_clang(float base, float exponent);
KQG_EXPORT float cpumExp_clang(float x);

// Portable memory kernels over 32-bit words and 16-byte units.
#pragma once

#include "platform/export.h"

// Copies `count` words; returns the destination advanced by `count` words.
KQG_EXPORT unsigned int* cpumMemCopy_clang(unsigned int* pDst, const unsigned int* pSrc,
                                           unsigned int count);
// Copies `count` 16-byte units; returns the destination advanced by `count` units.
KQG_EXPORT void* cpumMemCopyQDW_clang(void* pDst, const void* pSrc, unsigned int count);
// Stores each source word that differs from its destination word: 1 when any did, else 0.
KQG_EXPORT int cpumMemCopyCmp_clang(unsigned int* pDst, const unsigned int* pSrc,
                                    unsigned int count);
// Exchanges each pair of differing words: 1 when any pair differed, else 0.
KQG_EXPORT int cpumMemCmpXhg_clang(unsigned int* pFirst, unsigned int* pSecond,
                                   unsigned int count);
// Fills `count` words with `value`; returns the destination advanced by `count` words.
KQG_EXPORT unsigned int* cpumMemSet_clang(unsigned int* pDst, unsigned int value,
                                          unsigned int count);

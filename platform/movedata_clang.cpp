/*
 * Copies, compares, exchanges and fills arrays of words with plain loops and memcpy, keeping no
 * state. Counts are in units, not bytes, and a count of 0 changes nothing.
 */
#include "platform/movedata_clang.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr std::size_t kQdwBytes = 16;

}  // namespace

unsigned int* cpumMemCopy_clang(unsigned int* pDst, const unsigned int* pSrc, unsigned int count)
{
    std::memcpy(pDst, pSrc, std::size_t{count} * sizeof(unsigned int));
    return pDst + count;
}

void* cpumMemCopyQDW_clang(void* pDst, const void* pSrc, unsigned int count)
{
    // Widened before the multiplication: 0x10000000 units are 0x100000000 bytes, which would wrap
    // to 0 in 32 bits.
    std::size_t bytes = std::size_t{count} * kQdwBytes;
    std::memcpy(pDst, pSrc, bytes);
    return static_cast<unsigned char*>(pDst) + bytes;
}

int cpumMemCopyCmp_clang(unsigned int* pDst, const unsigned int* pSrc, unsigned int count)
{
    int differed = 0;
    for (unsigned int i = count; i-- > 0;) {
        // Equal words are not written, so memory that already matches stays untouched.
        if (pDst[i] != pSrc[i]) {
            pDst[i] = pSrc[i];
            differed = 1;
        }
    }
    return differed;
}

int cpumMemCmpXhg_clang(unsigned int* pFirst, unsigned int* pSecond, unsigned int count)
{
    int differed = 0;
    // Testing before the decrement ends the loop at index 0 without wrapping the unsigned counter.
    for (unsigned int i = count; i-- > 0;) {
        if (pFirst[i] != pSecond[i]) {
            unsigned int first = pFirst[i];
            pFirst[i] = pSecond[i];
            pSecond[i] = first;
            differed = 1;
        }
    }
    return differed;
}

unsigned int* cpumMemSet_clang(unsigned int* pDst, unsigned int value, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i) {
        pDst[i] = value;
    }
    return pDst + count;
}

/*
 * Routes CPU math and memory calls through a table of function pointers and converts floats to
 * fixed point. cpumInitialize stores the portable kernels in the table, and the wrappers reach
 * them through entry, which runs that initialization when it meets a null pointer. Plain and
 * _align entries get the same kernel but remain separate pointers. The fixed-point conversions
 * don't use the table: they settle NaN, saturation and tiny values first, then leave the rest to
 * roundScaled.
 */
#include "platform/cpum.h"

#include <bit>
#include <cmath>
#include <cstdint>

// The null initializers are constants, set before any code runs, so a wrapper called from another
// file's static constructor reliably sees null and fills the table.
PFN_CPUM_MEMCOPY pfnMemCopyDW = nullptr;
PFN_CPUM_MEMCOPYCMP pfnMemCopyCmpDW = nullptr;
PFN_CPUM_MEMCMPXHG pfnMemCmpXhgDW = nullptr;
PFN_CPUM_MEMCOPYQDW pfnMemCopyQDW_align = nullptr;
PFN_CPUM_MEMCOPYQDW pfnMemCopyQDW_unaligned = nullptr;
PFN_CPUM_MEMSET pfnMemSetDW = nullptr;
PFN_CPUM_MATRIX_FF pfnMatrixCopyByCol_ff = nullptr;
PFN_CPUM_MATRIX_FF pfnMatrixCopyByCol_ff_align = nullptr;
PFN_CPUM_MATRIX_FD pfnMatrixCopyByCol_fd = nullptr;
PFN_CPUM_MATRIX_FD pfnMatrixCopyByCol_fd_align = nullptr;
PFN_CPUM_PRODUCT_FFF pfnMatrixProduct_fff = nullptr;
PFN_CPUM_PRODUCT_DDD pfnMatrixProduct_ddd = nullptr;
PFN_CPUM_PRODUCT_FDD pfnMatrixProduct_fdd = nullptr;
PFN_CPUM_PRODUCT_DFF pfnMatrixProduct_dff = nullptr;
PFN_CPUM_PRODUCT_DFD pfnMatrixProduct_dfd = nullptr;
PFN_CPUM_PRODUCT_FFD pfnMatrixProduct_ffd = nullptr;
PFN_CPUM_PRODUCT_FFF pfnMatrixProduct_fff_align = nullptr;
PFN_CPUM_PRODUCT_DDD pfnMatrixProduct_ddd_align = nullptr;
PFN_CPUM_PRODUCT_FDD pfnMatrixProduct_fdd_align = nullptr;
PFN_CPUM_PRODUCT_DFF pfnMatrixProduct_dff_align = nullptr;
PFN_CPUM_PRODUCT_DFD pfnMatrixProduct_dfd_align = nullptr;
PFN_CPUM_PRODUCT_FFD pfnMatrixProduct_ffd_align = nullptr;
PFN_CPUM_PRODUCT_FFF pfnMatrixProduct2Trans_fff = nullptr;
PFN_CPUM_PRODUCT_DDD pfnMatrixProduct2Trans_ddd = nullptr;
PFN_CPUM_PRODUCT_FDD pfnMatrixProduct2Trans_fdd = nullptr;
PFN_CPUM_PRODUCT_DFF pfnMatrixProduct2Trans_dff = nullptr;
PFN_CPUM_PRODUCT_DFD pfnMatrixProduct2Trans_dfd = nullptr;
PFN_CPUM_PRODUCT_FFD pfnMatrixProduct2Trans_ffd = nullptr;
PFN_CPUM_PRODUCT_FFF pfnMatrixProduct2Trans_fff_align = nullptr;
PFN_CPUM_PRODUCT_DDD pfnMatrixProduct2Trans_ddd_align = nullptr;
PFN_CPUM_PRODUCT_FDD pfnMatrixProduct2Trans_fdd_align = nullptr;
PFN_CPUM_PRODUCT_DFF pfnMatrixProduct2Trans_dff_align = nullptr;
PFN_CPUM_PRODUCT_DFD pfnMatrixProduct2Trans_dfd_align = nullptr;
PFN_CPUM_PRODUCT_FFD pfnMatrixProduct2Trans_ffd_align = nullptr;
PFN_CPUM_MATRIX_DD pfnMatrixInverse_dd = nullptr;
PFN_CPUM_MATRIX_FD pfnMatrixInverse_fd = nullptr;
PFN_CPUM_MATRIX_FF pfnMatrixInverse_ff = nullptr;
PFN_CPUM_MATRIX_DD pfnMatrixInverse_dd_align = nullptr;
PFN_CPUM_MATRIX_FD pfnMatrixInverse_fd_align = nullptr;
PFN_CPUM_MATRIX_FF pfnMatrixInverse_ff_align = nullptr;
PFN_CPUM_V3BYMATRIX pfnMatrixV3By3x3 = nullptr;
PFN_CPUM_V3BYMATRIX pfnMatrixV3By4x3 = nullptr;
PFN_CPUM_V4BYMATRIX pfnMatrixV4By4x4 = nullptr;
PFN_CPUM_V4BYMATRIX pfnMatrixV4By4x4Trans = nullptr;
PFN_CPUM_NORMALIZEV3 pfnNormalizeV3 = nullptr;
PFN_CPUM_POW pfnPow = nullptr;
PFN_CPUM_EXP pfnExp = nullptr;

namespace {

void initMemoryEntries()
{
    pfnMemCopyDW = cpumMemCopy_clang;
    pfnMemCopyCmpDW = cpumMemCopyCmp_clang;
    pfnMemCmpXhgDW = cpumMemCmpXhg_clang;
    pfnMemCopyQDW_align = cpumMemCopyQDW_clang;
    pfnMemCopyQDW_unaligned = cpumMemCopyQDW_clang;
}

// The compiler catches a kernel with the wrong precision suffix, because the signatures differ. It
// can't catch a Product kernel stored in a Product2Trans entry, since both share one pointer type.
void initProductEntries()
{
    pfnMatrixProduct_fff = pfnMatrixProduct_fff_align = cpumMatrixProduct_fff_clang;
    pfnMatrixProduct_ddd = pfnMatrixProduct_ddd_align = cpumMatrixProduct_ddd_clang;
    pfnMatrixProduct_fdd = pfnMatrixProduct_fdd_align = cpumMatrixProduct_fdd_clang;
    pfnMatrixProduct_dff = pfnMatrixProduct_dff_align = cpumMatrixProduct_dff_clang;
    pfnMatrixProduct_dfd = pfnMatrixProduct_dfd_align = cpumMatrixProduct_dfd_clang;
    pfnMatrixProduct_ffd = pfnMatrixProduct_ffd_align = cpumMatrixProduct_ffd_clang;
    pfnMatrixProduct2Trans_fff = pfnMatrixProduct2Trans_fff_align = cpumMatrixProduct2Trans_fff_clang;
    pfnMatrixProduct2Trans_ddd = pfnMatrixProduct2Trans_ddd_align = cpumMatrixProduct2Trans_ddd_clang;
    pfnMatrixProduct2Trans_fdd = pfnMatrixProduct2Trans_fdd_align = cpumMatrixProduct2Trans_fdd_clang;
    pfnMatrixProduct2Trans_dff = pfnMatrixProduct2Trans_dff_align = cpumMatrixProduct2Trans_dff_clang;
    pfnMatrixProduct2Trans_dfd = pfnMatrixProduct2Trans_dfd_align = cpumMatrixProduct2Trans_dfd_clang;
    pfnMatrixProduct2Trans_ffd = pfnMatrixProduct2Trans_ffd_align = cpumMatrixProduct2Trans_ffd_clang;
}

void initMatrixEntries()
{
    pfnMatrixCopyByCol_ff = pfnMatrixCopyByCol_ff_align = cpumMatrixCopyByCol_ff_clang;
    pfnMatrixCopyByCol_fd = pfnMatrixCopyByCol_fd_align = cpumMatrixCopyByCol_fd_clang;
    pfnMatrixInverse_dd = pfnMatrixInverse_dd_align = cpumMatrixInverse_dd_clang;
    pfnMatrixInverse_fd = pfnMatrixInverse_fd_align = cpumMatrixInverse_fd_clang;
    pfnMatrixInverse_ff = pfnMatrixInverse_ff_align = cpumMatrixInverse_ff_clang;
    // The 3x3 and 4x3 entries have the same type, as do V4By4x4 and its Trans form, so a swap in
    // these lines would still compile.
    pfnMatrixV3By3x3 = cpumMatrixV3By3x3_clang;
    pfnMatrixV3By4x3 = cpumMatrixV3By4x3_clang;
    pfnMatrixV4By4x4 = cpumMatrixV4By4x4_clang;
    pfnMatrixV4By4x4Trans = cpumMatrixV4By4x4Trans_clang;
    pfnNormalizeV3 = cpumNormalizeV3_clang;
    pfnPow = cpumPow_clang;
    pfnExp = cpumExp_clang;
}

// A wrapper reached before any server was created still finds its kernel.
template <class Pfn>
Pfn entry(const Pfn& pfn)
{
    // The parameter is a reference to the table entry itself, so the return below reads the
    // pointer that cpumInitialize has just stored. Passed by value, it would still be null.
    if (pfn == nullptr) {
        cpumInitialize();
    }
    return pfn;
}

// x times 2^m rounded to nearest, ties to even, taken from the 24-bit significand so that
// the result does not depend on the floating-point rounding mode. x is a normal number
// with 2^-(m+1) <= |x| and |x| * 2^m < 2^24.
int roundScaled(float x, unsigned int m)
{
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127;
    // A normal float doesn't store its leading one; setting bit 23 restores it and gives the full
    // 24-bit significand.
    std::uint32_t significand = (bits & 0x7fffffu) | 0x800000u;
    // The float equals significand * 2^(exponent - 23), so scaling by 2^m leaves a right shift of
    // 23 - exponent - m. For 1.5 with m = 6 the shift is 17, and 0xC00000 >> 17 is 96, which is
    // 1.5 * 64. The preconditions keep the shift between 0 and 24.
    int shift = 23 - exponent - static_cast<int>(m);
    std::uint32_t magnitude;
    // A shift of 0 has no discarded bits and needs its own branch, because the half below would
    // otherwise shift by -1, which is undefined.
    if (shift <= 0) {
        magnitude = significand << -shift;
    } else {
        magnitude = significand >> shift;
        std::uint32_t remainder = significand & ((1u << shift) - 1u);
        std::uint32_t half = 1u << (shift - 1);
        // The discarded bits decide the rounding, and an exact half goes to the even neighbour.
        // With m = 6, 1.5/64 gives magnitude 1 with a tie and becomes 2, while 2.5/64 gives 2 with
        // a tie and stays 2.
        if (remainder > half || (remainder == half && (magnitude & 1u) != 0)) {
            ++magnitude;
        }
    }
    int value = static_cast<int>(magnitude);
    // The sign is applied after rounding, so x and -x give results of equal size.
    return (bits >> 31) != 0 ? -value : value;
}

}  // namespace

// Calling this again is harmless to the table's defaults but overwrites any other kernel that was
// stored in the entries since.
void cpumInitialize(void)
{
    initMemoryEntries();
    initProductEntries();
    initMatrixEntries();
}

int cpumMemCopyCmp(unsigned int* pDst, const unsigned int* pSrc, unsigned int count)
{
    return entry(pfnMemCopyCmpDW)(pDst, pSrc, count);
}

int cpumMemCmpXhg(unsigned int* pFirst, unsigned int* pSecond, unsigned int count)
{
    return entry(pfnMemCmpXhgDW)(pFirst, pSecond, count);
}

void* cpumMemCpyQDwUnaligned(void* pDst, const void* pSrc, unsigned int count)
{
    return entry(pfnMemCopyQDW_unaligned)(pDst, pSrc, count);
}

// Goes through the _align entry, so replacing only the plain entry has no effect on this wrapper.
void cpumMatrixCopyByCol_ff_align(T4x4_tag* pDst, const T4x4_tag* pSrc)
{
    entry(pfnMatrixCopyByCol_ff_align)(pDst, pSrc);
}

void cpumMatrixCopyByCol_fd_align(T4x4_tag* pDst, const T4x4_double_tag* pSrc)
{
    entry(pfnMatrixCopyByCol_fd_align)(pDst, pSrc);
}

void cpumMatrixInverse_fd_align(T4x4_tag* pResult, const T4x4_double_tag* pSrc)
{
    entry(pfnMatrixInverse_fd_align)(pResult, pSrc);
}

void cpumMatrixInverse_dd_align(T4x4_double_tag* pResult, const T4x4_double_tag* pSrc)
{
    entry(pfnMatrixInverse_dd_align)(pResult, pSrc);
}

void cpumMatrixProduct_dfd_align(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                 const T4x4_double_tag* pB)
{
    entry(pfnMatrixProduct_dfd_align)(pResult, pA, pB);
}

void cpumMatrixProduct_dff_align(T4x4_double_tag* pResult, const T4x4_tag* pA, const T4x4_tag* pB)
{
    entry(pfnMatrixProduct_dff_align)(pResult, pA, pB);
}

void cpumMatrixProduct2Trans_ffd_align(T4x4_tag* pResult, const T4x4_tag* pA,
                                       const T4x4_double_tag* pB)
{
    entry(pfnMatrixProduct2Trans_ffd_align)(pResult, pA, pB);
}

void cpumMatrixV3By3x3(V3_tag* pOut, const V3_tag* pV, const T4x4_tag* pM)
{
    entry(pfnMatrixV3By3x3)(pOut, pV, pM);
}

void cpumMatrixV3By4x3(V3_tag* pOut, const V3_tag* pV, const T4x4_tag* pM)
{
    entry(pfnMatrixV3By4x3)(pOut, pV, pM);
}

void cpumMatrixV4By4x4Trans(V4_tag* pOut, const V4_tag* pV, const T4x4_tag* pM)
{
    entry(pfnMatrixV4By4x4Trans)(pOut, pV, pM);
}

void cpumNormalizeV3(V3_tag* pV)
{
    entry(pfnNormalizeV3)(pV);
}

void cpumPow(float* pResult, float base, float exponent)
{
    *pResult = entry(pfnPow)(base, exponent);
}

// The 8 integer bits include the sign, so one step is 1/64 and 1.0 becomes 64.
int cpumFloatToFX8Dot6(float x)
{
    return cpumFloatToFXnDotm(x, 8, 6);
}

unsigned int cpumFloatToFX4Dot8(float x)
{
    constexpr unsigned int kFraction = 8;
    constexpr unsigned int kLargest = 4095;
    // Testing the sign bit instead of x < 0 also catches negative zero, which roundScaled couldn't
    // handle.
    if (std::isnan(x) || std::signbit(x)) {
        return 0;
    }
    // The limit is 4095/256 = 15.99609375; infinity ends here too.
    if (x >= std::ldexp(float(kLargest), -int(kFraction))) {
        return kLargest;
    }
    // Less than half a step (2^-9) rounds to 0. Returning here also keeps zero and denormals away
    // from roundScaled, which assumes a leading one.
    if (x < std::ldexp(1.0f, -int(kFraction) - 1)) {
        return 0;
    }
    return static_cast<unsigned int>(roundScaled(x, kFraction));
}

int cpumFloatToFXnDotm(float x, unsigned int n, unsigned int m)
{
    // One of the n bits is the sign, leaving n - 1 for the magnitude.
    const int intBits = static_cast<int>(n) - 1;
    const int fraction = static_cast<int>(m);
    // NaN has to go first: it fails every comparison below and would reach roundScaled.
    if (std::isnan(x)) {
        return 0;
    }
    // The largest value is one step below 2^(n-1); for 8.6 that is 128 - 1/64 = 127.984375,
    // returned as 8191. Double holds this difference exactly.
    if (x >= std::ldexp(1.0, intBits) - std::ldexp(1.0, -fraction)) {
        return static_cast<int>((1u << (n + m - 1)) - 1u);
    }
    // The negative side reaches one step further: for 8.6, -128 and below give -8192.
    if (x <= -std::ldexp(1.0, intBits)) {
        return -static_cast<int>(1u << (n + m - 1));
    }
    if (std::fabs(x) < std::ldexp(1.0f, -fraction - 1)) {
        return 0;
    }
    // What is left satisfies |x| * 2^m < 2^(n+m-1), and n + m <= 25 keeps that within the 2^24
    // limit of roundScaled.
    return roundScaled(x, m);
}

/*
 * Converts values into chip bit patterns and hands out pieces of GPU memory. The float conversions
 * work on raw bits and serve the border-colour encoder, which builds one unit per format and
 * repeats it through that format's slot. Block pools track use in a bitmap that just gains bits
 * until stmCheckandWrapBlockPool_exc clears it and marks the latest run of each class again; a
 * class must be registered before it can ask for blocks. Rename buffers step through equal entries
 * and get fresh memory by a discarding lock once they run out.
 */
#include "core/stm_utility_exc.h"

#include <bit>
#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "core/hwm_sync_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"

// In each row the four masks are disjoint and together cover all 32 bits, the last one taking the
// top two; keep that when changing a row. Bit 1 of the row number decides whether the second mask
// is non-zero, bit 2 the third: row 11 is 0x000fffff, 0x3ff00000, 0, 0xc0000000.
const uint32_t g_FcTable[STM_FFC_CONFIG_COUNT][4] = {
    {0x3fffffff, 0, 0, 0xc0000000},          {0x3fffffff, 0, 0, 0xc0000000},
    {0x00000003, 0x3ffffffc, 0, 0xc0000000}, {0x00007fff, 0x3fff8000, 0, 0xc0000000},
    {0x00000003, 0, 0x3ffffffc, 0xc0000000}, {0x00ffffff, 0, 0x3f000000, 0xc0000000},
    {0x00000003, 0x01fffffc, 0x3e000000, 0xc0000000},
    {0x00003fff, 0x07ffc000, 0x38000000, 0xc0000000},
    {0x3fffffff, 0, 0, 0xc0000000},          {0x3fffffff, 0, 0, 0xc0000000},
    {0x00000003, 0x3ffffffc, 0, 0xc0000000}, {0x000fffff, 0x3ff00000, 0, 0xc0000000},
    {0x00000003, 0, 0x3ffffffc, 0xc0000000}, {0x00ffffff, 0, 0x3f000000, 0xc0000000},
    {0x00000003, 0x001ffffc, 0x3fe00000, 0xc0000000},
    {0x0003ffff, 0x03fc0000, 0x3c000000, 0xc0000000},
};

namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);

// ---------------------------------------------------------------------------------------
// Float fields

struct FloatBits {
    uint32_t sign;
    uint32_t exponent;
    uint32_t mantissa;
};

constexpr uint32_t kExponentMax = 255;
constexpr uint32_t kExponentOne = 127;
constexpr uint32_t kImplicitOne = 0x800000;
constexpr uint32_t kOneFloat = 0x3f800000;

FloatBits fields(uint32_t bits)
{
    return {bits >> 31, (bits >> 23) & 0xff, bits & 0x7fffff};
}

bool isNaN(const FloatBits &f)
{
    return f.exponent == kExponentMax && f.mantissa != 0;
}

// The 64-bit one makes width 32 valid, where a 32-bit shift would be undefined.
uint64_t lowMask(uint32_t width)
{
    return (uint64_t{1} << width) - 1;
}

// The largest encodings of a normalised value of magnitude 1 or more. With the
// eight-bit shift the value is a (c - 8)-bit integer with eight fraction bits.
uint32_t saturatedNorm(uint32_t width, uint32_t c, bool isUnsigned, bool negative, bool shift8)
{
    // Signed width 8 has c = 7: positive gives 0x7f, negative (1 << 7) | 1 = 0x81, which is -127,
    // so the range is symmetric. With the shift at width 16 they are 0x7f00 and 0x8100.
    const uint64_t one = 1;
    if (isUnsigned)
        return static_cast<uint32_t>(shift8 ? lowMask(width - 8) << 8 : lowMask(width));
    if (!negative)
        return static_cast<uint32_t>(shift8 ? lowMask(c - 8) << 8 : lowMask(c));
    // The most negative value plus one.
    return static_cast<uint32_t>(shift8 ? ((one << (c - 8)) | 1) << 8 : (one << c) | 1);
}

// ---------------------------------------------------------------------------------------
// Border colour

// Normalised formats: one value per channel of `bytes` bytes.
struct NormFormat {
    BCF_INDEX_EXC format;
    uint32_t width;
    bool isUnsigned;
    bool shift8;
    uint32_t bytes;
};

// The last column is storage per channel, not precision: 24-bit values take four bytes, and as
// negative ones are masked to 24 bits, their top byte is zero.
constexpr NormFormat kNormFormats[] = {
    {3, 8, true, false, 1},   {5, 16, true, false, 2},  {6, 24, true, false, 4},
    {7, 16, true, true, 2},   {8, 8, false, false, 1},  {10, 16, false, false, 2},
    {11, 24, false, false, 4}, {12, 16, false, true, 2},
};

constexpr BCF_INDEX_EXC kUnsignedInt32 = 1;
constexpr BCF_INDEX_EXC kSignedInt32 = 2;
constexpr BCF_INDEX_EXC kUnorm1010102 = 4;
constexpr BCF_INDEX_EXC kSnorm1010102 = 9;
constexpr BCF_INDEX_EXC kHalf = 13;
constexpr BCF_INDEX_EXC kFloat = 14;
constexpr BCF_INDEX_EXC kHalfClamped = 15;
constexpr BCF_INDEX_EXC kUyva = 16;

constexpr uint16_t kHalfOne = 0x3c00;
constexpr uint8_t kOpaqueByte = 255;

float asFloat(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

uint32_t norm(uint32_t bits, uint32_t width, bool isUnsigned, bool shift8 = false)
{
    return f32_2_norm(bits, width, isUnsigned, 1, shift8);
}

// Writes the four values of `bytes` bytes each, little-endian: the unit's size.
uint32_t putValues(uint8_t *unit, const uint32_t (&values)[4], uint32_t bytes)
{
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t b = 0; b < bytes; ++b)
            unit[i * bytes + b] = static_cast<uint8_t>(values[i] >> (8 * b));
    return 4 * bytes;
}

uint32_t putHalves(uint8_t *unit, const uint32_t (&c)[4], bool clamped)
{
    uint32_t halves[4];
    for (uint32_t i = 0; i < 4; ++i) {
        // In the clamped form, testing for "not >= 0" also catches NaN, which a test for "< 0"
        // would let through to the conversion.
        const float x = asFloat(c[i]);
        if (!clamped)
            halves[i] = f32_2_f16(c[i]);
        else if (!(x >= 0.0f))  // negative or NaN
            halves[i] = 0;
        else
            halves[i] = x > 1.0f ? kHalfOne : f32_2_f16(c[i]);
    }
    return putValues(unit, halves, 2);
}

// Red, green and blue in 10 bits each, alpha in 2.
uint32_t put1010102(uint8_t *unit, const uint32_t (&c)[4], bool isUnsigned)
{
    // Opaque white is 0xffffffff unsigned. Signed, each colour is 0x1ff and alpha is 1, giving
    // 0x5ff7fdff.
    const uint32_t word = (norm(c[0], 10, isUnsigned) & 0x3ff) |
                          (norm(c[1], 10, isUnsigned) & 0x3ff) << 10 |
                          (norm(c[2], 10, isUnsigned) & 0x3ff) << 20 |
                          (norm(c[3], 2, isUnsigned) & 0x3) << 30;
    std::memcpy(unit, &word, sizeof(word));
    return sizeof(word);
}

// Bytes U, Y, V, 255 of the studio-range conversion of the colour; products in single
// precision summed left to right.
uint32_t putUyva(uint8_t *unit, const uint32_t (&c)[4])
{
    // Alpha is not read. Black gives u = v = 0.5 and y = 0.0625, so the bytes are 128, 16, 128,
    // 255.
    const float r = asFloat(c[0]), g = asFloat(c[1]), b = asFloat(c[2]);
    float u = -0.147644f * r;
    u += -0.289856f * g;
    u += 0.4375f * b;
    u += 0.5f;
    float y = 0.255785f * r;
    y += 0.50216f * g;
    y += 0.097523f * b;
    y += 0.0625f;
    float v = 0.4375f * r;
    v += -0.366352f * g;
    v += -0.071148f * b;
    v += 0.5f;
    unit[0] = static_cast<uint8_t>(norm(std::bit_cast<uint32_t>(u), 8, true));
    unit[1] = static_cast<uint8_t>(norm(std::bit_cast<uint32_t>(y), 8, true));
    unit[2] = static_cast<uint8_t>(norm(std::bit_cast<uint32_t>(v), 8, true));
    unit[3] = kOpaqueByte;
    return 4;
}

// The encoded colour of one format: the size of its repeated unit, 0 for no format.
uint32_t encodeUnit(uint8_t (&unit)[16], const uint32_t (&c)[4], BCF_INDEX_EXC format)
{
    // Formats 1-16 each have an encoding, in the table or in the switch. A new format needs one
    // too, because the caller steps through its slot by the returned size and 0 would not move it
    // on.
    for (const NormFormat &n : kNormFormats) {
        if (n.format != format)
            continue;
        uint32_t values[4];
        for (uint32_t i = 0; i < 4; ++i)
            values[i] = norm(c[i], n.width, n.isUnsigned, n.shift8);
        return putValues(unit, values, n.bytes);
    }
    switch (format) {
    case kUnsignedInt32:
    case kSignedInt32: {
        uint32_t values[4];
        for (uint32_t i = 0; i < 4; ++i)
            values[i] = f32_2_int(c[i], 32, format == kUnsignedInt32);
        return putValues(unit, values, 4);
    }
    case kUnorm1010102:
    case kSnorm1010102:
        return put1010102(unit, c, format == kUnorm1010102);
    case kHalf:
    case kHalfClamped:
        return putHalves(unit, c, format == kHalfClamped);
    case kFloat:
        return putValues(unit, c, 4);
    case kUyva:
        return putUyva(unit, c);
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------
// FFC

constexpr uint32_t kFfcCacheMask = 14;

// ---------------------------------------------------------------------------------------
// Block pools

constexpr uint8_t kPoolRequestFlags = 3;
constexpr MM_DRIVERID_EXC kPoolDriverId = 7;
constexpr uint32_t kPoolLockFlags = 0x30;
constexpr uint8_t kFullByte = 0xff;
constexpr uint32_t kGroupBytes = 8;

bool blockPoolsOn(const DUZ2Server_exc *pServer)
{
    return pServer->options.KQGDW_BLOCKPOOL != 0;
}

void buildByteTables(STM_BLOCKPOOLS_EXC &pools)
{
    // For v = 0x17 the lowest clear bit is 3. Pairs count only at even positions, so that a run of
    // two starts on an even block: 0x11 gives 2, while 0x55 has clear bits but no clear pair.
    for (uint32_t v = 0; v < 256; ++v) {
        pools.firstClearBit[v] = v == kFullByte ? STM_NO_CLEAR_RUN
                                                : static_cast<uint8_t>(std::countr_one(v));
        pools.firstClearPair[v] = STM_NO_CLEAR_RUN;
        for (uint32_t bit = 0; bit < 8; bit += 2)
            if (((v >> bit) & 3) == 0) {
                pools.firstClearPair[v] = static_cast<uint8_t>(bit);
                break;
            }
    }
}

// Where a run was found: its first usage byte and the bits it takes there; a run of 16
// blocks takes its byte and the next.
struct Run {
    uint32_t byte = STM_BLOCK_NONE;
    uint32_t bit = 0;
    uint32_t mask = 0;
};

// Runs of 1 to 16 blocks are aligned to their own size. Starting at the search byte misses
// nothing, since the bytes before it are full. If no run fits, byte stays STM_BLOCK_NONE.
Run findRun(const STM_BLOCKPOOLS_EXC &tables, const STM_BLOCKPOOL_EXC &pool, uint32_t size)
{
    const uint8_t *u = pool.pUsage;
    const uint32_t k = pool.searchByte, end = pool.usageLength;
    Run run;
    switch (size) {
    case 1:
        // Single blocks need no loop: advanceSearch keeps the search byte on one that isn't full,
        // so none is left only when it has reached the end.
        if (k < end && tables.firstClearBit[u[k]] != STM_NO_CLEAR_RUN)
            run = {k, tables.firstClearBit[u[k]], 1};
        break;
    case 2:
        for (uint32_t j = k; j < end && run.byte == STM_BLOCK_NONE; ++j)
            if (tables.firstClearPair[u[j]] != STM_NO_CLEAR_RUN)
                run = {j, tables.firstClearPair[u[j]], 3};
        break;
    case 4:
        for (uint32_t j = k; j < end && run.byte == STM_BLOCK_NONE; ++j) {
            if ((u[j] & 0x0f) == 0)
                run = {j, 0, 0xf};
            else if ((u[j] & 0xf0) == 0)
                run = {j, 4, 0xf};
        }
        break;
    case 8:
        for (uint32_t j = k; j < end && run.byte == STM_BLOCK_NONE; ++j)
            if (u[j] == 0)
                run = {j, 0, kFullByte};
        break;
    case 16:
        // The even start keeps the run on a multiple of 16 blocks. An odd search byte has a full
        // byte below it, so the pair it rounds down to fails and the search moves on.
        for (uint32_t j = k & ~1u; j + 1 < end && run.byte == STM_BLOCK_NONE; j += 2)
            if (u[j] == 0 && u[j + 1] == 0)
                run = {j, 0, kFullByte};
        break;
    default:
        // Takes no usage bits.
        run = {k, 0, 0};
        break;
    }
    return run;
}

bool fullGroup(const uint8_t *bytes)
{
    for (uint32_t i = 0; i < kGroupBytes; ++i)
        if (bytes[i] != kFullByte)
            return false;
    return true;
}

// Moves the search byte past full bytes once its own byte is full.
void advanceSearch(STM_BLOCKPOOL_EXC &pool)
{
    const uint8_t *u = pool.pUsage;
    uint32_t k = pool.searchByte;
    if (k >= pool.usageLength || u[k] != kFullByte)
        return;
    // Going back to a group start lets whole groups of eight be tested; the bytes passed again are
    // already full. With bytes 0-9 full and the search byte at 2, k goes to 0, then 8, then 10.
    k &= ~(kGroupBytes - 1);
    while (k + kGroupBytes <= pool.usageLength && fullGroup(u + k))
        k += kGroupBytes;
    while (k < pool.usageLength && u[k] == kFullByte)
        ++k;
    pool.searchByte = k;
}

// Sets the usage bits of `count` blocks from `first`, within the pool.
void markBlocks(STM_BLOCKPOOL_EXC &pool, uint32_t first, uint32_t count)
{
    // The 64-bit counter keeps first + count from wrapping, and the totalBlocks test keeps the
    // marks inside the bitmap.
    for (uint64_t b = first; b < uint64_t{first} + count && b < pool.totalBlocks; ++b)
        pool.pUsage[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
}

// ---------------------------------------------------------------------------------------
// Rename buffers

constexpr uint8_t kRenameRequestFlags = 3;
constexpr uint32_t kRenameLockFlags = 0x2 | MM_LOCK_DISCARD;

// A discarding lock gives the allocation fresh memory; the buffer stays mapped only when
// it is kept mapped.
int renameBuffer(DUZ2Server_exc *pServer, STM_RENAME_BUFFER_EXC *pBuffer)
{
    int status = 0;
    // Unmaps and clears pCpu before the new lock, so a failed lock leaves the buffer marked as
    // unmapped instead of pointing at old memory.
    if (pBuffer->keepMapped && pBuffer->pCpu) {
        status = mmiUnlockAllocation_exc(pServer, &pBuffer->allocation);
        if (status != 0)
            return status;
        pBuffer->pCpu = nullptr;
    }
    void *cpu = nullptr;
    status = mmiLockAllocation_exc(pServer, &pBuffer->allocation, kRenameLockFlags, &cpu);
    if (status != 0)
        return status;
    // A buffer that isn't kept mapped is locked just for the discard and unlocked at once.
    if (pBuffer->keepMapped) {
        pBuffer->pCpu = static_cast<uint8_t *>(cpu);
        return status;
    }
    return mmiUnlockAllocation_exc(pServer, &pBuffer->allocation);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Value conversions

uint32_t f32_2_norm(uint32_t bits, uint32_t width, uint32_t isUnsigned, uint32_t round,
                    uint32_t eightBitShift)
{
    if (width < 1 || width > 32)
        return 0;
    const FloatBits f = fields(bits);
    const bool negative = f.sign != 0;
    if (isNaN(f) || (isUnsigned && negative))
        return 0;
    // c is the number of magnitude bits; a signed width gives one bit to the sign.
    const uint32_t c = isUnsigned ? width : width - 1;
    // The shift needs a value of at least eight bits.
    const bool shift8 = eightBitShift && c >= 8;
    // Magnitudes of 1 or more saturate, infinity included. Below this line |x| < 1, which makes
    // the final shift at least 4.
    if (f.exponent >= kExponentOne)
        return saturatedNorm(width, c, isUnsigned, negative, shift8);
    // Here |x| * 2^c is below one half, so the result is 0. This also removes zeros and denormals,
    // which have no implicit one, and limits the final shift to 36 bits.
    if (c + f.exponent <= 125)
        return 0;
    // |x| * (2^c - 1), or |x| * (2^c - 2^8) with the shift, in fixed point: the float's
    // significand M carries 23 fraction bits and |x| = M * 2^(e - 150).
    const uint64_t m = f.mantissa | kImplicitOne;
    // The product is held with 130 - e fraction bits. For 0.5 at unsigned width 8, e is 126: 2048
    // - 8 = 2040, plus 8 for rounding is 2048, and >> 4 gives 128.
    uint64_t a = c <= 20 ? m >> (20 - c) : m << (c - 20);
    a -= shift8 ? m >> 12 : m >> 20;
    if (round)
        a += uint64_t{1} << (129 - f.exponent);
    a >>= 130 - f.exponent;
    // The sign is applied after rounding, so halves round away from zero. At width 8, -0.5 gives
    // 64 and then 0xc0.
    if (negative)
        a = (0 - a) & lowMask(width);
    return static_cast<uint32_t>(a);
}

uint32_t f32_2_int(uint32_t bits, uint32_t width, uint32_t isUnsigned)
{
    if (width < 1 || width > 32 || isNaN(fields(bits)))
        return 0;
    const float x = asFloat(bits);
    if (isUnsigned) {
        // The limit is compared as a float. At width 32 it rounds up to 2^32, so a float below it
        // still fits the 64-bit conversion, and one at or above it returns 0xffffffff.
        const uint64_t max = lowMask(width);
        if (x <= 0.0f)
            return 0;
        if (x >= static_cast<float>(max))
            return static_cast<uint32_t>(max);
        return static_cast<uint32_t>(static_cast<uint64_t>(x) & max);
    }
    const int64_t h = int64_t{1} << (width - 1);
    // A signed byte is given as the 16-bit pattern of its value.
    const uint64_t mask = lowMask(width == 8 ? 16 : width);
    // Clamping comes before the cast because converting an out-of-range float to an integer is
    // undefined. The cast drops the fraction: -1.5 at width 16 gives 0xffff. At width 8, -200
    // clamps to -128, returned as 0xff80.
    if (x <= -static_cast<float>(h))
        return static_cast<uint32_t>(static_cast<uint64_t>(-h) & mask);
    if (x >= static_cast<float>(h - 1))
        return static_cast<uint32_t>(h - 1);
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(x)) & mask);
}

uint16_t f32_2_f16(uint32_t bits)
{
    // Clear colours convert every channel: the fields are taken in place.
    const uint32_t exponent = (bits >> 23) & 0xff;
    const uint32_t sign = (bits >> 16) & 0x8000;
    // Zeros, denormals and magnitudes below 2^-15 lose their sign as well.
    if (exponent < 112)
        return 0;
    // Rebiases the exponent from 127 to 15 and cuts the mantissa to ten bits without rounding.
    // -2.5 is 0xc0200000: sign 0x8000, exponent 16 << 10 = 0x4000 and mantissa 0x100 make 0xc100.
    if (exponent <= 142)
        return static_cast<uint16_t>(sign | (exponent - 112) << 10 | (bits & 0x7fffff) >> 13);
    // NaN stays NaN with a fixed payload; infinities and values too large for a half become
    // infinity.
    if (exponent == kExponentMax && (bits & 0x7fffff))
        return static_cast<uint16_t>(sign | 0x7c01);
    return static_cast<uint16_t>(sign | 0x7c00);
}

// ---------------------------------------------------------------------------------------
// Border colour

void stmPreProcessBCState_exc(STM_BORDERCOLOR_STATEKEY_EXC *pKey)
{
    // Opaque overrides a given format. It is resolved into the colour here because generation for
    // all formats ignores the swizzle, so this has to run before stmGenerateBCSharp_exc.
    if (pKey->swizzle == BC_MODIFIER_OPAQUE_EXC) {
        pKey->color[3] = kOneFloat;
        pKey->format = BCF_ALL_EXC;
        pKey->swizzle = 0;
    } else if (pKey->format != BCF_ALL_EXC) {
        // Generation reads just the two low bits of each byte, so clearing the rest makes equal
        // selections compare equal.
        pKey->swizzle &= 0x03030303;
    } else {
        pKey->swizzle = 0;
    }
}

void stmGenerateBCSharp_exc(uint8_t *pOutput, const STM_BORDERCOLOR_STATEKEY_EXC *pKey)
{
    // A single format fills its own slot and leaves the rest of the output as it was.
    if (pKey->format != BCF_ALL_EXC) {
        stmGenerateBCSharpForGivenFormat_exc(pOutput, pKey->color, pKey->format, pKey->swizzle);
        return;
    }
    for (BCF_INDEX_EXC format = 1; format <= BCF_COUNT_EXC; ++format)
        stmGenerateBCSharpForGivenFormat_exc(pOutput, pKey->color, format,
                                             BC_MODIFIER_IDENTITY_EXC);
}

void stmGenerateBCSharpForGivenFormat_exc(uint8_t *pOutput, const uint32_t *pColor,
                                          BCF_INDEX_EXC format, BC_MODIFIER_EXC swizzle)
{
    if (format < 1 || format > BCF_COUNT_EXC)
        return;
    uint32_t c[4];
    // Byte i of the swizzle names the source of channel i: 0x03000102 swaps the first and third
    // components.
    for (uint32_t i = 0; i < 4; ++i)
        c[i] = pColor[(swizzle >> (8 * i)) & 3];
    uint8_t unit[16];
    const uint32_t unitSize = encodeUnit(unit, c, format);
    uint8_t *slot = pOutput + (format - 1) * STM_BC_SLOT_SIZE;
    // Units are 4, 8 or 16 bytes, so the slot size must be a multiple of 16, or the last copy
    // would run past the slot.
    for (uint32_t at = 0; at < STM_BC_SLOT_SIZE; at += unitSize)
        std::memcpy(slot + at, unit, unitSize);
}

// ---------------------------------------------------------------------------------------
// FFC

void stmSetFfcConfig_exc(DUZ2Server_exc *pServer, uint32_t index, uint32_t **ppCursor)
{
    if (!ppCursor || !*ppCursor || index >= STM_FFC_CONFIG_COUNT)
        return;
    // Both calls receive the cursor and can move it, so it is read into a local only after them.
    // The register writes have to follow the flush and the wait.
    hwmFlushInvalidateCache_exc(pServer, kFfcCacheMask, kFfcCacheMask, ppCursor);
    hwmSendFenceWaitBeforeFfcConfig_exc(pServer, ppCursor);
    uint32_t *out = *ppCursor;
    const uint32_t *registers = pServer->templates.ffcConfig;
    // Each even word of the template serves as a header and is paired with a mask from the chosen
    // row, eight words in all.
    for (uint32_t k = 0; k < 4; ++k) {
        *out++ = registers[2 * k];
        *out++ = g_FcTable[index][k];
    }
    *ppCursor = out;
}

// ---------------------------------------------------------------------------------------
// Block pools

int stmInitBlockPool_exc(DUZ2Server_exc *pServer)
{
    if (!blockPoolsOn(pServer))
        return 0;
    STM_BLOCKPOOLS_EXC &pools = pServer->blockPools;
    const int status =
        stmCreateBlockPool_exc(pServer, &pools.descriptorPool, STM_BLOCKPOOL_BLOCKS, 0);
    if (status < 0)
        return status;
    // If this fails, the descriptor pool stays in place for stmDeInitBlockPool_exc to release.
    return stmCreateBlockPool_exc(pServer, &pools.constantPool, STM_BLOCKPOOL_BLOCKS, 1);
}

int stmCreateBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool, uint32_t blocks,
                           uint32_t constantPool)
{
    if (!blockPoolsOn(pServer))
        return 0;
    // Overwrites the record, so a pool that still owns an allocation or a bitmap has to be
    // destroyed first.
    std::memset(pPool, 0, sizeof(*pPool));
    // The upper limit keeps the byte size within 32 bits.
    if (blocks == 0 || blocks > UINT32_MAX / STM_BLOCK_SIZE)
        return kInvalidArgument;
    // The search tables serve every pool; a pool made on its own needs them as well.
    buildByteTables(pServer->blockPools);
    MMARG_ALLOC_EXC request{blocks * STM_BLOCK_SIZE, kPoolRequestFlags,
                            constantPool ? MM_POOL_NONLOCAL : MM_POOL_LOCAL, kPoolDriverId,
                            nullptr, &pPool->allocation};
    const int status = mmAlloc_exc(pServer, &request);
    if (status < 0)
        return status;
    // One bit per block, rounded up: 20 blocks need 3 bytes. If the bitmap can't be had, the GPU
    // allocation stays in the pool for stmDestroyBlockPool_exc to free.
    const uint32_t usageLength = (blocks + 7) / 8;
    void *usage = nullptr;
    if (osAllocMem(usageLength, OS_TAG_DKQ1, &usage) != OS_MEM_OK)
        return kOutOfMemory;
    std::memset(usage, 0, usageLength);
    pPool->pUsage = static_cast<uint8_t *>(usage);
    pPool->usageLength = usageLength;
    pPool->totalBlocks = blocks;
    pPool->freeBlocks = static_cast<int32_t>(blocks);
    pPool->pMapped = nullptr;
    return status;
}

uint32_t stmRegisterBlockPool_exc(DUZ2Server_exc *, STM_BLOCKPOOL_EXC *pPool, uint32_t size)
{
    if (pPool->classCount >= STM_BLOCKPOOL_MAX_CLASSES)
        return STM_BLOCK_NONE;
    // The class has no run until its first request. Its size goes into registeredBlocks, from
    // which the threshold for wrapping and unmapping is taken.
    const uint32_t id = pPool->classCount++;
    pPool->classes[id] = {size, 0, STM_BLOCK_NONE};
    pPool->registeredBlocks += static_cast<int32_t>(size);
    return id;
}

uint32_t stmGetNextBlockIdx_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool,
                                uint32_t classId, uint32_t size)
{
    if (!pPool->pUsage || classId >= pPool->classCount)
        return STM_BLOCK_NONE;
    const Run run = findRun(pServer->blockPools, *pPool, size);
    if (run.byte == STM_BLOCK_NONE)
        return STM_BLOCK_NONE;
    if (size == 16) {
        pPool->pUsage[run.byte] = kFullByte;
        pPool->pUsage[run.byte + 1] = kFullByte;
    } else if (run.mask) {
        pPool->pUsage[run.byte] |= static_cast<uint8_t>(run.mask << run.bit);
    }
    // If search byte 3 holds 0x07, a single block lands on bit 3: 8 * 3 + 3 = 27.
    const uint32_t block = 8 * run.byte + run.bit;
    // The class remembers just its latest run. Blocks of earlier runs keep their usage bits, and
    // so stay taken, until the pool wraps.
    pPool->classes[classId].runSize = size;
    pPool->classes[classId].runBlock = block;
    pPool->freeBlocks -= static_cast<int32_t>(size);
    advanceSearch(*pPool);
    return block;
}

void stmCheckandWrapBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool)
{
    // Classes of 4 and 16 blocks register 20, so the pool wraps once fewer than 40 are free.
    if (!blockPoolsOn(pServer) || !pPool->pUsage ||
        pPool->freeBlocks >= 2 * pPool->registeredBlocks)
        return;
    // The blocks in use may be given out again once the GPU has read them.
    if (pServer->pService)
        cmFlush(pServer->pService, 0);
    std::memset(pPool->pUsage, 0, pPool->usageLength);
    pPool->freeBlocks = static_cast<int32_t>(pPool->totalBlocks);
    // The latest run of each class is marked again and stays reserved across the wrap; older runs
    // are given up.
    for (uint32_t id = 0; id < pPool->classCount; ++id) {
        const STM_BLOCKPOOL_CLASS_EXC &cls = pPool->classes[id];
        if (cls.runBlock == STM_BLOCK_NONE)
            continue;
        markBlocks(*pPool, cls.runBlock, cls.runSize);
        pPool->freeBlocks -= static_cast<int32_t>(cls.runSize);
    }
    // The search restarts at the first byte and then steps over bytes that the kept runs fill.
    pPool->searchByte = 0;
    advanceSearch(*pPool);
}

void stmLockBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool)
{
    // A pool that is already mapped keeps its mapping, so repeated calls are harmless.
    if (!blockPoolsOn(pServer) || pPool->pMapped || !pPool->allocation.hAllocation)
        return;
    void *cpu = nullptr;
    mmiLockAllocation_exc(pServer, &pPool->allocation, kPoolLockFlags, &cpu);
    pPool->pMapped = static_cast<uint8_t *>(cpu);
    if (cpu) {
        // lockFailed is raised only when a pool that was mapped before can't be mapped now, and a
        // later successful lock doesn't clear it.
        pPool->wasLocked = 1;
    } else if (pPool->wasLocked) {
        pPool->wasLocked = 0;
        pPool->lockFailed = 1;
    }
}

void stmUnlockBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool)
{
    // Shares the wrap's threshold, so the mapping stays while enough blocks are free. A wrap
    // raises freeBlocks, so a call after it may find the pool above the threshold and leave it
    // mapped; unlock first, then wrap.
    if (!blockPoolsOn(pServer) || !pPool->pMapped ||
        pPool->freeBlocks >= 2 * pPool->registeredBlocks)
        return;
    mmiUnlockAllocation_exc(pServer, &pPool->allocation);
    pPool->pMapped = nullptr;
}

int stmDestroyBlockPool_exc(DUZ2Server_exc *pServer, STM_BLOCKPOOL_EXC *pPool)
{
    if (!blockPoolsOn(pServer))
        return 0;
    // With pUsage cleared, later block requests return STM_BLOCK_NONE and wraps do nothing.
    osFreeMem(pPool->pUsage);
    pPool->pUsage = nullptr;
    if (!pPool->allocation.hAllocation)
        return 0;
    if (pPool->pMapped) {
        mmiUnlockAllocation_exc(pServer, &pPool->allocation);
        pPool->pMapped = nullptr;
    }
    return mmFree_exc(pServer, &pPool->allocation);
}

int stmDeInitBlockPool_exc(DUZ2Server_exc *pServer)
{
    STM_BLOCKPOOLS_EXC &pools = pServer->blockPools;
    // Both pools are destroyed even if the first fails, and the first one's negative status takes
    // precedence.
    const int status = stmDestroyBlockPool_exc(pServer, &pools.descriptorPool);
    const int constant = stmDestroyBlockPool_exc(pServer, &pools.constantPool);
    return status < 0 ? status : constant;
}

// ---------------------------------------------------------------------------------------
// Rename buffers

int stmCreateRenameBuffer_exc(DUZ2Server_exc *pServer, uint32_t entrySize, uint32_t entryCount,
                              MM_DRIVERID_EXC driverId, STM_RENAME_BUFFER_EXC *pBuffer,
                              uint32_t keepMapped)
{
    // Clearing first means an early failure leaves no allocation handle, which
    // stmGetNextRenameBuffer_exc tests for.
    std::memset(pBuffer, 0, sizeof(*pBuffer));
    pBuffer->driverId = driverId;
    pBuffer->entrySize = entrySize;
    pBuffer->entryCount = entryCount;
    pBuffer->keepMapped = keepMapped;
    // Multiplied in 64 bits so that an oversized product is caught instead of wrapping.
    const uint64_t size = uint64_t{entrySize} * entryCount;
    if (size > UINT32_MAX)
        return kInvalidArgument;
    MMARG_ALLOC_EXC request{static_cast<uint32_t>(size), kRenameRequestFlags, MM_POOL_NONLOCAL,
                            driverId, nullptr, &pBuffer->allocation};
    int status = mmAlloc_exc(pServer, &request);
    if (status < 0 || !keepMapped)
        return status;
    void *cpu = nullptr;
    // If this lock fails, the allocation still belongs to the buffer and has to be released with
    // stmDestroyRenameBuffer_exc.
    status = mmiLockAllocation_exc(pServer, &pBuffer->allocation, kRenameLockFlags, &cpu);
    pBuffer->pCpu = static_cast<uint8_t *>(cpu);
    return status;
}

int stmGetNextRenameBuffer_exc(DUZ2Server_exc *pServer, STM_RENAME_BUFFER_EXC *pBuffer,
                               uint8_t **ppCpu, uint32_t *pOffset)
{
    // A buffer whose creation failed has nothing to hand out.
    if (!pBuffer->allocation.hAllocation)
        return kInvalidArgument;
    uint32_t offset = 0;
    // Four entries of 256 bytes give offsets 0, 256, 512 and 768; the fifth call renames the
    // buffer and returns 0 again.
    if (pBuffer->nextEntry < pBuffer->entryCount) {
        offset = pBuffer->nextEntry++ * pBuffer->entrySize;
    } else {
        const int status = renameBuffer(pServer, pBuffer);
        if (status != 0)
            return status;
        // This call hands out entry 0, so the next is 1. It is set only after success, so a failed
        // rename is tried again on the next call.
        pBuffer->nextEntry = 1;
    }
    if (pOffset)
        *pOffset = offset;
    // For a buffer that isn't kept mapped, *ppCpu is left untouched.
    if (pBuffer->keepMapped && ppCpu)
        *ppCpu = pBuffer->pCpu ? pBuffer->pCpu + offset : nullptr;
    return 0;
}

int stmDestroyRenameBuffer_exc(DUZ2Server_exc *pServer, STM_RENAME_BUFFER_EXC *pBuffer)
{
    // pCpu is null after a failed rename, so the unlock is skipped when no mapping is held.
    if (pBuffer->pCpu && pBuffer->allocation.hAllocation)
        mmiUnlockAllocation_exc(pServer, &pBuffer->allocation);
    pBuffer->pCpu = nullptr;
    return mmFree_exc(pServer, &pBuffer->allocation);
}

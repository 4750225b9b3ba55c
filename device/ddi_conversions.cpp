/*
 * Translates Direct3D 9 driver formats, resource flags, pools, multisample types and clear colours
 * into the numbers, bits and words used for the hardware. Formats go through a switch in one
 * direction and a compile-time table in the other, and the round trip can lose detail because
 * several formats share one hardware number. The two RM flag functions only add bits to the
 * caller's structure, so the caller initialises it once and may call them in either order. A clear
 * colour is split into 8-bit channels, optionally gamma-encoded, then packed to suit the
 * resource's format. Nothing is remembered between calls.
 */
#include "device/ddi_conversions.h"

#include <array>
#include <bit>
#include <initializer_list>
#include <optional>

#include "core/mm_exc.h"
#include "device/d3d9drv.h"
#include "platform/cpum.h"

namespace {

// Negative once converted to int, so it cannot be confused with the 0 that the format conversion
// returns on success.
constexpr int kInvalidArgument = static_cast<int>(0x80000003u);

// Many formats may share one number, and an unlisted format gives nullopt rather than a number, so
// the public wrapper can report failure without reserving a value.
std::optional<Hw_Surf_Format> hwFormatOf(uint32_t format)
{
    switch (format) {
    case D3DDDIFMT_A32B32G32R32F:
        return 2;
    case D3DDDIFMT_A16B16G16R16F:
        return 10;
    case D3DDDIFMT_A16B16G16R16:
    case D3DFourCC("Y46L"):
    case D3DFourCC("Y46T"):
        return 11;
    case D3DDDIFMT_Q16W16V16U16:
        return 13;
    case D3DDDIFMT_G32R32F:
        return 16;
    case D3DDDIFMT_A2B10G10R10:
    case D3DFourCC("Y40L"):
    case D3DFourCC("Y40T"):
        return 24;
    case D3DDDIFMT_A8B8G8R8:
        return 28;
    case D3DDDIFMT_Q8W8V8U8:
        return 31;
    case D3DDDIFMT_G16R16F:
        return 34;
    case D3DDDIFMT_G16R16:
        return 35;
    case D3DDDIFMT_V16U16:
        return 37;
    // Integer and floating-point 32-bit depth share 40, which the reverse table turns back into
    // D3DDDIFMT_D32. Code that must tell them apart has to keep the original format.
    case D3DDDIFMT_D32:
    case D3DDDIFMT_D32F_LOCKABLE:
        return 40;
    case D3DDDIFMT_R32F:
        return 41;
    // Depth formats with and without stencil bits all collapse to 45, so stencil cannot be deduced
    // from the hardware number. That is why isDepthFormatWithStencil looks at the D3D format
    // instead.
    case D3DDDIFMT_S8D24:
    case D3DDDIFMT_D24S8:
    case D3DDDIFMT_X8D24:
    case D3DDDIFMT_D24X8:
    case D3DDDIFMT_D24X4S4:
    case D3DFourCC("DF24"):
    case D3DFourCC("INTZ"):
        return 45;
    case D3DDDIFMT_V8U8:
        return 51;
    case D3DDDIFMT_R16F:
        return 54;
    case D3DDDIFMT_D16_LOCKABLE:
    case D3DDDIFMT_D16:
        return 55;
    // Palettes, vertex and index data and the decoder's compressed buffers are bytes.
    case D3DDDIFMT_P8:
    case D3DDDIFMT_VERTEXDATA:
    case D3DDDIFMT_INDEX16:
    case D3DDDIFMT_INDEX32:
    case D3DDDIFMT_PICTUREPARAMSDATA:
    case D3DDDIFMT_MACROBLOCKDATA:
    case D3DDDIFMT_RESIDUALDIFFERENCEDATA:
    case D3DDDIFMT_DEBLOCKINGDATA:
    case D3DDDIFMT_INVERSEQUANTIZATIONDATA:
    case D3DDDIFMT_SLICECONTROLDATA:
    case D3DDDIFMT_BITSTREAMDATA:
    case D3DDDIFMT_MOTIONVECTORBUFFER:
    case D3DDDIFMT_FILMGRAINBUFFER:
        // The number says nothing about element size: 16-bit and 32-bit index data both become 61,
        // and 61 converts back to D3DDDIFMT_P8.
        return 61;
    case D3DDDIFMT_A8:
        return 65;
    case D3DDDIFMT_A1:
        return 66;
    case D3DFourCC("UYVL"):
    case D3DFourCC("UYVT"):
    case D3DFourCC("UYVY"):
        return 68;
    case D3DFourCC("Y208"):
    case D3DFourCC("GRGB"):
    case D3DFourCC("YUYL"):
    case D3DFourCC("YUYT"):
        return 69;
    case D3DFourCC("DXT1"):
        return 70;
    case D3DFourCC("DXT2"):
    case D3DFourCC("DXT3"):
        return 72;
    case D3DFourCC("DXT4"):
    case D3DFourCC("DXT5"):
        return 74;
    case D3DDDIFMT_A8R8G8B8:
        return 80;
    // The 24-bit format takes the number of the 32-bit one, so 81 converts back to
    // D3DDDIFMT_X8R8G8B8 and never to D3DDDIFMT_R8G8B8.
    case D3DDDIFMT_R8G8B8:
    case D3DDDIFMT_X8R8G8B8:
        return 81;
    case D3DDDIFMT_R5G6B5:
        return 82;
    case D3DDDIFMT_X1R5G5B5:
        return 83;
    case D3DDDIFMT_A1R5G5B5:
        return 84;
    case D3DDDIFMT_A4R4G4B4:
        return 85;
    case D3DDDIFMT_X4R4G4B4:
        return 86;
    case D3DDDIFMT_X8B8G8R8:
    case D3DFourCC("Y48L"):
    case D3DFourCC("Y48T"):
        return 87;
    case D3DDDIFMT_A2R10G10B10:
        return 88;
    case D3DDDIFMT_L8:
        return 89;
    case D3DDDIFMT_L6V5U5:
        return 90;
    case D3DDDIFMT_L16:
        return 91;
    case D3DDDIFMT_A4L4:
        return 92;
    case D3DFourCC("ATI2"):
        return 98;
    case D3DFourCC("YUY2"):
        return 99;
    case D3DFourCC("Y26L"):
    case D3DFourCC("Y26T"):
        return 100;
    case D3DFourCC("Y20L"):
    case D3DFourCC("Y20T"):
        return 101;
    case D3DDDIFMT_A2W10V10U10:
        return 106;
    case D3DDDIFMT_X8L8V8U8:
        return 107;
    case D3DFourCC("AYUV"):
        return 112;
    case D3DFourCC("A4I4"):
        return 113;
    case D3DDDIFMT_A8L8:
        return 117;
    case D3DFourCC("NV12"):
        return 120;
    default:
        return std::nullopt;
    }
}

// The way back from a hardware format, for the formats that have one.
struct HwFormatOrigin {
    Hw_Surf_Format hwFormat;
    uint32_t format;
};

// Each hardware number appears once, with the one format chosen to stand for it. A duplicate would
// compile, and the later entry would silently win when the lookup table is filled.
constexpr HwFormatOrigin kHwFormatOrigins[] = {
    {2, D3DDDIFMT_A32B32G32R32F}, {10, D3DDDIFMT_A16B16G16R16F}, {11, D3DDDIFMT_A16B16G16R16},
    {13, D3DDDIFMT_Q16W16V16U16}, {16, D3DDDIFMT_G32R32F},       {24, D3DDDIFMT_A2B10G10R10},
    {31, D3DDDIFMT_Q8W8V8U8},     {34, D3DDDIFMT_G16R16F},       {35, D3DDDIFMT_G16R16},
    {37, D3DDDIFMT_V16U16},       {40, D3DDDIFMT_D32},           {41, D3DDDIFMT_R32F},
    {45, D3DDDIFMT_D24S8},        {51, D3DDDIFMT_V8U8},          {54, D3DDDIFMT_R16F},
    {55, D3DDDIFMT_D16_LOCKABLE}, {61, D3DDDIFMT_P8},            {65, D3DDDIFMT_A8},
    {66, D3DDDIFMT_A1},           {68, D3DFourCC("UYVL")},       {69, D3DFourCC("YUY2")},
    {70, D3DFourCC("DXT1")},      {72, D3DFourCC("DXT2")},       {74, D3DFourCC("DXT4")},
    {76, D3DFourCC("ATI1")},      {78, D3DFourCC("ATI2")},       {80, D3DDDIFMT_A8R8G8B8},
    {81, D3DDDIFMT_X8R8G8B8},     {82, D3DDDIFMT_R5G6B5},        {83, D3DDDIFMT_X1R5G5B5},
    {84, D3DDDIFMT_A1R5G5B5},     {85, D3DDDIFMT_A4R4G4B4},      {86, D3DDDIFMT_X4R4G4B4},
    {88, D3DDDIFMT_A2R10G10B10},  {89, D3DDDIFMT_L8},            {90, D3DDDIFMT_L6V5U5},
    {91, D3DDDIFMT_L16},          {92, D3DDDIFMT_A4L4},          {106, D3DDDIFMT_A2W10V10U10},
    {107, D3DDDIFMT_X8L8V8U8},    {117, D3DDDIFMT_A8L8},
};

// Indexed by the hardware format; 0 where there is no way back.
constexpr auto kFormatOfHwFormat = [] {
    // The size is the highest number listed, 117, plus one. The table is built at compile time, so
    // an entry with a larger number fails to compile until the size is raised.
    // Value-initialisation supplies the zeros for the gaps, such as 28 and 87.
    std::array<uint32_t, 118> table{};
    for (const HwFormatOrigin &origin : kHwFormatOrigins)
        table[origin.hwFormat] = origin.format;
    return table;
}();

// One bit of RM_RESOURCE_FLAGS_EXC.
struct RmFlag {
    // Index into RM_RESOURCE_FLAGS_EXC::bytes; the mask applies within that byte only.
    uint8_t byte;
    uint8_t mask;
};

// The index in each of these constants must match the byte number in its mask's name. The compiler
// cannot check the pairing, and a mismatch would set an unrelated bit in another byte.
constexpr RmFlag kFullMipChain{0, RM_FLAG0_AUTOGEN_MIPS};
constexpr RmFlag kVideoSurface{2, RM_FLAG2_VIDEO_SURFACE};
constexpr RmFlag kRenderTarget{4, RM_FLAG4_RENDER_TARGET};
constexpr RmFlag kDepthStencil{4, RM_FLAG4_DEPTH_STENCIL};
constexpr RmFlag kStencilFormat{4, RM_FLAG4_STENCIL_FORMAT};
constexpr RmFlag kShaderResource{4, RM_FLAG4_TEXTURE};
constexpr RmFlag kVertexBuffer{4, RM_FLAG4_VERTEX_BUFFER};
constexpr RmFlag kIndexBuffer{4, RM_FLAG4_INDEX_BUFFER};
constexpr RmFlag kPrimary{5, RM_FLAG5_PRIMARY};
constexpr RmFlag kDecodeRenderTarget{5, RM_FLAG5_DECODE_TARGET};
constexpr RmFlag kDecodeCompressedBuffer{5, RM_FLAG5_DECODE_BUFFER};
constexpr RmFlag kVideoProcessRenderTarget{5, RM_FLAG5_VIDEO_PROCESS_TARGET};
constexpr RmFlag kOverlaySurface{5, RM_FLAG5_OVERLAY};
constexpr RmFlag kCaptureBuffer{6, RM_FLAG6_CAPTURE_BUFFER};
constexpr RmFlag kDynamic{8, RM_FLAG8_DYNAMIC};
constexpr RmFlag kNotLockable{9, RM_FLAG9_SOFTWARE_PROCESSING};
constexpr RmFlag kShared{9, RM_FLAG9_SHARED};
constexpr RmFlag kColourFormat{9, RM_FLAG9_DISPLAYABLE_RGB};
constexpr RmFlag kCpuOptimised{12, RM_FLAG12_CPU_OPTIMISED};

// Only ORs the bit in, so flags gathered by earlier calls survive and nothing here ever clears
// one.
void setFlag(RM_RESOURCE_FLAGS_EXC *pFlags, RmFlag flag)
{
    pFlags->bytes[flag.byte] |= flag.mask;
}

// Takes the D3D format, not the hardware number, since D24S8 and D24X8 differ here but share a
// hardware number.
bool isDepthFormatWithStencil(uint32_t format)
{
    switch (format) {
    case D3DDDIFMT_S8D24:
    case D3DDDIFMT_D24S8:
    case D3DDDIFMT_D24X4S4:
    case D3DDDIFMT_D24FS8:
    case D3DFourCC("INTZ"):
        return true;
    default:
        return false;
    }
}

// The 16- and 32-bit RGB formats.
bool isColourFormat(uint32_t format)
{
    // The range test relies on the consecutive D3D values from A8R8G8B8 to A4R4G4B4, which also
    // take in X8R8G8B8, R5G6B5, X1R5G5B5 and A1R5G5B5. The 24-bit R8G8B8 lies just below the range
    // and is left out.
    return (format >= D3DDDIFMT_A8R8G8B8 && format <= D3DDDIFMT_A4R4G4B4) ||
           format == D3DDDIFMT_X4R4G4B4 || format == D3DDDIFMT_A8B8G8R8 ||
           format == D3DDDIFMT_X8B8G8R8;
}

// A one-way replacement; the opposite direction needs its own entry in another list.
struct HwFormatTwin {
    Hw_Surf_Format from;
    Hw_Surf_Format to;
};

// Swaps a hardware format for its twin with or without alpha; returns the old format.
Hw_Surf_Format swapFormat(Hw_Surf_Format *pHwFormat, std::initializer_list<HwFormatTwin> twins)
{
    const Hw_Surf_Format old = *pHwFormat;
    // Comparing with the saved value, not the one being written, keeps a replacement from being
    // replaced again by a later entry. A format with no matching entry stays as it was.
    for (const HwFormatTwin &twin : twins) {
        if (twin.from == old)
            *pHwFormat = twin.to;
    }
    return old;
}

}  // namespace

// Returns 0 on success. On kInvalidArgument the output is left untouched, so the caller must check
// the result before reading it.
int Util_D3DFormatToHwFormat_exc(_D3DDDIFORMAT format, Hw_Surf_Format *pHwFormat)
{
    const std::optional<Hw_Surf_Format> hwFormat = hwFormatOf(format);
    if (!hwFormat)
        return kInvalidArgument;
    *pHwFormat = *hwFormat;
    return 0;
}

// The result is both stored and returned, with 0 meaning no known format. The bounds check matters
// because valid hardware numbers can lie past the table: NV12 maps to 120, while the last index is
// 117.
_D3DDDIFORMAT Util_HwFormatToD3DFormat_exc(Hw_Surf_Format hwFormat, _D3DDDIFORMAT *pFormat)
{
    *pFormat = static_cast<_D3DDDIFORMAT>(
        hwFormat < kFormatOfHwFormat.size() ? kFormatOfHwFormat[hwFormat] : 0);
    return *pFormat;
}

// The tests are independent and look only at the format; usage bits come from
// Util_D3DFlagToRmFlags, which can also mark a video surface.
void Util_D3DFormatToRmFlags(_D3DDDIFORMAT format, RM_RESOURCE_FLAGS_EXC *pFlags)
{
    if (format == D3DFourCC("NV12"))
        setFlag(pFlags, kVideoSurface);
    if (isDepthFormatWithStencil(format))
        setFlag(pFlags, kStencilFormat);
    if (isColourFormat(format))
        setFlag(pFlags, kColourFormat);
}

unsigned int Util_D3DFlagToRmFlags(D3DDDI_RESOURCEFLAGS flags, RM_RESOURCE_FLAGS_EXC *pFlags)
{
    // One-to-one translations, where each set input bit adds its own output bit regardless of the
    // others. Flags that depend on one another are handled after the loop.
    const struct {
        uint32_t set;
        RmFlag flag;
    } direct[] = {
        {flags.AutogenMipmap, kFullMipChain},  {flags.RenderTarget, kRenderTarget},
        {flags.ZBuffer, kDepthStencil},        {flags.Texture, kShaderResource},
        {flags.VertexBuffer, kVertexBuffer},   {flags.IndexBuffer, kIndexBuffer},
        {flags.Primary, kPrimary},             {flags.CaptureBuffer, kCaptureBuffer},
        {flags.Dynamic, kDynamic},             {flags.NotLockable, kNotLockable},
        {flags.SharedResource, kShared},       {flags.CpuOptimized, kCpuOptimised},
    };
    for (const auto &[set, flag] : direct) {
        if (set)
            setFlag(pFlags, flag);
    }
    // Any of the five marks a video surface; Video by itself adds nothing more.
    if (flags.Video || flags.DecodeRenderTarget || flags.DecodeCompressedBuffer ||
        flags.VideoProcessRenderTarget || flags.Overlay) {
        setFlag(pFlags, kVideoSurface);
        // A surface plays one video role; a decode target first.
        if (flags.DecodeRenderTarget)
            setFlag(pFlags, kDecodeRenderTarget);
        else if (flags.DecodeCompressedBuffer)
            setFlag(pFlags, kDecodeCompressedBuffer);
        else if (flags.VideoProcessRenderTarget)
            setFlag(pFlags, kVideoProcessRenderTarget);
        // Overlay stands outside the role chain, so a surface can be a decode target and an
        // overlay at once.
        if (flags.Overlay)
            setFlag(pFlags, kOverlaySurface);
    }
    // The return value is bits 8 to 15 of the original flags, not a status: a Value of 0x00012345
    // returns 0x23.
    return (flags.Value >> 8) & 0xffu;
}

// The first match wins, so a buffer bit outranks CubeMap, and CubeMap outranks Volume. Anything
// else, including no flags at all, gives 3.
uint32_t Util_D3DFlagToDUZ2ResourceDimension(D3DDDI_RESOURCEFLAGS flags)
{
    if (flags.VertexBuffer || flags.IndexBuffer)
        return 1;
    if (flags.CubeMap)
        return 5;
    if (flags.Volume)
        return 4;
    return 3;
}

uint32_t Util_D3DPoolToDUZ2Pool(_D3DDDI_POOL pool)
{
    switch (pool) {
    case D3DDDIPOOL_SYSTEMMEM:
        return MM_POOL_SYSTEM;
    case D3DDDIPOOL_LOCALVIDMEM:
        return MM_POOL_LOCAL;
    case D3DDDIPOOL_NONLOCALVIDMEM:
        return MM_POOL_NONLOCAL;
    // Pools not named above, including unknown values, land here, so the function has no failure
    // result.
    default:
        return MM_POOL_ANY_VIDEO;
    }
}

uint32_t Util_D3DMultiSampleTypeToCount(DUZ2Server_exc *, _D3DDDIMULTISAMPLE_TYPE type,
                                        unsigned int quality)
{
    // Here the quality level selects the count: 0, 1 and 2 give 2, 4 and 8 samples. Higher levels
    // fall back to 1, which also keeps the shift within range.
    if (type == D3DDDIMULTISAMPLE_NONMASKABLE)
        return quality <= 2 ? 2u << quality : 1;
    // For the maskable types the enumerator's value is the sample count itself, so it is returned
    // directly. D3DDDIMULTISAMPLE_NONE falls through to 1.
    if (type >= D3DDDIMULTISAMPLE_2_SAMPLES && type <= D3DDDIMULTISAMPLE_16_SAMPLES)
        return type;
    return 1;
}

// Turns 81, 83 and 86 into 80, 84 and 85. The old number is returned, so a caller can put it back
// afterwards.
Hw_Surf_Format Util_HwFormatEnableAlphaChannel_exc(Hw_Surf_Format *pHwFormat)
{
    return swapFormat(pHwFormat, {{81, 80}, {83, 84}, {86, 85}});
}

// The reverse mapping of Util_HwFormatEnableAlphaChannel_exc: 80 becomes 81 and 80 is returned.
Hw_Surf_Format Util_HwFormatAlphaOverride_exc(Hw_Surf_Format *pHwFormat)
{
    return swapFormat(pHwFormat, {{80, 81}, {84, 83}, {85, 86}});
}

Hw_Surf_Format Util_D3DAPIFormatToHWFormat_exc(_D3DFORMAT format, Hw_Surf_Format *pHwFormat)
{
    // The cast lets four-character codes, which are not enumerators of _D3DFORMAT, serve as case
    // labels beside the named formats.
    switch (static_cast<uint32_t>(format)) {
    case D3DFMT_A8R8G8B8:
        *pHwFormat = 80;
        break;
    case D3DFMT_X8R8G8B8:
        *pHwFormat = 81;
        break;
    case D3DFMT_R5G6B5:
        *pHwFormat = 82;
        break;
    case D3DFMT_A8B8G8R8:
        *pHwFormat = 28;
        break;
    case D3DFMT_A4L4:
        *pHwFormat = 113;
        break;
    case D3DFourCC("YV12"):  // planar 4:2:0 is processed as NV12
        *pHwFormat = 120;
        break;
    case D3DFourCC("YUY2"):
        *pHwFormat = 99;
        break;
    case D3DFourCC("AYUV"):
        *pHwFormat = 112;
        break;
    case D3DFourCC("UYVY"):
        *pHwFormat = 68;
        break;
    // Failure is signalled by 0, both stored and returned, unlike Util_D3DFormatToHwFormat_exc,
    // which returns an error code and leaves its output alone.
    default:
        *pHwFormat = 0;
        break;
    }
    return *pHwFormat;
}

Hw_Surf_Format Util_mapDDPalFlagstoHwFormat_exc(unsigned int paletteFlags)
{
    // Bit 0x2000 selects 85, the number for A4R4G4B4; otherwise the result is 82, for R5G6B5.
    // Other bits are ignored.
    return (paletteFlags & 0x2000u) != 0 ? 85 : 82;
}

uint16_t UTIL_Float2S10E5(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xffu;
    // Magnitudes below 2 to the power -15 become zero but keep their sign.
    if (exponent < 112)
        return sign;
    // From 144 on, the rebased exponent would be 32 or more and spill out of its five bits into
    // the sign. Such values, infinities and NaNs included, become the largest bit pattern with the
    // sign kept.
    if (exponent >= 144)
        return static_cast<uint16_t>(sign | 0x7fffu);
    // 112 is the difference between the exponent biases, 127 and 15. The mantissa is cut to its
    // top 10 bits without rounding. For 1.0 the exponent is 127, giving 15 << 10, or 0x3c00.
    return static_cast<uint16_t>(sign | (exponent - 112) << 10 | ((bits >> 13) & 0x3ffu));
}

float FastPow(float x, float y)
{
    float result = 0;
    cpumPow(&result, x, y);
    return result;
}

// ---------------------------------------------------------------------------------------
// Clear values

namespace {

struct Channels {
    // The order matters: values are filled in and unpacked by position. Each holds 0 to 255 in 32
    // unsigned bits, so a shift by 24 loses nothing.
    uint32_t a, r, g, b;
};

// A channel of 0 to 255 in its top `bits` bits, at `shift`.
uint32_t top(uint32_t channel, unsigned bits, unsigned shift)
{
    // Drops the low bits without rounding; `bits` must not exceed 8. For 200 in 5 bits at shift
    // 11, 200 >> 3 is 25, and 25 << 11 is 0xC800.
    return (channel >> (8 - bits)) << shift;
}

uint32_t wide(uint32_t channel)
{
    // Multiplying first keeps this exact, equal to channel * 257, so 128 becomes 0x8080 and 255
    // becomes 0xFFFF. The product fits easily in 32 bits.
    return channel * 65535 / 255;
}

uint32_t half(uint32_t channel)
{
    // Scales to 0.0 to 1.0 first. Even 1/255 has a float exponent of 119, well inside the range
    // the conversion handles, so neither of its cut-offs is reached.
    return UTIL_Float2S10E5(static_cast<float>(channel) / 255.0f);
}

uint32_t single(uint32_t channel)
{
    return std::bit_cast<uint32_t>(static_cast<float>(channel) / 255.0f);
}

// The colour channels through the display gamma of 2.4.
uint32_t gammaCorrected(uint32_t channel)
{
    const float encoded = FastPow(static_cast<float>(channel) / 255.0f, 1.0f / 2.4f);
    // Adding 0.5 rounds to nearest, as the cast truncates. With an exact power, 64 becomes 143,
    // while 0 and 255 stay put.
    return static_cast<uint32_t>(encoded * 255.0f + 0.5f);
}

uint32_t lumaOf(const Channels &c)
{
    // The weights add up to 220, so black gives 16 and white gives (56100 >> 8) + 16 = 235, the
    // limited video range.
    return ((66 * c.r + 129 * c.g + 25 * c.b) >> 8) + 16;
}

uint32_t blueDifferenceOf(const Channels &c)
{
    // Signed arithmetic is essential, as the sum is often negative; an unsigned shift would leave
    // high bits that spill into neighbouring fields when packed. The weights cancel for greys,
    // giving 128, and the result stays between 16 and 239.
    const int value = 112 * static_cast<int>(c.b) - 74 * static_cast<int>(c.g) -
                      38 * static_cast<int>(c.r);
    return static_cast<uint32_t>((value >> 8) + 128);
}

uint32_t redDifferenceOf(const Channels &c)
{
    const int value = 112 * static_cast<int>(c.r) - 94 * static_cast<int>(c.g) -
                      18 * static_cast<int>(c.b);
    return static_cast<uint32_t>((value >> 8) + 128);
}

// Red, or the lowest-addressed component, goes into the first word for multi-word formats.
// Channels missing from the format are dropped, and unused bits stay 0.
UTIL_RM_COLOR clearValueOf(uint32_t format, const Channels &c)
{
    const auto [a, r, g, b] = c;
    switch (format) {
    case D3DDDIFMT_A8R8G8B8:
        return {{a << 24 | r << 16 | g << 8 | b}};
    case D3DDDIFMT_X8R8G8B8:
    case D3DDDIFMT_R8G8B8:
        return {{r << 16 | g << 8 | b}};
    case D3DDDIFMT_A8B8G8R8:
        return {{a << 24 | b << 16 | g << 8 | r}};
    case D3DDDIFMT_X8B8G8R8:
        return {{b << 16 | g << 8 | r}};
    case D3DDDIFMT_R5G6B5:
        return {{top(r, 5, 11) | top(g, 6, 5) | top(b, 5, 0)}};
    case D3DDDIFMT_X1R5G5B5:
        return {{top(r, 5, 10) | top(g, 5, 5) | top(b, 5, 0)}};
    case D3DDDIFMT_A1R5G5B5:
        return {{top(a, 1, 15) | top(r, 5, 10) | top(g, 5, 5) | top(b, 5, 0)}};
    case D3DDDIFMT_A4R4G4B4:
        return {{top(a, 4, 12) | top(r, 4, 8) | top(g, 4, 4) | top(b, 4, 0)}};
    case D3DDDIFMT_X4R4G4B4:
        return {{top(r, 4, 8) | top(g, 4, 4) | top(b, 4, 0)}};
    case D3DDDIFMT_A8:
        return {{a}};
    case D3DDDIFMT_G16R16:
        return {{wide(g) << 16 | wide(r)}};
    case D3DDDIFMT_A16B16G16R16:
        return {{wide(g) << 16 | wide(r), wide(a) << 16 | wide(b)}};
    case D3DDDIFMT_R16F:
        return {{half(r)}};
    case D3DDDIFMT_G16R16F:
        return {{half(g) << 16 | half(r)}};
    case D3DDDIFMT_A16B16G16R16F:
        return {{half(g) << 16 | half(r), half(a) << 16 | half(b)}};
    case D3DDDIFMT_R32F:
        return {{single(r)}};
    case D3DDDIFMT_G32R32F:
        return {{single(r), single(g)}};
    case D3DDDIFMT_A32B32G32R32F:
        return {{single(r), single(g), single(b), single(a)}};
    case D3DFourCC("YUY2"): {
        const uint32_t y = lumaOf(c);
        // One word covers two pixels that share their colour differences, so the luma is written
        // twice. White gives 235 for luma and 128 for both differences, packed as 0x80EB80EB.
        return {{y | blueDifferenceOf(c) << 8 | y << 16 | redDifferenceOf(c) << 24}};
    }
    case D3DFourCC("AYUV"):
        return {{redDifferenceOf(c) | blueDifferenceOf(c) << 8 | lumaOf(c) << 16 | a << 24}};
    default:
        // Formats without a case, depth formats and NV12 among them, yield an empty value with no
        // error, so the caller cannot tell this from a real all-zero colour.
        return {};
    }
}

}  // namespace

// The colour arrives with alpha in the top byte, then red, green and blue. With gamma off,
// 0xFF804020 on an R5G6B5 resource gives 0x8000 | 0x0200 | 0x0004 = 0x8204. The resource is read
// unconditionally and must not be null.
UTIL_RM_COLOR Util_D3DColorToRMColor(uint32_t color, const D3D9DRV_RESOURCE *pResource, int gamma)
{
    Channels c{color >> 24, (color >> 16) & 0xff, (color >> 8) & 0xff, color & 0xff};
    // Encoding happens before packing, while channels still have 8 bits, and so also before any
    // luma conversion. Alpha is coverage rather than light and stays linear.
    if (gamma) {
        c.r = gammaCorrected(c.r);
        c.g = gammaCorrected(c.g);
        c.b = gammaCorrected(c.b);
    }
    return clearValueOf(pResource->ddiFormat, c);
}

/*
 * Turns a view's header into the words of its hardware block, computed once so that later users
 * can copy them. The four create functions go through createView, which checks that the header
 * names an existing subresource and slice, clears the words and runs the fill function for the
 * view type. Depth/stencil views are first checked against the resources they reach, and
 * down-sample views, which lack the common header, are filled directly. The fill functions rely on
 * those checks and index the resource's arrays without testing them again. Render-target and
 * unordered-access fills also write the header's byteOffset.
 */
#include "core/rm_view_exc.h"

#include <algorithm>
#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"

namespace {

constexpr int kInvalidArgument = static_cast<int>(0x80000003);

constexpr uint32_t kDeviceKindLater = 0xa0000;
constexpr uint32_t kLaterVersion = 10;  // versions above it have the sample-quality words

// Here a header of the form 0x3100xxxx is followed by a value and a mask of the bits to change,
// and one of the form 0x3000xxxx by a value alone. The word positions in the fill functions depend
// on this.
constexpr uint32_t kRtFormatWrite = 0x31001c04;
constexpr uint32_t kRtFormatMask = 0x40101fff;
constexpr uint32_t kZl1SizeWrite = 0x30001018;
constexpr uint32_t kZl1AddressWrite = 0x3000101c;
constexpr uint32_t kDepthFormatWrite = 0x31001420;
constexpr uint32_t kStencilFormatWrite = 0x31001424;
constexpr uint32_t kDsFormatMask = 0x0fff;
constexpr uint32_t kDsFormatMaskNoFlagBuffer = 0x6fff;
constexpr uint32_t kDownSampleDwords = 7;
constexpr uint32_t kUaCountWrite = 0x30001c8c;
constexpr uint32_t kUaFirstElementWrite = 0x30001c6c;
// Bits 0-11 and 19-23: the layout, the sRGB bit, the unordered-access bit and the three-bit access
// code that fillUnorderedAccess puts into word 3.
constexpr uint32_t kUaFormatMask = 0x00f80fff;
constexpr uint32_t kSampleQualityWrite = 0x31000c00;
constexpr uint32_t kSampleQualityWrite2 = 0x31004804;

constexpr uint32_t kRtDwords = 9;
// Six more than kRtDwords, for the six words of putSampleQuality; kDsDwordsLater exceeds kDsDwords
// by the same six.
constexpr uint32_t kRtDwordsLater = 15;
constexpr uint32_t kDsDwords = 24;
constexpr uint32_t kDsDwordsLater = 30;

// Format-word bits.
constexpr uint32_t kCompressionBits = 3u << 14;    // render-target and UA format words
constexpr uint32_t kDsCompressionBits = 3u << 13;  // depth and stencil format words
constexpr uint32_t kBufferTargetBit = 1u << 30;
constexpr uint32_t kUaTargetBit = 1u << 20;

// The render-target formats whose flag word has bit 1.
constexpr Hw_Surf_Format kRtSpecialFormats[] = {24, 25, 26, 82, 83, 84, 85, 86, 88};
constexpr Hw_Surf_Format kUnormFormats[] = {11, 24, 28, 29, 35, 45, 46,  49, 55, 56,
                                            61, 65, 66, 68, 69, 80, 81,  82, 83, 84,
                                            85, 86, 88, 89, 91, 92, 117, 135};
constexpr Hw_Surf_Format kSnormFormats[] = {13, 31, 37, 51, 58, 63, 106, 107};

// Descriptor types and dimension fields of shader-resource views.
enum SrType : uint32_t {
    kSrBuffer = 1,
    kSr1D = 2,
    kSr2D = 3,
    kSr2DMultisampled = 4,
    kSrVolume = 5,
    kSrCube = 6,
    kSr1DArray = 7,
    kSr2DArray = 8,
    kSr2DArrayMultisampled = 9,
    kSrCubeArray = 10,
    kSrRawBuffer = 12,
    kSrStructuredBuffer = 13,
};
// The dimension is a number in a field that starts at bit 15: 1 for 1D, 2 for 2D, 3 for volumes,
// up to 9 for structured buffers, with 0 left to plain buffers. The bits below it are used for
// other fields of the same word.
constexpr uint32_t kDim1D = 0x8000;
constexpr uint32_t kDim1DArray = 0x28000;
constexpr uint32_t kDim2D = 0x10000;
constexpr uint32_t kDim2DArray = 0x30000;
constexpr uint32_t kDimVolume = 0x18000;
constexpr uint32_t kDimCube = 0x20000;
constexpr uint32_t kDimCubeArray = 0x38000;
constexpr uint32_t kDimStructuredBuffer = 0x48000;
constexpr uint32_t kDimRawBuffer = 0x40000;
constexpr uint32_t kNotSliceMajorBit = 1u << 19;
constexpr uint32_t kFacesPerCube = 6;

// Access codes of unordered-access views.
constexpr uint32_t kUaRaw = 0;
constexpr uint32_t kUaStructured = 1;
constexpr uint32_t kUaOther = 2;
constexpr uint32_t kUa1DArray = 3;
constexpr uint32_t kUaBuffer = 4;

constexpr MM_DRIVERID_EXC kDriverIdUaCounter = 72;
constexpr uint32_t kUaCounterState = 7;

template <typename T, size_t N>
bool listed(const T (&list)[N], T value)
{
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool laterDevice(const DUZ2Server_exc *pServer)
{
    return pServer->deviceKind == kDeviceKindLater && pServer->version > kLaterVersion;
}

// Device kinds whose format words carry the sRGB bit and the multisample mode.
bool srgbDevice(const DUZ2Server_exc *pServer)
{
    return DUZ2IsOneOf(pServer->deviceKind, {DUZ2_DEVICE_KIND_VIDEO, kDeviceKindLater});
}

bool isBuffer(const RM_VIEW_EXC &v)
{
    return v.viewDimension == RM_VIEW_DIMENSION_BUFFER;
}

bool multisampled(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_MULTISAMPLED);
}

// The address word of a slice in allocation 0.
uint32_t addressWord(const RM_RESOURCE_EXC *r, uint32_t offset)
{
    return rmiAddressWord(r->allocations[0], offset);
}

// The address word of a slice of the subresource, in the allocation that holds it: a
// picture of a decode target, or a surface of an array with an allocation per surface,
// lies in its own.
uint32_t subresourceAddressWord(const RM_RESOURCE_EXC *r, uint32_t subresource, uint32_t offset)
{
    // When no allocation is found for the subresource, the word falls back on allocation 0. That
    // entry can be read because rmiViewSlice has already refused a resource without allocation
    // records.
    const MM_ALLOCATION_EXC *a = rmSubresourceAllocation(r, subresource);
    return rmiAddressWord(a ? *a : r->allocations[0], offset);
}

uint32_t srgbOf(Hw_Surf_Format format)
{
    return rmFormatInfo(format).srgb & 1u;
}

// NV12 outside its video use is seen as one plane of twice the height.
bool nv12AsPlane(DUZ2Server_exc *pServer, const RM_VIEW_EXC &v)
{
    return v.format == HW_FORMAT_NV12 && !rmiIsFormatForVideoUse(pServer, v.resource);
}

// The words a later device adds: the sample-quality writes.
void putSampleQuality(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r, uint32_t *w)
{
    if (!laterDevice(pServer))
        return;
    // Quality 2 sets bit 8 of the first register and bit 0 of the second. Other qualities write
    // zeros through the same masks, so that a setting of an earlier target does not remain.
    const uint32_t quality2 = r->sampleQuality == 2 ? 1 : 0;
    w[0] = kSampleQualityWrite;
    w[1] = quality2 << 8;
    w[2] = 1u << 8;
    w[3] = kSampleQualityWrite2;
    w[4] = quality2;
    w[5] = 1;
}

// The view's header names a resource with the subresource and slice entry.
RM_SLICEINFO_EXC *headerSlice(const RM_VIEW_EXC *v)
{
    // rmiViewSlice follows the resource pointer without a test, so both null checks have to come
    // first.
    return v && v->resource ? rmiViewSlice(v->resource, v->firstSubresource, v->firstSlice)
                            : nullptr;
}

// ---------------------------------------------------------------------------------------
// Render target

void fillRenderTarget(DUZ2Server_exc *pServer, RM_RENDERTARGET_VIEW_EXC *view)
{
    RM_VIEW_EXC &v = view->header;
    const RM_RESOURCE_EXC *r = v.resource;
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[v.firstSubresource];
    uint32_t *w = view->words;
    // Format 24 is in both the special and the unsigned-normalised list, so it gives 2 | 1 << 2 =
    // 6, and 7 when the resource is multisampled.
    w[RM_RT_FLAGS] = (multisampled(r) ? 1u : 0) | (listed(kRtSpecialFormats, v.format) ? 2u : 0) |
                     ClampToRTRange(v.format) << 2;
    w[1] = laterDevice(pServer) ? kRtDwordsLater : kRtDwords;
    const bool flagBuffer = r->flagBufInfo != nullptr;
    w[2] = kRtFormatWrite;
    w[3] = rmiLayoutBits(v.format, s) | (srgbDevice(pServer) ? srgbOf(v.format) << 19 : 0) |
           (isBuffer(v) ? kBufferTargetBit : 0);
    // The mask takes in the sRGB bit even for formats that are not sRGB, so that the write clears
    // a bit left by another target.
    w[4] = kRtFormatMask | (srgbDevice(pServer) ? RM_FORMAT_SRGB : 0);
    // Without a flag buffer the compression bits are written as zero. With one they stay outside
    // the mask, and this write does not touch them.
    if (!flagBuffer) {
        w[3] &= ~kCompressionBits;
        w[4] |= kCompressionBits;
    }
    // The product is formed in 64 bits because a count of bits can pass 32 bits long before the
    // byte offset does. Element 100 of a 32-bit format gives 400 bytes; byteOffset keeps that
    // exact value, while the address word of a buffer loses its low 8 bits.
    v.byteOffset = static_cast<uint32_t>(uint64_t{r->bitsPerElement} * v.firstElement / 8);
    w[5] = RM_REG_RT_SIZE;
    w[7] = RM_REG_RT_ADDRESS;
    if (isBuffer(v)) {
        // Buffers carry their whole aligned width across both fields.
        w[RM_RT_SIZE] = s.alignedWidth & 0x3fffffff;
        w[RM_RT_ADDRESS] = addressWord(r, v.byteOffset);
    } else {
        // Twice the height is even, so bit 15 is zero anyway and masking from bit 16 loses
        // nothing: an aligned height of 1088 puts 2176 into the height field.
        const uint32_t height = nv12AsPlane(pServer, v) ? (2 * s.alignedHeight) << 15 & 0x3fff0000
                                                        : (s.alignedHeight & 0x7fff) << 15;
        w[RM_RT_SIZE] = (s.alignedWidth & 0x7fff) | height;
        w[RM_RT_ADDRESS] =
            subresourceAddressWord(r, v.firstSubresource, s.slices[v.firstSlice].offset);
    }
    putSampleQuality(pServer, r, &w[11]);
}

// ---------------------------------------------------------------------------------------
// Depth/stencil

// The target's subresource of the view and that subresource's slice 0, or null.
const RM_SUBRESOURCEINFO_EXC *dsSubresource(const RM_RESOURCE_EXC *target, uint32_t subresource)
{
    // Depth/stencil addresses are computed from slice 0, so that is the slice that must exist.
    return target && rmiViewSlice(target, subresource, 0) ? &target->subresources[subresource]
                                                          : nullptr;
}

// Takes the start of the whole block, unlike the two helpers below, and writes words 2-5. Sizes
// are stored halved: 1920 by 1088 gives 960 in the low bits and 544 from bit 16.
void fillZl1(const RM_RESOURCE_EXC *z, const RM_SUBRESOURCEINFO_EXC &s, uint32_t code, uint32_t *w)
{
    w[2] = kZl1SizeWrite;
    w[3] = (s.alignedWidth / 2 & 0xfff) | (s.alignedHeight / 2 & 0x1fff) << 16;
    const int depth = rmiDepthField(code);
    // A code without a depth field leaves the top bits zero, the same value that 32-bit float
    // depth has.
    if (depth >= 0)
        w[3] |= static_cast<uint32_t>(depth) << 29;
    w[4] = kZl1AddressWrite;
    w[5] = addressWord(z, s.slices[0].offset);
}

// The format write of the depth (words 8-10) or stencil (11-13) part.
void fillDsFormat(const RM_RESOURCE_EXC *target, const RM_SUBRESOURCEINFO_EXC &s, uint32_t header,
                  uint32_t low, uint32_t *w)
{
    w[0] = header;
    // Format 0 is passed on purpose: bits 0-7 then hold just `low`, which is the depth field for
    // depth and 0 for stencil.
    w[1] = low | rmiLayoutBits(0, s);
    w[2] = kDsFormatMask;
    // The two masks differ by exactly kDsCompressionBits, so these bits are cleared when there is
    // no flag buffer and left alone when there is one.
    if (!target->flagBufInfo) {
        w[1] &= ~kDsCompressionBits;
        w[2] = kDsFormatMaskNoFlagBuffer;
    }
}

void fillDsSizeAddress(const RM_RESOURCE_EXC *target, const RM_SUBRESOURCEINFO_EXC &s,
                       uint32_t sizeHeader, uint32_t addressHeader, uint32_t *w)
{
    w[0] = sizeHeader;
    w[1] = rmiSurfaceSize(s);
    w[2] = addressHeader;
    w[3] = addressWord(target, s.slices[0].offset);
}

// Every target of the view has the view's subresource.
bool dsTargetsValid(const RM_VIEW_EXC *v)
{
    // rmiDsTargets reads the resource's flags at once, so null has to be ruled out before it is
    // called.
    if (!v || !v->resource)
        return false;
    const RM_DS_TARGETS_EXC t = rmiDsTargets(v->resource);
    // An absent target is fine, but one that lacks the subresource must be refused here.
    // fillDepthStencil cannot tell the two apart, as dsSubresource gives null for both, and would
    // leave the words zero without reporting it.
    for (const RM_RESOURCE_EXC *target : {t.depth, t.stencil, t.zl1})
        if (target && !dsSubresource(target, v->firstSubresource))
            return false;
    return true;
}

void fillDepthStencil(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *view)
{
    const RM_VIEW_EXC &v = view->header;
    const RM_DS_TARGETS_EXC t = rmiDsTargets(v.resource);
    const uint32_t sub = v.firstSubresource;
    const RM_SUBRESOURCEINFO_EXC *d = dsSubresource(t.depth, sub);
    const RM_SUBRESOURCEINFO_EXC *st = dsSubresource(t.stencil, sub);
    const RM_SUBRESOURCEINFO_EXC *z = dsSubresource(t.zl1, sub);
    uint32_t *w = view->words;
    w[0] = multisampled(v.resource) ? 1 : 0;
    w[1] = laterDevice(pServer) ? kDsDwordsLater : kDsDwords;
    // Without a depth resource the code does not matter: the depth part is skipped, and so is the
    // ZL1 part, since rmiDsTargets finds that buffer through the depth resource.
    const uint32_t code = t.depth ? rmiDsCode(t.depth) : 0;
    if (z)
        fillZl1(t.zl1, *z, code, w);
    if (d) {
        // The -1 of an unlisted code must become 0 before the cast; as 0xffffffff it would
        // overwrite the whole format word.
        const auto depth = static_cast<uint32_t>(std::max(rmiDepthField(code), 0));
        fillDsFormat(t.depth, *d, kDepthFormatWrite, depth, &w[8]);
        fillDsSizeAddress(t.depth, *d, RM_REG_DEPTH_SIZE, RM_REG_DEPTH_ADDRESS, &w[14]);
    }
    if (st) {
        fillDsFormat(t.stencil, *st, kStencilFormatWrite, 0, &w[11]);
        fillDsSizeAddress(t.stencil, *st, RM_REG_STENCIL_SIZE, RM_REG_STENCIL_ADDRESS, &w[20]);
    }
    putSampleQuality(pServer, v.resource, &w[26]);
}

// ---------------------------------------------------------------------------------------
// Shader resource

bool structuredBuffer(const RM_VIEW_EXC &v)
{
    // Being structured is a property of the resource, while being raw is chosen by the view, so
    // one view can satisfy both tests and their order matters to the callers.
    return isBuffer(v) && rmFlag(v.resource, 3, RM_FLAG3_STRUCTURED);
}

bool rawBuffer(const RM_VIEW_EXC &v)
{
    return isBuffer(v) && (v.viewFlags & RM_VIEW_FLAG_RAW);
}

// Descriptor type and dimension field of a view.
struct SrKind {
    uint32_t type;
    uint32_t dimension;
};

// Structured is tested before raw, so a structured resource seen through a raw view is still
// described as structured. The array form starts at two slices; a cube view counts cubes, so a
// single cube with its six faces stays kSrCube.
SrKind srKind(const RM_VIEW_EXC &v)
{
    const bool array = v.sliceCount >= 2;
    switch (v.viewDimension) {
    case RM_VIEW_DIMENSION_BUFFER:
        if (structuredBuffer(v))
            return {kSrStructuredBuffer, kDimStructuredBuffer};
        if (rawBuffer(v))
            return {kSrRawBuffer, kDimRawBuffer};
        return {kSrBuffer, 0};
    case RM_VIEW_DIMENSION_1D:
        return array ? SrKind{kSr1DArray, kDim1DArray} : SrKind{kSr1D, kDim1D};
    case RM_VIEW_DIMENSION_VOLUME:
        return {kSrVolume, kDimVolume};
    case RM_VIEW_DIMENSION_CUBE:
        return array ? SrKind{kSrCubeArray, kDimCubeArray} : SrKind{kSrCube, kDimCube};
    default:
        if (multisampled(v.resource))
            return array ? SrKind{kSr2DArrayMultisampled, kDim2DArray}
                         : SrKind{kSr2DMultisampled, kDim2D};
        return array ? SrKind{kSr2DArray, kDim2DArray} : SrKind{kSr2D, kDim2D};
    }
}

// The width and height fields of word 3.
void srExtent(DUZ2Server_exc *pServer, const RM_VIEW_EXC &v, uint32_t margin, uint32_t *pWidth,
              uint32_t *pHeight)
{
    const RM_RESOURCE_EXC *r = v.resource;
    if (isBuffer(v)) {
        // The descriptor's address is the start of the allocation and word 5 names the first
        // element, so the extent is the end of the window and not its length. First element 1000
        // with 40000 elements gives 41000, split into 8232 for the width field and 1 for the
        // height field.
        uint64_t c = uint64_t{v.firstElement} + v.elementCount;
        if (structuredBuffer(v))
            c *= r->stride;
        // The outputs can be wider than their fields. fillShaderResource cuts each to 15 bits,
        // which leaves 30 bits of extent for a buffer.
        const auto extent = static_cast<uint32_t>(c - margin);
        *pWidth = extent;
        *pHeight = extent >> 15;
    } else if (nv12AsPlane(pServer, v)) {
        const RM_SUBRESOURCEINFO_EXC &s = r->subresources[v.firstSubresource];
        *pWidth = s.alignedWidth;
        *pHeight = 2 * s.alignedHeight;
    } else {
        *pWidth = r->width - margin;
        *pHeight = v.viewDimension == RM_VIEW_DIMENSION_1D ? 1 : r->height - margin;
    }
}

// The meaning of the 12-bit field depends on the view: depth less the margin for volumes, whole
// cubes for cube views (12 surfaces give 2), the element stride for structured buffers, and
// otherwise the array size. The array size is that of the resource; srRangeWord narrows a texture
// to the slices of the view.
uint32_t srDepthField(const RM_VIEW_EXC &v, uint32_t margin)
{
    const RM_RESOURCE_EXC *r = v.resource;
    if (v.viewDimension == RM_VIEW_DIMENSION_VOLUME)
        return r->depth - margin;
    if (v.viewDimension == RM_VIEW_DIMENSION_CUBE)
        return r->arraySize / kFacesPerCube;
    if (structuredBuffer(v))
        return r->stride;
    return r->arraySize;
}

uint32_t srRangeWord(const RM_VIEW_EXC &v)
{
    // Buffers return before the divisions below, so mipLevels has to be nonzero for textures only.
    if (isBuffer(v))
        return v.firstElement;
    const RM_RESOURCE_EXC *r = v.resource;
    // Subresources are numbered mip by mip within each array surface. With 5 mips, subresource 7
    // is mip 2 of surface 1. A 2D view of 2 mips and 3 slices from there ends before mip 4 and
    // surface 4, so the range fields are 2 | 4 << 4 | 1 << 8 | 4 << 19.
    const uint32_t f = v.firstSubresource % r->mipLevels;
    const uint32_t a = v.firstSubresource / r->mipLevels;
    // The range is counted in surfaces, so the cubes of a cube view are turned into faces first.
    const uint32_t u =
        v.viewDimension == RM_VIEW_DIMENSION_CUBE ? v.sliceCount * kFacesPerCube : v.sliceCount;
    return (f & 15) | ((f + v.mipCount) & 15) << 4 | (a & 0x7ff) << 8 | ((a + u) & 0x7ff) << 19 |
           (rmFlag(r, 2, RM_FLAG2_3D_TILING) ? 1u << 30 : 0) | (r->mipLevels > 1 ? 1u << 31 : 0);
}

void fillShaderResource(DUZ2Server_exc *pServer, RM_SHADERRESOURCE_VIEW_EXC *view)
{
    const RM_VIEW_EXC &v = view->header;
    const RM_RESOURCE_EXC *r = v.resource;
    // The flag is bit 0, so e is 0 or 1 and serves both as the factor of the margin and as bit 14
    // of word 4. A width of 1024 becomes 1022 when it is set. A flag at another bit position would
    // have to be shifted down here.
    const uint32_t e = r->deviceFlags & RM_DEVICE_EXTENT_MARGIN;
    const uint32_t margin = 2 * e;
    const SrKind kind = srKind(v);
    uint32_t *w = view->words;
    w[0] = kind.type;
    w[1] = rmFormatBits(v.format);
    w[2] = (r->allocations[0].kernelWord >> 8 & 0xffffff) | (v.format & 0x7f) << 24;
    uint32_t width = 0;
    uint32_t height = 0;
    srExtent(pServer, v, margin, &width, &height);
    w[3] = (width & 0x7fff) | (height & 0x7fff) << 16 | srgbOf(v.format) << 31;
    // The parts are joined by OR and must not overlap: depth field in bits 0-11, multisample mode
    // in 12-13, margin bit 14, dimension from bit 15 to 18, and kNotSliceMajorBit at 19.
    w[4] = kind.dimension | (srDepthField(v, margin) & 0xfff) | e << 14;
    if (multisampled(r) && srgbDevice(pServer))
        w[4] |= (r->msaaMode & 3) << 12;
    if (v.viewDimension == RM_VIEW_DIMENSION_2D && !rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR))
        w[4] |= kNotSliceMajorBit;
    w[5] = srRangeWord(v);
}

// ---------------------------------------------------------------------------------------
// Unordered access

uint32_t uaAccessCode(const RM_VIEW_EXC &v)
{
    // Raw is tested before structured, the reverse of srKind. fillUaBuffer uses the same order,
    // and the two must agree, because the access code and the window words describe the same
    // buffer.
    if (rawBuffer(v))
        return kUaRaw;
    if (structuredBuffer(v))
        return kUaStructured;
    if (isBuffer(v))
        return kUaBuffer;
    if (v.viewDimension == RM_VIEW_DIMENSION_1D && v.sliceCount >= 2)
        return kUa1DArray;
    return kUaOther;
}

// The element window of a buffer view: the count (word 12), the first-element word (14)
// and how far the byte offset moves.
void fillUaBuffer(RM_UNORDEREDACCESS_VIEW_EXC *view)
{
    RM_VIEW_EXC &v = view->header;
    const RM_RESOURCE_EXC *r = v.resource;
    const uint32_t first = v.firstElement;
    uint32_t *w = view->words;
    // Raw and structured buffers are divided into windows of 32 elements. The branch for other
    // buffers works out its own window size.
    uint32_t inWindow = first & 31;
    uint64_t advance = 0;
    if (rawBuffer(v)) {
        w[14] = inWindow << 17;
        advance = uint64_t{4} * first;
    } else if (structuredBuffer(v)) {
        w[14] = (r->stride & 0x7fff) | inWindow << 17;
        // With a stride of 20 and first element 70, the element is number 6 in window 2, and the
        // offset moves by 4 * 6 + 20 * 32 * 2 = 1304 bytes. Whole windows use the stride rounded
        // up to a multiple of 4, while word 14 takes it as it is.
        advance = uint64_t{4} * inWindow + uint64_t{(r->stride + 3) & ~3u} * 32 * (first / 32);
    } else {
        const uint32_t k = rmiGeteBpe(r->bitsPerElement);
        // The window halves with each step of k: k = 2 gives 32 elements, which puts element 70 at
        // position 6. The shift requires k to be at most 7.
        inWindow = first & ((1u << (7 - k)) - 1);
        w[14] = inWindow << 15;
        advance = uint64_t{r->bitsPerElement} * first / 8;
    }
    // The count runs from the start of the window, so the position inside it is added: position 6
    // and 100 elements give 106.
    w[12] = (inWindow + v.elementCount) & 0x3fffffff;
    // Adds to the slice offset that fillUnorderedAccess has just stored. Without that store,
    // filling the same view twice would add the advance twice.
    v.byteOffset = static_cast<uint32_t>(v.byteOffset + advance);
}

void takeUaCounter(DUZ2Server_exc *pServer, RM_UNORDEREDACCESS_COUNTER_VIEW_EXC *view)
{
    // The record and its status block lie inside the view, and both words 0-1 and counter->status
    // hold addresses into it. The view must therefore stay where it is: a copy would still point
    // into the old one. rmUnorderedAccessCounter joins the two words again.
    RM_POOL_ENTRY_EXC *counter = &view->counter;
    counter->status = &view->status;
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(counter));
    view->view.words[0] = static_cast<uint32_t>(address);
    view->view.words[1] = static_cast<uint32_t>(address >> 32);
    rmiTakePoolEntry(pServer, pServer->pUavPool, kDriverIdUaCounter, kUaCounterState, counter);
}

void fillUnorderedAccess(DUZ2Server_exc *pServer, RM_UNORDEREDACCESS_VIEW_EXC *view)
{
    RM_VIEW_EXC &v = view->header;
    const RM_RESOURCE_EXC *r = v.resource;
    const HW_SURF_FORMAT_INFO &row = rmFormatInfo(v.format);
    // The header itself is changed, so the caller finds the base format there afterwards. This has
    // to precede word 3, which takes its format and sRGB bits from the header.
    if (row.typeless)
        v.format = row.baseFormat;
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[v.firstSubresource];
    uint32_t *w = view->words;
    w[2] = kRtFormatWrite;
    w[3] =
        rmiLayoutBits(v.format, s) | srgbOf(v.format) << 19 | kUaTargetBit | uaAccessCode(v) << 21;
    w[4] = kUaFormatMask;
    w[5] = RM_REG_RT_SIZE;
    // Word 8, the value of this write, stays zero. The position of a buffer is given in byteOffset
    // instead.
    w[7] = RM_REG_RT_ADDRESS;
    w[11] = kUaCountWrite;
    w[13] = kUaFirstElementWrite;
    if (isBuffer(v)) {
        // The low 15 bits hold the stride of a structured buffer but the low part of the aligned
        // width for other buffers. The bits above them come from the aligned width in both cases.
        const uint32_t low = structuredBuffer(v) ? r->stride : s.alignedWidth;
        w[6] = (low & 0x7fff) | (s.alignedWidth & 0x3fff8000);
        v.byteOffset = s.slices[v.firstSlice].offset;
        fillUaBuffer(view);
    } else {
        w[6] = s.alignedWidth | s.alignedHeight << 15;
        // Textures use words 14 and 12 differently from buffers: word 14 is the unaligned size of
        // the mip and word 12 the slice count. A volume takes the count from the mip itself,
        // whatever sliceCount the view gives.
        w[14] = s.width | s.height << 15;
        const uint32_t count =
            v.viewDimension == RM_VIEW_DIMENSION_VOLUME ? s.sliceCount : v.sliceCount;
        w[12] = count & 0x3fffffff;
    }
    // The flag alone decides the cast, so a view that carries it must have been allocated with the
    // counter size from rmCalcPrivateUnorderedAccessViewSize_exc.
    if (v.viewFlags & RM_VIEW_FLAG_COUNTER)
        takeUaCounter(pServer, reinterpret_cast<RM_UNORDEREDACCESS_COUNTER_VIEW_EXC *>(view));
}

// Runs `fill` on a view whose header names a slice of its resource, after clearing the
// block behind the header.
template <typename View, typename Fill>
int createView(DUZ2Server_exc *pServer, RM_CREATEVIEW_ARG_EXC *pArg, Fill fill)
{
    if (!pArg || !headerSlice(pArg->view))
        return kInvalidArgument;
    // The record types used as View begin with the header, which makes the cast possible. The
    // header's kind is not compared with View, so the caller must pass a record of the matching
    // type and size.
    auto *view = reinterpret_cast<View *>(pArg->view);
    // The fill functions skip parts a view does not have, and rmUnorderedAccessCounter reads zero
    // words as no counter, so words of an earlier use must not survive. The header is kept because
    // the fill function reads it.
    std::memset(view->words, 0, sizeof(view->words));
    fill(pServer, view);
    return 0;
}

}  // namespace

// The result needs a test before it is used as a field: fillZl1 leaves the field out for -1, and
// fillDepthStencil uses 0.
int rmiDepthField(uint32_t dsCode)
{
    switch (dsCode) {
    case 2:
        return 1;
    case 4:
    case 5:
        return 2;
    case 8:
    case 9:
        return 0;
    default:
        return -1;
    }
}

// A resource with both flags is its own depth and stencil target. pResource must not be null.
RM_DS_TARGETS_EXC rmiDsTargets(RM_RESOURCE_EXC *pResource)
{
    RM_DS_TARGETS_EXC t{};
    if (rmFlag(pResource, 4, RM_FLAG4_DEPTH_STENCIL))
        t.depth = pResource;
    // Stencil in the resource itself takes precedence; the companion is consulted only when the
    // flag is missing.
    if (rmFlag(pResource, 4, RM_FLAG4_STENCIL_FORMAT))
        t.stencil = pResource;
    else if (pResource->depthCompanions)
        t.stencil = pResource->depthCompanions->stencil;
    if (t.depth && t.depth->depthCompanions)
        t.zl1 = t.depth->depthCompanions->zl1;
    return t;
}

RM_SLICEINFO_EXC *rmiViewSlice(const RM_RESOURCE_EXC *pResource, uint32_t subresource,
                               uint32_t slice)
{
    if (!pResource->subresources || !pResource->allocations ||
        subresource >= pResource->subresourceCount)
        return nullptr;
    const RM_SUBRESOURCEINFO_EXC &s = pResource->subresources[subresource];
    // A slice count of 0 is taken as 1, so slice 0 of such a subresource is accepted as long as it
    // has slice entries.
    return s.slices && slice < std::max(s.sliceCount, 1u) ? &s.slices[slice] : nullptr;
}

uint32_t rmCalcPrivateRenderTargetViewSize_exc()
{
    return RM_RT_VIEW_SIZE;
}

uint32_t rmCalcPrivateDepthStencilViewSize_exc()
{
    return RM_DS_VIEW_SIZE;
}

uint32_t rmCalcPrivateShaderResourceViewSize_exc()
{
    return RM_SR_VIEW_SIZE;
}

// A nonzero argument reserves room for the counter record and status block that takeUaCounter
// fills.
uint32_t rmCalcPrivateUnorderedAccessViewSize_exc(uint32_t withCounter)
{
    return withCounter ? RM_UA_COUNTER_VIEW_SIZE : RM_UA_VIEW_SIZE;
}

int rmCreateRenderTargetView_exc(DUZ2Server_exc *pServer, RM_CREATEVIEW_ARG_EXC *pArg)
{
    return createView<RM_RENDERTARGET_VIEW_EXC>(pServer, pArg, fillRenderTarget);
}

int rmCreateDepthStencilView_exc(DUZ2Server_exc *pServer, RM_CREATEVIEW_ARG_EXC *pArg)
{
    // Checked before createView clears anything, so a refused view keeps its earlier words.
    if (!pArg || !dsTargetsValid(pArg->view))
        return kInvalidArgument;
    return createView<RM_DEPTHSTENCIL_VIEW_EXC>(pServer, pArg, fillDepthStencil);
}

int rmCreateShaderResourceView_exc(DUZ2Server_exc *pServer, RM_CREATEVIEW_ARG_EXC *pArg)
{
    return createView<RM_SHADERRESOURCE_VIEW_EXC>(pServer, pArg, fillShaderResource);
}

int rmCreateUnorderedAccessView_exc(DUZ2Server_exc *pServer, RM_CREATEVIEW_ARG_EXC *pArg)
{
    return createView<RM_UNORDEREDACCESS_VIEW_EXC>(pServer, pArg, fillUnorderedAccess);
}

void rmSetDownSampleView_exc(DUZ2Server_exc *, RM_DOWNSAMPLE_VIEW_EXC *pView)
{
    const RM_RESOURCE_EXC *r = pView ? pView->resource : nullptr;
    if (!r || !rmiViewSlice(r, pView->firstSubresource, pView->firstSlice))
        return;
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[pView->firstSubresource];
    uint32_t *w = pView->words;
    std::memset(w, 0, sizeof(pView->words));
    w[0] = kDownSampleDwords;
    w[1] = RM_REG_DOWNSAMPLE_FORMAT;
    w[2] = rmiLayoutBits(pView->format, s) | (s.alignedHeight == 1 ? 1u << 12 : 0);
    w[3] = RM_REG_DOWNSAMPLE_SIZE;
    w[4] = rmiSurfaceSize(s);
    w[5] = RM_REG_DOWNSAMPLE_ADDRESS;
    // The address comes from the allocation that holds the subresource, as for render-target
    // textures; depth/stencil views use allocation 0.
    w[6] = subresourceAddressWord(r, pView->firstSubresource, s.slices[pView->firstSlice].offset);
}

// A format in neither list gives 0. fillRenderTarget places the result from bit 2 of the flags
// word.
uint32_t ClampToRTRange(Hw_Surf_Format format)
{
    if (listed(kUnormFormats, format))
        return 1;
    if (listed(kSnormFormats, format))
        return 2;
    return 0;
}

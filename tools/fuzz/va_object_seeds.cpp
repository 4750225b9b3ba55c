// kqg_va_object_seeds OUT_DIR: writes the seeds of the VA-API object fuzz target, programs
// made by hand (va_object_program.h): each walks one path of the calls an application
// makes, with odd arguments and the objects' lives crossing as they may.
#include <va/va.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tools/fuzz/va_object_program.h"

namespace {

using namespace kqgfuzz;

constexpr int8_t kMpeg2 = VAProfileMPEG2Main, kH264 = VAProfileH264High, kVc1 = VAProfileVC1Advanced,
                 kJpeg = VAProfileJPEGBaseline, kVld = VAEntrypointVLD, kEncode = VAEntrypointEncSlice;

ObjectProgram &config(ObjectProgram &p, int8_t profile, int8_t entrypoint,
                      std::initializer_list<ConfigAttribute> attributes = {})
{
    return p.op(kOpCreateConfig).number(profile).number(entrypoint).attributes(attributes);
}

ObjectProgram &surfaces(ObjectProgram &p, uint16_t width, uint16_t height, uint8_t count)
{
    return p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(width).u16(height).u8(count).u8(0);
}

ObjectProgram &context(ObjectProgram &p, uint8_t config, uint16_t width, uint16_t height,
                       std::initializer_list<uint8_t> targets)
{
    p.op(kOpCreateContext).u8(config).u16(width).u16(height).u32(VA_PROGRESSIVE);
    p.u8(static_cast<uint8_t>(targets.size()));
    for (uint8_t target : targets)
        p.u8(target);
    return p;
}

ObjectProgram &buffer(ObjectProgram &p, uint8_t context, int8_t type, uint32_t size, uint16_t elements)
{
    return p.op(kOpCreateBuffer).u8(context).number(type).u32(size).u16(elements).u8(0);
}

// A buffer of one element made with data: `fill` bytes with the patches written over them.
ObjectProgram &buffer(ObjectProgram &p, uint8_t context, int8_t type, uint32_t size, uint8_t fill,
                      std::initializer_list<Patch> patches)
{
    return p.op(kOpCreateBuffer).u8(context).number(type).u32(size).u16(1).u8(fill + 1).patches(patches);
}

ObjectProgram &render(ObjectProgram &p, uint8_t context, std::initializer_list<uint8_t> buffers)
{
    p.op(kOpRenderPicture).u8(context).u8(static_cast<uint8_t>(buffers.size()));
    for (uint8_t b : buffers)
        p.u8(b);
    return p;
}

// The lists, and configurations of every kind: attribute lists empty, with duplicates,
// with more than a configuration holds, of unknown types; queried and destroyed twice.
std::vector<uint8_t> configs()
{
    ObjectProgram p;
    for (uint8_t list = 0; list < kLists; ++list)
        p.op(kOpQueryLists).u8(list).number(kH264);
    p.op(kOpQueryLists).u8(kListEntrypoints).number(-1);
    p.op(kOpQueryLists).u8(kListProfiles | kNullList);
    p.op(kOpGetConfigAttributes).number(kH264).number(kEncode).attributes(
        {{VAConfigAttribRTFormat, 0}, {VAConfigAttribRateControl, 0}, {VAConfigAttribEncPackedHeaders, 0},
         {-1, 0}, {100, 0}});
    config(p, kMpeg2, kVld);
    config(p, kH264, kEncode, {{VAConfigAttribRateControl, VA_RC_CBR}, {VAConfigAttribRateControl, VA_RC_VBR}});
    config(p, kVc1, kVld, {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV422}});
    config(p, kJpeg, VAEntrypointIDCT);
    config(p, 16, kVld, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11}});
    config(p, 29, VAEntrypointMoComp, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}});
    config(p, -1, kVld);
    p.op(kOpCreateConfig).number(kMpeg2).number(kVld).u8(3 | kNullList);
    for (uint8_t c = 0; c < 4; ++c)
        p.op(kOpQueryConfigAttributes).u8(c).u8(0);
    p.op(kOpQueryConfigAttributes).u8(0).u8(1);
    p.op(kOpQuerySurfaceAttributes).u8(0).u8(kAttributesShort);
    p.op(kOpQuerySurfaceAttributes).u8(1).u8(kAttributesLong);
    p.op(kOpDestroyConfig).u8(0);
    p.op(kOpDestroyConfig).u8(kRefFreed);
    p.op(kOpQueryConfigAttributes).u8(kRefFreed).u8(0);
    return p.bytes();
}

// Surfaces of odd formats, sizes and counts, with attribute lists of every value type, a
// pointer among them naming an external-buffer descriptor; destroyed in lists that
// repeat and name the destroyed.
std::vector<uint8_t> surfaceLife()
{
    ObjectProgram p;
    surfaces(p, 176, 144, 3);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV422).u16(33).u16(17).u8(1).u8(0);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV444).u16(1).u16(1).u8(1).u8(0);
    p.op(kOpCreateSurfaces).raw(VA_FOURCC_UYVY).u16(64).u16(32).u8(2).u8(0);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(kSideMinusOne).u16(16).u8(1).u8(0);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(16).u16(kSideIntMin).u8(1).u8(0);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(16).u16(16).u8(0).u8(0);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(16).u16(16).u8(5).u8(0);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(16).u16(16).u8(2 | kNullList).u8(0);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(64).u16(64).u8(1).u8(3);
    p.number(VASurfaceAttribPixelFormat).u8(VA_SURFACE_ATTRIB_SETTABLE).number(VAGenericValueTypeInteger).u32(
        VA_FOURCC_NV12);
    p.number(VASurfaceAttribMemoryType).u8(VA_SURFACE_ATTRIB_SETTABLE).number(VAGenericValueTypeInteger).u32(
        VA_SURFACE_ATTRIB_MEM_TYPE_VA);
    p.number(VASurfaceAttribExternalBufferDescriptor).u8(VA_SURFACE_ATTRIB_SETTABLE).number(
        VAGenericValueTypePointer).u32(sizeof(VASurfaceAttribExternalBuffers));
    p.u32(VA_FOURCC_NV12).u16(64).u16(64).u32(64 * 96).u8(2);
    for (uint16_t k = 0; k < 4; ++k)
        p.u16(64).u16(k == 1 ? 64 * 64 : 0);
    p.u8(1).u32(7).u32(0);
    p.op(kOpCreateSurfaces).number(VA_RT_FORMAT_YUV420).u16(16).u16(16).u8(1).u8(2 | kNullList);
    p.op(kOpSyncSurface).u8(0);
    p.op(kOpQuerySurfaceStatus).u8(1).u8(0);
    p.op(kOpQuerySurfaceStatus).u8(1).u8(1);
    p.op(kOpDestroySurfaces).u8(3).u8(0).u8(0).u8(1);
    p.op(kOpDestroySurfaces).u8(2).u8(kRefFreed).u8(2);
    p.op(kOpDestroySurfaces).u8(0);
    p.op(kOpDestroySurfaces).u8(1 | kNullList);
    p.op(kOpSyncSurface).u8(kRefFreed);
    return p.bytes();
}

// Contexts of live, destroyed and made-up configurations, of odd sizes, with render
// targets destroyed before and after, and none.
std::vector<uint8_t> contexts()
{
    ObjectProgram p;
    config(p, kMpeg2, kVld);
    config(p, kH264, kEncode);
    surfaces(p, 64, 64, 4);
    context(p, 0, 64, 64, {0, 1, 2, 3});
    context(p, 1, 64, 64, {0, 1});
    context(p, 0, 64, 64, {});
    context(p, 0, 0, 64, {0});
    context(p, 0, 1921, 1088, {0});
    context(p, 0, kSideMinusOne, kSideIntMin, {0});
    p.op(kOpDestroySurfaces).u8(1).u8(0);
    context(p, 0, 64, 64, {kRefFreed, 1});
    context(p, kRefFreed, 64, 64, {1});
    context(p, 0xfe, 64, 64, {1});
    p.op(kOpDestroyConfig).u8(0);
    context(p, kRefFreed, 64, 64, {1});
    p.op(kOpCreateContext).u8(1).u16(64).u16(64).u32(0).u8(2 | kNullList);
    p.op(kOpDestroyContext).u8(0);
    p.op(kOpDestroyContext).u8(kRefFreed);
    return p.bytes();
}

// Buffers of every accepted and some refused types, sizes and element counts, with and
// without data; their counts changed, mapped, written, read, left mapped and destroyed.
std::vector<uint8_t> buffers()
{
    ObjectProgram p;
    config(p, kMpeg2, kVld);
    surfaces(p, 32, 32, 1);
    context(p, 0, 32, 32, {0});
    buffer(p, 0, VAPictureParameterBufferType, 64, 0x11, {});
    buffer(p, 0, VASliceDataBufferType, 1000, 3);
    buffer(p, 0, VAImageBufferType, 0, 5);
    buffer(p, 0, VAImageBufferType, 3, 0x22, {{0, kPatchRaw, 7}});
    buffer(p, 0, VAEncCodedBufferType, 100, 2);
    buffer(p, 0, VAEncCodedBufferType, 0, 0);
    buffer(p, 0, VAEncSliceParameterBufferType, 16, 0);
    buffer(p, 0, 10, 16, 1);
    buffer(p, 0, -1, 16, 1);
    buffer(p, 0, VASliceParameterBufferType, 0xffffffffu, 0);
    buffer(p, 0, VASliceParameterBufferType, 16, 0xffff);
    for (uint8_t b = 0; b < 6; ++b) {
        p.op(kOpBufferInfo).u8(b);
        p.op(kOpMapBuffer).u8(b).u8(0x5a).u8(kMapFill);
        p.op(kOpMapBuffer).u8(b).u8(0).u8(kMapRead | kMapKeep);
    }
    p.op(kOpSetNumElements).u8(1).u32(1);
    p.op(kOpSetNumElements).u8(1).u32(4);
    p.op(kOpSetNumElements).u8(2).u32(0xffffffffu);
    p.op(kOpMapBuffer).u8(1).u8(0).u8(kMapRead);
    p.op(kOpUnmapBuffer).u8(1);
    p.op(kOpUnmapBuffer).u8(1);
    p.op(kOpDestroyBuffer).u8(0);
    p.op(kOpDestroyBuffer).u8(kRefFreed);
    p.op(kOpMapBuffer).u8(kRefFreed).u8(0).u8(kMapFill);
    p.op(kOpBufferInfo).u8(kRefFreed);
    return p.bytes();
}

// Pictures out of order: ended without a beginning, rendered with destroyed buffers and
// buffers of the wrong kind, begun on a surface the context holds that is then
// destroyed, ended after the context's configuration went.
std::vector<uint8_t> pictures()
{
    ObjectProgram p;
    config(p, kMpeg2, kVld);
    config(p, kH264, kEncode);
    surfaces(p, 64, 64, 2);
    context(p, 0, 64, 64, {0, 1});
    context(p, 1, 64, 64, {0, 1});
    p.op(kOpEndPicture).u8(0);
    buffer(p, 0, VAPictureParameterBufferType, 64, 1, {});
    buffer(p, 0, VASliceDataBufferType, 64, 0xff, {});
    buffer(p, 0, VASliceParameterBufferType, 64, 2, {});
    buffer(p, 1, VAEncCodedBufferType, 4096, 1);
    p.op(kOpBeginPicture).u8(0).u8(0);
    render(p, 0, {0, 1, 2});
    p.op(kOpDestroyBuffer).u8(1);
    render(p, 0, {kRefFreed, 0});
    render(p, 0, {3});
    p.op(kOpDestroySurfaces).u8(1).u8(0);
    p.op(kOpEndPicture).u8(0);
    p.op(kOpBeginPicture).u8(1).u8(0);
    render(p, 1, {0, 1, 2});
    p.op(kOpEndPicture).u8(1);
    p.op(kOpMapBuffer).u8(2).u8(0).u8(kMapRead);
    p.op(kOpDestroyConfig).u8(0);
    p.op(kOpEndPicture).u8(0);
    p.op(kOpDestroyContext).u8(0);
    p.op(kOpBeginPicture).u8(kRefFreed).u8(0);
    render(p, kRefFreed, {0});
    p.op(kOpEndPicture).u8(kRefFreed);
    p.op(kOpRenderPicture).u8(0).u8(2 | kNullList);
    return p.bytes();
}

// An H.264 encode whose parameters name the program's surfaces and coded buffer: an intra
// and an inter picture, the coded buffer mapped; then the encode context goes, a decode
// context takes its identifier, and the coded buffer is mapped again.
std::vector<uint8_t> encode()
{
    ObjectProgram p;
    config(p, kH264, kEncode);
    config(p, kMpeg2, kVld);
    surfaces(p, 64, 64, 3);
    context(p, 0, 64, 64, {0, 1, 2});
    buffer(p, 0, VAEncCodedBufferType, 4096, 1);
    buffer(p, 0, VAEncSequenceParameterBufferType, 48, 0, {{32, kPatchRaw, 26}});
    buffer(p, 0, VAEncPictureParameterBufferType, 20, 0,
           {{0, kPatchSurface, 2}, {4, kPatchSurface, 1}, {8, kPatchBuffer, 0}, {12, kPatchRaw, 0x00400040}});
    buffer(p, 0, VAEncSliceParameterBufferType, 12, 0, {{4, kPatchRaw, 4}, {8, kPatchRaw, 1}});
    buffer(p, 0, VAEncSliceParameterBufferType, 12, 0, {{4, kPatchRaw, 4}});
    p.op(kOpBeginPicture).u8(0).u8(0);
    render(p, 0, {1, 2, 3});
    p.op(kOpEndPicture).u8(0);
    p.op(kOpMapBuffer).u8(0).u8(0).u8(kMapRead);
    p.op(kOpBeginPicture).u8(0).u8(0);
    render(p, 0, {1, 2, 4});
    p.op(kOpEndPicture).u8(0);
    p.op(kOpMapBuffer).u8(0).u8(0).u8(kMapRead | kMapKeep);
    p.op(kOpDestroyContext).u8(0);
    p.op(kOpMapBuffer).u8(0).u8(0).u8(kMapRead);
    context(p, 1, 64, 64, {0});
    p.op(kOpMapBuffer).u8(0).u8(0).u8(kMapRead);
    p.op(kOpDestroySurfaces).u8(1).u8(1);
    p.op(kOpDestroyBuffer).u8(0);
    return p.bytes();
}

// MPEG-2 pictures whose parameters name reference surfaces, then pictures after those
// surfaces and the slice data went.
std::vector<uint8_t> references()
{
    ObjectProgram p;
    config(p, kMpeg2, kVld);
    surfaces(p, 64, 64, 3);
    context(p, 0, 64, 64, {0, 1, 2});
    buffer(p, 0, VAPictureParameterBufferType, sizeof(VAPictureParameterBufferMPEG2), 0,
           {{0, kPatchRaw, 0x00400040}, {4, kPatchSurface, 1}, {8, kPatchSurface, 2}, {12, kPatchRaw, 2}});
    buffer(p, 0, VASliceParameterBufferType, sizeof(VASliceParameterBufferMPEG2), 0, {{0, kPatchRaw, 16}});
    buffer(p, 0, VASliceDataBufferType, 16, 1, {});
    for (uint8_t gone : {1, 2}) {
        p.op(kOpBeginPicture).u8(0).u8(0);
        render(p, 0, {0, 1, 2});
        p.op(kOpEndPicture).u8(0);
        p.op(kOpDestroySurfaces).u8(1).u8(gone);
    }
    p.op(kOpDestroyBuffer).u8(2);
    p.op(kOpBeginPicture).u8(0).u8(0);
    render(p, 0, {0, 1, kRefFreed});
    p.op(kOpEndPicture).u8(0);
    return p.bytes();
}

// The display attributes queried, read and written with known and unknown types and
// values past their ranges.
std::vector<uint8_t> display()
{
    ObjectProgram p;
    p.op(kOpDisplayAttributes).u8(kDisplayQuery).u8(0);
    p.op(kOpDisplayAttributes).u8(kDisplayQuery).u8(kNullList);
    p.op(kOpDisplayAttributes).u8(kDisplayGet).u8(4);
    p.number(VADisplayAttribBrightness).u32(0).number(VADisplayAttribBackgroundColor).u32(0);
    p.number(-1).u32(0).raw(1000).u32(0);
    p.op(kOpDisplayAttributes).u8(kDisplaySet).u8(3);
    p.number(VADisplayAttribContrast).u32(0xffffffffu).number(VADisplayAttribHue).u32(1000);
    p.number(VADisplayAttribRotation).u32(VA_ROTATION_90);
    p.op(kOpDisplayAttributes).u8(kDisplaySet).u8(2 | kNullList);
    p.op(kOpDisplayAttributes).u8(kDisplayGet).u8(1).number(VADisplayAttribContrast).u32(0);
    return p.bytes();
}

// Identifiers that name nothing, of every kind, handed to every call.
std::vector<uint8_t> bogus()
{
    ObjectProgram p;
    config(p, kMpeg2, kVld);
    surfaces(p, 32, 32, 1);
    context(p, 0, 32, 32, {0});
    buffer(p, 0, VASliceDataBufferType, 16, 1);
    for (uint8_t ref : {kRefInvalid, kRefZero, kRefOtherKind, uint8_t{0xfe}})
        for (uint8_t op = 0; op < kOpCount; ++op)
            p.op(static_cast<ObjectOp>(op)).u8(ref).u8(ref).u8(ref).u8(ref);
    return p.bytes();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kqg_va_object_seeds OUT_DIR\n");
        return 2;
    }
    const std::pair<const char *, std::vector<uint8_t>> seeds[] = {
        {"configs", configs()}, {"surfaces", surfaceLife()}, {"contexts", contexts()},
        {"buffers", buffers()}, {"pictures", pictures()},    {"encode", encode()},
        {"references", references()}, {"display", display()}, {"bogus", bogus()},
    };
    for (const auto &[name, bytes] : seeds) {
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return 1;
    }
    std::printf("%zu object programs\n", std::size(seeds));
    return 0;
}

// The input of the VA-API object fuzz target (va_object_fuzzer.cpp): a program of
// operations, each an operation byte (modulo the count of operations) followed by its
// arguments, little-endian; a program that ends inside an operation reads zeros for the
// rest. Read by the target, written by the seed tool (va_object_seeds.cpp). An object
// argument (config, surface, context, buffer) is one byte, as va_fuzz_objects.h says.
//
// A number (profile, entry point, format, attribute or buffer type) is a byte: kRawNumber
// for the u32 that follows, otherwise the byte as a signed value.
// A side is a u16: kSideMinusOne -1, kSideIntMin INT_MIN, else as read.
// A count byte: its low bits (modulo the operation's limit) the count, kNullList a null
// list with that count.
// A patch of a buffer's initial data is a u16 offset and a u8 kind: kPatchSurface to
// kPatchConfig the identifier an object argument of that kind names, which follows, else
// the u32 that follows; written at the offset, or as the last four bytes when it is past
// them (nowhere in data of fewer). So the parameters of a picture can name the program's
// objects.
// A configuration attribute is a number (its type) and a u32 value. A surface attribute is
// a number (its type), u8 flags, a number (its value's type) and a u32 value; with a value
// of pointer type the value is the byte size of a block the harness owns (up to
// kMaxBlock), holding, when it is large enough, an external-buffer descriptor whose buffer
// array (of num_buffers, up to 4, handles) the harness owns as well.
#pragma once

#include <cstdint>

#include "tools/fuzz/va_fuzz_objects.h"

namespace kqgfuzz {

enum ObjectOp : uint8_t {
    kOpQueryLists,        // u8 list (kList*, | kNullList), number profile (kListEntrypoints)
    kOpGetConfigAttributes,  // number profile, number entry point, count, attributes
    kOpCreateConfig,      // number profile, number entry point, count, attributes
    kOpQueryConfigAttributes,  // config, u8 null list (bit 0)
    kOpDestroyConfig,     // config
    kOpCreateSurfaces,    // number format, side width, side height, count (0 to 4, 5 for
                          // 0x80000000), count, surface attributes
    kOpQuerySurfaceAttributes,  // config, u8 mode (kAttributes*)
    kOpDestroySurfaces,   // count (0 to 4), the surfaces
    kOpCreateContext,     // config, side width, side height, u32 flag, count (0 to 4), surfaces
    kOpDestroyContext,    // context
    kOpCreateBuffer,      // context, number type, u32 size, u16 elements (0xffff for
                          // 0x80000000), u8 data (0 none, else data of that byte less one,
                          // then count (0 to 4) and the patches written over it)
    kOpSetNumElements,    // buffer, u32 elements
    kOpMapBuffer,         // buffer, u8 fill byte, u8 mode (kMap*)
    kOpUnmapBuffer,       // buffer
    kOpDestroyBuffer,     // buffer
    kOpBufferInfo,        // buffer
    kOpBeginPicture,      // context, surface
    kOpRenderPicture,     // context, count (0 to 4), buffers
    kOpEndPicture,        // context
    kOpSyncSurface,       // surface
    kOpQuerySurfaceStatus,  // surface, u8 null status (bit 0)
    kOpDisplayAttributes,  // u8 call (kDisplay*), count (0 to 8), each a number type and
                           // a u32 value
    kOpCount
};

constexpr uint8_t kRawNumber = 0x80;
constexpr uint16_t kSideMinusOne = 0xffff, kSideIntMin = 0xfffe;
constexpr uint8_t kNullList = 0x80;
// The lists kOpQueryLists asks for, each into an array of exactly the maximum libva gives.
constexpr uint8_t kListProfiles = 0, kListEntrypoints = 1, kListImageFormats = 2, kListSubpictureFormats = 3,
                  kLists = 4;
// kOpQuerySurfaceAttributes: the count alone (null list), one less than it, four more.
constexpr uint8_t kAttributesCount = 0, kAttributesShort = 1, kAttributesLong = 2;
// kOpMapBuffer: 0 fill the buffer's bytes with the byte, 1 read them, bit 1 leave it mapped.
constexpr uint8_t kMapFill = 0, kMapRead = 1, kMapKeep = 2;
constexpr uint8_t kDisplayQuery = 0, kDisplayGet = 1, kDisplaySet = 2;
constexpr uint32_t kMaxBlock = 512;
constexpr uint8_t kPatchSurface = 0, kPatchBuffer = 1, kPatchContext = 2, kPatchConfig = 3, kPatchRaw = 4;

// A patch: the identifier of object `ref` of `kind`, or `raw` for kPatchRaw.
struct Patch {
    uint16_t offset;
    uint8_t kind;
    uint32_t value;
};

struct ConfigAttribute {
    int8_t type;
    uint32_t value;
};

// Writes programs for the seed tool.
class ObjectProgram : public ProgramWriter<ObjectProgram> {
public:
    ObjectProgram &op(ObjectOp op) { return u8(op); }
    ObjectProgram &number(int8_t value) { return u8(static_cast<uint8_t>(value)); }
    ObjectProgram &raw(uint32_t value) { return u8(kRawNumber).u32(value); }
    ObjectProgram &patches(std::initializer_list<Patch> list)
    {
        u8(static_cast<uint8_t>(list.size()));
        for (const Patch &patch : list) {
            u16(patch.offset).u8(patch.kind);
            if (patch.kind == kPatchRaw)
                u32(patch.value);
            else
                u8(static_cast<uint8_t>(patch.value));
        }
        return *this;
    }
    ObjectProgram &attributes(std::initializer_list<ConfigAttribute> list)
    {
        u8(static_cast<uint8_t>(list.size()));
        for (const ConfigAttribute &a : list)
            number(a.type).u32(a.value);
        return *this;
    }
};

}  // namespace kqgfuzz

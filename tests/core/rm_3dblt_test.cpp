// The 3D-engine blit: what the preparation makes of a request (shadows, depth mode, slice
// addressing, formats), the blit emitted over the emulated kernel (the patched template
// word by word and the relocations of its addresses), and the write-back of a shadow.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/Server_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_resource_exc.h"
#include "support/blt3d_template.h"
#include "support/command_words.h"
#include "rm_resource_fixture.h"

namespace {

using coretest::expectedTemplate;
using coretest::ResourceRecord;
using namespace coretest::resource_flags;

using coretest::f;

// ---------------------------------------------------------------------------------------
// Preparation, on resources described by hand

// A 2D slice-major resource of one subresource.
struct Side {
    // The resource points at the subresource and the subresource at the slice, all inside this
    // object. A copy would still point into the original, so a Side has to be built in place and
    // must outlive the requests that use it.
    Side(Hw_Surf_Format format, uint32_t bitsPerElement,
         std::initializer_list<std::pair<unsigned, uint8_t>> flags = {})
    {
        sub.width = sub.height = 64;
        sub.sliceCount = 1;
        sub.slices = &slice;
        r.dimension = RM_DIMENSION_SURFACE;
        r.width = r.height = 64;
        r.mipLevels = r.arraySize = r.subresourceCount = 1;
        r.format = format;
        r.bitsPerElement = bitsPerElement;
        r.subresources = &sub;
        // Slice-major is the starting point because such a resource needs no shadow, and the
        // caller's flags are then added to it. Each pair in the list is a flag byte's index and
        // the bits to set in it.
        r.flags.bytes[0] = RM_FLAG0_SLICE_MAJOR;
        for (const auto &[byte, bits] : flags)
            r.flags.bytes[byte] |= bits;
    }
    RM_SLICEINFO_EXC slice{};
    RM_SUBRESOURCEINFO_EXC sub{};
    RM_RESOURCE_EXC r{};
};

constexpr std::pair<unsigned, uint8_t> kBc{0, RM_FLAG0_BLOCK_COMPRESSED};
constexpr std::pair<unsigned, uint8_t> kPacked{0, RM_FLAG0_TWO_PIXEL_PACKED};
constexpr std::pair<unsigned, uint8_t> kTypeless{2, RM_FLAG2_TYPELESS};
constexpr std::pair<unsigned, uint8_t> kDs{4, RM_FLAG4_DEPTH_STENCIL};

// One preparation: two resources, the request's flags and formats, and what the prepared request
// must hold. In most rows the request formats are 0, and the formats then come from the resources.
struct PrepareCase {
    const char *name;
    Side src, dst;
    uint8_t flags[3];
    Hw_Surf_Format srcFormat, dstFormat;  // of the request
    Hw_Surf_Format preparedSrc, preparedDst;
    uint8_t addedFlags[2];  // the bits flag bytes 0 and 1 gain
};

TEST(Rm3DBltPrepare, TheFormatsAndModesTheEngineUses)
{
    // The rows show how one side's format depends on the other. Format 29 on both sides becomes
    // 28; a typeless 28 read into 80 is treated as 80. A 64-bit block-compressed 71 is read as 11
    // and its partner is written as 12. The one-format bit is gained where both prepared formats
    // agree, unless the request already had it.
    PrepareCase cases[] = {
        {"EqualFormatsUseTheirBaseFormat", {29, 32}, {29, 32}, {}, 0, 0, 28, 28,
         {RM_BLT0_ONE_FORMAT, 0}},
        {"ATypelessSourceReadsTheDestinationFormat", {28, 32, {kTypeless}}, {80, 32}, {}, 0, 0,
         80, 80, {RM_BLT0_ONE_FORMAT, 0}},
        {"AReinterpretingCopyWritesTheSourceFormat", {80, 32}, {28, 32},
         {RM_BLT0_REINTERPRET}, 0, 0, 80, 80, {RM_BLT0_ONE_FORMAT, 0}},
        {"ProcAmpReadsYuy2As69", {99, 16}, {80, 32}, {0, 0, RM_BLT2_PROCAMP}, 0, 0, 69, 80,
         {0, 0}},
        {"DeinterlacingBetweenYuy2Surfaces", {99, 16}, {99, 16}, {0, 0, RM_BLT2_DEINTERLACE}, 0,
         0, 69, 69, {RM_BLT0_ONE_FORMAT, 0}},
        {"A64BitBlockCompressedSourceIntoElements", {71, 64, {kBc}}, {11, 64}, {}, 0, 0, 11, 12,
         {0, 0}},
        {"ElementsIntoA64BitBlockCompressedDestination", {11, 64}, {71, 64, {kBc}}, {}, 0, 0, 12,
         11, {0, 0}},
        {"BothBlockCompressedAddressTheSourceSlice", {71, 64, {kBc}}, {71, 64, {kBc}}, {}, 0, 0,
         11, 11, {RM_BLT0_ONE_FORMAT, RM_BLT1_SRC_AT_SLICE}},
        {"BothTwoPixelPackedAddressTheSourceSlice", {99, 16, {kPacked}}, {99, 16, {kPacked}}, {},
         0, 0, 57, 57, {RM_BLT0_ONE_FORMAT, RM_BLT1_SRC_AT_SLICE}},
        {"Format67With42", {67, 32}, {42, 32}, {}, 0, 0, 42, 42, {RM_BLT0_ONE_FORMAT, 0}},
        {"Format43With67", {43, 32}, {67, 32}, {}, 0, 0, 42, 42, {RM_BLT0_ONE_FORMAT, 0}},
        {"OneFormatReadsSrgb29As28", {29, 32}, {80, 32}, {RM_BLT0_ONE_FORMAT}, 0, 0, 28, 80,
         {0, 0}},
        {"DepthModeKeepsTheRequestsFormats", {55, 32, {kDs}}, {80, 32}, {}, 55, 55, 55, 55,
         {RM_BLT0_ONE_FORMAT, RM_BLT1_DEPTH}},
        {"DepthModeWithTwoFormats", {80, 32}, {55, 32, {kDs}}, {}, 42, 55, 42, 55,
         {0, RM_BLT1_DEPTH}},
    };
    for (PrepareCase &c : cases) {
        SCOPED_TRACE(c.name);
        RMARG_BLT_EXC request{};
        request.src = &c.src.r;
        request.dst = &c.dst.r;
        request.count = 1;
        std::copy(std::begin(c.flags), std::end(c.flags), request.bltFlags);
        request.srcFormat = c.srcFormat;
        request.dstFormat = c.dstFormat;
        RMARG_BLT_EXC prepared{};
        // No server is passed: with slice-major resources on both sides there is no shadow to
        // create.
        ASSERT_EQ(rmiPrepare3DBlt_exc(nullptr, &prepared, &request), 0);
        EXPECT_EQ(prepared.src, &c.src.r) << "slice-major: no shadow";
        EXPECT_EQ(prepared.dst, &c.dst.r);
        EXPECT_EQ(prepared.srcFormat, c.preparedSrc);
        EXPECT_EQ(prepared.dstFormat, c.preparedDst);
        // The preparation may add bits to the request's first two flag bytes but must keep those
        // already there; the third byte passes through unchanged.
        EXPECT_EQ(prepared.bltFlags[0], c.flags[0] | c.addedFlags[0]);
        EXPECT_EQ(prepared.bltFlags[1], c.flags[1] | c.addedFlags[1]);
        EXPECT_EQ(prepared.bltFlags[2], c.flags[2]);
    }
}

TEST(Rm3DBltEndup, NothingIsWrittenBackWithoutADestinationShadow)
{
    Side source(80, 32), destination(80, 32), shadow(80, 32);
    RMARG_BLT_EXC request{};
    request.src = &source.r;
    request.dst = &destination.r;
    // As a plain copy of the request, the prepared blit names the real destination, so there is no
    // shadow to write back. The second half gives it a different destination and relies on the
    // keep-resources bit alone.
    RMARG_BLT_EXC prepared = request;
    EXPECT_EQ(rmiEndup3DBlt_exc(nullptr, &prepared, &request), 0) << "the destination itself";
    prepared.dst = &shadow.r;
    request.bltFlags[1] = RM_BLT1_KEEP_RESOURCES;
    EXPECT_EQ(rmiEndup3DBlt_exc(nullptr, &prepared, &request), 0) << "resources kept";
}

TEST(Rm3DBltEmit, WithoutCommandSpaceNothingIsWritten)
{
    // This server memory has no video service behind it to grant command space, so the emission
    // returns 0x80000008.
    coretest::ServerMemory server;
    Side source(80, 32), destination(80, 32);
    RMARG_BLT_EXC request{};
    request.src = &source.r;
    request.dst = &destination.r;
    EXPECT_EQ(rmi3DBlt_exc(server.get(), &request, nullptr), static_cast<int>(0x80000008));
    // The content byte is set although the emission returned an error, so it does not tell whether
    // a blit was sent.
    EXPECT_EQ(server->content.contentByte, DUZ2_CONTENT_SET | DUZ2_CONTENT_KIND1);
}

// ---------------------------------------------------------------------------------------
// Emission over the emulated kernel

// Kernel block word k.
uint32_t B(uint32_t k)
{
    return KQG_EMU_BLIT_BLOCK_WORD(k);
}

// A relocation: template word, slot, offset, the resource whose allocation it names.
struct Relocation {
    uint32_t word;
    uint32_t slot;
    uint32_t offset;
    uint32_t handle;
    // The ordering a std::set needs. It compares all four fields, so relocations that differ in
    // just one of them, such as two words with the same slot and offset, stay separate members.
    bool operator<(const Relocation &o) const
    {
        return std::tie(word, slot, offset, handle) < std::tie(o.word, o.slot, o.offset, o.handle);
    }
    bool operator==(const Relocation &o) const = default;
};

// gtest prints the members of differing sets through this operator; without it a mismatch would
// show only raw bytes.
std::ostream &operator<<(std::ostream &os, const Relocation &r)
{
    return os << "{word " << r.word << ", slot " << r.slot << ", offset 0x" << std::hex
              << r.offset << ", handle 0x" << r.handle << std::dec << "}";
}

// A driver id has a run of slots starting at its base; the index picks one of them, as the three
// descriptors of a deinterlacing blit do with driver id 62.
uint32_t slot(MM_DRIVERID_EXC id, uint32_t index = 0)
{
    return static_cast<uint32_t>(SlotBase[id]) + index;
}

class Rm3DBltTest : public coretest::ResourceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ResourceTest::SetUp());
        // The 3D blit has to be initialised before anything is emitted. The block words gathered
        // next are the input from which golden() builds its expected template.
        ASSERT_EQ(rmInit3DBlt_exc(server()), 0);
        for (uint32_t k = 0; k < BLT3D_BLOCK_DWORDS; ++k)
            block_.push_back(B(k));
    }

    // A copy of `srcBox` of the source into `dstBox` of the destination.
    static RMARG_BLT_EXC boxCopy(RM_RESOURCE_EXC *src, RM_RESOURCE_EXC *dst,
                                 const DUZ2_BOX &srcBox, const DUZ2_BOX &dstBox)
    {
        RMARG_BLT_EXC request{};
        request.src = src;
        request.dst = dst;
        request.count = 1;
        request.srcBox = srcBox;
        request.dstBox = dstBox;
        return request;
    }

    // A copy of `box` into the same box of the destination.
    static RMARG_BLT_EXC boxCopy(RM_RESOURCE_EXC *src, RM_RESOURCE_EXC *dst, const DUZ2_BOX &box)
    {
        return boxCopy(src, dst, box, box);
    }

    // A copy of a 32x16 box into a 64x32 one, which only the 3D engine can scale.
    static RMARG_BLT_EXC scaledCopy(RM_RESOURCE_EXC *src, RM_RESOURCE_EXC *dst)
    {
        // Both sides of the box are doubled, 32 to 64 and 16 to 32.
        return boxCopy(src, dst, {0, 0, 32, 16, 0, 1}, {0, 0, 64, 32, 0, 1});
    }

    // Prepares and emits the request without a cursor and submits it.
    coretest::Commands blit(RMARG_BLT_EXC &request, RMARG_BLT_EXC &prepared)
    {
        EXPECT_EQ(rmiPrepare3DBlt_exc(server(), &prepared, &request), 0);
        // The emission takes its slices from these two fields, which the test fills from the front
        // of the prepared boxes because it calls the two steps itself.
        prepared.srcSlice = static_cast<uint32_t>(prepared.srcBox.front);
        prepared.dstSlice = static_cast<uint32_t>(prepared.dstBox.front);
        EXPECT_EQ(rmi3DBlt_exc(server(), &prepared, nullptr), 0);
        coretest::Commands c = lastSubmission();
        // Other commands may come before the template, so it is found by its first four words. The
        // position is kept in start_, which the helpers below use to number words from the
        // template's start; a negative value means that it was not found.
        start_ = c.find({0x64040c00, 0x001fffed, 0x75bfffe1, 0x64040c00});
        EXPECT_GE(start_, 0) << "the template";
        return c;
    }

    // The submitted template.
    std::vector<uint32_t> submittedTemplate(const coretest::Commands &c) const
    {
        // An incomplete or missing template gives an empty list, so a caller can check the size
        // before it indexes into it.
        if (start_ < 0 || c.words.size() < static_cast<size_t>(start_) + BLT3D_TEMPLATE_DWORDS)
            return {};
        return {c.words.begin() + start_, c.words.begin() + start_ + BLT3D_TEMPLATE_DWORDS};
    }

    // The built template with the words every emitted blit sets, and `changes`.
    std::vector<uint32_t> golden(const std::map<uint32_t, uint32_t> &changes)
    {
        std::vector<uint32_t> t = expectedTemplate(block_.data());
        const uint32_t slices = server()->pHWCaps->words[HWCAPS_SLICE_COUNT];
        // One bit for each slice present: two slices give the mask 3, and word 324 then holds ~3 &
        // 7 = 4, the bits of the slices that are absent.
        const uint32_t enabled = 0xffffffffu & ((1u << slices) - 1);
        t[324] = ~enabled & 7;
        const STM_REG_SHADOW_EXC &shadow = server()->regShadow;
        // The register shadow overrides the bits its mask covers, while the others keep the built
        // value.
        t[239] = (0xa401f71a & ~shadow.mask) | shadow.value;
        // The caller's changes go in last, so they win over the words set above.
        for (const auto &[word, value] : changes)
            t[word] = value;
        return t;
    }

    // The relocations registered inside the template.
    std::set<Relocation> templateRelocations(const coretest::Commands &c) const
    {
        // A patch with an allocation index names an address to fill in, while one with index 0
        // closes a slot and is left to closedSlots(). Locations are made relative to the template
        // so that they match the word numbers in the tests.
        std::set<Relocation> found;
        for (const kqg_emu_patch_entry &p : c.patches)
            if (p.allocation_index && p.location >= start_ &&
                p.location < start_ + BLT3D_TEMPLATE_DWORDS)
                found.insert({static_cast<uint32_t>(p.location - start_), p.slot, p.offset,
                              c.handleOf(p)});
        return found;
    }

    // The slots closed behind the template.
    std::multiset<uint32_t> closedSlots(const coretest::Commands &c) const
    {
        // A multiset keeps repeats, so a slot closed twice would show up as a difference.
        std::multiset<uint32_t> closed;
        for (const kqg_emu_patch_entry &p : c.patches)
            if (!p.allocation_index && p.location >= start_ + BLT3D_TEMPLATE_DWORDS)
                closed.insert(p.slot);
        return closed;
    }

    static uint32_t handle(const RM_RESOURCE_EXC *r) { return kernelHandle(r->allocations[0]); }

    // The relocations of a blit's template: the source's words 201 and 202 (driver ids 66
    // and 67), its descriptors at `descriptorWords` (driver id 62) and the destination's
    // `target`.
    static std::set<Relocation> blitRelocations(const RM_RESOURCE_EXC *src,
                                                std::initializer_list<uint32_t> descriptorWords,
                                                const Relocation &target)
    {
        // Words 201 and 202 describe the whole source allocation: its start, and its size plus
        // 255. For a size of 0x4000 the second offset is 0x40ff.
        const uint32_t s = handle(src);
        std::set<Relocation> relocations = {
            {201, slot(66), 0, s},
            {202, slot(67), static_cast<uint32_t>(src->allocations[0].size) + 255, s},
            target,
        };
        for (uint32_t word : descriptorWords)
            relocations.insert({word, slot(62), 0, s});
        return relocations;
    }
    // The address word of a resource's first allocation at an offset.
    static uint32_t address(const RM_RESOURCE_EXC *r, uint32_t offset)
    {
        // The low eight bits are dropped, so the word names a multiple of 256 bytes.
        return (r->allocations[0].kernelWord + offset) & ~0xffu;
    }

    std::vector<uint32_t> block_;
    long start_ = -1;
};

// Vertices of the plain blit.
void vertex(std::map<uint32_t, uint32_t> &c, uint32_t i, float x, float y, float u, float v)
{
    // A vertex takes seven words: x, y, 0, 1, u, v, 0. Vertex 0 starts at template word 22 and
    // vertex 1 at word 29, so three of them fill words 22 to 42.
    const float values[7] = {x, y, 0.0f, 1.0f, u, v, 0.0f};
    for (uint32_t k = 0; k < 7; ++k)
        c[22 + 7 * i + k] = f(values[k]);
}

// The tile fields of a destination register.
uint32_t tileFields(const RM_SUBRESOURCEINFO_EXC &d, unsigned compressibleBit)
{
    // The tile arrangement goes to bits 8 to 10, bit 3 of the tile mode to bit 11, and bit 1 of
    // the subresource flags to the bit the caller names: 15 for a colour destination, 14 for a
    // depth one. Arrangement 4 with tile mode 8 and no flag gives 0x400 | 0x800 = 0xc00.
    return (d.tileArrangement & 7u) << 8 | ((d.tileMode >> 3) & 1) << 11 |
           ((d.flags >> 1) & 1u) << compressibleBit;
}

TEST_F(Rm3DBltTest, AColourBlitBetweenSliceMajorSurfaces)
{
    ResourceRecord src(server(),
                       {.format = 80, .width = 200, .height = 100, .flags = {kSliceMajor}});
    ResourceRecord dst(server(),
                       {.format = 80, .width = 400, .height = 300, .flags = {kSliceMajor}});
    ASSERT_EQ(src.create(), 0);
    ASSERT_EQ(dst.create(), 0);
    // The expected words hold only for surfaces that need no shadow, so the creation's choice is
    // checked before the blit.
    ASSERT_TRUE(rmFlag(src.get(), 0, RM_FLAG0_SLICE_MAJOR));
    ASSERT_TRUE(rmFlag(dst.get(), 0, RM_FLAG0_SLICE_MAJOR));
    ASSERT_EQ(dst->msaaMode, 0u);
    RMARG_BLT_EXC request =
        boxCopy(src.get(), dst.get(), {10, 20, 110, 70, 0, 1}, {5, 6, 205, 106, 0, 1});
    RMARG_BLT_EXC prepared{};

    const coretest::Commands c = blit(request, prepared);

    EXPECT_EQ(prepared.src, src.get()) << "no shadow";
    EXPECT_EQ(prepared.srcFormat, 80u);
    EXPECT_EQ(prepared.bltFlags[0], RM_BLT0_ONE_FORMAT);
    const RM_SUBRESOURCEINFO_EXC &d = dst->subresources[0];
    const bool special = d.tileArrangement == 4;  // format 80 without sRGB conversion
    std::map<uint32_t, uint32_t> w;
    // Three vertices make a triangle reaching twice the box's width and height, so that it covers
    // the box. The destination runs from x 5 to 205, and the far vertex is at 5 + 2 * 200 = 405.
    // The source column goes the same way, to 10 + 2 * 100 = 210, divided by the surface width of
    // 200.
    vertex(w, 0, 5, 6, 10.0f / 200.0f, 20.0f / 100.0f);
    vertex(w, 1, 405, 6, 210.0f / 200.0f, 20.0f / 100.0f);
    vertex(w, 2, 5, 206, 10.0f / 200.0f, 120.0f / 100.0f);
    w[224] = 0x100 | 4 << 14;
    // These two words bound the drawing to the destination box, with the first pixel in the low
    // half and the last one, inclusive, in the high half: 205 becomes 204 and 106 becomes 105.
    w[275] = 5 | 204 << 16;
    w[277] = 6 | 105 << 16;
    w[269] = 1 | 1 << 16;
    w[312] = 1;
    // The source descriptor holds the address in units of 256 bytes in its low 24 bits and the
    // format above them. The next word packs the surface's size, 200 by 100, not the box's.
    w[70] = (src->allocations[0].kernelWord >> 8 & 0xffffff) | 80u << 24;
    w[71] = 200 | 100 << 16;
    w[72] = 6 << 15 | 1;
    w[73] = 0x10 | 1 << 19;
    // The low bits are 0x25 because this blit scales a 100 by 50 box to 200 by 100; the unscaled
    // depth blit has 0x10 there.
    w[94] = 0x00002480 | 0x25;
    w[95] = 3u << 28;
    w[316] = 0xc8600002 | 0x30000001;
    w[328] = 80 | tileFields(d, 15) | 5 << 16 | (special ? 1u << 31 : 0);
    w[295] = 0x04008000 | 1 << 12 | 1 << 22;
    // Bits 4 to 6 of the built word are cleared before the new value goes in, since an OR alone
    // would mix it with the old one.
    w[306] = (0x02492490 & ~0x70u) | (special ? 6 : 1) << 4;
    w[367] = 0x30002428;
    // These words go in pairs, a header and then its value. Word 368 packs the aligned width with
    // the aligned height from bit 15 up, and word 370 is the address the destination's relocation
    // points at.
    w[368] = d.alignedWidth | d.alignedHeight << 15;
    w[369] = 0x3000242c;
    w[370] = address(dst.get(), d.slices[0].offset);
    w[385] = 0x64441c00;
    // Word 297 takes the block word that fits the kind of blit: 9 for this plain colour one, 10 in
    // depth mode, 14 for ProcAmp, and 15 or 16 for deinterlacing.
    w[297] = B(9);
    coretest::expectWords(submittedTemplate(c), golden(w));

    EXPECT_EQ(templateRelocations(c),
              blitRelocations(src.get(), {70},
                              {370, slot(63), d.slices[0].offset, handle(dst.get())}));
    // The slot of driver id 60 is closed too, although a colour blit relocates nothing through it.
    EXPECT_EQ(closedSlots(c),
              (std::multiset<uint32_t>{slot(62), slot(63), slot(60), slot(66), slot(67)}));
}

// A depth destination is addressed through word 365 and driver id 60; word 370 stays as
// built.
TEST_F(Rm3DBltTest, ADepthModeBlit)
{
    const coretest::ResourceRequest depth{.format = 55, .flags = {kDepthStencil}};
    ResourceRecord src(server(), depth);
    ResourceRecord dst(server(), depth);
    ASSERT_EQ(src.create(), 0);
    ASSERT_EQ(dst.create(), 0);
    RMARG_BLT_EXC request = boxCopy(src.get(), dst.get(), {0, 0, 64, 64, 0, 1});
    // Depth mode keeps the formats of the request instead of taking them from the resources, so
    // they have to be filled in here.
    request.srcFormat = request.dstFormat = 55;
    request.bltFlags[1] = RM_BLT1_KEEP_RESOURCES;
    RMARG_BLT_EXC prepared{};

    const coretest::Commands c = blit(request, prepared);

    EXPECT_EQ(prepared.bltFlags[1], RM_BLT1_KEEP_RESOURCES | RM_BLT1_DEPTH);
    const RM_SUBRESOURCEINFO_EXC &d = dst->subresources[0];
    std::map<uint32_t, uint32_t> w;
    vertex(w, 0, 0, 0, 0, 0);
    // The box is the whole 64 by 64 surface, so the oversized triangle ends at 128 and its texture
    // coordinate at 128 / 64 = 2.
    vertex(w, 1, 128, 0, 2, 0);
    vertex(w, 2, 0, 128, 0, 2);
    w[224] = 0x100 | 4 << 14;
    w[275] = 63 << 16;
    w[277] = 63 << 16;
    w[269] = 1 | 1 << 16;
    w[312] = 1;
    // 0x37 is 55, the format given in the request, in the same place where the colour blit has 80.
    w[70] = (src->allocations[0].kernelWord >> 8 & 0xffffff) | 0x37u << 24;  // 16-bit depth
    w[71] = 64 | 64 << 16;
    // Bit 19 marks a source that is not slice-major. It follows the flag the created resource
    // really has, because this test does not ask for either layout.
    w[72] = 6 << 15 | (rmFlag(src.get(), 0, RM_FLAG0_SLICE_MAJOR) ? 0 : 1 << 19) | 1;
    w[73] = 0x10 | 1 << 19;
    w[94] = 0x00002480 | 0x10;
    w[95] = 0;
    w[316] = 0xc8600002 | 0x01030200;
    w[317] = 0x30001420;
    w[318] = 1 | tileFields(d, 14);
    // A depth destination has its own size and address pair at words 362 to 365, so the colour
    // pair at 367 to 370 must not appear among the changes.
    w[362] = 0x3000202c;
    w[363] = d.alignedWidth | d.alignedHeight << 15;
    w[364] = 0x30002030;
    w[365] = address(dst.get(), d.slices[0].offset);
    w[295] = 0x04008000 | 1 << 11;
    w[385] = 0x64441400;
    w[322] = 0x85;
    w[297] = B(10);
    coretest::expectWords(submittedTemplate(c), golden(w));

    EXPECT_EQ(templateRelocations(c),
              blitRelocations(src.get(), {70},
                              {365, slot(60), d.slices[0].offset, handle(dst.get())}));
}

// ProcAmp on a YUY2 source: sampled as format 69 with the ProcAmp shader in mode 3.
TEST_F(Rm3DBltTest, ProcAmpOnYuy2)
{
    ResourceRecord src(server(),
                       {.format = 99, .width = 64, .height = 32, .flags = {kVideoSurface}});
    ResourceRecord dst(server(), {.format = 80, .width = 64, .height = 32, .flags = {kSliceMajor}});
    ASSERT_EQ(src.create(), 0);
    ASSERT_EQ(dst.create(), 0);
    RMARG_BLT_EXC request = boxCopy(src.get(), dst.get(), {0, 0, 64, 32, 0, 1});
    request.bltFlags[1] = RM_BLT1_KEEP_RESOURCES;
    request.bltFlags[2] = RM_BLT2_PROCAMP;
    request.procAmp[1] = request.procAmp[3] = 1.0f;
    RMARG_BLT_EXC prepared{};

    const coretest::Commands c = blit(request, prepared);

    EXPECT_EQ(prepared.srcFormat, 69u);
    EXPECT_EQ(prepared.dstFormat, 80u);
    const std::vector<uint32_t> t = submittedTemplate(c);
    ASSERT_EQ(t.size(), BLT3D_TEMPLATE_DWORDS);
    EXPECT_EQ(t[297], B(14));
    // Bits 15 to 21 hold the shader's mode. A plain colour blit has 1 there, ProcAmp 3 and
    // deinterlacing 5.
    EXPECT_EQ((t[295] >> 15) & 0x7f, 3u);
    EXPECT_EQ(t[70] >> 24 & 0x7f, 69u);
    EXPECT_EQ(t[300], B(3)) << "the ProcAmp constants";
}

// Deinterlacing reads the source slice through three descriptors, each relocated through
// the slot of driver id 62, and closes the two slots that follow it too. A request that
// names no field reads the first.
TEST_F(Rm3DBltTest, DeinterlacingByField)
{
    ResourceRecord src(server(), {.format = 80, .width = 64, .height = 32, .flags = {kSliceMajor}});
    ResourceRecord dst(server(), {.format = 80, .width = 64, .height = 32, .flags = {kSliceMajor}});
    ASSERT_EQ(src.create(), 0);
    ASSERT_EQ(dst.create(), 0);
    struct Case {
        uint16_t fieldSelect;
        uint32_t blockWord;
    };
    // Only field 2 selects block word 16. The values 0, 1 and 3 all lead to 15, so a value outside
    // the two fields is treated like the first.
    for (const Case &k : {Case{0, 15}, Case{1, 15}, Case{2, 16}, Case{3, 15}}) {
        SCOPED_TRACE(k.fieldSelect);
        RMARG_BLT_EXC request = boxCopy(src.get(), dst.get(), {0, 0, 64, 32, 0, 1});
        request.bltFlags[2] = RM_BLT2_DEINTERLACE;
        request.fieldSelect = k.fieldSelect;
        RMARG_BLT_EXC prepared{};

        const coretest::Commands c = blit(request, prepared);

        const std::vector<uint32_t> t = submittedTemplate(c);
        ASSERT_EQ(t.size(), BLT3D_TEMPLATE_DWORDS);
        EXPECT_EQ(t[297], B(k.blockWord));
        EXPECT_EQ((t[295] >> 15) & 0x7f, 5u);
        // The three descriptors are four words apart, at 70, 74 and 78, and name the same source
        // allocation at offset 0.
        EXPECT_EQ(templateRelocations(c),
                  blitRelocations(src.get(), {70, 74, 78},
                                  {370, slot(63), dst->subresources[0].slices[0].offset,
                                   handle(dst.get())}));
        EXPECT_EQ(closedSlots(c), (std::multiset<uint32_t>{slot(62), slot(62, 1), slot(62, 2),
                                                           slot(63), slot(60), slot(66),
                                                           slot(67)}));
    }
}

// A compressible destination with a flag buffer is bound to its reserved range for the
// blit only, and its slice is marked as holding compressed tiles afterwards. (Created
// flag buffers cannot be initialised yet: the test gives the destination one.)
TEST_F(Rm3DBltTest, ACompressibleDestinationIsBoundForTheBlitAndLeftCompressed)
{
    ResourceRecord src(server(), {.format = 80, .flags = {kSliceMajor}});
    ResourceRecord dst(server(), {.format = 80, .flags = {kSliceMajor}});
    ASSERT_EQ(src.create(), 0);
    ASSERT_EQ(dst.create(), 0);
    // The flag buffer and its description are local objects, and the resource only points at them.
    // They have to be detached before this function returns.
    RM_FLAGBUF_EXC flagBuf{};
    MMARG_ALLOC_EXC allocation{0x10000, 0, MM_POOL_LOCAL, MM_DRIVERID_FLAG_BUFFER, nullptr,
                               &flagBuf.allocation};
    ASSERT_EQ(mmAlloc_exc(server(), &allocation), 0);
    // The allocation is tied to the resource it serves before the blit is prepared.
    flagBuf.allocation.pOwner = dst.get();
    RM_FLAGBUF_INFO info{};
    info.flagBuf = &flagBuf;
    info.flagBufSize = 0x4000;
    dst->flagBufInfo = &info;
    RM_SUBRESOURCEINFO_EXC &d = dst->subresources[0];
    // The bit is added to the subresource's existing flags. The tile fields also read the flags,
    // so it shows up in the destination register too.
    d.flags |= RM_SUB_COMPRESSIBLE;
    RMARG_BLT_EXC request = boxCopy(src.get(), dst.get(), {0, 0, 64, 64, 0, 1});
    RMARG_BLT_EXC prepared{};

    const coretest::Commands c = blit(request, prepared);

    // The binding must not outlast the blit: the count is back at 0, while the slice's status
    // remains as the record of compressed contents.
    EXPECT_EQ(info.resolveCount, 0u) << "released after the blit";
    EXPECT_EQ(d.slices[0].status, RM_SLICE_COMPRESSED);
    const uint32_t flagHandle = kernelHandle(flagBuf.allocation);
    // Since the binding is gone by now, its trace is looked for in the submission: the list of
    // allocations has to contain the flag buffer's kernel handle.
    auto isFlagBuffer = [&](const kqg_emu_allocation_entry &e) { return e.handle == flagHandle; };
    EXPECT_TRUE(std::any_of(c.list.begin(), c.list.end(), isFlagBuffer))
        << "the range names the flag buffer";
    // The pointer to the local description is cleared before the destination is destroyed at the
    // end of the scope, and the buffer allocated here by hand is freed here as well.
    dst->flagBufInfo = nullptr;
    EXPECT_EQ(mmFree_exc(server(), &flagBuf.allocation), 0);
}

// A destination that is not slice-major is drawn through its shadow, made on the first
// blit and used again by the next.
TEST_F(Rm3DBltTest, ADestinationThatIsNotSliceMajorIsDrawnThroughItsShadow)
{
    ResourceRecord src(server(), {.format = 80, .flags = {kSliceMajor}});
    ResourceRecord dst(server(), {.format = 80, .flags = {kNoSliceMajor}});
    ASSERT_EQ(src.create(), 0);
    ASSERT_EQ(dst.create(), 0);
    // Without this the test could pass on a slice-major destination, where no shadow would be
    // involved at all.
    ASSERT_FALSE(rmFlag(dst.get(), 0, RM_FLAG0_SLICE_MAJOR));
    RMARG_BLT_EXC request = boxCopy(src.get(), dst.get(), {0, 0, 64, 64, 0, 1});
    RMARG_BLT_EXC first{}, second{};

    // The same request is prepared twice into separate results. Both must name the one shadow the
    // destination keeps, which shows that the second call did not make another.
    ASSERT_EQ(rmiPrepare3DBlt_exc(server(), &first, &request), 0);
    ASSERT_EQ(rmiPrepare3DBlt_exc(server(), &second, &request), 0);

    ASSERT_NE(dst->shadow, nullptr);
    EXPECT_EQ(first.dst, dst->shadow);
    EXPECT_EQ(second.dst, dst->shadow);
    // The source is slice-major and is used directly; only the side that needs a shadow is
    // replaced.
    EXPECT_EQ(first.src, src.get());
    EXPECT_EQ(first.dstFormat, 80u) << "the formats of the request's own resources";
}

// The blit selection sends a scaled copy down the 3D road: the request is prepared, the
// patched template emitted with the request's boxes, and its addresses relocated.
TEST_F(Rm3DBltTest, AScaledCopyThroughTheBlitSelection)
{
    ResourceRecord src(server(), {.format = 80, .flags = {kSliceMajor}});
    ResourceRecord dst(server(), {.format = 80, .flags = {kSliceMajor}});
    ASSERT_EQ(src.create(), 0);
    ASSERT_EQ(dst.create(), 0);
    RMARG_BLT_EXC request = scaledCopy(src.get(), dst.get());

    ASSERT_EQ(rmBlt_exc(server(), &request), 0);

    coretest::Commands c = lastSubmission();
    // The blit selection prepares and emits by itself, so blit() is not used and start_ has to be
    // set here before the helpers that depend on it are called.
    start_ = c.find({0x64040c00, 0x001fffed, 0x75bfffe1, 0x64040c00});
    const std::vector<uint32_t> t = submittedTemplate(c);
    ASSERT_EQ(t.size(), BLT3D_TEMPLATE_DWORDS);
    // The triangle again spans twice the destination box, 128 by 64. The source box is 32 by 16 on
    // a 64 by 64 surface, so u ends at 2 * 32 / 64 = 1 and v at 2 * 16 / 64 = 0.5.
    const std::vector<uint32_t> vertices = {f(0), f(0),   f(0), f(1), f(0), f(0),     f(0),
                                            f(128), f(0), f(0), f(1), f(1), f(0),     f(0),
                                            f(0), f(64),  f(0), f(1), f(0), f(0.5f), f(0)};
    EXPECT_EQ(std::vector<uint32_t>(t.begin() + 22, t.begin() + 43), vertices);
    // The box starts at 0, so the low half is 0 and the high half holds the last pixel: 64 - 1 =
    // 63 across and 32 - 1 = 31 down.
    EXPECT_EQ(t[275], 63u << 16);
    EXPECT_EQ(t[277], 31u << 16);
    EXPECT_EQ(t[94], 0x00002480u | 0x25) << "linear: scaled";
    EXPECT_EQ(t[70] >> 24 & 0x7f, 80u);
    EXPECT_EQ(t[297], B(9));
    EXPECT_EQ(templateRelocations(c),
              blitRelocations(src.get(), {70},
                              {370, slot(63), dst->subresources[0].slices[0].offset,
                               handle(dst.get())}));
}

// A 3D copy into a destination that is not slice-major is drawn into its shadow; the
// blit reports when the shadow's contents cannot be written back into the destination.
TEST_F(Rm3DBltTest, ACopyThatCannotReachItsDestinationIsReported)
{
    ResourceRecord src(server(), {.format = 80, .flags = {kSliceMajor}});
    ResourceRecord dst(server(), {.format = 80, .flags = {kNoSliceMajor}});
    ASSERT_EQ(src.create(), 0);
    ASSERT_EQ(dst.create(), 0);
    RMARG_BLT_EXC request = scaledCopy(src.get(), dst.get());
    RMARG_BLT_EXC prepared{};
    // The preparation runs while the service is still there, as it has to create the shadow; the
    // check after it makes sure there is something to write back.
    ASSERT_EQ(rmiPrepare3DBlt_exc(server(), &prepared, &request), 0);
    ASSERT_NE(prepared.dst, dst.get());

    // Without the video service no command space is granted for the write-back.
    __ServiceRec *service = server()->pService;
    // The service is missing for the write-back alone and returns before the result is checked, so
    // a failed check cannot leave the server without it.
    server()->pService = nullptr;
    const int written = rmiEndup3DBlt_exc(server(), &prepared, &request);
    server()->pService = service;
    EXPECT_EQ(written, static_cast<int>(0x80000008));
    // With the service back, the same request goes through as a whole and returns 0.
    EXPECT_EQ(rmBlt_exc(server(), &request), 0);
}

}  // namespace

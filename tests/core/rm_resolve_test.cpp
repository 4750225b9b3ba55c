// Resolves: what a subresource needs for access or shader reads, the render-target,
// multisampled and depth/stencil resolve commands, their batching without a cursor and
// the flag buffer's count of resolves in flight; and the road of a shadow copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/rm_blt_exc.h"
#include "core/rm_view_exc.h"
#include "platform/cm_icd_common.h"
#include "rm_view_fixture.h"

namespace rm_resolve_test {

namespace {

using coretest::Commands;
using coretest::HandResource;
using coretest::ResourceRecord;
using coretest::ResourceRequest;
namespace flags = coretest::resource_flags;

// The server's resolve command words: colour, packed colour, depth, stencil, down-sample.
constexpr uint32_t kResolve = 0xdc305800;
constexpr uint32_t kPackedResolve = 0xdc309800;
constexpr uint32_t kDepthResolve = 0xdc304800;
constexpr uint32_t kStencilResolve = 0xdc303800;
constexpr uint32_t kDownSampleResolve = 0xdc306800;
// commands() matches against this list, so a resolve command missing here would drop out of the
// compared sequences unnoticed.
constexpr uint32_t kResolveWords[] = {kResolve, kPackedResolve, kDepthResolve, kStencilResolve,
                                      kDownSampleResolve};

constexpr uint8_t kCleared = RM_SLICE_CLEARED;
constexpr uint8_t kCompressed = RM_SLICE_COMPRESSED;
// The packing code is a number held in a field of the status byte, not a flag, so codes 1 and 2
// exclude each other while either can be combined with the cleared and compressed bits.
constexpr uint8_t kPacking1 = 1u << RM_SLICE_PACKING_SHIFT;
constexpr uint8_t kPacking2 = 2u << RM_SLICE_PACKING_SHIFT;
constexpr uint16_t kForAccess = 1u << 4;  // subresource resolved for access
constexpr uint16_t kForShader = 1u << 5;  // and for shader reads

// Four different words, so that a component written twice or in the wrong order shows up in a
// comparison.
constexpr uint32_t kClearValue[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

// Base fixture for the tests here. It builds resources in a state that asks for a resolve,
// captures the words a resolve emits, and computes the words the tests expect from the same
// resource fields.
class ResolveTest : public coretest::ResourceTest {
protected:
    std::unique_ptr<ResourceRecord> created(const ResourceRequest &request)
    {
        // The flag set after creation is a precondition for the other tests: a resource without it
        // emits no resolve command, which
        // AResourceNotDrawnIntoOrWithResolvesSwitchedOffEmitsNothing checks.
        auto r = record(request);
        EXPECT_EQ(r->create(), 0);
        (*r)->flags.bytes[9] |= RM_FLAG9_DIRTY;  // drawn into
        return r;
    }
    std::unique_ptr<ResourceRecord> renderTarget(uint32_t samples = 1)
    {
        // For a multisampled target both resolve state bits are cleared after creation. A set bit
        // means that resolve is already done, so a bit left over would make the first resolve of a
        // test emit nothing.
        auto r = created({.samples = samples, .flags = {flags::kRenderTarget}});
        if (samples > 1)
            (*r)->subresources[0].flags &= static_cast<uint16_t>(~(kForAccess | kForShader));
        return r;
    }
    // A depth resource with a separate stencil part, both drawn into.
    std::unique_ptr<ResourceRecord> depthStencil()
    {
        auto r = created({.format = 45, .flags = {flags::kDepthStencil, flags::kStencilFormat}});
        // The stencil part is a resource of its own with its own flags, so created() marking the
        // depth part does not cover it.
        if (RM_RESOURCE_EXC *stencil = (*r)->depthCompanions->stencil)
            stencil->flags.bytes[9] |= RM_FLAG9_DIRTY;
        return r;
    }
    static RM_SLICEINFO_EXC &slice0(RM_RESOURCE_EXC *r, uint32_t sub = 0)
    {
        // Returns a reference into the resource, so tests both prepare the slice through it and
        // read back what the resolve left there.
        return r->subresources[sub].slices[0];
    }
    static void setClearValue(RM_SLICEINFO_EXC &slice)
    {
        std::copy(std::begin(kClearValue), std::end(kClearValue), slice.clearValue);
    }
    Commands resolved(RM_RESOURCE_EXC *r, uint32_t mode, int *status = nullptr, uint32_t sub = 0)
    {
        // The captured words are the return value, so the resolve's own status travels through the
        // optional pointer. A caller that passes null gives up checking it.
        return emitted([&](uint32_t **cursor) {
            const int s = rmResolveSubresource_exc(server(), r, sub, mode, cursor);
            if (status)
                *status = s;
        });
    }
    // The resolve command words in the order emitted.
    static std::vector<uint32_t> commands(const Commands &c)
    {
        // Words are matched by value alone, wherever they stand. Test data such as clear values
        // must therefore differ from the five command words, or it would be counted as a command.
        std::vector<uint32_t> found;
        for (uint32_t w : c.words)
            if (std::find(std::begin(kResolveWords), std::end(kResolveWords), w) !=
                std::end(kResolveWords))
                found.push_back(w);
        return found;
    }
    // The word after each resolve command: the element index.
    static std::vector<uint32_t> elementIndices(const Commands &c)
    {
        std::vector<uint32_t> found;
        // The bound k + 1 keeps the read of the following word inside the buffer when the last
        // word happens to match. Only the plain colour command is looked for, so packed resolves
        // do not appear in the result.
        for (size_t k = 0; k + 1 < c.words.size(); ++k)
            if (c.words[k] == kResolve)
                found.push_back(c.words[k + 1]);
        return found;
    }
    // The render-target format word of a view of the resource's first subresource.
    uint32_t viewFormatWord(RM_RESOURCE_EXC *r)
    {
        // Creates a real view and takes its fourth word as the base for expected format words. The
        // tests then set and clear single bits on it, so they don't depend on how the resource's
        // format is encoded.
        RM_RENDERTARGET_VIEW_EXC view{};
        view.header.kind = RM_VIEW_RENDER_TARGET;
        view.header.resource = r;
        view.header.viewDimension = r->dimension;
        view.header.mipCount = 1;
        view.header.sliceCount = 1;
        view.header.format = r->format;
        RM_CREATEVIEW_ARG_EXC arg{&view.header};
        EXPECT_EQ(rmCreateRenderTargetView_exc(server(), &arg), 0);
        return view.words[3];
    }
    uint32_t engineModeWord(const RM_RESOURCE_EXC *r)
    {
        // Two bits of the resource's mode go to bits 9-10 and two bits of the engine mode to bits
        // 0-1. With msaaMode 2 and engineMode 1 the word is 2 << 9 | 1 = 0x401.
        return (r->msaaMode & 3) << 9 | (server()->engineMode & 3);
    }
    static uint32_t sizeWord(const RM_RESOURCE_EXC *r, uint32_t sub = 0)
    {
        const RM_SUBRESOURCEINFO_EXC &s = r->subresources[sub];
        // Height in the upper half, width in the lower: 16 by 16 gives 0x00100010. It is the third
        // word after a resolve command.
        return s.height << 16 | (s.width & 0xffff);
    }
};

// ---------------------------------------------------------------------------------------
// Deciding

enum class Target {
    Colour,
    Multisampled,
    ColourVolume,
    DepthWithStencilPart,  // the depth part's code without the stencil bit, as created
    DepthCodeWithStencil,  // the same with the stencil bit in the depth part's code
    StencilPart,           // the separate stencil part itself
    DepthVolume,
};

struct DecisionCase {
    const char *name;
    Target target;
    // 0 resolves for access, 1 for shader reads.
    uint32_t mode;
    uint16_t subFlags;      // set on the subresource (and its stencil part's) before
    uint8_t status;         // slice 0 of the resolved subresource
    uint8_t stencilStatus;  // slice 0 of the stencil part's, when another resource is resolved
    // The exact sequence of resolve commands expected, compared with order and repeats; empty
    // means that no resolve command may be emitted.
    std::vector<uint32_t> commands;
    uint8_t statusAfter;
    // Compared only when the resource has a stencil part and that part is not itself the one being
    // resolved.
    uint8_t stencilStatusAfter;
    uint16_t subFlagsAfter;  // of the resolve state bits 4-5
};

// Each case prepares one resource, resolves subresource 0 once, then compares the emitted commands
// and the state left behind.
class ResolveDecisionTest : public ResolveTest, public testing::WithParamInterface<DecisionCase> {};

TEST_P(ResolveDecisionTest, ResolvesWhatTheSubresourceNeedsAndTakesItsState)
{
    const DecisionCase &c = GetParam();
    std::unique_ptr<ResourceRecord> record;
    switch (c.target) {
    case Target::Colour:
        record = renderTarget();
        break;
    case Target::Multisampled:
        record = renderTarget(4);
        break;
    case Target::ColourVolume:
        // Created as a texture, not as a render target; the target kind bits are cleared further
        // down to make it a colour target.
        record = created({.dimension = RM_DIMENSION_VOLUME, .width = 16, .height = 16, .depth = 4,
                          .flags = {flags::kTexture}});
        break;
    default:
        // The remaining targets all start from the same depth resource with a stencil part; the
        // steps below turn it into the variant the case names.
        record = depthStencil();
        break;
    }
    RM_RESOURCE_EXC *base = record->get();
    RM_RESOURCE_EXC *stencil = base->depthCompanions ? base->depthCompanions->stencil : nullptr;
    RM_RESOURCE_EXC *r = c.target == Target::StencilPart ? stencil : base;
    // The stencil part may be missing, and r is dereferenced from here on, so the test has to stop
    // rather than carry on.
    ASSERT_NE(r, nullptr);
    // When the stencil part itself is resolved, it must not also count as the companion. Otherwise
    // its status would be overwritten with stencilStatus below: in TheStencilPartItself the
    // compressed state would become 0 and nothing would be left to resolve.
    if (stencil == r)
        stencil = nullptr;
    // Colour volumes and render targets are colour targets; a depth volume stays a depth
    // target whatever its subresource flags say.
    if (c.target == Target::ColourVolume)
        r->flags.bytes[3] &= static_cast<uint8_t>(~RM_FLAG3_TARGET_KIND);
    // Only the dimension field is changed after creation, while the allocation stays that of a
    // surface. The field is put back at the end of the test so that the record is released with
    // the dimension it was created with.
    if (c.target == Target::DepthVolume)
        r->dimension = RM_DIMENSION_VOLUME;
    // The bit is added to the code of the depth part only. It decides whether resolving the depth
    // part also looks at the stencil part's slices.
    if (c.target == Target::DepthCodeWithStencil)
        r->flags.bytes[1] |= 1u << RM_FLAG1_DS_FORMAT_SHIFT;
    // Added to the flags from creation rather than replacing them, and set on the resolved
    // subresource only.
    r->subresources[0].flags |= c.subFlags;
    slice0(r).status = c.status;
    setClearValue(slice0(r));
    if (stencil)
        slice0(stencil).status = c.stencilStatus;
    // Starts as a failure value, so a status that was never stored cannot pass for success.
    int status = -1;
    const Commands emitted = resolved(r, c.mode, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(commands(emitted), c.commands);
    EXPECT_EQ(slice0(r).status, c.statusAfter);
    if (stencil) {
        EXPECT_EQ(slice0(stencil).status, c.stencilStatusAfter);
    }
    // Other subresource flags are masked out, so a case states only the two resolve state bits.
    EXPECT_EQ(r->subresources[0].flags & (kForAccess | kForShader), c.subFlagsAfter);
    if (c.target == Target::DepthVolume)
        r->dimension = RM_DIMENSION_SURFACE;
}

// Columns follow the fields of DecisionCase: target, mode, subresource flags, slice status,
// stencil status, commands, then the three values afterwards. PackedColour, for example, starts
// with cleared plus code 1, expects the packed command, and ends with code 1 alone, because the
// resolve takes the cleared bit.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResolveDecisionTest,
    testing::Values(
        // Colour targets by their slice state; a packing code of 1 takes the packed command
        // and keeps its code, another code is cleared with the resolve.
        DecisionCase{"ClearedColourForAccess", Target::Colour, 0, 0, kCleared, 0,
                     {kResolve}, 0, 0, 0},
        DecisionCase{"CompressedColourForShaderReads", Target::Colour, 1, 0, kCompressed, 0,
                     {kResolve}, 0, 0, 0},
        DecisionCase{"PackedColour", Target::Colour, 0, 0, kCleared | kPacking1, 0,
                     {kPackedResolve}, kPacking1, 0, 0},
        DecisionCase{"PackingCode2IsClearedWithTheResolve",
                     Target::Colour, 0, 0, kCleared | kPacking2, 0,
                     {kResolve}, 0, 0, 0},
        DecisionCase{"PlainColourNeedsNothing", Target::Colour, 0, 0, 0, 0, {}, 0, 0, 0},
        DecisionCase{"APackingCodeAloneNeedsNothing", Target::Colour, 0, 0, kPacking2, 0,
                     {}, kPacking2, 0, 0},
        // Multisampled: down-sampled once for access; for shader reads the slice state is
        // taken and resolved in place.
        DecisionCase{"MultisampledForAccessIsDownSampled", Target::Multisampled, 0, 0, kCleared, 0,
                     {kDownSampleResolve}, kCleared, 0, kForAccess},
        DecisionCase{"MultisampledResolvedForAccessBefore",
                     Target::Multisampled, 0, kForAccess, kCleared, 0,
                     {}, kCleared, 0, kForAccess},
        DecisionCase{"MultisampledForShaderReads",
                     Target::Multisampled, 1, kForAccess, kCompressed, 0,
                     {kResolve}, 0, 0, kForAccess | kForShader},
        DecisionCase{"MultisampledForShaderReadsWithoutState", Target::Multisampled, 1, 0, 0, 0,
                     {}, 0, 0, kForShader},
        DecisionCase{"MultisampledResolvedForShaderBefore",
                     Target::Multisampled, 1, kForShader, kCompressed, 0,
                     {}, kCompressed, 0, kForShader},
        // A colour volume asks by its subresource flags (bit 0 cleared, bit 1 compressed),
        // and the slices' state decides what each slice resolves.
        DecisionCase{"ColourVolumeBySubresourceFlags",
                     Target::ColourVolume, 0, RM_SUB_COMPRESSIBLE, kCompressed, 0,
                     {kResolve}, 0, 0, 0},
        DecisionCase{"ColourVolumeWithoutFlagsIgnoresItsSlices",
                     Target::ColourVolume, 0, 0, kCompressed, 0,
                     {}, kCompressed, 0, 0},
        // Depth by its slice state; the stencil part's state when the resource's code has
        // the stencil bit (for any target kind), and for the stencil part itself.
        DecisionCase{"ClearedDepth", Target::DepthWithStencilPart, 0, 0, kCleared, 0,
                     {kDepthResolve}, 0, 0, 0},
        DecisionCase{"ADepthCodeWithoutStencilLeavesTheStencilPart",
                     Target::DepthWithStencilPart, 0, 0, kCompressed, kCleared,
                     {kDepthResolve}, 0, kCleared, 0},
        DecisionCase{"CompressedDepthAndClearedStencil",
                     Target::DepthCodeWithStencil, 1, 0, kCompressed, kCleared,
                     {kDepthResolve, kStencilResolve}, 0, 0, 0},
        DecisionCase{"CompressedStencilThroughTheDepth",
                     Target::DepthCodeWithStencil, 0, 0, 0, kCompressed,
                     {kStencilResolve}, 0, 0, 0},
        DecisionCase{"TheStencilPartItself", Target::StencilPart, 0, 0, kCompressed, 0,
                     {kStencilResolve}, 0, 0, 0},
        DecisionCase{"DepthVolumeIsNotAskedByItsFlags",
                     Target::DepthVolume, 0, RM_SUB_FLAG_BUFFER_USE | RM_SUB_COMPRESSIBLE, 0, 0,
                     {}, 0, 0, 0},
        DecisionCase{"DepthVolumeByItsSliceState", Target::DepthVolume, 0, 0, kCleared, 0,
                     {kDepthResolve}, 0, 0, 0}),
    [](const testing::TestParamInfo<DecisionCase> &info) { return info.param.name; });

TEST_F(ResolveTest, AResourceNotDrawnIntoOrWithResolvesSwitchedOffEmitsNothing)
{
    auto rt = renderTarget();
    auto ds = depthStencil();
    // Both kinds of resource carry a cleared slice, so the missing drawn-into flag is what holds
    // the resolve back. For the depth resource the flag is removed from the stencil part too.
    for (RM_RESOURCE_EXC *r : {rt->get(), ds->get()}) {
        slice0(r).status = kCleared;
        r->flags.bytes[9] &= static_cast<uint8_t>(~RM_FLAG9_DIRTY);
        if (RM_RESOURCE_EXC *stencil = r->depthCompanions ? r->depthCompanions->stencil : nullptr)
            stencil->flags.bytes[9] &= static_cast<uint8_t>(~RM_FLAG9_DIRTY);
        int status = -1;
        EXPECT_TRUE(commands(resolved(r, 0, &status)).empty());
        EXPECT_EQ(status, 0);
        EXPECT_EQ(slice0(r).status, kCleared) << "nothing taken";
    }
    RM_RESOURCE_EXC *r = rt->get();
    // The flag is set again so that the switched-off option is the one remaining reason for
    // emitting nothing. The slice still has its cleared state, since the loop's resolve took
    // nothing.
    r->flags.bytes[9] |= RM_FLAG9_DIRTY;
    server()->options.EnabelResolve = 0;
    const Commands off = resolved(r, 0);
    // Switched on again straight after the call, before the checks, so that the setting does not
    // carry over into later work on this server.
    server()->options.EnabelResolve = 1;
    EXPECT_TRUE(commands(off).empty());
    EXPECT_EQ(slice0(r).status, kCleared);
}

TEST_F(ResolveTest, BadRequestsAreRefused)
{
    auto rt = renderTarget();
    std::vector<uint32_t> buffer(8);
    uint32_t *cursor = buffer.data();
    // The functions return int, so the unsigned code is converted once here and compares equal as
    // a negative value.
    const int invalid = static_cast<int>(0x80000003);
    EXPECT_EQ(rmResolveSubresource_exc(server(), nullptr, 0, 0, &cursor), invalid);
    // Index 1 has to lie outside the resource for this test. A render target requested with more
    // mips or array slices would make it a valid subresource.
    EXPECT_EQ(rmResolveSubresource_exc(server(), rt->get(), 1, 0, &cursor), invalid);
    RMARG_RESOLVE_EXC request{};
    request.resource = rt->get();
    request.subresource = 1;
    // The colour and depth functions are called directly here, with a null last argument, so each
    // must check the subresource index itself and not rely on its caller.
    EXPECT_EQ(rmiResolveRtSubresource_exc(server(), &request, nullptr), invalid);
    EXPECT_EQ(rmiResolveDsSubresource_exc(server(), &request, nullptr), invalid);
    // An unmoved cursor shows that the refused calls before it reserved no words in the caller's
    // buffer.
    EXPECT_EQ(cursor, buffer.data());
}

// ---------------------------------------------------------------------------------------
// Command words

TEST_F(ResolveTest, AClearedColourSliceWritesItsClearValueBeforeTheResolveCommand)
{
    auto rt = renderTarget();
    RM_RESOURCE_EXC *r = rt->get();
    const uint32_t view = viewFormatWord(r);
    slice0(r).status = kCleared;
    setClearValue(slice0(r));
    const Commands c = resolved(r, 0);
    EXPECT_NE(c.find({0x3000142c, 0, 0x3000182c, 0, 0x30000c00, engineModeWord(r)}), -1);
    // Bits 16-17 set, bit 14 cleared state, bits 12, 15 and 18 clear.
    const uint32_t format = (view | 0x30000 | 1u << 14) & ~(1u << 12 | 1u << 15 | 1u << 18);
    // The order matters: format word, then the four clear value components, then the command with
    // element index 0, a zero word and the size. The search is for one unbroken run, so a word
    // slipped in between would fail it.
    const long at = c.find({0x30001c04, format, 0x30032468, kClearValue[0], kClearValue[1],
                            kClearValue[2], kClearValue[3], kResolve, 0, 0, sizeWord(r)});
    EXPECT_NE(at, -1);
    EXPECT_GT(at, c.find({0x30000c00}));
    // The format run is preceded by a two-word write, header and address. The address varies, so
    // only the header two words back is compared.
    EXPECT_EQ(c.words[static_cast<size_t>(at) - 2], 0x3000242cu) << "the target's address";

    // The first resolve took the slice's state, so the slice is marked again, this time compressed
    // only. The expected format word then has bit 15 set in place of bit 14.
    slice0(r).status = kCompressed;
    const Commands compressed = resolved(r, 0);
    const uint32_t compressedFormat =
        (view | 0x30000 | 1u << 15) & ~(1u << 12 | 1u << 14 | 1u << 18);
    EXPECT_NE(compressed.find({0x30001c04, compressedFormat, kResolve, 0, 0, sizeWord(r)}), -1);
    EXPECT_EQ(compressed.count(0x30032468), 0u) << "no clear value without the cleared state";
}

TEST_F(ResolveTest, TheSlicesOwnFormatReplacesTheViewsWithItsSrgbBit)
{
    auto rt = renderTarget();
    RM_RESOURCE_EXC *r = rt->get();
    const uint32_t view = viewFormatWord(r);
    // Takes the first sRGB entry of the format table. The search starts at 1 because 0 serves as
    // the "none found" value, which the assertion below catches.
    Hw_Surf_Format srgb = 0;
    for (Hw_Surf_Format f = 1; f < HW_SURF_FORMAT_COUNT && !srgb; ++f)
        if (g_HwFormatTable[f].srgb)
            srgb = f;
    ASSERT_NE(srgb, 0u);
    // The slice gets a packing code and a format of its own. Compared with the plain compressed
    // case, the expected word has bit 12 set, the slice's format in the low 8 bits instead of the
    // view's, and bit 19 set for sRGB.
    slice0(r).status = kCompressed | kPacking2;
    slice0(r).sliceFormat = srgb;
    const Commands c = resolved(r, 0);
    const uint32_t format =
        ((view | 0x30000 | 1u << 12 | 1u << 15) & ~(1u << 14 | 1u << 18 | 0xffu)) | srgb | 1u << 19;
    EXPECT_NE(c.find({0x30001c04, format, kResolve}), -1);
    EXPECT_EQ(slice0(r).status, 0) << "the packing code went with the resolve";
}

TEST_F(ResolveTest, AMultisampledResolveForAccessDownSamplesIntoTheResolveResource)
{
    auto rt = renderTarget(4);
    RM_RESOURCE_EXC *r = rt->get();
    RM_RESOURCE_EXC *resolve = r->resolveCompanion->resource;
    // The expected target words come from the driver's own view function, filled for the resolve
    // resource. The test thus checks that the resolve emits that block unchanged, without spelling
    // out its contents.
    RM_DOWNSAMPLE_VIEW_EXC target{};
    target.resource = resolve;
    target.format = resolve->format;
    rmSetDownSampleView_exc(server(), &target);
    const Commands c = resolved(r, 0);
    // Words 1 to 7 of the view, seven in all. The next two checks pin the headers at positions 0
    // and 4, which the patch offset below relies on.
    const std::vector<uint32_t> block(target.words + 1, target.words + 8);
    long at = c.find(block);
    // Fatal, because the position is used as an index from here on.
    ASSERT_NE(at, -1);
    EXPECT_EQ(block[0], 0x30001c24u);
    EXPECT_EQ(block[4], 0x3000247cu);
    const size_t after = static_cast<size_t>(at) + block.size();
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin() + static_cast<long>(after),
                                    c.words.begin() + static_cast<long>(after) + 4),
              (std::vector<uint32_t>{kDownSampleResolve, 0, 0, sizeWord(r)}));
    // The header at position 4 of the block is followed by the address, so the patch belongs to
    // word at + 5. It must name the resolve resource's allocation, not that of the multisampled
    // source.
    const kqg_emu_patch_entry *patch = c.patchAt(static_cast<uint32_t>(at) + 5);
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->slot, static_cast<uint32_t>(SlotBase[63]));
    EXPECT_EQ(c.handleOf(*patch), kernelHandle(resolve->allocations[0]));
    EXPECT_EQ(c.list[patch->allocation_index].flags & 1, 1u) << "written";
    // The second call must find the access bit that the first one set on the subresource. Without
    // that bit every access would repeat the down-sample.
    EXPECT_TRUE(commands(resolved(r, 0)).empty()) << "resolved for access once";
}

TEST_F(ResolveTest, DepthAndStencilPartsResolveWithTheirOwnCommands)
{
    auto ds = depthStencil();
    RM_RESOURCE_EXC *d = ds->get();
    RM_RESOURCE_EXC *s = d->depthCompanions->stencil;
    d->flags.bytes[1] |= 1u << RM_FLAG1_DS_FORMAT_SHIFT;  // the stencil bit in its code
    // The two parts get different states, so the checks on the format words below can tell whether
    // each part used its own slice's state.
    slice0(d).status = kCompressed;
    setClearValue(slice0(d));
    slice0(s).status = kCleared;
    // Taken from the stencil part but expected behind both commands, so the two parts must have
    // the same width and height.
    const uint32_t size = sizeWord(s);
    const Commands c = resolved(d, 0);
    EXPECT_NE(c.find({0x30000c00, engineModeWord(d)}), -1);
    // The clear value is expected here although the depth slice is only compressed. This differs
    // from colour, where the value is written for a cleared slice alone.
    const long depth = c.find({0x3000203c, kClearValue[0], 0x3000142c, 2, 0x3100182c, 128, 128,
                               0x30001008, 0x780, kDepthResolve, 0, 0, size});
    // After a depth resolve the word behind 0x30001008 is 0xf780, which is the depth part's 0x780
    // combined with 0xf000. With the stencil part alone, as checked at the end, it is just 0xf000.
    const long stencil = c.find({0x3000142c, 2, 0x3100182c, 128, 128, 0x30001008, 0xf780,
                                 kStencilResolve, 0, 0, size});
    ASSERT_NE(depth, -1);
    ASSERT_NE(stencil, -1);
    EXPECT_LT(depth, stencil);
    // The target writes before each: the format words carry compressed (bit 14) and
    // cleared (bit 13).
    EXPECT_EQ(c.words[static_cast<size_t>(depth) - 2], 0x30001420u);
    // The mask 0x6000 covers bits 13 and 14: 0x4000 is compressed without cleared, as the depth
    // slice was set. The stencil slice was cleared only, so its word must give 0x2000.
    EXPECT_EQ(c.words[static_cast<size_t>(depth) - 1] & 0x6000, 0x4000u);
    // The search starts at the depth run, so the header found is one written after it, for the
    // stencil resolve.
    const long stencilFormat = c.find({0x30001424}, static_cast<size_t>(depth));
    ASSERT_NE(stencilFormat, -1);
    EXPECT_EQ(c.words[static_cast<size_t>(stencilFormat) + 1] & 0x6000, 0x2000u);

    // The first resolve took the state of both parts. Only the stencil slice is marked again,
    // which leaves the depth part with nothing to do.
    slice0(s).status = kCompressed;
    const Commands alone = resolved(d, 0);
    EXPECT_NE(alone.find({0x30001008, 0xf000, kStencilResolve}), -1) << "no depth work";
    EXPECT_EQ(alone.count(kDepthResolve), 0u);
}

TEST_F(ResolveTest, ResourceResolvesForShaderReadsGoArraySliceOuterMipInner)
{
    auto rt = created({.mips = 2, .arraySize = 2, .flags = {flags::kRenderTarget}});
    RM_RESOURCE_EXC *r = rt->get();
    // Two mips times two array slices. The state loop and the expected sizes below rely on this
    // count.
    ASSERT_EQ(r->subresourceCount, 4u);
    for (uint32_t i = 0; i < 4; ++i)
        slice0(r, i).status = kCompressed;
    RMARG_RESOLVE_EXC request{};
    request.flags = 0xffffffff;  // not read
    request.resource = r;
    const Commands c = emitted([&](uint32_t **cursor) {
        EXPECT_EQ(rmSendSrResolveCmd_exc(server(), &request, cursor), 0);
    });
    // The size word, three words after the command, identifies which mip was resolved. The bound k
    // + 3 keeps that read inside the buffer.
    std::vector<uint32_t> sizes;
    for (size_t k = 0; k + 3 < c.words.size(); ++k)
        if (c.words[k] == kResolve)
            sizes.push_back(c.words[k + 3]);
    // Expected order is mip 0 and mip 1 of the first array slice, then the same of the second.
    // Going through the mips in the outer loop would put both large sizes before both small ones.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{sizeWord(r, 0), sizeWord(r, 1), sizeWord(r, 2),
                                            sizeWord(r, 3)}));
    // The order check proves something only if the two mips differ in size, so that is checked as
    // well.
    EXPECT_NE(sizeWord(r, 0), sizeWord(r, 1));
}

// ---------------------------------------------------------------------------------------
// Batches without a cursor, and resolves in flight

class BatchTest : public ResolveTest {
protected:
    // Builds a colour volume of eight slices, all compressed, with a flag buffer attached. One
    // resolve therefore has eight slices to spread over batches, and a counter to raise while it
    // works.
    void SetUp() override
    {
        // A fatal failure in the base set-up only returns from that function, so it has to be
        // passed on here before the server is used.
        ASSERT_NO_FATAL_FAILURE(ResolveTest::SetUp());
        volume_ = created({.dimension = RM_DIMENSION_VOLUME, .width = 16, .height = 16,
                           .depth = kSlices, .flags = {flags::kTexture}});
        RM_RESOURCE_EXC *r = volume_->get();
        r->flags.bytes[3] &= static_cast<uint8_t>(~RM_FLAG3_TARGET_KIND);  // a colour target
        // A colour volume is asked by its subresource flags first. Without this flag the
        // compressed slices set below would be ignored and no batch would be made.
        r->subresources[0].flags |= RM_SUB_COMPRESSIBLE;
        ASSERT_EQ(r->subresources[0].sliceCount, kSlices);
        for (uint32_t k = 0; k < kSlices; ++k)
            r->subresources[0].slices[k].status = kCompressed;
        // The resource points at a member of the fixture, which it does not own. TearDown detaches
        // it before the resource is released.
        r->flagBufInfo = &flagBuffer_;
    }
    void TearDown() override
    {
        (*volume_)->flagBufInfo = nullptr;
        // Released here and not left to the fixture's destructor, which would run after the base
        // TearDown.
        volume_.reset();
        ResolveTest::TearDown();
    }
    int resolveOwnSpace()
    {
        // A null cursor makes the resolve find its own command space, which brings in both the
        // batching and the count in flight.
        return rmResolveSubresource_exc(server(), volume_->get(), 0, 0, nullptr);
    }
    uint32_t compressedSlices()
    {
        uint32_t n = 0;
        // Counts slices whose compressed bit is still set: 0 after a full resolve, kSlices when
        // nothing was taken.
        for (uint32_t k = 0; k < kSlices; ++k)
            n += ((*volume_)->subresources[0].slices[k].status & kCompressed) != 0;
        return n;
    }

    static constexpr uint32_t kSlices = 8;
    // Used for its resolveCount. The tests start it at a non-zero value, so that a count reset to
    // 0 is not mistaken for one that was raised and lowered again.
    RM_FLAGBUF_INFO flagBuffer_{};
    std::unique_ptr<ResourceRecord> volume_;
};

TEST_F(BatchTest, WithACursorEverySliceGoesInOneBatch)
{
    flagBuffer_.resolveCount = 5;
    const Commands c = emitted([&](uint32_t **cursor) {
        EXPECT_EQ(rmResolveSubresource_exc(server(), volume_->get(), 0, 0, cursor), 0);
    });
    // This header is written once per batch, so its count is the number of batches.
    EXPECT_EQ(c.count(0x30000c00), 1u);
    EXPECT_EQ(elementIndices(c), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(compressedSlices(), 0u);
    EXPECT_EQ(flagBuffer_.resolveCount, 5u) << "not counted with the caller's cursor";
}

TEST_F(BatchTest, WithoutACursorTheRecordedFreeSpaceSizesTheBatches)
{
    openBuffer();
    // A batch needs 338 dwords plus 17 for each slice. The recorded 389 give (389 - 338) / 17 = 3
    // slices, so eight slices go out as 3, 3 and 2.
    server()->cmdFreeDwords = 338 + 17 * 3;
    flagBuffer_.resolveCount = 5;
    EXPECT_EQ(resolveOwnSpace(), 0);
    EXPECT_EQ(flagBuffer_.resolveCount, 5u) << "counted while in flight only";
    const Commands c = lastSubmission();
    EXPECT_EQ(c.count(0x30000c00), 3u) << "batches of 3, 3 and 2 slices";
    // The element index counts from 0 again in each batch, so it is a position within the batch
    // and not the slice number.
    EXPECT_EQ(elementIndices(c), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0, 1}));
    EXPECT_EQ(compressedSlices(), 0u);
}

// The buffer callback of the display, and what the watched flag buffer counted when a
// buffer was closed.
decltype(__ServiceRec::pfnBufferCallback) displayCallback = nullptr;
// Set by the test before watchingCallback is installed, because the callback reads it without a
// check.
const RM_FLAGBUF_INFO *watched = nullptr;
uint32_t countedAtClose = 0;

// Stands in for the display's callback to look at the count at the moment a buffer closes, then
// hands the call on, so that buffers are still closed and replaced as usual.
int watchingCallback(__ServiceRec *pService, CMARG_BROADCAST *pArg)
{
    if (pArg->code == CM_BROADCAST_CLOSE)
        countedAtClose = watched->resolveCount;
    return displayCallback(pService, pArg);
}

TEST_F(BatchTest, AFreeSpaceTooSmallForOneSliceFlushesForAFreshBuffer)
{
    openBuffer();
    // One dword short: a single slice needs 338 + 17 = 355, and only 354 are recorded.
    server()->cmdFreeDwords = 338 + 16;
    const size_t before = kqg_emu_submission_count();
    flagBuffer_.resolveCount = 1;
    watched = &flagBuffer_;
    displayCallback = server()->pService->pfnBufferCallback;
    // Installed after both globals have been filled, since the callback uses them as soon as a
    // buffer closes. It is taken out again right after the resolve, before the checks.
    server()->pService->pfnBufferCallback = watchingCallback;
    const int status = resolveOwnSpace();
    server()->pService->pfnBufferCallback = displayCallback;
    EXPECT_EQ(status, 0);
    // The count started at 1, so 2 shows that it was raised before space was requested. Raising it
    // afterwards would leave 1 here.
    EXPECT_EQ(countedAtClose, 2u) << "the resolve was in flight when the old buffer closed";
    EXPECT_EQ(flagBuffer_.resolveCount, 1u);
    EXPECT_EQ(kqg_emu_submission_count(), before + 1) << "the old buffer was flushed";
    // 338 + 17 * 8 = 474, the space for all eight slices in one batch.
    EXPECT_GE(server()->cmdFreeDwords, 338 + 17 * kSlices) << "recorded for the fresh buffer";
    const Commands c = lastSubmission();
    // The index sequence 0, then 0 to 6, means a batch of one slice followed by a batch of seven.
    // Both are found in the last submission, so neither went into the buffer that was too small.
    EXPECT_EQ(elementIndices(c), (std::vector<uint32_t>{0, 0, 1, 2, 3, 4, 5, 6}))
        << "one slice, then the rest in the fresh buffer";
    EXPECT_EQ(compressedSlices(), 0u);
}

TEST_F(BatchTest, ARefusedBatchReturnsNoSpaceAndLeavesNothingInFlight)
{
    flagBuffer_.resolveCount = 2;
    __ServiceRec *service = server()->pService;
    // Without a service no command space can be had, which makes the batch fail. The pointer is
    // put back immediately after the call, since the server needs it for everything that follows.
    server()->pService = nullptr;
    const int status = resolveOwnSpace();
    server()->pService = service;
    EXPECT_EQ(status, static_cast<int>(0x80000008));
    // The failing path has to undo its own raise, or the flag buffer would appear to have a
    // resolve in flight for ever.
    EXPECT_EQ(flagBuffer_.resolveCount, 2u);
    // Slice states may be taken only once there is space for the commands. Otherwise the slices
    // would count as resolved although nothing was emitted.
    EXPECT_EQ(compressedSlices(), kSlices) << "that batch changed nothing";
    EXPECT_EQ(server()->content.contentByte & DUZ2_CONTENT_KIND1, 0);
}

TEST_F(ResolveTest, ADepthResolveWithoutCursorTakesItsOwnSpaceAndCountsItsParts)
{
    auto ds = depthStencil();
    RM_RESOURCE_EXC *d = ds->get();
    RM_RESOURCE_EXC *s = d->depthCompanions->stencil;
    d->flags.bytes[1] |= 1u << RM_FLAG1_DS_FORMAT_SHIFT;  // the stencil bit in its code
    RM_FLAGBUF_INFO depthFlags{}, stencilFlags{};
    // The two parts start with different counts, so a raise and a lowering applied to the wrong
    // part's counter would be noticed.
    depthFlags.resolveCount = 1;
    stencilFlags.resolveCount = 3;
    d->flagBufInfo = &depthFlags;
    s->flagBufInfo = &stencilFlags;
    slice0(d).status = kCleared;
    slice0(s).status = kCompressed;
    EXPECT_EQ(rmResolveSubresource_exc(server(), d, 0, 0, nullptr), 0);
    const Commands c = lastSubmission();
    EXPECT_EQ(commands(c), (std::vector<uint32_t>{kDepthResolve, kStencilResolve}));
    EXPECT_EQ(depthFlags.resolveCount, 1u);
    EXPECT_EQ(stencilFlags.resolveCount, 3u);

    // Only the depth part is marked again; the stencil part's state went with the first resolve,
    // so this failure concerns the depth part's counter.
    slice0(d).status = kCleared;
    __ServiceRec *service = server()->pService;
    server()->pService = nullptr;
    EXPECT_EQ(rmResolveSubresource_exc(server(), d, 0, 0, nullptr), static_cast<int>(0x80000008));
    server()->pService = service;
    EXPECT_EQ(depthFlags.resolveCount, 1u);
    // The two flag buffer structures are declared after ds and so are destroyed before it. The
    // pointers are removed first, so the resource is not released while pointing at them.
    d->flagBufInfo = nullptr;
    s->flagBufInfo = nullptr;
}

// ---------------------------------------------------------------------------------------
// Shadow synchronisation

struct RoadCase {
    const char *name;
    bool buffer;
    bool volume;
    // Passed on as the road function's last argument: 1 when the copy engine can take the copy, 0
    // when it refuses. A 1 is no guarantee, as the system memory cases show.
    uint32_t copyEngine;
    bool srcSystem;
    // Applies to the source only; the destination stays at 32 bits. From system memory, a 32-bit
    // buffer goes by copy engine and an 8-bit one by processor.
    uint32_t srcBits;
    // For a buffer the road then also depends on the device kind: 0x40000 gives the processor,
    // 0x90001 the copy engine.
    bool dstSystem;
    bool sliceMajor;     // both sides
    bool dstTiled3D;
    uint32_t deviceKind;  // 0: the server's own
    bool useCpuBlt;
    // Installs a flush hook for the call. The case with it differs from SliceMajorImagesBy3DEngine
    // in nothing else, yet expects the processor.
    bool simulatorHook;
    RM_SHADOW_SYNC_ROAD_EXC road;
};

// Needed only as a non-null value for the hook pointer.
int simulatorFlush(uint32_t)
{
    return 0;
}

class RoadTest : public ResolveTest, public testing::WithParamInterface<RoadCase> {};

TEST_P(RoadTest, ChoosesTheCopyRoad)
{
    const RoadCase &c = GetParam();
    HandResource a, b;
    // Both sides start out alike; the lines after the loop then change the source's bits, the
    // pools and the destination's tiling.
    for (HandResource *side : {&a, &b}) {
        (*side)->dimension = c.buffer ? RM_DIMENSION_BUFFER
                                      : (c.volume ? RM_DIMENSION_VOLUME : RM_DIMENSION_SURFACE);
        (*side)->bitsPerElement = 32;
        if (c.sliceMajor)
            side->set(flags::kSliceMajor);
    }
    a->bitsPerElement = c.srcBits;
    a->pool = c.srcSystem ? MM_POOL_SYSTEM : MM_POOL_ANY_VIDEO;
    b->pool = c.dstSystem ? MM_POOL_SYSTEM : MM_POOL_ANY_VIDEO;
    if (c.dstTiled3D)
        b.set({2, RM_FLAG2_3D_TILING});
    RMARG_BLT_EXC request{};
    request.src = a.get();
    request.dst = b.get();
    DUZ2Server_exc *s = server();
    // The server's device kind is saved because a case may replace it. Hook, option and kind are
    // all put back before the check, so one case cannot influence the next.
    const uint32_t kind = s->deviceKind;
    if (c.deviceKind)
        s->deviceKind = c.deviceKind;
    s->options.KQGDW_UseCPUBlt = c.useCpuBlt;
    if (c.simulatorHook)
        pfnCModelFlushEngine = simulatorFlush;
    const RM_SHADOW_SYNC_ROAD_EXC road = rmiShadowSyncRoad(s, &request, c.copyEngine);
    pfnCModelFlushEngine = nullptr;
    s->options.KQGDW_UseCPUBlt = 0;
    s->deviceKind = kind;
    EXPECT_EQ(road, c.road);
}

// name, buffer, volume, copy engine, source in system memory, its bits, destination in
// system memory, slice-major, destination 3D-tiled, device kind, UseCPUBlt, hook, road.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoadTest,
    testing::Values(
        RoadCase{"BufferByCopyEngine", true, false, 1, false, 32, false,
                 false, false, 0, false, false, RM_SYNC_BUFFER_BY_COPY_ENGINE},
        RoadCase{"BufferRefusedByCopyEngine", true, false, 0, false, 32, false,
                 false, false, 0, false, false, RM_SYNC_BUFFER_BY_PROCESSOR},
        RoadCase{"BufferFromSystemMemoryOf32Bits", true, false, 1, true, 32, false,
                 false, false, 0, false, false, RM_SYNC_BUFFER_BY_COPY_ENGINE},
        RoadCase{"BufferFromSystemMemoryOf8Bits", true, false, 1, true, 8, false,
                 false, false, 0, false, false, RM_SYNC_BUFFER_BY_PROCESSOR},
        RoadCase{"BufferIntoSystemMemoryOnVideoDevice", true, false, 1, false, 32, true,
                 false, false, 0x40000, false, false, RM_SYNC_BUFFER_BY_PROCESSOR},
        RoadCase{"BufferIntoSystemMemoryOnOtherDevice", true, false, 1, false, 32, true,
                 false, false, 0x90001, false, false, RM_SYNC_BUFFER_BY_COPY_ENGINE},
        RoadCase{"ImageByCopyEngine", false, false, 1, false, 32, false,
                 false, false, 0, false, false, RM_SYNC_BY_COPY_ENGINE},
        RoadCase{"ImageFromSystemMemoryOf16Bits", false, false, 1, true, 16, false,
                 false, false, 0, false, false, RM_SYNC_BY_COPY_ENGINE},
        RoadCase{"ImageFromSystemMemoryOf64Bits", false, false, 1, true, 64, false,
                 true, false, 0, false, false, RM_SYNC_BY_PROCESSOR},
        RoadCase{"ImageIntoSystemMemory", false, false, 1, false, 32, true,
                 true, false, 0, false, false, RM_SYNC_BY_PROCESSOR},
        RoadCase{"SliceMajorImagesBy3DEngine", false, false, 0, false, 32, false,
                 true, false, 0, false, false, RM_SYNC_BY_3D_ENGINE},
        RoadCase{"SliceMajorWithUseCpuBlt", false, false, 0, false, 32, false,
                 true, false, 0, true, false, RM_SYNC_BY_PROCESSOR},
        RoadCase{"SliceMajorUnderASimulator", false, false, 0, false, 32, false,
                 true, false, 0, false, true, RM_SYNC_BY_PROCESSOR},
        RoadCase{"LinearImagesByProcessor", false, false, 0, false, 32, false,
                 false, false, 0, false, false, RM_SYNC_BY_PROCESSOR},
        RoadCase{"SliceMajorVolumesBy3DEngine", false, true, 0, false, 32, false,
                 true, false, 0, false, false, RM_SYNC_BY_3D_ENGINE},
        RoadCase{"LinearVolumesByProcessor", false, true, 0, false, 32, false,
                 false, false, 0, false, false, RM_SYNC_VOLUME_BY_PROCESSOR},
        RoadCase{"ThreeDTiledVolumesByProcessor", false, true, 0, false, 32, false,
                 false, true, 0, false, false, RM_SYNC_3D_TILED_VOLUME_BY_PROCESSOR}),
    [](const testing::TestParamInfo<RoadCase> &info) { return info.param.name; });

TEST_F(ResolveTest, ASynchronisationResolvesTheSideThatAloneHasAFlagBufferFirst)
{
    auto master = renderTarget();
    auto shadow = renderTarget();
    RM_RESOURCE_EXC *m = master->get();
    RM_FLAGBUF_INFO flagBuffer{};
    m->flagBufInfo = &flagBuffer;
    slice0(m).status = kCleared;
    // The helper supplies the remaining fields of the request. Source and destination are then set
    // by hand, so the side with the flag buffer is the destination.
    RMARG_BLT_EXC copy = rmiShadowCopyRequest(m, 0, false);
    copy.src = shadow->get();  // the shadow written back into the master
    copy.dst = m;
    rmiSyncShadowWithMasterResource_exc(server(), &copy);
    EXPECT_EQ(slice0(m).status, 0) << "resolved for shader reads";
    // In the decision cases a single-sampled colour target resolved for shader reads ends with
    // this bit clear. After a synchronisation it is expected to be set.
    EXPECT_EQ(m->subresources[0].flags & kForShader, kForShader);
    // One command in total: the master's slice is resolved, and the shadow adds none.
    EXPECT_EQ(lastSubmission().count(kResolve), 1u);

    // Both with flag buffers: nothing is resolved.
    RM_FLAGBUF_INFO other{};
    shadow->get()->flagBufInfo = &other;
    // Both the slice state and the shader bit are put back to how they were before the first copy.
    // The unchanged status then shows that the second flag buffer prevented the resolve, not a bit
    // left over from before.
    slice0(m).status = kCleared;
    m->subresources[0].flags &= static_cast<uint16_t>(~kForShader);
    rmiSyncShadowWithMasterResource_exc(server(), &copy);
    EXPECT_EQ(slice0(m).status, kCleared);
    // Both structures are local and declared after the resources, so they are destroyed first; the
    // pointers have to go before that.
    m->flagBufInfo = nullptr;
    shadow->get()->flagBufInfo = nullptr;
}

TEST_F(ResolveTest, ASynchronisationIntoADepthResourceMarksItsZl1DataOverwritten)
{
    auto ds = depthStencil();
    RM_RESOURCE_EXC *d = ds->get();
    RM_RESOURCE_EXC *zl1 = d->depthCompanions->zl1;
    ASSERT_NE(zl1, nullptr);
    RMARG_BLT_EXC copy = rmiShadowCopyRequest(d, 0, false);
    // The depth resource is both source and destination. The test looks only at the mark left on
    // the destination's companion, not at copied contents.
    copy.src = d;
    copy.dst = d;
    rmiSyncShadowWithMasterResource_exc(server(), &copy);
    EXPECT_EQ(zl1->subresources[0].flags & RM_SUB_ZL1_OVERWRITTEN, RM_SUB_ZL1_OVERWRITTEN);
    // A zeroed request names neither source nor destination and must be refused with the
    // invalid-argument status the resolve functions also return.
    RMARG_BLT_EXC none{};
    EXPECT_EQ(rmiSyncShadowWithMasterResource_exc(server(), &none), static_cast<int>(0x80000003));
}

}  // namespace

}  // namespace rm_resolve_test

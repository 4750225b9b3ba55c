// Resource state: cache flushes before another unit uses a resource, the bindings marked
// dirty after its content changed, slice compression marks, and the target registers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/rm_state_exc.h"
#include "core/rm_view_exc.h"
#include "rm_view_fixture.h"
#include "support/command_words.h"

namespace {

using coretest::Commands;
using coretest::HandResource;
using coretest::ResourceRequest;
namespace flags = coretest::resource_flags;

// The server's prebuilt cache words: flush bits 0-3, invalidate bit 0.
constexpr uint32_t kFlush0 = 0xd2401000;
// Differs from kFlush0 only in bit 12 (0x1000). The second word of each pair below differs from
// its first in the same way, but there both words belong to one flush bit, so a pair has to be
// expected whole and in this order.
constexpr uint32_t kInvalidate0 = 0xd2400000;
constexpr uint32_t kFlush1[] = {0xd2501000, 0xd2500000};
constexpr uint32_t kFlush2[] = {0xd2501001, 0xd2500001};
// One pair covers flush bits 1 and 2 together. Mask 7 (bits 0, 1 and 2) therefore comes out as
// three words, kFlush0 and then this pair, not as kFlush0, kFlush1 and kFlush2.
constexpr uint32_t kFlush12[] = {0xd2501003, 0xd2500003};
constexpr uint32_t kFlush3[] = {0xd2701000, 0xd2700000};
constexpr uint32_t kFlush4 = 0xd2403000;
using coretest::kSpL2;
// Two words expected ahead of the cache words when the resource is bound for unordered access, so
// that the pixel shader has drained before the flush takes effect.
constexpr uint32_t kPsDrain[] = {0x64601c00, 0x0000000b};

// Common base for the flush, dirty mask and target register tests. It adds a way to capture what
// one flush emits and a check of the mark that a flush leaves on the resource.
class ResourceFlushTest : public coretest::ResourceTest {
protected:
    // Runs the flush with a caller's cursor inside emitted(), so the result holds the words,
    // patches and allocation list of this one call. The path without a cursor, where the function
    // takes its own command space, has a separate test.
    Commands flushed(RM_RESOURCE_EXC *r, uint32_t use)
    {
        return emitted(
            [&](uint32_t **cursor) { rmFlushInvalidateResource_exc(server(), r, use, cursor); });
    }
    // Reads the GPU use flag in flag byte 8. The tests use it to tell a flush that handled the
    // resource but had no words to emit from one that returned early.
    static bool marked(const RM_RESOURCE_EXC *r) { return rmFlag(r, 8, RM_FLAG8_GPU_USE); }
};

// ---------------------------------------------------------------------------------------
// Cache masks by use word

struct UseCase {
    // One row of the table: how the resource is set up, how it is about to be used, and the exact
    // words expected. The name becomes the test's suffix, so it has to be unique and made of
    // letters, digits or underscores.
    const char *name;
    std::vector<coretest::ResourceFlag> flags;
    uint32_t fbBind;
    // Bit 30 selects the first (flush) mask and bit 31 the second (invalidate) mask; the low
    // digits are a code that narrows the masks. So 0x40000000 is a plain read, 0xc0000000 a write,
    // and 0x80000006 asks for the second mask alone with code 6.
    uint32_t use;
    std::vector<uint32_t> words;
};

// Inherits the flush helpers as well as the parameter interface, so that each table row runs on a
// fixture with its own server setup.
class FlushUseTest : public ResourceFlushTest, public testing::WithParamInterface<UseCase> {};

TEST_P(FlushUseTest, EmitsTheCacheWordsOfTheMasksItsUseSelects)
{
    const UseCase &c = GetParam();
    HandResource r;
    for (const auto &flag : c.flags)
        r.set(flag);
    // Set on the resource itself, not as a flag: the same render target gives the bit 3 words with
    // fbBind 1 and no words at all with fbBind 0.
    r->fbBind = c.fbBind;
    EXPECT_EQ(flushed(r.get(), c.use).words, c.words);
    // The mark is expected in every row, also where the word list is empty, as for an unbound
    // render target or code 8. Selecting no cache word is not the same as skipping the resource.
    EXPECT_TRUE(marked(r.get()));
}

// The first member is the index of the flag byte and the second the mask within it. This kind
// needs no framebuffer binding to select masks, which is why the rows for the use codes are built
// on it.
const coretest::ResourceFlag kZl1{1, RM_FLAG1_ZL1_BUFFER};
const std::vector<uint32_t> kRtWords{kFlush3[0], kFlush3[1]};

INSTANTIATE_TEST_SUITE_P(
    Uses, FlushUseTest,
    testing::Values(
        // A render target at slot 0: masks 8/0 when read, 8/8 when written (the second
        // mask's bit 3 has no invalidate word).
        UseCase{"RenderTargetAtSlot0Read", {flags::kRenderTarget}, 1, 0x40000000, kRtWords},
        UseCase{"RenderTargetAtSlot0Written", {flags::kRenderTarget}, 1, 0xc0000000, kRtWords},
        UseCase{"UnboundRenderTarget", {flags::kRenderTarget}, 0, 0xc0000000, {}},
        UseCase{"DepthBoundAsDepth", {flags::kDepthStencil}, RM_BIND_DEPTH, 0xc0000000,
                {kFlush0, kInvalidate0, kFlush12[0], kFlush12[1]}},
        UseCase{"DepthNotBound", {flags::kDepthStencil}, 0, 0xc0000000, {}},
        UseCase{"StencilPart", {flags::kStencilFormat}, 0, 0x40000000, {kFlush2[0], kFlush2[1]}},
        UseCase{"Zl1Read", {kZl1}, 0, 0x40000000, {kFlush0}},
        UseCase{"Zl1Written", {kZl1}, 0, 0xc0000000, {kFlush0, kInvalidate0}},
        UseCase{"Code7Read", {kZl1}, 0, 0x40000007, {kFlush0, kFlush12[0], kFlush12[1]}},
        UseCase{"Code4Written", {kZl1}, 0, 0xc0000004, {kFlush1[0], kFlush1[1]}},
        UseCase{"SecondMaskOnlyCode6", {kZl1}, 0, 0x80000006, {kInvalidate0}},
        UseCase{"OutputSlotsCode1", {kZl1}, 0, 0xc0000001, {}},
        UseCase{"Code8SelectsNothing", {kZl1}, 0, 0xc0000008, {}}),
    [](const testing::TestParamInfo<UseCase> &info) { return info.param.name; });

// Unordered access selects mask 0x18, bits 3 and 4. The expected stream is the two drain words,
// the pair for bit 3, and then kFlush4 for bit 4.
TEST_F(ResourceFlushTest, AnUnorderedAccessBindingDrainsThePixelShaderBeforeItsFlush)
{
    HandResource r;
    r.set({3, RM_FLAG3_UNORDERED_ACCESS});
    r->csUavBind = 0x4;
    const Commands c = flushed(r.get(), 0x40000000);
    // Stops the test before begin() + 4 could run past the end: four leading words are compared,
    // and at least one kFlush4 has to follow them.
    ASSERT_GE(c.words.size(), 5u);
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin(), c.words.begin() + 4),
              (std::vector<uint32_t>{kPsDrain[0], kPsDrain[1], kFlush3[0], kFlush3[1]}));
    // The slice flush is expected twice if one of the low four bits of sliceMask is set and once
    // otherwise, so the count follows the hardware info of the server under test.
    EXPECT_EQ(c.count(kFlush4), server()->pHWInfo->sliceMask & 0xf ? 2u : 1u)
        << "mask 0x18 flushes the slices";
}

TEST_F(ResourceFlushTest, SystemMemoryAndUncachedResourcesAreLeftAlone)
{
    HandResource system;
    // Apart from its pool this resource matches the RenderTargetAtSlot0Written row, which does
    // emit words. The empty result therefore comes from the system memory pool alone.
    system.set(flags::kRenderTarget);
    system->fbBind = 1;
    system->pool = MM_POOL_SYSTEM;
    HandResource indexBuffer;
    indexBuffer.set({4, RM_FLAG4_INDEX_BUFFER});
    for (RM_RESOURCE_EXC *r : {system.get(), indexBuffer.get()}) {
        EXPECT_TRUE(flushed(r, 0xc0000000).words.empty());
        // An early return must leave the GPU use mark clear as well, unlike the rows above that
        // emit nothing but still set it.
        EXPECT_FALSE(marked(r));
    }
}

TEST_F(ResourceFlushTest, WithoutCursorItTakesItsOwnSpaceAndSetsASplitPointWithoutSpaceNothing)
{
    HandResource r;
    r.set(flags::kRenderTarget);
    r->fbBind = 1;
    submitted();
    // Taking away the service makes the request for command space fail. The pointer has to be put
    // back before the next call, which needs real space, and it is restored before the check so
    // that a failing expectation can't leave the server without it.
    __ServiceRec *service = server()->pService;
    server()->pService = nullptr;
    rmFlushInvalidateResource_exc(server(), r.get(), 0x40000000, nullptr);
    server()->pService = service;
    EXPECT_FALSE(marked(r.get())) << "no space: nothing changes";

    rmFlushInvalidateResource_exc(server(), r.get(), 0x40000000, nullptr);
    const uint32_t split = current().splitPoint;
    const Commands c = lastSubmission();
    EXPECT_EQ(c.words, kRtWords);
    // The split point is a byte offset: four header words plus the two flush words give (4 + 2) *
    // 4 = 24. The header isn't part of c.words, so it has to be added here.
    EXPECT_EQ(split, (4 + c.words.size()) * 4) << "behind the header and the flush";
    EXPECT_TRUE(marked(r.get()));
}

// ---------------------------------------------------------------------------------------
// Engine-sync bookkeeping

TEST_F(ResourceFlushTest, WithoutDrawReadFencesNothingIsRecordedButPendingWaitsAreSent)
{
    HandResource r;
    r.set(flags::kRenderTarget);
    r->fbBind = 1;
    const HWM_SYNC_RESOURCE_EXC before = r.sync();
    // An ASSERT inside this lambda leaves only the lambda, not the test. If sending the fence
    // fails, the flush doesn't run and the word count below reports it.
    const Commands c = emitted([&](uint32_t **cursor) {
        HWM_SYNC_DIRECTINFO_EXC fence{0, W_CSP_SP_ZL1_SLICE_ZU_MXU};
        ASSERT_EQ(hwmSendInternalFence_exc(server(), &fence, cursor), 0);
        // Queues the wait for the fence without writing it. The flush that follows has to send it
        // ahead of its own cache words, which gives two fence words, one wait word and two cache
        // words.
        hwmUpdateInternalWait_exc(server(), &fence, CSP_IA);
        rmFlushInvalidateResource_exc(server(), r.get(), 0x40000000, cursor);
    });
    ASSERT_EQ(c.words.size(), 5u) << "fence, the pending wait, the cache flush";
    EXPECT_EQ(c.words[2] >> 28, 7u) << "a wait word";
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin() + 3, c.words.end()), kRtWords);
    EXPECT_EQ(server()->fences.pendingStations, 0u);
    // Compares the whole sync record with the copy taken before the flush, so a change to any of
    // its members fails, not just one to the write type or value.
    EXPECT_EQ(std::memcmp(&before, &r.sync(), sizeof before), 0) << "no wait or fence recorded";
}

TEST_F(ResourceFlushTest, AResourceReadByDrawsRecordsItsAccessAndSendsTheFences)
{
    // Three separate resources stand for the parts of one depth buffer. Only the depth part is
    // passed to the flush; the other two are reached through the companions structure, which lives
    // on the stack and has to outlast the call.
    HandResource depth, stencil, zl1;
    depth.set(flags::kDepthStencil);
    depth->fbBind = RM_BIND_DEPTH;
    RM_DEPTH_COMPANIONS_EXC companions{zl1.get(), stencil.get()};
    depth->depthCompanions = &companions;
    // This value turns the bookkeeping on; in the test above, where no draw-read fence is set, the
    // sync record stays untouched.
    server()->fences.drawReadFences[1] = 5;  // a draw-read fence of type 10 was sent
    const uint64_t zu = server()->fences.counters[W_CSP_SP_ZL1_SLICE_ZU_MXU];
    const uint64_t zl1Type = server()->fences.counters[W_CSP_SP_ZL1_MXU];
    const Commands c = flushed(depth.get(), 0x40000000);
    // Bound as depth: the depth and its stencil part as type 6, the ZL1 buffer as type 4,
    // one fence each after the cache flush.
    EXPECT_EQ(depth.sync().writeType, W_CSP_SP_ZL1_SLICE_ZU_MXU);
    EXPECT_EQ(stencil.sync().writeType, W_CSP_SP_ZL1_SLICE_ZU_MXU);
    EXPECT_EQ(zl1.sync().writeType, W_CSP_SP_ZL1_MXU);
    // Depth and stencil share one fence, so this counter moves by one although two resources were
    // recorded. The depth part stores the value after the increment, zu + 1.
    EXPECT_EQ(server()->fences.counters[W_CSP_SP_ZL1_SLICE_ZU_MXU], zu + 1);
    EXPECT_EQ(server()->fences.counters[W_CSP_SP_ZL1_MXU], zl1Type + 1);
    EXPECT_EQ(depth.sync().writeValue, zu + 1);
    // Three cache words and two words for each of the two fences give seven. The cache words come
    // first, so the fences signal after the flush.
    EXPECT_EQ(c.words.size(), 3u + 4) << "masks 7/0, then two fences";
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin(), c.words.begin() + 3),
              (std::vector<uint32_t>{kFlush0, kFlush12[0], kFlush12[1]}));

    HandResource late;
    late.set(flags::kRenderTarget);
    late->fbBind = 1;
    // The draw-read fence value is also 5, so an equal value already counts as used after the last
    // draw read.
    late.sync().lastUse = 5;  // used after the last draw read
    flushed(late.get(), 0x40000000);
    EXPECT_EQ(late.sync().writeStationMask, 0u) << "not recorded";
}

// ---------------------------------------------------------------------------------------
// Shader reads of a written resource

TEST_F(ResourceFlushTest, AWrittenTextureInvalidatesItsL2RangeAndTakesNoCacheMasks)
{
    auto texture = record({.flags = {flags::kTexture}});
    ASSERT_EQ(texture->create(), 0);
    RM_RESOURCE_EXC *r = texture->get();
    // Without a draw-read binding no stage would be marked, even with vsSrBind set; the
    // VideoNotReadByDraws case further down shows this.
    r->sync->drawReadBinding9 = 1;
    r->vsSrBind[2] = 0x100;
    server()->descriptorDirtyMask = 0;
    const Commands c = flushed(r, 0xc0000000);
    const MM_ALLOCATION_EXC &a = r->allocations[0];
    // Offset of the range's end, with 255 added to the size: a size of 0x1000 gives 0x10ff. The
    // same value is added to the kernel word and expected as the second patch offset.
    const auto end = static_cast<uint32_t>(a.size + 255);
    EXPECT_EQ(c.words, (std::vector<uint32_t>{kSpL2, a.kernelWord, a.kernelWord + end}));
    // The L2 word stands at index 0, so the start and end addresses are words 1 and 2. Each has
    // its own patch with its own slot, but both refer to the same allocation.
    const kqg_emu_patch_entry *start = c.patchAt(1);
    const kqg_emu_patch_entry *last = c.patchAt(2);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(start->slot, static_cast<uint32_t>(SlotBase[66]));
    EXPECT_EQ(start->offset, 0u);
    EXPECT_EQ(last->slot, static_cast<uint32_t>(SlotBase[67]));
    EXPECT_EQ(last->offset, end);
    EXPECT_EQ(c.handleOf(*start), kernelHandle(a));
    EXPECT_EQ(c.list[start->allocation_index].flags & 1, 0u) << "read only";
    EXPECT_EQ(server()->descriptorDirtyMask, 1u << 4) << "the vertex stage reads it";
    // The second call uses the same resource with bit 31 clear. Reading changes no content, so the
    // L2 range stays valid and no words are due.
    EXPECT_TRUE(flushed(r, 0x40000000).words.empty()) << "read: nothing to invalidate";
}

// Device properties and draw-read bindings on one side, the descriptor stages to rewrite on the
// other. All shader stages bind the resource in each case, so the differences between the results
// come from the device rules and the two read flags.
struct DescriptorCase {
    const char *name;
    uint32_t kind;
    uint32_t version;
    uint32_t creation;  // the word after the device kind
    bool read9;
    bool read10;
    // A bit mask: 0x38 is GS, VS and PS. The single-flag video cases split it, binding 9 giving
    // 0x18 (GS and VS) and binding 10 giving 0x20 (PS).
    uint32_t stages;
};

class DescriptorDirtyTest : public ResourceFlushTest,
                            public testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorDirtyTest, StagesThatReadTheResourceRewriteTheirDescriptors)
{
    const DescriptorCase &c = GetParam();
    HandResource r;  // no kernel allocation: no range to invalidate
    r.set(flags::kTexture);
    r.sync().drawReadBinding9 = c.read9;
    r.sync().drawReadBinding10 = c.read10;
    // Bit 0 of word 3 is set for each stage, so a stage has to be found by looking beyond the
    // first word of its mask.
    for (uint32_t *mask :
         {r->csSrBind, r->hsSrBind, r->dsSrBind, r->gsSrBind, r->vsSrBind, r->psSrBind})
        mask[3] = 1;
    r->vsXBind = r->psXBind = 1;
    DUZ2Server_exc *s = server();
    // These members belong to the live server, so they are saved here and put back before the
    // expectation. Later work on the server then sees the real device again, whatever the result.
    const uint32_t saved[] = {s->deviceKind, s->version, s->reserved};
    s->deviceKind = c.kind;
    s->version = c.version;
    s->reserved = c.creation;
    s->descriptorDirtyMask = 0;
    // The words written here are not compared. The buffer only gives the call a cursor, so that it
    // doesn't ask for command space while the device is altered.
    std::vector<uint32_t> buffer(64);
    uint32_t *cursor = buffer.data();
    rmFlushInvalidateResource_exc(s, r.get(), 0xc0000000, &cursor);
    const uint32_t stages = s->descriptorDirtyMask;
    s->deviceKind = saved[0];
    s->version = saved[1];
    s->reserved = saved[2];
    EXPECT_EQ(stages, c.stages);
}

// Stage bits: 0 CS, 1 DS, 2 HS, 3 GS, 4 VS, 5 PS.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DescriptorDirtyTest,
    testing::Values(DescriptorCase{"Video", 0x40000, 9, 0, true, true, 0x38},
                    DescriptorCase{"VideoReadWithType9Only", 0x40000, 9, 0, true, false, 0x18},
                    DescriptorCase{"VideoReadWithType10Only", 0x40000, 9, 0, false, true, 0x20},
                    DescriptorCase{"VideoNotReadByDraws", 0x40000, 9, 0, false, false, 0},
                    DescriptorCase{"VideoComputeCreation", 0x40000, 9, 0x40002, true, true, 0x39},
                    DescriptorCase{"LaterVersion11", 0xa0000, 11, 0, true, true, 0x38},
                    DescriptorCase{"LaterVersion12", 0xa0000, 12, 0, true, true, 0x3f},
                    DescriptorCase{"CommonRulesOnly", 0x90001, 9, 0, true, true, 0x30},
                    DescriptorCase{"OtherKind", 0x50000, 9, 0, true, true, 0}),
    [](const testing::TestParamInfo<DescriptorCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Bindings marked dirty

class DirtyMaskTest : public ResourceFlushTest {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns only from that function. The wrapper stops
        // here as well, before clear() touches a server that may not have been set up.
        ASSERT_NO_FATAL_FAILURE(ResourceFlushTest::SetUp());
        clear();
    }
    // Zeroes the masks that the tests read. They accumulate on the server, so this has to run
    // between two calls in one test or the first call's bits would hide a missing mark.
    void clear()
    {
        DUZ2Server_exc *s = server();
        s->fbDirtyRt = s->fbDirtyDs = s->fbDirtyUav = s->fbDirtyCsUav = 0;
        // The first index is the stage in another order than the descriptor dirty mask: VS is 1
        // and GS is 4 here, while there VS is bit 4 and GS bit 3. CS is 0 and PS is 5 in both.
        std::memset(s->srDirty, 0, sizeof s->srDirty);
    }

    // Left zeroed on purpose: the tests depend on whether a resource points to a flag buffer, not
    // on what it contains.
    RM_FLAGBUF_INFO flagBuffer_{};
};

TEST_F(DirtyMaskTest, ARenderTargetWithFlagBufferMarksItsSlotsAndStages)
{
    HandResource rt;
    RM_RESOURCE_EXC *slot = nullptr;
    rt->companionSlot = &slot;
    rt->flagBufInfo = &flagBuffer_;
    // One word holds two bindings: slots 0 and 1 as render targets (0x3) and, shifted up, slots 0
    // and 2 as pixel shader unordered access (0x5). They have to come out separately as fbDirtyRt
    // 3 and fbDirtyUav 5.
    rt->fbBind = 0x3 | 0x5 << RM_BIND_PS_UAV_SHIFT;
    rt->csUavBind = 0x81;
    rt->csSrBind[0] = 1;
    rt->vsSrBind[1] = 0x10;
    rt->psSrBind[3] = 0x8000;
    rt.set(flags::kTexture);
    rmiSetFbDirtyMask_exc(server(), rt.get(), 0);
    DUZ2Server_exc *s = server();
    EXPECT_EQ(s->fbDirtyRt, 3);
    EXPECT_EQ(s->fbDirtyUav, 5);
    EXPECT_EQ(s->fbDirtyCsUav, 0x81);
    EXPECT_EQ(s->srDirty[0][0], 1u) << "CS";
    EXPECT_EQ(s->srDirty[1][1], 0x10u) << "VS";
    EXPECT_EQ(s->srDirty[5][3], 0x8000u) << "PS";

    clear();
    rt->flagBufInfo = nullptr;
    rmiSetFbDirtyMask_exc(server(), rt.get(), 0);
    EXPECT_EQ(s->fbDirtyRt, 0) << "without flag buffer its compression cannot have changed";
    EXPECT_EQ(s->srDirty[1][1], 0u);
}

TEST_F(DirtyMaskTest, ADepthResourceMarksItsBindingsAndItsStencilPartsOwn)
{
    HandResource depth, stencil;
    RM_DEPTH_COMPANIONS_EXC companions{nullptr, stencil.get()};
    depth->depthCompanions = &companions;
    // Both binding bits are set on the depth resource, and the stencil part's own fbBind isn't set
    // by the test. The shader masks differ: each part marks the stages from its own arrays.
    depth->fbBind = RM_BIND_DEPTH | RM_BIND_STENCIL;
    depth->gsSrBind[0] = 2;
    depth.set(flags::kTexture);
    stencil->flagBufInfo = &flagBuffer_;
    stencil.set(flags::kTexture);
    stencil->psSrBind[0] = 4;
    rmiSetFbDirtyMask_exc(server(), depth.get(), 0);
    DUZ2Server_exc *s = server();
    EXPECT_EQ(s->fbDirtyDs, RM_DIRTY_STENCIL) << "the depth part has no flag buffer";
    EXPECT_EQ(s->srDirty[4][0], 0u);
    EXPECT_EQ(s->srDirty[5][0], 4u) << "the stencil part's own masks";

    clear();
    // With a flag buffer on each part both are marked, and the depth part's GS binding now shows
    // up too. The stencil part still has the buffer it was given above.
    RM_FLAGBUF_INFO depthFlags{};
    depth->flagBufInfo = &depthFlags;
    rmiSetFbDirtyMask_exc(server(), depth.get(), 0);
    EXPECT_EQ(s->fbDirtyDs, RM_DIRTY_DEPTH | RM_DIRTY_STENCIL);
    EXPECT_EQ(s->srDirty[4][0], 2u) << "GS";
}

// ---------------------------------------------------------------------------------------
// Compression marks

TEST_F(ResourceFlushTest, RenderTargetViewCompressionMarksFollowItsSlicesWhereCompressible)
{
    // Subresources are numbered mip + slice * mipLevels. With two mips, a view that starts at 1
    // and spans two slices covers 1 and 3, the second mip of both slices.
    HandResource array(4);  // two mips of two array slices
    array->mipLevels = 2;
    array->arraySize = 2;
    array.sub(1).flags = RM_SUB_COMPRESSIBLE;
    RM_RENDERTARGET_VIEW_EXC view{};
    view.header.resource = array.get();
    view.header.viewDimension = RM_VIEW_DIMENSION_2D;
    view.header.firstSubresource = 1;
    view.header.sliceCount = 2;
    rmiSetRtViewCompressState_exc(server(), &view, 1);
    EXPECT_EQ(array.slice(1, 0).status, RM_SLICE_COMPRESSED);
    EXPECT_EQ(array.slice(3, 0).status, 0) << "not compressible";
    EXPECT_EQ(array.slice(2, 0).status, 0) << "the other mip";
    // Subresource 3 isn't compressible, yet clearing has to reach it: the compressed bit goes and
    // the cleared bit stays. The compressible flag is a condition for setting the mark, not for
    // removing it.
    array.slice(3, 0).status = RM_SLICE_COMPRESSED | RM_SLICE_CLEARED;
    rmiSetRtViewCompressState_exc(server(), &view, 0);
    EXPECT_EQ(array.slice(1, 0).status, 0);
    EXPECT_EQ(array.slice(3, 0).status, RM_SLICE_CLEARED);

    HandResource volume(1, 4);
    volume.sub(0).flags = RM_SUB_COMPRESSIBLE;
    view.header.resource = volume.get();
    view.header.viewDimension = RM_VIEW_DIMENSION_VOLUME;
    view.header.firstSubresource = 0;
    // A volume keeps its depth slices inside one subresource. Starting at 1 with a count of 5
    // would reach slice 5, but only slices 1 to 3 exist, so those are marked and slice 0 is not.
    view.header.firstSlice = 1;
    view.header.sliceCount = 5;  // beyond the last slice: ignored
    rmiSetRtViewCompressState_exc(server(), &view, 1);
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(volume.slice(0, k).status, k == 0 ? 0 : RM_SLICE_COMPRESSED) << "slice " << k;
}

TEST_F(ResourceFlushTest, DepthStencilViewCompressionMarksTheDepthOrTheStencilPart)
{
    HandResource depth(2), stencil(2), stencilBearing(2);
    depth.set(flags::kDepthStencil);
    RM_DEPTH_COMPANIONS_EXC companions{nullptr, stencil.get()};
    depth->depthCompanions = &companions;
    stencilBearing.set(flags::kStencilFormat);
    for (HandResource *r : {&depth, &stencil, &stencilBearing})
        r->sub(0).flags = r->sub(1).flags = RM_SUB_COMPRESSIBLE;
    RM_DEPTHSTENCIL_VIEW_EXC view{};
    view.header.resource = depth.get();
    view.header.firstSubresource = 1;
    view.header.sliceCount = 1;
    // The last argument chooses the part, unlike in the render target function, where it is the
    // new state. Here 0 marks the stencil part and 1 the depth part, and both calls set the
    // compressed mark.
    rmiSetDsViewCompressState_exc(server(), &view, 0);
    EXPECT_EQ(stencil.slice(1, 0).status, RM_SLICE_COMPRESSED) << "the stencil part";
    EXPECT_EQ(depth.slice(1, 0).status, 0);
    rmiSetDsViewCompressState_exc(server(), &view, 1);
    EXPECT_EQ(depth.slice(1, 0).status, RM_SLICE_COMPRESSED);
    view.header.resource = stencilBearing.get();
    // This resource carries the stencil format itself and has no companions, so choosing the
    // stencil part falls back to the resource given in the view.
    rmiSetDsViewCompressState_exc(server(), &view, 0);
    EXPECT_EQ(stencilBearing.slice(1, 0).status, RM_SLICE_COMPRESSED) << "the resource itself";
    EXPECT_EQ(stencilBearing.slice(0, 0).status, 0);
}

// ---------------------------------------------------------------------------------------
// Target registers

class TargetTest : public ResourceFlushTest {
protected:
    // The patch of an address word: its slot, kernel handle and offset, and that the
    // allocation is listed for writing.
    void expectPatch(const Commands &c, uint32_t dword, MM_DRIVERID_EXC id,
                     const MM_ALLOCATION_EXC &allocation, uint32_t offset)
    {
        // The index counts words from the start of the emitted commands, so callers have to add up
        // the words before the address. A missing patch ends only this helper, and the calling
        // test goes on.
        const kqg_emu_patch_entry *p = c.patchAt(dword);
        ASSERT_NE(p, nullptr) << "dword " << dword;
        EXPECT_EQ(p->slot, static_cast<uint32_t>(SlotBase[id]));
        EXPECT_EQ(c.handleOf(*p), kernelHandle(allocation));
        EXPECT_EQ(p->offset, offset);
        EXPECT_EQ(c.list[p->allocation_index].flags & 1, 1u) << "written";
    }
};

TEST_F(TargetTest, ByViewTheDepthStencilAndZl1WordsAddressEachPartsOwnAllocation)
{
    auto ds = record({.format = 45, .width = 128, .height = 64,
                      .flags = {flags::kDepthStencil, flags::kStencilFormat}});
    ASSERT_EQ(ds->create(), 0);
    RM_RESOURCE_EXC *d = ds->get();
    RM_RESOURCE_EXC *s = d->depthCompanions->stencil;
    RM_RESOURCE_EXC *z = d->depthCompanions->zl1;
    RM_DEPTHSTENCIL_VIEW_EXC view{};
    view.header.resource = d;
    view.header.sliceCount = 1;
    RM_CREATEVIEW_ARG_EXC arg{&view.header};
    ASSERT_EQ(rmCreateDepthStencilView_exc(server(), &arg), 0);
    // The order fixes the patch positions below: ZL1 takes words 0 to 3, depth 4 to 9 and stencil
    // 10 to 15, with their addresses at 3, 7 and 13.
    const Commands c = emitted([&](uint32_t **cursor) {
        rmiSetZl1byView_exc(server(), &view, cursor);
        rmiSetDepthbyView_exc(server(), &view, 0x1234, cursor);
        rmiSetStencilbyView_exc(server(), &view, 0x5678, cursor);
    });
    const uint32_t *w = view.words;
    EXPECT_EQ(c.words, (std::vector<uint32_t>{
                           w[2], w[3], w[4], w[5],  //
                           0x3000202c, w[15], 0x30002030, w[17], 0x30001420, 0x1234,
                           0x30002034, w[21], 0x30002038, w[23], 0x30001424, 0x5678}));
    // The ZL1 offset is taken from its first slice, while depth and stencil start at offset 0 of
    // their own allocations. Reusing the depth handle for all three would fail the handle check.
    expectPatch(c, 3, 59, z->allocations[0], z->subresources[0].slices[0].offset);
    expectPatch(c, 7, 60, d->allocations[0], 0);
    expectPatch(c, 13, 61, s->allocations[0], 0);
    EXPECT_EQ(c.patches.size(), 3u);
}

TEST_F(TargetTest, RenderTargetSlot3ByViewAndTheSubresourcesOwnAllocation)
{
    auto rt = record({.arraySize = 2, .flags = {flags::kRenderTarget, flags::kPerSubresource}});
    ASSERT_EQ(rt->create(), 0);
    RM_RESOURCE_EXC *r = rt->get();
    ASSERT_EQ(r->allocationCount, 2u);
    RM_RENDERTARGET_VIEW_EXC view{};
    view.header.resource = r;
    view.header.viewDimension = RM_VIEW_DIMENSION_2D;
    view.header.firstSubresource = 1;
    view.header.sliceCount = 1;
    view.header.format = HW_FORMAT_A8R8G8B8;
    RM_CREATEVIEW_ARG_EXC arg{&view.header};
    ASSERT_EQ(rmCreateRenderTargetView_exc(server(), &arg), 0);
    const Commands c =
        emitted([&](uint32_t **cursor) { rmiSetRtbyView_exc(server(), &view, 3, 0x77, cursor); });
    // Compared with the registers that rmiSetRtbyResource_exc writes, 0x30002428 and 0x30001c04,
    // slot 3 lies 3 * 8 bytes higher for size and address and 3 * 4 bytes higher for the format.
    EXPECT_EQ(c.words, (std::vector<uint32_t>{0x30002440, view.words[6], 0x30002444, view.words[8],
                                              0x30001c10, 0x77}));
    // One allocation per subresource means the patch has to name allocation 1, not allocation 0
    // with a larger offset.
    expectPatch(c, 3, 63, r->allocations[1], r->subresources[1].slices[0].offset);
}

// A picture of a decode target is targeted in its own allocation, also beyond the 15 that
// the plane bits can hold: the view's address word and the patch both name it.
TEST_F(TargetTest, APictureOfADecodeTargetIsTargetedInItsOwnAllocation)
{
    auto target =
        record({.format = HW_FORMAT_NV12, .width = 176, .height = 144, .arraySize = 20,
                .flags = {flags::kVideoSurface, flags::kDecodeTarget, flags::kSliceMajor}});
    ASSERT_EQ(target->create(), 0);
    RM_RESOURCE_EXC *r = target->get();
    ASSERT_EQ(r->allocationCount, 20u);
    for (const uint32_t picture : {2u, 18u}) {
        SCOPED_TRACE(picture);
        RM_RENDERTARGET_VIEW_EXC view{};
        view.header.resource = r;
        view.header.viewDimension = RM_VIEW_DIMENSION_2D;
        view.header.firstSubresource = picture;
        view.header.sliceCount = 1;
        view.header.format = HW_FORMAT_NV12;
        RM_CREATEVIEW_ARG_EXC arg{&view.header};
        ASSERT_EQ(rmCreateRenderTargetView_exc(server(), &arg), 0);
        // The address word is fixed when the view is created, whereas the patch is made when it is
        // emitted. Both are checked, since either could name the wrong picture on its own.
        EXPECT_EQ(view.words[RM_RT_ADDRESS], rmiAddressWord(r->allocations[picture], 0));
        const Commands c = emitted(
            [&](uint32_t **cursor) { rmiSetRtbyView_exc(server(), &view, 0, 0x77, cursor); });
        expectPatch(c, 3, 63, r->allocations[picture], 0);
    }
}

TEST_F(TargetTest, TheBufferSizeWordHasTwoEncodingsTheRegistersAndTheViews)
{
    auto buffer = record({.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER,
                          .width = 1000, .height = 1});
    ASSERT_EQ(buffer->create(), 0);
    RM_RESOURCE_EXC *r = buffer->get();
    // Set after creation to a value with bits above bit 13, because a small width would look the
    // same in both encodings. The view below has to be created after this line to pick it up.
    r->subresources[0].alignedWidth = 0x123456;
    const Commands c = emitted([&](uint32_t **cursor) {
        rmiSetRtbyResource_exc(server(), r, 0, 0, HW_FORMAT_RAW_BUFFER, 0, cursor);
    });
    ASSERT_EQ(c.words.size(), 6u);
    // The low 14 bits, 0x3456, stay in place. The rest, 0x123456 >> 14 = 0x48, moves to bit 15 and
    // gives 0x240000, which leaves bit 14 unused.
    EXPECT_EQ(c.words[1], 0x243456u) << "bits 0-13 and 15-28";
    expectPatch(c, 3, 63, r->allocations[0], 0);

    RM_RENDERTARGET_VIEW_EXC view{};
    view.header.resource = r;
    view.header.viewDimension = RM_VIEW_DIMENSION_BUFFER;
    view.header.format = HW_FORMAT_RAW_BUFFER;
    view.header.firstElement = 0x20;
    RM_CREATEVIEW_ARG_EXC arg{&view.header};
    ASSERT_EQ(rmCreateRenderTargetView_exc(server(), &arg), 0);
    EXPECT_EQ(view.words[6], 0x123456u) << "bits 0-29 as they are";
    const Commands v =
        emitted([&](uint32_t **cursor) { rmiSetRtbyView_exc(server(), &view, 0, 0, cursor); });
    EXPECT_EQ(v.words[1], 0x123456u);
    expectPatch(v, 3, 63, r->allocations[0], 0x20);  // from the view's first element
}

TEST_F(TargetTest, ByResourceTheFormatWordsReplaceTheFormatAndLayoutFieldsOnly)
{
    auto ds = record({.format = 45, .width = 128, .height = 64,
                      .flags = {flags::kDepthStencil, flags::kStencilFormat}});
    auto rt = record({.arraySize = 2, .flags = {flags::kRenderTarget}});
    ASSERT_EQ(ds->create(), 0);
    ASSERT_EQ(rt->create(), 0);
    RM_RESOURCE_EXC *d = ds->get();
    RM_RESOURCE_EXC *s = d->depthCompanions->stencil;
    RM_RESOURCE_EXC *r = rt->get();
    // Bits 8 to 10 come from the tile arrangement and bit 11 from bit 3 of the tile mode. With the
    // format in the low byte this is the whole 12-bit field that the emitters replace.
    auto layout = [](const RM_RESOURCE_EXC *res, uint32_t sub) {
        const RM_SUBRESOURCEINFO_EXC &x = res->subresources[sub];
        return (x.tileArrangement & 7u) << 8 | (x.tileMode & 8u) << 8;
    };
    // Width in bits 0 to 14 and height in bits 15 to 29: an aligned size of 128 by 64 would give
    // 0x200080.
    auto size = [](const RM_RESOURCE_EXC *res, uint32_t sub) {
        const RM_SUBRESOURCEINFO_EXC &x = res->subresources[sub];
        return (x.alignedWidth & 0x7fff) | (x.alignedHeight & 0x7fff) << 15;
    };
    const uint32_t sliceOffset = r->subresources[1].slices[0].offset;
    const uint32_t callers = 0xabcde5a5;
    const Commands c = emitted([&](uint32_t **cursor) {
        rmiSetDepthbyResource_exc(server(), d, 0, callers, cursor);
        rmiSetStencilbyResource_exc(server(), s, 0, callers, cursor);
        // Bit 19 is set in callers, so it is removed here to prove that the sRGB format 102 sets
        // it. The next call passes it set to prove that a format without sRGB clears it. The
        // down-sample call leaves the caller's bit alone.
        rmiSetRtbyResource_exc(server(), r, 1, 0, 102, callers & ~(1u << 19), cursor);
        rmiSetRtbyResource_exc(server(), r, 0, 0, HW_FORMAT_A8R8G8B8, callers | 1u << 19, cursor);
        rmiSetDownSampleRt_exc(server(), r, 1, 0, callers, cursor);
    });
    const uint32_t high = callers & ~0xfffu;
    auto address = [](const RM_RESOURCE_EXC *res, uint32_t offset) {
        return (res->allocations[0].kernelWord + offset) & ~0xffu;
    };
    const uint32_t rtAddress1 = address(r, sliceOffset);
    EXPECT_EQ(c.words, (std::vector<uint32_t>{
                           0x3000202c, size(d, 0), 0x30002030, address(d, 0),
                           0x30001420, high | layout(d, 0) | 2,  // D24 with stencil
                           0x30002034, size(s, 0), 0x30002038, address(s, 0),
                           0x30001424, high | layout(s, 0) | HW_FORMAT_STENCIL,
                           0x30002428, size(r, 1), 0x3000242c, rtAddress1,
                           0x30001c04, high | layout(r, 1) | 102 | 1u << 19,  // sRGB
                           0x30002428, size(r, 0), 0x3000242c, address(r, 0),
                           0x30001c04, (high & ~(1u << 19)) | layout(r, 0) | HW_FORMAT_A8R8G8B8,
                           0x30002478, size(r, 1), 0x3000247c, rtAddress1,
                           0x30001c24, high | layout(r, 1) | HW_FORMAT_A8R8G8B8}));
    expectPatch(c, 3, 60, d->allocations[0], 0);
    expectPatch(c, 9, 61, s->allocations[0], 0);
    expectPatch(c, 15, 63, r->allocations[0], sliceOffset);
    // Each call emits six words with the address as the fourth, hence 3, 9, 15 and, for the fifth
    // call, 27. Both uses of subresource 1 stay in allocation 0 and reach it by the slice offset.
    expectPatch(c, 27, 63, r->allocations[0], sliceOffset);

    // A depth code without a depth field keeps the caller's low byte.
    const uint8_t byte1 = d->flags.bytes[1];
    // Puts code 1 into the depth format field and leaves the other bits of the flag byte as they
    // were. The byte is restored after the call, before the expectation.
    d->flags.bytes[1] =
        static_cast<uint8_t>((byte1 & ~RM_FLAG1_DS_FORMAT) | 1 << RM_FLAG1_DS_FORMAT_SHIFT);
    const Commands other = emitted(
        [&](uint32_t **cursor) { rmiSetDepthbyResource_exc(server(), d, 0, callers, cursor); });
    d->flags.bytes[1] = byte1;
    // 0xa5 is the low byte of callers, so it passed through instead of being replaced by a format.
    EXPECT_EQ(other.words[5] & 0xff, 0xa5u);
}

TEST_F(TargetTest, EmittersWithoutCursorOrTargetWriteNothing)
{
    HandResource plain;  // neither depth nor stencil
    RM_DEPTHSTENCIL_VIEW_EXC view{};
    view.header.resource = plain.get();
    // Filled with a pattern so that a stray write shows up even if the cursor itself wasn't moved;
    // both are checked at the end.
    std::vector<uint32_t> buffer(16, 0xeeeeeeee);
    uint32_t *cursor = buffer.data();
    rmiSetZl1byView_exc(server(), &view, &cursor);
    rmiSetDepthbyView_exc(server(), &view, 0, &cursor);
    rmiSetStencilbyView_exc(server(), &view, 0, &cursor);
    rmiSetRtbyResource_exc(server(), plain.get(), 1, 0, HW_FORMAT_A8R8G8B8, 0, &cursor);
    rmiSetDownSampleRt_exc(server(), plain.get(), 0, 1, 0, &cursor);
    rmiSetDepthbyResource_exc(server(), plain.get(), 0, 0, nullptr);
    rmiUpdateShadowBufferStatus_exc(server(), nullptr, 1, 1);
    EXPECT_EQ(cursor, buffer.data());
    EXPECT_EQ(buffer, std::vector<uint32_t>(16, 0xeeeeeeee));
}

TEST_F(TargetTest, ShadowBufferStatusWritesBackBeforeDisablingAndFencesBeforeEnabling)
{
    // Returns just the words between the buffer's start and the moved cursor, copied out before
    // the buffer goes away.
    auto run = [&](int enable, int fenceFirst) {
        std::vector<uint32_t> buffer(16);
        uint32_t *cursor = buffer.data();
        rmiUpdateShadowBufferStatus_exc(server(), &cursor, enable, fenceFirst);
        return std::vector<uint32_t>(buffer.data(), cursor);
    };
    // fenceFirst is set here too but adds nothing when disabling: the bit 3 flush comes first, and
    // then the switch word with 0.
    EXPECT_EQ(run(0, 1), (std::vector<uint32_t>{kFlush3[0], kFlush3[1], 0x30000014, 0}));
    EXPECT_EQ(run(1, 0), (std::vector<uint32_t>{0x30000014, 1}));
    const std::vector<uint32_t> fenced = run(1, 1);
    ASSERT_EQ(fenced.size(), 5u) << "a fence, its wait, then the switch";
    EXPECT_EQ(fenced[2] >> 28, 7u);
    EXPECT_EQ(std::vector<uint32_t>(fenced.begin() + 3, fenced.end()),
              (std::vector<uint32_t>{0x30000014, 1}));
}

TEST_F(TargetTest, FreeingRangesWithoutCursorNeedsCommandSpace)
{
    HandResource r(6);
    r.set(flags::kPerSubresource);
    __ServiceRec *service = server()->pService;
    server()->pService = nullptr;
    // Without a cursor the function has to get command space itself, and this is its error when
    // there is none. The cast is needed because the result is a signed int, so the code comes back
    // negative.
    EXPECT_EQ(rmFreeMxuRange_exc(server(), r.get(), nullptr), static_cast<int>(0x80000008));
    server()->pService = service;
    EXPECT_EQ(rmFreeMxuRange_exc(server(), r.get(), nullptr), 0);
    std::vector<uint32_t> buffer(4);
    uint32_t *cursor = buffer.data();
    EXPECT_EQ(rmFreeMxuRange_exc(server(), r.get(), &cursor), 0);
}

}  // namespace

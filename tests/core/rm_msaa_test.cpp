// Sample-mode conversions of depth/stencil resources and the resolve marks of bound
// targets, over the emulated kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/rm_3dblt_exc.h"
#include "core/rm_msaa_exc.h"
#include "core/rm_state_exc.h"
#include "core/rm_view_exc.h"
#include "rm_resource_fixture.h"
#include "support/status_codes.h"

namespace coretest {
namespace {

using namespace resource_flags;

using kqgtest::kOutOfMemory;
using kqgtest::kInvalidArgument;
// The status has its top bit set, so it is cast to int to compare equal to the signed return
// values. The tests below get it from conversions run with no engine selected.
constexpr int kNoSpace = static_cast<int>(0x80000008);

// This and the next constant are separate bits of a subresource's flags word. A set bit means that
// no resolve is pending for that kind of use, and drawing to the target clears it.
constexpr uint16_t kResolvedForAccess = 1u << 4;
constexpr uint16_t kResolvedForShader = 1u << 5;

// A depth/stencil resource with a stencil format: ZL1 buffer and separate stencil part.
ResourceRequest depthStencil(uint32_t samples = 1, bool owned = true)
{
    // The stencil flag is what gives the resource its separate stencil part, so the helpers that
    // follow depthCompanions rely on it. With owned false the resource is an internal one, whose
    // allocations are released one by one.
    return {.format = 45, .width = 128, .height = 64, .samples = samples,
            .flags = {kDepthStencil, kStencilFormat}, .owned = owned};
}

ResourceRequest renderTarget(uint32_t samples)
{
    return {.width = 128, .height = 64, .samples = samples, .flags = {kRenderTarget}};
}

// Valid only for a created depth/stencil resource, since depthCompanions is followed without a
// check. The result must be read again after a conversion if its storage matters, because
// conversions exchange the storage behind the record.
RM_RESOURCE_EXC *zl1Of(RM_RESOURCE_EXC *r)
{
    return r->depthCompanions->zl1;
}

RM_RESOURCE_EXC *stencilOf(RM_RESOURCE_EXC *r)
{
    return r->depthCompanions->stencil;
}

// Reads the mark on the record itself. A conversion flips it on the depth and stencil records and
// sets the opposite state on the resolve resource, so it tells which half a record holds at the
// moment.
bool multisampled(const RM_RESOURCE_EXC *r)
{
    return r->flags.bytes[0] & RM_FLAG0_MULTISAMPLED;
}

// Holds the created resources and builds the views and the argument of the unify call. Views are
// returned by value and live in the test body, while the resources stay in records_ until
// TearDown.
class MsaaTest : public ResourceTest {
protected:
    void TearDown() override
    {
        // The records must go while the base fixture is still set up. Left to the member's own
        // destruction, they would be released only after ResourceTest::TearDown had run.
        records_.clear();
        ResourceTest::TearDown();
    }
    // A created resource.
    ResourceRecord &make(const ResourceRequest &request, uint32_t quality = 0)
    {
        // Each record sits behind a unique_ptr, so the returned reference and the pointers taken
        // from it stay valid when later calls make the vector grow.
        records_.push_back(record(request));
        ResourceRecord &r = *records_.back();
        // The quality has to be in place before create(). The upgrade test passes 3 here and
        // expects the depth and stencil parts to take over the same value.
        r->sampleQuality = quality;
        // An ASSERT macro cannot be used in a function that returns a value, so a failed create is
        // recorded but the test goes on.
        EXPECT_EQ(r.create(), 0);
        return r;
    }
    RM_DEPTHSTENCIL_VIEW_EXC dsView(RM_RESOURCE_EXC *r)
    {
        RM_DEPTHSTENCIL_VIEW_EXC v{};
        fillHeader(v.header, r, RM_VIEW_DEPTH_STENCIL);
        RM_CREATEVIEW_ARG_EXC arg{&v.header};
        EXPECT_EQ(rmCreateDepthStencilView_exc(server(), &arg), 0);
        return v;
    }
    // The slice count can be smaller than the resource's array size. The resolve-mark test uses
    // this to view two slices of three and check that the third is left alone.
    RM_RENDERTARGET_VIEW_EXC rtView(RM_RESOURCE_EXC *r, uint32_t slices = 1)
    {
        RM_RENDERTARGET_VIEW_EXC v{};
        fillHeader(v.header, r, RM_VIEW_RENDER_TARGET, slices);
        RM_CREATEVIEW_ARG_EXC arg{&v.header};
        EXPECT_EQ(rmCreateRenderTargetView_exc(server(), &arg), 0);
        return v;
    }
    // Builds the argument for one unify call from the given views; dsView may be null. The views
    // are stored as pointers, so they must outlive the call, and the vector may not exceed the
    // capacity of rtViews because nothing here checks it.
    RMARG_UNIFY_MSAA_MODE_EXC unify(std::vector<RM_RENDERTARGET_VIEW_EXC *> rts,
                                    RM_DEPTHSTENCIL_VIEW_EXC *ds)
    {
        RMARG_UNIFY_MSAA_MODE_EXC u{};
        u.rtCount = static_cast<uint32_t>(rts.size());
        for (size_t j = 0; j < rts.size(); ++j)
            u.rtViews[j] = rts[j];
        u.dsView = ds;
        // Every argument points at the same fixture array, so key changes carry over from one
        // unify call to the next within a test.
        u.keys = keys_;
        // A value that is no sample mode, so that an expected mode of 0 proves the call wrote the
        // field.
        u.msaaMode = 0xdead;
        return u;
    }

    // Four different start values show which entry a call touched: the sum starts at 1000, the
    // entry at index 1 stays 7, and the depth and stencil keys start at 0xaaaa and 0xbbbb. The sum
    // is added to, whereas the two depth/stencil keys are replaced.
    uint32_t keys_[4] = {1000, 7, 0xaaaa, 0xbbbb};

private:
    // Must run before the create call, which receives only a pointer to this header. Fields not
    // set here stay zero from the view's value initialisation.
    static void fillHeader(RM_VIEW_EXC &h, RM_RESOURCE_EXC *r, uint32_t kind, uint32_t slices = 1)
    {
        h.kind = kind;
        h.resource = r;
        h.viewDimension = RM_VIEW_DIMENSION_2D;
        h.mipCount = 1;
        h.sliceCount = slices;
        h.format = r->format;
    }

    std::vector<std::unique_ptr<ResourceRecord>> records_;
};

// The main upgrade path: a four-sample target and a single-sampled depth/stencil resource are
// unified, and the latter is converted. The old tables and handles are saved first, because
// afterwards they are reachable only through the resolve resource.
TEST_F(MsaaTest, UnifyingWithAFourSampleTargetUpgradesDepthZl1AndStencil)
{
    RM_RESOURCE_EXC *rt = make(renderTarget(4), 3).get();
    RM_RESOURCE_EXC *ds = make(depthStencil()).get();
    RM_RENDERTARGET_VIEW_EXC rtv = rtView(rt);
    RM_DEPTHSTENCIL_VIEW_EXC dsv = dsView(ds);
    RM_SUBRESOURCEINFO_EXC *singleDepth = ds->subresources;
    RM_SUBRESOURCEINFO_EXC *singleStencil = stencilOf(ds)->subresources;
    const uint32_t singleZl1Width = zl1Of(ds)->subresources[0].width;
    const uint32_t depthHandle = kernelHandle(ds->allocations[0]);
    // Taken after all resources and views exist, so the later difference counts only what the
    // conversion allocates.
    const size_t before = kqg_emu_allocation_count();

    RMARG_UNIFY_MSAA_MODE_EXC u = unify({&rtv}, &dsv);
    ASSERT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &u), 0);

    // Mode 2 stands for four samples, as 2 to the power 2 is 4.
    EXPECT_EQ(u.msaaMode, 2u);
    EXPECT_EQ(kqg_emu_allocation_count(), before + 3) << "depth, ZL1 and stencil storage";
    ASSERT_NE(ds->resolveCompanion, nullptr);
    EXPECT_EQ(ds->resolveCompanion->word, RM_RESOLVE_STATE_UPGRADED);
    EXPECT_EQ(ds->resolveCompanion->hostBuffer, ds->resolveCompanion)
        << "the header opens its block";
    // Both records must agree on samples, quality and mode. The quality of 3 comes from the render
    // target, as the depth/stencil resource was created with 0.
    for (RM_RESOURCE_EXC *part : {ds, stencilOf(ds)}) {
        EXPECT_TRUE(multisampled(part));
        EXPECT_EQ(part->sampleCount, 4u);
        EXPECT_EQ(part->sampleQuality, 3u);
        EXPECT_EQ(part->msaaMode, 2u);
        EXPECT_EQ(part->subresources[0].flags & RM_SUB_MULTISAMPLED, RM_SUB_MULTISAMPLED);
    }
    EXPECT_EQ(zl1Of(ds)->subresources[0].width, 2 * singleZl1Width) << "four samples widen it";
    // The resolve resource and its stencil record hold the single-sample storage.
    RM_RESOURCE_EXC *resolve = ds->resolveCompanion->resource;
    // The table pointer itself has moved: the upgrade hands the single-sample storage over instead
    // of duplicating it. The same holds for the stencil table and the kernel handle.
    EXPECT_EQ(resolve->subresources, singleDepth);
    EXPECT_EQ(kernelHandle(resolve->allocations[0]), depthHandle);
    EXPECT_FALSE(multisampled(resolve));
    EXPECT_EQ(stencilOf(resolve)->subresources, singleStencil);
    EXPECT_EQ(resolve->sync, ds->sync);
    EXPECT_NE(kernelHandle(ds->allocations[0]), depthHandle);
    // Keys, dirty marks and the rebuilt view.
    EXPECT_EQ(keys_[RM_UNIFY_KEY_DEPTH], 13u);
    EXPECT_EQ(keys_[RM_UNIFY_KEY_STENCIL], 13u);
    EXPECT_EQ(keys_[RM_UNIFY_KEY_SUM], 1000u) << "no render target changed its mode";
    EXPECT_EQ(keys_[1], 7u);
    EXPECT_EQ(server()->fbDirtyDs, 0u) << "neither part has a flag buffer";
    // Bit 0 of the view word says that the view is built multisampled. The render target's view
    // already matched, so it is not rebuilt.
    EXPECT_EQ(dsv.words[0], 1u | RM_DS_VIEW_REBUILT);
    EXPECT_EQ(rtv.words[RM_RT_FLAGS] & RM_RT_VIEW_REBUILT, 0u);
}

// Goes up, down and up again on one resource. Only the first conversion allocates; the later two
// swap the halves between the resource and its resolve resource.
TEST_F(MsaaTest, LaterConversionsOnlyExchangeStorageAndAllocateNothing)
{
    RM_RESOURCE_EXC *ms = make(renderTarget(4)).get();
    RM_RESOURCE_EXC *single = make(renderTarget(1)).get();
    RM_RESOURCE_EXC *ds = make(depthStencil()).get();
    RM_RENDERTARGET_VIEW_EXC msv = rtView(ms);
    RM_RENDERTARGET_VIEW_EXC singlev = rtView(single);
    RM_DEPTHSTENCIL_VIEW_EXC dsv = dsView(ds);
    RM_SUBRESOURCEINFO_EXC *singleDepth = ds->subresources;
    // This argument is used twice. It holds pointers to the views, so the second use sees them as
    // the degrade in between left them.
    RMARG_UNIFY_MSAA_MODE_EXC up = unify({&msv}, &dsv);
    ASSERT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &up), 0);
    RM_SUBRESOURCEINFO_EXC *msDepth = ds->subresources;
    RM_SUBRESOURCEINFO_EXC *msStencil = stencilOf(ds)->subresources;
    // Taken after the first upgrade, when both halves exist. The last check compares with this
    // count, so it covers the degrade and the second upgrade together.
    const size_t after = kqg_emu_allocation_count();

    // The only target is single-sampled, so the unified mode is 0 and the depth/stencil resource
    // has to follow it down.
    RMARG_UNIFY_MSAA_MODE_EXC down = unify({&singlev}, &dsv);
    ASSERT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &down), 0);
    EXPECT_EQ(down.msaaMode, 0u);
    EXPECT_EQ(ds->resolveCompanion->word, RM_RESOLVE_STATE_DEGRADED);
    EXPECT_EQ(ds->subresources, singleDepth);
    EXPECT_FALSE(multisampled(ds));
    EXPECT_EQ(ds->sampleCount, 1u);
    // Going back to single-sampled replaces the 13 of the upgrade with 0.
    EXPECT_EQ(keys_[RM_UNIFY_KEY_DEPTH], 0u);
    EXPECT_EQ(dsv.words[0], RM_DS_VIEW_REBUILT) << "rebuilt single-sampled";

    ASSERT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &up), 0);
    EXPECT_EQ(ds->resolveCompanion->word, RM_RESOLVE_STATE_UPGRADED);
    EXPECT_EQ(ds->subresources, msDepth);
    EXPECT_EQ(stencilOf(ds)->subresources, msStencil);
    EXPECT_TRUE(multisampled(ds));
    EXPECT_EQ(kqg_emu_allocation_count(), after) << "both halves exist already";
}

// Starts from the other side: a resource created with four samples has a resolve companion
// straight after create(), while a single-sampled one gets it with its first upgrade.
TEST_F(MsaaTest, AResourceCreatedMultisampledDegradesIntoItsResolveStorage)
{
    RM_RESOURCE_EXC *ds = make(depthStencil(4)).get();
    RM_RESOURCE_EXC *resolve = ds->resolveCompanion->resource;
    const uint32_t resolveHandle = kernelHandle(resolve->allocations[0]);
    RM_SUBRESOURCEINFO_EXC *resolveTable = resolve->subresources;
    RM_SUBRESOURCEINFO_EXC *msTable = ds->subresources;
    const size_t before = kqg_emu_allocation_count();

    ASSERT_EQ(rmiDegradeDsToNonMsaaResource_exc(server(), ds), 0);
    // The single-sample depth storage already lies in the resolve resource, so only two
    // allocations are new.
    EXPECT_EQ(kqg_emu_allocation_count(), before + 2) << "ZL1 and stencil storage";
    EXPECT_EQ(ds->resolveCompanion->word, RM_RESOLVE_STATE_DEGRADED);
    EXPECT_EQ(ds->resolveCompanion->resource, resolve) << "the header stays";
    EXPECT_EQ(ds->subresources, resolveTable);
    EXPECT_EQ(kernelHandle(ds->allocations[0]), resolveHandle);
    // The exchange works both ways: the resolve resource now holds the multisampled table and
    // carries the multisampled mark, even though it keeps its role.
    EXPECT_EQ(resolve->subresources, msTable);
    EXPECT_TRUE(multisampled(resolve));
    EXPECT_FALSE(multisampled(ds));
    EXPECT_FALSE(multisampled(stencilOf(ds)));
    EXPECT_EQ(stencilOf(ds)->msaaMode, 0u);

    // The third argument is the sample mode, here 2 for four samples. The upgrade takes the
    // original table back, and the count stays at the two allocations made by the degrade.
    ASSERT_EQ(rmiUpgradeDsToMsaaResource_exc(server(), ds, 2, 0), 0);
    EXPECT_EQ(ds->subresources, msTable);
    EXPECT_EQ(kqg_emu_allocation_count(), before + 2);
}

// The key sum follows every render target whose sample mode differs from the unified one;
// the render targets themselves keep their storage.
struct KeyCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and made of
    // letters, digits and underscores. The same holds for the other case structs.
    std::string name;
    uint32_t first;
    uint32_t second;
    // The expected unified mode, which is the highest among the targets whatever their order: 1
    // and 8 samples give 3, 4 and 1 give 2.
    uint32_t mode;
    // The expected sum, starting from 1000 in keys_. A single-sampled target beside a multisampled
    // one adds 11 for mode 1, 13 for mode 2 and 167 for mode 3.
    uint32_t sum;
};

// MsaaTest is a fixture without parameters, so the parameter interface is added beside it to
// provide GetParam().
class MsaaKeyTest : public MsaaTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(MsaaKeyTest, ARenderTargetOfAnotherModeChangesTheKeySumOnly)
{
    const KeyCase &c = GetParam();
    RM_RESOURCE_EXC *first = make(renderTarget(c.first)).get();
    RM_RESOURCE_EXC *second = make(renderTarget(c.second)).get();
    RM_RENDERTARGET_VIEW_EXC v1 = rtView(first);
    RM_RENDERTARGET_VIEW_EXC v2 = rtView(second);
    // Together with the allocation count this shows that a target that disagrees is not converted.
    // In the first two cases the second target is the one that disagrees.
    RM_SUBRESOURCEINFO_EXC *table = second->subresources;
    const size_t before = kqg_emu_allocation_count();
    RMARG_UNIFY_MSAA_MODE_EXC u = unify({&v1, &v2}, nullptr);
    EXPECT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &u), 0);
    EXPECT_EQ(u.msaaMode, c.mode);
    EXPECT_EQ(keys_[RM_UNIFY_KEY_SUM], c.sum);
    EXPECT_EQ(keys_[RM_UNIFY_KEY_DEPTH], 0xaaaau) << "no depth/stencil resource";
    EXPECT_EQ(second->subresources, table);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
    EXPECT_EQ(server()->fbDirtyRt, 0u) << "no flag buffers";
}

// In the last case both targets already have mode 0, so nothing is added and the sum stays at
// 1000.
INSTANTIATE_TEST_SUITE_P(
    Keys, MsaaKeyTest,
    testing::Values(KeyCase{"FourSamplesBesideOne", 4, 1, 2, 1000 + 13},
                    KeyCase{"TwoSamplesBesideOne", 2, 1, 1, 1000 + 11},
                    KeyCase{"OneBesideEight", 1, 8, 3, 1000 + 167},
                    KeyCase{"AllSingleSampled", 1, 1, 0, 1000}),
    [](const testing::TestParamInfo<KeyCase> &info) { return info.param.name; });

// With the keep flag the unified mode is still worked out as 2, but the depth/stencil resource is
// not converted and its keys are not written. Views are still compared with their own resources
// and rebuilt where they disagree.
TEST_F(MsaaTest, KeepingTheDepthStencilLeavesItAndTheKeysButRebuildsDisagreeingViews)
{
    RM_RESOURCE_EXC *rt = make(renderTarget(4)).get();
    RM_RESOURCE_EXC *ds = make(depthStencil()).get();
    RM_RENDERTARGET_VIEW_EXC rtv = rtView(rt);
    RM_DEPTHSTENCIL_VIEW_EXC dsv = dsView(ds);
    // Makes the view claim to be multisampled over a single-sampled resource. The next statement
    // does the reverse to the view of the four-sample target.
    dsv.words[0] |= 1;       // built for another mode
    rtv.words[RM_RT_FLAGS] &= ~1u;
    RMARG_UNIFY_MSAA_MODE_EXC u = unify({&rtv}, &dsv);
    u.unifyFlags = RM_UNIFY_KEEP_DEPTH_STENCIL;
    ASSERT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &u), 0);
    EXPECT_EQ(u.msaaMode, 2u);
    EXPECT_FALSE(multisampled(ds));
    EXPECT_EQ(ds->resolveCompanion, nullptr);
    EXPECT_EQ(keys_[RM_UNIFY_KEY_DEPTH], 0xaaaau);
    EXPECT_EQ(keys_[RM_UNIFY_KEY_STENCIL], 0xbbbbu);
    // Bit 0 is gone, so the rebuild followed the single-sampled resource and not the unified mode
    // of 2.
    EXPECT_EQ(dsv.words[0], RM_DS_VIEW_REBUILT);
    EXPECT_EQ(rtv.words[RM_RT_FLAGS] & (1u | RM_RT_VIEW_REBUILT), 1u | RM_RT_VIEW_REBUILT);
}

// Covers the sources of the mode when no target is given: none at all yields 0, and a
// depth/stencil view alone yields its resource's own mode. Nothing is converted then, so the depth
// key keeps its start value.
TEST_F(MsaaTest, WithoutRenderTargetsTheModeIsTheDepthStencilResourcesOrNone)
{
    RMARG_UNIFY_MSAA_MODE_EXC none = unify({}, nullptr);
    EXPECT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &none), 0);
    EXPECT_EQ(none.msaaMode, 0u);

    RM_RESOURCE_EXC *ds = make(depthStencil(4)).get();
    RM_DEPTHSTENCIL_VIEW_EXC dsv = dsView(ds);
    RMARG_UNIFY_MSAA_MODE_EXC withDs = unify({}, &dsv);
    EXPECT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &withDs), 0);
    EXPECT_EQ(withDs.msaaMode, 2u);
    EXPECT_EQ(keys_[RM_UNIFY_KEY_DEPTH], 0xaaaau);

    RMARG_UNIFY_MSAA_MODE_EXC tooMany = unify({}, nullptr);
    // One more than the limit is refused. Only the count is raised here; the view pointers remain
    // null.
    tooMany.rtCount = RM_UNIFY_MAX_RT + 1;
    EXPECT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &tooMany), kInvalidArgument);
}

// A refused conversion must not allocate, which the single count at the end checks for all calls
// together. The depth/stencil functions reject a wrong state, while the render target functions
// return 0 and allocate nothing.
TEST_F(MsaaTest, ConversionsOfResourcesAlreadyInThatStateOrWithoutStorageAreRefused)
{
    RM_RESOURCE_EXC *ms = make(depthStencil(4)).get();
    RM_RESOURCE_EXC *single = make(depthStencil()).get();
    RM_RESOURCE_EXC *rt = make(renderTarget(1)).get();
    const size_t before = kqg_emu_allocation_count();
    EXPECT_EQ(rmiUpgradeDsToMsaaResource_exc(server(), ms, 2, 0), kInvalidArgument);
    EXPECT_EQ(rmiDegradeDsToNonMsaaResource_exc(server(), single), kInvalidArgument);
    EXPECT_EQ(rmiUpgradeDsToMsaaResource_exc(server(), rt, 2, 0), kInvalidArgument)
        << "neither depth nor stencil";
    EXPECT_EQ(rmiUpgradeDsToMsaaResource_exc(server(), single, 0, 0), kInvalidArgument)
        << "a mode without samples";
    EXPECT_EQ(rmiUpgradeDsToMsaaResource_exc(server(), nullptr, 2, 0), kInvalidArgument);
    EXPECT_EQ(rmiUpgradeRtToMsaaResource_exc(server(), rt, 2, 0), 0);
    EXPECT_EQ(rmiDegradeRtToNonMsaaResource_exc(server(), rt), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

// The private record's bytes and the kernel's allocations are what they were after a
// conversion the kernel refuses; the next attempt succeeds.
TEST_F(MsaaTest, AConversionTheKernelRefusesLeavesTheResourceAsItWas)
{
    // One sample tests the upgrade and four samples the degrade, each on a fresh resource.
    for (const uint32_t samples : {1u, 4u}) {
        SCOPED_TRACE(samples);
        ResourceRecord &record = make(depthStencil(samples));
        RM_RESOURCE_EXC *ds = record.get();
        const auto *bytes = reinterpret_cast<const unsigned char *>(ds);
        // A copy of the whole private record, pointers included, so a table or companion that was
        // swapped and not put back would also show up in the comparison.
        const std::vector<unsigned char> was(bytes, bytes + record.size());
        const size_t before = kqg_emu_allocation_count();
        auto convert = [&] {
            return samples == 1 ? rmiUpgradeDsToMsaaResource_exc(server(), ds, 2, 0)
                                : rmiDegradeDsToNonMsaaResource_exc(server(), ds);
        };
        // Arms a single failure: the first attempt hits it, and the second convert() below runs
        // without any reset.
        kqg_emu_fail_escape(6, 0xc0000017, 1);
        EXPECT_EQ(convert(), kOutOfMemory);
        EXPECT_EQ(std::memcmp(was.data(), bytes, was.size()), 0);
        EXPECT_EQ(kqg_emu_allocation_count(), before);
        EXPECT_EQ(convert(), 0);
        // The state must have flipped: a resource that started with one sample is now
        // multisampled, and one that started with four is not.
        EXPECT_NE(multisampled(ds), samples == 4);
    }
}

// A wholly cleared subresource is cleared again in the new storage; when that clear finds
// no command space (no engine selected), the allocations already made go and the record is
// as it was.
TEST_F(MsaaTest, AConversionFailingAfterItsAllocationsIsUndoneWhole)
{
    ResourceRecord &record = make(depthStencil());
    RM_RESOURCE_EXC *ds = record.get();
    // Subresource 0 gets state 1, wholly cleared. State 2, used in the copy test, means written.
    // The state decides whether a conversion clears the new storage again or copies into it.
    rmUpdateSubresourceDirtyStatus_exc(server(), ds, 0, 1, 1);
    ds->subresources[0].slices[0].wholeClearValue[0] = 0x3f800000;
    const auto *bytes = reinterpret_cast<const unsigned char *>(ds);
    const std::vector<unsigned char> was(bytes, bytes + record.size());
    const size_t before = kqg_emu_allocation_count();
    // Called without a buffer, the function serves as a counter. Comparing it before and after
    // shows allocations that were made and released, which the live count alone cannot show.
    const size_t destroyed = kqg_emu_get_destroyed_allocations(nullptr, 0);
    __ServiceRec *service = server()->pService;
    const uint32_t selection = service->gpuSelectionMask;
    // With no engine selected the clear cannot get command space, but allocating still works, so
    // the failure comes after the three allocations. The mask is restored before the checks so
    // that the rest of the test and the teardown run normally.
    service->gpuSelectionMask = 0;
    EXPECT_EQ(rmiUpgradeDsToMsaaResource_exc(server(), ds, 2, 0), kNoSpace);
    service->gpuSelectionMask = selection;
    EXPECT_EQ(std::memcmp(was.data(), bytes, was.size()), 0);
    EXPECT_EQ(ds->resolveCompanion, nullptr);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
    EXPECT_EQ(kqg_emu_get_destroyed_allocations(nullptr, 0), destroyed + 3)
        << "depth, ZL1 and stencil storage were made and released";
}

// Destruction releases both halves, through the owner or, for an internal resource, one
// allocation after the other.
struct DestroyCase {
    std::string name;
    // Decides the direction of the first conversion: one sample starts with an upgrade, four with
    // a degrade.
    uint32_t samples;
    bool owned;
};

class MsaaDestroyTest : public MsaaTest, public testing::WithParamInterface<DestroyCase> {};

TEST_P(MsaaDestroyTest, DestroyingAConvertedResourceReleasesBothHalves)
{
    const DestroyCase &c = GetParam();
    const size_t before = kqg_emu_allocation_count();
    // Made locally and not through make(), because the test destroys the record itself and checks
    // the result. The count was taken before creation, so it must be reached again exactly.
    ResourceRecord record(server(), depthStencil(c.samples, c.owned));
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *ds = record.get();
    const bool startsSingle = c.samples == 1;
    for (int k = 0; k < 3; ++k) {
        // Alternates the direction. Starting single-sampled the order is up, down, up; starting
        // multisampled it is down, up, down. Either way the resource is destroyed in the opposite
        // state to the one it was created in.
        const bool up = startsSingle == (k % 2 == 0);
        ASSERT_EQ(up ? rmiUpgradeDsToMsaaResource_exc(server(), ds, 2, 0)
                     : rmiDegradeDsToNonMsaaResource_exc(server(), ds),
                  0);
    }
    EXPECT_EQ(record.destroy(), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Halves, MsaaDestroyTest,
    testing::Values(DestroyCase{"SingleOwned", 1, true}, DestroyCase{"SingleInternal", 1, false},
                    DestroyCase{"MultisampledOwned", 4, true},
                    DestroyCase{"MultisampledInternal", 4, false}),
    [](const testing::TestParamInfo<DestroyCase> &info) { return info.param.name; });

// A written subresource is copied by the 3D engine from the previous storage into the new
// one, and its ZL1 data no longer describes it; the others are not copied.
TEST_F(MsaaTest, AWrittenSubresourceIsCopiedAndItsZl1DataMarkedInvalid)
{
    // Two mip levels give two subresources, so one can be marked written while the other shows
    // that unwritten ones are left out.
    RM_RESOURCE_EXC *ds = make({.format = 45, .width = 128, .height = 64, .mips = 2,
                                .flags = {kDepthStencil, kStencilFormat}})
                              .get();
    rmUpdateSubresourceDirtyStatus_exc(server(), ds, 1, 1, 2);
    // The copy is done by the 3D engine, so its blit state is set up before the conversion.
    ASSERT_EQ(rmInit3DBlt_exc(server()), 0);
    // Saved now, because after the upgrade this handle belongs to the resolve resource's storage.
    const uint32_t singleHandle = kernelHandle(ds->allocations[0]);
    lastSubmission();
    ASSERT_EQ(rmiUpgradeDsToMsaaResource_exc(server(), ds, 2, 0), 0);
    EXPECT_EQ(zl1Of(ds)->subresources[0].flags & RM_SUB_ZL1_OVERWRITTEN, 0);
    EXPECT_NE(zl1Of(ds)->subresources[1].flags & RM_SUB_ZL1_OVERWRITTEN, 0);

    const Commands c = lastSubmission();
    const std::vector<uint32_t> blit = {0x64040c00, 0x001fffed, 0x75bfffe1, 0x64040c00};
    const long first = c.find(blit);
    ASSERT_GE(first, 0) << "a 3D blit";
    // Searching again from just past the first match proves that the sequence occurs once, for the
    // written subresource alone.
    EXPECT_LT(c.find(blit, static_cast<size_t>(first) + 1), 0) << "one subresource only";
    std::vector<uint32_t> handles;
    for (const kqg_emu_allocation_entry &e : c.list)
        handles.push_back(e.handle);
    // The blit reads the previous storage and writes the new one, so both handles must be in the
    // submission's allocation list.
    for (const uint32_t handle : {singleHandle, kernelHandle(ds->allocations[0])})
        EXPECT_NE(std::find(handles.begin(), handles.end(), handle), handles.end()) << handle;
}

// Calls the update directly with a hand-made binding state. It clears the resolved marks only for
// subresources inside a view that is really bound, and the depth/stencil view needs its own
// switch.
TEST_F(MsaaTest, DrawingMarksTheBoundTargetsAsNeedingResolves)
{
    constexpr uint16_t kBoth = kResolvedForAccess | kResolvedForShader;
    RM_RESOURCE_EXC *bound = make({.width = 64, .height = 64, .arraySize = 3,
                                   .samples = 4, .flags = {kRenderTarget}})
                                 .get();
    RM_RESOURCE_EXC *unbound = make(renderTarget(4)).get();
    RM_RESOURCE_EXC *ds = make(depthStencil(4)).get();
    RM_RENDERTARGET_VIEW_EXC boundView = rtView(bound, 2);
    RM_RENDERTARGET_VIEW_EXC unboundView = rtView(unbound);
    RM_DEPTHSTENCIL_VIEW_EXC dsv = dsView(ds);
    for (RM_RESOURCE_EXC *r : {bound, unbound, ds, stencilOf(ds)})
        for (uint32_t i = 0; i < r->subresourceCount; ++i)
            ASSERT_EQ(r->subresources[i].flags & kBoth, kBoth);
    server()->boundRtViews[0] = &unboundView;
    server()->boundRtViews[2] = &boundView;
    // Only slot 2 is in the mask. Slot 0 has a view pointer but no bit, so its resource must keep
    // both marks.
    server()->boundRtMask = 1u << 2;
    server()->boundDsView = &dsv;

    rmUpdateMsaaResolveStatus_exc(server());
    EXPECT_EQ(bound->subresources[0].flags & kBoth, 0);
    EXPECT_EQ(bound->subresources[1].flags & kBoth, 0);
    EXPECT_EQ(bound->subresources[2].flags & kBoth, kBoth) << "outside the view";
    EXPECT_EQ(unbound->subresources[0].flags & kBoth, kBoth) << "its slot is not bound";
    EXPECT_EQ(ds->subresources[0].flags & kBoth, kBoth) << "the depth/stencil view is not bound";

    // The view pointer was already set during the first update. Only this switch makes the second
    // update reach the depth and stencil parts.
    server()->dsBound = 1;
    rmUpdateMsaaResolveStatus_exc(server());
    EXPECT_EQ(ds->subresources[0].flags & kBoth, 0);
    EXPECT_EQ(stencilOf(ds)->subresources[0].flags & kBoth, 0);

    // Unlike the update, this clears only the access mark of the view's resource and leaves the
    // shader mark set.
    rmiClearDownSampledFlag_exc(&unboundView);
    EXPECT_EQ(unbound->subresources[0].flags & kBoth, kResolvedForShader);
}

constexpr uint32_t kFillCommand = 0xd8404000;

// With depth and stencil auto clears on, both parts of a depth/stencil resource have flag
// buffers, which every storage of theirs gets too.
class MsaaFlagBufferTest : public MsaaTest {
protected:
    // The options are set after the base set-up and before any resource is made, because flag
    // buffers are attached when a resource is created.
    void SetUp() override
    {
        MsaaTest::SetUp();
        server()->options.KQGDW_ZAutoClear = 1;
        server()->options.KQGDW_SAutoClear = 1;
        server()->pHWInfo->kernelFlag = 0;
    }
    // The flag buffers the submitted commands fill.
    std::vector<uint32_t> filledHandles()
    {
        const Commands c = lastSubmission();
        std::vector<uint32_t> handles;
        for (size_t i = 0; i + 2 < c.words.size(); ++i)
            if ((c.words[i] & ~0xfffu) == kFillCommand && c.words[i + 2] == 15)
                if (const kqg_emu_patch_entry *patch = c.patchAt(static_cast<uint32_t>(i + 1)))
                    handles.push_back(c.handleOf(*patch));
        return handles;
    }
};

TEST_F(MsaaFlagBufferTest, AnUpgradeGivesTheNewStorageFlagBuffersAndMarksBothBindingsDirty)
{
    RM_RESOURCE_EXC *rt = make(renderTarget(4)).get();
    RM_RESOURCE_EXC *ds = make(depthStencil()).get();
    ASSERT_NE(ds->flagBufInfo, nullptr);
    ASSERT_NE(stencilOf(ds)->flagBufInfo, nullptr);
    // Saved to show later that the flag-buffer state moves with its storage: to the resolve
    // resource on the upgrade and back on the degrade.
    RM_FLAGBUF_INFO *singleDepth = ds->flagBufInfo;
    RM_FLAGBUF_INFO *singleStencil = stencilOf(ds)->flagBufInfo;
    RM_RENDERTARGET_VIEW_EXC rtv = rtView(rt);
    RM_DEPTHSTENCIL_VIEW_EXC dsv = dsView(ds);
    lastSubmission();
    const size_t before = kqg_emu_allocation_count();

    RMARG_UNIFY_MSAA_MODE_EXC u = unify({&rtv}, &dsv);
    ASSERT_EQ(rmUnifyRtDsMsaaMode_exc(server(), &u), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before + 5) << "two storages, two flag buffers, ZL1";
    // Unlike the same upgrade without flag buffers, which leaves this at 0, both parts now have
    // new flag buffers and both bindings are marked.
    EXPECT_EQ(server()->fbDirtyDs, RM_DIRTY_DEPTH | RM_DIRTY_STENCIL);
    for (RM_RESOURCE_EXC *part : {ds, stencilOf(ds)}) {
        const RM_FLAGBUF_INFO *info = part->flagBufInfo;
        ASSERT_NE(info, nullptr);
        EXPECT_NE(packed(info->flagBuf->allocation.hAllocation), 0u);
        EXPECT_EQ(info->slotServers[0], RM_FLAGBUF_SLOT_NEW) << "set up after allocation";
        // Bits 12 and 13 of the descriptor hold the sample mode, so the new state was described
        // for the new storage and not copied from the old one.
        EXPECT_EQ((info->descriptor >> 12) & 3, 2u) << "the four-sample mode";
    }
    EXPECT_NE(ds->flagBufInfo, singleDepth);
    EXPECT_EQ(ds->resolveCompanion->resource->flagBufInfo, singleDepth);
    EXPECT_EQ(stencilOf(ds->resolveCompanion->resource)->flagBufInfo, singleStencil);
    // The comparison also fixes the order: depth is filled before stencil.
    EXPECT_EQ(filledHandles(),
              (std::vector<uint32_t>{kernelHandle(ds->flagBufInfo->flagBuf->allocation),
                                     kernelHandle(stencilOf(ds)->flagBufInfo->flagBuf->allocation)}))
        << "each new flag buffer is initialised";

    ASSERT_EQ(rmiDegradeDsToNonMsaaResource_exc(server(), ds), 0);
    EXPECT_EQ(ds->flagBufInfo, singleDepth);
    EXPECT_EQ(kqg_emu_allocation_count(), before + 5);
}

// A resource created multisampled keeps its single-sample storage in its resolve
// resource. Its degrade fits a flag buffer to that storage when it covers whole 16 KB
// tiles, and otherwise replaces it with storage described anew.
struct DegradeCase {
    std::string name;
    uint32_t width;
    uint32_t height;
    // True when the size of the single-sample storage is not a multiple of 16384 bytes. The test
    // asserts this first, so a wrong case fails before the conversion.
    bool replaced;
};

class MsaaDegradeTest : public MsaaFlagBufferTest,
                        public testing::WithParamInterface<DegradeCase> {};

TEST_P(MsaaDegradeTest, TheSingleSampleStorageTakesAFlagBuffer)
{
    const DegradeCase &c = GetParam();
    ResourceRequest request = depthStencil(4);
    request.width = c.width;
    request.height = c.height;
    RM_RESOURCE_EXC *ds = make(request).get();
    // Copied by value, because the degrade may release this storage and change the record that
    // described it.
    const MM_ALLOCATION_EXC single = ds->resolveCompanion->resource->allocations[0];
    const uint64_t singleSize = packed(single.size);
    const uint32_t singleHandle = kernelHandle(single);
    ASSERT_EQ(singleSize % 16384 != 0, c.replaced) << singleSize;
    const size_t before = kqg_emu_allocation_count();

    ASSERT_EQ(rmiDegradeDsToNonMsaaResource_exc(server(), ds), 0);
    const uint32_t handle = kernelHandle(ds->allocations[0]);
    kqg_emu_allocation kept{};
    if (c.replaced) {
        EXPECT_NE(handle, singleHandle);
        EXPECT_EQ(kqg_emu_get_allocation(singleHandle, &kept), -1) << "released";
        // Five are made, namely depth storage, stencil storage, ZL1 and two flag buffers, and the
        // old depth storage is released, which leaves four more than before. The other branch also
        // ends at four, but by keeping the old storage.
        EXPECT_EQ(kqg_emu_allocation_count(), before + 4);
    } else {
        EXPECT_EQ(handle, singleHandle);
        EXPECT_EQ(ds->flagBufInfo->flagBufSize, singleSize);
        EXPECT_EQ(kqg_emu_allocation_count(), before + 4) << "flag buffers, ZL1 and stencil";
    }
    // One flag-buffer byte covers 512 bytes of storage, so a whole 16384-byte tile takes 32 bytes.
    EXPECT_EQ(packed(ds->flagBufInfo->flagBuf->allocation.size),
              ds->flagBufInfo->flagBufSize / 512);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MsaaDegradeTest,
    testing::Values(DegradeCase{"WholeTiles", 128, 128, false},
                    DegradeCase{"PartTile", 32, 16, true}),
    [](const testing::TestParamInfo<DegradeCase> &info) { return info.param.name; });

// A conversion whose new flag buffer cannot be set up (no command space: no engine
// selected) releases what it allocated and leaves every record and flag-buffer state as it
// was; the next attempt succeeds.
struct SetUpFailureCase {
    std::string name;
    uint32_t samples;
    uint32_t width;
    uint32_t height;
    // How many allocations the failing attempt makes and must release again. An upgrade makes
    // five: two storages, two flag buffers and ZL1. A degrade makes four if it keeps the depth
    // storage and five if it replaces it.
    size_t made;
};

class MsaaSetUpFailureTest : public MsaaFlagBufferTest,
                             public testing::WithParamInterface<SetUpFailureCase> {
protected:
    // The bytes of the records a conversion touches and of their flag-buffer states.
    static std::vector<unsigned char> stateOf(const ResourceRecord &record)
    {
        std::vector<unsigned char> bytes;
        auto append = [&bytes](const void *p, size_t n) {
            const auto *b = static_cast<const unsigned char *>(p);
            bytes.insert(bytes.end(), b, b + n);
        };
        RM_RESOURCE_EXC *ds = const_cast<ResourceRecord &>(record).get();
        append(ds, record.size());
        std::vector<RM_RESOURCE_EXC *> parts = {ds, stencilOf(ds)};
        // A single-sampled resource has no companion before its first upgrade. If a failed attempt
        // left one behind, the second snapshot would be longer and the comparison would fail.
        if (ds->resolveCompanion) {
            RM_RESOURCE_EXC *resolve = ds->resolveCompanion->resource;
            parts.push_back(resolve);
            // The resolve resource of one created multisampled need not have a stencil record
            // until the first degrade, so this is checked.
            if (resolve->depthCompanions)
                parts.push_back(stencilOf(resolve));
            append(ds->resolveCompanion, sizeof *ds->resolveCompanion);
        }
        for (const RM_RESOURCE_EXC *part : parts) {
            append(part, sizeof *part);
            if (part->flagBufInfo)
                append(part->flagBufInfo, sizeof *part->flagBufInfo);
        }
        return bytes;
    }
};

TEST_P(MsaaSetUpFailureTest, AFlagBufferWithoutCommandSpaceUndoesTheConversion)
{
    const SetUpFailureCase &c = GetParam();
    ResourceRequest request = depthStencil(c.samples);
    request.width = c.width;
    request.height = c.height;
    ResourceRecord &record = make(request);
    RM_RESOURCE_EXC *ds = record.get();
    auto convert = [&] {
        return c.samples == 1 ? rmiUpgradeDsToMsaaResource_exc(server(), ds, 2, 0)
                              : rmiDegradeDsToNonMsaaResource_exc(server(), ds);
    };
    lastSubmission();
    const std::vector<unsigned char> was = stateOf(record);
    const size_t before = kqg_emu_allocation_count();
    const size_t destroyed = kqg_emu_get_destroyed_allocations(nullptr, 0);
    __ServiceRec *service = server()->pService;
    const uint32_t selection = service->gpuSelectionMask;
    // Storage and flag buffers can still be allocated, but filling a flag buffer needs command
    // space. The conversion thus fails late and has to undo everything listed in the case.
    service->gpuSelectionMask = 0;
    EXPECT_EQ(convert(), kNoSpace);
    service->gpuSelectionMask = selection;
    EXPECT_EQ(stateOf(record), was);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
    EXPECT_EQ(kqg_emu_get_destroyed_allocations(nullptr, 0), destroyed + c.made);

    // Runs with the engine selection restored and without rebuilding the resource, which shows
    // that the undone attempt left it usable.
    ASSERT_EQ(convert(), 0);
    EXPECT_EQ(multisampled(ds), c.samples == 1);
    EXPECT_EQ(filledHandles().size(), 2u) << "both new flag buffers set up";
}

// The sizes choose the path of the degrade: 128 by 128 keeps the single-sample depth storage,
// while 32 by 16 fills only part of a tile and has it replaced.
INSTANTIATE_TEST_SUITE_P(
    Conversions, MsaaSetUpFailureTest,
    testing::Values(SetUpFailureCase{"Upgrade", 1, 128, 64, 5},
                    SetUpFailureCase{"DegradeFittingTheFlagBuffer", 4, 128, 128, 4},
                    SetUpFailureCase{"DegradeDescribingTheStorageAnew", 4, 32, 16, 5}),
    [](const testing::TestParamInfo<SetUpFailureCase> &info) { return info.param.name; });

// A subresource wholly cleared before the conversion is cleared again with its value in
// the new storage: depth 1.0 (the stored 24-bit word) and a stencil value.
TEST_F(MsaaTest, WhollyClearedSubresourcesAreClearedAgainInTheNewStorage)
{
    RM_RESOURCE_EXC *ds = make(depthStencil()).get();
    RM_RESOURCE_EXC *stencil = stencilOf(ds);
    // Marks depth and stencil as wholly cleared separately, as each part has its own subresource
    // table and clear value.
    rmUpdateSubresourceDirtyStatus_exc(server(), ds, 0, 1, 1);
    rmUpdateSubresourceDirtyStatus_exc(server(), stencil, 0, 1, 1);
    ds->subresources[0].slices[0].wholeClearValue[0] = 0xffffff;
    stencil->subresources[0].slices[0].wholeClearValue[0] = 0x5a;
    const RM_SUBRESOURCEINFO_EXC *singleDepth = ds->subresources;
    const RM_SUBRESOURCEINFO_EXC *singleStencil = stencil->subresources;
    lastSubmission();

    ASSERT_EQ(rmiUpgradeDsToMsaaResource_exc(server(), ds, 2, 0), 0);
    // The tables must really have been exchanged; otherwise the checks of the clear values below
    // would read the old storage.
    ASSERT_NE(ds->subresources, singleDepth);
    ASSERT_NE(stencil->subresources, singleStencil);
    EXPECT_EQ(ds->subresources[0].slices[0].wholeClearValue[0], 0xffffffu);
    EXPECT_EQ(stencil->subresources[0].slices[0].wholeClearValue[0], 0x5au);
    const Commands c = lastSubmission();
    // The stored value 0xffffff is the largest 24-bit depth, which is 1.0, and 0x3f800000 is the
    // same 1.0 as a 32-bit float.
    EXPECT_GE(c.find({0x30000d18, 0xffffff, 0x30000d1c, 0x3f800000}), 0) << "depth 1.0 drawn";
    EXPECT_GE(c.find({0x30000d18, 0x5a, 0x30001418, 0xffu << 20}), 0) << "stencil drawn";
    std::vector<uint32_t> handles;
    for (const kqg_emu_allocation_entry &e : c.list)
        handles.push_back(e.handle);
    for (RM_RESOURCE_EXC *part : {ds, stencil})
        EXPECT_NE(std::find(handles.begin(), handles.end(), kernelHandle(part->allocations[0])),
                  handles.end())
            << "the multisampled storage is cleared";
    // The state is still 1, wholly cleared, so a later conversion can again clear instead of
    // copying. ZL1 stays valid for the same reason: only a copy marks it overwritten.
    EXPECT_EQ((ds->subresources[0].flags & RM_SUB_DIRTY) >> RM_SUB_DIRTY_SHIFT, 1);
    EXPECT_EQ(zl1Of(ds)->subresources[0].flags & RM_SUB_ZL1_OVERWRITTEN, 0) << "nothing copied";
}

}  // namespace
}  // namespace coretest

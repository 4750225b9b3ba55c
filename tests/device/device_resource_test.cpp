// The chip device's resources over the emulated kernel: creation of every kind, views,
// wrapping and opening existing allocations, the queries, the GL driver's textures and
// destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/device/chip_device_fixture.h"
#include "support/device/resource_description.h"
#include "core/rm_view_exc.h"
#include "device/d3d9drv.h"
#include "platform/esc_icd_linux.h"

namespace devtest {
namespace {

// What the kernel keeps of the allocation of `handle`.
kqg_emu_allocation kernelAllocation(uint32_t handle)
{
    // A function that returns a value cannot use the ASSERT macros. A failed lookup is reported by
    // EXPECT, and the caller goes on with whatever the record then holds.
    kqg_emu_allocation allocation{};
    EXPECT_EQ(kqg_emu_get_allocation(handle, &allocation), 0) << std::hex << handle;
    return allocation;
}

// Starts from a device that is already created, so the tests that set options first use another
// fixture. The helpers take a record through creation and destruction and check the status of
// both.
class DeviceResourceTest : public CreatedDeviceTest {
protected:
    D3D9DRV_RESOURCE *create(Description &d, long expected = 0)
    {
        // The expected status is passed on, so the same helper serves for refusals; the returned
        // pointer is then of no use.
        return createResource(device(), d, expected);
    }

    void destroy(D3D9DRV_RESOURCE *record) { EXPECT_EQ(device()->DestroyResource(record), 0); }
};

// A caller's handle makes the record the owner of one kernel resource.
int gCallerHandle = 0;

// The tiled picture array of a VDPAU device: 32 pictures, each at the start of an
// allocation of its own that holds its sync object.
TEST_F(DeviceResourceTest, ADecodeTargetGetsAnAllocationAndASyncObjectPerPicture)
{
    constexpr uint32_t kPictures = 32;
    // Taken before the creation, to be compared with the count after the destruction.
    const size_t allocations = kqg_emu_allocation_count();
    Description d(kNV12, kVideo | kDecodeRenderTarget, 64, 32, kPictures,
                  D3DDDIPOOL_LOCALVIDMEM);
    d.deviceFlags = D3D9DRV_CREATE_TILED;
    // On input the field carries the caller's own handle, which ends up in ownerHandle; on output
    // it names the new record.
    d.ddi.hResource = &gCallerHandle;
    D3D9DRV_RESOURCE *record = create(d);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ownerHandle, &gCallerHandle);
    EXPECT_EQ(record->ddiFormat, kNV12);
    EXPECT_EQ(record->surfaceCount, kPictures);
    // A list head that points to itself is an empty ring: the record is linked to nothing yet.
    EXPECT_EQ(record->links.next, &record->links);
    const RM_RESOURCE_EXC &r = record->resource;
    EXPECT_EQ(r.owner, record);
    EXPECT_EQ(r.format, HW_FORMAT_NV12);
    EXPECT_EQ(r.subresourceCount, kPictures);
    EXPECT_TRUE(rmFlag(&r, 0, RM_FLAG0_SLICE_MAJOR)) << "the tiled layout asked for";
    EXPECT_TRUE(rmFlag(&r, 5, RM_FLAG5_DECODE_TARGET));
    EXPECT_NE(record->kernelResource.hKernelResource, 0u);
    EXPECT_EQ(kqgtest::escapesOf(ICD_ESC_CREATE_SYNC_OBJECT).size(), kPictures);
    ASSERT_EQ(r.allocationCount, kPictures) << "one allocation per picture";
    std::vector<uint32_t> waitHandles;
    std::vector<uint32_t> kernelHandles;
    for (uint32_t i = 0; i < kPictures; ++i) {
        SCOPED_TRACE(i);
        // Picture i must lead to allocation i at offset 0. If pictures shared an allocation, they
        // would also share its sync object, and waiting for one would wait for the others.
        const MM_ALLOCATION_EXC *own = rmSubresourceAllocation(&r, i);
        ASSERT_EQ(own, &r.allocations[i]);
        EXPECT_EQ(r.subresources[i].slices[0].offset, 0u);
        EXPECT_TRUE(own->size == r.allocations[0].size) << "one picture each";
        const uint32_t waitHandle = own->waitHandle;
        const uint32_t useCount = own->useCount;
        EXPECT_NE(waitHandle, 0u);
        // A fresh picture has its wait handle but has not been used yet.
        EXPECT_EQ(useCount, 0u);
        waitHandles.push_back(waitHandle);
        kernelHandles.push_back(kernelHandle(*own));
    }
    // After sorting, equal handles stand side by side, and std::unique returns the end only if it
    // found none. The sort is also needed for std::includes further down.
    for (std::vector<uint32_t> *handles : {&waitHandles, &kernelHandles}) {
        std::sort(handles->begin(), handles->end());
        EXPECT_EQ(std::unique(handles->begin(), handles->end()), handles->end()) << "one each";
    }
    EXPECT_EQ(record->renderTargetViews, nullptr) << "no views of a video surface";

    destroy(record);
    // One sync object destroyed per picture, matching the number created above.
    EXPECT_EQ(kqgtest::escapesOf(ICD_ESC_DESTROY_SYNC_OBJECT).size(), kPictures);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
    std::vector<uint32_t> destroyed = destroyedHandles();
    // std::includes requires both ranges to be sorted; the picture handles were sorted above. It
    // accepts further handles in between, so other releases do not disturb the check.
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_TRUE(std::includes(destroyed.begin(), destroyed.end(), kernelHandles.begin(),
                              kernelHandles.end()))
        << "every picture's allocation is released";
}

TEST_F(DeviceResourceTest, ATextureWithAutogenMipmapGetsTheFullChain)
{
    Description d(D3DDDIFMT_A8R8G8B8, kTexture | kAutogenMipmap, 256, 64);
    // The caller asks for one level and the autogen flag overrides that.
    d.ddi.MipLevels = 1;
    D3D9DRV_RESOURCE *record = create(d);
    ASSERT_NE(record, nullptr);
    const RM_RESOURCE_EXC &r = record->resource;
    EXPECT_EQ(r.mipLevels, rmGetMaxMipLevels_exc(RM_DIMENSION_SURFACE, 256, 64, 1));
    // The longer side decides: 256, 128, 64, 32, 16, 8, 4, 2, 1 are nine levels. The height of 64
    // reaches 1 after seven and stays there.
    EXPECT_EQ(r.mipLevels, 9u) << "256 down to 1";
    EXPECT_EQ(r.subresourceCount, r.mipLevels);
    ASSERT_NE(record->shaderResourceView, nullptr);
    const auto *view = static_cast<const RM_VIEW_EXC *>(record->shaderResourceView);
    EXPECT_EQ(view->kind, RM_VIEW_SHADER_RESOURCE);
    EXPECT_EQ(view->resource, &r);
    // One view spans the whole chain, so a shader can sample any level through it.
    EXPECT_EQ(view->mipCount, r.mipLevels);
    EXPECT_EQ(view->sliceCount, 1u);
    EXPECT_EQ(view->format, 80u);
    destroy(record);
}

// The caller's memory holds the surface: nothing is made in the kernel, and such a
// resource has no views.
TEST_F(DeviceResourceTest, ASystemMemoryResourceWithItsMemoryGetsNoViews)
{
    std::vector<uint32_t> memory(64 * 64);
    Description d(D3DDDIFMT_A8R8G8B8, kRenderTarget | kTexture, 64, 64, 1, D3DDDIPOOL_SYSTEMMEM);
    d.surface.pSysMem = memory.data();
    // 64 pixels of four bytes each make a row of 256 bytes, so the vector above is exactly 64
    // rows.
    d.surface.SysMemPitch = 256;
    // Counts the allocation escapes so far; an equal count after the creation shows that the
    // kernel was not asked for memory.
    const size_t created = kqgtest::escapesOf(ICD_ESC_CREATE_ALLOCATION).size();
    D3D9DRV_RESOURCE *record = create(d);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(rmFlag(&record->resource, 0, RM_FLAG0_PRE_ALLOCATED));
    // Both view fields are checked because the flags ask for a render target and a texture, either
    // of which gets views elsewhere in these tests.
    EXPECT_EQ(record->renderTargetViews, nullptr);
    EXPECT_EQ(record->shaderResourceView, nullptr);
    EXPECT_EQ(record->resource.pool, MM_POOL_SYSTEM);
    EXPECT_EQ(kqgtest::escapesOf(ICD_ESC_CREATE_ALLOCATION).size(), created);
    destroy(record);
}

TEST_F(DeviceResourceTest, ARenderTargetArrayGetsAViewPerSurface)
{
    Description d(D3DDDIFMT_X8R8G8B8, kRenderTarget, 128, 32, 3);
    D3D9DRV_RESOURCE *record = create(d);
    ASSERT_NE(record, nullptr);
    const RM_RESOURCE_EXC &r = record->resource;
    // With an allocation per surface, the three surfaces give three subresources and three
    // allocations, as the next lines check.
    EXPECT_TRUE(rmFlag(&r, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE));
    EXPECT_EQ(r.subresourceCount, 3u);
    EXPECT_EQ(r.allocationCount, 3u);
    ASSERT_NE(record->renderTargetViews, nullptr);
    // The views form an array indexed by surface. View i starts at subresource i and covers one
    // level and one slice, so rendering through it reaches no other surface.
    for (uint32_t i = 0; i < 3; ++i) {
        const auto *view = static_cast<const RM_VIEW_EXC *>(record->renderTargetViews[i]);
        EXPECT_EQ(view->kind, RM_VIEW_RENDER_TARGET);
        EXPECT_EQ(view->firstSubresource, i);
        EXPECT_EQ(view->mipCount, 1u);
        EXPECT_EQ(view->sliceCount, 1u);
        EXPECT_EQ(view->resource, &r);
    }
    destroy(record);
}

TEST_F(DeviceResourceTest, AFormatWithoutHardwareFormatIsRefusedBeforeAnything)
{
    // An unchanged count at the end shows that the format is checked before the first call into
    // the kernel, so a refusal leaves nothing to clean up.
    const size_t escapes = kqg_emu_escape_count();
    Description d(D3DFourCC("YV12"), kVideo, 64, 64);
    create(d, DUZ2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(d.ddi.hResource, nullptr);
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
}

TEST_F(DeviceResourceTest, AVertexBufferKeepsAHostCopy)
{
    // For a buffer the width is the size in bytes and the height is 1.
    Description d(D3DDDIFMT_VERTEXDATA, kVertexBuffer, 4096, 1);
    D3D9DRV_RESOURCE *record = create(d);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->resource.dimension, RM_DIMENSION_BUFFER);
    EXPECT_NE(record->cpuCopy, nullptr);
    EXPECT_EQ(record->cpuCopyState, D3D9DRV_CPU_COPY_EXISTS);
    std::memset(record->cpuCopy, 0x5a, 4096);  // the whole copy is the buffer's
    destroy(record);
}

// ---------------------------------------------------------------------------------------
// Queries

TEST_F(DeviceResourceTest, PitchIsTheShadowsWhenTheResourceHasOne)
{
    Description d(D3DDDIFMT_A8R8G8B8, kTexture, 256, 64, 2);
    d.ddi.MipLevels = 2;
    D3D9DRV_RESOURCE *record = create(d);
    ASSERT_NE(record, nullptr);
    // The second field is the subresource index and the third receives the pitch.
    _KQG_GETPITCH_ARGS pitch{record, 1, 0};
    ASSERT_EQ(device()->GetPitch(&pitch), 0);
    EXPECT_EQ(pitch.pitch, record->resource.subresources[1].pitch);

    // The shadow is asked for through its master. The call returns the new resource in the same
    // record and also attaches it to the master, where GetPitch finds it.
    RMARG_CREATERESOURCE_EXC shadow{};
    shadow.source.master = &record->resource;
    shadow.shadowKind = 1;
    ASSERT_EQ(rmGetShadowResource_exc(server(), &shadow, 0), 0);
    ASSERT_EQ(record->resource.shadow, shadow.resource);
    // A precondition of the check below: if both pitches were equal, the result could not tell
    // which resource it was read from.
    ASSERT_NE(shadow.resource->subresources[0].pitch, record->resource.subresources[1].pitch);
    ASSERT_EQ(device()->GetPitch(&pitch), 0);
    EXPECT_EQ(pitch.pitch, shadow.resource->subresources[0].pitch)
        << "the subresource index is not read";

    // The index is still checked against the resource's own subresources while a shadow is
    // attached, although the shadow's answer does not depend on it.
    _KQG_GETPITCH_ARGS beyond{record, 2, 0};
    EXPECT_EQ(device()->GetPitch(&beyond), DUZ2_STATUS_INVALID_ARGUMENT);
    destroy(record);
}

TEST_F(DeviceResourceTest, InfoDisplayAllocationAndCaptureHandleNameTheKernelsAllocation)
{
    Description d(D3DDDIFMT_A8R8G8B8, kRenderTarget, 320, 240);
    D3D9DRV_RESOURCE *record = create(d);
    ASSERT_NE(record, nullptr);
    const MM_ALLOCATION_EXC &allocation = record->resource.allocations[0];

    // The surface index is 0, and the last field receives the answer.
    __KQG_GET_RESOURCE_INFO info{record, 0, 0};
    ASSERT_EQ(device()->GetResourceInfo(&info), 0);
    // Compared with the field at offset 16 of the last escape's result. The test must read it
    // before any other call reaches the kernel.
    EXPECT_EQ(info.info, escReadField32(kqgtest::lastEscape().result, 16));
    EXPECT_EQ(kqgtest::lastEscape().code, ICD_ESC_GET_ALLOCATION_INFO);

    D3DDRVARG_SETDISPLAYMODE mode{record, 0, nullptr};
    ASSERT_EQ(device()->SetDisplayMode(&mode), 0);
    EXPECT_EQ(mode.pAllocation, mmSvcAllocation(&allocation));
    // Without a resource the call succeeds, and a null resource is no error here, unlike an index
    // out of range below.
    D3DDRVARG_SETDISPLAYMODE none{nullptr, 0, nullptr};
    EXPECT_EQ(device()->SetDisplayMode(&none), 0);

    D3DDDIARG_GETCAPTUREALLOCATIONHANDLE capture{record, 0};
    ASSERT_EQ(device()->GetCaptureAllocationHandle(&capture), 0);
    EXPECT_EQ(capture.hAllocation, kernelHandle(allocation));

    // The resource has one surface, so index 1 is the first one past the end.
    __KQG_GET_RESOURCE_INFO beyond{record, 1, 0};
    EXPECT_EQ(device()->GetResourceInfo(&beyond), DUZ2_STATUS_INVALID_ARGUMENT);
    destroy(record);
}

TEST_F(DeviceResourceTest, RebindMarksTheBoundSlotsOfBothStages)
{
    Description d(D3DDDIFMT_A8R8G8B8, kTexture, 16, 16);
    D3D9DRV_RESOURCE *record = create(d);
    ASSERT_NE(record, nullptr);
    // The bindings are written by hand: bits 0 and 2 of the first word for the vertex stage, bit
    // 31 of the fourth word for the pixel stage. The stages use different words, so a mix-up
    // between them would show.
    record->resource.vsSrBind[0] = 0x5;
    record->resource.psSrBind[3] = 0x80000000;
    // Dirty before the call and not bound to this resource. It must survive, because losing it
    // would leave another slot's change unsent.
    device()->vsState.tSharpDirty[1] = 0x2;
    device()->RebindResource(record);
    EXPECT_EQ(device()->vsState.tSharpDirty[0], 0x5u);
    EXPECT_EQ(device()->vsState.tSharpDirty[1], 0x2u);
    EXPECT_EQ(device()->psState.tSharpDirty[3], 0x80000000u);
    EXPECT_EQ(device()->psState.tSharpDirty[0], 0u);
    // Cleared because no slot was really bound: the destruction then sees a resource that is bound
    // nowhere.
    record->resource.vsSrBind[0] = record->resource.psSrBind[3] = 0;
    destroy(record);
}

// ---------------------------------------------------------------------------------------
// Existing allocations

// An NV12 surface wrapped from its kernel resource has DDI format 0; its destruction
// still releases its record, its views and what it opened.
TEST_F(DeviceResourceTest, AWrappedNV12SurfaceIsReleasedWhole)
{
    Description d(kNV12, kVideo | kDecodeRenderTarget, 64, 32);
    d.ddi.hResource = &gCallerHandle;
    D3D9DRV_RESOURCE *original = create(d);
    ASSERT_NE(original, nullptr);
    // The creator's handle, kept to tell it from the wrapper's own handle below.
    const uint32_t creators = kernelHandle(original->resource.allocations[0]);

    // The last argument names no owner, so the wrapper owns what it opens and its ownerHandle is
    // the wrapper itself.
    _KQG_VADRVARG_WRAPRESOURCE wrap{original->kernelResource.hKernelResource, 64, 32, HW_FORMAT_NV12,
                              nullptr};
    ASSERT_EQ(device()->WrapResource(&wrap), 0);
    D3D9DRV_RESOURCE *wrapped = d3d9drvResource(wrap.hResource);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->ddiFormat, 0u) << "NV12 has no way back to a DDI format";
    EXPECT_EQ(wrapped->ownerHandle, wrapped);
    EXPECT_EQ(wrapped->sharedHandle, wrap.sharedHandle);
    EXPECT_EQ(wrapped->surfaceCount, 1u);
    EXPECT_EQ(wrapped->origin, D3D9DRV_ORIGIN_WRAPPED);
    const RM_RESOURCE_EXC &r = wrapped->resource;
    EXPECT_TRUE(rmFlag(&r, 0, RM_FLAG0_WRAPPED));
    // The wrap is told the size and format but not the layout, and yet both resources must agree
    // on it; otherwise the same memory would be read in two different arrangements.
    EXPECT_TRUE(rmFlag(&r, 0, RM_FLAG0_SLICE_MAJOR) ==
                rmFlag(&original->resource, 0, RM_FLAG0_SLICE_MAJOR));
    EXPECT_TRUE(rmFlag(&r, 5, RM_FLAG5_VIDEO_PROCESS_TARGET));
    const uint32_t own = kernelHandle(r.allocations[0]);
    EXPECT_NE(own, creators) << "the kernel gives the opener a handle of its own";
    // Two handles, one memory: the wrapper sees what the creator writes, and either handle can be
    // closed without the other.
    EXPECT_EQ(kernelAllocation(own).memory, kernelAllocation(creators).memory);

    EXPECT_EQ(device()->DestroyResource(wrapped), 0);
    const std::vector<uint32_t> destroyed = destroyedHandles();
    EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), own), destroyed.end())
        << "the opened allocation goes with the wrapper";
    kqg_emu_allocation kept{};
    // Asked again after the wrapper is gone. Had the wrapper closed the creator's handle, the
    // original could no longer be used or destroyed.
    EXPECT_EQ(kqg_emu_get_allocation(creators, &kept), 0) << "the creator's stays";
    destroy(original);
}

// A wrap that names an owner puts the opened allocation under it: the memory front end
// keeps it in the owner's list and releases it through the owner.
TEST_F(DeviceResourceTest, AWrapKeepsTheOpenedAllocationUnderTheOwnerItNames)
{
    Description d(D3DFourCC("YUY2"), kVideo, 64, 32);
    d.ddi.hResource = &gCallerHandle;
    D3D9DRV_RESOURCE *original = create(d);
    ASSERT_NE(original, nullptr);
    // The owner starts out empty and is filled in by the wrap. It has to outlive the wrapper,
    // since its list links to the opened allocation until the destruction.
    __SvcResource owner{};
    _KQG_VADRVARG_WRAPRESOURCE wrap{original->kernelResource.hKernelResource, 64, 32, HW_FORMAT_YUY2,
                              &owner};
    ASSERT_EQ(device()->WrapResource(&wrap), 0);
    D3D9DRV_RESOURCE *wrapped = d3d9drvResource(wrap.hResource);
    ASSERT_NE(wrapped, nullptr);
    ASSERT_NE(static_cast<void *>(wrapped), static_cast<void *>(&owner));
    // Two different owners: the resource names the caller's record, which holds the allocation,
    // while ownerHandle still names the wrapper.
    EXPECT_EQ(wrapped->resource.owner, &owner);
    EXPECT_EQ(wrapped->ownerHandle, wrapped);
    const __SvcAllocation *opened = mmSvcAllocation(&wrapped->resource.allocations[0]);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->pOwner, &owner);
    // The list runs through the links member inside the allocation, so the head must point at that
    // member and not at the allocation's start.
    EXPECT_EQ(owner.allocations.next, &opened->links) << "in the owner's list";
    EXPECT_EQ(owner.pService, service());
    EXPECT_NE(opened->hKernel, kernelHandle(original->resource.allocations[0]));
    EXPECT_EQ(wrapped->kernelResource.allocations.next, nullptr) << "the record owns nothing";

    // Copied out now, because the allocation record is released together with the wrapper.
    const uint32_t own = opened->hKernel;
    EXPECT_EQ(device()->DestroyResource(wrapped), 0);
    const std::vector<uint32_t> destroyed = destroyedHandles();
    EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), own), destroyed.end());
    destroy(original);
}

TEST_F(DeviceResourceTest, AWrapOfNothingOpenedFailsWithNothingMade)
{
    _KQG_VADRVARG_WRAPRESOURCE wrap{0x7777, 64, 32, HW_FORMAT_YUY2, nullptr};
    // The failure is 1 and not one of the negative statuses, so a caller has to test for nonzero
    // and not for a negative value.
    EXPECT_EQ(device()->WrapResource(&wrap), 1);
    EXPECT_EQ(wrap.hResource, nullptr);
}

TEST_F(DeviceResourceTest, ASharedResourceOpensFromItsWireRecord)
{
    Description d(D3DDDIFMT_A8R8G8B8, kRenderTarget | kShared, 128, 64);
    d.ddi.hResource = &gCallerHandle;
    D3D9DRV_RESOURCE *shared = create(d);
    ASSERT_NE(shared, nullptr);
    const uint32_t allocation = kernelHandle(shared->resource.allocations[0]);
    // The first call, with no buffer, returns the size; the vector made from it is then filled by
    // the second call.
    std::vector<unsigned char> wire(kqg_emu_get_allocation_private_data(allocation, nullptr, 0));
    kqg_emu_get_allocation_private_data(allocation, wire.data(), wire.size());
    ASSERT_EQ(wire.size(), RM_SHARED_PRIVATE_DATA_SIZE);

    int caller = 0;
    // The opener passes the kernel resource, the private data with its size, and its own handle.
    // The format and the dimensions are not passed: they have to come from the data.
    D3D9DRV_OPENRESOURCE open{shared->kernelResource.hKernelResource, wire.data(),
                              static_cast<uint32_t>(wire.size()), &caller};
    ASSERT_EQ(device()->OpenResource(&open), 0);
    D3D9DRV_RESOURCE *opened = d3d9drvResource(open.hResource);
    ASSERT_NE(opened, nullptr);
    // The opener's handle, not the creator's: the two records are independent apart from the
    // memory.
    EXPECT_EQ(opened->ownerHandle, &caller);
    EXPECT_EQ(opened->ddiFormat, D3DDDIFMT_A8R8G8B8);
    EXPECT_EQ(opened->resource.width, 128u);
    EXPECT_EQ(opened->resource.height, 64u);
    const uint32_t own = kernelHandle(opened->resource.allocations[0]);
    EXPECT_NE(own, allocation) << "the kernel gives the opener a handle of its own";
    EXPECT_EQ(kernelAllocation(own).memory, kernelAllocation(allocation).memory);
    ASSERT_NE(opened->renderTargetViews, nullptr) << "a render target gets its views";
    // The opened record goes first, and the creator's record must still be destroyable afterwards.
    EXPECT_EQ(device()->DestroyResource(opened), 0);
    destroy(shared);
}

TEST_F(DeviceResourceTest, PrivateDataThatDescribesNothingIsRefused)
{
    D3D9DRV_OLD_DESCRIPTION old{};
    old.size = 263;
    std::vector<unsigned char> wire(RM_SHARED_PRIVATE_DATA_SIZE, 0);
    const struct {
        const char *name;
        const void *data;
        uint32_t size;
    } cases[] = {{"an older description of another size", &old, 0},
                 {"a short wire record", wire.data(), 151},
                 {"a wire record without its magic", wire.data(), RM_SHARED_PRIVATE_DATA_SIZE},
                 {"no data", nullptr, RM_SHARED_PRIVATE_DATA_SIZE}};
    // Kept over all four cases: the private data is checked before the kernel is called, so the
    // invented resource handle 1 is never looked up.
    const size_t escapes = kqg_emu_escape_count();
    for (const auto &c : cases) {
        D3D9DRV_OPENRESOURCE open{1, c.data, c.size, nullptr};
        EXPECT_EQ(device()->OpenResource(&open), DUZ2_STATUS_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(open.hResource, nullptr) << c.name;
    }
    EXPECT_EQ(kqg_emu_escape_count(), escapes) << "nothing is opened";
}

// ---------------------------------------------------------------------------------------
// Textures of the GL driver

// A stand-in for the GL driver's share interface: one texture of a fixed record.
struct GLStandIn {
    static inline RM_RESOURCE_EXC texture{};
    static inline std::vector<std::pair<void *, uint32_t>> released;

    static int create(void *, const uint32_t *description, __KQG_GL_TEXTURE *answer)
    {
        if (description[0] == 0)
            return static_cast<int>(0x80000003u);
        // Every accepted call answers with the same static record. The caller must copy it, as the
        // test checks, and the size is taken from the description.
        answer->pResource = &texture;
        answer->width = description[1];
        answer->height = description[2];
        return 0;
    }
    static int release(__KQG_RELEASE_OBJECT *args, const __KQG_GL_RELEASE *record)
    {
        // Noted in a static list, so the test can see which handle and kind reached the GL driver,
        // and how often.
        released.emplace_back(args->hResource, record->kind);
        EXPECT_EQ(record->hResource, args->hResource);
        return 0;
    }
};

TEST_F(DeviceResourceTest, AGLTextureIsTheGLDriversToRelease)
{
    __KQG_GL_SHARE_INTERFACE share{nullptr, nullptr, GLStandIn::create, GLStandIn::release,
                                   nullptr};
    GLStandIn::texture.width = 640;
    GLStandIn::texture.format = 80;
    const uint32_t description[3] = {7, 640, 480};
    __KQG_CRAETE_RESOURCE_FROMTEXTURE create{description, &share, nullptr, nullptr, 0, 0};
    ASSERT_EQ(device()->CreateResourceForGLTexture(&create), 0);
    EXPECT_EQ(create.width, 640u);
    EXPECT_EQ(create.height, 480u);
    D3D9DRV_RESOURCE *record = d3d9drvResource(create.hResource);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->resource.width, 640u) << "a copy of the GL driver's record";
    EXPECT_EQ(record->origin, D3D9DRV_ORIGIN_GL_TEXTURE);

    const size_t escapes = kqg_emu_escape_count();
    // For a record of this origin the call reports success and does nothing. That is why the
    // record may still be read two lines further down.
    EXPECT_EQ(device()->DestroyResource(record), 0);
    EXPECT_EQ(kqg_emu_escape_count(), escapes) << "left alone";
    EXPECT_EQ(record->resource.format, 80u) << "and still there";

    // This is the path that does reach the GL driver: the request carries the share interface, and
    // the device passes the record to its release function with kind 1.
    __KQG_RELEASE_OBJECT release{&share, nullptr, description, record};
    EXPECT_EQ(device()->ReleaseObject(&release), 0);
    // Exactly one release, so the DestroyResource call above did not reach the GL driver either.
    ASSERT_EQ(GLStandIn::released.size(), 1u);
    EXPECT_EQ(GLStandIn::released[0].first, record);
    EXPECT_EQ(GLStandIn::released[0].second, 1u);
    __KQG_DESTROY_RESOURCE_FORTEXTURE destroyTexture{record};
    EXPECT_EQ(device()->DestroyResourceForGLTexture(&destroyTexture), 0);

    const uint32_t refused[3] = {0, 1, 1};
    __KQG_CRAETE_RESOURCE_FROMTEXTURE failing{refused, &share, nullptr, nullptr, 0, 0};
    EXPECT_EQ(device()->CreateResourceForGLTexture(&failing), DUZ2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(failing.hResource, nullptr);
}

// ---------------------------------------------------------------------------------------
// Options read at the device's creation

using ResourceOptionTest = ChipDeviceTest;

TEST_F(ResourceOptionTest, APrimaryRenderTargetGetsTheInternalBackBuffer)
{
    // Written before the device is created, because the options are read at that point. The
    // fixture leaves the creation to the test for this reason.
    writeOptions("KQGDW_D3D_CreateInternalBackBuffer,REG_DWORD,1\n");
    ASSERT_EQ(display_.create(), 0);
    Description d(D3DDDIFMT_A8R8G8B8, kRenderTarget | kPrimary, 640, 480);
    D3D9DRV_RESOURCE *record = createResource(device(), d);
    ASSERT_NE(record, nullptr);
    // The second surface is added by the device and written back to the description, so a caller
    // that sized something by its own count of 1 has to read it again.
    EXPECT_EQ(d.ddi.SurfCount, 2u) << "the caller's description shows it";
    EXPECT_EQ(record->resource.subresourceCount, 2u);
    EXPECT_EQ(record->surfaceCount, 2u);
    ASSERT_NE(record->renderTargetViews, nullptr);
    // The added surface gets a view of its own, like any other surface of the resource.
    EXPECT_EQ(static_cast<RM_VIEW_EXC *>(record->renderTargetViews[1])->firstSubresource, 1u);
    EXPECT_EQ(device()->DestroyResource(record), 0);
}

TEST_F(ResourceOptionTest, WithoutTheBackBufferOptionAPrimaryKeepsOneSurface)
{
    ASSERT_EQ(display_.create(), 0);
    Description d(D3DDDIFMT_A8R8G8B8, kRenderTarget | kPrimary, 640, 480);
    ASSERT_NE(createResource(device(), d), nullptr);
    EXPECT_EQ(d.ddi.SurfCount, 1u);
    // The handle in the description is the record itself, so it can be passed on as it is.
    EXPECT_EQ(device()->DestroyResource(d.ddi.hResource), 0);
}

TEST_F(ResourceOptionTest, TheHostCopyOfAVertexBufferCanBeSwitchedOff)
{
    writeOptions("KQGDW_D3D_DisableVBSysCache,REG_DWORD,1\n");
    ASSERT_EQ(display_.create(), 0);
    Description d(D3DDDIFMT_VERTEXDATA, kVertexBuffer, 4096, 1);
    D3D9DRV_RESOURCE *record = createResource(device(), d);
    ASSERT_NE(record, nullptr);
    // With the option set there is no copy and the state is 0, so code that uses the copy has to
    // check for it first.
    EXPECT_EQ(record->cpuCopy, nullptr);
    EXPECT_EQ(record->cpuCopyState, 0u);
    EXPECT_EQ(device()->DestroyResource(record), 0);
}

}  // namespace
}  // namespace devtest

// The chip device over the emulated kernel: its creation in the front end's memory, the
// buffer notifications of the command manager, and its teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/device/chip_device_fixture.h"
#include "core/stm_state_exc.h"
#include "platform/InstanceCache.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"

namespace devtest {
namespace {

// Expected as the third dword, words[2], of each submitted buffer checked here; it shows that the
// buffer header was written.
constexpr uint32_t kHeaderId = 0x10032009;

uint32_t slotOfHardwareContext()
{
    return static_cast<uint32_t>(SlotBase[MM_DRIVERID_CONTEXT_STATE]);
}

// The allocations of the three shader states, in the order the states are released.
std::vector<uint32_t> shaderStateHandles(DUZ2Device9_exc *device)
{
    // Three states with four allocations each give twelve handles. The nesting of the loops is the
    // release order the teardown test compares with, so the two lists must not be reordered.
    std::vector<uint32_t> handles;
    for (const STM_SHADER_STATE_EXC *s : {&device->vsState, &device->gsState, &device->psState})
        for (const MM_ALLOCATION_EXC *allocation :
             {&s->tSharpTable, &s->sSharpTable, &s->constantArea, &s->immediateConstants})
            handles.push_back(kernelHandle(*allocation));
    return handles;
}

using ChipDeviceCreationTest = ChipDeviceTest;

TEST_F(ChipDeviceCreationTest, CreateBuildsTheDeviceAndItsServerInTheFrontEndsMemory)
{
    ASSERT_EQ(display_.create(), 0);
    DUZ2Device9_exc *d = device();
    EXPECT_EQ(ChipDevice::CalcPrivateDataSize(),
              CalcServerSize_exc(nullptr) + DUZ2_DEVICE_PART_SIZE);
    // Device and server share one block: the device part comes first and the server starts
    // DUZ2_DEVICE_PART_SIZE bytes into it. The size check above is the sum of both, which is what
    // a front end has to provide.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(d->server),
              static_cast<unsigned char *>(display_.deviceMemory()) + DUZ2_DEVICE_PART_SIZE)
        << "the server stands directly behind the device part";
    EXPECT_EQ(d->ddiVersion, 9u);
    EXPECT_EQ(d->ddiRevision, 10u);
    EXPECT_EQ(d->deviceKind, DUZ2_DEVICE_KIND_VIDEO);
    EXPECT_EQ(d->service, service());
    EXPECT_EQ(d->gpuContextCount, 3u);
    EXPECT_EQ(server()->pService, service());
    EXPECT_EQ(server()->command, 1536u);
    EXPECT_EQ(display_.pciConfig()->chipId, HWM_CHIP_ID);
    EXPECT_EQ(display_.pciConfig()->useCnMVideo, 1u);

    // Looked up in the kernel by handle, so this shows that both context allocations really exist
    // there with the full size.
    for (const MM_ALLOCATION_EXC &allocation : d->hwContextAllocation) {
        kqg_emu_allocation kernel{};
        ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(allocation), &kernel), 0);
        EXPECT_EQ(kernel.size, DUZ2_HW_CONTEXT_SIZE);
    }
    // The accessor hands out the first context allocation. It returns null when the kernel keeps
    // the context itself, as a later test shows.
    EXPECT_EQ(d->GetHWContextAllocation(), mmSvcAllocation(&d->hwContextAllocation[0]));
    ASSERT_NE(d->allocationCache, nullptr);
    EXPECT_EQ(d->allocationCache->instanceSize, 136u);
    const uint32_t types[] = {STM_SHADER_TYPE_VS, STM_SHADER_TYPE_GS, STM_SHADER_TYPE_PS};
    const STM_SHADER_STATE_EXC *states[] = {&d->vsState, &d->gsState, &d->psState};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(states[i]->type, types[i]);
        // The three shader states point at one argument block inside the device, so a change to it
        // is seen by all of them.
        EXPECT_EQ(states[i]->pCompilerArg, &d->recompileArg);
    }
    for (uint32_t handle : shaderStateHandles(d))
        EXPECT_NE(handle, 0u);
    EXPECT_EQ(server()->blt3DTemplate.dw[0], 0x64040c00u) << "the 3D-blit template";
    EXPECT_EQ(d->cmdBufBegin, nullptr);
    EXPECT_EQ(d->cmdBufCursor, nullptr);
}

// The initial hardware state waits in engine 0's first buffer behind the header, whose
// first dword carries the first hardware-context allocation.
TEST_F(ChipDeviceCreationTest, TheInitialStateFollowsTheHeaderOfEngineZerosBuffer)
{
    ASSERT_EQ(display_.create(), 0);
    // Creation writes the initial state but submits nothing; the flush on the next line sends it.
    ASSERT_EQ(kqg_emu_submission_count(), 0u);
    ASSERT_EQ(cmFlush(service(), 0), 0);
    const Submission s = lastSubmission();
    EXPECT_EQ(s.header.engine, 0u);
    // Four dwords of header, then the initial state. Checking the length first keeps the indexing
    // below inside the buffer.
    ASSERT_GE(s.words.size(), 4u + STM_INIT_HARDWARE_DWORDS);
    EXPECT_EQ(s.words[1], 0u);
    EXPECT_EQ(s.words[2], kHeaderId);
    EXPECT_EQ(s.words[4], 0x30000014u) << "the initial state";
    ASSERT_FALSE(s.patches.empty());
    // Location 0 is the first dword of the header, and it has to be the first patch. The
    // allocation index counts within this submission's own list, so it is resolved there before
    // the handle is compared.
    EXPECT_EQ(s.patches[0].location, 0u);
    EXPECT_EQ(s.patches[0].slot, slotOfHardwareContext());
    EXPECT_EQ(s.patches[0].patch, MM_DRIVERID_CONTEXT_STATE);
    EXPECT_EQ(s.allocations[s.patches[0].allocation_index].handle,
              kernelHandle(device()->hwContextAllocation[0]));
}

TEST_F(ChipDeviceCreationTest, AKernelThatKeepsTheHardwareContextGetsOnlyTheSecondAllocation)
{
    // The setting has to be made before the device is created, since creation acts on the kernel's
    // answer: the first allocation is skipped and the second one is still made.
    kqg_emu_set_hw_context_answer(1);
    ASSERT_EQ(display_.create(), 0);
    EXPECT_EQ(kernelHandle(device()->hwContextAllocation[0]), 0u);
    EXPECT_NE(kernelHandle(device()->hwContextAllocation[1]), 0u);
    EXPECT_EQ(device()->GetHWContextAllocation(), nullptr);

    ASSERT_EQ(cmFlush(service(), 0), 0);
    const Submission s = lastSubmission();
    EXPECT_EQ(s.words[0], 0xffffffffu) << "the header is not patched";
    // Other patches may be present for the initial state. What must be missing is one for dword 0,
    // which keeps its placeholder 0xffffffff.
    for (const kqg_emu_patch_entry &patch : s.patches)
        EXPECT_NE(patch.location, 0u);
}

// A failing step returns its status at once, negative in the long the front ends
// receive. They then give the device up without tearing it down.
TEST_F(ChipDeviceCreationTest, AFailedStepIsTheCreationsNegativeStatus)
{
    // One allocation escape fails with a kernel status. The creation reports 0x80000002, its own
    // status, and not the kernel's 0xc0000001.
    kqg_emu_fail_escape(ICD_ESC_CREATE_ALLOCATION, 0xc0000001, 1);
    const long status = display_.create();
    EXPECT_LT(status, 0);
    // The cast to a signed 32-bit value comes before the widening to long. Where long has 64 bits,
    // the unsigned constant would widen to a positive number and the comparison would fail.
    EXPECT_EQ(status, static_cast<int32_t>(0x80000002u)) << "the server's first allocation";
}

TEST_F(ChipDeviceCreationTest, ARecordWithoutMemoryOrAdapterIsRefused)
{
    _KQG_CHIPDEV_CREATE_INFO info{};
    info.service = display_.record();
    info.pciConfig = display_.pciConfig();
    EXPECT_EQ(ChipDevice::Create(&info), DUZ2_STATUS_INVALID_ARGUMENT) << "no memory";
    info.deviceMemory = display_.deviceMemory();
    info.pciConfig = nullptr;
    EXPECT_EQ(ChipDevice::Create(&info), DUZ2_STATUS_INVALID_ARGUMENT) << "no adapter";
    EXPECT_EQ(ChipDevice::Create(nullptr), DUZ2_STATUS_INVALID_ARGUMENT);
    // Checked after all three refusals: the arguments are tested before anything is allocated.
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
}

// ---------------------------------------------------------------------------------------
// Buffer notifications

using BufferNotificationTest = CreatedDeviceTest;

TEST_F(BufferNotificationTest, OnlyEngineZerosBuffersRegisterTheHardwareContext)
{
    // Sent away first, so that the patches of the initial state are not counted with those of the
    // buffers opened below.
    ASSERT_EQ(cmFlush(service(), 0), 0);  // the initial state
    const size_t before = kqg_emu_submission_count();
    // The selection is a mask with one bit per engine, hence the shift. Engine 0 comes last, so
    // its registration cannot be a leftover of being the first one opened.
    for (uint32_t engine : {1u, 2u, 0u}) {
        cmSetGPUSelection(service(), 1u << engine);
        ASSERT_TRUE(display_.emit(8));
        EXPECT_EQ(device()->bufferHead, service()->gpuContexts[engine].pBufferStart);
    }
    ASSERT_EQ(cmFlush(service(), 0), 0);
    ASSERT_EQ(kqg_emu_submission_count(), before + 3);
    for (size_t i = before; i < before + 3; ++i) {
        // The engine is read from the submission's header, so the test does not depend on the
        // order in which the three buffers are sent.
        const Submission s = submission(i);
        SCOPED_TRACE(s.header.engine);
        EXPECT_EQ(s.words[2], kHeaderId);
        EXPECT_EQ(s.words[4], 0x1000u) << "the commands follow the header";
        if (s.header.engine == 0) {
            ASSERT_EQ(s.patches.size(), 1u);
            EXPECT_EQ(s.patches[0].slot, slotOfHardwareContext());
        } else {
            EXPECT_TRUE(s.patches.empty());
            EXPECT_EQ(s.words[0], 0xffffffffu);
        }
    }
}

// The lowest selected engine decides; a selection of no engine counts as engine 0.
TEST_F(BufferNotificationTest, ASelectionOfNoEngineRegistersTheHardwareContextAsEngineZero)
{
    ASSERT_TRUE(display_.emit(8));  // engine 0's buffer is open and current
    __SvcGPUContextRec &context = service()->gpuContexts[0];
    // The number of entries before the notifications made by hand below, kept so that the list can
    // be restored.
    const uint32_t genuine = context.patchListCount;
    const struct {
        uint32_t selection;
        bool registers;
    } cases[] = {{0, true}, {1, true}, {3, true}, {2, false}, {6, false}};
    // Selection 3 holds engines 0 and 1, and the lower one registers. In 2 and 6 the lowest engine
    // is 1, so nothing is added.
    for (const auto &c : cases) {
        const uint32_t patches = context.patchListCount;
        cmSetGPUSelection(service(), c.selection);
        CMARG_BROADCAST open{};
        open.code = CM_BROADCAST_OPEN;
        open.value = server()->cmdFreeDwords;
        open.bufferStart = context.pBufferStart;
        EXPECT_EQ(device()->cmBroadCast(&open), 0);
        EXPECT_EQ(context.patchListCount, patches + (c.registers ? 1 : 0)) << c.selection;
        // This holds for the cases without a registration too: they come last in the table, so the
        // final entry is still the one made for selection 3.
        EXPECT_EQ(context.pPatchList[context.patchListCount - 1].slotWord,
                  slotOfHardwareContext())
            << c.selection;
    }
    // The notifications of this test patch no command of the buffer: take them back.
    context.freePatchEntries += context.patchListCount - genuine;
    // Reset after the line above, which works out the number of entries to give back from the
    // raised count; here that is three.
    context.patchListCount = genuine;
    cmSetGPUSelection(service(), 1);
}

TEST_F(BufferNotificationTest, OpeningWritesTheHeaderAndRecordsTheFreeDwords)
{
    CMARG_BROADCAST open{};
    open.code = CM_BROADCAST_OPEN;
    // The value goes in as the free dwords of the new buffer and comes back as the dwords used by
    // the header: 1000 in, 4 out, and the server is left with 996.
    open.value = 1000;
    uint32_t buffer[8] = {};
    open.bufferStart = buffer;
    // With engine 1 selected no patch is registered, so a plain local array can stand for the
    // buffer.
    cmSetGPUSelection(service(), 2);  // no registration
    EXPECT_EQ(device()->cmBroadCast(&open), 0);
    EXPECT_EQ(open.value, 4u);
    EXPECT_EQ(server()->cmdFreeDwords, 996u);
    EXPECT_EQ(std::memcmp(buffer, DUZ2_BUFFER_HEADER, sizeof(DUZ2_BUFFER_HEADER)), 0);
    EXPECT_EQ(device()->bufferHead, buffer);

    CMARG_BROADCAST close{};
    close.code = CM_BROADCAST_CLOSE;
    // An arbitrary number, so that the 0 expected afterwards must have been written by the call.
    close.value = 77;
    EXPECT_EQ(device()->cmBroadCast(&close), 0);
    EXPECT_EQ(close.value, 0u);
    cmSetGPUSelection(service(), 1);
}

TEST_F(BufferNotificationTest, SlotCountIsStableAndUnknownCodesChangeNothing)
{
    // The answer is entry 92 of the slot table. Asking twice shows that the query itself does not
    // change it.
    CMARG_BROADCAST query{};
    query.code = CM_BROADCAST_SLOT_COUNT;
    EXPECT_EQ(device()->cmBroadCast(&query), 0);
    EXPECT_EQ(query.value, static_cast<uint64_t>(SlotBase[92]));
    EXPECT_GT(query.value, 0u);
    CMARG_BROADCAST again{};
    again.code = CM_BROADCAST_SLOT_COUNT;
    device()->cmBroadCast(&again);
    EXPECT_EQ(again.value, query.value);

    const uint32_t freeDwords = server()->cmdFreeDwords;
    uint32_t buffer[4] = {1, 2, 3, 4};
    const size_t escapes = kqg_emu_escape_count();
    // For codes it does not know the device returns 0, the same as for success, and leaves the
    // record, the buffer, the free count and the kernel alone.
    for (uint32_t code : {3u, 4u, 0xffffffffu}) {
        CMARG_BROADCAST other{};
        other.code = code;
        other.value = 1234;
        other.bufferStart = buffer;
        EXPECT_EQ(device()->cmBroadCast(&other), 0);
        EXPECT_EQ(other.value, 1234u);
        EXPECT_EQ(other.bufferStart, buffer);
    }
    EXPECT_EQ(buffer[0], 1u);
    EXPECT_EQ(server()->cmdFreeDwords, freeDwords);
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
}

// ---------------------------------------------------------------------------------------
// Teardown

using DeviceTeardownTest = CreatedDeviceTest;

TEST_F(DeviceTeardownTest, DestroyDeviceReleasesInOrderAndLeavesNothingForTheKernel)
{
    // Handles are collected before the close, because the records that hold them belong to the
    // device being torn down.
    const std::vector<uint32_t> states = shaderStateHandles(device());
    const uint32_t first = kernelHandle(device()->hwContextAllocation[0]);
    const uint32_t second = kernelHandle(device()->hwContextAllocation[1]);
    ASSERT_EQ(kqg_emu_submission_count(), 0u);

    display_.close();
    EXPECT_EQ(kqg_emu_submission_count(), 1u) << "what waited in the buffers is submitted first";
    const std::vector<uint32_t> destroyed = destroyedHandles();
    // Guards the iterator arithmetic below, which would run past the end of a shorter list.
    ASSERT_GE(destroyed.size(), 2 + states.size());
    EXPECT_EQ(destroyed[0], first);
    EXPECT_EQ(destroyed[1], second);
    // The order is fixed for the first 14 handles: two contexts, then the twelve shader state
    // allocations. What follows is left open.
    EXPECT_EQ(std::vector<uint32_t>(destroyed.begin() + 2, destroyed.begin() + 2 + states.size()),
              states)
        << "then the vertex, geometry and pixel states";
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
    EXPECT_EQ(kqg_emu_resource_count(), 0u);
    expectReclaimed(0, 0);
}

TEST_F(DeviceTeardownTest, AllocationsLeftInTheCacheAreReleased)
{
    // A new key takes a fresh slot, and the allocation is made directly into that slot's instance.
    // The teardown must therefore go through the cache's entries to find it; no other record
    // refers to it.
    unsigned slot = 0;
    const uint8_t key[24] = {7};
    ASSERT_EQ(utlLookupInstance(device()->allocationCache, key, &slot), UTIL_CACHE_NEW);
    auto *cached =
        static_cast<MM_ALLOCATION_EXC *>(utlGetInstance(device()->allocationCache, slot));
    // Gives the slot back to the cache without removing its entry: the instance is still written
    // to below and is found again at teardown.
    utlReleaseInstance(device()->allocationCache, slot);
    MMARG_ALLOC_EXC request{4096, 0, MM_POOL_LOCAL, MM_DRIVERID_VIDEO, nullptr, cached};
    ASSERT_EQ(mmAlloc_exc(server(), &request), 0);
    const uint32_t handle = kernelHandle(*cached);

    display_.close();
    const std::vector<uint32_t> destroyed = destroyedHandles();
    EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), handle), destroyed.end());
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
}

}  // namespace
}  // namespace devtest

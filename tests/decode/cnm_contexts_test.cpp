// The CnM decode contexts over the emulated kernel: which device types own which
// context, the buffers each family makes, the order of the work-area and instance escapes
// on the CnM GPU context, the statuses of creation, and what destruction gives back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/host_memory.h"
#include "decode/cnm_contexts.h"
#include "decode_fixture.h"
#include "support/emulator_fixture.h"
#include "support/process_resources.h"
#include "support/record_fields.h"

namespace decodetest {
namespace {

using Device = DUZ2DecodeDevice9_exc;
using Buffers = std::vector<const MM_ALLOCATION_EXC *>;

// The injected failure is a value of its own, so a test that expects kOutOfMemory or 1 also shows
// that the caller gets the family's status and not the kernel's.
constexpr uint32_t kInjected = 0xC0000017;
// The sub-codes that subCodesSince picks out of the escapes: the work-area request, and the
// opening and closing of an instance.
constexpr uint32_t kWorkArea = 46, kOpen = 58, kClose = 59;
constexpr uint32_t kCreateAllocationEscape = 6;

// What a device's context holds, read through its own record type.
struct ContextView {
    // Stays false, with the numbers zero and the list empty, when the device's pointer to that
    // record is null.
    bool present = false;
    uint32_t resetPending = 0, workBase = 0, instanceId = 0, instanceOpen = 0;
    Buffers buffers;  // the descriptors holding an allocation, in record order
};

// The record types differ but share these field names, so one template reads them all. The
// caller's list names the descriptors to look at, and those without an allocation are dropped, so
// the length of the result is the number of buffers really made. The pointers lead into the record
// itself, so a view must not be used after its device is destroyed.
template <typename Record, typename List>
ContextView viewOf(const Record *record, List list)
{
    ContextView view;
    if (!record)
        return view;
    view = {true, record->resetPending, record->workBase, record->instanceId, record->instanceOpen, {}};
    for (const MM_ALLOCATION_EXC *buffer : list(*record))
        if (buffer->hAllocation)
            view.buffers.push_back(buffer);
    return view;
}

// Taking the array by reference lets N follow the record's declaration. The loop variable must
// stay a reference too, or the list would hold the address of a temporary copy.
template <size_t N>
Buffers all(const MM_ALLOCATION_EXC (&buffers)[N])
{
    Buffers list;
    for (const MM_ALLOCATION_EXC &b : buffers)
        list.push_back(&b);
    return list;
}

// This family is given no descriptors to look at, which matches the empty size lists of its rows
// in kFamilies.
ContextView mpeg2(const Device &d)
{
    return viewOf(d.cnmContextMpeg2, [](auto &) { return Buffers{}; });
}
ContextView mpeg4(const Device &d)
{
    return viewOf(d.cnmContextMpeg4, [](auto &r) { return Buffers{&r.mvBuffer}; });
}
ContextView avs(const Device &d)
{
    return viewOf(d.cnmContextAvs, [](auto &r) { return Buffers{&r.mvBuffer}; });
}
ContextView h264(const Device &d)
{
    return viewOf(d.cnmContextH264, [](auto &r) { return all(r.mvBuffers); });
}
ContextView mvc(const Device &d)
{
    return viewOf(d.cnmContextMvc, [](auto &r) { return all(r.mvBuffers); });
}
// The order of this list is the order in which a row's sizes are compared, so a buffer added here
// needs its size at the same place in the VC-1 rows of kFamilies.
ContextView vc1(const Device &d)
{
    return viewOf(d.cnmContextVc1, [](auto &r) {
        Buffers list = {&r.auxOutputPicture};
        for (const MM_ALLOCATION_EXC *b : all(r.mvBuffers))
            list.push_back(b);
        for (const MM_ALLOCATION_EXC *b : {&r.mbDataCopy, &r.mbNeighbourRecords, &r.mbBitPlane})
            list.push_back(b);
        return list;
    });
}
// The family test counts present contexts over this table to prove that a device owns no second
// one. A context whose view is not listed here would go unnoticed.
ContextView (*const kViews[])(const Device &) = {mpeg2, mpeg4, avs, h264, mvc, vc1};

// Asks the emulated kernel for the size instead of trusting the descriptor. A handle the kernel
// does not know gives 0, which no row expects, so a stale handle shows up as a size mismatch.
uint32_t allocationSize(const MM_ALLOCATION_EXC &a)
{
    kqg_emu_allocation kernel{};
    return kqg_emu_get_allocation(devtest::kernelHandle(a), &kernel) == 0 ? kernel.size : 0;
}

std::vector<uint32_t> repeated(uint32_t count, uint32_t size)
{
    return std::vector<uint32_t>(count, size);
}

// The generic sub-codes sent since `from`, each with the context it named.
struct SubCode {
    uint32_t code, context;
    // Lets the tests compare whole vectors of sub-codes, order and context included.
    bool operator==(const SubCode &) const = default;
};

// The argument is the escape count noted before the action under test. Every other escape is
// skipped, so a test can state the exact sequence of these three codes without depending on what
// else the device sends in between.
std::vector<SubCode> subCodesSince(size_t from)
{
    std::vector<SubCode> sent;
    for (const kqg_emu_escape &e : kqgtest::escapesOf(20, from)) {
        const uint32_t code = kqgtest::get32(e.command, 24);
        if (kqgtest::get32(e.command, 20) == 32 && (code == kWorkArea || code == kOpen || code == kClose))
            sent.push_back({code, kqgtest::get32(e.command, 16)});
    }
    return sent;
}

struct FamilyRow {
    const char *name;
    const KQG_GUID *mode;
    uint32_t width, height;
    // The test also compares this pointer with vc1 to decide whether the host buffers can be
    // checked.
    ContextView (*view)(const Device &);  // null: the type owns no context
    std::vector<uint32_t> sizes;          // of the buffers made, in record order
    // True where the instance is opened before the work area is requested. The same rows are the
    // ones expected to print the creation message on stderr.
    bool instanceFirst;
    bool hostBuffers;                     // the VC-1 residual types' five
};

// Sizes follow the picture rounded up to whole macroblocks of 16: 100x50 becomes 112x64, and a
// quarter of that is 1792 bytes; 64x32 gives 512. The residual VC-1 rows count macroblocks
// instead: 64x32 has 4 * 2 = 8 and 320x240 has 20 * 15 = 300. Their last buffer takes one byte per
// macroblock but at least 32, so 8 gives 32 while 300 stays 300 and is not rounded up to a
// multiple of 32.
const FamilyRow kFamilies[] = {
    {"Mpeg2MoComp", &DXVADDI_ModeMPEG2_MoComp, 64, 32, mpeg2, {}, false, false},
    {"Mpeg2Idct", &DXVADDI_ModeMPEG2_IDCT, 64, 32, mpeg2, {}, false, false},
    {"Mpeg2Vld", &DXVADDI_ModeMPEG2_VLD, 64, 32, mpeg2, {}, false, false},
    {"Mpeg4Vld1080", &QIL_CnMMPEG4, 1920, 1080, mpeg4, {1920 * 1088 / 4}, false, false},
    {"AvsVld", &KQ_ModeAVS_VLD, 100, 50, avs, {112 * 64 / 4}, false, false},
    {"H264Vld", &DXVADDI_ModeH264_E, 64, 48, h264, repeated(32, 64 * 48 / 4), false, false},
    {"H264VldFgt", &DXVADDI_ModeH264_F, 64, 48, h264, repeated(32, 64 * 48 / 4), false, false},
    {"MvcStereoProgressive", &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT, 64, 32, mvc, repeated(32, 512), true, false},
    {"MvcMultiview", &DXVA_ModeH264_VLD_Multiview_NoFGT, 64, 32, mvc, repeated(32, 512), true, false},
    {"Vc1Vld", &DXVADDI_ModeVC1_D, 64, 32, vc1, repeated(32, 512), false, false},
    // The bit plane of 8 macroblocks holds the whole 32-byte group the path writes.
    {"Wmv9Idct", &DXVADDI_ModeWMV9_C, 64, 32, vc1, {8 * 32, 8 * 40, 32}, false, true},
    {"Vc1Idct", &DXVADDI_ModeVC1_C, 64, 32, vc1, {8 * 32, 8 * 40, 32}, false, true},
    {"Vc1Idct320x240", &DXVADDI_ModeVC1_C, 320, 240, vc1, {300 * 32, 300 * 40, 300}, false, true},
    {"Wmv9MoCompNone", &DXVADDI_ModeWMV9_B, 64, 32, nullptr, {}, false, false},
    {"Vc1MoCompNone", &DXVADDI_ModeVC1_B, 64, 32, nullptr, {}, false, false},
    {"H264IdctNone", &DXVADDI_ModeH264_C, 64, 32, nullptr, {}, false, false},
    {"Vp8VldNone", &KQ_ModeVP8_VLD, 64, 32, nullptr, {}, false, false},
};

class CnmContextTest : public DecodeDeviceTest {
protected:
    void SetUp() override
    {
        DecodeDeviceTest::SetUp();
        // With the second argument at 1 new devices get CnM contexts; the last test sets it to 0
        // and gets a device without one. Destroying a device turns the switch off, so a test that
        // creates devices in a loop must set it again each time.
        kqg_emu_set_hyper_decode(1, 1);
    }

    uint32_t cnmContext() { return server()->pService->gpuContexts[KQG_EMU_CNM_ENGINE].hContext; }

    uint32_t instancesOpened_ = 0;  // numbers the emulated kernel handed out
};

class CnmFamilyTest : public CnmContextTest, public ::testing::WithParamInterface<FamilyRow> {};

TEST_P(CnmFamilyTest, EachTypeOwnsItsFamilysContextUntilItsDeviceGoes)
{
    const FamilyRow &row = GetParam();
    const size_t from = kqg_emu_escape_count();
    // The capture has to enclose the creation, because the message looked for below is printed
    // while the context is made.
    testing::internal::CaptureStderr();
    Device *d = decoder(*row.mode, row.width, row.height);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d);
    EXPECT_EQ(printed.find("CreateMVCContext_CnM sucessful!!!!!!!!!!\n") != std::string::npos, row.instanceFirst);

    int present = 0;
    for (auto view : kViews)
        present += view(*d).present;
    if (!row.view) {
        EXPECT_EQ(present, 0);
        EXPECT_TRUE(subCodesSince(from).empty());
        return;
    }
    EXPECT_EQ(present, 1) << "the family's context only";
    const ContextView c = row.view(*d);
    ASSERT_TRUE(c.present);
    EXPECT_EQ(c.resetPending, 1u);
    // The record holds the address the kernel answered plus 0x190000, not the start of the work
    // area.
    EXPECT_EQ(c.workBase, KQG_EMU_CNM_WORK_AREA + 0x190000u);
    EXPECT_EQ(c.instanceId, 1u) << "the kernel's first instance";
    EXPECT_EQ(c.instanceOpen, 1u);
    std::vector<uint32_t> sizes;
    for (const MM_ALLOCATION_EXC *b : c.buffers)
        sizes.push_back(allocationSize(*b));
    EXPECT_EQ(sizes, row.sizes);
    // The VC-1 types share one record, but only the residual ones fill the five host pointers.
    // Each pointer is checked, so a row must have all five or none.
    if (row.view == vc1) {
        const WMV9VC1_CnM_Context &r = *d->cnmContextVc1;
        for (const uint8_t *host : {r.overlapCodes, r.edgeBytes, r.mbFlags, r.convertedEdges, r.planeBits})
            EXPECT_EQ(host != nullptr, row.hostBuffers);
    }
    const std::vector<SubCode> order =
        row.instanceFirst ? std::vector<SubCode>{{kOpen, cnmContext()}, {kWorkArea, cnmContext()}}
                          : std::vector<SubCode>{{kWorkArea, cnmContext()}, {kOpen, cnmContext()}};
    EXPECT_EQ(subCodesSince(from), order);

    // Both counts are taken just before the destruction, so nothing sent or allocated by the
    // creation is mixed into the checks below.
    const size_t beforeDestroy = kqg_emu_escape_count();
    const size_t allocations = kqg_emu_allocation_count();
    destroyDecoder(d);
    EXPECT_EQ(subCodesSince(beforeDestroy), (std::vector<SubCode>{{kClose, cnmContext()}}));
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 0u);
    // An upper bound, since the device may give back allocations of its own besides the context's.
    // The row's count is added on the left because subtracting it from an unsigned total could
    // wrap.
    EXPECT_LE(kqg_emu_allocation_count() + row.sizes.size(), allocations);
}

// The row names become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Families, CnmFamilyTest, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a context a destroy answers 0 and asks the kernel nothing.
TEST_F(CnmContextTest, DestroyingAContextADeviceDoesNotHoldSendsNothing)
{
    Device *d = decoder(DXVADDI_ModeH264_E);
    ASSERT_TRUE(d && d->cnmContextH264);
    const size_t from = kqg_emu_escape_count();
    for (uint32_t (Device::*destroy)() : {&Device::DestroyMPEG2Context_CnM, &Device::DestroyMPEG4Context_CnM,
                                          &Device::DestroyWMV9VC1Context_CnM, &Device::DestroyAVSContext_CnM,
                                          &Device::DestroyMVCContext_CnM})
        EXPECT_EQ((d->*destroy)(), 0u);
    // Compares the total number of escapes, so an escape of any kind would fail this, not just the
    // three sub-codes.
    EXPECT_EQ(kqg_emu_escape_count(), from);
    EXPECT_EQ(d->DestroyH264Context_CnM(), 0u);
    EXPECT_EQ(d->cnmContextH264, nullptr);
    EXPECT_EQ(d->DestroyH264Context_CnM(), 0u) << "gone already";
    // The count starts before all the destroy calls: the one entry is the close from the first
    // H.264 destroy, and the repeated call adds none.
    EXPECT_EQ(subCodesSince(from).size(), 1u);
}

// A video allocation the kernel refuses: 1, the record gone, nothing asked of the
// engine's service.
TEST_F(CnmContextTest, ARefusedAllocationUndoesTheCreation)
{
    Device *d = decoder(DXVADDI_ModeMPEG2_VLD, 1920, 1080);
    ASSERT_TRUE(d);
    d->width = 1920;  // the MPEG-4 family's buffer, on this device
    const size_t allocations = kqg_emu_allocation_count();
    const size_t from = kqg_emu_escape_count();
    // Armed only after the device exists, so that the refusal meets the MPEG-4 buffer and not an
    // allocation of the device's own creation.
    kqg_emu_fail_escape(kCreateAllocationEscape, kInjected, 1);
    EXPECT_EQ(d->CreateMPEG4Context_CnM(), 1u);
    EXPECT_EQ(d->cnmContextMpeg4, nullptr);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
    EXPECT_TRUE(subCodesSince(from).empty());
    EXPECT_NE(d->cnmContextMpeg2, nullptr) << "the device's own context stays";
}

// Host memory that cannot be had at any step: the creation fails with 0x80000002 and
// leaves nothing, no instance included.
TEST_F(CnmContextTest, AHostFailureAtEachStepLeavesNothingBehind)
{
    for (const KQG_GUID *mode : {&DXVADDI_ModeWMV9_C, &DXVADDI_ModeH264_E, &DXVA_ModeH264_VLD_Stereo_NoFGT}) {
        testing::internal::CaptureStderr();
        const kqgtest::ProcessResources before = kqgtest::ProcessResources::Now();
        long status = -1;
        unsigned successes = 0;
        // Each round lets one more host allocation succeed than the last, and the loop ends with
        // the first creation that needs no more than that. If a creation made 5, rounds 0 to 4
        // would fail and round 5 would succeed. The limit of 64 only stops a creation that never
        // succeeds, which the check of status after the loop then reports.
        for (; status != 0 && successes < 64; ++successes) {
            kqg_emu_set_hyper_decode(1, 1);
            coretest::failHostAllocationAfter(successes);
            Device *d = nullptr;
            status = createDecoder(*mode, &d);
            // Ends the injection before the resources are compared and before a created device is
            // destroyed.
            coretest::stopHostAllocationFailures();
            if (status != 0) {
                EXPECT_EQ(status, kOutOfMemory) << successes;
                EXPECT_EQ(d, nullptr) << successes;
                EXPECT_EQ(kqgtest::ProcessResources::Now(), before) << successes;
                EXPECT_EQ(kqg_emu_cnm_instance_count(), 0u) << successes;
            } else {
                destroyDecoder(d);
            }
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0);
    }
}

// The escape whose status the family reports fails the device's creation, which leaves
// no record, allocation or instance; the other escape's status is not looked at.
TEST_F(CnmContextTest, TheReportedEscapeDecidesTheCreation)
{
    // In each family the status that counts is that of the escape sent second: the instance for
    // H.264 and MPEG-2, the work area for multiview. When multiview's work area is refused an
    // instance is already open, so that case also proves that the failed creation closes it.
    const struct {
        const char *name;
        const KQG_GUID *mode;
        uint32_t failing;
        bool created;
    } cases[] = {
        {"H.264, instance refused", &DXVADDI_ModeH264_E, kOpen, false},
        {"H.264, work area refused", &DXVADDI_ModeH264_E, kWorkArea, true},
        {"MPEG-2, instance refused", &DXVADDI_ModeMPEG2_VLD, kOpen, false},
        {"multiview, work area refused", &DXVA_ModeH264_VLD_Stereo_NoFGT, kWorkArea, false},
        {"multiview, instance refused", &DXVA_ModeH264_VLD_Stereo_NoFGT, kOpen, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kqg_emu_set_hyper_decode(1, 1);  // a destroyed device turned it off
        const size_t allocations = kqg_emu_allocation_count();
        kqg_emu_fail_subcode(c.failing, kInjected, 1);
        Device *d = nullptr;
        testing::internal::CaptureStderr();
        const long status = createDecoder(*c.mode, &d);
        testing::internal::GetCapturedStderr();
        if (!c.created) {
            EXPECT_EQ(status, kOutOfMemory);
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(kqg_emu_allocation_count(), allocations);
            EXPECT_EQ(kqg_emu_cnm_instance_count(), 0u);
            continue;
        }
        ASSERT_EQ(status, 0);
        const bool opened = c.failing != kOpen;
        EXPECT_EQ(kqg_emu_cnm_instance_count(), opened ? 1u : 0u);
        // Reads the H.264 record directly, as that is the only case here that is created with its
        // work area refused. Another family added with the same outcome would need its own record.
        // The refused request leaves an address of 0, so only the added 0x190000 is stored.
        if (c.failing == kWorkArea) {
            EXPECT_EQ(d->cnmContextH264->workBase, 0x190000u) << "stored as answered";
        }
        const size_t from = kqg_emu_escape_count();
        destroyDecoder(d);
        EXPECT_EQ(subCodesSince(from).size(), opened ? 1u : 0u) << "nothing to close";
    }
}

// The engine switch may turn between a device's creation and its destruction (another
// device's creation follows the kernel's answer): the context goes with its device.
TEST_F(CnmContextTest, ADeviceDestroysItsContextWhateverTheSwitchSaysThen)
{
    Device *cnm = decoder(DXVADDI_ModeH264_E);
    ASSERT_TRUE(cnm && cnm->cnmContextH264);
    // Must come before the second creation, which is what carries the new answer into the server's
    // option; the first device keeps the context it already has.
    kqg_emu_set_hyper_decode(1, 0);
    Device *vcp = decoder(DXVADDI_ModeH264_E);
    ASSERT_TRUE(vcp);
    EXPECT_EQ(server()->options.KQGDW_Use_CnM_video_engine, 0u);
    EXPECT_EQ(vcp->cnmContextH264, nullptr);
    const size_t allocations = kqg_emu_allocation_count();
    destroyDecoder(cnm);
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 0u);
    // The 32 are the motion vector buffers of the first device's H.264 context, the same number as
    // in the H264Vld row.
    EXPECT_LE(kqg_emu_allocation_count() + 32, allocations);
}

}  // namespace
}  // namespace decodetest

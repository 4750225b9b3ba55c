// Kernel services: operating-system devices and the GPU contexts of a display.
#include "platform/ctx_icd_linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "cm_test_display.h"
#include "emulator/kqg_emu.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

using cmtest::DisplayTest;
using kqgtest::escapesOf;
using kqgtest::get32;
using kqgtest::makeCard;

// Request number given to kqg_emu_fail_request so that svcEnumSubDevice meets a refusal.
constexpr uint32_t kEnumDeviceRequest = 0x1e;
// Failing this request makes the whole escape call fail. kqg_emu_fail_escape differs: the call
// goes through and only the status in its answer is bad.
constexpr uint32_t kEscapeRequest = 0x17;
// Expected in the upper half of the first device information word, so that word shifted right by
// 16 must give 0x0410. Cards configured by a test reuse the value unless the identifier itself is
// under test.
constexpr uint16_t kDefaultDeviceId = 0x0410;

// Covers the optional host library, whose state sits in the globals g_bRunVMI, hOSmodule and
// pfn_ioctl rather than in an object, so each case has to hand them back as it found them.
class VmiTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so neither the flag nor a loaded library reaches the next
    // test.
    void TearDown() override
    {
        svcDeInitialization();
        g_bRunVMI = 0;
    }
};

// With the flag at 0 there is nothing to load: initialization reports success while both globals
// stay null, and deinitialization still answers 1.
TEST_F(VmiTest, WithoutTheHostLibraryNothingIsLoaded)
{
    EXPECT_EQ(svcInitialization(), 1);
    EXPECT_EQ(hOSmodule, nullptr);
    EXPECT_EQ(pfn_ioctl, nullptr);
    EXPECT_EQ(svcDeInitialization(), 1);
}

// Relies on the host library not being installed where the tests run. Deinitialization has to
// accept a failed initialization, and TearDown then calls it once more.
TEST_F(VmiTest, AMissingHostLibraryFailsInitialization)
{
    g_bRunVMI = 1;
    EXPECT_EQ(svcInitialization(), 0);
    EXPECT_EQ(pfn_ioctl, nullptr);
    EXPECT_EQ(svcDeInitialization(), 1);
    EXPECT_EQ(hOSmodule, nullptr);
}

class DeviceTest : public EmulatorTest {};

// The return value only says whether a node exists; whether a device answers behind it shows in
// minor, which is -1 when none does.
TEST_F(DeviceTest, EnumerationReportsDevicesNodesAndAbsentMinors)
{
    __SvcEnumSubDeviceInfoRec info{};
    // Fills the record with a nonzero pattern, since an empty name in a zeroed record would prove
    // nothing about what the call writes.
    memset(&info, 0x5a, sizeof(info));
    EXPECT_EQ(svcEnumSubDevice(0, &info), 1);
    EXPECT_EQ(info.minor, 0);
    EXPECT_EQ(info.subDeviceIndex, 0);
    EXPECT_STREQ(info.name, "");
    EXPECT_STREQ(info.busId, "pci:0000:01:00.0");

    EXPECT_EQ(svcEnumSubDevice(1, &info), 0) << "no card serves minor 1";
    EXPECT_EQ(info.minor, -1);
    EXPECT_EQ(info.subDeviceIndex, -1);

    // Refuses one request only. The result stays 1 because the node is there, so a caller must
    // look at minor before using the record.
    kqg_emu_fail_request(kEnumDeviceRequest, EINVAL, 1);
    EXPECT_EQ(svcEnumSubDevice(0, &info), 1) << "a node that does not answer as a device";
    EXPECT_EQ(info.minor, -1);
    EXPECT_EQ(info.subDeviceIndex, -1);
}

// The configured identifier has 39 characters. The first 31 are kept, giving
// "pci:0000:01:00.0-and-a-long-tai", and the std::string comparison also needs the terminator in
// place.
TEST_F(DeviceTest, BusIdentifierIsCutToThirtyOneCharacters)
{
    const kqg_emu_card card = makeCard(0, "pci:0000:01:00.0-and-a-long-tail-beyond",
                                       KQG_EMU_ANY, KQG_EMU_ANY, kDefaultDeviceId);
    ASSERT_EQ(kqg_emu_configure_cards(&card, 1), 0);
    __SvcEnumSubDeviceInfoRec info{};
    EXPECT_EQ(svcEnumSubDevice(0, &info), 1);
    EXPECT_EQ(std::string(info.busId), std::string(card.busid).substr(0, 31));
}

// Bundles a creation request with the two records it fills. The request points into its own
// object, so a copy would still write to the source; keep an instance where it was built.
struct CreatedDevice {
    __SvcDeviceInfoRec device{};
    unsigned char info[SVC_DEVICE_INFO_SIZE]{};
    __SvcCreateDeviceInfoRec create{};

    explicit CreatedDevice(const char *busId)
    {
        create.deviceKind = SVC_DEVICE_KIND_VIDEO;
        create.minor = 0;
        // Copies at most one byte less than the field holds. The rest is zero from the
        // initializer, so even an overlong identifier stays terminated.
        memcpy(create.busId, busId, std::min(strlen(busId), sizeof(create.busId) - 1));
        create.pDevice = &device;
        create.pDeviceInfo = info;
    }
};

// Follows the handles through the emulator's log: the creation answer supplies them, the
// information query sends the first one back, and destruction returns both.
TEST_F(DeviceTest, CreationFillsTheDeviceAndDestructionClearsIt)
{
    CreatedDevice made("pci:0000:01:00.0");
    ASSERT_EQ(svcCreateDevice(&made.create), 1);
    const __SvcDeviceInfoRec &device = made.device;
    EXPECT_EQ(device.minor, 0u);
    EXPECT_EQ(device.valid, 1u);
    EXPECT_EQ(device.deviceKind, SVC_DEVICE_KIND_VIDEO);
    EXPECT_STREQ(device.busId, "pci:0000:01:00.0");
    EXPECT_GT(device.fd, 0);
    // The record keeps a copy of the information word at byte 196. The check for nonzero that
    // follows rules out two untouched zeros passing as equal.
    EXPECT_EQ(device.deviceInfoWord, get32(made.info, 196));
    EXPECT_NE(device.deviceInfoWord, 0u);
    EXPECT_EQ(get32(made.info, 0) >> 16, kDefaultDeviceId) << "PCI device identifier";

    // The at(0) call throws if no such escape was logged, which fails the test instead of reading
    // past an empty vector.
    const kqg_emu_escape created = escapesOf(ICD_ESC_CREATE_DEVICE).at(0);
    EXPECT_EQ(device.hDevice, get32(created.result, 8));
    EXPECT_EQ(device.hSecondDevice, get32(created.result, 12));
    const kqg_emu_escape info = escapesOf(ICD_ESC_GET_DEVICE_INFO).at(0);
    EXPECT_EQ(get32(info.command, 8), device.hDevice);
    EXPECT_EQ(get32(info.command, 24), SVC_DEVICE_INFO_SIZE);
    EXPECT_EQ(kqg_emu_device_count(), 1u);

    EXPECT_EQ(svcDestroyDevice(&made.device), 1);
    // The expected handles are read from the logged creation answer, because the device record has
    // been cleared by now.
    const kqg_emu_escape destroyed = escapesOf(ICD_ESC_DESTROY_DEVICE).at(0);
    EXPECT_EQ(get32(destroyed.command, 8), get32(created.result, 8));
    EXPECT_EQ(get32(destroyed.command, 12), get32(created.result, 12));
    EXPECT_EQ(destroyed.status, 0u);
    EXPECT_EQ(kqg_emu_device_count(), 0u);
    const __SvcDeviceInfoRec cleared{};
    EXPECT_EQ(memcmp(&made.device, &cleared, sizeof(cleared)), 0);
}

// Uses 0x1234 instead of the default 0x0410, so the value can only have come from the configured
// card.
TEST_F(DeviceTest, TheDeviceIdentifierIsTheCards)
{
    const kqg_emu_card card =
        makeCard(0, "pci:0000:07:00.0", KQG_EMU_ANY, KQG_EMU_ANY, 0x1234);
    ASSERT_EQ(kqg_emu_configure_cards(&card, 1), 0);
    CreatedDevice made(card.busid);
    ASSERT_EQ(svcCreateDevice(&made.create), 1);
    EXPECT_EQ(get32(made.info, 0) >> 16, 0x1234u);
    svcDestroyDevice(&made.device);
}

// Fails at two depths: no card has the first bus identifier, while the second names an existing
// card whose first escape request is refused.
TEST_F(DeviceTest, FailuresLeaveNoNodeOpen)
{
    CreatedDevice unknown("pci:0000:09:00.0");
    EXPECT_EQ(svcCreateDevice(&unknown.create), 0);

    CreatedDevice refused("pci:0000:01:00.0");
    kqg_emu_fail_request(kEscapeRequest, EIO, 1);
    EXPECT_EQ(svcCreateDevice(&refused.create), 0);
    EXPECT_EQ(refused.device.valid, 0u);
    // The fixture checks that no node descriptor is left open.
}

// A bad status inside the information answer does not stop creation, unlike a failed request. The
// device is usable, with deviceInfoWord at 0, and must still be destroyed or its node stays open.
TEST_F(DeviceTest, TheKernelsStatusOfTheDeviceInformationIsNotJudged)
{
    CreatedDevice made("pci:0000:01:00.0");
    kqg_emu_fail_escape(ICD_ESC_GET_DEVICE_INFO, 0xC0000001, 1);
    ASSERT_EQ(svcCreateDevice(&made.create), 1);
    EXPECT_EQ(made.device.deviceInfoWord, 0u);
    svcDestroyDevice(&made.device);
}

TEST_F(DeviceTest, QueryFindsTheMinorOfAScreenOrReportsNone)
{
    __SvcQuerySubDeviceIndexInfoRec query{};
    query.serverIndex = 1;
    query.screenIndex = 0;
    EXPECT_EQ(svcQuerySubDeviceIndexInfo(&query), 1);
    EXPECT_EQ(query.minor, 0);
    EXPECT_EQ(query.subDeviceIndex, 0);

    // Narrows the card to 5 in its third argument, so the query for server 1 and screen 0 no
    // longer matches. The query record is reused: its minor holds 0 from the first call, so the -1
    // must be freshly written.
    const kqg_emu_card card = makeCard(0, "pci:0000:01:00.0", 5, KQG_EMU_ANY, kDefaultDeviceId);
    ASSERT_EQ(kqg_emu_configure_cards(&card, 1), 0);
    EXPECT_EQ(svcQuerySubDeviceIndexInfo(&query), 0);
    EXPECT_EQ(query.minor, -1);
    EXPECT_EQ(query.subDeviceIndex, -1);
}

class ContextTest : public DisplayTest {};

// The kernel hands out one block per context: command buffer, then allocation list, then patch
// list. With a buffer of 0x40000 bytes and 512 allocation entries of 8 bytes, the buffer has
// 0x10000 dwords, the allocation list starts at offset 0x40000 and the patch list at 0x41000.
TEST_F(ContextTest, ContextsDescribeTheKernelsBufferAndLists)
{
    ASSERT_EQ(service_->gpuContextCount, 3u);
    const std::vector<kqg_emu_escape> created = escapesOf(ICD_ESC_CREATE_CONTEXT);
    ASSERT_EQ(created.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const __SvcGPUContextRec &c = context(i);
        const unsigned char *result = created[i].result;
        const uint32_t size = get32(result, 32);
        const uint32_t allocations = get32(result, 48), patches = get32(result, 64);
        EXPECT_EQ(get32(created[i].command, 8), device_.hDevice);
        EXPECT_EQ(get32(created[i].command, 12), device_.hSecondDevice);
        EXPECT_EQ(get32(created[i].command, 68), i);
        EXPECT_EQ(get32(created[i].command, 72), 1u);
        EXPECT_EQ(c.hContext, get32(result, 16));
        // The address arrives as two 32-bit words, low half first. The high half is widened before
        // the shift, as shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.pBufferStart), get32(result, 24) |
                                                                    uint64_t{get32(result, 28)} << 32);
        EXPECT_EQ(c.pWritePointer, c.pBufferStart);
        EXPECT_EQ(c.bufferDwords, size / 4);
        EXPECT_EQ(c.freeDwords, size / 4);
        EXPECT_EQ(reinterpret_cast<unsigned char *>(c.pAllocationList),
                  reinterpret_cast<unsigned char *>(c.pBufferStart) + size);
        EXPECT_EQ(c.allocationListCapacity, allocations);
        // One allocation entry counts as used from the start, hence capacity minus one free and a
        // tracking count of 1. The patch list starts empty.
        EXPECT_EQ(c.allocationListCount, 1u);
        EXPECT_EQ(c.freeAllocationEntries, allocations - 1);
        EXPECT_EQ(reinterpret_cast<unsigned char *>(c.pPatchList),
                  reinterpret_cast<unsigned char *>(c.pAllocationList) + 8 * allocations);
        EXPECT_EQ(c.patchListCapacity, patches);
        EXPECT_EQ(c.patchListCount, 0u);
        EXPECT_EQ(c.freePatchEntries, patches);
        EXPECT_EQ(c.trackingCount, 1u);
        EXPECT_NE(c.pTrackingTable, nullptr);
        EXPECT_NE(c.pPatchOwnerTable, nullptr);
    }
    EXPECT_EQ(service_->gpuSelectionMask, 1u);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 3u);
}

// After a reset the free counts hold back room beyond what is in use: 11 dwords, one patch entry,
// and one allocation entry on top of the one already used, which makes two.
TEST_F(ContextTest, ResetTrimsTheFreeRoomAndAsksForFullAddresses)
{
    __SvcGPUContextRec &c = context(1);
    cmReset(service_.get(), 1);
    EXPECT_EQ(c.freeDwords, c.bufferDwords - 11);
    EXPECT_EQ(c.freeAllocationEntries, c.allocationListCapacity - 2);
    EXPECT_EQ(c.freePatchEntries, c.patchListCapacity - 1);
    EXPECT_EQ(c.allocationListCount, 1u);
    EXPECT_EQ(c.patchListCount, 0u);
    EXPECT_EQ(tables_[1].fullAddressUpdate, 1u);
}

TEST_F(ContextTest, DestructionReleasesKernelContextsAndTables)
{
    // Taken before destruction, since the record cannot be relied on for it afterwards. Finding it
    // in the third logged escape also shows that contexts go in index order.
    const uint32_t handle = context(2).hContext;
    svcDestroyContext(service_.get());
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
    const std::vector<kqg_emu_escape> destroyed = escapesOf(ICD_ESC_DESTROY_CONTEXT);
    ASSERT_EQ(destroyed.size(), 3u);
    EXPECT_EQ(get32(destroyed[2].command, 16), handle);
    EXPECT_EQ(get32(destroyed[2].command, 12), device_.hSecondDevice);
    EXPECT_EQ(context(0).pTrackingTable, nullptr);
    EXPECT_EQ(context(0).pPatchOwnerTable, nullptr);
    svcDestroyContext(service_.get());  // tables already gone: nothing is released twice
}

TEST_F(ContextTest, AFailedContextStopsCreationAndStaysDestroyable)
{
    svcDestroyContext(service_.get());
    // The fourth creation is refused, but the three contexts made before it stay. Creation does
    // not undo its work, so the caller still has to call svcDestroyContext.
    service_->gpuContextCount = 4;  // the kernel serves three engines
    EXPECT_EQ(svcCreateContext(service_.get()), 0);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 3u);
}

struct ContextSizes {
    const char *name;
    uint32_t bufferBytes, allocations, patches;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ContextSizes. Failures then show the case name instead of raw bytes.
void PrintTo(const ContextSizes &sizes, std::ostream *os)
{
    *os << sizes.name;
}

class ContextAnswerTest : public DisplayTest {
protected:
    // Recreates the contexts, the first from sizes the kernel misreports.
    int recreate(const ContextSizes &sizes)
    {
        svcDestroyContext(service_.get());
        // Must be set before creation. The final 1 limits the false sizes to one answer, so later
        // contexts get the kernel's own.
        kqg_emu_misreport_context(sizes.bufferBytes, sizes.allocations, sizes.patches, 1);
        return svcCreateContext(service_.get());
    }
};

// Each size sits exactly on its limit: 44 bytes are 11 dwords, and after the reset 11 - 11, 2 - 2
// and 1 - 1 all leave 0 free.
TEST_F(ContextAnswerTest, SmallestUsableContextIsAccepted)
{
    EXPECT_EQ(recreate({"smallest", 4 * CM_RESERVED_DWORDS, 2, 1}), 1);
    cmReset(service_.get(), 0);
    EXPECT_EQ(context(0).freeDwords, 0u);
    EXPECT_EQ(context(0).freeAllocationEntries, 0u);
    EXPECT_EQ(context(0).freePatchEntries, 0u);
}

class RefusedContextTest : public ContextAnswerTest,
                           public ::testing::WithParamInterface<ContextSizes> {};

// Sizes that would make the command manager's free counts wrap, or its tables too
// large for their 32-bit byte sizes: the context is refused and still given back.
TEST_P(RefusedContextTest, KernelContextIsRefusedAndGivenBack)
{
    EXPECT_EQ(recreate(GetParam()), 0);
    EXPECT_EQ(context(0).pTrackingTable, nullptr);
    EXPECT_EQ(context(0).pPatchOwnerTable, nullptr);
    // Creation stops at the first context, so one exists instead of three. Refusing it does not
    // release it; svcDestroyContext does, although both table pointers are null.
    EXPECT_EQ(kqg_emu_gpu_context_count(), 1u);

    svcDestroyContext(service_.get());
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
}

// Each row breaks one limit and keeps the other sizes usable. For example 43 bytes hold 10 whole
// dwords, and 10 - 11 would wrap to 4294967295; likewise 1 - 2 and 0 - 1 for the lists. 0x40000000
// entries of only 4 bytes already need 2^32 bytes, which a 32-bit size holds as 0.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RefusedContextTest,
    ::testing::Values(ContextSizes{"bufferBelowReserve", 4 * CM_RESERVED_DWORDS - 1, 512, 2048},
                      ContextSizes{"oneAllocationEntry", 0x40000, 1, 2048},
                      ContextSizes{"noPatchEntry", 0x40000, 512, 0},
                      ContextSizes{"trackingTableBeyond32Bits", 0x40000, 0x0AAAAAAB, 2048},
                      ContextSizes{"ownerTableBeyond32Bits", 0x40000, 512, 0x40000000}),
    [](const auto &info) { return std::string(info.param.name); });

struct GpuCountCase {
    const char *name;
    unsigned kernelCount;
    uint32_t refusal;  // status the kernel answers the query with, 0 for none
    uint32_t contexts;
};

class GpuCountTest : public cmtest::OSDeviceTest,
                     public ::testing::WithParamInterface<GpuCountCase> {};

// The count is kept between 1 and 32: a kernel answer of 0 or a refused query gives 1, and 40
// gives 32.
TEST_P(GpuCountTest, CountComesFromTheKernelWithinTheContextRecords)
{
    kqg_emu_set_gpu_count(GetParam().kernelCount);
    if (GetParam().refusal)
        kqg_emu_fail_escape(ICD_ESC_GENERIC, GetParam().refusal, 1);

    // Has to be stored before svcCreateContext, which makes as many contexts as this field says.
    service_->gpuContextCount = svcGetGPUNumber(service_.get());
    EXPECT_EQ(service_->gpuContextCount, GetParam().contexts);
    EXPECT_EQ(svcCreateContext(service_.get()), 1);
    EXPECT_EQ(kqg_emu_gpu_context_count(), GetParam().contexts);
    svcDestroyContext(service_.get());
}

INSTANTIATE_TEST_SUITE_P(
    Counts, GpuCountTest,
    ::testing::Values(GpuCountCase{"three", 3, 0, 3}, GpuCountCase{"none", 0, 0, 1},
                      GpuCountCase{"refused", 3, 0xC0000001, 1},
                      GpuCountCase{"all", 32, 0, 32}, GpuCountCase{"beyond", 40, 0, 32}),
    [](const auto &info) { return std::string(info.param.name); });

struct BindCase {
    const char *name;
    uint32_t forced;
    uint32_t priority;
    uint32_t mask;  // after binding, from 0x40
};

// Needs no emulator fixture, because binding only changes the service record.
class BindTest : public ::testing::TestWithParam<BindCase> {};

// Binding replaces the mask with the single bit of the chosen engine. Index 33 modulo 32 is 1, so
// the default gives mask 2; the alternate index 2 gives 4.
TEST_P(BindTest, PriorityChoosesTheDefaultOrAlternateEngine)
{
    auto service = std::make_unique<__ServiceRec>();
    service->defaultEngineIndex = 33;  // taken modulo 32
    service->alternateEngineIndex = 2;
    service->forcedDefault = GetParam().forced;
    // Bit 6 belongs to neither engine, so a mask left alone can be told from a rebound one.
    service->gpuSelectionMask = 0x40;
    svcBindServiceGPUContext(service.get(),
                             static_cast<__SvcGPUContextPriorityEnum>(GetParam().priority));
    EXPECT_EQ(service->gpuSelectionMask, GetParam().mask);
}

// Priority 0, 0x3102 and 0x3103 take the default engine, 0x3101 the alternate, and 0x3104 leaves
// the mask as it was. A nonzero forcedDefault overrides all this: even 7 then selects the default.
INSTANTIATE_TEST_SUITE_P(
    Priorities, BindTest,
    ::testing::Values(BindCase{"zero", 0, 0, 2}, BindCase{"alternate", 0, 0x3101, 4},
                      BindCase{"default", 0, 0x3102, 2}, BindCase{"default2", 0, 0x3103, 2},
                      BindCase{"other", 0, 0x3104, 0x40},
                      BindCase{"forcedAlternate", 1, 0x3101, 2},
                      BindCase{"forcedOther", 1, 7, 2}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

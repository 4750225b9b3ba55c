// The video service over the emulated kernel: the device table built at library load
// and emptied at unload, and a display's service record opened and closed on it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cm_test_display.h"
#include "emulator/kqg_emu.h"
#include "platform/helper/video_service/video_service.h"
#include "support/chip_device_double.h"
#include "support/emulator_fixture.h"

namespace video_service_test {

namespace {

using kqgtest::escapesOf;
using kqgtest::nodeOps;

// The status that the emulated kernel is told to give when a test makes it refuse a context.
constexpr uint32_t kStatusFailed = 0xc0000001;
// Searched for as part of the printed text, whereas kShareError must match the whole output.
constexpr const char *kSizeAssertion = "pArgs->PrivateDataSize == sizeof(kqg_display_info_t)";
constexpr const char *kShareError = "VIDEO_SERVICE:Share with OpenGL Device error!\n";

// A card tied to one server index, or by default to any, so a test can decide which minor serves a
// display.
kqg_emu_card card(int minor, const char *busId, int server = KQG_EMU_ANY)
{
    return kqgtest::makeCard(minor, busId, server, KQG_EMU_ANY, 0x3a03);
}

// Must run before __videoHelperInitialization, which builds the table from the cards present at
// that moment. The assertion returns only from this helper, so the test itself continues after a
// failure.
void useCards(const std::vector<kqg_emu_card> &cards)
{
    ASSERT_EQ(kqg_emu_configure_cards(cards.data(), cards.size()), 0);
}

// Scans every slot in ascending order, so the result can be compared directly with a list of
// expected minors and also shows an entry in an unexpected slot.
std::vector<int> filledEntries()
{
    std::vector<int> minors;
    for (uint32_t minor = 0; minor < SVC_MAX_OS_DEVICE; ++minor)
        if (__videoOSDevice[minor])
            minors.push_back(static_cast<int>(minor));
    return minors;
}

// Every test leaves the device table as it found it: empty.
class VideoServiceTest : public EmulatorTest {
protected:
    void TearDown() override
    {
        // A test that stopped early may still have the library loaded. It is unloaded only when
        // entries remain, and before the base fixture is torn down.
        if (!filledEntries().empty())
            __videoHelperDeInitialization();
        EmulatorTest::TearDown();
    }

    // Checks both sides of a load: the library's own table, and the devices, contexts and open
    // nodes that the emulated kernel still counts.
    void expectNothingLeft()
    {
        EXPECT_TRUE(filledEntries().empty());
        EXPECT_EQ(kqg_emu_device_count(), 0u);
        EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
        EXPECT_EQ(kqg_emu_open_node_count(), 0);
    }
};

// With one card, the load creates the device of minor 0, then makes a node for minor 1 to see
// whether a card answers, removes it again and goes no further.
TEST_F(VideoServiceTest, LoadWithOneCardCreatesMinorZeroAndProbesMinorOne)
{
    ASSERT_EQ(__videoHelperInitialization(), 1);

    EXPECT_EQ(filledEntries(), std::vector<int>{0});
    const __SvcDeviceInfoRec *device = __videoOSDevice[0]->pDevice;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->valid, 1u);
    EXPECT_EQ(device->minor, 0u);
    EXPECT_EQ(device->deviceKind, SVC_DEVICE_KIND_VIDEO);
    EXPECT_EQ(kqg_emu_device_count(), 1u);
    EXPECT_EQ(kqg_emu_open_node_count(), 1);

    bool madeCard1 = false;
    std::string lastOnCard1;
    // The operations come in the order they happened, so lastOnCard1 ends up holding the final
    // one. Seeing both the creation and a closing removal shows that the probe cleaned up after
    // itself.
    for (const kqg_emu_node_op &op : nodeOps()) {
        const std::string path = op.path;
        EXPECT_EQ(path.find("/dev/kqg/card2"), std::string::npos) << "probed past minor 1";
        if (path != "/dev/kqg/card1")
            continue;
        madeCard1 |= op.kind == KQG_EMU_NODE_MKNOD;
        lastOnCard1 = op.kind == KQG_EMU_NODE_REMOVE ? "remove" : "other";
    }
    EXPECT_TRUE(madeCard1);
    EXPECT_EQ(lastOnCard1, "remove");
    EXPECT_EQ(kqg_emu_node(1, nullptr, nullptr, nullptr), 0);

    EXPECT_EQ(__videoHelperDeInitialization(), 1);
    expectNothingLeft();
}

// The cards to install and the minors that the table must then hold.
struct LoadCase {
    const char *name;
    std::vector<kqg_emu_card> cards;
    std::vector<int> entries;
};

class LoadTest : public VideoServiceTest, public ::testing::WithParamInterface<LoadCase> {};

// The table holds minors 0 and 1; enumeration ends at the first minor without a node.
TEST_P(LoadTest, TableHoldsTheDevicesOfMinorsZeroAndOne)
{
    useCards(GetParam().cards);

    // The load reports success even when it finds nothing: NoCardAtMinorZero expects 1 together
    // with an empty table.
    ASSERT_EQ(__videoHelperInitialization(), 1);

    EXPECT_EQ(filledEntries(), GetParam().entries);
    EXPECT_EQ(kqg_emu_device_count(), GetParam().entries.size());
    for (int minor : GetParam().entries)
        EXPECT_EQ(__videoOSDevice[minor]->pDevice->minor, static_cast<uint32_t>(minor));

    EXPECT_EQ(__videoHelperDeInitialization(), 1);
    expectNothingLeft();
}

// The third card is present but has no place in a table that holds minors 0 and 1. A card at minor
// 1 alone is not found, because the enumeration already ends at minor 0.
INSTANTIATE_TEST_SUITE_P(
    Cards, LoadTest,
    ::testing::Values(
        LoadCase{"TwoCards",
                 {card(0, "pci:0000:01:00.0"), card(1, "pci:0000:02:00.0")},
                 {0, 1}},
        LoadCase{"ThirdCardIsNotStored",
                 {card(0, "pci:0000:01:00.0"), card(1, "pci:0000:02:00.0"),
                  card(2, "pci:0000:03:00.0")},
                 {0, 1}},
        LoadCase{"NoCardAtMinorZero", {card(1, "pci:0000:02:00.0")}, {}}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return info.param.name; });

// The second card's bus identifier does not survive the 31 characters kept of it, so
// its node cannot be opened by it again.
TEST_F(VideoServiceTest, CreationFailureDestroysEveryEntry)
{
    // The first identifier has 16 characters and is kept whole. The second has 37, and its first
    // 31 end just before "unit-1", so the kept text no longer names the card.
    useCards({card(0, "pci:0000:01:00.0"), card(1, "platform:kqg-video-accelerator-unit-1")});

    EXPECT_EQ(__videoHelperInitialization(), 0);

    // One creation and one destruction mean that the failure came before a device was made for
    // minor 1, and that the device of minor 0, already complete, was undone.
    EXPECT_EQ(escapesOf(0).size(), 1u) << "minor 0 was created";
    EXPECT_EQ(escapesOf(1).size(), 1u) << "and destroyed again";
    expectNothingLeft();
}

TEST_F(VideoServiceTest, LoadAndUnloadRepeatedLeakNothing)
{
    // Nothing is checked between cycles beyond the results, because anything left by one cycle
    // would still be there at the end.
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_EQ(__videoHelperInitialization(), 1) << "cycle " << cycle;
        ASSERT_EQ(__videoHelperDeInitialization(), 1) << "cycle " << cycle;
    }
    expectNothingLeft();
}

// A loaded library and a display's record, as a front end holds it.
class DisplayServiceTest : public VideoServiceTest {
protected:
    // Loads the library first, since opening a record takes its device from the table. args_
    // points at info_, so a test can change either one up to the call to open().
    void SetUp() override
    {
        VideoServiceTest::SetUp();
        ASSERT_EQ(__videoHelperInitialization(), 1);
        record_->pChipDevice = &chip_;
        info_.serverIndex = 1;
        info_.screenIndex = 0;
        args_.display = fakeDisplay();
        args_.pPrivateData = &info_;
        args_.PrivateDataSize = sizeof(info_);
    }

    void TearDown() override
    {
        // The record has to be closed before the base class unloads the library, because it may
        // point at an entry of the device table.
        if (open_)
            __videoHelperDeInitService(record_.get());
        // These are globals shared by the whole process, so a path left here would be copied into
        // the record of the next test that opens one.
        __glDumpCommandData = 0;
        memset(__glDumpPath, 0, sizeof(__glDumpPath));
        VideoServiceTest::TearDown();
    }

    int open()
    {
        const int result = __videoHelperInitService(record_.get(), &args_);
        // Only a successful open is closed later. A failed one is expected to have undone itself,
        // which the failure tests check with expectRecordEmpty.
        open_ = result == 1;
        return result;
    }

    void close()
    {
        __videoHelperDeInitService(record_.get());
        // Keeps TearDown from closing the same record a second time.
        open_ = false;
    }

    // The service never talks to the X display; any address stands for one.
    static Display *fakeDisplay() { return reinterpret_cast<Display *>(0x1000); }

    // Nothing of the record is left made and the kernel holds no context.
    void expectRecordEmpty()
    {
        EXPECT_EQ(record_->pDisplayInfo, nullptr);
        EXPECT_EQ(record_->pOSDevice, nullptr);
        EXPECT_EQ(record_->glShared, 0u);
        EXPECT_EQ(record_->service.pDevice, nullptr);
        // Covers every context slot of the record, not just the first gpuContextCount, so a
        // leftover in an unused slot is found too.
        for (const __SvcGPUContextRec &context : record_->service.gpuContexts) {
            EXPECT_EQ(context.pTemporaryBlock, nullptr);
            EXPECT_EQ(context.pTrackingTable, nullptr);
        }
        EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
    }

    // make_unique<T>() value-initialises the record. The tests rely on fields the service has not
    // filled being null or zero.
    std::unique_ptr<__VideoServiceLinuxRec> record_ = std::make_unique<__VideoServiceLinuxRec>();
    // Stands in for the chip device behind the record: a test sets its answer or slot count and
    // reads back the broadcasts it received.
    kqgtest::ChipDeviceDouble chip_;
    kqg_display_info_t info_{};
    _VIDEO_SERVICE_INIT_ARG args_{};
    bool open_ = false;
};

TEST_F(DisplayServiceTest, WithoutShareTakesTheTableEntryOfTheDisplaysMinor)
{
    ASSERT_EQ(open(), 1);

    // Without a share the record borrows the table's own entry instead of making one.
    EXPECT_EQ(record_->pOSDevice, __videoOSDevice[0]);
    EXPECT_EQ(record_->service.pDevice, __videoOSDevice[0]->pDevice);
    EXPECT_EQ(record_->glShared, 0u);
    EXPECT_EQ(record_->display, fakeDisplay());
    EXPECT_EQ(record_->pWindowFuncTbl, __pWindowFuncTbl);
    ASSERT_NE(record_->pDisplayInfo, nullptr);
    // The display information is copied, so the record does not depend on the caller's structure
    // after the open.
    EXPECT_NE(record_->pDisplayInfo, &info_);
    EXPECT_EQ(memcmp(record_->pDisplayInfo, &info_, sizeof(info_)), 0);
    EXPECT_EQ(record_->service.pfnBufferCallback, &xvideo_cmBroadCast_wrapper);

    const __ServiceRec &service = record_->service;
    ASSERT_EQ(service.gpuContextCount, 3u);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 3u);
    for (uint32_t i = 0; i < service.gpuContextCount; ++i) {
        const __SvcGPUContextRec &context = service.gpuContexts[i];
        EXPECT_NE(context.pTemporaryBlock, nullptr);
        // A list head linked to itself in both directions is an empty circular list, so each
        // context starts with nothing waiting for release.
        EXPECT_EQ(context.batchedReleaseList.next, &context.batchedReleaseList);
        EXPECT_EQ(context.batchedReleaseList.prev, &context.batchedReleaseList);
        EXPECT_EQ(context.singleReleaseList.next, &context.singleReleaseList);
        EXPECT_EQ(context.singleReleaseList.prev, &context.singleReleaseList);
    }
    // Every possible slot is tied to its own state table, including those beyond the three
    // contexts in use.
    for (uint32_t i = 0; i < SVC_MAX_GPU_CONTEXT; ++i)
        EXPECT_EQ(service.gpuContexts[i].pAllocationStateTable,
                  &record_->allocationStateTables[i]);

    close();
    expectRecordEmpty();
    // The entry belongs to the loaded library, not to the display, so closing the record must
    // leave it in the table with its device still valid.
    EXPECT_EQ(filledEntries(), std::vector<int>{0});
    EXPECT_EQ(__videoOSDevice[0]->pDevice->valid, 1u);
}

TEST_F(DisplayServiceTest, WithShareRunsOnAPrivateCopyOfTheGLDevice)
{
    __SvcDeviceInfoRec *glDevice = __videoOSDevice[0]->pDevice;
    std::array<unsigned char, SVC_DEVICE_INFO_SIZE> glInfo;
    // Gives neighbouring bytes different values (1, 8, 15 and so on, wrapping at 256), so a short
    // or shifted copy would not compare equal.
    for (size_t i = 0; i < glInfo.size(); ++i)
        glInfo[i] = static_cast<unsigned char>(i * 7 + 1);
    const _VIDEO_SERVICE_GL_SHARE share{glDevice, glInfo.data()};
    args_.pGLShare = &share;

    ASSERT_EQ(open(), 1);

    ASSERT_NE(record_->pOSDevice, nullptr);
    // The entry is a new one, but the device it points to is the one that was shared; only the
    // device information is duplicated.
    EXPECT_NE(record_->pOSDevice, __videoOSDevice[0]);
    EXPECT_EQ(record_->glShared, 1u);
    EXPECT_EQ(record_->pOSDevice->pDevice, glDevice);
    EXPECT_EQ(record_->service.pDevice, glDevice);
    EXPECT_EQ(memcmp(record_->pOSDevice->deviceInfo, glInfo.data(), glInfo.size()), 0);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 3u);

    close();
    expectRecordEmpty();
    // Closing releases the private entry and must not touch the table's.
    EXPECT_EQ(filledEntries(), std::vector<int>{0});
}

// Which of the two pointers in the share record are set; a share needs both.
struct ShareCase {
    const char *name;
    bool device;
    bool info;
};

class IncompleteShareTest : public DisplayServiceTest,
                            public ::testing::WithParamInterface<ShareCase> {};

TEST_P(IncompleteShareTest, WritesTheShareErrorAndFails)
{
    std::array<unsigned char, SVC_DEVICE_INFO_SIZE> glInfo{};
    const _VIDEO_SERVICE_GL_SHARE share{GetParam().device ? __videoOSDevice[0]->pDevice : nullptr,
                                        GetParam().info ? glInfo.data() : nullptr};
    // The share record itself is present, so the open must fail on its missing part and not fall
    // back to the table entry.
    args_.pGLShare = &share;

    testing::internal::CaptureStderr();
    const int result = open();
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, kShareError);
    expectRecordEmpty();
}

INSTANTIATE_TEST_SUITE_P(Records, IncompleteShareTest,
                         ::testing::Values(ShareCase{"NoDevice", false, true},
                                           ShareCase{"NoDeviceInformation", true, false},
                                           ShareCase{"Neither", false, false}),
                         [](const ::testing::TestParamInfo<ShareCase> &info) {
                             return info.param.name;
                         });

class PrivateDataSizeTest : public DisplayServiceTest,
                            public ::testing::WithParamInterface<uint32_t> {};

// Uses the two sizes on either side of 32, then zero and double. The failed assertion is printed
// and the call returns 0, so the test can go on and inspect the record.
TEST_P(PrivateDataSizeTest, OnlyThirtyTwoBytesAreAccepted)
{
    args_.PrivateDataSize = GetParam();

    testing::internal::CaptureStderr();
    const int result = open();
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, 0);
    EXPECT_NE(printed.find(kSizeAssertion), std::string::npos) << printed;
    expectRecordEmpty();
    // The size is refused before anything is kept, not even the display pointer.
    EXPECT_EQ(record_->display, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PrivateDataSizeTest, ::testing::Values(0u, 31u, 33u, 64u),
                         [](const auto &info) { return "bytes" + std::to_string(info.param); });

// An empty card list keeps the library as SetUp loaded it; contextsFail makes the kernel refuse
// the context request.
struct RefusedDisplayCase {
    const char *name;
    std::vector<kqg_emu_card> cards;
    uint32_t serverIndex;
    bool contextsFail;
};

class RefusedDisplayTest : public DisplayServiceTest,
                           public ::testing::WithParamInterface<RefusedDisplayCase> {};

// A display without a usable device, or whose contexts the kernel refuses, is not opened
// and leaves nothing behind.
TEST_P(RefusedDisplayTest, FailsAndUndoesEverything)
{
    const RefusedDisplayCase &c = GetParam();
    if (!c.cards.empty()) {
        // SetUp has already filled the table from the default cards, so it must be emptied and
        // built again for the new ones to count.
        __videoHelperDeInitialization();
        useCards(c.cards);
        ASSERT_EQ(__videoHelperInitialization(), 1);
    }
    info_.serverIndex = c.serverIndex;
    if (c.contextsFail)
        kqg_emu_fail_escape(3, kStatusFailed, 1);

    EXPECT_EQ(open(), 0);

    // A successful open creates three contexts, so a single request shows that the first refusal
    // stops the rest. With no usable device, no context may be requested at all.
    EXPECT_EQ(escapesOf(3).size(), c.contextsFail ? 1u : 0u) << "contexts asked for";
    expectRecordEmpty();
    EXPECT_EQ(record_->service.pfnBufferCallback, nullptr);
}

// Server 5 matches no card in the first case. In the second, server 3 belongs to minor 2, which
// exists as a card but has no entry, since the table ends at minor 1.
INSTANTIATE_TEST_SUITE_P(
    Displays, RefusedDisplayTest,
    ::testing::Values(
        RefusedDisplayCase{"NoMinorServesIt", {card(0, "pci:0000:01:00.0", 1)}, 5, false},
        RefusedDisplayCase{"ItsMinorHasNoEntry",
                           {card(0, "pci:0000:01:00.0", 1), card(1, "pci:0000:02:00.0", 2),
                            card(2, "pci:0000:03:00.0", 3)},
                           3,
                           false},
        RefusedDisplayCase{"ContextsCannotBeCreated", {}, 1, true}),
    [](const ::testing::TestParamInfo<RefusedDisplayCase> &info) { return info.param.name; });

TEST_F(DisplayServiceTest, DisplayOnTheSecondMinorUsesItsEntry)
{
    __videoHelperDeInitialization();
    useCards({card(0, "pci:0000:01:00.0", 1), card(1, "pci:0000:02:00.0", 2)});
    ASSERT_EQ(__videoHelperInitialization(), 1);
    // Only the card at minor 1 serves this index, so always taking the first entry would fail
    // here.
    info_.serverIndex = 2;

    ASSERT_EQ(open(), 1);

    EXPECT_EQ(record_->pOSDevice, __videoOSDevice[1]);
    EXPECT_EQ(record_->service.pDevice->minor, 1u);
}

struct DumpPathCase {
    const char *name;
    size_t length;     // characters the host wrote, without terminator when it fills all
    // Characters expected in the record, at most VIDEO_DUMP_PATH_SIZE - 1 so that the terminator
    // fits.
    size_t kept;
};

class DumpPathTest : public DisplayServiceTest,
                     public ::testing::WithParamInterface<DumpPathCase> {};

TEST_P(DumpPathTest, CopyIsBoundedAndTerminated)
{
    // Both globals are read when the record is opened, so they have to be set before open(). The
    // rest of the path is still zero from the last cleanup, which ends every case except the one
    // that fills it all.
    __glDumpCommandData = 1;
    memset(__glDumpPath, 'd', GetParam().length);

    ASSERT_EQ(open(), 1);

    EXPECT_EQ(record_->service.dumpCommandData, 1u);
    const char *path = record_->service.dumpPath;
    // strnlen stays within the field even if the terminator is absent.
    EXPECT_EQ(strnlen(path, sizeof(record_->service.dumpPath)), GetParam().kept);
    EXPECT_EQ(std::string(path), std::string(GetParam().kept, 'd'));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DumpPathTest,
    ::testing::Values(DumpPathCase{"Empty", 0, 0}, DumpPathCase{"Short", 12, 12},
                      DumpPathCase{"FillsTheRecord", VIDEO_DUMP_PATH_SIZE - 1,
                                   VIDEO_DUMP_PATH_SIZE - 1},
                      DumpPathCase{"Unterminated", VIDEO_DUMP_PATH_SIZE,
                                   VIDEO_DUMP_PATH_SIZE - 1}),
    [](const ::testing::TestParamInfo<DumpPathCase> &info) { return info.param.name; });

struct BroadcastCase {
    const char *name;
    long answer;  // of the chip device
    int result;   // of the wrapper
};

class BroadcastWrapperTest : public DisplayServiceTest,
                             public ::testing::WithParamInterface<BroadcastCase> {};

// The wrapper turns the meaning round: 0 from the chip device becomes 1, and any other answer
// becomes 0. With a 64-bit long, 0x80000008 is positive, so testing for negative answers would
// miss it, just as it would miss 1.
TEST_P(BroadcastWrapperTest, SuccessIsTheChipDevicesZero)
{
    chip_.answer = GetParam().answer;
    CMARG_BROADCAST arg{};
    arg.code = CM_BROADCAST_CLOSE;

    // The record need not be open for this, because SetUp has already set its pChipDevice.
    EXPECT_EQ(xvideo_cmBroadCast_wrapper(&record_->service, &arg), GetParam().result);

    // The chip device must receive the caller's own argument, not a copy, or anything it writes
    // there would be lost.
    EXPECT_EQ(chip_.lastArgs, &arg);
}

INSTANTIATE_TEST_SUITE_P(Answers, BroadcastWrapperTest,
                         ::testing::Values(BroadcastCase{"zero", 0, 1}, BroadcastCase{"one", 1, 0},
                                           BroadcastCase{"minusOne", -1, 0},
                                           BroadcastCase{"failureStatus", 0x80000008, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The first reset asks the chip device for its slot count and allocates 93 entries. The second
// finds the table in place, so it neither asks again nor replaces the entries, but it still resets
// the context.
TEST_F(DisplayServiceTest, ResetExtSizesTheStateTableOnceFromTheSlotCount)
{
    ASSERT_EQ(open(), 1);
    chip_.slotCount = 93;
    __SvcGPUContextRec &context = record_->service.gpuContexts[1];

    cmResetExt(&record_->service, 1);
    const DUZ2_AllocationState *entries = record_->allocationStateTables[1].pEntries;
    // Spoils the value between the two resets, so the last check proves that the second one
    // restored it.
    context.freeDwords = 5;
    cmResetExt(&record_->service, 1);

    ASSERT_EQ(chip_.broadcasts.size(), 1u);
    EXPECT_EQ(chip_.broadcasts[0].code, CM_BROADCAST_SLOT_COUNT);
    EXPECT_NE(entries, nullptr);
    EXPECT_EQ(record_->allocationStateTables[1].pEntries, entries);
    EXPECT_EQ(record_->allocationStateTables[1].entryCount, 93u);
    // The table of context 0 stays empty, as each context gets its entries at its own reset.
    EXPECT_EQ(record_->allocationStateTables[0].pEntries, nullptr);
    EXPECT_EQ(context.freeDwords, context.bufferDwords - CM_RESERVED_DWORDS);
}

TEST_F(DisplayServiceTest, ResetExtWithoutStateEntriesLeavesTheContextUnreset)
{
    ASSERT_EQ(open(), 1);
    // A count of zero leaves nothing to allocate, which is reported as a failed allocation.
    chip_.slotCount = 0;
    __SvcGPUContextRec &context = record_->service.gpuContexts[0];
    context.freeDwords = 5;

    const std::string errors = cmtest::printed([&] { cmResetExt(&record_->service, 0); });

    EXPECT_NE(errors.find("osAlloc - Could not allocate memory \r\n"), std::string::npos);
    EXPECT_NE(errors.find("Out of memory in cmResetExt"), std::string::npos);
    // The 5 survives because the reset gives up before it touches the context.
    EXPECT_EQ(context.freeDwords, 5u);
    EXPECT_EQ(record_->allocationStateTables[0].pEntries, nullptr);
}

// Says which of the two output addresses is passed; the other is null and must be skipped.
struct IndexCase {
    const char *name;
    bool server;
    bool screen;
};

class ServerScreenIndexTest : public DisplayServiceTest,
                              public ::testing::WithParamInterface<IndexCase> {};

TEST_P(ServerScreenIndexTest, FillsWhicheverAddressIsGiven)
{
    // The two indices differ, so exchanged outputs would be noticed. They are set before open()
    // because the record keeps its own copy.
    info_.serverIndex = 1;
    info_.screenIndex = 3;
    ASSERT_EQ(open(), 1);
    // Starting values that no index here uses, so an output that was not filled can be told from
    // one that was.
    uint32_t server = 0xaaaa;
    uint32_t screen = 0xbbbb;

    KQGGetServerScreenIndex(record_.get(), GetParam().server ? &server : nullptr,
                            GetParam().screen ? &screen : nullptr);

    EXPECT_EQ(server, GetParam().server ? 1u : 0xaaaau);
    EXPECT_EQ(screen, GetParam().screen ? 3u : 0xbbbbu);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ServerScreenIndexTest,
                         ::testing::Values(IndexCase{"Both", true, true},
                                           IndexCase{"ServerOnly", true, false},
                                           IndexCase{"ScreenOnly", false, true}),
                         [](const ::testing::TestParamInfo<IndexCase> &info) {
                             return info.param.name;
                         });

TEST_F(DisplayServiceTest, HardwareCapsComeFromTheDisplaysNode)
{
    ASSERT_EQ(open(), 1);
    unsigned char caps = 0;
    // Requests are numbered from zero, so the count taken beforehand is also the index of the next
    // one.
    const size_t before = kqg_emu_request_count();

    // Success is 0 here, unlike the open and load calls, which return 1.
    EXPECT_EQ(__videoGetHWCaps(record_.get(), &caps), 0);

    EXPECT_EQ(caps, 1);
    ASSERT_EQ(kqg_emu_request_count(), before + 1);
    kqg_emu_request request{};
    kqg_emu_get_request(before, &request);
    // The request has to go through the file descriptor of the device the record runs on.
    EXPECT_EQ(request.fd, record_->service.pDevice->fd);
    EXPECT_EQ(request.word & 0xff, 0x29u);
}

}  // namespace

}  // namespace video_service_test

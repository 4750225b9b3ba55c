// Kernel services of a display beyond devices and GPU contexts: sync objects, present,
// shared resources, hardware-context buffers, vertical blanks and the entries without
// effect.
#include "platform/ctx_icd_linux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "cm_test_display.h"
#include "emulator/kqg_emu.h"
#include "platform/esc_icd_linux.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

using cmtest::printed;
using kqgtest::get32;
using kqgtest::get64;
using kqgtest::lastEscape;

// Negative as an int; the services tested here return it for a general failure.
constexpr int kFailed = static_cast<int>(0x80000008u);
constexpr uint32_t kOutOfMemoryStatus = 0x80000002;
// An arbitrary refusal status for injection; unlike the out-of-memory status, svcPresent prints
// nothing for it.
constexpr uint32_t kRefused = 0xC0000001;
// The kernel request that carries the escapes. Failing it means the escape does not get through at
// all, whereas kqg_emu_fail_escape lets it through and answers with a status.
constexpr unsigned kEscapeRequestCode = 0x17;
constexpr unsigned kWaitEventRequest = 0x35;
// The full request word of the wait: its low byte is kWaitEventRequest and its size field, 0x00c,
// is the 12 bytes that VsyncTest expects as data.
constexpr unsigned long kWaitEventWord = 0x400c6435;

// Some commands carry the address of a caller's record as a 64-bit value; this gives the number to
// compare with.
uint64_t addressOf(const void *record) { return reinterpret_cast<uintptr_t>(record); }

// A display's service record whose second GPU context is the current one, so that
// requests naming the current context show it.
class ServiceTest : public cmtest::DisplayTest {
protected:
    // The base set-up creates the contexts, so it runs first, and a fatal failure in it returns
    // before the index is moved.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DisplayTest::SetUp());
        service_->currentContextIndex = 1;
    }

    // Both switches are process-wide globals that single tests turn on. They are cleared before
    // the base tear-down so that it, and the next test, run with them off.
    void TearDown() override
    {
        hwNULL = 0;
        g_bRunVMI = 0;
        DisplayTest::TearDown();
    }

    __ServiceRec *service() { return service_.get(); }
    // Reads slot 1 directly, matching the index chosen in SetUp; a test that selects another
    // context cannot use it.
    uint32_t currentContext() const { return service_->gpuContexts[1].hContext; }

    // Both device handles, the current context and the buffer word.
    void expectHwContextCommand(const kqg_emu_escape &escape, uint32_t bufferWord) const
    {
        EXPECT_EQ(get32(escape.command, 8), device_.hDevice);
        EXPECT_EQ(get32(escape.command, 12), device_.hSecondDevice);
        EXPECT_EQ(get32(escape.command, 16), currentContext());
        EXPECT_EQ(get32(escape.command, 20), bufferWord);
    }

    // The handle comes back in the record, not in the return value, so a request that was not sent
    // yields 0 here.
    uint32_t createSyncObject()
    {
        __SvcCreateSyncObjectInfoRec info{};
        info.objectKind = 3;
        svcCreateSyncObject2(service(), &info);
        return info.hWait;
    }
};

TEST_F(ServiceTest, SyncObjectIsCreatedWaitedOnSignalledAndDestroyed)
{
    __SvcCreateSyncObjectInfoRec info{};
    info.objectKind = 3;
    EXPECT_EQ(svcCreateSyncObject2(service(), &info), 1);
    kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_CREATE_SYNC_OBJECT);
    EXPECT_EQ(get32(escape.command, 8), device_.hSecondDevice);
    // The command holds the address of the caller's record and its size, 32 bytes, and the handles
    // come back in that same record. The record must therefore stay alive during the call.
    EXPECT_EQ(get64(escape.command, 16), addressOf(&info));
    EXPECT_EQ(get32(escape.command, 24), 32u);
    EXPECT_EQ(info.objectKind, 3u);
    EXPECT_NE(info.hWait, 0u);
    EXPECT_NE(info.gpuSyncId, 0u);

    __SvcWaitSyncObjectInfoRec wait{};
    wait.objectCount = 1;
    wait.waitFlag = 1;
    wait.hObjects[0] = info.hWait;
    wait.fenceValues[0] = 5;
    wait.timeout = 1000000;
    EXPECT_EQ(svcWaitSyncObject2(service(), &wait), 1);
    escape = lastEscape();
    EXPECT_EQ(escape.status, 0u) << "the fence has completed";
    EXPECT_EQ(get32(escape.command, 8), currentContext());
    EXPECT_EQ(get64(escape.command, 16), addressOf(&wait));
    EXPECT_EQ(get32(escape.command, 24), 656u);

    // The handle is the second member; the first stays 0.
    __SvcSignalSyncObjectInfoRec signal{0, info.hWait};
    EXPECT_EQ(svcSignalSyncObject2(service(), &signal), 1);
    escape = lastEscape();
    // Signalling goes out under the same escape code as destroying. The word at offset 8 differs:
    // the current context here, the second device handle when svcDestroySyncObject2 sends it. The
    // object survives the signal, as the successful destroy afterwards shows.
    EXPECT_EQ(escape.code, ICD_ESC_DESTROY_SYNC_OBJECT);
    EXPECT_EQ(escape.status, 0u);
    EXPECT_EQ(get32(escape.command, 8), currentContext());
    EXPECT_EQ(get32(escape.command, 12), info.hWait);

    EXPECT_EQ(svcDestroySyncObject2(service(), info.hWait), 1);
    escape = lastEscape();
    EXPECT_EQ(escape.status, 0u);
    EXPECT_EQ(get32(escape.command, 8), device_.hSecondDevice);
    EXPECT_EQ(get32(escape.command, 12), info.hWait);

    // The wait record still names the destroyed handle, so the kernel refuses it and yet the
    // service returns 1. A caller cannot learn from the return value that the wait did not happen.
    EXPECT_EQ(svcWaitSyncObject2(service(), &wait), 1) << "only the request's success counts";
    EXPECT_NE(lastEscape().status, 0u) << "the kernel no longer knows the object";
}

// The call takes a service and a handle. Entries that need a record are wrapped in lambdas that
// build one around the handle, so all cases fit one signature.
struct RequestOnlyCase {
    const char *name;
    uint32_t code;
    std::function<int(__ServiceRec *, uint32_t)> call;
};

class RequestOnlyTest : public ServiceTest,
                        public ::testing::WithParamInterface<RequestOnlyCase> {};

// These report whether the request reached the kernel, not what the kernel answered.
TEST_P(RequestOnlyTest, ReportsTheRequestNotTheStatus)
{
    // The object is made before any failure is armed, because the creation is an escape request
    // too and would use up the single injected failure.
    const uint32_t handle = createSyncObject();
    kqg_emu_fail_escape(GetParam().code, kRefused, 1);
    EXPECT_EQ(GetParam().call(service(), handle), 1);
    EXPECT_EQ(lastEscape().status, kRefused);

    // Now the request itself fails, so no kernel status exists and the service returns 0.
    kqg_emu_fail_request(kEscapeRequestCode, EIO, 1);
    EXPECT_EQ(GetParam().call(service(), handle), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestOnlyTest,
    ::testing::Values(
        RequestOnlyCase{"destroySyncObject", ICD_ESC_DESTROY_SYNC_OBJECT, svcDestroySyncObject2},
        RequestOnlyCase{"waitSyncObject", ICD_ESC_WAIT_SYNC_OBJECT,
                        [](__ServiceRec *s, uint32_t h) {
                            __SvcWaitSyncObjectInfoRec wait{};
                            wait.objectCount = 1;
                            wait.hObjects[0] = h;
                            return svcWaitSyncObject2(s, &wait);
                        }},
        RequestOnlyCase{"signalSyncObject", ICD_ESC_DESTROY_SYNC_OBJECT,
                        [](__ServiceRec *s, uint32_t h) {
                            __SvcSignalSyncObjectInfoRec signal{0, h};
                            return svcSignalSyncObject2(s, &signal);
                        }},
        RequestOnlyCase{"swapLocalVid", ICD_ESC_SWAP_LOCAL_VID, svcSwapLocalVid}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, SyncObjectCreationReportsSuccessEvenWhenNotSent)
{
    kqg_emu_fail_request(kEscapeRequestCode, EIO, 1);
    __SvcCreateSyncObjectInfoRec info{};
    EXPECT_EQ(svcCreateSyncObject2(service(), &info), 1);
    // The record was zeroed beforehand, so a handle of 0 means that nothing was filled in. Callers
    // have to test hWait, since the return value is 1 either way.
    EXPECT_EQ(info.hWait, 0u) << "the caller sees the failure only in the record";
}

TEST_F(ServiceTest, PresentSendsTheRequestAtItsOffsets)
{
    __SvcPresentInfoRec present{};
    // Each field gets its own value, so two fields swapped in the command would show up below.
    present.destination = 0x1122334455667788;
    present.hSource = 0x21;
    present.hPrimary = 0x22;
    present.value0 = 0x0102030405060708;
    present.value1 = 0x1112131415161718;
    present.word = 0x23;
    present.rect[0] = 0x31;
    present.rect[3] = 0x34;
    present.flags = SVC_PRESENT_FLIP | SVC_PRESENT_OVERLAY_FLIP;
    present.overlayWord = 1;
    present.serverIndex = 2;
    present.callWord1 = 0x44;
    // Never sent: a strict kernel would refuse them beyond the request's fields.
    memset(present.reserved0, 0xee, sizeof(present.reserved0));
    memset(present.reserved1, 0xee, sizeof(present.reserved1));

    EXPECT_EQ(svcPresent(service(), &present), 0);

    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_PRESENT);
    EXPECT_EQ(escape.status, 0u);
    // serverIndex and callWord1 travel twice: as the two call words here, and inside the command
    // at offsets 84 and 88.
    EXPECT_EQ(escape.call_word0, 2u);
    EXPECT_EQ(escape.call_word1, 0x44u);
    EXPECT_EQ(get32(escape.command, 8), device_.hSecondDevice);
    EXPECT_EQ(get32(escape.command, 12), currentContext());
    EXPECT_EQ(get32(escape.command, 16), 0x55667788u) << "low half of the drawable";
    EXPECT_EQ(get32(escape.command, 20), 0x21u);
    EXPECT_EQ(get32(escape.command, 24), 0x22u);
    // The two 64-bit values start at 28 and 36, which are not multiples of eight, so the command
    // is packed and a struct with natural alignment would not match it.
    EXPECT_EQ(get64(escape.command, 28), present.value0);
    EXPECT_EQ(get64(escape.command, 36), present.value1);
    EXPECT_EQ(memcmp(escape.command + 44, present.rect, sizeof(present.rect)), 0);
    EXPECT_EQ(get32(escape.command, 60), 0u);
    EXPECT_EQ(get32(escape.command, 72), present.flags);
    EXPECT_EQ(get32(escape.command, 76), 0x23u);
    EXPECT_EQ(get32(escape.command, 80), 1u);
    EXPECT_EQ(get32(escape.command, 84), 2u);
    EXPECT_EQ(get32(escape.command, 88), 0x44u);
}

// The message is the exact text expected from the driver's print; it is empty for a status that is
// reported through the result alone.
struct PresentFailure {
    const char *name;
    uint32_t status;
    const char *message;
};

class PresentFailureTest : public ServiceTest,
                           public ::testing::WithParamInterface<PresentFailure> {};

TEST_P(PresentFailureTest, AnyKernelRefusalIsGeneralFailure)
{
    __SvcPresentInfoRec present{};
    int result = 0;
    kqg_emu_fail_escape(ICD_ESC_PRESENT, GetParam().status, 1);
    // printed returns the text, so the service's result is carried out of the lambda through a
    // captured variable.
    EXPECT_EQ(printed([&] { result = svcPresent(service(), &present); }), GetParam().message);
    EXPECT_EQ(result, kFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PresentFailureTest,
    ::testing::Values(PresentFailure{"outOfMemory", kOutOfMemoryStatus, "svcPresent : out of memory!\n"},
                      PresentFailure{"refused", kRefused, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, PresentWhoseRequestFailsIsGeneralFailure)
{
    __SvcPresentInfoRec present{};
    kqg_emu_fail_request(kEscapeRequestCode, EIO, 1);
    // A request that did not reach the kernel gives the same result as a kernel refusal, so
    // callers cannot tell the two apart.
    EXPECT_EQ(svcPresent(service(), &present), kFailed);
}

TEST_F(ServiceTest, PresentWithoutHardwareSendsNothing)
{
    __SvcPresentInfoRec present{};
    // With hwNULL set, the present reports success without sending an escape; the unchanged count
    // proves it.
    hwNULL = 1;
    const size_t escapes = kqg_emu_escape_count();
    EXPECT_EQ(svcPresent(service(), &present), 0);
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
}

TEST_F(ServiceTest, PrimarySurfaceHandleIsKept)
{
    __SvcGetPrimaryInfoRec request{7, 9};
    EXPECT_EQ(svcGetPrimarySurface(service(), &request), 1);
    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_GET_PRIMARY);
    EXPECT_EQ(escape.status, 0u);
    EXPECT_EQ(get32(escape.command, 8), device_.hDevice);
    EXPECT_EQ(get32(escape.command, 20), 7u);
    EXPECT_EQ(get32(escape.command, 24), 9u);
    // The two request words go out both in the command and as the call words.
    EXPECT_EQ(escape.call_word0, 7u);
    EXPECT_EQ(escape.call_word1, 9u);
    EXPECT_NE(service_->hSharedPrimary, 0u);
    // The handle is taken from offset 16 of the kernel's answer and kept in the service record,
    // where the open-resource test picks it up.
    EXPECT_EQ(service_->hSharedPrimary, get32(escape.result, 16));
}

TEST_F(ServiceTest, RefusedPrimarySurfaceStillReportsSuccess)
{
    __SvcGetPrimaryInfoRec request{};
    // A recognisable old handle shows whether the failed call overwrites it. Because the result is
    // still 1, a stale handle here looks just like a fresh one to the caller.
    service_->hSharedPrimary = 0x55;
    int result = 0;
    kqg_emu_fail_escape(ICD_ESC_GET_PRIMARY, kRefused, 1);
    EXPECT_EQ(printed([&] { result = svcGetPrimarySurface(service(), &request); }),
              "mmAllocPrimary : get shared primary handle failed!\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(service_->hSharedPrimary, 0x55u) << "no handle came back";
}

TEST_F(ServiceTest, OpenedResourceCarriesTheKernelsAllocation)
{
    __SvcGetPrimaryInfoRec primary{};
    // Opening needs a resource the kernel knows, so the shared primary is fetched first and its
    // handle used.
    svcGetPrimarySurface(service(), &primary);
    __SvcOpenResourceRec request{};
    request.hResource = service_->hSharedPrimary;
    // Nonzero beforehand, so that the clearing to 0 on success is visible.
    request.resultWord = 9;

    EXPECT_EQ(svcOpenResource(service(), &request), 0);

    ASSERT_NE(request.pInfo, nullptr);
    EXPECT_EQ(request.opened, 1u);
    EXPECT_EQ(request.resultWord, 0u);
    // A successful open clears the handle in the request, which is why the command is compared
    // with the service's copy below.
    EXPECT_EQ(request.hResource, 0u);
    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_OPEN_RESOURCE);
    EXPECT_EQ(get32(escape.command, 8), device_.hSecondDevice);
    EXPECT_EQ(get32(escape.command, 12), service_->hSharedPrimary);
    EXPECT_EQ(get32(escape.command, 20), 1u);
    EXPECT_EQ(get64(escape.command, 32), addressOf(request.pInfo));
    EXPECT_EQ(request.pInfo->allocationDataSize, 160u);
    EXPECT_NE(request.pInfo->hAllocation, 0u);

    // The kernel describes the allocation alike in both answers.
    __SvcGetAllocationInfoRec info{};
    info.hAllocation = request.pInfo->hAllocation;
    EXPECT_EQ(svcGetAllocationInfo(service(), &info), 0);
    EXPECT_EQ(get32(lastEscape().command, 8), device_.hSecondDevice);
    EXPECT_EQ(get32(lastEscape().command, 12), info.hAllocation);
    EXPECT_NE(info.info[0], 0u);
    EXPECT_EQ(memcmp(info.info, request.pInfo->pAllocationData, sizeof(info.info)), 0);

    // The open allocates pInfo and hands it to the caller, who gives it back through this call. It
    // has to come last, since the comparisons above still read the data behind it.
    EXPECT_EQ(svcFreeOpenResourceInfo(service(), request.pInfo), 0);
}

TEST_F(ServiceTest, ResourceIsFoundByDrawable)
{
    const kqg_emu_drawable drawable{};
    // Drawable 5 must be registered with the emulated kernel before the look-up can find a
    // surface. The request leaves hResource at 0, and the service then goes by the drawable.
    kqg_emu_set_drawable(5, &drawable);
    __SvcOpenResourceRec request{};
    request.drawableId = 5;
    request.callWord0 = 3;
    request.callWord1 = 4;
    const size_t first = kqg_emu_escape_count();

    EXPECT_EQ(svcOpenResource(service(), &request), 0);

    ASSERT_EQ(kqg_emu_escape_count(), first + 2);
    kqg_emu_escape lookUp{};
    kqg_emu_get_escape(first, &lookUp);
    EXPECT_EQ(lookUp.code, ICD_ESC_GET_SURFACE_BY_DRAWABLE);
    EXPECT_EQ(get32(lookUp.command, 8), 5u);
    EXPECT_EQ(lookUp.call_word0, 3u);
    EXPECT_EQ(lookUp.call_word1, 4u);
    // The surface handle at offset 12 of the look-up's answer becomes the resource named in the
    // open that follows.
    EXPECT_EQ(get32(lastEscape().command, 12), get32(lookUp.result, 12));
    EXPECT_EQ(request.opened, 1u);
    ASSERT_NE(request.pInfo, nullptr);
    svcFreeOpenResourceInfo(service(), request.pInfo);
}

TEST_F(ServiceTest, DrawableWithoutSurfaceOpensNothing)
{
    __SvcOpenResourceRec request{};
    request.drawableId = 6;
    const size_t first = kqg_emu_escape_count();
    // Starts at -1 so that the 0 checked below must come from the call.
    int result = -1;

    EXPECT_EQ(printed([&] { result = svcOpenResource(service(), &request); }),
              "svcGetSurfaceByDrawId : failed!\n");

    EXPECT_EQ(result, 0);
    // The result is 0 here as it is after a successful open, so callers must look at opened or
    // pInfo to know whether they got anything.
    EXPECT_EQ(request.opened, 0u);
    EXPECT_EQ(request.pInfo, nullptr);
    EXPECT_EQ(kqg_emu_escape_count(), first + 1) << "no open was asked for";
    EXPECT_EQ(lastEscape().code, ICD_ESC_GET_SURFACE_BY_DRAWABLE);
}

TEST_F(ServiceTest, RefusedOpenReleasesWhatItMade)
{
    __SvcOpenResourceRec request{};
    request.hResource = 0x99;
    int result = -1;
    EXPECT_EQ(printed([&] { result = svcOpenResource(service(), &request); }),
              "svcOpenResource : Open resource failed!\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(request.opened, 0u);
    EXPECT_EQ(request.pInfo, nullptr);
    // On refusal the handle stays in the request, whereas a successful open clears it.
    EXPECT_EQ(request.hResource, 0x99u);
}

TEST_F(ServiceTest, AllocationInfoIsCopiedWhateverTheStatus)
{
    __SvcGetAllocationInfoRec info{};
    info.hAllocation = 0x1234;
    // The fill shows that the words are overwritten even though the kernel refused: they come back
    // as 0, not as 0xaa.
    memset(info.info, 0xaa, sizeof(info.info));
    int result = 0;
    EXPECT_EQ(printed([&] { result = svcGetAllocationInfo(service(), &info); }),
              "svcGetAllocationInfo: failed!\n");
    // The kernel's status is passed back unchanged as the result, not turned into the general
    // failure value.
    EXPECT_EQ(static_cast<uint32_t>(result), lastEscape().status);
    EXPECT_NE(result, 0);
    for (uint32_t word : info.info)
        EXPECT_EQ(word, 0u);
}

// Bit 0 of enable0 becomes bit 0 of the sent byte and bit 0 of enable1 becomes bit 1; higher bits
// are dropped. For 3 and 2 that is 1 + 0 = 1, for 2 and 1 it is 0 + 2 = 2. In these cases the
// decoder flag comes back as 1 just for the pair that sends both bits.
struct HyperDecodeCase {
    const char *name;
    uint32_t enable0, enable1;
    unsigned char sent;
    uint32_t decoderFlag;  // the kernel's flag afterwards
};

class HyperDecodeTest : public ServiceTest,
                        public ::testing::WithParamInterface<HyperDecodeCase> {};

TEST_P(HyperDecodeTest, SendsBitZeroOfEachWord)
{
    const HyperDecodeCase &c = GetParam();
    // The two sevens are stale status values that the call must replace.
    __SvcsetHyperDecodeInfoRec info{c.enable0, c.enable1, 7, 7};
    EXPECT_EQ(svcSetHyperDecode(service(), &info), 0);
    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.command[8], c.sent);
    EXPECT_EQ(info.status0, 1u);
    EXPECT_EQ(info.status1, c.decoderFlag);
}

INSTANTIATE_TEST_SUITE_P(Words, HyperDecodeTest,
                         ::testing::Values(HyperDecodeCase{"threeAndTwo", 3, 2, 1, 0},
                                           HyperDecodeCase{"oneAndThree", 1, 3, 3, 1},
                                           HyperDecodeCase{"twoAndOne", 2, 1, 2, 0},
                                           HyperDecodeCase{"none", 0, 0, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, RefusedHyperDecodeReturnsTheStatus)
{
    __SvcsetHyperDecodeInfoRec info{1, 1, 7, 7};
    int result = 0;
    kqg_emu_fail_escape(ICD_ESC_SET_HYPER_DECODE, kRefused, 1);
    EXPECT_EQ(printed([&] { result = svcSetHyperDecode(service(), &info); }),
              "svcSetHyperDecode: failed!\n");
    EXPECT_EQ(static_cast<uint32_t>(result), kRefused);
    // Both status words are cleared on refusal, so the stale sevens cannot be taken for an answer.
    EXPECT_EQ(info.status0, 0u);
    EXPECT_EQ(info.status1, 0u);
}

TEST_F(ServiceTest, HardwareContextIsAskedEmptyWithoutTheHostLibrary)
{
    __SvcHwContextInfoRec info{1, 2, 0x40};
    EXPECT_EQ(svcGetHwContext(service(), &info), 0);
    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_GET_HW_CONTEXT);
    // Without g_bRunVMI the command's fields from offset 8 on stay zero, so even the buffer word
    // 0x40 is not passed on. The result is 0 and the caller's two values keep what they held.
    for (size_t i = 8; i < sizeof(escape.command); ++i)
        EXPECT_EQ(escape.command[i], 0) << i;
    EXPECT_EQ(info.value0, 1u);
    EXPECT_EQ(info.value1, 2u);
}

TEST_F(ServiceTest, HardwareContextOverTheHostLibraryStoresBothValues)
{
    g_bRunVMI = 1;
    __SvcHwContextInfoRec info{0, 0, 0x40};
    // With the switch on, the result is 1 instead of 0, the command is filled in, and both 64-bit
    // values are copied from the answer.
    EXPECT_EQ(svcGetHwContext(service(), &info), 1);
    const kqg_emu_escape escape = lastEscape();
    expectHwContextCommand(escape, 0x40);
    EXPECT_EQ(info.value0, get64(escape.result, 8));
    EXPECT_EQ(info.value1, get64(escape.result, 16));
    EXPECT_NE(info.value0, 0u);
    EXPECT_NE(info.value1, 0u);
}

TEST_F(ServiceTest, HardwareContextBufferIsAddedAndRemovedOnce)
{
    __SvcHwContextInfoRec info{0, 0, 0x40};
    EXPECT_EQ(svcAddHWCtxBuffer(service(), &info), 1);
    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_ADD_HW_CTX_BUFFER);
    expectHwContextCommand(escape, 0x40);

    EXPECT_EQ(svcRemoveHWCtxBuffer(service(), &info), 1);
    EXPECT_EQ(lastEscape().code, ICD_ESC_REMOVE_HW_CTX_BUFFER);
    // The emulated kernel refuses a second removal and the service returns 0, so here the status
    // does reach the caller.
    EXPECT_EQ(svcRemoveHWCtxBuffer(service(), &info), 0) << "already removed";
}

TEST_F(ServiceTest, DeviceRequestsCarryTheSecondHandle)
{
    EXPECT_EQ(svcSwapLocalVid(service(), 0x77), 1);
    kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_SWAP_LOCAL_VID);
    EXPECT_EQ(get32(escape.command, 8), device_.hSecondDevice);
    EXPECT_EQ(get32(escape.command, 12), 0x77u);

    EXPECT_EQ(svcDeviceChanged(service()), 1);
    escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_DEVICE_CHANGED);
    EXPECT_EQ(get32(escape.command, 8), device_.hSecondDevice);

    // The request still gets through and is merely refused, yet the result is 0. svcSwapLocalVid
    // returns 1 in the same situation, as RequestOnlyTest shows.
    kqg_emu_fail_escape(ICD_ESC_DEVICE_CHANGED, kRefused, 1);
    EXPECT_EQ(svcDeviceChanged(service()), 0) << "the status counts here";
}

TEST_F(ServiceTest, VerticalBlankCounterIsStored)
{
    uint64_t counter = 0;
    EXPECT_EQ(svcGetMsc(service(), 1, 2, 3, &counter), 0);
    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_GET_MSC);
    EXPECT_EQ(get32(escape.command, 8), 1u);
    EXPECT_EQ(escape.call_word0, 2u);
    EXPECT_EQ(escape.call_word1, 3u);
    EXPECT_EQ(counter, get64(escape.result, 16));

    const uint64_t first = counter;
    EXPECT_EQ(svcGetMsc(service(), 1, 0, 0, &counter), 0);
    // The counter must have moved on between two calls, so a value remembered from the first one
    // would fail.
    EXPECT_GT(counter, first);
}

TEST_F(ServiceTest, RefusedVerticalBlankCounterLeavesTheCounter)
{
    uint64_t counter = 0x55;
    int result = 0;
    // Display 7 is refused by the kernel; the counter is written on success alone, so the preset
    // 0x55 survives.
    EXPECT_EQ(printed([&] { result = svcGetMsc(service(), 7, 0, 0, &counter); }),
              "Get Vsync Count failed !\n");
    EXPECT_EQ(result, kFailed);
    EXPECT_EQ(counter, 0x55u);
}

// The awaited event is the display number plus one: display 0 waits for event 1, display 1 for
// event 2.
struct VsyncCase {
    uint32_t display;
    uint32_t event;
};

class VsyncTest : public ServiceTest, public ::testing::WithParamInterface<VsyncCase> {};

TEST_P(VsyncTest, WaitsForTheDisplaysEvent)
{
    EXPECT_EQ(svcWaitVsync(service(), GetParam().display), 0);
    kqg_emu_request request{};
    // The wait is a kernel request of its own and not an escape, so it is read from the request
    // log, where the newest entry has index count - 1.
    ASSERT_EQ(kqg_emu_get_request(kqg_emu_request_count() - 1, &request), 0);
    EXPECT_EQ(request.word, kWaitEventWord);
    EXPECT_EQ(request.result, 0) << "the kernel knows the event";
    ASSERT_EQ(request.data_len, 12u);
    EXPECT_EQ(get32(request.data, 0), 0u);
    EXPECT_EQ(get32(request.data, 4), GetParam().event);
    EXPECT_EQ(get32(request.data, 8), 0u);

    // Even a failed wait returns 0, so a caller must not take the return as proof that a vertical
    // blank occurred.
    kqg_emu_fail_request(kWaitEventRequest, EIO, 1);
    EXPECT_EQ(svcWaitVsync(service(), GetParam().display), 0) << "whatever the kernel answers";
}

INSTANTIATE_TEST_SUITE_P(Displays, VsyncTest,
                         ::testing::Values(VsyncCase{0, 1}, VsyncCase{1, 2}),
                         [](const auto &info) {
                             return "display" + std::to_string(info.param.display);
                         });

TEST_F(ServiceTest, VsyncOfAThirdDisplayIsRefusedUnsent)
{
    const size_t requests = kqg_emu_request_count();
    // Display numbers from 2 up have no event in the cases above; 2 is turned down before the
    // kernel is asked, which the unchanged request count shows.
    EXPECT_EQ(svcWaitVsync(service(), 2), kFailed);
    EXPECT_EQ(kqg_emu_request_count(), requests);
}

TEST_F(ServiceTest, EntriesWithoutEffectAnswerAndSendNothing)
{
    using Entry = int (*)(__ServiceRec *, void *);
    // Fixed answers of entries that do no work: 0, 1 or the general failure. A caller may depend
    // on the particular value, so each one is pinned here.
    const struct {
        Entry entry;
        int result;
    } entries[] = {
        {svcNeedRestoreFrontBuffer, 1}, {svcCloseResource, 0},     {svcSetDisplayMode, 0},
        {svcSetExclusiveDisplay, 0},    {svcMapUnmapPageTable, 0}, {svcHasCpuInvisibleSeg, 0},
        {svcCreateSyncObject, 0},       {svcQueryHybridMode, 0},   {svcQueryPageTableStatus, kFailed},
        {svcPlayerCommand, kFailed},    {svcNotifyClientCount, 1}, {svcSetQueuedLimit, 1},
    };
    using Procedure = void (*)(__ServiceRec *, void *);
    const Procedure procedures[] = {svcGetMonitorInfo, svcGetDeviceIdentifier,
                                    svcDestroySyncObject, svcGetDrawableShareData};
    // Counts all kernel requests rather than escapes, so a request of another kind, such as the
    // event wait, would be noticed too.
    const size_t requests = kqg_emu_request_count();
    // Zeroed, and large enough to stand in as the argument of each entry; a nonzero byte
    // afterwards would mean that an entry had written to it.
    unsigned char argument[64] = {};

    for (const auto &e : entries)
        EXPECT_EQ(e.entry(service(), argument), e.result);
    for (Procedure procedure : procedures)
        procedure(service(), argument);

    EXPECT_EQ(kqg_emu_request_count(), requests);
    for (unsigned char byte : argument)
        EXPECT_EQ(byte, 0);
}

}  // namespace

// Command manager: closing, sealing and submitting the buffers, the kernel requests of
// the command manager, and the emulated kernel's checks of what is submitted.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cm_test_display.h"
#include "platform/cm_icd_common.h"
#include "platform/cm_linux.h"
#include "platform/esc_icd_linux.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

using cmtest::DisplayTest;
using cmtest::kHeader;
using cmtest::TestAllocation;
using kqgtest::get32;
using kqgtest::lastEscape;

constexpr uint32_t kEndWord = 0x3242514b;  // "KQB2" in memory order

class FlushTest : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        resetAll();
    }

    void TearDown() override
    {
        // hwNULL outlives the fixture, so a test that sets it must not leave it set for the next
        // one.
        hwNULL = 0;
        DisplayTest::TearDown();
    }
};

// Follows one buffer from reservation to the emulated kernel. The four header dwords and 96
// commands make 100 dwords, and the same allocation is added twice to show that it takes one list
// entry but two patches.
TEST_F(FlushTest, AHundredDwordBufferIsSealedAndSubmitted)
{
    __SvcGPUContextRec &c = context(0);
    uint32_t *cursor = reserve(96, 2, 2);
    for (uint32_t n = 0; n < 96; ++n)
        cursor[n] = 0x1000 + n;
    TestAllocation target(*service_);
    addAllocation(target, cursor + 10, 1, 0x80);
    addAllocation(target, cursor + 95);
    commit(96);

    EXPECT_EQ(cmFlush(service_.get(), 0), 0);

    ASSERT_EQ(broadcasts_.size(), 2u);
    EXPECT_EQ(broadcasts_[1].code, CM_BROADCAST_CLOSE);
    // The close broadcast carries the position just behind the last command, not the start of the
    // buffer.
    EXPECT_EQ(broadcasts_[1].bufferStart, c.pBufferStart + 100);
    const kqg_emu_escape render = lastEscape();
    ASSERT_EQ(render.code, ICD_ESC_RENDER);
    EXPECT_EQ(render.status, 0u);
    EXPECT_EQ(get32(render.command, 8), device_.hSecondDevice);
    EXPECT_EQ(get32(render.command, 12), c.hContext);
    // The length goes to the kernel in bytes: 100 dwords times 4.
    EXPECT_EQ(get32(render.command, 16), 400u);
    EXPECT_EQ(get32(render.command, 20), 0u);
    EXPECT_EQ(get32(render.command, 24), 2u);
    EXPECT_EQ(get32(render.command, 28), 2u);
    EXPECT_EQ(get32(render.command, 32), 0u);

    const std::vector<uint32_t> words = submittedWords(0);
    // The end word is submitted as the 101st word but is not counted, so both the request and
    // header word 3 still say 100 dwords.
    ASSERT_EQ(words.size(), 101u);
    EXPECT_EQ(words[0], kHeader[0]);
    EXPECT_EQ(words[2], kHeader[2]);
    EXPECT_EQ(words[3], 100u << 4);
    EXPECT_EQ(words[4], 0x1000u);
    EXPECT_EQ(words[99], 0x1000u + 95);
    EXPECT_EQ(words[100], kEndWord);
    const std::vector<kqg_emu_allocation_entry> list = submittedAllocations(0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].handle, target.handle());
    EXPECT_EQ(list[1].flags, 1u);
    const std::vector<kqg_emu_patch_entry> patches = submittedPatches(0);
    ASSERT_EQ(patches.size(), 2u);
    // Patch locations are byte offsets from the start of the buffer, so command 10 sits at dword 4
    // + 10 = 14, or byte 56.
    EXPECT_EQ(patches[0].location, 14u * 4);
    EXPECT_EQ(patches[0].offset, 0x80u);
    EXPECT_EQ(patches[1].location, 99u * 4);
}

// Each field is first moved away from its reset value where the test can do so, then the flush has
// to bring it back.
TEST_F(FlushTest, TheContextIsResetForItsNextBuffer)
{
    __SvcGPUContextRec &c = context(0);
    emit(5);
    cmAddSplitPoint(service_.get(), 0);
    c.openCLOnly = 1;
    tables_[0].fullAddressUpdate = 0;
    cmFlush(service_.get(), 0);
    EXPECT_EQ(c.pWritePointer, c.pBufferStart);
    // An empty context does not offer its full capacity: 11 dwords, two allocation entries and one
    // patch entry stay held back. Other tests use the dword figure to tell that a context is
    // empty.
    EXPECT_EQ(c.freeDwords, c.bufferDwords - 11);
    EXPECT_EQ(c.freeAllocationEntries, c.allocationListCapacity - 2);
    EXPECT_EQ(c.freePatchEntries, c.patchListCapacity - 1);
    EXPECT_EQ(c.splitPoint, 0u);
    EXPECT_EQ(c.openCLOnly, 0u);
    EXPECT_EQ(c.opened, 0u);
    EXPECT_EQ(c.dwordsInReservation, 0u);
    EXPECT_EQ(tables_[0].fullAddressUpdate, 1u);
    // Four header dwords and five commands give 9, so the word is 0x90 with bit 1 added.
    EXPECT_EQ(submittedWords(0)[3], (9u << 4) | 2u) << "length 9 and the OpenCL-only bit";
}

// Each case overwrites header word 3 before the flush. One command makes 5 dwords, or 0x50 in the
// length field. With the flag disabled, bit 0 keeps the 1 written here; enabled, it takes
// contentBit, which clears it in the second case and sets it in the third. The stale 0xc in the
// third case must vanish under the length.
TEST_F(FlushTest, HeaderControlBitsFollowTheContext)
{
    struct Case {
        uint32_t enabled, contentBit, written, expected;
    };
    // Bits 22 to 31 stay as written; 2 to 21 hold the length; bit 0 only when enabled.
    for (const Case &k : {Case{0, 1, 0xffc00001, 0xffc00051}, Case{1, 0, 0xffc00001, 0xffc00050},
                          Case{1, 1, 0x0000000c, 0x00000051}}) {
        SCOPED_TRACE(k.written);
        service_->contentFlagEnable = k.enabled;
        emit(1);
        // Written after emit, because the header has to be in the buffer before it can be altered,
        // and before the flush that merges the length into it.
        context(0).pBufferStart[3] = k.written;
        context(0).contentBit = k.contentBit;
        cmFlush(service_.get(), 0);
        const size_t last = kqg_emu_submission_count() - 1;
        EXPECT_EQ(submittedWords(last)[3], k.expected);
    }
}

TEST_F(FlushTest, EmptyContextsSendNothing)
{
    EXPECT_EQ(cmFlush(service_.get(), 0), 0) << "reset contexts";
    // Recreating the contexts gives ones that resetAll has not touched, the other state in which a
    // flush must find nothing to send.
    svcDestroyContext(service_.get());
    ASSERT_EQ(svcCreateContext(service_.get()), 1);
    EXPECT_EQ(cmFlush(service_.get(), 0), 0) << "contexts never reset";
    for (const kqg_emu_escape &escape : kqgtest::escapesSince(0))
        EXPECT_NE(escape.code, ICD_ESC_RENDER);
    // An empty context is not closed either, so no listener hears of it.
    EXPECT_TRUE(broadcasts_.empty());
}

// The buffer still reaches the emulated kernel; the mark appears both in the render command and in
// the flags of the recorded submission.
TEST_F(FlushTest, WithoutHardwareTheSubmissionSaysSo)
{
    hwNULL = 1;
    emit(1);
    cmFlush(service_.get(), 0);
    EXPECT_EQ(get32(lastEscape().command, 32), CM_RENDER_NULL_HARDWARE);
    EXPECT_EQ(submissions().at(0).flags, 8u);
}

// What the send-fence callback was asked; it writes two words, the second the value.
struct SentFence {
    void *object;
    uint64_t value;
    uint32_t contentBit;
};
// Kept at namespace scope because the callback is a plain function and cannot reach the fixture.
std::vector<SentFence> sentFences;

// The write pointer must move past the words written, since the flush counts them into the
// buffer's length and closes behind them.
int sendTwoWordFence(__ServiceRec *, void *object, uint64_t value, uint32_t, uint32_t contentBit,
                     uint32_t **writePointer)
{
    sentFences.push_back({object, value, contentBit});
    (*writePointer)[0] = 0xf0;
    (*writePointer)[1] = static_cast<uint32_t>(value);
    *writePointer += 2;
    return 0;
}

TEST_F(FlushTest, AContextWithAFenceObjectFencesItsBufferBeforeClosingIt)
{
    int fenceObject = 0;
    service_->fenceObjects[1] = &fenceObject;
    service_->pfnSendFence = sendTwoWordFence;
    // The next fence value is one above the counter, so 6 leads to 7.
    service_->fenceCounters[1] = 6;
    // The selection is a bit mask: 2 selects context 1 alone.
    cmSetGPUSelection(service_.get(), 2);
    // The second pass runs without hardware and must send 7 again, which shows that the counter
    // did not advance.
    for (int nullHardware : {0, 1}) {
        hwNULL = nullHardware;
        emit(3);
        context(1).contentBit = 1;
        cmFlush(service_.get(), 0);
    }
    cmSetGPUSelection(service_.get(), 1);
    // Cleared ahead of the assertions: a failing ASSERT leaves the test at once, and the service
    // must not keep a pointer to a local variable.
    service_->fenceObjects[1] = nullptr;
    service_->pfnSendFence = nullptr;

    ASSERT_EQ(sentFences.size(), 2u);
    EXPECT_EQ(sentFences[0].object, &fenceObject) << "the object of identifier 0 x 32 + 1";
    EXPECT_EQ(sentFences[0].value, 7u);
    EXPECT_EQ(sentFences[0].contentBit, 1u);
    EXPECT_EQ(sentFences[1].value, 7u) << "no new fence value without hardware";
    const std::vector<uint32_t> words = submittedWords(0);
    // Header 4, commands 3 and fence 2 make the 9 dwords in the header; the uncounted end word
    // makes 10. The fence therefore starts at word 4 + 3 = 7.
    ASSERT_EQ(words.size(), 10u) << "header, three commands, the fence and the end word";
    EXPECT_EQ(words[3] >> 4, 9u);
    EXPECT_EQ(words[7], 0xf0u);
    EXPECT_EQ(words[8], 7u);
    EXPECT_EQ(words[9], kEndWord);
    EXPECT_EQ(broadcasts_.at(1).code, CM_BROADCAST_CLOSE);
    EXPECT_EQ(broadcasts_.at(1).bufferStart, context(1).pBufferStart + 9) << "closed behind it";
}

// Pairs the status the emulated kernel answers with the one cmFlush returns and the exact text
// printed. Only the out-of-memory case differs between the two: 0x80000002 comes back as
// 0xc0000017, while the others pass through unchanged.
struct RefusalCase {
    const char *name;
    uint32_t kernelStatus;
    uint32_t flushStatus;
    const char *messages;
};

class RefusedRenderTest : public FlushTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedRenderTest, IsReportedAndTheCommandsAreDropped)
{
    emit(4);
    kqg_emu_fail_escape(ICD_ESC_RENDER, GetParam().kernelStatus, 1);
    int status = 0;
    const std::string text = cmtest::printed([&] { status = cmFlush(service_.get(), 0); });
    EXPECT_EQ(static_cast<uint32_t>(status), GetParam().flushStatus);
    EXPECT_EQ(text, GetParam().messages);
    // The context is back at its reset level even though the kernel refused the buffer, so the
    // commands are lost rather than sent again.
    EXPECT_EQ(context(0).freeDwords, context(0).bufferDwords - 11);
    EXPECT_EQ(cmFlush(service_.get(), 0), 0) << "nothing is left to submit";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusedRenderTest,
    ::testing::Values(
        RefusalCase{"outOfMemory", 0x80000002, 0xc0000017,
                    "__svcRender(): escRet.hRet-0x80000002 failed because of Out_Of_Memory!\n"
                    "CM Render failed ! RetStatus = 0xc0000017\n"
                    "CM Render failed : out of memory !\n"},
        RefusalCase{"illegalInstruction", 0xc000001d, 0xc000001d,
                    "CM Render failed ! RetStatus = 0xc000001d\n"
                    "CM Render failed : illegal instruction !\n"},
        RefusalCase{"other", 0xc0000001, 0xc0000001,
                    "CM Render failed ! RetStatus = 0xc0000001\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A refused close leaves every context as it was and submits nothing, yet cmFlush still returns 0;
// the printed message is the only sign. Status starts at -1 so that the 0 is known to come from
// the call.
TEST_F(FlushTest, ARefusedCloseStopsTheFlush)
{
    cmSetGPUSelection(service_.get(), 3);
    emit(2);
    cmSetGPUSelection(service_.get(), 2);
    // Lowering the free count is enough to make the context look non-empty to the flush. As
    // nothing gets reset, the test has to add the dword back itself.
    context(1).freeDwords -= 1;  // context 1 holds commands as well
    refuseClose_ = true;
    int status = -1;
    const std::string text = cmtest::printed([&] { status = cmFlush(service_.get(), 0); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "CM close buffer failed !\n");
    EXPECT_EQ(kqg_emu_submission_count(), 0u);
    EXPECT_NE(context(0).freeDwords, context(0).bufferDwords - 11) << "nothing was reset";
    context(1).freeDwords += 1;
    refuseClose_ = false;
}

std::vector<std::string> hookCalls;

void preSubmit(__ServiceRec *, uint32_t contextIndex)
{
    hookCalls.push_back("pre " + std::to_string(contextIndex));
}
void postSubmit1(__ServiceRec *) { hookCalls.push_back("post1"); }
void postSubmit2(__ServiceRec *) { hookCalls.push_back("post2"); }

// The same hooks stay installed for both flushes, and only the device kind changes between them.
// The list fixes their order and shows that the first hook receives the context index, 1 for
// selection mask 2.
TEST_F(FlushTest, DeviceKindHooksRunOnlyForTheirKind)
{
    service_->pfnPreSubmitHook = preSubmit;
    service_->pfnPostSubmitHook1 = postSubmit1;
    service_->pfnPostSubmitHook2 = postSubmit2;
    cmSetGPUSelection(service_.get(), 2);
    emit(1);
    cmFlush(service_.get(), 0);
    EXPECT_TRUE(hookCalls.empty());
    device_.deviceKind = SVC_DEVICE_KIND_HOOKED;
    emit(1);
    cmFlush(service_.get(), 0);
    // Put back before the check, so that teardown runs with the usual kind.
    device_.deviceKind = SVC_DEVICE_KIND_VIDEO;
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"pre 1", "post1", "post2"}));
}

TEST_F(FlushTest, EngineFlushReportsWhetherTheRequestWentThrough)
{
    EXPECT_EQ(__svcFlushEngine(service_.get(), 1), 0);
    EXPECT_EQ(lastEscape().code, ICD_ESC_FLUSH_ENGINE);
    // Here the request itself fails with EIO, instead of the kernel answering with a bad status,
    // and the caller sees 0x80000008.
    kqg_emu_fail_request(0x17, EIO, 1);
    EXPECT_EQ(static_cast<uint32_t>(__svcFlushEngine(service_.get(), 1)), 0x80000008u);
}

TEST_F(FlushTest, FenceWaitNamesTheContextAndReportsARefusal)
{
    size_t sent = kqg_emu_escape_count();
    // A zero object counts as success without any request, which the unchanged escape count
    // proves.
    EXPECT_EQ(cmSetWaitObjectFence(service_.get(), 0, 1, 5), 0);
    EXPECT_EQ(kqg_emu_escape_count(), sent) << "no object, no wait";

    // An injected status of 0 makes the wait succeed, so nothing may be printed; the non-zero
    // status further down must print the message.
    kqg_emu_fail_escape(ICD_ESC_WAIT_SYNC_OBJECT, 0, 1);
    std::string text = cmtest::printed([&] { cmSetWaitObjectFence(service_.get(), 0x21, 1, 5); });
    EXPECT_EQ(text, "");
    const kqg_emu_escape wait = lastEscape();
    EXPECT_EQ(wait.code, ICD_ESC_WAIT_SYNC_OBJECT);
    EXPECT_EQ(get32(wait.command, 8), context(1).hContext);
    EXPECT_EQ(get32(wait.command, 24), 656u);

    kqg_emu_fail_escape(ICD_ESC_WAIT_SYNC_OBJECT, 0xc0000001, 1);
    text = cmtest::printed([&] { cmSetWaitObjectFence(service_.get(), 0x21, 1, 5); });
    EXPECT_EQ(text, "Wrong ICD_ESC_WAIT_SYNC_OBJECT!\n");
}

}  // namespace

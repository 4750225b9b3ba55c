// Submissions (escape 10): what the kernel checks of a buffer and its lists before the
// engines run it, and what it records of an accepted one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"

namespace {

using emu_test::Allocation;
using emu_test::EscapeCall;
using emu_test::get32;
using emu_test::patchEntry;
using emu_test::put32;

using emu_test::kInvalidParameter;
constexpr uint32_t kEndWord = 0x3242514b;  // "KQB2"

// A buffer of a context of engine 1 with six commands, one allocation and a patch of the
// last command.
class RenderTest : public emu_test::SubmissionTest {
protected:
    static constexpr uint32_t kCommands = 6;
    static constexpr uint32_t kLastCommand = (kHeaderDwords + kCommands - 1) * 4;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SubmissionTest::SetUp());
        useContext(1);
        ASSERT_EQ(create({&target_}), 0u);
        fill(commands_, {target_.handle()}, {patchEntry(1, 0, kLastCommand)});
    }

    void TearDown() override
    {
        EXPECT_EQ(destroy({target_.handle()}), 0u);
        SubmissionTest::TearDown();
    }

    // Submits the commands with the allocation list and the patches given; the status.
    uint32_t submitNaming(const std::vector<uint32_t> &handles,
                          const std::vector<kqg_emu_patch_entry> &patches)
    {
        return submit(commands_, handles, patches);
    }

    // Expects the submission refused as a violation whose text holds `reported`.
    void expectRefused(uint32_t status, const char *what, const char *reported)
    {
        EXPECT_EQ(status, kInvalidParameter) << what;
        EXPECT_NE(std::string(kqg_emu_last_violation()).find(reported), std::string::npos)
            << what << ": " << kqg_emu_last_violation();
    }

    Allocation target_{256};
    const std::vector<uint32_t> commands_ = {4, 5, 6, 7, 8, 9};
};

TEST_F(RenderTest, AnAcceptedSubmissionIsRecorded)
{
    EscapeCall escape = render(8);
    EXPECT_EQ(send(escape), 0u);
    ASSERT_EQ(kqg_emu_submission_count(), 1u);
    kqg_emu_submission submission{};
    ASSERT_EQ(kqg_emu_get_submission(0, &submission), 0);
    EXPECT_EQ(submission.context, context_);
    EXPECT_EQ(submission.engine, 1u);
    EXPECT_EQ(submission.bytes, 40u);
    EXPECT_EQ(submission.flags, 8u);
    EXPECT_EQ(submission.allocation_count, 2u);
    EXPECT_EQ(submission.patch_count, 1u);
    uint32_t words[16] = {};
    EXPECT_EQ(kqg_emu_get_submission_words(0, words, 16), 11u);
    EXPECT_EQ(words[10], kEndWord);
    kqg_emu_allocation_entry list[2] = {};
    EXPECT_EQ(kqg_emu_get_submission_allocations(0, list, 2), 2u);
    EXPECT_EQ(list[1].handle, target_.handle());
    kqg_emu_patch_entry patch{};
    EXPECT_EQ(kqg_emu_get_submission_patches(0, &patch, 1), 1u);
    EXPECT_EQ(patch.location, kLastCommand);
    EXPECT_EQ(kqg_emu_get_submission(1, &submission), -1);
    EXPECT_EQ(kqg_emu_copy_packet_count(), 0u) << "engine 1 has no copy engine";
}

// The command manager's freed-slot patches name entry 0, also behind the last command
// where an emitter's cursor stood at the end; the chip device's header patch sits at the
// buffer's first dword; end addresses lie beyond their allocation's size.
TEST_F(RenderTest, FreedSlotsHeaderPatchesAndEndAddressesAreAccepted)
{
    EXPECT_EQ(submitNaming({target_.handle()}, {patchEntry(0, 0, 16), patchEntry(1, 0, 0),
                                                patchEntry(1, 256 + 255, kLastCommand),
                                                patchEntry(0, 0, kLastCommand + 4)}),
              0u);
    EXPECT_EQ(kqg_emu_submission_count(), 1u);
}

TEST_F(RenderTest, ListedHandlesMustBeAllocationsOfTheSubmittingDevice)
{
    Allocation gone(64), foreign(64);
    ASSERT_EQ(create({&gone}), 0u);
    ASSERT_EQ(destroy({gone.handle()}), 0u);
    EscapeCall other(0);
    ASSERT_EQ(send(other), 0u);
    const uint32_t mine = second_;
    second_ = get32(other.result, 12);
    ASSERT_EQ(create({&foreign}), 0u);
    second_ = mine;
    struct Case {
        const char *what;
        uint32_t handle;
        const char *reported;
    };
    const Case cases[] = {
        {"a handle never issued", 0x12345, "was never issued"},
        {"a destroyed allocation", gone.handle(), "was destroyed"},
        {"another device's allocation", foreign.handle(), "belongs to another device"},
    };
    for (const Case &c : cases)
        expectRefused(submitNaming({target_.handle(), c.handle}, {patchEntry(2, 0, 16)}),
                      c.what, c.reported);
    EXPECT_EQ(kqg_emu_submission_count(), 0u);
    expectViolations(std::size(cases));
    second_ = get32(other.result, 12);
    EXPECT_EQ(destroy({foreign.handle()}), 0u);
    second_ = mine;
}

// The kernel keeps the storage a discarding lock renamed away, for the buffers that
// still name the old handle, until the allocation itself goes.
TEST_F(RenderTest, ARenamedHandleStaysNameableUntilItsAllocationIsDestroyed)
{
    Allocation renamedAway(64);
    ASSERT_EQ(create({&renamedAway}), 0u);
    kqg_emu_rename_on_discard(1);
    uint32_t renamed = 0;
    ASSERT_EQ(lock(renamedAway.handle(), 0x80, &renamed), 0u);
    ASSERT_NE(renamed, renamedAway.handle());
    ASSERT_EQ(unlock({renamed}), 0u);
    const std::vector<kqg_emu_patch_entry> both = {patchEntry(1, 0, 16), patchEntry(2, 0, 20)};

    EXPECT_EQ(submitNaming({renamedAway.handle(), renamed}, both), 0u);
    ASSERT_EQ(destroy({renamed}), 0u);
    expectRefused(submitNaming({renamedAway.handle()}, {patchEntry(1, 0, 16)}),
                  "the old handle after the destruction", "was destroyed");
    expectViolations(1);
}

// A handle an open gave is the opening device's to name, and stays nameable when the
// creator's handle is gone.
TEST_F(RenderTest, AnOpenedHandleIsTheOpenersAndOutlivesTheCreators)
{
    EscapeCall other(0);
    ASSERT_EQ(send(other), 0u);
    const uint32_t mine = second_;
    Allocation shared(64);
    uint32_t resource = 0;
    second_ = get32(other.result, 12);
    ASSERT_EQ(create({&shared}, 0, true, &resource), 0u);
    second_ = mine;
    emu_test::OpenResource open(second_, resource);
    ASSERT_EQ(send(open.escape), 0u);
    ASSERT_NE(open.handle(), shared.handle());

    EXPECT_EQ(submitNaming({open.handle()}, {patchEntry(1, 0, 16)}), 0u);
    expectRefused(submitNaming({shared.handle()}, {patchEntry(1, 0, 16)}), "the creator's handle",
                  "belongs to another device");
    second_ = get32(other.result, 12);
    ASSERT_EQ(destroy({}, resource), 0u);
    second_ = mine;
    EXPECT_EQ(submitNaming({open.handle()}, {patchEntry(1, 0, 16)}), 0u)
        << "the creator's handle is gone, the memory stays";
    EXPECT_EQ(kqg_emu_submission_count(), 2u);
    EXPECT_EQ(destroy({open.handle()}), 0u);
    expectViolations(1);
}

TEST_F(RenderTest, ThePrimarySurfaceMayBeNamed)
{
    EscapeCall primary(13);
    put32(primary.command, 8, first_);
    ASSERT_EQ(send(primary), 0u);
    emu_test::OpenResource open(second_, get32(primary.result, 16));
    ASSERT_EQ(send(open.escape), 0u);
    EXPECT_EQ(submitNaming({open.handle()}, {patchEntry(1, 0, 16)}), 0u);
}

// A submission broken in its buffer or lists, or in one word of its command.
struct BrokenCase {
    const char *name;
    void (*breakIt)(uint32_t *buffer, kqg_emu_patch_entry *patches);
    size_t commandOffset;  // without breakIt: the command word set to commandWord
    uint32_t commandWord;
    const char *text;  // part of the violation's description
};

class BrokenRenderTest : public RenderTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenRenderTest, IsRefusedAsAViolation)
{
    const BrokenCase &broken = GetParam();
    EscapeCall escape = render();
    if (broken.breakIt)
        broken.breakIt(buffer_, patches_);
    else
        put32(escape.command, broken.commandOffset, broken.commandWord);
    expectViolations(1);
    EXPECT_NE(send(escape), 0u);
    EXPECT_EQ(kqg_emu_submission_count(), 0u);
    EXPECT_NE(std::string(kqg_emu_last_violation()).find(broken.text), std::string::npos)
        << kqg_emu_last_violation();
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, BrokenRenderTest,
    ::testing::Values(
        BrokenCase{"wrongLength", [](uint32_t *b, kqg_emu_patch_entry *) { b[3] = 9 << 4; }, 0, 0,
                   "header length"},
        BrokenCase{"missingEndWord", [](uint32_t *b, kqg_emu_patch_entry *) { b[10] = 0; }, 0,
                   0, "end word"},
        BrokenCase{"patchAtTheEndWord",
                   [](uint32_t *, kqg_emu_patch_entry *p) { p[0].location = 40; }, 0, 0,
                   "outside"},
        BrokenCase{"patchBetweenDwords",
                   [](uint32_t *, kqg_emu_patch_entry *p) { p[0].location = 18; }, 0, 0,
                   "outside"},
        BrokenCase{"patchOfAnUnusedEntry",
                   [](uint32_t *, kqg_emu_patch_entry *p) { p[0].allocation_index = 2; }, 0, 0,
                   "names allocation entry"},
        // Entry 2 was never written: its handle is 0.
        BrokenCase{"entryWithoutHandle", nullptr, 24, 3, "no handle"},
        BrokenCase{"unalignedBytes", nullptr, 16, 38, "bytes"},
        BrokenCase{"countBeyondList", nullptr, 28, 0x100000, "list counts"},
        BrokenCase{"noAllocationEntry", nullptr, 24, 0, "list counts"},
        BrokenCase{"otherFlags", nullptr, 32, 1, "flags"},
        BrokenCase{"unknownContext", nullptr, 12, 0x7777, "unknown context"},
        BrokenCase{"otherDevice", nullptr, 8, 1, "unknown context"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

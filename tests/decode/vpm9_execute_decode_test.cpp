// Shader dispatches on the 3D engine as the kernel receives them: each stream is decoded
// from the recorded submission and compared with words the test computes from the
// record by the engine's register layout.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "decode/vpm9_execute_decode.h"
#include "device/vpm9_memman.h"
#include "platform/cm_icd_common.h"
#include "support/device/video_surface_fixture.h"

namespace decodetest {
namespace {

using kqgtest::findBurst;
using kqgtest::findCommand;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

// Builds a decode record over allocations made in the fixture, hands it to vpmi9_ExecuteDecode_exc
// and reads the submission back as decoded commands. The fixture owns the allocations,
// fullRecord() points a record at them, run() dispatches it, and the tests look up bursts by
// register. Expected words come from the record's fields and from the kernelWord and size of the
// allocations, so SetUp must have created these first. Later cases drop parts of the record or
// make the dispatch fail.
constexpr uint32_t kDefaultEngine = 0;
constexpr uint32_t kInvalidParameter = 0x80000003, kNoSpace = 0x80000008;
constexpr uint32_t kSurfaceId = 75;

// Program, two auxiliary allocations, 17 buffers of distinct sizes (some beyond 4 KB, so
// the size field keeps 12 bits) and three pictures to invalidate.
constexpr uint32_t kBuffers = 17, kPictures = 3;

class ExecuteDecodeTest : public devtest::VideoSurfaceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VideoSurfaceTest::SetUp());
        // A skip in the base class returns here like a success, so it has to be tested separately;
        // made_ is then still false and TearDown leaves the manager alone.
        if (IsSkipped())
            return;
        ASSERT_EQ(memMan_.Create(server(), VPM9_USAGE_H264, 64, 32, 2), 0u);
        // Set before the allocations are made: if one of them fails, SetUp ends early and TearDown
        // still has to destroy the manager.
        made_ = true;
        ASSERT_EQ(memMan_.CreateAllocation(&program_, 0x30000, MM_POOL_LOCAL), 0u);
        ASSERT_EQ(memMan_.CreateAllocation(&aux_[0], 512, MM_POOL_LOCAL), 0u);
        ASSERT_EQ(memMan_.CreateAllocation(&aux_[1], 768, MM_POOL_LOCAL), 0u);
        // The modulo term lifts two buffers in three above 4 KB: buffer 3 asks for 1024 bytes,
        // buffer 4 for 1280 + 4096 = 5376 and buffer 5 for 1536 + 8192 = 9728.
        for (uint32_t l = 0; l < kBuffers; ++l)
            ASSERT_EQ(memMan_.CreateAllocation(&buffers_[l], 256 * (l + 1) + 0x1000 * (l % 3),
                                               MM_POOL_LOCAL),
                      0u);
        for (MM_ALLOCATION_EXC &p : pictures_)
            ASSERT_EQ(memMan_.CreateAllocation(&p, 0x6000, MM_POOL_LOCAL), 0u);
        // Pushes out commands queued so far, because the full dispatch test expects the wait to be
        // the first command of its submission.
        ASSERT_EQ(device()->Flush(), 0);
        first_ = kqg_emu_submission_count();
    }

    void TearDown() override
    {
        if (made_) {
            for (MM_ALLOCATION_EXC *a : all())
                memMan_.DestroyAllocation(a);
            memMan_.Destroy();
        }
        VideoSurfaceTest::TearDown();
    }

    std::vector<MM_ALLOCATION_EXC *> all()
    {
        std::vector<MM_ALLOCATION_EXC *> list = {&program_, &aux_[0], &aux_[1]};
        for (MM_ALLOCATION_EXC &b : buffers_)
            list.push_back(&b);
        for (MM_ALLOCATION_EXC &p : pictures_)
            list.push_back(&p);
        return list;
    }

    // A record with every part in use: a wait, a fence, both auxiliary allocations, the
    // buffers, invalidations with a null entry among them, three trailing words.
    std::unique_ptr<VPM9_EXECUTEDECODE_EXC> fullRecord()
    {
        // make_unique value-initialises the record, so parts not set below stay zero: the tests
        // count on invalidateAllocs[1] being null and on stage entries 1 to 6 being 0.
        auto a = std::make_unique<VPM9_EXECUTEDECODE_EXC>();
        a->threadWidth = 64;
        a->threadHeight = 0x800 + 5;  // 11 bits are sent
        a->programMode = 0x85;
        a->tailWords[0] = 0x101;
        a->tailWords[1] = 0x102;
        a->tailWords[2] = 0x103;
        a->tailCount = 3;
        a->groupX = 32;
        // Wider than its field, like groupZ: the expected word at 0x3410 holds 0x805 & 0x7FF = 5
        // and 0x81 & 0x7F = 1, while the product at 0x340C is formed from the full values.
        a->groupY = 0x805;
        a->groupZ = 0x81;
        a->programAlloc = &program_;
        // Counts steps of 0x10000 bytes: 2 must appear as byte offset 0x20000 at register 0x3414,
        // which still lies inside the 0x30000 bytes of the program.
        a->programOffset = 2;
        a->auxAlloc0 = &aux_[0];
        a->auxAlloc1 = &aux_[1];
        for (uint32_t l = 0; l < kBuffers; ++l)
            a->bufferAllocs[l] = &buffers_[l];
        a->invalidateAllocs[0] = &pictures_[0];
        a->invalidateAllocs[2] = &pictures_[1];
        a->invalidateAllocs[3] = &pictures_[2];
        a->invalidateCount = 3;  // the third picture lies beyond the count
        // Bit 15 of 0x8123 has to be dropped, which leaves 0x123; the third field is sent shifted
        // left by 8, so 0x123456 becomes 0x12345600.
        a->stageEntries[0] = {0x8123, 0x10, 0x123456};
        a->stageEntries[7] = {5, 0x7FFF, 1};
        a->waitValue = 5;
        a->fenceValue = 9;
        a->programFlag = 3;
        return a;
    }

    // Dispatches the record and returns the submission it caused. The count must grow by exactly
    // one, which is what makes the last index the right one.
    kqgtest::RecordedSubmission run(VPM9_EXECUTEDECODE_EXC &record)
    {
        const size_t before = kqg_emu_submission_count();
        EXPECT_EQ(vpmi9_ExecuteDecode_exc(server(), &memMan_, &record), 0u);
        EXPECT_EQ(kqg_emu_submission_count(), before + 1);
        return kqgtest::recordedSubmission(kqg_emu_submission_count() - 1);
    }

    VPM9_MemMan_exc memMan_{};
    bool made_ = false;
    MM_ALLOCATION_EXC program_{}, aux_[2]{}, buffers_[kBuffers]{}, pictures_[kPictures]{};
};

// Packs two 15-bit values, y in bits 0 to 14 and x in bits 15 to 29, and drops what is wider:
// (0x8123, 0x10) gives 0x918010 and (5, 0x7FFF) gives 0x2FFFF.
uint32_t stageWord(uint32_t x, uint32_t y)
{
    return (y & 0x7FFF) | (x & 0x7FFF) << 15;
}

// The words behind the dispatch word, or an empty list without one.
std::vector<uint32_t> tailAfterDispatch(const kqgtest::RecordedSubmission &s,
                                        const std::vector<VideoCommand> &commands, uint32_t announced,
                                        size_t count)
{
    for (const VideoCommand &c : commands) {
        // The dispatch word carries the announced count from bit 1 up: 3 gives 0xE0000006 and 36
        // gives 0xE0000048. The words are then copied from the raw stream, because count can
        // exceed what was announced.
        if (c.kind == VideoCommandKind::Other && c.words[0] == (0xE0000000u | announced << 1))
            return std::vector<uint32_t>(s.words.begin() + c.at + 1, s.words.begin() + c.at + 1 + count);
    }
    return {};
}

// One dispatch with every part: the engine state, the program, auxiliary and buffer
// addresses with their relocations, the invalidations in order, the size table and
// mask, the trailing words and the fences.
TEST_F(ExecuteDecodeTest, AFullDispatchReachesTheEngineAsTheRecordSays)
{
    auto a = fullRecord();
    const kqgtest::RecordedSubmission s = run(*a);
    EXPECT_EQ(s.header.engine, kDefaultEngine);
    const auto commands = kqgtest::decodeVideoStream(s);

    const VideoCommand *wait = findCommand(commands, VideoCommandKind::FenceWait);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->value, 5u);
    EXPECT_EQ(wait->mode, 3u);
    EXPECT_EQ(wait->slot, 16u + 2) << "the producer fence";
    EXPECT_EQ(wait->at, commands.front().at) << "the wait comes first";

    // Bursts compared by value alone, found by their register. 0x2428 takes two dwords for each of
    // eight stages, so just entries 0 and 7 are nonzero. In 0x340C the product 32 * 0x805 * 0x81 =
    // 0x8150A0 is shifted to 0x8150A, of which the mask 0xFE keeps 0x0A.
    const struct {
        uint32_t reg;
        std::vector<uint32_t> values;
    } state[] = {
        {0x34A0, {0x38000000}},
        {0x3400, {0x5u << 20 | 1}},
        {0x3490, {0x0B6DB6D0}},
        {0x1C04, std::vector<uint32_t>(8, 0x0027043Eu | 1u << 15)},
        {0x2428, {stageWord(0x8123, 0x10), 0x123456u << 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                  stageWord(5, 0x7FFF), 1u << 8}},
        {0x1C6C, {stageWord(0x123, 0x10)}},
        {0x1C8C, {1}},
        {0x3410, {32u << 21 | 5u << 10 | 1u << 3}},
        {0x340C, {(((32u * 0x805 * 0x81) >> 4) & 0xFE) | 5u << 8 | 16u << 19}},
        {0x3408, {16u << 13 | 0xB00}},
        {0x3800, {0}}, {0x3C00, {0}}, {0x0C00, {0}}, {0x4000, {0}}, {0x4400, {0}}, {0x4800, {0}},
        {0x1C38, {0}},
        {0x1C4C, std::vector<uint32_t>(8, 0x3C000000)},
        {0x1008, {0xF8000003}},
    };
    for (const auto &expected : state) {
        SCOPED_TRACE(testing::Message() << std::hex << expected.reg);
        const VideoCommand *burst = findBurst(commands, expected.reg);
        ASSERT_NE(burst, nullptr);
        EXPECT_EQ(burst->values, expected.values);
    }

    // Addresses: the register, the allocation and its byte offset, each relocated.
    std::vector<std::pair<uint32_t, const MM_ALLOCATION_EXC *>> addresses = {
        {0x3414, &program_}, {0x3498, &aux_[0]}, {0x3494, &aux_[1]}};
    for (uint32_t l = 0; l < kBuffers; ++l)
        addresses.push_back({0x341C + 4 * l, &buffers_[l]});
    for (const auto &[reg, alloc] : addresses) {
        SCOPED_TRACE(testing::Message() << std::hex << reg);
        const uint32_t offset = reg == 0x3414 ? 0x20000 : 0;
        const VideoCommand *burst = findBurst(commands, reg);
        ASSERT_NE(burst, nullptr);
        EXPECT_EQ(burst->values, std::vector<uint32_t>{alloc->kernelWord + offset});
        const kqgtest::StreamPatch *patch = burst->patchAt(1);
        ASSERT_NE(patch, nullptr);
        EXPECT_EQ(patch->driverId, kSurfaceId);
        EXPECT_EQ(patch->handle, devtest::kernelHandle(*alloc));
        EXPECT_EQ(patch->offset, offset);
    }

    // Invalidations: L1 of the program, then L2 of program, aux 0, aux 1, the pictures
    // within the count that are set, and each buffer before its address.
    const VideoCommand *l1 = findCommand(commands, VideoCommandKind::L1Invalidate);
    ASSERT_NE(l1, nullptr);
    // The start is in 256-byte units and is the base of the allocation; the program offset of
    // 0x20000 is left out.
    EXPECT_EQ(l1->values[0], program_.kernelWord >> 8);
    std::vector<const MM_ALLOCATION_EXC *> invalidated = {&program_, &aux_[0], &aux_[1],
                                                          &pictures_[0], &pictures_[1]};
    for (const MM_ALLOCATION_EXC &b : buffers_)
        invalidated.push_back(&b);
    // Compared by index below, so the order of the list is part of the check: program, two
    // auxiliary allocations, two pictures and 17 buffers make 22.
    const auto l2 = kqgtest::commandsOf(commands, VideoCommandKind::L2Invalidate);
    ASSERT_EQ(l2.size(), invalidated.size());
    for (size_t i = 0; i < l2.size(); ++i) {
        // The range runs from the start in 256-byte units to an end rounded up: a kernelWord of
        // 0x1000 with size 0x180 would give 0x10 and 0x12.
        const MM_ALLOCATION_EXC &alloc = *invalidated[i];
        EXPECT_EQ(l2[i].values[0], alloc.kernelWord >> 8) << i;
        EXPECT_EQ(l2[i].values[1], (alloc.kernelWord + alloc.size + 255) >> 8) << i;
    }
    EXPECT_LT(findBurst(commands, 0x3494)->at, l2[2].at) << "aux 1's address, then its invalidation";
    EXPECT_LT(l2[5 + 16].at, findBurst(commands, 0x341C + 4 * 16)->at);

    // The size table: (size - 1) & 0xFFF of buffer l in the low or high half of dword l / 2.
    std::vector<uint32_t> table(8, 0);
    // Stops at 16 although 17 buffers are bound: the table has eight dwords, so buffer 16 has no
    // size field, but it still has its bit in the mask 0x1FFFF. With sizes kept as requested,
    // buffers 4 and 5 give 0x4FF and 0x5FF, and dword 2 becomes 0x05FF04FF.
    for (uint32_t l = 0; l < 16; ++l)
        table[l / 2] |= (static_cast<uint32_t>(buffers_[l].size - 1) & 0xFFF) << (l % 2 ? 16 : 0);
    ASSERT_NE(findBurst(commands, 0x346C), nullptr);
    ASSERT_NE(findBurst(commands, 0x347C), nullptr);
    EXPECT_EQ(findBurst(commands, 0x346C)->values, std::vector<uint32_t>(table.begin(), table.begin() + 4));
    EXPECT_EQ(findBurst(commands, 0x347C)->values, std::vector<uint32_t>(table.begin() + 4, table.end()));
    ASSERT_NE(findBurst(commands, 0x348C), nullptr);
    EXPECT_EQ(findBurst(commands, 0x348C)->values, std::vector<uint32_t>{0x1FFFF});

    EXPECT_EQ(tailAfterDispatch(s, commands, 3, 3), (std::vector<uint32_t>{0x101, 0x102, 0x103}));
    const VideoCommand *fence = findCommand(commands, VideoCommandKind::FenceWrite);
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(fence->engine, 4u);
    EXPECT_EQ(fence->value, 9u);
    EXPECT_EQ(fence->at, commands.back().at) << "the fence ends the dispatch";
    EXPECT_EQ(server()->content.contentByte & DUZ2_CONTENT_KIND1, 0) << "the content kind is back";
}

// Parts that the record leaves out are not sent; the trailing words are announced modulo
// 64 and all appended; a null buffer after the first is not bound.
TEST_F(ExecuteDecodeTest, WhatTheRecordLeavesOutIsNotSent)
{
    const struct {
        const char *name;
        void (*change)(VPM9_EXECUTEDECODE_EXC &, MM_ALLOCATION_EXC *buffers);
    } cases[] = {
        {"no buffers", [](VPM9_EXECUTEDECODE_EXC &a, MM_ALLOCATION_EXC *) {
             for (MM_ALLOCATION_EXC *&b : a.bufferAllocs)
                 b = nullptr;
         }},
        {"70 trailing words", [](VPM9_EXECUTEDECODE_EXC &a, MM_ALLOCATION_EXC *) {
             a.tailCount = 70;
             for (uint32_t i = 0; i < 70; ++i)
                 a.tailWords[i] = 0x200 + i;
         }},
        {"no wait, no fence", [](VPM9_EXECUTEDECODE_EXC &a, MM_ALLOCATION_EXC *) {
             a.waitValue = 0;
             a.fenceValue = 0;
         }},
        {"buffer 5 null", [](VPM9_EXECUTEDECODE_EXC &a, MM_ALLOCATION_EXC *) {
             a.bufferAllocs[5] = nullptr;
         }},
        {"no auxiliary allocations", [](VPM9_EXECUTEDECODE_EXC &a, MM_ALLOCATION_EXC *) {
             a.auxAlloc0 = a.auxAlloc1 = nullptr;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = fullRecord();
        c.change(*a, buffers_);
        const kqgtest::RecordedSubmission s = run(*a);
        const auto commands = kqgtest::decodeVideoStream(s);
        const auto l2 = kqgtest::commandsOf(commands, VideoCommandKind::L2Invalidate);
        // The name selects the checks, and the final else takes the remaining case, that of the
        // auxiliary allocations. A new case needs a branch of its own or it would be held to those
        // counts.
        const std::string name = c.name;
        if (name == "no buffers") {
            for (uint32_t reg = 0x341C; reg <= 0x348C; reg += 4)
                EXPECT_EQ(findBurst(commands, reg), nullptr) << std::hex << reg;
            EXPECT_EQ(l2.size(), 5u) << "program, aux and pictures only";
        } else if (name == "70 trailing words") {
            std::vector<uint32_t> words(70);
            for (uint32_t i = 0; i < 70; ++i)
                words[i] = 0x200 + i;
            EXPECT_EQ(tailAfterDispatch(s, commands, 6, 70), words);
            const VideoCommand *fence = findCommand(commands, VideoCommandKind::FenceWrite);
            ASSERT_NE(fence, nullptr);
            EXPECT_EQ(s.words[fence->at - 1], 0x200u + 69) << "the fence follows the last word";
        } else if (name == "no wait, no fence") {
            EXPECT_EQ(findCommand(commands, VideoCommandKind::FenceWait), nullptr);
            EXPECT_EQ(findCommand(commands, VideoCommandKind::FenceWrite), nullptr);
            EXPECT_EQ(findCommand(commands, VideoCommandKind::SyncFence), nullptr);
        } else if (name == "buffer 5 null") {
            EXPECT_EQ(findBurst(commands, 0x341C + 4 * 5), nullptr);
            ASSERT_NE(findBurst(commands, 0x341C + 4 * 6), nullptr);
            ASSERT_NE(findBurst(commands, 0x346C), nullptr);
            // Buffer 5 owns the high half of dword 2 and buffer 4 the low half, so the gap must
            // clear one without disturbing the other. The mask loses bit 5 and becomes 0x1FFDF.
            EXPECT_EQ(findBurst(commands, 0x346C)->values[2] & 0xFFFF0000u, 0u) << "size field 0";
            EXPECT_EQ(findBurst(commands, 0x346C)->values[2] & 0xFFFu,
                      static_cast<uint32_t>(buffers_[4].size - 1) & 0xFFF);
            EXPECT_EQ(findBurst(commands, 0x348C)->values, std::vector<uint32_t>{0x1FFFF & ~(1u << 5)});
            EXPECT_EQ(l2.size(), 5u + 16);
        } else {
            EXPECT_EQ(findBurst(commands, 0x3498), nullptr);
            EXPECT_EQ(findBurst(commands, 0x3494), nullptr);
            EXPECT_EQ(l2.size(), 3u + 17);
        }
    }
}

// More trailing words than the record holds, a missing program, and command space that
// is refused end the dispatch before anything reaches the command buffer; the next
// dispatch is whole and carries no relocation of the refused one.
TEST_F(ExecuteDecodeTest, RefusalsWriteNothing)
{
    const size_t before = kqg_emu_submission_count();
    auto a = fullRecord();
    a->tailCount = 101;
    EXPECT_EQ(vpmi9_ExecuteDecode_exc(server(), &memMan_, a.get()), kInvalidParameter);
    a->tailCount = 3;
    a->programAlloc = nullptr;
    EXPECT_EQ(vpmi9_ExecuteDecode_exc(server(), &memMan_, a.get()), kInvalidParameter);
    a->programAlloc = &program_;

    // With selection 0 the dispatch gets no temporary space; the old selection is put back at
    // once, because the later steps need that space.
    const uint32_t selection = cmGetGPUSelection(service());
    cmSetGPUSelection(service(), 0);
    EXPECT_EQ(vpmi9_ExecuteDecode_exc(server(), &memMan_, a.get()), kNoSpace) << "no temporary space";
    cmSetGPUSelection(service(), selection);

    // A buffer that, even empty, holds less than the dispatch: both sizes shrink alike.
    __SvcGPUContextRec &context = service()->gpuContexts[0];
    // Leaves a buffer of 64 dwords. The free count must exceed the amount taken away, and this is
    // asserted before the change so that a failure leaves the context as it was.
    const uint32_t shrink = context.bufferDwords - 64;
    ASSERT_GT(context.freeDwords, shrink);
    context.bufferDwords -= shrink;
    context.freeDwords -= shrink;
    EXPECT_EQ(vpmi9_ExecuteDecode_exc(server(), &memMan_, a.get()), kNoSpace) << "no real space";
    context.bufferDwords += shrink;
    context.freeDwords += shrink;
    // Sends whatever a refused dispatch might have left in the buffer, so that the loop can see
    // it: the program address at 0x3414 marks a dispatch.
    EXPECT_EQ(device()->Flush(), 0);
    for (size_t i = before; i < kqg_emu_submission_count(); ++i) {
        const auto commands = kqgtest::decodeVideoStream(kqgtest::recordedSubmission(i));
        EXPECT_EQ(findBurst(commands, 0x3414), nullptr) << "submission " << i;
    }

    a->tailCount = 100;  // all the record holds, announced as 36
    const kqgtest::RecordedSubmission s = run(*a);
    const auto commands = kqgtest::decodeVideoStream(s);
    EXPECT_EQ(tailAfterDispatch(s, commands, 36, 100).size(), 100u);
    const VideoCommand *wait = findCommand(commands, VideoCommandKind::FenceWait);
    ASSERT_NE(wait, nullptr);
    // Relocation locations are byte offsets, hence the division by 4 to compare them with word
    // positions. One count takes the relocations attached to decoded commands, the other those in
    // the submission's list, both from the wait onwards; a leftover there would make the second
    // exceed the expected 3 + 17 = 20.
    size_t onCommands = 0, inDispatch = 0;
    for (const VideoCommand &c : commands)
        onCommands += c.at >= wait->at ? c.patches.size() : 0;
    for (const kqg_emu_patch_entry &p : s.patches)
        inDispatch += p.location / 4 >= wait->at ? 1 : 0;
    EXPECT_EQ(onCommands, 3u + kBuffers);
    EXPECT_EQ(inDispatch, onCommands) << "every relocation of the dispatch lies on its commands";
}

}  // namespace
}  // namespace decodetest

// The domain-shader emit removal on hand-assembled programs: renumbering of the kept
// outputs, removed emits turned into moves or dropped (the words and branches behind them
// moving up), and the end mark moving to the last kept emit.
#include "compiler/driver/domain_recompile_patches.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/support/eu_word_builder.h"
#include "compiler/support/recompile_fixture.h"
#include "compiler/support/token_builder.h"

namespace {

using kqgtest::RecompileTest;
using kqgtest::Word;

using namespace kqgtest::eu;
using kqgtest::kDs50;

// A one-channel emit of the register to the output slot, its source in the file.
uint64_t emit(uint32_t reg, uint32_t slot, uint32_t file = 0) {
    return Word(kEmit).src0(reg, file).set(12, 21, 0).set(12, 12, 1).set(16, 16, 1).set(22, 26, slot);
}

// The MOV of a register onto itself.
uint64_t selfMove(uint32_t reg) { return 0x003000a600000000ull | uint64_t{reg} << 40 | reg; }

struct RemovalCase {
    const char* name;
    uint32_t removed;
    uint32_t slot1File;
    std::vector<uint64_t> expected;
    uint32_t usedAfter;
};

class DomainRecompileTest : public RecompileTest {};

TEST_F(DomainRecompileTest, RemovedOutputsLeaveTheProgramAndTheKeptOnesCloseUp) {
    const RemovalCase cases[] = {
        {"output 2 of 0-4", 1u << 2, 0,
         {emit(10, 0), emit(11, 1), selfMove(12), emit(13, 2), emit(14, 3) | kEnd, kEndWord}, 0x1B},
        {"the last output, whose end mark moves", 1u << 4, 0,
         {emit(10, 0), emit(11, 1), emit(12, 2), emit(13, 3) | kEnd, selfMove(14), kEndWord}, 0x0F},
        {"an output read from a special register is dropped", 1u << 1, 2,
         {emit(10, 0), emit(12, 1), emit(13, 2), emit(14, 3) | kEnd, kEndWord}, 0x1D},
        {"every output: the end mark stays, writing nothing", 0x1F, 0,
         {selfMove(10), selfMove(11), selfMove(12), selfMove(13), (emit(14, 4) | kEnd) & ~(1ull << 16), kEndWord},
         0},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        setProgram(kDs50, {emit(10, 0), emit(11, 1, c.slot1File), emit(12, 2), emit(13, 3), emit(14, 4) | kEnd,
                           Word(kJump).imm32(0)});
        base_->vsOutputMap = INPUT_MAPPING_EXC{};
        for (uint32_t slot = 0; slot < 5; ++slot) {
            base_->vsOutputMap.usedSlotMask |= 1u << slot;
            base_->vsOutputMap.entries[slot][0].laneFlags = SCM_IO_USED;
        }
        choosePatches(0x1, 6);
        scmGetPatchInfo_exc(info())->domainRemovalMask = c.removed;
        ASSERT_EQ(recompile(), 0);
        EXPECT_EQ(result(), c.expected);
        EXPECT_EQ(target_->vsOutputMap.usedSlotMask, c.usedAfter);
        releaseTargetCode();
    }
}

TEST_F(DomainRecompileTest, ABranchOverADroppedEmitMovesWithTheWords) {
    setProgram(kDs50, {Word(kB).displacement(3), emit(10, 0, 2), emit(11, 1), emit(12, 2) | kEnd,
                       Word(kJump).imm32(0)});
    addBranch(0, 3);
    for (uint32_t slot = 0; slot < 3; ++slot) {
        base_->vsOutputMap.usedSlotMask |= 1u << slot;
        base_->vsOutputMap.entries[slot][0].laneFlags = SCM_IO_USED;
    }
    choosePatches(0x1, 5);
    scmGetPatchInfo_exc(info())->domainRemovalMask = 0x1;
    ASSERT_EQ(recompile(), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{Word(kB).displacement(2), emit(11, 0), emit(12, 1) | kEnd, kEndWord}));
}

}  // namespace

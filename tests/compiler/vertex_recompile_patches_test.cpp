// The vertex-shader entries of the recompile patch table on hand-assembled programs: which
// output patches a bound geometry shader's inputs select, and what the output patches
// that add no code leave in the program and the record.
#include "compiler/driver/vertex_recompile_patches.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compiler/support/eu_word_builder.h"
#include "compiler/support/recompile_fixture.h"
#include "compiler/support/token_builder.h"

namespace {

using kqgtest::RecompileTest;
using kqgtest::Word;

using namespace kqgtest::eu;
using kqgtest::kVs40;
using kqgtest::kGs40;

class VertexRecompileTest : public RecompileTest {
protected:
    // A geometry shader reading `inputs` bound behind a shader model 4 vertex shader
    // writing `outputs`.
    SCM_NEED_RECOMPILE_EXC needWithGeometryInputs(uint32_t outputs, uint32_t inputs) {
        setProgram(kVs40, {Word(kFmov).dst(4).src0(0), Word(kJump).imm32(0)});
        context_.contextKind = 0;
        base_->vsOutputMap.usedSlotMask = outputs;
        gs_->shaderVersion = kGs40;
        gs_->inputMap.usedSlotMask = inputs;
        arg_.stages[SCM_RECOMPILE_GS].info = gs_.get();
        return scmNeedRecompile_exc(&arg_, info());
    }

    std::unique_ptr<SCM_SHADER_INFO_EXC> gs_ = std::make_unique<SCM_SHADER_INFO_EXC>();
};

struct OutputSelectionCase {
    const char* name;
    uint32_t outputs;
    uint32_t inputs;
    uint32_t mask;  // the output bits: 1 removal, 2 addition, 4 packing
};

TEST_F(VertexRecompileTest, TheGeometryShadersInputsSelectTheOutputPatches) {
    const OutputSelectionCase cases[] = {
        {"outputs equal the inputs", 0x7, 0x7, 0},
        {"an output nobody reads", 0xF, 0x7, 0x2},
        {"an input nobody writes", 0x3, 0x7, 0x4},
        {"inputs with a gap", 0x5, 0x5, 0x10},
    };
    for (const OutputSelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SCM_NEED_RECOMPILE_EXC need = needWithGeometryInputs(c.outputs, c.inputs);
        EXPECT_EQ(need.patchMask & 0x16, c.mask);
        EXPECT_EQ(need.needed, c.mask != 0 ? 1u : 0u);
        EXPECT_EQ(vsKey_.nextStageInputs, c.inputs);
    }
}

TEST_F(VertexRecompileTest, TheOutputPatchesWithoutCodeKeepTheProgramAndOnlyAdditionMarksTheRecord) {
    const struct {
        const char* name;
        uint32_t mask;
        uint8_t flagsAfter;
    } cases[] = {
        {"constant moves (never selected)", 0x1, SCM_COMPILE_VS_PATCHABLE},
        {"emit addition", 0x4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t move = Word(kFmov).dst(4).src0(0);
        setProgram(kVs40, {move, Word(kJump).imm32(0)});
        info()->compileFlags = SCM_COMPILE_VS_PATCHABLE;
        choosePatches(c.mask, 2 + 129);
        ASSERT_EQ(recompile(), 0);
        EXPECT_EQ(result(), (std::vector<uint64_t>{move, kEndWord}));
        EXPECT_EQ(info()->compileFlags, c.flagsAfter);
        releaseTargetCode();
        info()->instance = base_.get();
    }
}

// An emit of `channels` channels from the register to the output slot.
uint64_t emit(uint32_t reg, uint32_t slot, uint32_t channels) {
    return Word(kEmit).src0(reg).set(12, 21, 0).set(12, 15, (1u << channels) - 1).set(16, 16, 1).set(22, 26, slot)
        .repeat(channels);
}

void useChannels(INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t channels) {
    pMap->usedSlotMask |= 1u << slot;
    for (uint32_t c = 0; c < channels; ++c) {
        pMap->entries[slot][c].laneFlags |= SCM_IO_USED;
    }
}

TEST_F(VertexRecompileTest, PackingNumbersTheWrittenOutputsByTheirPlaceAmongTheNextStagesInputs) {
    // Slot 2 is written by two emits of two channels; bit 27 of the second survives.
    const uint64_t second = emit(9, 2, 2) | 1ull << 27;
    setProgram(kVs40, {emit(8, 5, 1), emit(4, 2, 2), second, emit(6, 7, 4), Word(kJump).imm32(0)});
    useChannels(&base_->vsOutputMap, 2, 4);
    useChannels(&base_->vsOutputMap, 5, 1);
    useChannels(&base_->vsOutputMap, 7, 4);  // the next stage does not read it
    gs_->inputMap.usedSlotMask = 1u << 0 | 1u << 2 | 1u << 5;
    arg_.stages[SCM_RECOMPILE_GS].info = gs_.get();
    choosePatches(0x10, 5 + 129);
    ASSERT_EQ(recompile(), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{emit(8, 2, 1), emit(4, 1, 2), emit(9, 1, 2) | 1ull << 27,
                                               emit(6, 7, 4), kEndWord}));
}

TEST_F(VertexRecompileTest, PackingFollowsThePixelShaderWithoutAGeometryShader) {
    setProgram(kVs40, {emit(4, 3, 4), Word(kJump).imm32(0)});
    useChannels(&base_->vsOutputMap, 3, 4);
    gs_->inputMap.usedSlotMask = 1u << 1 | 1u << 3;
    arg_.stages[SCM_RECOMPILE_PS].info = gs_.get();
    choosePatches(0x10, 2 + 129);
    ASSERT_EQ(recompile(), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{emit(4, 1, 4), kEndWord}));
}


// A move of the register onto itself over `channels` channels.
uint64_t selfMove(uint32_t reg, uint32_t channels) { return Word(kFmov).dst(reg).src0(reg).repeat(channels); }

struct RemovalCase {
    const char* name;
    std::vector<uint64_t> program;  // the end JUMP follows
    std::vector<uint64_t> expected;
    uint32_t tempCount;  // after the patch; the shader's own is 8, the capture register 8
};

TEST_F(VertexRecompileTest, RemovalTakesTheUnreadOutputsOutAndEndsTheVertexAtTheLastKeptEmit) {
    // Slot 1 is removed; slots 0 and 2 are kept, slot 2 becomes slot 1.
    const uint64_t bundled = Word(kFmov).dst(5).src0(4) | kGroupMarks;
    const RemovalCase cases[] = {
        {"a register emit becomes a move onto itself", {emit(4, 0, 4), emit(8, 1, 3), emit(6, 2, 4) | kEnd},
         {emit(4, 0, 4), selfMove(8, 3), emit(6, 1, 4) | kEnd}, 8},
        {"the end mark moves to the last kept emit", {emit(4, 0, 4), emit(6, 2, 2), emit(8, 1, 4) | kEnd},
         {emit(4, 0, 4), emit(6, 1, 2) | kEnd, selfMove(8, 4)}, 8},
        {"a constant emit is dropped and its group closed", {bundled, Word(kEmit).src0(3, 1).set(12, 21, 0)
                                                                          .set(12, 12, 1).set(16, 16, 1).set(22, 26, 1),
                                                              emit(6, 2, 4) | kEnd},
         {Word(kFmov).dst(5).src0(4), emit(6, 1, 4) | kEnd}, 8},
        {"a forwarded value is captured in the emit's place", {emit(32, 1, 2) | uint64_t{2} << 8, emit(6, 2, 4) | kEnd},
         {Word(kFmov).dst(8).src0(32, 2).repeat(2), emit(6, 1, 4) | kEnd}, 12},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> program = c.program;
        program.push_back(Word(kJump).imm32(0));
        setProgram(kVs40, program);
        info()->compileFlags = SCM_COMPILE_VS_PATCHABLE;
        info()->tempRegCount = 8;
        base_->vsOutputMap = INPUT_MAPPING_EXC{};
        for (uint32_t slot : {0u, 1u, 2u}) {
            useChannels(&base_->vsOutputMap, slot, 4);
        }
        choosePatches(0x2, static_cast<uint32_t>(program.size()) + 129);
        scmGetPatchInfo_exc(info())->outputsToRemove = 1u << 1;
        ASSERT_EQ(recompile(), 0);
        std::vector<uint64_t> expected = c.expected;
        expected.push_back(kEndWord);
        EXPECT_EQ(result(), expected);
        EXPECT_EQ(info()->compileFlags, 0);
        EXPECT_EQ(target_->vsOutputMap.usedSlotMask, 0x5u);
        EXPECT_EQ(target_->vsOutputMap.entries[1][0].laneFlags & SCM_IO_USED, 0u);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, c.tempCount);
        releaseTargetCode();
        info()->instance = base_.get();
    }
}

// ILD of the attribute into the register, and the edge flag's emit of its channel 0.
uint64_t load(uint32_t reg, uint32_t attribute, uint32_t channels) {
    return 0x0044000001000000ull | attribute | uint64_t{reg} << 40 | uint64_t{channels - 1} << 60;
}
uint64_t edgeFlagEmit(uint32_t reg, uint32_t slot) { return 0x03e2f00000010000ull | 1u << 12 | slot << 22 | reg; }


struct GlEdgeFlagCase {
    const char* name;
    uint32_t target;
    uint32_t prefetch;
    std::vector<uint64_t> program;  // the end JUMP follows
    std::vector<uint64_t> expected;
    uint32_t tempCount;
    uint32_t vsFlagWord;
};

TEST_F(VertexRecompileTest, TheGlEdgeFlagIsANewInputEmittedToTheFirstFreeOutput) {
    // Input slots 0 and 1 are used: the attribute is 2, its register b = 8. Output slot
    // 1's channel 0 is free.
    const uint64_t move = Word(kFmov).dst(9).src0(4);
    const GlEdgeFlagCase cases[] = {
        {"target 17 loads the attribute into R0", 17, 0, {move}, {load(0, 2, 1), edgeFlagEmit(0, 1), move}, 12, 0},
        {"with prefetch the load ends the run of loads", 17, 1,
         {load(0, 0, 4) | kRun, load(4, 1, 4) | kRun | kRunEnd, move},
         {load(0, 0, 4) | kRun, load(4, 1, 4) | kRun, load(8, 2, 4) | kRun | kRunEnd, edgeFlagEmit(8, 1), move}, 12,
         1u << 25},
        {"other targets: the registers from b move up", 0, 0, {move},
         {edgeFlagEmit(8, 1), Word(kFmov).dst(13).src0(4)}, 16, 0},
    };
    for (const GlEdgeFlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> program = c.program;
        program.push_back(Word(kJump).imm32(0));
        setProgram(kVs40, program);
        context_.targetId = c.target;
        context_.drControl = c.prefetch;
        info()->inputMap = INPUT_MAPPING_EXC{};
        useChannels(&info()->inputMap, 0, 4);
        useChannels(&info()->inputMap, 1, 4);
        info()->inputMap.locationCount = 8;
        info()->tempRegCount = 12;
        base_->vsOutputMap = INPUT_MAPPING_EXC{};
        base_->vsFlagWord = 0;
        useChannels(&base_->vsOutputMap, 0, 4);
        base_->vsOutputMap.entries[1][1].laneFlags = SCM_IO_USED;
        choosePatches(0x8, static_cast<uint32_t>(program.size()) + 2);
        ASSERT_EQ(recompile(), 0);
        std::vector<uint64_t> expected = c.expected;
        expected.push_back(kEndWord);
        EXPECT_EQ(result(), expected);
        const IO_USAGE_RECORD_EXC& input = info()->inputMap.usageRecords[15];
        EXPECT_EQ(input.present, 1u);
        EXPECT_EQ(input.slot, 2u);
        EXPECT_EQ(info()->inputMap.locationCount, 9u);
        const IO_MAP_ENTRY_EXC& out = target_->vsOutputMap.entries[1][0];
        EXPECT_EQ(out.usage, 15u);
        EXPECT_EQ(out.slotPosition, 4u);
        EXPECT_EQ(target_->vsOutputMap.usageRecords[15].slot, 1u);
        EXPECT_EQ(target_->inputRegCount, 1u);
        EXPECT_EQ(target_->vsFlagWord, c.vsFlagWord);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, c.tempCount);
        releaseTargetCode();
        info()->instance = base_.get();
    }
}

struct EdgeFlagCase {
    const char* name;
    uint32_t inputLocations;  // b: the vertex identifier's register
    uint32_t tempRegs;
    uint32_t movedSource;     // the shader's register 4 after the patch (9 stays above the range)
    uint32_t tempCount;
};

TEST_F(VertexRecompileTest, TheEdgeFlagIsTheVertexIdentifierEmittedToTheFirstFreeOutput) {
    const EdgeFlagCase cases[] = {
        {"below the temporaries: they move up", 2, 8, 8, 12},
        {"above the temporaries", 5, 2, 4, 7},
    };
    for (const EdgeFlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        setProgram(kVs40, {Word(kFmov).dst(9).src0(4), Word(kJump).imm32(0)});
        info()->inputMap = INPUT_MAPPING_EXC{};
        useChannels(&info()->inputMap, 0, 4);
        useChannels(&info()->inputMap, 1, 1);
        info()->inputMap.locationCount = c.inputLocations;
        info()->tempRegCount = c.tempRegs;
        base_->vsOutputMap = INPUT_MAPPING_EXC{};
        useChannels(&base_->vsOutputMap, 0, 4);
        base_->vsOutputMap.entries[1][1].laneFlags = SCM_IO_USED;  // channel 0 of slot 1 is free
        choosePatches(0x100, 2 + 131);
        ASSERT_EQ(recompile(), 0);
        const uint64_t load = 0x0044000401000000ull | uint64_t{c.inputLocations} << 40;
        const uint64_t flag = 0x03e2f00000010000ull | 1u << 12 | 1u << 22 | c.inputLocations;
        EXPECT_EQ(result(), (std::vector<uint64_t>{load, flag, Word(kFmov).dst(9).src0(c.movedSource), kEndWord}));
        EXPECT_EQ(info()->inputMap.usageRecords[SCM_USAGE_VERTEX_ID].present, 1u);
        EXPECT_EQ(info()->inputMap.usageRecords[SCM_USAGE_VERTEX_ID].slot, 2u);
        EXPECT_EQ(info()->inputMap.locationCount, c.inputLocations + 1);
        const IO_MAP_ENTRY_EXC& out = target_->vsOutputMap.entries[1][0];
        EXPECT_EQ(out.usage, 15u);
        EXPECT_EQ(out.slotPosition, 4u);
        EXPECT_EQ(target_->vsOutputMap.usageRecords[15].slot, 1u);
        EXPECT_EQ(target_->inputRegCount, 1u);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, c.tempCount);
        releaseTargetCode();
    }
}

}  // namespace

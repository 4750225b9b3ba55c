// The vertex-shader entries of the recompile patch table on hand-assembled programs: which
// output patches a bound geometry shader's inputs select, and what the output patches
// that add no code leave in the program and the record.
#include "compiler/driver/vertex_recompile_patches.h"
#include "compiler/driver/geometry_recompile_patches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/support/eu_word_builder.h"
#include "compiler/support/recompile_fixture.h"
#include "compiler/support/token_builder.h"

namespace vertex_recompile_patches_test {

namespace {

using kqgtest::RecompileTest;
using kqgtest::Word;

using namespace kqgtest::eu;
using kqgtest::kVs40;
using kqgtest::kGs40;

// The tests fill the base instance and the shader record, force a patch mask with choosePatches or
// let scmNeedRecompile_exc choose one, then recompile and compare the words of result() and the
// maps of target_.
class VertexRecompileTest : public RecompileTest {
protected:
    // A geometry shader reading `inputs` bound behind a shader model 4 vertex shader
    // writing `outputs`.
    SCM_NEED_RECOMPILE_EXC needWithGeometryInputs(uint32_t outputs, uint32_t inputs) {
        setProgram(kVs40, {Word(kFmov).dst(4).src0(0), Word(kJump).imm32(0)});
        // Device kind 0 is the D3D case; the clip plane test uses 0x40000 for the GL kind, where
        // other outputs matter.
        context_.contextKind = 0;
        base_->vsOutputMap.usedSlotMask = outputs;
        gs_->shaderVersion = kGs40;
        gs_->inputMap.usedSlotMask = inputs;
        // The argument holds a plain pointer, so the geometry shader's record is a member of the
        // fixture and outlives the call.
        arg_.stages[SCM_RECOMPILE_GS].info = gs_.get();
        return scmNeedRecompile_exc(&arg_, info());
    }

    // make_unique zeroes the record, so slots a test does not name count as unread. The packing
    // test also puts this record in the pixel shader's place.
    std::unique_ptr<SCM_SHADER_INFO_EXC> gs_ = std::make_unique<SCM_SHADER_INFO_EXC>();
};

struct OutputSelectionCase {
    const char* name;
    uint32_t outputs;
    uint32_t inputs;
    uint32_t mask;  // the output bits: 1 removal, 2 addition, 4 packing
};

// The two slot masks alone decide. Outputs 0xF against inputs 0x7 leave slot 3 unread, which
// selects removal; outputs 0x3 leave input 2 unwritten, which selects addition; inputs 0x5 have a
// gap at slot 1, so slot 2 must be renumbered and packing is selected.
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
        // 0x16 keeps bits 1, 2 and 4 and ignores other patches. The next check is stricter: with
        // equal masks nothing at all may be selected, or needed would be 1.
        EXPECT_EQ(need.patchMask & 0x16, c.mask);
        EXPECT_EQ(need.needed, c.mask != 0 ? 1u : 0u);
        // The key records the next stage's inputs in each case, also when no patch is needed.
        EXPECT_EQ(vsKey_.nextStageInputs, c.inputs);
    }
}

// A patch that adds no code must still copy the program unchanged. The record tells the two apart:
// emit addition clears SCM_COMPILE_VS_PATCHABLE, constant moves leave it set.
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
        // The second argument is the size estimate in words, here the program's two plus an
        // allowance; it has to cover what the patch writes.
        choosePatches(c.mask, 2 + 129);
        ASSERT_EQ(recompile(), 0);
        EXPECT_EQ(result(), (std::vector<uint64_t>{move, kEndWord}));
        EXPECT_EQ(info()->compileFlags, c.flagsAfter);
        releaseTargetCode();
        // Goes back to the base instance, so the next case patches the original program and not
        // the result of this one.
        info()->instance = base_.get();
    }
}

// An emit of `channels` channels from the register to the output slot.
uint64_t emit(uint32_t reg, uint32_t slot, uint32_t channels) {
    // Bits 12-21 are cleared first because the channel mask (12-15) and bit 16 lie inside them;
    // clearing later would wipe both. emit(4, 2, 2) takes R4 and R5 to channels 0 and 1 of slot 2,
    // with mask 0x3 and a repeat of two.
    return Word(kEmit).src0(reg).set(12, 21, 0).set(12, 15, (1u << channels) - 1).set(16, 16, 1).set(22, 26, slot)
        .repeat(channels);
}

// Adds to what the map already holds, so calls for several slots accumulate; a test that loops has
// to reset the map first. Channels are taken from 0 upwards.
void useChannels(INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t channels) {
    pMap->usedSlotMask |= 1u << slot;
    for (uint32_t c = 0; c < channels; ++c) {
        pMap->entries[slot][c].laneFlags |= SCM_IO_USED;
    }
}

TEST_F(VertexRecompileTest, PackingNumbersTheWrittenOutputsByTheirPlaceAmongTheNextStagesInputs) {
    // Slot 2 is written by two emits of two channels; bit 27 of the second survives.
    const uint64_t second = emit(9, 2, 2) | 1ull << 27;
    // The emits are deliberately out of slot order, and one slot is split over two words: the new
    // number must come from the slot in each word and not from its position in the program.
    setProgram(kVs40, {emit(8, 5, 1), emit(4, 2, 2), second, emit(6, 7, 4), Word(kJump).imm32(0)});
    useChannels(&base_->vsOutputMap, 2, 4);
    useChannels(&base_->vsOutputMap, 5, 1);
    useChannels(&base_->vsOutputMap, 7, 4);  // the next stage does not read it
    // The next stage reads slots 0, 2 and 5, so slot 2 is its second input and becomes 1, and slot
    // 5 becomes 2. Slot 0 counts although this shader does not write it. Slot 7 is not read and
    // keeps its number.
    gs_->inputMap.usedSlotMask = 1u << 0 | 1u << 2 | 1u << 5;
    arg_.stages[SCM_RECOMPILE_GS].info = gs_.get();
    choosePatches(0x10, 5 + 129);
    ASSERT_EQ(recompile(), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{emit(8, 2, 1), emit(4, 1, 2), emit(9, 1, 2) | 1ull << 27,
                                               emit(6, 7, 4), kEndWord}));
}

TEST_F(VertexRecompileTest, PackingFollowsThePixelShaderWithoutAGeometryShader) {
    // With inputs 1 and 3, slot 3 is the second input and becomes slot 1.
    setProgram(kVs40, {emit(4, 3, 4), Word(kJump).imm32(0)});
    useChannels(&base_->vsOutputMap, 3, 4);
    gs_->inputMap.usedSlotMask = 1u << 1 | 1u << 3;
    // Only the pixel shader's entry is filled here, so the packing has to take its input mask from
    // there.
    arg_.stages[SCM_RECOMPILE_PS].info = gs_.get();
    choosePatches(0x10, 2 + 129);
    ASSERT_EQ(recompile(), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{emit(4, 1, 4), kEndWord}));
}

// A move of the register onto itself over `channels` channels.
uint64_t selfMove(uint32_t reg, uint32_t channels) { return Word(kFmov).dst(reg).src0(reg).repeat(channels); }

// One removal of slot 1. The program and the expected words leave out the closing jump, which the
// test appends to both.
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
        // The map is rebuilt for each case, because useChannels only adds bits and never takes
        // them away.
        base_->vsOutputMap = INPUT_MAPPING_EXC{};
        for (uint32_t slot : {0u, 1u, 2u}) {
            useChannels(&base_->vsOutputMap, slot, 4);
        }
        choosePatches(0x2, static_cast<uint32_t>(program.size()) + 129);
        // The mask is forced here without asking scmNeedRecompile_exc, so the test itself names
        // slot 1 as the output to remove.
        scmGetPatchInfo_exc(info())->outputsToRemove = 1u << 1;
        ASSERT_EQ(recompile(), 0);
        std::vector<uint64_t> expected = c.expected;
        expected.push_back(kEndWord);
        EXPECT_EQ(result(), expected);
        // A removal leaves the record no longer patchable, whichever way the emit was replaced.
        EXPECT_EQ(info()->compileFlags, 0);
        // The map keeps the shader's own slot numbers: bits 0 and 2 stay set although the code now
        // emits slot 2 as slot 1.
        EXPECT_EQ(target_->vsOutputMap.usedSlotMask, 0x5u);
        EXPECT_EQ(target_->vsOutputMap.entries[1][0].laneFlags & SCM_IO_USED, 0u);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, c.tempCount);
        releaseTargetCode();
        info()->instance = base_.get();
    }
}

// ILD of the attribute into the register, and the edge flag's emit of its channel 0.
uint64_t load(uint32_t reg, uint32_t attribute, uint32_t channels) {
    // The attribute sits in the low bits, the register from bit 40 on and the channel count less
    // one from bit 60, so a load of four channels stores 3.
    return 0x0044000001000000ull | attribute | uint64_t{reg} << 40 | uint64_t{channels - 1} << 60;
}
// An emit of a single channel: bit 12 is the mask for channel 0, the slot starts at bit 22 and the
// register is in the low bits.
uint64_t edgeFlagEmit(uint32_t reg, uint32_t slot) { return 0x03e2f00000010000ull | 1u << 12 | slot << 22 | reg; }

// target and prefetch go into targetId and drControl. vsFlagWord is expected to change only in the
// prefetch case, where it gets bit 25.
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
    // Three ways to reach the attribute. Target 17 without prefetch loads it into R0 and emits it
    // before the program uses that register. With prefetch the new load must join the leading run,
    // so the run-end mark moves from the last old load to it. Elsewhere the value is already in
    // register 8, and the shader's registers from 8 up make room by moving four: 9 becomes 13
    // while 4 stays.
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
        // Channel 1 of slot 1 is taken but channel 0 is not, so the search must look at the
        // channel flags and may settle in a partly used slot.
        base_->vsOutputMap.entries[1][1].laneFlags = SCM_IO_USED;
        // Leaves room for exactly two added words, the load and the emit, which is the most this
        // patch writes.
        choosePatches(0x8, static_cast<uint32_t>(program.size()) + 2);
        ASSERT_EQ(recompile(), 0);
        std::vector<uint64_t> expected = c.expected;
        expected.push_back(kEndWord);
        EXPECT_EQ(result(), expected);
        const IO_USAGE_RECORD_EXC& input = info()->inputMap.usageRecords[15];
        EXPECT_EQ(input.present, 1u);
        EXPECT_EQ(input.slot, 2u);
        // The edge flag takes one location, so the count goes from 8 to 9.
        EXPECT_EQ(info()->inputMap.locationCount, 9u);
        const IO_MAP_ENTRY_EXC& out = target_->vsOutputMap.entries[1][0];
        EXPECT_EQ(out.usage, 15u);
        // The position counts channels over all slots: slot 1, channel 0 is 4 × 1 + 0.
        EXPECT_EQ(out.slotPosition, 4u);
        EXPECT_EQ(target_->vsOutputMap.usageRecords[15].slot, 1u);
        EXPECT_EQ(target_->inputRegCount, 1u);
        EXPECT_EQ(target_->vsFlagWord, c.vsFlagWord);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, c.tempCount);
        releaseTargetCode();
        info()->instance = base_.get();
    }
}

// The range that moves runs from b to the last temporary. With b = 2 and 8 temporaries it is 2 to
// 7: register 4 becomes 8 and 9 stays. With b = 5 and 2 temporaries it is empty, and register 4
// keeps its number.
struct EdgeFlagCase {
    const char* name;
    uint32_t inputLocations;  // b: the vertex identifier's register
    uint32_t tempRegs;
    uint32_t movedSource;     // the shader's register 4 after the patch (9 stays above the range)
    uint32_t tempCount;
};

// Unlike the GL edge flag, the value is not an attribute of its own but the vertex identifier,
// which the patch adds as an input and emits with usage 15.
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
        // The word differs from an attribute load() by bit 34; the primitive identifier's load in
        // the geometry tests has the same bit.
        const uint64_t load = 0x0044000401000000ull | uint64_t{c.inputLocations} << 40;
        const uint64_t flag = 0x03e2f00000010000ull | 1u << 12 | 1u << 22 | c.inputLocations;
        EXPECT_EQ(result(), (std::vector<uint64_t>{load, flag, Word(kFmov).dst(9).src0(c.movedSource), kEndWord}));
        EXPECT_EQ(info()->inputMap.usageRecords[SCM_USAGE_VERTEX_ID].present, 1u);
        // Input slots 0 and 1 are in use, so the identifier takes slot 2, while its register
        // follows from the location count.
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

namespace {

using kqgtest::EuEvaluator;

// The user clip planes: plane j's four factors in the constant that the CLD address word
// 0x413001 + 2j names (group 19, register 1 + 2j), its offset in register 2 + 2j.
constexpr uint32_t kClipConstants = 16384 * 19;
// Small binary fractions, so that products and sums come out exact and the distances can be
// compared bit by bit. Each plane has its own factors, so a mixed-up plane shows.
constexpr float kPlaneFactors[6][4] = {{1, 0, 0, 0},  {0, 2, 0, 0},    {1, 1, 1, 1},
                                       {0.5f, -1, 0, 2}, {-1, 0, 0.25f, 0}, {0, 0, -2, 1}};
constexpr float kPlaneOffsets[6] = {0.5f, -1, 3, 0, 8, -0.25f};

// Comparing bits allows no tolerance and also tells -0 from 0.
uint32_t floatBits(float f) { return std::bit_cast<uint32_t>(f); }

// The distance of the point to plane j as the clip code defines it.
float planeDistance(const float (&point)[4], uint32_t plane) {
    // For the position (1, 2, -3, 0.5), plane 0 gives 1 + 0.5 = 1.5 and plane 2 gives 1 + 2 - 3 +
    // 0.5 + 3 = 3.5.
    float sum = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        sum += point[c] * kPlaneFactors[plane][c];
    }
    return sum + kPlaneOffsets[plane];
}

// An emit of the channels from `first` on.
uint64_t emitFrom(uint32_t reg, uint32_t slot, uint32_t first, uint32_t channels) {
    // The register goes with the first emitted channel, not with channel 0: emitFrom(6, 0, 2, 2)
    // sends R6 to z and R7 to w with mask 0xC.
    return Word(kEmit).src0(reg).set(12, 21, 0).set(12, 15, ((1u << channels) - 1) << first).set(16, 16, 1)
        .set(22, 26, slot).repeat(channels);
}

// Marks the channels used and gives them their usage; the patches find the position or the clip
// distances by this usage, not by a fixed slot.
void useOutput(INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t usage, uint32_t channels) {
    useChannels(pMap, slot, channels);
    for (uint32_t c = 0; c < channels; ++c) {
        pMap->entries[slot][c].usage = usage;
    }
}

// slotWord packs up to two clip registers, each as 0x8000 with the slot number: 0x80038002 is slot
// 2 first and slot 3 second. channelMask has one bit per distance, the shader's own included.
struct ClipPlaneCase {
    const char* name;
    uint32_t contextKind;
    uint32_t target;
    uint8_t planes;
    uint32_t ownClipChannels;  // clip distances the shader writes itself in slot 3
    std::vector<std::pair<uint32_t, uint32_t>> outputs;  // (slot, channel) per enabled plane
    uint32_t slotWord;
    uint32_t channelMask;
};

// Runs the patched program and compares its outputs with planeDistance, since the generated code
// differs between targets; only marks and map entries are checked on the words themselves.
TEST_F(VertexRecompileTest, UserClipPlanesEmitThePositionsDistanceToEachEnabledPlane) {
    // The position (slot 0) in R4-R7 through a move from R8, emitted x, y then z, w; slot 1
    // from R12; slot 4 from R20, ending the vertex. On the GL device kind slot 4 is output
    // 33, which the distances are then measured from.
    const float position[4] = {1, 2, -3, 0.5f};
    const float output33[4] = {-2, 4, 0.5f, 1};
    const ClipPlaneCase cases[] = {
        {"two planes share the first free slot", 0, 17, 0x05, 0, {{2, 0}, {2, 1}}, 0x8002, 0x3},
        {"distances 4 and above take the second clip register", 0, 0, 0x3F, 0,
         {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}}, 0x80038002, 0x3F},
        {"the shader's own clip slot is filled first", 0, 17, 0x30, 1, {{3, 1}, {3, 2}}, 0x8003, 0x7},
        {"GL measures output 33 and the end mark moves behind the distances", 0x40000, 17, 0x02, 0, {{2, 0}},
         0x8002, 0x1},
    };
    for (const ClipPlaneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool gl = c.contextKind == 0x40000;
        // The position is copied from R8 by the program itself, so distances computed before that
        // move would use stale registers. It is also emitted in two halves, so the patch has to
        // wait until all four channels are out.
        setProgram(kVs40, {Word(kFmov).dst(4).src0(8).repeat(4), emit(12, 1, 4), emitFrom(4, 0, 0, 2),
                           emitFrom(6, 0, 2, 2), emit(20, 4, 4) | kEnd, Word(kJump).imm32(0)});
        context_.contextKind = c.contextKind;
        context_.targetId = c.target;
        info()->compileFlags = SCM_COMPILE_VS_PATCHABLE;
        info()->tempRegCount = 24;
        base_->vsOutputMap = INPUT_MAPPING_EXC{};
        base_->clipWord = 0;
        useOutput(&base_->vsOutputMap, 0, SCM_USAGE_POSITION, 4);
        useOutput(&base_->vsOutputMap, 1, SCM_USAGE_TEXCOORD, 4);
        useOutput(&base_->vsOutputMap, 4, gl ? SCM_USAGE_OUTPUT_33 : SCM_USAGE_TEXCOORD, 4);
        // The shader's own distance occupies channel 0 of slot 3. New distances must go on from
        // channel 1 there and leave the free slot 2 alone.
        if (c.ownClipChannels != 0) {
            useOutput(&base_->vsOutputMap, 3, 20, c.ownClipChannels);
            base_->vsOutputMap.usageRecords[20] = {1, 0x8003, 0, (1u << c.ownClipChannels) - 1};
        }
        // The six low bits choose the planes; bit 6 is set along with them.
        vsKey_.clipFlags = static_cast<uint8_t>(0x40 | c.planes);
        choosePatches(0x80, 6 + 129);
        ASSERT_EQ(recompile(), 0);

        EuEvaluator run(resultProgram());
        for (uint32_t i = 0; i < 4; ++i) {
            run.setRegister(8 + i, floatBits(position[i]));
            run.setRegister(12 + i, 0);
            run.setRegister(20 + i, floatBits(output33[i]));
        }
        for (uint32_t j = 0; j < 6; ++j) {
            for (uint32_t k = 0; k < 4; ++k) {
                // Plane j's factors start at constant register 1 + 2j and its offset lies in the
                // first channel of the next one: plane 2 uses registers 5 and 6.
                run.setConstant(kClipConstants + 4 * (1 + 2 * j) + k, floatBits(kPlaneFactors[j][k]));
            }
            run.setConstant(kClipConstants + 4 * (2 + 2 * j), floatBits(kPlaneOffsets[j]));
        }
        const kqgtest::EuRunResult end = run.run();
        ASSERT_EQ(end.end, kqgtest::EuRunEnd::Finished) << end.detail();
        uint32_t i = 0;
        for (uint32_t plane = 0; plane < 6; ++plane) {
            if (!(c.planes & (1u << plane))) {
                continue;
            }
            // Outputs are numbered by enabled plane, not by plane: with planes 0 and 2 enabled,
            // plane 2 is the second and lands in channel 1. The counter moves on here, so later
            // checks use i - 1.
            const auto [slot, channel] = c.outputs[i++];
            const float expected = planeDistance(gl ? output33 : position, plane);
            EXPECT_EQ(run.outputs().at({kqgtest::EuOutputKind::Slot, 4 * slot + channel}), floatBits(expected))
                << "plane " << plane;
            const IO_MAP_ENTRY_EXC& entry = target_->vsOutputMap.entries[slot][channel];
            EXPECT_EQ(entry.laneFlags & 0x93u, 0x93u);
            EXPECT_EQ(entry.usage, 20u);
            EXPECT_EQ(entry.usageIndex, i - 1);
            EXPECT_EQ(entry.slotPosition, 4 * slot + channel);
            EXPECT_NE(target_->vsOutputMap.usedSlotMask & (1u << slot), 0u);
        }
        // The position's last channel must still arrive, so the distances are added beside the
        // original emits and do not replace them.
        EXPECT_EQ(run.outputs().at({kqgtest::EuOutputKind::Slot, 3}), floatBits(position[3]));
        const IO_USAGE_RECORD_EXC& record = target_->vsOutputMap.usageRecords[20];
        EXPECT_EQ(record.present, 1u);
        EXPECT_EQ(record.slot, c.slotWord);
        EXPECT_EQ(record.mask, c.channelMask);

        // Only the last emit of the program ends the vertex.
        std::vector<uint64_t> emits;
        for (uint64_t word : result()) {
            // Bits 50-54 hold 0x18 in an emit, which finds the original and the added emits alike.
            if ((word >> 50 & 0x1F) == 0x18) {
                emits.push_back(word);
            }
        }
        for (size_t k = 0; k < emits.size(); ++k) {
            EXPECT_EQ((emits[k] & kEnd) != 0, k + 1 == emits.size()) << "emit " << k;
        }
        // The offset's add is paired with its emit except on target 17.
        const std::vector<uint64_t> code = result();
        // Counted from the end: end word, then the shader's closing emit, then the distance's
        // emit, then the add. On the GL kind the distances come behind the closing emit, so the
        // add is one word nearer the end.
        const uint64_t lastAdd = code[code.size() - (gl ? 3 : 4)];
        EXPECT_EQ(lastAdd >> 62 & 1, c.target == 17 ? 0u : 1u);
        EXPECT_EQ(info()->compileFlags, 0);
        EXPECT_EQ(target_->clipWord, 1u);
        // The patch takes eight registers above the shader's 24.
        EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, 32u);
        releaseTargetCode();
        info()->instance = base_.get();
    }
}

TEST_F(VertexRecompileTest, UserClipPlanesAreRefusedWhenThePositionIsNeverWhollyEmitted) {
    // Channel w is declared in the map but no emit writes it, so there is no place in the program
    // where the whole position is known.
    setProgram(kVs40, {emitFrom(4, 0, 0, 3) | kEnd, Word(kJump).imm32(0)});
    base_->vsOutputMap = INPUT_MAPPING_EXC{};
    useOutput(&base_->vsOutputMap, 0, SCM_USAGE_POSITION, 4);
    info()->compileFlags = SCM_COMPILE_VS_PATCHABLE;
    vsKey_.clipFlags = 0x41;
    choosePatches(0x80, 2 + 129);
    EXPECT_EQ(recompile(), SCM_STATUS_PATCH_FAILED);
    // A refusal must leave no half-written program behind on the target instance.
    EXPECT_EQ(target_->code, nullptr);
    EXPECT_EQ(info()->compileFlags, SCM_COMPILE_VS_PATCHABLE) << "the record is left as it was";
}

}  // namespace

namespace {

using kqgtest::EuEvaluator;

uint32_t asBitsOf(float f) { return std::bit_cast<uint32_t>(f); }
// The conversion keeps the two's complement bits, so -5 becomes 0xFFFFFFFB, as the register would
// hold it.
uint32_t intBits(int32_t i) { return static_cast<uint32_t>(i); }

// in and out are raw register bits, because a format may read a channel as an integer and write it
// as a float. The 16.16 case reads 0x00018000 as 98304 and gives 98304 / 65536 = 1.5.
struct FormatCase {
    const char* name;
    uint16_t format;
    uint32_t in[4];
    uint32_t out[4];
    uint32_t tempCount;  // the shader's own is 12; each snippet with scratch takes four more
};

// Each conversion is checked by running the patched program. The shader only emits R4-R7, so
// whatever differs between input and output comes from the code put in front.
TEST_F(VertexRecompileTest, InputFormatsAreConvertedInFrontOfTheProgram) {
    // Input 1 in R4-R7 (other targets: register 4 × input), emitted unchanged by the shader.
    const float kHalf = 0.5f;
    // In the format word, bits 14-15 count the defaults from w downwards and bit 13 makes them
    // integers: 0xC000 sets w = 1.0, z = 0 and y = 0, while 0x6000 sets w to integer 1. The low
    // bits choose conversions: 0x4 turns 200 into 200 - 256 = -56 and leaves 127 alone. In the
    // last case the 16.16 step reads the bits of the normalised float as an integer, so the
    // expected value holds only in that order.
    const FormatCase cases[] = {
        {"signed fixed point to float", 0x1, {intBits(-5), 7, 0, 123456}, {asBitsOf(-5), asBitsOf(7), 0,
                                                                            asBitsOf(123456)}, 12},
        {"unsigned fixed point to float", 0x2, {0xFFFFFFFF, 1, 0, 256},
         {asBitsOf(4294967296.0f), asBitsOf(1), 0, asBitsOf(256)}, 12},
        {"unsigned byte to signed", 0x4, {asBitsOf(200), asBitsOf(127), asBitsOf(128), 0},
         {asBitsOf(200.0f - 256.0f), asBitsOf(127), asBitsOf(-128), 0}, 16},
        {"signed 16 bits to unsigned", 0x8, {asBitsOf(-1), asBitsOf(5), asBitsOf(-32768), 0},
         {asBitsOf(65535), asBitsOf(5), asBitsOf(32768), 0}, 16},
        {"signed normalisation", 0x10, {asBitsOf(0x1p30f), asBitsOf(-0x1p31f), asBitsOf(3), 0},
         {asBitsOf(0x1p30f * 0x1p-30f + 0x1p-31f), asBitsOf(-0x1p31f * 0x1p-30f + 0x1p-31f),
          asBitsOf(3 * 0x1p-30f + 0x1p-31f), asBitsOf(0x1p-31f)}, 16},
        {"unsigned normalisation", 0x20, {asBitsOf(0x1p31f), asBitsOf(1), 0, asBitsOf(0x1p32f)},
         {asBitsOf(kHalf), asBitsOf(0x1p-32f), 0, asBitsOf(1)}, 16},
        {"16.16 fixed point", 0x40, {0x00018000, intBits(-0x8000), 0x00020000, 0},
         {asBitsOf(1.5f), asBitsOf(-kHalf), asBitsOf(2), 0}, 16},
        {"three float defaults: w, z, y", 0xC000, {asBitsOf(9), asBitsOf(8), asBitsOf(7), asBitsOf(6)},
         {asBitsOf(9), 0, 0, asBitsOf(1)}, 12},
        {"one integer default: w", 0x6000, {asBitsOf(9), asBitsOf(8), asBitsOf(7), asBitsOf(6)},
         {asBitsOf(9), asBitsOf(8), asBitsOf(7), 1}, 12},
        {"conversion, normalisation and 16.16 in order, each with its own scratch", 0x1 | 0x20 | 0x40,
         {0x00010000, 0, 0, 0},
         {asBitsOf(static_cast<float>(static_cast<int32_t>(asBitsOf(0x1p16f * 0x1p-32f))) * 0x1p-16f), 0, 0, 0},
         20},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        setProgram(kVs40, {emit(4, 0, 4), Word(kJump).imm32(0)});
        context_.targetId = 0;
        info()->tempRegCount = 12;
        // Clears the previous case's format; only input 1 has one, which the patch finds at
        // register 4 × 1.
        vsKey_ = SCM_VS_STATE_EXC{};
        vsKey_.formatWords[1] = c.format;
        choosePatches(0x40, 2 + 129);
        ASSERT_EQ(recompile(), 0);
        EuEvaluator run(resultProgram());
        for (uint32_t k = 0; k < 4; ++k) {
            run.setRegister(4 + k, c.in[k]);
        }
        const kqgtest::EuRunResult end = run.run();
        ASSERT_EQ(end.end, kqgtest::EuRunEnd::Finished) << end.detail();
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(run.outputs().at({kqgtest::EuOutputKind::Slot, k}), c.out[k]) << "channel " << k;
        }
        // 0x1 and 0x2 and the defaults work in place and leave 12; the combined case has two steps
        // with scratch, 12 + 4 + 4 = 20.
        EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, c.tempCount);
        releaseTargetCode();
        info()->instance = base_.get();
    }
}

// Here the inputs do not sit in registers from the start, so a conversion placed in front of the
// loads would be overwritten by them. It has to follow the whole run and use the register each
// load names.
TEST_F(VertexRecompileTest, OnTarget17TheLoadsOfTheLeadingRunAreConvertedBehindIt) {
    // Inputs 0 and 3 are loaded into R0 and R8; input 1 has a format but no load.
    setProgram(kVs40, {load(0, 0, 4) | kRun, load(8, 3, 4) | kRun | kRunEnd, emit(8, 0, 4), emit(0, 1, 4),
                       Word(kJump).imm32(0)});
    info()->tempRegCount = 12;
    // Input 1 has no load in the run, so its format must add no words; the size check below would
    // show them.
    vsKey_.formatWords[1] = 0x4;
    vsKey_.formatWords[3] = 0x2 | 0xC000;
    choosePatches(0x40, 5 + 129);
    ASSERT_EQ(recompile(), 0);
    const std::vector<uint64_t> code = result();
    ASSERT_EQ(code.size(), 9u) << "the conversion and three defaults behind the two loads";
    EXPECT_EQ(code[2] >> 50 & 0x1F, 0xCu) << "the conversion follows the run";
    EuEvaluator run(resultProgram());
    for (uint32_t k = 0; k < 4; ++k) {
        run.setInput(k, 10 + k);
        // Evaluator inputs are numbered by channel: input 3 starts at 4 × 3 = 12.
        run.setInput(12 + k, 100 + k);
    }
    const kqgtest::EuRunResult end = run.run();
    ASSERT_EQ(end.end, kqgtest::EuRunEnd::Finished) << end.detail();
    // 100 is converted to 100.0; the three defaults then overwrite y, z and w, although values
    // were loaded there.
    const uint32_t slot0[4] = {asBitsOf(100), 0, 0, asBitsOf(1)};
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(run.outputs().at({kqgtest::EuOutputKind::Slot, k}), slot0[k]) << "converted channel " << k;
        // Input 0 has no format, so its raw bits pass through unconverted.
        EXPECT_EQ(run.outputs().at({kqgtest::EuOutputKind::Slot, 4 + k}), 10 + k) << "unconverted channel " << k;
    }
    EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, 12u);
}

}  // namespace

// ---- The geometry-shader entries ----

namespace {

using kqgtest::EuEvaluator;

constexpr uint32_t kGeometryEstimate = 839;
// The word edgeFlagEmit starts from, with channel mask, slot and register all left at zero.
constexpr uint64_t kBareEmit = 0x03e2f00000010000ull;

// A geometry shader whose code is its end word, behind a vertex shader whose current
// instance writes the given slots (channel counts by slot).
class GeometryRecompileTest : public RecompileTest {
protected:
    GeometryRecompileTest() {
        // The patches reach the vertex shader's outputs through the instance its record points to,
        // so the instance must be hooked up before a recompile.
        vs_->instance = vsInstance_.get();
        arg_.stages[SCM_RECOMPILE_VS].info = vs_.get();
        setProgram(kGs40, {Word(kJump).imm32(0)});
        info()->inputMap = INPUT_MAPPING_EXC{};
    }
    // Slots must come in ascending order and the list must not be empty: the highest slot and the
    // texture coordinate's record are taken from the last pair. Slot 0 is the position, the others
    // are texture coordinates.
    void writeVertexOutputs(const std::vector<std::pair<uint32_t, uint32_t>>& slots) {
        INPUT_MAPPING_EXC& map = vsInstance_->vsOutputMap;
        for (const auto& [slot, channels] : slots) {
            useOutput(&map, slot, slot == 0 ? SCM_USAGE_POSITION : SCM_USAGE_TEXCOORD, channels);
            map.highestSlot = slot;
        }
        map.usageRecords[SCM_USAGE_POSITION] = {1, 0, 0, 0xF};
        map.usageRecords[SCM_USAGE_TEXCOORD] = {1, slots.back().first, 0, 0x3};
    }

    std::unique_ptr<SCM_SHADER_INFO_EXC> vs_ = std::make_unique<SCM_SHADER_INFO_EXC>();
    std::unique_ptr<STM_SHADER_INSTANCE_EXC> vsInstance_ = std::make_unique<STM_SHADER_INSTANCE_EXC>();
};

// Reads bits first to last, both included; the mask limits it to fields shorter than 64 bits.
uint32_t field(uint64_t word, unsigned first, unsigned last) {
    return static_cast<uint32_t>(word >> first & ((1ull << (last - first + 1)) - 1));
}

// This patch changes only the maps and keeps the code as it is. Locations follow the slot number,
// so gaps stay: slot 5 begins at 20 and the count is 4 × 6 = 24, although three slots are in use.
TEST_F(GeometryRecompileTest, GbcGivesTheInstanceTheVertexShadersOutputsSlotBySlot) {
    writeVertexOutputs({{0, 4}, {2, 2}, {5, 4}});
    choosePatches(0x10, kGeometryEstimate);
    ASSERT_EQ(recompile(), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{kEndWord}));
    const INPUT_MAPPING_EXC& map = target_->gsOutputMap;
    for (uint32_t slot : {0u, 2u, 5u}) {
        for (uint32_t c = 0; c < 4; ++c) {
            // All four channels of a used slot get a location, also the two of slot 2 that the
            // vertex shader does not write.
            EXPECT_EQ(map.entries[slot][c].location, 4 * slot + c) << slot << "." << c;
        }
    }
    EXPECT_EQ(map.entries[1][0].laneFlags & SCM_IO_USED, 0u);
    EXPECT_EQ(map.locationCount, 24u);
    EXPECT_EQ(map.locationCountAligned, 24u);
    EXPECT_EQ(map.usedSlotMask, 0x25u);
    EXPECT_EQ(map.highestSlot, 5u);
    EXPECT_EQ(map.usageRecords[SCM_USAGE_TEXCOORD].slot, 5u);
    EXPECT_EQ(target_->inputRegCount, 6u);
}

TEST_F(GeometryRecompileTest, TheDummyShaderLoadsAndEmitsEveryInputOfEveryVertex) {
    // Slots 0 (four channels) and 3 (two) at locations 0-3 and 4-7: each vertex in eight
    // registers.
    writeVertexOutputs({{0, 4}, {3, 2}});
    info()->gsInputVertexCount = 3;
    choosePatches(0x4, kGeometryEstimate);
    ASSERT_EQ(recompile(), 0);
    const std::vector<uint64_t> code = result();
    // Per vertex two loads and eight single-channel emits, with all loads in front of the first
    // emit, then the end word.
    ASSERT_EQ(code.size(), 3 * 2 + 3 * 8 + 1u);
    for (uint32_t v = 0; v < 3; ++v) {
        SCOPED_TRACE("vertex " + std::to_string(v));
        const uint64_t position = code[2 * v];
        const uint64_t texcoord = code[2 * v + 1];
        // Each vertex owns a block of eight registers, and the vertex number also goes into bits
        // 12-19 of the load. The index in the low bits counts used slots, so slot 3 is loaded with
        // index 1.
        EXPECT_EQ(field(position, 40, 47), 8 * v);
        EXPECT_EQ(field(position, 12, 19), v);
        EXPECT_EQ(field(position, 0, 7), 0u);
        EXPECT_EQ(field(position, 60, 61), 3u);
        EXPECT_EQ(field(texcoord, 40, 47), 8 * v + 4);
        EXPECT_EQ(field(texcoord, 0, 7), 1u);
        EXPECT_EQ(field(texcoord, 60, 61), 1u) << "up to the highest used channel";
        for (uint32_t k = 0; k < 8; ++k) {
            // The emits begin at word 6, behind the loads. Channels 2 and 3 of slot 3 are emitted
            // as well, although no load fills their registers.
            const uint64_t e = code[6 + 8 * v + k];
            EXPECT_EQ(field(e, 0, 7), 8 * v + k);
            EXPECT_EQ(field(e, 22, 26), k < 4 ? 0u : 3u);
            EXPECT_EQ(field(e, 12, 15), 1u << (k % 4));
            EXPECT_EQ(field(e, 17, 17), k == 7 ? 1u : 0u) << "the vertex's last emit ends it";
        }
    }
    // Run: the outputs left are vertex 2's.
    EuEvaluator run(resultProgram());
    // Fills the registers with a marker first, so a value that the program failed to load cannot
    // pass by chance.
    for (uint32_t r = 0; r < 24; ++r) {
        run.setRegister(r, 0xDEAD);
    }
    for (uint32_t v = 0; v < 3; ++v) {
        for (uint32_t index = 0; index < 8; ++index) {
            run.setVertexInput(v, index, 100 * v + index);
        }
    }
    const kqgtest::EuRunResult end = run.run();
    ASSERT_EQ(end.end, kqgtest::EuRunEnd::Finished) << end.detail();
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(run.outputs().at({kqgtest::EuOutputKind::Slot, c}), 200 + c);
    }
    // Slot 3's first channel is output 12; vertex 2's input 4 was set to 100 × 2 + 4 = 204. Later
    // vertices write the same outputs, so only the last one's remain.
    EXPECT_EQ(run.outputs().at({kqgtest::EuOutputKind::Slot, 12}), 204u);
    EXPECT_EQ(run.outputs().at({kqgtest::EuOutputKind::Slot, 13}), 205u);
    EXPECT_EQ(info()->inputMap.locationCountAligned, 8u);
    EXPECT_EQ(target_->inputRegCount, 2u);
    EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, 3 * 8 + 12u);
    EXPECT_EQ(target_->highestOutputSlot, 3u);
}

TEST_F(GeometryRecompileTest, TheDummyShaderAddsThePrimitiveIdentifierThePixelShaderReads) {
    writeVertexOutputs({{0, 4}, {3, 2}});
    info()->gsInputVertexCount = 2;
    auto ps = std::make_unique<SCM_SHADER_INFO_EXC>();
    auto psInstance = std::make_unique<STM_SHADER_INSTANCE_EXC>();
    // The pixel shader reads the identifier in slot 6, channel 1. The geometry shader keeps the
    // channel but chooses its own slot, since the numbers need not agree between the stages.
    psInstance->inputMap.usageRecords[SCM_USAGE_PRIMITIVE_ID] = {1, 6, 1, 0x2};
    psInstance->inputMap.entries[6][1] = {SCM_IO_USED, SCM_USAGE_PRIMITIVE_ID, 0, 5, 0, 25, {nullptr, nullptr}};
    ps->instance = psInstance.get();
    // The patch has to look past the vertex shader here, because only the pixel shader's instance
    // tells whether the identifier is wanted.
    arg_.stages[SCM_RECOMPILE_PS].info = ps.get();
    choosePatches(0x8, kGeometryEstimate);
    ASSERT_EQ(recompile(), 0);
    // The identifier takes slot 1, the first free one, at locations 8-11 (channel 1: 9);
    // each vertex now spans twelve registers.
    const INPUT_MAPPING_EXC& map = target_->gsOutputMap;
    EXPECT_EQ(map.entries[1][1].usage, SCM_USAGE_PRIMITIVE_ID);
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(map.entries[1][c].location, 8 + c);
        EXPECT_EQ(map.entries[1][c].slotPosition, 4 + c);
    }
    EXPECT_EQ(map.usageRecords[SCM_USAGE_PRIMITIVE_ID].present, 1u);
    EXPECT_EQ(map.usageRecords[SCM_USAGE_PRIMITIVE_ID].slot, 1u);
    EXPECT_EQ(map.usageRecords[SCM_USAGE_PRIMITIVE_ID].channel, 1u);
    EXPECT_EQ(map.locationCountAligned, 12u);
    const std::vector<uint64_t> code = result();
    ASSERT_EQ(code.size(), 2 * 3 + 2 * 12 + 1u);
    for (uint32_t v = 0; v < 2; ++v) {
        // The load has bit 34 set and index 2, behind the two vertex inputs, and writes location 9
        // of the vertex's block: register 9 for vertex 0 and 21 for vertex 1.
        EXPECT_EQ(code[3 * v + 2], 0x0044000401000002ull | uint64_t{12 * v + 9} << 40) << "vertex " << v;
        EXPECT_EQ(field(code[3 * v + 1], 40, 47), 12 * v + 4);
    }
    // Six loads, then vertex 0's twelve emits, then vertex 1's four of slot 0: the next but one is
    // slot 1, channel 1. Emits go by slot while registers go by location, so slot 1 comes second
    // but reads the third group.
    EXPECT_EQ(field(code[6 + 12 + 4 + 1], 0, 7), 12 + 9u) << "vertex 1 emits the identifier of its registers";
    EXPECT_EQ(target_->outputRegCount, 3u);
    // The identifier is an output that is not an input from the vertex shader, so outputs take
    // three groups of four and inputs two.
    EXPECT_EQ(target_->inputRegCount, 2u);
}

// The adjacency copy: the input register of source 0 into the register of bits 40-47.
uint64_t inputCopy(uint32_t dst, uint32_t src) { return 0x0027001500000200ull | uint64_t{dst} << 40 | src; }

// expected is the whole program without its end word, because the patch writes its code from
// scratch and does not extend the shader's.
struct AdjacencyCase {
    const char* name;
    uint16_t primitive;
    std::vector<std::pair<uint32_t, uint32_t>> outputs;
    std::vector<uint64_t> expected;  // the end word follows
    uint32_t tempCount;
};

// An adjacency primitive carries neighbours that must not be drawn. Input i of vertex v lies at 4v
// + i: lines copy 4-6 and 8-10 for vertices 1 and 2. For triangles vertex 0 is already in place in
// registers 0-2, so its emit needs no copies.
TEST_F(GeometryRecompileTest, TheAdjacencyPassThroughEmitsThePrimitivesOwnVertices) {
    // Slots 0, 1 and 4: n = 3 inputs at locations 0-2, a vertex stride of B = 4.
    const std::vector<std::pair<uint32_t, uint32_t>> three = {{0, 4}, {1, 4}, {4, 2}};
    constexpr uint64_t kFmulZero = 0x0020000100000000ull;
    const AdjacencyCase cases[] = {
        {"lines: vertices 1 and 2", 6 << 6, three,
         {inputCopy(0, 4), inputCopy(1, 5), inputCopy(2, 6), kBareEmit, inputCopy(0, 8), inputCopy(1, 9),
          inputCopy(2, 10), kBareEmit, kFmulZero},
         20},
        {"triangles: vertices 0, 2 and 4", 12 << 6, three,
         {kBareEmit, inputCopy(0, 8), inputCopy(1, 9), inputCopy(2, 10), kBareEmit, inputCopy(0, 16),
          inputCopy(1, 17), inputCopy(2, 18), kBareEmit, kFmulZero},
         20},
        {"lines without inputs", 6 << 6, {}, {kBareEmit, kBareEmit, kFmulZero}, 8},
        {"triangles without inputs", 12 << 6, {}, {kBareEmit, kBareEmit, kBareEmit, kFmulZero}, 8},
    };
    for (const AdjacencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        vsInstance_->vsOutputMap = INPUT_MAPPING_EXC{};
        // writeVertexOutputs reads the last pair, so the cases without inputs leave the map empty
        // instead.
        if (!c.outputs.empty()) {
            writeVertexOutputs(c.outputs);
        }
        info()->gsInputPrimitive = c.primitive;
        choosePatches(0x2, kGeometryEstimate);
        ASSERT_EQ(recompile(), 0);
        std::vector<uint64_t> expected = c.expected;
        expected.push_back(kEndWord);
        EXPECT_EQ(result(), expected);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->tempCount, c.tempCount);
        if (!c.outputs.empty()) {
            // Locations count packed inputs here, not channels: slot 4 is the third used slot and
            // gets location 2. The count of 3 is then rounded up to 4, which is the vertex stride.
            EXPECT_EQ(info()->inputMap.entries[4][0].location, 2u);
            EXPECT_EQ(info()->inputMap.locationCount, 3u);
            EXPECT_EQ(info()->inputMap.locationCountAligned, 4u);
            EXPECT_EQ(target_->gsOutputMap.entries[4][0].location, 2u);
            EXPECT_EQ(target_->gsOutputMap.usageRecords[SCM_USAGE_POSITION].mask, 0xFu);
            EXPECT_EQ(target_->inputRegCount, 1u);
        }
        releaseTargetCode();
        info()->instance = base_.get();
    }
}

// These patches build their code or maps from the vertex shader's outputs, so without that stage
// they must fail and not produce an empty program.
TEST_F(GeometryRecompileTest, WithoutAVertexShaderThePassThroughPatchesRefuse) {
    arg_.stages[SCM_RECOMPILE_VS].info = nullptr;
    for (uint32_t mask : {0x1u, 0x2u, 0x4u, 0x10u}) {
        SCOPED_TRACE(mask);
        choosePatches(mask, kGeometryEstimate);
        EXPECT_EQ(recompile(), SCM_STATUS_PATCH_FAILED);
        info()->instance = base_.get();
    }
}

// ---- The cylindrical texture wrap ----

// A vertex-shader output of the wrap tests: slot, usage and usage index, the channels it
// takes from `first` on.
struct WrapOutput {
    uint32_t slot;
    uint32_t usage;
    uint32_t index;
    uint32_t first;
    uint32_t channels;
};

using WrapPosition = std::array<float, 2>;      // x, y
using WrapCoordinate = std::array<float, 4>;    // a texture coordinate's four channels
using WrapVertexOutputs = std::map<kqgtest::EuOutputKey, uint32_t>;

// The reference vertex of the wrap: the smallest position, x compared as the signed
// integers of their bits and y where the x are equal, a tie going to the later vertex.
uint32_t smallestPosition(const std::array<WrapPosition, 3>& p) {
    // Reading a negative float as a signed integer reverses the order among negatives: -1 is
    // 0xBF800000 and -2 is 0xC0000000, so -1 counts as smaller.
    const auto less = [](const WrapPosition& a, const WrapPosition& b) {
        const auto x = [](float f) { return std::bit_cast<int32_t>(f); };
        return x(a[0]) < x(b[0]) || (x(a[0]) == x(b[0]) && x(a[1]) < x(b[1]));
    };
    // less is strict, so equal positions choose vertex 1 here and vertex 2 on the next line.
    const uint32_t first = less(p[0], p[1]) ? 0 : 1;
    return less(p[first], p[2]) ? first : 2;
}

// A coordinate channel moved towards the reference's: its difference d, or d moved by 1
// towards zero where that is smaller in magnitude, a tie taking the moved value.
float wrappedTowards(float t, float reference) {
    // For t = 0.875 and a reference of 0.125, d is 0.75 and the moved value -0.25, which gives
    // -0.125. At d = 0.5 both have the same size and -0.5 is taken. The move is a single step: 1.5
    // becomes 0.5, and there it ends.
    const float d = t - reference;
    const float moved = d < 0 ? d + 1 : d - 1;
    return reference + (std::fabs(d) < std::fabs(moved) ? d : moved);
}

// The tests call writeOutputs, recompileWrap and run in this order. They compare the values each
// vertex emits and not the words, apart from the program's size and its closing CUT.
class WrapRecompileTest : public GeometryRecompileTest {
protected:
    void writeOutputs(const std::vector<WrapOutput>& outputs) {
        INPUT_MAPPING_EXC& map = vsInstance_->vsOutputMap;
        // Starts from an empty map, so one fixture can go through several layouts.
        map = INPUT_MAPPING_EXC{};
        for (const WrapOutput& o : outputs) {
            map.usedSlotMask |= 1u << o.slot;
            for (uint32_t c = o.first; c < o.first + o.channels; ++c) {
                map.entries[o.slot][c] = {SCM_IO_USED, o.usage, o.index, 4 * o.slot + c, 0, 0, {nullptr, nullptr}};
            }
            map.highestSlot = std::max(map.highestSlot, o.slot);
        }
        // The position's record is taken from the first output, so the list must not be empty and
        // callers with a position put it first.
        map.usageRecords[SCM_USAGE_POSITION] = {1, outputs.front().slot, 0, 0xF};
    }
    // The wrap program for the key's wrap word.
    void recompileWrap(uint32_t wrapFlags) {
        gsKey_.wrapFlags = wrapFlags;
        choosePatches(0x1, SCM_GS_WRAP_ESTIMATE);
        // Restoring the base instance and releasing the last program makes repeated calls
        // possible; the channel test calls this twice for each case.
        info()->instance = base_.get();
        releaseTargetCode();
        ASSERT_EQ(recompile(), 0);
    }
    // Runs the program on the vertices' inputs (vertex v's slot s channel c); what each
    // vertex emitted.
    std::vector<WrapVertexOutputs> run(const std::vector<std::map<uint32_t, WrapCoordinate>>& inputs) {
        EuEvaluator eu(resultProgram());
        for (uint32_t v = 0; v < inputs.size(); ++v) {
            for (const auto& [slot, values] : inputs[v]) {
                for (uint32_t c = 0; c < 4; ++c) {
                    // The wrap program finds inputs by slot, so slot 2, channel 1 is index 9 even
                    // when slot 1 is not used.
                    eu.setVertexInput(v, 4 * slot + c, floatBits(values[c]));
                }
            }
        }
        const kqgtest::EuRunResult end = eu.run();
        // GoogleTest's fatal assertions need a function that returns void, so a failed run is
        // reported here and the vertices are handed back all the same.
        EXPECT_EQ(end.end, kqgtest::EuRunEnd::Finished) << end.detail();
        return eu.vertices();
    }
};

uint32_t emittedChannel(const WrapVertexOutputs& outputs, uint32_t slot, uint32_t c) {
    // A channel the vertex did not emit gives a marker that differs from the expected values, so
    // the comparison fails and no map entry is created.
    const auto found = outputs.find({kqgtest::EuOutputKind::Slot, 4 * slot + c});
    return found == outputs.end() ? 0xDEADBEEF : found->second;
}

struct WrapReferenceCase {
    const char* name;
    std::array<WrapPosition, 3> positions;
};

// One program serves all cases: the reference vertex is chosen while it runs, from the positions
// in the inputs.
TEST_F(WrapRecompileTest, TheOtherVerticesWrapTowardsTheSmallestPositionTiesGoingToTheLaterVertex) {
    // WrapPosition in slot 0, texture coordinate 0 in slot 1 (u and v used and wrapped).
    writeOutputs({{0, SCM_USAGE_POSITION, 0, 0, 4}, {1, SCM_USAGE_TEXCOORD, 0, 0, 2}});
    recompileWrap(0x3);
    const WrapReferenceCase cases[] = {
        {"distinct x: vertex 1", {{{2, 0}, {1, 5}, {3, -1}}}},
        {"vertex 0 alone", {{{0, 9}, {1, 0}, {2, 0}}}},
        {"equal x ordered by y", {{{1, 2}, {1, 1}, {5, 0}}}},
        {"equal x, vertex 2 the lower y", {{{1, 2}, {4, 0}, {1, 0.5f}}}},
        {"two equal positions: the later", {{{1, 1}, {1, 1}, {3, 3}}}},
        {"vertex 2 equal to the smaller of the first two", {{{1, 1}, {2, 2}, {1, 1}}}},
        {"all three equal: vertex 2", {{{4, 4}, {4, 4}, {4, 4}}}},
        {"x compared as integers: -1 before -2", {{{-2, 0}, {-1, 0}, {3, 0}}}},
    };
    // Eighths and sixteenths keep the arithmetic exact. Channels 2 and 3 are not used by the
    // vertex shader, yet they must come out as they went in.
    const WrapCoordinate coordinates[3] = {{0.125f, 0.0625f, 7, 8}, {0.875f, 0.5625f, 9, 10}, {0.5f, 0.9375f, 11, 12}};
    for (const WrapReferenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::map<uint32_t, WrapCoordinate>> inputs(3);
        for (uint32_t v = 0; v < 3; ++v) {
            inputs[v] = {{0, {c.positions[v][0], c.positions[v][1], 0, 1}}, {1, coordinates[v]}};
        }
        const std::vector<WrapVertexOutputs> vertices = run(inputs);
        ASSERT_EQ(vertices.size(), 3u);
        const uint32_t m = smallestPosition(c.positions);
        for (uint32_t v = 0; v < 3; ++v) {
            for (uint32_t ch = 0; ch < 4; ++ch) {
                const float t = coordinates[v][ch];
                // The reference vertex goes through the same formula: its difference is 0, which
                // is smaller than the moved value's 1, so it keeps its coordinate.
                const float expected = ch < 2 ? wrappedTowards(t, coordinates[m][ch]) : t;
                EXPECT_EQ(emittedChannel(vertices[v], 1, ch), floatBits(expected)) << "vertex " << v << ", " << ch;
                EXPECT_EQ(emittedChannel(vertices[v], 0, ch), floatBits(inputs[v][0][ch])) << "the position is kept";
            }
        }
    }
}

// Pairs of the difference going in and the one coming out; the two halves change sign, and 1.5 is
// brought down by one only.
struct WrapDifferenceCase {
    float difference;
    float wrapped;  // the difference the wrap leaves
};

TEST_F(WrapRecompileTest, AHalfCoordinateApartTakesTheMovedDifference) {
    writeOutputs({{0, SCM_USAGE_POSITION, 0, 0, 4}, {1, SCM_USAGE_TEXCOORD, 0, 0, 1}});
    recompileWrap(0x1);
    const WrapDifferenceCase cases[] = {
        {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.75f, -0.25f}, {-0.75f, 0.25f}, {0.25f, 0.25f},
        {-0.25f, -0.25f}, {0.0f, 0.0f}, {1.5f, 0.5f}, {-1.5f, -0.5f},
    };
    // A quarter, so that each sum with the differences is exact and can be compared by bits.
    constexpr float kReference = 0.25f;
    for (const WrapDifferenceCase& c : cases) {
        SCOPED_TRACE(c.difference);
        // Vertex 0 has the smallest position and is the reference; vertex 1 lies the
        // difference away from it, vertex 2 on it.
        const std::vector<WrapVertexOutputs> vertices = run({
            {{0, {0, 0, 0, 1}}, {1, {kReference, 0, 0, 0}}},
            {{0, {1, 0, 0, 1}}, {1, {kReference + c.difference, 0, 0, 0}}},
            {{0, {2, 0, 0, 1}}, {1, {kReference, 0, 0, 0}}},
        });
        ASSERT_EQ(vertices.size(), 3u);
        EXPECT_EQ(emittedChannel(vertices[1], 1, 0), floatBits(kReference + c.wrapped));
        EXPECT_EQ(emittedChannel(vertices[2], 1, 0), floatBits(kReference));
    }
}

// wrapFlags has four bits per coordinate, and wrapped says which channels of the slot they reach.
// 0x50 is 0x5 for coordinate 1, which index 13 uses as well.
struct WrapChannelCase {
    const char* name;
    WrapOutput coordinate;
    uint32_t wrapFlags;
    uint32_t wrapped;  // slot channels wrapped
};

// The bits count from the coordinate's first used channel: with channels 2 and 3 used, 0x3 wraps
// mask 0xC. Bits for channels that are not used have no effect.
TEST_F(WrapRecompileTest, TheWrapWordsBitsApplyToTheCoordinatesUsedChannelsAndClearBitsAddNoWords) {
    const WrapChannelCase cases[] = {
        {"u and v of coordinate 0", {1, SCM_USAGE_TEXCOORD, 0, 0, 2}, 0x3, 0x3},
        {"index 13 takes coordinate 1's bits", {1, SCM_USAGE_TEXCOORD, 13, 0, 4}, 0x50, 0x5},
        {"bits of unused channels fall", {1, SCM_USAGE_TEXCOORD, 0, 0, 2}, 0xF, 0x3},
        {"a coordinate in channels 2 and 3 wraps those", {1, SCM_USAGE_TEXCOORD, 0, 2, 2}, 0x3, 0xC},
        {"only another coordinate's bits", {1, SCM_USAGE_TEXCOORD, 2, 0, 4}, 0xF, 0},
        {"index 9 has no bits", {1, SCM_USAGE_TEXCOORD, 9, 0, 4}, 0xFFFFFFFF, 0},
    };
    // Vertex 0 is the reference at 0.125 in every channel; the others' differences 0.75
    // and 0.5 become -0.25 and -0.5 where wrapped.
    const std::vector<std::map<uint32_t, WrapCoordinate>> inputs = {
        {{0, {0, 0, 0, 1}}, {1, {0.125f, 0.125f, 0.125f, 0.125f}}},
        {{0, {1, 0, 0, 1}}, {1, {0.875f, 0.875f, 0.875f, 0.875f}}},
        {{0, {2, 0, 0, 1}}, {1, {0.625f, 0.625f, 0.625f, 0.625f}}},
    };
    for (const WrapChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeOutputs({{0, SCM_USAGE_POSITION, 0, 0, 4}, c.coordinate});
        // The program with no wrap bit set is the yardstick: bits that reach no used coordinate
        // must give the same words, and bits that do must add some.
        recompileWrap(0);
        const std::vector<uint64_t> unwrapped = result();
        recompileWrap(c.wrapFlags);
        if (c.wrapped == 0) {
            EXPECT_EQ(result(), unwrapped);
        } else {
            EXPECT_GT(result().size(), unwrapped.size());
        }
        const std::vector<WrapVertexOutputs> vertices = run(inputs);
        ASSERT_EQ(vertices.size(), 3u);
        for (uint32_t v = 1; v < 3; ++v) {
            for (uint32_t ch = 0; ch < 4; ++ch) {
                const float t = inputs[v].at(1)[ch];
                // Vertex 1 goes from 0.875 to -0.125 and vertex 2 from 0.625 to -0.375; channels
                // outside the mask keep their value.
                const float expected = (c.wrapped >> ch & 1) ? wrappedTowards(t, 0.125f) : t;
                EXPECT_EQ(emittedChannel(vertices[v], 1, ch), floatBits(expected)) << "vertex " << v << ", " << ch;
            }
        }
    }
}

// A slot the vertex shader does not write is still emitted, with the next used slot's values: slot
// 1 carries slot 2's.
TEST_F(WrapRecompileTest, EachVertexEmitsEverySlotUpToTheLastUsedAGapFromTheNextUsedSlot) {
    // Inputs in slots 0 and 2: two used slots, eight registers per vertex.
    writeOutputs({{0, SCM_USAGE_POSITION, 0, 0, 4}, {2, SCM_USAGE_TEXCOORD, 0, 0, 4}});
    recompileWrap(0);
    std::vector<std::map<uint32_t, WrapCoordinate>> inputs(3);
    for (uint32_t v = 0; v < 3; ++v) {
        const float f = static_cast<float>(v);
        inputs[v] = {{0, {f, 0, 0, 1}}, {2, {10 + f, 11 + f, 12 + f, 13 + f}}};
    }
    const std::vector<WrapVertexOutputs> vertices = run(inputs);
    ASSERT_EQ(vertices.size(), 3u);
    for (uint32_t v = 0; v < 3; ++v) {
        SCOPED_TRACE("vertex " + std::to_string(v));
        EXPECT_EQ(vertices[v].size(), 12u) << "slots 0, 1 and 2, nothing above";
        for (uint32_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(emittedChannel(vertices[v], 0, ch), floatBits(inputs[v][0][ch]));
            EXPECT_EQ(emittedChannel(vertices[v], 1, ch), floatBits(inputs[v][2][ch])) << "slot 1 from slot 2's";
            EXPECT_EQ(emittedChannel(vertices[v], 2, ch), floatBits(inputs[v][2][ch]));
        }
    }
    const std::vector<uint64_t> code = result();
    ASSERT_GE(code.size(), 2u);
    // The CUT stands directly in front of the end word, behind the last vertex.
    EXPECT_EQ(code[code.size() - 2], 0x03e2f002002f02f0ull) << "the CUT closes the strip";
    const INPUT_MAPPING_EXC& inputsMap = info()->inputMap;
    EXPECT_EQ(inputsMap.entries[0][0].location, 0u);
    // Locations are packed over the used slots, so slot 2 starts at 4. The counts still cover all
    // slots up to the highest, 3 × 4 = 12, and give three register groups.
    EXPECT_EQ(inputsMap.entries[2][0].location, 4u);
    EXPECT_EQ(inputsMap.locationCount, 12u);
    EXPECT_EQ(inputsMap.locationCountAligned, 12u);
    EXPECT_EQ(target_->gsOutputMap.entries[2][0].location, 4u);
    EXPECT_EQ(target_->gsOutputMap.usageRecords[SCM_USAGE_POSITION].mask, 0xFu);
    EXPECT_EQ(target_->inputRegCount, 3u);
    EXPECT_EQ(target_->outputRegCount, 3u);
    EXPECT_EQ(target_->highestOutputSlot, 2u);
}

struct WrapBoundCase {
    const char* name;
    std::vector<WrapOutput> outputs;
};

// The geometry estimate with the wrap chosen holds the program, and every register the
// program writes lies below the instance's temporaries.
TEST_F(WrapRecompileTest, TheProgramStaysWithinTheEstimateAndTheTemporaries) {
    // The largest layout: sixteen slots of four channels, 64 inputs per vertex, with a wrap in
    // each but the position.
    std::vector<WrapOutput> everySlot = {{0, SCM_USAGE_POSITION, 0, 0, 4}};
    for (uint32_t slot = 1; slot < 16; ++slot) {
        // Index 9 has no wrap bits, so the slots from 8 on skip to index 12 and above, which share
        // the bits of the first eight coordinates.
        everySlot.push_back({slot, SCM_USAGE_TEXCOORD, slot < 8 ? slot : slot + 4, 0, 4});
    }
    const WrapBoundCase cases[] = {
        {"sixteen slots, fifteen coordinates wrapped in four channels", everySlot},
        {"two slots without a gap", {{0, SCM_USAGE_POSITION, 0, 0, 4}, {1, SCM_USAGE_TEXCOORD, 0, 0, 4}}},
        {"a coordinate in the last slot", {{0, SCM_USAGE_POSITION, 0, 0, 4}, {15, SCM_USAGE_TEXCOORD, 0, 0, 4}}},
    };
    auto ps = std::make_unique<SCM_SHADER_INFO_EXC>();
    ps->samplerUsageMask = 1;
    arg_.stages[SCM_RECOMPILE_PS].info = ps.get();
    // This test goes through the real selection, so the flags are set in the state it reads and
    // not in the key that recompileWrap writes.
    gsState_.wrapFlags = 0xFFFFFFFF;
    for (const WrapBoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeOutputs(c.outputs);
        info()->instance = base_.get();
        releaseTargetCode();
        const SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, info());
        // The wrap must be the only patch chosen, otherwise the estimate would include room for
        // others.
        ASSERT_EQ(need.patchMask, 0x1u);
        // Read between selection and recompile, as this is the number the program's size has to
        // stay within.
        const uint32_t estimate = scmGetPatchInfo_exc(info())->sizeEstimate;
        ASSERT_EQ(recompile(), 0);
        EXPECT_LE(result().size(), estimate);
        EuEvaluator eu(resultProgram());
        for (uint32_t v = 0; v < 3; ++v) {
            for (const WrapOutput& o : c.outputs) {
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    eu.setVertexInput(v, 4 * o.slot + ch, floatBits(0.25f * static_cast<float>(v + ch)));
                }
            }
        }
        const kqgtest::EuRunResult end = eu.run();
        ASSERT_EQ(end.end, kqgtest::EuRunEnd::Finished) << end.detail();
        uint32_t highest = 0;
        // The trace shows the registers really written while the program ran, repeats included,
        // where the words name just the first one.
        for (const kqgtest::EuTraceStep& step : eu.trace()) {
            for (const auto& [reg, bits] : step.writes) {
                highest = std::max(highest, reg);
            }
        }
        // The instance counts temporaries in groups of four, so the highest register must be below
        // four times that count.
        EXPECT_LT(highest, 4 * target_->resourceCounts[3]);
    }
}

TEST_F(WrapRecompileTest, WithoutAPositionTheWrapIsRefusedAndTheMapsKept) {
    writeOutputs({{1, SCM_USAGE_TEXCOORD, 0, 0, 4}});
    // A value no patch would compute for this layout, so a refused wrap that had already changed
    // the map would be seen.
    info()->inputMap.locationCount = 7;
    choosePatches(0x1, SCM_GS_WRAP_ESTIMATE);
    EXPECT_EQ(recompile(), SCM_STATUS_PATCH_FAILED);
    EXPECT_EQ(info()->inputMap.locationCount, 7u);
    EXPECT_EQ(info()->inputMap.usedSlotMask, 0u);
}

}  // namespace

}  // namespace vertex_recompile_patches_test

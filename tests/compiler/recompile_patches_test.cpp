// The render-state recompile on hand-assembled EU programs: the keys, masks and estimates
// per stage, the code's opening and closing (one routine, several routines), the refused
// and failing recompiles with what they leave, the branch-list maintenance as a table,
// register renaming, constant setting and the emit helpers. Words are built and re-read by
// the test-side builder and reader, never by the code under test.
#include "compiler/driver/recompile_patches.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/eu_word_builder.h"
#include "compiler/support/eu_word_reader.h"
#include "compiler/support/recompile_fixture.h"
#include "compiler/support/token_builder.h"

namespace {

using kqgtest::readEuWord;
using kqgtest::RecompileTest;
using kqgtest::Word;

using namespace kqgtest::eu;
using kqgtest::kPs20;
using kqgtest::kPs30;
using kqgtest::kVs20;
using kqgtest::kHs50;
using kqgtest::kGs40;
using kqgtest::kCs50;


// ---- Keys, masks and estimates ----

struct PixelNeedCase {
    const char* name;
    std::function<void(SCM_PS_STATE_EXC&, SCM_SHADER_INFO_EXC&, SCM_COMPILERINFO_EXC&)> set;
    uint32_t mask;
    uint32_t estimateAdded;
    std::function<void(const SCM_PS_STATE_EXC&)> checkKey;
};

class NeedRecompileTest : public RecompileTest {};

TEST_F(NeedRecompileTest, PixelShadersAlwaysRecompileWithTheMasksTheStateSelects) {
    const auto none = [](const SCM_PS_STATE_EXC&) {};
    const PixelNeedCase cases[] = {
        {"plain state", [](auto&, auto&, auto&) {}, 0x1 | 0x8000, 2152,
         [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.targetMask, 0xFF); }},
        {"antialiased lines", [](auto& s, auto&, auto&) { s.flags = SCM_PS_AA_LINES; }, 0x1 | 0x4000 | 0x8000,
         2152 + 102, none},
        {"colour key on", [](auto& s, auto&, auto&) {
             s.flags = 0x0040;
             s.outputFlags = SCM_PS_OUT_COLOR_KEY;
         }, 0x1 | 0x2 | 0x8000, 2152, none},
        {"colour-key slots without the switch", [](auto& s, auto&, auto&) { s.flags = 0x0FC0; }, 0x1 | 0x8000,
         2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.flags & SCM_PS_COLOR_KEY_SLOTS, 0); }},
        {"alpha test on target 17", [](auto& s, auto&, auto&) { s.alphaFog = SCM_PS_ALPHA_TEST | 0x0C; },
         0x1 | 0x80 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.alphaFog & 0x1C, 0x0C); }},
        {"alpha test elsewhere", [](auto& s, auto&, auto& c) {
             s.alphaFog = SCM_PS_ALPHA_TEST | 0x0C;
             c.targetId = 5;
         }, 0x1 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.alphaFog & 0x1C, 0); }},
        {"fog below version 3", [](auto& s, auto&, auto&) { s.alphaFog = 0x20; }, 0x1 | 0x200 | 0x8000, 2152, none},
        {"fog at version 3", [](auto& s, auto& i, auto&) {
             s.alphaFog = 0x20;
             i.shaderVersion = kPs30;
         }, 0x1 | 0x8000, 2152, none},
        {"sRGB and NaN clamp", [](auto& s, auto&, auto&) { s.outputFlags = SCM_PS_OUT_SRGB | SCM_PS_OUT_NAN_CLAMP; },
         0x1 | 0x100 | 0x8000 | 0x10000, 2152, none},
        {"cube divide of a used sampler", [](auto& s, auto& i, auto&) {
             s.cubeSamplers = 0x6;
             i.samplerUsageMask = 0x3;
         }, 0x1 | 0x40 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.cubeSamplers, 0x2); }},
        {"samplers unused clear the sampler words", [](auto& s, auto&, auto&) {
             s.cubeSamplers = s.yuy2Samplers = s.fetch4MaskB = s.fetch4Single = 0x6;
         }, 0x1 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) {
             EXPECT_EQ(k.cubeSamplers | k.yuy2Samplers | k.fetch4MaskB | k.fetch4Single, 0);
         }},
        {"Fetch4 where both masks meet", [](auto& s, auto& i, auto&) {
             s.fetch4MaskA = 0x3;
             s.fetch4MaskB = 0x6;
             s.fetch4Single = 0x2;
             i.samplerUsageMask = 0xF;
         }, 0x1 | 0x800 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) {
             EXPECT_EQ(k.fetch4MaskB, 0x2);
             EXPECT_EQ(k.fetch4Single, 0x2);
             EXPECT_EQ(k.fetch4MaskA, 0);
         }},
        {"every written target enabled under mode 4", [](auto& s, auto&, auto&) {
             s.targetFlags = 0x2;
             s.targetMask = 0xFF;
             s.outputFlags = SCM_PS_OUT_MASK_MODE4;
         }, 0x1, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.targetFlags & SCM_PS_TARGETS, SCM_PS_TARGETS); }},
        {"GL colour broadcast", [](auto& s, auto&, auto& c) {
             c.contextKind = 0x40000;
             s.targetFlags = 0x2 | 0x8 | 0x40;
         }, 0x1 | 0x2000, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.alphaFog & SCM_PS_DUPLICATE, 1); }},
    };
    for (const PixelNeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        psState_ = SCM_PS_STATE_EXC{};
        context_.targetId = 17;
        context_.contextKind = 0;
        setProgram(kPs20, {colourEmit(0), programEnd()});
        info()->colorOutputMask = 1;
        info()->samplerUsageMask = 0;
        c.set(psState_, *info(), context_);
        const SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, info());
        EXPECT_EQ(need.needed, 1u);
        EXPECT_EQ(need.patchMask, c.mask);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->patchMask, c.mask);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->sizeEstimate, 2 + c.estimateAdded);
        c.checkKey(psKey_);
    }
}

TEST_F(NeedRecompileTest, VertexShadersRecompileOnlyForStateThatMatters) {
    setProgram(kVs20, {programEnd()});
    vsState_.cubeSamplers = 0x4;
    vsState_.formatWords[3] = 0x55;
    std::memset(&vsKey_, 0xAB, sizeof vsKey_);
    SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, info());
    EXPECT_EQ(need.needed, 0u);
    SCM_VS_STATE_EXC expected = vsState_;
    expected.cubeSamplers = 0;
    EXPECT_EQ(std::memcmp(&vsKey_, &expected, sizeof expected), 0) << "the full state copy, sampler word cleared";

    vsState_.clipFlags = 0x40 | 0x5;
    need = scmNeedRecompile_exc(&arg_, info());
    EXPECT_EQ(need.patchMask, 0x80u);
    EXPECT_EQ(scmGetPatchInfo_exc(info())->sizeEstimate, 1u + 2 * 12 + 129);

    info()->recompileRequest = 0x2;  // the user-clip patch suppressed
    vsState_.edgeFlag = 1;
    need = scmNeedRecompile_exc(&arg_, info());
    EXPECT_EQ(need.patchMask, 0x100u);
    EXPECT_EQ(vsKey_.clipFlags, 0);
    EXPECT_EQ(scmGetPatchInfo_exc(info())->sizeEstimate, 1u + 131);
}

TEST_F(NeedRecompileTest, HullShadersNeverRecompileAndKeyTheirStateWord) {
    setProgram(kHs50, {programEnd()});
    hsState_ = 0x12345678;
    EXPECT_EQ(scmNeedRecompile_exc(&arg_, info()).needed, 0u);
    EXPECT_EQ(hsKey_, 0x12345678u);
}

// ---- Opening and closing the code ----

TEST_F(RecompileTest, OneRoutineLosesItsLastWordAndRegainsTheEndWord) {
    const std::vector<uint64_t> words = {Word(kFmov).dst(4).src0(0), colourEmit(4), programEnd()};
    setProgram(kPs20, words);
    choosePatches(0x1, 3 + 2152);
    ASSERT_EQ(recompile(), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{words[0], words[1], kEndWord}));
    EXPECT_EQ(info()->instance, target_.get());
    EXPECT_EQ(info()->recompileScratch, nullptr) << "the scratch buffer goes at the end";
}

TEST_F(RecompileTest, SeveralRoutinesKeepEveryWordAndTheMainRoutineBranchesToTheAppendedCode) {
    // Main: FMOV, call, JUMP end (address 2); a routine at 3-4.
    const std::vector<uint64_t> words = {Word(kFmov).dst(4).src0(0), Word(0x1901).displacement(2),
                                         programEnd(), Word(kFmov).dst(5).src0(4), Word(0x1904)};
    setProgram(kPs20, words, 2, 2);
    addBranch(1, 3);
    choosePatches(0x1, 5 + 2152);
    ASSERT_EQ(recompile(), 0);
    const std::vector<uint64_t> code = result();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code[0], words[0]);
    EXPECT_EQ(code[1], words[1]);
    EXPECT_EQ(readEuWord(code[2]).opcode(), kB);
    EXPECT_EQ(readEuWord(code[2]).branchDisplacement, 3) << "to the end word after the last routine";
    EXPECT_EQ(code[3], words[3]);
    EXPECT_EQ(code[4], words[4]);
    EXPECT_EQ(code[5], kEndWord);
}

// ---- Refused and failing recompiles ----

struct RefusalCase {
    const char* name;
    uint32_t version;
    uint32_t mask;
    int status;
};

TEST_F(RecompileTest, RefusedAndFailedRecompilesLeaveTheTargetWithoutCodeAndNothingAllocated) {
    const RefusalCase cases[] = {
        {"compute shader: no table", kCs50, 0x1, SCM_STATUS_INVALID},
        {"a bit beyond the pixel table", kPs20, 0x1 | 1u << 17, SCM_STATUS_INVALID},
        {"a bit beyond the vertex table", kVs20, 1u << 9, SCM_STATUS_INVALID},
        {"a pass-through without a vertex shader", kGs40, 0x2, SCM_STATUS_PATCH_FAILED},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No vertex shader stays bound from an earlier case.
        arg_.stages[SCM_RECOMPILE_VS].info = nullptr;
        setProgram(c.version, {Word(kFmov).dst(4).src0(0), programEnd()});
        choosePatches(c.mask, 200);
        allocator_.failAt(0);
        ASSERT_EQ(recompile(), c.status);
        EXPECT_EQ(target_->code, nullptr);
        EXPECT_EQ(target_->codeLength, 0u);
        if (c.status == SCM_STATUS_INVALID) {
            EXPECT_EQ(allocator_.calls(), 0u) << "refused before anything is written";
            EXPECT_EQ(info()->instance, base_.get());
        }
        scmFreeCompilerMemory_exc(&context_, info()->recompileScratch);
        info()->recompileScratch = nullptr;
        info()->recompileScratchCapacity = 0;
        EXPECT_EQ(allocator_.liveBlocks(), 0u);
    }
}

TEST_F(RecompileTest, AllocationFailuresStopWithOutOfMemoryAndLeakNothing) {
    // Allocations in order: the working branch list, the scratch buffer, the code.
    for (uint32_t failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        setProgram(kPs20, {Word(kB).displacement(2), Word(kFmov).dst(4).src0(0), colourEmit(4), programEnd()});
        if (info()->branchList == nullptr) {
            addBranch(0, 2);
        }
        choosePatches(0x1, 4 + 2152);
        allocator_.failAt(failing);
        EXPECT_EQ(recompile(), SCM_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(target_->code, nullptr);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->branchList, nullptr) << "the working list is released";
        allocator_.failAt(0);
        scmFreeCompilerMemory_exc(&context_, info()->recompileScratch);
        info()->recompileScratch = nullptr;
        info()->recompileScratchCapacity = 0;
        EXPECT_EQ(allocator_.liveBlocks(), 1u) << "only the shader's own branch list";
    }
}

TEST_F(RecompileTest, AScratchBufferLeftByAFailedPatchIsReplacedWhenTooSmall) {
    const uint64_t sample = Word(kSamp).dst(8).src0(0).repeat(4).set(12, 15, 0xF).set(16, 23, 1);
    setProgram(kPs20, {Word(kFmov).dst(0).src0(4).repeat(4), sample, colourEmit(8), programEnd()});
    psKey_.cubeSamplers = 0x2;
    choosePatches(0x1 | 0x40, 4);  // the divide does not fit: the patch fails
    ASSERT_EQ(recompile(), SCM_STATUS_PATCH_FAILED);
    ASSERT_NE(info()->recompileScratch, nullptr);
    EXPECT_EQ(info()->recompileScratchCapacity, 8u);
    EXPECT_EQ(target_->code, nullptr);

    choosePatches(0x1 | 0x40, 4 + 2152);
    info()->instance = base_.get();
    ASSERT_EQ(recompile(), 0);
    EXPECT_EQ(result().size(), 3u + 5 + 1);
    EXPECT_EQ(info()->recompileScratch, nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), 1u) << "the target's code only";
}

TEST_F(RecompileTest, DeletingTheShaderFreesAScratchBufferLeftByAFailedRecompile) {
    // The adjacency pass-through refuses without a vertex shader.
    setProgram(kGs40, {Word(kFmov).dst(4).src0(0), programEnd()});
    choosePatches(0x2, 100);
    ASSERT_EQ(recompile(), SCM_STATUS_PATCH_FAILED);
    ASSERT_NE(info()->recompileScratch, nullptr);
    scmDeleteShader_EXC(&context_, info());
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

// ---- Branch maintenance ----

struct BranchCase {
    const char* name;
    BRANCH_ENTRY_EXC entry;
    std::vector<std::array<int32_t, 3>> moves;  // (first, end, delta), one pass
    uint32_t address;
    int32_t displacement;
    uint32_t delaySlots;
};

TEST(RecompileBranches, EntriesFollowTheMovedWordsAndAreWrittenBack) {
    const BranchCase cases[] = {
        {"a target after the insertion point moves", {1, 5, 1, 1, {}, 0}, {{3, 10, 2}}, 1, 6, 0},
        {"a moved branch to an earlier target", {4, 1, 4, 4, {}, 0}, {{3, 10, 2}}, 6, -5, 0},
        {"both moved alike keep the displacement", {4, 6, 4, 4, {}, 0}, {{3, 10, 2}}, 6, 2, 0},
        {"moved by different amounts", {4, 8, 4, 4, {}, 0}, {{0, 5, 1}, {5, 10, 3}}, 5, 6, 0},
        {"one move per pass", {3, 9, 3, 3, {}, 0}, {{3, 4, 1}, {4, 5, 1}}, 4, 5, 0},
        {"the delay count from the window end", {2, 9, 2, 4, {}, 0}, {{0, 3, 3}, {3, 10, 5}}, 5, 9, 2},
        {"a JUMP takes the 32-bit displacement", {6, 2, 6, 6, {}, 1}, {{0, 4, 1}, {4, 8, 3}}, 9, -6, 0},
    };
    for (const BranchCase& c : cases) {
        SCOPED_TRACE(c.name);
        BRANCH_ENTRY_EXC entry = c.entry;
        PATCH_INFO_EXC patch{};
        patch.branchList = &entry;
        patch.branchCount = patch.branchCount2 = 1;
        EXPECT_EQ(scmInitUpdatedFlagForBranch(&patch), 1u);
        for (const auto& m : c.moves) {
            scmUpdateBranchInfo_exc(&patch, static_cast<uint32_t>(m[0]), static_cast<uint32_t>(m[1]), m[2]);
        }
        std::vector<uint64_t> code(16, 0);
        code[c.address] = entry.longForm ? uint64_t(Word(kJump)) : uint64_t(Word(kB).displacement(-1, 7));
        scmUpdateBranchOffsetToEuCode(code.data(), &patch);
        EXPECT_EQ(entry.address, c.address);
        const auto read = readEuWord(code[c.address]);
        if (entry.longForm) {
            EXPECT_EQ(static_cast<int32_t>(read.imm32), c.displacement);
        } else {
            EXPECT_EQ(read.branchDisplacement, c.displacement);
            EXPECT_EQ(read.delaySlots, c.delaySlots);
            EXPECT_EQ(read.opcode(), kB);
        }
    }
}

// ---- Register renaming, constants and emits ----

struct RenameCase {
    const char* name;
    uint64_t before;
    uint64_t after;
};

TEST(RecompileRegisters, RenamingTakesTheRegisterFieldsOfFilesZeroAndThree) {
    // Range 4-7 moves by +16.
    const RenameCase cases[] = {
        {"destination and both sources", Word(kFadd).dst(5).src0(4).src1(7, 3), Word(kFadd).dst(21).src0(20).src1(23, 3)},
        {"outside the range", Word(kFadd).dst(8).src0(3).src1(0), Word(kFadd).dst(8).src0(3).src1(0)},
        {"file 2 is not renamed", Word(kFadd).dst(5, 2).src0(5, 2).src1(6), Word(kFadd).dst(5, 2).src0(5, 2).src1(22)},
        {"source 2 of the three-source class", Word(kFmad).dst(4).src0(4).src1(5).src2(6),
         Word(kFmad).dst(20).src0(20).src1(21).src2(22)},
        {"an interpolation's attribute stays", Word(kIntpLinear).dst(4).src0(5), Word(kIntpLinear).dst(20).src0(5)},
        {"source 2 of an output emit", Word(kEmitIol).src0(4).set(12, 19, 6), Word(kEmitIol).src0(20).set(12, 19, 22)},
        {"a MOVIMM keeps its immediate", Word(kMovimm).dst(6).imm32(0x05050505), Word(kMovimm).dst(22).imm32(0x05050505)},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t word = c.before;
        scmEuRegRename_exc(&word, &word + 1, 4, 7, 16);
        EXPECT_EQ(word, c.after) << std::hex << word;
    }
    // Several ranges: the first that holds the register wins; file 3 stays.
    const uint32_t lows[] = {4, 0};
    const uint32_t highs[] = {7, 5};
    const int32_t deltas[] = {8, 100};
    uint64_t words[] = {Word(kFadd).dst(5).src0(1).src1(4, 3), Word(kFmov).dst(0).src0(9)};
    scmMultiRangeEuRegRename_exc(words, words + 2, lows, highs, deltas, 2);
    EXPECT_EQ(words[0], uint64_t(Word(kFadd).dst(13).src0(101).src1(4, 3)));
    EXPECT_EQ(words[1], uint64_t(Word(kFmov).dst(100).src0(9)));
}

TEST(RecompileRegisters, SettingAConstantTurnsTheMatchingSetaIntoAMoveImmediate) {
    uint64_t words[] = {Word(kSeta).dst(9).src0(3).set(12, 13, 2).pred(7), Word(kSeta).dst(9).src0(3).set(12, 13, 1),
                        Word(kSeta).dst(9).src0(4).set(12, 13, 2)};
    const uint64_t untouched[] = {words[1], words[2]};
    scmSetEuRecompileConstant_exc(words, words + 3, 3, 2, 0x3f800000);
    const auto moved = readEuWord(words[0]);
    EXPECT_EQ(moved.opcode(), kMovimm);
    EXPECT_EQ(moved.imm32, 0x3f800000u);
    EXPECT_EQ(moved.dstReg, 9u);
    EXPECT_EQ(moved.predReg, 7u);
    EXPECT_EQ(words[1], untouched[0]);
    EXPECT_EQ(words[2], untouched[1]);
}

TEST(RecompileEmits, TheEmitHelpersFindRelinkAndJudgeForwarding) {
    uint64_t words[] = {Word(kFadd).dst(4), Word(kCld).dst(36, 2), colourEmit(4), Word(kEmitmsk).src0(7, 2)};
    EXPECT_EQ(scmGetNextEmit_exc(words, words + 4), &words[2]);
    EXPECT_EQ(scmGetNextEmit_exc(words, words + 2), nullptr);
    scmRelinkEmitMaskEucode(&words[3], &words[3], 1, 0);
    EXPECT_EQ(words[3], 0x00300004002f0000ull);

    struct Case {
        const char* name;
        uint64_t before, word, after;
        bool tied;
    };
    const Case cases[] = {
        {"the word before opens a group", Word(kFadd).set(63, 63, 1), Word(kFmov), Word(kFmov), true},
        {"opens a group whose next word reads IFWD", Word(kFmov), Word(kFadd).dst(32, 2).set(63, 63, 1),
         Word(kFmov).src0(32, 2), true},
        {"next word reads OPB as source 1", Word(kFmov), Word(kFadd).set(63, 63, 1),
         Word(kFadd).src0(1).src1(37, 2), true},
        {"next word reads a general register", Word(kFmov), Word(kFadd).set(63, 63, 1), Word(kFmov).src0(32), false},
        {"no group mark", Word(kFmov), Word(kFadd), Word(kFmov).src0(32, 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t three[] = {c.before, c.word, c.after};
        EXPECT_EQ(scmIsINTPDependentCombine(&three[1]), c.tied);
    }
}

}  // namespace

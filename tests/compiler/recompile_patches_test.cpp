// The render-state recompile on hand-assembled EU programs: the keys, masks and estimates
// per stage, the code's opening and closing (one routine, several routines), the refused
// and failing recompiles with what they leave, the branch-list maintenance as a table,
// register renaming, constant setting and the emit helpers; and, end to end, the corpus's
// vertex and geometry shaders recompiled under a table of states. Words are built and
// re-read by the test-side builder and reader, never by the code under test.
#include "compiler/driver/recompile_patches.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/eu_line_parser.h"
#include "compiler/support/eu_word_builder.h"
#include "compiler/support/eu_word_reader.h"
#include "compiler/support/recompile_fixture.h"
#include "compiler/support/shader_corpus.h"
#include "compiler/support/token_builder.h"
#include "tools/shader_decode.h"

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
    // Labels the trace, so a failing row is named in the output.
    const char* name;
    // Runs after the loop has put the defaults in place, so a row states just what differs from a
    // version 2.0 pixel shader on target 17 with no sampler in use.
    std::function<void(SCM_PS_STATE_EXC&, SCM_SHADER_INFO_EXC&, SCM_COMPILERINFO_EXC&)> set;
    // The exact patch mask expected, not a subset: a patch selected by mistake fails the row as
    // surely as a missing one.
    uint32_t mask;
    // Words expected beyond the program's own two. The antialiased-lines row, for example, must
    // estimate 2 + 2152 + 102 = 2256.
    uint32_t estimateAdded;
    // Looks at the key that scmNeedRecompile_exc wrote into psKey_, where state that cannot matter
    // to this shader must have been dropped.
    std::function<void(const SCM_PS_STATE_EXC&)> checkKey;
};

// Gives the tests that start from scmNeedRecompile_exc a suite name of their own; the fixture
// itself is unchanged.
class NeedRecompileTest : public RecompileTest {};

// Pixel shaders report a recompile even for the plain state, so the rows tell the states apart by
// the mask, the estimate and the normalised key.
TEST_F(NeedRecompileTest, PixelShadersAlwaysRecompileWithTheMasksTheStateSelects) {
    const auto none = [](const SCM_PS_STATE_EXC&) {};
    const PixelNeedCase cases[] = {
        {"plain state", [](auto&, auto&, auto&) {}, 0x1 | 0x8000, 2152,
         [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.targetMask, 0xFF); }},
        {"antialiased lines", [](auto& s, auto&, auto&) { s.flags = SCM_PS_AA_LINES; }, 0x1 | 0x4000 | 0x8000,
         2152 + 102, none},
        {"colour key on", [](auto& s, auto&, auto&) {
             // One slot bit together with the output switch selects 0x2. The next row sets this
             // slot bit and more without the switch, which must select nothing and clear the slots
             // from the key.
             s.flags = 0x0040;
             s.outputFlags = SCM_PS_OUT_COLOR_KEY;
         }, 0x1 | 0x2 | 0x8000, 2152, none},
        {"colour-key slots without the switch", [](auto& s, auto&, auto&) { s.flags = 0x0FC0; }, 0x1 | 0x8000,
         2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.flags & SCM_PS_COLOR_KEY_SLOTS, 0); }},
        {"alpha test on target 17", [](auto& s, auto&, auto&) { s.alphaFog = SCM_PS_ALPHA_TEST | 0x0C; },
         0x1 | 0x80 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.alphaFog & 0x1C, 0x0C); }},
        {"alpha test elsewhere", [](auto& s, auto&, auto& c) {
             // The same alpha test as in the row before, with just the target changed from 17 to
             // 5: bit 0x80 leaves the mask and the 0x1C field of the key becomes 0.
             s.alphaFog = SCM_PS_ALPHA_TEST | 0x0C;
             c.targetId = 5;
         }, 0x1 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.alphaFog & 0x1C, 0); }},
        {"fog below version 3", [](auto& s, auto&, auto&) { s.alphaFog = 0x20; }, 0x1 | 0x200 | 0x8000, 2152, none},
        {"fog at version 3", [](auto& s, auto& i, auto&) {
             // The same fog bit as in the row before; the shader version alone takes 0x200 out of
             // the mask.
             s.alphaFog = 0x20;
             i.shaderVersion = kPs30;
         }, 0x1 | 0x8000, 2152, none},
        {"sRGB and NaN clamp", [](auto& s, auto&, auto&) { s.outputFlags = SCM_PS_OUT_SRGB | SCM_PS_OUT_NAN_CLAMP; },
         0x1 | 0x100 | 0x8000 | 0x10000, 2152, none},
        {"cube divide of a used sampler", [](auto& s, auto& i, auto&) {
             // The state marks samplers 1 and 2, the shader uses 0 and 1. The key keeps the
             // intersection, 0x6 & 0x3 = 0x2, so a change to an unused sampler's state does not
             // change the key.
             s.cubeSamplers = 0x6;
             i.samplerUsageMask = 0x3;
         }, 0x1 | 0x40 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.cubeSamplers, 0x2); }},
        {"samplers unused clear the sampler words", [](auto& s, auto&, auto&) {
             // The loop leaves samplerUsageMask at 0, so none of these bits belongs to a used
             // sampler: neither 0x40 nor 0x800 may appear in the mask.
             s.cubeSamplers = s.yuy2Samplers = s.fetch4MaskB = s.fetch4Single = 0x6;
         }, 0x1 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) {
             // The four words are ORed together, so one surviving bit in whichever word fails the
             // check.
             EXPECT_EQ(k.cubeSamplers | k.yuy2Samplers | k.fetch4MaskB | k.fetch4Single, 0);
         }},
        {"Fetch4 where both masks meet", [](auto& s, auto& i, auto&) {
             // Mask A marks samplers 0 and 1, mask B samplers 1 and 2. They meet in sampler 1, 0x3
             // & 0x6 = 0x2, and that is what the key keeps in mask B; the usage mask 0xF takes
             // nothing further away.
             s.fetch4MaskA = 0x3;
             s.fetch4MaskB = 0x6;
             s.fetch4Single = 0x2;
             i.samplerUsageMask = 0xF;
         }, 0x1 | 0x800 | 0x8000, 2152, [](const SCM_PS_STATE_EXC& k) {
             EXPECT_EQ(k.fetch4MaskB, 0x2);
             EXPECT_EQ(k.fetch4Single, 0x2);
             // Mask A has done its work once the intersection stands in mask B, so the key holds 0
             // for it.
             EXPECT_EQ(k.fetch4MaskA, 0);
         }},
        {"every written target enabled under mode 4", [](auto& s, auto&, auto&) {
             // The state enables a single target flag, yet the key must show the full
             // SCM_PS_TARGETS set. Bit 0x8000, present for the plain state, is absent from the
             // mask here.
             s.targetFlags = 0x2;
             s.targetMask = 0xFF;
             s.outputFlags = SCM_PS_OUT_MASK_MODE4;
         }, 0x1, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.targetFlags & SCM_PS_TARGETS, SCM_PS_TARGETS); }},
        {"GL colour broadcast", [](auto& s, auto&, auto& c) {
             // The context kind is what the earlier rows lack; with it, 0x2000 joins the mask and
             // the key's SCM_PS_DUPLICATE field becomes 1.
             c.contextKind = 0x40000;
             s.targetFlags = 0x2 | 0x8 | 0x40;
         }, 0x1 | 0x2000, 2152, [](const SCM_PS_STATE_EXC& k) { EXPECT_EQ(k.alphaFog & SCM_PS_DUPLICATE, 1); }},
    };
    for (const PixelNeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // State, target and context kind are put back before each row because the rows' setters
        // change them and the fixture keeps them from one row to the next.
        psState_ = SCM_PS_STATE_EXC{};
        context_.targetId = 17;
        context_.contextKind = 0;
        // Comes before the row's setter, so that a row can still replace the version given here,
        // as the fog row for version 3 does. The two words are the 2 in the expected estimate.
        setProgram(kPs20, {colourEmit(0), programEnd()});
        info()->colorOutputMask = 1;
        info()->samplerUsageMask = 0;
        c.set(psState_, *info(), context_);
        const SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, info());
        EXPECT_EQ(need.needed, 1u);
        // The mask is checked in the returned value and again in the patch information kept with
        // the shader; the two must agree.
        EXPECT_EQ(need.patchMask, c.mask);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->patchMask, c.mask);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->sizeEstimate, 2 + c.estimateAdded);
        c.checkKey(psKey_);
    }
}

// Three steps on one shader, with the state carried from step to step: state that selects nothing,
// then clip planes, then the clip patch suppressed while the edge flag is set.
TEST_F(NeedRecompileTest, VertexShadersRecompileOnlyForStateThatMatters) {
    setProgram(kVs20, {programEnd()});
    vsState_.cubeSamplers = 0x4;
    vsState_.formatWords[3] = 0x55;
    // Fills the key with a pattern first, so that a byte scmNeedRecompile_exc fails to write shows
    // up in the comparison of the whole structure.
    std::memset(&vsKey_, 0xAB, sizeof vsKey_);
    SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, info());
    EXPECT_EQ(need.needed, 0u);
    // The key is still written when no recompile is needed. It is the state as given, including
    // the format word of input 3, except for the sampler word.
    SCM_VS_STATE_EXC expected = vsState_;
    expected.cubeSamplers = 0;
    EXPECT_EQ(std::memcmp(&vsKey_, &expected, sizeof expected), 0) << "the full state copy, sampler word cleared";

    // Bit 0x40 switches clipping on and 0x5 names planes 0 and 2. Two planes at 12 words, the
    // fixed 129 and the program's one word make an estimate of 154.
    vsState_.clipFlags = 0x40 | 0x5;
    need = scmNeedRecompile_exc(&arg_, info());
    EXPECT_EQ(need.patchMask, 0x80u);
    EXPECT_EQ(scmGetPatchInfo_exc(info())->sizeEstimate, 1u + 2 * 12 + 129);

    // The clip flags stay set in the state. The request bit must keep 0x80 out of the mask and
    // also clear the clip flags in the key, leaving the edge flag's 0x100 with an estimate of 1 +
    // 131 = 132.
    info()->recompileRequest = 0x2;  // the user-clip patch suppressed
    vsState_.edgeFlag = 1;
    need = scmNeedRecompile_exc(&arg_, info());
    EXPECT_EQ(need.patchMask, 0x100u);
    EXPECT_EQ(vsKey_.clipFlags, 0);
    EXPECT_EQ(scmGetPatchInfo_exc(info())->sizeEstimate, 1u + 131);
}

// Sixteen converted inputs pass any fixed margin: the estimate holds each input's words
// (the snippets' sizes: a conversion to float 1 word, a sign change 10, a signed
// normalisation 4, an unsigned one 2, 16.16 fixed point 3, one word per default), and the
// recompile writes exactly those in front of the program.
TEST_F(NeedRecompileTest, TheVertexEstimateHoldsTheConversionOfEveryInput) {
    const struct {
        const char* name;
        uint16_t format;
        // Words one input's conversion takes. With 20 words per input the estimate is 1 + 129 +
        // 320 = 450, while the code comes out at 321.
        uint32_t words;
    } cases[] = {
        {"signed fixed point", 0x0001, 1},
        {"bytes to signed, signed-normalised, 16.16, three defaults", 0xC054, 10 + 4 + 3 + 3},
        {"16 bits to unsigned, unsigned-normalised, one integer default", 0x6028, 10 + 2 + 1},
        {"two float defaults alone", 0x8000, 2},
    };
    // Asks for the estimate and then really recompiles, so the words counted in advance are held
    // against the words written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context_.contextKind = 0x40000;
        context_.targetId = 0;
        setProgram(kVs20, {programEnd()});
        // Gives the same format to every input, which makes the expected size a plain multiple of
        // sixteen.
        for (uint16_t& format : vsState_.formatWords) {
            format = c.format;
        }
        const SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, info());
        EXPECT_EQ(need.patchMask, 0x40u);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->sizeEstimate, 1 + 129 + 16 * c.words);
        ASSERT_EQ(recompile(), 0);
        // An exact size, not an upper bound: the conversions plus the program's single end word,
        // with none of the fixed margin left in the code.
        EXPECT_EQ(result().size(), 16 * c.words + 1);
        releaseTargetCode();
        // A successful recompile leaves the shader bound to the patched instance. The next row has
        // to start from the base code again, particularly as the target's code has just been
        // released.
        info()->instance = base_.get();
    }
}

// The GBC patch adds no word, but a program of several routines keeps every word and
// gains the end word behind its last routine: the estimate holds it.
TEST_F(NeedRecompileTest, TheGbcEstimateHoldsTheEndWordBehindSeveralRoutines) {
    // Main: FMOV, call, JUMP end (address 2); a routine at 3-4.
    const std::vector<uint64_t> words = {Word(kFmov).dst(4).src0(0), Word(kBl).displacement(2), programEnd(),
                                         Word(kFmov).dst(5).src0(4), Word(kBr)};
    setProgram(kGs40, words, 2, 2);
    // Lists the call at word 1 with its target, word 3, matching the displacement of 2 in the word
    // itself.
    addBranch(1, 3);
    // Value-initialised records suffice for the vertex stage here. The recompile argument holds
    // plain pointers to them, so both must live until the recompile is done.
    const auto vs = std::make_unique<SCM_SHADER_INFO_EXC>();
    const auto vsInstance = std::make_unique<STM_SHADER_INSTANCE_EXC>();
    vs->instance = vsInstance.get();
    arg_.stages[SCM_RECOMPILE_VS].info = vs.get();
    info()->recompileRequest = 0x40;
    EXPECT_EQ(scmNeedRecompile_exc(&arg_, info()).patchMask, 0x10u);
    ASSERT_EQ(recompile(), 0);
    // The five words of the program plus the end word appended behind the routine: 6.
    EXPECT_EQ(result().size(), words.size() + 1);
    EXPECT_LE(result().size(), scmGetPatchInfo_exc(info())->sizeEstimate);
    // The main routine now has to reach the appended end word, so the branches are checked against
    // the final length.
    kqgtest::expectBranchesInside(result());
}

// The key must be written although no recompile is asked for: the state word is copied whole.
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
    // Names the patch and the estimate directly instead of asking scmNeedRecompile_exc: the
    // program's 3 words plus the 2152 that the plain pixel state adds.
    choosePatches(0x1, 3 + 2152);
    ASSERT_EQ(recompile(), 0);
    // The patch adds nothing to this program, so dropping the last word and writing the end word
    // again gives back the original length.
    EXPECT_EQ(result(), (std::vector<uint64_t>{words[0], words[1], kEndWord}));
    EXPECT_EQ(info()->instance, target_.get());
    EXPECT_EQ(info()->recompileScratch, nullptr) << "the scratch buffer goes at the end";
}

TEST_F(RecompileTest, SeveralRoutinesKeepEveryWordAndTheMainRoutineBranchesToTheAppendedCode) {
    // Main: FMOV, call, JUMP end (address 2); a routine at 3-4.
    const std::vector<uint64_t> words = {Word(kFmov).dst(4).src0(0), Word(0x1901).displacement(2),
                                         programEnd(), Word(kFmov).dst(5).src0(4), Word(0x1904)};
    // The program has two routines, so the words behind the main routine's end must stay where
    // they are and cannot be overwritten by appended code.
    setProgram(kPs20, words, 2, 2);
    addBranch(1, 3);
    choosePatches(0x1, 5 + 2152);
    ASSERT_EQ(recompile(), 0);
    const std::vector<uint64_t> code = result();
    ASSERT_EQ(code.size(), 6u);
    // The call and its target both keep their addresses, so the call word must come through
    // unchanged.
    EXPECT_EQ(code[0], words[0]);
    EXPECT_EQ(code[1], words[1]);
    // The main routine's ending becomes a branch, since code now follows it: from address 2 to the
    // end word at address 5, a displacement of 3.
    EXPECT_EQ(readEuWord(code[2]).opcode(), kB);
    EXPECT_EQ(readEuWord(code[2]).branchDisplacement, 3) << "to the end word after the last routine";
    EXPECT_EQ(code[3], words[3]);
    EXPECT_EQ(code[4], words[4]);
    EXPECT_EQ(code[5], kEndWord);
}

// ---- Refused and failing recompiles ----

struct RefusalCase {
    const char* name;
    // Decides which stage's patch table the mask is checked against.
    uint32_t version;
    // Passed straight to the recompile, which allows bits scmNeedRecompile_exc would not choose
    // for the stage.
    uint32_t mask;
    // SCM_STATUS_INVALID marks a refusal before any allocation; SCM_STATUS_PATCH_FAILED comes from
    // a patch that had already begun.
    int status;
};

// Two kinds of failure share one table. Both must leave the target without code, but just the
// early refusals promise no allocation and an instance still bound to the base.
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
        // Allocations are numbered from 1, so 0 makes none of them fail: the status must come from
        // the version, the mask and the bound stages alone.
        allocator_.failAt(0);
        ASSERT_EQ(recompile(), c.status);
        EXPECT_EQ(target_->code, nullptr);
        EXPECT_EQ(target_->codeLength, 0u);
        if (c.status == SCM_STATUS_INVALID) {
            EXPECT_EQ(allocator_.calls(), 0u) << "refused before anything is written";
            EXPECT_EQ(info()->instance, base_.get());
        }
        // A patch that fails midway leaves its scratch buffer with the shader record. The test
        // releases it and clears pointer and capacity, so that the live-block count means
        // something and the record names no freed memory.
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
        // Begins with a branch from word 0 to word 2, because the working branch list, the first
        // of the three allocations, is a copy made for a program that has branches.
        setProgram(kPs20, {Word(kB).displacement(2), Word(kFmov).dst(4).src0(0), colourEmit(4), programEnd()});
        // The shader's own list outlives the passes of this loop, so the entry is added on the
        // first pass and not a second time.
        if (info()->branchList == nullptr) {
            addBranch(0, 2);
        }
        choosePatches(0x1, 4 + 2152);
        // Walks the failure through the three allocations in turn. The later the failure, the more
        // has to be undone: with 3, both the working list and the scratch buffer already exist.
        allocator_.failAt(failing);
        EXPECT_EQ(recompile(), SCM_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(target_->code, nullptr);
        EXPECT_EQ(scmGetPatchInfo_exc(info())->branchList, nullptr) << "the working list is released";
        // Ends the forced failures before the clean-up and before the next pass sets up its
        // program.
        allocator_.failAt(0);
        scmFreeCompilerMemory_exc(&context_, info()->recompileScratch);
        info()->recompileScratch = nullptr;
        info()->recompileScratchCapacity = 0;
        EXPECT_EQ(allocator_.liveBlocks(), 1u) << "only the shader's own branch list";
    }
}

// Runs a failing recompile and then a successful one on the same record, so the second finds the
// first one's scratch buffer still attached.
TEST_F(RecompileTest, AScratchBufferLeftByAFailedPatchIsReplacedWhenTooSmall) {
    const uint64_t sample = Word(kSamp).dst(8).src0(0).repeat(4).set(12, 15, 0xF).set(16, 23, 1);
    setProgram(kPs20, {Word(kFmov).dst(0).src0(4).repeat(4), sample, colourEmit(8), programEnd()});
    // Written to the key directly, since this test does not call scmNeedRecompile_exc, which would
    // otherwise derive it from the state.
    psKey_.cubeSamplers = 0x2;
    // An estimate of 4 covers just the program as it stands.
    choosePatches(0x1 | 0x40, 4);  // the divide does not fit: the patch fails
    ASSERT_EQ(recompile(), SCM_STATUS_PATCH_FAILED);
    ASSERT_NE(info()->recompileScratch, nullptr);
    // The buffer left behind holds 8 words, too few for the next estimate of 4 + 2152, so it has
    // to be replaced rather than reused.
    EXPECT_EQ(info()->recompileScratchCapacity, 8u);
    EXPECT_EQ(target_->code, nullptr);

    choosePatches(0x1 | 0x40, 4 + 2152);
    // Whatever the failed attempt left bound, the second one must start from the base instance.
    info()->instance = base_.get();
    ASSERT_EQ(recompile(), 0);
    // Three program words kept, five added for the divide, and the end word: 9.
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
    // No clean-up by hand here, unlike in the tests above: deleting the shader is what has to find
    // and release the buffer.
    scmDeleteShader_EXC(&context_, info());
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

// ---- Branch maintenance ----

struct BranchCase {
    const char* name;
    // Begins with the branch's address and its target, and ends with the mark of the long form.
    BRANCH_ENTRY_EXC entry;
    std::vector<std::array<int32_t, 3>> moves;  // (first, end, delta), one pass
    // Where the branch stands after the moves. The test also places the word to be rewritten here,
    // so a wrongly moved entry writes to another word.
    uint32_t address;
    // Moved target minus moved address. In the first row the target goes from 5 to 7 and the
    // branch stays at 1, which gives 6.
    int32_t displacement;
    // Checked for the short form alone; a JUMP is read through its 32-bit immediate instead.
    uint32_t delaySlots;
};

// Runs the three maintenance steps in the order they depend on: reset the marks, move the entries,
// write the entries back into the code.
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
        // Starts a pass. Within it an address that has moved once is not moved again: in the row
        // with moves 3 to 4 and 4 to 5, the branch from 3 ends at 4 although the second range
        // covers 4.
        EXPECT_EQ(scmInitUpdatedFlagForBranch(&patch), 1u);
        for (const auto& m : c.moves) {
            scmUpdateBranchInfo_exc(&patch, static_cast<uint32_t>(m[0]), static_cast<uint32_t>(m[1]), m[2]);
        }
        std::vector<uint64_t> code(16, 0);
        // The word starts with a displacement of -1 and a delay count of 7, values no row expects,
        // so a field that is not written back is noticed.
        code[c.address] = entry.longForm ? uint64_t(Word(kJump)) : uint64_t(Word(kB).displacement(-1, 7));
        scmUpdateBranchOffsetToEuCode(code.data(), &patch);
        EXPECT_EQ(entry.address, c.address);
        const auto read = readEuWord(code[c.address]);
        if (entry.longForm) {
            // The immediate is read back unsigned, so it is made signed before comparing with
            // backward displacements such as 3 - 9 = -6.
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
    // Compared as a whole word, so a change to a field that holds no register is caught too.
    uint64_t after;
};

// The range is inclusive at both ends: 4 becomes 20 and 7 becomes 23, while 3 and 8 stay.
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
        // The code range is given as first word and one past the last, here a single word.
        scmEuRegRename_exc(&word, &word + 1, 4, 7, 16);
        EXPECT_EQ(word, c.after) << std::hex << word;
    }
    // Several ranges: the first that holds the register wins; file 3 stays.
    const uint32_t lows[] = {4, 0};
    // The ranges 4-7 and 0-5 overlap on purpose. Register 5 lies in both and takes the first
    // range's +8, giving 13; register 1 lies in the second alone and becomes 101; register 9 lies
    // in neither.
    const uint32_t highs[] = {7, 5};
    const int32_t deltas[] = {8, 100};
    uint64_t words[] = {Word(kFadd).dst(5).src0(1).src1(4, 3), Word(kFmov).dst(0).src0(9)};
    scmMultiRangeEuRegRename_exc(words, words + 2, lows, highs, deltas, 2);
    EXPECT_EQ(words[0], uint64_t(Word(kFadd).dst(13).src0(101).src1(4, 3)));
    EXPECT_EQ(words[1], uint64_t(Word(kFmov).dst(100).src0(9)));
}

TEST(RecompileRegisters, SettingAConstantTurnsTheMatchingSetaIntoAMoveImmediate) {
    // A match needs both the source register and the component field. The second word differs in
    // the field and the third in the register, so neither may change.
    uint64_t words[] = {Word(kSeta).dst(9).src0(3).set(12, 13, 2).pred(7), Word(kSeta).dst(9).src0(3).set(12, 13, 1),
                        Word(kSeta).dst(9).src0(4).set(12, 13, 2)};
    // Taken before the call, because the words are rewritten in place.
    const uint64_t untouched[] = {words[1], words[2]};
    scmSetEuRecompileConstant_exc(words, words + 3, 3, 2, 0x3f800000);
    // The bits of the constant arrive unconverted in the immediate, and the word keeps its
    // destination and its predicate, so it still writes the same register under the same
    // condition.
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
    // The end pointer is exclusive: the emit stands exactly at words + 2, so a search ending there
    // finds nothing.
    EXPECT_EQ(scmGetNextEmit_exc(words, words + 2), nullptr);
    scmRelinkEmitMaskEucode(&words[3], &words[3], 1, 0);
    EXPECT_EQ(words[3], 0x00300004002f0000ull);

    struct Case {
        const char* name;
        uint64_t before, word, after;
        // Whether the middle word is bound to a neighbour, by an open group before it or by its
        // own group mark and a forwarded source after it.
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
        // The function receives a pointer to the middle word and looks at the words on both sides,
        // so the array has to supply them.
        const uint64_t three[] = {c.before, c.word, c.after};
        EXPECT_EQ(scmIsINTPDependentCombine(&three[1]), c.tied);
    }
}

// Emits of render target or slot `slot`, mask from channel `first`, `channels` channels.
uint64_t emitOf(uint32_t opcode, uint32_t slot, uint32_t first, uint32_t channels, uint32_t reg, uint32_t file = 0) {
    // The mask bit marks the first channel and the repeat count covers the rest: first 3 with one
    // channel sets bit 0x8, an emit of w alone.
    return Word(opcode).src0(reg, file).set(12, 15, 1u << first).set(16, 16, 1).set(22, 26, slot).repeat(channels);
}

struct EmitCopyCase {
    const char* name;
    bool colour;  // scmGetColorOutputFromEmitSrc, else scmGetOutputFromEmitSrc
    uint32_t slot;
    // Old position where the walk begins; words before it are neither copied nor counted as
    // emitted.
    uint32_t start;
    std::vector<uint64_t> old;
    // 0 when all four channels were gathered, 1 when the code ended first.
    int result;
    // The complete new code: the old words passed on the way, with a move inserted directly behind
    // each emit that matches.
    std::vector<uint64_t> written;
    uint32_t source;  // the old position reached
};

// The helpers copy old words into the new code, and behind a matching emit they save its sources
// to temporaries. They stop right after the emit that completes the four channels, so the
// following word is not copied.
TEST(RecompileEmits, TheEmittedValuesAreCopiedUntilTheOutputHasAllFourChannels) {
    const uint64_t before = Word(kFadd).dst(4).src0(1).src1(2);
    const uint64_t after = Word(kFmul).dst(9).src0(1).src1(2);
    const uint64_t otherTarget = emitOf(kEmitclr, 1, 0, 4, 8);
    const uint64_t xyz = emitOf(kEmitclr, 0, 0, 3, 4);
    // Repeats x and y after xyz. Counting channels would reach four too early here; the walk must
    // go on until w has been seen.
    const uint64_t xyAgain = emitOf(kEmitclr, 0, 0, 2, 12);
    const uint64_t w = emitOf(kEmitclr, 0, 3, 1, 7);
    // Its source is a forwarded value, so the inserted move reads the same register file and
    // number rather than a general register.
    const uint64_t forwardedXy = emitOf(kEmit, 2, 0, 2, 32, 2);
    const uint64_t zw = emitOf(kEmit, 2, 2, 2, 9);
    const uint64_t slot3 = emitOf(kEmit, 3, 0, 4, 20);
    // First of four consecutive temporaries: channel c lands in t + c, so an emit of w goes to t +
    // 3 whatever its source register is.
    constexpr uint32_t t = 40;
    const EmitCopyCase cases[] = {
        {"the colour of target 0: a channel emitted twice counts once",
         true, 0, 0, {before, otherTarget, xyz, xyAgain, w, after}, 0,
         {before, otherTarget, xyz, Word(kFmov).dst(t).src0(4).repeat(3), xyAgain,
          Word(kFmov).dst(t).src0(12).repeat(2), w, Word(kFmov).dst(t + 3).src0(7)},
         5},
        {"a target never emitted whole: the code's end", true, 0, 3, {before, otherTarget, xyz, xyAgain, w, after}, 1,
         {xyAgain, Word(kFmov).dst(t).src0(12).repeat(2), w, Word(kFmov).dst(t + 3).src0(7), after}, 6},
        {"target 1 alone", true, 1, 0, {before, otherTarget, xyz, after}, 0,
         {before, otherTarget, Word(kFmov).dst(t).src0(8).repeat(4)}, 2},
        {"an output slot: any emit, a forwarded source copied as it is read", false, 2, 0,
         {before, forwardedXy, slot3, zw, after}, 0,
         {before, forwardedXy, Word(kFmov).dst(t).src0(32, 2).repeat(2), slot3, zw,
          Word(kFmov).dst(t + 2).src0(9).repeat(2)},
         4},
        {"a colour emit writes a slot too", false, 0, 0, {xyz, w, after}, 0,
         {xyz, Word(kFmov).dst(t).src0(4).repeat(3), w, Word(kFmov).dst(t + 3).src0(7)}, 2},
    };
    for (const EmitCopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> code(32, 0);
        // The new code gets room for 32 words, well above the longest expected result.
        SCM_EU_REWRITE_EXC rewrite = {c.old.data(), static_cast<uint32_t>(c.old.size()), code.data(), 32, 0, 0};
        PATCH_INFO_EXC patch{};
        // No row expects 99, so an output the helper leaves unwritten fails the comparison.
        uint32_t position = 99;
        uint32_t source = 99;
        const int result = c.colour
                               ? scmGetColorOutputFromEmitSrc(&patch, &rewrite, c.start, c.slot, t, &position, &source)
                               : scmGetOutputFromEmitSrc(&patch, &rewrite, c.start, c.slot, t, &position, &source);
        EXPECT_EQ(result, c.result);
        // The position behind the last old word consumed. In the first row w stands at 4, so the
        // walk stops at 5; in the second z is missing from position 3 on, so it runs to the end at
        // 6.
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(position, c.written.size());
        // Cut to the count the helper recorded, so that surplus words show as well as missing
        // ones.
        code.resize(rewrite.count);
        EXPECT_EQ(code, c.written);
    }
}

// ---- Corpus shaders end to end ----

// The corpus's vertex and geometry shaders compiled through the public entry, then
// recompiled under a table of render states per context: each state selects the patches
// the test-side rule names, and each recompile succeeds (user clip planes are refused for
// a shader that never writes its whole position), stays within its estimate, ends with
// the end word, keeps its branches inside the code and reads back word by word through
// the printer; nothing is left once the shader is deleted. A shader the compiler refuses
// is the public-entry test's business and is passed over here.

constexpr uint32_t kGlDeviceKind = 0x40000;
constexpr uint32_t kAdjacencyCopy = 0x0915;  // the pass-through's input copy has no opcode row

// One way of compiling the whole corpus. The kind also chooses which vertex-state rows run, so the
// two GL contexts run the same rows on differently compiled code.
struct CorpusContext {
    const char* name;
    uint32_t target;
    uint32_t kind;
    uint64_t passMask;
};
const CorpusContext kCorpusContexts[] = {
    {"D3D device, target 0, every pass", 0, 0, ~0ull},
    {"GL device, target 0, every pass", 0, kGlDeviceKind, ~0ull},
    {"GL device, target 17, no pass", 17, kGlDeviceKind, 0},
};

// A vertex-stage state and the patches it selects: clip planes and the edge flag on the
// D3D device for D3D9 shaders, the edge flag and input conversions on the GL device.
struct VertexStateRow {
    const char* name;
    // The row is skipped in contexts of another kind; rows for the D3D kind are further limited to
    // shaders below version 4.
    uint32_t kind;
    std::function<void(SCM_VS_STATE_EXC&)> set;
    // The exact mask expected; 0 means the state must ask for no recompile at all.
    uint32_t mask;
};

void convertInputs(SCM_VS_STATE_EXC& s, uint32_t inputs, uint16_t format) {
    for (uint32_t input = 0; input < 16; ++input) {
        // Bit n of the input mask stands for input n: 0x9 gives the format to inputs 0 and 3 and
        // clears the others.
        s.formatWords[input] = (inputs >> input & 1) ? format : 0;
    }
}

// In the clip flags, 0x40 is the switch and the low six bits are the planes: 0x52 is the switch
// with planes 1 and 4, while 0x3F names six planes without the switch and so selects nothing.
const VertexStateRow kVertexStates[] = {
    {"six clip planes, distances 4 and 5 in the upper clip-distance half", 0, [](auto& s) { s.clipFlags = 0x7F; },
     0x80},
    {"clip planes 1 and 4, distances 0 and 1", 0, [](auto& s) { s.clipFlags = 0x52; }, 0x80},
    {"clip planes without clipping", 0, [](auto& s) { s.clipFlags = 0x3F; }, 0},
    {"the edge flag", 0, [](auto& s) { s.edgeFlag = 1; }, 0x100},
    {"clip planes and the edge flag", 0, [](auto& s) { s.clipFlags = 0x49, s.edgeFlag = 1; }, 0x180},
    {"the GL edge flag", kGlDeviceKind, [](auto& s) { s.edgeFlag = 1; }, 0x8},
    {"every input from signed fixed point", kGlDeviceKind, [](auto& s) { convertInputs(s, 0xFFFF, 0x0001); }, 0x40},
    {"every input from bytes, signed-normalised, three float defaults", kGlDeviceKind,
     [](auto& s) { convertInputs(s, 0xFFFF, 0xC014); }, 0x40},
    {"every input to unsigned 16 bits, unsigned-normalised, one integer default", kGlDeviceKind,
     [](auto& s) { convertInputs(s, 0xFFFF, 0x6028); }, 0x40},
    {"16.16 fixed point on inputs 0 and 3 with the edge flag", kGlDeviceKind, [](auto& s) {
         // Conversion and edge flag together must select both patches: 0x40 | 0x8 = 0x48.
         convertInputs(s, 0x9, 0x0040);
         s.edgeFlag = 1;
     }, 0x48},
};

// The channels of its position a D3D9 vertex shader writes: oPos (register type 4, number
// 0) below version 3.0, the output declared with usage position index 0 from 3.0. Read from
// the tokens: parameter tokens have bit 31 set, and the four constants of a def are passed
// over whatever their bits.
uint32_t positionChannels(const std::vector<uint32_t>& tokens) {
    constexpr uint32_t kDcl = 31, kDef = 81, kComment = 0xFFFE, kEnd = 0xFFFF;
    constexpr uint32_t kRasterOutput = 4, kOutput = 6, kUsagePosition = 0;
    // The register type is split in the token: its low three bits stand at bits 28-30, its upper
    // two at bits 11-12, which the shift brings down to bits 3-4.
    const auto typeOf = [](uint32_t t) { return ((t >> 28) & 7) | ((t >> 8) & 0x18); };
    uint32_t positionType = kRasterOutput, positionNumber = 0, written = 0;
    if ((tokens[0] & 0xFFFF) >= 0x0300) {
        positionType = kOutput;
        // No register number reaches this value, as numbers are masked to 11 bits. Until the
        // position's declaration is found, no write counts.
        positionNumber = UINT32_MAX;
    }
    uint32_t opcode = 0;
    // Begins behind the version token and also stops at the end of the vector, should no end token
    // come.
    for (size_t i = 1; i < tokens.size() && (tokens[i] & 0xFFFF) != kEnd; ++i) {
        const uint32_t t = tokens[i];
        if ((t & 0x80000000u) == 0) {
            opcode = t & 0xFFFF;
            // A comment carries its length in bits 16-30; a def is followed by its destination and
            // four constants. The constants have to be jumped over because a negative float has
            // bit 31 set and would pass for a parameter token.
            i += opcode == kComment ? (t >> 16 & 0x7FFF) : opcode == kDef ? 5 : 0;
            continue;
        }
        if (opcode == kDcl) {
            // The usage token comes before the register token, so the declared register is read
            // one token ahead, within the bounds of the vector.
            if ((t & 0x1F) == kUsagePosition && (t >> 16 & 0xF) == 0 && i + 1 < tokens.size() &&
                typeOf(tokens[i + 1]) == kOutput) {
                positionNumber = tokens[i + 1] & 0x7FF;
            }
            // Passes over the declared register. Its mask would otherwise be counted as a write,
            // though a declaration writes nothing.
            ++i;
        } else if (typeOf(t) == positionType && (t & 0x7FF) == positionNumber) {
            // Gathers the write masks over the whole shader: one instruction writing xyz (0x7) and
            // another writing w (0x8) together give 0xF.
            written |= t >> 16 & 0xF;
        }
    }
    return written;
}

// The geometry shader bound behind a shader model 4 vertex shader reads these slots of
// its outputs.
struct NextStageRow {
    const char* name;
    // Turns the mask of slots the vertex shader writes into the mask of slots the next stage
    // reads, so the rows fit a shader with any outputs.
    std::function<uint32_t(uint32_t)> inputs;
};

// Zero is handled apart because __builtin_clz is undefined for it. For 0x16 the result is 0x10.
uint32_t highestBit(uint32_t mask) { return mask == 0 ? 0 : 1u << (31 - __builtin_clz(mask)); }
// In unsigned arithmetic -mask keeps the lowest set bit and inverts those above it, so the AND
// leaves that bit alone: 0x16 gives 0x2, and 0 gives 0.
uint32_t lowestBit(uint32_t mask) { return mask & -mask; }

// For outputs 0x7 the rows read 0x7, 0x3, 0xF and 0x5 in turn. With a single output the last row
// removes nothing, since no second bit is found.
const NextStageRow kNextStages[] = {
    {"reads every output", [](uint32_t outputs) { return outputs; }},
    {"leaves the last output unread", [](uint32_t outputs) { return outputs & ~highestBit(outputs); }},
    {"reads an output above the written ones", [](uint32_t outputs) { return outputs | highestBit(outputs) << 1; }},
    {"leaves the second output unread",
     [](uint32_t outputs) { return outputs & ~lowestBit(outputs & ~lowestBit(outputs)); }},
};

// The output patches the rule selects: removal (bit 1) of outputs nobody reads, addition
// (bit 2) of inputs nobody writes, packing (bit 4) of inputs with a gap.
uint32_t outputPatches(uint32_t outputs, uint32_t inputs) {
    // A run of slots from 0 upwards has no bit in common with itself plus one: 0x7 and 0x8 share
    // none, while 0x5 and 0x6 share 0x4 and so show a gap. Reading nothing is no gap.
    const bool gap = inputs != 0 && ((inputs & 1) == 0 || ((inputs + 1) & inputs) != 0);
    // The patches can combine: outputs 0x7 with inputs 0x5 leave slot 1 unread and a gap in the
    // inputs, which gives 0x2 | 0x10 = 0x12.
    return ((outputs & ~inputs) ? 0x2 : 0) | ((inputs & ~outputs) ? 0x4 : 0) | (gap ? 0x10 : 0);
}

// A geometry shader whose code is its end word, behind the corpus vertex shader: what it
// asks for and the pass-through patch that builds its program.
struct PassThroughRow {
    const char* name;
    uint32_t request;
    uint16_t vertices;
    // Stored shifted left by 6 in the shader record; triangles with adjacency, 7, become 0x1C0.
    uint16_t primitive;
    uint32_t mask;
};
const PassThroughRow kPassThroughs[] = {
    {"points, request bit 4", 0x10, 1, 1, 0x4},
    {"triangles, request bit 5", 0x20, 3, 3, 0x8},
    {"triangles with adjacency, request bit 4", 0x10, 6, 7, 0x4},
    {"lines with adjacency passed through", 0x08, 4, 6, 0x2},
    {"triangles with adjacency passed through", 0x08, 6, 7, 0x2},
};

// These names serve both as what a run records and as what the end of the test looks up, so they
// are constants and the two uses cannot drift apart.
constexpr const char* kWrapRow = "the cylindrical wrap behind a D3D9 vertex shader";
constexpr const char* kGbcRow = "the GBC patch";
constexpr const char* kGbcOffRow = "the GBC patch kept off by the state";

// For each shader: compile fills the record, one of the recompile methods walks the tables, and
// release checks for leaks. The recompile methods bind stages and states, and expectRecompile does
// the checking and records in coveredRows_ which rows were met.
class CorpusRecompileTest : public RecompileTest {
protected:
    CorpusRecompileTest() {
        // A vertex shader writing what the corpus geometry shader reads.
        vertexForGeometry_->shaderVersion = kqgtest::kVs40;
        vertexForGeometry_->instance = vertexForGeometryInstance_.get();
        passThrough_->shaderVersion = kGs40;
        passThrough_->euInstCount = 1;
        passThrough_->routineCount = 1;
        passThrough_->compilerInfo = &context_;
        passThrough_->instance = passThroughInstance_.get();
        // The code is a constant outside the allocator, so this instance is never handed to
        // release. Its length is in bytes, whereas euInstCount counts words.
        passThroughInstance_->code = &kEndWord;
        passThroughInstance_->codeLength = sizeof kEndWord;
        passThroughInstance_->pShaderInfo = passThrough_.get();
        // Just the version and the input mask of this record are set; it stands for the next stage
        // when the vertex shader's outputs are matched against it.
        nextStage_->shaderVersion = kGs40;
    }

    int compile(const kqgtest::CorpusShader& shader, const CorpusContext& c) {
        context_.targetId = c.target;
        context_.contextKind = c.kind;
        context_.passMask = c.passMask;
        std::string reason;
        // The tokens are kept in the member because positionChannels reads them again later to
        // decide which recompiles have to be refused.
        EXPECT_TRUE(
            kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens_, &reason));
        *base_ = STM_SHADER_INSTANCE_EXC{};
        return kqgshader::compileShader(&context_, tokens_, info(), base_.get());
    }
    void release() {
        kqgshader::releaseShader(&context_, info(), base_.get());
        // The record is used again for the next shader, so its link to the context is put back
        // after the release.
        info()->compilerInfo = &context_;
        // Runs after refused compiles as well, so a compile that fails must not leave memory
        // behind either.
        EXPECT_EQ(allocator_.liveBlocks(), 0u) << "the shader deleted";
    }

    // Chooses and builds the record's patched instance under the states set, and checks
    // it; the record's maps, which some patches change, are restored after, so that each
    // state starts from the plain compile.
    void expectRecompile(const std::string& row, SCM_SHADER_INFO_EXC* pInfo, uint32_t mask,
                         int status = SCM_STATUS_SUCCESS, const std::set<uint32_t>& rowless = {}) {
        // A member-by-member copy, pointers included, taken before the choice of patches and put
        // back at the end.
        const auto saved = std::make_unique<SCM_SHADER_INFO_EXC>(*pInfo);
        *target_ = STM_SHADER_INSTANCE_EXC{};
        const SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, pInfo);
        EXPECT_EQ(need.patchMask, mask);
        EXPECT_EQ(need.needed, mask != 0 ? 1u : 0u);
        // A state that selects nothing counts as met when no recompile is asked for; other rows
        // count further down, once code has come out.
        if (mask == 0 && need.needed == 0) {
            coveredRows_.insert(row);
        }
        if (need.needed) {
            const uint32_t estimate = scmGetPatchInfo_exc(pInfo)->sizeEstimate;
            const int recompiled = scmRecompile_exc(&arg_, pInfo);
            EXPECT_EQ(recompiled, status);
            const std::vector<uint64_t> words = result();
            // Ties the two together in both directions: no code after a failure, and no success
            // without code.
            EXPECT_EQ(words.empty(), recompiled != SCM_STATUS_SUCCESS) << "code exactly on success";
            if (!words.empty()) {
                EXPECT_LE(words.size(), estimate) << "words beyond the estimate";
                EXPECT_EQ(words.back(), kEndWord);
                kqgtest::expectEuCodeReadsBack(pInfo, words, rowless);
                kqgtest::expectBranchesInside(words);
                // Reached just when code was produced, so a row that every shader refuses is
                // reported at the end of the test.
                coveredRows_.insert(row);
            }
            releaseTargetCode();
            scmFreeCompilerMemory_exc(&context_, pInfo->recompileScratch);  // a failed recompile leaves it
            // The saved copy must not bring back a pointer to a scratch buffer that the recompile
            // or the line above has released.
            saved->recompileScratch = nullptr;
            saved->recompileScratchCapacity = 0;
        }
        *pInfo = *saved;
    }

    void recompileVertexShader(const CorpusContext& c) {
        arg_.stages[SCM_RECOMPILE_VS].info = info();
        // With no geometry shader bound, the vertex states alone decide the mask; the output
        // patches are tried separately below.
        arg_.stages[SCM_RECOMPILE_GS].info = nullptr;
        const bool d3d9 = scmShaderMajor(info()->shaderVersion) < 4;
        for (const VertexStateRow& row : kVertexStates) {
            // Rows run in contexts of their own kind. Version 4 shaders run the GL rows alone,
            // since clip planes and the D3D edge flag are for D3D9 shaders.
            if (row.kind != c.kind || (!d3d9 && row.kind != kGlDeviceKind)) {
                continue;
            }
            SCOPED_TRACE(row.name);
            vsState_ = SCM_VS_STATE_EXC{};
            row.set(vsState_);
            // The clip distances are measured from the position: without it they are refused.
            const bool refused = (row.mask & 0x80) != 0 && positionChannels(tokens_) != 0xF;
            // A refused shader still has the patch selected, so the mask stays the row's; the
            // failure shows in the recompile's status.
            expectRecompile(row.name, info(), row.mask, refused ? SCM_STATUS_PATCH_FAILED : SCM_STATUS_SUCCESS);
        }
        // Back to a neutral state, so that the rows below owe their masks to the next stage and
        // not to the last vertex state.
        vsState_ = SCM_VS_STATE_EXC{};
        if (!d3d9) {
            arg_.stages[SCM_RECOMPILE_GS].info = nextStage_.get();
            // Read from the base instance, the plain compile, which is what the patches are chosen
            // against.
            const uint32_t outputs = base_->vsOutputMap.usedSlotMask;
            for (const NextStageRow& row : kNextStages) {
                SCOPED_TRACE(std::string("the geometry shader ") + row.name);
                nextStage_->inputMap.usedSlotMask = row.inputs(outputs);
                // The expected mask is worked out from the same two slot masks, since it depends
                // on which outputs this particular shader has.
                expectRecompile(row.name, info(), outputPatches(outputs, nextStage_->inputMap.usedSlotMask));
            }
        }
        // From here the geometry record is the one recompiled; the vertex shader stays bound as
        // the stage whose outputs it passes on.
        arg_.stages[SCM_RECOMPILE_GS].info = passThrough_.get();
        for (const PassThroughRow& row : kPassThroughs) {
            SCOPED_TRACE(row.name);
            passThrough_->recompileRequest = row.request;
            passThrough_->gsInputVertexCount = row.vertices;
            passThrough_->gsInputPrimitive = static_cast<uint16_t>(row.primitive << 6);
            expectRecompile(row.name, passThrough_.get(), row.mask, SCM_STATUS_SUCCESS, {kAdjacencyCopy});
        }
        // The wrap is tried behind D3D9 vertex shaders alone, and comes last because it changes
        // the pixel stage and the geometry state.
        if (d3d9) {
            recompileWrap();
        }
    }

    // The cylindrical wrap of every texture coordinate, in a pass-through geometry shader
    // for triangles behind the D3D9 vertex shader, for a pixel shader that samples: the
    // positions it orders must come from the vertex shader.
    void recompileWrap() {
        SCOPED_TRACE(kWrapRow);
        // A local record: the pointer to it bound below has to be taken out again before this
        // method returns.
        SCM_SHADER_INFO_EXC sampling{};
        sampling.samplerUsageMask = 1;
        arg_.stages[SCM_RECOMPILE_PS].info = &sampling;
        gsState_.wrapFlags = 0xFFFFFFFF;
        // The last pass-through row left its request bits here, and they would select a patch
        // other than the wrap.
        passThrough_->recompileRequest = 0;
        passThrough_->gsInputVertexCount = 3;
        passThrough_->gsInputPrimitive = static_cast<uint16_t>(3 << 6);
        // One written channel of the position is enough here, while the clip planes above need the
        // full 0xF.
        const int status = positionChannels(tokens_) != 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_PATCH_FAILED;
        expectRecompile(kWrapRow, passThrough_.get(), 0x1, status, {kAdjacencyCopy});
        // The geometry state and the pixel stage are shared with the rows and shaders that follow,
        // so both are put back.
        gsState_.wrapFlags = 0;
        arg_.stages[SCM_RECOMPILE_PS].info = nullptr;
    }

    void recompileGeometryShader() {
        // The vertex stage gets the geometry shader's own input map as its output map, so that the
        // two stages agree on the slots.
        vertexForGeometryInstance_->vsOutputMap = info()->inputMap;
        arg_.stages[SCM_RECOMPILE_VS].info = vertexForGeometry_.get();
        arg_.stages[SCM_RECOMPILE_GS].info = info();
        // Set before the first check, so the copy expectRecompile restores still carries the
        // request. The second check then shows that the state alone keeps the patch off.
        info()->recompileRequest = 0x40;
        {
            SCOPED_TRACE(kGbcRow);
            expectRecompile(kGbcRow, info(), 0x10);
        }
        SCOPED_TRACE(kGbcOffRow);
        gsState_.gbcOff = 1;
        expectRecompile(kGbcOffRow, info(), 0);
        // The state outlives this shader; left set, it would turn the patch off for the next one
        // as well.
        gsState_.gbcOff = 0;
    }

    std::vector<uint32_t> tokens_;
    // The rows some shader met as the table says: recompiled, or left alone by a state
    // that selects nothing.
    std::set<std::string> coveredRows_;
    // The fixture owns these records and instances for as long as it lives, because the recompile
    // argument and the records refer to them by plain pointers.
    std::unique_ptr<SCM_SHADER_INFO_EXC> vertexForGeometry_ = std::make_unique<SCM_SHADER_INFO_EXC>();
    std::unique_ptr<STM_SHADER_INSTANCE_EXC> vertexForGeometryInstance_ = std::make_unique<STM_SHADER_INSTANCE_EXC>();
    std::unique_ptr<SCM_SHADER_INFO_EXC> passThrough_ = std::make_unique<SCM_SHADER_INFO_EXC>();
    std::unique_ptr<STM_SHADER_INSTANCE_EXC> passThroughInstance_ = std::make_unique<STM_SHADER_INSTANCE_EXC>();
    std::unique_ptr<SCM_SHADER_INFO_EXC> nextStage_ = std::make_unique<SCM_SHADER_INFO_EXC>();
};

TEST_F(CorpusRecompileTest, VertexAndGeometryShadersRecompileUnderEveryStateOfTheTable) {
    for (const CorpusContext& c : kCorpusContexts) {
        SCOPED_TRACE(c.name);
        for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
            if (shader.stage != "vs" && shader.stage != "gs") {
                continue;
            }
            SCOPED_TRACE(shader.file);
            if (compile(shader, c) != SCM_STATUS_SUCCESS) {
                // A refused shader is released too: the record is about to be reused, and the leak
                // check applies to it as well.
                release();
                continue;
            }
            if (shader.stage == "vs") {
                recompileVertexShader(c);
            } else {
                recompileGeometryShader();
            }
            release();
        }
    }
    // No row passes for want of shaders it applies to.
    std::set<std::string> rows = {kGbcRow, kGbcOffRow};
    // Collects the names from the same tables the run used, so a row added to a table is looked
    // for without a change here.
    for (const VertexStateRow& row : kVertexStates) {
        rows.insert(row.name);
    }
    for (const NextStageRow& row : kNextStages) {
        rows.insert(row.name);
    }
    for (const PassThroughRow& row : kPassThroughs) {
        rows.insert(row.name);
    }
    rows.insert(kWrapRow);
    for (const std::string& row : rows) {
        // The set holds a name once however often the row was met, so a count of 1 means at least
        // one shader in at least one context met it.
        EXPECT_EQ(coveredRows_.count(row), 1u) << row << ": no shader met it";
    }
}

}  // namespace

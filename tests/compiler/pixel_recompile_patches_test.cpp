// The pixel-shader recompile patches on hand-assembled programs, checked word by word with
// the test-side reader, through the disassembler's lines, and by running the patched code
// on the test-side EU evaluator against references computed here; then every corpus pixel
// shader the compiler takes, recompiled under a table of states.
#include "compiler/driver/pixel_recompile_patches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_printer.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/eu_line_parser.h"
#include "compiler/support/eu_word_builder.h"
#include "compiler/support/eu_word_reader.h"
#include "compiler/support/recompile_fixture.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

using kqgtest::EuEvaluator;
using kqgtest::EuRunEnd;
using kqgtest::readEuWord;
using kqgtest::RecompileTest;
using kqgtest::Word;

constexpr uint32_t kFmad = 0x000, kFadd = 0x800, kFmul = 0x801, kFmov = 0xC04, kLog = 0xD02, kExp = 0xD03;
constexpr uint32_t kFrc = 0xC00, kShri = 0xC8D, kFxtfl = 0xC08, kFltfx = 0xC07, kSamp = 0xF00, kSampLd = 0xF10;
constexpr uint32_t kSampGth4 = 0xF80, kEmitclr = 0x1808, kJump = 0x1F08, kB = 0x1900;
constexpr uint32_t kPs20 = 0xffff0200;
constexpr uint32_t kOpb = 37, kIfwd = 32;

uint32_t fl(float f) { return std::bit_cast<uint32_t>(f); }
float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
uint64_t programEnd() { return Word(kJump).imm32(0); }
uint64_t colourEmit(uint32_t reg) { return Word(kEmitclr).src0(reg).set(12, 15, 1).repeat(4); }
// A sample of `coordinates` coordinates from R(a) into R(dst), resource and sampler slots.
Word sampleWord(uint32_t dst, uint32_t a, uint32_t coordinates, uint32_t resource, uint32_t sampler = 0,
                uint32_t mask = 0xF) {
    return Word(kSamp).dst(dst).src0(a).repeat(coordinates).set(12, 15, mask).set(16, 23, resource).set(24, 31, sampler);
}

// The operation the disassembler prints for the word, read back by the test-side parser.
std::string printedOperation(uint64_t word) {
    char text[SCM_EU_TEXT_MAX];
    scmPrintEUinst_exc(nullptr, word, text, sizeof text, 0, kPs20);
    kqgtest::EuLineText line;
    EXPECT_TRUE(kqgtest::parseEuLine(text, &line)) << text;
    EXPECT_TRUE(kqgtest::euLineMatchesWord(text, word)) << text;
    return line.operation;
}

class PixelPatchTest : public RecompileTest {
protected:
    PixelPatchTest() : vertex_(std::make_unique<SCM_SHADER_INFO_EXC>()) {}

    // Runs the patch mask over the program; the status.
    int patch(const std::vector<uint64_t>& words, uint32_t mask) {
        releaseTargetCode();
        setProgram(kPs20, words);
        info()->tempRegCount = 16;
        choosePatches(mask, static_cast<uint32_t>(words.size()) + 2152);
        return recompile();
    }
    // The previous stage writes an output of the usage and index.
    void vertexWrites(uint32_t slot, uint32_t usage, uint32_t index) {
        IO_MAP_ENTRY_EXC& entry = vertex_->outputMap.entries[slot][0];
        entry.laneFlags = SCM_IO_USED;
        entry.usage = usage;
        entry.usageIndex = index;
        arg_.stages[SCM_RECOMPILE_VS].info = vertex_.get();
    }

    std::unique_ptr<SCM_SHADER_INFO_EXC> vertex_;
};

// ---- Bit 0: the interpolation multiply ----

TEST_F(PixelPatchTest, FlatColourInputsLoseTheirInterpolationMultiply) {
    // R0 colour 0 and R8 texture coordinate 0 as interpolated, R1 the multiplier.
    const std::vector<uint64_t> words = {
        Word(kFmul).dst(4).src0(0).src1(1),          // colour × multiplier
        Word(kFmad).dst(5).src0(0).src1(1).src2(3),  // colour × multiplier + R3
        Word(kFmul).dst(6).src0(8).src1(1),          // texture coordinate × multiplier
        colourEmit(4),
        programEnd(),
    };
    SCM_OUTPUT_WRITE_EXC uses[3] = {{0, &uses[1]}, {1, nullptr}, {2, nullptr}};
    struct Case {
        const char* name;
        uint16_t flags;
        std::vector<std::string> operations;
        float r4, r5;
        uint32_t colourInterpolation;
    };
    const Case cases[] = {
        {"flat colour (mode 0x10)", 0x10, {"FMOV", "FADD", "FMUL"}, 2.0f, 2.0f + 7.0f, 0x1},
        {"interpolated colour", 0x20, {"FMUL", "FMAD", "FMUL"}, 6.0f, 6.0f + 7.0f, 0x5},
    };
    vertexWrites(0, SCM_USAGE_COLOR, 0);
    vertexWrites(1, SCM_USAGE_TEXCOORD, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base_->inputMap = INPUT_MAPPING_EXC{};
        IO_MAP_ENTRY_EXC& colour = base_->inputMap.entries[0][0];
        colour = {SCM_IO_USED, SCM_USAGE_COLOR, 0, 0, SCM_INTERPOLATION_USED, 0, {&uses[0], nullptr}};
        IO_MAP_ENTRY_EXC& coordinate = base_->inputMap.entries[1][0];
        coordinate = {SCM_IO_USED, SCM_USAGE_TEXCOORD, 0, 4, SCM_INTERPOLATION_USED, 0, {&uses[2], nullptr}};
        psKey_.flags = c.flags;
        ASSERT_EQ(patch(words, 0x1), 0);
        const std::vector<uint64_t> code = result();
        ASSERT_EQ(code.size(), words.size());
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(printedOperation(code[i]), c.operations[i]) << "word " << i;
        }
        EXPECT_EQ(target_->inputMap.entries[0][0].interpolation, c.colourInterpolation);
        EXPECT_EQ(target_->inputMap.entries[1][0].interpolation, 0x5u) << "the coordinate keeps its multiply";
        EXPECT_EQ(base_->inputMap.entries[0][0].interpolation, SCM_INTERPOLATION_USED) << "instance 0 untouched";

        EuEvaluator run(resultProgram());
        run.setRegister(0, fl(2.0f));
        run.setRegister(1, fl(3.0f));
        run.setRegister(3, fl(7.0f));
        run.setRegister(7, 0);
        run.setRegister(8, fl(0.5f));
        const auto end = run.run();
        ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
        EXPECT_EQ(asFloat(run.reg(4)), c.r4);
        EXPECT_EQ(asFloat(run.reg(5)), c.r5);
        EXPECT_EQ(asFloat(run.reg(6)), 1.5f);
    }
}

// ---- Bit 3: video tiles ----

TEST_F(PixelPatchTest, VideoTilesRewriteTheConversionsAndSamplesInPlace) {
    const std::vector<uint64_t> words = {Word(kLog).dst(1).src0(2).saturate(), Word(kExp).dst(3).src0(4),
                                         Word(kFrc).dst(5).src0(6), sampleWord(8, 0, 2, 1).set(32, 39, 2),
                                         programEnd()};
    ASSERT_EQ(patch(words, 0x1 | 0x8), 0);
    const std::vector<uint64_t> code = result();
    ASSERT_EQ(code.size(), words.size());
    const auto shift = readEuWord(code[0]);
    EXPECT_EQ(shift.opcode(), kShri);
    EXPECT_EQ(shift.imm16, 1u);
    EXPECT_EQ(shift.saturate, 0u);
    EXPECT_EQ(shift.dstReg, 1u);
    for (uint32_t i : {1u, 2u}) {
        const auto conversion = readEuWord(code[i]);
        EXPECT_EQ(conversion.opcode(), i == 1 ? kFxtfl : kFltfx);
        EXPECT_EQ(conversion.imm16, 0x07C0u);
        EXPECT_EQ(conversion.signedOp, 1u);
    }
    EXPECT_EQ(readEuWord(code[3]).opcode(), kSampLd | 2);
    EXPECT_EQ(printedOperation(code[0]).substr(0, 4), "SHRI");

    EuEvaluator run(resultProgram());
    run.setRegister(2, 12);
    run.setRegister(4, 5);
    run.setRegister(6, fl(3.0f));
    const auto end = run.run();
    EXPECT_EQ(end.end, EuRunEnd::NotModelled) << "the evaluator stops at the float-to-fixed conversion";
    EXPECT_EQ(run.reg(1), 6u);
    EXPECT_EQ(asFloat(run.reg(3)), 5.0f);
}

// ---- Bit 6: the cube-coordinate divide ----

TEST_F(PixelPatchTest, CubeCoordinatesAreDividedByTheirLargestMagnitudeBeforeTheSample) {
    psKey_.cubeSamplers = 0x4;
    const std::vector<uint64_t> words = {Word(kB).displacement(1), sampleWord(12, 0, 4, 2), sampleWord(20, 0, 4, 1),
                                         colourEmit(12), programEnd()};
    addBranch(0, 1);
    ASSERT_EQ(patch(words, 0x1 | 0x40), 0);
    const std::vector<uint64_t> code = result();
    ASSERT_EQ(code.size(), words.size() + 5);
    EXPECT_EQ(readEuWord(code[0]).branchDisplacement, 1) << "the branch reaches the divide";
    const auto sample = readEuWord(code[6]);
    EXPECT_EQ(sample.opcode(), kSamp);
    EXPECT_EQ(sample.src0Reg, 16u);
    EXPECT_EQ(code[7], words[2]) << "a sample of an unselected resource stays";
    EXPECT_EQ(target_->resourceCounts[3], 5u) << "temporaries up to t + 4";

    struct Coordinates {
        float x, y, z, w;
    };
    for (const Coordinates& c : {Coordinates{-2, 4, 1, 7}, Coordinates{0.5f, -0.25f, -3, 1}}) {
        EuEvaluator run(resultProgram());
        for (uint32_t i = 0; i < 4; ++i) {
            run.setRegister(i, fl((&c.x)[i]));
        }
        const auto end = run.run();
        ASSERT_EQ(end.end, EuRunEnd::NotModelled) << "stops at the sample";
        ASSERT_EQ(end.address, 6u);
        const float largest = std::max({std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)});
        EXPECT_FLOAT_EQ(asFloat(run.reg(16)), c.x * (1.0f / largest));
        EXPECT_FLOAT_EQ(asFloat(run.reg(17)), c.y * (1.0f / largest));
        EXPECT_FLOAT_EQ(asFloat(run.reg(18)), c.z * (1.0f / largest));
        EXPECT_EQ(asFloat(run.reg(19)), c.w);
    }
}

TEST_F(PixelPatchTest, ThreeCoordinateCubeSamplesReadTheDivideThroughTheOutputBuffer) {
    psKey_.cubeSamplers = 0x2;
    struct Case {
        const char* name;
        uint32_t target;
        std::vector<uint64_t> words;
        uint32_t insertedBefore;  // words in front of the divide (a capture)
        uint32_t coordinate;      // the register the divide reads
    };
    const Case cases[] = {
        {"plain", 17, {Word(kFmov).dst(0).src0(4).set(63, 63, 1), sampleWord(12, 0, 3, 1).pred(7), programEnd()}, 0, 0},
        {"forwarded on target 17", 17,
         {Word(kFadd).dst(kOpb, 2).src0(4).src1(5).repeat(3).set(63, 63, 1), sampleWord(12, kOpb, 3, 1).set(8, 9, 2),
          programEnd()},
         1, 20},
        {"forwarded elsewhere", 5,
         {Word(kFadd).dst(kOpb, 2).src0(4).src1(5).repeat(3).set(63, 63, 1), sampleWord(12, kOpb, 3, 1).set(8, 9, 2),
          programEnd()},
         0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_.targetId = c.target;
        ASSERT_EQ(patch(c.words, 0x1 | 0x40), 0);
        const std::vector<uint64_t> code = result();
        ASSERT_EQ(code.size(), 1 + c.insertedBefore + 4 + 1 + 1);
        const auto first = readEuWord(code[0]);
        if (c.coordinate == 0) {
            EXPECT_EQ(first.bundle, 0u) << "the word before the divide leaves the group";
        } else {
            EXPECT_EQ(first.dstFile, c.target == 17 ? 2u : 0u);
            EXPECT_EQ(first.dstReg, c.target == 17 ? kIfwd : c.coordinate);
        }
        const uint32_t divide = 1 + c.insertedBefore;
        EXPECT_EQ(readEuWord(code[divide]).src0Reg, c.coordinate);
        const auto multiply = readEuWord(code[divide + 3]);
        EXPECT_EQ(multiply.opcode(), kFmul);
        EXPECT_EQ(multiply.dstReg, kOpb);
        EXPECT_EQ(multiply.dstFile, 2u);
        EXPECT_EQ(multiply.repeat, 2u);
        EXPECT_EQ(multiply.src1File, 3u) << "NR: the reciprocal does not step";
        EXPECT_EQ(multiply.predReg, c.words[1] >> 55 & 0xF);
        EXPECT_EQ(multiply.pair, c.target == 17 ? 0u : 1u);
        const auto sample = readEuWord(code[divide + 4]);
        EXPECT_EQ(sample.src0Reg, kOpb);
        EXPECT_EQ(sample.src0File, 2u);
    }
}

// ---- Bit 11: four-texel fetches ----

TEST_F(PixelPatchTest, Fetch4SamplesGatherOrBroadcastTheirFirstChannel) {
    psKey_.fetch4MaskB = 0x6;
    psKey_.fetch4Single = 0x4;
    const std::vector<uint64_t> words = {sampleWord(9, 0, 2, 0, 1), sampleWord(12, 0, 2, 0, 2),
                                         sampleWord(16, 0, 2, 0, 1, 0x1), sampleWord(20, 0, 2, 0, 0), programEnd()};
    ASSERT_EQ(patch(words, 0x1 | 0x800), 0);
    const std::vector<uint64_t> code = result();
    ASSERT_EQ(code.size(), words.size() + 1);
    EXPECT_EQ(code[0], words[0]);
    const auto broadcast = readEuWord(code[1]);
    EXPECT_EQ(broadcast.opcode(), 0x915u);
    EXPECT_EQ(broadcast.dstReg, 10u) << "channel y of the destination's group";
    EXPECT_EQ(broadcast.src0Reg, 9u);
    EXPECT_EQ(broadcast.repeat, 2u) << "y, z and w";
    EXPECT_EQ(readEuWord(code[2]).opcode(), kSampGth4);
    EXPECT_EQ(code[3], words[2]) << "writes x only: nothing to broadcast";
    EXPECT_EQ(code[4], words[3]) << "not a Fetch4 sampler";
}

// ---- End to end: the corpus pixel shaders ----

struct CorpusState {
    const char* name;
    void (*set)(SCM_PS_STATE_EXC& state);
    uint32_t extraMask;  // patches the state cannot select
};

// A state under which only the built patches apply: every written target enabled, so that
// no render-target masking is asked for.
void everyTargetEnabled(SCM_PS_STATE_EXC& s) {
    s.targetFlags = SCM_PS_TARGETS;
    s.targetMask = 0xFF;
    s.outputFlags = SCM_PS_OUT_MASK_MODE4;
}

// Where the word's branch lands, or -1 when it is no branch.
int64_t branchTarget(uint64_t word, uint32_t address) {
    const auto read = readEuWord(word);
    if (read.opcode() == kJump) {
        return read.imm32 == 0 ? -1 : int64_t(address) + static_cast<int32_t>(read.imm32);
    }
    if ((read.opcode() >> 8) == 0x19 && (read.opcode() & 0xFF) <= 0x03) {
        return int64_t(address) + read.branchDisplacement;
    }
    return -1;
}

TEST_F(PixelPatchTest, EveryCompiledCorpusPixelShaderRecompilesUnderEachState) {
    const CorpusState states[] = {
        {"interpolation only", everyTargetEnabled, 0},
        {"cube divide", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.cubeSamplers = 0xFFFF;
         }, 0},
        {"Fetch4", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.fetch4MaskA = s.fetch4MaskB = 0xFFFF;
             s.fetch4Single = 0x5555;
         }, 0},
        {"video tiles, cube divide and Fetch4", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.cubeSamplers = s.fetch4MaskA = s.fetch4MaskB = 0xFFFF;
         }, 0x8},
    };
    STM_SHADER_INSTANCE_EXC compiled{};
    bool anyRecompiled = false;
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        if (shader.stage != "ps") {
            continue;
        }
        SCOPED_TRACE(shader.file);
        std::vector<uint32_t> tokens;
        std::string reason;
        ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
        compiled = {};
        if (kqgshader::compileShader(&context_, tokens, info(), &compiled) != SCM_STATUS_SUCCESS) {
            kqgshader::releaseShader(&context_, info(), &compiled);
            info()->compilerInfo = &context_;
            continue;
        }
        arg_.stages[SCM_RECOMPILE_PS].info = info();
        for (const CorpusState& state : states) {
            SCOPED_TRACE(state.name);
            releaseTargetCode();
            psState_ = SCM_PS_STATE_EXC{};
            state.set(psState_);
            info()->instance = &compiled;
            const SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, info());
            ASSERT_EQ(need.needed, 1u);
            scmGetPatchInfo_exc(info())->patchMask |= state.extraMask;
            ASSERT_EQ(recompile(), SCM_STATUS_SUCCESS);
            anyRecompiled = true;
            const std::vector<uint64_t> code = result();
            ASSERT_FALSE(code.empty());
            EXPECT_LE(code.size(), scmGetPatchInfo_exc(info())->sizeEstimate);
            EXPECT_EQ(code.back(), 0x03fef00800000000ull) << "the end word last";
            for (uint32_t address = 0; address < code.size(); ++address) {
                const uint32_t opcode = readEuWord(code[address]).opcode();
                EXPECT_TRUE(opcode == 0x915 || scmGetEUOpcodeRow_exc(opcode) != EU_OPCODE_SENTINEL_ROW)
                    << "address " << address;
                const int64_t target = branchTarget(code[address], address);
                EXPECT_TRUE(target == -1 || (target >= 0 && target < int64_t(code.size()))) << "branch at " << address;
            }
        }
        releaseTargetCode();
        kqgshader::releaseShader(&context_, info(), &compiled);
        info()->compilerInfo = &context_;
    }
    EXPECT_TRUE(anyRecompiled);
}

}  // namespace

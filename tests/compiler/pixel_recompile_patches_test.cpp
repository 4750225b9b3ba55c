// The pixel-shader recompile patches on hand-assembled programs, checked word by word with
// the test-side reader, through the disassembler's lines, and by running the patched code
// on the test-side EU evaluator against references computed here; then every corpus pixel
// shader the compiler takes, recompiled under a table of states.
#include "compiler/driver/pixel_recompile_patches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_printer.h"
#include "compiler/driver/lir_encoding.h"
#include "compiler/driver/pixel_patch_code.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/eu_line_parser.h"
#include "compiler/support/eu_word_builder.h"
#include "compiler/support/eu_word_reader.h"
#include "compiler/support/recompile_fixture.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"
#include "compiler/support/token_builder.h"

namespace {

using kqgtest::EuEvaluator;
using kqgtest::EuRunEnd;
using kqgtest::readEuWord;
using kqgtest::RecompileTest;
using kqgtest::Word;

using namespace kqgtest::eu;
using kqgtest::kPs20;

// The evaluator's registers, inputs and constants hold raw 32-bit words, so floats pass through
// these two casts on the way in and out. The bits are kept exactly, which is what lets several
// tests below compare results with EXPECT_EQ and no tolerance.
uint32_t fl(float f) { return std::bit_cast<uint32_t>(f); }
float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
// A sample of `coordinates` coordinates from R(a) into R(dst), resource and sampler slots.
Word sampleWord(uint32_t dst, uint32_t a, uint32_t coordinates, uint32_t resource, uint32_t sampler = 0,
                uint32_t mask = 0xF) {
    // The write mask sits in bits 12-15, the resource slot in bits 16-23 and the sampler slot in
    // bits 24-31. The two slots are separate numbers: the colour key, cube and YUY2 tests choose
    // samples by the resource, the Fetch4 test by the sampler, which defaults to 0.
    return Word(kSamp).dst(dst).src0(a).repeat(coordinates).set(12, 15, mask).set(16, 23, resource).set(24, 31, sampler);
}

// The operation the disassembler prints for the word, read back by the test-side parser.
std::string printedOperation(uint64_t word) {
    // The word goes out as text and comes back through a parser written for the tests, and the
    // text is also matched against the word, so a printer that shows wrong operands fails here
    // even when the operation is right. Both checks are EXPECTs: after a failure the function
    // still returns what the parser left in the line.
    char text[SCM_EU_TEXT_MAX];
    scmPrintEUinst_exc(nullptr, word, text, sizeof text, 0, kPs20);
    kqgtest::EuLineText line;
    EXPECT_TRUE(kqgtest::parseEuLine(text, &line)) << text;
    EXPECT_TRUE(kqgtest::euLineMatchesWord(text, word)) << text;
    return line.operation;
}

// Fixture for one patch at a time on a hand-made program. A test fills the state key and the input
// map, calls patch(), then reads the words with result() or runs resultProgram(). Tests that must
// register branches after loading the program, or set more counts, write out the steps of patch()
// themselves.
class PixelPatchTest : public RecompileTest {
protected:
    // The previous stage's record is value-initialised, so no output slot counts as written until
    // vertexWrites() fills one.
    PixelPatchTest() : vertex_(std::make_unique<SCM_SHADER_INFO_EXC>()) {}

    // Runs the patch mask over the program; the status.
    int patch(const std::vector<uint64_t>& words, uint32_t mask) {
        // Tests call this in loops, so the code of the preceding recompile is given back before
        // the next program is set.
        releaseTargetCode();
        setProgram(kPs20, words);
        // Sixteen temporaries in use put the first scratch register t at R16. Expected numbers
        // throughout the tests follow from it: the colour key's moved sample is at t + 4 = R20,
        // the cube divide's results start at R16 and the YUY2 texel is at R(16 + 12) = R28.
        // Changing this count shifts them all.
        info()->tempRegCount = 16;
        choosePatches(mask, static_cast<uint32_t>(words.size()) + 2152);
        return recompile();
    }
    // The previous stage writes an output of the usage and index.
    void vertexWrites(uint32_t slot, uint32_t usage, uint32_t index) {
        // Channel 0 alone is filled, which is enough for inputs that the tests declare in channel
        // 0. The record is also attached to the vertex stage of the recompile argument here, so a
        // test that makes no call to this helper does not attach it.
        IO_MAP_ENTRY_EXC& entry = vertex_->outputMap.entries[slot][0];
        entry.laneFlags = SCM_IO_USED;
        entry.usage = usage;
        entry.usageIndex = index;
        arg_.stages[SCM_RECOMPILE_VS].info = vertex_.get();
    }

    // Owned here, while arg_ keeps a plain pointer to it once vertexWrites() has run.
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
    // The lists of words that read each input, as word number and next link. The colour's list
    // starts at uses[0] and covers words 0 and 1; the coordinate's is uses[2] alone, word 2. The
    // patch has to find the multiplies to rewrite from these lists, so the numbers must match the
    // order of the words above.
    SCM_OUTPUT_WRITE_EXC uses[3] = {{0, &uses[1]}, {1, nullptr}, {2, nullptr}};
    struct Case {
        const char* name;
        uint16_t flags;
        std::vector<std::string> operations;
        float r4, r5;
        uint32_t colourInterpolation;
    };
    // With R0 = 2, R1 = 3 and R3 = 7, the flat colour skips the multiplier: the FMUL becomes a
    // move giving 2 and the FMAD an add giving 2 + 7 = 9. The interpolated colour keeps both, 2 *
    // 3 = 6 and 6 + 7 = 13. The third word belongs to the coordinate and stays an FMUL in both
    // rows.
    const Case cases[] = {
        {"flat colour (mode 0x10)", 0x10, {"FMOV", "FADD", "FMUL"}, 2.0f, 2.0f + 7.0f, 0x1},
        {"interpolated colour", 0x20, {"FMUL", "FMAD", "FMUL"}, 6.0f, 6.0f + 7.0f, 0x5},
    };
    // Both inputs are declared as written by the previous stage, so the colour's flat mode is the
    // one reason left for dropping a multiply. An input the previous stage does not write is a
    // reason of its own, as the redo test below shows for a coordinate.
    vertexWrites(0, SCM_USAGE_COLOR, 0);
    vertexWrites(1, SCM_USAGE_TEXCOORD, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base_->inputMap = INPUT_MAPPING_EXC{};
        IO_MAP_ENTRY_EXC& colour = base_->inputMap.entries[0][0];
        // In order: lane flags, usage, usage index, location, interpolation, one field left 0, and
        // the list of reading words. Interpolation starts without the multiply bit, so the 0x5
        // expected afterwards shows that the patch itself records a kept multiply in the target's
        // map.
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
        // The patch writes its decision to the target's copy of the map. The base map has to stay
        // as compiled, since later recompiles under other states start from it again.
        EXPECT_EQ(base_->inputMap.entries[0][0].interpolation, SCM_INTERPOLATION_USED) << "instance 0 untouched";

        EuEvaluator run(resultProgram());
        run.setRegister(0, fl(2.0f));
        run.setRegister(1, fl(3.0f));
        run.setRegister(3, fl(7.0f));
        // The emit of R4 reads R4 to R7 and the program writes R4, R5 and R6, so the fourth
        // channel is given a value here.
        run.setRegister(7, 0);
        run.setRegister(8, fl(0.5f));
        const auto end = run.run();
        ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
        EXPECT_EQ(asFloat(run.reg(4)), c.r4);
        EXPECT_EQ(asFloat(run.reg(5)), c.r5);
        EXPECT_EQ(asFloat(run.reg(6)), 1.5f);
    }
}

// Asks the query alone, without recompiling: does the multiply recorded for each input still agree
// with the state and with what the previous stage writes? A redo is due in both directions, when a
// recorded multiply is now unwanted and when a missing one is now needed.
TEST_F(PixelPatchTest, AnInterpolationMultiplyThatNoLongerMatchesTheStatesAsksForARedo) {
    constexpr uint32_t kMultiplied = SCM_INTERPOLATION_USED | SCM_INTERPOLATION_MULTIPLY;
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t usage;
        uint32_t interpolation;
        bool writtenBefore;
        uint16_t flags;
        uint32_t selector;  // texture coordinate 0's channel selector, enabled when not 0
        int redo;
    };
    // Rows three and four are the two directions for a colour. The ps_1_3 rows add the channel
    // selector: a multiplied coordinate that nobody writes asks for a redo in ps_2_0 but not where
    // the selector picks its channel, and a written channel that the selector skips needs the
    // multiply it lacks. An input with no interpolated channel is left out of the question.
    const Case cases[] = {
        {"interpolated colour keeps its multiply", kPs20, SCM_USAGE_COLOR, kMultiplied, true, 0x20, 0, 0},
        {"flat colour has lost it", kPs20, SCM_USAGE_COLOR, SCM_INTERPOLATION_USED, true, 0x10, 0, 0},
        {"colour turned flat still multiplies", kPs20, SCM_USAGE_COLOR, kMultiplied, true, 0x10, 0, 1},
        {"colour no longer flat lacks it", kPs20, SCM_USAGE_COLOR, SCM_INTERPOLATION_USED, true, 0x20, 0, 1},
        {"coordinate the previous stage stopped writing", kPs20, SCM_USAGE_TEXCOORD, kMultiplied, false, 0, 0, 1},
        {"coordinate channel the selector picks", 0xffff0103, SCM_USAGE_TEXCOORD, kMultiplied, false, 0, 1, 0},
        {"coordinate channel the selector skips", 0xffff0103, SCM_USAGE_TEXCOORD, SCM_INTERPOLATION_USED, true, 0,
         2, 1},
        {"no interpolated channel", kPs20, SCM_USAGE_COLOR, 0, true, 0x10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The end word is the whole program, since the answer depends on the maps and the key and
        // not on the code.
        setProgram(c.version, {programEnd()});
        base_->inputMap = INPUT_MAPPING_EXC{};
        base_->inputMap.entries[3][0] = {SCM_IO_USED, c.usage, 0, 12, c.interpolation, 0, {}};
        *vertex_ = SCM_SHADER_INFO_EXC{};
        // Detached on each round, because vertexWrites() of an earlier row would otherwise still
        // be in force for a row whose input is meant to be unwritten.
        arg_.stages[SCM_RECOMPILE_VS].info = nullptr;
        if (c.writtenBefore) {
            // The output goes to slot 2 while the input sits in entry 3, so the two can be matched
            // by usage and index but not by slot number.
            vertexWrites(2, c.usage, 0);
        }
        psKey_ = SCM_PS_STATE_EXC{};
        psKey_.flags = c.flags;
        psKey_.texCoordSelectors = c.selector;
        // A selector of 0 in the table stands for selection switched off, not for an enabled
        // selector that picks nothing.
        psKey_.selectorEnabled = c.selector != 0 ? 1 : 0;
        EXPECT_EQ(scmNeedRedoIUCDivToPS_exc(&arg_, info()), c.redo);
    }
}

// ---- Bit 1: colour key ----

// The evaluator's index of channel 0 of resource slot s's key (address word 0x413005 + s).
uint32_t colourKeyIndex(uint32_t slot) { return 16384 * 19 + 4 * (5 + slot); }

// Runs the patched program with the sample's word standing in for a texel fetch that
// already wrote `texel` into R(dst) onwards.
std::unique_ptr<EuEvaluator> runWithTexel(std::vector<kqgtest::EuCodeWord> program, uint32_t sampleAt, uint32_t dst,
                                          const float* texel, const float* key) {
    program[sampleAt].word = 0x00300004002f0000ull;  // R0 onto itself
    auto run = std::make_unique<EuEvaluator>(program);
    // Predicate 7 is the live mask: the patches AND their tests into it and the mask emit reads
    // it. It has to start true, or every pixel would look killed whatever the patch does.
    run->setPredicate(7, true);
    // Clearing comes before the texel is stored. With dst = 8 the texel lands in R8 to R11, and
    // the other order would wipe it out.
    for (uint32_t r : {0u, 8u, 9u, 10u, 11u}) {
        run->setRegister(r, 0);
    }
    for (uint32_t c = 0; c < 4; ++c) {
        run->setRegister(dst + c, fl(texel[c]));
        // The key is stored for resource slot 1, the slot both callers sample. Its channel 0 has
        // index 16384 * 19 + 4 * 6 = 311320, and the next slot's key would start four entries
        // further on.
        run->setConstant(colourKeyIndex(1) + c, fl(key[c]));
    }
    const auto end = run->run();
    EXPECT_EQ(end.end, EuRunEnd::Finished) << end.detail();
    return run;
}

// Both conditions count: an AND can clear the live mask without a mask emit acting on it, and a
// mask emit can kill the pixel in the evaluator's own record.
bool alive(const EuEvaluator& run) { return run.predicate(7) && !run.killed(); }

// The key passes or kills by the sum of the absolute differences in red, green and blue. The
// program already has a mask emit, so besides the key test itself this checks that the patch
// reuses its place for the kill instead of emitting twice.
TEST_F(PixelPatchTest, TheColourKeyKillsTexelsWithinTwoToTheMinusNineOfTheKey) {
    psKey_.flags = 0x2 << SCM_PS_COLOR_KEY_SHIFT;  // slot 1 keyed
    const std::vector<uint64_t> words = {sampleWord(8, 0, 2, 1), Word(kEmitmsk).src0(7, 2).pred(7), colourEmit(8),
                                         programEnd()};
    ASSERT_EQ(patch(words, 0x1 | 0x2), 0);
    const std::vector<uint64_t> code = result();
    // The table's nine words follow the sample at 1 to 9, and the old words move up by nine. Word
    // 9 is the table's last place, kept for a kill emit; the shader's own mask emit, once word 1,
    // is now word 10 and takes the kill, so word 9 stays a move of R0 onto itself.
    ASSERT_EQ(code.size(), words.size() + 9);
    EXPECT_EQ(code[9], 0x00300004002f0000ull) << "the test's own kill place stays empty";
    EXPECT_EQ(code[10], 0x03e2f00580030207ull) << "the kill emit takes the last place: the old mask emit's";
    EXPECT_EQ(target_->flagWord & 0x2, 0x2u);
    const float key[4] = {0.5f, 0.25f, 0.75f, 1.0f};
    const float step = std::ldexp(1.0f, -9);
    struct Case {
        const char* name;
        float texel[4];
        bool alive;
    };
    // All values are sums of powers of two, so the sums are exact and the limit itself can be
    // tested. Spread over the channels, step/2 + step/4 + step/4 is exactly 2^-9 and the pixel
    // lives; step/2 + step/4 is three quarters of it and the pixel dies.
    const Case cases[] = {
        {"the key itself", {0.5f, 0.25f, 0.75f, 0.0f}, false},
        {"2^-9 away in red", {0.5f + step, 0.25f, 0.75f, 0.0f}, true},
        {"2^-9 away, spread over the channels", {0.5f - step / 2, 0.25f + step / 4, 0.75f - step / 4, 0.0f}, true},
        {"just under 2^-9", {0.5f + step / 2, 0.25f - step / 4, 0.75f, 0.0f}, false},
        {"alpha does not count", {0.5f, 0.25f, 0.75f, 0.3f}, false},
        {"far away", {0.0f, 1.0f, 0.75f, 1.0f}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float sum = std::fabs(c.texel[0] - key[0]) + std::fabs(c.texel[1] - key[1]) + std::fabs(c.texel[2] - key[2]);
        // Checks the row before the code: an entry whose expected answer disagrees with the
        // formula stops the test here, so a failure on the next line is about the patch.
        ASSERT_EQ(sum >= step, c.alive) << "the reference";
        EXPECT_EQ(alive(*runWithTexel(resultProgram(), 0, 8, c.texel, key)), c.alive);
    }
}

TEST_F(PixelPatchTest, AColourKeyWithAPartialMaskCopiesTheChannelsBackFromTheScratchRegisters) {
    psKey_.flags = 0x2 << SCM_PS_COLOR_KEY_SHIFT;
    // Writes x and w of R8-R11 only.
    const std::vector<uint64_t> words = {sampleWord(8, 0, 2, 1, 0, 0x9), colourEmit(8), programEnd()};
    // Mask 0x9 leaves out y and z, which the key needs, and R9 and R10 may hold other values of
    // the shader. The patch therefore samples all four channels into scratch registers, tests them
    // there and moves back the two that the shader asked for.
    ASSERT_EQ(patch(words, 0x1 | 0x2), 0);
    const std::vector<uint64_t> code = result();
    // Three old words, nine of the table and two copies make 14. There is no mask emit to reuse
    // here, so the kill emit stands in the table's own last place, word 9, and the copies follow
    // it as words 10 and 11.
    ASSERT_EQ(code.size(), words.size() + 9 + 2);
    const auto sample = readEuWord(code[0]);
    EXPECT_EQ(sample.dstReg, 20u) << "moved to t + 4";
    EXPECT_EQ(sample.sampleMask, 0xFu) << "x, y and z forced on";
    EXPECT_EQ(code[9], 0x03e2f00580030207ull);
    // Destination and source of each copy: x from R20 to R8 and w from R20 + 3 = R23 to R11. R9
    // and R10 must get no copy.
    const uint32_t copied[][2] = {{8, 20}, {11, 23}};
    for (uint32_t i = 0; i < 2; ++i) {
        const auto copy = readEuWord(code[10 + i]);
        EXPECT_EQ(copy.opcode(), kFmov);
        EXPECT_EQ(copy.dstReg, copied[i][0]);
        EXPECT_EQ(copy.src0Reg, copied[i][1]);
    }
    const float key[4] = {0.5f, 0.25f, 0.75f, 1.0f};
    const float texel[4] = {0.25f, 0.25f, 0.75f, 0.6f};
    // The texel is handed over in R20, where the patched sample would write it. Red differs by
    // 0.25, far above the limit, so the pixel lives and the copied values can be read in R8 and
    // R11.
    const auto run = runWithTexel(resultProgram(), 0, 20, texel, key);
    EXPECT_TRUE(alive(*run));
    EXPECT_EQ(asFloat(run->reg(8)), 0.25f);
    EXPECT_EQ(asFloat(run->reg(11)), 0.6f);
}

// The tables the colour key, the alpha test, the antialiased line and the YUY2 conversion
// start from, read back through the disassembler (the alpha test's compare takes its
// operation from the function), and the YUY2 rows as numbers.
TEST(PixelPatchTables, TheTablesHoldTheOperationsTheirPatchesStartFrom) {
    struct Table {
        const char* name;
        std::vector<uint64_t> words;
        std::vector<std::string> operations;
    };
    // The compares appear as FCMP_NONE in both alpha-test tables, as the patch fills in the
    // comparison from the state's function. The positions matter as well: the tests below address
    // single words of these tables by number, such as the compare at 5 and the AND at 6 of the D3D
    // alpha test.
    const Table tables[] = {
        {"TexColorKeyEuCode",
         {std::begin(TexColorKeyEuCode), std::end(TexColorKeyEuCode)},
         {"CLD.3", "FADD.3", "FADD", "FADD", "MOVIMM", "FADD", "FCMP_GE", "AND", "FMOV"}},
        {"alphaTestEuCode_ogl",
         {std::begin(alphaTestEuCode_ogl), std::end(alphaTestEuCode_ogl)},
         {"CLD", "FMOV_sat", "FCMP_NONE", "AND", "EMITMSK.Valid.End.Et"}},
        {"alphaTestEuCode_d3d",
         {std::begin(alphaTestEuCode_d3d), std::end(alphaTestEuCode_d3d)},
         {"FMOV_sat", "MOVIMM", "FMUL", "CLD", "ROUND", "FCMP_NONE", "AND", "EMITMSK.Valid.End.Et"}},
        {"dx10aaLineE1EuCode",
         {std::begin(dx10aaLineE1EuCode), std::end(dx10aaLineE1EuCode)},
         {"INTP_CONST", "MOVIMM.3",   "FADD",       "FMUL",       "FMUL",      "RCP",       "RCP",         "ICMPI_GE",
          "B",          "INTP_LINEAR", "INTP_LINEAR", "INTP_LINEAR", "INTP_LINEAR", "FMAD",    "RCP",         "FADD.4",
          "FMUL.4_sat", "FADD.4",     "FADD.4",     "MIN.4",      "FMUL.4",    "FMUL.4_sat", "FADD.4_sat", "FMAD.4_sat",
          "FADD.4",     "FCMP_LT.4",  "SEL.4",      "FADD_sat",   "FADD_sat",  "FADD",      "FADD",        "FMAD",
          "FADD",       "IADDI",      "B",          "MOVIMM",     "FMUL"}},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(t.words.size(), t.operations.size());
        for (size_t i = 0; i < t.words.size(); ++i) {
            EXPECT_EQ(printedOperation(t.words[i]), t.operations[i]) << "word " << i;
        }
    }
    // One row per colour channel: the weights of the texel's x, y and z, then an offset. The table
    // stores them flat, so entry 7 is row 1, column 3, the offset 0.531668 of green.
    // yuy2Reference() below repeats the same numbers for the run.
    const float rows[3][4] = {
        {0.0f, 1.168950f, 1.602286f, -0.874202f},
        {-0.393298f, 1.168950f, -0.816156f, 0.531668f},
        {2.025142f, 1.168950f, 0.0f, -1.085630f},
    };
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_NEAR(asFloat(YUY2Constants[i]), rows[i / 4][i % 4], 1e-6f) << "entry " << i;
    }
}

// The colour key's table renamed: the colour register may lie in the table's scratch
// range and the scratch in the colour's; each keeps its own.
TEST(PixelPatchTables, TheColourKeyTableIsRenamedToTheSampleAndTheScratchRegisters) {
    std::vector<uint64_t> old;
    std::vector<uint64_t> code(16, 0);
    // A rewrite with no old words and room for 16 new ones, so the snippet can be called on its
    // own and the nine words it adds are the whole output.
    SCM_EU_REWRITE_EXC rewrite = {old.data(), 0, code.data(), 16, 0, 0};
    // Colour in R5, resource slot 3, scratch from R0. The scratch range R0 to R3 and the colour's
    // range are deliberately placed so that a rename done by simple offset, or done twice on the
    // same field, would give wrong registers.
    ASSERT_EQ(scmTextureColorKeyCodeSnippet(&rewrite, 5, 3, 0), 9u);
    ASSERT_EQ(rewrite.count, 9u);
    EXPECT_EQ(readEuWord(code[0]).imm32, 0x413005u + 3) << "the key of resource slot 3";
    const auto difference = readEuWord(code[1]);
    // The differences go to R0, R1 and R2. Word 2 adds the first two, word 3 adds R2 and puts the
    // sum in R3, and word 5 reads R3 for the comparison with the limit. The colour's R5 appears as
    // a source and is not written by the words checked here.
    EXPECT_EQ(difference.dstReg, 0u);
    EXPECT_EQ(difference.src0Reg, 5u) << "the sampled colour";
    const auto sum = readEuWord(code[2]);
    EXPECT_EQ(sum.src0Reg, 0u);
    EXPECT_EQ(sum.src1Reg, 1u);
    EXPECT_EQ(readEuWord(code[3]).dstReg, 3u);
    EXPECT_EQ(readEuWord(code[3]).src1Reg, 2u);
    EXPECT_EQ(readEuWord(code[5]).src0Reg, 3u);
}

TEST_F(PixelPatchTest, AColourKeyWithoutAPlaceForTheKillEmitWritesNone) {
    psKey_.flags = 0x2 << SCM_PS_COLOR_KEY_SHIFT;
    // The state keys slot 1 but the program samples slot 3, so there is nothing to test. The patch
    // is still selected and must then leave the words as they are and set no kill flag. The
    // expected end word is written as a number because the recompile puts its own end word last.
    const std::vector<uint64_t> words = {sampleWord(8, 0, 2, 3), colourEmit(8), programEnd()};
    ASSERT_EQ(patch(words, 0x1 | 0x2), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{words[0], words[1], 0x03fef00800000000ull}));
    EXPECT_EQ(target_->flagWord & 0x2, 0u);
}

// ---- Bit 3: video tiles ----

TEST_F(PixelPatchTest, VideoTilesRewriteTheConversionsAndSamplesInPlace) {
    // One word of each kind the patch rewrites. The count of words does not change: LOG becomes a
    // shift right by 1, with its saturate bit cleared, EXP a fixed-to-float and FRC a
    // float-to-fixed conversion, and the sample becomes a load variant.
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

    // Runs the two words that can be run: 12 >> 1 = 6 lands in R1 and the integer 5 becomes 5.0 in
    // R3. The third word stops the evaluator, so the expected end is NotModelled and the registers
    // are read as they stand at that point.
    EuEvaluator run(resultProgram());
    run.setRegister(2, 12);
    run.setRegister(4, 5);
    run.setRegister(6, fl(3.0f));
    const auto end = run.run();
    EXPECT_EQ(end.end, EuRunEnd::NotModelled) << "the evaluator stops at the float-to-fixed conversion";
    EXPECT_EQ(run.reg(1), 6u);
    EXPECT_EQ(asFloat(run.reg(3)), 5.0f);
}

// ---- Bits 4 and 10: stipple and bitmap prologues ----

TEST_F(PixelPatchTest, TwoKillProloguesBothAndIntoTheLiveMaskWithOneKillEmit) {
    constexpr uint64_t kKill = 0x03e2f00580030207ull;
    const std::vector<uint64_t> words = {Word(kFmov).dst(8).src0(0).repeat(4), colourEmit(8), programEnd()};
    struct Case {
        const char* name;
        uint32_t mask;
        uint32_t added;
        uint32_t flags;
    };
    // Stipple adds 14 words and bitmap 16, and together they add 30, although one kill emit is
    // left rather than two. The flag word is not the union of the single ones: with both patches
    // it is 0x2, as for stipple alone.
    const Case cases[] = {
        {"stipple", 0x10, 14, 0x2},
        {"bitmap", 0x400, 16, 0x4},
        {"stipple, then bitmap", 0x410, 30, 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The map and flags are cleared for each row so that both start without inputs. The
        // prologue needs the pixel's position as an input and adds it to the map, and the expected
        // slot 0 further down relies on that slot being free.
        base_->inputMap = INPUT_MAPPING_EXC{};
        base_->flagWord = 0;
        ASSERT_EQ(patch(words, 0x1 | c.mask), 0);
        const std::vector<uint64_t> code = result();
        ASSERT_EQ(code.size(), words.size() + c.added);
        EXPECT_EQ(target_->flagWord, c.flags);
        uint32_t kills = 0;
        uint32_t liveMaskAnds = 0;
        for (uint64_t word : code) {
            // Counts two things in the whole program: words equal to the kill emit, and ANDs whose
            // destination is register 7 of file 2, the live mask. Each prologue contributes an
            // AND, while the kill has to come once, after the last of them, so that it sees both
            // results.
            kills += word == kKill;
            const auto read = readEuWord(word);
            liveMaskAnds += read.opcode() == kAnd && read.dstReg == 7 && read.dstFile == 2;
        }
        EXPECT_EQ(kills, 1u);
        EXPECT_EQ(liveMaskAnds, c.mask == 0x410 ? 2u : 1u);
        EXPECT_EQ(code[c.added - 1], kKill) << "the kill emit ends the prologues, after every AND";
        EXPECT_EQ(code[c.added], words[0]);
        // The position took entry 0, the first free slot, and its usage record is marked present.
        // Usage 0 is position.
        const IO_MAP_ENTRY_EXC& position = target_->inputMap.entries[0][2];
        EXPECT_EQ(position.usage, 0u);
        EXPECT_EQ(position.laneFlags & 0x93, 0x93u);
        EXPECT_EQ(target_->inputMap.usageRecords[0].present, 1u);
    }
}

TEST_F(PixelPatchTest, AKillPrologueWithoutAFreeInputSlotFailsTheRecompile) {
    base_->inputMap = INPUT_MAPPING_EXC{};
    // Using channel 3 alone is enough to make a slot count as taken. With no slot free the
    // position cannot be added, so the recompile returns the patch failure and leaves the target
    // without code.
    for (auto& slot : base_->inputMap.entries) {
        slot[3].laneFlags = SCM_IO_USED;
        slot[3].usage = SCM_USAGE_TEXCOORD;
    }
    EXPECT_EQ(patch({colourEmit(8), programEnd()}, 0x1 | 0x10), SCM_STATUS_PATCH_FAILED);
    EXPECT_EQ(target_->code, nullptr);
}

// ---- Bit 5: round points ----

TEST_F(PixelPatchTest, RoundPointsKillPixelsOutsideTheCircleTexelAndShiftTheInputs) {
    constexpr uint32_t kIntpLinear = 0x1401;
    constexpr uint64_t kKill = 0x03e2f00580030207ull;
    // The shader interpolates its texture coordinate (slot 0) and emits it.
    const std::vector<uint64_t> words = {Word(kIntpLinear).dst(8).src0(0).repeat(4), colourEmit(8), programEnd()};
    struct Case {
        const char* name;
        bool wNextToChannel1;  // slot 32's channel 1 already at location 5
        uint32_t wLocation;    // where the position's w lands
    };
    // In the first row the inputs end at location 4 and the point coordinate's new attribute moves
    // them up to 8, where w opens another attribute. In the second, channel 1 of slot 32 is at 5
    // and moves to 9, so w takes channel 0 of the same attribute, location 8. The aligned count is
    // 8 there because that attribute already exists.
    const Case cases[] = {
        {"w in a new attribute after the inputs", false, 8},
        {"w beside slot 32's channel 1 (moved to 9)", true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base_->inputMap = INPUT_MAPPING_EXC{};
        base_->flagWord = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            base_->inputMap.entries[0][k] = {SCM_IO_USED, SCM_USAGE_TEXCOORD, 0, k, 0, 0, {}};
        }
        info()->inputMap.locationCountAligned = 4;
        if (c.wNextToChannel1) {
            base_->inputMap.entries[32][1] = {SCM_IO_USED, SCM_USAGE_POSITION_W, 0, 5, 0, 0, {}};
            info()->inputMap.locationCountAligned = 8;
        }
        ASSERT_EQ(patch(words, 0x1 | 0x20), 0);
        const std::vector<uint64_t> code = result();
        // Twelve words stand in front of the shader's own, the last of them the kill. Word 12 is
        // therefore the shader's interpolation, now reading attribute 1 instead of 0.
        ASSERT_EQ(code.size(), words.size() + 12);
        EXPECT_EQ(code[11], kKill);
        EXPECT_EQ(target_->flagWord, 0x4u | 0x21u << 16);
        // Attribute 0 is the point coordinate, attribute 1 the shader's coordinate and attribute 2
        // holds w. Both rows come to three, as the second row's extra attribute is the one w
        // shares.
        EXPECT_EQ(target_->inputRegCount, 3u);
        const INPUT_MAPPING_EXC& map = target_->inputMap;
        EXPECT_EQ(map.entries[1][0].usage, 54u) << "the point coordinate in the first free slot";
        EXPECT_EQ(map.entries[1][0].location, 0u);
        EXPECT_EQ(map.usageRecords[54].slot, 1u);
        EXPECT_EQ(map.entries[0][2].location, 6u) << "old inputs move up one attribute";
        EXPECT_EQ(map.entries[32][0].location, c.wLocation);
        EXPECT_EQ(map.usageRecords[SCM_USAGE_POSITION_W].present, 1u);
        EXPECT_EQ(printedOperation(code[5]), "SAMP.2.rgba") << "the circle texel at the divided coordinate";
        EXPECT_EQ(readEuWord(code[12]).src0Reg, 1u) << "the shader's interpolation reads one attribute higher";

        struct Pixel {
            float x, y, w;
        };
        // The test on x is x / w - 0.5 >= 0. The four pixels give 0.5, which is just inside, 0.45
        // outside, 0.75 inside and -1 outside. The w values differ, so a prologue that left out
        // the divide would decide the second pixel wrongly: 0.9 is above 0.5 by itself.
        for (const Pixel& p : {Pixel{1, 3, 2}, Pixel{0.9f, 3, 2}, Pixel{3, 0, 4}, Pixel{-1, 1, 1}}) {
            std::vector<kqgtest::EuCodeWord> program = resultProgram();
            // The circle texture stands in as the coordinates themselves.
            program[5].word = Word(kFmov).dst(4).src0(0).repeat(2);
            EuEvaluator run(program);
            run.setPredicate(7, true);
            const float point[] = {p.x, p.y, 0, 1};
            // Inputs 0 to 3 are the point coordinate and 4 to 7 the shader's own, moved up by one
            // attribute. The values 0, 0.25, 0.5 and 0.75 make a mix-up of channels or attributes
            // visible in the emitted colour.
            for (uint32_t k = 0; k < 4; ++k) {
                run.setInput(k, fl(point[k]));
                run.setInput(4 + k, fl(0.25f * float(k)));
            }
            run.setInput(c.wLocation, fl(p.w));
            const auto end = run.run();
            ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
            // Written as a multiplication by the reciprocal and an addition of -0.5, the way the
            // code computes it, so that a pixel on the limit does not flip through different
            // rounding.
            const bool inside = p.x * (1.0f / p.w) + -0.5f >= 0.0f;
            EXPECT_EQ(run.predicate(7) && !run.killed(), inside) << p.x << " / " << p.w;
            // The colour is compared for pixels inside the circle; for the others the loop runs
            // zero times.
            for (uint32_t k = 0; inside && k < 4; ++k) {
                EXPECT_EQ(asFloat(run.outputs().at({kqgtest::EuOutputKind::Colour, k})), 0.25f * float(k));
            }
        }
    }
}

// ---- Bit 9: fog ----

// The evaluator's index of channel 0 of the constant at address word 0x4130nn.
uint32_t driverConstantIndex(uint32_t n) { return 16384 * 19 + 4 * n; }

TEST_F(PixelPatchTest, FogBlendsTheColourWithTheFogColourByEachModesFactor) {
    constexpr uint32_t kIntpLinear = 0x1401;
    // The shader interpolates its texture coordinate (slot 0) and emits it in two halves.
    const std::vector<uint64_t> words = {
        Word(kIntpLinear).dst(8).src0(0).repeat(4),
        Word(kEmitclr).src0(8).set(12, 21, 0x11).repeat(2),
        Word(kEmitclr).src0(10).set(12, 21, 0x14).repeat(2),
        programEnd(),
    };
    // With w = 1 / 4 the depth z and w are both 0.25, so each W mode expects the same factor as
    // its Z mode. The input does differ, 0.25 for z but 4 for w, so a W snippet that forgot the
    // reciprocal would not give that factor.
    const float cx = 0.75f, cy = 0.8f, z = 0.25f, fogInput = 3.0f, interpolatedW = 4.0f;
    const float w = 1.0f / interpolatedW;
    const auto sat = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    struct Case {
        uint32_t mode;
        float factor;
        uint32_t valueLocation;  // the fog input, z or w
        uint32_t wLocation;
        uint32_t inputCount;
        uint32_t shift;  // how far the shader's own input moved
        uint32_t flags;
        size_t snippet;  // the words in place of the emits
    };
    // Mode 1 has the factor 3 * 0.25 = 0.75; the linear modes have 0.8 * (0.75 - 0.25) = 0.4. The
    // exponential modes give about 1.139 and 1.026, above 1, and are expected unclamped. In mode 1
    // the fog input takes attribute 0 and shifts the shader's input by 4; the other modes put z at
    // location 6 or w at location 4, behind the shader's input.
    const Case cases[] = {
        {1, sat(fogInput * w), 0, 8, 3, 4, 0x21, std::size(vertexFogBlendingEUCode)},
        {2, std::exp2(z * cx), 6, 0, 2, 0, 0x09, std::size(pixelZFogExpBlendingEUCode)},
        {3, std::exp2((z * cx) * (z * cy)), 6, 0, 2, 0, 0x09, std::size(pixelZFogExppBlendingEUCode)},
        {4, sat(cy * (cx - z)), 6, 0, 2, 0, 0x09, std::size(pixelZFogLinearBlendingEUCode)},
        {5, std::exp2(w * cx), 4, 4, 2, 0, 0x31, std::size(pixelWFogExpBlendingEUCode)},
        {6, std::exp2((w * cx) * (w * cy)), 4, 4, 2, 0, 0x31, std::size(pixelWFogExppBlendingEUCode)},
        {7, sat(cy * (cx - w)), 4, 4, 2, 0, 0x31, std::size(pixelWFogLinearBlendingEUCode)},
    };
    const float colour[] = {0.2f, 1.5f, -0.25f, 0.7f};
    const float fog[] = {0.9f, 0.4f, 0.1f};
    for (const Case& c : cases) {
        SCOPED_TRACE("fog mode " + std::to_string(c.mode));
        base_->inputMap = INPUT_MAPPING_EXC{};
        base_->flagWord = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            base_->inputMap.entries[0][k] = {SCM_IO_USED, SCM_USAGE_TEXCOORD, 0, k, 0, 0, {}};
        }
        info()->inputMap.locationCountAligned = 4;
        psKey_.alphaFog = static_cast<uint8_t>(c.mode << 5);
        ASSERT_EQ(patch(words, 0x1 | 0x200), 0);
        EXPECT_EQ(target_->flagWord, c.flags << 16);
        EXPECT_EQ(target_->inputRegCount, c.inputCount);
        EXPECT_EQ(target_->inputMap.entries[0][0].location, c.shift);
        const std::vector<uint64_t> code = result();
        uint32_t emits = 0;
        for (uint64_t word : code) {
            emits += readEuWord(word).opcode() == kEmitclr;
        }
        EXPECT_EQ(emits, 1u) << "the two halves become one emit";
        // One interpolation and one end word remain of the shader. Both emits are gone, replaced
        // by the snippet whose own emit writes all the colour and carries the end mark in bit 17.
        EXPECT_EQ(code.size(), 1 + c.snippet + 1) << "the interpolation, the mode's snippet, the end";
        EXPECT_EQ(code[code.size() - 2] & (1ull << 17), 1ull << 17) << "the fogged emit ends the program";

        EuEvaluator run(resultProgram());
        run.setPredicate(7, true);
        for (uint32_t k = 0; k < 4; ++k) {
            run.setInput(c.shift + k, fl(colour[k]));
        }
        // One location carries a different value per group of modes: the fog input in mode 1, z in
        // modes 2 to 4, and in modes 5 to 7 the interpolated w, whose reciprocal the snippet
        // takes. Mode 1 needs w too and gets it at its own location below.
        run.setInput(c.valueLocation, fl(c.mode == 1 ? fogInput : c.mode < 5 ? z : interpolatedW));
        if (c.mode == 1) {
            run.setInput(c.wLocation, fl(interpolatedW));
        }
        // Driver constant 1 holds the two fog parameters in channels 0 and 1, and constant 2 the
        // fog colour.
        run.setConstant(driverConstantIndex(1), fl(cx));
        run.setConstant(driverConstantIndex(1) + 1, fl(cy));
        for (uint32_t k = 0; k < 3; ++k) {
            run.setConstant(driverConstantIndex(2) + k, fl(fog[k]));
        }
        const auto end = run.run();
        ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
        for (uint32_t k = 0; k < 3; ++k) {
            // The colour is clamped before blending, which is why the inputs include 1.5 and
            // -0.25. In mode 4 the channels come to 0.4 * 0.2 + 0.6 * 0.9 = 0.62, then 0.4 * 1 +
            // 0.6 * 0.4 = 0.64, then 0.4 * 0 + 0.6 * 0.1 = 0.06. Alpha passes through without
            // blending.
            const float expected = c.factor * sat(colour[k]) + (1.0f - c.factor) * fog[k];
            EXPECT_NEAR(asFloat(run.outputs().at({kqgtest::EuOutputKind::Colour, k})), expected, 1e-5f)
                << "channel " << k;
        }
        EXPECT_EQ(asFloat(run.outputs().at({kqgtest::EuOutputKind::Colour, 3})), colour[3]) << "alpha unchanged";
    }
}

// ---- Bit 6: the cube-coordinate divide ----

TEST_F(PixelPatchTest, CubeCoordinatesAreDividedByTheirLargestMagnitudeBeforeTheSample) {
    // Bit 2 of the mask selects resource 2, the first sample. The second reads resource 1 and has
    // to come out unchanged.
    psKey_.cubeSamplers = 0x4;
    const std::vector<uint64_t> words = {Word(kB).displacement(1), sampleWord(12, 0, 4, 2), sampleWord(20, 0, 4, 1),
                                         colourEmit(12), programEnd()};
    addBranch(0, 1);
    ASSERT_EQ(patch(words, 0x1 | 0x40), 0);
    const std::vector<uint64_t> code = result();
    // The five words of the divide stand at 1 to 5 and the sample moves to 6. The branch at 0
    // keeps displacement 1, so it lands on the divide: jumping past it to the sample would read
    // scratch registers that were never filled.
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
    // The first point has its largest magnitude in y and gives -0.5, 1 and 0.25; the second in z,
    // where it is negative, so the divisor must be the magnitude 3 and not -3. The fourth
    // coordinate is carried over undivided.
    for (const Coordinates& c : {Coordinates{-2, 4, 1, 7}, Coordinates{0.5f, -0.25f, -3, 1}}) {
        EuEvaluator run(resultProgram());
        for (uint32_t i = 0; i < 4; ++i) {
            run.setRegister(i, fl((&c.x)[i]));
            run.setRegister(20 + i, 0);  // the unselected sample's coordinates
        }
        const auto end = run.run();
        ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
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
    // The sample is in one group with the word before it. In the plain row its coordinates are in
    // ordinary registers, and that word merely leaves the group. In the forwarded rows they exist
    // in the output buffer alone, so the divide needs them in R20: target 17 adds a word that
    // captures them, while target 5 lets the producer write R20 directly.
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
        // The producer, the capture if there is one, four words of divide, the sample and the end
        // word. On target 17 with a capture the divide thus starts at word 2, its multiply is word
        // 5 and the sample word 6.
        ASSERT_EQ(code.size(), 1 + c.insertedBefore + 4 + 1 + 1);
        const auto first = readEuWord(code[0]);
        if (c.coordinate == 0) {
            EXPECT_EQ(first.bundle, 0u) << "the word before the divide leaves the group";
        } else {
            // File 2 is the one holding the forwarding registers and file 0 the ordinary ones, so
            // this tells a producer that still forwards from one that writes R20.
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
        // The multiply has to run under the sample's own predicate, read here from bits 55-58 of
        // the old word. In the first row that is predicate 7.
        EXPECT_EQ(multiply.predReg, c.words[1] >> 55 & 0xF);
        EXPECT_EQ(multiply.pair, c.target == 17 ? 0u : 1u);
        const auto sample = readEuWord(code[divide + 4]);
        EXPECT_EQ(sample.src0Reg, kOpb);
        EXPECT_EQ(sample.src0File, 2u);
    }
}

// ---- Bit 11: four-texel fetches ----

TEST_F(PixelPatchTest, Fetch4SamplesGatherOrBroadcastTheirFirstChannel) {
    // Samplers 1 and 2 are Fetch4 samplers and sampler 2 is also in the single mask. Sampler 2's
    // sample turns into a gather in place; a sample by sampler 1 stays and has its first channel
    // copied to the others by a word behind it.
    psKey_.fetch4MaskB = 0x6;
    psKey_.fetch4Single = 0x4;
    const std::vector<uint64_t> words = {sampleWord(9, 0, 2, 0, 1), sampleWord(12, 0, 2, 0, 2),
                                         sampleWord(16, 0, 2, 0, 1, 0x1), sampleWord(20, 0, 2, 0, 0), programEnd()};
    ASSERT_EQ(patch(words, 0x1 | 0x800), 0);
    const std::vector<uint64_t> code = result();
    // One broadcast is added, for the first sample. The third also uses sampler 1 but writes x
    // alone, and the fourth uses sampler 0, so neither gets one.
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

// ---- Bit 7: the alpha test ----

// The evaluator's index of the constant that address word 0x413000 loads (group 19).
constexpr uint32_t kAlphaReferenceIndex = 16384 * 19;

// Whether the pixel passes alpha function f (0 never .. 7 always) against the reference.
bool alphaPasses(uint32_t f, float alpha, float reference) {
    // The function number is the one the tests shift into bits 2-4 of the key's alphaFog field.
    // The patched compare has its own numbering: function 3, less or equal, is expected as compare
    // 6 below.
    switch (f) {
    case 0: return false;
    case 1: return alpha < reference;
    case 2: return alpha == reference;
    case 3: return alpha <= reference;
    case 4: return alpha > reference;
    case 5: return alpha != reference;
    case 6: return alpha >= reference;
    default: return true;
    }
}

// R4 the alpha, an earlier mask emit, the alpha and the colour emits.
std::vector<uint64_t> alphaProgram() {
    // The colour emit at the end reads R8 to R11, which no word here writes; aliveAfter() presets
    // them. The mask emit stands before the alpha emit so that the patch has an old one to drop.
    return {Word(kFmov).dst(4).src0(0), Word(kEmitmsk).src0(7, 2).pred(7), Word(kEmitalpha).src0(4).set(12, 15, 1),
            colourEmit(8), programEnd()};
}

// Runs the patched program with alpha `a`: whether the pixel stays alive.
bool aliveAfter(const std::vector<kqgtest::EuCodeWord>& program, float a, float reference) {
    EuEvaluator run(program);
    run.setPredicate(7, true);
    run.setRegister(0, fl(a));
    for (uint32_t r = 8; r < 12; ++r) {
        run.setRegister(r, 0);
    }
    run.setConstant(kAlphaReferenceIndex, fl(reference));
    const auto end = run.run();
    EXPECT_EQ(end.end, EuRunEnd::Finished) << end.detail();
    return run.predicate(7) && !run.killed();
}

TEST_F(PixelPatchTest, TheAlphaTestKeepsThePixelsItsFunctionPasses) {
    // D3D: the saturated alpha scaled to 0-255 and rounded against the reference 128.
    const float d3dAlphas[] = {0.0f, 127.0f / 255, 127.6f / 255, 128.0f / 255, 128.4f / 255, 129.0f / 255, 1.5f};
    // All eight functions under both rules. The same program is recompiled twice per function,
    // first with context kind 0 for D3D and then with 0x40000 for GL, whose table has no scaling
    // or rounding step.
    for (uint32_t f = 0; f < 8; ++f) {
        SCOPED_TRACE("function " + std::to_string(f));
        psKey_.alphaFog = static_cast<uint8_t>(SCM_PS_ALPHA_TEST | f << 2);
        context_.contextKind = 0;
        ASSERT_EQ(patch(alphaProgram(), 0x1 | 0x80), 0);
        // Function 7 passes every pixel, so no test is added and the kill flag stays clear.
        EXPECT_EQ(target_->flagWord & 0x2, f == 7 ? 0u : 0x2u);
        const auto program = resultProgram();
        for (float a : d3dAlphas) {
            // The rounding decides the near misses: 127.6 and 128.4 both become 128 and count as
            // equal to the reference, 127 and 129 do not. An alpha of 1.5 is clamped first and
            // gives 255.
            const float scaled = std::nearbyint(std::clamp(a, 0.0f, 1.0f) * 255.0f);
            EXPECT_EQ(aliveAfter(program, a, 128.0f), alphaPasses(f, scaled, 128.0f)) << "alpha " << a;
        }
        // GL: the saturated alpha itself against the reference.
        context_.contextKind = 0x40000;
        ASSERT_EQ(patch(alphaProgram(), 0x1 | 0x80), 0);
        for (float a : {0.25f, 0.5f, 0.75f}) {
            EXPECT_EQ(aliveAfter(resultProgram(), a, 0.5f), alphaPasses(f, a, 0.5f)) << "alpha " << a;
        }
    }
}

TEST_F(PixelPatchTest, TheAlphaTestWordsFollowTheFunction) {
    const std::vector<uint64_t> words = alphaProgram();
    psKey_.alphaFog = SCM_PS_ALPHA_TEST | 7 << 2;
    ASSERT_EQ(patch(words, 0x1 | 0x80), 0);
    EXPECT_EQ(result(), (std::vector<uint64_t>{words[0], words[1], words[2], words[3], 0x03fef00800000000ull}))
        << "always: unchanged";

    psKey_.alphaFog = SCM_PS_ALPHA_TEST;  // never
    ASSERT_EQ(patch(words, 0x1 | 0x80), 0);
    std::vector<uint64_t> code = result();
    // Five old words, two new ones in front and the old mask emit gone: 5 + 2 - 1 = 6. Function 0
    // needs no alpha value, so the live mask is cleared and the kill emitted before the shader
    // does anything, and the alpha emit follows the move directly.
    ASSERT_EQ(code.size(), 6u) << "two words in front, the old mask emit dropped";
    const auto clear = readEuWord(code[0]);
    EXPECT_EQ(clear.opcode(), kMovimm);
    EXPECT_EQ(clear.dstReg, 7u);
    EXPECT_EQ(clear.dstFile, 2u);
    EXPECT_EQ(clear.imm32, 0u);
    EXPECT_EQ(code[1], 0x03e2f00580030207ull);
    EXPECT_EQ(code[2], words[0]);
    EXPECT_EQ(code[3], words[2]);

    // Less-equal with a free predicate: the compare writes P3 and the AND reads it.
    info()->predRegHighest = 2;
    // Highest predicate 2 with a limit of 5 leaves P3 as the first free one. The compare may then
    // write P3 and leave the live mask to the AND, which is what the words below are checked for.
    info()->predRegLimit = 5;
    psKey_.alphaFog = SCM_PS_ALPHA_TEST | 3 << 2;
    ASSERT_EQ(patch(words, 0x1 | 0x80), 0);
    code = result();
    // The move, the eight words of the D3D table, the alpha emit, the colour emit and the end
    // word. The table starts at word 1, where the old mask emit was, so its compare is at 1 + 5,
    // its AND at 1 + 6 and its kill at 1 + 7.
    ASSERT_EQ(code.size(), 1u + 8 + 1 + 1 + 1) << "the mask emit dropped, the test and the alpha emit again";
    const auto compare = readEuWord(code[1 + 5]);
    EXPECT_EQ(compare.opcode(), kFcmp);
    EXPECT_EQ(compare.compare, 6u) << "LE";
    EXPECT_EQ(compare.dstReg, 3u);
    const auto alive = readEuWord(code[1 + 6]);
    EXPECT_EQ(alive.opcode(), kAnd);
    EXPECT_EQ(alive.dstReg, 7u);
    EXPECT_EQ(alive.src1Reg, 3u);
    EXPECT_EQ(code[1 + 7], 0x03e2f00580030207ull);
    EXPECT_EQ(readEuWord(code[1 + 8]).opcode(), kEmitalpha);
    EXPECT_EQ(readEuWord(code[1 + 8]).src0Reg, 4u);
    EXPECT_EQ(code[1 + 9], words[3]);
    info()->predRegHighest = info()->predRegLimit = 0;
}

TEST_F(PixelPatchTest, BranchesAcrossTheAlphaTestMatchTheMovedWords) {
    // A branch over the mask emit to the alpha emit, one from before to after it.
    const std::vector<uint64_t> words = {Word(kB).displacement(3), Word(kFmov).dst(4).src0(0),
                                         Word(kEmitmsk).src0(7, 2), Word(kEmitalpha).src0(4).set(12, 15, 1),
                                         Word(kB).displacement(2), colourEmit(8), programEnd()};
    // Function 0 puts two words before everything, function 4 puts the test in the middle, between
    // the branch and its target. The two move the branches in different ways.
    for (uint32_t f : {0u, 4u}) {
        SCOPED_TRACE("function " + std::to_string(f));
        releaseTargetCode();
        setProgram(kPs20, words);
        // Registers word 0 as a branch to word 3, the alpha emit, and the next call word 4 as one
        // to word 6, the end word. These pairs have to agree with the displacements in the words,
        // 0 + 3 and 4 + 2.
        addBranch(0, 3);
        addBranch(4, 6);
        psKey_.alphaFog = static_cast<uint8_t>(SCM_PS_ALPHA_TEST | f << 2);
        choosePatches(0x1 | 0x80, 7 + 2152);
        ASSERT_EQ(recompile(), 0);
        const std::vector<uint64_t> code = result();
        // Each branch lands on the word it landed on before, or on the test in its place.
        const uint32_t first = f == 0 ? 2 : 0;
        // Function 0: the branch is now word 2 and the alpha emit word 4. Function 4: the branch
        // is still word 0 and must land on word 2, the start of the test. Landing on the alpha
        // emit at word 10 would let pixels reach the output untested.
        EXPECT_EQ(first + readEuWord(code[first]).branchDisplacement, f == 0 ? 4u : 2u);
        const uint32_t second = f == 0 ? 5 : 2 + 8 + 1;
        ASSERT_EQ(readEuWord(code[second]).opcode(), kB);
        // The second branch has nothing inserted between it and its target, so its distance stays
        // 2. It moves as a whole, to word 5 or to word 2 + 8 + 1 = 11.
        EXPECT_EQ(second + readEuWord(code[second]).branchDisplacement, second + 1u + 1) << "onto the end word";
        EXPECT_EQ(code.back(), 0x03fef00800000000ull);
        scmFreeBranchList(info());
    }
}

// ---- Bit 8: sRGB output ----

// The sRGB encoding of a linear value, as the conversion defines it.
float srgbReference(float c) {
    // The comparison is strict, so the threshold itself takes the straight part: 0.0031308 *
    // 12.92, about 0.04045. The curve part starts just above it.
    return c > 0.0031308f ? 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f : c * 12.92f;
}

// The conversion's table run as it stands, on the colour in R0-R2: each channel follows
// the curve on its side of the threshold, alpha and the constants' registers aside.
TEST(PixelPatchTables, TheGammaTableConvertsRedGreenAndBlueInPlace) {
    std::vector<kqgtest::EuCodeWord> program;
    for (uint64_t word : gammaCorrectionEuCode_PS) {
        program.push_back({static_cast<uint32_t>(program.size()), word});
    }
    program.push_back({static_cast<uint32_t>(program.size()), colourEmit(0)});
    program.push_back({static_cast<uint32_t>(program.size()), programEnd()});
    // One value below the threshold, the threshold itself and one well above, so a single run
    // takes both sides of the curve.
    const float rgb[] = {0.001f, 0.0031308f, 0.5f};
    EuEvaluator run(program);
    for (uint32_t k = 0; k < 3; ++k) {
        run.setRegister(k, fl(rgb[k]));
    }
    run.setRegister(3, fl(0.7f));
    const auto end = run.run();
    ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(asFloat(run.outputs().at({kqgtest::EuOutputKind::Colour, k})), srgbReference(rgb[k]), 2e-6f)
            << "channel " << k;
    }
    EXPECT_EQ(asFloat(run.outputs().at({kqgtest::EuOutputKind::Colour, 3})), 0.7f);
}

// The patch renames the table: the emitted colour R8 is converted, not the table's R0-R3
// (here the values the colour was copied from), and with predicates in use the compare
// takes the first free one and leaves P1 to the shader.
TEST_F(PixelPatchTest, SrgbOutputFollowsTheCurveAroundItsThreshold) {
    const std::vector<uint64_t> words = {Word(kFmov).dst(8).src0(0).repeat(4), colourEmit(8), programEnd()};
    // The neighbouring float just above the threshold is included so that the switch between the
    // two formulas is tested at its closest point.
    const float values[] = {0.0f, 0.001f, 0.0031308f, std::nextafter(0.0031308f, 1.0f), 0.01f, 0.2f, 0.5f, 1.0f};
    for (const bool predicatesInUse : {false, true}) {
        SCOPED_TRACE(predicatesInUse ? "P1 and P2 in use" : "no predicates in use");
        releaseTargetCode();
        setProgram(kPs20, words);
        info()->tempRegCount = 16;
        // With highest predicate 2 and limit 6 the first free one is P3. With both counts 0 the
        // patch is free to use what the table has, and P1 is then not checked.
        info()->predRegHighest = predicatesInUse ? 2 : 0;
        info()->predRegLimit = predicatesInUse ? 6 : 0;
        choosePatches(0x1 | 0x100, static_cast<uint32_t>(words.size()) + 2152);
        ASSERT_EQ(recompile(), 0);
        const auto program = resultProgram();
        // The whole table is inserted before the emit, with no word added or dropped around it.
        ASSERT_EQ(program.size(), words.size() + std::size(gammaCorrectionEuCode_PS));
        for (float c : values) {
            SCOPED_TRACE("value " + std::to_string(c));
            EuEvaluator run(program);
            run.setRegister(0, fl(c));
            run.setRegister(1, fl(c / 2));
            run.setRegister(2, fl(c));
            run.setRegister(3, fl(0.7f));
            // P1 is set in both rounds. Where it belongs to the shader it has to be still true at
            // the end, which would fail if the table's own predicate had not been renamed.
            run.setPredicate(1, true);
            const auto end = run.run();
            ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
            const auto colour = [&](uint32_t channel) {
                return asFloat(run.outputs().at({kqgtest::EuOutputKind::Colour, channel}));
            };
            EXPECT_NEAR(colour(0), srgbReference(c), 2e-6f);
            EXPECT_NEAR(colour(1), srgbReference(c / 2), 2e-6f);
            EXPECT_NEAR(colour(2), srgbReference(c), 2e-6f);
            EXPECT_EQ(colour(3), 0.7f) << "alpha unchanged";
            if (c == 0.0031308f) {
                // The two formulas nearly meet at the threshold, so the tolerance above may accept
                // either. The exact comparison shows which one was used.
                EXPECT_EQ(colour(0), c * 12.92f) << "the threshold itself is scaled: the test is strictly greater";
            }
            // R0 to R3 are the registers the table works on before renaming. Unchanged values
            // here, beside converted outputs, show that the patch moved the work to R8 and its
            // scratch.
            EXPECT_EQ(asFloat(run.reg(0)), c) << "the copy's source is not converted";
            EXPECT_EQ(asFloat(run.reg(1)), c / 2);
            if (predicatesInUse) {
                EXPECT_TRUE(run.predicate(1)) << "the shader's P1 is left alone";
            }
        }
    }
}

// ---- Bit 13: colour broadcast ----

TEST_F(PixelPatchTest, ColourBroadcastEmitsToTheRanksOfTheEnabledTargets) {
    context_.contextKind = 0x40000;
    // The enabled targets are kept from bit 1 upwards, so targets 0, 2 and 5 give 0x25 << 1 =
    // 0x4A. The output mask of the result drops that shift and is 0x25 again.
    psState_.targetFlags = (0x1 | 0x4 | 0x20) << 1;  // targets 0, 2 and 5
    const std::vector<uint64_t> words = {Word(kFmov).dst(8).src0(0).repeat(4), colourEmit(8), programEnd()};
    ASSERT_EQ(patch(words, 0x1 | 0x2000), 0);
    const std::vector<uint64_t> code = result();
    ASSERT_EQ(code.size(), words.size() + 3);
    EXPECT_EQ(target_->colorOutputMask, 0x25u);
    EXPECT_EQ(target_->colorBroadcast, 1u);
    // Positions of the three emits in the patched code. They carry the numbers 0, 1 and 2, the
    // ranks of targets 0, 2 and 5 among the enabled ones. Bits 17 and 31 may be set on the last
    // one alone, since an earlier end mark would cut off the emits after it.
    const uint32_t emits[] = {1, 3, 4};
    const uint32_t numbers[] = {0, 1, 2};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t emit = code[emits[i]];
        EXPECT_EQ(readEuWord(emit).opcode(), kEmitclr);
        EXPECT_EQ(kqgtest::euBits(emit, 22, 26), numbers[i]) << "ranks, not target numbers";
        EXPECT_EQ(kqgtest::euBits(emit, 17, 17), i == 2 ? 1u : 0u) << "only the last ends the program";
        EXPECT_EQ(kqgtest::euBits(emit, 31, 31), i == 2 ? 1u : 0u);
    }
    EuEvaluator run(resultProgram());
    const float colour[] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (uint32_t c = 0; c < 4; ++c) {
        run.setRegister(c, fl(colour[c]));
    }
    const auto end = run.run();
    ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
    // The evaluator files the outputs as 4 * target + channel, so rank 2 is found at 8 to 11. All
    // three copies must equal the one colour.
    for (uint32_t target = 0; target < 3; ++target) {
        for (uint32_t c = 0; c < 4; ++c) {
            EXPECT_EQ(asFloat(run.outputs().at({kqgtest::EuOutputKind::Colour, 4 * target + c})), colour[c])
                << "target " << target << " channel " << c;
        }
    }
}

// ---- Bit 15: render-target masking ----

// A colour emit to a target: mask x and the valid bit.
uint64_t targetEmit(uint32_t reg, uint32_t target) {
    return Word(kEmitclr).src0(reg).set(12, 21, 0x11).set(22, 26, target).repeat(4);
}

// The emits of disabled targets become no-ops in place, so the code keeps its length and branches
// need no correction. The remaining emits are numbered by their rank among the enabled targets,
// and special care goes to an emit that also ends the program.
TEST_F(PixelPatchTest, RenderTargetMaskingRenumbersEnabledTargetsAndDropsTheOthers) {
    constexpr uint64_t kNoop = 0x00300004002f0000ull;
    const uint64_t alpha = Word(kEmitalpha).src0(4).set(12, 15, 1);
    struct Case {
        const char* name;
        uint32_t target;
        uint16_t enabledTargets;  // key bits 1-8
        uint8_t outputFlags;
        std::vector<uint64_t> words;
        std::vector<int32_t> targets;  // per emit word: the new number, -1 removed, -2 the end word
    };
    const uint64_t lastToRt2 = targetEmit(12, 2) | 1ull << 17 | 1ull << 31;
    // In the first row targets 0 and 2 are enabled, so the emit to 2 becomes rank 1. In the second
    // the emit to disabled target 2 carries the end mark and cannot just vanish; it stays as an
    // emit to rank 1. On target 17 all three emits name target 0 and count by their order, so with
    // mask 0x1 the first is kept.
    const Case cases[] = {
        {"targets 0 and 2 enabled of 0-2", 5, 0x5 << 1, 0,
         {alpha, targetEmit(4, 0), targetEmit(8, 1), targetEmit(12, 2), programEnd()}, {-1, 0, -1, 1}},
        {"a disabled end emit moves to the last enabled rank", 5, 0x3 << 1, SCM_PS_OUT_MASK_MODE4,
         {alpha, targetEmit(4, 0), targetEmit(8, 1), lastToRt2, programEnd()}, {-3, 0, 1, 1}},
        {"no target enabled: the end emit becomes the end word", 5, 0, 0,
         {alpha, targetEmit(4, 0), targetEmit(8, 1), lastToRt2, programEnd()}, {-1, -1, -1, -2}},
        {"target 17 takes the written targets in order", 17, 0x1 << 1, 0,
         {alpha, targetEmit(4, 0), targetEmit(8, 0), targetEmit(12, 0), programEnd()}, {-1, 0, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_.targetId = c.target;
        psKey_ = SCM_PS_STATE_EXC{};
        psKey_.targetFlags = c.enabledTargets;
        psKey_.outputFlags = c.outputFlags;
        // The shader is declared as writing targets 0 to 2, in the current record as well as in
        // the base instance.
        info()->colorOutputMask = 0x7;
        base_->colorOutputMask = 0x7;
        ASSERT_EQ(patch(c.words, 0x1 | 0x8000), 0);
        const std::vector<uint64_t> code = result();
        ASSERT_EQ(code.size(), c.words.size());
        // The mask of the result keeps target numbers, such as 0x5 for targets 0 and 2, even
        // though the emits themselves now carry ranks.
        EXPECT_EQ(target_->colorOutputMask, c.enabledTargets >> 1u);
        for (uint32_t i = 0; i < c.targets.size(); ++i) {
            SCOPED_TRACE("word " + std::to_string(i));
            switch (c.targets[i]) {
            case -1: EXPECT_EQ(code[i], kNoop); break;
            case -2: EXPECT_EQ(code[i], 0x03fef00800000000ull); break;
            case -3: EXPECT_EQ(code[i], c.words[i]) << "alpha kept under mode 4"; break;
            default: {
                const auto emit = readEuWord(code[i]);
                EXPECT_EQ(emit.opcode(), kEmitclr);
                EXPECT_EQ(kqgtest::euBits(code[i], 22, 26), static_cast<uint32_t>(c.targets[i]));
                EXPECT_EQ(emit.src0Reg, readEuWord(c.words[i]).src0Reg);
                // An end emit that was moved to another target must end the program without
                // writing there, so its valid bit is cleared. An emit that was renumbered without
                // an end mark, such as 2 to 1 in the first row, stays valid.
                const bool retargetedEnd = kqgtest::euBits(c.words[i], 17, 17) != 0 &&
                                           kqgtest::euBits(c.words[i], 22, 26) != static_cast<uint32_t>(c.targets[i]);
                EXPECT_EQ(kqgtest::euBits(code[i], 16, 16), retargetedEnd ? 0u : 1u) << "the valid bit";
            }
            }
        }
    }
}

// ---- Bit 16: NaN clamp ----

TEST_F(PixelPatchTest, TheNaNClampGuardsEveryEndMarkedColourEmit) {
    const uint64_t endEmit = Word(kEmitclr).src0(8).set(12, 15, 1).repeat(4).set(17, 17, 1);
    const uint64_t forwardedEnd = Word(kEmitclr).src0(kIfwd, 2).set(12, 15, 1).set(17, 17, 1);
    struct Case {
        const char* name;
        std::vector<uint64_t> words;
        uint32_t emitAt;   // the end-marked emit in the input
        uint32_t clamped;  // the register clamped, 0 when none
    };
    // The second and third rows read a forwarded value that exists in no register, so it cannot be
    // clamped in place. If the word that makes it is in the same group, that word is redirected to
    // R20 and R20 is clamped. If no such word is found, the patch leaves the emit alone and adds
    // nothing.
    const Case cases[] = {
        {"an emit of R8", {Word(kB).displacement(2), Word(kFmov).dst(8).src0(0).repeat(4), endEmit, programEnd()}, 2, 8},
        {"a forwarded value whose producer is renamed",
         {Word(kB).displacement(2), Word(kFadd).dst(kIfwd, 2).src0(0).src1(1).set(63, 63, 1), forwardedEnd,
          programEnd()},
         2, 20},
        {"a forwarded value without a producer in the group",
         {Word(kB).displacement(2), Word(kFmov).dst(5).src0(0).set(63, 63, 1), forwardedEnd, programEnd()}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        releaseTargetCode();
        setProgram(kPs20, c.words);
        addBranch(0, c.emitAt);
        info()->tempRegCount = 16;
        choosePatches(0x1 | 0x10000, 4 + 2152);
        ASSERT_EQ(recompile(), 0);
        const std::vector<uint64_t> code = result();
        // Two words for each of four channels, or none. The branch at word 0 keeps its distance of
        // 2 and so lands on the first clamp word rather than on the emit behind it.
        const uint32_t inserted = c.clamped == 0 ? 0 : 8;
        ASSERT_EQ(code.size(), c.words.size() + inserted);
        EXPECT_EQ(readEuWord(code[0]).branchDisplacement, 2) << "the branch reaches the clamp";
        // Each pair works on one register in place: a move onto itself that sets the condition
        // codes, then a saturating move with predicate number 15. The order within the pair
        // matters, as the flags have to be set before the second word depends on them.
        for (uint32_t k = 0; k < inserted / 2; ++k) {
            const auto flags = readEuWord(code[2 + 2 * k]);
            const auto clamp = readEuWord(code[3 + 2 * k]);
            EXPECT_EQ(flags.opcode(), kFmov);
            EXPECT_EQ(flags.dstReg, c.clamped + k);
            EXPECT_EQ(flags.src0Reg, c.clamped + k);
            EXPECT_EQ(flags.setCc, 1u);
            EXPECT_EQ(clamp.opcode(), kFmov);
            EXPECT_EQ(clamp.saturate, 1u);
            EXPECT_EQ(clamp.predReg, 15u);
            EXPECT_EQ(clamp.dstReg, c.clamped + k);
        }
        const auto emit = readEuWord(code[2 + inserted]);
        EXPECT_EQ(emit.opcode(), kEmitclr);
        EXPECT_EQ(emit.src0Reg, c.clamped == 0 ? kIfwd : c.clamped);
        if (c.clamped == 20) {
            EXPECT_EQ(readEuWord(code[1]).dstReg, 20u) << "the producer writes the clamped register";
            // The group bit goes with the forwarding: the value now travels through R20, and the
            // clamp words stand between the producer and the emit.
            EXPECT_EQ(readEuWord(code[1]).bundle, 0u);
            EXPECT_EQ(target_->resourceCounts[3], 6u);
        }
        scmFreeBranchList(info());
    }
}

// ---- Bit 14: antialiased lines ----

using kqgtest::kPs14;
using kqgtest::kPs30;
// The patch adds five attributes behind the shader's two: four edge distances in attributes 2 to 5
// and the width term in attribute 6, seven in all. Each uses channel 0, so their input locations
// are 8, 12, 16, 20 and 24.
constexpr uint32_t kAaFirstAttribute = 2;  // the shader's own inputs: two attributes

float saturated(double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); }

// The line coverage from the four edge distances e and the width term w: per pass at
// offset o = 0, 0.25, ... the product of the two edge pairs' coverages, averaged.
float aaCoverageReference(const float (&e)[4], float w, uint32_t passes) {
    // The width term has to lie strictly between 0 and 1, since both factors divide by 1 - w and
    // the second by w as well. The lines used below have widths from 0.15 to 0.45.
    const double s = 1.0 / (1.0 - w);
    const double u = 1.0 / (2.0 * w * (1.0 - w));
    double sum = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        // Each pass pulls the distance towards the middle: e = 1 gives d = 1 in the first pass and
        // 1.25 / 1.5, about 0.83, in the second. Averaging the passes smooths the edge.
        const double o = 0.25 * pass;
        double g[4];
        for (uint32_t k = 0; k < 4; ++k) {
            const double d = saturated((e[k] + o) / (2 * o + 1));
            const double h = 0.5 - std::fabs(0.5 - d);
            const double m = std::min(h, double(w));
            const double q = saturated(saturated(h - w) * s + saturated(m * m * u));
            // g is the part of the pixel lost at one edge: 0 for d = 1, 1 for d = 0. The two
            // halves meet at d = 0.5. With w = 0.2, h = 0.5 and m = 0.2, q is 0.3 * 1.25 + 0.04 *
            // 3.125 = 0.5, and 1 - q is the same.
            g[k] = d > 0.5 ? q : 1 - q;
        }
        // The losses of two opposite entries are added and clamped, and the two remaining parts
        // multiplied. Four edges of 1 in the first pass lose nothing and give full coverage, 1.
        sum += (1 - saturated(g[2] + g[3])) * (1 - saturated(g[0] + g[1]));
    }
    return static_cast<float>(sum / passes);
}

// The inputs of one run: the shader's colour in its attribute 0, then the values that the patch
// reads from the attributes it adds.
struct AaLineInputs {
    float colour[4];
    float edges[4];
    float width;
};

// Runs the patched program on the line inputs; the evaluator afterwards.
std::unique_ptr<EuEvaluator> runAaLine(const std::vector<kqgtest::EuCodeWord>& program, const AaLineInputs& in) {
    // The evaluator is returned after its run, so the caller can read both the scratch register
    // with the combined alpha and the emitted colours.
    auto run = std::make_unique<EuEvaluator>(program);
    run->setPredicate(7, true);
    for (uint32_t c = 0; c < 4; ++c) {
        run->setInput(c, fl(in.colour[c]));
        run->setInput(4 * (kAaFirstAttribute + c), fl(in.edges[c]));
    }
    run->setInput(4 * (kAaFirstAttribute + 4), fl(in.width));
    const auto end = run->run();
    EXPECT_EQ(end.end, EuRunEnd::Finished) << end.detail();
    return run;
}

float colourOutput(const EuEvaluator& run, uint32_t channel) {
    const auto found = run.outputs().find({kqgtest::EuOutputKind::Colour, channel});
    // A channel that was not emitted reads as NaN. A comparison with an expected number then
    // fails, and the test without an alpha output can ask for exactly this.
    return found == run.outputs().end() ? NAN : asFloat(found->second);
}

// The alphas 0.6, 1.5, -0.5, -1.5 and 0.8 are picked apart by the three treatments: -1.5 gives 0
// when saturated, -1 when clamped to -1..1 and -1.5 as emitted. Some edges lie above 1, so the
// clamping of the distance is exercised too.
constexpr AaLineInputs kAaLines[] = {
    {{0.1f, 0.2f, 0.3f, 0.6f}, {0.95f, 0.98f, 0.9f, 0.99f}, 0.2f},
    {{0.4f, 0.5f, 0.6f, 1.5f}, {0.7f, 0.9f, 0.8f, 0.75f}, 0.15f},
    {{0.0f, 1.0f, 0.0f, -0.5f}, {0.6f, 1.0f, 0.97f, 0.93f}, 0.35f},
    {{1.0f, 1.0f, 1.0f, -1.5f}, {1.2f, 1.3f, 0.99f, 1.1f}, 0.45f},
    {{0.5f, 0.5f, 0.5f, 0.8f}, {0.2f, 1.1f, 0.7f, 0.35f}, 0.3f},
};

// The colour from attribute 0 into R8, its alpha emitted from R11, then the colour.
std::vector<uint64_t> aaLineProgram() {
    return {Word(kIntpLinear).dst(8).src0(0).repeat(4), Word(kEmitalpha).src0(11).set(12, 15, 1), colourEmit(8),
            programEnd()};
}

TEST_F(PixelPatchTest, AntialiasedLinesScaleTheAlphaByTheLineCoverage) {
    struct Case {
        const char* name;
        uint32_t version;
        uint16_t alphaMode;  // key flags bits 1-2
        uint32_t kind;
        float (*combined)(float a);  // the alpha the coverage multiplies
    };
    // Which limit applies to the alpha before the coverage is multiplied in depends on version,
    // key mode and context kind together. Mode 2 saturates in 2.0 but has no effect in 3.0, and
    // 1.4 saturates with mode 0.
    const Case cases[] = {
        {"1.4: saturated", kPs14, 0, 0, [](float a) { return saturated(a); }},
        {"2.0, mode 2: saturated", kPs20, 2, 0, [](float a) { return saturated(a); }},
        {"2.0, mode 4: clamped to -1..1", kPs20, 4, 0, [](float a) { return std::clamp(a, -1.0f, 1.0f); }},
        {"2.0, other modes: as emitted", kPs20, 6, 0, [](float a) { return a; }},
        {"3.0: as emitted", kPs30, 2, 0, [](float a) { return a; }},
        {"GL: the first pass alone", kPs20, 0, 0x40000, [](float a) { return a; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psKey_.flags = static_cast<uint16_t>(SCM_PS_AA_LINES | c.alphaMode);
        context_.contextKind = c.kind;
        // The patch places its attributes behind this count, 4 * 2 = 8 locations. It has to agree
        // with the attribute numbers that runAaLine() feeds.
        info()->inputMap.locationCountAligned = 4 * kAaFirstAttribute;
        releaseTargetCode();
        setProgram(c.version, aaLineProgram());
        info()->tempRegCount = 16;
        choosePatches(0x1 | 0x4000, 4 + 2152 + 102);
        ASSERT_EQ(recompile(), 0);
        EXPECT_EQ(target_->inputRegCount, kAaFirstAttribute + 5) << "five attributes added";
        EXPECT_EQ(target_->flagWord & 0x10000, 0x10000u);
        const std::vector<uint64_t> code = result();
        const auto alphaEmit = std::find_if(code.begin(), code.end(),
                                            [](uint64_t w) { return readEuWord(w).opcode() == kEmitalpha; });
        ASSERT_NE(alphaEmit, code.end());
        // The combined value is in t + 3 = R19, no longer in the R11 that the shader emitted its
        // alpha from. The colour emit must carry the same value as its fourth channel, which is
        // checked on the output.
        EXPECT_EQ(readEuWord(*alphaEmit).src0Reg, 16u + 3) << "the alpha emit reads the combined coverage";
        // Context kind 0x40000 ends the loop after the first pass, so the reference averages one
        // pass there and five elsewhere.
        const uint32_t passes = c.kind == 0x40000 ? 1 : 5;
        for (const AaLineInputs& line : kAaLines) {
            const auto run = runAaLine(resultProgram(), line);
            const float expected = aaCoverageReference(line.edges, line.width, passes) * c.combined(line.colour[3]);
            EXPECT_NEAR(asFloat(run->reg(19)), expected, 1e-5f) << "edges " << line.edges[0] << " width " << line.width;
            EXPECT_NEAR(colourOutput(*run, 3), expected, 1e-5f) << "the colour's alpha carries it too";
            for (uint32_t k = 0; k < 3; ++k) {
                EXPECT_EQ(colourOutput(*run, k), line.colour[k]);
            }
        }
    }
}

TEST_F(PixelPatchTest, AntialiasedLinesWithoutAnAlphaEmitBeforeTheColourLoseNoCode) {
    psKey_.flags = SCM_PS_AA_LINES;
    info()->inputMap.locationCountAligned = 4 * kAaFirstAttribute;
    struct Case {
        const char* name;
        std::vector<uint64_t> words;
        bool carriesAlpha;
    };
    // The patch usually combines the coverage at an alpha emit in front of the colour. Here that
    // emit comes late or is missing. In the second row the field value 0x31 is mask x, the valid
    // bit 16 and the end bit 17, repeated over three channels, so there is no alpha to scale.
    const Case cases[] = {
        {"the alpha emit after the colour",
         {Word(kIntpLinear).dst(8).src0(0).repeat(4), colourEmit(8), Word(kEmitalpha).src0(11).set(12, 15, 1),
          programEnd()},
         true},
        {"no alpha emit, three colour channels",
         {Word(kIntpLinear).dst(8).src0(0).repeat(4), Word(kEmitclr).src0(8).set(12, 21, 0x31).repeat(3),
          programEnd()},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(patch(c.words, 0x1 | 0x4000), 0);
        const std::vector<uint64_t> code = result();
        // Every old word is kept, in order (the end word is the recompile's own).
        auto at = code.begin();
        // The search goes on from the place of the previous match, so the old words must appear in
        // their old order with new ones in between. The end word is left out of the loop.
        for (size_t i = 0; i + 1 < c.words.size(); ++i) {
            at = std::find(at, code.end(), c.words[i]);
            ASSERT_NE(at, code.end()) << "old word " << i;
        }
        const AaLineInputs& line = kAaLines[0];
        const auto run = runAaLine(resultProgram(), line);
        const float coverage = aaCoverageReference(line.edges, line.width, 5);
        if (c.carriesAlpha) {
            EXPECT_NEAR(colourOutput(*run, 3), coverage * line.colour[3], 1e-5f) << "the colour's own alpha";
        } else {
            EXPECT_TRUE(std::isnan(colourOutput(*run, 3))) << "no alpha emitted";
            EXPECT_EQ(colourOutput(*run, 2), line.colour[2]);
        }
    }
}

TEST_F(PixelPatchTest, BranchesAcrossTheAntialiasedLinePatchLandOnTheMovedWords) {
    psKey_.flags = SCM_PS_AA_LINES;
    // A branch to the alpha emit, one from before it to the colour emit.
    const std::vector<uint64_t> words = {Word(kB).displacement(2), Word(kFmov).dst(11).src0(0),
                                         Word(kEmitalpha).src0(11).set(12, 15, 1), Word(kB).displacement(2),
                                         Word(kFmov).dst(8).src0(0), colourEmit(8), programEnd()};
    releaseTargetCode();
    setProgram(kPs20, words);
    info()->tempRegCount = 16;
    addBranch(0, 2);
    addBranch(3, 5);
    choosePatches(0x1 | 0x4000, 7 + 2152 + 102);
    ASSERT_EQ(recompile(), 0);
    const std::vector<uint64_t> code = result();
    // Branch words change their displacement and cannot be searched for, so each is found through
    // the unchanged word right behind it.
    const auto find = [&](uint64_t word) {
        return static_cast<uint32_t>(std::find(code.begin(), code.end(), word) - code.begin());
    };
    const uint32_t first = find(words[1]) - 1;
    const uint32_t second = find(words[4]) - 1;
    ASSERT_EQ(readEuWord(code[first]).opcode(), kB);
    ASSERT_EQ(readEuWord(code[second]).opcode(), kB);
    // The first lands on the combination in front of the alpha emit (the mode-0 multiply).
    const uint32_t combination = first + 2;
    EXPECT_EQ(first + readEuWord(code[first]).branchDisplacement, combination);
    EXPECT_EQ(readEuWord(code[combination]).opcode(), kFmul);
    EXPECT_EQ(readEuWord(code[combination + 1]).opcode(), kEmitalpha);
    // The second on the coverage move in front of the colour emit.
    const uint32_t move = find(words[5]) - 1;
    EXPECT_EQ(second + readEuWord(code[second]).branchDisplacement, move);
    EXPECT_EQ(readEuWord(code[move]).opcode(), kFmov);
    EXPECT_EQ(readEuWord(code[move]).src0Reg, 19u);
    // The prologue's loop: its compare and its two branches stay inside it.
    EXPECT_EQ(readEuWord(code[7]).opcode(), kIcmpi);
    // Words 7 and 8 are the compare and the exit branch of the line table, which stands at the
    // start of the code. The branch must land before the shader's first own word, inside the
    // prologue; the recompile's branch corrections must not stretch it.
    EXPECT_EQ(readEuWord(code[8]).opcode(), kB);
    EXPECT_LT(8 + readEuWord(code[8]).branchDisplacement, int64_t(first));
    scmFreeBranchList(info());
}

// ---- Bit 12: YUY2 samples ----

// The colour channel of a texel (x and z the chroma, y the luma), by the conversion's rows.
float yuy2Reference(uint32_t channel, const float (&texel)[3]) {
    const double rows[3][4] = {{0, 1.168950, 1.602286, -0.874202},
                               {-0.393298, 1.168950, -0.816156, 0.531668},
                               {2.025142, 1.168950, 0, -1.085630}};
    // For a texel of 0.5 in all channels, red is 0.584475 + 0.801143 - 0.874202, about 0.5114. A
    // texel of zeros gives a negative red and blue, clamped to 0, and green 0.5317.
    const double* row = rows[channel];
    return saturated(row[0] * texel[0] + row[1] * texel[1] + row[2] * texel[2] + row[3]);
}

TEST_F(PixelPatchTest, Yuy2SamplesAreConvertedToColourByTheTableRows) {
    // Bit 1 selects resource slot 1, the first sample. The second sample reads slot 2 and must be
    // left as it is.
    psKey_.yuy2Samplers = 1 << 1;
    constexpr uint32_t kTexel = 16 + 12;  // R(T+12), T the temporary count
    constexpr float kUntouched = 42.0f;
    const float texels[][3] = {{0.5f, 0.5f, 0.5f}, {0.2f, 0.9f, 0.7f}, {0.9f, 0.1f, 0.3f}, {0.0f, 0.0f, 0.0f},
                               {0.45f, 0.6f, 0.55f}};
    for (uint32_t mask : {0xFu, 0x3u, 0x5u, 0x8u}) {
        SCOPED_TRACE("mask " + std::to_string(mask));
        const std::vector<uint64_t> words = {sampleWord(8, 0, 2, 1, 0, mask), sampleWord(12, 0, 2, 2), colourEmit(8),
                                             programEnd()};
        ASSERT_EQ(patch(words, 0x1 | 0x1000), 0);
        std::vector<kqgtest::EuCodeWord> program = resultProgram();
        // Twelve words stand before the sample, as many as the table has entries, and the words
        // after it read the rows from R16 to R27. The sample itself is redirected to R28 with x, y
        // and z forced on, since each colour channel may need all three whatever the old mask was.
        const auto sample = readEuWord(program[12].word);
        EXPECT_EQ(sample.opcode(), kSamp);
        EXPECT_EQ(sample.sampleMask, 0x7u);
        EXPECT_EQ(sample.dstReg, kTexel);
        // Each written colour channel: the multiply-accumulate over the texel and the row,
        // then the saturated add of the row's offset into the old destination.
        uint32_t at = 13;
        for (uint32_t j = 0; j < 3; ++j) {
            if (mask >> j & 1) {
                EXPECT_EQ(program[at++].word, Word::of(0xa022200200008004ull).src0(kTexel).src1(16 + 4 * j));
                EXPECT_EQ(program[at++].word, Word::of(0x002004008000b220ull).dst(8 + j).src1(16 + 4 * j + 3));
            }
        }
        // Two words per written colour channel, then one for alpha if mask bit 3 is set. Mask 0xF
        // gives 13 + 6 + 1, so the second sample is word 20; mask 0x8 gives 13 + 0 + 1 = 14.
        EXPECT_EQ(program[at + (mask & 8 ? 1 : 0)].word, words[1]) << "another slot's sample is left alone";
        // The samples are replaced by no-ops, and the texel is put into R28 to R30 by hand, as if
        // the fetch had written it.
        for (auto& word : program) {
            word.word = readEuWord(word.word).opcode() == kSamp ? 0x00300004002f0000ull : word.word;
        }
        for (const auto& texel : texels) {
            EuEvaluator run(program);
            run.setPredicate(7, true);
            run.setRegister(0, 0);
            for (uint32_t c = 0; c < 4; ++c) {
                // The old destination starts at 42, a value the clamped conversion cannot produce,
                // so a channel outside the mask that gets written shows up at once.
                run.setRegister(8 + c, fl(kUntouched));
                run.setRegister(12 + c, 0);
                run.setRegister(kTexel + c, c < 3 ? fl(texel[c]) : 0);
            }
            const auto end = run.run();
            ASSERT_EQ(end.end, EuRunEnd::Finished) << end.detail();
            for (uint32_t j = 0; j < 3; ++j) {
                const float expected = mask >> j & 1 ? yuy2Reference(j, texel) : kUntouched;
                EXPECT_NEAR(asFloat(run.reg(8 + j)), expected, 1e-5f) << "channel " << j << ", texel " << texel[0];
            }
            // The conversion yields no alpha, so a written alpha is set to 1.
            EXPECT_EQ(asFloat(run.reg(11)), mask & 8 ? 1.0f : kUntouched) << "alpha";
        }
    }
}

// ---- End to end: the corpus pixel shaders ----

struct CorpusState {
    const char* name;
    // Fills a state that has just been zeroed. It is a plain function pointer, so the lambdas in
    // the table cannot capture anything.
    void (*set)(SCM_PS_STATE_EXC& state);
    uint32_t extraMask;  // patches the state cannot select
};

// Every written target enabled, so that no render-target masking is asked for.
void everyTargetEnabled(SCM_PS_STATE_EXC& s) {
    s.targetFlags = SCM_PS_TARGETS;
    s.targetMask = 0xFF;
    s.outputFlags = SCM_PS_OUT_MASK_MODE4;
}

TEST_F(PixelPatchTest, EveryCompiledCorpusPixelShaderRecompilesUnderEachState) {
    // States for single patches and for combinations whose code changes meet, such as alpha test
    // with fog and line coverage. The entry that sets nothing is meaningful: an all-zero state
    // enables no target and so asks for masking. The last entry adds bits 3, 4, 5 and 10 by hand:
    // video tiles, stipple, round points and bitmap.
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
        {"sRGB", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.outputFlags |= SCM_PS_OUT_SRGB;
         }, 0},
        {"render-target masking, no target enabled", [](SCM_PS_STATE_EXC&) {}, 0},
        {"render-target masking of target 0 with alpha test and NaN clamp", [](SCM_PS_STATE_EXC& s) {
             s.targetFlags = 0x2;
             s.targetMask = 0xFF;
             s.alphaFog = SCM_PS_ALPHA_TEST | 4 << 2;
             s.outputFlags = SCM_PS_OUT_NAN_CLAMP;
         }, 0},
        {"colour key of every slot", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.flags = SCM_PS_COLOR_KEY_SLOTS;
             s.outputFlags |= SCM_PS_OUT_COLOR_KEY;
         }, 0},
        {"NaN clamp", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.outputFlags |= SCM_PS_OUT_NAN_CLAMP;
         }, 0},
        {"vertex fog", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.alphaFog = 1 << 5;
         }, 0},
        {"W linear fog with alpha test and sRGB", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.alphaFog = SCM_PS_ALPHA_TEST | 1 << 2 | 7 << 5;
             s.outputFlags |= SCM_PS_OUT_SRGB;
         }, 0},
        {"alpha test", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.alphaFog = SCM_PS_ALPHA_TEST | 1 << 2;
         }, 0},
        {"YUY2 samples with colour key and cube divide", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.yuy2Samplers = s.cubeSamplers = 0xFFFF;
             s.flags = SCM_PS_COLOR_KEY_SLOTS;
             s.outputFlags |= SCM_PS_OUT_COLOR_KEY;
         }, 0},
        {"antialiased lines", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.flags = SCM_PS_AA_LINES | 2;
         }, 0},
        {"antialiased lines with alpha test, fog, masking and NaN clamp", [](SCM_PS_STATE_EXC& s) {
             s.targetFlags = 0x2;
             s.targetMask = 0xFF;
             s.flags = SCM_PS_AA_LINES;
             s.alphaFog = SCM_PS_ALPHA_TEST | 4 << 2 | 2 << 5;
             s.outputFlags = SCM_PS_OUT_NAN_CLAMP;
         }, 0},
        {"every built patch but the broadcast", [](SCM_PS_STATE_EXC& s) {
             everyTargetEnabled(s);
             s.cubeSamplers = s.fetch4MaskA = s.fetch4MaskB = 0xFFFF;
             s.alphaFog = SCM_PS_ALPHA_TEST | 6 << 2;
             s.outputFlags |= SCM_PS_OUT_SRGB | SCM_PS_OUT_NAN_CLAMP | SCM_PS_OUT_COLOR_KEY;
             s.flags = SCM_PS_COLOR_KEY_SLOTS;
         }, 0x8 | 0x10 | 0x20 | 0x400},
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
        // A shader that the compiler does not take is skipped and not counted as a failure. Its
        // partial results are released, and the pointer to the context is set again so that the
        // shared record can serve the next shader.
        if (kqgshader::compileShader(&context_, tokens, info(), &compiled) != SCM_STATUS_SUCCESS) {
            kqgshader::releaseShader(&context_, info(), &compiled);
            info()->compilerInfo = &context_;
            continue;
        }
        arg_.stages[SCM_RECOMPILE_PS].info = info();
        for (const CorpusState& state : states) {
            SCOPED_TRACE(state.name);
            releaseTargetCode();
            // Each state starts from zero, so nothing of the previous table entry is left in it.
            psState_ = SCM_PS_STATE_EXC{};
            state.set(psState_);
            info()->instance = &compiled;
            const SCM_NEED_RECOMPILE_EXC need = scmNeedRecompile_exc(&arg_, info());
            ASSERT_EQ(need.needed, 1u);
            // The extra bits are added after the need query, which is the step that chooses the
            // patches from the state, and before the recompile that applies them.
            scmGetPatchInfo_exc(info())->patchMask |= state.extraMask;
            ASSERT_EQ(recompile(), SCM_STATUS_SUCCESS);
            anyRecompiled = true;
            const std::vector<uint64_t> code = result();
            ASSERT_FALSE(code.empty());
            // The estimate made by the query has to be an upper bound for the finished code, for
            // every shader and every combination of patches tried here.
            EXPECT_LE(code.size(), scmGetPatchInfo_exc(info())->sizeEstimate);
            EXPECT_EQ(code.back(), 0x03fef00800000000ull) << "the end word last";
            // Opcode 0x915 is the broadcast word that the Fetch4 patch adds; it is passed on as a
            // special case for the read-back. The next check makes sure that all the inserted and
            // moved words left no branch pointing outside the code.
            kqgtest::expectEuCodeReadsBack(info(), code, {0x915});
            kqgtest::expectBranchesInside(code);
        }
        // The recompiled code is given back before the compiled shader it was made from, and the
        // context pointer is restored for the next round.
        releaseTargetCode();
        kqgshader::releaseShader(&context_, info(), &compiled);
        info()->compilerInfo = &context_;
    }
    // Guards against an empty pass: with no corpus shader found, or none that compiles, the loop
    // above would check nothing and still succeed.
    EXPECT_TRUE(anyRecompiled);
}

}  // namespace

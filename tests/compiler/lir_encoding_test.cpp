/*
 * Builds small programs of intermediate instructions, runs the encoder over them and compares the
 * 64-bit words, addresses and side records it leaves behind. A test fills in operands, closes the
 * program with finish(), calls encode(), and then reads the results from the same instruction
 * objects and from info(). The golden rows pair a builder with a checker for one encoding form and
 * share a single loop. The later tests cover what depends on several instructions together: branch
 * distances, deleted or inserted instructions, shared addresses and lists of output writes. Shader
 * version and target must be set before encode(), because both change the result.
 */
#include "compiler/driver/lir_encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_printer.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/eu_line_parser.h"
#include "compiler/support/eu_word_reader.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/token_builder.h"

namespace {

using kqgtest::EuWord;
using kqgtest::euBits;
using kqgtest::IrProgram;
using kqgtest::readEuWord;

using kqgtest::kPs30;
using kqgtest::kVs30;
// The encoder turns this number into hardware predicate 12, which the checks read back as predReg.
// No register allocation runs in these tests, so a predicate needs a number that encodes directly.
constexpr uint32_t kHardwarePredicate12 = SCM_PRED_FIXED_FIRST;

// Operands the mapping resolves without data flow: system values keep their number in the
// general file; kind 9 is the absent operand.
void reg(MIR_SRC_REG& src, uint32_t number, uint32_t modifier = 0) {
    src.regKind = SCM_KIND_SYSTEM_VALUE;
    src.regNo = number;
    src.modifier = modifier;
}
// The whole 32-bit word goes into regNo, the field that holds the register number for other kinds.
// How many of its bits reach the instruction depends on the encoding form, as the immediate rows
// below show.
void setImmediate(MIR_SRC_REG& src, uint32_t word) {
    src.regKind = SCM_KIND_IMMEDIATE;
    src.regNo = word;
}
// Leaves the modifier and shift alone, so a test that wants saturation or scaling sets them on
// p->dst itself.
void dst(MIR_INST_EXC* p, uint32_t number) {
    p->dst.regKind = SCM_KIND_SYSTEM_VALUE;
    p->dst.regNo = number;
}

// An instruction whose operands are all absent until a test sets them.
MIR_INST_EXC* plain(IrProgram& ir, uint32_t opcodeWord) {
    MIR_INST_EXC* p = ir.mir(opcodeWord);
    p->dst.regKind = SCM_KIND_NULL;
    for (MIR_SRC_REG& src : p->src) {
        src.regKind = SCM_KIND_NULL;
    }
    return p;
}

// Each test starts from a fresh pixel shader program. Tests that loop over several cases call
// restartProgram() and set the version again, so that masks, counters and lists from one case
// don't leak into the next.
class LirEncodingTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram(8, 64);
        info()->shaderVersion = kPs30;
    }

    // Returns the encoder's status instead of asserting on it, because the out-of-memory test
    // needs a failing run.
    int encode() { return scmCodeGenLirFromMir_exc(&context_, info()); }

    // The pointers lead into info()->branchList itself and are not copies, so read them before
    // another encode() can grow or refill the list.
    std::vector<const BRANCH_ENTRY_EXC*> branches() {
        std::vector<const BRANCH_ENTRY_EXC*> list;
        for (uint32_t i = 0; i < info()->branchCount; ++i) {
            list.push_back(static_cast<const BRANCH_ENTRY_EXC*>(info()->branchList) + i);
        }
        return list;
    }
};

// ---- golden words, one row per instruction class -------------------------------------------

struct GoldenRow {
    const char* name;
    // Returns the instruction whose word is checked. It may emit more instructions after that one,
    // as the row with the paired copy does.
    std::function<MIR_INST_EXC*(IrProgram&)> build;
    // Gets the decoded word, the raw word and the program's info. The raw word is there for fields
    // whose bits mean different things in different forms, which a row picks out with euBits.
    std::function<void(const EuWord&, uint64_t, SCM_SHADER_INFO_EXC*)> check;
};

// The table is built once, on the first call, and returned by reference. The builders hold no
// state of their own, so the rows don't depend on their order.
const std::vector<GoldenRow>& goldenRows() {
    static const std::vector<GoldenRow> rows = {
        {"ALU with modifiers, saturate, scale and predicate",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_FADD);
             dst(p, 5);
             p->dst.modifier = 1;
             p->dst.shift = 2;
             reg(p->src[0], 1, 1);
             reg(p->src[1], 2, 2);
             // Entry 3 of pred is the one that guards the instruction: its number comes back as
             // predReg 12 and its flags as predNegate 1.
             p->pred[3] = {kHardwarePredicate12, 1, 1};
             return p;
         },
         [](const EuWord& f, uint64_t, SCM_SHADER_INFO_EXC*) {
             EXPECT_EQ(f.opcode(), 0x800u);
             EXPECT_EQ(f.dstReg, 5u);
             EXPECT_EQ(f.dstFile, 0u);
             EXPECT_EQ(f.saturate, 1u);
             EXPECT_EQ(f.dstScale, 2u);
             EXPECT_EQ(f.src0Reg, 1u);
             EXPECT_EQ(f.src0Mod, 1u);
             EXPECT_EQ(f.src1Reg, 2u);
             EXPECT_EQ(f.src1Mod, 2u);
             EXPECT_EQ(f.predReg, 12u);
             EXPECT_EQ(f.predNegate, 1u);
         }},
        {"FMAD: source 2 over the sub-opcode byte, class 0",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_FMAD);
             dst(p, 8);
             reg(p->src[0], 1);
             reg(p->src[1], 2);
             // The register number is 0x33 so that a source written over the sub-opcode byte can
             // be told apart from the sub-opcode itself.
             reg(p->src[2], 0x33, 3);
             return p;
         },
         [](const EuWord& f, uint64_t w, SCM_SHADER_INFO_EXC*) {
             EXPECT_EQ(f.opcodeClass, 0u);
             EXPECT_EQ(euBits(w, 32, 39), 0x33u);
             EXPECT_EQ(euBits(w, 26, 27), 0u);
             EXPECT_EQ(euBits(w, 28, 29), 3u);
             // Bits 32-39 now hold source 2, so the opcode read back contains 0x33 and isn't
             // EU_FMAD. The table lookup must still lead to the same row for both, or the printer
             // could not recognise the instruction.
             EXPECT_EQ(scmGetEUOpcodeRow_exc(f.opcode()), scmGetEUOpcodeRow_exc(EU_FMAD & 0x1FFF));
         }},
        {"compare mode and condition codes",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_ICMP);
             dst(p, 4);
             reg(p->src[0], 1);
             reg(p->src[1], 2);
             p->condCode = 4;
             scmSetMirFlag(p, SCM_MIRF_SIGNED, true);
             return p;
         },
         [](const EuWord& f, uint64_t, SCM_SHADER_INFO_EXC*) {
             EXPECT_EQ(f.opcode(), 0x88au);
             // The condition code goes into the compare field unchanged, and the signed flag gets
             // a bit of its own.
             EXPECT_EQ(f.compare, 4u);
             EXPECT_EQ(f.signedOp, 1u);
         }},
        {"16-bit immediate beside a six-bit shift",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_IADDI);
             dst(p, 4);
             reg(p->src[0], 1);
             // The upper half, 0xABCD, is set so that the check can show it doesn't spill into
             // neighbouring fields.
             setImmediate(p->src[1], 0xABCD1234);
             p->immShift = 5;
             return p;
         },
         [](const EuWord& f, uint64_t w, SCM_SHADER_INFO_EXC*) {
             EXPECT_EQ(f.opcode(), 0xc84u);
             // With a shift beside it the immediate's low ten bits sit in bits 12-21: 0x1234 &
             // 0x3FF is 0x234. The shift of 5 follows directly in bits 22-27.
             EXPECT_EQ(euBits(w, 12, 21), 0x234u);
             EXPECT_EQ(euBits(w, 22, 27), 5u);
             EXPECT_EQ(f.src0Reg, 1u);
         }},
        {"16-bit immediate alone",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_MOVLN);
             dst(p, 4);
             reg(p->src[0], 1);
             setImmediate(p->src[1], 0x1234);
             return p;
         },
         [](const EuWord& f, uint64_t, SCM_SHADER_INFO_EXC*) { EXPECT_EQ(f.imm16, 0x1234u); }},
        {"32-bit immediate",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_MOVIMM);
             dst(p, 3);
             setImmediate(p->src[0], 0xDEADBEEF);
             return p;
         },
         [](const EuWord& f, uint64_t, SCM_SHADER_INFO_EXC*) {
             // The immediate fills a field of its own with all 32 bits, so nothing of 0xDEADBEEF
             // is lost, and the destination and opcode lie outside it.
             EXPECT_EQ(f.imm32, 0xDEADBEEFu);
             EXPECT_EQ(f.dstReg, 3u);
             EXPECT_EQ(f.opcode(), 0x1f00u);
         }},
        {"20-bit field with the ILD element count and end flag",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_ILD);
             dst(p, 6);
             reg(p->src[0], 0x1F);
             setImmediate(p->src[1], 0x00345);
             scmSetMirFlagField(p, SCM_MIRF_VLOAD_EXTRA, 2, 2);
             scmSetMirFlag(p, SCM_MIRF_VLOAD_END, true);
             return p;
         },
         [](const EuWord&, uint64_t w, SCM_SHADER_INFO_EXC*) {
             // The low byte of 0x345 lands in bits 12-19 as 0x45. Bits 20-21 hold the 2 from
             // SCM_MIRF_VLOAD_EXTRA and not the 3 that the word's own next two bits would give.
             EXPECT_EQ(euBits(w, 12, 19), 0x45u);
             EXPECT_EQ(euBits(w, 20, 21), 2u);
             EXPECT_EQ(euBits(w, 24, 24), 1u);
             EXPECT_EQ(euBits(w, 25, 25), 1u);
             EXPECT_EQ(euBits(w, 8, 11), 0u);
             EXPECT_EQ(euBits(w, 0, 7), 0x1Fu);
         }},
        {"CLD_ICO: source 2's word split over bits 23-31 and 20-21",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_CLD_ICO);
             dst(p, 6);
             reg(p->src[0], 2);
             reg(p->src[1], 0x7);
             setImmediate(p->src[2], 0x5A5);
             return p;
         },
         [](const EuWord&, uint64_t w, SCM_SHADER_INFO_EXC*) {
             // The low nine bits, 0x5A5 & 0x1FF = 0x1A5, go to bits 23-31, and the rest, 0x5A5 >>
             // 9 = 2, goes to bits 20-21. Bits 12-19 between the two stay free for source 1's
             // register.
             EXPECT_EQ(euBits(w, 23, 31), 0x1A5u);
             EXPECT_EQ(euBits(w, 20, 21), 2u);
             EXPECT_EQ(euBits(w, 12, 19), 0x07u);
         }},
        {"EMIT_IO: no destination, the word and source 2's register",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_EMIT_IO);
             reg(p->src[0], 3);
             setImmediate(p->src[1], 0x2AB);
             reg(p->src[2], 9);
             return p;
         },
         [](const EuWord& f, uint64_t w, SCM_SHADER_INFO_EXC*) {
             // An absent destination isn't encoded as zero, which would name register 0. It reads
             // back as register 0xF0 in file 2, and the SAMP_EX test below expects the same
             // register number.
             EXPECT_EQ(f.dstReg, 0xF0u);
             EXPECT_EQ(f.dstFile, 2u);
             EXPECT_EQ(euBits(w, 22, 31), 0x2ABu);
             EXPECT_EQ(euBits(w, 12, 19), 9u);
         }},
        {"sample with static slots",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_SAMP);
             dst(p, 8);
             reg(p->src[0], 4);
             scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 1);
             // The packed word holds the channel mask in bits 0-3, the resource slot from bit 4,
             // the sampler slot from bit 12 and the repeat count from bit 24. The checks below
             // read back 0xB, 3, 2 and 2.
             p->sampleResource = 0xB | 3u << 4 | 2u << 12 | 2u << 24;
             return p;
         },
         [](const EuWord& f, uint64_t, SCM_SHADER_INFO_EXC* pInfo) {
             EXPECT_EQ(f.sampleMask, 0xBu);
             EXPECT_EQ(f.sampleResource, 3u);
             EXPECT_EQ(f.sampleSampler, 2u);
             EXPECT_EQ(f.dynamicResource, 0u);
             EXPECT_EQ(f.repeat, 2u);
             // Encoding also records which slots the shader uses: resource slot 3 sets bit 3 of
             // word 0 in both masks.
             EXPECT_EQ(pInfo->usedTSharpMask[0], 1u << 3);
             EXPECT_EQ(pInfo->usedResourceMask2[0], 1u << 3);
         }},
        {"sample with a dynamic resource slot from its paired copy",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_SAMP);
             dst(p, 8);
             reg(p->src[0], 4);
             scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 1);
             scmSetMirFlag(p, SCM_MIRF_SAMPLE_MERGED, true);
             scmSetMirFlag(p, SCM_MIRF_PAIR, true);
             scmSetMirFlag(p, SCM_MIRF_BUNDLE, true);
             // The resource slot is left at 0 here, because the register that holds it comes from
             // the copy that follows. The sampler slot, 2, stays static.
             p->sampleResource = 0xF | 2u << 12;
             // The pair and bundle flags tie the sample to the next instruction, so this copy has
             // to be emitted directly after it.
             MIR_INST_EXC* pCopy = plain(ir, EU_MOV);
             reg(pCopy->src[0], 0x27);
             return p;
         },
         [](const EuWord& f, uint64_t, SCM_SHADER_INFO_EXC* pInfo) {
             // The copy's source register, 0x27, takes the place of the slot number, and
             // dynamicResource tells the two meanings apart.
             EXPECT_EQ(f.sampleResource, 0x27u);
             EXPECT_EQ(f.dynamicResource, 1u);
             EXPECT_EQ(f.dynamicSampler, 0u);
             EXPECT_EQ(f.sampleSampler, 2u);
             // Once the copy is folded in there is no partner left in the code, so the pair and
             // bundle bits must be clear in the word.
             EXPECT_EQ(f.pair, 0u);
             EXPECT_EQ(f.bundle, 0u);
             // A slot held in a register points to no single bit, so the used-slot mask is filled;
             // its word 3 is checked here as all ones.
             EXPECT_EQ(pInfo->usedTSharpMask[3], 0xFFFFFFFFu);
             EXPECT_EQ(pInfo->euInstCount, 1u) << "the copy is folded into the sample";
         }},
        {"gather: two gather bits and the sample word's repeat count",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_SAMP_GTH4_C);
             dst(p, 8);
             reg(p->src[0], 4);
             scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 1);
             p->sampleResource = 0xF | 1u << 4 | 3u << 22 | 3u << 24;
             return p;
         },
         [](const EuWord& f, uint64_t w, SCM_SHADER_INFO_EXC*) {
             // Bits 22-23 of the packed sample word move to bits 34-35, and the 3 at bit 24
             // becomes the repeat count, although repeatNo isn't set.
             EXPECT_EQ(euBits(w, 34, 35), 3u);
             EXPECT_EQ(f.repeat, 3u);
         }},
        {"SAMP_EX: the texel offsets",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_SAMP_EX);
             // Each field moves up by 12 bits on its way into the word: bit 10 becomes 22, 14
             // becomes 26, 18 becomes 30 and 22 becomes 34. The third one, 0xF, crosses the
             // boundary between the two 32-bit halves, which is why it has all its bits set.
             p->sampleOffsets = 0x9u << 10 | 0x6u << 14 | 0xFu << 18 | 1u << 22;
             p->repeatNo = 1;
             return p;
         },
         [](const EuWord& f, uint64_t w, SCM_SHADER_INFO_EXC*) {
             EXPECT_EQ(euBits(w, 22, 25), 0x9u);
             EXPECT_EQ(euBits(w, 26, 29), 0x6u);
             EXPECT_EQ(euBits(w, 30, 33), 0xFu);
             EXPECT_EQ(euBits(w, 34, 34), 1u);
             EXPECT_EQ(f.repeat, 1u);
         }},
        {"reduction operation",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_GM_REDU);
             reg(p->src[0], 1);
             reg(p->src[1], 2);
             scmSetMirFlagField(p, SCM_MIRF_REDUCTION, 4, 5);
             p->repeatNo = 3;
             return p;
         },
         [](const EuWord& f, uint64_t w, SCM_SHADER_INFO_EXC* pInfo) {
             EXPECT_EQ(euBits(w, 32, 35), 5u);
             EXPECT_EQ(f.opcodeClass, 0x18u);
             // The builder asks for a repeat of 3, but this form must encode 0.
             EXPECT_EQ(f.repeat, 0u);
             // Encoding the instruction also marks the whole shader as one that accesses memory.
             EXPECT_EQ(pInfo->memoryAccess, 1u);
         }},
        {"memory load: write mask, memory field and the UAV's coordinates",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_LDT_IND);
             dst(p, 8);
             reg(p->src[0], 4);
             scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 1);
             scmSetMirFlagField(p, SCM_MIRF_UAV_SLOT, 4, 2);
             scmSetMirFlagField(p, SCM_MIRF_MEMORY_MASK, 4, 0xA);
             return p;
         },
         [](const EuWord& f, uint64_t w, SCM_SHADER_INFO_EXC*) {
             EXPECT_EQ(euBits(w, 26, 28), 2u) << "the memory field shares the UAV slot's bits";
             EXPECT_EQ(euBits(w, 22, 25), 0xAu);
             // The repeat count comes from the declaration of UAV 2 and not from the instruction.
             // The loop that runs the rows gives it dimension 5, which has three coordinates, and
             // the field holds that count minus one.
             EXPECT_EQ(f.repeat, 2u) << "a dimension with three coordinates";
         }},
        {"interpolation: Z flag and start channel",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_INTP_PROG_LINEAR);
             dst(p, 8);
             reg(p->src[0], 4);
             reg(p->src[1], 5);
             scmSetMirFlag(p, SCM_MIRF_INTERP_Z, true);
             scmSetMirFlagField(p, SCM_MIRF_INTERP_START, 2, 2);
             return p;
         },
         [](const EuWord&, uint64_t w, SCM_SHADER_INFO_EXC*) {
             EXPECT_EQ(euBits(w, 28, 28), 1u);
             // Source 0 is a plain register here, so the start channel 2 is encoded as it stands.
             // For an input slot the location's channel is added, which
             // InterpolationReadsFromItsLocationsChannel covers.
             EXPECT_EQ(euBits(w, 22, 23), 2u);
         }},
        {"ROUND_PI: ROUND with mode 2 in source 1's word",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_ROUND_PI);
             dst(p, 8);
             reg(p->src[0], 4);
             return p;
         },
         [](const EuWord& f, uint64_t, SCM_SHADER_INFO_EXC*) {
             EXPECT_EQ(f.opcode(), 0xc01u);
             // The builder leaves source 1 absent, so the encoder supplies this word itself. The
             // mode sits in the top two bits: 2 << 14 is 0x8000, and together with 0x2F0 the field
             // reads 0x82F0.
             EXPECT_EQ(f.imm16, 2u << 14 | 0x2F0u);
         }},
        {"IMUL32: the second destination register",
         [](IrProgram& ir) {
             MIR_INST_EXC* p = plain(ir, EU_IMUL32);
             dst(p, 0x10);
             reg(p->src[0], 1);
             reg(p->src[1], 2);
             p->repeatNo = 1;
             return p;
         },
         [](const EuWord& f, uint64_t w, SCM_SHADER_INFO_EXC*) {
             // The second destination is the register after the first, 0x10 + 1 = 0x11, and it
             // takes the byte that holds the sub-opcode in other forms. That leaves the class, 4,
             // to identify the instruction.
             EXPECT_EQ(euBits(w, 32, 39), 0x11u);
             EXPECT_EQ(f.opcodeClass, 4u);
             EXPECT_EQ(f.repeat, 0u) << "without the second-result flag";
         }},
    };
    return rows;
}

// Each row is checked three ways: by its own field checks, by finding its opcode in the table, and
// by printing the word and comparing the text with it. A new row gets the last two for free.
TEST_F(LirEncodingTest, GoldenWordsPerInstructionClass) {
    for (const GoldenRow& row : goldenRows()) {
        SCOPED_TRACE(row.name);
        // Slot masks, the memory flag and the instruction count live in info(), so without a
        // restart a row could pass on what an earlier one left there.
        restartProgram(8, 64);
        info()->shaderVersion = kPs30;
        info()->uDecls[2].dimension = 5;  // three coordinates
        IrProgram ir(info(), 1);
        MIR_INST_EXC* p = row.build(ir);
        ir.finish();
        ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);
        // The instruction under test is the first in its program, so its address is 0 even when
        // the builder adds another one behind it.
        EXPECT_EQ(p->euAddress, 0u);
        row.check(readEuWord(p->euWord), p->euWord, info());
        // The sentinel row stands for an opcode that isn't in the table; reaching it would mean
        // that the word can't be recognised again.
        EXPECT_NE(scmGetEUOpcodeRow_exc(readEuWord(p->euWord).opcode()), EU_OPCODE_SENTINEL_ROW);
        char text[SCM_EU_TEXT_MAX];
        scmPrintEUinst_exc(nullptr, p->euWord, text, sizeof text, p->euAddress, info()->shaderVersion);
        EXPECT_TRUE(kqgtest::euLineMatchesWord(text, p->euWord));
    }
}

// An interpolated input is read from the register of its location and, within it, from
// the location's channel plus the instruction's own start channel: the front face takes
// the fourth location of a group of its own.
TEST_F(LirEncodingTest, InterpolationReadsFromItsLocationsChannel) {
    // location counts channels, four to a register. Location 4 * 2 + 3 = 11 gives register 11 / 4
    // = 2 and channel 11 % 4 = 3; location 4 with start 2 gives register 1 and channel 0 + 2 = 2.
    struct Case {
        uint32_t location, start, reg, channel;
    };
    const Case cases[] = {
        {4 * 2 + 3, 0, 2, 3},  // the front face alone in a group's w
        {4 * 1, 2, 1, 2},      // an ordinary input's z
        {0, 0, 0, 0},
    };
    IrProgram ir(info(), 1);
    std::vector<MIR_INST_EXC*> reads;
    for (uint32_t slot = 0; slot < std::size(cases); ++slot) {
        info()->inputMap.entries[slot][0].location = cases[slot].location;
        MIR_INST_EXC* p = plain(ir, EU_INTP_CONST);
        dst(p, 8);
        // The operand names an input slot and not a register, so the encoder has to go through
        // inputMap to find both register and channel.
        p->src[0].regKind = SCM_KIND_IO_SLOT;
        p->src[0].regNo = slot;
        scmSetMirFlagField(p, SCM_MIRF_INTERP_START, 2, cases[slot].start);
        reads.push_back(p);
    }
    ir.finish();
    ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);
    for (uint32_t slot = 0; slot < std::size(cases); ++slot) {
        const uint64_t w = reads[slot]->euWord;
        EXPECT_EQ(readEuWord(w).src0Reg, cases[slot].reg) << "slot " << slot;
        EXPECT_EQ(euBits(w, 22, 23), cases[slot].channel) << "slot " << slot;
    }
}

// ---- branches ------------------------------------------------------------------------------

TEST_F(LirEncodingTest, BranchesGetDisplacementsAndRecords) {
    // The eight instructions get addresses 0 to 7: pTop 0, pForward 1, two moves 2 and 3, pTarget
    // 4, pBack 5, pJump 6 and pEnd 7. The expected displacements below are target minus own
    // address.
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pTop = plain(ir, EU_MOV);
    MIR_INST_EXC* pForward = plain(ir, EU_B);
    pForward->delaySlots = 2;
    pForward->branchFields = 5;
    plain(ir, EU_MOV);
    plain(ir, EU_MOV);
    ir.newBlock();
    MIR_INST_EXC* pTarget = plain(ir, EU_MOV);
    MIR_INST_EXC* pBack = plain(ir, EU_B);
    ir.newBlock();
    MIR_INST_EXC* pJump = plain(ir, EU_JUMP);
    ir.newBlock();
    MIR_INST_EXC* pEnd = plain(ir, EU_JUMP);
    // The jumps carry their displacement in the 32-bit immediate, so source 0 must be an immediate
    // for the encoder to fill.
    setImmediate(pJump->src[0], 0);
    setImmediate(pEnd->src[0], 0);
    ir.branch(pForward, pTarget);
    ir.branch(pBack, pTop);
    ir.branch(pJump, pTarget);
    ir.finish();
    // The back branch names its target by instruction only.
    pBack->targetBlock = SCM_NONE;
    ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);

    const EuWord forward = readEuWord(pForward->euWord);
    // 4 - 1 = 3 for the forward branch; below, 0 - 5 = -5 for the back branch and 4 - 6 = -2 for
    // the jump.
    EXPECT_EQ(forward.branchDisplacement, 3);
    EXPECT_EQ(forward.delaySlots, 2u);
    EXPECT_EQ(forward.branchField, 5u);
    EXPECT_EQ(forward.dstFile, 0u);
    EXPECT_EQ(readEuWord(pBack->euWord).branchDisplacement, -5);
    EXPECT_EQ(static_cast<int32_t>(readEuWord(pJump->euWord).imm32), -2);
    // The end: displacement 0, its address the program end.
    EXPECT_EQ(readEuWord(pEnd->euWord).imm32, 0u);
    EXPECT_EQ(info()->mainEndAddress, pEnd->euAddress);
    EXPECT_EQ(info()->euInstCount, 8u);

    const auto list = branches();
    // Four instructions could branch, but pEnd has no target and gets no record. The records
    // follow code order: pForward, pBack, pJump.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->address, 1u);
    EXPECT_EQ(list[0]->target, 4u);
    EXPECT_EQ(list[0]->encodedAddress, 1u);
    // The window ends at the last delay slot: address 1 plus 2 slots is 3.
    EXPECT_EQ(list[0]->windowEnd, 3u);
    EXPECT_EQ(list[0]->longForm, 0u);
    // longForm marks the record of a jump, whose displacement fills 32 bits, as opposed to the
    // shorter field of EU_B.
    EXPECT_EQ(list[2]->longForm, 1u);
    EXPECT_EQ(list[2]->target, 4u);
}

// The same unpredicated jump is encoded for both versions: the vertex shader gets predicate 7 and
// the pixel shader gets 0, neither of them negated.
TEST_F(LirEncodingTest, JumpWithoutPredicateTakesP7OutsidePixelShaders) {
    for (const uint32_t version : {kVs30, kPs30}) {
        restartProgram(8, 64);
        info()->shaderVersion = version;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pJump = plain(ir, EU_JUMP);
        setImmediate(pJump->src[0], 0);
        ir.finish();
        ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);
        const EuWord f = readEuWord(pJump->euWord);
        EXPECT_EQ(f.predReg, version == kVs30 ? 7u : 0u) << std::hex << version;
        EXPECT_EQ(f.predNegate, 0u);
    }
}

TEST_F(LirEncodingTest, BranchListGrowsAndItsFailureStopsTheEncoder) {
    // Enough branches to make the list grow more than once, so that the failure below can hit a
    // later growth and not just the first allocation.
    constexpr uint32_t kBranches = 25;
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pTarget = plain(ir, EU_MOV);
    for (uint32_t i = 0; i < kBranches; ++i) {
        ir.branch(plain(ir, EU_B), pTarget);
    }
    ir.finish();
    ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->branchCount, kBranches);
    EXPECT_GE(info()->branchCapacity, kBranches + 1);
    // The target sits at address 0 and the branches at 1 to 25, so the last address equals the
    // number of branches.
    EXPECT_EQ(branches().back()->address, kBranches);

    // The second growth of the list fails: the first allocation and one growth succeed.
    allocator_.failAt(3);
    EXPECT_EQ(encode(), SCM_STATUS_OUT_OF_MEMORY);
    // Even after the failed growth the count must stay within the storage that was really
    // allocated, or a reader of the list would run past its end.
    EXPECT_LE(info()->branchCount, info()->branchCapacity);
}

// ---- the pre-pass and addresses -----------------------------------------------------------

TEST_F(LirEncodingTest, PrePassDeletesNopsAndEmptyComparesAndRemovesEmptiedBlocks) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pFirst = plain(ir, EU_MOV);
    plain(ir, EU_NOP);
    ir.newBlock();
    plain(ir, EU_NOP);
    MIR_INST_EXC* pIb = plain(ir, EU_IB);
    pIb->condCode = 0;
    ir.newBlock();
    MIR_INST_EXC* pKeptIb = plain(ir, EU_IB);
    pKeptIb->condCode = 3;
    MIR_INST_EXC* pLast = plain(ir, EU_MOV);
    ir.finish();
    ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(ir.block(0, SCM_BLOCK_FIRST_REAL).removed, 0);
    EXPECT_EQ(ir.block(0, SCM_BLOCK_FIRST_REAL + 1).removed, 1);
    EXPECT_EQ(ir.block(0, SCM_BLOCK_FIRST_REAL + 1).firstMir, nullptr);
    std::vector<uint32_t> opcodes;
    for (const MIR_INST_EXC* p = ir.routine(0).firstMir; p != nullptr; p = p->nextInst) {
        opcodes.push_back(p->opcodeWord);
        // Addresses are given out after the deletions, so the surviving instructions are numbered
        // 0, 1, 2 without gaps.
        EXPECT_EQ(p->euAddress, opcodes.size() - 1);
    }
    EXPECT_EQ(opcodes, (std::vector<uint32_t>{EU_MOV, EU_IB, EU_MOV}));
    EXPECT_EQ(pFirst->euAddress, 0u);
    EXPECT_EQ(pLast->euAddress, 2u);
    EXPECT_EQ(info()->euInstCount, 3u);
}

// On target 17 the four loads are real code with addresses 0 to 3. On target 0 they don't advance
// the address, so the move after them gets the same address as the first load and the program
// counts one instruction.
TEST_F(LirEncodingTest, VertexShaderInputLoadsShareAnAddressOffTheirOwnTarget) {
    for (const uint32_t target : {0u, 17u}) {
        SCOPED_TRACE(target);
        restartProgram(8, 64);
        info()->shaderVersion = kVs30;
        context_.targetId = target;
        context_.drControl = 1;
        IrProgram ir(info(), 1);
        std::vector<MIR_INST_EXC*> loads;
        for (int i = 0; i < 4; ++i) {
            loads.push_back(plain(ir, EU_ILD));
        }
        MIR_INST_EXC* pMov = plain(ir, EU_MOV);
        ir.finish();
        ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);
        if (target != 17) {
            EXPECT_EQ(pMov->euAddress, loads[0]->euAddress);
            EXPECT_EQ(info()->euInstCount, 1u);
            // Without a prefetch run both of its bits, 26 and 27, stay clear.
            EXPECT_EQ(euBits(loads[0]->euWord, 26, 27), 0u);
        } else {
            EXPECT_EQ(pMov->euAddress, 4u);
            for (size_t i = 0; i < loads.size(); ++i) {
                EXPECT_EQ(loads[i]->euAddress, i);
                EXPECT_EQ(euBits(loads[i]->euWord, 26, 26), 1u) << "prefetch";
                // Only the last of the four loads closes the run, so bit 27 is expected at i == 3
                // alone.
                EXPECT_EQ(euBits(loads[i]->euWord, 27, 27), i == 3 ? 1u : 0u) << "end of the prefetch run";
            }
            EXPECT_EQ(info()->prefetchUsed, 1u);
        }
    }
}

// Only the plain fetch goes without an address: a system value's load and an indexed fetch
// run where they stand, so that every word the hand-over keeps has the address of its
// place in the code.
TEST_F(LirEncodingTest, VertexShaderLoadsOtherThanPlainFetchesTakeTheirAddress) {
    info()->shaderVersion = kVs30;
    context_.targetId = 0;
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pSystemValue = plain(ir, EU_ILD_SGV);
    MIR_INST_EXC* pFetch = plain(ir, EU_ILD);
    MIR_INST_EXC* pIndexed = plain(ir, EU_ILD_IO);
    MIR_INST_EXC* pMov = plain(ir, EU_MOV);
    ir.finish();
    ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pSystemValue->euAddress, 0u);
    // The fetch gets address 1 but doesn't use it up, so the indexed fetch behind it gets 1 as
    // well. That leaves three counted instructions out of four.
    EXPECT_EQ(pFetch->euAddress, 1u);
    EXPECT_EQ(pIndexed->euAddress, 1u);
    EXPECT_EQ(pMov->euAddress, 2u);
    EXPECT_EQ(info()->euInstCount, 3u);
}

// ---- samples with texel offsets ------------------------------------------------------------

TEST_F(LirEncodingTest, OffsetSampleInADelaySlotGetsSampExAndTheBranchOneMoreSlot) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pBranch = plain(ir, EU_B);
    pBranch->delaySlots = 2;
    MIR_INST_EXC* pSample = plain(ir, EU_SAMP);
    dst(pSample, 8);
    reg(pSample->src[0], 4);
    scmSetMirFlagField(pSample, SCM_MIRF_CHANNEL_MASK, 4, 1);
    pSample->sampleResource = 0xF | 1u << 24;
    pSample->sampleOffsets = 0x3u << 10 | 0xDu << 14 | 0x1u << 18;
    pSample->pred[3] = {kHardwarePredicate12, 1, 1};
    MIR_INST_EXC* pAfter = plain(ir, EU_MOV);
    ir.newBlock();
    MIR_INST_EXC* pTarget = plain(ir, EU_MOV);
    ir.branch(pBranch, pTarget);
    ir.finish();
    ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);

    // The inserted instruction is found through the links, since the test holds no pointer to it.
    MIR_INST_EXC* pEx = pSample->nextInst;
    ASSERT_NE(pEx, pAfter);
    EXPECT_EQ(pEx->opcodeWord, EU_SAMP_EX);
    EXPECT_EQ(pEx->euAddress, 2u);
    EXPECT_EQ(pAfter->euAddress, 3u);
    EXPECT_EQ(pBranch->delaySlots, 3u);
    const EuWord branch = readEuWord(pBranch->euWord);
    EXPECT_EQ(branch.delaySlots, 3u);
    // Addresses are branch 0, sample 1, SAMP_EX 2, move 3 and target 4, so the distance is 4.
    // Taken before the insertion it would have been 3.
    EXPECT_EQ(branch.branchDisplacement, 4);
    const EuWord sample = readEuWord(pSample->euWord);
    // The pair and bundle bits tie the sample to its SAMP_EX, here set by the encoder and not by
    // the test.
    EXPECT_EQ(sample.pair, 1u);
    EXPECT_EQ(sample.bundle, 1u);
    const EuWord ex = readEuWord(pEx->euWord);
    EXPECT_EQ(ex.opcode(), 0xff0u);
    EXPECT_EQ(euBits(pEx->euWord, 22, 25), 0x3u);
    EXPECT_EQ(euBits(pEx->euWord, 26, 29), 0xDu);
    EXPECT_EQ(euBits(pEx->euWord, 30, 33), 0x1u);
    // The inserted instruction takes over the sample's repeat count and predicate, so that both
    // execute under the same condition.
    EXPECT_EQ(ex.repeat, sample.repeat);
    EXPECT_EQ(ex.predReg, sample.predReg);
    EXPECT_EQ(ex.predNegate, 1u);
    EXPECT_EQ(ex.dstReg, 0xF0u);
    // The window covers the extra slot too: branch address 0 plus 3 slots.
    EXPECT_EQ(branches()[0]->windowEnd, 3u);
}

// ---- output-write lists -------------------------------------------------------------------

TEST_F(LirEncodingTest, OutputWritesAreListedPerChannel) {
    IrProgram ir(info(), 1);
    plain(ir, EU_MOV);
    MIR_INST_EXC* pA = plain(ir, EU_MOV);
    pA->outSlot = 3;
    pA->outChannel = 1;
    MIR_INST_EXC* pB = plain(ir, EU_MOV);
    pB->outSlot = 3;
    pB->outChannel = 1;
    MIR_INST_EXC* pC = plain(ir, EU_MOV);
    pC->outSlot = 3;
    pC->outChannel = 1;
    scmSetMirFlag(pC, SCM_MIRF_SECOND_OUTPUT_LIST, true);
    ir.finish();
    ASSERT_EQ(encode(), SCM_STATUS_SUCCESS);
    // Slot 3, channel 1 has two lists. The moves stand at addresses 0 to 3, and the first of them
    // writes no output.
    const IO_MAP_ENTRY_EXC& entry = info()->outputMap.entries[3][1];
    std::vector<uint32_t> first;
    for (auto* p = static_cast<const SCM_OUTPUT_WRITE_EXC*>(entry.nodeLists[0]); p != nullptr; p = p->next) {
        first.push_back(p->address);
    }
    // New writes go to the front of the list, so the later address, 2, comes before 1.
    EXPECT_EQ(first, (std::vector<uint32_t>{2, 1}));
    ASSERT_NE(entry.nodeLists[1], nullptr);
    // The flag sends pC to the second list, which is why address 3 is missing from the first.
    EXPECT_EQ(static_cast<const SCM_OUTPUT_WRITE_EXC*>(entry.nodeLists[1])->address, 3u);
    EXPECT_EQ(info()->outputMap.entries[3][0].nodeLists[0], nullptr);
}

}  // namespace

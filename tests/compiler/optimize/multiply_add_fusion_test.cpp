/*
 * Checks two passes that merge multiplies and adds. scmDPxOpt_exc turns one FMUL and three FMADs
 * into an FMAC, and shortens or splits an FMAC fed by immediate moves;
 * scmConvertFMULFADDtoFMAD_exc makes an FMAD from a product that is added or from a sum with 1.0
 * that is multiplied. Tables of small programs pin the exact MIR after each pass, with many cases
 * that must stay unchanged because an operand, a result or a bound producer is in the way. Random
 * programs built from the same shapes, and then the corpus shaders, check that the results still
 * agree.
 */
#include "compiler/optimize/multiply_add_fusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

// A named namespace: the test programs are built in unity batches.
namespace multiply_add_test {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

// The bit patterns of 1.0 and 2.0 as 32-bit floats, since immediates are given as words.
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000;
// The condition-code register: what the producer bound before the reader hands it.
const MirOperand kCC{SCM_KIND_BYPASS, 0};

MirOperand same(MirOperand operand) {
    operand.noReplication = true;
    return operand;
}

// Straight-line programs through one pass; the routine's MIR as printed. The program runs
// on the MIR interpreter before and after: the same outputs (up to the sign of zeros, or
// within the rounding tolerance for FMAD forming).
class MultiplyAddTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(MultiplyAddTest&, IrProgram&)>;

    // Both passes are run with the same allowances, because a fused multiply-add may round once
    // where FMUL and FADD round twice. The version is a parameter because some rewrites depend on
    // the kind of shader.
    std::string run(Pass pass, const Fill& fill, uint32_t version = kqgtest::PS30) {
        return runPass([&](IrProgram& ir) { fill(*this, ir); }, version, pass, true, kqgtest::kRoundingTolerance);
    }

    // FMUL and three FMADs accumulating a · b over four channels into output x; `a` and
    // `b` give each link's operands, `between` what stands after link k.
    void dotChain(
        IrProgram& ir, const std::function<MirOperand(uint32_t)>& a, const std::function<MirOperand(uint32_t)>& b,
        const std::function<void(uint32_t)>& between = [](uint32_t) {}) {
        // The running sum goes through r10, r11 and r12, and the last link writes output 0. Each
        // partial sum is read by the next link alone unless a case adds another reader. The
        // callback between runs after each link, the last one included, with the link's number.
        op(ir, EU_FMUL, patternTemp(10), {a(0), b(0)});
        between(0);
        for (uint32_t k = 1; k < 4; ++k) {
            op(ir, EU_FMAD, k == 3 ? patternOutput(0) : patternTemp(10 + k), {a(k), b(k), patternTemp(10 + k - 1)});
            between(k);
        }
    }

    // The reader that `emit` makes reads through the CC register what a producer copying
    // `from`, bound before it as a pair, hands it (as the copies of a forwarded load do).
    template <typename Emit>
    MIR_INST_EXC* withCC(IrProgram& ir, MirOperand from, Emit emit) {
        // The producer must be appended before emit runs so that it stands directly in front of
        // the reader, and emit has to append just that one reader and return it. The partner
        // pointer can be set only afterwards, when the reader exists.
        MIR_INST_EXC* pProducer = op(ir, EU_FMOV, kCC, {from});
        MIR_INST_EXC* pReader = emit();
        scmSetMirFlag(pProducer, SCM_MIRF_BUNDLE, true);
        scmSetMirFlag(pProducer, SCM_MIRF_PAIR, true);
        pProducer->partner = pReader;
        return pReader;
    }

    // The compiler temporaries' counter just wrapped: the next one is temporary 1.
    void wrapTemporaryCounter() { info()->programInfo->tmpRegCounter = 0; }

    // Register 5's four channels, each from the given instruction.
    void fillRegister5(const std::function<void(uint32_t)>& channel) {
        // Calls channel with 0 to 3 in order, which is also the order of the instructions in the
        // expected text.
        for (uint32_t c = 0; c < 4; ++c) {
            channel(c);
        }
    }
};

// The version comes last and defaults to a pixel shader, so cases name it only where the shader
// kind changes the outcome.
struct Case {
    const char* what;
    MultiplyAddTest::Fill fill;
    const char* after;
    uint32_t version = kqgtest::PS30;
};

TEST_F(MultiplyAddTest, DotProductChainsBecomeFmac) {
    const Case cases[] = {
        {"four consecutive channels of both operands",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // Each link moves both operands on by one channel, just as the repetitions of an FMAC
             // do: c1[0] * c2[0] up to c1[3] * c2[3]. The partial sums in r10 to r12 have no other
             // reader, so all four instructions become one.
             t.dotChain(
                 ir, [](uint32_t k) { return patternConstant(1, k); },
                 [](uint32_t k) { return patternConstant(2, k); });
         },
         "FMAC.4 R815104(0), c1[0], c2[0]\nBLR\n"},
        {"the FMADs in the join after the FMUL's arm",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The branch skips the block holding the FMUL, so the join can be reached without it
             // and r10 then holds something else. Chain and FMUL lie in different blocks and
             // nothing is merged.
             MIR_INST_EXC* pIf = t.op(ir, EU_IB, {SCM_KIND_NULL, 0}, {patternConstant(3), imm(0)});
             pIf->condCode = kqgtest::compares::kNotEqual;
             ir.newBlock();
             t.op(ir, EU_FMUL, patternTemp(10), {patternConstant(1, 0), patternConstant(2, 0)});
             ir.newBlock();
             MIR_INST_EXC* pJoin =
                 t.op(ir, EU_FMAD, patternTemp(11), {patternConstant(1, 1), patternConstant(2, 1), patternTemp(10)});
             // The branch is tied to its target after pJoin has been made, as it needs the
             // instruction it jumps to.
             ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
             t.op(ir, EU_FMAD, patternTemp(12), {patternConstant(1, 2), patternConstant(2, 2), patternTemp(11)});
             t.op(ir, EU_FMAD, patternOutput(0), {patternConstant(1, 3), patternConstant(2, 3), patternTemp(12)});
         },
         "IB_NE c3[0], 0x00000000, Loc=2, Delayed Slot=0\nFMUL R40(0), c1[0], c2[0]\n"
         "FMAD R44(0), c1[1], c2[1], R40(0)\nFMAD R48(0), c1[2], c2[2], R44(0)\nFMAD R815104(0), c1[3], c2[3], R48(0)\n"
         "BLR\n"},
        {"the same b each time",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // An operand that stays on one channel must not advance with the repetitions. The
             // _noRep mark in the expected text says so: without it c2[1] would go on to c2[2],
             // c2[3] and beyond.
             t.dotChain(
                 ir, [](uint32_t k) { return patternConstant(1, k); }, [](uint32_t) { return patternConstant(2, 1); });
         },
         "FMAC.4 R815104(0), c1[0], c2[1]_noRep\nBLR\n"},
        {"an immediate b",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // An immediate is the same word in each repetition, so it needs no such mark.
             t.dotChain(
                 ir, [](uint32_t k) { return patternConstant(1, k); }, [](uint32_t) { return imm(kTwo); });
         },
         "FMAC.4 R815104(0), c1[0], 0x40000000\nBLR\n"},
        {"an FMUL read twice",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // r10 is also read by the FADD below. An FMAC produces just the final sum, so the
             // first product would be lost; the chain is expected to stay.
             t.dotChain(
                 ir, [](uint32_t k) { return patternConstant(1, k); },
                 [](uint32_t k) { return patternConstant(2, k); });
             t.op(ir, EU_FADD, patternOutput(1), {patternTemp(10), patternConstant(3)});
         },
         "FMUL R40(0), c1[0], c2[0]\nFMAD R44(0), c1[1], c2[1], R40(0)\nFMAD R48(0), c1[2], c2[2], R44(0)\n"
         "FMAD R815104(0), c1[3], c2[3], R48(0)\nFADD R815105(0), R40(0), c3[0]\nBLR\n"},
        {"a chain from channel y",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // Operand a advances by one each time but starts at channel 1, so the fourth link
             // runs past the end of c1: channel 4 of c1 prints as c2[0]. Such a chain is expected
             // unchanged.
             t.dotChain(
                 ir, [](uint32_t k) { return patternConstant(1, 1 + k); },
                 [](uint32_t k) { return patternConstant(2, k); });
         },
         "FMUL R40(0), c1[1], c2[0]\nFMAD R44(0), c1[2], c2[1], R40(0)\nFMAD R48(0), c1[3], c2[2], R44(0)\n"
         "FMAD R815104(0), c2[0], c2[3], R48(0)\nBLR\n"},
        {"an operand written between the FMUL and the FMAD that reads it",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // r4 starts as c1, and its last channel is replaced by c3[0] after the second link.
             // An FMAC standing where the FMUL is would multiply the old c1[3] instead, and the
             // chain is left alone.
             t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(1)}, 3);
             t.dotChain(
                 ir, [](uint32_t k) { return patternTemp(4, k); }, [](uint32_t k) { return patternConstant(2, k); },
                 [&](uint32_t k) {
                     if (k == 1) {
                         t.op(ir, EU_FMOV, patternTemp(4, 3), {patternConstant(3)});
                     }
                 });
         },
         "FMOV.4 R16(0), c1[0]\nFMUL R40(0), R16(0), c2[0]\nFMAD R44(0), R17(0), c2[1], R40(0)\nFMOV R19(0), c3[0]\n"
         "FMAD R48(0), R18(0), c2[2], R44(0)\nFMAD R815104(0), R19(0), c2[3], R48(0)\nBLR\n"},
        {"the result read between the FMUL and the last FMAD",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // Output 0 is read, printed as PDC[0], after the second link and before the last one
             // writes it. A merged instruction placed above that read would change the value it
             // sees.
             t.dotChain(
                 ir, [](uint32_t k) { return patternConstant(1, k); }, [](uint32_t k) { return patternConstant(2, k); },
                 [&](uint32_t k) {
                     if (k == 1) {
                         t.op(ir, EU_FMOV, patternOutput(1), {patternOutput(0)});
                     }
                 });
         },
         "FMUL R40(0), c1[0], c2[0]\nFMAD R44(0), c1[1], c2[1], R40(0)\nFMOV R815105(0), PDC[0]\n"
         "FMAD R48(0), c1[2], c2[2], R44(0)\nFMAD R815104(0), c1[3], c2[3], R48(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(scmDPxOpt_exc, c.fill, c.version), c.after) << c.what;
    }
}

TEST_F(MultiplyAddTest, FmacsReduceAndSplit) {
    // A four-term product of c1 and r5 into output 0. The cases differ in how r5 was filled, and
    // that decides what becomes of the FMAC.
    const auto fmacOverRegister5 = [](MultiplyAddTest& t, IrProgram& ir) {
        t.op(ir, EU_FMAC, patternOutput(0), {patternConstant(1), patternTemp(5)}, 3);
    };
    const Case cases[] = {
        {"a geometry shader's last term times a moved 0",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             // The fourth term is c1[3] * 0 and adds nothing for finite inputs, so the FMAC drops
             // to three terms and the move of 0 loses its reader and goes. This is done for the
             // geometry shader.
             t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(2)}, 2);
             t.op(ir, EU_MOVIMM, patternTemp(5, 3), {imm(0)});
             fmacOverRegister5(t, ir);
         },
         "FMOV.3 R20(0), c2[0]\nFMAC.3 R815104(0), c1[0], R20(0)\nBLR\n", kqgtest::GS40},
        {"a pixel shader's last term times a moved 0",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             // The same program as before in a pixel shader, where the zero term and its move are
             // kept.
             t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(2)}, 2);
             t.op(ir, EU_MOVIMM, patternTemp(5, 3), {imm(0)});
             fmacOverRegister5(t, ir);
         },
         "FMOV.3 R20(0), c2[0]\nMOVIMM R23(0), 0x00000000\nFMAC.4 R815104(0), c1[0], R20(0)\nBLR\n"},
        {"four immediate moves",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             // Adding c << 20 raises the float by 0.125 per channel, giving 1.0, 1.125, 1.25 and
             // 1.375, so a swapped channel would show in the text. With a different immediate per
             // term no single FMAC can hold them, and the FMAC is split into an FMUL and three
             // FMADs that add up in output 0 itself.
             t.fillRegister5([&](uint32_t c) { t.op(ir, EU_MOVIMM, patternTemp(5, c), {imm(kOne + (c << 20))}); });
             fmacOverRegister5(t, ir);
         },
         "FMUL R815104(0), c1[0], 0x3F800000\nFMAD R815104(0), c1[1], 0x3F900000, R815104(0)\n"
         "FMAD R815104(0), c1[2], 0x3FA00000, R815104(0)\nFMAD R815104(0), c1[3], 0x3FB00000, R815104(0)\nBLR\n"},
        {"four immediate moves, one read again",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             // The FADD still reads channel 2 of r5, which is R22, so that move alone survives;
             // the split FMAD carries its own copy of 0x3FA00000.
             t.fillRegister5([&](uint32_t c) { t.op(ir, EU_MOVIMM, patternTemp(5, c), {imm(kOne + (c << 20))}); });
             fmacOverRegister5(t, ir);
             t.op(ir, EU_FADD, patternOutput(1), {patternTemp(5, 2), patternConstant(3)});
         },
         "MOVIMM R22(0), 0x3FA00000\nFMUL R815104(0), c1[0], 0x3F800000\nFMAD R815104(0), c1[1], 0x3F900000, "
         "R815104(0)\n"
         "FMAD R815104(0), c1[2], 0x3FA00000, R815104(0)\nFMAD R815104(0), c1[3], 0x3FB00000, R815104(0)\n"
         "FADD R815105(0), R22(0), c3[0]\nBLR\n"},
        {"one replicated immediate move",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             // One move fills all four channels with 2.0, so the FMAC can take the immediate as it
             // is and no split is needed.
             t.op(ir, EU_MOVIMM, patternTemp(5), {imm(kTwo)}, 3);
             fmacOverRegister5(t, ir);
         },
         "FMAC.4 R815104(0), c1[0], 0x40000000\nBLR\n"},
        {"one replicated immediate move read again",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             // The immediate is still taken into the FMAC, but the move stays whole, with its four
             // repetitions, for the FADD that reads R21.
             t.op(ir, EU_MOVIMM, patternTemp(5), {imm(kTwo)}, 3);
             fmacOverRegister5(t, ir);
             t.op(ir, EU_FADD, patternOutput(1), {patternTemp(5, 1), patternConstant(3)});
         },
         "MOVIMM.4 R20(0), 0x40000000\nFMAC.4 R815104(0), c1[0], 0x40000000\nFADD R815105(0), R21(0), c3[0]\nBLR\n"},
        {"three immediate moves and a sum",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             // Channel 2 comes from an FADD and has no immediate to put into an FMAD. One such
             // channel is enough to keep the FMAC and the three moves as they were.
             t.fillRegister5([&](uint32_t c) {
                 if (c == 2) {
                     t.op(ir, EU_FADD, patternTemp(5, c), {patternConstant(3), patternConstant(4)});
                 } else {
                     t.op(ir, EU_MOVIMM, patternTemp(5, c), {imm(kOne + (c << 20))});
                 }
             });
             fmacOverRegister5(t, ir);
         },
         "MOVIMM R20(0), 0x3F800000\nMOVIMM R21(0), 0x3F900000\nFADD R22(0), c3[0], c4[0]\nMOVIMM R23(0), 0x3FB00000\n"
         "FMAC.4 R815104(0), c1[0], R20(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(scmDPxOpt_exc, c.fill, c.version), c.after) << c.what;
    }
}

TEST_F(MultiplyAddTest, ProductsAndSumsBecomeFmad) {
    const Case cases[] = {
        {"a product by 2.0 added",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The basic form: the FMUL's sources become the multiplicands, the FADD's other
             // source the addend, and the FMUL goes because r1 has no other reader.
             t.op(ir, EU_FMUL, patternTemp(1), {patternConstant(1), imm(kTwo)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(2)});
         },
         "FMAD R815104(0), c1[0], 0x40000000, c2[0]\nBLR\n"},
        {"a negated product added",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMUL, patternTemp(1), {patternConstant(1), imm(kTwo)});
             // Modifier 1 negates the source. The sign of the whole product is moved to one
             // multiplicand: c2 - c1 * 2.0 becomes (-c1) * 2.0 + c2.
             t.op(ir, EU_FADD, patternOutput(0), {patternConstant(2), patternTemp(1)})->src[1].modifier = 1;
         },
         "FMAD R815104(0), -c1[0], 0x40000000, c2[0]\nBLR\n"},
        {"three registers",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // Both multiplicands and the addend are three different general registers, R8, R9 and
             // R10. In the cases that do merge, at least one source is a constant, an immediate or
             // CC; this one is expected unchanged.
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(1)}, 2);
             t.op(ir, EU_FMUL, patternTemp(1), {patternTemp(2, 0), patternTemp(2, 1)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternTemp(2, 2)});
         },
         "FMOV.3 R8(0), c1[0]\nFMUL R4(0), R8(0), R9(0)\nFADD R815104(0), R4(0), R10(0)\nBLR\n"},
        {"a vertex shader",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The program of the first case in a vertex shader, for which the pass is expected to
             // change nothing.
             t.op(ir, EU_FMUL, patternTemp(1), {patternConstant(1), imm(kTwo)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(2)});
         },
         "FMUL R4(0), c1[0], 0x40000000\nFADD R815104(0), R4(0), c2[0]\nBLR\n", kqgtest::VS30},
        {"a multiplicand written between the FMUL and the FADD",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The FMAD would stand where the FADD is. By then r2 holds c3, so it would multiply
             // c3 instead of c1.
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(1)});
             t.op(ir, EU_FMUL, patternTemp(1), {patternTemp(2), imm(kTwo)});
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(3)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternTemp(2)});
         },
         "FMOV R8(0), c1[0]\nFMUL R4(0), R8(0), 0x40000000\nFMOV R8(0), c3[0]\nFADD R815104(0), R4(0), R8(0)\nBLR\n"},
        {"(x + 1) * y",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // (x + 1) * y is rewritten as x * y + y, so y appears twice: as multiplicand and as
             // addend.
             t.op(ir, EU_FADD, patternTemp(1), {imm(kOne), patternConstant(1)});
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(1), patternConstant(2)});
         },
         "FMAD R815104(0), c1[0], c2[0], c2[0]\nBLR\n"},
        {"-(x + 1) * y",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FADD, patternTemp(1), {patternConstant(1), imm(kOne)});
             // -(x + 1) * y is y * -x + -y, so the one negation on the sum has to reach both x and
             // the addend. The multiplicands keep the order of the product, here y first.
             t.op(ir, EU_FMUL, patternOutput(0), {patternConstant(2), patternTemp(1)})->src[1].modifier = 1;
         },
         "FMAD R815104(0), c2[0], -c1[0], -c2[0]\nBLR\n"},
        {"x written between the sum and the product",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The rewrite reads x at the product, where r2 no longer holds the c1 that went into
             // the sum.
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(1)});
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(2), imm(kOne)});
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(3)});
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(1), patternTemp(2)});
         },
         "FMOV R8(0), c1[0]\nFADD R4(0), R8(0), 0x3F800000\nFMOV R8(0), c3[0]\nFMUL R815104(0), R4(0), R8(0)\nBLR\n"},
        {"an FMUL reading the result of the compare bound before it",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The FMUL gets its operand from the compare bound in front of it, and the pair is
             // expected to stay together. Unlike the CC copies in the next cases, this producer is
             // not carried down to the FADD.
             const MirOperand forwarded{SCM_KIND_SFWD, 0};
             t.op(ir, EU_MOVIMM, patternTemp(2), {imm(kOne)}, 1);
             MIR_INST_EXC* pCompare = t.op(ir, EU_FCMP, forwarded, {patternTemp(2, 0), patternTemp(2, 1)});
             pCompare->condCode = kqgtest::compares::kLess;
             scmSetMirFlag(pCompare, SCM_MIRF_BUNDLE, true);
             scmSetMirFlag(pCompare, SCM_MIRF_PAIR, true);
             pCompare->partner = t.op(ir, EU_FMUL, patternTemp(1), {forwarded, imm(kTwo)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(2)});
         },
         "MOVIMM.2 R8(0), 0x3F800000\nFCMP_LT + # SFWD0(0), R8(0), R9(0)\nFMUL R4(0), SFWD0(0), 0x40000000\n"
         "FADD R815104(0), R4(0), c2[0]\nBLR\n"},
        {"an FMUL reading a CC operand: its producer moves down to the FADD",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The FMAD has to stand at the FADD, because r2 is written after the FMUL. The value
             // in CC would not reach that far, so the FMOV that makes it goes along and is bound
             // to the FMAD.
             t.withCC(ir, patternConstant(3), [&] { return t.op(ir, EU_FMUL, patternTemp(1), {kCC, imm(kTwo)}); });
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(4)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternTemp(2)});
         },
         "FMOV R8(0), c4[0]\nFMOV + # CC0(0), c3[0]\nFMAD R815104(0), CC0(0), 0x40000000, R8(0)\nBLR\n"},
        {"an FADD reading a CC operand",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The bound pair is already in the right place: the FADD becomes the FMAD, still
             // directly behind its producer, and the FMUL brings no CC operand of its own.
             t.op(ir, EU_FMUL, patternTemp(1), {patternConstant(1), imm(kTwo)});
             t.withCC(ir, patternConstant(3),
                      [&] { return t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), kCC}); });
         },
         "FMOV + # CC0(0), c3[0]\nFMAD R815104(0), c1[0], 0x40000000, CC0(0)\nBLR\n"},
        {"both reading CC operands: the FMUL's producer writes a temporary",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // An FMAD can have one producer bound to it, and the FADD's takes that place. The
             // FMUL's copy of c3 is redirected to a new compiler temporary, R16396, which both
             // multiplicands then read.
             t.withCC(ir, patternConstant(3), [&] { return t.op(ir, EU_FMUL, patternTemp(1), {kCC, kCC}); });
             t.withCC(ir, patternConstant(4),
                      [&] { return t.op(ir, EU_FADD, patternOutput(0), {kCC, patternTemp(1)}); });
         },
         "FMOV R16396(0), c3[0]\nFMOV + # CC0(0), c4[0]\nFMAD R815104(0), R16396(0), R16396(0), CC0(0)\nBLR\n"},
        {"both reading CC operands, the temporaries' counter wrapped onto a register in use",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The next compiler temporary would be number 1, printed R4, and r1 already holds the
             // c5 that output 1 reads at the end. Using it would overwrite that value, so the same
             // pattern as before is expected to stay unmerged.
             t.wrapTemporaryCounter();
             t.op(ir, EU_FMOV, patternTemp(1), {patternConstant(5)});
             t.withCC(ir, patternConstant(3), [&] { return t.op(ir, EU_FMUL, patternTemp(2), {kCC, kCC}); });
             t.withCC(ir, patternConstant(4),
                      [&] { return t.op(ir, EU_FADD, patternOutput(0), {kCC, patternTemp(2)}); });
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(1)});
         },
         "FMOV R4(0), c5[0]\nFMOV + # CC0(0), c3[0]\nFMUL R8(0), CC0(0), CC0(0)\nFMOV + # CC0(0), c4[0]\n"
         "FADD R815104(0), CC0(0), R8(0)\nFMOV R815105(0), R4(0)\nBLR\n"},
        {"what the FMUL's CC producer reads written between the FMUL and the FADD",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The FMUL reads CC, but the value comes from r2 through the copy. Moved down to the
             // FADD, the copy would pick up c3 instead of c1, so the sources of the producer
             // matter as much as those of the FMUL.
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(1)});
             t.withCC(ir, patternTemp(2), [&] { return t.op(ir, EU_FMUL, patternTemp(1), {kCC, imm(kTwo)}); });
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(3)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(2)});
         },
         "FMOV R8(0), c1[0]\nFMOV + # CC0(0), R8(0)\nFMUL R4(0), CC0(0), 0x40000000\nFMOV R8(0), c3[0]\n"
         "FADD R815104(0), R4(0), c2[0]\nBLR\n"},
        {"(CC + 1) * y: the sum's producer moves down to the product",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // As with the product, the sum's producer moves down to the final instruction, past
             // the write of r2. The result is CC * y + y with y in R8.
             t.withCC(ir, patternConstant(1), [&] { return t.op(ir, EU_FADD, patternTemp(1), {kCC, imm(kOne)}); });
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(3)});
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(1), patternTemp(2)});
         },
         "FMOV R8(0), c3[0]\nFMOV + # CC0(0), c1[0]\nFMAD R815104(0), CC0(0), R8(0), R8(0)\nBLR\n"},
        {"(x + 1) * CC",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // y is used twice in x * y + y, so the FMAD reads CC in two places. One bound
             // producer serves both reads.
             t.op(ir, EU_FADD, patternTemp(1), {patternConstant(1), imm(kOne)});
             t.withCC(ir, patternConstant(2),
                      [&] { return t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(1), kCC}); });
         },
         "FMOV + # CC0(0), c2[0]\nFMAD R815104(0), c1[0], CC0(0), CC0(0)\nBLR\n"},
        {"what the sum's CC producer reads written between the sum and the product",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The copy into CC reads r2, which is overwritten before the product. Moving the copy
             // down would change x from c1 to c3.
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(1)});
             t.withCC(ir, patternTemp(2), [&] { return t.op(ir, EU_FADD, patternTemp(1), {kCC, imm(kOne)}); });
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(3)});
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(1), patternConstant(2)});
         },
         "FMOV R8(0), c1[0]\nFMOV + # CC0(0), R8(0)\nFADD R4(0), CC0(0), 0x3F800000\nFMOV R8(0), c3[0]\n"
         "FMUL R815104(0), R4(0), c2[0]\nBLR\n"},
        {"(CC + 1) * CC, whose product cannot take the sum's producer",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // Sum and product each have a bound producer. In this form no temporary is brought
             // in, in contrast to the product and sum that both read CC, and the program stays as
             // it was.
             t.withCC(ir, patternConstant(1), [&] { return t.op(ir, EU_FADD, patternTemp(1), {kCC, imm(kOne)}); });
             t.withCC(ir, patternConstant(2),
                      [&] { return t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(1), kCC}); });
         },
         "FMOV + # CC0(0), c1[0]\nFADD R4(0), CC0(0), 0x3F800000\nFMOV + # CC0(0), c2[0]\n"
         "FMUL R815104(0), R4(0), CC0(0)\nBLR\n"},
        {"an FMUL whose result is written again before the FADD",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The FADD reads the c3 moved into r1, not the product. Matching on the register
             // alone would merge an FMUL whose result is already gone.
             t.op(ir, EU_FMUL, patternTemp(1), {patternConstant(1), imm(kTwo)});
             t.op(ir, EU_FMOV, patternTemp(1), {patternConstant(3)});
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(2)});
         },
         "FMUL R4(0), c1[0], 0x40000000\nFMOV R4(0), c3[0]\nFADD R815104(0), R4(0), c2[0]\nBLR\n"},
        {"the FMAD would write in its first repetition the multiplicand its second reads",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The FADD writes channels 1 and 2 of r2, while the FMUL reads channels 0 and 1.
             // Taken as two whole instructions this is harmless, but in a merged FMAD.2 the first
             // repetition would write R9 before the second reads it as a multiplicand.
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(1)}, 3);
             t.op(ir, EU_FMUL, patternTemp(1), {patternTemp(2), imm(kTwo)}, 1);
             t.op(ir, EU_FADD, patternTemp(2, 1), {patternTemp(1), patternConstant(2)}, 1);
             t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(2)}, 3);
         },
         "FMOV.4 R8(0), c1[0]\nFMUL.2 R4(0), R8(0), 0x40000000\nFADD.2 R9(0), R4(0), c2[0]\nFMOV.4 R815104(0), R8(0)\n"
         "BLR\n"},
        {"the FMAD would write in its first repetition the x its second reads",
         [](MultiplyAddTest& t, IrProgram& ir) {
             // The same overlap for the rewritten sum: the first repetition of the FMAD would
             // replace R9, which the second still needs as x.
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(1)}, 3);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(2), imm(kOne)}, 1);
             t.op(ir, EU_FMUL, patternTemp(2, 1), {patternTemp(1), patternConstant(2)}, 1);
             t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(2)}, 3);
         },
         "FMOV.4 R8(0), c1[0]\nFADD.2 R4(0), R8(0), 0x3F800000\nFMUL.2 R9(0), R4(0), c2[0]\nFMOV.4 R815104(0), R8(0)\n"
         "BLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(scmConvertFMULFADDtoFMAD_exc, c.fill, c.version), c.after) << c.what;
    }
}

// Random straight-line programs made of what the passes look for: dot-product chains over
// advancing, repeated and immediate operands, FMACs over immediate and zero moves,
// products added and sums of 1.0 multiplied (their operands read directly or through CC
// producers bound before them), with writes of the operands and results placed between
// the links. Finite inputs (the seeded constants); outputs 0-3 read the temporaries at
// the end.
class MultiplyAddRandomTest : public MultiplyAddTest {
public:
    void randomProgram(IrProgram& ir, std::mt19937& random) {
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        // Operand for link k: mode 0 is a constant that advances, mode 1 a constant held on
        // channel 1, mode 2 a register that advances, and mode 3 an immediate that differs with
        // base. It draws nothing at random, so calling it again with the same arguments names the
        // same operand.
        const auto operand = [&](uint32_t k, uint32_t mode, uint32_t base) {
            switch (mode) {
            case 0: return patternConstant(base, k);
            case 1: return patternConstant(base, 1);
            case 2: return patternTemp(base, k);
            default: return imm(kOne + (base << 19));
            }
        };
        // One time in four a single channel of registers 1 to 6 is overwritten. The new values
        // come from constants 7 to 9, which the initial fill does not use, so a read moved across
        // the write gets another value.
        const auto interfere = [&] {
            if (pick(4) == 0) {
                const uint32_t reg = 1 + pick(6);
                const uint32_t channel = pick(4);
                op(ir, EU_FMOV, patternTemp(reg, channel), {patternConstant(7 + pick(3), pick(4))});
            }
        };
        // One time in two a write of the operand itself, when it is a register.
        const auto overwrite = [&](MirOperand operand) {
            // interfere seldom hits the very register in use; this aims at it. Constants and
            // immediates are passed over because they cannot be written.
            if (operand.kind == SCM_KIND_GENERAL && pick(2) == 0) {
                op(ir, EU_FMOV, operand, {patternConstant(7 + pick(3), pick(4))});
            }
        };
        // The reader that emit(operand) makes reads the operand itself, or one time in three
        // through the CC register, from a producer bound before it that copies the operand.
        const auto reading = [&](MirOperand operand, const auto& emit) {
            // With the CC form the copy and its reader form a bound pair, so a later overwrite of
            // the operand hits the source of the producer, as in the fixed cases.
            return pick(3) == 0 ? withCC(ir, operand, [&] { return emit(kCC); }) : emit(operand);
        };
        // Registers 1 to 6 are filled on all four channels, since both the operands and the
        // targets of the statements below are drawn from them.
        for (uint32_t reg = 1; reg <= 6; ++reg) {
            op(ir, EU_FMOV, patternTemp(reg), {patternConstant(reg)}, 3);
        }
        const uint32_t statements = 4 + pick(6);
        for (uint32_t n = 0; n < statements; ++n) {
            const uint32_t kind = pick(5);
            const uint32_t target = 1 + pick(6);
            // Operand a is drawn from modes 0 to 2 and so is never an immediate; b may be one.
            const uint32_t modeA = pick(3);
            const uint32_t modeB = pick(4);
            const uint32_t baseA = 1 + pick(6);
            const uint32_t baseB = 1 + pick(6);
            if (kind == 0) {
                // A dot-product chain through registers 20 to 22, with a possible write before
                // each later link. The last link goes to a random channel of one of the registers
                // that also serve as operands.
                op(ir, EU_FMUL, patternTemp(20), {operand(0, modeA, baseA), operand(0, modeB, baseB)});
                for (uint32_t k = 1; k < 4; ++k) {
                    interfere();
                    op(ir, EU_FMAD, k == 3 ? patternTemp(target, pick(4)) : patternTemp(20 + k),
                       {operand(k, modeA, baseA), operand(k, modeB, baseB), patternTemp(20 + k - 1)});
                }
            } else if (kind == 1) {
                for (uint32_t c = 0; c < 4; ++c) {
                    // One channel in three is 0, and the others lie between 1.0 and 1.875 in steps
                    // of 0.125, so moves of zeros and of differing immediates are mixed.
                    const uint32_t value = pick(3) == 0 ? 0 : kOne + (pick(8) << 20);
                    op(ir, EU_MOVIMM, patternTemp(24, c), {imm(value)});
                }
                if (pick(2) == 0) {
                    // Half the time a replicated 2.0 replaces the four moves just made, which
                    // leaves them without a reader.
                    op(ir, EU_MOVIMM, patternTemp(24), {imm(kTwo)}, 3);
                }
                interfere();
                // Two to four terms, so lengths other than the four of the fixed cases are tried
                // as well.
                op(ir, EU_FMAC, patternTemp(target, pick(4)), {operand(0, modeA, baseA), patternTemp(24)}, 1 + pick(3));
            } else if (kind == 2) {
                reading(operand(0, modeA, baseA), [&](MirOperand a) {
                    return op(ir, EU_FMUL, patternTemp(25), {a, operand(1, modeB, baseB)});
                });
                interfere();
                // Overwrites the first multiplicand between the product and its sum, the position
                // in which an FMAD built at the FADD would read the new value.
                overwrite(operand(0, modeA, baseA));
                MIR_INST_EXC* pAdd = reading(operand(2, modeA, baseB), [&](MirOperand c) {
                    return op(ir, EU_FADD, patternTemp(target, pick(4)), {patternTemp(25), c});
                });
                // The product is source 0 here, and its modifier takes the values 0 to 3, more
                // than the plain negation in the table.
                pAdd->src[0].modifier = pick(4);
            } else if (kind == 3) {
                reading(operand(0, modeA, baseA),
                        [&](MirOperand x) { return op(ir, EU_FADD, patternTemp(25), {x, imm(kOne)}); });
                interfere();
                overwrite(operand(0, modeA, baseA));
                MIR_INST_EXC* pMul = reading(operand(1, modeB, baseB), [&](MirOperand y) {
                    return op(ir, EU_FMUL, patternTemp(target, pick(4)), {y, patternTemp(25)});
                });
                // The sum is source 1 because y comes first, and it is negated half the time.
                pMul->src[1].modifier = pick(2);
            } else {
                interfere();
            }
        }
        // Writes registers 1 to 4 to sixteen output channels. Registers 5 and 6 count only through
        // later statements that read them.
        for (uint32_t c = 0; c < 4; ++c) {
            op(ir, EU_FMOV, patternOutput(4 * c), {patternTemp(1 + c)}, 3);
        }
    }

    uint32_t sweep(Pass pass) {
        return sweepRandomStraightLine([&](IrProgram& ir, std::mt19937& random) { randomProgram(ir, random); }, pass,
                                       true, kqgtest::kRoundingTolerance);
    }
};

TEST_F(MultiplyAddRandomTest, ProgramsComputeTheSameAfterEachPass) {
    // Each pass gets its own sweep over programs of the same mixture, so each also meets the
    // patterns meant for the other.
    EXPECT_GT(sweep(scmDPxOpt_exc), 0u);
    EXPECT_GT(sweep(scmConvertFMULFADDtoFMAD_exc), 0u);
}

// Every corpus shader in the all-ones context computes the same right before and right
// after each step: up to the sign of zeros for the DPx step, within the rounding
// tolerance for FMAD forming.
class MultiplyAddCorpusTest : public kqgtest::CompilerTest {};

TEST_F(MultiplyAddCorpusTest, EveryShaderComputesTheSameAcrossEachStep) {
    context_.passMask = ~0ull;
    // The steps are found by these names, so they must match the rows of the step table. Each has
    // to report rewritten MIR, or the comparison before and after would prove nothing about it.
    for (const char* step : {"DPx optimisation", "FMAD forming"}) {
        const kqgtest::CorpusSweep totals =
            kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow(step), 11);
        EXPECT_GT(totals.mirRewritten, 0u) << step;
    }
}

}  // namespace multiply_add_test

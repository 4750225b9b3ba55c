/*
 * Checks the pass that gathers the scalar factors or terms of a replicated chain into one scalar
 * operation. Tables of small programs go through the pass and their printed MIR is compared with
 * the expected text, for chains that combine and for chains that must stay. One test calls the
 * pass's instruction mover directly on a program that is built but not optimised. Random chains
 * and the shader corpus then check that the computed outputs agree within the rounding tolerance,
 * as the new order of operations may round differently.
 */
#include "compiler/optimize/scalar_combination.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

// A named namespace: the test programs are built in unity batches.
namespace scalar_combination_test {

using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

// These are bits of one modifier field: 3 sets both and prints as -|x|.
constexpr uint32_t kNegate = 1, kAbsolute = 2;
constexpr uint32_t kHalf = 0x3F000000;

// Without replication, all repetitions of an instruction read the same channel instead of stepping
// from x to w; the printed MIR marks such an operand with _noRep.
MirOperand scalar(MirOperand operand) {
    operand.noReplication = true;
    return operand;
}

// Straight-line programs through the pass; the routine's MIR as printed. The program runs
// on the MIR interpreter before and after: the same outputs within the rounding tolerance
// (the scalars are applied in another order).
class ScalarCombinationTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(ScalarCombinationTest&, IrProgram&)>;

    std::string run(const Fill& fill) {
        return runPass([&](IrProgram& ir) { fill(*this, ir); }, kqgtest::PS30, scmScalarCombinationInMir_exc, true,
                       kqgtest::kRoundingTolerance);
    }

    // W: t (register 10) = v * s1 over four channels, v = c1 unless given, s1 = c2.x.
    MIR_INST_EXC* scaled(IrProgram& ir, uint32_t word, MirOperand v = patternConstant(1),
                         MirOperand s1 = scalar(patternConstant(2))) {
        // The repeat number 3 gives four repetitions, printed as FMUL.4. Register 10 prints as
        // R40, four numbers to a register, so t covers R40 to R43. The instruction is returned so
        // that a case can set modifiers on its sources.
        return op(ir, word, patternTemp(10), {v, s1}, 3);
    }
};

// The after text is the whole routine as printed, so a case also fails when an unrelated
// instruction changes or moves.
struct Case {
    const char* what;
    ScalarCombinationTest::Fill fill;
    const char* after;
};

// When a chain is rewritten, s1 and s2 meet first in a single-channel operation that reuses t's
// first channel, R40, and v enters at the last link. In the first case three instructions of four
// repetitions become one of a single repetition and two of four: 12 repetitions drop to 9. A dot
// product has one result, so there the scalar is applied once, after the FMAC: 8 repetitions drop
// to 5.
TEST_F(ScalarCombinationTest, ChainsAndDotProductsCombineTheirScalars) {
    const Case cases[] = {
        {"(v * s1) * w * s2",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.scaled(ir, EU_FMUL);
             t.op(ir, EU_FMUL, patternTemp(11), {patternTemp(10), patternConstant(3)}, 3);
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(11), imm(kHalf)}, 3);
         },
         "FMUL R40(0), 0x3F000000, c2[0]_noRep\nFMUL.4 R44(0), R40(0)_noRep, c3[0]\n"
         "FMUL.4 R815104(0), R44(0), c1[0]\nBLR\n"},
        {"dp(v * s, y)",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.scaled(ir, EU_FMUL);
             t.op(ir, EU_FMAC, patternOutput(0), {patternTemp(10), patternConstant(3)}, 3);
         },
         "FMAC.4 R815104(0), c1[0], c3[0]\nFMUL R815104(0), R815104(0), c2[0]_noRep\nBLR\n"},
        {"dp(|-v * s|, -y): the signs gather on s",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             // |-v * s| equals |v| * |s|, so the inner sign disappears, while the sign of y can
             // leave the sum. What remains is dp(|v|, y) times -|s|.
             t.scaled(ir, EU_FMUL)->src[0].modifier = kNegate;
             MIR_INST_EXC* pDot = t.op(ir, EU_FMAC, patternOutput(0), {patternTemp(10), patternConstant(3)}, 3);
             pDot->src[0].modifier = kAbsolute;
             pDot->src[1].modifier = kNegate;
         },
         "FMAC.4 R815104(0), |c1[0]|, c3[0]\nFMUL R815104(0), R815104(0), -|c2[0]|_noRep\nBLR\n"},
        {"-(v + s1) + s2",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             // The outer negation spreads over both terms, giving (s2 - s1) - v. With v = 3 and s1
             // = 2 both forms give -4.5: -(3 + 2) + 0.5, and (0.5 - 2) - 3.
             t.scaled(ir, EU_FADD);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(10), imm(kHalf)}, 3)->src[0].modifier =
                 kNegate;
         },
         "FADD R40(0), 0x3F000000, -c2[0]_noRep\nFADD.4 R815104(0), R40(0)_noRep, -c1[0]\nBLR\n"},
        {"(v * s1) * s2 + c",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             // Only the product is reordered; the addend c5 stays the third source of the FMAD.
             t.scaled(ir, EU_FMUL);
             t.op(ir, EU_FMAD, patternOutput(0), {patternTemp(10), imm(kHalf), patternConstant(5)}, 3);
         },
         "FMUL R40(0), 0x3F000000, c2[0]_noRep\nFMAD.4 R815104(0), R40(0)_noRep, c1[0], c5[0]\nBLR\n"},
        {"|v * -s1| * s2: the absolute values drop the sign of s1",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.scaled(ir, EU_FMUL)->src[1].modifier = kNegate;
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(10), imm(kHalf)}, 3)->src[0].modifier =
                 kAbsolute;
         },
         "FMUL R40(0), 0x3F000000, |c2[0]|_noRep\nFMUL.4 R815104(0), R40(0)_noRep, |c1[0]|\nBLR\n"},
        {"s2 written between by an instruction that moves above W",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.scaled(ir, EU_FMUL);
             // The combined scalar is computed where W stood, so s2 must be known by then. This
             // move reads only a constant and can go ahead of W.
             t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(6)});
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(10), scalar(patternTemp(5))}, 3);
         },
         "FMOV R20(0), c6[0]\nFMUL R40(0), R20(0)_noRep, c2[0]_noRep\nFMUL.4 R815104(0), R40(0)_noRep, c1[0]\n"
         "BLR\n"},
        {"the dot product's result read between by an instruction that moves above W",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternOutput(0), {patternConstant(7)});
             t.scaled(ir, EU_FMUL);
             // The rewritten FMAC takes W's place and writes output 0 there. This read must go
             // first, or it would see the dot product instead of c7.
             t.op(ir, EU_FMOV, patternOutput(4), {patternOutput(0)});
             t.op(ir, EU_FMAC, patternOutput(0), {patternTemp(10), patternConstant(3)}, 3);
         },
         "FMOV R815104(0), c7[0]\nFMOV R815108(0), R815104(0)\nFMAC.4 R815104(0), c1[0], c3[0]\n"
         "FMUL R815104(0), R815104(0), c2[0]_noRep\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// In each case the expected text is the program as it was built, with nothing moved or combined.
// Most of the programs also send the registers written in between to an output, where a wrong
// order would show.
TEST_F(ScalarCombinationTest, WhatTheNewOrderWouldChangeStaysAsItIs) {
    const Case cases[] = {
        {"t read again",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.scaled(ir, EU_FMUL);
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(10), scalar(patternConstant(4))}, 3);
             // This reads t.y, R41. After a rewrite only R40 would be written, with the product of
             // the scalars, so t has to be kept whole.
             t.op(ir, EU_FMOV, patternOutput(4), {patternTemp(10, 1)});
         },
         "FMUL.4 R40(0), c1[0], c2[0]_noRep\nFMUL.4 R815104(0), R40(0), c4[0]_noRep\nFMOV R815108(0), R41(0)\n"
         "BLR\n"},
        {"s2 written between by an instruction that can move neither above W nor W below it",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternTemp(6), {patternConstant(7)});
             t.scaled(ir, EU_FMUL, patternConstant(1), scalar(patternTemp(6)));
             t.op(ir, EU_FMOV, patternTemp(7), {patternConstant(5)});
             // This write holds W in place: W reads register 6 as its scalar and would get c6
             // instead of c7 if it moved down past it.
             t.op(ir, EU_FMOV, patternTemp(6), {patternConstant(6)});
             // The value comes from register 7, which is itself written after W, so this move
             // cannot go above W on its own.
             t.op(ir, EU_FMOV, patternTemp(5), {patternTemp(7)});
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(10), scalar(patternTemp(5))}, 3);
             t.op(ir, EU_FMOV, patternOutput(4), {patternTemp(6)});
         },
         "FMOV R24(0), c7[0]\nFMUL.4 R40(0), c1[0], R24(0)_noRep\nFMOV R28(0), c5[0]\nFMOV R24(0), c6[0]\n"
         "FMOV R20(0), R28(0)\nFMUL.4 R815104(0), R40(0), R20(0)_noRep\nFMOV R815108(0), R24(0)\nBLR\n"},
        {"v written between W and P",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternTemp(1), {patternConstant(1)}, 3);
             t.scaled(ir, EU_FMUL, patternTemp(1));
             // The rewrite would read v at P instead of at W, and v.y would then be c6[0] where W
             // used c1[1].
             t.op(ir, EU_FMOV, patternTemp(1, 1), {patternConstant(6)});
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(10), scalar(patternConstant(4))}, 3);
             t.op(ir, EU_FMOV, patternOutput(4), {patternTemp(1)}, 3);
         },
         "FMOV.4 R4(0), c1[0]\nFMUL.4 R40(0), R4(0), c2[0]_noRep\nFMOV R5(0), c6[0]\n"
         "FMUL.4 R815104(0), R40(0), c4[0]_noRep\nFMOV.4 R815108(0), R4(0)\nBLR\n"},
        {"s1 written between W and the dot product",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternTemp(6), {patternConstant(7)});
             t.scaled(ir, EU_FMUL, patternConstant(1), scalar(patternTemp(6)));
             // In the rewritten form the product with s1 follows the dot product; if that came
             // after this write, it would use c6 instead of c7.
             t.op(ir, EU_FMOV, patternTemp(6), {patternConstant(6)});
             t.op(ir, EU_FMAC, patternOutput(0), {patternTemp(10), patternConstant(3)}, 3);
             t.op(ir, EU_FMOV, patternOutput(4), {patternTemp(6)});
         },
         "FMOV R24(0), c7[0]\nFMUL.4 R40(0), c1[0], R24(0)_noRep\nFMOV R24(0), c6[0]\n"
         "FMAC.4 R815104(0), R40(0), c3[0]\nFMOV R815108(0), R24(0)\nBLR\n"},
        {"the dot product's result read between by an instruction that cannot move",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternOutput(0), {patternConstant(7)});
             t.op(ir, EU_FMOV, patternTemp(1), {patternConstant(1)}, 3);
             t.scaled(ir, EU_FMUL, patternTemp(1));
             // Overwriting v pins this move below W, and the FADD after it needs the new value, so
             // the FADD cannot go above W either. It would then read output 0 after the FMAC had
             // replaced c7.
             t.op(ir, EU_FMOV, patternTemp(1), {patternConstant(5)});
             t.op(ir, EU_FADD, patternOutput(4), {patternOutput(0), patternTemp(1)});
             t.op(ir, EU_FMAC, patternOutput(0), {patternTemp(10), patternConstant(3)}, 3);
         },
         "FMOV R815104(0), c7[0]\nFMOV.4 R4(0), c1[0]\nFMUL.4 R40(0), R4(0), c2[0]_noRep\nFMOV R4(0), c5[0]\n"
         "FADD R815108(0), R815104(0), R4(0)\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"a dot product of a later link: s * dp(v, y) would lose w",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.scaled(ir, EU_FMUL);
             // The dot product now covers three vectors, v, w and y, but an FMAC multiplies only
             // two, so taking out the scalar alone does not free an instruction for the rewrite.
             t.op(ir, EU_FMUL, patternTemp(11), {patternTemp(10), patternConstant(3)}, 3);
             t.op(ir, EU_FMAC, patternOutput(0), {patternTemp(11), patternConstant(5)}, 3);
         },
         "FMUL.4 R40(0), c1[0], c2[0]_noRep\nFMUL.4 R44(0), R40(0), c3[0]\nFMAC.4 R815104(0), R44(0), c5[0]\nBLR\n"},
        {"W overwriting v",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternTemp(1), {patternConstant(1)}, 3);
             // After this, register 1 holds v * s1. Reading it as v at P would apply s1 twice: v =
             // 3 and s1 = 2 leave 6 here, and the rewrite would start from 6.
             t.op(ir, EU_FMUL, patternTemp(1), {patternTemp(1), scalar(patternConstant(2))}, 3);
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(1), scalar(patternConstant(4))}, 3);
         },
         "FMOV.4 R4(0), c1[0]\nFMUL.4 R4(0), R4(0), c2[0]_noRep\nFMUL.4 R815104(0), R4(0), c4[0]_noRep\nBLR\n"},
        {"W's reader overwriting W's one channel in its first repetition",
         [](ScalarCombinationTest& t, IrProgram& ir) {
             t.scaled(ir, EU_FMUL);
             // The combined scalar would sit in R40, and this instruction's first repetition
             // writes R40, so the other three would read a product instead of the scalar.
             t.op(ir, EU_FMUL, patternTemp(10), {patternTemp(10), patternConstant(3)}, 3);
             t.op(ir, EU_FMUL, patternOutput(0), {patternTemp(10), scalar(patternConstant(4))}, 3);
         },
         "FMUL.4 R40(0), c1[0], c2[0]_noRep\nFMUL.4 R40(0), R40(0), c3[0]\nFMUL.4 R815104(0), R40(0), c4[0]_noRep\n"
         "BLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// When W itself stands in the way (it writes a channel that the rewrite reads elsewhere),
// no instruction can move above it: W moves down to P when nothing between depends on it.
TEST_F(ScalarCombinationTest, WItselfInTheWayMovesDownToP) {
    // The field moved is the value expected from the mover: 1 when it has cleared the way, 0 when
    // it has left the order alone.
    struct Move {
        const char* what;
        MirOperand between;  // what the instruction between W and P reads
        int moved;
        const char* after;
    };
    const Move moves[] = {
        {"nothing between depends on W", patternConstant(1), 1,
         "FMOV R20(0), c1[0]\nFMUL.4 R40(0), c1[0], c2[0]_noRep\nFMUL.4 R815104(0), R40(0), R20(0)_noRep\nBLR\n"},
        {"the instruction between reads W's result", patternTemp(10, 1), 0,
         "FMUL.4 R40(0), c1[0], c2[0]_noRep\nFMOV R20(0), R41(0)\nFMUL.4 R815104(0), R40(0), R20(0)_noRep\nBLR\n"},
    };
    for (const Move& m : moves) {
        MIR_INST_EXC* pW = nullptr;
        MIR_INST_EXC* pP = nullptr;
        // The program is only built here, so pW and pP still point at the instructions as emitted.
        // A failed build must end the test, because both pointers are used below.
        ASSERT_TRUE(build(
            [&](IrProgram& ir) {
                pW = scaled(ir, EU_FMUL);
                op(ir, EU_FMOV, patternTemp(5), {m.between});
                pP = op(ir, EU_FMUL, patternOutput(0), {patternTemp(10), scalar(patternTemp(5))}, 3);
            },
            kqgtest::PS30));
        ROUTINE_EXC* pRoutine = scmRoutineAt(info(), 0);
        // W is handed in as the instruction in the way as well as the start of the chain, which
        // leaves moving it down to P as the one way out.
        EXPECT_EQ(scmMoveMirForScalarCombine(info(), pW, pW, pP, 0, scmBlockAt(pRoutine, pW->blockNo)), m.moved)
            << m.what;
        EXPECT_EQ(printedMir(0), m.after) << m.what;
    }
}

// Random straight-line programs made of what the pass looks for: chains of replicated
// products or sums from a vector and a scalar through vector links to a second scalar, an
// FMAD or a dot product, modifiers on the chain's operands, and writes of the scalars, the
// vectors and the results placed between the links. Finite inputs (temporaries loaded
// with multiples of 1/4, whose products and sums stay exact); the outputs within the
// rounding tolerance after the pass.
class ScalarCombinationRandomTest : public ScalarCombinationTest {
public:
    // Registers 1 to 8 hold the scalars, vectors and results, and registers 20 to 22 the values
    // inside a chain. As results go back into registers 1 to 8, a later chain can read what an
    // earlier one computed.
    void randomProgram(IrProgram& ir, std::mt19937& random) {
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        const auto quarter = [&] {
            // The values run from 0.25 to 3 in steps of a quarter and are never zero; one in three
            // on average is negative. A pick of 5 gives 6 / 4 = 1.5.
            const float value = static_cast<float>(1 + pick(12)) / 4.0f * (pick(3) == 0 ? -1.0f : 1.0f);
            uint32_t bits = 0;
            // The immediate operand carries the bit pattern of the float, not its number converted
            // to an integer.
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        };
        // About one call in three writes a single channel of registers 1 to 8. It may hit a
        // scalar, a vector or an earlier result that the chain uses, or nothing that matters to
        // it.
        const auto interfere = [&] {
            if (pick(3) == 0) {
                const MirOperand to = patternTemp(1 + pick(8), pick(4));
                if (pick(2) == 0) {
                    op(ir, EU_MOVIMM, to, {imm(quarter())});
                } else {
                    op(ir, EU_FMOV, to, {patternTemp(1 + pick(8), pick(4))});
                }
            }
        };
        // A scalar is an immediate one time in four and otherwise a single channel read without
        // replication; a vector starts at x and steps with the repetitions.
        const auto operand = [&](bool scalarOperand) {
            if (scalarOperand) {
                return pick(4) == 0 ? imm(quarter()) : scalar(patternTemp(1 + pick(8), pick(4)));
            }
            return patternTemp(1 + pick(8));
        };
        // All 32 channels get a value first, so no operand of a chain reads a register that was
        // never written.
        for (uint32_t reg = 1; reg <= 8; ++reg) {
            for (uint32_t c = 0; c < 4; ++c) {
                op(ir, EU_MOVIMM, patternTemp(reg, c), {imm(quarter())});
            }
        }
        const uint32_t chains = 2 + pick(4);
        for (uint32_t n = 0; n < chains; ++n) {
            const uint32_t word = pick(2) == 0 ? EU_FMUL : EU_FADD;
            // One to three extra repetitions, so the chains are two to four channels wide.
            const uint32_t count = 1 + pick(3);
            const bool scalarFirst = pick(2) == 0;
            // One source is a scalar and the other a vector, in either order, so the pass has to
            // recognise W both ways round.
            MIR_INST_EXC* pW = op(ir, word, patternTemp(20), {operand(scalarFirst), operand(!scalarFirst)}, count);
            pW->src[pick(2)].modifier = pick(3) == 0 ? 1 + pick(3) : 0;
            uint32_t last = 20;
            // At most two links follow, each writing the next register, so last ends between 20
            // and 22 and names the register that P must read.
            for (uint32_t links = pick(3); links > 0; --links) {
                interfere();
                op(ir, word, patternTemp(last + 1), {patternTemp(last), operand(false)}, count);
                ++last;
            }
            interfere();
            // A chain of products ends in a product with a scalar (0), an FMAD (1) or a dot
            // product (2); a chain of sums always ends in a sum with a scalar.
            const uint32_t end = word == EU_FMUL ? pick(3) : 0;
            const uint32_t target = 1 + pick(8);
            MIR_INST_EXC* pP = nullptr;
            if (end == 1) {
                pP = op(ir, EU_FMAD, patternTemp(target), {patternTemp(last), operand(true), operand(false)}, count);
            } else if (end == 2) {
                // The sum goes to a single channel, so any of the four can be the target.
                pP = op(ir, EU_FMAC, patternTemp(target, pick(4)), {patternTemp(last), operand(false)}, count);
            } else {
                pP = op(ir, word, patternTemp(target), {patternTemp(last), operand(true)}, count);
            }
            if (last == 20 && pick(2) == 0) {
                // Sums get a negation only, since an absolute value does not split over a sum: |1
                // + -2| is 1, but |1| + |-2| is 3. Products may get any of the three modifiers.
                pP->src[0].modifier = word == EU_FADD ? kNegate : 1 + pick(3);
            }
            // Swapping the two sources keeps the value of a sum, a product or a dot product. The
            // modifier is set before this, so it travels with the chain's operand.
            if (pick(2) == 0) {
                std::swap(pP->src[0], pP->src[1]);
            }
        }
        // Each register fills four output channels, register 1 from 0 and register 8 from 28, so a
        // wrong value left in any of the eight shows in the comparison.
        for (uint32_t reg = 1; reg <= 8; ++reg) {
            op(ir, EU_FMOV, patternOutput(4 * (reg - 1)), {patternTemp(reg)}, 3);
        }
    }
};

TEST_F(ScalarCombinationRandomTest, ProgramsComputeTheSameAfterThePass) {
    uint32_t rewritten = 0;
    sweepRandomStraightLine([&](IrProgram& ir, std::mt19937& random) { randomProgram(ir, random); },
                            [&](SCM_SHADER_INFO_EXC* pInfo) {
                                // The contents must be taken before the pass changes the program,
                                // as the count of rewritten instructions is a comparison with
                                // them.
                                const kqgtest::MirContents before = kqgtest::takeMirContents(pInfo);
                                const int status = scmScalarCombinationInMir_exc(pInfo);
                                rewritten += kqgtest::countRewritten(before, pInfo);
                                return status;
                            },
                            true, kqgtest::kRoundingTolerance);
    // Without this the sweep would also succeed if the pass never changed anything.
    EXPECT_GT(rewritten, 0u);
}

// Every corpus shader in the all-ones context computes the same right before and right
// after the step, within the rounding tolerance.
class ScalarCombinationCorpusTest : public kqgtest::CompilerTest {};

TEST_F(ScalarCombinationCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("scalar combination"), 19);
    // At least one shader must get to the step, or the comparison would have covered nothing.
    EXPECT_GT(totals.reached, 0u);
}

}  // namespace scalar_combination_test

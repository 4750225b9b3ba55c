/*
 * Builds small integer programs, runs the peephole pass over them, and checks both the exact
 * instructions it leaves and the values they compute. The table-driven tests hand their rows to
 * one checker, which interprets a program before and after the pass from equal inputs and compares
 * a list of registers as well as the printed MIR. Two helpers, for immediate widths and exchanged
 * compares, and the step that takes over a shift's operand are also called directly. The last part
 * replaces float statements of random programs with integer work, sweeps them for equal results,
 * and then does a similar sweep over the shader corpus.
 */
#include "compiler/optimize/peephole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/optimiser_harness.h"

// Named, not anonymous: the unity batches put other test files beside this one.
namespace peephole_test {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirInterpreter;
using kqgtest::MirOperand;

// The one bit that the table cases and the random sweep put into passMask; the corpus test sets
// every bit instead.
constexpr uint64_t kPeepholeBit = uint64_t{1} << 19;
// A condCode that prints as GT. When the operands of a compare change places it must become 4,
// which prints as LT.
constexpr uint32_t kGreater = 1;
constexpr uint32_t kNegate = 1;
// Prints as P8197 in the expected strings, which puts the base at 8192.
constexpr uint32_t kPredicate = SCM_PRED_IFCONV_BASE + 5;

// The registers of the fixtures: a and b inputs, r the loaded immediate, x the shifted
// operand, t the shift's result, d and e results. The first fresh temporary is R22404.
constexpr uint32_t a = scmRegNo(1, 0), b = scmRegNo(2, 0), r = scmRegNo(3, 0), x = scmRegNo(4, 0),
                   t = scmRegNo(5, 0), d = scmRegNo(8, 0), e = scmRegNo(9, 0), x1 = scmRegNo(4, 1),
                   d1 = scmRegNo(8, 1);

using Emit = std::function<MIR_INST_EXC*(uint32_t, MirOperand, std::initializer_list<MirOperand>, uint32_t)>;

// One row of a test table. The row holds a function and not finished instructions, because each
// case needs a freshly restarted program to emit into.
struct Case {
    const char* what;
    std::function<void(const Emit&)> build;
    // Compared character for character. Registers print as flat numbers, four channels to a
    // register, so r, which is register 3 channel 0, shows as R12. A source shift prints at the
    // end of the line, after source 1, although it applies to source 0: "R16(0), R8(0)<<4" means
    // (x << 4) + b for an IADD.
    std::string expected;  // the MIR after the pass, as printed
};

// Returns its argument, as do the two helpers below, so that they can be nested around an emit
// call inside a table row.
MIR_INST_EXC* signedForm(MIR_INST_EXC* pInst) {
    scmSetMirFlag(pInst, SCM_MIRF_SIGNED, true);
    return pInst;
}

// A positive amount shifts source 0 left and a negative one shifts it right. The field is
// unsigned, so -3 is stored as 0xFFFFFFFD.
MIR_INST_EXC* shifted(MIR_INST_EXC* pInst, int32_t amount) {
    pInst->immShift = static_cast<uint32_t>(amount);
    return pInst;
}

MIR_INST_EXC* compare(MIR_INST_EXC* pInst, uint32_t kind) {
    pInst->condCode = kind;
    return pInst;
}

// Holds the check shared by the table tests. A case has to pass on two counts: the text shows
// which folds were made, and the two interpreter runs show that they kept the results.
class PeepholeTest : public kqgtest::DataflowTablesTest {
protected:
    // Inputs that tell the shifts and signs apart: negative, with bits at both ends.
    static void seed(MirInterpreter* pRun) {
        // Indexed by register, so a starts as 0x155, b as 0x7700000D and x as 0xC0000107. Shifting
        // x right by 2 gives 0xF0000041 with sign fill and 0x30000041 without, so a fold that
        // picks the wrong kind of shift shows up in the result. Registers 8 and 9, the results,
        // get no value here.
        const uint32_t values[] = {0x9234567Bu, 0x00000155u, 0x7700000Du, 0xF0000013u, 0xC0000107u, 0x0000003Cu};
        for (uint32_t n = 0; n < std::size(values); ++n) {
            for (uint32_t c = 0; c < 4; ++c) {
                // Each channel differs from its neighbour by 0x111, so reading the wrong channel
                // gives a different value.
                pRun->set(SCM_KIND_GENERAL, scmRegNo(n, c), values[n] + 0x111u * c);
            }
        }
        // Given the same value in both runs, so that predicated instructions go the same way
        // before and after the pass.
        pRun->set(SCM_KIND_PREDICATE, kPredicate, 0);
    }

    // Runs the pass over the one-block program and checks its MIR and that every
    // register holds the same value after it as before.
    void check(const Case& c) {
        SCOPED_TRACE(c.what);
        restartProgram(8, 64);
        // Restarting the counter for every case makes the first fresh register R22404 each time;
        // otherwise the expected strings would depend on the cases run earlier.
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        info()->passMask = kPeepholeBit;
        IrProgram ir(info(), 1);
        c.build([&](uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs, uint32_t repeat) {
            return emit(ir, word, dst, srcs, repeat);
        });
        ir.finish();
        buildFlow();
        // The reference run has to come before the pass, which rewrites this same instruction list
        // in place.
        MirInterpreter before;
        seed(&before);
        ASSERT_TRUE(before.run(ir.routine(0).firstMir));

        scmPeepHoleOpt_exc(info());
        EXPECT_EQ(printedMir(), c.expected);
        MirInterpreter after;
        seed(&after);
        // The head of the list is read again from the routine, since the pass may have inserted or
        // changed instructions.
        ASSERT_TRUE(after.run(ir.routine(0).firstMir));
        // x1 and d1 are here for the cases with a repeat, which also write channel 1. Fresh
        // registers are left out because they have no counterpart in the first run.
        for (const uint32_t reg : {a, b, r, x, x1, t, d, d1, e}) {
            EXPECT_EQ(after.get(SCM_KIND_GENERAL, reg), before.get(SCM_KIND_GENERAL, reg)) << "register " << reg;
        }
    }
};

// Immediates loaded by a MOVIMM fold into the immediate forms of the readers after it; the
// MOVIMM stays for dead-code elimination.
TEST_F(PeepholeTest, LoadedImmediatesFoldIntoImmediateForms) {
    const std::vector<Case> cases = {
        {"IADD of a and the 5 becomes IADDI 5",
         [](const Emit& f) {
             f(EU_MOVIMM, gpr(r), {imm(5)}, 0);
             f(EU_IADD, gpr(d), {gpr(a), gpr(r)}, 0);
         },
         "MOVIMM R12(0), 0x00000005\nIADDI R32(0), R4(0), 0x00000005\n"},
        {"ISUB of the 5 minus a is not folded",
         [](const Emit& f) {
             // The immediate takes the place of source 1, and a subtraction can't exchange its
             // operands: that would compute a - 5 in place of 5 - a.
             f(EU_MOVIMM, gpr(r), {imm(5)}, 0);
             f(EU_ISUB, gpr(d), {gpr(r), gpr(a)}, 0);
         },
         "MOVIMM R12(0), 0x00000005\nISUB R32(0), R12(0), R4(0)\n"},
        {"ICMP GT of 3000 against a becomes ICMPI LT of a against 3000",
         [](const Emit& f) {
             f(EU_MOVIMM, gpr(r), {imm(3000)}, 0);
             // 3000 > a is the same as a < 3000, so the constant can move to source 1 if the
             // compare kind changes from 1 to 4 along with it.
             compare(f(EU_ICMP, gpr(d), {gpr(r), gpr(a)}, 0), kGreater);
         },
         "MOVIMM R12(0), 0x00000BB8\nICMPI_LT R32(0), R4(0), 0x00000BB8\n"},
        {"ICMP GT of 9000 is not folded",
         [](const Emit& f) {
             // Compares take immediates up to 8191, a wider range than the 1023 of the arithmetic
             // and logic operations, so 3000 fits above and 9000 does not.
             f(EU_MOVIMM, gpr(r), {imm(9000)}, 0);
             compare(f(EU_ICMP, gpr(d), {gpr(r), gpr(a)}, 0), kGreater);
         },
         "MOVIMM R12(0), 0x00002328\nICMP_GT R32(0), R12(0), R4(0)\n"},
        {"AND with 1024 is not folded, with 1023 it is",
         [](const Emit& f) {
             // The two values lie on either side of the limit of 1023, so the case would catch a
             // bound that is off by one.
             f(EU_MOVIMM, gpr(r), {imm(1024)}, 0);
             f(EU_AND, gpr(d), {gpr(a), gpr(r)}, 0);
             f(EU_MOVIMM, gpr(t), {imm(1023)}, 0);
             f(EU_AND, gpr(e), {gpr(a), gpr(t)}, 0);
         },
         "MOVIMM R12(0), 0x00000400\nAND R32(0), R4(0), R12(0)\n"
         "MOVIMM R20(0), 0x000003FF\nANDI R36(0), R4(0), 0x000003FF\n"},
        {"a rewritten register folds only into the readers before the rewrite",
         [](const Emit& f) {
             f(EU_MOVIMM, gpr(r), {imm(7)}, 0);
             f(EU_OR, gpr(d), {gpr(r), gpr(a)}, 0);
             // From here on r holds a + b. Folding the 7 into the XOR below would use a value that
             // is no longer in the register.
             f(EU_IADD, gpr(r), {gpr(a), gpr(b)}, 0);
             f(EU_XOR, gpr(e), {gpr(b), gpr(r)}, 0);
         },
         "MOVIMM R12(0), 0x00000007\nORI R32(0), R4(0), 0x00000007\n"
         "IADD R12(0), R4(0), R8(0)\nXOR R36(0), R8(0), R12(0)\n"},
        {"70000 is never folded",
         [](const Emit& f) {
             // Above 65535, the largest value in any of the immediate fields tested here, so even
             // a shift can't take it.
             f(EU_MOVIMM, gpr(r), {imm(70000)}, 0);
             f(EU_SHL, gpr(d), {gpr(a), gpr(r)}, 0);
         },
         "MOVIMM R12(0), 0x00011170\nSHL R32(0), R4(0), R12(0)\n"},
        {"a shift takes 65535 in its 16-bit field",
         [](const Emit& f) {
             f(EU_MOVIMM, gpr(r), {imm(65535)}, 0);
             f(EU_SHR, gpr(d), {gpr(a), gpr(r)}, 0);
         },
         "MOVIMM R12(0), 0x0000FFFF\nSHRI R32(0), R4(0), 0x0000FFFF\n"},
        {"each instruction is first simplified against its immediates",
         [](const Emit& f) {
             f(EU_MOVIMM, gpr(r), {imm(5)}, 0);
             // Adding 0 turns into a plain move first. The move doesn't end the search for readers
             // of r, so the next IADD still gets its immediate, and it goes on reading d rather
             // than a.
             f(EU_IADD, gpr(d), {gpr(a), imm(0)}, 0);
             f(EU_IADD, gpr(e), {gpr(d), gpr(r)}, 0);
         },
         "MOVIMM R12(0), 0x00000005\nFMOV R32(0), R4(0)\nIADDI R36(0), R32(0), 0x00000005\n"},
        {"a kept MOVIMM is not folded",
         [](const Emit& f) {
             scmSetMirFlag(f(EU_MOVIMM, gpr(r), {imm(5)}, 0), SCM_MIRF_KEEP_CONST, true);
             f(EU_IADD, gpr(d), {gpr(a), gpr(r)}, 0);
         },
         "MOVIMM R12(0), 0x00000005\nIADD R32(0), R4(0), R12(0)\n"},
        {"a MOVIMM under a predicate is not folded",
         [](const Emit& f) {
             // If the predicate suppresses the load, r keeps its old value, so the reader can't
             // assume that it holds 5.
             predicate(f(EU_MOVIMM, gpr(r), {imm(5)}, 0), kPredicate);
             f(EU_IADD, gpr(d), {gpr(a), gpr(r)}, 0);
         },
         "(P8197) MOVIMM R12(0), 0x00000005\nIADD R32(0), R4(0), R12(0)\n"},
        {"a repeated reader is not folded",
         [](const Emit& f) {
             f(EU_MOVIMM, gpr(r), {imm(5)}, 0);
             // A repeat of 1 prints as ".2" and covers two channels, while the MOVIMM has loaded
             // just one channel of r.
             f(EU_IADD, gpr(d), {gpr(a), gpr(r)}, 1);
         },
         "MOVIMM R12(0), 0x00000005\nIADD.2 R32(0), R4(0), R12(0)\n"},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// A shift by a constant folds into the source-0 shift of a later reader of its result.
TEST_F(PeepholeTest, ShiftsFoldIntoSourceShifts) {
    const std::vector<Case> cases = {
        {"SHLI of x by 4 into an IADD's source 0",
         [](const Emit& f) {
             f(EU_SHLI, gpr(t), {gpr(x), imm(4)}, 0);
             // t is x << 4, so the reader can take x and do the shift itself. The SHLI stays in
             // place, which keeps t valid for other readers.
             f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0);
         },
         "SHLI R20(0), R16(0), 0x00000004\nIADD R32(0), R16(0), R8(0)<<4\n"},
        {"SHL by an immediate into source 1 of an AND, the operands exchanged",
         [](const Emit& f) {
             f(EU_SHL, gpr(t), {gpr(x), imm(3)}, 0);
             // Only source 0 has a shift, so t must first change places with b. AND gives the same
             // result either way round.
             f(EU_AND, gpr(d), {gpr(b), gpr(t)}, 0);
         },
         "SHL R20(0), R16(0), 0x00000003\nAND R32(0), R16(0), R8(0)<<3\n"},
        {"SHLI by 4 into a left shift of 2 makes 6; into one of 5 nothing",
         [](const Emit& f) {
             f(EU_SHLI, gpr(t), {gpr(x), imm(4)}, 0);
             shifted(f(EU_OR, gpr(d), {gpr(t), gpr(b)}, 0), 2);
             // The amounts add up: 4 + 2 = 6 is folded above, but 4 + 5 = 9 is left alone. The
             // largest total folded in this table is the 7 of the XOR case.
             shifted(f(EU_OR, gpr(e), {gpr(t), gpr(b)}, 0), 5);
         },
         "SHLI R20(0), R16(0), 0x00000004\nOR R32(0), R16(0), R8(0)<<6\n"
         "OR R36(0), R20(0), R8(0)<<5\n"},
        {"signed SHRI into a signed IADD's right shift",
         [](const Emit& f) {
             signedForm(f(EU_SHRI, gpr(t), {gpr(x), imm(2)}, 0));
             // Two right shifts of the same kind combine as 2 + 3 = 5, printed as >>5. Both
             // instructions carry the signed flag, so the sign is filled in the same way.
             signedForm(shifted(f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0), -3));
         },
         "SHRI_Sign R20(0), R16(0), 0x00000002\nIADD_Sign R32(0), R16(0), R8(0)>>5\n"},
        {"unsigned SHRI into an XOR",
         [](const Emit& f) {
             f(EU_SHRI, gpr(t), {gpr(x), imm(7)}, 0);
             // XOR shifts its source 0 logically, which matches the unsigned SHRI, so no sign bits
             // are lost or added.
             f(EU_XOR, gpr(d), {gpr(t), gpr(b)}, 0);
         },
         "SHRI R20(0), R16(0), 0x00000007\nXOR R32(0), R16(0), R8(0)>>7\n"},
        {"SHRI into an IADD of another signed flag is not folded",
         [](const Emit& f) {
             f(EU_SHRI, gpr(t), {gpr(x), imm(2)}, 0);
             signedForm(f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0));
         },
         "SHRI R20(0), R16(0), 0x00000002\nIADD_Sign R32(0), R20(0), R8(0)\n"},
        {"the walk ends where t is written again",
         [](const Emit& f) {
             f(EU_SHLI, gpr(t), {gpr(x), imm(1)}, 0);
             // This reader also overwrites t. It can still be folded, because it reads t before
             // writing it, but the IADD after it sees the new t and must stay as it is.
             f(EU_IADD, gpr(t), {gpr(t), gpr(b)}, 0);
             f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0);
         },
         "SHLI R20(0), R16(0), 0x00000001\nIADD R20(0), R16(0), R8(0)<<1\n"
         "IADD R32(0), R20(0), R8(0)\n"},
        {"ISUB reading t in source 1 is not exchanged",
         [](const Emit& f) {
             f(EU_SHLI, gpr(t), {gpr(x), imm(1)}, 0);
             // Exchanging the operands to bring t into source 0 would compute t - b in place of b
             // - t.
             f(EU_ISUB, gpr(d), {gpr(b), gpr(t)}, 0);
         },
         "SHLI R20(0), R16(0), 0x00000001\nISUB R32(0), R8(0), R20(0)\n"},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// Where x does not hold its value until the reader (the shift writes it, or an instruction
// between writes it), the last write of x before the shift hands it to a fresh register.
TEST_F(PeepholeTest, ShiftsKeepTheirOperandAvailable) {
    const std::vector<Case> cases = {
        {"in place: the write of x writes the fresh register",
         [](const Emit& f) {
             f(EU_IADD, gpr(x), {gpr(a), gpr(b)}, 0);
             // The shift destroys the unshifted x that the reader would need. With the first IADD
             // writing R22404 instead, that value survives, and x still ends up with the shifted
             // result.
             f(EU_SHLI, gpr(x), {gpr(x), imm(4)}, 0);
             f(EU_IADD, gpr(d), {gpr(x), gpr(b)}, 0);
         },
         "IADD R22404(0), R4(0), R8(0)\nSHLI R16(0), R22404(0), 0x00000004\n"
         "IADD R32(0), R22404(0), R8(0)<<4\n"},
        {"in place, x read before the shift: a copy follows its write",
         [](const Emit& f) {
             f(EU_IADD, gpr(x), {gpr(a), gpr(b)}, 0);
             // This OR reads x between its write and the shift. Redirecting the write would leave
             // it with a stale x, so x keeps its write and the value is copied.
             f(EU_OR, gpr(e), {gpr(x), gpr(b)}, 0);
             f(EU_SHLI, gpr(x), {gpr(x), imm(4)}, 0);
             f(EU_IADD, gpr(d), {gpr(x), gpr(b)}, 0);
         },
         "IADD R16(0), R4(0), R8(0)\nFMOV R22404(0), R16(0)\nOR R36(0), R16(0), R8(0)\n"
         "SHLI R16(0), R22404(0), 0x00000004\nIADD R32(0), R22404(0), R8(0)<<4\n"},
        {"x written between the shift and the reader: a copy follows its write",
         [](const Emit& f) {
             f(EU_IADD, gpr(x), {gpr(a), gpr(b)}, 0);
             f(EU_SHLI, gpr(t), {gpr(x), imm(4)}, 0);
             // Overwrites x before the reader of t runs. The reader must therefore use the copy in
             // R22404, while x itself still has to end as b + b.
             f(EU_IADD, gpr(x), {gpr(b), gpr(b)}, 0);
             f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0);
         },
         "IADD R16(0), R4(0), R8(0)\nFMOV R22404(0), R16(0)\nSHLI R20(0), R22404(0), 0x00000004\n"
         "IADD R16(0), R8(0), R8(0)\nIADD R32(0), R22404(0), R8(0)<<4\n"},
        {"in place without a write of x in the block: nothing",
         [](const Emit& f) {
             // With no earlier write of x in the block there is no point at which to save the
             // unshifted value, so the reader keeps using the shift's result.
             f(EU_SHLI, gpr(x), {gpr(x), imm(4)}, 0);
             f(EU_IADD, gpr(d), {gpr(x), gpr(b)}, 0);
         },
         "SHLI R16(0), R16(0), 0x00000004\nIADD R32(0), R16(0), R8(0)\n"},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// What the folds leave alone because it would compute something else: each case computes
// differently when folded.
TEST_F(PeepholeTest, ShiftsThatWouldChangeTheResultStay) {
    const std::vector<Case> cases = {
        {"a right shift into a left source shift",
         [](const Emit& f) {
             f(EU_SHRI, gpr(t), {gpr(x), imm(4)}, 0);
             // Shifting right by 4 clears low bits that a net shift right by 2 would keep. For x =
             // 0xC0000107 the two steps give 0x30000040, the single shift 0x30000041, and the AND
             // with b keeps the differing bit.
             shifted(f(EU_AND, gpr(d), {gpr(t), gpr(b)}, 0), 2);
         },
         "SHRI R20(0), R16(0), 0x00000004\nAND R32(0), R20(0), R8(0)<<2\n"},
        {"a left shift into a right source shift",
         [](const Emit& f) {
             f(EU_SHLI, gpr(t), {gpr(x), imm(2)}, 0);
             // The left shift drops the top bits of x. Here (x << 2) >> 4 is 0x41, whereas x >> 2
             // would be 0x30000041.
             shifted(f(EU_AND, gpr(d), {gpr(t), gpr(b)}, 0), -4);
         },
         "SHLI R20(0), R16(0), 0x00000002\nAND R32(0), R20(0), R8(0)>>4\n"},
        {"an unsigned right shift into an unsigned IADD, which shifts arithmetically",
         [](const Emit& f) {
             f(EU_SHRI, gpr(t), {gpr(x), imm(3)}, 0);
             // The SHRI fills with zeros and gives 0x18000020. The source shift of an IADD fills
             // with the sign and would give 0xF8000020.
             f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0);
         },
         "SHRI R20(0), R16(0), 0x00000003\nIADD R32(0), R20(0), R8(0)\n"},
        {"a signed right shift into a signed OR, which shifts logically",
         [](const Emit& f) {
             signedForm(f(EU_SHRI, gpr(t), {gpr(x), imm(3)}, 0));
             // The reverse of the case above: the SHRI fills with the sign, the OR's own shift
             // with zeros. The results would be 0xFF00002D and 0x7F00002D, so equal signed flags
             // are not enough for a fold.
             signedForm(f(EU_OR, gpr(d), {gpr(t), gpr(b)}, 0));
         },
         "SHRI_Sign R20(0), R16(0), 0x00000003\nOR_Sign R32(0), R20(0), R8(0)\n"},
        {"IMAX, IMIN and ICLAMP get no shift",
         [](const Emit& f) {
             f(EU_SHLI, gpr(t), {gpr(x), imm(2)}, 0);
             // None of the three readers writes t, so each of them is a candidate for the fold and
             // each has to be turned down.
             f(EU_IMAX, gpr(d), {gpr(t), gpr(b)}, 0);
             f(EU_IMIN, gpr(e), {gpr(t), gpr(b)}, 0);
             f(EU_ICLAMP, gpr(r), {gpr(t), gpr(b)}, 0);
         },
         "SHLI R20(0), R16(0), 0x00000002\nIMAX R32(0), R20(0), R8(0)\n"
         "IMIN R36(0), R20(0), R8(0)\nICLAMP R12(0), R20(0), R8(0)\n"},
        {"a negated reader of a right shift",
         [](const Emit& f) {
             signedForm(f(EU_SHRI, gpr(t), {gpr(x), imm(2)}, 0));
             // Negation and an arithmetic right shift can't change places, because the shift
             // rounds down: -(7 >> 2) is -1, but (-7) >> 2 is -2.
             signedForm(f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0))->src[0].modifier = kNegate;
         },
         "SHRI_Sign R20(0), R16(0), 0x00000002\nIADD_Sign R32(0), -R20(0), R8(0)\n"},
        {"a shift of a negated operand",
         [](const Emit& f) {
             // The reader would take over the register and the amount; with plain x in it the
             // minus sign would be lost.
             f(EU_SHLI, gpr(t), {gpr(x), imm(2)}, 0)->src[0].modifier = kNegate;
             f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0);
         },
         "SHLI R20(0), -R16(0), 0x00000002\nIADD R32(0), R20(0), R8(0)\n"},
        {"a shift under a predicate",
         [](const Emit& f) {
             // When the predicate suppresses the shift, t keeps its earlier value, which x << 2
             // does not describe.
             predicate(f(EU_SHLI, gpr(t), {gpr(x), imm(2)}, 0), kPredicate);
             f(EU_IADD, gpr(d), {gpr(t), gpr(b)}, 0);
         },
         "(P8197) SHLI R20(0), R16(0), 0x00000002\nIADD R32(0), R20(0), R8(0)\n"},
        {"in place, x written under a predicate: copied, not renamed",
         [](const Emit& f) {
             // If this write were renamed and then suppressed, the fresh register would hold
             // nothing useful. Copying x afterwards picks up whichever value it has, written or
             // old.
             predicate(f(EU_IADD, gpr(x), {gpr(a), gpr(b)}, 0), kPredicate);
             f(EU_SHLI, gpr(x), {gpr(x), imm(4)}, 0);
             f(EU_IADD, gpr(d), {gpr(x), gpr(b)}, 0);
         },
         "(P8197) IADD R16(0), R4(0), R8(0)\nFMOV R22404(0), R16(0)\n"
         "SHLI R16(0), R22404(0), 0x00000004\nIADD R32(0), R22404(0), R8(0)<<4\n"},
        {"in place, x written with another channel: copied, not renamed",
         [](const Emit& f) {
             // The repeat writes channels 0 and 1 of x. Renaming the destination would move both
             // and leave x1 without its new value, so only channel 0 is copied.
             f(EU_IADD, gpr(x), {gpr(a), gpr(b)}, 1);
             f(EU_SHLI, gpr(x), {gpr(x), imm(4)}, 0);
             f(EU_IADD, gpr(d), {gpr(x), gpr(b)}, 0);
         },
         "IADD.2 R16(0), R4(0), R8(0)\nFMOV R22404(0), R16(0)\n"
         "SHLI R16(0), R22404(0), 0x00000004\nIADD R32(0), R22404(0), R8(0)<<4\n"},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// Calls the two helpers directly. The folds above depend on both: one decides whether a constant
// fits an instruction, the other gives the compare kind to use after its operands are exchanged.
TEST_F(PeepholeTest, ImmediateFieldsAndExchangedCompares) {
    struct Row {
        uint32_t word;
        uint32_t largest;  // the largest value that fits
    };
    const Row rows[] = {{EU_IMUL24, 1023}, {EU_IMUL16, 1023}, {EU_IMAC24, 1023}, {EU_IMAC16, 1023},
                        {EU_IADD, 1023},   {EU_IADDC, 1023},  {EU_ISUB, 1023},   {EU_ISUBC, 1023},
                        {EU_IMAX, 1023},   {EU_IMIN, 1023},   {EU_ICMP, 8191},   {EU_ICLAMP, 1023},
                        {EU_SHL, 65535},   {EU_SHR, 65535},   {EU_NOR, 1023},    {EU_AND, 1023},
                        {EU_OR, 1023},     {EU_XOR, 1023},    {EU_AVE, 1023},    {0x0893, 1023},
                        {EU_LPCMP, 1023}};
    for (const Row& row : rows) {
        EXPECT_EQ(scmImmDataFitsInOpcode_exc(row.word, 0), 1) << std::hex << row.word;
        // The limit itself must fit and the next value must not: 1023 and 1024 for an ADD, 8191
        // and 8192 for a compare, 65535 and 65536 for a shift.
        EXPECT_EQ(scmImmDataFitsInOpcode_exc(row.word, row.largest), 1) << std::hex << row.word;
        EXPECT_EQ(scmImmDataFitsInOpcode_exc(row.word, row.largest + 1), 0) << std::hex << row.word;
    }
    // Words without an immediate field here must refuse even 0, the value that fits everywhere
    // else.
    for (const uint32_t other : {EU_FADD, EU_IMUL32, EU_MOVIMM, EU_DEAL, 0u}) {
        EXPECT_EQ(scmImmDataFitsInOpcode_exc(other, 0), 0) << std::hex << other;
    }
    // Kinds 1 and 4 change into each other, as do 3 and 6, while 0, 2, 5 and 7 stay as they are.
    // Exchanging twice therefore gives back the first kind.
    const std::pair<uint32_t, uint32_t> compares[] = {{0, 0}, {1, 4}, {2, 2}, {3, 6}, {4, 1}, {5, 5}, {6, 3}, {7, 7}};
    for (const auto& [kind, exchanged] : compares) {
        EXPECT_EQ(scmRevertCmpOp(kind), exchanged) << kind;
    }
}

// The carrying forms shift their source 0 in no way a shift instruction could stand for.
TEST_F(PeepholeTest, CarryingOperationsGetNoShift) {
    restartProgram(8, 64);
    IrProgram ir(info(), 1);
    emit(ir, EU_SHLI, gpr(t), {gpr(x), imm(2)});
    emit(ir, EU_IADDC, gpr(d), {gpr(t), gpr(b)});
    emit(ir, EU_ISUBC, gpr(e), {gpr(t), gpr(b)});
    ir.finish();
    buildFlow();
    const std::string before = printedMir();
    scmPeepHoleOpt_exc(info());
    EXPECT_EQ(printedMir(), before);
}

// Algorithm C on its own: the shift as the block's first instruction, and a copy that would
// part a sample from the SAMP_EX that extends it, answer -1 and change nothing.
TEST_F(PeepholeTest, TakingOverTheOperandCanBeRefused) {
    restartProgram(8, 64);
    program()->vecTempCounter = SCM_REG_INDEX_FIRST;
    IrProgram ir(info(), 1);
    // Nothing stands before this shift in the block, so there is no earlier write of x whose value
    // could be handed over.
    MIR_INST_EXC* pFirst = emit(ir, EU_SHLI, gpr(t), {gpr(x), imm(4)});
    MIR_INST_EXC* pSample = emit(ir, EU_SAMP, gpr(x), {gpr(a)});
    kqgtest::fillSample(pSample, x, a, 3);
    MIR_INST_EXC* pExtension = emit(ir, EU_SAMP_EX, gpr(e), {gpr(b)});
    // The pair is linked in both directions. The sample writes x, so a copy of x would have to go
    // directly after it, between the two linked instructions.
    pSample->sampleExLink = pExtension;
    pExtension->sampleBackLink = pSample;
    MIR_INST_EXC* pShift = emit(ir, EU_SHLI, gpr(t), {gpr(x), imm(4)});
    ir.finish();
    buildFlow();
    BASIC_BLOCK* pBlock = scmBlockAt(&ir.routine(0), SCM_BLOCK_FIRST_REAL);
    ASSERT_NE(pBlock, nullptr);
    const std::string before = printedMir();
    EXPECT_EQ(scmCheckAbortShiftOpt_exc(info(), 0, pBlock, pFirst, 0), -1);
    EXPECT_EQ(scmCheckAbortShiftOpt_exc(info(), 0, pBlock, pShift, 1), -1);
    EXPECT_EQ(printedMir(), before);
    // A refusal must not use up a fresh register number either.
    EXPECT_EQ(program()->vecTempCounter, SCM_REG_INDEX_FIRST);
}

// Random integer work over the random programs' registers: a MOVIMM of a value of every
// field width or a shift (in place or not, by up to 33) with one to three readers after it
// in its block, the operations with immediate forms and source shifts, both signed flags,
// a few negated operands and writes of the shifted register between.
class IntegerFiller {
public:
    // The engine is seeded from the program's number alone, so a failing seed produces the same
    // draws when it is run again with the same library.
    IntegerFiller(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed) : info_(pInfo), random_(seed * 7919u + 17u) {}

    // Turns a float statement that writes registers 3 to 5 into a MOVIMM or a shift and adds its
    // readers behind it. Added instructions have integer opcodes, so they would fail the statement
    // test if the walk came to them as well.
    void fill(MIR_INST_EXC* p) {
        // The branches test registers 0 to 2 only, which the float work keeps writing, so
        // that the loops end as they did.
        if ((p->opcodeWord & EU_ATTR_BRANCH) && p->src[0].regKind == SCM_KIND_GENERAL &&
            p->src[0].regNo >= scmRegNo(3, 0) && p->src[0].regNo < scmRegNo(6, 0)) {
            // Moves the tested register from 3, 4 or 5 to 0, 1 or 2 and keeps its channel, since
            // subtracting a whole register leaves the channel part alone.
            p->src[0].regNo -= scmRegNo(3, 0);
        }
        const bool statement = p->flowKind == SCM_FLOW_NONE && (p->opcodeWord == EU_FADD || p->opcodeWord == EU_FMUL ||
                                                                 p->opcodeWord == EU_FMOV);
        if (!statement || p->dst.regKind != SCM_KIND_GENERAL || p->dst.regNo < scmRegNo(3, 0) ||
            p->dst.regNo >= scmRegNo(6, 0)) {
            return;
        }
        const uint32_t dst = integerRegister();
        // One draw in three shifts in place on purpose, and the other draws can still hit dst by
        // chance. These are the programs that need a fresh register.
        const uint32_t operand = below(3) == 0 ? dst : integerRegister();
        if (below(2) == 0) {
            // Covers both sides of the field limits: 1023 and 1024, 8191 and 8192, 65535 and
            // 70000.
            static constexpr uint32_t kValues[] = {0, 1, 5, 31, 1000, 1023, 1024, 3000, 8191, 8192, 9000, 65535, 70000};
            const uint32_t value = kValues[below(std::size(kValues))];
            set(p, EU_MOVIMM, dst, {SCM_KIND_IMMEDIATE, value}, {SCM_KIND_NULL, 0});
        } else {
            static constexpr uint32_t kShifts[] = {EU_SHLI, EU_SHRI, EU_SHL, EU_SHR};
            const uint32_t word = kShifts[below(std::size(kShifts))];
            const uint32_t amount = below(34);
            set(p, word, dst, {SCM_KIND_GENERAL, operand}, {SCM_KIND_IMMEDIATE, amount});
        }
        signedFlag(p);
        const uint32_t readers = 1 + below(3);
        for (uint32_t k = 0; k < readers; ++k) {
            // Each reader goes after the previous one and is told to read dst, even if an earlier
            // reader has overwritten it in the meantime. This exercises the rule that a search
            // ends at a rewrite.
            p = reader(p, dst, operand);
        }
    }

private:
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    uint32_t anyRegister() {
        // The channel is drawn in a statement of its own because C++ leaves the order of
        // evaluating function arguments open. Two draws inside one call could make different
        // programs with different compilers.
        const uint32_t channel = below(2);
        return scmRegNo(below(6), channel);
    }
    // The integer work writes registers 3 to 5 only: the loops of the programs end on
    // conditions over the others too, which it leaves to the float work.
    uint32_t integerRegister() {
        const uint32_t channel = below(2);
        return scmRegNo(3 + below(3), channel);
    }
    void signedFlag(MIR_INST_EXC* p) { scmSetMirFlag(p, SCM_MIRF_SIGNED, below(2) == 0); }

    // Clears the source shift, modifiers, index registers and swizzles left over from the float
    // statement. Callers must therefore set a shift or a negation after this call, or it would be
    // wiped out.
    static void set(MIR_INST_EXC* p, uint32_t word, uint32_t dst, std::pair<uint32_t, uint32_t> first,
                    std::pair<uint32_t, uint32_t> second) {
        p->opcodeWord = word;
        p->dst.regKind = SCM_KIND_GENERAL;
        p->dst.regNo = dst;
        p->immShift = 0;
        for (uint32_t s = 0; s < 2; ++s) {
            const std::pair<uint32_t, uint32_t>& operand = s == 0 ? first : second;
            p->src[s].regKind = operand.first;
            p->src[s].regNo = operand.second;
            p->src[s].modifier = 0;
            p->src[s].indexReg = SCM_NO_INDEX_REG;
            for (uint32_t c = 0; c < 4; ++c) {
                p->src[s].swizzle[c] = c;
            }
        }
    }

    // After p, an operation that reads what p wrote in one of its operands; now and then a
    // write of the shifted register comes first.
    MIR_INST_EXC* reader(MIR_INST_EXC* p, uint32_t written, uint32_t operand) {
        static constexpr uint32_t kOperations[] = {EU_IADD, EU_ISUB, EU_AND,  EU_OR,   EU_XOR,    EU_NOR,  EU_ICMP,
                                                   EU_IMAX, EU_IMIN, EU_IADDI, EU_ICLAMP, EU_ANDI, EU_SHL,  EU_SHR};
        // One reader in five is preceded by a write of the shifted register, the situation in
        // which a fold must first save the old value.
        const uint32_t between = below(5);
        if (between == 0) {
            p = insertAfter(p);
            const uint32_t other = anyRegister();
            set(p, EU_IADD, operand, {SCM_KIND_GENERAL, other}, {SCM_KIND_GENERAL, other});
        }
        p = insertAfter(p);
        const uint32_t word = kOperations[below(std::size(kOperations))];
        const uint32_t toOutput = below(2);
        const uint32_t outputChannel = below(4);
        // About half of the results go to output registers; the rest go back into registers 3 to
        // 5, where later integer work can read them.
        const uint32_t dst = toOutput == 0 ? SCM_REG_OUTPUT_SLOT_BASE + scmRegNo(below(2), outputChannel)
                                           : integerRegister();
        const uint32_t other = anyRegister();
        const bool second = below(3) == 0;
        const bool immediate = (word & 0x800000) != 0;
        // Drawn even when the operation takes no immediate, so the number of draws doesn't depend
        // on the opcode. The range of 0 to 1023 stays within the narrowest field.
        const uint32_t constant = below(1024);
        set(p, word, dst, {SCM_KIND_GENERAL, second ? other : written},
            {immediate ? SCM_KIND_IMMEDIATE : SCM_KIND_GENERAL, immediate ? constant : second ? written : other});
        // Three of the seven entries are zero, so many readers have no shift of their own; the
        // others test adding up amounts and mixing directions.
        static constexpr int32_t kSourceShifts[] = {0, 0, 0, 2, 5, -3, -6};
        p->immShift = static_cast<uint32_t>(kSourceShifts[below(std::size(kSourceShifts))]);
        p->condCode = 1 + below(6);
        const uint32_t negated = below(8);
        // Of the eight values, 0 negates source 0, 1 negates source 1, and the remaining six leave
        // both operands plain.
        p->src[negated & 1].modifier = negated < 2 ? 1 : 0;
        signedFlag(p);
        return p;
    }

    MIR_INST_EXC* insertAfter(MIR_INST_EXC* p) {
        // The pointer goes in as the instruction to insert after and comes back as the new one.
        // The check below is an EXPECT because ASSERT can't be used in a function that returns a
        // value.
        MIR_INST_EXC* pNew = p;
        EXPECT_EQ(scmInsertMirInstAutoUpdate_exc(&pNew, info_, nullptr, 0), SCM_STATUS_SUCCESS);
        return pNew;
    }

    SCM_SHADER_INFO_EXC* info_;
    std::mt19937 random_;
};

// Random structured programs with integer work: the same before and after the pass, up to
// the sign of zeros (the reassociation makes x * 0 the constant 0).
class PeepholeRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(PeepholeRandomTest, ProgramsComputeTheSameAfterThePass) {
    uint32_t folded = 0;
    uint32_t seed = 0;
    const uint32_t compared = sweepRandomPrograms(
        [&] {
            info()->passMask = kPeepholeBit;
            program()->vecTempCounter = SCM_REG_INDEX_FIRST;
            // Runs while a program is being prepared, before its reference results exist, so the
            // integer work is part of the program on both sides of the comparison.
            IntegerFiller filler(info(), ++seed);
            scmForEachBlockInstruction(info(), [&](ROUTINE_EXC*, MIR_INST_EXC* p) { filler.fill(p); });
        },
        [&](uint32_t) {
            // Recorded just before the pass so that the rewritten instructions can be counted
            // afterwards.
            const kqgtest::MirContents before = kqgtest::takeMirContents(info());
            scmPeepHoleOpt_exc(info());
            folded += kqgtest::countRewritten(before, info());
            return 0;
        },
        true);
    std::printf("peephole: %u random programs compared, %u instructions rewritten\n", compared, folded);
    // The lower bounds keep the test from passing on nothing, with too few programs run or with a
    // pass that hardly rewrites anything.
    EXPECT_GT(compared, 12u);
    EXPECT_GT(folded, 48u);
}

// Every corpus shader in the all-ones context computes the same right before and right
// after the step, up to the sign of zeros.
class PeepholeCorpusTest : public kqgtest::CompilerTest {};

TEST_F(PeepholeCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("peephole"), 5);
    // Equal results alone would also come from a step that does nothing, so at least one
    // instruction of the corpus must have been rewritten.
    EXPECT_GT(totals.mirRewritten, 0u);
}

}  // namespace peephole_test

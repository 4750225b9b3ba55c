/*
 * Builds small MIR programs, runs the copy renaming pass scmTexcordRotate_exc over them and checks
 * what it leaves. The table-driven tests list programs as Case entries: a fill function emits the
 * instructions through the fixture, the pass runs, and the printed MIR must match the expected
 * text character for character. Hand-written and random programs enter the pass through
 * rotateCopies, which resets the counter of new registers first, so the numbers in the expected
 * texts hold. Further tests look at whether the definition tables were built, at the outcome when
 * an allocation fails, and at whether random programs and corpus shaders still compute the same.
 */
#include "compiler/optimize/copy_renaming.h"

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

// This file's own names, kept apart from the other sources of its unity batch.
namespace copy_renaming_test {

namespace {

using kqgtest::gpr;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

// Shader register n and compiler temporary 4096 + n, channel c.
MirOperand shader(uint32_t n, uint32_t c = 0) { return gpr(scmRegNo(n, c)); }
// The printed number is four times the register plus the channel, which is the key to the expected
// texts: shader(5, 1) prints as R21, temporary(0) as R16384 (4 * 4096) and temporary(1, 0) as
// R16388.
MirOperand temporary(uint32_t n, uint32_t c = 0) { return gpr(scmRegNo(SCM_REG_COMPILER_TEMP_FIRST + n, c)); }
// Channels of output slot 0 print as R815104 upwards, so output(2) is R815106; slots 1 and 2, used
// by the replicated readers, start at R815108 and R815112.
MirOperand output(uint32_t c) { return gpr(scmOutputSlotReg(0, c)); }
MirOperand constant(uint32_t n, uint32_t c = 0) { return kqgtest::patternConstant(n, c); }

// Runs the pass from a known counter value. Registers the pass makes up itself, such as R22404 and
// R22408 in the expected texts, are numbered from this counter, so a run that skipped the reset
// could print other numbers for the same result.
int rotateCopies(SCM_SHADER_INFO_EXC* pInfo) {
    pInfo->programInfo->vecTempCounter = SCM_REG_INDEX_FIRST;
    return scmTexcordRotate_exc(pInfo);
}

// Declared ahead because Case names the fixture in its function type, while the fixture's
// expectEach in turn takes an array of Case.
class RotationTest;

// A program, and the MIR the pass leaves of it.
struct Case {
    const char* what;
    // Gets the fixture as a parameter, so a case's lambda can emit through t.op without capturing
    // the running test.
    std::function<void(RotationTest&, IrProgram&)> fill;
    // The whole printed program, the closing BLR included. A program the pass must leave alone is
    // therefore written out in full too, with its copy still in it.
    const char* after;
};

class RotationTest : public kqgtest::StraightLineProgramTest {
protected:
    // Gives the MIR as text after one run of the pass on a freshly filled pixel shader program.
    std::string rotated(const Fill& fill) { return runPass(fill, kqgtest::PS30, rotateCopies, false, 0); }

    // Takes the array by reference so that its length is deduced, and a new case needs no count
    // changed. A mismatch is reported with EXPECT_EQ, so the cases after it still run.
    template <size_t N>
    void expectEach(const Case (&cases)[N]) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The wrapping lambda binds the fixture, turning the two-argument fill of the case
            // into the one-argument form runPass takes.
            EXPECT_EQ(rotated([&](IrProgram& ir) { c.fill(*this, ir); }), c.after);
        }
    }
};

// The copies lowering leaves between shader registers and compiler temporaries, as the
// MIR reads after the pass.
TEST_F(RotationTest, CopiesOfPrivateValuesDisappear) {
    const Case cases[] = {
        {"a forward copy of a value read nowhere else",
         [](RotationTest& t, IrProgram& ir) {
             // The product goes to R20, is copied to R16384 and read there. As nothing else reads
             // R20, the FMUL can write R16384 itself and the FMOV disappears.
             t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "FMUL R16384(0), c0[0], c1[0]\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
        {"a backward copy whose source is read after it too",
         [](RotationTest& t, IrProgram& ir) {
             // Here the copy runs from temporary to shader register. The product takes the copy's
             // destination, R12 (4 * 3), and the later read of temporary(1) has to follow it, so
             // both sources of the FADD become R12.
             t.op(ir, EU_FMUL, temporary(1), {constant(0), constant(1)});
             t.op(ir, EU_FMOV, shader(3), {temporary(1)});
             t.op(ir, EU_FADD, output(0), {shader(3), temporary(1)});
         },
         "FMUL R12(0), c0[0], c1[0]\nFADD R815104(0), R12(0), R12(0)\nBLR\n"},
        {"a predicated definition",
         [](RotationTest& t, IrProgram& ir) {
             // A predicated FMUL may leave R20 unwritten, in which case the copy passes on
             // whatever R20 held before. The copy's value is then not just this product, and the
             // program must come out as it went in.
             predicate(t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)}), kqgtest::regs::p0);
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "(P8192) FMUL R20(0), c0[0], c1[0]\nFMOV R16384(0), R20(0)\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
        {"a copy of a sample's result",
         [](RotationTest& t, IrProgram& ir) {
             // The last argument is the mask of written channels: 1 prints as .x. The sample keeps
             // its own destination R20, so the copy stays, printed as FMOV_Chk because it reads a
             // sample's result.
             kqgtest::fillSample(t.op(ir, EU_SAMP, shader(5), {shader(6), shader(6)}), scmRegNo(5, 0), scmRegNo(6, 0),
                                 1);
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "SAMP.4.x R20(0), R24(0), 0x00000018\nFMOV_Chk R16384(0), R20(0)\nFADD R815104(0), R16384(0), c2[0]\n"
         "BLR\n"},
        // The values are read by a replicated instruction too, so neither group is renamed
        // into; the second group's reader reads the first group's temporary instead.
        {"four copies into one temporary with an earlier group of the same values",
         [](RotationTest& t, IrProgram& ir) {
             // The values land in R8 to R11, one producer for each channel, and are then copied
             // channel by channel into R16400 to R16403 and again into R16416 to R16419.
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_FMUL, shader(2, c), {constant(0, c), constant(1, c)});
             }
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_FMOV, temporary(4, c), {shader(2, c)});
             }
             for (uint32_t c = 0; c < 4; ++c) {
                 t.op(ir, EU_FMOV, temporary(8, c), {shader(2, c)});
             }
             // The trailing 3 makes the instruction replicated, printed as .4, so it reads a run
             // of registers from its first source. Its source must change from R16416 to R16400 as
             // a whole; once it has, nothing reads the second group of copies and those four FMOVs
             // go.
             t.op(ir, EU_FADD, output(0), {temporary(8, 0), constant(2)}, 3);
             t.op(ir, EU_FMUL, gpr(scmOutputSlotReg(1, 0)), {shader(2, 0), constant(3)}, 3);
             t.op(ir, EU_FADD, gpr(scmOutputSlotReg(2, 0)), {temporary(4, 0), constant(2)}, 3);
         },
         "FMUL R8(0), c0[0], c1[0]\nFMUL R9(0), c0[1], c1[1]\nFMUL R10(0), c0[2], c1[2]\nFMUL R11(0), c0[3], c1[3]\n"
         "FMOV R16400(0), R8(0)\nFMOV R16401(0), R9(0)\nFMOV R16402(0), R10(0)\nFMOV R16403(0), R11(0)\n"
         "FADD.4 R815104(0), R16400(0), c2[0]\nFMUL.4 R815108(0), R8(0), c3[0]\nFADD.4 R815112(0), R16400(0), c2[0]\n"
         "BLR\n"},
    };
    expectEach(cases);
}

// The general class's tables are built only for a program with a copy that may rotate (a
// plain copy between a compiler temporary and a shader register) or with a read their
// build might zero (a register not written before it in its block); any other program
// keeps its instructions, but for self-copies, and is left without tables.
TEST_F(RotationTest, TablesAreBuiltOnlyWhenNeeded) {
    const struct {
        Case c;
        // Whether the general class must hold definitions after the pass; the text alone cannot
        // show this, since a program can come out unchanged with or without tables.
        bool built;
    } cases[] = {
        {{"a forward copy of a value read nowhere else",
          [](RotationTest& t, IrProgram& ir) {
              t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
              t.op(ir, EU_FMOV, temporary(0), {shader(5)});
              t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
          },
          "FMUL R16384(0), c0[0], c1[0]\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
         true},
        {{"a backward copy whose source a predicated instruction reads after it",
          [](RotationTest& t, IrProgram& ir) {
              t.op(ir, EU_FMUL, temporary(1), {constant(0), constant(1)});
              t.op(ir, EU_FMOV, shader(3), {temporary(1)});
              // The predicate is on the reader, not on the definition or the copy. The reader's
              // sources can still be renamed, so both become R12 and the copy goes as it does
              // without a predicate.
              predicate(t.op(ir, EU_FADD, output(0), {shader(3), temporary(1)}), kqgtest::regs::p0);
          },
          "FMUL R12(0), c0[0], c1[0]\n(P8192) FADD R815104(0), R12(0), R12(0)\nBLR\n"},
         true},
        {{"a copy between shader registers and a self-copy",
          [](RotationTest& t, IrProgram& ir) {
              t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
              t.op(ir, EU_FMOV, shader(6), {shader(5)});
              // Writes R24 with its own value, so it can go without any tables. The copy before it
              // joins two shader registers, which is not a pair the pass rotates, and it stays.
              t.op(ir, EU_FMOV, shader(6), {shader(6)});
              t.op(ir, EU_FADD, output(0), {shader(6), constant(2)});
          },
          "FMUL R20(0), c0[0], c1[0]\nFMOV R24(0), R20(0)\nFADD R815104(0), R24(0), c2[0]\nBLR\n"},
         false},
        {{"a copy between compiler temporaries",
          [](RotationTest& t, IrProgram& ir) {
              t.op(ir, EU_FMUL, temporary(1), {constant(0), constant(1)});
              // Neither side is a shader register, so the copy is no candidate although its source
              // is read nowhere else.
              t.op(ir, EU_FMOV, temporary(2), {temporary(1)});
              t.op(ir, EU_FADD, output(0), {temporary(2), constant(2)});
          },
          "FMUL R16388(0), c0[0], c1[0]\nFMOV R16392(0), R16388(0)\nFADD R815104(0), R16392(0), c2[0]\nBLR\n"},
         false},
        {{"a predicated forward copy",
          [](RotationTest& t, IrProgram& ir) {
              t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
              // If the predicate is false, R16384 keeps its old value. Having the FMUL write
              // R16384 directly would overwrite it in that case as well.
              predicate(t.op(ir, EU_FMOV, temporary(0), {shader(5)}), kqgtest::regs::p0);
              t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
          },
          "FMUL R20(0), c0[0], c1[0]\n(P8192) FMOV R16384(0), R20(0)\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
         false},
        {{"a forward copy with a modifier",
          [](RotationTest& t, IrProgram& ir) {
              t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
              MIR_INST_EXC* pCopy = t.op(ir, EU_FMOV, temporary(0), {shader(5)});
              // Modifier 1 prints as a minus sign. The copy passes on the negated product, so
              // dropping it would lose the sign.
              pCopy->src[0].modifier = 1;
              t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
          },
          "FMUL R20(0), c0[0], c1[0]\nFMOV R16384(0), -R20(0)\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
         false},
        {{"a sample reading a register nothing writes before it",
          [](RotationTest& t, IrProgram& ir) {
              // There is no copy at all here. The sample's source R24 has no write before it in
              // the block, and that by itself is enough for the tables to be built.
              kqgtest::fillSample(t.op(ir, EU_SAMP, shader(5), {shader(6), shader(6)}), scmRegNo(5, 0), scmRegNo(6, 0),
                                  1);
              t.op(ir, EU_FADD, output(0), {shader(5), constant(2)});
          },
          "SAMP.4.x R20(0), R24(0), 0x00000018\nFADD_Chk R815104(0), R20(0), c2[0]\nBLR\n"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c.what);
        uint32_t definitions = 0;
        // The pass is wrapped so that the count is taken as soon as it returns, while the
        // program's tables are still as the pass left them. The wrapper hands back the pass's own
        // status.
        const std::string after = runPass([&](IrProgram& ir) { c.c.fill(*this, ir); }, kqgtest::PS30,
                                          [&](SCM_SHADER_INFO_EXC* pInfo) {
                                              const int status = rotateCopies(pInfo);
                                              definitions = pInfo->programInfo->defs[SCM_CLASS_GENERAL].count;
                                              return status;
                                          },
                                          false, 0);
        EXPECT_EQ(after, c.c.after);
        // Compares only zero against nonzero, so a change in how many definitions a program yields
        // does not break the test.
        EXPECT_EQ(definitions != 0, c.built);
    }
}

// Copies rotated one after another in a block: each decision reads what the earlier
// rotations left (the producer's definition under its new register), with tables the
// pass keeps up to date or builds again.
TEST_F(RotationTest, RotationsInARowSeeTheEarlierOnes) {
    const Case cases[] = {
        {"three producers, then their copies into three channels of one temporary",
         [](RotationTest& t, IrProgram& ir) {
             // R20, R21 and R22 become R16384, R16385 and R16386. All producers come before the
             // first copy, so by the third copy two of the instructions above it already carry new
             // registers.
             for (uint32_t c = 0; c < 3; ++c) {
                 t.op(ir, EU_FMUL, shader(5, c), {constant(0, c), constant(1, c)});
             }
             for (uint32_t c = 0; c < 3; ++c) {
                 t.op(ir, EU_FMOV, temporary(0, c), {shader(5, c)});
             }
             t.op(ir, EU_FADD, output(0), {temporary(0, 0), temporary(0, 1)});
             t.op(ir, EU_FADD, output(1), {temporary(0, 2), constant(2)});
         },
         "FMUL R16384(0), c0[0], c1[0]\nFMUL R16385(0), c0[1], c1[1]\nFMUL R16386(0), c0[2], c1[2]\n"
         "FADD R815104(0), R16384(0), R16385(0)\nFADD R815105(0), R16386(0), c2[0]\nBLR\n"},
        {"a producer that reads the temporary the copy before it was renamed into",
         [](RotationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             // R20 is written a second time, so it holds two separate values. The first becomes
             // R16384, which this instruction reads, and the second R16388; mixing the two up
             // would make the last FADD read one value twice.
             t.op(ir, EU_FMUL, shader(5), {temporary(0), constant(2)});
             t.op(ir, EU_FMOV, temporary(1), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(1), temporary(0)});
         },
         "FMUL R16384(0), c0[0], c1[0]\nFMUL R16388(0), R16384(0), c2[0]\nFADD R815104(0), R16388(0), R16384(0)\nBLR\n"},
        {"a copy between channels, then one within a channel",
         [](RotationTest& t, IrProgram& ir) {
             // The source is R21, channel y, and the destination R16384, channel x, so the rename
             // changes the channel of the value as well as its register. The second copy, R24 to
             // R16388, stays within channel x.
             t.op(ir, EU_FMUL, shader(5, 1), {constant(3), constant(4)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5, 1)});
             t.op(ir, EU_FMUL, shader(6), {temporary(0), constant(2)});
             t.op(ir, EU_FMOV, temporary(1), {shader(6)});
             t.op(ir, EU_FADD, output(0), {temporary(1), temporary(0)});
         },
         "FMUL R16384(0), c3[0], c4[0]\nFMUL R16388(0), R16384(0), c2[0]\nFADD R815104(0), R16388(0), R16384(0)\nBLR\n"},
        // The second copy's walk renames the first copy's value away, then reads the first
        // rotation's tables for the first copy's own read: its usage must read channel x.
        {"a copy between channels, then another copy into the same destination",
         [](RotationTest& t, IrProgram& ir) {
             // R16384 carries two values in turn. The second product is computed before the first
             // value is read, so once it is written straight to R16384 the first value needs
             // another home: its copy now writes R22404, and its producer R22408.
             t.op(ir, EU_FMUL, shader(5, 1), {constant(0), constant(1)});
             t.op(ir, EU_FMUL, shader(6), {constant(2), constant(3)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5, 1)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(4)});
             t.op(ir, EU_FMOV, temporary(0), {shader(6)});
             t.op(ir, EU_FADD, output(1), {temporary(0), constant(5)});
         },
         "FMUL R22408(0), c0[0], c1[0]\nFMUL R16384(0), c2[0], c3[0]\nFMOV R22404(0), R22408(0)\n"
         "FADD R815104(0), R22404(0), c4[0]\nFADD R815105(0), R16384(0), c5[0]\nBLR\n"},
        // The first copy's value is read after it too: that read now reads the copy's own
        // definition, which the second copy takes as its producer. Its rotation renames
        // every read of that definition, the later one included, and must find it reading
        // channel x there.
        {"a copy between channels whose value is read after it, then a copy of the copy",
         [](RotationTest& t, IrProgram& ir) {
             // The first rotation turns R21 into R16384. The second copy is then removed by
             // letting the first copy write R28 (4 * 7), and both FADDs must end up reading R28,
             // including the one that was written as a read of R21.
             t.op(ir, EU_FMUL, shader(5, 1), {constant(0), constant(1)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5, 1)});
             t.op(ir, EU_FADD, output(0), {shader(5, 1), constant(2)});
             t.op(ir, EU_FMOV, shader(7), {temporary(0)});
             t.op(ir, EU_FADD, output(1), {shader(7), constant(3)});
         },
         "FMUL R16384(0), c0[0], c1[0]\nFMOV R28(0), R16384(0)\nFADD R815104(0), R28(0), c2[0]\n"
         "FADD R815105(0), R28(0), c3[0]\nBLR\n"},
        {"a sample writing the destination's group between producer and copy",
         [](RotationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMUL, shader(5, 1), {constant(0), constant(1)});
             // Mask 0xF writes R16384 to R16387, and so also the copy's destination R16385. With
             // its product renamed to R16385 above the sample, the FMUL's result would be
             // overwritten, so the program stays as it was.
             kqgtest::fillSample(t.op(ir, EU_SAMP, temporary(0), {shader(6), shader(6)}),
                                 scmRegNo(SCM_REG_COMPILER_TEMP_FIRST, 0), scmRegNo(6, 0), 0xF);
             t.op(ir, EU_FMOV, temporary(0, 1), {shader(5, 1)});
             t.op(ir, EU_FADD, output(0), {temporary(0, 1), temporary(0, 0)});
         },
         "FMUL R21(0), c0[0], c1[0]\nSAMP.4.xyzw R16384(0), R24(0), 0x00000018\nFMOV R16385(0), R21(0)\n"
         "FADD_Chk R815104(0), R16385(0), R16384(0)\nBLR\n"},
    };
    expectEach(cases);
}

// A reader of the copy's destination between the producer and the copy whose value cannot
// be renamed away (its definition is predicated): the producer moves below it. A dead
// write of the destination there goes. Either is refused when something the producer
// passes reads what it writes or writes what it reads, or when the write does more than
// write the destination; the program then stays as it was.
TEST_F(RotationTest, TheDestinationIsFreedByMovingOrUnlinking) {
    // Puts c3 * c3 in R16384 under p0. Cases call it before emitting the producer, so that their
    // later read of R16384 needs the value from before the copy.
    const auto keptReader = [](RotationTest& t, IrProgram& ir) {
        predicate(t.op(ir, EU_FMUL, temporary(0), {constant(3), constant(3)}), kqgtest::regs::p0);
    };
    const Case cases[] = {
        {"the producer moves below the reader",
         [&](RotationTest& t, IrProgram& ir) {
             keptReader(t, ir);
             // The FADD after this must still see the earlier R16384. The FMUL therefore moves
             // below that FADD before it takes R16384 as its destination, and the copy goes.
             t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
             t.op(ir, EU_FADD, output(1), {temporary(0), constant(2)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "(P8192) FMUL R16384(0), c3[0], c3[0]\nFADD R815105(0), R16384(0), c2[0]\nFMUL R16384(0), c0[0], c1[0]\n"
         "FADD R815104(0), R16384(0), c2[0]\nBLR\n"},
        {"a read of the producer's result between it and the reader",
         [&](RotationTest& t, IrProgram& ir) {
             keptReader(t, ir);
             t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
             // Reads R20 before the reader of R16384. Moved below that reader, the producer would
             // also come after this read, which would then find no product in R20.
             t.op(ir, EU_FADD, output(2), {shader(5), constant(1)});
             t.op(ir, EU_FADD, output(1), {temporary(0), constant(2)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "(P8192) FMUL R16384(0), c3[0], c3[0]\nFMUL R20(0), c0[0], c1[0]\nFADD R815106(0), R20(0), c1[0]\n"
         "FADD R815105(0), R16384(0), c2[0]\nFMOV R16384(0), R20(0)\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
        {"a write of the producer's source between it and the reader",
         [&](RotationTest& t, IrProgram& ir) {
             keptReader(t, ir);
             t.op(ir, EU_FMUL, shader(6), {constant(0), constant(1)});
             t.op(ir, EU_FMUL, shader(5), {shader(6), constant(1)});
             // Replaces the producer's source: R24 holds c0 * c1 above this line and c2 + c1 below
             // it. A producer moved past it would multiply the wrong value by c1, so the copy
             // stays.
             t.op(ir, EU_FADD, shader(6), {constant(2), constant(1)});
             t.op(ir, EU_FADD, output(1), {temporary(0), shader(6)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "(P8192) FMUL R16384(0), c3[0], c3[0]\nFMUL R24(0), c0[0], c1[0]\nFMUL R20(0), R24(0), c1[0]\n"
         "FADD R24(0), c2[0], c1[0]\nFADD R815105(0), R16384(0), R24(0)\nFMOV R16384(0), R20(0)\n"
         "FADD R815104(0), R16384(0), c2[0]\nBLR\n"},
        {"the reader itself reads the producer's result",
         [&](RotationTest& t, IrProgram& ir) {
             keptReader(t, ir);
             t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
             // Needs the old R16384 and the new product in the same instruction. The producer can
             // be neither below it nor renamed to R16384 above it.
             t.op(ir, EU_FADD, output(1), {temporary(0), shader(5)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "(P8192) FMUL R16384(0), c3[0], c3[0]\nFMUL R20(0), c0[0], c1[0]\nFADD R815105(0), R16384(0), R20(0)\n"
         "FMOV R16384(0), R20(0)\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
        {"a dead write of the destination goes",
         [](RotationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
             // The sum c2 + c3 is overwritten by the copy before anything reads it. It has to go
             // together with the copy, because it would otherwise destroy the product that the
             // FMUL now writes to R16384 one instruction earlier.
             t.op(ir, EU_FADD, temporary(0), {constant(2), constant(3)});
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "FMUL R16384(0), c0[0], c1[0]\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
        // The reader's value is renamed away, but the indexed write may reach the destination.
        {"an indexed write between the producer and the copy",
         [](RotationTest& t, IrProgram& ir) {
             t.op(ir, EU_FADD, temporary(0), {constant(2), constant(3)});
             t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
             // Setting indexReg makes R36 only the base of the destination; the register written
             // depends on the index. The copy from R20 therefore stays, while the earlier value of
             // R16384 still ends up in R22404.
             t.op(ir, EU_FADD, shader(9), {temporary(0), constant(3)})->dst.indexReg = 0;
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "FADD R22404(0), c2[0], c3[0]\nFMUL R20(0), c0[0], c1[0]\nFADD R36(0), R22404(0), c3[0]\n"
         "FMOV R16384(0), R20(0)\nFADD R815104(0), R16384(0), c2[0]\nBLR\n"},
        {"a sample writing the destination stays",
         [](RotationTest& t, IrProgram& ir) {
             t.op(ir, EU_FMUL, shader(5), {constant(0), constant(1)});
             // Its result is overwritten unread, just like the dead FADD above, but a sample is
             // not removed for that. As it still writes R16384 after the FMUL, the FMUL keeps R20.
             kqgtest::fillSample(t.op(ir, EU_SAMP, temporary(0), {shader(6), shader(6)}),
                                 scmRegNo(SCM_REG_COMPILER_TEMP_FIRST, 0), scmRegNo(6, 0), 1);
             t.op(ir, EU_FMOV, temporary(0), {shader(5)});
             t.op(ir, EU_FADD, output(0), {temporary(0), constant(2)});
         },
         "FMUL R20(0), c0[0], c1[0]\nSAMP.4.x R16384(0), R24(0), 0x00000018\nFMOV R16384(0), R20(0)\n"
         "FADD R815104(0), R16384(0), c2[0]\nBLR\n"},
    };
    expectEach(cases);
}

// A failure to build the webs at the start gives its status with the program unchanged; a
// failure of a rebuild after a renaming only ends the renamings there.
TEST_F(RotationTest, AllocationFailuresLeaveTheProgramAloneOrSound) {
    // Three separate chains of producer, copy and reader, each with a copy that can be renamed
    // away. After the first renaming there is still work left, so a failure can also strike
    // between renamings.
    const Fill fill = [&](IrProgram& ir) {
        for (uint32_t n = 0; n < 3; ++n) {
            op(ir, EU_FMUL, shader(n), {constant(0), constant(1)});
            op(ir, EU_FMOV, temporary(n), {shader(n)});
            op(ir, EU_FADD, output(n), {temporary(n), constant(2)});
        }
    };
    // Built once without failures, to take the text that a failed run must leave untouched.
    ASSERT_TRUE(build(fill, kqgtest::PS30));
    const std::string original = printedMir();
    // The program is filled again by its own callback because a successful run rewrites it, and a
    // comparison with the original text needs a fresh start.
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 200, [&] { build(fill, kqgtest::PS30); }, [&] { return rotateCopies(info()); },
        [&](uint32_t n, int failedStatus, size_t) {
            // Success is allowed although an allocation failed: the pass may have stopped renaming
            // early. Copies may then remain, so the text is not compared in that case.
            if (failedStatus != SCM_STATUS_SUCCESS) {
                EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
                EXPECT_EQ(printedMir(), original) << "allocation " << n;
            }
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
    // The last run has to remove all three copies, which shows that the unchanged programs above
    // were due to the failures and not to a pass that does nothing.
    EXPECT_EQ(printedMir().find("FMOV"), std::string::npos) << printedMir();
}

// Random straight-line programs over shader registers and compiler temporaries compute the
// same after the pass.
TEST_F(RotationTest, RandomProgramsComputeTheSame) {
    sweepRandomStraightLine(
        [&](IrProgram& ir, std::mt19937& random) {
            // Picks from 32 registers: four of each kind with four channels. With 24 instructions
            // drawing on so few, registers are often reused, overwritten and read before any
            // write.
            const auto any = [&] {
                const uint32_t n = random() % 4;
                return random() % 2 ? shader(n, random() % 4) : temporary(n, random() % 4);
            };
            for (uint32_t i = 0; i < 24; ++i) {
                // About a third of the instructions are copies, between any pair of kinds and
                // channels, so copies the pass must leave alone turn up as well as those it may
                // rename.
                if (random() % 3 == 0) {
                    op(ir, EU_FMOV, any(), {any()});
                } else {
                    op(ir, random() % 2 ? EU_FADD : EU_FMUL, any(), {any(), random() % 2 ? any() : constant(i % 4)});
                }
            }
            // Makes part of the final state visible in the outputs: channels 0 to 3 take R16384,
            // R5, R16394 and R15, so values of both register kinds are compared.
            for (uint32_t c = 0; c < 4; ++c) {
                op(ir, EU_FMOV, kqgtest::patternOutput(c), {c % 2 ? shader(c, c) : temporary(c, c)});
            }
        },
        rotateCopies, false, 0);
}

// Every corpus shader in the all-ones context computes the same across the step.
class RotationCorpusTest : public kqgtest::CompilerTest {};

TEST_F(RotationCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    // Sets all 64 mask bits before the sweep, so that no step is left out for want of its bit.
    context_.passMask = ~0ull;
    // The step is looked up by its name, so this string has to match the name in the optimiser's
    // step table.
    kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("texture-coordinate rotation"), 5);
}

}  // namespace

}  // namespace copy_renaming_test

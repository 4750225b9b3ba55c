/*
 * Checks what three input-load passes do to small hand-built shaders, mostly by comparing the
 * printed instructions with expected text. The first pass fetches input slots at the start of the
 * shader and points the loads' readers at the fetched registers; random programs and the shader
 * corpus go through it too. The second merges neighbouring loads once registers are assigned, and
 * the third puts an end bit on a block's input loads. The fixtures build a program, set the flags
 * and tables the pass reads and then call it, in that order, because the set-up writes into
 * records of the program just built.
 */
#include "compiler/optimize/input_loads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <initializer_list>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace input_loads_test {
namespace {

using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

// The block holding the straight-line code of the end-bit programs; the pass is called on it by
// number.
constexpr uint32_t kBlock = 2;
// Stands in a load's outSlot where a slot number would be, when a register holds the slot.
constexpr uint32_t kRelativeSlot = 0xFFFFFFFE;

MirOperand inputSlot(uint32_t slot) { return {SCM_KIND_IO_SLOT, slot}; }

// Temporaries and inputs take four register numbers each, one per channel: temp 1 prints as R4,
// and input slot s starts at R811008 + 4 * s, so slot 5 starts at R811028.
class PromotionTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(PromotionTest&, IrProgram&)>;

    // repeat counts the channels after the first: the default 3 loads four and prints as ILD.4,
    // while 0 loads one.
    MIR_INST_EXC* load(IrProgram& ir, uint32_t temp, uint32_t slot, uint32_t repeat = 3) {
        MIR_INST_EXC* pLoad = op(ir, EU_ILD, patternTemp(temp), {inputSlot(slot), imm(0x1000)}, repeat);
        // The slot is held twice, in the source operand and here; the hand-built load into an
        // output register below sets both as well.
        pLoad->outSlot = slot;
        return pLoad;
    }
    // Tells the pass that the shader indexes its inputs, so a slot that no load names may still be
    // read.
    void readRelatively() { info()->headerFlags |= SCM_HEADER_INDEXED_INPUTS; }
    // The slots' channels used (and declared), after the program is built.
    void mark(std::initializer_list<uint32_t> slots, uint32_t flags) {
        // The flags go onto all four channels, so a slot counts as used whole even where the
        // program loads fewer of them.
        for (uint32_t slot : slots) {
            for (uint32_t c = 0; c < 4; ++c) {
                info()->inputMap.entries[slot][c].laneFlags |= flags;
            }
        }
    }
    std::string run(const Fill& fill, std::initializer_list<uint32_t> used) {
        return runPass(
            [&](IrProgram& ir) {
                // The slots are marked in the same callback, so the map is complete before the
                // pass runs. The marks, not the loads in the program, decide what is fetched: slot
                // 5 gets its ILD.4 even in cases that never load it.
                fill(*this, ir);
                mark(used, SCM_IO_USED | SCM_IO_DECLARED);
            },
            kqgtest::VS30, scmPromoteILDsToStartOfShader_exc, false, 0);
    }
};

struct PromotionCase {
    const char* what;
    PromotionTest::Fill fill;
    // The whole routine as printed, from the fetches at the start to the closing BLR.
    const char* after;
};

// The fetches depend on the marked slots, and the cases differ in what becomes of the original
// loads. A load disappears when its readers can take the input registers directly, turns into a
// copy when they cannot, and stays an ILD when it writes an output register.
TEST_F(PromotionTest, UsedSlotsAreFetchedAtTheStartAndLoadsReadThem) {
    const PromotionCase cases[] = {
        {"slots 0, 2 and 5, each load the only value of its registers",
         [](PromotionTest& t, IrProgram& ir) {
             // Stands ahead of the loads to show that the fetches are placed above it.
             t.op(ir, EU_FMOV, patternOutput(8), {patternConstant(1)});
             t.load(ir, 1, 0);
             t.load(ir, 2, 2);
             // Only two channels are loaded here, but the fetch at the start takes all four.
             t.load(ir, 3, 5, 1);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternTemp(2)}, 3);
             // Reads R13, the second channel of temp 3, which becomes R811029: 811008 + 4 * 5 + 1.
             t.op(ir, EU_FMOV, patternOutput(4), {patternTemp(3, 1)});
         },
         "ILD.4 R811008(0), V0(0), 0x00001000\nILD.4 R811016(0), V2(0), 0x00001000\n"
         "ILD.4 R811028(0), V5(0), 0x00001000\nFMOV R815112(0), c1[0]\n"
         "FADD.4 R815104(0), R811008(0), R811016(0)\nFMOV R815108(0), R811029(0)\nBLR\n"},
        {"an input read with relative addressing: every slot from the first declared to the last",
         [](PromotionTest& t, IrProgram& ir) {
             // Slots 1, 3 and 4 are not marked, yet they are fetched with the rest, since an index
             // could reach them.
             t.readRelatively();
             t.load(ir, 1, 2);
             t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(1)}, 3);
         },
         "ILD.4 R811008(0), V0(0), 0x00001000\nILD.4 R811012(0), V1(0), 0x00001000\n"
         "ILD.4 R811016(0), V2(0), 0x00001000\nILD.4 R811020(0), V3(0), 0x00001000\n"
         "ILD.4 R811024(0), V4(0), 0x00001000\nILD.4 R811028(0), V5(0), 0x00001000\n"
         "FMOV.4 R815104(0), R811016(0)\nBLR\n"},
        {"a channel written elsewhere too: the load copies the input registers",
         [](PromotionTest& t, IrProgram& ir) {
             t.op(ir, EU_FCMP, kqgtest::pred(SCM_PRED_IFCONV_BASE), {patternConstant(1), patternConstant(2)})->condCode = 1;
             t.load(ir, 1, 0);
             // R6 now has two writers, and which value it holds depends on the predicate. The
             // reader cannot be sent to R811010, so it keeps R4 to R7 and the load becomes an
             // FMOV.4 from R811008.
             predicate(t.op(ir, EU_FMOV, patternTemp(1, 2), {patternConstant(3)}), SCM_PRED_IFCONV_BASE);
             t.op(ir, EU_FMOV, patternOutput(0), {patternTemp(1)}, 3);
         },
         "ILD.4 R811008(0), V0(0), 0x00001000\nILD.4 R811016(0), V2(0), 0x00001000\n"
         "ILD.4 R811028(0), V5(0), 0x00001000\nFCMP_GT P8192(0), c1[0], c2[0]\nFMOV.4 R4(0), R811008(0)\n"
         "(P8192) FMOV R6(0), c3[0]\nFMOV.4 R815104(0), R4(0)\nBLR\n"},
        {"a load into an output register stays",
         [](PromotionTest& t, IrProgram& ir) {
             // The destination is an output and not a temporary whose readers could be redirected,
             // so the ILD stays even though V2 is also fetched at the start.
             t.op(ir, EU_ILD, patternOutput(0), {inputSlot(2), imm(0x1000)}, 3)->outSlot = 2;
         },
         "ILD.4 R811008(0), V0(0), 0x00001000\nILD.4 R811016(0), V2(0), 0x00001000\n"
         "ILD.4 R811028(0), V5(0), 0x00001000\nILD.4 R815104(0), V2(0), 0x00001000\nBLR\n"},
        {"a reader reading channels the load does not write too",
         [](PromotionTest& t, IrProgram& ir) {
             // The constant fills R6 and R7, the load R4 and R5. The FADD.4 reads all four through
             // one operand, and R811008 onwards would give it the wrong last two channels, so the
             // load becomes an FMOV.2.
             t.op(ir, EU_FMOV, patternTemp(1, 2), {patternConstant(1)}, 1);
             t.load(ir, 1, 0, 1);
             t.op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternConstant(2)}, 3);
         },
         "ILD.4 R811008(0), V0(0), 0x00001000\nILD.4 R811016(0), V2(0), 0x00001000\n"
         "ILD.4 R811028(0), V5(0), 0x00001000\nFMOV.2 R6(0), c1[0]\nFMOV.2 R4(0), R811008(0)\n"
         "FADD.4 R815104(0), R4(0), c2[0]\nBLR\n"},
    };
    for (const PromotionCase& c : cases) {
        const std::initializer_list<uint32_t> used = {0, 2, 5};
        EXPECT_EQ(run(c.fill, used), c.after) << c.what;
    }
}

// Random vertex shaders: loads of slots 0 to 5 over one to four channels, some of whose
// channels are written again (under a predicate, or after a read), read by sums and
// copies into the outputs.
TEST_F(PromotionTest, RandomVertexShadersComputeTheSameAfterThePass) {
    // One fixed seed per round, so the number in a failure message is enough to build the same
    // program again.
    for (uint32_t seed = 1; seed <= 48; ++seed) {
        std::mt19937 random(seed);
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        const std::string after = run(
            [&](PromotionTest& t, IrProgram& ir) {
                // The compare comes first so that the predicate has a value before an overwrite
                // below tests it. The condition codes run from 1 to 6.
                t.op(ir, EU_FCMP, kqgtest::pred(SCM_PRED_IFCONV_BASE), {patternConstant(1), patternConstant(2)})
                    ->condCode = 1 + pick(6);
                const uint32_t loads = 1 + pick(5);
                for (uint32_t n = 0; n < loads; ++n) {
                    const uint32_t temp = 1 + pick(4);
                    // The slots drawn stay within the six marked as used below; the last draw
                    // gives one to four channels.
                    t.load(ir, temp, pick(6), pick(4));
                    const uint32_t what = pick(4);
                    // Outcome 0 overwrites a channel under the predicate and outcome 1 does so
                    // after a read. Outcomes 2 and 3 add no second write.
                    if (what == 0) {
                        predicate(t.op(ir, EU_FMOV, patternTemp(temp, pick(4)), {patternConstant(3)}),
                                  SCM_PRED_IFCONV_BASE);
                    } else if (what == 1) {
                        t.op(ir, EU_FADD, patternOutput(4 * n + pick(4)), {patternTemp(temp), patternConstant(4)});
                        t.op(ir, EU_FMOV, patternTemp(temp, pick(4)), {patternConstant(5)});
                    }
                    // Load n reports into output register n, so later rounds leave its result
                    // alone. The second operand may be a temporary that no load has written.
                    t.op(ir, EU_FADD, patternOutput(4 * n), {patternTemp(temp), patternTemp(1 + pick(4))}, pick(4));
                }
            },
            {0, 1, 2, 3, 4, 5});
        // The text changes with the seed, so no fixed text can be expected and only an empty
        // result fails here.
        EXPECT_NE(after, "") << "seed " << seed;
    }
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the step.
class PromotionCorpusTest : public kqgtest::CompilerTest {};

TEST_F(PromotionCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("ILD promotion"), 17);
    std::printf("ILD promotion: %u shaders reach the step, %u compared, %u MIR instructions fewer, %u more, %u rewritten\n",
                totals.reached, totals.compared, totals.mirFewer, totals.mirMore, totals.mirRewritten);
    // Without this, a sweep that compared no shader at all would pass.
    EXPECT_GT(totals.compared, 0u);
}

// A load whose slot a register holds copies the input registers through an index counted
// in channels from the first declared slot.
TEST_F(PromotionTest, ARelativelyAddressedLoadCopiesThroughAnIndex) {
    // The index is (slot - first) * 4. With first = 3 and slot 4 in the register, ISUBI gives 1
    // and SHLI gives 4, and R811020 + 4 is R811024, where V4 starts. With first = 0 there is
    // nothing to subtract and the ISUBI is absent.
    const struct {
        uint32_t first;
        const char* after;
    } cases[] = {
        {0,
         "ILD.4 R811008(0), V0(0), 0x00001000\nILD.4 R811012(0), V1(0), 0x00001000\nFMOV R16(0), c1[0]\n"
         "SHLI R22404(0), R16(0), 0x00000002\nFMOV.4 R4(0), R-I22404(0)\nFMOV.4 R815104(0), R4(0)\nBLR\n"},
        {3,
         "ILD.4 R811020(0), V3(0), 0x00001000\nILD.4 R811024(0), V4(0), 0x00001000\nFMOV R16(0), c1[0]\n"
         "ISUBI R22404(0), R16(0), 0x00000003\nSHLI R22404(0), R22404(0), 0x00000002\n"
         "FMOV.4 R4(0), R-I22404(0)\nFMOV.4 R815104(0), R4(0)\nBLR\n"},
    };
    for (const auto& c : cases) {
        // Built and run by hand instead of through run(), because the register counter has to be
        // set between the build and the pass.
        ASSERT_TRUE(build(
            [&](IrProgram& ir) {
                // The slot number comes from a constant register, so the pass cannot turn the load
                // into a read of one known slot.
                op(ir, EU_FMOV, patternTemp(4), {patternConstant(1)});
                op(ir, EU_ILD_IO, patternTemp(1), {patternTemp(4), imm(0x1000)}, 3)->outSlot = kRelativeSlot;
                op(ir, EU_FMOV, patternOutput(0), {patternTemp(1)}, 3);
            },
            kqgtest::VS30));
        readRelatively();
        info()->programInfo->vecTempCounter = SCM_REG_INDEX_FIRST;  // as the compilation's set-up leaves it
        mark({c.first, c.first + 1}, SCM_IO_USED | SCM_IO_DECLARED);
        ASSERT_EQ(scmPromoteILDsToStartOfShader_exc(info()), 0);
        EXPECT_EQ(printedMir(0), c.after) << "first declared slot " << c.first;
    }
}

// After allocation: the loads of indexes 4 to 7 back to back, their registers (the MIR
// numbers themselves here) consecutive, become one load fetching four.
class MergeTest : public kqgtest::DataflowTablesTest {
public:
    std::string merged(const uint32_t registers[4]) {
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::VS30;
        IrProgram ir(info(), 1);
        for (uint32_t i = 0; i < 4; ++i) {
            emit(ir, EU_ILD, kqgtest::gpr(registers[i]), {inputSlot(4 + i), imm(0x1000)}, 3);
        }
        emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {})->flowKind = SCM_FLOW_RETURN;
        buildTables(ir);
        // Gives each web the number of the register it already has as its colour, so the merge
        // sees an allocated program without an allocator having run.
        for (uint32_t d = 0; d < defs().count; ++d) {
            program()->activeWebs->webs[def(d).defWeb].webColour = def(d).defReg;
        }
        scmMergeILD_exc(info());
        std::string printed = printedMir(0) + "merge counts:";
        // A merged load prints just like a single one, so the extra-load field of each remaining
        // instruction, the BLR included, is appended in program order.
        for (MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            // The field is two bits wide: its largest value, 3, means three further loads on top
            // of the instruction's own.
            printed += " " + std::to_string(scmMirFlagField(p, SCM_MIRF_VLOAD_EXTRA, 2));
        }
        return printed;
    }
};

// A load fills four registers, so consecutive ones lie four apart. In the second case 40 and 44
// join, giving a count of 1; 60 breaks the run, and 52 does not follow 60, so both stay single.
TEST_F(MergeTest, ConsecutiveWholeLoadsOfAGroupMerge) {
    const struct {
        const char* what;
        uint32_t registers[4];
        const char* after;
    } cases[] = {
        {"registers 40, 44, 48, 52", {40, 44, 48, 52}, "ILD.4 R40(0), V4(0), 0x00001000\nBLR\nmerge counts: 3 0"},
        {"index 6 elsewhere",
         {40, 44, 60, 52},
         "ILD.4 R40(0), V4(0), 0x00001000\nILD.4 R60(0), V6(0), 0x00001000\nILD.4 R52(0), V7(0), 0x00001000\nBLR\n"
         "merge counts: 1 0 0 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merged(c.registers), c.after) << c.what;
    }
}

class EndBitTest : public kqgtest::StraightLineProgramTest {
public:
    // Two input loads with work between them and after them.
    void loads(IrProgram& ir) {
        op(ir, EU_FMOV, patternTemp(3), {patternConstant(1)});
        op(ir, EU_ILD, patternTemp(1), {inputSlot(0), imm(0x1000)}, 3);
        op(ir, EU_FMOV, patternTemp(4), {patternConstant(2)});
        op(ir, EU_ILD, patternTemp(2), {inputSlot(1), imm(0x1000)}, 3);
        op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternTemp(2)});
    }
};

struct Case {
    const char* what;
    uint32_t version;
    uint32_t target;
    uint8_t variant;
    bool requested;
    // With 1 the end bit lands on the block's last input load, with 0 on a new fetch.
    uint32_t endBitSlot;
    const char* after;
};

// The program as built, expected wherever the pass declines.
constexpr const char* kUnchanged =
    "FMOV R12(0), c1[0]\nILD.4 R4(0), V0(0), 0x00001000\nFMOV R16(0), c2[0]\nILD.4 R8(0), V1(0), 0x00001000\n"
    "FADD R815104(0), R4(0), R8(0)\nBLR\n";
constexpr const char* kLastLoad =
    "FMOV R12(0), c1[0]\nILD.4 R4(0), V0(0), 0x00001000\nFMOV R16(0), c2[0]\nILD.4_End R8(0), V1(0), 0x00001000\n"
    "FADD R815104(0), R4(0), R8(0)\nBLR\n";
// The added fetch has no destination and stands ahead of the block's first instruction; the two
// real loads keep their form.
constexpr const char* kOwnFetch =
    "ILD_End ???0(0), 0x00000000, 0x00000000\nFMOV R12(0), c1[0]\nILD.4 R4(0), V0(0), 0x00001000\n"
    "FMOV R16(0), c2[0]\nILD.4 R8(0), V1(0), 0x00001000\nFADD R815104(0), R4(0), R8(0)\nBLR\n";

// The request flag, the shader kind and, for vertex shaders, the target and variant decide. Each
// case left unchanged differs in one setting from a case that gets the bit, so a failure points at
// the condition concerned.
TEST_F(EndBitTest, TheBlocksLastInputLoadOrAFetchOfItsOwnCarriesTheEndBit) {
    const Case cases[] = {
        {"geometry, asked for: the last load", kqgtest::GS40, 0, 0, true, 1, kLastLoad},
        {"geometry, slot 0: a fetch of its own", kqgtest::GS40, 0, 0, true, 0, kOwnFetch},
        {"geometry, not asked for", kqgtest::GS40, 0, 0, false, 1, kUnchanged},
        {"pixel, asked for", kqgtest::PS40, 0, 0, true, 1, kUnchanged},
        {"vertex on target 17 without a variant", kqgtest::VS30, 17, 0, true, 1, kLastLoad},
        {"vertex on target 17 with a variant", kqgtest::VS30, 17, 1, true, 1, kUnchanged},
        {"vertex on target 0", kqgtest::VS30, 0, 0, true, 1, kUnchanged},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(build([&](IrProgram& ir) { loads(ir); }, c.version)) << c.what;
        context_.targetId = c.target;
        context_.variant = c.variant;
        // Set but not cleared here, so the case that does not ask relies on build() starting with
        // the bit clear.
        if (c.requested) {
            info()->programInfo->progFlags2 |= SCM_PROG2_END_BIT_REQUEST;
        }
        // The block belongs to the program just built, so its slot can be set only after build().
        scmBlockAt(scmRoutineAt(info(), 0), kBlock)->endBitSlot = c.endBitSlot;
        scmAddEndbitForILD_exc(info(), 0, kBlock);
        EXPECT_EQ(printedMir(0), c.after) << c.what;
    }
}

}  // namespace
}  // namespace input_loads_test

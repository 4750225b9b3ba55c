// The lowering of HIR into MIR as a pass: what it emits around the instructions (the end
// of the program, the pixel-shader 1.x colour move, the end of a hull shader's main
// routine, the call-link start), how instructions are dispatched and refused, the anchors
// and position stamps, and what happens when memory runs out. Programs come from token
// streams or HIR lists; the expected MIR is written out as text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/mir_printer.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Dx10Program;
using kqgtest::Dx9Program;
using kqgtest::Lines;
using kqgtest::Words;

// D3D9 register types and opcodes.
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kTexture;
constexpr uint32_t kMov9 = 1, kRsq9 = 7, kTexm3x3 = 86;
// D3D10 operand types and opcodes.
constexpr uint32_t kTemp10 = 0, kInput10 = 1, kOutput10 = 2;
constexpr uint32_t kAdd10 = 0, kMov10 = 54, kLoop10 = 48, kEndLoop10 = 22, kBreakc10 = 3;
constexpr uint32_t kTestNonZero = 0x80;

constexpr char kEndJump[] = "JUMP 0x00000000";

class MirDispatchTest : public kqgtest::LoweringTest {};

// The HIR instructions' anchors are the first MIR each made (or, for one that made none,
// the instruction that came next), and every MIR carries the stamp of the HIR that made it.
TEST_F(MirDispatchTest, AnchorsAndStampsTieEachMirToItsHir) {
    Dx10Program p(1, 0x40);
    p.add(kMov10, {dx10Dst(kTemp10, 0, 0x3), dx10Src(kInput10, 0)});
    p.add(kAdd10, {dx10Dst(kTemp10, 1, 0x0), dx10Src(kTemp10, 0), dx10Src(kTemp10, 0)});
    p.add(kAdd10, {dx10Dst(kOutput10, 0, 0x1), dx10Src(kTemp10, 0), dx10Src(kTemp10, 0, 0x55)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mir(), (Lines{"ILD.2 R16384(0), V0(0), 0x00001000", "FMOV R0(0), R16384(0)", "FMOV R1(0), R16385(0)",
                            "FADD R815104(0), R0(0), R1(0)", kEndJump}));
    const std::vector<const INSTR_DESCRIPTOR*> hir = decoding().instructions();
    const std::vector<MIR_INST_EXC*> mir = mirInstructions();
    ASSERT_EQ(hir.size(), 3u);
    ASSERT_EQ(mir.size(), 5u);
    EXPECT_EQ(hir[0]->firstMir, mir[0]);  // the input's load
    EXPECT_EQ(hir[1]->firstMir, mir[3]);  // write mask 0: nothing emitted
    EXPECT_EQ(hir[2]->firstMir, mir[3]);
    const uint32_t stamps[] = {hir[0]->positionStamp, hir[0]->positionStamp, hir[0]->positionStamp,
                               hir[2]->positionStamp};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(mir[i]->positionStamp, stamps[i]) << i;
    }
    EXPECT_NE(hir[0]->positionStamp, hir[2]->positionStamp);
    EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
}

// The end of the program: the end JUMP (flow kind 21, immediate 0, unpredicated flag),
// routine 0's last MIR; pixel shaders 1.x first move r0 into colour output 0, which they
// then emit.
struct EndCase {
    const char* name;
    uint32_t version;
    Lines mir;
};

class ProgramEndTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEndTest, EndsInTheEndJump) {
    Dx9Program p(GetParam().version);
    p.add(kMov9, {dx9Dst(kTemp, 0, 0x3), dx9Src(kConst, 1)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mir(), GetParam().mir);
    const MIR_INST_EXC* pEnd = mirInstructions().back();
    EXPECT_EQ(pEnd, program()->routines[0].lastMir);
    EXPECT_EQ(pEnd->nextInst, nullptr);
    EXPECT_EQ(pEnd->flowKind, SCM_FLOW_END);
    EXPECT_EQ(pEnd->src[0].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_TRUE(scmMirFlag(pEnd, SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ProgramEndTest,
    ::testing::Values(EndCase{"Ps14MovesR0ToColourZero", kqgtest::kPs14,
                              {"FMOV R0(0), c1[0]", "FMOV R1(0), c1[1]", "FMOV R815104(0), R0(0)",
                               "FMOV R815105(0), R1(0)", "FMOV R815106(0), R2(0)", "FMOV R815107(0), R3(0)",
                               "(P6144) EMITALPHA R815107(0), 0x00000031", "FMOV_sat R815104(0), R815104(0)",
                               "FMOV_sat R815105(0), R815105(0)", "FMOV_sat R815106(0), R815106(0)",
                               "FMOV_sat R815107(0), R815107(0)", "(P6144) EMITCLR.4 R815104(0), 0x00000011",
                               kEndJump}},
                      EndCase{"Ps20DoesNot", kqgtest::kPs20, {"FMOV R0(0), c1[0]", "FMOV R1(0), c1[1]", kEndJump}},
                      EndCase{"Vs20DoesNot", kqgtest::kVs20, {"FMOV R0(0), c1[0]", "FMOV R1(0), c1[1]", kEndJump}}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A validator's refusal is the row's own: the refusal flag stays clear; a refusal after the
// row's validator and patch (here the worker's) sets it. Both end the pass with 0x80000003.
TEST_F(MirDispatchTest, ARefusalAfterTheRowsValidatorSetsTheRefusalFlag) {
    struct Case {
        const char* name;
        uint32_t opcode;
        Words operands;
        uint32_t refusalFlag;
        uint32_t version;
    };
    const Case cases[] = {
        {"mov into a constant, refused by its validator", kMov9, {dx9Dst(kConst, 0), dx9Src(kTemp, 1)}, 0,
         kqgtest::kVs20},
        {"texm3x3 without its pad rows, refused by its worker", kTexm3x3, {dx9Dst(kTexture, 1), dx9Src(kTexture, 0)},
         1, kqgtest::kPs13},
    };
    for (const Case& c : cases) {
        Dx9Program p(c.version);
        p.add(kMov9, {dx9Dst(kTemp, 1), dx9Src(kConst, 0)});
        Dx9Program q = p;
        q.raw({c.opcode | static_cast<uint32_t>(c.operands.size()) << 24});
        for (uint32_t word : c.operands) {
            q.raw({word});
        }
        EXPECT_EQ(lower(q.tokens()), SCM_STATUS_INVALID) << c.name;
        EXPECT_EQ(info()->loweringFailed, c.refusalFlag) << c.name;
        const std::vector<const INSTR_DESCRIPTOR*> hir = decoding().instructions();
        ASSERT_EQ(hir.size(), 2u) << c.name;
        EXPECT_NE(hir[1]->firstMir, nullptr) << c.name << ": its lowering began";
        EXPECT_EQ(mir().size(), 4u) << c.name << ": the first instruction's MIR stays";
    }
}

// A D3D10 loop is handed to its row like any other instruction when pass-enable bit 19 is
// clear: its row's worker writes the loop head. (It leaves through a breakc: ending in its
// only break, it would run once and lose its loop before lowering.)
TEST_F(MirDispatchTest, AD3D10LoopWithoutTheLoopPassGoesThroughItsRow) {
    Dx10Program p(1, 0x40);
    p.add(kMov10, {dx10Dst(kTemp10, 0), dx10Src(kInput10, 0)});
    p.add(kLoop10, {});
    p.add(kBreakc10, {dx10Src(kTemp10, 0, 0x00)}, kTestNonZero);
    p.add(kEndLoop10, {});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    const std::vector<const INSTR_DESCRIPTOR*> hir = decoding().instructions();
    ASSERT_EQ(hir[1]->opcode, SCM_OP_DX10_LOOP);
    ASSERT_NE(hir[1]->firstMir, nullptr);
    EXPECT_EQ(hir[1]->firstMir->flowKind, SCM_FLOW_LOOP);
}

// The calls' return link starts at 0: MOVIMM at the program's head, which becomes routine
// 0's first MIR and the first HIR instruction's anchor.
TEST_F(MirDispatchTest, CallsStartTheirLinkRegisterAtZero) {
    struct Case {
        const char* name;
        std::function<void(SCM_SHADER_INFO_EXC*)> mark;
    };
    const Case cases[] = {
        {"shader record", [](SCM_SHADER_INFO_EXC* pInfo) { pInfo->compileFlags |= SCM_COMPILE_MAKES_CALLS; }},
        {"program record",
         [](SCM_SHADER_INFO_EXC* pInfo) { pInfo->programInfo->progFlags |= SCM_PROG_MAKES_CALLS; }},
    };
    for (const Case& c : cases) {
        Dx10Program p(1, 0x40);
        p.add(kMov10, {dx10Dst(kTemp10, 0, 0x1), dx10Src(kInput10, 0)});
        ASSERT_EQ(prepare(p.tokens()), SCM_STATUS_SUCCESS);
        c.mark(info());
        program()->callLinkReg = 4100;
        ASSERT_EQ(generate(), SCM_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(mir(), (Lines{"MOVIMM R16400(0), 0x00000000", "ILD R16384(0), V0(0), 0x00001000", "FMOV R0(0), R16384(0)",
                                kEndJump})) << c.name;
        EXPECT_EQ(program()->routines[0].firstMir, mirInstructions().front()) << c.name;
        EXPECT_EQ(info()->hirHead->firstMir, mirInstructions().front()) << c.name;
        EXPECT_EQ(mirInstructions().front()->dst.writeMask, 1u) << c.name;
    }
}

// The branches to the end of the program (the program record's list) target the end JUMP,
// which becomes a block start.
TEST_F(MirDispatchTest, BranchesToTheEndTargetTheEndJump) {
    Dx10Program p(1, 0x40);
    p.add(kMov10, {dx10Dst(kTemp10, 0, 0x1), dx10Src(kInput10, 0)});
    ASSERT_EQ(prepare(p.tokens()), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pFirstBranch = scmGetMirInstFromFree_exc(info());
    MIR_INST_EXC* pSecondBranch = scmGetMirInstFromFree_exc(info());
    pFirstBranch->exitLink = pSecondBranch;
    program()->exitJumpList = pFirstBranch;
    ASSERT_EQ(generate(), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pEnd = program()->routines[0].lastMir;
    EXPECT_EQ(pFirstBranch->branchTarget, pEnd);
    EXPECT_EQ(pSecondBranch->branchTarget, pEnd);
    EXPECT_TRUE(scmMirFlag(pEnd, SCM_MIRF_BLOCK_START));
}

// Shader model 3 (and the device kind that works like it) keeps a relatively addressed
// interface range from slot 0 to the highest slot mapped.
TEST_F(MirDispatchTest, RelativelyAddressedRangesOfModel3AreWidened) {
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t deviceKind;
        uint32_t headerFlags;
        bool widened;
    };
    const Case cases[] = {
        {"vs 3.0 with relative inputs", kqgtest::kVs30, 0, SCM_HEADER_INDEXED_INPUTS, true},
        {"vs 3.0 with relative outputs", kqgtest::kVs30, 0, SCM_HEADER_INDEXED_OUTPUTS, true},
        {"vs 3.0 without", kqgtest::kVs30, 0, 0, false},
        {"vs 2.0 with relative inputs", kqgtest::kVs20, 0, SCM_HEADER_INDEXED_INPUTS, false},
        {"vs 2.0 on the device kind of model 3", kqgtest::kVs20, 0x40000, SCM_HEADER_INDEXED_INPUTS, true},
    };
    constexpr uint32_t kInput = 1, kOutput = 6;
    for (const Case& c : cases) {
        context_.contextKind = c.deviceKind;
        Dx9Program p(c.version);
        p.add(kMov9, {dx9Dst(kOutput, 0), dx9Src(kInput, 3)});
        ASSERT_EQ(prepare(p.tokens()), SCM_STATUS_SUCCESS) << c.name;
        info()->headerFlags |= c.headerFlags;
        info()->inputMap.rangeLow = info()->outputMap.rangeLow = 7;
        ASSERT_EQ(generate(), SCM_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(info()->inputMap.rangeLow, c.widened ? 0u : 7u) << c.name;
        if (c.widened) {
            EXPECT_EQ(info()->inputMap.rangeHigh, info()->inputMap.highestSlot) << c.name;
            EXPECT_EQ(info()->outputMap.rangeHigh, info()->outputMap.highestSlot) << c.name;
        }
    }
}

// ---- hull shaders ------------------------------------------------------------------------

// A hull shader whose phases are routines: the ret that ends routine 0 ends the phase loop
// and emits the outputs (none here) before its return, which becomes the end JUMP; the
// other routines' MIR comes after it, and the list is cut behind the last routine's last
// instruction.
TEST_F(MirDispatchTest, AHullShadersMainRoutineEndsInTheEndJump) {
    info()->shaderVersion = kqgtest::HS50;
    info()->hirEstimate = 8;
    info()->mirEstimate = 8;
    ASSERT_EQ(scmInitScratchBuffer_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmInitShader_exc(&context_, info()), SCM_STATUS_SUCCESS);
    kqgtest::IrProgram ir(info(), 2);
    auto mov = [&](uint32_t routine, uint32_t dst, uint32_t src) {
        INSTR_DESCRIPTOR* pInst = ir.hir(SCM_OP_DX10_MOV, routine);
        kqgtest::HirList::dst(pInst, SCM_HIR_TEMP, dst, 0x1);
        kqgtest::HirList::src(pInst, 0, SCM_HIR_TEMP, src);
        pInst->instFlags |= scmHirHasSrc(0);
    };
    mov(0, 0, 1);
    ir.hir(SCM_OP_DX10_RET, 0);
    mov(1, 2, 3);
    mov(1, 4, 5);
    ir.finish();
    ASSERT_EQ(scmCodeGenMirFromHir_exc(&context_, nullptr, info()), SCM_STATUS_SUCCESS);
    std::vector<std::string> lines;
    const ROUTINE_EXC& main = program()->routines[0];
    for (const MIR_INST_EXC* p = main.firstMir; p != nullptr; p = p->nextInst) {
        ASSERT_NE(p->opcodeWord, 0u) << "the empty instruction is cut off";
        char text[SCM_MIR_TEXT_MAX];
        scmPrintMIRinst_exc(info(), p, text, sizeof text);
        lines.push_back(kqgtest::collapsedBlanks(text));
    }
    EXPECT_EQ(lines, (Lines{"FMOV R0(0), R4(0)", kEndJump, "FMOV R8(0), R12(0)", "FMOV R16(0), R20(0)"}));
    EXPECT_EQ(main.lastMir->flowKind, SCM_FLOW_END);
    EXPECT_TRUE(scmMirFlag(main.lastMir, SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_EQ(program()->routines[1].firstMir, main.lastMir->nextInst);
    EXPECT_EQ(program()->routines[1].lastMir->nextInst, nullptr);
}

// ---- memory --------------------------------------------------------------------------------

// D3D9 rsq expands into RSQ and moves whose results the expansion does not test.
Words rsqProgram() {
    Dx9Program p(kqgtest::kPs20);
    p.add(kRsq9, {dx9Dst(kTemp, 0), dx9Src(kConst, 0, 0x00)});
    p.add(kMov9, {dx9Dst(kTemp, 1), dx9Src(kTemp, 0)});
    return p.tokens();
}

// Every allocation through the context failing in turn: the road ends with 0x80000002 and
// releases everything (the fixture's teardown checks that nothing is left).
TEST_F(MirDispatchTest, EveryFailedAllocationEndsTheRoadWithOutOfMemory) {
    allocator_.failAt(0);
    ASSERT_EQ(lower(rsqProgram()), SCM_STATUS_SUCCESS);
    decoding_.reset();
    const uint32_t calls = allocator_.calls();
    ASSERT_GE(calls, 2u);  // the x# records of the set-up, the routine's blocks
    for (uint32_t n = 1; n <= calls; ++n) {
        allocator_.failAt(n);
        EXPECT_EQ(lower(rsqProgram()), SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
        decoding_.reset();
        EXPECT_EQ(allocator_.liveBlocks(), 0u) << "allocation " << n;
    }
    allocator_.failAt(0);
}

// The MIR pool cannot grow (its chunks come from a scratch heap that is gone) with k
// instructions left: whenever the lowering needs more, also inside the rsq expansion,
// the pass ends with 0x80000002 and the program record's mark is set.
TEST_F(MirDispatchTest, AMirPoolThatRunsOutEndsThePassWithOutOfMemory) {
    ASSERT_EQ(lower(rsqProgram()), SCM_STATUS_SUCCESS);
    const size_t needed = mirInstructions().size();  // each taken empty, then filled
    for (uint32_t left = 0; left < needed; ++left) {
        ASSERT_EQ(prepare(rsqProgram()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(generateWithMirLeft(left), SCM_STATUS_OUT_OF_MEMORY) << left << " left";
        EXPECT_EQ(program()->mirPoolExhausted, 1u) << left << " left";
    }
}

TEST_F(MirDispatchTest, AWorkingCopyThatCannotBeHadEndsThePassWithOutOfMemory) {
    ASSERT_EQ(prepare(rsqProgram()), SCM_STATUS_SUCCESS);
    UTIL_SCRATCH_HEAP* pHeap = context_.scratchHeap;
    context_.scratchHeap = nullptr;
    const int status = generate();
    context_.scratchHeap = pHeap;
    EXPECT_EQ(status, SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(program()->mirHead->opcodeWord, 0u) << "nothing emitted";
}

}  // namespace

// The per-channel emitters: how each HIR operand becomes a MIR operand channel by channel,
// which flags they carry into what they write, and the operation-specific steps of the
// two-source emitter.
#include <gtest/gtest.h>

#include <algorithm>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

namespace {

using kqgtest::HirList;
using kqgtest::Lines;

class MirEmittersTest : public kqgtest::WorkerTest {
protected:
    void SetUp() override { setUpRecord(kqgtest::PS40); }

    std::vector<const MIR_INST_EXC*> written() const {
        std::vector<const MIR_INST_EXC*> list;
        for (const MIR_INST_EXC* p = firstEmitted(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            list.push_back(p);
        }
        return list;
    }
};

// REPL for channels y and z reads source 0 in the component of channel x both times and
// carries in source 1 the word 4 + the component that channel y (and z) of source 0 names.
TEST_F(MirEmittersTest, ReplReadsChannelXAndCarriesEachChannelsComponent) {
    INSTR_DESCRIPTOR* pRepl = instruction(SCM_OP_DX10_MOV, 0x6, 2);
    const uint32_t swizzle[4] = {3, 2, 0, 1};  // .wzxy
    std::copy(swizzle, swizzle + 4, pRepl->src[0].swizzle);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0S1_exc(pRepl, EU_REPL, c); }), 1);
    EXPECT_EQ(emitted(), (Lines{"REPL R1(0), R7(0)", "REPL R2(0), R7(0)"}));
    EXPECT_EQ(written()[0]->src[1].regNo, 4u + 2);
    EXPECT_EQ(written()[1]->src[1].regNo, 4u + 0);
}

// add r0.xz, r1.yyww, r2 emits one FADD per written channel, each reading the components
// its channel names.
TEST_F(MirEmittersTest, EachWrittenChannelReadsTheComponentsItsSelectorsName) {
    INSTR_DESCRIPTOR* pAdd = instruction(SCM_OP_DX10_ADD, 0x5, 2);
    const uint32_t yyww[4] = {1, 1, 3, 3};
    std::copy(yyww, yyww + 4, pAdd->src[0].swizzle);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0S1_exc(pAdd, EU_FADD, c); }), 1);
    EXPECT_EQ(emitted(), (Lines{"FADD R0(0), R5(0), R8(0)", "FADD R2(0), R7(0), R10(0)"}));
    EXPECT_EQ(written()[1]->src[0].chanSel >> 6, 3u) << "the component read is kept in the flag byte";
}

// Operand forms: immediates by component, source modifiers as classes, predicates in the
// slot of their type, x# reads through their relative index, routed kinds.
TEST_F(MirEmittersTest, OperandsBecomeMirOperandsOfTheirKind) {
    INSTR_DESCRIPTOR* pMov = instruction(SCM_OP_DX10_MOV, 0x3, 1);
    pMov->src[0].regType = SCM_HIR_IMMEDIATE;
    pMov->src[0].srcValue[0] = 0x3F800000;
    pMov->src[0].srcValue[1] = 0x40000000;
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0_exc(pMov, EU_FMOV, c); }), 1);
    EXPECT_EQ(emitted(), (Lines{"FMOV R0(0), 0x3F800000", "FMOV R1(0), 0x40000000"}));

    struct Modifier {
        uint32_t hir;
        const char* text;
    };
    for (const Modifier& m : {Modifier{1, "-R4(0)"}, Modifier{11, "|R4(0)|"}, Modifier{12, "-|R4(0)|"},
                              Modifier{13, "-R4(0)"}, Modifier{2, "R4(0)"}, Modifier{14, "R4(0)"}}) {
        INSTR_DESCRIPTOR* pInst = instruction(SCM_OP_DX10_MOV, 0x1, 1);
        pInst->src[0].srcModifier = m.hir;
        emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0_exc(pInst, EU_FMOV, c); });
        EXPECT_EQ(emitted(), (Lines{std::string("FMOV R0(0), ") + m.text})) << "modifier " << m.hir;
    }

    INSTR_DESCRIPTOR* pPredicated = instruction(SCM_OP_DX10_MOV, 0x9, 1);
    pPredicated->pred = {SCM_PRED_PRESENT | SCM_PRED_NEGATED, 0x1000, 0xE4};
    emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0_exc(pPredicated, EU_FMOV, c); });
    EXPECT_EQ(emitted(), (Lines{"(!P4096) FMOV R0(0), R4(0)", "(!P4099) FMOV R3(0), R7(0)"}));
    EXPECT_TRUE(written()[0]->pred[1].present) << "p0 is of predicate type 1";

    INSTR_DESCRIPTOR* pRouted = instruction(SCM_OP_DX10_MOV, 0x2, 1);
    pRouted->instFlags |= 1u << 12 | 1u << 15;  // destination kind 1, source 0 kind 4
    emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0_exc(pRouted, EU_FMOV, c); });
    EXPECT_EQ(written()[0]->dst.regKind, SCM_KIND_REG_INDEXED);
    EXPECT_EQ(written()[0]->dst.regNo, 1u);
    EXPECT_EQ(written()[0]->src[0].regKind, SCM_KIND_FIXED_4);
    EXPECT_EQ(written()[0]->src[0].regNo, 1u);
}

TEST_F(MirEmittersTest, AnXSharpSourceIsReadThroughItsRelativeIndex) {
    INSTR_DESCRIPTOR* pMov = instruction(SCM_OP_DX10_MOV, 0x2, 1);
    VSSOURCE_tag& src = pMov->src[0];
    src.regType = SCM_HIR_INDEXABLE_TEMP;
    src.index0 = 2;  // x2
    src.regNum = 3;  // [r5.x + 3]
    src.addrFlags = SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION;
    HirList::src(pMov, scmHirIndexSlot(0), SCM_HIR_TEMP, 5);
    std::fill(pMov->src[scmHirIndexSlot(0)].swizzle, pMov->src[scmHirIndexSlot(0)].swizzle + 4, 0);  // a scalar index
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0_exc(pMov, EU_FMOV, c); }), 1);
    const MIR_SRC_REG& mir = written()[0]->src[0];
    EXPECT_EQ(mir.regKind, SCM_KIND_XSHARP_INDEXED);
    EXPECT_EQ(mir.indexReg, 2u);
    EXPECT_EQ(mir.indexBase, 4u * 3 + 1);
    EXPECT_EQ(mir.regNo, 4u * 5 + 0) << "r5.x, the index channel it selects";
}

// What each emitter carries into every instruction it writes: the signed flag (one and
// two sources), the second-word bit 4 (one source), the channel mask (two and three
// sources), the repeat count and the unpredicated flag (all).
TEST_F(MirEmittersTest, EachEmitterCarriesItsFlags) {
    struct Case {
        const char* name;
        int (*emitter)(INSTR_DESCRIPTOR*, uint32_t, MIR_INST_EXC**);
        uint32_t sources;
        bool signedForm;
        bool carriedBit;
        bool channelMask;
    };
    const Case cases[] = {
        {"one source", scmDecodeHir_DS0_exc, 1, true, true, false},
        {"two sources", scmDecodeHir_DS0S1_exc, 2, true, false, true},
        {"three sources", scmDecodeHir_DS0S1S2_exc, 3, false, false, true},
    };
    for (const Case& c : cases) {
        INSTR_DESCRIPTOR* pInst = instruction(SCM_OP_DX10_MOV, 0x3, c.sources);
        pInst->srcChannelMask = 0xA;
        pInst->replicationCount = 1;
        pInst->hirFlags |= SCM_HIRF_NO_BLOCK_PRED | SCM_HIRF_TO_MIR;
        MIR_INST_EXC* pAfter = nullptr;
        emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** pCursor) {
            scmSetMirFlag(*pCursor, SCM_MIRF_SIGNED, true);
            scmSetMirFlag(*pCursor, SCM_MIRF_CARRIED_BY_DS0, true);
            const int result = c.emitter(pInst, EU_FMAD, pCursor);
            pAfter = *pCursor;
            return result;
        });
        const MIR_INST_EXC* pSecond = written().at(1);
        EXPECT_EQ(scmMirFlag(pSecond, SCM_MIRF_SIGNED), c.signedForm) << c.name;
        EXPECT_EQ(scmMirFlag(pSecond, SCM_MIRF_CARRIED_BY_DS0), c.carriedBit) << c.name;
        EXPECT_EQ(scmMirFlagWord(pSecond, 0) >> SCM_MIRF_CHANNEL_MASK & 0xF, c.channelMask ? 0xAu : 0u) << c.name;
        EXPECT_EQ(pSecond->repeatNo, 1u) << c.name;
        EXPECT_TRUE(scmMirFlag(pSecond, SCM_MIRF_NO_BLOCK_PRED)) << c.name;
        EXPECT_TRUE(scmMirFlag(pSecond, SCM_MIRF_NO_REPLICATION)) << c.name;
        EXPECT_FALSE(scmMirFlag(pAfter, SCM_MIRF_SIGNED)) << c.name << ": the next empty instruction starts clean";
    }
}

// The two-source emitter's steps by operation: the compare kind of compares; the exchange
// of the integer operations' sources when source 1 asks for it (its word becoming the
// source-0 shift); the write mask of sample operations.
TEST_F(MirEmittersTest, TwoSourceOperationsGetTheirOwnFields) {
    INSTR_DESCRIPTOR* pCompare = instruction(SCM_OP_DX10_MOV, 0x1, 2);
    pCompare->controls = 3;
    emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0S1_exc(pCompare, EU_FCMP, c); });
    EXPECT_EQ(emitted(), (Lines{"FCMP_GE R0(0), R4(0), R8(0)"}));

    INSTR_DESCRIPTOR* pAdd = instruction(SCM_OP_DX10_MOV, 0x1, 2);
    pAdd->src[1].swapWord = 2;
    emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0S1_exc(pAdd, EU_IADD, c); });
    EXPECT_EQ(emitted(), (Lines{"IADD R0(0), R8(0), R4(0)<<2"}));

    INSTR_DESCRIPTOR* pSample = instruction(SCM_OP_DX10_MOV, 0x5, 2);
    emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0S1_exc(pSample, EU_SAMP, c); });
    EXPECT_EQ(written()[0]->dst.writeMask, 0x5u);
}

// An emitter refuses when none of the operands it translates is present, or when a
// register cannot be mapped; what it wrote before stays.
TEST_F(MirEmittersTest, AnEmitterRefusesWhatItCannotTranslate) {
    INSTR_DESCRIPTOR* pEmpty = newInstruction(SCM_OP_DX10_MOV);
    pEmpty->instFlags = 0;
    EXPECT_EQ(emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0_exc(pEmpty, EU_FMOV, c); }),
              0);
    EXPECT_EQ(emitted(), Lines{});

    INSTR_DESCRIPTOR* pUnmapped = instruction(SCM_OP_DX10_MOV, 0x3, 1);
    pUnmapped->src[0].swizzle[1] = 0;
    pUnmapped->src[0].regType = SCM_HIR_TYPE_COUNT;
    EXPECT_EQ(emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0_exc(pUnmapped, EU_FMOV, c); }),
              0);

    INSTR_DESCRIPTOR* pNoMask = instruction(SCM_OP_DX10_MOV, 0x0, 1);
    EXPECT_EQ(emit([&](SCM_COMPILERINFO_EXC*, MIR_INST_EXC** c) { return scmDecodeHir_DS0_exc(pNoMask, EU_FMOV, c); }),
              1);
    EXPECT_EQ(emitted(), Lines{});
}

// ---- hull-shader phase outputs -----------------------------------------------------------

// The instances of a fork phase write the outputs the defining instruction of their
// relative index reaches: the instance id moved (b .. b+c-1), added to a constant (b + k
// + v) or multiplied by one (b + v·k).
TEST_F(MirEmittersTest, AForkPhasesInstancesWriteTheOutputsTheirIndexReaches) {
    struct Case {
        const char* name;
        uint32_t opcode;
        uint32_t constant;
        uint64_t mask;
    };
    const Case cases[] = {
        {"mov", SCM_OP_DX10_MOV, 0, 0x1C},
        {"add of 5", SCM_OP_DX10_ADD, 5, 0x380},
        {"mul by 4", SCM_OP_DX10_MUL, 4, 0x444},
    };
    for (const Case& c : cases) {
        restartProgram(16, 16);
        info()->shaderVersion = kqgtest::HS50;
        program()->forkInstances = 3;
        HirList hir(info());
        INSTR_DESCRIPTOR* pDef = hir.add(c.opcode);
        HirList::dst(pDef, SCM_HIR_TEMP, 0, 0x1);
        HirList::src(pDef, 0, SCM_HIR_HS_FORK_INSTANCE_ID, 0);
        HirList::src(pDef, 1, SCM_HIR_IMMEDIATE, 0);
        pDef->src[1].srcValue[0] = c.constant;
        INSTR_DESCRIPTOR* pWrite = hir.add(SCM_OP_DX10_MOV);
        HirList::dst(pWrite, SCM_HIR_OUTPUT, 2, 0x1);
        HirList::src(pWrite, SCM_HIR_DST_INDEX_SLOT, SCM_HIR_TEMP, 0);
        EXPECT_EQ(scmSetHSInstanceLoopMask_exc(info(), pWrite, 1), 1) << c.name;
        EXPECT_EQ(program()->hsInstanceOutputMask[0], c.mask) << c.name;
        info()->hsWord = 1u << SCM_HS_FOLDING_SHIFT;
        EXPECT_EQ(scmSetHSInstanceLoopMask_exc(info(), pWrite, 1), 0) << c.name << ": instance mode";
    }
}

}  // namespace

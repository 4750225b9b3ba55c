// Inputs and interpolation: the emitters the input and constant-index patches call,
// against their MIR written out, and the MIR fields the later passes read (start
// channel, count, HIR identifier, the unpredicated mark).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/inputs.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace inputs_test {

namespace {

using kqgtest::HirList;
using kqgtest::Lines;

class InputsTest : public kqgtest::WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        setUpRecord(kqgtest::PS40);
    }

    // The instructions the last emit wrote.
    std::vector<const MIR_INST_EXC*> written() const {
        std::vector<const MIR_INST_EXC*> list;
        for (const MIR_INST_EXC* p = firstEmitted(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            list.push_back(p);
        }
        return list;
    }

    // r0 := v1 with identity selectors.
    INSTR_DESCRIPTOR* readInput() {
        INSTR_DESCRIPTOR* pInst = instruction(SCM_OP_MOV, 0xF, 1);
        HirList::src(pInst, 0, SCM_HIR_INPUT, 1);
        return pInst;
    }

    int interpolate(INSTR_DESCRIPTOR* pInst, uint32_t mask) {
        return emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) {
            return scmIntpWorker_exc(c, pInst, m, mask, EU_INTP_LINEAR);
        });
    }
};

// xz: one interpolation per channel, each from its own start channel; on target 17 one
// for both, counting up to z.
TEST_F(InputsTest, InterpolationPerChannelOrOnceOnTarget17) {
    INSTR_DESCRIPTOR* pInst = readInput();
    ASSERT_EQ(interpolate(pInst, 0x5), 1);
    EXPECT_EQ(emitted(),
              (Lines{"INTP_LINEAR R0(0), V1(0)startChannel = 0", "INTP_LINEAR R2(0), V1(0)startChannel = 2"}));
    for (const MIR_INST_EXC* pMir : written()) {
        EXPECT_EQ(pMir->repeatNo, 0u);
        EXPECT_EQ(pMir->hirId, pInst->poolIndex);
        EXPECT_TRUE(scmMirFlag(pMir, SCM_MIRF_NO_BLOCK_PRED));
    }
    EXPECT_EQ(pInst->src[0].regType, static_cast<uint32_t>(SCM_HIR_TEMP));

    context_.targetId = 17;
    pInst = readInput();
    ASSERT_EQ(interpolate(pInst, 0x5), 1);
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(written()[0]->repeatNo, 2u);
    EXPECT_EQ(scmMirFlagField(written()[0], SCM_MIRF_INTERP_START, 2), 0u);
    EXPECT_EQ(written()[0]->hirId, pInst->poolIndex);
    EXPECT_EQ(emitted()[0].substr(0, 22), "INTP_LINEAR.3 R0(0), V");
}

// The predicated instruction's interpolation runs on every lane.
TEST_F(InputsTest, InterpolationIgnoresThePredicate) {
    INSTR_DESCRIPTOR* pInst = readInput();
    pInst->pred = {SCM_PRED_PRESENT, 0x1000, 0};
    ASSERT_EQ(interpolate(pInst, 0x1), 1);
    ASSERT_EQ(written().size(), 1u);
    EXPECT_FALSE(written()[0]->pred[0].present || written()[0]->pred[1].present || written()[0]->pred[2].present);
}

// An input read through an index register: the IADDI that forms the index ahead of the
// shift joins the program's list of input-index instructions, and the interpolation
// after the shift links to it.
TEST_F(InputsTest, IndexedInterpolationRecordsItsIndexAdd) {
    INSTR_DESCRIPTOR* pAdd = instruction(SCM_OP_MOV, 0x1, 2);
    HirList::src(pAdd, 1, SCM_HIR_IMMEDIATE, 0);
    pAdd->src[1].srcValue[0] = 3;
    INSTR_DESCRIPTOR* pShift = instruction(SCM_OP_MOV, 0x1, 2);
    HirList::src(pShift, 1, SCM_HIR_IMMEDIATE, 0);
    pShift->src[1].srcValue[0] = 2;
    INSTR_DESCRIPTOR* pInst = readInput();
    pInst->src[0].regType = SCM_HIR_RELATIVE_INPUT;
    pInst->src[0].auxType = SCM_HIR_TEMP;
    pInst->src[0].regNum = 0;
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) {
                  return scm2OP_ALU_exc(c, pAdd, EU_IADDI, m) && scm2OP_ALU_exc(c, pShift, EU_SHRI, m) &&
                         scmIntpWorker_exc(c, pInst, m, 0x3, EU_INTP_LINEAR);
              }),
              1);
    const std::vector<const MIR_INST_EXC*> list = written();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(scmMirFlag(list[3], SCM_MIRF_INDEXED_INPUT));
    EXPECT_EQ(info()->compileFlags & SCM_COMPILE_INDEXED_INPUT, SCM_COMPILE_INDEXED_INPUT);
    EXPECT_EQ(program()->inputIndexList, list[0]);
    EXPECT_EQ(program()->indexAddList, nullptr) << "the input patch's own list holds other adds";
    EXPECT_EQ(list[2]->exitLink, list[0]);
    EXPECT_EQ(pInst->src[0].regType, static_cast<uint32_t>(SCM_HIR_INPUT));
}

// Without the IADDI before the shift nothing is recorded.
TEST_F(InputsTest, IndexedInterpolationWithoutAnIndexAddRecordsNothing) {
    INSTR_DESCRIPTOR* pShift = instruction(SCM_OP_MOV, 0x1, 2);
    INSTR_DESCRIPTOR* pInst = readInput();
    pInst->src[0].regType = SCM_HIR_RELATIVE_INPUT;
    pInst->src[0].auxType = SCM_HIR_TEMP;
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) {
                  return scm2OP_ALU_exc(c, pShift, EU_SHR, m) && scmIntpWorker_exc(c, pInst, m, 0x1, EU_INTP_LINEAR);
              }),
              1);
    EXPECT_EQ(info()->compileFlags & SCM_COMPILE_INDEXED_INPUT, 0);
    EXPECT_EQ(program()->inputIndexList, nullptr);
    EXPECT_EQ(pInst->src[0].regType, static_cast<uint32_t>(SCM_HIR_INPUT));
}

// ---- constant loads ----------------------------------------------------------------------

struct LoadCase {
    const char* name;
    int (*worker)(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**);
    uint32_t source;  // the source that carries the immediate
    std::vector<uint32_t> immediates;  // per channel y, w, for k = 0x802
    bool singleAddress;
};

class ConstantLoadTest : public InputsTest, public ::testing::WithParamInterface<LoadCase> {};

// r0.yw := load at address r1 with k = 0x802 (element 1 of buffer 2): one load per
// channel, the channel folded into the immediate.
TEST_P(ConstantLoadTest, FoldsTheChannelIntoTheImmediate) {
    const LoadCase& c = GetParam();
    INSTR_DESCRIPTOR* pInst = instruction(SCM_OP_MOV, 0xA, 3);
    HirList::src(pInst, c.source, SCM_HIR_IMMEDIATE, 0);
    pInst->src[c.source].srcValue[0] = 0x802;
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return c.worker(ctx, pInst, m); }), 1);
    std::vector<uint32_t> immediates;
    for (const MIR_INST_EXC* pMir : written()) {
        immediates.push_back(pMir->src[c.source].regNo);
        EXPECT_EQ((pMir->src[0].chanSel & SCM_SRC_NO_REPLICATION) != 0, c.singleAddress);
    }
    EXPECT_EQ(immediates, c.immediates);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConstantLoadTest,
    ::testing::Values(LoadCase{"CldIO", scmCldIOWorker_exc, 1, {1 << 8 | 0x802, 3 << 8 | 0x802}, true},
                      LoadCase{"CldICO", scmCldICOWorker_exc, 2, {1 << 9 | 0x802, 3 << 9 | 0x802}, true},
                      LoadCase{"CldIC", scmCldICWorker_exc, 2, {1 | 0x802 << 3, 3 | 0x802 << 3}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ILD_SGV and INTP_MOVPOS: the first instruction alone runs unpredicated.
TEST_F(InputsTest, SystemValueAndPositionLoadsStartUnpredicated) {
    using Worker = int (*)(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**);
    for (const Worker worker : {Worker{scmIldSgvWorker_exc}, Worker{scmIntpMovPosWorker_exc}}) {
        INSTR_DESCRIPTOR* pInst = instruction(SCM_OP_MOV, 0x3, 2);
        ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return worker(c, pInst, m); }), 1);
        const std::vector<const MIR_INST_EXC*> list = written();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_TRUE(scmMirFlag(list[0], SCM_MIRF_NO_BLOCK_PRED));
        EXPECT_FALSE(scmMirFlag(list[1], SCM_MIRF_NO_BLOCK_PRED));
    }
    EXPECT_EQ(written()[0]->opcodeWord, EU_INTP_MOVPOS);
    INSTR_DESCRIPTOR* pInst = instruction(SCM_OP_MOV, 0x1, 1);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmIldSgvWorker_exc(c, pInst, m); }), 1);
    EXPECT_EQ(written()[0]->src[1].regNo, 4096u);
}

}  // namespace

namespace {

using kqgtest::Dx10Program;
using kqgtest::dx10Dst;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::Words;

enum : uint32_t { kDclInputPs = 98, kEvalSnapped = 203, kEvalCentroid = 205 };
constexpr uint32_t kLinear = 2;
constexpr uint32_t kAttributeEvaluation = 1u << 16;
constexpr uint32_t kCentroidEvaluation = 1u << 29;

class EvaluationHeaderTest : public kqgtest::LoweringTest {};

Words immediateVector(uint32_t x, uint32_t y) { return {dx10Operand(4, 2, 0, 0, 0), x, y, 0, 0}; }

// ps_5_0 with v1 declared linear (a generic usage) or not at all (none), then the
// evaluation.
Words evaluation(uint32_t opcode, uint32_t mask, uint32_t swizzle, const Words& offset, bool declared = true) {
    Dx10Program p(0, 0x50);
    if (declared) {
        p.add(kDclInputPs, {dx10Dst(1, 1, 0xF)}, kLinear);
    }
    if (offset.empty()) {
        p.add(opcode, {dx10Dst(0, 0, mask), dx10Src(1, 1, swizzle)});
    } else {
        p.add(opcode, {dx10Dst(0, 0, mask), dx10Src(1, 1, swizzle), offset});
    }
    return p.tokens();
}

class EvaluationTest : public kqgtest::GoldenLoweringTest {};

// Bit 16 marks an evaluated attribute: any z or w channel, or a channel with a usage (a
// declared input has one); eval_centroid also sets bit 29.
TEST_F(EvaluationHeaderTest, MarksTheHeader) {
    struct Case {
        uint32_t opcode;
        uint32_t swizzle;
        Words offset;
        bool declared;
        uint32_t bits;
    };
    const Case cases[] = {
        {kEvalCentroid, 0xFE, {}, false, kAttributeEvaluation | kCentroidEvaluation},
        {kEvalCentroid, 0x44, {}, false, kCentroidEvaluation},
        {kEvalCentroid, 0x44, {}, true, kAttributeEvaluation | kCentroidEvaluation},
        {kEvalSnapped, 0x44, immediateVector(1, 1), false, 0},
        {kEvalSnapped, 0xAA, immediateVector(1, 1), false, kAttributeEvaluation},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(lower(evaluation(c.opcode, 0x3, c.swizzle, c.offset, c.declared)), SCM_STATUS_SUCCESS);
        EXPECT_EQ(info()->headerFlags & (kAttributeEvaluation | kCentroidEvaluation), c.bits)
            << c.opcode << " " << c.swizzle << " " << c.declared;
        TearDown();
        SetUp();
    }
}
TEST_P(EvaluationTest, LowersAsGiven) { expectGolden(); }

INSTANTIATE_TEST_SUITE_P(
    Forms, EvaluationTest,
    ::testing::Values(
        // The declared input makes each program interpolate the reciprocal of w first; the
        // evaluations themselves are not multiplied by it.
        // All four channels at the centroid into t, then r0.xy := t.zw.
        kqgtest::ProgramCase{"CentroidOfZw",
                             evaluation(kEvalCentroid, 0x3, 0xFE, {}),
                             {"INTP_LINEAR R16384(0), V32(0)startChannel = 0", "RCP R16384(0), R16384(0)",
                              "INTP_CENTROID.4 R16396(0), V1(0)startChannel = 0", "FMOV R0(0), R16398(0)",
                              "FMOV R1(0), R16399(0)"}},
        // Offset (-1, 2): x in the low nibble, y in the high one.
        kqgtest::ProgramCase{"SnappedImmediate",
                             evaluation(kEvalSnapped, 0x1, 0x00, immediateVector(0xFFFFFFFF, 2)),
                             {"INTP_LINEAR R16384(0), V32(0)startChannel = 0", "RCP R16384(0), R16384(0)",
                              "INTP_PROG_LINEARI.4 R16400(0), V1(0), 0x0000002FstartChannel = 0",
                              "FMOV R0(0), R16400(0)"}},
        // Offsets in r2.xy: each sign-extended from its low nibble (0xf << 28 >> 28 is -1)
        // into t (R16396), which the interpolation reads.
        kqgtest::ProgramCase{"SnappedRegister",
                             evaluation(kEvalSnapped, 0x1, 0x00, dx10Src(0, 2, 0x04)),
                             {"INTP_LINEAR R16384(0), V32(0)startChannel = 0", "RCP R16384(0), R16384(0)",
                              "SHLI R16396(0), R8(0), 0x0000001C", "SHLI R16397(0), R9(0), 0x0000001C",
                              "SHRI_Sign R16396(0), R16396(0), 0x0000001C", "SHRI_Sign R16397(0), R16397(0), 0x0000001C",
                              "INTP_PROG_LINEAR.4 R16400(0), V1(0), 0x0000400CstartChannel = 0",
                              "FMOV R0(0), R16400(0)"}}),
    kqgtest::caseName);

}  // namespace

namespace {

class ThreadGroupIdTest : public kqgtest::WorkerTest {};

// The identifier's three words are read at the addresses 0, 1 and 2, each into its own
// channel; the shared-memory blocks move down over its 24 bytes.
TEST_F(ThreadGroupIdTest, ReadsEachWordIntoItsChannel) {
    setUpRecord(kqgtest::CS50);
    SCM_TGSM_DECL_EXC* pKept = info()->tgsmDecls;
    const uint32_t keptCapacity = info()->tgsmCapacity;
    SCM_TGSM_DECL_EXC decls[3] = {{12, {}, 0, 16, 24}, {}, {13, {}, 8, 4, 40}};
    info()->tgsmDecls = decls;
    info()->tgsmCapacity = 3;
    info()->tgsmWord = 72;
    INSTR_DESCRIPTOR* pDecl = newInstruction(SCM_OP_NOP);
    EXPECT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmLoadThreadGrpIDToCRF_exc(c, pDecl, m); }),
              1);
    const uint32_t t = program()->threadGroupIdTemp;
    EXPECT_EQ(program()->threadGroupIdInRegister, 1u);
    const auto channel = [t](uint32_t c) { return "R" + std::to_string(4 * t + c) + "(0)"; };
    const std::string x = channel(0), y = channel(1), z = channel(2);
    EXPECT_EQ(emitted(), (Lines{"MOVIMM " + x + ", 0x00000000", "MOVIMM " + y + ", 0x00000001",
                                "MOVIMM " + z + ", 0x00000002",
                                "(P6144) SM_RD_IND " + x + ", " + x + ", 0x00000000",
                                "(P6144) SM_RD_IND " + y + ", " + y + ", 0x00000000",
                                "(P6144) SM_RD_IND " + z + ", " + z + ", 0x00000000", "(P6144) SYNC"}));
    // No thread writes those words: the reads carry the invariant-read flag.
    for (const MIR_INST_EXC* p = firstEmitted(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
        EXPECT_EQ(scmMirFlag(p, SCM_MIRF_INVARIANT_READ), p->opcodeWord == EU_SM_RD_IND) << std::hex << p->opcodeWord;
    }
    EXPECT_EQ(info()->tgsmWord, 48u);
    EXPECT_EQ(decls[0].byteOffset, 0u);
    EXPECT_EQ(decls[2].byteOffset, 16u);
    info()->tgsmDecls = pKept;
    info()->tgsmCapacity = keptCapacity;
}

}  // namespace

}  // namespace inputs_test

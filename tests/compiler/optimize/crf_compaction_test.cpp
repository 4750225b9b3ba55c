#include "compiler/optimize/crf_compaction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"
#include "tools/shader_decode.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace crf_compaction_test {

namespace {

using kqgtest::gpr;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

constexpr uint32_t kBase = 70;

MirOperand constant(uint32_t n) { return {SCM_KIND_CONSTANT, scmRegNo(n, 0)}; }

// HIR instructions, each with the MIR of its expansion; the compaction, then the MIR as
// printed.
class CompactionTest : public kqgtest::DataflowTablesTest {
protected:
    struct Expansion {
        INSTR_DESCRIPTOR* hir;
        std::vector<MIR_INST_EXC*> mir;
    };

    // A HIR instruction writing temporary `dst` and its expansion.
    Expansion& expand(IrProgram& ir, uint32_t dst) {
        INSTR_DESCRIPTOR* pHir = ir.hir(SCM_OP_DX10_MOV);
        pHir->instFlags |= SCM_HIR_HAS_DST;
        pHir->dst[0].regType = SCM_HIR_TEMP;
        pHir->dst[0].regNum = dst;
        expansions_.push_back({pHir, {}});
        return expansions_.back();
    }
    MIR_INST_EXC* add(IrProgram& ir, uint32_t word, uint32_t dst, std::initializer_list<MirOperand> srcs) {
        MIR_INST_EXC* p = emit(ir, word, gpr(dst), srcs);
        expansions_.back().mir.push_back(p);
        return p;
    }

    std::string compact(uint32_t version) {
        info()->shaderVersion = version;
        info()->passMask = ~0ull;
        program()->compactedQuads = kBase;
        uint32_t stamp = 1;
        for (Expansion& e : expansions_) {
            e.hir->positionStamp = stamp;
            e.hir->firstMir = e.mir.empty() ? nullptr : e.mir.front();
            for (MIR_INST_EXC* p : e.mir) {
                p->positionStamp = stamp;
            }
            ++stamp;
        }
        EXPECT_EQ(scmCompactCRF_exc(&context_, info()), 0);
        EXPECT_EQ(info()->passMask, 0u);
        return printedMir();
    }

    std::vector<Expansion> expansions_;
};

// The expansion of r0 writes 5000, 5004 and 6000 (vectors base, base + 1, base + 2) and
// 5001, 5002 (lanes y and z of vector base); the next expansion starts again at base; a
// compiler temporary's expansion keeps its registers, and so does its reader; a vector 64
// apart from one already numbered in the same expansion keeps its own number, and so do its
// readers. Destinations r0 to r62 become hardware registers.
TEST_F(CompactionTest, ExpansionsShareOneSmallRange) {
    IrProgram ir(info(), 1);
    expand(ir, 0);
    add(ir, EU_FMUL, 5000, {constant(0), constant(1)});
    add(ir, EU_FMUL, 5004, {constant(1), constant(2)});
    add(ir, EU_FMUL, 6000, {constant(2), constant(3)});
    add(ir, EU_FADD, 5001, {gpr(5000), gpr(5004)});
    add(ir, EU_FADD, 5002, {gpr(6000), gpr(5001)});
    add(ir, EU_FMOV, scmRegNo(0, 0), {gpr(5002)});
    expand(ir, 1);
    add(ir, EU_FMUL, 5008, {constant(0), constant(0)});
    add(ir, EU_FMOV, scmRegNo(1, 0), {gpr(5008)});
    expand(ir, SCM_REG_COMPILER_TEMP_FIRST);
    add(ir, EU_FMUL, 7000, {constant(3), constant(3)});
    expand(ir, 2);
    add(ir, EU_FMOV, scmRegNo(2, 0), {gpr(7000)});
    expand(ir, 3);
    add(ir, EU_FMUL, 5000, {constant(0), constant(1)});
    add(ir, EU_FMUL, 5256, {constant(1), constant(2)});
    add(ir, EU_FADD, scmRegNo(3, 0), {gpr(5000), gpr(5256)});
    ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
    ir.finish();
    EXPECT_EQ(compact(kqgtest::PS30),
              "FMUL R280(0), c0[0], c1[0]\nFMUL R284(0), c1[0], c2[0]\nFMUL R288(0), c2[0], c3[0]\n"
              "FADD R281(0), R280(0), R284(0)\nFADD R282(0), R288(0), R281(0)\nFMOV HW_R0(0), R282(0)\n"
              "FMUL R280(0), c0[0], c0[0]\nFMOV HW_R4(0), R280(0)\n"
              "FMUL R7000(0), c3[0], c3[0]\nFMOV HW_R8(0), R7000(0)\n"
              "FMUL R280(0), c0[0], c1[0]\nFMUL R5256(0), c1[0], c2[0]\nFADD HW_R12(0), R280(0), R5256(0)\nBLR\n");
    EXPECT_EQ(program()->compactedQuads, kBase + 3);
}

// A vertex shader's registers move up past its used inputs (two here); the input and
// output ranges stay.
TEST_F(CompactionTest, VertexShaderRegistersMovePastTheInputs) {
    IrProgram ir(info(), 1);
    expand(ir, 0);
    add(ir, EU_FMUL, 5000, {gpr(scmInputSlotReg(0, 0)), constant(1)});
    add(ir, EU_FMOV, scmOutputSlotReg(0, 0), {gpr(5000)});
    add(ir, EU_FMOV, scmRegNo(300, 0), {gpr(5000)});
    ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
    ir.finish();
    info()->inputMap.entries[0][0].laneFlags |= SCM_IO_USED;
    info()->inputMap.entries[3][2].laneFlags |= SCM_IO_USED;
    EXPECT_EQ(compact(kqgtest::VS30),
              "FMUL R288(0), R811008(0), c1[0]\nFMOV R815104(0), R288(0)\nFMOV R1208(0), R288(0)\nBLR\n");
    EXPECT_EQ(program()->compactedQuads, kBase + 3);
}

// The steps that run only under a pass-mask bit.
const std::set<std::string>& gatedSteps() {
    static const std::set<std::string> steps = {
        "texture-coordinate rotation", "SSA optimisation", "code hoisting", "global copy propagation", "peephole",
        "webs", "induction variables", "dead code", "if simplification", "replication", "algebraic simplification",
        "register renaming", "MUL/DP optimisation", "compare-select", "DPx optimisation", "scalar combination",
        "CLD and I/O combining", "FMAD forming", "calculation simplification", "backward copy propagation",
        "multi-compare", "compare-select replication", "LPC loops", "loop inversion", "SVCC flags", "scheduling",
        "CRF rematerialisation", "check dependencies", "alpha-test patch"};
    return steps;
}

// With the label base raised to 4096 before the register stage (the corpus shaders were
// not written for the compaction), every corpus shader compiles to its end and no gated
// step runs after the compaction, whatever the context's mask.
class CompactionCorpusTest : public kqgtest::CompilerTest {};

TEST_F(CompactionCorpusTest, EveryShaderCompilesWithoutAGatedStepAfterIt) {
    context_.passMask = ~0ull;
    uint32_t compiled = 0;
    kqgtest::forEachCorpusProgram([&](const std::string& file, const std::vector<uint32_t>& tokens) {
        kqgshader::HirDecoding decoding(&context_, info());
        if (decoding.compileToMir(tokens) != SCM_STATUS_SUCCESS) {
            return;
        }
        info()->labelBase = SCM_MAX_FUNCTION_TABLES;
        bool compacted = false;
        std::vector<std::string> gatedAfter;
        const kqgshader::StepCheck check = [&](const char* step) {
            if (compacted && gatedSteps().count(step) != 0) {
                gatedAfter.push_back(step);
            }
            compacted = compacted || std::string(step) == "CRF compaction";
            return true;
        };
        EXPECT_EQ(kqgshader::allocateRegisters(&context_, info(), check).status, SCM_STATUS_SUCCESS) << file;
        EXPECT_EQ(kqgshader::fixUpMir(&context_, info(), check).status, SCM_STATUS_SUCCESS) << file;
        EXPECT_EQ(kqgshader::encodeProgram(&context_, info(), check).status, SCM_STATUS_SUCCESS) << file;
        EXPECT_TRUE(compacted) << file;
        EXPECT_TRUE(gatedAfter.empty()) << file << ": " << gatedAfter.front();
        ++compiled;
    });
    EXPECT_GT(compiled, 600u);
}

}  // namespace

}  // namespace crf_compaction_test

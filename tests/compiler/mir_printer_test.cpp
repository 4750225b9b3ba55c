// The MIR and phi lines: each field at its column, the suffixes of the operation, the
// register forms, and the sized buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_printer.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/support/shader_versions.h"

namespace {

// The line with each piece starting at its column (blanks in between).
std::string columns(const std::vector<std::pair<size_t, std::string>>& pieces) {
    std::string line;
    for (const auto& [column, text] : pieces) {
        line.resize(std::max(line.size(), column), ' ');
        line += text;
    }
    return line;
}

MIR_INST_EXC instruction(uint32_t opcodeWord) {
    MIR_INST_EXC inst{};
    inst.opcodeWord = opcodeWord;
    return inst;
}

void setOperand(MIR_SRC_REG& src, uint32_t kind, uint32_t reg, uint32_t modifier = 0) {
    src.regKind = kind;
    src.regNo = reg;
    src.modifier = modifier;
}

class MirPrinterTest : public ::testing::Test {
protected:
    std::string print(const MIR_INST_EXC& inst, SCM_SHADER_INFO_EXC* pInfo = nullptr) {
        char text[SCM_MIR_TEXT_MAX];
        scmPrintMIRinst_exc(pInfo, &inst, text, sizeof text);
        return text;
    }
};

TEST_F(MirPrinterTest, FieldsStandInTheirColumns) {
    MIR_INST_EXC fadd = instruction(EU_FADD);
    fadd.dst.regNo = 0;
    setOperand(fadd.src[0], SCM_KIND_GENERAL, 4, 1);
    setOperand(fadd.src[1], SCM_KIND_CONSTANT, 9, 2);
    fadd.ssaVersion[0] = 3;
    fadd.src[0].ssaSrcVersion[0] = 2;
    EXPECT_EQ(print(fadd), columns({{13, "FADD"}, {38, "R0(3),"}, {52, "-R4(2),"}, {66, "|c2[1]|"}}));

    MIR_INST_EXC fmad = instruction(EU_FMAD);
    fmad.pred[1] = {4096, 1, 1};
    fmad.dst.modifier = 1;
    fmad.repeatNo = 1;
    setOperand(fmad.src[2], SCM_KIND_IMMEDIATE, 0x3F800000);
    scmSetMirFlag(&fmad, SCM_MIRF_PAIR, true);
    EXPECT_EQ(print(fmad), columns({{3, "(!P4096)"}, {13, "FMAD.2_sat +"}, {38, "R0(0),"}, {52, "R0(0),"},
                                    {66, "R0(0),"}, {80, "0x3F800000"}}));

    MIR_INST_EXC jump = instruction(EU_JUMP);
    setOperand(jump.src[0], SCM_KIND_IMMEDIATE, 0);
    jump.pred[3] = {7, 1, 0};
    EXPECT_EQ(print(jump), columns({{3, "(P7)"}, {13, "JUMP"}, {38, "0x00000000"}}));

    MIR_INST_EXC movimm = instruction(EU_MOVIMM);
    movimm.dst.regNo = 16400;
    setOperand(movimm.src[0], SCM_KIND_IMMEDIATE, 0xFFFFFFFF);
    EXPECT_EQ(print(movimm), columns({{13, "MOVIMM"}, {38, "R16400(0),"}, {52, "0xFFFFFFFF"}}));
}

// Suffixes: the compare operator, "_idx", "_Sign", "_RC", "_End", " #"; the sample write
// mask in the letters of the stage.
TEST_F(MirPrinterTest, SuffixesFollowTheOperation) {
    MIR_INST_EXC icmp = instruction(EU_ICMP);
    icmp.condCode = 6;
    scmSetMirFlag(&icmp, SCM_MIRF_SIGNED, true);
    scmSetMirFlag(&icmp, SCM_MIRF_BUNDLE, true);
    icmp.dst.regKind = SCM_KIND_PREDICATE;
    icmp.dst.regNo = 3076;
    EXPECT_EQ(print(icmp), columns({{13, "ICMP_LE_Sign #"}, {38, "P3076(0),"}, {52, "R0(0),"}, {66, "R0(0)"}}));

    MIR_INST_EXC fmov = instruction(EU_FMOV);
    scmSetMirFlag(&fmov, SCM_MIRF_INDEXED, true);
    EXPECT_EQ(print(fmov), columns({{13, "FMOV_??_idx"}, {38, "R0(0),"}, {52, "R0(0)"}}));

    MIR_INST_EXC itms = instruction(EU_ITMS);
    scmSetMirFlag(&itms, SCM_MIRF_RC, true);
    EXPECT_EQ(print(itms).substr(13, 7), "ITMS_RC");

    auto info = std::make_unique<SCM_SHADER_INFO_EXC>();
    MIR_INST_EXC samp = instruction(EU_SAMP);
    samp.dst.writeMask = 0xF;
    info->shaderVersion = kqgtest::PS40;
    EXPECT_EQ(print(samp, info.get()).substr(13, 9), "SAMP.rgba");
    info->shaderVersion = kqgtest::VS30;
    EXPECT_EQ(print(samp, info.get()).substr(13, 9), "SAMP.xyzw");

    MIR_INST_EXC unknown = instruction(0x80001E00);
    EXPECT_EQ(print(unknown), columns({{13, "Error"}}));
}

// Register forms by kind: predicates (the fixed ones by their condition flag), immediates,
// constants, predefined constants, x# reads, and the MIR's own numbering with versions.
TEST_F(MirPrinterTest, OperandsPrintInTheFormOfTheirKind) {
    struct Case {
        uint32_t kind;
        uint32_t reg;
        uint32_t modifier;
        const char* text;
    };
    const Case cases[] = {
        {SCM_KIND_PREDICATE, 4097, 1, "!P4097(0)"},   {SCM_KIND_PREDICATE, 5140, 0, "(P13)SvccZ_"},
        {SCM_KIND_IMMEDIATE, 0x47C0, 0, "0x000047C0"}, {SCM_KIND_CONSTANT, 16386, 0, "c4096[2]"},
        {SCM_KIND_PREDEFINED, 2, 0, "PDC[0.5]"},      {SCM_KIND_XSHARP_INDEXED, 20, 0, "R[R20]"},
        {SCM_KIND_IO_SLOT, 3, 3, "-|V3(0)|"},         {SCM_KIND_LOOP_COUNTER, 6, 0, "LPC2"},
        {SCM_KIND_INDEX_COUNTER, 1, 0, "CRF[ILPC1]"},
    };
    for (const Case& c : cases) {
        MIR_INST_EXC fmov = instruction(EU_FMOV);
        setOperand(fmov.src[0], c.kind, c.reg, c.modifier);
        EXPECT_EQ(print(fmov), columns({{13, "FMOV"}, {38, "R0(0),"}, {52, c.text}})) << c.text;
    }
}

// A JUMP made from a branch prints "R" and the target's index.
TEST_F(MirPrinterTest, AJumpMadeFromABranchPrintsItsTarget) {
    MIR_INST_EXC target = instruction(EU_FADD);
    target.poolIndex = 17;
    MIR_INST_EXC jump = instruction(EU_JUMP);
    jump.branchTarget = &target;
    scmSetMirFlag(&jump, SCM_MIRF_JUMP_FROM_BRANCH, true);
    EXPECT_EQ(print(jump), columns({{13, "JUMPR"}, {38, "Loc=17"}}));
}

TEST_F(MirPrinterTest, TheSizedFormCutsALongLineAndGivesItsLength) {
    MIR_INST_EXC fadd = instruction(EU_FADD);
    const std::string whole = print(fadd);
    char text[24];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(scmPrintMIRinst_exc(nullptr, &fadd, text, sizeof text), whole.size());
    EXPECT_STREQ(text, (whole.substr(0, sizeof text - 5) + " ...").c_str());
}

// A phi: its register with the version of its first lane, then one operand per column for
// the operands that have that lane, nine at most; appended to the text.
TEST_F(MirPrinterTest, APhiFunctionPrintsItsOperandsInColumns) {
    std::vector<PHI_SOURCE_EXC> sources(11);
    for (uint32_t i = 0; i < sources.size(); ++i) {
        sources[i].variable = 6;
        sources[i].srcKind = SCM_KIND_GENERAL;
        sources[i].srcVersion[2] = i + 1;
        sources[i].srcHasDef[2] = i != 1;  // the second operand has no definition in the lane
        sources[i].nextSource = i + 1 < sources.size() ? &sources[i + 1] : nullptr;
    }
    tagPHI_FUNCTION_EXC phi{};
    phi.phiKind = SCM_KIND_GENERAL;
    phi.phiVariable = 6;
    phi.phiMask = 0x4;
    phi.phiVersion[2] = 12;
    phi.phiSources = &sources[0];
    char text[SCM_MIR_TEXT_MAX] = "> ";
    scmPrintPhiFunction_exc(&phi, text, sizeof text);
    std::vector<std::pair<size_t, std::string>> expected = {{0, "> "}, {13, "phi-function"}, {38, "R6(12)"}};
    const uint32_t versions[] = {1, 3, 4, 5, 6, 7, 8, 9, 10};
    const size_t operandColumns[] = {52, 66, 80, 94, 107, 120, 133, 146, 159};
    for (uint32_t i = 0; i < 9; ++i) {
        expected.push_back({operandColumns[i], "R6(" + std::to_string(versions[i]) + ")"});
    }
    expected.push_back({172, ""});
    EXPECT_EQ(std::string(text), columns(expected));
}

}  // namespace

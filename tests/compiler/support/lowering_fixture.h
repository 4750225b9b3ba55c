// Lowering tests: a compile record taken through the staged road to MIR, with the MIR
// read back as text whose blanks are collapsed ("FADD R0(0), R5(0), R8(0)"), or by
// instruction.
//
//   TEST_F(LoweringTest, ...) {
//       Dx10Program p(1, 0x40);
//       p.add(0, {dx10Dst(0, 0, 0x5), dx10Src(0, 1, 0xF5), dx10Src(0, 2)});  // add r0.xz, ...
//       ASSERT_EQ(lower(p.tokens()), 0);
//       EXPECT_EQ(mir(), (Lines{"FADD R0(0), R5(0), R8(0)", ...}));
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/support/compiler_fixture.h"
#include "compiler/support/token_builder.h"
#include "tools/shader_decode.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;

namespace kqgtest {

using Lines = std::vector<std::string>;

// A MIR line with its runs of blanks collapsed and its ends trimmed.
std::string collapsedBlanks(const std::string& line);

class LoweringTest : public CompilerTest {
protected:
    void TearDown() override;

    // Decodes the tokens and prepares the routines: the status.
    int prepare(const Words& tokens);
    // Then lowers: the status.
    int generate();
    // Both.
    int lower(const Words& tokens);
    // Lowers the prepared program from a MIR pool that cannot grow (its chunks come from a
    // scratch heap that is gone) with `left` instructions left: the status.
    int generateWithMirLeft(uint32_t left);

    Lines mir() const;
    // The same, a sample's line (the SAMP family and SAMP_EX) with its sample word, sample
    // immediate word and replication count appended, without the end JUMP.
    Lines mirWithSampleWords() const;
    // The same, each branch target given as "@k", the position of its target in the list.
    Lines mirWithBranchPositions() const;
    // Those lines of the MIR that the first HIR instruction of the opcode given lowered to.
    Lines mirOfFirst(uint32_t hirOpcode) const;
    // The program's MIR instructions in list order, the empty one a refusal leaves out.
    std::vector<MIR_INST_EXC*> mirInstructions() const;
    const kqgshader::HirDecoding& decoding() const { return *decoding_; }

    std::unique_ptr<kqgshader::HirDecoding> decoding_;
};

// Golden programs: each case a token stream and the MIR it lowers to, without the end
// JUMP, lowered with the pass mask given.
//
//   class AddTest : public GoldenLoweringTest {};
//   TEST_P(AddTest, LowersAsGiven) { expectGolden(); }
//   INSTANTIATE_TEST_SUITE_P(Rows, AddTest, ::testing::Values(ProgramCase{"Add", tokens, {"FADD ..."}}), caseName);
struct ProgramCase {
    const char* name;
    Words tokens;
    Lines mir;
    uint64_t contextPassMask = 0;
};

class GoldenLoweringTest : public LoweringTest, public ::testing::WithParamInterface<ProgramCase> {
protected:
    void expectGolden();
};

std::string caseName(const ::testing::TestParamInfo<ProgramCase>& info);

// Workers called on HIR instructions of their own, as other workers call them:
//
//   setUpRecord(PS40);
//   INSTR_DESCRIPTOR* pSel = newInstruction(SCM_OP_DX10_MOVC);   // r0.xyzw
//   ...
//   emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** cursor) { return scmSelWorker_exc(c, pSel, cursor); });
//   EXPECT_EQ(emitted(), (Lines{"SEL ...", ...}));
class WorkerTest : public CompilerTest {
protected:
    using Worker = std::function<int(SCM_COMPILERINFO_EXC*, MIR_INST_EXC**)>;

    // The record of a shader of the version, set up as a compilation sets it up.
    void setUpRecord(uint32_t version);
    // A HIR instruction from the pool writing r0.xyzw, without sources.
    INSTR_DESCRIPTOR* newInstruction(uint32_t opcode);
    // One writing r0 with the mask and reading r(s + 1) as source s, identity selectors.
    INSTR_DESCRIPTOR* instruction(uint32_t opcode, uint32_t mask, uint32_t sources);
    // Runs the worker with the cursor on a fresh empty instruction; returns its result.
    int emit(const Worker& worker);
    // The MIR the last emit wrote, from its first instruction up to the cursor.
    Lines emitted() const;
    const MIR_INST_EXC* firstEmitted() const { return first_; }

private:
    MIR_INST_EXC* first_ = nullptr;
};

}  // namespace kqgtest

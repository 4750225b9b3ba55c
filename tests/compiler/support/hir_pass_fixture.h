// Hand-written HIR programs for the tests of the HIR passes: instructions appended with
// their operands, the program printed through the HIR printer, and runs of the program
// through the HIR evaluator whose outputs (o#) are compared before and after a pass.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "compiler/ir/hir_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/hir_evaluator.h"
#include "compiler/support/ir_builder.h"

namespace kqgtest {

struct HirOperand {
    uint32_t type = SCM_HIR_TEMP;
    uint32_t num = 0;
    uint32_t swizzle[4] = {0, 1, 2, 3};
    uint32_t values[4] = {};
    uint32_t modifier = 0;
};

struct HirTarget {
    uint32_t type = SCM_HIR_TEMP;
    uint32_t num = 0;
    uint32_t mask = 0xF;
};

// r<n>.<lane> replicated; an immediate (integer bits, or a float); a register read whole.
HirOperand tempLane(uint32_t n, uint32_t lane);
HirOperand immediate(uint32_t value);
HirOperand immediateFloat(float value);
HirOperand wholeRegister(uint32_t type, uint32_t n);
HirTarget temp(uint32_t n, uint32_t mask = 0xF);
HirTarget output(uint32_t n, uint32_t mask = 0xF);

uint32_t floatBits(float value);

// The test field of if and breakc.
constexpr uint32_t kHirTestNonZero = 0x80;
constexpr uint32_t kHirTestZero = 0;

// The o# registers of a run.
using HirOutputs = std::map<uint32_t, Lanes>;

class HirPassTest : public CompilerTest {
public:
    void SetUp() override;

    // Starts a new program (after a failed one, or to build another) with a HIR pool sized
    // for the estimate.
    void restart(uint32_t hirEstimate = 64);
    INSTR_DESCRIPTOR* op(uint32_t opcode, HirTarget dst, std::initializer_list<HirOperand> sources);
    INSTR_DESCRIPTOR* op(uint32_t opcode, std::initializer_list<HirOperand> sources = {});
    // if, breakc: the test on the source's lane.
    INSTR_DESCRIPTOR* test(uint32_t opcode, uint32_t testField, HirOperand source);
    // A switch and its cases, the cases chained in the switch as the decoder chains them.
    INSTR_DESCRIPTOR* switchOn(HirOperand selector);
    INSTR_DESCRIPTOR* caseOf(INSTR_DESCRIPTOR* pSwitch, uint32_t value);

    // Makes the program one routine whose blocks start at the instructions given (and at
    // the head), for the passes that walk blocks.
    void oneRoutine(const std::vector<INSTR_DESCRIPTOR*>& blockStarts = {});

    // The program as the printer gives it, one line per instruction.
    std::string listing() const;
    // Runs the program with the inputs (v# lanes by number) and the other registers given,
    // stepping over defi, and gives its outputs (o#, and the outputs of vertex shaders
    // 3.0 as 0x1000 + n); false (as an assertion) when the run does not end.
    ::testing::AssertionResult runOutputs(const std::map<uint32_t, Lanes>& inputs, HirOutputs* pOutputs,
                                          const HirRegisters& others = {}) const;

    HirList* hir_ = nullptr;

private:
    std::unique_ptr<HirList> list_;
    INSTR_DESCRIPTOR* lastCase_ = nullptr;
};

}  // namespace kqgtest

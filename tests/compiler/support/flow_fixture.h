// The fixture of tests over MIR programs whose blocks and flow graphs they build: the
// dominator and SSA tests. Its teardown also releases the SSA construction's records.
#pragma once

#include <cstdint>

#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace kqgtest {

// Branch conditions of IB.
constexpr uint32_t kCompareNever = 0;
constexpr uint32_t kCompareEqual = 2;
constexpr uint32_t kCompareNotEqual = 5;
constexpr uint32_t kCompareAlways = 7;

class FlowProgramTest : public CompilerTest {
protected:
    void SetUp() override { makeProgram(64, 4096); }
    void TearDown() override;

    // The blocks and the flow graph of every routine.
    void buildAll();

    // IB of the flow kind and condition, reading an immediate as its second source.
    static MIR_INST_EXC* jump(IrProgram& ir, uint32_t flowKind, uint32_t condCode, uint32_t routine = 0);
    static void ret(IrProgram& ir, uint32_t routine = 0);

    // An if/else diamond, its blocks and flow graph built: blocks 2 (if) -> 3 (then, ending
    // in the else jump) and 4 (else) -> 5 (join and return).
    void buildIfElse();
};

}  // namespace kqgtest

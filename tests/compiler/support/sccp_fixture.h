#pragma once

#include <cstdint>
#include <vector>

#include "compiler/ir/mir_records.h"
#include "compiler/optimize/sparse_conditional_constant_propagation.h"
#include "compiler/support/flow_fixture.h"
#include "compiler/support/ir_builder.h"

namespace kqgtest {

// One operand of a straight-line instruction the constant-propagation tests build.
struct SccpSrc {
    uint32_t kind;
    uint32_t reg;
    uint32_t modifier = 0;
};

// Programs for the constant propagation and its write-back: constant registers are known
// when drawn, and the propagation's records go with each case.
class SccpProgramTest : public FlowProgramTest {
protected:
    void SetUp() override {
        FlowProgramTest::SetUp();
        info()->shaderVersion = 0xFFFF0400;
    }
    void TearDown() override {
        scmDeinitSccpOpt_exc(info());
        FlowProgramTest::TearDown();
    }

    static MIR_INST_EXC* op(IrProgram& ir, uint32_t word, uint32_t dst, const std::vector<SccpSrc>& sources,
                            uint32_t repeat = 0) {
        MIR_INST_EXC* p = ir.mir(word);
        p->dst.regKind = SCM_KIND_GENERAL;
        p->dst.regNo = dst;
        p->repeatNo = repeat;
        for (size_t s = 0; s < sources.size(); ++s) {
            p->src[s].regKind = sources[s].kind;
            p->src[s].regNo = sources[s].reg;
            p->src[s].modifier = sources[s].modifier;
        }
        return p;
    }
};

}  // namespace kqgtest

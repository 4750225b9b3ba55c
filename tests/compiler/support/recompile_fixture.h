// A compile record with hand-assembled EU code as its instance 0, the recompile argument
// around it (states and keys of every stage, the target instance), and on teardown the
// target's code and a scratch buffer a failed recompile left released before the compiler
// fixture checks that nothing is left.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compiler/driver/recompile_patches.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/eu_evaluator.h"

namespace kqgtest {

// Every branch of a program lands inside it, and the delay window of a B, BL, IFANY or
// IFALL ends inside it.
void expectBranchesInside(const std::vector<uint64_t>& words);

class RecompileTest : public CompilerTest {
protected:
    RecompileTest();
    void TearDown() override;

    // The program (its last word the end JUMP) as instance 0 of a shader of this version,
    // with `routines` routines whose main one ends at `mainEnd` (default: the last word).
    void setProgram(uint32_t version, const std::vector<uint64_t>& words, uint32_t routines = 1,
                    uint32_t mainEnd = UINT32_MAX);
    // A branch record of the compiled code.
    void addBranch(uint32_t address, uint32_t target, uint32_t delaySlots = 0, bool longForm = false);
    // The patch state as scmNeedRecompile_exc leaves it.
    void choosePatches(uint32_t mask, uint32_t estimate);
    int recompile() { return scmRecompile_exc(&arg_, info()); }
    // The target's code.
    std::vector<uint64_t> result() const;
    // The target's code for the evaluator, the end word included.
    std::vector<EuCodeWord> resultProgram() const;
    void releaseTargetCode();

    SCM_PS_STATE_EXC psState_{};
    SCM_PS_STATE_EXC psKey_{};
    SCM_VS_STATE_EXC vsState_{};
    SCM_VS_STATE_EXC vsKey_{};
    SCM_GS_STATE_EXC gsState_{};
    SCM_GS_STATE_EXC gsKey_{};
    uint32_t hsState_ = 0;
    uint32_t hsKey_ = 0;
    std::vector<uint64_t> code_;
    std::unique_ptr<STM_SHADER_INSTANCE_EXC> base_;
    std::unique_ptr<STM_SHADER_INSTANCE_EXC> target_;
    SCMARG_RECOMPILESHADER_EXC arg_{};
};

}  // namespace kqgtest

/*
 * Turns the invariant check after each step into a flag for prepareRoutines and a saved message,
 * then folds both outcomes into one gtest result.
 */
#include "compiler/support/hir_flow.h"

#include <string>

#include "compiler/support/ir_invariants.h"
#include "tools/shader_decode.h"

namespace kqgtest {

::testing::AssertionResult runHirFlow(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    std::string broken;
    const kqgshader::RoadEnd end = kqgshader::prepareRoutines(pCompiler, pInfo, [&](const char* step) {
        ::testing::AssertionResult invariants = hirInvariantsHold(pInfo);
        if (!invariants) {
            // Kept outside the callback because the assertion result dies with each call; the
            // prefix makes it non-empty even without a message.
            broken = std::string("after ") + step + ": " + invariants.message();
        }
        return static_cast<bool>(invariants);
    });
    // A non-zero status is reported ahead of any saved invariant message.
    if (end.status != 0) {
        return ::testing::AssertionFailure() << end.step << ": status 0x" << std::hex << end.status;
    }
    if (!broken.empty()) {
        return ::testing::AssertionFailure() << broken;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kqgtest

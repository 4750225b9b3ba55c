// The compiler contexts the corpus checks compile every shader under: target 0 with every
// pass bit; target 17 with none; and target 17 with every pass bit, the second combine
// limit (combine mode 3) and full nodes preferred, which alone reaches that target's
// combining and scheduling.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"

namespace kqgtest {

struct CorpusContext {
    const char* name;  // as messages and the word-hash table name it
    uint32_t target;
    uint64_t passMask;
    bool stagedCombine;  // with full nodes preferred

    void apply(SCM_COMPILERINFO_EXC* pCompiler) const {
        pCompiler->targetId = target;
        pCompiler->passMask = passMask;
        pCompiler->stagedCombine = stagedCombine ? 1 : 0;
        pCompiler->preferFullNodes = stagedCombine ? 1 : 0;
    }
};

inline constexpr CorpusContext kCorpusContexts[] = {
    {"0", 0, ~0ull, false},
    {"17", 17, 0, false},
    {"17 staged", 17, ~0ull, true},
};

}  // namespace kqgtest

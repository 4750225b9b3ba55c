// How long code takes to issue, counted from the code alone, for measurements over a
// corpus: the issue cycles of a block's instructions in their list order, and the issue
// units of EU words.
//
//   std::map<BlockKey, uint32_t> cycles = kqgtest::programIssueCycles(pInfo);  // before allocation
//   uint32_t units = kqgtest::issueUnits(words);
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// The cycles the instructions from pFirst to pLast take to issue one after the other: each
// one cycle and its repeat count more (long-latency instructions and ITMS one cycle); an
// instruction that reads a general register or predicate an ordinary instruction (not
// long-latency, not ITMS) of the run wrote issues no earlier than 7 cycles after that
// writer's last cycle. Long-latency results are waited for by DR pass, not by cycles, and
// JUMP and the emits read what they read without waiting. Registers are compared by
// number, so the count is meant for code before register allocation.
uint32_t blockIssueCycles(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast);

// Routine and block.
using BlockKey = std::pair<uint32_t, uint32_t>;

// blockIssueCycles of every block of the program that holds code.
std::map<BlockKey, uint32_t> programIssueCycles(const SCM_SHADER_INFO_EXC* pInfo);

// The words that issue on their own: those without the pair bit (62), which joins a word to
// the one before it.
uint32_t issueUnits(const std::vector<uint64_t>& words);

}  // namespace kqgtest

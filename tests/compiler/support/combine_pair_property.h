// A property of the combine checks on real code: random pairs of instructions of every
// block, dependent (the second reads what the first writes) and independent (neither node
// of the block's DAG reaches the other), are offered to the pair check, static or inter.
// When it accepts, the candidate it accepted is built again (the commit's rebuild, with the
// recorded source operations replayed) and run in the MIR interpreter: every member writes
// what it wrote when the two groups ran separately, a value forwarded inside the group read
// through its forwarding register kind. Inputs are finite non-zero floats (MAX and MIN,
// which the checks exchange as commutative, depend on operand order only for NaN and
// signed zeros). Groups that hold a branch or a sample (which reads the extension word that
// follows it in the block), or that the interpreter cannot run separately, are checked
// but not run.
//
//   kqgtest::CombinePairFigures figures;
//   faults += kqgtest::combinePairFaults(pInfo, seed, &figures);   // before combining
//
// Everything the DAG builds and the checks write (the instructions, their scheduling and
// group words) is put back, so the compilation goes on as without the check.
#pragma once

#include <cstdint>
#include <string>

struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// Counts over the attempts made: pairs drawn, accepted by the pair check, accepted with a
// recorded repair (a source operation), and of those accepted the ones run, all and with
// a repair.
struct CombinePairFigures {
    uint64_t drawn = 0;
    uint64_t accepted = 0;
    uint64_t repaired = 0;
    uint64_t run = 0;
    uint64_t runRepaired = 0;
};

// Draws up to `perBlock` pairs in every block (seeded by `seed`); one line per fault.
std::string combinePairFaults(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed, uint32_t perBlock,
                              CombinePairFigures* pFigures);

}  // namespace kqgtest

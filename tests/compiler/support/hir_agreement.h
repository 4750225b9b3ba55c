// What the HIR passes must keep, checked by running a program's HIR as it stands at points
// of its compilation in the HIR evaluator (hir_evaluator.h) from the same start, and
// comparing what leaves each run:
//
//   kqgtest::HirCopies copies = kqgtest::copyAlongHirSteps(&context_, info(), tokens);
//   const kqgtest::HirStart start = kqgtest::hirStartOf(copies.decoded, seed);
//   const kqgtest::HirExit before = kqgtest::runHirCopy(copies.decoded, start);
//   EXPECT_EQ(kqgtest::hirExitDifferences(before, kqgtest::runHirCopy(copies.propagated, start), 0), "");
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/ir/hir_records.h"
#include "compiler/support/hir_evaluator.h"

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// A copy of a program's HIR from the record's head, each operand's outer index folded into
// its number as the evaluator reads it, linked in order (custom data leaves its words in
// the token stream, which the copy does not point to); its printed lines; its immediate
// constant buffer, and the elements of each of its indexable temporaries (by x#), which a
// relative read must stay within.
struct HirCopy {
    uint32_t version = 0;
    std::vector<INSTR_DESCRIPTOR> hir;
    std::vector<std::string> lines;
    std::vector<Lanes> immediateConstants;
    std::map<uint32_t, uint32_t> indexableSizes;

    HirCopy() = default;
    HirCopy(const HirCopy& other) { *this = other; }
    HirCopy& operator=(const HirCopy& other);  // links the copy's own instructions
};
HirCopy copyHir(const SCM_SHADER_INFO_EXC* pInfo);

// The HIR of a token stream right after its decoding, right after the step
// "pre-processing", and right after the step "HIR constant propagation" (or, where that
// step does not run, right after the step before it), compiled with the context as the
// caller set it; the failures of the road or of the HIR invariants at any of the three,
// one line each (empty when there are none).
struct HirCopies {
    HirCopy decoded;
    HirCopy preprocessed;
    HirCopy propagated;
    bool propagationRan = false;
    std::string failures;
};
HirCopies copyAlongHirSteps(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                            const std::vector<uint32_t>& tokens);

// The start every run of one program shares: the immediate constant buffer and the D3D9
// def constants of the decoded copy, and the seed that gives every other register a run
// reads before writing it its value (hirStartValue).
struct HirStart {
    uint32_t seed = 0;
    HirRegisters fixed;
    std::set<std::pair<uint32_t, uint32_t>> indexFeeds;  // registers named as relative indices
};
HirStart hirStartOf(const HirCopy& decoded, uint32_t seed);

// What a register that the program reads before writing it holds at the start: finite
// normal floats (multiples of 1/16 in [-4, 4]); small whole numbers for a register named
// as a relative index; D3D9 loop controls (up to four iterations from 0 to 4 in steps of
// up to 2) for i#, 0 or 1 for b#. Temporaries, indexable temporaries, predicates, loop
// counters and outputs start at 0, as the evaluator reads a register never written.
Lanes hirStartValue(const HirStart& start, uint32_t regType, uint32_t regNum);

// What leaves one run: why it stopped short (empty when it ran to its end), every register
// but the temporaries (r0 of pixel shaders 1.x, their colour, among them), indexable
// temporaries, predicates and loop counters, the memory,
// the vertices emitted (their output registers), and whether the pixel was discarded.
struct HirExit {
    std::string stopped;
    HirRegisters registers;
    MemoryModel memory;
    std::vector<HirRegisters> vertices;
    bool discarded = false;
};
HirExit runHirCopy(const HirCopy& copy, const HirStart& start);

// The differences of two exits, one line each; empty when they agree. Words compare
// exactly, any two NaNs alike; with a relative tolerance, so do finite floats that differ
// by at most that part of the first or of 1, whichever is larger (a value near 0 may be
// what is left of larger ones that cancelled). Registers one exit lacks hold their start
// value.
std::string hirExitDifferences(const HirExit& before, const HirExit& after, const HirStart& start,
                               double relativeTolerance);

// The tolerance of a program that computes exp, log, rsq, sqrt or sincos, which constant
// folding may compute on the host otherwise than the evaluator does: what the corpus
// execution check allows the transcendentals of the compiled code.
constexpr double kFoldedTranscendentalTolerance = 0x1p-20;
bool computesTranscendentals(const HirCopy& copy);

}  // namespace kqgtest

// The optimiser's test harness: what a MIR pass must keep, checked by running the program
// before and after it on the MIR interpreter in its opaque mode (mir_interpreter.h).
//
//   - runWholeMir: one run of a program's whole MIR on seeded inputs and constants, and what
//     leaves the shader (outputs, the live lanes, UAV and shared-memory words);
//   - fillRandomArithmetic: operands for a generateRandomMir program's statements, random
//     arithmetic over a handful of registers;
//   - compareAroundStep: a shader through the staged road, stopped right before and right
//     after a named step of the pipeline, its runs compared. Each optimiser pass adds its
//     step to optimiserStepRows().
//
//   kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 7);
//   ASSERT_EQ(scmSomePass_exc(info()), 0);
//   EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 7), false), "");
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/support/dataflow_fixture.h"

struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// What leaves a shader after one run, with why the run stopped short (empty when it ran to
// its end). Registers by (kind, number): the general registers from 0xC7000 up (outputs,
// patch registers, indexed-array storage) and the live-lanes predicate 6144.
struct ShaderExit {
    std::string stopped;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> registers;
    // When the run followed its operands: the registers whose last writer computed a float
    // (or moved one), each with the largest magnitude of the values that flowed into it;
    // the other registers hold integer and logic results.
    bool operandsFollowed = false;
    std::map<std::pair<uint32_t, uint32_t>, double> floatScales;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> uavWords;
    std::map<uint32_t, uint32_t> sharedWords;
    std::map<std::pair<uint32_t, std::array<uint32_t, 4>>, std::array<uint32_t, 4>> typedElements;
    // What the output emits sent, in order: each emit's immediate word and the channels it
    // read, and the output registers (their first channel) an emit sent.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> emitted;
    std::set<uint32_t> sentOutputs;
};

// Runs routine 0 of the program from its first instruction, calls entering their labels'
// routines. Every register an instruction names as a source or predicate that the run has
// not written reads a value of the seed, its kind and its number (the shader's inputs and
// constants among them, and so do the constants an indexed load reaches; the live-lanes
// and always-true predicates hold); operations
// outside the interpreter's subset run opaque. With followOperands the exit also tells the
// float registers from the others and how large their operands were (floatScales).
ShaderExit runWholeMir(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed, bool followOperands = false);

// The differences of two exits, one line each; empty when they agree. Words are compared
// exactly; with signedZerosAlike, +0.0 and -0.0 count as one value; with a relative
// tolerance, so do finite floats that differ by at most that part of the first. When the
// first run followed its operands, its integer and logic registers compare exactly and its
// float registers within the tolerance of the larger of the value and its operands'
// magnitude (a reassociated sum rounds relative to its terms, not to its result).
// With emitsCompared, what the emits sent compares instead of the output registers they
// sent (a step may let an emit send the value from where it was computed).
std::string exitDifferences(const ShaderExit& before, const ShaderExit& after, bool signedZerosAlike,
                            double relativeTolerance = 0, bool emitsCompared = false);

// One step of the pipeline that the corpus check stops around, by its name in the
// pipeline's step table, and how its floats compare. A step whose pass-mask bit the set-up
// clears runs when the row names an earlier step after which its bits are set on the record;
// a step that runs under another combine mode than the set-up's, when the row's mode is
// written on the record after that step.
struct StepRow {
    const char* step;
    bool signedZerosAlike;
    double relativeTolerance = 0;
    const char* enablingStep = nullptr;
    uint64_t enabledBits = 0;
    bool operandScaled = false;  // the runs follow their operands (runWholeMir)
    uint32_t combineMode = 0;    // 0: as the set-up wrote it
    bool emitsCompared = false;  // exitDifferences
};
// The tolerance of the steps that round a result otherwise than the code they replace.
constexpr double kRoundingTolerance = 0x1p-20;
const std::vector<StepRow>& optimiserStepRows();
const StepRow& optimiserStepRow(const std::string& step);

// One shader around one step: whether the step ran, whether the run before it completed
// (only then are the runs compared), the differences, the MIR instructions before and
// after the step, the instructions it made or changed, and the samples it moved past
// instructions that stood after them.
struct StepComparison {
    bool reached = false;
    bool compared = false;
    std::string differences;
    uint32_t mirBefore = 0;
    uint32_t mirAfter = 0;
    uint32_t mirRewritten = 0;
    uint32_t samplesMoved = 0;
};

// Totals of a sweep of the corpus around one step: shaders that reached it, shaders whose
// runs were compared, MIR instructions the step removed, added and rewritten, samples it
// moved.
struct CorpusSweep {
    uint32_t reached = 0;
    uint32_t compared = 0;
    uint32_t mirFewer = 0;
    uint32_t mirMore = 0;
    uint32_t mirRewritten = 0;
    uint32_t samplesMoved = 0;
};

// The program tokens of every corpus shader but the refused ones; a shader whose tokens
// cannot be read fails the calling test.
void forEachCorpusProgram(
    const std::function<void(const std::string& file, const std::vector<uint32_t>& tokens)>& visit);

// Every corpus shader but the refused ones (and those `skip` names by their program
// tokens) through compareAroundStep with the context's pass mask (mostly in one
// compilation each: the sweep learns after which step the runs before its step are
// taken); a shader whose runs differ fails the calling test. `each`, when given, sees
// every shader's comparison. The totals are printed with the step's name and the pass mask.
CorpusSweep sweepCorpusAroundStep(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepRow& row,
                                  uint32_t seed,
                                  const std::function<void(const std::string& file, const StepComparison&)>& each = {},
                                  const std::function<bool(const std::vector<uint32_t>& tokens)>& skip = {});

// The webs of the general class built and dropped once, as the pipeline's earlier steps
// do: a read that no write reaches becomes a read of the predefined 0. 0 or the first
// failing status.
int settleUnreachedReads(SCM_SHADER_INFO_EXC* pInfo);

// The MIR instructions of every routine of the program.
uint32_t countMir(SCM_SHADER_INFO_EXC* pInfo);

// What a pass may rewrite of each instruction (operation, operands, predicates, sample
// words), and how many instructions were made or rewritten since it was taken.
using MirContents = std::map<const MIR_INST_EXC*, std::vector<uint32_t>>;
MirContents takeMirContents(SCM_SHADER_INFO_EXC* pInfo);
uint32_t countRewritten(const MirContents& before, SCM_SHADER_INFO_EXC* pInfo);

// Compiles the tokens into the record with the context (its target and pass mask as the
// caller set them) through the staged road up to the step, runs the MIR right before and
// right after it on `seed`, and stops the road there. `tamper`, when given, changes the
// program right after the step, as a faulty pass would (for the harness's own tests).
// The record is released by the call.
StepComparison compareAroundStep(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                 const std::vector<uint32_t>& tokens, const StepRow& row, uint32_t seed,
                                 const std::function<void(SCM_SHADER_INFO_EXC*)>& tamper = {});

// Makes the instruction a SAMP of resource 1 into the channels of the mask of register dst
// from channels x and y of the coordinates, as the sample lowering fills one.
void fillSample(MIR_INST_EXC* pInst, uint32_t dst, uint32_t coordinates, uint32_t mask);

// Gives the statements of a generateRandomMir program (its FADD, FMUL and SAMP
// instructions outside branches) random work over general registers 0 to 5: copies,
// immediates, constants, a few expressions that recur, output writes, samples, ITMS and
// ITML pairs on the call-spill slot and UAV loads and stores; the branches that test a
// condition compare one of those registers with an immediate. The same seed fills the
// same way.
void fillRandomArithmetic(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed);

// Random structured programs (loops, calls, memory, samples: generateRandomMir filled by
// fillRandomArithmetic) through a pass, seeds 1 to 48, each in a fresh record with its flow
// built and its unreached reads settled. `prepare` sets up what the pass needs, the whole
// MIR runs, `pass` runs the pass (it must return 0), and a program whose run before the
// pass went to its end is run again and compared (exactly, or with signedZerosAlike
// +0.0 and -0.0 as one value). Returns the programs compared. With countedLoops_ set the
// programs hold counted loops too (random_mir.h).
class RandomProgramTest : public DataflowTablesTest {
protected:
    static constexpr uint32_t kRandomPrograms = 48;
    bool countedLoops_ = false;
    uint32_t sweepRandomPrograms(const std::function<void()>& prepare, const std::function<int(uint32_t seed)>& pass,
                                 bool signedZerosAlike = false, double relativeTolerance = 0);
    // A fresh record holding program `seed` as the sweep makes it, its flow built and its
    // unreached reads settled, not run: whether it could be made (a failure is reported).
    bool buildRandomProgram(uint32_t seed);
};

// General temporary n (channel c), constant n, and output channel c (of output register
// c / 4), as the straight-line programs below name them.
MirOperand patternTemp(uint32_t n, uint32_t c = 0);
MirOperand patternConstant(uint32_t n, uint32_t c = 0);
MirOperand patternOutput(uint32_t c);

// Straight-line programs of one block ended by a return, for the passes that rewrite
// patterns within blocks: `build` makes one (its flow built, its unreached reads settled);
// `runPass` runs it before and after the pass and returns the MIR as printed;
// `sweepRandomStraightLine` does the same for seeds 1 to 64 (each filled by `fill` from a
// generator of the seed, versions alternating pixel 3.0, geometry 4.0, pixel 4.0) and
// returns the MIR instructions the pass removed.
class StraightLineProgramTest : public DataflowTablesTest {
public:
    using Fill = std::function<void(IrProgram&)>;
    using Pass = std::function<int(SCM_SHADER_INFO_EXC*)>;

    MIR_INST_EXC* op(IrProgram& ir, uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs,
                     uint32_t repeat = 0) {
        return emit(ir, word, dst, srcs, repeat);
    }
    bool build(const Fill& fill, uint32_t version);
    std::string runPass(const Fill& fill, uint32_t version, const Pass& pass, bool signedZerosAlike,
                        double relativeTolerance);
    uint32_t sweepRandomStraightLine(const std::function<void(IrProgram&, std::mt19937&)>& fill, const Pass& pass,
                                     bool signedZerosAlike, double relativeTolerance);
};

}  // namespace kqgtest

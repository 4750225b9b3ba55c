#include "compiler/support/optimiser_harness.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace kqgtest {

namespace {

constexpr uint32_t kOutputBase = 0xC7000;
constexpr uint32_t kLiveLanes = 0x1800;
constexpr uint32_t kAlwaysTrue = 0x1804;
constexpr uint32_t kNegativeZero = 0x80000000u;

// Calls visit(instruction) for every instruction of every routine, in list order.
template <typename F>
void forEachInstruction(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p == routine.lastMir ? nullptr : p->nextInst) {
            visit(p);
        }
    }
}

// A temporary or hull-shader patch register read where no write reaches it reads 0.0: the
// def-use chains make such a read one of the predefined constant 0, so the compiler's
// programs rely on it.
// Input slot s, channel c, fetched by an input load, is the input register 0xC6000 + 4s + c
// that the shader may read directly too: both hold one value.
uint32_t seededValue(uint32_t seed, uint32_t kind, uint32_t reg) {
    if (kind == SCM_KIND_IO_SLOT) {
        kind = SCM_KIND_GENERAL;
        reg += SCM_REG_INPUT_SLOT_BASE;
    }
    const bool patch = reg >= SCM_REG_PATCH_OUTPUT_BASE && reg < SCM_REG_XSHARP_BASE;
    if (kind == SCM_KIND_GENERAL && (reg < SCM_REG_INPUT_SLOT_BASE || patch)) {
        return 0;
    }
    std::seed_seq mix{seed, kind, reg};
    uint32_t value = 0;
    mix.generate(&value, &value + 1);
    return kind == SCM_KIND_PREDICATE ? value & 1 : value;
}

// Kinds whose operands name no register the program could write, and the kinds a combine
// group hands values on through, which only the group's members fill (a read that no
// member filled stops the run instead of reading a seed).
bool namesNoRegister(uint32_t kind) {
    return kind == SCM_KIND_IMMEDIATE || kind == SCM_KIND_NULL || kind == SCM_KIND_PREDEFINED ||
           kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED || scmIsForwardedKind(kind);
}

void seed(MirInterpreter& lane, uint32_t seedWord, uint32_t kind, uint32_t reg) {
    if (namesNoRegister(kind)) {
        return;
    }
    // A vector read may reach any channel of the register.
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t channel = kind == SCM_KIND_PREDICATE ? reg : (reg & ~3u) | ((reg + c) & 3);
        if (!lane.has(kind, channel)) {
            lane.set(kind, channel, seededValue(seedWord, kind, channel));
        }
    }
}

// A constant register whose value the shader defines (a D3D9 def) holds that value, as the
// compiler may fold it; the other constants are seeded like every input.
void seedConstant(MirInterpreter& lane, SCM_SHADER_INFO_EXC* pInfo, uint32_t seedWord, const MIR_SRC_REG& src) {
    for (uint32_t c = 0; c < 4; ++c) {
        MIR_SRC_REG channel = src;
        channel.regNo = scmRegChannelOf(src.regNo, c);
        const uint32_t slot = scmGetConstRegChannel_exc(pInfo, &channel);
        const uint32_t bank = slot / 64;
        if (lane.has(SCM_KIND_CONSTANT, channel.regNo) || slot == SCM_NONE || bank >= SCM_CONST_DEFAULT_GROUPS) {
            continue;
        }
        const uint32_t reg = (slot % 64) / 4;
        const uint32_t defined = pInfo->constGroups[bank].masks[SCM_CONST_DEFINED + reg / 8] >> (4 * (reg % 8));
        if ((defined & 0xF) != 0) {
            lane.set(SCM_KIND_CONSTANT, channel.regNo, pInfo->constDefaults[bank][reg][slot % 4]);
        }
    }
    seed(lane, seedWord, SCM_KIND_CONSTANT, src.regNo);
}

// With a relative tolerance, two finite floats within it of the first also count as one
// value (and so do signed zeros).
bool sameWord(uint32_t a, uint32_t b, bool signedZerosAlike, double relativeTolerance) {
    if (a == b || ((signedZerosAlike || relativeTolerance > 0) && (a & ~kNegativeZero) == 0 &&
                   (b & ~kNegativeZero) == 0)) {
        return true;
    }
    const double x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
    return relativeTolerance > 0 && std::isfinite(x) && std::isfinite(y) &&
           std::fabs(x - y) <= relativeTolerance * std::fabs(x);
}

// A register word of the exits: as sameWord, or, when the first run followed its operands,
// exact for integer and logic results and within the tolerance of the operands' magnitude
// for floats.
bool sameRegisterWord(const ShaderExit& before, const std::pair<uint32_t, uint32_t>& key, uint32_t a, uint32_t b,
                      bool signedZerosAlike, double relativeTolerance) {
    if (!before.operandsFollowed) {
        return sameWord(a, b, signedZerosAlike, relativeTolerance);
    }
    const auto scale = before.floatScales.find(key);
    if (scale == before.floatScales.end()) {
        return a == b;
    }
    if (sameWord(a, b, signedZerosAlike, 0)) {
        return true;
    }
    const double x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
    return std::isfinite(x) && std::isfinite(y) &&
           std::fabs(x - y) <= relativeTolerance * std::max(std::fabs(x), scale->second);
}

template <typename Key, typename Value, typename Same>
void compareMaps(const char* what, const std::map<Key, Value>& before, const std::map<Key, Value>& after, Same same,
                 std::ostringstream& out) {
    std::map<Key, std::pair<const Value*, const Value*>> both;
    for (const auto& [key, value] : before) {
        both[key].first = &value;
    }
    for (const auto& [key, value] : after) {
        both[key].second = &value;
    }
    // A word never written reads 0 (and a load of it may leave that 0 behind).
    const Value zero{};
    uint32_t n = 0;
    for (const auto& [key, values] : both) {
        if (same(values.first != nullptr ? *values.first : zero, values.second != nullptr ? *values.second : zero)) {
            continue;
        }
        out << what << " #" << n << (values.first == nullptr ? " appears" : values.second == nullptr ? " vanishes" : " differs")
            << "\n";
        ++n;
    }
}

template <typename Key>
std::string keyText(const Key& key) {
    std::ostringstream text;
    text << "kind " << key.first << " register 0x" << std::hex << key.second;
    return text.str();
}

}  // namespace

// The instructions in list order, routine by routine.
std::vector<const MIR_INST_EXC*> listOrder(SCM_SHADER_INFO_EXC* pInfo) {
    std::vector<const MIR_INST_EXC*> order;
    forEachInstruction(pInfo, [&](const MIR_INST_EXC* p) {
        if (p->opcodeWord != 0) {
            order.push_back(p);
        }
    });
    return order;
}

// What a pass may rewrite of an instruction: its operation, operands, predicates and
// sample words.
std::vector<uint32_t> contentOf(const MIR_INST_EXC* p) {
    std::vector<uint32_t> words = {p->opcodeWord, p->dst.regNo, p->dst.regKind, p->repeatNo, p->sampleResource,
                                   p->sampleOffsets};
    for (const MIR_SRC_REG& src : p->src) {
        words.insert(words.end(), {src.regNo, src.regKind, src.chanSel, src.modifier});
    }
    for (const MIR_PREDICATE& pred : p->pred) {
        words.insert(words.end(), {pred.regNo, pred.present, pred.negate});
    }
    return words;
}

MirContents contentsOf(const std::vector<const MIR_INST_EXC*>& order) {
    MirContents contents;
    for (const MIR_INST_EXC* p : order) {
        contents[p] = contentOf(p);
    }
    return contents;
}

uint32_t rewritten(const MirContents& before, const std::vector<const MIR_INST_EXC*>& after) {
    uint32_t count = 0;
    for (const MIR_INST_EXC* p : after) {
        const auto was = before.find(p);
        count += was == before.end() || was->second != contentOf(p) ? 1 : 0;
    }
    return count;
}

// The samples that now stand after an instruction that stood after them.
uint32_t samplesMoved(const std::vector<const MIR_INST_EXC*>& before, const std::vector<const MIR_INST_EXC*>& after) {
    std::map<const MIR_INST_EXC*, size_t> was;
    for (size_t i = 0; i < before.size(); ++i) {
        was[before[i]] = i;
    }
    uint32_t moved = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        const auto sample = was.find(after[i]);
        if (!(after[i]->opcodeWord & EU_ATTR_SAMPLE) || sample == was.end()) {
            continue;
        }
        bool passed = false;
        for (size_t j = 0; j < i && !passed; ++j) {
            const auto other = was.find(after[j]);
            passed = other != was.end() && other->second > sample->second;
        }
        moved += passed ? 1 : 0;
    }
    return moved;
}

uint32_t countMir(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t count = 0;
    forEachInstruction(pInfo, [&](const MIR_INST_EXC* p) { count += p->opcodeWord != 0 ? 1 : 0; });
    return count;
}

namespace {

constexpr uint32_t kIntegerOperation = 0x4000000;

// The magnitude of a word read as a float; 0 for infinities and NaNs.
double magnitude(uint32_t bits) {
    const double x = std::bit_cast<float>(bits);
    return std::isfinite(x) ? std::fabs(x) : 0;
}

// Follows the run's trace: which registers hold floats, and the largest magnitude of the
// values each was computed from (seeded registers: their own). Compares write masks,
// integer operations and conversions to integers write no float; moves and selects pass
// on what they read.
void followOperands(const MirInterpreter& lane, const std::map<std::pair<uint32_t, uint32_t>, uint32_t>& seeded,
                    ShaderExit* pExit) {
    using Location = MirInterpreter::Location;
    std::map<Location, double> scale;
    std::set<Location> floats;
    for (const MirInterpreter::TraceStep& step : lane.trace()) {
        const MIR_INST_EXC* p = step.pInst;
        const uint32_t word = p->opcodeWord;
        const bool passesOn = word == EU_FMOV || word == EU_MOV || word == EU_MOVIMM || word == EU_SEL;
        const bool computesFloat = !passesOn && !(word & kIntegerOperation) && word != EU_FLTFX && word != EU_FCMP &&
                                   scmWritesDestination(p);
        double operands = 0;
        bool readsFloat = false;
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = p->src[s];
            if (!scmMirReadsSource(p, s) || (word == EU_SEL && s == 2)) {
                continue;
            }
            if (src.regKind == SCM_KIND_IMMEDIATE) {
                operands = std::max(operands, magnitude(src.regNo));
                continue;
            }
            const uint32_t count = (src.chanSel & SCM_SRC_NO_REPLICATION) ? 1 : scmMirChannelCount(p);
            for (uint32_t c = 0; c < count && c < 4; ++c) {
                const Location at{src.regKind, src.regKind == SCM_KIND_PREDEFINED ? src.regNo : scmRegChannelOf(src.regNo, c)};
                const auto known = scale.find(at);
                const auto initial = seeded.find(at);
                operands = std::max(operands, known != scale.end()       ? known->second
                                              : initial != seeded.end() ? magnitude(initial->second)
                                                                        : 0.0);
                readsFloat = readsFloat || floats.count(at) != 0;
            }
        }
        for (const auto& [at, bits] : step.writes) {
            if (computesFloat || (passesOn && readsFloat)) {
                floats.insert(at);
                scale[at] = std::max(magnitude(bits), operands);
            } else {
                floats.erase(at);
                scale.erase(at);
            }
        }
    }
    pExit->operandsFollowed = true;
    for (const auto& [key, value] : pExit->registers) {
        if (floats.count(key) != 0) {
            pExit->floatScales[key] = scale[key];
        }
    }
}

}  // namespace

ShaderExit runWholeMir(SCM_SHADER_INFO_EXC* pInfo, uint32_t seedWord, bool follow) {
    MirInterpreter lane;
    lane.runOpaqueOutsideSubset(true);
    lane.readUnsetConstants([seedWord](uint32_t reg) { return seededValue(seedWord, SCM_KIND_CONSTANT, reg); });
    lane.recordTrace(follow);
    lane.set(SCM_KIND_PREDICATE, kLiveLanes, 1);
    lane.set(SCM_KIND_PREDICATE, kAlwaysTrue, 1);
    lane.set(SCM_KIND_LINK, 0, 0);
    forEachInstruction(pInfo, [&](const MIR_INST_EXC* p) {
        for (const MIR_SRC_REG& src : p->src) {
            if (src.regKind == SCM_KIND_CONSTANT) {
                seedConstant(lane, pInfo, seedWord, src);
            } else {
                seed(lane, seedWord, src.regKind, src.regNo);
            }
        }
        for (const MIR_PREDICATE& pred : p->pred) {
            if (pred.present) {
                seed(lane, seedWord, SCM_KIND_PREDICATE, pred.regNo);
            }
        }
        if (p->opcodeWord == EU_ITMS) {  // reads the address register its destination names
            seed(lane, seedWord, p->dst.regKind, p->dst.regNo);
        }
        if (p->opcodeWord == EU_INTP_CONST || p->opcodeWord == EU_INTP_LINEAR || p->opcodeWord == EU_INTP_CENTROID) {
            // the input channels from its start channel on (the interpreter's numbering)
            seed(lane, seedWord, SCM_KIND_IO_SLOT, 4 * p->src[0].regNo + scmMirFlagField(p, SCM_MIRF_INTERP_START, 2));
        }
        if ((p->opcodeWord == EU_ILD || p->opcodeWord == EU_ILD_IV || p->opcodeWord == EU_ILD_IVL) &&
            p->src[0].regKind == SCM_KIND_IO_SLOT) {
            // The slot's four channels, of every vertex a geometry shader may read.
            constexpr uint32_t kVertices = 32;
            for (uint32_t v = 0; v < kVertices; ++v) {
                seed(lane, seedWord, SCM_KIND_IO_SLOT, MirInterpreter::vertexInputChannel(p->src[0].regNo, v));
            }
        }
        if (p->opcodeWord == EU_ILD_IO || p->opcodeWord == EU_ILD_IOL) {
            // Every slot a counted loop's index may reach, of vertex 0.
            constexpr uint32_t kIndexedSlots = 320;
            for (uint32_t slot = 0; slot < kIndexedSlots; ++slot) {
                seed(lane, seedWord, SCM_KIND_IO_SLOT, MirInterpreter::vertexInputChannel(slot, 0));
            }
        }
    });
    for (uint32_t r = 1; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        lane.routineEntry(pInfo->interfaceBase + routine.label, routine.firstMir);
    }
    const ROUTINE_EXC& main = pInfo->programInfo->routines[0];
    ShaderExit exit;
    if (main.firstMir == nullptr) {
        return exit;
    }
    const std::map<std::pair<uint32_t, uint32_t>, uint32_t> seeded = follow ? lane.registers() : decltype(seeded){};
    const ::testing::AssertionResult ran = lane.run(main.firstMir, main.lastMir->nextInst);
    exit.stopped = ran ? "" : ran.message();
    // A patch register left 0 is one never written: the shader's next stage reads 0 from it.
    // An output register still holding its seed was never written either: a read of one
    // channel seeds all four.
    for (const EmitRecord& e : lane.emits()) {
        exit.emitted.emplace_back(e.word, e.values);
        if (e.kind == SCM_KIND_GENERAL && e.reg >= kOutputBase) {
            exit.sentOutputs.insert(e.reg & ~3u);
        }
    }
    for (const auto& [key, value] : lane.registers()) {
        const bool output = key.first == SCM_KIND_GENERAL && key.second >= kOutputBase &&
                            value != seededValue(seedWord, key.first, key.second);
        const bool zeroPatch = output && value == 0 && key.second >= SCM_REG_PATCH_OUTPUT_BASE &&
                               key.second < SCM_REG_XSHARP_BASE;
        if ((output && !zeroPatch) || key == std::pair<uint32_t, uint32_t>{SCM_KIND_PREDICATE, kLiveLanes}) {
            exit.registers[key] = value;
        }
    }
    exit.uavWords = lane.uavWords();
    exit.sharedWords = lane.sharedWords();
    exit.typedElements = lane.typedElements();
    if (follow) {
        followOperands(lane, seeded, &exit);
    }
    return exit;
}

std::string exitDifferences(const ShaderExit& before, const ShaderExit& after, bool signedZerosAlike,
                            double relativeTolerance, bool emitsCompared) {
    std::ostringstream out;
    if (before.stopped != after.stopped) {
        out << "the run before stopped at \"" << before.stopped << "\", after at \"" << after.stopped << "\"\n";
    }
    const auto sent = [&](const std::pair<uint32_t, uint32_t>& key) {
        const uint32_t first = key.second & ~3u;
        return emitsCompared && key.first == SCM_KIND_GENERAL &&
               (before.sentOutputs.count(first) != 0 || after.sentOutputs.count(first) != 0);
    };
    for (const auto& [key, value] : before.registers) {
        const auto found = after.registers.find(key);
        if (sent(key)) {
            continue;
        }
        if (found == after.registers.end()) {
            out << keyText(key) << ": 0x" << std::hex << value << " before, unwritten after\n";
        } else if (!sameRegisterWord(before, key, value, found->second, signedZerosAlike, relativeTolerance)) {
            out << keyText(key) << ": 0x" << std::hex << value << " before, 0x" << found->second << " after\n";
        }
    }
    for (const auto& [key, value] : after.registers) {
        if (before.registers.count(key) == 0 && !sent(key)) {
            out << keyText(key) << ": unwritten before, 0x" << std::hex << value << " after\n";
        }
    }
    const auto word = [&](uint32_t a, uint32_t b) { return sameWord(a, b, signedZerosAlike, relativeTolerance); };
    if (emitsCompared && before.emitted.size() != after.emitted.size()) {
        out << before.emitted.size() << " emits before, " << after.emitted.size() << " after\n";
    }
    for (size_t n = 0; emitsCompared && n < std::min(before.emitted.size(), after.emitted.size()); ++n) {
        const auto& [wordBefore, sentBefore] = before.emitted[n];
        const auto& [wordAfter, sentAfter] = after.emitted[n];
        bool same = wordBefore == wordAfter && sentBefore.size() == sentAfter.size();
        for (size_t c = 0; same && c < sentBefore.size(); ++c) {
            same = word(sentBefore[c], sentAfter[c]);
        }
        if (!same) {
            out << "emit " << n << " (word 0x" << std::hex << wordBefore << ") sends other channels after (word 0x"
                << wordAfter << std::dec << ")\n";
        }
    }
    compareMaps("UAV word", before.uavWords, after.uavWords, word, out);
    compareMaps("shared-memory word", before.sharedWords, after.sharedWords, word, out);
    compareMaps("typed UAV element", before.typedElements, after.typedElements,
                [&](const std::array<uint32_t, 4>& a, const std::array<uint32_t, 4>& b) {
                    for (uint32_t c = 0; c < 4; ++c) {
                        if (!word(a[c], b[c])) {
                            return false;
                        }
                    }
                    return true;
                },
                out);
    return out.str();
}

const std::vector<StepRow>& optimiserStepRows() {
    // The loop passes copy, remove and move whole instructions and invert a loop's exit
    // test into its integer complement. Dead-code elimination deletes and narrows only,
    // copy propagation renames operands,
    // hoisting and partial-redundancy elimination move computations whole, replication
    // folds scalar instructions into one that repeats them, renaming gives webs registers
    // of their own, CLD and I/O combining loads a word again where it is read: every word
    // stays exact. Backward copy propagation moves a copy's
    // negation into the sources of the sum that computed it, and -(a + b) is -0.0 where
    // (-a) + (-b) is +0.0. The SSA optimisation and the peephole's simplification fold
    // x * 0 to the constant 0, whatever the sign x would give it. The induction variables'
    // running sums re-associate float IVs; the corpus's float IVs take small whole steps,
    // which stay exact. The FMAC reduction drops a term x * 0, and with it the sign of a
    // zero sum; FMAD forming computes (x + 1) * y as x * y + y, and scalar combination
    // applies a chain's two scalars (and a dot product's scale) in another order, which
    // round otherwise (the tolerance: a few roundings of the single-precision results).
    // The algebraic simplification reassociates and rebalances sums and products and
    // merges two reciprocals into one of the product; the set-up switches it off, so its
    // row sets its bit after the replication attempts, a step that always runs before it.
    static const std::vector<StepRow> rows = {
        {"loop unrolling", false},
        {"code hoisting", false},
        {"webs", false},
        {"dead code", false},
        {"global copy propagation", false},
        {"replication", false},
        {"replication attempts", false},
        {"algebraic simplification", true, kRoundingTolerance, "replication attempts", 1ull << 15, true},
        {"texture-coordinate rotation", false},
        {"register renaming", false},
        {"backward copy propagation", true},
        {"SSA optimisation", true},
        {"peephole", true},
        {"induction variables", true},
        {"MUL/DP optimisation", true, kRoundingTolerance},
        {"compare-select", false},
        {"compare-select replication", false},
        {"DPx optimisation", true},
        {"scalar combination", true, kRoundingTolerance},
        {"CLD and I/O combining", false},
        {"FMAD forming", true, kRoundingTolerance},
        {"ILD promotion", false},
        {"multi-compare", false},
        {"loop inversion", false},
        {"SVCC flags", false},
        {"LPC loops", false},
        // The CRF rematerialisation recomputes whole instructions; the set-up clears its bit,
        // so its row sets it after scheduling, the step before it.
        {"CRF rematerialisation", false, 0, "scheduling", 1ull << 63},
        // Combining groups instructions, forwards values inside a group and exchanges the
        // sources of commutative operations; the scheduler reorders a block and its
        // re-emission combines independent instructions. Combining's preparation lets an
        // emit send a value from where it was computed instead of the output register it
        // was moved to, so these rows compare what the emits send. Combining after
        // scheduling runs only under combine mode 1, which its row writes on the record at
        // the index loaders, the step before the combining steps.
        {"combining", false, 0, nullptr, 0, false, 0, true},
        {"scheduling", false, 0, nullptr, 0, false, 0, true},
        {"combining after scheduling", false, 0, "index loaders", 0, false, 1, true},
    };
    return rows;
}

const StepRow& optimiserStepRow(const std::string& step) {
    for (const StepRow& row : optimiserStepRows()) {
        if (step == row.step) {
            return row;
        }
    }
    ADD_FAILURE() << "no row for step " << step;
    return optimiserStepRows().front();
}

MirContents takeMirContents(SCM_SHADER_INFO_EXC* pInfo) { return contentsOf(listOrder(pInfo)); }

uint32_t countRewritten(const MirContents& before, SCM_SHADER_INFO_EXC* pInfo) {
    return rewritten(before, listOrder(pInfo));
}

namespace {

// The pipeline reads the mask when a step comes: bits set after the row's enabling step
// let a later step run that the set-up switched off.
void enableAfter(SCM_SHADER_INFO_EXC* pInfo, const StepRow& row, const char* step) {
    if (row.enablingStep != nullptr && std::string(step) == row.enablingStep) {
        pInfo->passMask |= row.enabledBits;
        if (row.combineMode != 0) {
            pInfo->programInfo->combineMode = row.combineMode;
        }
    }
}

// The run of the program right before the row's step, with its instructions then.
struct RunBefore {
    ShaderExit exit;
    std::vector<const MIR_INST_EXC*> order;
    MirContents contents;
};

RunBefore runBefore(SCM_SHADER_INFO_EXC* pInfo, const StepRow& row, uint32_t seedWord) {
    RunBefore before{runWholeMir(pInfo, seedWord, row.operandScaled), listOrder(pInfo), {}};
    before.contents = contentsOf(before.order);
    return before;
}

// Right after the row's step (and `tamper`, when given): the comparison with the run before.
StepComparison comparedAfterStep(SCM_SHADER_INFO_EXC* pInfo, const StepRow& row, uint32_t seedWord,
                                 const RunBefore& before, const std::function<void(SCM_SHADER_INFO_EXC*)>& tamper) {
    if (tamper) {
        tamper(pInfo);
    }
    const std::vector<const MIR_INST_EXC*> now = listOrder(pInfo);
    StepComparison out;
    out.reached = true;
    out.mirBefore = static_cast<uint32_t>(before.order.size());
    out.mirAfter = static_cast<uint32_t>(now.size());
    out.samplesMoved = samplesMoved(before.order, now);
    out.mirRewritten = rewritten(before.contents, now);
    out.compared = before.exit.stopped.empty();
    if (out.compared) {
        out.differences = exitDifferences(before.exit, runWholeMir(pInfo, seedWord), row.signedZerosAlike,
                                          row.relativeTolerance, row.emitsCompared);
    }
    return out;
}

// One compilation up to the row's step, the run before it taken after `previous` (at the
// start when empty), compared right after the step.
StepComparison compareAfter(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                            const std::vector<uint32_t>& tokens, const StepRow& row, uint32_t seedWord,
                            const std::function<void(SCM_SHADER_INFO_EXC*)>& tamper, const std::string& previous) {
    kqgshader::HirDecoding decoding(pCompiler, pInfo);
    if (decoding.compileToMir(tokens) != SCM_STATUS_SUCCESS) {
        return {};
    }
    RunBefore before;
    if (previous.empty()) {
        before = runBefore(pInfo, row, seedWord);
    }
    StepComparison out;
    kqgshader::allocateRegisters(pCompiler, pInfo, [&](const char* step) {
        enableAfter(pInfo, row, step);
        if (std::string(step) != row.step) {
            if (previous == step) {
                before = runBefore(pInfo, row, seedWord);
            }
            return true;
        }
        out = comparedAfterStep(pInfo, row, seedWord, before, tamper);
        return false;
    });
    return out;
}

// How often the run before a sweep's step, taken after a given step ("" for the start),
// was the one compared (a hit: that step was the last before the sweep's) or was taken
// again after a later step (a miss). The sweep guesses the steps whose hits outnumber
// their misses: the step before a given one is mostly the same from shader to shader.
class PreviousSteps {
public:
    bool guessed(const std::string& step) const {
        const auto found = records_.find(step);
        return found != records_.end() && found->second.hits > found->second.misses;
    }

    // The steps the run was taken after, in one compilation, and the last step before the
    // sweep's.
    void settle(const std::vector<std::string>& taken, const std::string& previous) {
        for (const std::string& step : taken) {
            records_[step].misses += step == previous ? 0 : 1;
        }
        ++records_[previous].hits;
    }

private:
    struct Record {
        uint32_t hits = 0;
        uint32_t misses = 0;
    };
    std::map<std::string, Record> records_;
};

// The road calls its check after each step that ran, so the run before the row's step is
// the one taken after the last step that ran before it (at the start when none did). One
// compilation takes that run after each guessed step and, when the last one before the
// row's step was among them, compares right after the step. Else a second compilation,
// knowing that step, takes the run there.
StepComparison compareAroundStepGuessing(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                         const std::vector<uint32_t>& tokens, const StepRow& row, uint32_t seedWord,
                                         const std::function<void(SCM_SHADER_INFO_EXC*)>& tamper,
                                         PreviousSteps* pGuesses) {
    std::string previous;
    {
        kqgshader::HirDecoding decoding(pCompiler, pInfo);
        if (decoding.compileToMir(tokens) != SCM_STATUS_SUCCESS) {
            return {};
        }
        std::vector<std::string> taken;
        std::optional<RunBefore> before;  // taken after the last step so far, when guessed
        const auto guess = [&] {
            before.reset();
            if (pGuesses->guessed(previous)) {
                before = runBefore(pInfo, row, seedWord);
                taken.push_back(previous);
            }
        };
        guess();
        bool reached = false;
        std::optional<StepComparison> out;
        kqgshader::allocateRegisters(pCompiler, pInfo, [&](const char* step) {
            enableAfter(pInfo, row, step);
            reached = std::string(step) == row.step;
            if (!reached) {
                previous = step;
                guess();
            } else if (before) {
                out = comparedAfterStep(pInfo, row, seedWord, *before, tamper);
            }
            return !reached;
        });
        if (!reached) {
            return {};
        }
        pGuesses->settle(taken, previous);
        if (out) {
            return *out;
        }
    }
    return compareAfter(pCompiler, pInfo, tokens, row, seedWord, tamper, previous);
}

}  // namespace

StepComparison compareAroundStep(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                 const std::vector<uint32_t>& tokens, const StepRow& row, uint32_t seedWord,
                                 const std::function<void(SCM_SHADER_INFO_EXC*)>& tamper) {
    PreviousSteps guesses;
    return compareAroundStepGuessing(pCompiler, pInfo, tokens, row, seedWord, tamper, &guesses);
}

void forEachCorpusProgram(
    const std::function<void(const std::string& file, const std::vector<uint32_t>& tokens)>& visit) {
    for (const CorpusShader& shader : corpusShaders()) {
        if (refusedShaders().count(shader.file) != 0) {
            continue;
        }
        std::vector<uint32_t> tokens;
        std::string reason;
        if (!kqgshader::programTokens(readFileBytes(corpusPath(shader.file)), &tokens, &reason)) {
            ADD_FAILURE() << shader.file << ": " << reason;
            continue;
        }
        visit(shader.file, tokens);
    }
}

CorpusSweep sweepCorpusAroundStep(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepRow& row,
                                  uint32_t seed,
                                  const std::function<void(const std::string& file, const StepComparison&)>& each,
                                  const std::function<bool(const std::vector<uint32_t>& tokens)>& skip) {
    CorpusSweep sweep;
    PreviousSteps guesses;
    forEachCorpusProgram([&](const std::string& file, const std::vector<uint32_t>& tokens) {
        if (skip && skip(tokens)) {
            return;
        }
        const StepComparison c = compareAroundStepGuessing(pCompiler, pInfo, tokens, row, seed, {}, &guesses);
        EXPECT_EQ(c.differences, "") << file;
        sweep.reached += c.reached ? 1 : 0;
        sweep.compared += c.compared ? 1 : 0;
        sweep.mirFewer += c.mirBefore > c.mirAfter ? c.mirBefore - c.mirAfter : 0;
        sweep.mirMore += c.mirAfter > c.mirBefore ? c.mirAfter - c.mirBefore : 0;
        sweep.samplesMoved += c.samplesMoved;
        sweep.mirRewritten += c.mirRewritten;
        if (each) {
            each(file, c);
        }
    });
    EXPECT_GT(sweep.compared, sweep.reached / 2) << "most shaders' MIR runs on the interpreter";
    std::printf("%s, pass mask %llx: %u shaders reach the step, %u compared, %u MIR instructions fewer, %u more, "
                "%u rewritten, %u samples moved\n",
                row.step, static_cast<unsigned long long>(pCompiler->passMask), sweep.reached, sweep.compared,
                sweep.mirFewer, sweep.mirMore, sweep.mirRewritten, sweep.samplesMoved);
    return sweep;
}

int settleUnreachedReads(SCM_SHADER_INFO_EXC* pInfo) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    int status = scmAllocateWebsSpace_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmMakeWebs_exc(pInfo);
    }
    scmFreeRoutineFlowSpace(pInfo);
    scmFreeWebsDefsUsesSpace(pInfo);
    return status;
}

bool RandomProgramTest::buildRandomProgram(uint32_t seed) {
    restartProgram(64, 4096);
    RandomMirOptions options;
    options.statements = 10;
    options.nesting = 3;
    options.countedLoops = countedLoops_;
    IrProgram ir(info(), options.routines);
    generateRandomMir(info(), ir, seed, options);
    fillRandomArithmetic(info(), seed);
    buildFlow();
    if (settleUnreachedReads(info()) != SCM_STATUS_SUCCESS) {
        ADD_FAILURE() << "seed " << seed << ": the webs of the unreached reads";
        return false;
    }
    return true;
}

uint32_t RandomProgramTest::sweepRandomPrograms(const std::function<void()>& prepare,
                                                const std::function<int(uint32_t seed)>& pass, bool signedZerosAlike,
                                                double relativeTolerance) {
    uint32_t compared = 0;
    for (uint32_t seed = 1; seed <= kRandomPrograms; ++seed) {
        if (!buildRandomProgram(seed)) {
            return compared;
        }
        prepare();
        const ShaderExit before = runWholeMir(info(), seed);
        const int status = pass(seed);
        if (status != SCM_STATUS_SUCCESS) {
            ADD_FAILURE() << "seed " << seed << ": status " << status;
            return compared;
        }
        if (!before.stopped.empty()) {
            continue;
        }
        EXPECT_EQ(exitDifferences(before, runWholeMir(info(), seed), signedZerosAlike, relativeTolerance), "")
            << "seed " << seed;
        ++compared;
    }
    return compared;
}

namespace {

// The registers of the filled statements: channels x and y of general registers 0 to 5,
// outputs 0 and 1, the spill slot's address and UAV 0.
constexpr uint32_t kRegisters = 6;
constexpr uint32_t kAddress = scmRegNo(6, 0);
constexpr uint32_t kUav = 0;

class Filler {
public:
    explicit Filler(uint32_t seed) : random_(seed) {
        for (Expression& e : recurring_) {
            e = {below(2) == 0 ? EU_FADD : EU_FMUL, anyRegister(), anyRegister()};
        }
    }

    void fill(MIR_INST_EXC* p) {
        if (p->dst.regKind == SCM_KIND_GENERAL && p->dst.regNo >= kCountedLoopFirst &&
            p->dst.regNo < kOutputBase) {
            return;  // a counted loop's own work
        }
        if (p->flowKind == SCM_FLOW_NONE &&
            (p->opcodeWord == EU_FADD || p->opcodeWord == EU_FMUL || p->opcodeWord == EU_SAMP)) {
            statement(p);
        } else if ((p->opcodeWord == EU_IB || p->opcodeWord == EU_IBL) &&
                   (p->flowKind == SCM_FLOW_IF_COMPARE || p->flowKind == SCM_FLOW_COND_CALL)) {
            source(p, 0, SCM_KIND_GENERAL, anyRegister());
            source(p, 1, SCM_KIND_IMMEDIATE, below(3));
        }
    }

private:
    struct Expression {
        uint32_t op;
        uint32_t a;
        uint32_t b;
    };

    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    // Every draw is a statement of its own (here and below), in the order the programs were
    // first made in: the order of a call's arguments is each compiler's own.
    uint32_t anyRegister() {
        const uint32_t channel = below(2);
        return scmRegNo(below(kRegisters), channel);
    }
    static void source(MIR_INST_EXC* p, uint32_t s, uint32_t kind, uint32_t reg) {
        p->src[s].regKind = kind;
        p->src[s].regNo = reg;
    }
    static void destination(MIR_INST_EXC* p, uint32_t opcodeWord, uint32_t reg) {
        p->opcodeWord = opcodeWord;
        p->dst.regKind = SCM_KIND_GENERAL;
        p->dst.regNo = reg;
        p->dst.writeMask = 1;
    }

    void statement(MIR_INST_EXC* p) {
        const uint32_t roll = below(100);
        if (roll < 15) {
            destination(p, EU_FMOV, anyRegister());
            source(p, 0, SCM_KIND_GENERAL, anyRegister());
        } else if (roll < 25) {
            destination(p, EU_FMOV, anyRegister());
            source(p, 0, SCM_KIND_IMMEDIATE, 0x3F800000u + (below(8) << 20));
        } else if (roll < 35) {
            destination(p, EU_FMOV, anyRegister());
            const uint32_t channel = below(4);
            source(p, 0, SCM_KIND_CONSTANT, scmRegNo(below(4), channel));
        } else if (roll < 55) {
            const Expression& e = recurring_[below(std::size(recurring_))];
            destination(p, e.op, anyRegister());
            source(p, 0, SCM_KIND_GENERAL, e.a);
            source(p, 1, SCM_KIND_GENERAL, e.b);
        } else if (roll < 65) {
            const uint32_t channel = below(4);
            destination(p, EU_FMOV, kOutputBase + scmRegNo(below(2), channel));
            source(p, 0, SCM_KIND_GENERAL, anyRegister());
        } else if (roll < 75) {
            sample(p);
        } else if (roll < 82) {
            spill(p, below(2) == 0);
        } else {
            memory(p, roll < 91);
        }
    }

    // SAMP into some channels of a register from the x and y of another.
    void sample(MIR_INST_EXC* p) {
        const uint32_t mask = 1 + below(15);
        const uint32_t coordinates = scmRegNo(below(kRegisters), 0);
        fillSample(p, scmRegNo(below(kRegisters), 0), coordinates, mask);
    }

    // ITMS of two channels of a register at the spill slot, or ITML of them back.
    void spill(MIR_INST_EXC* p, bool store) {
        p->opcodeWord = store ? EU_ITMS : EU_ITML;
        p->repeatNo = 1;
        p->dst.regKind = SCM_KIND_GENERAL;
        p->dst.regNo = store ? kAddress : scmRegNo(below(kRegisters), 0);
        p->dst.writeMask = 3;
        source(p, 0, SCM_KIND_GENERAL, store ? scmRegNo(below(kRegisters), 0) : kAddress);
        source(p, 1, SCM_KIND_IMMEDIATE, 0);
    }

    // LDR_IND or STR_IND of one word of UAV 0 at a byte address of four.
    void memory(MIR_INST_EXC* p, bool load) {
        p->opcodeWord = load ? EU_LDR_IND : EU_STR_IND;
        p->dst.regKind = load ? SCM_KIND_GENERAL : SCM_KIND_NULL;
        p->dst.regNo = load ? anyRegister() : 0;
        p->dst.writeMask = 1;
        source(p, 0, SCM_KIND_IMMEDIATE, 4 * below(4));
        if (!load) {
            source(p, 1, SCM_KIND_GENERAL, anyRegister());
        }
        scmSetMirFlagField(p, SCM_MIRF_UAV_SLOT, 4, kUav);
        scmSetMirFlagField(p, SCM_MIRF_MEMORY_MASK, 4, 1);
    }

    std::mt19937 random_;
    Expression recurring_[3];
};

}  // namespace

void fillSample(MIR_INST_EXC* p, uint32_t dst, uint32_t coordinates, uint32_t mask) {
    p->opcodeWord = EU_SAMP;
    p->dst.regKind = SCM_KIND_GENERAL;
    p->dst.regNo = dst;
    p->src[0].regKind = SCM_KIND_GENERAL;
    p->src[0].regNo = coordinates;
    p->repeatNo = 3;
    p->dst.writeMask = mask;
    p->sampleMask = static_cast<uint8_t>(mask);
    p->sampleResource = mask | 1u << 4 | 1u << 24;
    scmSetMirFlag(p, SCM_MIRF_CHANNEL_MASK, true);
    scmSetMirFlag(p, SCM_MIRF_CHANNEL_MASK + 1, true);
}

namespace {

// Whether every value handed on through a forwarding kind (CC 11, SFWD 18) still goes
// from a producer bound directly before its reader: the reader's previous instruction
// writes that kind, is bound to the next one and names the reader as its user, and every
// producer of those kinds stands so before its user.
::testing::AssertionResult forwardedValuesBound(SCM_SHADER_INFO_EXC* pInfo) {
    const auto forwarding = [](uint32_t kind) { return kind == SCM_KIND_BYPASS || kind == SCM_KIND_SFWD; };
    const auto bound = [](const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pReader) {
        return pProducer != nullptr && scmMirFlag(pProducer, SCM_MIRF_BUNDLE) && pProducer->partner == pReader &&
               pProducer->nextInst == pReader && pProducer->blockNo == pReader->blockNo;
    };
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    forEachInstruction(pInfo, [&](const MIR_INST_EXC* p) {
        if (forwarding(p->dst.regKind) && !bound(p, p->nextInst)) {
            result = ::testing::AssertionFailure()
                     << "instruction " << scmGetMirIndex_exc(p) << " forwards to no bound reader";
        }
        for (uint32_t s = 0; s < 3; ++s) {
            const uint32_t kind = p->src[s].regKind;
            if (scmMirReadsSource(p, s) && forwarding(kind) &&
                !(bound(p->prevInst, p) && p->prevInst->dst.regKind == kind)) {
                result = ::testing::AssertionFailure() << "instruction " << scmGetMirIndex_exc(p) << " reads kind "
                                                       << kind << " with no producer bound before it";
            }
        }
    });
    return result;
}

}  // namespace

void fillRandomArithmetic(SCM_SHADER_INFO_EXC* pInfo, uint32_t seedWord) {
    Filler filler(seedWord);
    forEachInstruction(pInfo, [&](MIR_INST_EXC* p) { filler.fill(p); });
}

MirOperand patternTemp(uint32_t n, uint32_t c) { return gpr(scmRegNo(n, c)); }
MirOperand patternConstant(uint32_t n, uint32_t c) { return {SCM_KIND_CONSTANT, scmRegNo(n, c)}; }
MirOperand patternOutput(uint32_t c) { return gpr(kOutputBase + c); }

bool StraightLineProgramTest::build(const Fill& fill, uint32_t version) {
    restartProgram(64, 2048);
    info()->shaderVersion = version;
    // The compiler temporaries' counter as the pipeline's set-up leaves it: the next one
    // is the first.
    info()->programInfo->tmpRegCounter = SCM_REG_COMPILER_TEMP_LAST;
    IrProgram ir(info(), 1);
    fill(ir);
    op(ir, EU_BLR, {SCM_KIND_NULL, 0}, {})->flowKind = SCM_FLOW_RETURN;
    ir.finish();
    buildFlow();
    const int settled = settleUnreachedReads(info());
    EXPECT_EQ(settled, SCM_STATUS_SUCCESS);
    return settled == SCM_STATUS_SUCCESS;
}

std::string StraightLineProgramTest::runPass(const Fill& fill, uint32_t version, const Pass& pass,
                                             bool signedZerosAlike, double relativeTolerance) {
    if (!build(fill, version)) {
        return {};
    }
    const ShaderExit before = runWholeMir(info(), 3);
    EXPECT_EQ(pass(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(forwardedValuesBound(info()));
    EXPECT_EQ(exitDifferences(before, runWholeMir(info(), 3), signedZerosAlike, relativeTolerance), "");
    return printedMir(0);
}

uint32_t StraightLineProgramTest::sweepRandomStraightLine(const std::function<void(IrProgram&, std::mt19937&)>& fill,
                                                          const Pass& pass, bool signedZerosAlike,
                                                          double relativeTolerance) {
    const uint32_t versions[] = {0xFFFF0300, 0xFFFD0400, 0xFFFF0400};
    uint32_t fewer = 0;
    for (uint32_t seed = 1; seed <= 64; ++seed) {
        std::mt19937 random(seed);
        if (!build([&](IrProgram& ir) { fill(ir, random); }, versions[seed % 3])) {
            return fewer;
        }
        const uint32_t before = countMir(info());
        const ShaderExit exit = runWholeMir(info(), seed);
        EXPECT_EQ(exit.stopped, "") << "seed " << seed;
        EXPECT_EQ(pass(info()), SCM_STATUS_SUCCESS) << "seed " << seed;
        EXPECT_TRUE(forwardedValuesBound(info())) << "seed " << seed;
        EXPECT_EQ(exitDifferences(exit, runWholeMir(info(), seed), signedZerosAlike, relativeTolerance), "")
            << "seed " << seed << "\n"
            << printedMir(0);
        fewer += before - countMir(info());
    }
    return fewer;
}

}  // namespace kqgtest

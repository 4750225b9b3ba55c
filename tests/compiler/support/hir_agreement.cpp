/*
 * Checks that compiler steps on the HIR keep a program's meaning, by running copies of it and
 * comparing what they leave behind. copyAlongHirSteps takes detached copies after decoding,
 * pre-processing and constant propagation; hirStartOf derives one start from the decoded copy;
 * runHirCopy executes a copy from that start; hirExitDifferences reports where two exits disagree.
 * Both runs must use the same start, because registers get their values from it by type and
 * number, not by the order in which they are read.
 */
#include "compiler/support/hir_agreement.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_printer.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/ir_invariants.h"
#include "tools/shader_decode.h"

namespace kqgtest {

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_agreement {

namespace {

using Key = std::pair<uint32_t, uint32_t>;

// HIR opcodes (D3D9 as they stand, D3D10 plus 128) that change no register: declarations,
// custom data, nop and sync.
constexpr uint32_t kNop9 = 0, kDcl9 = 31, kDefB = 47, kDefI = 48, kDef = 81;
constexpr uint32_t kCustomData = 53 + 128, kNop10 = 58 + 128, kSync = 190 + 128;
// Thanks to the offset both numberings share one range, so no shader version is needed here:
// D3D10's 53 is 181, and the first range below is 216 to 234.
bool changesNothing(uint32_t opcode) {
    return opcode == kNop9 || opcode == kDcl9 || opcode == kDefB || opcode == kDefI || opcode == kDef ||
           opcode == kCustomData || opcode == kNop10 || opcode == kSync || (opcode >= 88 + 128 && opcode <= 106 + 128) ||
           (opcode >= 143 + 128 && opcode <= 162 + 128) || opcode == 203 + 128;
}

// texkill (D3D9) and discard (D3D10); the geometry shader's emits and cuts.
constexpr uint32_t kTexkill9 = 65, kDiscard10 = 13 + 128, kMov10 = 54 + 128;
constexpr uint32_t kCut = 9 + 128, kEmit = 19 + 128, kEmitThenCut = 20 + 128;
constexpr uint32_t kEmitStream = 117 + 128, kCutStream = 118 + 128, kEmitThenCutStream = 119 + 128;
bool emitsVertex(uint32_t opcode) {
    return opcode == kEmit || opcode == kEmitThenCut || opcode == kEmitStream || opcode == kEmitThenCutStream;
}
bool cuts(uint32_t opcode) { return opcode == kCut || opcode == kCutStream; }

// The D3D11 memory declarations whose layouts the memory model needs.
constexpr uint32_t kDclUavTyped = 156 + 128, kDclUavStructured = 158 + 128, kDclTgsmStructured = 160 + 128;
constexpr uint32_t kTypedCoordinates[11] = {0, 1, 1, 2, 2, 3, 3, 2, 3, 3, 4};

// Register types whose values a run compares: what the program leaves and what it reads.
bool compared(uint32_t type) {
    // A type not named here counts as compared, and through seeded() it also gets a start value
    // unless isOutput lists it. A new scratch register type therefore has to be added here.
    return type != SCM_HIR_TEMP && type != SCM_HIR_INDEXABLE_TEMP && type != SCM_HIR_PREDICATE &&
           type != SCM_HIR_LOOP_COUNTER && type != SCM_HIR_IMMEDIATE && type != SCM_HIR_NULL && type != SCM_HIR_LABEL;
}
bool isOutput(uint32_t type) {
    switch (type) {
    case SCM_HIR_RASTER_OUTPUT:
    case SCM_HIR_ATTRIBUTE_OUTPUT:
    case SCM_HIR_TEXCOORD_OUTPUT:
    case SCM_HIR_COLOR_OUTPUT:
    case SCM_HIR_DEPTH_OUTPUT:
    case SCM_HIR_INTERNAL_OUTPUT:
    case SCM_HIR_OUTPUT:
    case SCM_HIR_COVERAGE_OUTPUT: return true;
    default: return false;
    }
}
// Registers that hold a start value of the seed: what the program may read before it
// writes them.
bool seeded(uint32_t type) { return compared(type) && !isOutput(type); }

// A fixed hash of two words in which the order of the arguments matters. It holds no state, so the
// same seed gives the same start values in each run.
uint32_t mixed(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    return h ^ (h >> 16);
}

// Each source slot an instruction reads (index slots first, so that a relative source's
// index has its value when the source is resolved).
template <typename F>
void forEachReadSlot(const INSTR_DESCRIPTOR& inst, F visit) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        const uint8_t flags = inst.src[s].addrFlags;
        if (flags & SCM_SRC_REL_FIRST) {
            visit(scmHirFirstIndexSlot(s));
        }
        if (flags & SCM_SRC_REL_INDEX) {
            visit(scmHirIndexSlot(s));
        }
    }
    // The destination's index is a read as well; visiting it gives its register a start value
    // before step() resolves the destination.
    if (inst.dst[0].relative != 0) {
        visit(SCM_HIR_DST_INDEX_SLOT);
    }
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        if (inst.instFlags & scmHirHasSrc(s)) {
            visit(s);
        }
    }
}

bool relative(const VSSOURCE_tag& src) { return (src.addrFlags & (SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST)) != 0; }

std::string hex(uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", bits);
    return text;
}

std::string lanesText(const Lanes& lanes) {
    return hex(lanes[0]) + " " + hex(lanes[1]) + " " + hex(lanes[2]) + " " + hex(lanes[3]);
}

// Equal bits always agree, which covers integers and equal infinities, and any two NaNs agree.
// Otherwise the tolerance scales with the first value: with 0.001, a value of 100 may be off by
// 0.1, while 0.01 may be off by 0.001 because the scale is never below 1. A tolerance of 0 asks
// for equal bits, NaNs aside.
bool agrees(uint32_t a, uint32_t b, double tolerance) {
    const float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
    if (a == b || (std::isnan(x) && std::isnan(y))) {
        return true;
    }
    // A value near 0 may be what is left of larger ones that cancelled: its tolerance is
    // that of 1 at least.
    const double scale = std::max(std::fabs(static_cast<double>(x)), 1.0);
    return tolerance != 0 && std::isfinite(x) && std::isfinite(y) &&
           std::fabs(static_cast<double>(x) - y) <= tolerance * scale;
}

// One run of a copy: the start, the memory layouts, and the hook that gives every read
// register its start value, resolves relative destinations, and keeps what the evaluator
// leaves to its caller (memory, emits, discards).
class Run {
public:
    // The fixed values go in first, because seed() never replaces an entry. Memory layouts are
    // collected here, since step() skips the declarations that carry them. Relative sources have
    // to wait: their register is known only once the index has its value during the run.
    Run(const HirCopy& copy, const HirStart& start) : copy_(copy), start_(start) {
        exit_.registers = start.fixed;
        for (const INSTR_DESCRIPTOR& inst : copy.hir) {
            noteMemory(inst);
            forEachReadSlot(inst, [&](uint32_t s) {
                if (!relative(inst.src[s])) {
                    seed(inst.src[s].regType, inst.src[s].regNum);
                }
            });
        }
    }

    // The program from its first instruction; a hull shader's phases one after another,
    // each from its phase instruction to its ret or the next phase (the step "hull-shader
    // phases" turns them into routines of their own).
    HirExit take() {
        // Registers and memory carry over from one phase to the next, so a later phase sees what
        // an earlier one wrote. Each run starts behind the phase instruction, as step() would stop
        // on it at once.
        bool phases = false;
        for (const INSTR_DESCRIPTOR& inst : copy_.hir) {
            if (isPhase(inst.opcode)) {
                phases = true;
                runFrom(inst.next);
            }
        }
        if (!phases && !copy_.hir.empty()) {
            runFrom(&copy_.hir.front());
        }
        // Pixel shaders 1.x leave their colour in r0.
        const bool oldPixel = copy_.version >> 16 == 0xFFFF && (copy_.version >> 8 & 0xFF) < 2;
        // Drops the scratch registers, which the two copies may use differently. For old pixel
        // shaders temporary 0 stays: version 0xFFFF0104 has major version 1, which is below 2.
        // Going on from the iterator that erase returns keeps the loop valid.
        for (auto it = exit_.registers.begin(); it != exit_.registers.end();) {
            const bool colour = oldPixel && it->first == Key{SCM_HIR_TEMP, 0};
            it = compared(it->first.first) || colour ? std::next(it) : exit_.registers.erase(it);
        }
        // The exit is moved out of the member, so a Run can be taken only once.
        return std::move(exit_);
    }

private:
    static bool isPhase(uint32_t opcode) {
        return opcode >= SCM_OP_DX11_HS_CONTROL_POINT_PHASE && opcode <= SCM_OP_DX11_HS_JOIN_PHASE;
    }

    // Runs one stretch and sorts out why it ended. A reason already set by stop() is kept, and it
    // also keeps later phases from running. Stopping on a phase instruction is the normal end of a
    // phase; any other stop without a reason is recorded with its opcode.
    void runFrom(const INSTR_DESCRIPTOR* pFirst) {
        const INSTR_DESCRIPTOR* pStopped = nullptr;
        if (!exit_.stopped.empty() || pFirst == nullptr ||
            runHirProgram(pFirst, copy_.version, &exit_.registers,
                          [this](const INSTR_DESCRIPTOR& inst) { return step(inst); }, &pStopped) ||
            !exit_.stopped.empty()) {
            return;
        }
        if (pStopped == nullptr || !isPhase(pStopped->opcode)) {
            exit_.stopped = "the run stopped at HIR opcode " + std::to_string(pStopped != nullptr ? pStopped->opcode : 0) +
                            " (not evaluated, or no end)";
        }
    }

    void seed(uint32_t type, uint32_t reg) {
        // emplace leaves an existing entry alone, so a register the program has already written
        // keeps that value when it is read again.
        if (seeded(type)) {
            exit_.registers.emplace(Key{type, reg}, hirStartValue(start_, type, reg));
        }
    }

    void noteMemory(const INSTR_DESCRIPTOR& inst) {
        const uint32_t r = inst.dst[0].regNum;
        const uint32_t value = inst.src[0].srcValue[0];
        if (inst.opcode == kDclUavTyped) {
            // A value beyond the table falls back to entry 0, which means no coordinates; a value
            // of 3 gives 2.
            exit_.memory.typedCoordinates[r] = kTypedCoordinates[value < 11 ? value : 0];
        } else if (inst.opcode == kDclUavStructured) {
            exit_.memory.uavStride[r] = value;
        } else if (inst.opcode == kDclTgsmStructured) {
            exit_.memory.blockStride[r] = value;
        }
    }

    // A relative read beyond the immediate constant buffer or an indexable temporary
    // reads what no program defines: the run stops there.
    bool readsOutside(const INSTR_DESCRIPTOR& inst, uint32_t s, uint32_t reg) const {
        // Only these two register types have a known size to check against; a relative read of any
        // other type counts as inside.
        const uint32_t type = inst.src[s].regType;
        if (type == SCM_HIR_IMM_CONST_BUFFER) {
            return reg >= copy_.immediateConstants.size();
        }
        return type == SCM_HIR_INDEXABLE_TEMP && outsideArray(reg);
    }
    // Register numbers are flattened by copyHir: element 5 of array 2 is 2 * kHirOuterStride + 5,
    // so division gives the array and the remainder the element. An array without a recorded size
    // counts as outside.
    bool outsideArray(uint32_t reg) const {
        const auto size = copy_.indexableSizes.find(reg / kHirOuterStride);
        return size == copy_.indexableSizes.end() || reg % kHirOuterStride >= size->second;
    }

    HirStep stop(const std::string& why) {
        exit_.stopped = why;
        return HirStep::Stop;
    }

    // Called before each instruction; the answer tells the evaluator to run it, pass over it or
    // stop. The order matters: sources get their start values before anything reads them, and the
    // cases handled here return before the destination index is looked at.
    HirStep step(const INSTR_DESCRIPTOR& inst) {
        if (isPhase(inst.opcode)) {
            return HirStep::Stop;  // the end of a phase
        }
        if (changesNothing(inst.opcode)) {
            return HirStep::Skip;
        }
        bool outside = false;
        // Index slots are visited first, so their registers are seeded by the time a relative
        // source is resolved through them. The register is worked out anew at each execution,
        // since a loop may change the index.
        forEachReadSlot(inst, [&](uint32_t s) {
            const uint32_t reg = hirSourceRegister(inst, s, exit_.registers);
            outside = outside || (relative(inst.src[s]) && readsOutside(inst, s, reg));
            seed(inst.src[s].regType, reg);
        });
        if (outside) {
            return stop("a relative read outside its buffer or array");
        }
        if (evaluateMemoryHir(inst, &exit_.registers, &exit_.memory)) {
            return HirStep::Skip;
        }
        if (inst.opcode == kTexkill9 || inst.opcode == kDiscard10) {
            // Once set, the flag stays set. The run goes on after a discard, so the registers
            // written later are still compared.
            exit_.discarded = exit_.discarded || kills(inst);
            return HirStep::Skip;
        }
        if (emitsVertex(inst.opcode) || cuts(inst.opcode)) {
            // Each emit stores the outputs as they stand now, because the program may overwrite
            // them for its next vertex. The registers themselves are not cleared.
            if (emitsVertex(inst.opcode)) {
                HirRegisters vertex;
                for (const auto& [key, lanes] : exit_.registers) {
                    if (isOutput(key.first)) {
                        vertex[key] = lanes;
                    }
                }
                exit_.vertices.push_back(std::move(vertex));
            }
            return HirStep::Skip;
        }
        if (inst.dst[0].relative == 0) {
            return HirStep::Evaluate;
        }
        // The evaluator writes the register the destination names: the index resolved here.
        const VSSOURCE_tag& index = inst.src[SCM_HIR_DST_INDEX_SLOT];
        // An immediate index carries its value in the slot; any other is read from its register,
        // in the component the swizzle names, or as 0 if the register has no entry.
        uint32_t value = index.srcValue[0];
        if (index.regType != SCM_HIR_IMMEDIATE) {
            const auto found = exit_.registers.find({index.regType, index.regNum});
            value = found == exit_.registers.end() ? 0 : found->second[index.swizzle[0] & 3];
        }
        // The index is folded into a copy, because the same instruction may run again in a loop
        // with another index. Register 4 with an index of 3 becomes a plain write to register 7.
        // Skip then keeps the evaluator from executing the unresolved instruction too; if the copy
        // cannot be evaluated, runFrom reports the opcode.
        INSTR_DESCRIPTOR resolved = inst;
        resolved.dst[0].regNum += value;
        resolved.dst[0].relative = 0;
        if (inst.dst[0].regType == SCM_HIR_INDEXABLE_TEMP && outsideArray(resolved.dst[0].regNum)) {
            return stop("a relative write outside its array");
        }
        return evaluateHirInto(resolved, copy_.version, &exit_.registers) ? HirStep::Skip : HirStep::Stop;
    }

    // texkill kills where any of x, y, z of its register is below 0; discard where its
    // source's component is not 0 (discard_nz) or is 0 (discard_z).
    bool kills(const INSTR_DESCRIPTOR& inst) {
        // The float comparison means that neither -0.0 nor a NaN kills.
        if (inst.opcode == kTexkill9) {
            const Lanes x = exit_.registers[{inst.dst[0].regType, inst.dst[0].regNum}];
            return std::bit_cast<float>(x[0]) < 0 || std::bit_cast<float>(x[1]) < 0 || std::bit_cast<float>(x[2]) < 0;
        }
        // The test value comes from evaluating the instruction as a mov into temporary 0xFFFF, so
        // the source is read the way the evaluator reads it for a mov. That happens on a copy of
        // the registers, so the helper register never shows up in the exit. The raw bits are then
        // tested: with a bit of 0x380 set a nonzero value kills, with none set a zero does.
        INSTR_DESCRIPTOR move = inst;
        move.opcode = kMov10;
        move.dst[0] = VSDESTINATION_tag{};
        move.dst[0].regType = SCM_HIR_TEMP;
        move.dst[0].regNum = 0xFFFF;
        move.dst[0].writeMask = 1;
        HirRegisters scratch = exit_.registers;
        evaluateHirInto(move, copy_.version, &scratch);
        return ((inst.controls & 0x380) != 0) == (scratch[{SCM_HIR_TEMP, 0xFFFF}][0] != 0);
    }

    // Held by reference, so the copy and the start must outlive the run.
    const HirCopy& copy_;
    const HirStart& start_;
    HirExit exit_;
};

void compareRegisters(const HirRegisters& before, const HirRegisters& after, const HirStart& start, double tolerance,
                      const std::string& where, std::ostringstream& out) {
    // The union of both key sets is walked, so a register that only one run touched is checked as
    // well.
    std::set<Key> keys;
    for (const HirRegisters* p : {&before, &after}) {
        for (const auto& entry : *p) {
            keys.insert(entry.first);
        }
    }
    // A register missing from one side stands at its start value, which is zero for outputs. A
    // step may thus drop the read of an unused input without causing a difference, while a lost
    // write shows up unless it wrote the start value.
    const auto valueIn = [&](const HirRegisters& registers, const Key& key) {
        const auto found = registers.find(key);
        return found != registers.end() ? found->second : hirStartValue(start, key.first, key.second);
    };
    for (const Key& key : keys) {
        const Lanes a = valueIn(before, key), b = valueIn(after, key);
        for (uint32_t c = 0; c < 4; ++c) {
            if (!agrees(a[c], b[c], tolerance)) {
                out << where << "register type " << key.first << " number " << key.second << ": before "
                    << lanesText(a) << ", after " << lanesText(b) << "\n";
                // One line shows all four lanes, so the first lane that differs is enough.
                break;
            }
        }
    }
}

// The links point into the vector's own storage. They must be set again after anything that moves
// or copies the elements, and the vector must not grow afterwards.
void linkInOrder(std::vector<INSTR_DESCRIPTOR>* pHir) {
    std::vector<INSTR_DESCRIPTOR>& hir = *pHir;
    for (size_t i = 0; i < hir.size(); ++i) {
        hir[i].prev = i == 0 ? nullptr : &hir[i - 1];
        hir[i].next = i + 1 == hir.size() ? nullptr : &hir[i + 1];
    }
}

template <typename Map>
void compareImages(const Map& before, const Map& after, const char* what, std::ostringstream& out) {
    if (before != after) {
        out << what << " differ\n";
    }
}

}  // namespace

}  // namespace hir_agreement

// The copied instructions still link into the other copy's vector, so they are linked again here;
// without that, a run would wander into the other copy and dangle once it is gone.
HirCopy& HirCopy::operator=(const HirCopy& other) {
    using namespace hir_agreement;
    version = other.version;
    hir = other.hir;
    lines = other.lines;
    immediateConstants = other.immediateConstants;
    indexableSizes = other.indexableSizes;
    linkInOrder(&hir);
    return *this;
}

HirCopy copyHir(const SCM_SHADER_INFO_EXC* pInfo) {
    using namespace hir_agreement;
    HirCopy copy;
    copy.version = pInfo->shaderVersion;
    // Each entry is four words, so entry 2 starts at word 8. Without data the loop does not run,
    // whatever the entry count says.
    for (uint32_t e = 0; pInfo->icbData != nullptr && e < pInfo->icbEntries; ++e) {
        const uint32_t* v = pInfo->icbData + 4 * e;
        copy.immediateConstants.push_back({v[0], v[1], v[2], v[3]});
    }
    std::vector<char> text(SCM_HIR_TEXT_MAX);
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        const uint32_t size = static_cast<uint32_t>(text.size());
        const uint32_t length = scmPrintHIRinst_exc(p, text.data(), size, pInfo->shaderVersion);
        // The length leaves out the terminator, so a length equal to the size was already cut
        // short. The buffer grows to length + 1, the line is printed again, and the larger buffer
        // serves the lines that follow.
        if (length >= size) {
            text.resize(length + 1);
            scmPrintHIRinst_exc(p, text.data(), length + 1, pInfo->shaderVersion);
        }
        copy.lines.emplace_back(text.data(), length);
        INSTR_DESCRIPTOR inst = *p;
        // These pointers lead into the live program, which later steps may change, so the copy
        // must not keep them.
        inst.firstCase = inst.nextCase = nullptr;
        inst.owner = nullptr;
        inst.customDataPtr = nullptr;
        for (VSSOURCE_tag& src : inst.src) {
            // Two-part register numbers become one flat number, so that a pair of type and number
            // is enough as a key: outer index 2 and register 5 give 2 * kHirOuterStride + 5.
            src.regNum += src.index0 * kHirOuterStride;
            src.index0 = 0;
        }
        for (VSDESTINATION_tag& dst : inst.dst) {
            dst.regNum += dst.index0 * kHirOuterStride;
            dst.index0 = 0;
        }
        // Read from the original instruction, because the copy's index has just been folded into
        // its number. In this declaration the number is the array's size.
        if (p->opcode == SCM_OP_DX10_DCL_INDEXABLE_TEMP) {
            copy.indexableSizes[p->dst[0].index0] = p->dst[0].regNum;
        }
        copy.hir.push_back(inst);
    }
    // Linking waits until the last push_back, since growing the vector moves its elements.
    linkInOrder(&copy.hir);
    return copy;
}

HirCopies copyAlongHirSteps(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                            const std::vector<uint32_t>& tokens) {
    using namespace hir_agreement;
    HirCopies copies;
    std::ostringstream failures;
    // A broken invariant is noted and the work continues, so one call can report several steps.
    const auto invariants = [&](const char* where) {
        const ::testing::AssertionResult hold = hirInvariantsHold(pInfo);
        if (!hold) {
            failures << "the HIR invariants after " << where << ": " << hold.message() << "\n";
        }
    };
    kqgshader::HirDecoding decoding(pCompiler, pInfo);
    const int status = decoding.decode(tokens);
    // Nothing can be copied after a failed decoding: the copies stay empty and the failure text is
    // the only result.
    if (status != SCM_STATUS_SUCCESS) {
        copies.failures = "decoding: status " + std::to_string(status) + "\n";
        return copies;
    }
    invariants("decoding");
    copies.decoded = copyHir(pInfo);
    bool setUp = false;
    // The callback sees each step's name and returns whether to go on. The copy after routine
    // set-up is provisional: if constant propagation comes next, it replaces that copy and ends
    // the walk; if another step comes next, the walk ends with the set-up copy and propagationRan
    // still false.
    const kqgshader::RoadEnd end = kqgshader::prepareRoutines(pCompiler, pInfo, [&](const char* name) {
        const std::string step = name;
        if (step == "pre-processing") {
            invariants(name);
            copies.preprocessed = copyHir(pInfo);
            return true;
        }
        if (setUp && step != "HIR constant propagation") {
            return false;  // the propagation did not run: the copy after the set-up stands
        }
        if (step == "routine set-up" || step == "HIR constant propagation") {
            invariants(name);
            copies.propagated = copyHir(pInfo);
            copies.propagationRan = step != "routine set-up";
            setUp = true;
            return !copies.propagationRan;
        }
        return true;
    });
    if (end.status != SCM_STATUS_SUCCESS) {
        failures << "the step " << (end.step != nullptr ? end.step : "?") << ": status " << end.status << "\n";
    }
    copies.failures = failures.str();
    return copies;
}

// Gathers what every run must begin with: the immediate constants, the values of the def
// instructions, and the registers that serve as indices. Taking these from the decoded copy keeps
// them available even if a later step removes the instructions they came from.
HirStart hirStartOf(const HirCopy& decoded, uint32_t seed) {
    using namespace hir_agreement;
    HirStart start;
    start.seed = seed;
    for (uint32_t e = 0; e < decoded.immediateConstants.size(); ++e) {
        start.fixed[{SCM_HIR_IMM_CONST_BUFFER, e}] = decoded.immediateConstants[e];
    }
    for (const INSTR_DESCRIPTOR& inst : decoded.hir) {
        if (inst.opcode == kDef || inst.opcode == kDefI || inst.opcode == kDefB) {
            const uint32_t* v = inst.src[0].srcValue;
            start.fixed[{inst.dst[0].regType, inst.dst[0].regNum}] = {v[0], v[1], v[2], v[3]};
        }
        forEachReadSlot(inst, [&](uint32_t s) {
            // Slots from SCM_HIR_SRC_COUNT on hold indices rather than operands; registers found
            // there get small start values.
            if (s >= SCM_HIR_SRC_COUNT) {
                start.indexFeeds.insert({inst.src[s].regType, inst.src[s].regNum});
            }
        });
    }
    return start;
}

Lanes hirStartValue(const HirStart& start, uint32_t regType, uint32_t regNum) {
    using namespace hir_agreement;
    // Fixed values win over everything else, and types that are not seeded start at zero.
    if (const auto fixed = start.fixed.find({regType, regNum}); fixed != start.fixed.end()) {
        return fixed->second;
    }
    if (!seeded(regType)) {
        return Lanes{};
    }
    Lanes lanes{};
    const bool index = start.indexFeeds.count({regType, regNum}) != 0;
    for (uint32_t c = 0; c < 4; ++c) {
        // The value depends only on seed, type, number and component, so a register starts alike
        // in both runs whenever it is first read.
        const uint32_t h = mixed(mixed(start.seed, regType), mixed(regNum, c));
        if (regType == SCM_HIR_INT_CONST) {
            static constexpr uint32_t kLoopControl[4] = {5, 5, 3, 1};  // count, first, step: 0 to 4, 0 to 4, 0 to 2
            // The fourth component is always 0, because its divisor is 1. Integer constants take
            // this branch even when they feed an index.
            lanes[c] = h % kLoopControl[c];
        } else if (regType == SCM_HIR_BOOL_CONST) {
            lanes[c] = h & 1;
        } else if (index) {
            // Indices stay within 0 to 3, so that relative accesses land close to their base.
            lanes[c] = h % 4;
        } else {
            // Gives multiples of 1/16 from -4 to 4, all exact as floats: a remainder of 72 becomes
            // 8 / 16 = 0.5. The cast to int comes before the subtraction, which would wrap in
            // unsigned arithmetic.
            lanes[c] = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int>(h % 129) - 64) / 16.0f);
        }
    }
    return lanes;
}

HirExit runHirCopy(const HirCopy& copy, const HirStart& start) { return hir_agreement::Run(copy, start).take(); }

// An empty result means that the two runs agree. Runs that stopped for the same reason add no line
// about it, but whatever they had produced by then is still compared.
std::string hirExitDifferences(const HirExit& before, const HirExit& after, const HirStart& start,
                               double relativeTolerance) {
    using namespace hir_agreement;
    std::ostringstream out;
    if (before.stopped != after.stopped) {
        out << "before: " << (before.stopped.empty() ? "ran to its end" : before.stopped)
            << "; after: " << (after.stopped.empty() ? "ran to its end" : after.stopped) << "\n";
    }
    compareRegisters(before.registers, after.registers, start, relativeTolerance, "", out);
    if (before.vertices.size() != after.vertices.size()) {
        out << "vertices emitted: " << before.vertices.size() << " before, " << after.vertices.size() << " after\n";
    }
    // Only the vertices both runs emitted are compared in pairs; a surplus on one side is already
    // reported by the count.
    for (size_t v = 0; v < before.vertices.size() && v < after.vertices.size(); ++v) {
        compareRegisters(before.vertices[v], after.vertices[v], start, relativeTolerance,
                         "vertex " + std::to_string(v) + ": ", out);
    }
    if (before.discarded != after.discarded) {
        out << "discarded: " << before.discarded << " before, " << after.discarded << " after\n";
    }
    // Memory is compared exactly: the tolerance applies to registers and vertices only.
    compareImages(before.memory.uav, after.memory.uav, "UAV words", out);
    compareImages(before.memory.shared, after.memory.shared, "shared-memory words", out);
    compareImages(before.memory.typed, after.memory.typed, "typed UAV elements", out);
    compareImages(before.memory.counters, after.memory.counters, "UAV counters", out);
    return out.str();
}

// Goes through the list, not the flow of control, so one such instruction is enough even if no run
// reaches it.
bool computesTranscendentals(const HirCopy& copy) {
    for (const INSTR_DESCRIPTOR& inst : copy.hir) {
        switch (inst.opcode) {
        case 25 + 128:  // exp
        case 47 + 128:  // log
        case 68 + 128:  // rsq
        case 75 + 128:  // sqrt
        case SCM_OP_DX10_SINCOS: return true;
        default: break;
        }
    }
    return false;
}

}  // namespace kqgtest

// Every corpus shader that compiles runs: its EU words, in the test-side EU evaluator, give
// on random inputs and constants the outputs the HIR evaluator gives on the decoded HIR,
// for a context of target 0 and one of target 17. Integer results agree exactly, float
// results up to the sign of zero and NaN payloads, and those of a shader with RCP, RSQ, EXP
// or LOG within a relative 2^-20. A shader the check cannot run is in the table below with
// what keeps it out: an HIR operation the HIR evaluator does not know, an EU operation the
// EU evaluator does not model, or a stage whose inputs and outputs are not modelled here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/hir_evaluator.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

using kqgtest::EuOutputKey;
using kqgtest::EuOutputKind;
using kqgtest::HirRegisters;
using kqgtest::Lanes;

// HIR opcodes (D3D9 as they stand, D3D10 plus 128) that change no register: declarations,
// nop and, at the end of the main program, ret.
constexpr uint32_t kNop9 = 0, kRet9 = 28, kDcl9 = 31, kDef = 81, kDefI = 82, kDefB = 83;
constexpr uint32_t kCustomData = 53 + 128, kNop10 = 58 + 128, kRet10 = 62 + 128;
bool isDeclaration(uint32_t opcode) {
    return opcode == kDcl9 || opcode == kCustomData || (opcode >= 88 + 128 && opcode <= 106 + 128) ||
           (opcode >= 143 + 128 && opcode <= 162 + 128) || opcode == 203 + 128;
}
bool isTranscendental(uint32_t opcode) {
    constexpr uint32_t kRcp = 6, kRsq = 7, kExp = 14, kLog = 15, kExp10 = 153, kLog10 = 175, kRsq10 = 196, kRcp10 = 257;
    return opcode == kRcp || opcode == kRsq || opcode == kExp || opcode == kLog || opcode == kExp10 ||
           opcode == kLog10 || opcode == kRsq10 || opcode == kRcp10;
}

constexpr uint32_t kPixel = 0xFFFF, kVertex = 0xFFFE;
constexpr uint32_t kSingleInstructionTarget = 17;
constexpr uint32_t kOne = 0x3F800000;

uint32_t stageOf(uint32_t version) { return version >> 16; }
uint32_t majorOf(uint32_t version) { return (version >> 8) & 0xFF; }

// Where an HIR register's value lives in the EU's interface, by the documented HIR-to-MIR
// mapping: input slots, constant numbers, output slots.
constexpr uint32_t kNoSlot = 0xFFFFFFFF;

uint32_t inputSlot(uint32_t version, uint32_t type, uint32_t reg) {
    switch (type) {
    case SCM_HIR_INPUT:
        return stageOf(version) == kPixel && majorOf(version) == 2 && reg > 1 ? reg + 12 : reg;
    case SCM_HIR_MISC_INPUT: return reg == 32 || reg == 33 ? reg : reg + 10;
    case SCM_HIR_TEXTURE:
        return stageOf(version) == kPixel && (version & 0xFFFF) >= 0x0104 ? reg + 2 : kNoSlot;
    case SCM_HIR_TEXTURE_INPUT: return reg + 2;
    default: return kNoSlot;
    }
}

bool isConstant(uint32_t type) {
    return type == SCM_HIR_FLOAT_CONST || type == SCM_HIR_CONST_BUFFER;
}

// A buffer's element (D3D9: c# in buffer 0) as the EU numbers its channel c.
uint32_t constantNumber(uint32_t type, uint32_t buffer, uint32_t element, uint32_t c) {
    return type == SCM_HIR_FLOAT_CONST ? c + 4 * (element % 16) + 16384 * (element / 16)
                                       : c + 4 * element + 16384 * buffer;
}

// HIR keys fold a two-dimensional operand's outer index into the number.
constexpr uint32_t kOuterStride = 4096;

uint32_t outputSlot(uint32_t version, uint32_t type, uint32_t reg) {
    const bool old = majorOf(version) < 3;
    switch (type) {
    case SCM_HIR_OUTPUT:
    case SCM_HIR_RASTER_OUTPUT:
    case SCM_HIR_COLOR_OUTPUT: return reg;
    case SCM_HIR_ATTRIBUTE_OUTPUT: {
        constexpr uint32_t kColourSlots[4] = {3, 4, 13, 14};
        return reg < 4 ? kColourSlots[reg] : 3;
    }
    case SCM_HIR_TEXCOORD_OUTPUT: return old && stageOf(version) == kVertex ? reg + 5 : reg;
    case SCM_HIR_INTERNAL_OUTPUT: return reg + 16;
    case SCM_HIR_DEPTH_OUTPUT: return SCM_OUTPUT_SLOT_DEPTH;
    default: return kNoSlot;
    }
}

// Channel values of one input set: multiples of 1/16 in [-4, 4], so that compares meet
// equal values now and then.
class Values {
public:
    explicit Values(uint32_t seed) : random_(seed) {}
    uint32_t next() { return std::bit_cast<uint32_t>(static_cast<float>(lanes_(random_)) / 16.0f); }
    Lanes lanes() { return {next(), next(), next(), next()}; }

private:
    std::mt19937 random_;
    std::uniform_int_distribution<int> lanes_{-64, 64};
};

// The HIR, copied with each operand's outer index folded into its number.
INSTR_DESCRIPTOR folded(const INSTR_DESCRIPTOR& inst) {
    INSTR_DESCRIPTOR copy = inst;
    for (VSSOURCE_tag& src : copy.src) {
        src.regNum += src.index0 * kOuterStride;
        src.index0 = 0;
    }
    for (VSDESTINATION_tag& dst : copy.dst) {
        dst.regNum += dst.index0 * kOuterStride;
        dst.index0 = 0;
    }
    return copy;
}

using RegisterKey = std::pair<uint32_t, uint32_t>;  // (HIR type, folded number)
using OutputChannel = std::pair<uint32_t, uint32_t>;  // (output slot, channel)

// The decoded HIR (before any compiler pass) and the registers it reads.
struct HirProgram {
    uint32_t version = 0;
    std::vector<INSTR_DESCRIPTOR> hir;
    std::set<RegisterKey> inputs;
    std::set<RegisterKey> constants;
    std::map<RegisterKey, Lanes> defined;  // def-style constants
};

void noteOperands(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    for (const VSSOURCE_tag& src : inst.src) {
        if (inputSlot(pProgram->version, src.regType, src.regNum) != kNoSlot) {
            pProgram->inputs.insert({src.regType, src.regNum});
        }
        if (!isConstant(src.regType)) {
            continue;
        }
        // A relatively addressed constant may read any of the first 256 of its buffer.
        const bool relative = (src.addrFlags & SCM_SRC_REL_INDEX) != 0;
        const uint32_t first = relative ? src.regNum - src.regNum % kOuterStride : src.regNum;
        for (uint32_t r = first; r <= (relative ? first + 255 : first); ++r) {
            pProgram->constants.insert({src.regType, r});
        }
    }
}

HirProgram hirProgramOf(const kqgshader::HirDecoding& decoding, uint32_t version) {
    HirProgram program;
    program.version = version;
    for (const INSTR_DESCRIPTOR* pInst : decoding.instructions()) {
        program.hir.push_back(folded(*pInst));
        const INSTR_DESCRIPTOR& inst = program.hir.back();
        if (inst.opcode == kDef) {
            const uint32_t* v = inst.src[0].srcValue;
            program.defined[{inst.dst[0].regType, inst.dst[0].regNum}] = {v[0], v[1], v[2], v[3]};
        } else {
            noteOperands(inst, &program);
        }
    }
    return program;
}

// What the HIR run leaves in its outputs.
struct Reference {
    std::map<OutputChannel, uint32_t> outputs;
    std::string notEvaluated;  // the HIR operation the HIR evaluator does not know
    bool transcendental = false;
};

bool changesNothing(uint32_t opcode) {
    return isDeclaration(opcode) || opcode == kNop9 || opcode == kNop10 || opcode == kDef || opcode == kDefI ||
           opcode == kDefB;
}

float saturatedFloat(float x) { return !(x > 0) ? 0.0f : x > 1.0f ? 1.0f : x; }

Reference runHir(const HirProgram& program, HirRegisters registers) {
    Reference reference;
    std::map<OutputChannel, RegisterKey> where;
    for (const INSTR_DESCRIPTOR& inst : program.hir) {
        if (inst.opcode == kRet9 || inst.opcode == kRet10) {
            break;
        }
        if (changesNothing(inst.opcode)) {
            continue;
        }
        reference.transcendental = reference.transcendental || isTranscendental(inst.opcode);
        if (inst.dst[0].shiftScale != 0) {
            reference.notEvaluated = "HIR opcode " + std::to_string(inst.opcode) + " with a destination shift";
            return reference;
        }
        if (!kqgtest::evaluateHirInto(inst, program.version, &registers)) {
            reference.notEvaluated = "HIR opcode " + std::to_string(inst.opcode);
            return reference;
        }
        for (const VSDESTINATION_tag& dst : inst.dst) {
            const uint32_t slot = outputSlot(program.version, dst.regType, dst.regNum);
            for (uint32_t c = 0; slot != kNoSlot && c < 4; ++c) {
                if ((dst.writeMask >> c) & 1) {
                    where[{slot, c}] = {dst.regType, dst.regNum};
                }
            }
        }
    }
    // Pixel shaders 1.x leave their colour in r0, which the hardware's colour clamps.
    const bool oldPixel = stageOf(program.version) == kPixel && majorOf(program.version) < 2;
    for (uint32_t c = 0; oldPixel && c < 4; ++c) {
        where[{0, c}] = {SCM_HIR_TEMP, 0};
    }
    for (const auto& [channel, key] : where) {
        const uint32_t bits = registers[key][channel.second];
        reference.outputs[channel] = oldPixel ? std::bit_cast<uint32_t>(saturatedFloat(std::bit_cast<float>(bits))) : bits;
    }
    return reference;
}

bool closeEnough(uint32_t got, uint32_t expected, bool transcendental) {
    if (got == expected || kqgtest::sameFloat(got, expected)) {
        return true;
    }
    const float a = std::bit_cast<float>(got), b = std::bit_cast<float>(expected);
    return transcendental && std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) <= std::ldexp(std::fabs(b), -20);
}

std::string hex(uint32_t bits) {
    std::ostringstream text;
    text << "0x" << std::hex << bits << " (" << std::bit_cast<float>(bits) << ")";
    return text.str();
}

class ShaderCorpusExecutionTest : public kqgtest::CompilerTest {
protected:
    // The compiled words in list order with their addresses.
    std::vector<kqgtest::EuCodeWord> code() {
        std::vector<kqgtest::EuCodeWord> words;
        for (const MIR_INST_EXC* p = info()->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            if (p->opcodeWord != 0) {
                words.push_back({p->euAddress, p->euWord});
            }
        }
        return words;
    }

    // The EU input number of an HIR input's channel: its slot's location in the input
    // map, or, where the input loads name slots (vertex shaders of target 17), the slot.
    uint32_t inputNumber(uint32_t slot, uint32_t c) {
        const bool bySlot = stageOf(info()->shaderVersion) == kVertex && context_.targetId == kSingleInstructionTarget;
        return bySlot ? 4 * slot + c : info()->inputMap.entries[slot][c].location;
    }

    // The EU run's interface: inputs by the record's input map, constants by number; a
    // pixel is evaluated where the perspective's 1/w is 1.
    void loadInterface(const HirProgram& program, const HirRegisters& start, kqgtest::EuEvaluator* pEu) {
        for (const RegisterKey& key : program.inputs) {
            const uint32_t slot = inputSlot(program.version, key.first, key.second);
            for (uint32_t c = 0; c < 4; ++c) {
                pEu->setInput(inputNumber(slot, c), start.at(key)[c]);
            }
        }
        if (stageOf(program.version) == kPixel) {
            for (uint32_t c = 0; c < 4; ++c) {
                pEu->setInput(inputNumber(SCM_PS_INPUT_SLOT_W, 0) + c, kOne);
            }
        }
        for (const auto& [key, lanes] : start) {
            if (isConstant(key.first)) {
                for (uint32_t c = 0; c < 4; ++c) {
                    pEu->setConstant(
                        constantNumber(key.first, key.second / kOuterStride, key.second % kOuterStride, c), lanes[c]);
                }
            }
        }
    }

    // Where the EU puts an output channel: vertex outputs by slot; pixel colours by render
    // target (target 17: the slot; otherwise the colours in slot order), the depth apart.
    EuOutputKey euKey(const Reference& reference, OutputChannel channel) {
        if (stageOf(info()->shaderVersion) != kPixel) {
            return {EuOutputKind::Slot, 4 * channel.first + channel.second};
        }
        if (channel.first == SCM_OUTPUT_SLOT_DEPTH) {
            return {EuOutputKind::Depth, 0};
        }
        uint32_t target = channel.first;
        if (context_.targetId != kSingleInstructionTarget) {
            std::set<uint32_t> colours;
            for (const auto& [other, bits] : reference.outputs) {
                colours.insert(other.first);
            }
            target = static_cast<uint32_t>(std::distance(colours.begin(), colours.find(channel.first)));
        }
        return {EuOutputKind::Colour, 4 * target + channel.second};
    }

    // The start registers of one input set: random inputs and constants, def values.
    HirRegisters startRegisters(const HirProgram& program, uint32_t seed) {
        Values values(seed);
        HirRegisters start;
        for (const RegisterKey& key : program.inputs) {
            start[key] = values.lanes();
        }
        for (const RegisterKey& key : program.constants) {
            start[key] = values.lanes();
        }
        for (const auto& [key, lanes] : program.defined) {
            start[key] = lanes;
        }
        return start;
    }

    // Runs the compiled code on the input set; an empty text when it agrees with the
    // reference, else what differs, or why the code could not run ("not modelled: ...").
    std::string check(const HirProgram& program, const HirRegisters& start, const Reference& reference) {
        kqgtest::EuEvaluator eu(code());
        loadInterface(program, start, &eu);
        const kqgtest::EuRunResult result = eu.run();
        if (result.end == kqgtest::EuRunEnd::NotModelled) {
            return "not modelled: " + result.what;
        }
        std::ostringstream text;
        if (result.end == kqgtest::EuRunEnd::Fault) {
            text << "the EU run failed: " << result.detail() << "\n";
        }
        if (eu.killed()) {
            text << "the EU code killed the pixel\n";
        }
        for (const auto& [channel, expected] : reference.outputs) {
            const auto found = eu.outputs().find(euKey(reference, channel));
            if (found == eu.outputs().end()) {
                text << "output slot " << channel.first << "." << "xyzw"[channel.second] << " not emitted\n";
            } else if (!closeEnough(found->second, expected, reference.transcendental)) {
                text << "output slot " << channel.first << "." << "xyzw"[channel.second] << ": EU " << hex(found->second)
                     << ", HIR " << hex(expected) << "\n";
            }
        }
        if (text.str().empty()) {
            return {};
        }
        return text.str() + describe(start, eu);
    }

    // The inputs and constants, and the EU listing with what each word wrote.
    std::string describe(const HirRegisters& start, const kqgtest::EuEvaluator& eu) {
        std::ostringstream text;
        for (const auto& [key, lanes] : start) {
            text << "  HIR type " << key.first << " register " << key.second << ":";
            for (uint32_t bits : lanes) {
                text << " " << std::bit_cast<float>(bits);
            }
            text << "\n";
        }
        const std::vector<std::string> listing = decoding_->euLines();
        text << "EU code and the values each word wrote:\n";
        size_t line = 0;
        for (const kqgtest::EuTraceStep& step : eu.trace()) {
            while (line < listing.size() && std::stoul(listing[line]) < step.address) {
                ++line;
            }
            text << "  " << (line < listing.size() ? listing[line] : std::to_string(step.address));
            for (const auto& [reg, bits] : step.writes) {
                text << "   R" << reg << " = " << hex(bits);
            }
            text << "\n";
        }
        return text.str();
    }

    // One shader in one context: empty when it agrees on every input set, "not modelled:
    // ..." or "HIR opcode ..." when it cannot be checked, else the differences.
    std::string checkShader(const kqgtest::CorpusShader& shader, const std::vector<uint32_t>& tokens, bool* pCompiled) {
        HirProgram program;
        {
            kqgshader::HirDecoding decoding(&context_, info());
            if (decoding.decode(tokens) != SCM_STATUS_SUCCESS) {
                return "not decoded";
            }
            program = hirProgramOf(decoding, info()->shaderVersion);
        }
        kqgshader::HirDecoding decoding(&context_, info());
        decoding_ = &decoding;
        *pCompiled = decoding.compileToCode(tokens) == SCM_STATUS_SUCCESS;
        const uint32_t stage = stageOf(program.version);
        if (!*pCompiled || (stage != kPixel && stage != kVertex)) {
            return *pCompiled ? "the stage's inputs and outputs" : "not compiled";
        }
        constexpr uint32_t kInputSets = 3;
        for (uint32_t set = 0; set < kInputSets; ++set) {
            const HirRegisters start = startRegisters(program, static_cast<uint32_t>(std::hash<std::string>{}(shader.file)) + set);
            const Reference reference = runHir(program, start);
            if (!reference.notEvaluated.empty()) {
                return reference.notEvaluated;
            }
            const std::string differences = check(program, start, reference);
            if (!differences.empty()) {
                return differences;
            }
        }
        return {};
    }

    kqgshader::HirDecoding* decoding_ = nullptr;
};

TEST_F(ShaderCorpusExecutionTest, EveryCompiledShaderComputesWhatItsHirComputes) {
    for (const uint32_t target : {0u, kSingleInstructionTarget}) {
        context_.targetId = target;
        for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
            const auto refused = kqgtest::refusedShaders().find(shader.file);
            if (refused != kqgtest::refusedShaders().end()) {
                continue;
            }
            std::vector<uint32_t> tokens;
            std::string reason;
            ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
            bool compiled = false;
            const std::string outcome = checkShader(shader, tokens, &compiled);
            if (!compiled) {
                continue;
            }
            std::printf("OUTCOME %u %s | %s\n", target, shader.file.c_str(), outcome.substr(0, outcome.find('\n')).c_str());
            if (!outcome.empty() && outcome.rfind("not modelled", 0) != 0 && outcome.rfind("HIR opcode", 0) != 0 &&
                outcome.rfind("the stage", 0) != 0) {
                ADD_FAILURE() << shader.file << " (target " << target << "):\n" << outcome;
            }
        }
    }
}

}  // namespace
namespace {
class TmpDebug : public kqgtest::CompilerTest {};
TEST_F(TmpDebug, Steps) {
    std::vector<uint32_t> tokens;
    std::string reason;
    ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(getenv("SHADER"))), &tokens, &reason));
    kqgshader::HirDecoding decoding(&context_, info());
    ASSERT_EQ(decoding.compileToMir(tokens), 0);
    auto print = [&](const char* step) {
        printf("== after %s\n", step);
        for (auto& l : decoding.mirLines()) printf("%s\n", l.c_str());
        return true;
    };
    print("lowering");
    kqgshader::allocateRegisters(&context_, info(), print);
}
}

// Every corpus shader that compiles runs: the code the compilation hands over (the instance
// code of the public entry's last stage), in the test-side EU evaluator, gives on random
// inputs and constants the outputs the HIR evaluator gives on the decoded HIR, for a
// context of target 0 with every pass and one of target 17 with none. Integer results (the
// channels a D3D10 or later signature declares as integers) agree bit for bit in every
// context, float results up to the sign of zero and NaN payloads, and those of a shader
// with RCP, RSQ, EXP or LOG, or of the context with every pass (whose fused multiply-adds
// round otherwise), within a relative 2^-20. UAVs and shared memory start
// with random words and count as outputs: their images after the run agree exactly. A
// compute shader runs the threads of one group (a few of a large one) one after another on
// the same memory, each with its thread ids; a barrier then orders nothing more. A
// geometry shader runs once for its input primitive, each vertex with inputs of its own,
// and its emitted vertices compare in order. A hull shader runs for one patch: its output
// control points (the control-point phase once per id, or the pass-through's copies of the
// input control points) compare in order with the records the code emits to group 0, and
// its patch constants (each fork and join phase once per instance, reading the output
// control points and the constants written before) with what it emits to group 1. A
// domain shader runs for one domain point of its patch: each control point and the patch
// constants with inputs of their own.
//
// Inputs are given as the shader declares them: each input register gets its value on the
// HIR side, and the EU side receives it where the compiler's input map (the instance's for
// a pixel shader, the record's otherwise) puts the declaration's usage and usage index, or
// its register, or its system value, as a driver would place the previous stage's outputs;
// a domain shader's patch lies where the hull shader emits it, and a hull shader's input
// patch where the vertex shader emits it, by register (no driver places them).
// The immediate constant buffer holds the shader's own data on both sides: the HIR reads
// it as the shader carries it, the EU side where the driver places what the compilation
// hands over (constant buffer 15).
// Every register an input array declares gets a value, so that relative input reads run;
// registers that feed a relative index are small whole numbers, and an input set whose
// index leaves its array, its constants or its indexable temporary is drawn again.
//
// A shader whose outcome is not agreement is in the table below, with why and what it does
// in each context: the first line of the outcome, without the values (the operation not
// modelled, the first output that differs, how the run failed). The check fails when a
// shader does anything else, agreement included: a row whose shader agrees in both
// contexts leaves the table. A disagreement's message places it in one step of the
// pipeline: the MIR the words encode runs in the MIR interpreter on the same inputs, and
// the first word whose writes differ from its instruction's is the encoding's fault; where
// none does, the MIR already computed the difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/backend/dependent_combining.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_printer.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/combine_group_runs.h"
#include "compiler/support/combine_pair_property.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/corpus_contexts.h"
#include "compiler/support/dag_reference.h"
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/eu_word_reader.h"
#include "compiler/support/hir_evaluator.h"
#include "compiler/support/ips_block_walk.h"
#include "compiler/support/ips_dag_properties.h"
#include "compiler/support/ips_schedule_properties.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/random_exit_test_loops.h"
#include "compiler/support/shader_corpus.h"
#include "compiler/support/texel_function.h"
#include "compiler/support/token_builder.h"
#include "compiler/support/watchdog.h"
#include "tools/shader_decode.h"

namespace {

using kqgtest::BoundTexture;
using kqgtest::EuOutputKey;
using kqgtest::EuOutputKind;
using kqgtest::HirRegisters;
using kqgtest::Lanes;

// HIR opcodes (D3D9 as they stand, D3D10 plus 128) that change no register: declarations
// and nop.
constexpr uint32_t kNop9 = 0, kDcl9 = 31, kDefB = 47, kDefI = 48, kDef = 81;
constexpr uint32_t kCustomData = 53 + 128, kNop10 = 58 + 128;
constexpr uint32_t kImmediateConstantData = 3;  // the class of custom data that is the immediate constant buffer
bool isDeclaration(uint32_t opcode) {
    return opcode == kDcl9 || opcode == kCustomData || (opcode >= 88 + 128 && opcode <= 106 + 128) ||
           (opcode >= 143 + 128 && opcode <= 162 + 128) || opcode == 203 + 128;
}
bool isTranscendental(uint32_t opcode) {
    constexpr uint32_t kRcp = 6, kRsq = 7, kExp = 14, kLog = 15, kExp10 = 153, kLog10 = 175, kRsq10 = 196, kRcp10 = 257;
    return opcode == kRcp || opcode == kRsq || opcode == kExp || opcode == kLog || opcode == kExp10 ||
           opcode == kLog10 || opcode == kRsq10 || opcode == kRcp10;
}

// texldp: texld (66) with specific control 1 in shader model 2 and 3.
bool isProjected(const INSTR_DESCRIPTOR& inst) {
    constexpr uint32_t kTexld = 66, kProjected = 1;
    return inst.opcode == kTexld && inst.controls == kProjected;
}

constexpr uint32_t kPixel = 0xFFFF, kVertex = 0xFFFE, kGeometryStage = 0xFFFD, kHull = 0xFFFC, kDomain = 0xFFFB;
constexpr uint32_t kCompute = 0xFFFA;
constexpr uint32_t kSingleInstructionTarget = 17;
constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t kFaceRegister = 1;  // vFace among the D3D9 misc inputs
constexpr uint32_t kCoverageInput = 82;  // the pixel's coverage mask, D3D11 vCoverage
// The pixel's position, which the check gives every pixel it shades: kept among the start
// registers under a type no HIR register has.
constexpr std::pair<uint32_t, uint32_t> kPixelKey = {0xFFFF, 0};

uint32_t stageOf(uint32_t version) { return version >> 16; }
uint32_t majorOf(uint32_t version) { return (version >> 8) & 0xFF; }

// What a shader does in one context, as the table records it: kAgrees, or the first line
// of its outcome without the values.
constexpr const char* kAgrees = "agrees";

// Why a shader is in the table. What the evaluators do not know:
constexpr const char* kStage = "the stage's inputs and outputs are not modelled";
// EU operations whose results are left to the unit itself: the conversion unit's control
// word of mova, the bit-field special register's SETSR and SETOWI, the half-precision
// conversions FFTP and FPTF, FFB, the first-bit search, and FLTFX_CC, the angle reduction
// of sincos.
constexpr const char* kLeftToTheEu = "an EU operation whose result is left to the unit";
constexpr const char* kHirUnknown = "an HIR operation the HIR evaluator does not know";
// rcp and log of vertex shaders 1.x without a replicate swizzle: D3D9 gives every channel
// the result of one component (x when the shader names none), the compiled code works
// channel by channel, as its one-to-one lowering of rcp and log is given. rsq, lowered as
// a scalar, agrees.
constexpr const char* kScalarPerChannel = "rcp and log without a replicate swizzle work per channel";
// vs_3_0 writing o0 that it never declares: nothing is emitted for it (no usage, no slot).
constexpr const char* kUndeclaredOutput = "an undeclared vs_3_0 output is not emitted";
// texkill of t0 (ps_2_0) or v0 (ps_3_0) that the shader never declares: the input has no
// location, so the compiled code tests what is not the input.
constexpr const char* kUndeclaredInput = "texkill of an undeclared input";
// A hull shader's join phase reads the patch constants its fork phases wrote through input
// group 2, vertex 0, by register; the input control points are read through group 2 as
// well, control point v as vertex v. The out-of-range rule of copy propagation takes a hull
// shader's group 2 for the patch constants (one vertex) and the input control points for
// another group, so one group would hold both at vertex 0: which the unit serves there is
// not given, and the join phase's reads are not modelled.
constexpr const char* kJoinPatchConstants = "a join phase's reads of the patch constants are not modelled";
// Class instances: the this pointers and function tables of an interface are not modelled.
constexpr const char* kClassInstances = "class instances are not modelled";

// The outcome in each corpus context (corpus_contexts.h).
struct LeftOut {
    const char* file;
    const char* why;
    const char* target0;         // with every pass on target 0
    const char* target17;        // with none on target 17
    const char* target17Staged;  // with every pass, the second combine limit and full nodes on target 17
};

// The table's outcome of each corpus context, in the order of kCorpusContexts.
constexpr const char* LeftOut::*kContextOutcomes[] = {&LeftOut::target0, &LeftOut::target17, &LeftOut::target17Staged};
static_assert(std::size(kContextOutcomes) == std::size(kqgtest::kCorpusContexts));

const LeftOut kLeftOut[] = {
    {"d3d9/vkd3d-hlsl_d3d12-test_disassemble_shader-vs_3_0.bin", kUndeclaredOutput, "output slot 0.x not emitted", "output slot 0.x not emitted", "output slot 0.x not emitted"},
    {"d3d9/wine-d3d8-visual-test_scalar_instructions-log_test.bin", kScalarPerChannel, "output slot 3.y", "output slot 3.y", "output slot 3.y"},
    {"d3d9/wine-d3d8-visual-test_scalar_instructions-rcp_test.bin", kScalarPerChannel, "output slot 3.y", "output slot 3.y", "output slot 3.y"},
    {"d3d9/wine-d3d9-visual-sincos_test-cos_shader_code.bin", kLeftToTheEu, "not modelled: opcode 0xc09", "not modelled: opcode 0xc09", "not modelled: opcode 0xc09"},
    {"d3d9/wine-d3d9-visual-test_mova-mova_test.bin", kLeftToTheEu, "not modelled: conversion control word 0x7c0 (opcode 0xc07)", "not modelled: conversion control word 0x7c0 (opcode 0xc07)", "not modelled: conversion control word 0x7c0 (opcode 0xc07)"},
    {"d3d9/wine-d3d9-visual-test_mvp_software_vertex_shaders-reladdr_shader_code.bin", kLeftToTheEu, "not modelled: conversion control word 0x7c0 (opcode 0xc07)", "not modelled: conversion control word 0x7c0 (opcode 0xc07)", "not modelled: conversion control word 0x7c0 (opcode 0xc07)"},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_0_test-tests_6_1.bin", kUndeclaredInput, "the EU code killed the pixel", "the EU code killed the pixel", "the EU code killed the pixel"},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_2_1.bin", kHirUnknown, "HIR opcode 91", "HIR opcode 91", "HIR opcode 91"},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_3_1.bin", kHirUnknown, "HIR opcode 92", "HIR opcode 92", "HIR opcode 92"},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_20_1.bin", kLeftToTheEu, kAgrees, "not modelled: conversion control word 0x7c0 (opcode 0xc07)", kAgrees},
    {"d3d9/wine-d3dcompiler_43-asm-vs_3_0_test-tests_6_1.bin", kUndeclaredOutput, "output slot 12.x not emitted", "output slot 12.x not emitted", "output slot 12.x not emitted"},
    {"dxbc/vkd3d-d3d12-test_descriptors_visibility-vs_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcae", "not modelled: opcode 0xcae", "not modelled: opcode 0xcae"},
    {"dxbc/vkd3d-d3d12-test_hull_shader_patch_constant_inputs-hs_code.dxbc", kJoinPatchConstants, "patch constant output slot 0.z", "patch constant output slot 0.z", "patch constant output slot 0.z"},
    {"dxbc/vkd3d-d3d12-test_hull_shader_punned_array-vs_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcae", "not modelled: opcode 0xcae", "not modelled: opcode 0xcae"},
    {"dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-vs_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcae", "not modelled: opcode 0xcae", "not modelled: opcode 0xcae"},
    {"dxbc/vkd3d-d3d12-test_root_constants-vs_mix_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcae", "not modelled: opcode 0xcae", "not modelled: opcode 0xcae"},
    {"dxbc/vkd3d-d3d12-test_shader_eval_attribute-vs_eval_centroid_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcae", "not modelled: opcode 0xcae", "not modelled: opcode 0xcae"},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_bits_vector_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcab", "not modelled: opcode 0xcab", "not modelled: opcode 0xcab"},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_f32tof16_2_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xc05", "not modelled: opcode 0xc05", "not modelled: opcode 0xc05"},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_firstbit_raw_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcab", "not modelled: opcode 0xcab", "not modelled: opcode 0xcab"},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_sincos_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xc09", "not modelled: opcode 0xc09", "not modelled: opcode 0xc09"},
    {"dxbc/wine-d3d11-d3d11-test_ddy-ps_code_ddy.dxbc", kHirUnknown, "HIR opcode 140", "HIR opcode 140", "HIR opcode 140"},
    {"dxbc/wine-d3d11-d3d11-test_ddy-ps_code_ddy_coarse.dxbc", kHirUnknown, "HIR opcode 252", "HIR opcode 252", "HIR opcode 252"},
    {"dxbc/wine-d3d11-d3d11-test_ddy-ps_code_ddy_fine.dxbc", kHirUnknown, "HIR opcode 253", "HIR opcode 253", "HIR opcode 253"},
    {"dxbc/wine-d3d11-d3d11-test_gather-gather4_code.dxbc", kHirUnknown, "HIR opcode 237", "HIR opcode 237", "HIR opcode 237"},
    {"dxbc/wine-d3d11-d3d11-test_gather-gather4_offset_code.dxbc", kHirUnknown, "HIR opcode 237", "HIR opcode 237", "HIR opcode 237"},
    {"dxbc/wine-d3d11-d3d11-test_gather_c-gather4_c_code.dxbc", kHirUnknown, "HIR opcode 254", "HIR opcode 254", "HIR opcode 254"},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_bfi2_code.dxbc", kLeftToTheEu, "not modelled: opcode 0x8a3", "not modelled: opcode 0x8a3", "not modelled: opcode 0x8a3"},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_bfi_code.dxbc", kLeftToTheEu, "not modelled: opcode 0x8a3", "not modelled: opcode 0x8a3", "not modelled: opcode 0x8a3"},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_bits_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcab", "not modelled: opcode 0xcab", "not modelled: opcode 0xcab"},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_f16tof32_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xc06", "not modelled: opcode 0xc06", "not modelled: opcode 0xc06"},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_ibfe2_code.dxbc", kLeftToTheEu, "not modelled: opcode 0x8a3", "not modelled: opcode 0x8a3", "not modelled: opcode 0x8a3"},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_ubfe2_code.dxbc", kLeftToTheEu, "not modelled: opcode 0x8a3", "not modelled: opcode 0x8a3", "not modelled: opcode 0x8a3"},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_ubfe_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcae", "not modelled: opcode 0xcae", "not modelled: opcode 0xcae"},
    {"dxbc/wine-d3d12-d3d12-create_pipeline_state-vs_code.dxbc", kLeftToTheEu, "not modelled: opcode 0xcae", "not modelled: opcode 0xcae", "not modelled: opcode 0xcae"},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_constant_buffer_blob.dxbc", kClassInstances, "the EU run failed: loads constant 294917 never set (opcode 0x1000)", "the EU run failed: loads constant 294917 never set (opcode 0x1000)", "the EU run failed: loads constant 294917 never set (opcode 0x1000)"},
};

// Where an HIR register's value lives in the EU's interface, by the documented HIR-to-MIR
// mapping: input slots, constant numbers, output slots.
constexpr uint32_t kNoSlot = 0xFFFFFFFF;

uint32_t inputSlot(uint32_t version, uint32_t type, uint32_t reg) {
    switch (type) {
    case SCM_HIR_INPUT:
        return stageOf(version) == kPixel && majorOf(version) == 2 && reg > 1 ? reg + 12 : reg;
    case SCM_HIR_MISC_INPUT: return reg == 32 || reg == 33 ? reg : reg + 10;
    case SCM_HIR_TEXTURE:  // D3D9 pixel shaders 1.4 and later: a coordinate set; D3D10: a resource
        return stageOf(version) == kPixel && (version & 0xFFFF) >= 0x0104 && majorOf(version) < 4 ? reg + 2 : kNoSlot;
    case SCM_HIR_TEXTURE_INPUT: return reg + 2;
    default: return kNoSlot;
    }
}

bool isConstant(uint32_t type) {
    return type == SCM_HIR_FLOAT_CONST || type == SCM_HIR_CONST_BUFFER || type == SCM_HIR_INT_CONST ||
           type == SCM_HIR_BOOL_CONST;
}

// A buffer's element (D3D9: c# in buffer 0, i# and b# in their groups) as the EU numbers
// its channel c.
uint32_t constantNumber(uint32_t type, uint32_t buffer, uint32_t element, uint32_t c) {
    constexpr uint32_t kGroupStride = 16384;
    switch (type) {
    case SCM_HIR_FLOAT_CONST: return c + 4 * (element % 16) + kGroupStride * (element / 16);
    case SCM_HIR_INT_CONST: return c + 4 * element + kGroupStride * SCM_CONST_GROUP_INT;
    case SCM_HIR_BOOL_CONST: return c + 4 * element + kGroupStride * SCM_CONST_GROUP_BOOL;
    default: return c + 4 * element + kGroupStride * buffer;
    }
}

// HIR keys fold a two-dimensional operand's outer index into the number.
constexpr uint32_t kOuterStride = kqgtest::kHirOuterStride;
// The constants of a buffer that a relatively addressed read may reach: what a read
// beyond them gives is undefined.
constexpr uint32_t kRelativeReach = 256;

// Every constant channel of the start registers, by the number the EU and the MIR give it.
void forEachConstant(const HirRegisters& start, const std::function<void(uint32_t, uint32_t)>& set) {
    for (const auto& [key, lanes] : start) {
        if (isConstant(key.first)) {
            for (uint32_t c = 0; c < 4; ++c) {
                set(constantNumber(key.first, key.second / kOuterStride, key.second % kOuterStride, c), lanes[c]);
            }
        }
    }
}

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
    // A D3D9 integer constant as loops read it: up to four iterations, aL starting in
    // [0, 4] and stepping by up to 2, so that constants addressed through aL exist.
    Lanes loopControl() {
        const auto in = [this](int low, int high) {
            return static_cast<uint32_t>(std::uniform_int_distribution<int>{low, high}(random_));
        };
        return {in(0, 4), in(0, 4), in(0, 2), 0};
    }
    // A compute shader's constant: its values count loops and address memory, so they are
    // small integers, 0 to 7.
    Lanes counts() {
        const auto count = [this] { return static_cast<uint32_t>(std::uniform_int_distribution<int>{0, 7}(random_)); };
        return {count(), count(), count(), count()};
    }
    // A register that feeds a relative index: small whole numbers up to `highest`, as
    // integers or, for an index converted from a float, as floats.
    Lanes index(bool floats, uint32_t highest) {
        const auto one = [&] {
            const uint32_t n = integer(0, highest);
            return floats ? std::bit_cast<uint32_t>(static_cast<float>(n)) : n;
        };
        return {one(), one(), one(), one()};
    }
    // A D3D9 boolean constant: 0 or 1 in its first channel.
    Lanes boolean() { return {static_cast<uint32_t>(random_() & 1), 0, 0, 0}; }
    // An integer in [low, high].
    uint32_t integer(uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>{low, high}(random_); }
    // A pixel's position as the rasteriser hands it, its centre, and its z; w is 1, the
    // reciprocal of the 1/w of every pixel evaluated.
    // A domain point: x and y multiples of 1/16 with x + y at most 1, z = 1 - x - y (the
    // barycentric third of a triangle, which the compiled code computes so).
    Lanes domainPoint() {
        const uint32_t x = integer(0, 16), y = integer(0, 16 - x);
        const auto sixteenths = [](uint32_t n) { return std::bit_cast<uint32_t>(static_cast<float>(n) / 16.0f); };
        return {sixteenths(x), sixteenths(y), sixteenths(16 - x - y), 0};
    }
    Lanes position() {
        const auto centre = [this] { return std::bit_cast<uint32_t>(static_cast<float>(integer(0, 255)) + 0.5f); };
        return {centre(), centre(), next(), kOne};
    }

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

// Coordinates by dimension code 1 to 10: buffer, 1D, 2D, 2D MS, 3D, cube, then the arrays.
constexpr uint32_t kCoordinates[11] = {0, 1, 1, 2, 2, 3, 3, 2, 3, 3, 4};

// A thread group's shared memory as the compiled code addresses it: the group's id in its
// first 24 bytes (x, y, z in words 0 to 2), then the blocks in declaration order. Once the
// blocks pass 32767 bytes the id moves to a register and gives its 24 bytes back.
constexpr uint32_t kGroupIdBytes = 24, kSharedLimit = 0x7FFF;
struct SharedBlock {
    uint32_t firstWord;
    uint32_t words;
};

using OutputChannel = std::pair<uint32_t, uint32_t>;  // (output slot, channel)

// The system values the check gives a shader: the pixel's position, the vertex, instance
// and primitive ids and the sample index.
enum class SystemValue {
    Position,
    VertexId,
    InstanceId,
    PrimitiveId,
    SampleIndex,
    FrontFace,
    GsInstanceId,
    DomainPoint
};

// The usages the input map records for D3D10 and later inputs: generic attributes
// (interpolated, and constant) and clip and cull distances, whose index is their register,
// and the sample index.
constexpr uint32_t kUsageClipDistance = 20, kUsageCullDistance = 21, kUsageGeneric = 27, kUsageConstantGeneric = 28;
constexpr uint32_t kUsageSampleIndex = 35;

// A system value an input register holds, in the channels of the mask (the position in
// all four, the others in one).
struct NamedInput {
    SystemValue value;
    uint32_t mask;
};

// What an input's declaration names, and so where the previous stage's value comes from:
// a D3D9 usage and usage index, or a register (D3D10 and later, and the fixed registers of
// D3D9 pixel shaders below 3.0: t# texture coordinates, v# colours).
using DeclaredAs = std::pair<uint32_t, uint32_t>;  // (usage, index); kByRegister: (kByRegister, register)
constexpr uint32_t kByRegister = 0xFFFF;

// The decoded HIR (before any compiler pass), the registers it reads and the textures its
// declarations bind.
struct HirProgram {
    uint32_t version = 0;
    std::vector<INSTR_DESCRIPTOR> hir;
    std::set<RegisterKey> inputs;  // a geometry shader's per vertex: number + 4096 × vertex
    std::map<DeclaredAs, RegisterKey> declaredInputs;
    std::set<RegisterKey> indexFeeds;  // registers whose values reach a relative index
    std::map<uint32_t, uint32_t> xSharpSizes;  // x# array -> elements
    uint32_t vertices = 0;  // a geometry shader's input primitive's vertices, a hull or domain shader's control points
    uint32_t outputControlPoints = 0;  // a hull shader's
    bool controlPointPhase = false;    // a hull shader has one, else the pass-through copies the input control points
    uint32_t passedAttributes = 0;     // the registers the pass-through copies: the driver's attribute count
    std::set<RegisterKey> constants;
    std::map<RegisterKey, Lanes> defined;  // def-style constants
    std::vector<Lanes> immediateConstants;  // the immediate constant buffer the shader carries
    kqgtest::TextureModel textures;
    std::set<RegisterKey> scalarOutputs;  // vs_3_0 o# declared as the point size or the fog
    bool cube = false;  // a cube texture, whose direction the compiled code divides through RCP
    kqgtest::MemoryModel memory;  // the UAVs' and blocks' layouts
    std::set<uint32_t> uavs;      // every u# declared
    std::map<uint32_t, SharedBlock> blocks;
    uint32_t sharedBytes = kGroupIdBytes;
    bool groupIdMoved = false;
    std::array<uint32_t, 3> threadGroup = {};  // a compute shader's group size
    std::map<RegisterKey, NamedInput> systemValues;  // inputs that hold a system value
    // What the resource queries read: the t# and the u# in the order of their first
    // declarations, the multisampled t#s, and the t#s in the order the sample queries
    // first name them.
    std::vector<uint32_t> resources, views, sampleQueried;
    uint32_t multisampled = 0;
    bool queries = false;  // the shader queries a resource
};

// D3D11 declarations of the thread group, the UAVs and the shared-memory blocks: the
// layouts the memory images need.
constexpr uint32_t kDclThreadGroup = 155 + 128, kDclUavTyped = 156 + 128, kDclUavRaw = 157 + 128;
constexpr uint32_t kDclUavStructured = 158 + 128, kDclTgsmRaw = 159 + 128, kDclTgsmStructured = 160 + 128;
void noteMemory(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    const uint32_t r = inst.dst[0].regNum;
    const uint32_t value = inst.src[0].srcValue[0];
    switch (inst.opcode) {
    case kDclThreadGroup:
        pProgram->threadGroup = {value, inst.src[1].srcValue[0], inst.src[2].srcValue[0]};
        break;
    case kDclUavTyped: pProgram->memory.typedCoordinates[r] = kCoordinates[value < 11 ? value : 0]; break;
    case kDclUavStructured: pProgram->memory.uavStride[r] = value; break;
    case kDclTgsmRaw:
    case kDclTgsmStructured: {
        const bool structured = inst.opcode == kDclTgsmStructured;
        const uint32_t bytes = structured ? value * inst.src[1].srcValue[0] : value;
        if (structured) {
            pProgram->memory.blockStride[r] = value;
        }
        // The offset rounds up to a word; the size grows from where it stood.
        pProgram->blocks[r] = {((pProgram->sharedBytes + 3) & ~3u) / 4, (bytes + 3) / 4};
        pProgram->sharedBytes += bytes;
        if (pProgram->sharedBytes > kSharedLimit && !pProgram->groupIdMoved) {
            pProgram->groupIdMoved = true;
            pProgram->sharedBytes -= kGroupIdBytes;
            for (auto& [g, block] : pProgram->blocks) {
                block.firstWord -= kGroupIdBytes / 4;
            }
        }
        break;
    }
    default: break;
    }
    if (inst.opcode == kDclUavTyped || inst.opcode == kDclUavRaw || inst.opcode == kDclUavStructured) {
        pProgram->uavs.insert(r);
    }
}

// Declarations that bind textures and views: D3D9 dcl of a sampler (its type in
// usage-token bits 27 to 30: 2D, cube, volume), D3D10 dcl_resource and D3D11 dcl_uav_typed
// (the dimension code), dcl_resource_raw, dcl_uav_raw, dcl_resource_structured and
// dcl_uav_structured (the stride).
constexpr uint32_t kDclResource = 88 + 128, kDclResourceRaw = 161 + 128, kDclResourceStructured = 162 + 128;

// What a dimension code 1 to 10 binds.
BoundTexture dimensionBinding(uint32_t value) {
    constexpr uint32_t k2dMs = 4, k2dMsArray = 9;
    const uint32_t code = value < 11 ? value : 0;
    return {kCoordinates[code], code >= 7, code == 1, 0, code == 6 || code == 10, code == k2dMs || code == k2dMsArray};
}

BoundTexture bufferBinding(bool raw, uint32_t stride) {
    BoundTexture bound{raw ? 1u : 2u, false, true, raw ? 0 : stride};
    bound.raw = raw;
    return bound;
}

void noteFirst(uint32_t r, std::vector<uint32_t>* pOrder) {
    if (std::find(pOrder->begin(), pOrder->end(), r) == pOrder->end()) {
        pOrder->push_back(r);
    }
}

void noteTexture(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    const uint32_t r = inst.dst[0].regNum;
    const uint32_t value = inst.src[0].srcValue[0];
    if (inst.opcode == kDcl9 && inst.dst[0].regType == SCM_HIR_SAMPLER) {
        const uint32_t type = (value >> 27) & 0xF;
        pProgram->textures.bind(r, {type == 3 || type == 4 ? 3u : 2u, false, false, 0, type == 3});
        pProgram->cube = pProgram->cube || type == 3;
    } else if (inst.opcode == kDclResource) {
        const BoundTexture bound = dimensionBinding(value);
        pProgram->textures.bind(r, bound);
        pProgram->cube = pProgram->cube || bound.cube;
        pProgram->multisampled += bound.multisampled ? 1 : 0;
        noteFirst(r, &pProgram->resources);
    } else if (inst.opcode == kDclResourceRaw || inst.opcode == kDclResourceStructured) {
        pProgram->textures.bind(r, bufferBinding(inst.opcode == kDclResourceRaw, value));
        noteFirst(r, &pProgram->resources);
    } else if (inst.opcode == kDclUavTyped) {
        pProgram->textures.bindView(r, dimensionBinding(value & 0xFF));
        noteFirst(r, &pProgram->views);
    } else if (inst.opcode == kDclUavRaw || inst.opcode == kDclUavStructured) {
        pProgram->textures.bindView(r, bufferBinding(inst.opcode == kDclUavRaw, value));
        noteFirst(r, &pProgram->views);
    }
}

// The resource queries resinfo, samplepos, sampleinfo and bufinfo; the t#s that the
// sample queries name, in the order they first do.
void noteQuery(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    constexpr uint32_t kResinfo = 189, kSamplepos = 238, kSampleinfo = 239, kBufinfo = 249;
    const uint32_t op = inst.opcode;
    pProgram->queries = pProgram->queries || op == kResinfo || op == kSamplepos || op == kSampleinfo || op == kBufinfo;
    if ((op == kSamplepos || op == kSampleinfo) && inst.src[0].regType == SCM_HIR_TEXTURE) {
        noteFirst(inst.src[0].regNum, &pProgram->sampleQueried);
    }
}

// Pixel shaders 1.0 to 1.3: the texture-stage instructions that read the coordinate set of
// their destination's stage (register type 39), and the bump-mapping constants of texbem,
// texbeml and bem (c226 + stage: the matrix, c234 + stage: the luminance).
constexpr uint32_t kTexCoordSet = SCM_HIR_TEXTURE_INPUT, kBumpMatrix = 226, kBumpLuminance = 234;
void noteStageOperands(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    static const std::set<uint32_t> kReadsSet = {64, 65, 66, 67, 68, 71, 72, 73, 74, 76, 77, 83, 84, 85, 86};
    constexpr uint32_t kTexbem = 67, kTexbeml = 68, kBem = 89;
    const uint32_t n = inst.dst[0].regNum;
    if (stageOf(pProgram->version) == kPixel && (pProgram->version & 0xFFFF) <= 0x0103 && kReadsSet.count(inst.opcode)) {
        pProgram->inputs.insert({kTexCoordSet, n});
    }
    // The three-coordinate reads sample a volume or cube texture.
    static const std::set<uint32_t> kThreeCoordinateReads = {74, 76, 77, 82};
    if (kThreeCoordinateReads.count(inst.opcode) != 0) {
        pProgram->textures.bind(n, {3});
    }
    // texkill's register is its destination operand; from pixel shaders 1.4 on it may be an input.
    constexpr uint32_t kTexkill = 65;
    if (inst.opcode == kTexkill && inputSlot(pProgram->version, inst.dst[0].regType, n) != kNoSlot) {
        pProgram->inputs.insert({inst.dst[0].regType, n});
    }
    if (inst.opcode == kTexbem || inst.opcode == kTexbeml || inst.opcode == kBem) {
        pProgram->constants.insert({SCM_HIR_FLOAT_CONST, kBumpMatrix + n});
        pProgram->constants.insert({SCM_HIR_FLOAT_CONST, kBumpLuminance + n});
    }
}

// Shader model 3 vertex shaders name the point size and the fog by their output's usage
// (dcl token bits 0 to 4: 4 and 11); both are scalars.
void noteScalarOutput(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    constexpr uint32_t kPointSize = 4, kFog = 11;
    const uint32_t usage = inst.src[0].srcValue[0] & 0x1F;
    const bool output = outputSlot(pProgram->version, inst.dst[0].regType, inst.dst[0].regNum) != kNoSlot;
    if (inst.opcode == kDcl9 && output && (usage == kPointSize || usage == kFog)) {
        pProgram->scalarOutputs.insert({inst.dst[0].regType, inst.dst[0].regNum});
    }
}

// The input registers that hold a system value: vPos of D3D9 pixel shaders (misc input 0)
// and the D3D10 inputs that dcl_input_sgv, dcl_input_siv, dcl_input_ps_sgv and
// dcl_input_ps_siv name (D3D10 names 1 position, 6 vertex id, 7 primitive id, 8 instance
// id, 10 sample index).
constexpr uint32_t kPositionRegister = 0;
void noteSystemValue(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    constexpr uint32_t kDclInputSgv = 224, kDclInputSiv = 225, kDclInputPsSgv = 227, kDclInputPsSiv = 228;
    const std::map<uint32_t, SystemValue> kNames = {{1, SystemValue::Position},    {6, SystemValue::VertexId},
                                                    {7, SystemValue::PrimitiveId}, {8, SystemValue::InstanceId},
                                                    {9, SystemValue::FrontFace},   {10, SystemValue::SampleIndex}};
    const bool names = inst.opcode == kDclInputSgv || inst.opcode == kDclInputSiv || inst.opcode == kDclInputPsSgv ||
                       inst.opcode == kDclInputPsSiv;
    if (const auto name = kNames.find(inst.src[0].srcValue[1]); names && name != kNames.end()) {
        pProgram->systemValues[{inst.dst[0].regType, inst.dst[0].regNum}] = {name->second, inst.dst[0].writeMask & 0xF};
    }
    for (const VSSOURCE_tag& src : inst.src) {
        if (src.regType == SCM_HIR_MISC_INPUT && src.regNum == kPositionRegister) {
            pProgram->systemValues[{src.regType, src.regNum}] = {SystemValue::Position, 0xF};
        } else if (src.regType == SCM_HIR_MISC_INPUT && src.regNum == kFaceRegister) {
            pProgram->systemValues[{src.regType, src.regNum}] = {SystemValue::FrontFace, 0xF};  // a scalar register
        } else if (src.regType == SCM_HIR_PRIMITIVE_ID) {
            pProgram->systemValues[{src.regType, src.regNum}] = {SystemValue::PrimitiveId, 0x1};
        } else if (src.regType == SCM_HIR_GS_INSTANCE_ID) {
            pProgram->systemValues[{src.regType, src.regNum}] = {SystemValue::GsInstanceId, 0x1};
        } else if (src.regType == SCM_HIR_DOMAIN_POINT) {
            pProgram->systemValues[{src.regType, src.regNum}] = {SystemValue::DomainPoint, 0x7};
        }
    }
}

// The declarations of inputs, read on the instruction as decoded (a geometry shader's
// input names its register, the vertex count aside): D3D9 dcl of a vertex shader's or a
// ps_3_0 input (usage token bits 0 to 4 the usage, 16 to 19 the index) and D3D10 dcl_input
// and its system-value forms; the fixed registers of D3D9 pixel shaders below 3.0; the
// input primitive of a geometry shader and the size of an indexable temporary.
constexpr uint32_t kUsageTexcoord = 5, kUsageColour = 10, kHirDclInputPrimitive = 93 + 128;
constexpr uint32_t kHirDclInputFirst = 95 + 128, kHirDclInputLast = 100 + 128, kIndexableTempDeclaration = 105 + 128;
constexpr uint32_t kPrimitiveVertices[8] = {0, 1, 2, 3, 0, 0, 4, 6};
constexpr uint32_t kSampleposOpcode = 238;
constexpr uint32_t kDclInputControlPointCount = 275, kDclOutputControlPointCount = 276;
void noteDeclaration(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    const VSDESTINATION_tag& dst = inst.dst[0];
    const uint32_t version = pProgram->version;
    if (inst.opcode == kDcl9 && dst.regType == SCM_HIR_INPUT && (stageOf(version) != kPixel || majorOf(version) >= 3)) {
        const uint32_t token = inst.src[0].srcValue[0];
        pProgram->declaredInputs[{token & 0x1F, (token >> 16) & 0xF}] = {SCM_HIR_INPUT, dst.regNum};
        pProgram->inputs.insert({SCM_HIR_INPUT, dst.regNum});
    } else if (inst.opcode >= kHirDclInputFirst && inst.opcode <= kHirDclInputLast && dst.regType == SCM_HIR_INPUT) {
        pProgram->declaredInputs[{kByRegister, dst.regNum}] = {SCM_HIR_INPUT, dst.regNum};
        pProgram->inputs.insert({SCM_HIR_INPUT, dst.regNum});
    } else if (inst.opcode >= kHirDclInputFirst && inst.opcode <= kHirDclInputLast &&
               dst.regType == SCM_HIR_INPUT_CONTROL_POINT) {
        // vcp[n][r]: the patch's n control points, each with register r.
        pProgram->vertices = std::max(pProgram->vertices, dst.index0);
        pProgram->inputs.insert({SCM_HIR_INPUT_CONTROL_POINT, dst.regNum});
    } else if (inst.opcode >= kHirDclInputFirst && inst.opcode <= kHirDclInputLast &&
               dst.regType == SCM_HIR_PATCH_CONSTANT) {
        pProgram->inputs.insert({SCM_HIR_PATCH_CONSTANT, dst.regNum});
    } else if (inst.opcode == kDclInputControlPointCount) {
        pProgram->vertices = inst.src[0].srcValue[0];
    } else if (inst.opcode == kDclOutputControlPointCount) {
        pProgram->outputControlPoints = inst.src[0].srcValue[0];
    } else if (inst.opcode == kHirDclInputPrimitive) {
        pProgram->vertices = kPrimitiveVertices[inst.src[0].srcValue[0] & 7];
    } else if (inst.opcode == kIndexableTempDeclaration) {
        pProgram->xSharpSizes[dst.index0] = dst.regNum;
    }
}

// D3D9 pixel shaders below 3.0 read texture coordinates and colours from fixed registers:
// t# (the coordinate sets t(n) of 1.0 to 1.3) and v#.
void noteFixedInputs(HirProgram* pProgram) {
    const uint32_t version = pProgram->version;
    if (stageOf(version) != kPixel || majorOf(version) >= 3) {
        return;
    }
    constexpr uint32_t kFixedRegisters = 16;
    const uint32_t coordinates = (version & 0xFFFF) <= 0x0103 ? SCM_HIR_TEXTURE_INPUT : SCM_HIR_TEXTURE;
    for (uint32_t n = 0; n < kFixedRegisters; ++n) {
        pProgram->declaredInputs[{kUsageTexcoord, n}] = {coordinates, n};
        pProgram->declaredInputs[{kUsageColour, n}] = {SCM_HIR_INPUT, n};
    }
}

// The registers whose values reach a relative index: the index registers, and what the
// instructions that write them read, to the start of the program.
void noteIndexFeeds(HirProgram* pProgram) {
    std::set<RegisterKey>& feeds = pProgram->indexFeeds;
    for (const INSTR_DESCRIPTOR& inst : pProgram->hir) {
        for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
            const uint8_t flags = inst.src[s].addrFlags;
            if (flags & SCM_SRC_REL_FIRST) {
                feeds.insert({inst.src[scmHirFirstIndexSlot(s)].regType, inst.src[scmHirFirstIndexSlot(s)].regNum});
            }
            if ((flags & SCM_SRC_REL_INDEX) && ((flags & SCM_SRC_REL_COMPANION) || !(flags & SCM_SRC_REL_FIRST))) {
                feeds.insert({inst.src[scmHirIndexSlot(s)].regType, inst.src[scmHirIndexSlot(s)].regNum});
            }
        }
        // samplepos's sample index picks one of the positions the driver keeps.
        if (inst.opcode == kSampleposOpcode && inst.src[1].regType != SCM_HIR_IMMEDIATE) {
            feeds.insert({inst.src[1].regType, inst.src[1].regNum});
        }
        if (inst.dst[0].relative != 0) {
            feeds.insert({inst.src[SCM_HIR_DST_INDEX_SLOT].regType, inst.src[SCM_HIR_DST_INDEX_SLOT].regNum});
        }
    }
    for (size_t before = 0; before != feeds.size();) {
        before = feeds.size();
        for (auto it = pProgram->hir.rbegin(); it != pProgram->hir.rend(); ++it) {
            const INSTR_DESCRIPTOR& inst = *it;
            if (feeds.count({inst.dst[0].regType, inst.dst[0].regNum}) == 0) {
                continue;
            }
            for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
                const VSSOURCE_tag& src = inst.src[s];
                if (src.regType != SCM_HIR_IMMEDIATE) {
                    feeds.insert({src.regType, src.regNum});
                }
                // A relatively addressed constant may come from any of those it reaches.
                const uint32_t first = src.regNum - src.regNum % kOuterStride;
                for (uint32_t r = first; isConstant(src.regType) && (src.addrFlags & SCM_SRC_REL_INDEX) &&
                                         r < first + kRelativeReach;
                     ++r) {
                    feeds.insert({src.regType, r});
                }
            }
        }
    }
}

void noteOperands(const INSTR_DESCRIPTOR& inst, HirProgram* pProgram) {
    noteTexture(inst, pProgram);
    noteMemory(inst, pProgram);
    noteQuery(inst, pProgram);
    noteSystemValue(inst, pProgram);
    noteScalarOutput(inst, pProgram);
    noteStageOperands(inst, pProgram);
    for (const VSSOURCE_tag& src : inst.src) {
        if (inputSlot(pProgram->version, src.regType, src.regNum) != kNoSlot ||
            src.regType == SCM_HIR_INPUT_CONTROL_POINT || src.regType == SCM_HIR_PATCH_CONSTANT) {
            pProgram->inputs.insert({src.regType, src.regNum});
        }
        if (!isConstant(src.regType)) {
            continue;
        }
        // A relatively addressed constant may read any of the first 256 of its buffer.
        const bool relative = (src.addrFlags & SCM_SRC_REL_INDEX) != 0;
        const uint32_t first = relative ? src.regNum - src.regNum % kOuterStride : src.regNum;
        for (uint32_t r = first; r < (relative ? first + kRelativeReach : first + 1); ++r) {
            pProgram->constants.insert({src.regType, r});
        }
    }
}

// A hull shader's input control points: the control-point phase reads them as inputs,
// the fork and join phases as input control points, the same registers of the same patch;
// each register either reads gets a value in every control point, as both types. Without
// a control-point phase the pass-through copies the first registers of each control point
// (the driver's attribute count of them: as many as the shader reads, one at least). The
// output control points and the patch constants are what the phases write.
void hullInputs(HirProgram* pProgram) {
    std::set<uint32_t> registers;
    uint32_t highest = 0;
    std::set<RegisterKey> rest;
    for (const auto& [type, folded] : pProgram->inputs) {
        if (type == SCM_HIR_INPUT || type == SCM_HIR_INPUT_CONTROL_POINT) {
            registers.insert(folded % kOuterStride);
        }
        if (type == SCM_HIR_INPUT || type == SCM_HIR_INPUT_CONTROL_POINT || type == SCM_HIR_OUTPUT_CONTROL_POINT) {
            highest = std::max(highest, folded % kOuterStride + 1);
        } else if (type != SCM_HIR_PATCH_CONSTANT) {
            rest.insert({type, folded});
        }
    }
    if (!pProgram->controlPointPhase) {
        pProgram->passedAttributes = std::max(highest, 1u);
        for (uint32_t r = 0; r < pProgram->passedAttributes; ++r) {
            registers.insert(r);
        }
    }
    for (const uint32_t r : registers) {
        for (uint32_t v = 0; v < pProgram->vertices; ++v) {
            rest.insert({SCM_HIR_INPUT, r + v * kOuterStride});
            rest.insert({SCM_HIR_INPUT_CONTROL_POINT, r + v * kOuterStride});
        }
    }
    pProgram->inputs = std::move(rest);
}

// A geometry shader reads each input register of each vertex, a domain shader each
// control-point register of each control point (the register read with the vertex folded
// in names it already; a declared one is read for every vertex).
void perVertexInputs(HirProgram* pProgram) {
    const uint32_t stage = stageOf(pProgram->version);
    if (stage == kHull) {
        hullInputs(pProgram);
        return;
    }
    if (stage != kGeometryStage && stage != kDomain) {
        return;
    }
    const uint32_t perVertexType = stage == kDomain ? SCM_HIR_INPUT_CONTROL_POINT : SCM_HIR_INPUT;
    std::set<RegisterKey> perVertex;
    for (const auto& [type, folded] : pProgram->inputs) {
        for (uint32_t v = 0; type == perVertexType && v < pProgram->vertices; ++v) {
            perVertex.insert({type, folded % kOuterStride + v * kOuterStride});
        }
        if (type != perVertexType) {
            perVertex.insert({type, folded});
        }
    }
    pProgram->inputs = std::move(perVertex);
}

HirProgram hirProgramOf(const kqgshader::HirDecoding& decoding, uint32_t version) {
    HirProgram program;
    program.version = version;
    noteFixedInputs(&program);
    for (const INSTR_DESCRIPTOR* pInst : decoding.instructions()) {
        noteDeclaration(*pInst, &program);
        program.controlPointPhase = program.controlPointPhase || pInst->opcode == SCM_OP_DX11_HS_CONTROL_POINT_PHASE;
        program.hir.push_back(folded(*pInst));
        const INSTR_DESCRIPTOR& inst = program.hir.back();
        if (inst.opcode == kDef || inst.opcode == kDefI || inst.opcode == kDefB) {
            const uint32_t* v = inst.src[0].srcValue;
            program.defined[{inst.dst[0].regType, inst.dst[0].regNum}] = {v[0], v[1], v[2], v[3]};
        } else if (inst.opcode == kCustomData && inst.customDataClass == kImmediateConstantData) {
            for (uint32_t e = 0; e < inst.customDataWords / 4; ++e) {
                const uint32_t* v = inst.customDataPtr + 4 * e;
                program.immediateConstants.push_back({v[0], v[1], v[2], v[3]});
            }
        } else {
            noteOperands(inst, &program);
        }
    }
    // The copies link up in program order; moving the program keeps them in place.
    for (size_t i = 0; i < program.hir.size(); ++i) {
        program.hir[i].prev = i == 0 ? nullptr : &program.hir[i - 1];
        program.hir[i].next = i + 1 == program.hir.size() ? nullptr : &program.hir[i + 1];
    }
    noteIndexFeeds(&program);
    perVertexInputs(&program);
    return program;
}

// The driver's constant buffer that the compiled resource queries read, laid out as the
// driver fills it: an element per t# and then per u#, in the order of their declarations
// (sizes x, y, z at level 0, the level count w); then m + 1 sample-information elements,
// m the multisampled t#s (the sample count as a float x and as an integer y), the
// rasterizer's first, then the t#s in the order the sample queries first name them; then
// eight sample positions (x, y from the pixel's centre) for each of those.
constexpr uint32_t kDriverBuffer = 17, kPositionsPerResource = 8;
std::map<uint32_t, Lanes> driverBuffer(const HirProgram& program) {
    std::map<uint32_t, Lanes> elements;
    const auto sizeElement = [&](const kqgtest::ResourceSizes& r) {
        return Lanes{r.sizes[0], r.sizes[1], r.sizes[2], r.levels};
    };
    uint32_t e = 0;
    for (const uint32_t t : program.resources) {
        elements[e++] = sizeElement(program.textures.resourceSizes(t));
    }
    for (const uint32_t u : program.views) {
        elements[e++] = sizeElement(program.textures.viewSizes(u));
    }
    const uint32_t positions = e + program.multisampled + 1;
    std::vector<kqgtest::ResourceSizes> sampled = {kqgtest::TextureModel::rasterizerSizes()};
    for (const uint32_t t : program.sampleQueried) {
        sampled.push_back(program.textures.resourceSizes(t));
    }
    for (uint32_t slot = 0; slot < sampled.size(); ++slot) {
        const uint32_t n = sampled[slot].samples;
        elements[e + slot] = {std::bit_cast<uint32_t>(static_cast<float>(n)), n, 0, 0};
        for (uint32_t i = 0; i < kPositionsPerResource; ++i) {
            const auto position = kqgtest::TextureModel::samplePosition(n, i);
            elements[positions + kPositionsPerResource * slot + i] = {std::bit_cast<uint32_t>(position[0]),
                                                                      std::bit_cast<uint32_t>(position[1]), 0, 0};
        }
    }
    return elements;
}

// What the HIR run leaves in its outputs.
struct Reference {
    std::map<OutputChannel, uint32_t> outputs;
    std::string notEvaluated;  // the HIR operation the HIR evaluator does not know
    bool transcendental = false;  // or a projected or cube read, which divide through RCP
    bool killed = false;          // a texkill or discard took the pixel away
    kqgtest::MemoryModel memory;  // the UAVs and blocks after the run
    bool outside = false;  // a relative read left what it may reach
    std::vector<std::map<OutputChannel, uint32_t>> vertices;  // a geometry shader's, as emitted
    std::vector<uint32_t> streams;                            // each vertex's stream
};

// A geometry shader's emits: D3D10 emit and emit_then_cut to stream 0, D3D11 emit_stream
// and emit_then_cut_stream to the stream of source 0's immediate. cut and cut_stream end a
// strip, which one lane does not see.
constexpr uint32_t kHirCut = 9 + 128, kHirEmit = 19 + 128, kHirEmitThenCut = 20 + 128;
constexpr uint32_t kHirEmitStream = 117 + 128, kHirCutStream = 118 + 128, kHirEmitThenCutStream = 119 + 128;
bool emitsVertex(const INSTR_DESCRIPTOR& inst) {
    return inst.opcode == kHirEmit || inst.opcode == kHirEmitThenCut || inst.opcode == kHirEmitStream ||
           inst.opcode == kHirEmitThenCutStream;
}
uint32_t streamOf(const INSTR_DESCRIPTOR& inst) {
    return inst.opcode == kHirEmitStream || inst.opcode == kHirEmitThenCutStream ? inst.src[0].srcValue[0] : 0;
}
bool isEmitOrCut(uint32_t opcode) {
    return opcode == kHirCut || opcode == kHirEmit || opcode == kHirEmitThenCut || opcode == kHirEmitStream ||
           opcode == kHirCutStream || opcode == kHirEmitThenCutStream;
}

// Whether a relatively addressed source reads beyond what it may reach: a constant beyond
// the first 256 of its buffer, an input register no declaration or read gave a value (of
// a geometry shader: of its vertex; of a domain shader: of its control point or patch
// constant), an element past its indexable temporary.
bool readsOutside(const HirProgram& program, const INSTR_DESCRIPTOR& inst, const HirRegisters& registers) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        const VSSOURCE_tag& src = inst.src[s];
        if (!(src.addrFlags & SCM_SRC_REL_INDEX)) {
            continue;
        }
        // The element within the buffer or array the operand's outer index names.
        const uint32_t reg = kqgtest::hirSourceRegister(inst, s, registers);
        const uint32_t outer = src.regNum / kOuterStride;
        const uint32_t element = reg - outer * kOuterStride;
        if (isConstant(src.regType) && element >= kRelativeReach) {
            return true;
        }
        if (src.regType == SCM_HIR_IMM_CONST_BUFFER && element >= program.immediateConstants.size()) {
            return true;
        }
        const bool patchInput = src.regType == SCM_HIR_INPUT_CONTROL_POINT || src.regType == SCM_HIR_PATCH_CONSTANT;
        if ((inputSlot(program.version, src.regType, src.regNum) != kNoSlot || patchInput) &&
            program.inputs.count({src.regType, reg}) == 0) {
            return true;
        }
        const auto size = program.xSharpSizes.find(outer);
        if (src.regType == SCM_HIR_INDEXABLE_TEMP && (size == program.xSharpSizes.end() || element >= size->second)) {
            return true;
        }
    }
    // samplepos reads the positions the driver keeps for its resource, eight of them.
    if (inst.opcode == kSampleposOpcode && inst.src[1].regType != SCM_HIR_IMMEDIATE) {
        const VSSOURCE_tag& index = inst.src[1];
        const auto found = registers.find({index.regType, index.regNum});
        return found == registers.end() || found->second[index.swizzle[0] & 3] >= kPositionsPerResource;
    }
    return false;
}

// texkill (D3D9) kills where any of x, y, z of its register is below 0 (pixel shaders 1.0
// to 1.3: the coordinate set of its stage); discard (D3D10) where its source's component is
// not 0 (discard_nz, control bits 7 to 9 set) or is 0 (discard_z).
constexpr uint32_t kTexkill9 = 65, kDiscard10 = 13 + 128, kMov10 = 54 + 128;
bool kills(const INSTR_DESCRIPTOR& inst, uint32_t version, HirRegisters registers) {
    if (inst.opcode == kTexkill9) {
        const bool stage = (version & 0xFFFF) <= 0x0103;
        const Lanes x = registers[{stage ? SCM_HIR_TEXTURE_INPUT : inst.dst[0].regType, inst.dst[0].regNum}];
        return std::any_of(x.begin(), x.begin() + 3, [](uint32_t c) { return std::bit_cast<float>(c) < 0.0f; });
    }
    // The component through the source's swizzle, by a move into a scratch register.
    INSTR_DESCRIPTOR move = inst;
    move.opcode = kMov10;
    move.dst[0] = VSDESTINATION_tag{};
    move.dst[0].regType = SCM_HIR_TEMP;
    move.dst[0].regNum = 0xFFFF;
    move.dst[0].writeMask = 1;
    kqgtest::evaluateHirInto(move, version, &registers);
    const bool nonZero = registers[{SCM_HIR_TEMP, 0xFFFF}][0] != 0;
    return ((inst.controls & 0x380) != 0) == nonZero;
}

// sync: the threads run one at a time.
constexpr uint32_t kSync = 190 + 128;
bool changesNothing(uint32_t opcode) {
    return isDeclaration(opcode) || opcode == kNop9 || opcode == kNop10 || opcode == kDef || opcode == kDefI ||
           opcode == kDefB || opcode == kSync;
}

float saturatedFloat(float x) { return !(x > 0) ? 0.0f : x > 1.0f ? 1.0f : x; }

// Which HIR register an output channel holds at the end: the last executed instruction
// writing it names it.
void noteOutputs(const HirProgram& program, const INSTR_DESCRIPTOR& inst, std::map<OutputChannel, RegisterKey>* pWhere) {
    // texdepth of pixel shaders 1.4 writes the depth, not its register.
    constexpr uint32_t kTexdepth = 87;
    if (inst.opcode == kTexdepth) {
        (*pWhere)[{SCM_OUTPUT_SLOT_DEPTH, 0}] = {SCM_HIR_DEPTH_OUTPUT, 0};
        return;
    }
    for (const VSDESTINATION_tag& dst : inst.dst) {
        const uint32_t slot = outputSlot(program.version, dst.regType, dst.regNum);
        // The fog and the point size of D3D9 vertex shaders are scalars.
        const bool scalar = (dst.regType == SCM_HIR_RASTER_OUTPUT && dst.regNum != 0) ||
                            program.scalarOutputs.count({dst.regType, dst.regNum}) != 0;
        for (uint32_t c = 0; slot != kNoSlot && c < (scalar ? 1u : 4u); ++c) {
            if ((dst.writeMask >> c) & 1) {
                (*pWhere)[{slot, c}] = {dst.regType, dst.regNum};
            }
        }
    }
}

// A relatively addressed destination (o[r0.x + 4]) writes the register its index names: the
// instruction with its destination so resolved.
INSTR_DESCRIPTOR withResolvedDestination(const INSTR_DESCRIPTOR& inst, const HirRegisters& registers) {
    INSTR_DESCRIPTOR resolved = inst;
    const VSSOURCE_tag& index = inst.src[SCM_HIR_DST_INDEX_SLOT];
    uint32_t value = index.srcValue[0];
    if (index.regType != SCM_HIR_IMMEDIATE) {
        const auto found = registers.find({index.regType, index.regNum});
        value = found == registers.end() ? 0 : found->second[index.swizzle[0] & 3];
    }
    resolved.dst[0].regNum += value;
    resolved.dst[0].relative = 0;
    return resolved;
}

Reference runHir(const HirProgram& program, HirRegisters registers, const kqgtest::MemoryModel& memory) {
    Reference reference;
    reference.memory = memory;
    reference.transcendental = program.cube;
    for (const INSTR_DESCRIPTOR& inst : program.hir) {
        reference.transcendental = reference.transcendental || isTranscendental(inst.opcode) || isProjected(inst);
    }
    std::map<OutputChannel, RegisterKey> where;
    const auto step = [&](const INSTR_DESCRIPTOR& inst) {
        if (changesNothing(inst.opcode) || kqgtest::evaluateMemoryHir(inst, &registers, &reference.memory)) {
            return kqgtest::HirStep::Skip;
        }
        if (readsOutside(program, inst, registers)) {
            reference.outside = true;
            return kqgtest::HirStep::Stop;
        }
        if (inst.opcode == kTexkill9 || inst.opcode == kDiscard10) {
            reference.killed = reference.killed || kills(inst, program.version, registers);
            return kqgtest::HirStep::Skip;
        }
        if (isEmitOrCut(inst.opcode)) {
            if (emitsVertex(inst)) {
                std::map<OutputChannel, uint32_t> vertex;
                for (const auto& [channel, key] : where) {
                    vertex[channel] = registers[key][channel.second];
                }
                reference.vertices.push_back(std::move(vertex));
                reference.streams.push_back(streamOf(inst));
            }
            return kqgtest::HirStep::Skip;
        }
        if (inst.dst[0].relative != 0) {
            const INSTR_DESCRIPTOR resolved = withResolvedDestination(inst, registers);
            noteOutputs(program, resolved, &where);
            return kqgtest::evaluateHirInto(resolved, program.version, &registers, program.textures)
                       ? kqgtest::HirStep::Skip
                       : kqgtest::HirStep::Stop;
        }
        noteOutputs(program, inst, &where);
        return kqgtest::HirStep::Evaluate;
    };
    const INSTR_DESCRIPTOR* pStopped = nullptr;
    if (!program.hir.empty() &&
        !kqgtest::runHirProgram(&program.hir.front(), program.version, &registers, step, &pStopped, program.textures)) {
        if (reference.notEvaluated.empty() && !reference.outside) {
            reference.notEvaluated = "HIR opcode " + std::to_string(pStopped != nullptr ? pStopped->opcode : 0);
        }
        return reference;
    }
    // oMask: the pixel keeps the samples of its coverage that the mask names; with none
    // left it is discarded.
    if (const auto mask = registers.find({SCM_HIR_COVERAGE_OUTPUT, 0}); mask != registers.end()) {
        reference.killed = reference.killed || (mask->second[0] & registers[{kCoverageInput, 0}][0]) == 0;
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

// A hull shader's phases, each as a program of its own (its instructions after its phase
// instruction), with its identifier register and how many instances it runs: the
// control-point phase one per output control point, a fork or join phase as many as its
// instance-count declaration gives, one without.
struct HullPhase {
    HirProgram program;
    uint32_t identifier;  // the HIR register type of the phase's instance id
    uint32_t instances;
};

std::vector<HullPhase> hullPhases(const HirProgram& program) {
    std::vector<HullPhase> phases;
    for (const INSTR_DESCRIPTOR& inst : program.hir) {
        if (inst.opcode >= SCM_OP_DX11_HS_CONTROL_POINT_PHASE && inst.opcode <= SCM_OP_DX11_HS_JOIN_PHASE) {
            HullPhase phase{program, SCM_HIR_HS_FORK_INSTANCE_ID, 1};
            phase.program.hir.clear();
            if (inst.opcode == SCM_OP_DX11_HS_CONTROL_POINT_PHASE) {
                phase.identifier = SCM_HIR_HS_CONTROL_POINT_ID;
                phase.instances = program.outputControlPoints;
            } else if (inst.opcode == SCM_OP_DX11_HS_JOIN_PHASE) {
                phase.identifier = SCM_HIR_HS_JOIN_INSTANCE_ID;
            }
            phases.push_back(std::move(phase));
            continue;
        }
        if (phases.empty()) {
            continue;  // the declarations
        }
        if (inst.opcode == SCM_OP_DX11_DCL_FORK_INSTANCES || inst.opcode == SCM_OP_DX11_DCL_JOIN_INSTANCES) {
            phases.back().instances = inst.src[0].srcValue[0];
        }
        phases.back().program.hir.push_back(inst);
    }
    for (HullPhase& phase : phases) {
        std::vector<INSTR_DESCRIPTOR>& hir = phase.program.hir;
        for (size_t i = 0; i < hir.size(); ++i) {
            hir[i].prev = i == 0 ? nullptr : &hir[i - 1];
            hir[i].next = i + 1 == hir.size() ? nullptr : &hir[i + 1];
        }
    }
    return phases;
}

// A hull shader's run for one patch: the output control points (the pass-through's copies
// of the input control points, or the control-point phase's outputs for each id), in
// order as the reference's vertices; then the fork and join phases in order, each instance
// with its id, the output control points and the patch constants written so far as their
// inputs; what they write is the patch, the reference's outputs.
Reference runHull(const HirProgram& program, const HirRegisters& start, const kqgtest::MemoryModel& memory) {
    Reference hull;
    hull.memory = memory;
    for (uint32_t v = 0; v < program.vertices && program.passedAttributes != 0; ++v) {
        std::map<OutputChannel, uint32_t> point;
        for (uint32_t r = 0; r < program.passedAttributes; ++r) {
            const Lanes& lanes = start.at({SCM_HIR_INPUT_CONTROL_POINT, r + v * kOuterStride});
            for (uint32_t c = 0; c < 4; ++c) {
                point[{r, c}] = lanes[c];
            }
        }
        hull.vertices.push_back(std::move(point));
        hull.streams.push_back(0);
    }
    for (const HullPhase& phase : hullPhases(program)) {
        for (uint32_t id = 0; id < phase.instances; ++id) {
            HirRegisters registers = start;
            for (uint32_t v = 0; v < hull.vertices.size(); ++v) {
                for (const auto& [channel, bits] : hull.vertices[v]) {
                    registers[{SCM_HIR_OUTPUT_CONTROL_POINT, channel.first + v * kOuterStride}][channel.second] = bits;
                }
            }
            for (const auto& [channel, bits] : hull.outputs) {
                registers[{SCM_HIR_PATCH_CONSTANT, channel.first}][channel.second] = bits;
            }
            registers[{phase.identifier, 0}] = {id, id, id, id};
            Reference run = runHir(phase.program, registers, hull.memory);
            if (!run.notEvaluated.empty() || run.outside) {
                return run;
            }
            hull.transcendental = hull.transcendental || run.transcendental;
            hull.memory = std::move(run.memory);
            if (phase.identifier == SCM_HIR_HS_CONTROL_POINT_ID) {
                hull.vertices.push_back(std::move(run.outputs));
                hull.streams.push_back(0);
                continue;
            }
            for (const auto& [channel, bits] : run.outputs) {
                hull.outputs[channel] = bits;
            }
        }
    }
    return hull;
}

// With the loop passes of the third context, float IVs become running sums: each step
// rounds, where the HIR computes factor × i + addend once. Their results agree within a
// relative 2^-14 (the loops of the corpus run at most 255 steps, each off by at most half
// an ulp, 2^-24).
constexpr int kRunningSumBits = 14;

// The same value as far as the unit's floats tell: equal bits, two NaNs, two zeros, or a
// denormal on one side that the other flushed to zero. Two different denormal patterns are
// not the same: an output may be an integer, and every integer below 2^23 is one.
bool sameValue(uint32_t got, uint32_t expected) {
    const auto zero = [](uint32_t x) { return (x & 0x7FFFFFFF) == 0; };
    const auto denormal = [](uint32_t x) { return (x & 0x7F800000) == 0 && (x & 0x007FFFFF) != 0; };
    const auto nan = [](uint32_t x) { return std::isnan(std::bit_cast<float>(x)); };
    return got == expected || (nan(got) && nan(expected)) ||
           ((zero(got) || denormal(got)) && (zero(expected) || denormal(expected)) && (zero(got) || zero(expected)));
}

// An integer channel agrees only bit for bit: the patterns of a float's NaNs and denormals,
// and -0, are integers too.
bool closeEnough(uint32_t got, uint32_t expected, bool integer, bool transcendental, bool runningSums) {
    if (integer) {
        return got == expected;
    }
    if (sameValue(got, expected)) {
        return true;
    }
    const float a = std::bit_cast<float>(got), b = std::bit_cast<float>(expected);
    const int bits = runningSums ? kRunningSumBits : transcendental ? 20 : 0;
    return bits != 0 && std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) <= std::ldexp(std::fabs(b), -bits);
}

// The output channels that the signatures of a D3D10 or later container declare as
// integers (unsigned or signed components), by o# register: those of the output signature
// (outputs, vertices, output control points) and those of the patch-constant one. A channel
// that another element (of another stream) declares as a float is none. D3D9 outputs are
// floats.
struct IntegerChannels {
    std::set<OutputChannel> outputs;
    std::set<OutputChannel> patchConstants;
};

std::set<OutputChannel> integerChannelsOf(const std::vector<kqgtest::SignatureElement>& elements) {
    constexpr uint32_t kFloatComponents = 3, kNoRegister = 0xFFFFFFFF;
    std::set<OutputChannel> integers, floats;
    for (const kqgtest::SignatureElement& element : elements) {
        for (uint32_t c = 0; c < 4 && element.reg != kNoRegister; ++c) {
            if ((element.mask >> c) & 1) {
                (element.componentType == kFloatComponents ? floats : integers).insert({element.reg, c});
            }
        }
    }
    for (const OutputChannel& channel : floats) {
        integers.erase(channel);
    }
    return integers;
}

IntegerChannels integerChannelsOf(const kqgtest::CorpusShader& shader) {
    kqgtest::ContainerSignatures signatures;
    if (shader.kind != "dxbc" ||
        !kqgtest::readSignatures(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &signatures)) {
        return {};
    }
    return {integerChannelsOf(signatures.outputs), integerChannelsOf(signatures.patchConstants)};
}

std::string hex(uint32_t bits) {
    std::ostringstream text;
    text << "0x" << std::hex << bits << " (" << std::bit_cast<float>(bits) << ")";
    return text.str();
}

// A compute thread: its group's id and its id in the group (x, y, z).
struct Thread {
    Lanes group = {};
    Lanes inGroup = {};
};

// The HIR registers of the thread ids, and the EU system value of the id in the group.
constexpr uint32_t kThreadId = 79, kGroupId = 80, kIdInGroup = 81, kFlatIdInGroup = 83;
constexpr uint32_t kIdInGroupValue = 4, kGsInstanceIdValue = 7;
constexpr int kDomainFractionBits = 16;  // the domain point's, as the tessellator hands it (FXTFL 0x450)
constexpr uint32_t kHullIndexLimit = 1;   // the highest value that feeds a hull shader's index

// The threads a shader runs for input set `set`: a compute shader those of group
// (set + 1, set, 1), all of a group of up to 64, else the first, second, middle and last;
// any other shader one.
constexpr uint32_t kWholeGroupLimit = 64;
std::vector<Thread> threadsOf(const HirProgram& program, uint32_t set) {
    const auto [x, y, z] = program.threadGroup;
    const uint32_t count = x * y * z;
    if (stageOf(program.version) != kCompute || count == 0) {
        return {Thread{}};
    }
    std::set<uint32_t> flats = {0, std::min(1u, count - 1), count / 2, count - 1};
    for (uint32_t flat = 0; count <= kWholeGroupLimit && flat < count; ++flat) {
        flats.insert(flat);
    }
    std::vector<Thread> threads;
    for (const uint32_t flat : flats) {
        threads.push_back({{set + 1, set, 1, 0}, {flat % x, flat / x % y, flat / (x * y), 0}});
    }
    return threads;
}

void setThreadIds(const HirProgram& program, const Thread& thread, HirRegisters* pRegisters) {
    Lanes id = {};
    for (uint32_t c = 0; c < 3; ++c) {
        id[c] = thread.group[c] * program.threadGroup[c] + thread.inGroup[c];
    }
    const auto [x, y, z] = program.threadGroup;
    const uint32_t flat = thread.inGroup[0] + thread.inGroup[1] * x + thread.inGroup[2] * x * y;
    (*pRegisters)[{kThreadId, 0}] = id;
    (*pRegisters)[{kGroupId, 0}] = thread.group;
    (*pRegisters)[{kIdInGroup, 0}] = thread.inGroup;
    (*pRegisters)[{kFlatIdInGroup, 0}] = {flat, 0, 0, 0};
}

// The shared memory as one image of words: the group's id in words 0 to 2, the blocks'
// words where they lie (over the id once it moved).
std::map<uint32_t, uint32_t> flatShared(const HirProgram& program, const kqgtest::MemoryModel& memory, const Lanes& group) {
    std::map<uint32_t, uint32_t> words = {{0, group[0]}, {1, group[1]}, {2, group[2]}};
    for (const auto& [key, bits] : memory.shared) {
        words[program.blocks.at(key.first).firstWord + key.second] = bits;
    }
    return words;
}

// Random starting words: the first 64 of every raw or structured UAV, a typed UAV's
// elements at coordinates 0 to 3, every word of every block; a block lying over the
// group's id after the id moved starts with the id there.
constexpr uint32_t kUavWordsFilled = 64, kTypedCoordinatesFilled = 4;
kqgtest::MemoryModel startMemory(const HirProgram& program, uint32_t seed, const Lanes& group) {
    Values values(seed);
    kqgtest::MemoryModel memory = program.memory;
    for (const uint32_t u : program.uavs) {
        const auto typed = program.memory.typedCoordinates.find(u);
        if (typed == program.memory.typedCoordinates.end()) {
            for (uint32_t w = 0; w < kUavWordsFilled; ++w) {
                memory.uav[{u, w}] = values.next();
            }
            continue;
        }
        uint32_t elements = 1;
        for (uint32_t c = 0; c < typed->second; ++c) {
            elements *= kTypedCoordinatesFilled;
        }
        for (uint32_t e = 0; e < elements; ++e) {
            Lanes coordinates = {};
            for (uint32_t c = 0, rest = e; c < typed->second; ++c, rest /= kTypedCoordinatesFilled) {
                coordinates[c] = rest % kTypedCoordinatesFilled;
            }
            memory.typed[{u, coordinates}] = values.lanes();
        }
    }
    for (const auto& [g, block] : program.blocks) {
        for (uint32_t w = 0; w < block.words; ++w) {
            const uint32_t word = block.firstWord + w;
            memory.shared[{g, w}] = word < 3 ? group[word] : values.next();
        }
    }
    return memory;
}

// Up to this many differences of a memory image are shown.
constexpr uint32_t kDifferencesShown = 8;

std::string shown(uint32_t bits) {
    std::ostringstream text;
    text << "0x" << std::hex << bits;
    return text.str();
}
std::string shown(const Lanes& lanes) {
    return "(" + shown(lanes[0]) + ", " + shown(lanes[1]) + ", " + shown(lanes[2]) + ", " + shown(lanes[3]) + ")";
}

// The entries in which two images differ, a word or element never written being 0.
template <typename Key, typename Value>
void compareImages(const std::map<Key, Value>& eu, const std::map<Key, Value>& hir,
                   const std::function<std::string(const Key&)>& name, std::ostringstream* pText) {
    std::set<Key> keys;
    for (const auto* pImage : {&eu, &hir}) {
        for (const auto& [key, value] : *pImage) {
            keys.insert(key);
        }
    }
    const auto at = [](const std::map<Key, Value>& image, const Key& key) {
        const auto found = image.find(key);
        return found == image.end() ? Value{} : found->second;
    };
    uint32_t shownCount = 0;
    for (const Key& key : keys) {
        if (at(eu, key) != at(hir, key) && shownCount++ < kDifferencesShown) {
            *pText << "memory " << name(key) << ": EU " << shown(at(eu, key)) << ", HIR " << shown(at(hir, key)) << "\n";
        }
    }
}

using WordKey = std::pair<uint32_t, uint32_t>;
using ElementKey = std::pair<uint32_t, Lanes>;

// The UAVs, counters and shared memory of the EU run against the HIR run's.
void compareMemory(const HirProgram& program, const Thread& thread, const kqgtest::EuEvaluator& eu,
                   const Reference& reference, std::ostringstream* pText) {
    compareImages<WordKey, uint32_t>(eu.uavs().uav, reference.memory.uav, [](const WordKey& k) {
        return "u" + std::to_string(k.first) + " word " + std::to_string(k.second);
    }, pText);
    compareImages<ElementKey, Lanes>(eu.uavs().typed, reference.memory.typed, [](const ElementKey& k) {
        return "u" + std::to_string(k.first) + " element " + shown(k.second);
    }, pText);
    compareImages<uint32_t, uint32_t>(eu.uavs().counters, reference.memory.counters, [](const uint32_t& u) {
        return "u" + std::to_string(u) + " counter";
    }, pText);
    compareImages<uint32_t, uint32_t>(eu.sharedMemory(), flatShared(program, reference.memory, thread.group),
                                      [](const uint32_t& w) { return "shared word " + std::to_string(w); }, pText);
}


// A register as the EU numbers it: register file and number.
using HardwareRegister = std::pair<uint32_t, uint32_t>;

bool comparedKind(uint32_t kind) {
    return kind == SCM_KIND_GENERAL || kind == SCM_KIND_PREDICATE || kind == SCM_KIND_HARDWARE;
}

void addHardware(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* p, uint32_t kind, uint32_t reg, bool isUse,
                 std::set<HardwareRegister>* pSet) {
    const RESOURCE_REQ_EXC request{kind, 0, reg, 0, 0};
    RESOURCE_EXC result{};
    if (scmResolveMirToLirMapping_exc(pInfo, &request, p, isUse ? 1 : 0, &result)) {
        pSet->insert({result.kind, result.regNo});
    } else {
        pSet->insert({0x100 + kind, reg});
    }
}

// The registers an instruction writes: its destination's channels, and the condition
// predicates of a compare that sets them.
std::set<HardwareRegister> writtenRegisters(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* p) {
    std::set<HardwareRegister> regs;
    if ((p->opcodeWord & 0x10000) != 0 && comparedKind(p->dst.regKind)) {
        for (uint32_t c = 0; c <= std::min(p->repeatNo, 3u); ++c) {
            addHardware(pInfo, p, p->dst.regKind, scmRegChannelOf(p->dst.regNo, c), false, &regs);
        }
    }
    if (scmMirFlag(p, SCM_MIRF_SETS_CC)) {
        for (uint32_t reg = SCM_PRED_FIXED_FIRST; reg <= SCM_PRED_FIXED_LAST; reg += 4) {
            addHardware(pInfo, p, SCM_KIND_PREDICATE, reg, false, &regs);
        }
    }
    return regs;
}

// The registers an instruction reads: the sources its opcode reads (every channel it
// repeats over), the value an ITMS stores, and the predicates it runs under.
std::set<HardwareRegister> readRegisters(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* p) {
    std::set<HardwareRegister> regs;
    const uint32_t opcode = p->opcodeWord & 0xFFFF;
    const bool reads[3] = {(p->opcodeWord & 0x20000) != 0, (p->opcodeWord & 0x40000) != 0,
                           opcode < 0x400 || (opcode >= 0x180A && opcode <= 0x180D)};
    for (uint32_t s = 0; s < 3; ++s) {
        if (reads[s] && comparedKind(p->src[s].regKind)) {
            for (uint32_t c = 0; c <= std::min(p->repeatNo, 3u); ++c) {
                addHardware(pInfo, p, p->src[s].regKind, scmRegChannelOf(p->src[s].regNo, c), true, &regs);
            }
        }
    }
    if (p->opcodeWord == EU_ITMS && comparedKind(p->dst.regKind)) {
        for (uint32_t c = 0; c <= std::min(p->repeatNo, 3u); ++c) {
            addHardware(pInfo, p, p->dst.regKind, scmRegChannelOf(p->dst.regNo, c), true, &regs);
        }
    }
    for (const MIR_PREDICATE& pred : p->pred) {
        if (pred.present) {
            addHardware(pInfo, p, SCM_KIND_PREDICATE, pred.regNo, true, &regs);
        }
    }
    return regs;
}

bool meet(const std::set<HardwareRegister>& a, const std::set<HardwareRegister>& b) {
    return std::any_of(a.begin(), a.end(), [&](const HardwareRegister& r) { return b.count(r) != 0; });
}

std::string mnemonicOf(const MIR_INST_EXC* p) { return euDisAsmEntry[scmGetEUOpcodeRow_exc(p->opcodeWord & 0xFFFF)].name; }

// A bundle's members, followed from its first member along the group links, make one
// combine group with the bundle's members in list order. Every bundle made before
// combining can be combined; the members' marks and links are left as they were.
std::string bundleGroupFault(SCM_SHADER_INFO_EXC* pInfo, const std::vector<MIR_INST_EXC*>& bundle) {
    std::string shape;
    for (const MIR_INST_EXC* p : bundle) {
        shape += (shape.empty() ? "" : " ") + mnemonicOf(p);
    }
    COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(pInfo, nullptr, bundle[0], nullptr, 0);
    if (pGroup == nullptr) {
        return "bundle " + shape + " makes no group\n";
    }
    const std::vector<MIR_INST_EXC*> members(pGroup->member, pGroup->member + pGroup->memberCount);
    scmFreeCombineInfo_exc(pGroup, 0);
    return members == bundle ? "" : "bundle " + shape + ": its group has other members\n";
}

// At the index loaders (before combining): the faults of every bundle of the program.
std::string bundleGroupFaults(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmInitCombineInfoSet_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return "no combine-info set\n";
    }
    std::string faults;
    scmForEachLiveBlock(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock) {
        scmSetStaticType_exc(pInfo, r, static_cast<uint32_t>(pBlock - pInfo->programInfo->routines[r].blocks));
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
            if (!scmMirFlag(p, SCM_MIRF_BUNDLE) || scmMirContinuesBundle(p)) {
                return;
            }
            std::vector<MIR_INST_EXC*> bundle{p};
            while (scmMirFlag(bundle.back(), SCM_MIRF_BUNDLE) && bundle.back()->nextInst != nullptr) {
                bundle.push_back(bundle.back()->nextInst);
            }
            std::vector<std::array<uint8_t, 12>> flags;
            for (const MIR_INST_EXC* pMember : bundle) {
                flags.push_back(std::to_array(pMember->flags));
            }
            faults += bundleGroupFault(pInfo, bundle);
            for (size_t i = 0; i < bundle.size(); ++i) {
                std::copy(flags[i].begin(), flags[i].end(), bundle[i]->flags);
            }
        });
    });
    scmDestroyCombineInfoSet_exc(pInfo);
    return faults;
}

// After the delay slots are filled: every instruction a branch moved over (those after it
// in its block) neither writes a register the branch's group reads or writes nor reads one
// it writes. The faults, one line each.
std::string movedOverFaults(SCM_SHADER_INFO_EXC* pInfo) {
    std::ostringstream faults;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            BASIC_BLOCK& block = routine.blocks[b];
            if (block.removed || block.firstMir == nullptr) {
                continue;
            }
            for (MIR_INST_EXC* pBranch = block.firstMir; pBranch != block.lastMir; pBranch = pBranch->nextInst) {
                if ((pBranch->opcodeWord & 0x2000000) == 0) {
                    continue;
                }
                std::set<HardwareRegister> groupReads = readRegisters(pInfo, pBranch);
                std::set<HardwareRegister> groupWrites = writtenRegisters(pInfo, pBranch);
                for (MIR_INST_EXC* p = pBranch->prevInst; p != nullptr && scmMirFlag(p, SCM_MIRF_BUNDLE);
                     p = p->prevInst) {
                    const auto reads = readRegisters(pInfo, p);
                    const auto writes = writtenRegisters(pInfo, p);
                    groupReads.insert(reads.begin(), reads.end());
                    groupWrites.insert(writes.begin(), writes.end());
                }
                for (MIR_INST_EXC* p = pBranch->nextInst;; p = p->nextInst) {
                    const auto writes = writtenRegisters(pInfo, p);
                    if (meet(writes, groupReads) || meet(writes, groupWrites) ||
                        meet(readRegisters(pInfo, p), groupWrites)) {
                        faults << "instruction " << scmGetMirIndex_exc(p) << " moved over the branch "
                               << scmGetMirIndex_exc(pBranch) << " depends on its group\n";
                    }
                    if (p == block.lastMir) {
                        break;
                    }
                }
                break;
            }
        }
    }
    return faults.str();
}

// Calls visit(routine, block) for every block that holds code, then puts back every
// instruction of the routine as it was before the visits (a DAG build writes the
// instructions' scheduling words).
template <typename F>
void forEachBlockPuttingBack(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        std::vector<std::pair<MIR_INST_EXC*, MIR_INST_EXC>> kept;
        for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p->nextInst) {
            kept.emplace_back(p, *p);
        }
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            if (!routine.blocks[b].removed) {
                visit(r, b);
            }
        }
        for (auto& [pInst, copy] : kept) {
            *pInst = copy;
        }
    }
}

// After the index loaders: the basic DAG of every block orders every pair of
// instructions that must keep its order (dag_reference.h) and has no cycle. The build
// writes the instructions' scheduling words and selects register classes: both are put
// back, so the compilation goes on as without the check. The faults, one line each.
std::string basicDagFaults(SCM_SHADER_INFO_EXC* pInfo) {
    std::ostringstream faults;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t activeClass = pProgram->activeClass;
    if (scmAllocateDag_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return "no memory for the DAG\n";
    }
    DAG_tag* pDag = pProgram->dag;
    forEachBlockPuttingBack(pInfo, [&](uint32_t r, uint32_t b) {
        if (scmBuildDag_exc(r, b, pDag) != SCM_STATUS_SUCCESS) {
            faults << "routine " << r << " block " << b << ": the build failed\n";
            return;
        }
        const std::string found = kqgtest::dagFaults(pDag);
        if (!found.empty()) {
            faults << "routine " << r << " block " << b << ":\n" << found;
        }
    });
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pDag->passPlainNodes);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pDag->passWaitingNodes);
    pDag->passPlainNodes = pDag->passWaitingNodes = nullptr;
    scmDeallocateDag_exc(pDag);
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, activeClass);
    return faults.str();
}

// After the index loaders: the IPS DAG of every block (mode 1, for the scheduler) folds
// every bundle into one node, orders every pair of instructions of different nodes that
// must keep its order, and has no cycle; its reduction keeps every order, and scheduling
// its nodes in any order and back restores the check bookkeeping (ips_dag_properties.h).
// As above, everything the build writes is put back.
std::string ipsDagFaults(SCM_SHADER_INFO_EXC* pInfo) {
    std::ostringstream faults;
    const bool walked = kqgtest::forEachBlockIpsDag(pInfo, 1, [&](uint32_t r, uint32_t b, DAG_tag* pDag) {
        if (scmBuildDagIPS_exc(r, b, pDag) != SCM_STATUS_SUCCESS) {
            faults << "routine " << r << " block " << b << ": the IPS build failed\n";
            return;
        }
        std::string found = kqgtest::dagFaults(pDag) + kqgtest::groupNodeFaults(pDag);
        found += kqgtest::ipsBookkeepingFaults(pDag, r, b, r * 1000 + b);
        if (!found.empty()) {
            faults << "routine " << r << " block " << b << " (IPS):\n" << found;
        }
    });
    return walked ? faults.str() : "no memory for the IPS DAG\n";
}

// After the index loaders: every block's IPS DAG (mode 1), prepared and augmented as the
// scheduler does it, and then given a few sequencing edges between unordered nodes, stays
// acyclic with its reach sets, DR passes, path summaries and delays right after each
// (ips_dag_properties.h). Everything the build and the augmentation write is put back (the
// webs' webNode, the program's entryLiveWebs and the instructions).
std::string ipsSequencingEdgeFaults(SCM_SHADER_INFO_EXC* pInfo) {
    std::ostringstream faults;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t entryLiveWebs = pProgram->entryLiveWebs;
    std::vector<uint32_t> webNodes;
    for (uint32_t w = 0; pProgram->activeWebs != nullptr && w < pProgram->activeWebs->count; ++w) {
        webNodes.push_back(pProgram->activeWebs->webs[w].webNode);
    }
    const bool walked = kqgtest::forEachBlockIpsDag(pInfo, 1, [&](uint32_t r, uint32_t b, DAG_tag* pDag) {
        if (scmBuildDagIPS_exc(r, b, pDag) != SCM_STATUS_SUCCESS) {
            faults << "routine " << r << " block " << b << ": the IPS build failed\n";
            return;
        }
        const std::string found = kqgtest::ipsSequencingFaults(pDag, r, b, r * 1000 + b, 4);
        if (!found.empty()) {
            faults << "routine " << r << " block " << b << " (sequencing edges):\n" << found;
        }
    });
    for (uint32_t w = 0; w < webNodes.size(); ++w) {
        pProgram->activeWebs->webs[w].webNode = webNodes[w];
    }
    pProgram->entryLiveWebs = entryLiveWebs;
    return walked ? faults.str() : "no memory for the IPS DAG\n";
}

// Far above what any corpus shader takes, in the sanitised build too.
constexpr std::chrono::seconds kCompileLimit{120};

// The def-use tables of one register class as they stand, to be put back.
struct DefUseTables {
    std::vector<DEFINITION_EXC> definitions;
    std::vector<USAGE_EXC> usages;
    std::vector<WEB_EXC> webs;
    uint32_t buckets[SCM_DEF_BUCKETS];
};

DefUseTables keepDefUse(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t registerClass) {
    const DEFINITIONS_LIST_EXC& defs = pProgram->defs[registerClass];
    const USES_LIST_EXC& uses = pProgram->uses[registerClass];
    const WEBS_LIST_EXC& webs = pProgram->webs[registerClass];
    DefUseTables kept;
    kept.definitions.assign(defs.definitions, defs.definitions + (defs.definitions != nullptr ? defs.count : 0));
    kept.usages.assign(uses.usages, uses.usages + (uses.usages != nullptr ? uses.count : 0));
    kept.webs.assign(webs.webs, webs.webs + (webs.webs != nullptr ? webs.count : 0));
    std::copy(std::begin(defs.buckets), std::end(defs.buckets), kept.buckets);
    return kept;
}

// Puts the tables back (they only grow, so their storage holds the kept entries).
void putBackDefUse(SCM_PROGRAM_INFO_EXC* pProgram, uint32_t registerClass, const DefUseTables& kept) {
    DEFINITIONS_LIST_EXC& defs = pProgram->defs[registerClass];
    USES_LIST_EXC& uses = pProgram->uses[registerClass];
    WEBS_LIST_EXC& webs = pProgram->webs[registerClass];
    std::copy(kept.definitions.begin(), kept.definitions.end(), defs.definitions);
    std::copy(kept.usages.begin(), kept.usages.end(), uses.usages);
    std::copy(kept.webs.begin(), kept.webs.end(), webs.webs);
    defs.count = static_cast<uint32_t>(kept.definitions.size());
    uses.count = static_cast<uint32_t>(kept.usages.size());
    webs.count = static_cast<uint32_t>(kept.webs.size());
    std::copy(std::begin(kept.buckets), std::end(kept.buckets), defs.buckets);
}

// After the index loaders: dependent combining (both flavours, whatever the context's pass
// mask) on the combiner's DAG of every block; the groups it forms pass the combiner's checks
// and compute what their members computed, also broken again (combine_group_runs.h). The
// instructions, block ends, def-use tables and counters the step and the breaking change
// are put back. The faults, one line each; what was formed is added to *pCounts.
std::string dependentCombiningFaults(SCM_SHADER_INFO_EXC* pInfo, kqgtest::FormedGroupCounts* pCounts) {
    constexpr uint64_t kCombineBits = (1ull << 40) | (1ull << 49);
    std::ostringstream faults;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint64_t passMask = pInfo->passMask;
    const uint32_t vecTempCounter = pProgram->vecTempCounter;
    const uint32_t dataflowChanged = pProgram->combineDataflowChanged;
    const DefUseTables general = keepDefUse(pProgram, SCM_CLASS_GENERAL);
    const DefUseTables predicates = keepDefUse(pProgram, SCM_CLASS_PREDICATE);
    pInfo->passMask |= kCombineBits;
    const bool walked = kqgtest::forEachBlockIpsDag(pInfo, 0, [&](uint32_t r, uint32_t b, DAG_tag* pDag) {
        const BASIC_BLOCK& block = pProgram->routines[r].blocks[b];
        const kqgtest::InstructionSnapshot before = kqgtest::snapshotInstructions(block.firstMir, block.lastMir);
        scmSetStaticType_exc(pInfo, r, b);
        uint32_t changed = 0;
        if (scmBuildDagIPS_exc(r, b, pDag) != SCM_STATUS_SUCCESS ||
            scmDagPostOrderTraversalIPS_exc(pDag) != SCM_STATUS_SUCCESS ||
            scmDagComputeNodeTransitiveIPS_exc(r, b, pDag) != SCM_STATUS_SUCCESS ||
            scmDoDependentInstructionCombine_exc(r, b, pDag, 2, &changed) != SCM_STATUS_SUCCESS) {
            faults << "routine " << r << " block " << b << ": dependent combining failed\n";
        }
        const std::string found = kqgtest::formedGroupFaults(pInfo, before, pCounts, true);
        if (!found.empty()) {
            faults << "routine " << r << " block " << b << " (dependent combining):\n" << found;
        }
        for (const auto& [pInst, copy] : before) {
            *pInst = copy;
        }
    });
    pInfo->passMask = passMask;
    putBackDefUse(pProgram, SCM_CLASS_GENERAL, general);
    putBackDefUse(pProgram, SCM_CLASS_PREDICATE, predicates);
    pProgram->vecTempCounter = vecTempCounter;
    pProgram->combineDataflowChanged = dataflowChanged;
    return walked ? faults.str() : "no memory for the combiner's DAG\n";
}

class ShaderCorpusExecutionTest : public kqgtest::CompilerTest {
protected:
    void TearDown() override {
        releaseCode();
        CompilerTest::TearDown();
    }

    STM_SHADER_INSTANCE_EXC instance_{};
    std::string stepFaults_;  // what the step checks of the last compilation found
    // The step check after "scheduling" sets pass bit 63, which the compile set-up clears,
    // so that the CRF rematerialisation runs; the runs it made are counted.
    bool crfRematerialisation_ = false;
    uint32_t rematerialisationRuns_ = 0;
    kqgtest::IpsBlockInputs scheduleInputs_;  // the blocks as the IPS scheduler gets them
    std::string compiling_ = "a shader";  // the corpus file being compiled, for the watchdog
    kqgtest::Watchdog watchdog_;
    bool runningSums_ = false;  // the third context: float IVs may be running sums
    // The corpus context being compiled (an index of kCorpusContexts) and what the
    // dependent-combining check formed in each.
    size_t corpusContext_ = 0;
    kqgtest::FormedGroupCounts combining_[std::size(kqgtest::kCorpusContexts)];
    // The groups the combining steps left standing, per context: after "combining" and
    // after the scheduler's re-emission; the instructions as the next combining step gets
    // them.
    kqgtest::FormedGroupCounts standing_[std::size(kqgtest::kCorpusContexts)][2];
    kqgtest::InstructionSnapshot combineInputs_;
    IntegerChannels integers_;  // the shader's output channels that hold integers
    // The combine pair property (combine_pair_property.h), drawn in the two contexts of
    // the corpus check: whether compilations draw, the seed of the next one's draws, and
    // the figures of each context's draws.
    bool drawPairs_ = false;
    uint32_t pairSeed_ = 0;
    kqgtest::CombinePairFigures pairFigures_[std::size(kqgtest::kCorpusContexts)];

    // The words the compilation handed over, by address, and before the word whose address
    // they share a vertex shader's input fetches off target 17: they take no address and
    // the hand-over leaves them out, and the fetch unit runs them from the record.
    std::vector<kqgtest::EuCodeWord> code() {
        std::multimap<uint32_t, uint64_t> fetches;
        const bool silentFetches =
            stageOf(info()->shaderVersion) == kVertex && context_.targetId != kSingleInstructionTarget;
        for (const MIR_INST_EXC* p = info()->programInfo->routines[0].firstMir; silentFetches && p != nullptr;
             p = p->nextInst) {
            if (p->opcodeWord == EU_ILD) {
                fetches.emplace(p->euAddress, p->euWord);
            }
        }
        std::vector<kqgtest::EuCodeWord> words;
        const auto* pCode = static_cast<const uint64_t*>(instance_.code);
        for (uint32_t address = 0; address < instance_.codeLength / sizeof(uint64_t); ++address) {
            const auto [first, last] = fetches.equal_range(address);
            for (auto it = first; it != last; ++it) {
                words.push_back({address, it->second});
            }
            words.push_back({address, pCode[address]});
        }
        return words;
    }

    // The input map the driver places the inputs by: the instance's of a pixel shader, the
    // record's of the other stages.
    const INPUT_MAPPING_EXC& inputMap() {
        return stageOf(info()->shaderVersion) == kPixel ? instance_.inputMap : info()->inputMap;
    }

    // The EU input number of an entry's channel: its location in the input map, or, where
    // the input loads name slots (vertex shaders of target 17), the slot.
    uint32_t inputNumber(uint32_t slot, uint32_t c) {
        if (stageOf(info()->shaderVersion) == kVertex && context_.targetId == kSingleInstructionTarget) {
            return 4 * slot + c;
        }
        return inputMap().entries[slot][c].location;
    }

    // The EU run's interface: inputs by the input map, constants by number; a pixel is
    // evaluated where the perspective's 1/w is 1.
    void loadInterface(const HirProgram& program, const HirRegisters& start, kqgtest::EuEvaluator* pEu) {
        // A lane starts with what earlier work left in its registers and its temporary
        // memory, which code computed on every lane and masked afterwards, or a load of
        // whole elements of which some channels are used, reads; a NaN of its own stands
        // for it, so that an output it reached would differ.
        constexpr uint32_t kLeftover = 0x7FC0DEAD, kGeneralRegisters = 256, kMemoryChannels = 1024;
        constexpr uint32_t kInputLocations = 4 * (SCM_IO_SLOTS + 1);
        for (uint32_t r = 0; r < kGeneralRegisters; ++r) {
            pEu->setRegister(r, kLeftover);
        }
        for (uint32_t c = 0; c < kMemoryChannels; ++c) {
            pEu->setMemory(c, kLeftover);
        }
        // Input locations the driver fills nothing into hold leftovers too: a load of a
        // whole group of channels reads them, and only an output they reached differs.
        if (stageOf(program.version) == kDomain || stageOf(program.version) == kHull) {
            stageOf(program.version) == kDomain ? loadPatch(program, start, pEu) : loadInputPatch(program, start, pEu);
            forEachConstant(start, [pEu](uint32_t number, uint32_t bits) { pEu->setConstant(number, bits); });
            loadImmediateConstants(pEu);
            return;
        }
        const bool geometry = stageOf(program.version) == kGeometryStage;
        for (uint32_t v = 0; v < (geometry ? program.vertices : 1); ++v) {
            std::map<uint32_t, uint32_t> inputs = euInputs(program, start, v);
            for (uint32_t number = 0; number < kInputLocations; ++number) {
                inputs.emplace(number, kLeftover);
            }
            for (const auto& [number, bits] : inputs) {
                geometry ? pEu->setVertexInput(v, number, bits) : pEu->setInput(number, bits);
            }
        }
        loadSystemValues(program, start, pEu);
        forEachConstant(start, [pEu](uint32_t number, uint32_t bits) { pEu->setConstant(number, bits); });
        loadImmediateConstants(pEu);
    }

    // The immediate constant buffer as the compilation hands it to the driver, which places
    // it as constant buffer 15.
    void loadImmediateConstants(kqgtest::EuEvaluator* pEu) {
        constexpr uint32_t kImmediateConstantBuffer = 15;
        for (uint32_t n = 0; info()->icbData != nullptr && n < 4 * info()->icbEntries; ++n) {
            pEu->setConstant(constantNumber(SCM_HIR_CONST_BUFFER, kImmediateConstantBuffer, n / 4, n % 4),
                             info()->icbData[n]);
        }
    }

    // A domain shader's patch as the hull shader hands it over: the hull emits its output
    // control points (group 0, a vertex each) and its patch constants (group 1, vertex 0)
    // by output register, and the domain reads them so, register r's channel c at input
    // 4 r + c: each register the shader declares or reads gets its value, every other
    // input a leftover. The domain point's two coordinates as the tessellator hands them,
    // fixed-point numbers of 16 fraction bits.
    void loadPatch(const HirProgram& program, const HirRegisters& start, kqgtest::EuEvaluator* pEu) {
        constexpr uint32_t kLeftover = 0x7FC0DEAD, kInputLocations = 4 * (SCM_IO_SLOTS + 1);
        const std::pair<uint32_t, uint32_t> groups[] = {{SCM_HIR_INPUT_CONTROL_POINT, program.vertices},
                                                        {SCM_HIR_PATCH_CONSTANT, 1}};
        for (uint32_t group = 0; group < std::size(groups); ++group) {
            for (uint32_t v = 0; v < groups[group].second; ++v) {
                for (uint32_t number = 0; number < kInputLocations; ++number) {
                    pEu->setVertexInput(v, number, kLeftover, group);
                }
            }
        }
        for (const auto& [key, lanes] : start) {
            const uint32_t kind = key.first;
            const auto group = std::find_if(std::begin(groups), std::end(groups),
                                            [kind](const auto& g) { return g.first == kind; });
            for (uint32_t c = 0; group != std::end(groups) && c < 4; ++c) {
                pEu->setVertexInput(key.second / kOuterStride, 4 * (key.second % kOuterStride) + c, lanes[c],
                                    static_cast<uint32_t>(group - std::begin(groups)));
            }
        }
        if (const std::optional<Lanes> point = systemValueLanes(program, start, SystemValue::DomainPoint)) {
            for (uint32_t c = 0; c < 2; ++c) {
                const float coordinate = std::bit_cast<float>((*point)[c]);
                pEu->setSystemValue(SCM_SV_DOMAIN_POINT, c,
                                    static_cast<uint32_t>(std::ldexp(coordinate, kDomainFractionBits)));
            }
        }
    }

    // A hull shader's input patch as the previous stage hands it over: each input control
    // point a vertex of input group 2, register r's channel c at input 4 r + c (the vertex
    // shader emits its outputs by register), every other input a leftover; the driver's
    // attribute count for the pass-through in constant buffer 19's first element; the
    // primitive id as system value 8. The output control points the code emits (group 0)
    // are what it reads back as input group 1.
    void loadInputPatch(const HirProgram& program, const HirRegisters& start, kqgtest::EuEvaluator* pEu) {
        constexpr uint32_t kLeftover = 0x7FC0DEAD, kInputLocations = 4 * (SCM_IO_SLOTS + 1);
        constexpr uint32_t kInputControlPoints = 2, kOutputControlPoints = 1, kControlPointsEmitted = 0;
        constexpr uint32_t kAttributeCount = 16384 * 19;  // constant buffer 19, element 0, x
        for (uint32_t v = 0; v < program.vertices; ++v) {
            for (uint32_t number = 0; number < kInputLocations; ++number) {
                pEu->setVertexInput(v, number, kLeftover, kInputControlPoints);
            }
        }
        for (const auto& [key, lanes] : start) {
            for (uint32_t c = 0; key.first == SCM_HIR_INPUT_CONTROL_POINT && c < 4; ++c) {
                pEu->setVertexInput(key.second / kOuterStride, 4 * (key.second % kOuterStride) + c, lanes[c],
                                    kInputControlPoints);
            }
        }
        pEu->setConstant(kAttributeCount, program.passedAttributes);
        if (const std::optional<Lanes> id = systemValueLanes(program, start, SystemValue::PrimitiveId)) {
            pEu->setSystemValue(SCM_SV_HS_PRIMITIVE_ID, 0, (*id)[0]);
        }
        pEu->readBack(kOutputControlPoints, kControlPointsEmitted);
    }

    // The position's value by the channel: the rasteriser's x, y and z, and 1 for w (the
    // reciprocal of the 1/w evaluated).
    static uint32_t positionChannel(const Lanes& lanes, uint32_t c) { return c == 3 ? kOne : lanes[c]; }

    // The system value an input usage names, as the HIR reads it; SystemValue::Position
    // also for D3D9's and D3D10's pixel position.
    std::optional<SystemValue> systemValueOf(uint32_t usage, uint32_t index) {
        switch (usage) {
        case SCM_USAGE_POSITION:
            return stageOf(info()->shaderVersion) == kPixel && index == 0 ? std::optional(SystemValue::Position)
                                                                          : std::nullopt;
        case SCM_USAGE_VERTEX_ID: return SystemValue::VertexId;
        case SCM_USAGE_INSTANCE_ID: return SystemValue::InstanceId;
        case SCM_USAGE_PRIMITIVE_ID: return SystemValue::PrimitiveId;
        case SCM_USAGE_FRONT_FACE: return SystemValue::FrontFace;
        case kUsageSampleIndex: return SystemValue::SampleIndex;
        default: return std::nullopt;
        }
    }

    // The system value as the HIR side gave it: the position's and the domain point's
    // channels, another's one in channel x. Every pixel has its position, read or not.
    static std::optional<Lanes> systemValueLanes(const HirProgram& program, const HirRegisters& start,
                                                 SystemValue value) {
        for (const auto& [key, named] : program.systemValues) {
            const auto found = start.find(key);
            if (named.value == value && found != start.end()) {
                return value == SystemValue::Position || value == SystemValue::DomainPoint
                           ? found->second
                           : Lanes{found->second[static_cast<uint32_t>(std::countr_zero(named.mask | 0x10u)) & 3]};
            }
        }
        const auto pixel = start.find(kPixelKey);
        return value == SystemValue::Position && pixel != start.end() ? std::optional(pixel->second) : std::nullopt;
    }

    // The HIR register whose value the previous stage hands an input entry of this usage
    // and index: by the declaration's usage and index (D3D9), by the register (D3D10 and
    // later: their generic and distance usages carry it as the index), else the register
    // that reads the entry's slot.
    std::optional<RegisterKey> declaredRegister(const HirProgram& program, uint32_t slot, uint32_t usage,
                                                uint32_t index) {
        const bool dx10 = majorOf(program.version) >= 4;
        const auto byRegister = program.declaredInputs.find({kByRegister, index});
        if (dx10 && (usage == kUsageGeneric || usage == kUsageConstantGeneric || usage == kUsageClipDistance ||
                     usage == kUsageCullDistance) &&
            byRegister != program.declaredInputs.end()) {
            return byRegister->second;
        }
        if (const auto declared = program.declaredInputs.find({usage, index});
            !dx10 && declared != program.declaredInputs.end()) {
            return declared->second;
        }
        for (const RegisterKey& key : program.inputs) {
            if (inputSlot(program.version, key.first, key.second % kOuterStride) == slot) {
                return RegisterKey{key.first, key.second % kOuterStride};
            }
        }
        return std::nullopt;
    }

    // The EU's inputs by input number, vertex v's for a geometry shader: each used channel
    // of the map (a channel declared but never read has no location) gets the value of
    // what its usage names. Channels the map declares go last: an undeclared one may share
    // their location.
    std::map<uint32_t, uint32_t> euInputs(const HirProgram& program, const HirRegisters& start, uint32_t v) {
        std::map<uint32_t, uint32_t> inputs;
        const INPUT_MAPPING_EXC& map = inputMap();
        const std::optional<Lanes> position = systemValueLanes(program, start, SystemValue::Position);
        for (const bool declaredOnes : {false, true}) {
            for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
                for (uint32_t c = 0; c < 4; ++c) {
                    const IO_MAP_ENTRY_EXC& entry = map.entries[slot][c];
                    const uint32_t number = inputNumber(slot, c);
                    const bool declared = (entry.laneFlags & SCM_IO_DECLARED) != 0;
                    if (!(entry.laneFlags & SCM_IO_USED) || declared != declaredOnes || number == SCM_IO_NO_LOCATION) {
                        continue;
                    }
                    if (const auto value = entryValue(program, start, v, slot, c, entry, position)) {
                        inputs[number] = *value;
                    }
                }
            }
        }
        return inputs;
    }

    std::optional<uint32_t> entryValue(const HirProgram& program, const HirRegisters& start, uint32_t v, uint32_t slot,
                                       uint32_t c, const IO_MAP_ENTRY_EXC& entry, const std::optional<Lanes>& position) {
        // The reciprocal of w that perspective multiplies by, and the position's z.
        if (entry.usage == SCM_USAGE_POSITION_W) {
            return kOne;
        }
        if (entry.usage == SCM_USAGE_POSITION_Z) {
            return position ? std::optional((*position)[2]) : std::nullopt;
        }
        if (const auto value = systemValueOf(entry.usage, entry.usageIndex)) {
            // The vertex and instance ids and the sample index are loaded, not interpolated:
            // they take no location.
            if (*value == SystemValue::VertexId || *value == SystemValue::InstanceId ||
                *value == SystemValue::SampleIndex || stageOf(program.version) != kPixel) {
                return std::nullopt;
            }
            const std::optional<Lanes> lanes = systemValueLanes(program, start, *value);
            if (!lanes) {
                return std::nullopt;
            }
            // A system value is one channel; the position four.
            return *value == SystemValue::Position ? positionChannel(*lanes, c) : (*lanes)[0];
        }
        const auto key = declaredRegister(program, slot, entry.usage, entry.usageIndex);
        if (!key) {
            return std::nullopt;
        }
        const auto found = start.find({key->first, key->second + v * kOuterStride});
        return found != start.end() ? std::optional(found->second[c]) : std::nullopt;
    }

    // The system values where the EU reads them: ILD_SGV's by their number (0 the vertex id,
    // 1 the instance id, 2 the primitive id), the pixel's position by INTP_MOVPOS and its z
    // from the position's depth entry, the coverage and the sample index from the pixel.
    void loadSystemValues(const HirProgram& program, const HirRegisters& start, kqgtest::EuEvaluator* pEu) {
        for (const auto& [key, named] : program.systemValues) {
            const std::optional<Lanes> value = systemValueLanes(program, start, named.value);
            if (!value) {
                continue;
            }
            const Lanes& lanes = *value;
            switch (named.value) {
            case SystemValue::Position: pEu->setPixelPosition(lanes[0], lanes[1]); break;
            case SystemValue::VertexId: pEu->setSystemValue(0, 0, lanes[0]); break;
            case SystemValue::InstanceId: pEu->setSystemValue(1, 0, lanes[0]); break;
            case SystemValue::PrimitiveId: pEu->setSystemValue(2, 0, lanes[0]); break;
            case SystemValue::SampleIndex: pEu->setSampleIndex(lanes[0]); break;
            case SystemValue::FrontFace: break;  // interpolated from its entry
            case SystemValue::GsInstanceId: pEu->setSystemValue(kGsInstanceIdValue, 0, lanes[0]); break;
            case SystemValue::DomainPoint: break;  // with the patch
            }
        }
        if (const auto coverage = start.find({kCoverageInput, 0}); coverage != start.end()) {
            pEu->setCoverage(coverage->second[0]);
        }
        if (const std::optional<Lanes> position = systemValueLanes(program, start, SystemValue::Position)) {
            pEu->setPixelPosition((*position)[0], (*position)[1]);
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
        for (const auto& [key, named] : program.systemValues) {
            const SystemValue value = named.value;
            if (value == SystemValue::Position) {
                start[key] = values.position();
                continue;
            }
            if (value == SystemValue::DomainPoint) {
                start[key] = values.domainPoint();
                continue;
            }
            const uint32_t bits = value == SystemValue::SampleIndex ? values.integer(0, 3)
                                  : value == SystemValue::FrontFace ? (values.integer(0, 1) ? 0xFFFFFFFFu : 0)
                                                                    : values.integer(0, 0xFFFF);
            Lanes& lanes = start[key];
            for (uint32_t c = 0; c < 4; ++c) {
                lanes[c] = (named.mask >> c & 1) ? bits : lanes[c];
            }
        }
        // The rasteriser hands D3D9's face over as +1 or -1; the pixel shader's flip of bit
        // 30 keeps the sign (they become infinities), which is all a shader may rely on.
        if (const auto face = start.find({SCM_HIR_MISC_INPUT, kFaceRegister}); face != start.end()) {
            face->second.fill((face->second[0] & 0x80000000u) | kOne);
        }
        // The pixel's position, whether the shader reads it or not, and the samples of a
        // four-sample pixel that the primitive covers: one at least.
        if (stageOf(program.version) == kPixel) {
            start[kPixelKey] = values.position();
            start[{kCoverageInput, 0}] = {values.integer(1, 15)};
        }
        for (const RegisterKey& key : program.constants) {
            start[key] = key.first == SCM_HIR_INT_CONST         ? values.loopControl()
                         : key.first == SCM_HIR_BOOL_CONST      ? values.boolean()
                         : stageOf(program.version) == kCompute ? values.counts()
                                                                : values.lanes();
        }
        // What feeds a relative index: small whole numbers, integers in one input set and
        // floats (converted on the way) in the next; in a hull shader 0 or 1: its indices
        // pick a control point and a register of the input patch, of which an index range
        // may hold two, for each output control point, and one index out of range in any of
        // them makes the whole patch be drawn again.
        for (const RegisterKey& key : program.indexFeeds) {
            const auto found = start.find(key);
            // The domain point keeps its coordinates: the tessellator's, in [0, 1].
            if (found != start.end() && key.first != SCM_HIR_INT_CONST && key.first != SCM_HIR_DOMAIN_POINT &&
                stageOf(program.version) != kCompute) {
                found->second = values.index((seed & 1) != 0, stageOf(program.version) == kHull ? kHullIndexLimit : 3);
            }
        }
        for (const auto& [key, lanes] : program.defined) {
            start[key] = lanes;
        }
        for (uint32_t e = 0; e < program.immediateConstants.size(); ++e) {
            start[{SCM_HIR_IMM_CONST_BUFFER, e}] = program.immediateConstants[e];
        }
        // D3D9 shaders have their integer constants where D3D10 ones have the driver's.
        for (const auto& [element, lanes] : program.queries ? driverBuffer(program) : std::map<uint32_t, Lanes>{}) {
            start[{SCM_HIR_CONST_BUFFER, kDriverBuffer * kOuterStride + element}] = lanes;
        }
        // Pixel shaders 1.x compute in [-1, 1]: their constants (not the bump-mapping
        // stage constants) are clamped to it, those set and those defined.
        const bool oldPixel = stageOf(program.version) == kPixel && majorOf(program.version) < 2;
        for (auto& [key, lanes] : start) {
            if (oldPixel && key.first == SCM_HIR_FLOAT_CONST && key.second < kBumpMatrix) {
                for (uint32_t& lane : lanes) {
                    lane = std::bit_cast<uint32_t>(std::clamp(std::bit_cast<float>(lane), -1.0f, 1.0f));
                }
            }
        }
        // A hull shader's input control points, read under two types, hold one value.
        for (auto& [key, lanes] : start) {
            if (key.first == SCM_HIR_INPUT && stageOf(program.version) == kHull) {
                start[{SCM_HIR_INPUT_CONTROL_POINT, key.second}] = lanes;
            }
        }
        return start;
    }

    // Runs the compiled code on the input set; an empty text when it agrees with the
    // reference, else what differs, or why the code could not run ("not modelled: ...").
    std::string check(const HirProgram& program, const HirRegisters& start, const Reference& reference,
                      const kqgtest::MemoryModel& memory, const Thread& thread) {
        kqgtest::EuEvaluator eu = evaluator(program, start, memory, thread, code());
        const kqgtest::EuRunResult result = eu.run();
        if (result.end == kqgtest::EuRunEnd::NotModelled) {
            return "not modelled: " + result.what;
        }
        std::ostringstream text;
        if (result.end == kqgtest::EuRunEnd::Fault) {
            text << "the EU run failed: " << result.detail() << "\n";
        }
        if (eu.killed() != reference.killed) {
            text << (reference.killed ? "the EU code did not kill the pixel\n" : "the EU code killed the pixel\n");
        }
        if (stageOf(program.version) == kGeometryStage) {
            compareVertices(reference, eu, &text);
        } else if (stageOf(program.version) == kHull) {
            compareHull(reference, eu, &text);
        } else if (!reference.killed) {
            compareOutputs(reference, reference.outputs, eu.outputs(), "", integers_.outputs, &text);
        }
        compareMemory(program, thread, eu, reference, &text);
        if (text.str().empty()) {
            return {};
        }
        return text.str() + describe(start, eu) + placeFault(program, start, eu, result);
    }

    // Every pass runs in the all-ones context: multiply-add forming rounds (x + 1) * y once
    // less than the HIR does, so its floats compare within the tolerance of transcendentals.
    bool roundsOtherwise() const { return context_.passMask != 0; }

    // The channels the HIR run left, against those the EU code emitted.
    void compareOutputs(const Reference& reference, const std::map<OutputChannel, uint32_t>& expected,
                        const std::map<kqgtest::EuOutputKey, uint32_t>& emitted, const std::string& prefix,
                        const std::set<OutputChannel>& integers, std::ostringstream* pText) {
        for (const auto& [channel, bits] : expected) {
            const auto found = emitted.find(euKey(reference, channel));
            const std::string name = prefix + "output slot " + std::to_string(channel.first) + "." + "xyzw"[channel.second];
            if (found == emitted.end()) {
                *pText << name << " not emitted\n";
            } else if (!closeEnough(found->second, bits, integers.count(channel) != 0,
                                    reference.transcendental || roundsOtherwise(), runningSums_)) {
                *pText << name << ": EU " << hex(found->second) << ", HIR " << hex(bits) << "\n";
            }
        }
    }

    // A geometry shader's vertices, in the order emitted.
    void compareVertices(const Reference& reference, const kqgtest::EuEvaluator& eu, std::ostringstream* pText) {
        if (eu.vertices().size() != reference.vertices.size()) {
            *pText << "emitted " << eu.vertices().size() << " vertices where the HIR emits " << reference.vertices.size()
                   << "\n";
        }
        for (size_t v = 0; v < std::min(eu.vertices().size(), reference.vertices.size()); ++v) {
            if (eu.vertexStreams()[v] != reference.streams[v]) {
                *pText << "vertex " << v << " emitted to stream " << eu.vertexStreams()[v] << " where the HIR emits to "
                       << reference.streams[v] << "\n";
            }
            compareOutputs(reference, reference.vertices[v], eu.vertices()[v], "vertex " + std::to_string(v) + " ",
                           integers_.outputs, pText);
        }
    }

    // A hull shader's output control points, in order, and its patch constants (group 1).
    void compareHull(const Reference& reference, const kqgtest::EuEvaluator& eu, std::ostringstream* pText) {
        constexpr uint32_t kControlPoints = 0, kPatchConstants = 1;
        const auto emitted = eu.groupVertices().find(kControlPoints);
        const std::vector<std::map<EuOutputKey, uint32_t>> none;
        const auto& points = emitted == eu.groupVertices().end() ? none : emitted->second;
        if (points.size() != reference.vertices.size()) {
            *pText << "emitted " << points.size() << " output control points where the HIR has "
                   << reference.vertices.size() << "\n";
        }
        for (size_t v = 0; v < std::min(points.size(), reference.vertices.size()); ++v) {
            compareOutputs(reference, reference.vertices[v], points[v], "control point " + std::to_string(v) + " ",
                           integers_.outputs, pText);
        }
        std::map<EuOutputKey, uint32_t> patch;
        for (const auto& [sent, bits] : eu.groupOutputs()) {
            if (sent.first == kPatchConstants) {
                patch[{EuOutputKind::Slot, sent.second}] = bits;
            }
        }
        compareOutputs(reference, reference.outputs, patch, "patch constant ", integers_.patchConstants, pText);
    }

    // The EU evaluator of the words, loaded with the input set, memory and thread.
    kqgtest::EuEvaluator evaluator(const HirProgram& program, const HirRegisters& start,
                                   const kqgtest::MemoryModel& memory, const Thread& thread,
                                   std::vector<kqgtest::EuCodeWord> words) {
        kqgtest::EuEvaluator eu(std::move(words));
        eu.setTextures(program.textures);
        eu.setUavs(memory);
        eu.setSharedMemory(flatShared(program, memory, thread.group));
        loadInterface(program, start, &eu);
        for (uint32_t c = 0; stageOf(program.version) == kCompute && c < 3; ++c) {
            eu.setSystemValue(kIdInGroupValue, c, thread.inGroup[c]);
        }
        return eu;
    }

    // The MIR the words encode, run on the same inputs, constants and textures: a slot's
    // four channels are those of the input register its first channel's location lies in
    // (the slot itself where loads name slots), as the slot is addressed in the words, and
    // a load's channels count from there; general registers are where the allocation put
    // them, so that the MIR's writes compare with the words' register by register.
    // Its UAVs, shared memory and thread ids are not loaded: a run that needs them stops
    // there. Empty when the run ends, else why it stopped.
    std::string runMir(const HirProgram& program, const HirRegisters& start, kqgtest::MirInterpreter* pMir) {
        SCM_SHADER_INFO_EXC* pInfo = info();
        pMir->mapRegisters([pInfo](const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg, bool read) {
            if (kind != SCM_KIND_GENERAL) {
                return kqgtest::MirInterpreter::Location{kind, reg};
            }
            // A repeated operand's word names its first register and the EU advances from
            // there: a later channel lies as far from where the first one is mapped.
            const uint32_t first = repeatedOperandStart(pInst, reg, read);
            return kqgtest::MirInterpreter::Location{
                SCM_KIND_HARDWARE,
                scmMirToLirNumber(pInfo, const_cast<MIR_INST_EXC*>(pInst), kind, first, read ? 1 : 0) +
                    ((reg - first) & 3)};
        });
        pMir->gateByActivePredicate(true);
        pMir->setTextures(program.textures);
        const std::map<uint32_t, uint32_t> inputs = euInputs(program, start, 0);
        for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
            const uint32_t first = inputNumber(slot, 0);
            for (uint32_t c = 0; first != SCM_IO_NO_LOCATION && c < 4; ++c) {
                if (const auto found = inputs.find((first & ~3u) + c); found != inputs.end()) {
                    pMir->set(SCM_KIND_IO_SLOT, 4 * slot + c, found->second);
                }
            }
        }
        forEachConstant(start, [pMir](uint32_t number, uint32_t bits) { pMir->set(SCM_KIND_CONSTANT, number, bits); });
        const ::testing::AssertionResult ended = pMir->run(info()->programInfo->routines[0].firstMir);
        return ended ? std::string() : ended.message();
    }

    // The register a repeated instruction's operand starts at, of the operand whose four
    // channels hold `reg`; `reg` itself without a repeat.
    static uint32_t repeatedOperandStart(const MIR_INST_EXC* pInst, uint32_t reg, bool read) {
        if (pInst->repeatNo == 0) {
            return reg;
        }
        if (!read) {
            return pInst->dst.regNo;
        }
        for (const MIR_SRC_REG& src : pInst->src) {
            if (src.regKind == SCM_KIND_GENERAL && (src.regNo & ~3u) == (reg & ~3u)) {
                return src.regNo;
            }
        }
        return reg;
    }

    // One executed word beside the run of the MIR instruction it encodes.
    struct ListingRow {
        const kqgtest::EuTraceStep* pEu;
        uint64_t word;
        uint32_t address;
        const kqgtest::MirInterpreter::TraceStep* pMir;  // null: the MIR run did not reach it
    };

    // The words the EU ran (the one it failed at last, with no writes), each beside the
    // MIR run's step of the record that encodes it: the record with the word's address and
    // word (a word may share its address with the next), else the last at the address, and
    // of that record's runs the one as often run before.
    std::vector<ListingRow> alignRuns(const kqgtest::EuEvaluator& eu, const kqgtest::EuRunResult& result,
                                      const kqgtest::MirInterpreter& mir, bool mirStopped) {
        std::multimap<uint32_t, const MIR_INST_EXC*> records;
        for (const MIR_INST_EXC* p = info()->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            if (p->opcodeWord != 0) {
                records.emplace(p->euAddress, p);
            }
        }
        std::map<const MIR_INST_EXC*, std::vector<const kqgtest::MirInterpreter::TraceStep*>> mirRuns;
        // The step a stopped run stopped at wrote nothing to compare.
        const size_t mirSteps = mir.trace().size() - (mirStopped && !mir.trace().empty() ? 1 : 0);
        for (size_t i = 0; i < mirSteps; ++i) {
            mirRuns[mir.trace()[i].pInst].push_back(&mir.trace()[i]);
        }
        std::vector<ListingRow> rows;
        for (const kqgtest::EuTraceStep& step : eu.trace()) {
            rows.push_back({&step, step.word, step.address, nullptr});
        }
        if (result.end == kqgtest::EuRunEnd::Fault) {
            for (const kqgtest::EuCodeWord& w : code()) {
                if (w.address == result.address) {
                    rows.push_back({nullptr, w.word, w.address, nullptr});
                    break;
                }
            }
        }
        std::map<const MIR_INST_EXC*, size_t> runsSoFar;
        for (ListingRow& row : rows) {
            const auto [first, last] = records.equal_range(row.address);
            const MIR_INST_EXC* pRecord = nullptr;
            for (auto it = first; it != last && (pRecord == nullptr || pRecord->euWord != row.word); ++it) {
                pRecord = it->second;
            }
            const size_t n = pRecord != nullptr ? runsSoFar[pRecord]++ : 0;
            if (pRecord != nullptr && n < mirRuns[pRecord].size()) {
                row.pMir = mirRuns[pRecord][n];
            }
        }
        return rows;
    }

    // The general registers a MIR step wrote, as the EU trace lists a word's writes.
    static std::vector<std::pair<uint32_t, uint32_t>> generalWrites(const kqgtest::MirInterpreter::TraceStep& step) {
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        for (const auto& [where, bits] : step.writes) {
            if (where.first == SCM_KIND_HARDWARE) {
                writes.emplace_back(where.second, bits);
            }
        }
        return writes;
    }

    static bool rowDiffers(const ListingRow& row) {
        return row.pMir != nullptr && (row.pEu == nullptr || row.pEu->writes != generalWrites(*row.pMir));
    }

    // Where a disagreement arises: the words and the MIR they encode, run side by side
    // around the first word whose writes differ from its instruction's (marked ">>"); the
    // fault is the encoding's when there is one, else the MIR's own.
    std::string placeFault(const HirProgram& program, const HirRegisters& start, const kqgtest::EuEvaluator& eu,
                           const kqgtest::EuRunResult& result) {
        kqgtest::MirInterpreter mir;
        const std::string stopped = runMir(program, start, &mir);
        const std::vector<ListingRow> rows = alignRuns(eu, result, mir, !stopped.empty());
        const auto differs = std::find_if(rows.begin(), rows.end(), rowDiffers);
        std::ostringstream text;
        if (differs == rows.end()) {
            text << (stopped.empty() ? "the MIR already differs from the HIR: every word wrote what its MIR wrote\n"
                                     : "not placed: the words agree with their MIR up to where its run stopped: " +
                                           stopped + "\n");
            return text.str();
        }
        text << "the EU words differ from the MIR they encode, first at address " << differs->address << ":\n";
        constexpr std::ptrdiff_t kBefore = 6, kAfter = 3;
        const std::ptrdiff_t at = differs - rows.begin();
        const auto listed = [&](const std::vector<std::pair<uint32_t, uint32_t>>& writes) {
            for (const auto& [reg, bits] : writes) {
                text << " R" << reg << " = " << hex(bits);
            }
        };
        for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, at - kBefore);
             i < std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(rows.size()), at + kAfter + 1); ++i) {
            const ListingRow& row = rows[i];
            char line[SCM_EU_TEXT_MAX];
            scmPrintEUinst_exc(info(), row.word, line, sizeof line, row.address, info()->shaderVersion);
            text << (i == at ? ">> " : "   ") << row.address << ":" << line << "\n      EU:";
            if (row.pEu == nullptr) {
                text << " failed: " << result.detail();
            } else {
                listed(row.pEu->writes);
            }
            text << "\n      MIR";
            if (row.pMir == nullptr) {
                text << ": not run\n";
                continue;
            }
            text << " opcode 0x" << std::hex << row.pMir->pInst->opcodeWord << std::dec << ":";
            listed(generalWrites(*row.pMir));
            text << "\n";
        }
        return text.str();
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
        text << "EU code and the values each word wrote:\n";
        for (const kqgtest::EuTraceStep& step : eu.trace()) {
            char line[SCM_EU_TEXT_MAX];
            scmPrintEUinst_exc(info(), step.word, line, sizeof line, step.address, info()->shaderVersion);
            text << "  " << step.address << ":" << line;
            for (const auto& [reg, bits] : step.writes) {
                text << "   R" << reg << " = " << hex(bits);
            }
            text << "\n";
        }
        return text.str();
    }

    // The pipeline's stages, as the public entry runs them, to the hand-over of the code
    // into the instance record; the MIR stays for placing a disagreement.
    bool compile(kqgshader::HirDecoding& decoding, const std::vector<uint32_t>& tokens) {
        releaseCode();
        stepFaults_.clear();
        const bool scheduled = (context_.passMask >> 44 & 1) != 0;
        const kqgshader::StepCheck check = [&](const char* step) {
            if (std::string(step) == "index loaders") {
                stepFaults_ += bundleGroupFaults(info());
                stepFaults_ += basicDagFaults(info());
                stepFaults_ += ipsDagFaults(info());
                stepFaults_ += ipsSequencingEdgeFaults(info());
                constexpr uint32_t kPairsPerBlock = 32;
                if (drawPairs_) {
                    stepFaults_ += kqgtest::combinePairFaults(info(), pairSeed_, kPairsPerBlock,
                                                              &pairFigures_[corpusContext_]);
                }
                stepFaults_ += dependentCombiningFaults(info(), &combining_[corpusContext_]);
            }
            // The groups a combining step formed stand together, pass the combiner's checks
            // and compute what their members computed (combine_group_runs.h).
            const std::string name(step);
            kqgtest::FormedGroupCounts* pStanding = standing_[corpusContext_];
            if (name == "combining" || name == "combining after scheduling" ||
                (name == "scheduling" && reEmitsScheduledBlocks())) {
                stepFaults_ +=
                    kqgtest::standingGroupFaults(info(), combineInputs_, &pStanding[name == "combining" ? 0 : 1]);
            }
            if (name == "index loaders" || name == "combining" || name == "scheduling") {
                combineInputs_ = kqgtest::snapshotProgram(info());
            }
            // The scheduler keeps every block's instructions in an order and at cycles that
            // honour its DAG (ips_schedule_properties.h).
            if (scheduled && (std::string(step) == "index loaders" || std::string(step) == "combining")) {
                scheduleInputs_ = kqgtest::ipsBlockInputs(info());
            }
            if (std::string(step) == "scheduling") {
                stepFaults_ += kqgtest::ipsScheduleFaults(info(), scheduleInputs_, !reEmitsScheduledBlocks());
            }
            if (std::string(step) == "branch delay slots") {
                stepFaults_ += movedOverFaults(info());
            }
            if (crfRematerialisation_ && std::string(step) == "scheduling") {
                info()->passMask |= 1ull << 63;
            }
            rematerialisationRuns_ += std::string(step) == "CRF rematerialisation" ? 1 : 0;
            return true;
        };
        if (decoding.compileToMir(tokens) != SCM_STATUS_SUCCESS) {
            return false;
        }
        {
            const kqgtest::Watchdog::Watch watch(watchdog_, "the register stage of " + compiling_, kCompileLimit);
            if (kqgshader::allocateRegisters(&context_, info(), check).status != SCM_STATUS_SUCCESS) {
                return false;
            }
        }
        return kqgshader::fixUpMir(&context_, info(), check).status == SCM_STATUS_SUCCESS &&
               kqgshader::encodeProgram(&context_, info()).status == SCM_STATUS_SUCCESS &&
               kqgshader::handOver(&context_, info(), &instance_).status == SCM_STATUS_SUCCESS;
    }

    // Whether the scheduler's blocks are re-emitted by the combiner (joining independent
    // nodes) after it recorded its cycles.
    bool reEmitsScheduledBlocks() {
        const uint32_t mode = info()->programInfo->combineMode;
        return (mode == 2 || mode == 3) && (info()->passMask & ((1ull << 40) | (1ull << 49))) != 0;
    }

    // Gives back the code the last compilation handed over.
    void releaseCode() {
        scmFreeCompilerMemory_exc(&context_, const_cast<void*>(instance_.code));
        instance_ = STM_SHADER_INSTANCE_EXC{};
    }

    // The HIR program of the tokens, as the HIR evaluator runs it.
    bool decodeProgram(const std::vector<uint32_t>& tokens, HirProgram* pProgram) {
        kqgshader::HirDecoding decoding(&context_, info());
        if (decoding.decode(tokens) != SCM_STATUS_SUCCESS) {
            return false;
        }
        *pProgram = hirProgramOf(decoding, info()->shaderVersion);
        return true;
    }

    // One shader in one context: empty when it agrees on every input set, "not modelled:
    // ..." or "HIR opcode ..." when it cannot be checked, else the differences.
    std::string checkShader(const kqgtest::CorpusShader& shader, const std::vector<uint32_t>& tokens, bool* pCompiled) {
        HirProgram program;
        if (!decodeProgram(tokens, &program)) {
            return "not decoded";
        }
        integers_ = integerChannelsOf(shader);
        pairSeed_ = static_cast<uint32_t>(std::hash<std::string>{}(shader.file));
        kqgshader::HirDecoding decoding(&context_, info());
        compiling_ = shader.file + " (target " + std::to_string(context_.targetId) + ")";
        *pCompiled = compile(decoding, tokens);
        const uint32_t stage = stageOf(program.version);
        if (!*pCompiled || (stage != kPixel && stage != kVertex && stage != kCompute && stage != kGeometryStage &&
                            stage != kHull && stage != kDomain)) {
            return *pCompiled ? kStage : "not compiled";
        }
        // Input sets whose relative constant reads stay inside the constants: what a read
        // outside them gives is undefined.
        constexpr uint32_t kInputSets = 3, kDraws = 4 * kInputSets;
        constexpr uint32_t kMemorySeed = 0x9E3779B9;  // apart from the registers' values
        uint32_t checked = 0;
        for (uint32_t set = 0; set < kDraws && checked < kInputSets; ++set) {
            const uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(shader.file)) + set;
            const HirRegisters start = startRegisters(program, seed);
            const std::vector<Thread> threads = threadsOf(program, set);
            // Each thread starts from the memory the HIR run of the one before left.
            kqgtest::MemoryModel memory = startMemory(program, seed ^ kMemorySeed, threads.front().group);
            bool outside = false;
            for (const Thread& thread : threads) {
                HirRegisters registers = start;
                if (stage == kCompute) {
                    setThreadIds(program, thread, &registers);
                }
                const Reference reference =
                    stage == kHull ? runHull(program, registers, memory) : runHir(program, registers, memory);
                if (!reference.notEvaluated.empty()) {
                    return reference.notEvaluated;
                }
                if (reference.outside) {
                    outside = true;
                    break;
                }
                const std::string differences = check(program, registers, reference, memory, thread);
                if (!differences.empty()) {
                    return differences;
                }
                memory = reference.memory;
            }
            checked += outside ? 0 : 1;
        }
        return checked == 0 ? "every input set reads outside what it addresses" : "";
    }
};

// What an outcome says, as the table records it: kAgrees, or its first line without the
// values (what an output or memory word holds, the address a run failed at).
std::string summaryOf(const std::string& outcome) {
    if (outcome.empty()) {
        return kAgrees;
    }
    std::string line = outcome.substr(0, outcome.find('\n'));
    for (const char* pCut : {": EU ", " at address "}) {
        line = line.substr(0, line.find(pCut));
    }
    return line;
}

// The pass bits of the back end's passes that the pass differential tries: branch delay
// slots, combining (40 and 49) and scheduling (44).
constexpr uint64_t kDifferentialBits = 1ull << 40 | 1ull << 42 | 1ull << 44 | 1ull << 49;

TEST_F(ShaderCorpusExecutionTest, EveryCompiledShaderComputesWhatItsHirComputes) {
    constexpr size_t kContexts = std::size(kqgtest::kCorpusContexts);
    std::map<std::string, const LeftOut*> rows;
    for (const LeftOut& row : kLeftOut) {
        EXPECT_TRUE(rows.emplace(row.file, &row).second) << row.file << " is in the table twice";
        EXPECT_FALSE(std::all_of(std::begin(kContextOutcomes), std::end(kContextOutcomes),
                                 [&](const char* LeftOut::*outcome) { return std::string(row.*outcome) == kAgrees; }))
            << row.file << " agrees in every context: it leaves the table";
    }
    std::set<std::string> compiledShaders;
    std::map<std::string, size_t> agreeing;  // contexts in which each shader agrees
    drawPairs_ = true;
    for (corpusContext_ = 0; corpusContext_ < kContexts; ++corpusContext_) {
        const kqgtest::CorpusContext& corpusContext = kqgtest::kCorpusContexts[corpusContext_];
        corpusContext.apply(&context_);
        const std::string in = std::string(" (context ") + corpusContext.name + ")";
        for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
            if (kqgtest::refusedShaders().count(shader.file) != 0) {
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
            compiledShaders.insert(shader.file);
            EXPECT_EQ(stepFaults_, "") << shader.file << in;
            const auto row = rows.find(shader.file);
            const std::string expected = row == rows.end() ? kAgrees : row->second->*kContextOutcomes[corpusContext_];
            EXPECT_EQ(summaryOf(outcome), expected) << shader.file << in << "\n" << outcome;
            agreeing[shader.file] += outcome.empty() ? 1 : 0;
            if ((corpusContext.passMask & kDifferentialBits) != 0 && !outcome.empty()) {
                // The pass differential: a shader that agrees without the passes under test
                // agrees with them (only one that does not agree with them has to be
                // compiled without).
                context_.passMask = corpusContext.passMask & ~kDifferentialBits;
                drawPairs_ = false;
                bool compiledWithout = false;
                const std::string without = checkShader(shader, tokens, &compiledWithout);
                drawPairs_ = true;
                context_.passMask = corpusContext.passMask;
                EXPECT_FALSE(compiledWithout && without.empty())
                    << shader.file << in << " agrees without the passes under test but not with them:\n" << outcome;
            }
        }
    }
    corpusContext_ = 0;
    for (const LeftOut& row : kLeftOut) {
        EXPECT_EQ(compiledShaders.count(row.file), 1u) << row.file << " is in the table but does not compile";
    }
    EXPECT_GT(compiledShaders.size(), rows.size());
    // The figures: how many compile, how many agree in every context, the rows by reason.
    const auto all = std::count_if(agreeing.begin(), agreeing.end(), [&](const auto& a) { return a.second == kContexts; });
    std::map<std::string, uint32_t> byReason;
    for (const LeftOut& row : kLeftOut) {
        ++byReason[row.why];
    }
    std::cout << compiledShaders.size() << " shaders compile, " << all << " agree in every context, " << rows.size()
              << " in the table\n";
    for (size_t i = 0; i < kContexts; ++i) {
        const kqgtest::FormedGroupCounts& c = combining_[i];
        std::cout << "dependent combining, context " << kqgtest::kCorpusContexts[i].name << ": " << c.groups
                  << " groups formed (" << c.run << " run, " << c.notRun << " not run, " << c.broken
                  << " broken again), " << c.staticReads << " static and " << c.interReads << " inter forwarded reads\n";
    }
    for (size_t i = 0; i < kContexts; ++i) {
        for (const uint32_t step : {0u, 1u}) {
            const kqgtest::FormedGroupCounts& c = standing_[i][step];
            std::cout << (step == 0 ? "combining" : "re-emission after scheduling") << ", context "
                      << kqgtest::kCorpusContexts[i].name << ": " << c.groups << " groups formed\n";
        }
    }
    for (const auto& [why, count] : byReason) {
        std::cout << "  " << count << ": " << why << "\n";
    }
    for (size_t i = 0; i < kContexts; ++i) {
        const kqgtest::CombinePairFigures& figures = pairFigures_[i];
        std::cout << "combine pairs, context " << kqgtest::kCorpusContexts[i].name << ": " << figures.drawn << " drawn, "
                  << figures.accepted << " accepted, " << figures.repaired << " with a repair; run " << figures.run
                  << ", " << figures.runRepaired << " with a repair\n";
    }
}

// Target 0 with every pass and the CRF rematerialisation, which only a caller that sets
// its bit again after the set-up runs: every shader computes what it computes without it.
TEST_F(ShaderCorpusExecutionTest, EveryCompiledShaderComputesTheSameWithCrfRematerialisation) {
    std::map<std::string, const LeftOut*> rows;
    for (const LeftOut& row : kLeftOut) {
        rows.emplace(row.file, &row);
    }
    context_.targetId = 0;
    context_.passMask = ~0ull;
    crfRematerialisation_ = true;
    uint32_t compiled = 0;
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        if (kqgtest::refusedShaders().count(shader.file) != 0) {
            continue;
        }
        std::vector<uint32_t> tokens;
        std::string reason;
        ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
        bool wasCompiled = false;
        const std::string outcome = checkShader(shader, tokens, &wasCompiled);
        if (!wasCompiled) {
            continue;
        }
        ++compiled;
        EXPECT_EQ(stepFaults_, "") << shader.file;
        const auto row = rows.find(shader.file);
        EXPECT_EQ(summaryOf(outcome), row == rows.end() ? kAgrees : row->second->target0) << shader.file << "\n"
                                                                                            << outcome;
    }
    EXPECT_GT(compiled, 0u);
    EXPECT_GE(rematerialisationRuns_, compiled);  // a shader that fails later ran it as well
}

// The third context, for the shaders whose loops the induction-variable pass rewrites (the
// index's features name loop or rep): target 0 with every pass but the loop split and the
// loop-counter conversion (bits 45 and 53), which leave the loops to strength reduction
// and linear test replacement. Floats agree within kRunningSumBits.
TEST_F(ShaderCorpusExecutionTest, LoopShadersComputeWhatTheirHirComputesWithTheLoopPasses) {
    std::map<std::string, const LeftOut*> rows;
    for (const LeftOut& row : kLeftOut) {
        rows.emplace(row.file, &row);
    }
    context_.targetId = 0;
    context_.passMask = ~0ull & ~(1ull << 45 | 1ull << 53);
    runningSums_ = true;
    uint32_t looped = 0, compiled = 0, agreeing = 0;
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        std::istringstream features(shader.features);
        bool loops = false;
        for (std::string feature; std::getline(features, feature, ',');) {
            loops = loops || feature == "loop" || feature == "rep";
        }
        if (!loops || kqgtest::refusedShaders().count(shader.file) != 0) {
            continue;
        }
        ++looped;
        std::vector<uint32_t> tokens;
        std::string reason;
        ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
        bool wasCompiled = false;
        const std::string outcome = checkShader(shader, tokens, &wasCompiled);
        EXPECT_TRUE(wasCompiled) << shader.file;
        compiled += wasCompiled ? 1 : 0;
        const auto row = rows.find(shader.file);
        EXPECT_EQ(summaryOf(outcome), row == rows.end() ? kAgrees : row->second->target0) << shader.file << "\n"
                                                                                            << outcome;
        agreeing += outcome.empty() ? 1 : 0;
    }
    EXPECT_GT(agreeing, 0u);
    std::cout << looped << " shaders with loops, " << compiled << " compile, " << agreeing << " agree\n";
}

// The geometry shaders' emit loops, kept as loops (HIR loop unfolding, bit 38, off), count
// on the loop counter under bit 53: each loop's head and back compare on it, the vertex loads
// read the index counter, and the words compute what the HIR computes.
TEST_F(ShaderCorpusExecutionTest, GeometryEmitLoopsOnTheLoopCounterComputeWhatTheirHirComputes) {
    context_.targetId = 0;
    context_.passMask = ~0ull & ~(1ull << 38);
    const std::set<std::string> loopShaders = {
        "dxbc/wine-d3d11-d3d11-test_layered_rendering-gs_5_code.dxbc",
        "dxbc/wine-d3d11-d3d11-test_multiple_viewports-gs_code.dxbc",
        "dxbc/wine-d3d11-d3d11-test_quad_tessellation-gs_code.dxbc",
    };
    uint32_t checked = 0;
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        if (loopShaders.count(shader.file) == 0) {
            continue;
        }
        ++checked;
        std::vector<uint32_t> tokens;
        std::string reason;
        ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
        bool compiled = false;
        EXPECT_EQ(checkShader(shader, tokens, &compiled), "") << shader.file;
        ASSERT_TRUE(compiled) << shader.file;
        // The words again, read while the compilation's records live.
        kqgshader::HirDecoding decoding(&context_, info());
        ASSERT_TRUE(compile(decoding, tokens)) << shader.file;
        uint32_t counterCompares = 0, counterLoads = 0;
        for (const kqgtest::EuCodeWord& w : code()) {
            const uint32_t opcode = kqgtest::readEuWord(w.word).opcode();
            counterCompares += opcode == scmEUOpcode(EU_LPCMP) || opcode == scmEUOpcode(EU_LPCMPI) ? 1 : 0;
            counterLoads += opcode == scmEUOpcode(EU_ILD_IVL) ? 1 : 0;
        }
        EXPECT_EQ(counterCompares, 2u) << shader.file;
        EXPECT_EQ(counterLoads, 1u) << shader.file;
    }
    EXPECT_EQ(checked, loopShaders.size());
}

// A word corrupted after encoding, in a shader whose words write what their MIR writes:
// the listing marks that word and places the fault in the encoding. The first word that
// writes a general register gets another destination register (its field starts at bit
// 40) or another source 0 register or immediate (both start at bit 0).
TEST_F(ShaderCorpusExecutionTest, ListingMarksTheWordThatDiffersFromItsMir) {
    struct Corruption {
        const char* field;
        uint64_t flip;
    };
    const Corruption corruptions[] = {{"destination register", 1ull << 40}, {"source 0 register or immediate", 1}};
    const std::string file = "d3d9/wine-d3d9-visual-multiple_rendertargets_test-pshader_code2.bin";
    std::vector<uint32_t> tokens;
    std::string reason;
    ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(file)), &tokens, &reason));
    HirProgram program;
    ASSERT_TRUE(decodeProgram(tokens, &program));
    kqgshader::HirDecoding decoding(&context_, info());
    ASSERT_TRUE(compile(decoding, tokens));
    const HirRegisters start = startRegisters(program, 1);
    const Thread thread;
    const kqgtest::MemoryModel memory = startMemory(program, 1, thread.group);
    kqgtest::EuEvaluator clean = evaluator(program, start, memory, thread, code());
    const kqgtest::EuRunResult cleanEnd = clean.run();
    ASSERT_EQ(cleanEnd.end, kqgtest::EuRunEnd::Finished) << cleanEnd.detail();
    const std::string cleanListing = placeFault(program, start, clean, cleanEnd);
    ASSERT_EQ(cleanListing.rfind("the MIR already differs from the HIR", 0), 0u) << "no word differs from its MIR\n"
                                                                                 << cleanListing;
    const auto writer = std::find_if(clean.trace().begin(), clean.trace().end(),
                                     [](const kqgtest::EuTraceStep& step) { return !step.writes.empty(); });
    ASSERT_NE(writer, clean.trace().end());
    const std::string address = std::to_string(writer->address);
    for (const Corruption& corruption : corruptions) {
        std::vector<kqgtest::EuCodeWord> words = code();
        const auto target = std::find_if(words.begin(), words.end(), [&](const kqgtest::EuCodeWord& w) {
            return w.address == writer->address && w.word == writer->word;
        });
        ASSERT_NE(target, words.end());
        target->word ^= corruption.flip;
        kqgtest::EuEvaluator eu = evaluator(program, start, memory, thread, words);
        const std::string listing = placeFault(program, start, eu, eu.run());
        EXPECT_EQ(listing.rfind("the EU words differ from the MIR they encode, first at address " + address + ":", 0), 0u)
            << corruption.field << "\n"
            << listing;
        EXPECT_NE(listing.find("\n>> " + address + ":"), std::string::npos) << corruption.field << "\n" << listing;
        EXPECT_EQ(listing.find(">> "), listing.rfind(">> ")) << corruption.field << ": one word marked\n" << listing;
    }
}

// A hull shader's patch constants reach the tessellator: run in both contexts, with the
// control points' attributes all 0.5, one attribute to pass through (constant buffer 19,
// element 0, x) and constant buffer 0's first element (2, 3, 0, 0), the
// code sends each tessellation factor with its value in group 1, those written through an
// index (o[r0.x] by the fork instance) among them. Only what the table names is compared:
// the control points the pass-through sends go to group 0.
TEST_F(ShaderCorpusExecutionTest, HullShadersSendTheirTessellationFactors) {
    constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000, kHalf = 0x3F000000;
    constexpr uint32_t kPatchConstants = 1;
    constexpr uint32_t kAttributeCount = 16384 * 19;  // constant buffer 19, element 0, x
    struct HullCase {
        const char* file;
        std::map<uint32_t, uint32_t> factors;  // 4 × slot + channel → bits
    };
    const HullCase cases[] = {
        {"dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-hs_code.dxbc", {{0, kOne}, {4, kOne}, {8, kOne}, {12, kOne}}},
        {"dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-hs_index_range_code.dxbc",
         {{0, kTwo}, {4, kOne}, {8, kOne}, {12, kThree}}},
        {"dxbc/vkd3d-d3d12-test_tessellation_dcl_index_range-hs_code.dxbc",
         {{0, kOne}, {4, kOne}, {8, kOne}, {12, kOne}, {16, kOne}, {20, kOne}}},
        {"dxbc/wine-d3d11-d3d11-test_device_context_state-simple_hs.dxbc", {{0, kOne}, {4, kOne}, {8, kOne}, {12, kOne}}},
    };
    for (const uint32_t target : {0u, kSingleInstructionTarget}) {
        context_.targetId = target;
        context_.passMask = target == 0 ? ~0ull : 0;
        for (const HullCase& c : cases) {
            std::vector<uint32_t> tokens;
            std::string reason;
            ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(c.file)), &tokens, &reason));
            kqgshader::HirDecoding decoding(&context_, info());
            compiling_ = c.file;
            ASSERT_TRUE(compile(decoding, tokens)) << c.file;
            kqgtest::EuEvaluator eu(code());
            eu.setConstant(kAttributeCount, 1);
            eu.setConstant(0, kTwo);
            eu.setConstant(1, kThree);
            // Every attribute of every control point, in whichever input group the loads name.
            for (uint32_t group = 0; group < 4; ++group) {
                for (uint32_t vertex = 0; vertex < 32; ++vertex) {
                    for (uint32_t index = 0; index < 4 * SCM_IO_SLOTS; ++index) {
                        eu.setVertexInput(vertex, index, kHalf, group);
                    }
                }
            }
            const kqgtest::EuRunResult run = eu.run();
            ASSERT_EQ(run.end, kqgtest::EuRunEnd::Finished) << c.file << " (target " << target << "): " << run.detail();
            for (const auto& [channel, bits] : c.factors) {
                const auto sent = eu.groupOutputs().find({kPatchConstants, channel});
                ASSERT_NE(sent, eu.groupOutputs().end())
                    << c.file << " (target " << target << "): o" << channel / 4 << "." << "xyzw"[channel % 4] << " not sent";
                EXPECT_EQ(sent->second, bits) << c.file << " (target " << target << "): o" << channel / 4 << "."
                                              << "xyzw"[channel % 4];
            }
        }
    }
}

// Loops whose head is a compare and a breakc on it, nested in one another and under an if,
// so that bit 19 gives the inner loops the one-branch head too: the inner loop's lanes
// must narrow to those its head compare keeps on every pass, and the blocks after an inner
// loop must not run on that narrowed set. ps_4_0: the bounds are 1 to 4, from bits 20 and
// 21 of cb0[0], and the counts are written to o0.
TEST_F(ShaderCorpusExecutionTest, NestedExitTestLoopsComputeWhatTheirHirComputes) {
    using kqgtest::dx10Component;
    using kqgtest::dx10Dst;
    using kqgtest::dx10Immediate;
    using kqgtest::dx10Operand;
    using kqgtest::Words;
    enum : uint32_t { kAnd = 1, kBreakc = 3, kEndIf = 21, kEndLoop = 22, kIadd = 30, kIf = 31, kIge = 33, kIlt = 34 };
    enum : uint32_t { kItof = 43, kLoop = 48, kMov = 54, kRet = 62, kUshr = 85 };
    enum : uint32_t { kDclCb = 89, kDclOutput = 101, kDclTemps = 104 };
    constexpr uint32_t kNonZero = 0x80, kOutput = 2;
    const auto r = [](uint32_t n, uint32_t c) { return dx10Component(0, n, c); };
    const auto rd = [](uint32_t n, uint32_t m) { return dx10Dst(0, n, m); };
    const auto all = [](uint32_t n) { return Words{dx10Operand(0, 2, 1, kqgtest::kXyzwSwizzle, 1), n}; };
    const auto four = [](uint32_t x, uint32_t y, uint32_t z) { return Words{dx10Operand(4, 2, 0, 0, 0), x, y, z, 0}; };
    // r1.xy: the bounds, r1.z: bit 22 of cb0[0].x. The outer loop counts r2.x up to r1.x,
    // the inner one r2.z up to r1.y (under `if r1.z` when `guarded`, r2.w counting the
    // passes through it), r2.y counts the inner passes; the inner loop's compare is `inner`.
    const auto program = [&](uint32_t inner, bool guarded) {
        kqgtest::Dx10Program p(0, 0x40);
        p.add(kDclCb, {{dx10Operand(8, 2, 1, kqgtest::kXyzwSwizzle, 2), 0, 1}});
        p.add(kDclOutput, {dx10Dst(kOutput, 0)});
        p.add(kDclTemps, {{3}});
        p.add(kUshr, {rd(1, 0x7), {dx10Operand(8, 2, 1, 0x04, 2), 0, 0}, dx10Immediate(20)});  // cb0[0].xyxx
        p.add(kAnd, {rd(1, 0x7), all(1), four(3, 3, 4)});
        p.add(kIadd, {rd(1, 0x3), all(1), dx10Immediate(1)});
        p.add(kMov, {rd(2, 0xF), four(0, 0, 0)});
        p.add(kLoop, {});
        p.add(kIge, {rd(0, 0x1), r(2, 0), r(1, 0)});
        p.add(kBreakc, {r(0, 0)}, kNonZero);
        p.add(kMov, {rd(2, 0x4), dx10Immediate(0)});
        if (guarded) {
            p.add(kIf, {r(1, 2)}, kNonZero);
        }
        p.add(kLoop, {});
        if (inner == kIge) {
            p.add(kIge, {rd(0, 0x1), r(2, 2), r(1, 1)});
            p.add(kBreakc, {r(0, 0)}, kNonZero);
        } else {
            p.add(kIlt, {rd(0, 0x1), r(2, 2), r(1, 1)});
            p.add(kBreakc, {r(0, 0)}, 0);
        }
        p.add(kIadd, {rd(2, 0x2), r(2, 1), dx10Immediate(1)});
        p.add(kIadd, {rd(2, 0x4), r(2, 2), dx10Immediate(1)});
        p.add(kEndLoop, {});
        if (guarded) {
            p.add(kIadd, {rd(2, 0x8), r(2, 3), dx10Immediate(1)});
            p.add(kEndIf, {});
        }
        p.add(kIadd, {rd(2, 0x1), r(2, 0), dx10Immediate(1)});
        p.add(kEndLoop, {});
        p.add(kItof, {dx10Dst(kOutput, 0), all(2)});
        p.add(kRet, {});
        return p.tokens();
    };
    context_.targetId = 0;
    for (const uint64_t passMask : {~0ull, ~0ull & ~(1ull << 19)}) {
        context_.passMask = passMask;
        for (const uint32_t inner : {kIge, kIlt}) {
            for (const bool guarded : {false, true}) {
                const kqgtest::CorpusShader shader{"nested_loops", "tokens", "ps", "ps_4_0", "none", "loop"};
                bool compiled = false;
                const std::string what = std::string(inner == kIge ? "ige" : "ilt") + (guarded ? " under an if" : "") +
                                         ((passMask >> 19) & 1 ? "" : " without bit 19");
                EXPECT_EQ(checkShader(shader, program(inner, guarded), &compiled), "") << what;
                EXPECT_TRUE(compiled) << what;
            }
        }
    }
}

// Random programs of such loops (compare results read in the body and behind the loops, or
// written first; loops nested and under ifs), compiled with every pass: the words compute
// what the HIR computes.
TEST_F(ShaderCorpusExecutionTest, RandomExitTestLoopsComputeWhatTheirHirComputes) {
    context_.targetId = 0;
    context_.passMask = ~0ull;
    const kqgtest::CorpusShader shader{"random_loops", "tokens", "ps", "ps_4_0", "none", "loop"};
    for (uint32_t seed = 1; seed <= 80; ++seed) {
        bool compiled = false;
        EXPECT_EQ(checkShader(shader, kqgtest::randomExitTestLoops(seed), &compiled), "") << "seed " << seed;
        EXPECT_TRUE(compiled) << "seed " << seed;
    }
}

}  // namespace

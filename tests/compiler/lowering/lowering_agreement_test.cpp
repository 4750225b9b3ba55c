// What the lowered MIR computes, run by the test's MIR interpreter, against what the
// instruction computes by the public instruction documentation (the test's HIR evaluator),
// on random register contents: every one-to-one row the interpreter models, setp, the
// select and the compare-and-select expansion; the integer and bit instructions (the
// 64-bit products and the carry and borrow included), the D3D10 compares, the float
// expansions (lrp, the dot products, dph, the matrices, nrm) and the compare-and-select
// forms (sge, slt, sgn, cmp, cnd, step, sign, any, all); the Direct3D 9 source modifiers
// that are expanded into arithmetic; constants the shader defines and constants loaded from
// their buffer, and relative constant-buffer reads; writes and reads of x# arrays in
// temporary memory; inputs fetched by ILD, directly and through an index; loads, stores and
// atomics on typed, raw and structured UAVs and on shared memory; the vector construction
// expansions (crs, dst, mix, sstep, swz, bem) and the derivatives over a quad.
//
// Left out: rows whose operation the EU's lane rules do not evaluate (mova, arl and the
// moves into the address register convert with control words other than 0x47C0; itof and
// utof likewise) or that no public documentation defines (pack, unpack, ave, clamp). MIN
// and MAX get finite inputs (the documented NaN rule differs from the EU's), ROUND_NE no
// exact halves (the EU's constant rules round them away from zero, the documentation to
// even), select no denormal operands (the EU flushes SEL's operands, movc keeps bits), and
// rcp and rsq no zeros or denormals (the EU's absolute value flips the sign of a zero where
// the documented one clears it, and a reciprocal shows that sign), nrm no zeros. A carry
// or borrow is compared as set or clear: the bits of a flag moved into a register are the
// EU's. isInf and isNan, the chained FMAC and the bit-field, half-float and first-bit
// operations are checked as golden MIR only.
// Results agree when their bits are equal after flushing, or both are NaN, or both zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/comparisons.h"
#include "compiler/lowering/derivatives.h"
#include "compiler/lowering/float_expansions.h"
#include "compiler/lowering/integer_division.h"
#include "compiler/lowering/transcendentals.h"
#include "compiler/lowering/vector_construction.h"
#include "compiler/support/hir_evaluator.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_versions.h"
#include "tools/shader_decode.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace lowering_agreement_test {

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Operand;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::HirRegisters;
using kqgtest::Lanes;
using kqgtest::Words;

constexpr uint32_t kSamples = 40;   // register contents per lowered program
constexpr uint32_t kVariants = 6;   // swizzles and modifiers per row

// ---- random values ----------------------------------------------------------------------

enum class Domain { Any, Finite, NoHalves, NonZero, Integers };

class Values {
public:
    explicit Values(uint32_t seed) : rng_(seed) {}

    uint32_t pick(Domain domain) {
        if (domain == Domain::Integers) {
            constexpr uint32_t kEdges[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 5, 0xFFFFFFFB};
            return below(4) == 0 ? kEdges[below(std::size(kEdges))] : static_cast<uint32_t>(rng_());
        }
        for (;;) {
            const uint32_t bits = anyFloat(domain != Domain::Any);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            const bool half = std::fabs(value - std::trunc(value)) == 0.5f;
            const bool zeroOrDenormal = (bits & 0x7F800000) == 0;
            if (!(domain == Domain::NoHalves && half) && !(domain == Domain::NonZero && zeroOrDenormal)) {
                return bits;
            }
        }
    }

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

private:
    // Normal values of moderate size (whose sums and products stay normal), zeros,
    // denormals, small integers and halves, and unless finite, infinities and NaN.
    uint32_t anyFloat(bool finite) {
        const uint32_t sign = below(2) << 31;
        switch (below(finite ? 5 : 7)) {
        case 0: return sign;
        case 1: return sign | (static_cast<uint32_t>(rng_()) & 0x7FFFFF) | 1;
        case 2: {
            const float small = static_cast<float>(static_cast<int32_t>(below(17)) - 8) * 0.5f;
            uint32_t bits;
            std::memcpy(&bits, &small, sizeof bits);
            return bits;
        }
        case 5: return sign | 0x7F800000;
        case 6: return 0x7FC00000 | below(0x400000);
        default: return sign | (107 + below(40)) << 23 | (static_cast<uint32_t>(rng_()) & 0x7FFFFF);
        }
    }

    std::mt19937 rng_;
};

// ---- programs ---------------------------------------------------------------------------

// A lowered row: r0.xyzw := op(r1, r2, r3) with the variant's swizzles and modifiers.
struct Row {
    const char* name;
    bool dx10;
    uint32_t opcode;  // token opcode
    uint32_t sources;
    Domain domain;
    bool integerResult = false;
    bool replicatedSource = false;  // D3D9's scalars (rcp, rsq, exp, log) name one component
};

// The D3D9 modifiers that reach the MIR as classes: none, negate, absolute, both.
constexpr uint32_t kDx9Modifiers[] = {0, 1, 11, 12};

Words rowTokens(const Row& row, Values& pick, bool saturate) {
    std::vector<uint32_t> swizzles;
    std::vector<uint32_t> modifiers;
    for (uint32_t s = 0; s < row.sources; ++s) {
        const uint32_t swizzle = row.replicatedSource ? pick.below(4) * 0x55 : pick.below(256);
        swizzles.push_back(swizzle);
        modifiers.push_back(pick.below(4));
    }
    if (row.dx10) {
        kqgtest::Dx10Program p(1, 0x40);
        std::vector<Words> operands = {dx10Dst(0, 0)};
        for (uint32_t s = 0; s < row.sources; ++s) {
            const uint32_t token = dx10Operand(0, 2, 1, swizzles[s], 1);
            operands.push_back(modifiers[s] == 0 ? Words{token, s + 1}
                                                 : Words{token | kqgtest::kDx10Extended, 1 | modifiers[s] << 6, s + 1});
        }
        Words body;
        for (const Words& w : operands) {
            body.insert(body.end(), w.begin(), w.end());
        }
        p.raw(row.opcode, saturate ? 4 : 0, body);
        return p.tokens();
    }
    kqgtest::Dx9Program p(kqgtest::kVs20);
    Words operands = {dx9Dst(0, 0, 0xF, saturate ? 1 : 0)};
    for (uint32_t s = 0; s < row.sources; ++s) {
        operands.push_back(dx9Src(0, s + 1, swizzles[s], kDx9Modifiers[modifiers[s]]));
    }
    p.raw({row.opcode | static_cast<uint32_t>(operands.size()) << 24});
    for (uint32_t w : operands) {
        p.raw({w});
    }
    return p.tokens();
}

// The rows of the one-to-one table the interpreter models.
const Row kRows[] = {
    {"mov9", false, 1, 1, Domain::Any},           {"add9", false, 2, 2, Domain::Any},
    {"sub9", false, 3, 2, Domain::Any},           {"mad9", false, 4, 3, Domain::Any},
    {"mul9", false, 5, 2, Domain::Any},           {"rcp9", false, 6, 1, Domain::NonZero, false, true},
    {"rsq9", false, 7, 1, Domain::NonZero, false, true},
    {"min9", false, 10, 2, Domain::Finite},       {"max9", false, 11, 2, Domain::Finite},
    {"exp9", false, 14, 1, Domain::Any, false, true}, {"log9", false, 15, 1, Domain::Any, false, true},
    {"frc9", false, 19, 1, Domain::Any},          {"abs9", false, 35, 1, Domain::Any},
    {"mov10", true, 54, 1, Domain::Any},          {"add10", true, 0, 2, Domain::Any},
    {"mad10", true, 50, 3, Domain::Any},          {"mul10", true, 56, 2, Domain::Any},
    {"rcp11", true, 129, 1, Domain::NonZero},     {"rsq10", true, 68, 1, Domain::NonZero},
    {"min10", true, 51, 2, Domain::Finite},       {"max10", true, 52, 2, Domain::Finite},
    {"exp10", true, 25, 1, Domain::Any},          {"log10", true, 47, 1, Domain::Any},
    {"frc10", true, 26, 1, Domain::Any},          {"ftoi", true, 27, 1, Domain::Any, true},
    {"ftou", true, 28, 1, Domain::Any, true},     {"round_ne", true, 64, 1, Domain::NoHalves},
    {"round_ni", true, 65, 1, Domain::Any},       {"round_pi", true, 66, 1, Domain::Any},
    {"round_z", true, 67, 1, Domain::Any},
};

float asFloat(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t asBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool agree(uint32_t mir, uint32_t reference, bool integer) {
    return integer ? mir == reference : kqgtest::sameFloat(mir, reference);
}

class LoweringAgreementTest : public kqgtest::LoweringTest {
protected:
    // The MIR of the program, run on the registers; the reference on the same registers;
    // the written channels of r0 compared.
    void expectAgreement(const INSTR_DESCRIPTOR& hir, const HirRegisters& registers, bool integer,
                         const std::string& what) {
        kqgtest::MirInterpreter interpreter;
        Lanes reference = {};
        for (const auto& [reg, lanes] : registers) {
            const uint32_t kind = reg.first == SCM_HIR_PREDICATE ? 2 : 0;
            const uint32_t base = reg.first == SCM_HIR_PREDICATE ? 4096 : 4 * reg.second;
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(kind, base + c, lanes[c]);
            }
        }
        for (uint32_t c = 0; c < 4; ++c) {
            reference[c] = interpreter.get(0, c);
        }
        ASSERT_TRUE(kqgtest::evaluateHir(hir, info()->shaderVersion, registers, &reference)) << what;
        const ROUTINE_EXC& main = program()->routines[0];
        ASSERT_TRUE(interpreter.run(main.firstMir, main.lastMir)) << what;
        for (uint32_t c = 0; c < 4; ++c) {
            EXPECT_TRUE(agree(interpreter.get(0, c), reference[c], integer))
                << what << ", channel " << c << ": MIR 0x" << std::hex << interpreter.get(0, c) << ", reference 0x"
                << reference[c];
        }
    }

    HirRegisters randomRegisters(Values& pick, Domain domain) {
        HirRegisters registers;
        for (uint32_t n = 0; n <= 3; ++n) {
            registers[{SCM_HIR_TEMP, n}] = {pick.pick(domain), pick.pick(domain), pick.pick(domain), pick.pick(domain)};
        }
        return registers;
    }
};

TEST_F(LoweringAgreementTest, EveryModelledRowComputesWhatItsInstructionDocumentationSays) {
    uint32_t seed = 1;
    for (const Row& row : kRows) {
        for (uint32_t variant = 0; variant < kVariants; ++variant) {
            Values pick(seed++);
            const bool saturate = variant % 3 == 2 && !row.integerResult;
            ASSERT_EQ(lower(rowTokens(row, pick, saturate)), SCM_STATUS_SUCCESS) << row.name;
            const INSTR_DESCRIPTOR& hir = *decoding().instructions().at(0);
            for (uint32_t sample = 0; sample < kSamples; ++sample) {
                expectAgreement(hir, randomRegisters(pick, row.domain), row.integerResult,
                                std::string(row.name) + " variant " + std::to_string(variant));
            }
        }
    }
}

// The reference's D3D9 scalars: every written channel takes the result of the component
// the source's x selector names, with a replicate swizzle and without one.
TEST(HirReferenceTest, Dx9ScalarsTakeOneComponentIntoEveryChannel) {
    struct Case {
        uint32_t opcode;
        float x;  // the named component; the other channels hold other values
        float result;
    };
    const Case cases[] = {{6, 4.0f, 0.25f}, {7, -16.0f, 0.25f}, {14, 3.0f, 8.0f}, {15, -0.125f, -3.0f}};
    for (const Case& c : cases) {
        for (const uint32_t named : {0u, 2u}) {
            INSTR_DESCRIPTOR inst{};
            inst.opcode = c.opcode;
            inst.dst[0].regType = SCM_HIR_TEMP;
            inst.dst[0].writeMask = 0xF;
            inst.src[0].regType = SCM_HIR_TEMP;
            inst.src[0].regNum = 1;
            for (uint32_t j = 0; j < 4; ++j) {
                inst.src[0].swizzle[j] = named == 0 ? j : named;  // identity, or .zzzz
            }
            Lanes in = {std::bit_cast<uint32_t>(64.0f), std::bit_cast<uint32_t>(0.5f), std::bit_cast<uint32_t>(2.0f),
                        std::bit_cast<uint32_t>(32.0f)};
            in[named] = std::bit_cast<uint32_t>(c.x);
            Lanes out = {};
            ASSERT_TRUE(kqgtest::evaluateHir(inst, kqgtest::kVs11, {{{SCM_HIR_TEMP, 1}, in}}, &out));
            for (uint32_t j = 0; j < 4; ++j) {
                EXPECT_EQ(std::bit_cast<float>(out[j]), c.result) << "opcode " << c.opcode << " channel " << j;
            }
        }
    }
}

// setp into p0 and a predicated add: the predicate's lanes gate the channels.
TEST_F(LoweringAgreementTest, SetpAndPredicatedInstructionsAgree) {
    constexpr uint32_t kVs2x = 0xFFFE0201, kPredicate = 19, kSetp = 94, kAdd = 2;
    Values pick(77);
    for (uint32_t variant = 0; variant < kVariants; ++variant) {
        const uint32_t kind = 1 + pick.below(6);
        kqgtest::Dx9Program setp(kVs2x);
        setp.add(kSetp, {dx9Dst(kPredicate, 0), dx9Src(0, 1, pick.below(256)), dx9Src(0, 2, pick.below(256))},
                 kind << 16);
        ASSERT_EQ(lower(setp.tokens()), SCM_STATUS_SUCCESS);
        const INSTR_DESCRIPTOR& compare = *decoding().instructions().at(0);
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            const HirRegisters registers = randomRegisters(pick, Domain::Any);
            Lanes reference = {};
            ASSERT_TRUE(kqgtest::evaluateHir(compare, info()->shaderVersion, registers, &reference));
            kqgtest::MirInterpreter interpreter;
            for (uint32_t n = 1; n <= 2; ++n) {
                for (uint32_t c = 0; c < 4; ++c) {
                    interpreter.set(0, 4 * n + c, registers.at({0, n})[c]);
                }
            }
            ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
            for (uint32_t c = 0; c < 4; ++c) {
                EXPECT_EQ(interpreter.get(2, 4096 + c), reference[c]) << "setp kind " << kind << ", channel " << c;
            }
        }

        kqgtest::Dx9Program add(kVs2x);
        const uint32_t swizzle = pick.below(256);
        const uint32_t modifier = pick.below(2) ? 13 : 0;
        add.add(kAdd, {dx9Dst(0, 0), dx9Src(kPredicate, 0, swizzle, modifier), dx9Src(0, 1), dx9Src(0, 2)},
                kqgtest::kDx9Predicated);
        ASSERT_EQ(lower(add.tokens()), SCM_STATUS_SUCCESS);
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            HirRegisters registers = randomRegisters(pick, Domain::Any);
            registers[{kPredicate, SCM_HIR_PREDICATE_BIT}] = {pick.below(2), pick.below(2), pick.below(2), pick.below(2)};
            expectAgreement(*decoding().instructions().at(0), registers, false, "predicated add");
        }
    }
}

// A repeat count of 1 on a scalar instruction writes the next channel too, reading each
// source one channel on.
TEST_F(LoweringAgreementTest, ARepeatedInstructionAgreesWithItsChannelsWritten) {
    kqgtest::Dx10Program p(1, 0x40);
    p.add(0, {dx10Dst(0, 0, 0x1), kqgtest::dx10Src(0, 1), kqgtest::dx10Src(0, 2)});
    ASSERT_EQ(prepare(p.tokens()), SCM_STATUS_SUCCESS);
    const_cast<INSTR_DESCRIPTOR*>(decoding().instructions().at(0))->replicationCount = 1;
    ASSERT_EQ(generate(), SCM_STATUS_SUCCESS);
    INSTR_DESCRIPTOR twoChannels = *decoding().instructions().at(0);
    twoChannels.dst[0].writeMask = 0x3;
    Values pick(5);
    for (uint32_t sample = 0; sample < kSamples; ++sample) {
        expectAgreement(twoChannels, randomRegisters(pick, Domain::Any), false, "add repeated once");
    }
}

// The Direct3D 9 source modifiers the EU cannot encode (bias, signed scaling, complement,
// ×2, each negated too, and the divides by z and w), on one source of a move, an add, a
// multiply and a multiply-add, computed into temporaries before the instruction.
TEST_F(LoweringAgreementTest, ExpandedSourceModifiersAgree) {
    constexpr uint32_t kFirstExpanded = 2, kLastExpanded = 10;
    constexpr uint32_t kDivideByZ = 9;
    const Row rows[] = {kRows[0], kRows[1], kRows[4], kRows[3]};  // mov, add, mul, mad
    Values pick(91);
    for (uint32_t modifier = kFirstExpanded; modifier <= kLastExpanded; ++modifier) {
        for (const Row& row : rows) {
            const uint32_t modified = pick.below(row.sources);
            Words operands = {dx9Dst(0, 0)};
            for (uint32_t s = 0; s < row.sources; ++s) {
                operands.push_back(dx9Src(0, s + 1, pick.below(256), s == modified ? modifier : 0));
            }
            kqgtest::Dx9Program p(kqgtest::kVs20);
            p.raw({row.opcode | static_cast<uint32_t>(operands.size()) << 24});
            for (uint32_t w : operands) {
                p.raw({w});
            }
            const std::string what = std::string(row.name) + " modifier " + std::to_string(modifier);
            ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS) << what;
            const Domain domain = modifier >= kDivideByZ ? Domain::NonZero : Domain::Any;
            for (uint32_t sample = 0; sample < kSamples; ++sample) {
                expectAgreement(*decoding().instructions().at(0), randomRegisters(pick, domain), false, what);
            }
        }
    }
}

// Constants read by an add: c5 as the def gives it (folded into the instruction), c20 from
// its buffer through the loads the constant resolution puts before the add; the constant
// registers the loads read hold c20 (group 1, register 4).
TEST_F(LoweringAgreementTest, ConstantReadsAgree) {
    constexpr uint32_t kDef = 81, kAdd = 2, kConst = 2;
    Values pick(31);
    for (uint32_t variant = 0; variant < kVariants; ++variant) {
        const Lanes defined = {pick.pick(Domain::Any), pick.pick(Domain::Any), pick.pick(Domain::Any),
                               pick.pick(Domain::Any)};
        kqgtest::Dx9Program p(kqgtest::kVs20);
        p.add(kDef, {dx9Dst(kConst, 5), defined[0], defined[1], defined[2], defined[3]});
        const uint32_t swizzle20 = pick.below(256);
        const uint32_t modifier20 = kDx9Modifiers[pick.below(4)];
        const uint32_t swizzle5 = pick.below(256);
        const uint32_t modifier5 = kDx9Modifiers[pick.below(4)];
        p.add(kAdd, {dx9Dst(0, 0), dx9Src(kConst, 20, swizzle20, modifier20), dx9Src(kConst, 5, swizzle5, modifier5)});
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
        const kqgshader::RoadEnd end = kqgshader::allocateRegisters(
            &context_, info(), [](const char* step) { return std::string(step) != "constant loads"; });
        ASSERT_EQ(end.status, SCM_STATUS_SUCCESS) << end.step;
        const INSTR_DESCRIPTOR& add = *decoding().instructions().at(1);
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            HirRegisters registers = randomRegisters(pick, Domain::Any);
            registers[{kConst, 5}] = defined;
            const Lanes c20 = {pick.pick(Domain::Any), pick.pick(Domain::Any), pick.pick(Domain::Any),
                               pick.pick(Domain::Any)};
            registers[{kConst, 20}] = c20;
            Lanes reference = {};
            ASSERT_TRUE(kqgtest::evaluateHir(add, info()->shaderVersion, registers, &reference));
            kqgtest::MirInterpreter interpreter;
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(14, 16384 + 16 + c, c20[c]);
            }
            ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
            for (uint32_t c = 0; c < 4; ++c) {
                EXPECT_TRUE(agree(interpreter.get(0, c), reference[c], false)) << "variant " << variant << ", channel " << c;
            }
        }
    }
}

// Relative constant-buffer reads cb0[r1.x + a], the offset within the load's field and
// beyond it (the part beyond added to the index first), all four lanes by one load.
TEST_F(LoweringAgreementTest, RelativeConstantReadsAgree) {
    constexpr uint32_t kMov10 = 54, kConstBuffer = 8, kElements = 8;
    Values pick(43);
    for (const uint32_t offset : {2u, 255u, 300u}) {
        kqgtest::Dx10Program p(1, 0x40);
        p.add(kMov10, {dx10Dst(0, 0), {dx10Operand(kConstBuffer, 2, 1, pick.below(256), 2, 0, 3), 0, offset,
                                       dx10Operand(0, 2, 2, 0, 1), 1}});
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS) << offset;
        const kqgshader::RoadEnd end = kqgshader::allocateRegisters(
            &context_, info(), [](const char* step) { return std::string(step) != "constant loads"; });
        ASSERT_EQ(end.status, SCM_STATUS_SUCCESS) << end.step;
        const INSTR_DESCRIPTOR& mov = *decoding().instructions().back();
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            HirRegisters registers = randomRegisters(pick, Domain::Any);
            registers[{SCM_HIR_TEMP, 1}][0] = pick.below(kElements);
            kqgtest::MirInterpreter interpreter;
            for (uint32_t e = offset; e < offset + kElements; ++e) {
                registers[{SCM_HIR_CONST_BUFFER, e}] = {pick.pick(Domain::Any), pick.pick(Domain::Any),
                                                        pick.pick(Domain::Any), pick.pick(Domain::Any)};
                for (uint32_t c = 0; c < 4; ++c) {
                    interpreter.set(14, 4 * e + c, registers[{SCM_HIR_CONST_BUFFER, e}][c]);
                }
            }
            for (const auto& [reg, lanes] : registers) {
                for (uint32_t c = 0; reg.first == SCM_HIR_TEMP && c < 4; ++c) {
                    interpreter.set(0, 4 * reg.second + c, lanes[c]);
                }
            }
            Lanes reference = {};
            ASSERT_TRUE(kqgtest::evaluateHir(mov, info()->shaderVersion, registers, &reference));
            ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
            for (uint32_t c = 0; c < 4; ++c) {
                EXPECT_EQ(interpreter.get(0, c), reference[c]) << "offset " << offset << ", channel " << c;
            }
        }
    }
}

// texcoord t0 and texdp3 t1, t0 of a pixel shader 1.2 on random coordinate sets (inputs
// V2 and V3 at the pixel, w = 1), both texture registers compared; and the set (1.5, -0.2,
// 0.3, 2.0) clamped to (1, 0, 0.3, 1).
TEST_F(LoweringAgreementTest, TextureCoordinateOperationsAgree) {
    constexpr uint32_t kPs12 = 0xFFFF0102, kTexture = 3, kTexCoordSet = 39, kTexcoord = 64, kTexdp3 = 85;
    constexpr uint32_t kKindInputs = 6, kFirstSetInput = 2, kWInput = 32, kTextureRegisters = 20544;
    const Lanes clamped = {0x3FC00000, 0xBE4CCCCD, 0x3E99999A, 0x40000000};
    Values pick(97);
    for (uint32_t variant = 0; variant < kVariants; ++variant) {
        kqgtest::Dx9Program p(kPs12);
        p.add(kTexcoord, {dx9Dst(kTexture, 0)});
        p.add(kTexdp3, {dx9Dst(kTexture, 1, 0xF, variant % 2), dx9Src(kTexture, 0, pick.below(256))});
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
        for (uint32_t sample = 0; sample <= kSamples; ++sample) {
            HirRegisters registers;
            kqgtest::MirInterpreter interpreter;
            interpreter.set(kKindInputs, 4 * kWInput, 0x3F800000);
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(0, c, 0);  // r0, the colour output
            }
            for (uint32_t k = 0; k < 2; ++k) {
                Lanes set = {pick.pick(Domain::Any), pick.pick(Domain::Any), pick.pick(Domain::Any),
                             pick.pick(Domain::Any)};
                if (sample == kSamples) {
                    set = clamped;
                }
                registers[{kTexCoordSet, k}] = set;
                for (uint32_t c = 0; c < 4; ++c) {
                    interpreter.set(kKindInputs, 4 * (kFirstSetInput + k) + c, set[c]);
                }
            }
            for (const INSTR_DESCRIPTOR* pInst : decoding().instructions()) {
                ASSERT_TRUE(kqgtest::evaluateHirInto(*pInst, info()->shaderVersion, &registers));
            }
            ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
            for (uint32_t k = 0; k < 2; ++k) {
                for (uint32_t c = 0; c < 4; ++c) {
                    const uint32_t mir = interpreter.get(0, kTextureRegisters + 4 * k + c);
                    EXPECT_TRUE(agree(mir, registers.at({kTexture, k})[c], false))
                        << "t" << k << " channel " << c << ": MIR 0x" << std::hex << mir;
                }
            }
            if (sample == kSamples) {
                const Lanes expected = {0x3F800000, 0, 0x3E99999A, 0x3F800000};
                for (uint32_t c = 0; c < 4; ++c) {
                    EXPECT_EQ(interpreter.get(0, kTextureRegisters + c), expected[c]) << "channel " << c;
                }
            }
        }
    }
}

// Inputs fetched by ILD: an add of v[r1.x + 1] (the index added to the register, the
// element loaded by ILD_IO) and v2 (loaded whole by ILD), against the documented add of
// the input registers the index names. The interpreter's inputs hold the HIR's.
TEST_F(LoweringAgreementTest, InputReadsAgree) {
    constexpr uint32_t kAdd10 = 0, kInputs = 5;
    const Words relativeInput = {dx10Operand(1, 2, 1, kqgtest::kXyzwSwizzle, 1, 3), 1, dx10Operand(0, 2, 2, 0, 1), 1};
    Values pick(41);
    for (uint32_t variant = 0; variant < kVariants; ++variant) {
        kqgtest::Dx10Program p(1, 0x40);
        p.add(kAdd10, {dx10Dst(0, 0), relativeInput, kqgtest::dx10Src(1, 2, pick.below(256))});
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
        const INSTR_DESCRIPTOR& add = *decoding().instructions().back();
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            HirRegisters registers = randomRegisters(pick, Domain::Any);
            registers[{SCM_HIR_TEMP, 1}][0] = pick.below(kInputs - 1);
            kqgtest::MirInterpreter interpreter;
            for (uint32_t n = 0; n < kInputs; ++n) {
                registers[{SCM_HIR_INPUT, n}] = {pick.pick(Domain::Any), pick.pick(Domain::Any),
                                                 pick.pick(Domain::Any), pick.pick(Domain::Any)};
                for (uint32_t c = 0; c < 4; ++c) {
                    interpreter.set(6, 4 * n + c, registers[{SCM_HIR_INPUT, n}][c]);
                }
            }
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(0, 4 + c, registers[{SCM_HIR_TEMP, 1}][c]);
            }
            Lanes reference = {};
            ASSERT_TRUE(kqgtest::evaluateHir(add, info()->shaderVersion, registers, &reference));
            ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
            for (uint32_t c = 0; c < 4; ++c) {
                EXPECT_TRUE(agree(interpreter.get(0, c), reference[c], false)) << "variant " << variant << ", channel " << c;
            }
        }
    }
}

// An x# array in temporary memory: element r1.x + 2 written whole from r4, then through a
// write mask and selectors from r2, read back through another index that names the same
// element (r3.x = r1.x + 2) and through a fixed one. What a read returns is what the
// writes left in the element, channel by channel.
TEST_F(LoweringAgreementTest, XSharpWritesAndReadsAgree) {
    constexpr uint32_t kDclIndexableTemp = 105, kMov10 = 54, kLiveLanes = 6144;
    auto element = [](uint32_t mask, uint32_t r, uint32_t offset) {
        return Words{dx10Operand(3, 2, 0, mask, 2, 0, 3), 0, offset, dx10Operand(0, 2, 2, 0, 1), r};
    };
    auto read = [](uint32_t r, uint32_t offset) {
        return Words{dx10Operand(3, 2, 1, kqgtest::kXyzwSwizzle, 2, 0, 3), 0, offset, dx10Operand(0, 2, 2, 0, 1), r};
    };
    Values pick(23);
    for (uint32_t variant = 0; variant < kVariants; ++variant) {
        const uint32_t mask = 1 + pick.below(15);
        const uint32_t swizzle = pick.below(256);
        kqgtest::Dx10Program p(1, 0x40);
        p.raw(kDclIndexableTemp, 0, {0, 8, 4});
        p.add(kMov10, {element(0xF, 1, 2), kqgtest::dx10Src(0, 4)});
        p.add(kMov10, {element(mask, 1, 2), kqgtest::dx10Src(0, 2, swizzle)});
        p.add(kMov10, {dx10Dst(0, 0), read(3, 0)});
        p.add(kMov10, {{dx10Operand(3, 2, 0, 0xF, 2), 0, 7}, kqgtest::dx10Src(0, 5)});
        p.add(kMov10, {dx10Dst(0, 6), {dx10Operand(3, 2, 1, kqgtest::kXyzwSwizzle, 2), 0, 7}});
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            kqgtest::MirInterpreter interpreter;
            interpreter.set(2, kLiveLanes, 1);
            const uint32_t index = pick.below(6);
            HirRegisters registers = randomRegisters(pick, Domain::Any);
            for (uint32_t n : {4u, 5u}) {
                registers[{SCM_HIR_TEMP, n}] = {pick.pick(Domain::Any), pick.pick(Domain::Any),
                                                 pick.pick(Domain::Any), pick.pick(Domain::Any)};
            }
            registers[{SCM_HIR_TEMP, 1}][0] = index;
            registers[{SCM_HIR_TEMP, 3}][0] = index + 2;
            for (const auto& [reg, lanes] : registers) {
                for (uint32_t c = 0; c < 4; ++c) {
                    interpreter.set(0, 4 * reg.second + c, lanes[c]);
                }
            }
            ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
            for (uint32_t c = 0; c < 4; ++c) {
                const Lanes& r2 = registers.at({SCM_HIR_TEMP, 2});
                const uint32_t written = (mask >> c) & 1 ? r2[(swizzle >> (2 * c)) & 3] : registers.at({0, 4})[c];
                EXPECT_EQ(interpreter.get(0, c), written) << "variant " << variant << ", channel " << c;
                EXPECT_EQ(interpreter.get(0, 24 + c), registers.at({0, 5})[c]) << "fixed element, channel " << c;
            }
        }
    }
}

// ---- UAV and shared memory ----------------------------------------------------------------
//
// One memory instruction of each form and reduction the corpus's compute and pixel shaders
// use (but imm_atomic_alloc and consume, whose UAV counter neither model holds), on
// declared typed, raw and structured UAVs and blocks, with random addresses inside the buffers,
// random memory and random operands (small ones for the compare forms, so that they
// match now and then): the words the MIR leaves in memory and the values it returns agree
// with the documented access. The test places the blocks itself: from byte 24, each on a
// word boundary after the one before.
struct Buffer {
    uint32_t type;    // 30 UAV, 31 shared memory (token operand types)
    uint32_t n;
    uint32_t stride;  // 0: raw; for a typed UAV its dimension code
    uint32_t bytes;   // a raw buffer's size, or a structured one's stride × count; 0: typed
};

struct MemoryForm {
    const char* name;
    uint32_t opcode;  // token opcode
    Buffer buffer;
    uint32_t mask;      // write mask of the memory destination or of r0
    uint32_t swizzle;   // selectors of the buffer operand of a load
};

constexpr uint32_t kUavOperand = 30, kTgsmOperand = 31;
constexpr uint32_t kLdRawOp = 165, kStoreRawOp = 166, kLdStructuredOp = 167, kStoreStructuredOp = 168;
constexpr uint32_t kAtomicFirstOp = 169, kAtomicCmpStoreOp = 172, kAtomicIaddOp = 173, kAtomicIminOp = 175;
constexpr uint32_t kAtomicUmaxOp = 176, kAtomicUminOp = 177;
constexpr uint32_t kImmAtomicIaddOp = 180, kImmAtomicAndOp = 181, kImmAtomicOrOp = 182, kImmAtomicXorOp = 183;
constexpr uint32_t kImmAtomicExchOp = 184, kImmAtomicCmpExchOp = 185, kImmAtomicImaxOp = 186, kImmAtomicIminOp = 187;
constexpr uint32_t kImmAtomicUmaxOp = 188, kImmAtomicUminOp = 189;

constexpr uint32_t kLdUavTypedOp = 163, kStoreUavTypedOp = 164;
constexpr uint32_t kTexture2DArray = 8;  // three coordinates

const MemoryForm kMemoryForms[] = {
    {"LdUavTyped", kLdUavTypedOp, {kUavOperand, 3, kTexture2DArray, 0}, 0x7, 0x1B},
    {"StoreUavTyped", kStoreUavTypedOp, {kUavOperand, 3, kTexture2DArray, 0}, 0xF, 0},
    {"AtomicIaddUavTyped", kAtomicIaddOp, {kUavOperand, 3, kTexture2DArray, 0}, 0x1, 0},
    {"ImmAtomicCmpExchUavTyped", kImmAtomicCmpExchOp, {kUavOperand, 3, kTexture2DArray, 0}, 0x1, 0},
    {"LdRawUav", kLdRawOp, {kUavOperand, 1, 0, 64}, 0xB, 0x39},
    {"StoreRawUav", kStoreRawOp, {kUavOperand, 1, 0, 64}, 0x3, 0},
    {"LdRawShared", kLdRawOp, {kTgsmOperand, 0, 0, 64}, 0x7, 0x12},
    {"StoreRawShared", kStoreRawOp, {kTgsmOperand, 0, 0, 64}, 0x7, 0},
    {"LdStructuredUav", kLdStructuredOp, {kUavOperand, 2, 16, 64}, 0xF, 0x1B},
    {"StoreStructuredUav", kStoreStructuredOp, {kUavOperand, 2, 12, 48}, 0x3, 0},
    {"LdStructuredShared", kLdStructuredOp, {kTgsmOperand, 0, 16, 64}, 0x6, 0xE4},
    {"StoreStructuredShared", kStoreStructuredOp, {kTgsmOperand, 0, 8, 32}, 0x3, 0},
    {"AtomicIaddShared", kAtomicIaddOp, {kTgsmOperand, 0, 0, 64}, 0x1, 0},
    {"AtomicUmaxUav", kAtomicUmaxOp, {kUavOperand, 1, 0, 64}, 0x1, 0},
    {"AtomicIminStructuredShared", kAtomicIminOp, {kTgsmOperand, 0, 16, 64}, 0x1, 0},
    {"AtomicCmpStoreStructuredUav", kAtomicCmpStoreOp, {kUavOperand, 2, 8, 64}, 0x1, 0},
    {"ImmAtomicIaddUav", kImmAtomicIaddOp, {kUavOperand, 1, 0, 64}, 0x1, 0},
    {"ImmAtomicExchShared", kImmAtomicExchOp, {kTgsmOperand, 0, 0, 64}, 0x1, 0},
    {"ImmAtomicCmpExchStructuredShared", kImmAtomicCmpExchOp, {kTgsmOperand, 0, 16, 64}, 0x1, 0},
    {"ImmAtomicUmaxStructuredUav", kImmAtomicUmaxOp, {kUavOperand, 2, 8, 64}, 0x1, 0},
    {"AtomicUminUav", kAtomicUminOp, {kUavOperand, 1, 0, 64}, 0x1, 0},
    {"ImmAtomicAndShared", kImmAtomicAndOp, {kTgsmOperand, 0, 0, 64}, 0x1, 0},
    {"ImmAtomicOrStructuredUav", kImmAtomicOrOp, {kUavOperand, 2, 8, 64}, 0x1, 0},
    {"ImmAtomicXorUav", kImmAtomicXorOp, {kUavOperand, 1, 0, 64}, 0x1, 0},
    {"ImmAtomicImaxShared", kImmAtomicImaxOp, {kTgsmOperand, 0, 0, 64}, 0x1, 0},
    {"ImmAtomicIminUavTyped", kImmAtomicIminOp, {kUavOperand, 3, kTexture2DArray, 0}, 0x1, 0},
    {"ImmAtomicUminStructuredShared", kImmAtomicUminOp, {kTgsmOperand, 0, 16, 64}, 0x1, 0},
};

// The declaration of the buffer, and a second block before it for shared memory, so that
// the block under test does not start at the first address.
Words memoryProgram(const MemoryForm& f) {
    kqgtest::Dx10Program p(5, 0x50);
    const Buffer& b = f.buffer;
    const Words operand{dx10Operand(b.type, 0, 0, 0, 1), b.n};
    if (b.type == kTgsmOperand) {
        p.raw(159, 0, {dx10Operand(kTgsmOperand, 0, 0, 0, 1), 5, 6});  // g5: 6 bytes at 24
    }
    if (b.type == kUavOperand && b.bytes == 0) {
        p.raw(156, b.stride, Words{operand[0], operand[1], 0x4444});  // typed, uint components
    } else if (b.type == kUavOperand) {
        b.stride == 0 ? p.raw(157, 0, operand) : p.raw(158, 0, Words{operand[0], operand[1], b.stride});
    } else {
        b.stride == 0 ? p.raw(159, 0, Words{operand[0], operand[1], b.bytes})
                      : p.raw(160, 0, Words{operand[0], operand[1], b.stride, b.bytes / b.stride});
    }
    const Words x1{dx10Operand(0, 2, 2, 0, 1), 1};
    const Words x2{dx10Operand(0, 2, 2, 0, 1), 2};
    const Words x3{dx10Operand(0, 2, 2, 0, 1), 3};
    const Words x4{dx10Operand(0, 2, 2, 0, 1), 4};
    const Words memoryDst = dx10Dst(b.type, b.n, f.mask);
    switch (f.opcode) {
    case kLdUavTypedOp:
        p.add(f.opcode, {dx10Dst(0, 0, f.mask), kqgtest::dx10Src(0, 1), kqgtest::dx10Src(b.type, b.n, f.swizzle)});
        break;
    case kStoreUavTypedOp: p.add(f.opcode, {memoryDst, kqgtest::dx10Src(0, 1), kqgtest::dx10Src(0, 3)}); break;
    case kLdRawOp: p.add(f.opcode, {dx10Dst(0, 0, f.mask), x1, kqgtest::dx10Src(b.type, b.n, f.swizzle)}); break;
    case kStoreRawOp: p.add(f.opcode, {memoryDst, x1, kqgtest::dx10Src(0, 3)}); break;
    case kLdStructuredOp:
        p.add(f.opcode, {dx10Dst(0, 0, f.mask), x1, x2, kqgtest::dx10Src(b.type, b.n, f.swizzle)});
        break;
    case kStoreStructuredOp: p.add(f.opcode, {memoryDst, x1, x2, kqgtest::dx10Src(0, 3)}); break;
    case kAtomicCmpStoreOp: p.add(f.opcode, {memoryDst, kqgtest::dx10Src(0, 1), x3, x4}); break;
    case kImmAtomicCmpExchOp: p.add(f.opcode, {dx10Dst(0, 0, 0x1), memoryDst, kqgtest::dx10Src(0, 1), x3, x4}); break;
    default:
        if (f.opcode >= kImmAtomicIaddOp) {
            p.add(f.opcode, {dx10Dst(0, 0, 0x1), memoryDst, kqgtest::dx10Src(0, 1), x3});
        } else {
            p.add(f.opcode, {memoryDst, kqgtest::dx10Src(0, 1), x3});
        }
    }
    p.add(62, {});
    return p.tokens();
}

TEST_F(LoweringAgreementTest, MemoryAccessesAgree) {
    constexpr uint32_t kLiveLanes = 6144, kBlockStart = 24 + 8;  // g5's 6 bytes rounded to 8
    constexpr uint32_t kTypedCoordinates = 3;
    Values pick(58);
    for (const MemoryForm& f : kMemoryForms) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(lower(memoryProgram(f)), SCM_STATUS_SUCCESS);
        const INSTR_DESCRIPTOR* pInst = nullptr;
        for (const INSTR_DESCRIPTOR* p : decoding().instructions()) {
            pInst = p->opcode == f.opcode + SCM_DX10_OPCODE_BASE ? p : pInst;
        }
        ASSERT_NE(pInst, nullptr);
        const Buffer& b = f.buffer;
        const bool compare = f.opcode == kAtomicCmpStoreOp || f.opcode == kImmAtomicCmpExchOp;
        const bool atomic = f.opcode >= kAtomicFirstOp;
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            kqgtest::MemoryModel model;
            kqgtest::MirInterpreter interpreter;
            interpreter.set(2, kLiveLanes, 1);
            const bool typed = b.bytes == 0;
            if (typed) {
                model.typedCoordinates[b.n] = kTypedCoordinates;
                interpreter.setUavCoordinates(b.n, kTypedCoordinates);
            } else if (b.stride != 0) {
                (b.type == kUavOperand ? model.uavStride : model.blockStride)[b.n] = b.stride;
                if (b.type == kUavOperand) {
                    interpreter.setUavStride(b.n, b.stride);
                }
            }
            for (uint32_t w = 0; w < b.bytes / 4; ++w) {
                const uint32_t v = compare ? pick.below(3) : pick.pick(Domain::Integers);
                if (b.type == kUavOperand) {
                    model.uav[{b.n, w}] = v;
                    interpreter.uavWords()[{b.n, w}] = v;
                } else {
                    model.shared[{b.n, w}] = v;
                    interpreter.sharedWords()[kBlockStart / 4 + w] = v;
                }
            }
            HirRegisters registers;
            for (uint32_t n = 0; n <= 4; ++n) {
                registers[{SCM_HIR_TEMP, n}] = {pick.pick(Domain::Integers), pick.pick(Domain::Integers),
                                                pick.pick(Domain::Integers), pick.pick(Domain::Integers)};
            }
            // Addresses inside the buffer: the four words from a raw address stay within it.
            if (!typed && b.stride == 0) {
                registers[{SCM_HIR_TEMP, 1}][0] = 4 * pick.below(b.bytes / 4 - (atomic ? 1 : 4) + 1);
            } else if (!typed) {
                const uint32_t index = pick.below(b.bytes / b.stride);
                const uint32_t offset = atomic ? 4 * pick.below(b.stride / 4) : 0;
                registers[{SCM_HIR_TEMP, 1}][0] = index;
                registers[{SCM_HIR_TEMP, 1}][1] = offset;
                registers[{SCM_HIR_TEMP, 2}][0] = offset;
            }
            if (compare || atomic) {
                registers[{SCM_HIR_TEMP, 3}][0] = compare ? pick.below(3) : registers[{SCM_HIR_TEMP, 3}][0];
            }
            if (typed) {
                // A few elements, some written before; coordinates small so that they meet.
                Lanes& address = registers[{SCM_HIR_TEMP, 1}];
                address = {pick.below(2), pick.below(2), pick.below(2), pick.pick(Domain::Integers)};
                for (uint32_t k = 0; k < 3; ++k) {
                    const Lanes at = {pick.below(2), pick.below(2), pick.below(2), 0};
                    const Lanes v = {pick.below(3), pick.pick(Domain::Integers), pick.pick(Domain::Integers),
                                     pick.pick(Domain::Integers)};
                    model.typed[{b.n, at}] = v;
                    interpreter.typedElements()[{b.n, at}] = v;
                }
            }
            for (const auto& [reg, lanes] : registers) {
                for (uint32_t c = 0; c < 4; ++c) {
                    interpreter.set(0, 4 * reg.second + c, lanes[c]);
                }
            }
            ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
            ASSERT_TRUE(kqgtest::evaluateMemoryHir(*pInst, &registers, &model));
            for (const auto& [at, element] : model.typed) {
                EXPECT_EQ(interpreter.typedElements()[at], element);
            }
            EXPECT_EQ(interpreter.typedElements().size(), model.typed.size());
            for (uint32_t w = 0; w < b.bytes / 4; ++w) {
                const std::pair<uint32_t, uint32_t> at{b.n, w};
                const uint32_t mir = b.type == kUavOperand ? interpreter.uavWords()[at]
                                                           : interpreter.sharedWords()[kBlockStart / 4 + w];
                const uint32_t reference = (b.type == kUavOperand ? model.uav : model.shared)[at];
                EXPECT_EQ(mir, reference) << "word " << w;
            }
            for (uint32_t c = 0; c < 4; ++c) {
                if (pInst->dst[0].regType == SCM_HIR_TEMP && ((pInst->dst[0].writeMask >> c) & 1)) {
                    EXPECT_EQ(interpreter.get(0, c), registers.at({SCM_HIR_TEMP, 0})[c]) << "channel " << c;
                }
            }
        }
    }
}

// ---- the select and the compare-and-select expansion --------------------------------------

class WorkerAgreementTest : public kqgtest::WorkerTest {
protected:
    // Runs what the worker emitted on r1, r2, r3 (kinds 0); the written lanes of r0.
    Lanes run(const HirRegisters& registers) {
        kqgtest::MirInterpreter interpreter;
        for (uint32_t n = 0; n <= 3; ++n) {
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(0, 4 * n + c, registers.at({0, n})[c]);
            }
        }
        EXPECT_TRUE(interpreter.run(firstEmitted()));
        return {interpreter.get(0, 0), interpreter.get(0, 1), interpreter.get(0, 2), interpreter.get(0, 3)};
    }

    INSTR_DESCRIPTOR* instruction(uint32_t opcode, uint32_t sources, Values& pick) {
        INSTR_DESCRIPTOR* pInst = newInstruction(opcode);
        for (uint32_t s = 0; s < sources; ++s) {
            kqgtest::HirList::src(pInst, s, SCM_HIR_TEMP, s + 1);
            for (uint32_t& c : pInst->src[s].swizzle) {
                c = pick.below(4);
            }
        }
        return pInst;
    }

    static HirRegisters registers(const std::function<uint32_t()>& value) {
        HirRegisters regs;
        for (uint32_t n = 0; n <= 3; ++n) {
            regs[{SCM_HIR_TEMP, n}] = {value(), value(), value(), value()};
        }
        return regs;
    }
};

// The select takes source 0 where the condition (source 2) is not 0; conditions are
// compare results, 1.0, or random bits.
TEST_F(WorkerAgreementTest, TheSelectAgreesWithMovc) {
    setUpRecord(kqgtest::PS40);
    Values pick(11);
    for (uint32_t variant = 0; variant < kVariants; ++variant) {
        INSTR_DESCRIPTOR* pSel = instruction(SCM_OP_DX10_MOVC, 3, pick);
        pSel->dst[0].dstModifier = variant % 2;
        ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmSelWorker_exc(c, pSel, m); }), 1);
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            HirRegisters regs = registers([&] { return pick.pick(Domain::Finite) | 0x00800000; });
            for (uint32_t& condition : regs[{SCM_HIR_TEMP, 3}]) {
                constexpr uint32_t kConditions[] = {0, 0xFFFFFFFF, 0x3F800000, 0x80000000, 0x7FC00000};
                condition = kConditions[pick.below(std::size(kConditions))];
            }
            const Lanes mir = run(regs);
            for (uint32_t c = 0; c < 4; ++c) {
                uint32_t expected = kqgtest::referenceSelect(regs[{0, 3}][pSel->src[2].swizzle[c]],
                                                             regs[{0, 1}][pSel->src[0].swizzle[c]],
                                                             regs[{0, 2}][pSel->src[1].swizzle[c]]);
                if (pSel->dst[0].dstModifier) {
                    float f;
                    std::memcpy(&f, &expected, sizeof f);
                    const float clamped = !(f > 0) ? 0.0f : f >= 1.0f ? 1.0f : f;
                    std::memcpy(&expected, &clamped, sizeof expected);
                }
                EXPECT_TRUE(kqgtest::sameFloat(mir[c], expected)) << "channel " << c;
            }
        }
    }
}

// dst = (s0 kind s1) ? true value : false value, compared as floats, signed or unsigned
// integers by the instruction's source opcode.
TEST_F(WorkerAgreementTest, CompareAndSelectAgreesWithTheDocumentedComparisons) {
    struct Compare {
        uint32_t opcode;
        kqgtest::Operands operands;
        Domain domain;
    };
    const Compare compares[] = {
        {177, kqgtest::Operands::Float, Domain::Any},             // lt
        {161, kqgtest::Operands::SignedInteger, Domain::Integers},  // ige
        {207, kqgtest::Operands::UnsignedInteger, Domain::Integers},  // ult
        {12, kqgtest::Operands::Float, Domain::Any},              // slt of D3D9, in a model 4 shader
    };
    setUpRecord(kqgtest::PS40);
    Values pick(23);
    for (const Compare& compare : compares) {
        for (uint32_t kind = 1; kind <= 6; ++kind) {
            INSTR_DESCRIPTOR* pInst = instruction(compare.opcode, 2, pick);
            const uint32_t trueValue = pick.below(2) ? 0xFFFFFFFF : 0x3F800000;
            ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) {
                          return scmCompareWorkerEx_exc(c, pInst, m, kind, trueValue, 0);
                      }),
                      1);
            for (uint32_t sample = 0; sample < kSamples; ++sample) {
                HirRegisters regs = registers([&] { return pick.pick(compare.domain); });
                const Lanes mir = run(regs);
                for (uint32_t c = 0; c < 4; ++c) {
                    const bool holds = kqgtest::referenceCompare(kind, compare.operands,
                                                                 regs[{0, 1}][pInst->src[0].swizzle[c]],
                                                                 regs[{0, 2}][pInst->src[1].swizzle[c]]);
                    EXPECT_EQ(mir[c], holds ? trueValue : 0u)
                        << "opcode " << compare.opcode << ", kind " << kind << ", channel " << c;
                }
            }
        }
    }
}

// ---- the expansions, integer rows and compares, instruction by instruction -------------

// A lowered instruction: r0 (and r4 for a second destination) := op(r1, r2, r3), with
// random swizzles and, where `modifiers`, random source modifiers.
struct WholeRow {
    const char* name;
    uint32_t version;  // a D3D9 version token, or 0 for a D3D10 pixel shader
    uint32_t opcode;   // token opcode
    uint32_t destinations;
    uint32_t mask;     // destination 0's write mask
    uint32_t sources;
    Domain domain;
    bool integer;      // results compared bit for bit
    bool modifiers;
    bool carryOut = false;  // destination 1 holds a carry or borrow: compared as set or clear
    bool scratchSources = false;  // sources 1 and 2 name scratch registers, read as written
};

Words wholeRowTokens(const WholeRow& row, Values& pick, bool saturate) {
    if (row.version != 0) {
        kqgtest::Dx9Program p(row.version);
        Words operands = {dx9Dst(0, 0, row.mask, saturate ? 1 : 0)};
        for (uint32_t s = 0; s < row.sources; ++s) {
            const uint32_t swizzle = row.scratchSources && s > 0 ? kqgtest::kXyzwSwizzle : pick.below(256);
            operands.push_back(dx9Src(0, s + 1, swizzle, row.modifiers ? kDx9Modifiers[pick.below(4)] : 0));
        }
        p.raw({row.opcode | static_cast<uint32_t>(operands.size()) << 24});
        for (uint32_t w : operands) {
            p.raw({w});
        }
        return p.tokens();
    }
    kqgtest::Dx10Program p(0, 0x40);
    Words body;
    for (uint32_t d = 0; d < row.destinations; ++d) {
        const Words dst = dx10Dst(0, 4 * d, d == 0 ? row.mask : 0xF);
        body.insert(body.end(), dst.begin(), dst.end());
    }
    for (uint32_t s = 0; s < row.sources; ++s) {
        const uint32_t token = dx10Operand(0, 2, 1, pick.below(256), 1);
        const uint32_t modifier = row.modifiers ? pick.below(4) : 0;
        const Words src = modifier == 0 ? Words{token, s + 1}
                                        : Words{token | kqgtest::kDx10Extended, 1 | modifier << 6, s + 1};
        body.insert(body.end(), src.begin(), src.end());
    }
    p.raw(row.opcode, saturate ? 4 : 0, body);
    return p.tokens();
}

constexpr uint32_t kPs2 = kqgtest::kPs20, kVs2 = kqgtest::kVs20;
constexpr Domain kInt = Domain::Integers;

const WholeRow kWholeRows[] = {
    // integer and bit instructions
    {"iadd", 0, 30, 1, 0xF, 2, kInt, true, true},        {"ineg", 0, 40, 1, 0xF, 1, kInt, true, true},
    {"imul", 0, 38, 2, 0xF, 2, kInt, true, true},        {"umul", 0, 81, 2, 0x5, 2, kInt, true, true},
    {"imad", 0, 35, 1, 0xF, 3, kInt, true, true},        {"umad", 0, 82, 1, 0xF, 3, kInt, true, true},
    {"imin", 0, 37, 1, 0xF, 2, kInt, true, true},        {"imax", 0, 36, 1, 0xF, 2, kInt, true, true},
    {"umin", 0, 84, 1, 0xF, 2, kInt, true, true},        {"umax", 0, 83, 1, 0xF, 2, kInt, true, true},
    {"ishl", 0, 41, 1, 0xF, 2, kInt, true, true},        {"ishr", 0, 42, 1, 0xF, 2, kInt, true, true},
    {"ushr", 0, 85, 1, 0xF, 2, kInt, true, true},        {"and", 0, 1, 1, 0xF, 2, kInt, true, false},
    {"or", 0, 60, 1, 0xF, 2, kInt, true, false},         {"xor", 0, 87, 1, 0xF, 2, kInt, true, false},
    {"not", 0, 59, 1, 0xF, 1, kInt, true, false},        {"uaddc", 0, 132, 2, 0xF, 2, kInt, true, true, true},
    {"usubb", 0, 133, 2, 0xB, 2, kInt, true, true, true},
    {"movc", 0, 55, 1, 0xF, 3, kInt, true, false},       {"swapc", 0, 142, 2, 0xF, 3, kInt, true, false},
    // compares: 0xFFFFFFFF or 0
    {"eq", 0, 24, 1, 0xF, 2, Domain::Any, true, true},   {"ne", 0, 57, 1, 0xF, 2, Domain::Any, true, true},
    {"lt", 0, 49, 1, 0xF, 2, Domain::Any, true, true},   {"ge", 0, 29, 1, 0xF, 2, Domain::Any, true, true},
    {"ieq", 0, 32, 1, 0xF, 2, kInt, true, true},         {"ine", 0, 39, 1, 0xF, 2, kInt, true, true},
    {"ilt", 0, 34, 1, 0xF, 2, kInt, true, true},         {"ige", 0, 33, 1, 0xF, 2, kInt, true, true},
    {"ult", 0, 79, 1, 0xF, 2, kInt, true, true},         {"uge", 0, 80, 1, 0xF, 2, kInt, true, true},
    // float expansions
    {"dp2", 0, 15, 1, 0xF, 2, Domain::Any, false, true}, {"dp3_10", 0, 16, 1, 0x6, 2, Domain::Any, false, true},
    {"dp4_10", 0, 17, 1, 0xF, 2, Domain::Any, false, true},
    {"lrp", kPs2, 18, 1, 0xF, 3, Domain::Any, false, true}, {"dp3", kVs2, 8, 1, 0x7, 2, Domain::Any, false, true},
    {"dp4", kVs2, 9, 1, 0xF, 2, Domain::Any, false, true},  {"dp2add", kPs2, 90, 1, 0x1, 3, Domain::Any, false, true},
    {"m4x4", kVs2, 20, 1, 0xF, 2, Domain::Any, false, true}, {"m4x3", kVs2, 21, 1, 0x7, 2, Domain::Any, false, true},
    {"m3x4", kVs2, 22, 1, 0xF, 2, Domain::Any, false, true}, {"m3x3", kVs2, 23, 1, 0x7, 2, Domain::Any, false, true},
    {"m3x2", kVs2, 24, 1, 0x3, 2, Domain::Any, false, true}, {"nrm", kVs2, 36, 1, 0xF, 1, Domain::NonZero, false, true},
    // compare and select
    {"sge", kVs2, 13, 1, 0xF, 2, Domain::Any, false, true},  {"slt", kVs2, 12, 1, 0xF, 2, Domain::Any, false, true},
    {"sgn", kVs2, 34, 1, 0xF, 3, Domain::Any, false, false, false, true}, {"cmp", kPs2, 88, 1, 0xF, 3, Domain::Any, false, true},
    {"cnd", kPs2, 80, 1, 0xF, 3, Domain::Any, false, true},
};

class WholeAgreementTest : public LoweringAgreementTest {
protected:
    // Runs the lowered program on the registers, and the reference; the destinations'
    // written channels compared.
    void expectAgreement(const WholeRow& row, const INSTR_DESCRIPTOR& hir, HirRegisters registers,
                         const std::string& what) {
        kqgtest::MirInterpreter interpreter;
        for (const auto& [reg, lanes] : registers) {
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(0, 4 * reg.second + c, lanes[c]);
            }
        }
        ASSERT_TRUE(kqgtest::evaluateHirInto(hir, info()->shaderVersion, &registers)) << what;
        const ROUTINE_EXC& main = program()->routines[0];
        ASSERT_TRUE(interpreter.run(main.firstMir, main.lastMir)) << what;
        for (uint32_t d = 0; d < row.destinations; ++d) {
            const uint32_t n = 4 * d;
            for (uint32_t c = 0; c < 4; ++c) {
                if (!((hir.dst[d].writeMask >> c) & 1)) {
                    continue;
                }
                const uint32_t mir = interpreter.get(0, 4 * n + c), reference = registers.at({0, n})[c];
                const bool same = d == 1 && row.carryOut ? (mir != 0) == (reference != 0)
                                                         : agree(mir, reference, row.integer);
                EXPECT_TRUE(same) << what << ", r" << n << " channel " << c << ": MIR 0x" << std::hex << mir
                                  << ", reference 0x" << reference;
            }
        }
    }

    HirRegisters wideRegisters(Values& pick, Domain domain) {
        HirRegisters registers;
        for (uint32_t n = 0; n <= 8; ++n) {
            registers[{SCM_HIR_TEMP, n}] = {pick.pick(domain), pick.pick(domain), pick.pick(domain), pick.pick(domain)};
        }
        return registers;
    }
};

TEST_F(WholeAgreementTest, ExpansionsIntegerRowsAndComparesComputeWhatTheirDocumentationSays) {
    uint32_t seed = 1000;
    for (const WholeRow& row : kWholeRows) {
        for (uint32_t variant = 0; variant < kVariants; ++variant) {
            Values pick(seed++);
            const bool saturate = variant % 3 == 2 && !row.integer;
            ASSERT_EQ(lower(wholeRowTokens(row, pick, saturate)), SCM_STATUS_SUCCESS) << row.name;
            const INSTR_DESCRIPTOR& hir = *decoding().instructions().at(0);
            for (uint32_t sample = 0; sample < kSamples; ++sample) {
                expectAgreement(row, hir, wideRegisters(pick, row.domain),
                                std::string(row.name) + " variant " + std::to_string(variant));
            }
        }
    }
}

// The vector construction expansions on D3D9 programs: crs (whose sources carry no
// swizzle), dst, swz with random lane controls and bem, with its matrix in c[226 + n].
// swz multiplies by c0 = (0, -1, 1), which the test supplies: its inputs are finite, since
// 0 times an infinity is NaN where the swizzle gives 0.
TEST_F(WholeAgreementTest, VectorConstructionAgrees) {
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t opcode;
        uint32_t mask;
        uint32_t sources;
        bool swizzled;
        Domain domain;
    };
    const Case cases[] = {
        {"crs", kPs2, 33, 0x7, 2, false, Domain::Any},
        {"dst", kVs2, 17, 0xF, 2, true, Domain::Any},
        {"swz", kVs2, 104, 0xF, 1, false, Domain::Finite},
        {"bem", kVs2, 89, 0x3, 2, true, Domain::Any},
    };
    constexpr uint32_t kBumpMatrix = 226, kConstantKind = 14;
    const Lanes c0 = {0, 0xBF800000, 0x3F800000, 0};
    Values pick(57);
    for (const Case& c : cases) {
        for (uint32_t variant = 0; variant < kVariants; ++variant) {
            kqgtest::Dx9Program p(c.version);
            Words operands = {dx9Dst(0, 0, c.mask, variant % 2)};
            for (uint32_t s = 0; s < c.sources; ++s) {
                const uint32_t swizzle = c.swizzled ? pick.below(256) : kqgtest::kXyzwSwizzle;
                operands.push_back(dx9Src(0, s + 1, swizzle, c.opcode == 104 ? 0 : kDx9Modifiers[pick.below(4)]));
            }
            if (c.opcode == 104) {
                uint32_t controls = 0;
                for (uint32_t lane = 0; lane < 4; ++lane) {
                    const uint32_t low = pick.below(6);
                    const uint32_t high = pick.below(2);
                    controls |= (low | high << 4) << (8 * lane);
                }
                operands.push_back(controls);
            }
            p.raw({c.opcode | static_cast<uint32_t>(operands.size()) << 24});
            for (uint32_t w : operands) {
                p.raw({w});
            }
            const std::string what = std::string(c.name) + " variant " + std::to_string(variant);
            ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS) << what;
            const INSTR_DESCRIPTOR& hir = *decoding().instructions().at(0);
            for (uint32_t sample = 0; sample < kSamples; ++sample) {
                HirRegisters registers = wideRegisters(pick, c.domain);
                const Lanes matrix = {pick.pick(c.domain), pick.pick(c.domain), pick.pick(c.domain),
                                      pick.pick(c.domain)};
                kqgtest::MirInterpreter interpreter;
                for (const auto& [reg, lanes] : registers) {
                    for (uint32_t ch = 0; ch < 4; ++ch) {
                        interpreter.set(0, 4 * reg.second + ch, lanes[ch]);
                    }
                }
                registers[{SCM_HIR_FLOAT_CONST, kBumpMatrix}] = matrix;
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    interpreter.set(kConstantKind, ch, c0[ch]);
                    interpreter.set(kConstantKind, 16384 * (kBumpMatrix / 16) + 4 * (kBumpMatrix % 16) + ch, matrix[ch]);
                }
                ASSERT_TRUE(kqgtest::evaluateHirInto(hir, info()->shaderVersion, &registers)) << what;
                ASSERT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir)) << what;
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    const uint32_t mir = interpreter.get(0, ch), reference = registers.at({0, 0})[ch];
                    EXPECT_TRUE(((c.mask >> ch) & 1) == 0 || agree(mir, reference, false))
                        << what << ", channel " << ch << ": MIR 0x" << std::hex << mir << ", reference 0x" << reference;
                }
            }
        }
    }
}

// Four interpreters as the four lanes of a 2 x 2 quad (0 top-left, 1 top-right, 2
// bottom-left, 3 bottom-right), run instruction by instruction; DEALI gives each lane the
// operand of the quad lane that its two bits of the pattern name.
class QuadRun {
public:
    kqgtest::MirInterpreter lane[4];

    ::testing::AssertionResult run(const MIR_INST_EXC* pFirst) {
        for (const MIR_INST_EXC* p = pFirst; p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            if (p->opcodeWord == EU_DEALI) {
                deal(*p);
                continue;
            }
            for (kqgtest::MirInterpreter& one : lane) {
                ::testing::AssertionResult result = one.run(p, p->nextInst);
                if (!result) {
                    return result;
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    void deal(const MIR_INST_EXC& inst) {
        const uint32_t pattern = inst.src[1].regNo & 0xFF;
        uint32_t dealt[4];
        for (uint32_t l = 0; l < 4; ++l) {
            dealt[l] = lane[(pattern >> (2 * l)) & 3].get(inst.src[0].regKind, inst.src[0].regNo);
        }
        for (uint32_t l = 0; l < 4; ++l) {
            lane[l].set(inst.dst.regKind, inst.dst.regNo, dealt[l]);
        }
    }
};

// The derivatives over a quad, on both targets, saturated or not, against the documented
// differences: fine x the right less the left pixel of each row, coarse x that of the top
// row everywhere; fine y the bottom less the top pixel of each column, coarse y that of the
// left column everywhere.
TEST_F(WorkerAgreementTest, DerivativesAgreeOverAQuad) {
    struct Form {
        PFN_SCM_WORKER worker;
        uint32_t minuend[4];
        uint32_t subtrahend[4];
    };
    const Form forms[] = {
        {scmDsxFineWorker_exc, {1, 1, 3, 3}, {0, 0, 2, 2}},
        {scmDsxWorker_exc, {1, 1, 1, 1}, {0, 0, 0, 0}},
        {scmDsyFineWorker_exc, {2, 3, 2, 3}, {0, 1, 0, 1}},
        {scmDsyWorker_exc, {2, 2, 2, 2}, {0, 0, 0, 0}},
    };
    setUpRecord(kqgtest::PS40);
    Values pick(83);
    uint32_t variant = 0;
    for (const Form& form : forms) {
        for (const uint32_t target : {0u, 17u}) {
            context_.targetId = target;
            INSTR_DESCRIPTOR* pInst = instruction(139, 1, pick);
            pInst->dst[0].writeMask = 1 + pick.below(15);
            pInst->dst[0].dstModifier = ++variant % 2;
            ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return form.worker(c, pInst, m); }), 1);
            for (uint32_t sample = 0; sample < kSamples; ++sample) {
                QuadRun quad;
                HirRegisters perLane[4];
                for (uint32_t l = 0; l < 4; ++l) {
                    perLane[l] = registers([&] { return pick.pick(Domain::Any); });
                    for (uint32_t c = 0; c < 4; ++c) {
                        quad.lane[l].set(0, 4 + c, perLane[l][{0, 1}][c]);
                    }
                }
                ASSERT_TRUE(quad.run(firstEmitted()));
                for (uint32_t l = 0; l < 4; ++l) {
                    for (uint32_t c = 0; c < 4; ++c) {
                        if (!((pInst->dst[0].writeMask >> c) & 1)) {
                            continue;
                        }
                        const uint32_t selector = pInst->src[0].swizzle[c];
                        const float a = asFloat(kqgtest::flushDenormal(perLane[form.minuend[l]][{0, 1}][selector]));
                        const float b = asFloat(kqgtest::flushDenormal(perLane[form.subtrahend[l]][{0, 1}][selector]));
                        float expected = asFloat(kqgtest::flushDenormal(asBits(a - b)));
                        if (pInst->dst[0].dstModifier & 1) {
                            expected = std::isnan(expected) ? 0.0f : std::clamp(expected, 0.0f, 1.0f);
                        }
                        const uint32_t mir = quad.lane[l].get(0, c);
                        EXPECT_TRUE(kqgtest::sameFloat(mir, asBits(expected)))
                            << "variant " << variant << ", lane " << l << ", channel " << c << ": MIR 0x" << std::hex
                            << mir << ", reference 0x" << asBits(expected);
                    }
                }
            }
        }
    }
}

// smoothstep within a relative 1e-5: the lowering divides by a reciprocal and a product,
// the reference by one division. Edges apart and finite.
TEST_F(WorkerAgreementTest, SStepAgreesWithinRounding) {
    setUpRecord(kqgtest::PS40);
    Values pick(67);
    for (uint32_t variant = 0; variant < kVariants; ++variant) {
        INSTR_DESCRIPTOR* pInst = instruction(649, 3, pick);
        pInst->dst[0].dstModifier = variant % 2;
        ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmSStepWorker_exc(c, pInst, m); }), 1);
        for (uint32_t sample = 0; sample < kSamples; ++sample) {
            HirRegisters regs = registers([&] { return pick.pick(Domain::Finite); });
            const Lanes mir = run(regs);
            ASSERT_TRUE(kqgtest::evaluateHirInto(*pInst, kqgtest::PS40, &regs));
            for (uint32_t ch = 0; ch < 4; ++ch) {
                const float e0 = asFloat(regs[{0, 1}][pInst->src[0].swizzle[ch]]);
                const float e1 = asFloat(regs[{0, 2}][pInst->src[1].swizzle[ch]]);
                if (std::fabs(e1 - e0) < 1e-3f) {
                    continue;
                }
                const float got = asFloat(mir[ch]), want = asFloat(regs[{0, 0}][ch]);
                EXPECT_NEAR(got, want, 1e-5f * std::max(1.0f, std::fabs(want))) << "variant " << variant << ", channel " << ch;
            }
        }
    }
}

// The instructions no token program here carries, on instructions of their own: dph, step,
// sign, any, all and mix.
TEST_F(WorkerAgreementTest, DphStepSignAnyAllAndMixAgree) {
    struct Case {
        uint32_t opcode;
        uint32_t sources;
        PFN_SCM_WORKER worker;
        Domain domain;
    };
    const Case cases[] = {
        {102, 2, scmDphWorker_exc, Domain::Any},
        {648, 2, scmStepWorker_exc, Domain::Any},
        {645, 1, scmSignWorker_exc, Domain::Any},
        {654, 1, scmAnyWorker_exc, Domain::Integers},
        {655, 1, scmAllWorker_exc, Domain::Integers},
        {647, 3, scmMixWorker_exc, Domain::Any},
    };
    setUpRecord(kqgtest::PS40);
    Values pick(31);
    for (const Case& c : cases) {
        for (uint32_t variant = 0; variant < kVariants; ++variant) {
            INSTR_DESCRIPTOR* pInst = instruction(c.opcode, c.sources, pick);
            pInst->dst[0].writeMask = 1 + pick.below(15);
            ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return c.worker(ctx, pInst, m); }), 1);
            for (uint32_t sample = 0; sample < kSamples; ++sample) {
                HirRegisters regs = registers([&] {
                    const uint32_t v = pick.pick(c.domain);
                    return c.domain == Domain::Integers && pick.below(2) ? 0xFFFFFFFF : v;
                });
                const Lanes mir = run(regs);
                ASSERT_TRUE(kqgtest::evaluateHirInto(*pInst, kqgtest::PS40, &regs));
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    if ((pInst->dst[0].writeMask >> ch) & 1) {
                        EXPECT_TRUE(agree(mir[ch], regs[{0, 0}][ch], c.domain == Domain::Integers))
                            << "opcode " << c.opcode << ", channel " << ch << ": MIR 0x" << std::hex << mir[ch]
                            << ", reference 0x" << regs[{0, 0}][ch];
                    }
                }
            }
        }
    }
}

// ---- expansions of RCP, RSQ, EXP and LOG ---------------------------------------------------

// The interpreter's RCP, RSQ, EXP and LOG are IEEE single precision and the EU's are within a
// few units in the last place; the expansions chain them (pow scales a logarithm by up to
// 2^7 before its exponential), so results agree within 2^-14 of their magnitude. mod
// subtracts nearly equal products: its results agree within 2^-14 of its largest operand.
constexpr float kExpansionTolerance = 1.0f / 16384.0f;

bool close(uint32_t mir, uint32_t reference, float scale) {
    const float a = std::bit_cast<float>(kqgtest::flushDenormal(mir));
    const float r = std::bit_cast<float>(kqgtest::flushDenormal(reference));
    if (kqgtest::sameFloat(mir, reference)) {
        return true;
    }
    return std::isfinite(a) && std::isfinite(r) && std::fabs(a - r) <= kExpansionTolerance * scale;
}

float uniform(Values& pick, float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(pick.below(1u << 24)) / static_cast<float>(1u << 24);
}

// sqrt, div, flr, mod, expe, loge, pow (both forms) and the expp and logp of vertex shaders
// 1.x on instructions of their own, r0 := op(r1, r2) with random selectors and write masks,
// operands drawn from the ranges where the instruction is defined and finite.
TEST_F(WorkerAgreementTest, ExpansionsOfTheReciprocalExponentialAndLogarithmAgree) {
    struct Range {
        float lo, hi;
    };
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t opcode;
        uint32_t sources;
        PFN_SCM_WORKER worker;
        Range operands[2];
        bool replicated = false;   // D3D9 pow reads one component of each source
        bool operandScale = false; // tolerance relative to the operands (mod)
    };
    const Case cases[] = {
        {"sqrt", kqgtest::PS40, 203, 1, scmSqrtWorker_exc, {{0, 1e6f}}},
        {"div", kqgtest::PS40, 142, 2, scmDivWorker_exc, {{-1e3f, 1e3f}, {-1e3f, 1e3f}}},
        {"flr", kqgtest::PS40, 103, 1, scmFlrWorker_exc, {{-1e3f, 1e3f}}},
        {"mod", kqgtest::PS40, 646, 2, scmModWorker_exc, {{-100, 100}, {1, 10}}, false, true},
        {"expe", kqgtest::PS40, 643, 1, scmExpEWorker_exc, {{-80, 80}}},
        {"loge", kqgtest::PS40, 644, 1, scmLogEWorker_exc, {{0, 1e6f}}},
        {"pow", kqgtest::PS40, 642, 2, scmPowWorker_exc, {{0, 16}, {-8, 8}}},
        {"pow9", kqgtest::VS20, 32, 2, scmPowWorker_exc, {{-16, 16}, {-8, 8}}, true},
        {"expp", kqgtest::VS11, 78, 1, scmExppWorker_exc, {{-20, 20}}},
        {"logp", kqgtest::VS11, 79, 1, scmLogpWorker_exc, {{0.001f, 1e6f}}},
    };
    setUpRecord(kqgtest::PS40);
    uint32_t seed = 41;
    for (const Case& c : cases) {
        info()->shaderVersion = c.version;
        Values pick(seed++);
        for (uint32_t variant = 0; variant < kVariants; ++variant) {
            INSTR_DESCRIPTOR* pInst = instruction(c.opcode, c.sources, pick);
            pInst->dst[0].writeMask = 1 + pick.below(15);
            for (uint32_t s = 0; c.replicated && s < c.sources; ++s) {
                const uint32_t component = pick.below(4);
                for (uint32_t& sel : pInst->src[s].swizzle) {
                    sel = component;
                }
            }
            ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return c.worker(ctx, pInst, m); }), 1);
            for (uint32_t sample = 0; sample < kSamples; ++sample) {
                HirRegisters regs;
                for (uint32_t n = 0; n <= 3; ++n) {
                    const Range range = n >= 1 && n <= c.sources ? c.operands[n - 1] : Range{0, 1};
                    regs[{SCM_HIR_TEMP, n}] = {};
                    for (uint32_t& lane : regs[{SCM_HIR_TEMP, n}]) {
                        lane = std::bit_cast<uint32_t>(uniform(pick, range.lo, range.hi));
                    }
                }
                const Lanes mir = run(regs);
                const HirRegisters operands = regs;
                ASSERT_TRUE(kqgtest::evaluateHirInto(*pInst, c.version, &regs)) << c.name;
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    if (!((pInst->dst[0].writeMask >> ch) & 1)) {
                        continue;
                    }
                    const uint32_t reference = regs[{0, 0}][ch];
                    float scale = std::fabs(std::bit_cast<float>(reference));
                    for (uint32_t s = 0; c.operandScale && s < c.sources; ++s) {
                        const uint32_t bits = operands.at({0, s + 1})[pInst->src[s].swizzle[ch]];
                        scale = std::max(scale, std::fabs(std::bit_cast<float>(bits)));
                    }
                    EXPECT_TRUE(close(mir[ch], reference, scale))
                        << c.name << ", channel " << ch << ": MIR 0x" << std::hex << mir[ch] << ", reference 0x"
                        << reference;
                }
            }
        }
    }
}

// ---- integer division and msad ------------------------------------------------------------

class DivisionAgreementTest : public WorkerAgreementTest {
protected:
    // op r0, r4, r1, r2 on all four channels: the quotients and remainders of the MIR
    // against the reference, for the dividends and divisors given lane by lane.
    void expectDivisions(PFN_SCM_WORKER worker, uint32_t opcode, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
        INSTR_DESCRIPTOR* pInst = newInstruction(opcode);
        pInst->instFlags |= SCM_HIR_HAS_DST1;
        kqgtest::HirList::src(pInst, 0, SCM_HIR_TEMP, 1);
        kqgtest::HirList::src(pInst, 1, SCM_HIR_TEMP, 2);
        pInst->dst[1] = pInst->dst[0];
        pInst->dst[1].regNum = 4;
        ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return worker(ctx, pInst, m); }), 1);
        for (size_t first = 0; first < pairs.size(); first += 4) {
            HirRegisters regs;
            kqgtest::MirInterpreter interpreter;
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(0, c, 0);  // one-source operations read an unused source 1: r0
                const auto [n, d] = pairs[std::min(first + c, pairs.size() - 1)];
                regs[{0, 1}][c] = n;
                regs[{0, 2}][c] = d;
                interpreter.set(0, 4 + c, n);
                interpreter.set(0, 8 + c, d);
            }
            ASSERT_TRUE(interpreter.run(firstEmitted()));
            ASSERT_TRUE(kqgtest::evaluateHirInto(*pInst, kqgtest::PS40, &regs));
            const Lanes quotients = regs.at({0, 0}), remainders = regs.at({0, 4});
            for (uint32_t c = 0; c < 4; ++c) {
                EXPECT_EQ(interpreter.get(0, c), quotients[c])
                    << "quotient of 0x" << std::hex << regs[{0, 1}][c] << " by 0x" << regs[{0, 2}][c];
                EXPECT_EQ(interpreter.get(0, 16 + c), remainders[c])
                    << "remainder of 0x" << std::hex << regs[{0, 1}][c] << " by 0x" << regs[{0, 2}][c];
            }
        }
    }

    // Every pair of the edge values, then random pairs (of which some divisors small).
    static std::vector<std::pair<uint32_t, uint32_t>> operands(const std::vector<uint32_t>& edges, uint32_t seed) {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t n : edges) {
            for (uint32_t d : edges) {
                pairs.emplace_back(n, d);
            }
        }
        std::mt19937 rng(seed);
        for (uint32_t k = 0; k < 256; ++k) {
            const uint32_t n = static_cast<uint32_t>(rng());
            const uint32_t d = static_cast<uint32_t>(rng()) >> (rng() % 32);
            pairs.emplace_back(n, d);
        }
        return pairs;
    }
};

TEST_F(DivisionAgreementTest, UdivAgreesOnEdgeOperandsAndRandomPairs) {
    setUpRecord(kqgtest::PS40);
    expectDivisions(scmUdivWorker_exc, SCM_OP_DX10_UDIV,
                    operands({0, 1, 2, 3, 12, 8, 0x10000, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF}, 1));
}

// Every combination of signs, zero and the wrap of 0x80000000 / -1.
TEST_F(DivisionAgreementTest, IdivAgreesOnEverySignCombination) {
    setUpRecord(kqgtest::PS40);
    expectDivisions(scmIdivWorker_exc, SCM_OP_EXT_IDIV,
                    operands({0, 1, 0xFFFFFFFF, 7, 0xFFFFFFF9, 12, 0xFFFFFFF4, 0x7FFFFFFF, 0x80000000}, 2));
}

// msad r0, r1, r2, r3 on random bytes, a quarter of the reference bytes 0.
TEST_F(WorkerAgreementTest, MsadAgreesOnRandomBytes) {
    setUpRecord(kqgtest::PS40);
    Values pick(61);
    INSTR_DESCRIPTOR* pMsad = instruction(341, 3, pick);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmMsadWorker_exc(c, pMsad, m); }), 1);
    for (uint32_t sample = 0; sample < kSamples; ++sample) {
        HirRegisters regs = registers([&] {
            uint32_t word = 0;
            for (uint32_t c = 0; c < 4; ++c) {
                word |= (pick.below(4) == 0 ? 0 : pick.below(256)) << (8 * c);
            }
            return word;
        });
        const Lanes mir = run(regs);
        ASSERT_TRUE(kqgtest::evaluateHirInto(*pMsad, kqgtest::PS40, &regs));
        const Lanes reference = regs.at({0, 0});
        EXPECT_EQ(mir, reference);
    }
}

// ---- the reference itself, on values worked out by hand from the instruction documentation

// op r0 (or the register `written` names), r1, r2, r3, r4: the sources' lanes, the written
// register's lanes after it.
struct DocumentedRow {
    const char* name;
    uint32_t opcode;  // HIR numbering
    uint32_t version;
    std::vector<Lanes> sources;
    Lanes expected;
    uint32_t shift = 0;  // the D3D9 destination shift field
    uint32_t dstType = SCM_HIR_TEMP;
    std::pair<uint32_t, uint32_t> written = {SCM_HIR_TEMP, 0};
    uint32_t srcType = SCM_HIR_TEMP;
};

constexpr uint32_t kPs14 = 0xFFFF0104, kVs11 = 0xFFFE0101;
constexpr uint32_t kAllSet = 0xFFFFFFFF;
constexpr uint32_t kF1 = 0x3F800000;  // 1.0f

const DocumentedRow kDocumentedRows[] = {
    // width, offset, value: fields reaching past bit 31 end there, width 0 gives 0
    {"ubfe", 266, kqgtest::PS40, {{4, 0, 8, 36}, {8, 0, 28, 8}, {0x12345678, 0x12345678, 0xF0000000, 0x12345678}},
     {0x6, 0, 0xF, 0x6}},
    {"ibfe", 267, kqgtest::PS40, {{4, 4, 8, 4}, {4, 4, 28, 0}, {0xF0, 0x70, 0xF0000000, 0x8}},
     {kAllSet, 7, kAllSet, 0xFFFFFFF8}},
    // width, offset, insert, base
    {"bfi", 268, kqgtest::PS40, {{8, 0, 4, 40}, {4, 4, 30, 0}, {0xAB, 0xAB, 0xF, 0x1F}, {kAllSet, 0x1234, 0, 0}},
     {0xFFFFFABF, 0x1234, 0xC0000000, 0x1F}},
    {"countbits", 262, kqgtest::PS40, {{0xF0F0, 0, kAllSet, 0x80000001}}, {8, 0, 32, 2}},
    {"firstbit_hi counts from the top bit", 263, kqgtest::PS40, {{1, 0x80000000, 0, 0x00FF0000}}, {31, 0, kAllSet, 8}},
    {"firstbit_lo", 264, kqgtest::PS40, {{8, 0x80000000, 0, 0x00FF0000}}, {3, 31, kAllSet, 16}},
    {"firstbit_shi finds the first bit unlike the sign", 265, kqgtest::PS40, {{0xFFFFFFFE, 0x7FFFFFFF, kAllSet, 0}},
     {31, 1, kAllSet, kAllSet}},
    // to the nearest half, ties to even; 65520 rounds to infinity; the smallest denormal
    {"f32tof16", 258, kqgtest::PS40, {{kF1, 0x477FE000, 0x477FF000, 0x33800000}}, {0x3C00, 0x7BFF, 0x7C00, 0x0001}},
    {"f32tof16 ties and signs", 258, kqgtest::PS40, {{0x3F801000, 0x3F803000, 0xC0000000, 0x7FC00000}},
     {0x3C00, 0x3C02, 0xC000, 0x7E00}},
    {"f16tof32", 259, kqgtest::PS40, {{0x3C00, 0x0001, 0xFC00, 0x17BFF}}, {kF1, 0x33800000, 0xFF800000, 0x477FE000}},
    {"itof", 171, kqgtest::PS40, {{0xFFFFFFFD, 0, 0x80000000, 16777217}}, {0xC0400000, 0, 0xCF000000, 0x4B800000}},
    {"utof", 214, kqgtest::PS40, {{0xFFFFFFFD, 0, 0x80000000, 16777219}}, {0x4F800000, 0, 0x4F000000, 0x4B800002}},
    // mova rounds to the nearest, halves up: 1.5, -1.5, 2.4, -0.6
    {"mova", 46, kqgtest::kVs20, {{0x3FC00000, 0xBFC00000, 0x4019999A, 0xBF19999A}}, {2, kAllSet, 2, kAllSet}, 0,
     SCM_HIR_TEXTURE, {SCM_HIR_TEXTURE, 0}},
    // mov a0 of vertex shaders 1.1 rounds down: 1.7, -0.2, 2.0, -2.5
    {"mov into a0", 1, kVs11, {{0x3FD9999A, 0xBE4CCCCD, 0x40000000, 0xC0200000}}, {1, kAllSet, 2, 0xFFFFFFFD}, 0,
     SCM_HIR_TEXTURE, {SCM_HIR_TEXTURE, 0}},
    // the cosine into x, the sine into y
    {"sincos", 37, kqgtest::kVs20, {{0, 0, 0, 0}}, {kF1, 0, 0, 0}},
    // _x2 and _d8 on 0.75, -1, 0.5, 3
    {"mov_x2", 1, kPs14, {{0x3F400000, 0xBF800000, 0x3F000000, 0x40400000}}, {0x3FC00000, 0xC0000000, kF1, 0x40C00000}, 1},
    {"mov_d8", 1, kPs14, {{0x3F400000, 0xBF800000, 0x3F000000, 0x40400000}}, {0x3DC00000, 0xBE000000, 0x3D800000, 0x3EC00000},
     13},
    {"texcrd copies the coordinates unclamped", 64, kPs14, {{0x40200000, 0xBF800000, 0x3F000000, 0x40400000}},
     {0x40200000, 0xBF800000, 0x3F000000, 0x40400000}, 0, SCM_HIR_TEMP, {SCM_HIR_TEMP, 0}, SCM_HIR_TEXTURE},
    {"texcrd_x2", 64, kPs14, {{0x40200000, 0xBF800000, 0x3F000000, 0x40400000}}, {0x40A00000, 0xC0000000, kF1, 0x40C00000},
     1, SCM_HIR_TEMP, {SCM_HIR_TEMP, 0}, SCM_HIR_TEXTURE},
};

// texdepth's register is its destination: r5 = (x, y); the depth x / y, 1 where y is 0,
// clamped to 0..1, after the destination shift.
struct DepthRow {
    Lanes r5;
    uint32_t shift;
    uint32_t depth;
};
const DepthRow kDepthRows[] = {
    {{0x3F000000, 0x40000000, 0, 0}, 0, 0x3E800000},  // 0.5 / 2
    {{kF1, 0, 0, 0}, 0, kF1},                         // y = 0
    {{0x40400000, kF1, 0, 0}, 0, kF1},                // 3, clamped
    {{0xBF800000, kF1, 0, 0}, 0, 0},                  // -1, clamped
    {{0x3E800000, kF1, 0, 0}, 1, 0x3F000000},         // 0.25 _x2
};

INSTR_DESCRIPTOR documentedInstruction(uint32_t opcode, uint32_t dstType, uint32_t dstNum, uint32_t shift) {
    INSTR_DESCRIPTOR inst{};
    inst.opcode = opcode;
    inst.dst[0].regType = dstType;
    inst.dst[0].regNum = dstNum;
    inst.dst[0].writeMask = 0xF;
    inst.dst[0].shiftScale = shift;
    return inst;
}

TEST(ReferenceEvaluation, GivesTheDocumentedResultsOfBitFieldsConversionsAndD3d9Modifiers) {
    for (const DocumentedRow& row : kDocumentedRows) {
        INSTR_DESCRIPTOR inst = documentedInstruction(row.opcode, row.dstType, 0, row.shift);
        HirRegisters registers;
        for (uint32_t s = 0; s < row.sources.size(); ++s) {
            const uint32_t number = row.srcType == SCM_HIR_TEMP ? s + 1 : s;
            inst.src[s].regType = row.srcType;
            inst.src[s].regNum = number;
            for (uint32_t c = 0; c < 4; ++c) {
                inst.src[s].swizzle[c] = c;
            }
            registers[{row.srcType, number}] = row.sources[s];
        }
        ASSERT_TRUE(kqgtest::evaluateHirInto(inst, row.version, &registers)) << row.name;
        EXPECT_EQ(registers[row.written], row.expected) << row.name;
    }
}

TEST(ReferenceEvaluation, TexdepthWritesTheClampedQuotientIntoTheDepth) {
    for (const DepthRow& row : kDepthRows) {
        const INSTR_DESCRIPTOR inst = documentedInstruction(87, SCM_HIR_TEMP, 5, row.shift);
        HirRegisters registers = {{{SCM_HIR_TEMP, 5}, row.r5}};
        ASSERT_TRUE(kqgtest::evaluateHirInto(inst, kPs14, &registers));
        const Lanes depth = registers[{SCM_HIR_DEPTH_OUTPUT, 0}], r5 = registers[{SCM_HIR_TEMP, 5}];
        EXPECT_EQ(depth[0], row.depth) << std::hex << row.r5[0] << " / " << row.r5[1];
        EXPECT_EQ(r5, row.r5) << "the register keeps its value";
    }
}

}  // namespace

}  // namespace lowering_agreement_test

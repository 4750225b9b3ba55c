// Sample instruction construction: address components of resources, UAVs and shared
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/sample_construction.h"
#include "compiler/lowering/sampling_queries.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_versions.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace sample_construction_test {

namespace {

using kqgtest::Lines;

class ResourceDimensionTest : public kqgtest::WorkerTest {};

TEST_F(ResourceDimensionTest, KindsGiveTheirAddressComponents) {
    setUpRecord(kqgtest::CS50);
    INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_LD_RAW);
    // Kind k, then its components; 9 (2D multisample array) and 11 have none here.
    const std::vector<std::pair<uint8_t, uint32_t>> kinds = {{0, 0},  {1, 1}, {2, 1},  {3, 2},  {4, 2},
                                                             {5, 3},  {6, 3}, {7, 2},  {8, 3},  {9, 0},
                                                             {10, 4}, {11, 0}, {12, 1}, {13, 2}, {14, 0}};
    for (const auto& [kind, components] : kinds) {
        info()->tDecls[3].dimension = kind;
        info()->uDecls[1].dimension = kind;
        EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_TEXTURE, 3), components) << int(kind);
        EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_UAV, 1), components) << int(kind);
    }
}

TEST_F(ResourceDimensionTest, IndexedResourcesTakeTheInstructionsDimension) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_MOV);
    info()->tDecls[2].dimension = 3;
    pInst->resourceDimension = 10;
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_TEXTURE, 2), 2u);
    pInst->hirFlags |= SCM_HIRF_INDEXED_RESOURCE;
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_TEXTURE, 2), 4u);
}

TEST_F(ResourceDimensionTest, SharedMemoryBeyondItsTableAndOtherTypesHaveNone) {
    setUpRecord(kqgtest::CS50);
    INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_MOV);
    std::vector<SCM_TGSM_DECL_EXC> blocks(2);
    blocks[1].kind = 13;
    info()->tgsmDecls = blocks.data();
    info()->tgsmCapacity = 2;
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_SHARED_MEMORY, 1), 2u);
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_SHARED_MEMORY, 2), 0u);
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_SHARED_MEMORY, 8191), 0u);
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_UAV, 16), 0u);
    EXPECT_EQ(scmGetResourceDimension_exc(pInst, SCM_HIR_TEMP, 0), 0u);
    info()->tgsmDecls = nullptr;
    info()->tgsmCapacity = 0;
}

}  // namespace

namespace {

using kqgtest::Dx10Program;
using kqgtest::dx10Dst;
using kqgtest::dx10Immediate;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::Words;

enum : uint32_t { kTemp = 0, kInput = 1, kOutput = 2, kResource = 7, kSampler = 6 };
enum : uint32_t { kDclResource = 88, kDclSampler = 90, kSampleOp = 69, kSampleL = 72, kSampleD = 73, kRet = 62 };

Words resource(uint32_t n, uint32_t swizzle = 0xE4) { return {dx10Operand(kResource, 2, 1, swizzle, 1), n}; }
Words sampler(uint32_t n) { return {dx10Operand(kSampler, 0, 0, 0, 1), n}; }
Words dclResource(uint32_t n) { return {dx10Operand(kResource, 0, 0, 0, 1), n}; }

// The lowered program: each MIR line, a sample's with its sample word, sample immediate
// word and replication count.
class SampleLoweringTest : public kqgtest::LoweringTest {
protected:
    Lines samples() { return mirWithSampleWords(); }
    // A pixel shader 4.0 with t0 of the kind declared and s0, then the instructions.
    Lines lowered(uint32_t kind, const std::function<void(Dx10Program&)>& body, uint32_t type = 0) {
        Dx10Program p(type, 0x40);
        p.add(kDclResource, {dclResource(0), {0x5555}}, kind);
        p.add(kDclSampler, {sampler(0)});
        body(p);
        p.add(kRet, {});
        EXPECT_EQ(lower(p.tokens()), 0);
        return samples();
    }
};

struct ReadCase {
    const char* name;
    uint32_t kind;        // of t0
    uint32_t type;        // program type: 0 pixel, 1 vertex
    std::function<void(Dx10Program&)> body;
    Lines mir;            // samples with [sample word, immediate word, replication count]
};

class TextureReadTest : public SampleLoweringTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TextureReadTest, LowersAsGiven) {
    EXPECT_EQ(lowered(GetParam().kind, GetParam().body, GetParam().type), GetParam().mir);
}

std::function<void(Dx10Program&)> sampleL(uint32_t lodBits) {
    return [lodBits](Dx10Program& p) {
        p.add(kSampleL, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1), resource(0), sampler(0), dx10Immediate(lodBits)});
    };
}
std::function<void(Dx10Program&)> sampleMasked(uint32_t mask, uint32_t resourceSwizzle = 0xE4) {
    return [=](Dx10Program& p) {
        p.add(kSampleOp, {dx10Dst(kTemp, 0, mask), dx10Src(kTemp, 1), resource(0, resourceSwizzle), sampler(0)});
    };
}
std::function<void(Dx10Program&)> sampleD() {
    return [](Dx10Program& p) {
        p.add(kSampleD, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1), resource(0), sampler(0), dx10Src(kTemp, 2),
                         dx10Src(kTemp, 3)});
    };
}

// r1 is R4 to R7, r2 R8 to R11, r3 R12 to R15; compiler temporaries from R16384.
INSTANTIATE_TEST_SUITE_P(
    Reads, TextureReadTest,
    ::testing::Values(
        // An immediate LOD in 5.8 fixed point: saturated at 4095 and -4096 (0x1000), 0.5 is 128.
        ReadCase{"LodTwenty", 3, 0, sampleL(0x41A00000), {"SAMP_L_IMM.4.rgba R0(0), R4(0), 0x00000000 [0100000f 003ffe00 r3]"}},
        ReadCase{"LodMinusTwenty", 3, 0, sampleL(0xC1A00000), {"SAMP_L_IMM.4.rgba R0(0), R4(0), 0x00000000 [0100000f 00400200 r3]"}},
        ReadCase{"LodHalf", 3, 0, sampleL(0x3F000000), {"SAMP_L_IMM.4.rgba R0(0), R4(0), 0x00000000 [0100000f 00020200 r3]"}},
        // A mask with a hole goes through a temporary; contiguous masks are written directly.
        ReadCase{"MaskWithHole", 3, 0, sampleMasked(0x5),
                 {"SAMP.3.rb R16396(0), R4(0), 0x00000000 [01000005 00000000 r2]", "FMOV R0(0), R16396(0)",
                  "FMOV R2(0), R16398(0)"}},
        ReadCase{"MaskXy", 3, 0, sampleMasked(0x3), {"SAMP.2.rg R0(0), R4(0), 0x00000000 [01000003 00000000 r1]"}},
        ReadCase{"MaskYzw", 3, 0, sampleMasked(0xE), {"SAMP.4.gba R0(0), R4(0), 0x00000000 [0100000e 00000000 r3]"}},
        // The resource's swizzle wzyx: the sample writes the channels read, the move picks them.
        ReadCase{"ResultSwizzle", 3, 0, sampleMasked(0x3, 0x1B),
                 {"SAMP.4.ba R16396(0), R4(0), 0x00000000 [0100000c 00000000 r3]", "FMOV R0(0), R16399(0)",
                  "FMOV R1(0), R16398(0)"}},
        // Two reads of r1.xy in one block share the coordinate temporary; the same bias in
        // the same channel is a self-move the second time.
        ReadCase{"ReusedCoordinates", 3, 0,
                 [](Dx10Program& p) {
                     for (uint32_t d : {0u, 2u}) {
                         p.add(74, {dx10Dst(kTemp, d), dx10Src(kTemp, 1, 0x54), resource(0), sampler(0),
                                    dx10Immediate(0x3F800000)});
                     }
                 },
                 {"FMOV R16396(0), R4(0)", "FMOV R16397(0), R5(0)", "MOVIMM R16398(0), 0x3F800000",
                  "SAMP_B.4.rgba R0(0), R16396(0), 0x00000000 [0200000f 00000000 r3]", "FMOV R16396(0), R4(0)",
                  "FMOV R16397(0), R5(0)", "FMOV R16398(0), R16398(0)",
                  "SAMP_B.4.rgba R8(0), R16396(0), 0x00000000 [0200000f 00000000 r3]"}},
        // ld: no mip level on a buffer; on a 2D texture address.w is the mip level.
        ReadCase{"LdBuffer", 1, 0, [](Dx10Program& p) { p.add(45, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1), resource(0)}); },
                 {"FMOV R16396(0), R4(0)", "SAMP_LD.4.rgba R0(0), R16396(0), 0x00000000 [0000000f 00000000 r3]"}},
        ReadCase{"Ld2D", 3, 0, [](Dx10Program& p) { p.add(45, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1), resource(0)}); },
                 {"FMOV R16396(0), R4(0)", "FMOV R16397(0), R5(0)", "FMOV R16398(0), R7(0)",
                  "SAMP_LD.4.rgba R0(0), R16396(0), 0x00000000 [0200000f 00000000 r3]"}},
        // A 2D read runs no cube code; a cube read is normalised by its major axis.
        ReadCase{"Sample2D", 3, 0, sampleMasked(0xF), {"SAMP.4.rgba R0(0), R4(0), 0x00000000 [0100000f 00000000 r3]"}},
        ReadCase{"SampleCube", 6, 0, sampleMasked(0xF),
                 {"MAX R16396(0), |R4(0)|, |R5(0)|", "MAX R16396(0), |R6(0)|, R16396(0)", "RCP R16397(0), R16396(0)",
                  "FMUL R16400(0), R4(0), R16397(0)", "FMUL R16401(0), R5(0), R16397(0)",
                  "FMUL R16402(0), R6(0), R16397(0)",
                  "SAMP.4.rgba R0(0), R16400(0), 0x00000000 [0200000f 00000000 r3]"}},
        // 2D array: x, y, the index and ddx.x in the coordinates; ddx.y, ddy.x, ddy.y in the
        // extension.
        ReadCase{"SampleD2DArray", 8, 0, sampleD(),
                 {"FMOV R16396(0), R4(0)", "FMOV R16397(0), R5(0)", "FMOV R16398(0), R6(0)",
                  "FMOV R16399(0), R8(0)", "FMOV R16400(0), R9(0)", "FMOV R16401(0), R12(0)",
                  "FMOV R16402(0), R13(0)", "SAMP_G.4.rgba R0(0), R16396(0), 0x00000000 [0300000f 00000000 r3]",
                  "SAMP_EX.3 VOID0(0), R16400(0), VOID0(0) [02000000 00000000 r2]"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A vertex shader's cube-array sample_d: four coordinates, ten operands. The coordinate
// register holds the coordinates, the first extension temporary ddx x, y, z and ddy x, the
// second ddy y, z; sample and extension both repeat 3 and run on the live lanes.
TEST_F(SampleLoweringTest, CubeArrayDerivativesFillTwoExtensionTemporaries) {
    const Lines lines = lowered(10, sampleD(), 1);
    ASSERT_GE(lines.size(), 12u);
    const Lines tail(lines.end() - 12, lines.end());
    // R16388 to R16391: the normalised coordinates and the index; R16396 and R16400: the
    // new ddx and ddy.
    EXPECT_EQ(tail, (Lines{"FMOV R16404(0), R16388(0)", "FMOV R16405(0), R16389(0)", "FMOV R16406(0), R16390(0)",
                           "FMOV R16407(0), R16391(0)", "FMOV R16408(0), R16396(0)", "FMOV R16409(0), R16397(0)",
                           "FMOV R16410(0), R16398(0)", "FMOV R16411(0), R16400(0)", "FMOV R16412(0), R16401(0)",
                           "FMOV R16413(0), R16402(0)",
                           "(P6144) SAMP_G.4.xyzw R0(0), R16404(0), 0x00000000 [0300000f 00000000 r3]",
                           "(P6144) SAMP_EX.4 VOID0(0), R16408(0), R16412(0) [03000000 00000000 r3]"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FMOV R16391(0), R7(0)"), lines.end()) << "the index is kept";
}

// The 5.8 conversion against one written here: value × 256 rounded to nearest even in
// double precision, saturated to [-4096, 4095], NaN 0.
int32_t reference5Dot8(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double scaled = std::nearbyint(static_cast<double>(value) * 256.0);
    return static_cast<int32_t>(std::clamp(scaled, -4096.0, 4095.0));
}

TEST(FixedPointLod, MatchesTheReferenceConversion) {
    const std::vector<uint32_t> bits = {
        0x00000000, 0x80000000, 0x3B000000 /* 2^-9 */, 0x3B000001, 0x3B7FFFFF, 0xBB400000 /* -2^-9 * 1.5 */,
        0x3B400000, 0x3BC00000 /* 3 × 2^-9, a tie */, 0x3C200000 /* 5 × 2^-9 */, 0x3F000000, 0x3F800000,
        0xBF800000, 0x3F801000, 0x417FEFFF, 0x417FF000, 0x417FF001, 0x417FFFFF, 0x41800000, 0xC17FFFFF,
        0xC1800000, 0xC1800001, 0xC17FF800, 0x41A00000, 0xC1A00000, 0x7F800000, 0xFF800000, 0x7FC00000,
        0xFFC00000, 0x7F800001, 0x00000001, 0x3E2AAAAB, 0xBE2AAAAB, 0x40490FDB, 0xC0490FDB};
    for (const uint32_t b : bits) {
        const float value = std::bit_cast<float>(b);
        EXPECT_EQ(scmTexture2CfloatTo5Dot8_exc(value), reference5Dot8(value)) << std::hex << b;
    }
}

// ---- cube arithmetic, run by the MIR interpreter --------------------------------------------

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }
float floatOf(uint32_t b) { return std::bit_cast<float>(b); }

// MIR predicate register 1, which the axis selection borrows.
constexpr uint32_t kKindPredicate = 2, kAxisPredicate = 4100;

class CubeArithmeticTest : public SampleLoweringTest {
protected:
    // Runs the lowered program with r1, r2, r3 as given; the records of its samples.
    std::vector<kqgtest::SampleRecord> run(const float (&r)[3][4]) {
        kqgtest::MirInterpreter interpreter;
        for (uint32_t reg = 0; reg < 3; ++reg) {
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(0, 4 * (reg + 1) + c, bitsOf(r[reg][c]));
            }
        }
        interpreter.set(kKindPredicate, kAxisPredicate, 1);  // the shader's p1, kept
        const std::vector<MIR_INST_EXC*> list = mirInstructions();
        EXPECT_TRUE(interpreter.run(list.front(), list.back()));  // up to the end JUMP
        EXPECT_EQ(interpreter.get(kKindPredicate, kAxisPredicate), 1u);
        interpreter_ = interpreter;
        return interpreter.samples();
    }
    std::vector<float> operands(const std::vector<kqgtest::SampleRecord>& samples) const {
        std::vector<float> values;
        for (const auto& record : samples) {
            for (uint32_t bits : record.operands) {
                values.push_back(floatOf(bits));
            }
        }
        return values;
    }
    kqgtest::MirInterpreter interpreter_;
};

// Coordinates (2, -4, 1): M = 4, 1 / M = 0.25, the sample reads (0.5, -1, 0.25).
TEST_F(CubeArithmeticTest, CoordinatesAreDividedByTheLargestMagnitude) {
    lowered(SCM_RES_CUBE, sampleMasked(0xF));
    const auto samples = run({{2, -4, 1, 7}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(operands(samples), (std::vector<float>{0.5f, -1.0f, 0.25f}));
    EXPECT_EQ(floatOf(interpreter_.get(0, 16396)), 4.0f);  // m.x
    EXPECT_EQ(floatOf(interpreter_.get(0, 16397)), 0.25f);  // m.y
}

// The derivatives of c / M along the major axis k: (±d − c′ · d_k) / M, the sign of c_k;
// with the reference (for sample_c_d) in ddy.w.
std::vector<float> cubeDerivativeReference(const float (&c)[4], const float (&ddx)[4], const float (&ddy)[4]) {
    uint32_t k = 0;
    float m = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        if (std::fabs(c[i]) >= m) {  // the later axis wins a tie
            m = std::fabs(c[i]);
            k = i;
        }
    }
    const float sign = c[k] > 0 ? 1.0f : -1.0f;
    std::vector<float> out;
    for (uint32_t i = 0; i < 3; ++i) {
        out.push_back(c[i] / m);
    }
    for (const float* d : {ddx, ddy}) {
        for (uint32_t i = 0; i < 3; ++i) {
            out.push_back((sign * d[i] - (c[i] / m) * d[k]) / m);
        }
    }
    return out;
}

struct DerivativeCase {
    const char* name;
    float c[4];
    float ddx[4];
    float ddy[4];
};

class CubeDerivativeTest : public CubeArithmeticTest, public ::testing::WithParamInterface<DerivativeCase> {};

// A cube sample_d: the coordinates and both derivatives that reach the sample and its
// extension against the reference, for either sign of the major axis and for a tie.
TEST_P(CubeDerivativeTest, ReachTheSampleAsTheReferenceGives) {
    const DerivativeCase& k = GetParam();
    lowered(SCM_RES_CUBE, sampleD());
    const auto samples = run({{k.c[0], k.c[1], k.c[2], k.c[3]},
                              {k.ddx[0], k.ddx[1], k.ddx[2], k.ddx[3]},
                              {k.ddy[0], k.ddy[1], k.ddy[2], k.ddy[3]}});
    ASSERT_EQ(samples.size(), 2u);  // SAMP_G with nine operands, SAMP_EX with five
    const std::vector<float> expected = cubeDerivativeReference(k.c, k.ddx, k.ddy);
    const std::vector<float> actual = operands(samples);
    ASSERT_EQ(actual.size(), 4u + 5u);
    // The sample reads x, y, z, ddx.x; the extension ddx.y, ddx.z, ddy.x, ddy.y, ddy.z.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-6f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Axes, CubeDerivativeTest,
    ::testing::Values(DerivativeCase{"NegativeY", {0.5f, -4, 1, 0}, {1, 2, 3, 0}, {4, 5, 6, 0}},
                      DerivativeCase{"PositiveX", {3, 1, -2, 0}, {0.5f, -1, 2, 0}, {1, 1, 1, 0}},
                      DerivativeCase{"XTiesZ", {2, 1, -2, 0}, {1, 2, 3, 0}, {-3, 2, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
namespace {

// ---- resource queries ---------------------------------------------------------------------

constexpr uint32_t kKindConstant = 14;
enum : uint32_t { kResinfo = 61, kSamplepos = 110, kSampleinfo = 111, kRasterizer = 14 };
enum : uint32_t { kReturnFloat = 0, kReturnRcpFloat = 1, kReturnUint = 2 };

// resinfo over a driver buffer whose size element holds (width, height, depth, levels),
// the mip level in r1.x: the destination r0 as the interpreter computes it.
class ResinfoTest : public CubeArithmeticTest {
protected:
    std::vector<uint32_t> query(uint32_t kind, uint32_t returnType, const uint32_t (&element)[4], uint32_t level) {
        lowered(kind, [=](Dx10Program& p) {
            p.add(kResinfo, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1, 0), resource(0)}, returnType);
        });
        kqgtest::MirInterpreter interpreter;
        interpreter.set(0, 4, level);
        uint32_t next = 0;
        const std::vector<MIR_INST_EXC*> list = mirInstructions();
        for (const MIR_INST_EXC* m : list) {
            if (m->src[0].regKind == kKindConstant && next < 4) {
                interpreter.set(kKindConstant, m->src[0].regNo, element[next++]);
            }
        }
        EXPECT_EQ(next, 4u) << "one read per channel of the size element";
        EXPECT_TRUE(interpreter.run(list.front(), list.back()));
        std::vector<uint32_t> r0;
        for (uint32_t c = 0; c < 4; ++c) {
            r0.push_back(interpreter.get(0, c));
        }
        return r0;
    }
};

// 256 × 128 with 8 levels (z 5): level 1 halves the sizes; level 9 is beyond the last and
// gives zero sizes, still with the level count.
TEST_F(ResinfoTest, UintSizesFollowTheMipLevel) {
    EXPECT_EQ(query(SCM_RES_2D, kReturnUint, {256, 128, 5, 8}, 1), (std::vector<uint32_t>{128, 64, 5, 8}));
    EXPECT_EQ(query(SCM_RES_2D, kReturnUint, {256, 128, 5, 8}, 9), (std::vector<uint32_t>{0, 0, 0, 8}));
    EXPECT_EQ(query(SCM_RES_2D, kReturnUint, {256, 1, 5, 8}, 3), (std::vector<uint32_t>{32, 1, 5, 8}));
}

// A 3D texture's rcpFloat: the reciprocal sizes at the level and the level count as a float.
TEST_F(ResinfoTest, RcpFloatGivesReciprocalSizesOfA3DTexture) {
    const std::vector<uint32_t> r0 = query(SCM_RES_3D, kReturnRcpFloat, {64, 32, 16, 7}, 2);
    EXPECT_EQ(r0, (std::vector<uint32_t>{bitsOf(1.0f / 16), bitsOf(1.0f / 8), bitsOf(1.0f / 4), bitsOf(7.0f)}));
}

class QueryLoweringTest : public SampleLoweringTest {};

// The first query lays the driver buffer out: here one resource, no UAV, no multisample
// resource, so sample information from element 1 and positions from element 2. The
// rasterizer's sampleinfo reads element 1 (x, or y for uint, then z) and marks no resource.
TEST_F(QueryLoweringTest, SampleinfoOnTheRasterizerReadsTheFirstSampleElement) {
    const Lines lines = lowered(SCM_RES_2D, [](Dx10Program& p) {
        p.add(kSampleinfo, {dx10Dst(kTemp, 2), {dx10Operand(kRasterizer, 0, 0, 0, 0)}}, kReturnRcpFloat);
    });
    EXPECT_EQ(lines, (Lines{"FMOV R8(0), c69633[1]", "FMOV R9(0), c69633[2]", "FMOV R10(0), c69633[2]",
                            "FMOV R11(0), c69633[2]"}));
    EXPECT_EQ(info()->sampleQueriedMask[0], 0u);
    EXPECT_EQ(info()->highestUsedResource, SCM_NONE);
    EXPECT_EQ(info()->tDecls[128].sampleInfoSlot, 0u);
}

// samplepos on a 2D multisample t0 (sample slot 1; positions from element 3 + 8): index 3 is
// one read of element 14; a register index (r1.x, MIR register 4) is the address of one
// indexed load of the position from element 11 (offset 11 at bit 11 of its field, buffer
// 17); the resource's swizzle picks the components; index 8 would read past the
// resource's eight positions and is refused.
TEST_F(QueryLoweringTest, SampleposReadsThePositionOfTheIndex) {
    EXPECT_EQ(lowered(SCM_RES_2DMS, [](Dx10Program& p) {
                  p.add(kSamplepos, {dx10Dst(kTemp, 3, 0x3), resource(0), dx10Immediate(3)});
              }),
              (Lines{"FMOV R12(0), c69646[0]", "FMOV R13(0), c69646[1]"}));
    EXPECT_EQ(info()->sampleQueriedMask[0], 1u);
    EXPECT_EQ(info()->highestUsedResource, 0u);
    EXPECT_EQ(lowered(SCM_RES_2DMS, [](Dx10Program& p) {
                  p.add(kSamplepos, {dx10Dst(kTemp, 3, 0x3), resource(0), dx10Src(kTemp, 1, 0)});
              }),
              (Lines{"CLD_IO.4 R16396(0), R4(0)_noRep, 0x00005811", "FMOV R12(0), R16396(0)", "FMOV R13(0), R16397(0)"}));
    constexpr uint32_t kXxxy = 0x40;
    EXPECT_EQ(lowered(SCM_RES_2DMS, [](Dx10Program& p) {
                  p.add(kSamplepos, {dx10Dst(kTemp, 3, 0xC), resource(0, kXxxy), dx10Immediate(3)});
              }),
              (Lines{"FMOV R14(0), c69646[0]", "FMOV R15(0), c69646[1]"}));
    Dx10Program p(0, 0x41);
    p.add(kDclResource, {dclResource(0), {0x5555}}, SCM_RES_2DMS);
    p.add(kSamplepos, {dx10Dst(kTemp, 3, 0x3), resource(0), dx10Immediate(8)});
    EXPECT_EQ(lower(p.tokens()), SCM_STATUS_INVALID);
}

// gather4_po_c packs its integer offsets by the resource's kind: none on a 1D array (one
// offset), y at bit 8 and z at bit 16 on a 3D texture, in a copy of the offset operand; the
// reference is the fifth operand, in an extension.
TEST_F(QueryLoweringTest, GatherOffsetsArePackedByTheResourceKind) {
    const auto gather = [](Dx10Program& p) {
        p.add(128, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1), dx10Src(kTemp, 2), resource(0), sampler(0),
                    dx10Src(kTemp, 3, 0)});
    };
    const auto inserts = [](const Lines& lines) {
        Lines bfi;
        for (const std::string& l : lines) {
            if (l.find("BFI") != std::string::npos || l.find("SAMP") != std::string::npos) {
                bfi.push_back(l);
            }
        }
        return bfi;
    };
    const Lines array1D = inserts(lowered(SCM_RES_1D_ARRAY, gather));
    ASSERT_EQ(array1D.size(), 1u);
    EXPECT_EQ(array1D[0].rfind("SAMP_GTH4_PO_C", 0), 0u);
    EXPECT_EQ(inserts(lowered(SCM_RES_3D, gather)),
              (Lines{"BFI R16396(0), R16397(0), R16396(0)", "BFI R16396(0), R16398(0), R16396(0)",
                     "SAMP_GTH4_PO_C.4.rgba R0(0), R16400(0), 0x00000000 [0300000f 00000000 r3]",
                     "SAMP_EX VOID0(0), R16404(0), VOID0(0) [00000000 00000000 r0]"}));
}

// sample_l keeps an immediate LOD inline only on 2D, 2D multisample and 1D-array resources.
TEST_F(QueryLoweringTest, SampleLPatchKeepsTheLodOfFlatResources) {
    for (uint32_t kind = 1; kind <= 10; ++kind) {
        Dx10Program p(0, 0x40);
        p.add(kDclResource, {dclResource(0), {0x5555}}, kind);
        p.add(kSampleL, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1), resource(0), sampler(0), dx10Immediate(0)});
        ASSERT_EQ(prepare(p.tokens()), 0);
        INSTR_DESCRIPTOR* pSample = info()->hirHead;
        while (pSample != nullptr && pSample->opcode != 200) {
            pSample = pSample->next;
        }
        ASSERT_NE(pSample, nullptr);
        info()->tDecls[0].dimension = static_cast<uint8_t>(kind);  // as dcl_resource leaves it
        INSTR_DESCRIPTOR copy = *pSample;
        scmSampleLPatch_exc(&context_, &copy, nullptr);
        const bool inline2D = kind == SCM_RES_2D || kind == SCM_RES_2DMS || kind == SCM_RES_1D_ARRAY;
        EXPECT_EQ((copy.src[3].immFlags & 1) != 0, inline2D) << kind;
        restartProgram(16, 64);
    }
}

// On target 17 a sample_l with two coordinates marks its resource in the 32-bit explicit-LOD
// mask; t40 has no bit there and marks only the flag.
TEST_F(QueryLoweringTest, ExplicitLodMaskHasNoBitForResourcesFrom32) {
    context_.targetId = 17;
    for (const uint32_t t : {3u, 40u}) {
        Dx10Program p(0, 0x40);
        p.add(kDclResource, {dclResource(t), {0x5555}}, SCM_RES_2D);
        p.add(kSampleL, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1), resource(t), sampler(0), dx10Src(kTemp, 2, 0)});
        ASSERT_EQ(lower(p.tokens()), 0);
        EXPECT_EQ(info()->explicitLodSamplerMask, t == 3 ? 1u << 3 : 0u) << t;
        EXPECT_NE(info()->compileFlags & SCM_COMPILE_EXPLICIT_LOD, 0) << t;
        restartProgram(16, 64);
    }
}

}  // namespace

}  // namespace sample_construction_test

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
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/sample_construction.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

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
    Lines samples() {
        Lines lines = mir();
        std::vector<MIR_INST_EXC*> list = mirInstructions();
        for (size_t i = 0; i < list.size() && i < lines.size(); ++i) {
            const MIR_INST_EXC* m = list[i];
            if ((m->opcodeWord & 0xFFFFF000u) == 0x80230000u || m->opcodeWord == 0x80260ff0u) {
                char extra[64];
                snprintf(extra, sizeof extra, " [%08x %08x r%u]", m->sampleResource, m->sampleOffsets, m->repeatNo);
                lines[i] += extra;
            }
        }
        if (!lines.empty() && lines.back().rfind("JUMP", 0) == 0) {
            lines.pop_back();
        }
        return lines;
    }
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

}  // namespace

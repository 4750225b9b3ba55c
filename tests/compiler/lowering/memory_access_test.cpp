// The driver constant buffer's layout: computed once from the declaration counters, the
// size elements of resources and UAVs, the sample-information slots handed out on first
// use and the rasterizer's slot 0.
#include <gtest/gtest.h>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/memory_access.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_corpus.h"
#include "compiler/support/shader_versions.h"
#include "tools/shader_decode.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace memory_access_test {

namespace {

class DriverBufferLayoutTest : public kqgtest::WorkerTest {
protected:
    // t0, t5 and u2 declared (dense indices 0, 1 and 0), with `ms` multisample resources.
    INSTR_DESCRIPTOR* declare(uint32_t ms) {
        setUpRecord(kqgtest::PS40);
        info()->tDecls[0].denseIndex = 0;
        info()->tDecls[5].denseIndex = 1;
        info()->resourceSlotCounter = 2;
        info()->uDecls[2].denseIndex = 0;
        info()->uavSlotCounter = 1;
        info()->msResourceCounter = ms;
        return newInstruction(SCM_OP_DX10_MOV);
    }
    uint32_t slot(INSTR_DESCRIPTOR* pInst, uint32_t type, uint32_t number, uint32_t direct, uint32_t rasterizer) {
        return GetCBIndexOfMSTSharp(&context_, pInst, type, number, direct, rasterizer);
    }
};

TEST_F(DriverBufferLayoutTest, FirstCallLaysOutSizesSampleInformationAndPositions) {
    INSTR_DESCRIPTOR* pInst = declare(0);
    EXPECT_EQ(slot(pInst, SCM_HIR_UAV, 2, 1, 0), 2u);  // behind the two resources
    const SCM_DRIVER_CB_LAYOUT_EXC& layout = info()->driverCbLayout;
    EXPECT_EQ(layout.flags & 7, 7);
    EXPECT_EQ(layout.resourceBase, 0u);
    EXPECT_EQ(layout.uavBase, 2u);
    EXPECT_EQ(layout.sampleInfoBase, 3u);
    EXPECT_EQ(layout.samplePositionBase, 4u);
    EXPECT_EQ(layout.elementCount, 12u);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 5, 1, 0), 1u);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 0, 1, 0), 0u);
    // Declarations after the first call leave the layout as it was.
    info()->msResourceCounter = 3;
    slot(pInst, SCM_HIR_TEXTURE, 0, 1, 0);
    EXPECT_EQ(layout.elementCount, 12u);
}

TEST_F(DriverBufferLayoutTest, MultisampleResourcesWidenTheSampleSections) {
    INSTR_DESCRIPTOR* pInst = declare(2);
    slot(pInst, SCM_HIR_TEXTURE, 0, 1, 0);
    const SCM_DRIVER_CB_LAYOUT_EXC& layout = info()->driverCbLayout;
    EXPECT_EQ(layout.sampleInfoBase, 3u);
    EXPECT_EQ(layout.samplePositionBase, 6u);
    EXPECT_EQ(layout.elementCount, 2u + 1u + 9u * 3u);
}

TEST_F(DriverBufferLayoutTest, SampleInformationSlotsAreHandedOutOnceFromOne) {
    INSTR_DESCRIPTOR* pInst = declare(2);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 5, 0, 0), 1u);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 0, 0, 0), 2u);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 5, 0, 0), 1u);
    EXPECT_EQ(info()->tDecls[5].descriptorCount, 8u);
    EXPECT_EQ(slot(pInst, SCM_HIR_RASTERIZER, 0, 0, 1), 0u);
    EXPECT_EQ(info()->tDecls[128].sampleInfoSlot, 0u);
    EXPECT_EQ(info()->tDecls[128].descriptorCount, 8u);
}

TEST_F(DriverBufferLayoutTest, UndeclaredOrOutOfTableOperandsHaveNoElement) {
    INSTR_DESCRIPTOR* pInst = declare(0);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 7, 1, 0), SCM_NONE);
    EXPECT_EQ(slot(pInst, SCM_HIR_UAV, 3, 1, 0), SCM_NONE);
    EXPECT_EQ(slot(pInst, SCM_HIR_UAV, 200, 1, 0), SCM_NONE);
    EXPECT_EQ(slot(pInst, SCM_HIR_TEXTURE, 300, 0, 0), SCM_NONE);
}

}  // namespace

// ---- declarations, loads and stores -------------------------------------------------------
//
// Small compute programs lowered through the road; the MIR is read back as text and the
// fields the text leaves out (UAV byte, source-channel mask) from the memory operation.
// Expected values are worked out from the layout rules: UAV immediate (mask | u << 4) << 10,
// shared-memory word offsets packed as ((w << 8) & 0xFFF) | ((w >> 4) & 0xFF), blocks from
// byte 24 rounded to words.
namespace {

using kqgtest::dx10Component;
using kqgtest::dx10Declared;
using kqgtest::dx10Dst;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::Lines;
using kqgtest::Words;

// D3D11 token opcodes and operand types.
enum : uint32_t {
    kRet = 62, kDclUavTyped = 156, kDclUavRaw = 157, kDclUavStructured = 158, kDclTgsmRaw = 159,
    kDclTgsmStructured = 160, kDclResourceRaw = 161, kDclResourceStructured = 162, kLdUavTyped = 163,
    kStoreUavTyped = 164, kLdRaw = 165, kStoreRaw = 166, kLdStructured = 167, kStoreStructured = 168,
    kAtomicIadd = 173,
};
enum : uint32_t { kTemp = 0, kImmediateOperand = 4, kResource = 7, kUav = 30, kTgsm = 31 };
constexpr uint32_t kTexture2D = 3;
constexpr uint32_t kSwizzleYzzz = 0xA9, kSwizzleXyyy = 0x54, kSwizzleYxxx = 0x01, kSwizzleYzxw = 0xC9;

kqgtest::Dx10Program computeShader() { return kqgtest::Dx10Program(5, 0x50); }

// The fields of the first MIR instruction with the opcode word.
struct MemoryFields {
    uint32_t uavByte;
    uint32_t sourceChannels;
    bool operator==(const MemoryFields&) const = default;
};

std::ostream& operator<<(std::ostream& os, const MemoryFields& f) {
    return os << std::hex << "{uav byte 0x" << f.uavByte << ", channels 0x" << f.sourceChannels << "}";
}

struct MemoryCase {
    const char* name;
    Words tokens;
    Lines mir;          // without the end JUMP
    uint32_t opcodeWord;  // the memory operation whose fields are checked
    MemoryFields fields;
};

class MemoryLoweringTest : public kqgtest::LoweringTest {
protected:
    Lines mirWithoutEnd() const {
        Lines lines = mir();
        if (!lines.empty() && lines.back() == "JUMP 0x00000000") {
            lines.pop_back();
        }
        return lines;
    }
    const MIR_INST_EXC* first(uint32_t opcodeWord) const {
        for (const MIR_INST_EXC* p : mirInstructions()) {
            if (p->opcodeWord == opcodeWord) {
                return p;
            }
        }
        return nullptr;
    }
    static MemoryFields fieldsOf(const MIR_INST_EXC* p) {
        return {p->flags[8], (scmMirFlagWord(p, 0) >> SCM_MIRF_CHANNEL_MASK) & 0xF};
    }
    int lowerProgram(kqgtest::Dx10Program program) { return lower(program.add(kRet, {}).tokens()); }
};

class MemoryGoldenTest : public MemoryLoweringTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(MemoryGoldenTest, LowersAsTheLayoutRulesGive) {
    const MemoryCase& c = GetParam();
    ASSERT_EQ(lower(c.tokens), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mirWithoutEnd(), c.mir);
    const MIR_INST_EXC* pMemory = first(c.opcodeWord);
    ASSERT_NE(pMemory, nullptr);
    EXPECT_EQ(fieldsOf(pMemory), c.fields);
    EXPECT_EQ(pMemory->pred[0].regNo, 6144u);  // the active lanes
    EXPECT_EQ(pMemory->pred[0].present, 1u);
}

// The thread-group identifier moved out of shared memory: its three words read, then SYNC.
const Lines kIdentifierMove = {
    "MOVIMM R16384(0), 0x00000000", "MOVIMM R16385(0), 0x00000001", "MOVIMM R16386(0), 0x00000002",
    "(P6144) SM_RD_IND R16384(0), R16384(0), 0x00000000", "(P6144) SM_RD_IND R16385(0), R16385(0), 0x00000000",
    "(P6144) SM_RD_IND R16386(0), R16386(0), 0x00000000", "(P6144) SYNC"};

Lines joined(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, MemoryGoldenTest,
    ::testing::Values(
        // f = 2: the load covers x to z, immediate (7 | 2 << 4) << 10; x <- t.y, y <- t.z.
        MemoryCase{"LdRawUavReadsUpToTheHighestPickedComponent",
                   computeShader()
                       .raw(kDclUavRaw, 0, dx10Declared(kUav, 2))
                       .add(kLdRaw, {dx10Dst(kTemp, 0, 0x3), dx10Component(kTemp, 1, 0), dx10Src(kUav, 2, kSwizzleYzzz)})
                       .add(kRet, {})
                       .tokens(),
                   {"(P6144) LDR_IND.3 R16384(0), R4(0), 0x00009C00", "FMOV R0(0), R16385(0)", "FMOV R1(0), R16386(0)"},
                   0x80131815,
                   {0x72, 0x1}},
        // .xz widens to .xyz: the value's three channels, replication count 2.
        MemoryCase{"StRawUavWidensTheWriteMask",
                   computeShader()
                       .raw(kDclUavRaw, 0, dx10Declared(kUav, 0))
                       .add(kStoreRaw, {dx10Dst(kUav, 0, 0x5), dx10Component(kTemp, 1, 0), dx10Src(kTemp, 2)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R8(0)", "FMOV R16385(0), R9(0)", "FMOV R16386(0), R10(0)",
                    "(P6144) STR_IND.3 R4(0), R16384(0), u#=0, mask=7"},
                   0x80061817,
                   {0x70, 0x1}},
        // 40000 declared bytes move the identifier: g0 at 0, g1 at byte 40000, word 10000;
        // the address gets + (10000 & ~0x7FF) = 8192 words and the immediate 1808 packs to 0x71.
        MemoryCase{"FarBlockTakesItsHighWordsInTheAddress",
                   computeShader()
                       .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 0, {40000}))
                       .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 1, {8}))
                       .add(kLdRaw, {dx10Dst(kTemp, 0, 0x1), dx10Component(kTemp, 1, 0), dx10Src(kTgsm, 1, 0)})
                       .add(kRet, {})
                       .tokens(),
                   joined(kIdentifierMove,
                          {"SHRI R16388(0), R4(0), 0x00000002", "IADDI R16388(0), R16388(0), 0x00000000",
                           "IADDI R16388(0), R16388(0), 0x00002000",
                           "(P6144) SM_RD_IND R16388(0), R16388(0), 0x00000071", "FMOV R0(0), R16388(0)"}),
                   0x8013112a,
                   {0x0F, 0x0}},
        // g0 at byte 24: word 6, packed into bits 8-11 (0x600); lanes x and y one word apart.
        MemoryCase{"StRawSharedMemoryWritesOneWordPerLane",
                   computeShader()
                       .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 0, {16}))
                       .add(kStoreRaw, {dx10Dst(kTgsm, 0, 0x3), dx10Component(kTemp, 1, 0), dx10Src(kTemp, 2)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R8(0)", "FMOV R16385(0), R9(0)", "SHRI R16388(0), R4(0), 0x00000002",
                    "SHRI R16389(0), R4(0), 0x00000002", "IADDI R16388(0), R16388(0), 0x00000000",
                    "IADDI R16389(0), R16389(0), 0x00000001",
                    "(P6144) SM_WR_IND VOID0(0), R16384(0), R16388(0), 0x00000600",
                    "(P6144) SM_WR_IND VOID0(0), R16385(0), R16389(0), 0x00000600"},
                   0x8006112b,
                   {0x0F, 0x0}},
        // d = 3: immediate (0xF | 1 << 4) << 10, the packed (index, offset) read as x, y.
        MemoryCase{"LdStructuredUavReadsThePackedCoordinate",
                   computeShader()
                       .raw(kDclUavStructured, 0, dx10Declared(kUav, 1, {16}))
                       .add(kLdStructured,
                            {dx10Dst(kTemp, 0), dx10Component(kTemp, 1, 0), dx10Component(kTemp, 2, 0), dx10Src(kUav, 1)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R4(0)", "FMOV R16385(0), R8(0)",
                    "(P6144) LDS_IND.4 R16388(0), R16384(0), 0x00007C00", "FMOV R0(0), R16388(0)",
                    "FMOV R1(0), R16389(0)", "FMOV R2(0), R16390(0)", "FMOV R3(0), R16391(0)"},
                   0x80131819,
                   {0xF1, 0x3}},
        // Stride 16: 4 words per structure; lane y only (the selectors pick y: a.y, c.y), one
        // word on.
        MemoryCase{"LdStructuredSharedMemoryScalesTheIndex",
                   computeShader()
                       .raw(kDclTgsmStructured, 0, dx10Declared(kTgsm, 0, {16, 4}))
                       .add(kLdStructured, {dx10Dst(kTemp, 0, 0x1), dx10Component(kTemp, 1, 0), dx10Component(kTemp, 2, 0),
                                            dx10Src(kTgsm, 0, kSwizzleYxxx)})
                       .add(kRet, {})
                       .tokens(),
                   {"MOVIMM R16384(0), 0x00000004", "IMUL32.2 R16396-16397, R16384(0), R4(0)",
                    "IADD R16389(0), R8(0), R16396(0)>>2", "IADDI R16393(0), R16389(0), 0x00000001",
                    "(P6144) SM_RD_IND R16393(0), R16393(0), 0x00000600", "FMOV R0(0), R16393(0)"},
                   0x8013112a,
                   {0x0F, 0x0}},
        // The value's selectors are the channels' own: no copy; count h = 1.
        MemoryCase{"StStructuredUavStoresTheValueInPlace",
                   computeShader()
                       .raw(kDclUavStructured, 0, dx10Declared(kUav, 0, {8}))
                       .add(kStoreStructured,
                            {dx10Dst(kUav, 0, 0x3), dx10Component(kTemp, 1, 0), dx10Component(kTemp, 2, 0), dx10Src(kTemp, 3)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R4(0)", "FMOV R16385(0), R8(0)",
                    "(P6144) STS_IND.2 R16384(0), R12(0), u#=0, mask=3"},
                   0x8006181b,
                   {0x30, 0x3}},
        // Texture2D: two address lanes; immediate ((3 << 4) | 1) << 10; count max(0, 1).
        MemoryCase{"LdUavTypedMovesTheAddressLanes",
                   computeShader()
                       .raw(kDclUavTyped, kTexture2D, dx10Declared(kUav, 3, {0x5555}))
                       .add(kLdUavTyped, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1, kSwizzleXyyy), dx10Src(kUav, 3, 0)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R4(0)", "FMOV R16385(0), R5(0)",
                    "(P6144) LDT_IND.2 R16388(0), R16384(0), 0x0000C400", "FMOV R0(0), R16388(0)"},
                   0x80131811,
                   {0x13, 0x3}},
        // Channel z reads component x of u4.yzxw: the load writes that component alone, so
        // the temporary's other channels keep what they hold.
        MemoryCase{"LdUavTypedLoadsOnlyTheComponentsItsChannelsRead",
                   computeShader()
                       .raw(kDclUavTyped, kTexture2D, dx10Declared(kUav, 4, {0x5555}))
                       .add(kLdUavTyped, {dx10Dst(kTemp, 0, 0x4), dx10Src(kTemp, 1, kSwizzleXyyy), dx10Src(kUav, 4, kSwizzleYzxw)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R4(0)", "FMOV R16385(0), R5(0)",
                    "(P6144) LDT_IND.2 R16388(0), R16384(0), 0x00013C00", "FMOV R2(0), R16388(0)"},
                   0x80131811,
                   {0x14, 0x3}},
        MemoryCase{"StUavTypedStoresTheWrittenChannels",
                   computeShader()
                       .raw(kDclUavTyped, kTexture2D, dx10Declared(kUav, 3, {0x5555}))
                       .add(kStoreUavTyped, {dx10Dst(kUav, 3, 0x3), dx10Src(kTemp, 1, kSwizzleXyyy), dx10Src(kTemp, 2)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R4(0)", "FMOV R16385(0), R5(0)", "FMOV R16388(0), R8(0)",
                    "FMOV R16389(0), R9(0)", "(P6144) STT_IND.2 R16384(0), R16388(0), u#=3, mask=3"},
                   0x80061813,
                   {0x33, 0x3}}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

// t# reads are texture reads through SAMP_LDS on the active lanes.
// ld_raw on the byte offset, the resource's selectors the result swizzle (x <- y, y <- z).
TEST_F(MemoryLoweringTest, RawResourceReadSamplesTheByteOffset) {
    ASSERT_EQ(lower(computeShader()
                        .raw(kDclResourceRaw, 0, dx10Declared(kResource, 2))
                        .add(kLdRaw, {dx10Dst(kTemp, 0, 0x3), dx10Component(kTemp, 1, 0),
                                      dx10Src(kResource, 2, kSwizzleYzzz)})
                        .add(kRet, {})
                        .tokens()),
              SCM_STATUS_SUCCESS);
    EXPECT_EQ(mirWithoutEnd(), (Lines{"FMOV R16384(0), R4(0)", "(P6144) SAMP_LDS.4.yz R16388(0), R16384(0), 0x00000000",
                                      "FMOV R0(0), R16389(0)", "FMOV R1(0), R16390(0)"}));
}

// ld_structured on the packed (index, offset) coordinate, as for a u#, which the read
// moves once more.
TEST_F(MemoryLoweringTest, StructuredResourceReadSamplesThePackedCoordinate) {
    ASSERT_EQ(lower(computeShader()
                        .raw(kDclResourceStructured, 0, dx10Declared(kResource, 1, {16}))
                        .add(kLdStructured, {dx10Dst(kTemp, 0), dx10Component(kTemp, 1, 0), dx10Component(kTemp, 2, 0),
                                             dx10Src(kResource, 1)})
                        .add(kRet, {})
                        .tokens()),
              SCM_STATUS_SUCCESS);
    EXPECT_EQ(mirWithoutEnd(), (Lines{"FMOV R16384(0), R4(0)", "FMOV R16385(0), R8(0)", "FMOV R16388(0), R16384(0)",
                                      "FMOV R16389(0), R16385(0)",
                                      "(P6144) SAMP_LDS.4.xyzw R0(0), R16388(0), 0x00000000"}));
}

// The first resource query lays the driver buffer out from the declarations: t0 and t5,
// then u2 (dense 0) behind them, so a resinfo on u2 reads size element 2; sample
// information from element 3, positions from 4, 12 elements.
TEST_F(MemoryLoweringTest, FirstQueryOnADeclaredUavLaysOutTheDriverBuffer) {
    constexpr uint32_t kDclResource = 88, kResinfo = 61, kReturnUint = 2;
    ASSERT_EQ(lowerProgram(computeShader()
                               .raw(kDclResource, kTexture2D, dx10Declared(kResource, 0, {0x5555}))
                               .raw(kDclResource, kTexture2D, dx10Declared(kResource, 5, {0x5555}))
                               .raw(kDclUavTyped, kTexture2D, dx10Declared(kUav, 2, {0x5555}))
                               .add(kResinfo, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1, 0), dx10Src(kUav, 2)}, kReturnUint)),
              SCM_STATUS_SUCCESS);
    const SCM_DRIVER_CB_LAYOUT_EXC& layout = info()->driverCbLayout;
    EXPECT_EQ(layout.uavBase, 2u);
    EXPECT_EQ(layout.sampleInfoBase, 3u);
    EXPECT_EQ(layout.samplePositionBase, 4u);
    EXPECT_EQ(layout.elementCount, 12u);
    Lines reads;  // of the driver buffer, 69632 + element [channel]
    for (const std::string& line : mirWithoutEnd()) {
        if (line.find(", c6963") != std::string::npos) {
            reads.push_back(line.substr(line.find(", c") + 2));
        }
    }
    EXPECT_EQ(reads, (Lines{"c69634[0]", "c69634[1]", "c69634[2]", "c69634[3]"}));
}

TEST_F(MemoryLoweringTest, RawBlocksFollowEachOtherOnWordBoundaries) {
    ASSERT_EQ(lowerProgram(computeShader()
                               .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 0, {6}))
                               .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 1, {8}))),
              SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->tgsmDecls[0].byteOffset, 24u);
    EXPECT_EQ(info()->tgsmDecls[1].byteOffset, 32u);  // 30 rounded up
    EXPECT_EQ(info()->tgsmWord, 38u);
    EXPECT_EQ(info()->tgsmDecls[0].kind, 12);
    EXPECT_EQ(info()->tgsmDecls[1].countOrBytes, 8u);
}

// 24 + 32768 bytes pass 0x7FFF: the identifier moves into a register once, the blocks
// begin at 0; a later declaration moves nothing again.
TEST_F(MemoryLoweringTest, LargeBlocksMoveTheIdentifierOnce) {
    ASSERT_EQ(lowerProgram(computeShader()
                               .raw(kDclTgsmStructured, 0, dx10Declared(kTgsm, 0, {4, 8192}))
                               .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 1, {4}))),
              SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->tgsmDecls[0].byteOffset, 0u);
    EXPECT_EQ(info()->tgsmDecls[1].byteOffset, 32768u);
    EXPECT_EQ(info()->tgsmWord, 32772u);
    EXPECT_EQ(info()->programInfo->threadGroupIdInRegister, 1u);
    EXPECT_EQ(mirWithoutEnd(), kIdentifierMove);
}

TEST_F(MemoryLoweringTest, DeclarationsTakeDenseIndicesKindsAndStrides) {
    ASSERT_EQ(lowerProgram(computeShader()
                               .raw(kDclUavRaw, 0, dx10Declared(kUav, 5))
                               .raw(kDclUavStructured, 0, dx10Declared(kUav, 1, {12}))
                               .raw(kDclUavTyped, kTexture2D, dx10Declared(kUav, 2, {0x5555}))
                               .raw(kDclResourceStructured, 0, dx10Declared(kResource, 9, {20}))
                               .raw(kDclResourceRaw, 0, dx10Declared(kResource, 4))),
              SCM_STATUS_SUCCESS);
    const SCM_UDECL_EXC* u = info()->uDecls;
    EXPECT_EQ((std::vector<uint32_t>{u[5].dimension, u[5].denseIndex, u[1].dimension, u[1].denseIndex,
                                     u[1].structureStride, u[2].dimension, u[2].denseIndex}),
              (std::vector<uint32_t>{12, 0, 13, 1, 12, kTexture2D, 2}));
    EXPECT_EQ(info()->uavSlotCounter, 3u);
    const SCM_TDECL_EXC* t = info()->tDecls;
    EXPECT_EQ((std::vector<uint32_t>{t[9].dimension, t[9].denseIndex, t[9].structureStride, t[4].dimension,
                                     t[4].denseIndex}),
              (std::vector<uint32_t>{13, 0, 20, 12, 1}));
}

// Every access marks its buffer: u# in the 8-bit mask, g0 to g31 in the 32-bit one; a g#
// numbered 32 or more compiles without a bit.
TEST_F(MemoryLoweringTest, AccessesMarkTheirBuffersUsed) {
    ASSERT_EQ(lowerProgram(computeShader()
                               .raw(kDclUavRaw, 0, dx10Declared(kUav, 6))
                               .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 3, {16}))
                               .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 40, {16}))
                               .add(kLdRaw, {dx10Dst(kTemp, 0, 0x1), dx10Component(kTemp, 1, 0), dx10Src(kUav, 6, 0)})
                               .add(kStoreRaw, {dx10Dst(kTgsm, 3, 0x1), dx10Component(kTemp, 1, 0), dx10Src(kTemp, 2)})
                               .add(kLdRaw, {dx10Dst(kTemp, 0, 0x1), dx10Component(kTemp, 1, 0), dx10Src(kTgsm, 40, 0)})),
              SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->uavUsageMask, 1u << 6);
    EXPECT_EQ(info()->tgsmUsageMask, 1u << 3);
}

struct RefusalCase {
    const char* name;
    Words tokens;
};

class MemoryRefusalTest : public MemoryLoweringTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MemoryRefusalTest, EndsWithInvalid) { EXPECT_EQ(lower(GetParam().tokens), SCM_STATUS_INVALID); }

INSTANTIATE_TEST_SUITE_P(
    Refusals, MemoryRefusalTest,
    ::testing::Values(
        RefusalCase{"UavBeyondTheEight", computeShader().raw(kDclUavRaw, 0, dx10Declared(kUav, 8)).add(kRet, {}).tokens()},
        RefusalCase{"AccessToUavBeyondTheEight",
                    computeShader()
                        .add(kStoreRaw, {dx10Dst(kUav, 12, 0x1), dx10Component(kTemp, 1, 0), dx10Src(kTemp, 2)})
                        .add(kRet, {})
                        .tokens()},
        RefusalCase{"UndeclaredSharedMemory",
                    computeShader()
                        .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 0, {16}))
                        .add(kLdRaw, {dx10Dst(kTemp, 0, 0x1), dx10Component(kTemp, 1, 0), dx10Src(kTgsm, 1, 0)})
                        .add(kRet, {})
                        .tokens()},
        RefusalCase{"StoreIntoATemporary",
                    computeShader()
                        .add(kStoreRaw, {dx10Dst(kTemp, 3, 0x1), dx10Component(kTemp, 1, 0), dx10Src(kTemp, 2)})
                        .add(kRet, {})
                        .tokens()},
        RefusalCase{"TypedAccessToAnUndeclaredUav",
                    computeShader()
                        .add(kLdUavTyped, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kUav, 3, 0)})
                        .add(kRet, {})
                        .tokens()},
        RefusalCase{"AtomicOnATemporary",
                    computeShader()
                        .add(kAtomicIadd, {dx10Dst(kTemp, 0, 0x1), dx10Component(kTemp, 1, 0), dx10Component(kTemp, 2, 0)})
                        .add(kRet, {})
                        .tokens()}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- mutated corpus shaders ---------------------------------------------------------------
//
// A real compute shader (a raw UAV, two raw blocks, loads, stores, atomics and a barrier)
// with its operands rewritten: the refusals end the compilation cleanly (the fixture's
// counting allocator finds nothing left), a g# numbered 40 still compiles.
const char* const kTgsmShader = "dxbc/vkd3d-d3d12-test_compute_shader_instructions-cs_atomic_iadd_tgsm_raw_code.dxbc";

// One operand of an instruction: where its token and its first index stand.
struct OperandAt {
    uint32_t opcode;
    size_t token;
    size_t index;
};

// The operand starting at `at`: its place, and the position after it.
size_t readOperand(const Words& w, size_t at, uint32_t opcode, std::vector<OperandAt>* pOperands) {
    const uint32_t token = w[at];
    size_t next = at + 1 + (token >> 31);  // an extended operand token
    const uint32_t type = (token >> 12) & 0xFF;
    if (type == kImmediateOperand) {
        return next + ((token & 3) == 2 ? 4 : 1);
    }
    const size_t first = next;
    for (uint32_t d = 0; d < ((token >> 20) & 3); ++d) {
        const uint32_t representation = (token >> (22 + 3 * d)) & 7;
        next += representation == 1 ? 2 : (representation == 0 || representation == 3 ? 1 : 0);
        if (representation == 2 || representation == 3) {
            next = readOperand(w, next, opcode, nullptr);
        }
    }
    if (pOperands != nullptr) {
        pOperands->push_back({opcode, at, first});
    }
    return next;
}

// Every operand of the program's instructions; of a declaration only its first.
std::vector<OperandAt> operandsOf(const Words& w) {
    std::vector<OperandAt> operands;
    for (size_t at = 2; at < w.size();) {
        const uint32_t opcode = w[at] & 0x7FF;
        const size_t end = at + ((w[at] >> 24) & 0x7F);
        size_t next = at + 1;
        while (w[next - 1] >> 31 && next < end) {  // extended opcode tokens
            ++next;
        }
        const bool declaration = opcode >= kDclUavTyped && opcode <= kDclResourceStructured;
        while (next < end) {
            next = readOperand(w, next, opcode, &operands);
            if (declaration) {
                break;
            }
        }
        at = end;
    }
    return operands;
}

uint32_t operandType(const Words& w, const OperandAt& o) { return (w[o.token] >> 12) & 0xFF; }

struct MutationCase {
    const char* name;
    // Rewrites the operand, given the program's words.
    void (*mutate)(Words& w, const OperandAt& o);
    int status;
};

class MutatedShaderTest : public MemoryLoweringTest, public ::testing::WithParamInterface<MutationCase> {};

TEST_P(MutatedShaderTest, LowersOrRefusesCleanly) {
    Words w;
    std::string reason;
    ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(kTgsmShader)), &w, &reason));
    for (const OperandAt& o : operandsOf(w)) {
        GetParam().mutate(w, o);
    }
    ASSERT_EQ(prepare(w), SCM_STATUS_SUCCESS);  // the decoder admits them all
    EXPECT_EQ(generate(), GetParam().status);
    if (GetParam().status == SCM_STATUS_SUCCESS) {
        EXPECT_EQ(info()->tgsmUsageMask, 1u);  // g0 only: g40 has no bit
        EXPECT_EQ(info()->tgsmDecls[40].kind, 12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, MutatedShaderTest,
    ::testing::Values(
        MutationCase{"UavEight",
                     [](Words& w, const OperandAt& o) {
                         if (operandType(w, o) == kUav) {
                             w[o.index] = 8;
                         }
                     },
                     SCM_STATUS_INVALID},
        MutationCase{"SharedMemoryNeverDeclared",
                     [](Words& w, const OperandAt& o) {
                         if (operandType(w, o) == kTgsm && w[o.index] == 1 && o.opcode != kDclTgsmRaw) {
                             w[o.index] = 7;
                         }
                     },
                     SCM_STATUS_INVALID},
        MutationCase{"AtomicOnATemporary",
                     [](Words& w, const OperandAt& o) {
                         if (o.opcode == kAtomicIadd && operandType(w, o) == kTgsm) {
                             w[o.token] &= ~(0xFFu << 12);
                         }
                     },
                     SCM_STATUS_INVALID},
        MutationCase{"SharedMemoryForty",
                     [](Words& w, const OperandAt& o) {
                         if (operandType(w, o) == kTgsm && w[o.index] == 1) {
                             w[o.index] = 40;
                         }
                     },
                     SCM_STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<MutationCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace memory_access_test

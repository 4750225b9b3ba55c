// The input patch as golden MIR written from the loads' documented meaning: vertex inputs
// fetched by ILD from the entry their declaration gave them, pixel inputs interpolated
// (and put in perspective by the reciprocal of w unless the shader divides by w itself),
// the position's w interpolated and inverted, and a compute shader's thread identifiers
// computed from the loaded id in group and the group's dimensions.
#include "compiler/driver/input_patches.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/token_builder.h"

namespace {

using namespace kqgtest;

constexpr uint32_t kDcl = 31, kMov = 1, kMul = 5, kRcp = 6;
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kInput;
using kqgtest::d3d9::kTexture;
using kqgtest::d3d9::kColorOutput;
constexpr uint32_t kTexcoordDcl = 0x80000005;  // dcl_texcoord0
constexpr uint32_t kWwww = 0xFF;
// D3D10/D3D11: opcodes, operand types, system-value names.
constexpr uint32_t kDclInputPs = 98, kDclInputPsSgv = 99, kDclInputPsSiv = 100, kDclOutput = 101, kDclThreadGroup = 155;
constexpr uint32_t kMov10 = 54, kUtof = 86;
constexpr uint32_t kInput10 = 1, kOutput10 = 2, kThreadId = 32, kFlatThreadIdInGroup = 36;
constexpr uint32_t kNamePosition = 1, kNamePrimitiveId = 7, kNameFrontFace = 9, kNameSampleIndex = 10;
constexpr uint32_t kConstantInterpolation = 1, kLinearNoPerspective = 4;
constexpr uint64_t kRhwPass = 1ull << 29;

Words vertexInput() {
    Dx9Program p(kVs30);
    p.add(kDcl, {kTexcoordDcl, dx9Dst(kInput, 3, 0x3)});
    p.add(kMov, {dx9Dst(kTemp, 0, 0x3), dx9Src(kInput, 3)});
    return p.tokens();
}

Words ps14TextureCoordinate() {
    Dx9Program p(kPs14);
    p.add(kMov, {dx9Dst(kTemp, 0), dx9Src(kTexture, 0)});
    return p.tokens();
}

// o0 := the position's channel of `selectors` (zzzz or wwww).
Words positionChannel(uint32_t selectors) {
    Dx10Program p(0, 0x40);
    p.add(kDclInputPsSiv, {dx10Dst(kInput10, 0), {kNamePosition}}, kLinearNoPerspective);
    p.add(kDclOutput, {dx10Dst(kOutput10, 0)});
    p.add(kMov10, {dx10Dst(kOutput10, 0), dx10Src(kInput10, 0, selectors)});
    return p.tokens();
}

Words positionW() { return positionChannel(kWwww); }

// ps_3_0 reading v0 declared as the position of `usageIndex`: index 0 is the window
// position, any other an attribute.
Words ps30Position(uint32_t usageIndex) {
    constexpr uint32_t kPositionDcl = 0x80000000;
    Dx9Program p(kPs30);
    p.add(kDcl, {kPositionDcl | usageIndex << 16, dx9Dst(kInput, 0, 0x3)});
    p.add(kMov, {dx9Dst(kColorOutput, 0, 0x3), dx9Src(kInput, 0)});
    return p.tokens();
}

Words threadIds(uint32_t operandType, uint32_t components, uint32_t x, uint32_t y, uint32_t z) {
    Dx10Program p(5, 0x50);
    p.raw(kDclThreadGroup, 0, {x, y, z});
    const uint32_t mask = components == 1 ? 0x1 : 0x7;
    const Words source = components == 1 ? Words{dx10Operand(operandType, 1, 0, 0, 0)} : dx10Src(operandType, 0);
    p.add(kMov10, {dx10Dst(kTemp, 0, mask), source});
    return p.tokens();
}

// v1.x holds a system value (the front face or the primitive id) beside an attribute in
// v1.y; both are read, the system value once more by a second instruction.
Words systemValueSharingAnEntry(uint32_t name) {
    constexpr uint32_t kXyxx = 0x04;
    Dx10Program p(0, 0x40);
    p.add(kDclInputPsSgv, {dx10Dst(kInput10, 1, 0x1), {name}}, kConstantInterpolation);
    p.add(kDclInputPs, {dx10Dst(kInput10, 1, 0x2)}, kConstantInterpolation);
    p.add(kDclOutput, {dx10Dst(kOutput10, 0)});
    p.add(kMov10, {dx10Dst(kOutput10, 0, 0x3), dx10Src(kInput10, 1, kXyxx)});
    p.add(kMov10, {dx10Dst(kOutput10, 0, 0x4), dx10Src(kInput10, 1, 0)});
    return p.tokens();
}

// A texture coordinate written as it is, or divided by its own w first.
Words coordinate(bool divided) {
    Dx9Program p(kPs20);
    p.add(kDcl, {kTexcoordDcl, dx9Dst(kTexture, 0)});
    if (divided) {
        p.add(kRcp, {dx9Dst(kTemp, 0, 0x8), dx9Src(kTexture, 0, kWwww)});
        p.add(kMul, {dx9Dst(kTemp, 1), dx9Src(kTexture, 0), dx9Src(kTemp, 0, kWwww)});
    } else {
        p.add(kMov, {dx9Dst(kTemp, 1), dx9Src(kTexture, 0)});
    }
    p.add(kMov, {dx9Dst(kColorOutput, 0), dx9Src(kTemp, 1)});
    return p.tokens();
}

const Lines kColourEmit = {"FMOV R815104(0), R4(0)",
                           "FMOV R815105(0), R5(0)",
                           "FMOV R815106(0), R6(0)",
                           "FMOV R815107(0), R7(0)",
                           "(P6144) EMITALPHA R815107(0), 0x00000031",
                           "(P6144) EMITCLR.4 R815104(0), 0x00000011"};

Lines withColourEmit(Lines lines) {
    lines.insert(lines.end(), kColourEmit.begin(), kColourEmit.end());
    return lines;
}

// The linear reciprocal of w that every pixel shader with perspective inputs starts with.
const Lines kRhwPrologue = {"INTP_LINEAR R16384(0), V32(0)startChannel = 0", "RCP R16384(0), R16384(0)"};

Lines afterPrologue(const Lines& lines) {
    Lines all = kRhwPrologue;
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

class InputPatchGoldenTest : public GoldenLoweringTest {};

TEST_P(InputPatchGoldenTest, LowersAsGiven) { expectGolden(); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputPatchGoldenTest,
    ::testing::Values(
        // v3.xy, declared in those channels: one ILD of two channels from entry 3, group 0.
        ProgramCase{"VertexInputLoadsItsDeclaredChannels",
                    vertexInput(),
                    {"ILD.2 R16384(0), V3(0), 0x00001000", "FMOV R0(0), R16384(0)", "FMOV R1(0), R16385(0)"}},
        // ps_1_4 t0 (entry 2): all four channels interpolated, then put in perspective.
        ProgramCase{"Ps14TextureCoordinateInterpolatesAllChannels",
                    ps14TextureCoordinate(),
                    afterPrologue({"INTP_LINEAR R22404(0), V2(0)startChannel = 0",
                                   "INTP_LINEAR R22405(0), V2(0)startChannel = 1",
                                   "INTP_LINEAR R22406(0), V2(0)startChannel = 2",
                                   "INTP_LINEAR R22407(0), V2(0)startChannel = 3",
                                   "FMUL R16396(0), R22404(0), R16384(0)", "FMUL R16397(0), R22405(0), R16384(0)",
                                   "FMUL R16398(0), R22406(0), R16384(0)", "FMUL R16399(0), R22407(0), R16384(0)",
                                   "FMOV R0(0), R16396(0)", "FMOV R1(0), R16397(0)", "FMOV R2(0), R16398(0)",
                                   "FMOV R3(0), R16399(0)", "FMOV R815104(0), R0(0)", "FMOV R815105(0), R1(0)",
                                   "FMOV R815106(0), R2(0)", "FMOV R815107(0), R3(0)",
                                   "(P6144) EMITALPHA R815107(0), 0x00000031", "FMOV_sat R815104(0), R815104(0)",
                                   "FMOV_sat R815105(0), R815105(0)", "FMOV_sat R815106(0), R815106(0)",
                                   "FMOV_sat R815107(0), R815107(0)",
                                   "(P6144) EMITCLR.4 R815104(0), 0x00000011"})},
        // The position's w: the reciprocal of w that entry 32 holds interpolated into a
        // temporary, its reciprocal read.
        ProgramCase{"PositionWIsInterpolatedAndInverted",
                    positionW(),
                    {"INTP_LINEAR R16400(0), V32(0)startChannel = 0", "RCP R16399(0), R16400(0)",
                     "FMOV R815104(0), R16399(0)", "FMOV R815105(0), R16399(0)", "FMOV R815106(0), R16399(0)",
                     "FMOV R815107(0), R16399(0)", "(P6144) EMITALPHA R815107(0), 0x00000031",
                     "(P6144) EMITCLR.4 R815104(0), 0x00000011"}},
        // ps_3_0 dcl_position v0: x and y are the window position.
        ProgramCase{"Ps30PositionIsTheWindowPosition",
                    ps30Position(0),
                    {"INTP_MOVPOS R16396(0), 0x00000000, 0x00000000startChannel = 0",
                     "INTP_MOVPOS R16397(0), 0x00000000, 0x00000100startChannel = 1", "FMOV R815104(0), R16396(0)",
                     "FMOV R815105(0), R16397(0)", "(P6144) EMITCLR.2 R815104(0), 0x00000011"}},
        // ps_3_0 dcl_position1 v0: an attribute, interpolated like any other.
        ProgramCase{"Ps30PositionOneIsAnAttribute",
                    ps30Position(1),
                    {"INTP_LINEAR R16396(0), V0(0)startChannel = 0", "INTP_LINEAR R16397(0), V0(0)startChannel = 1",
                     "FMOV R815104(0), R16396(0)", "FMOV R815105(0), R16397(0)",
                     "(P6144) EMITCLR.2 R815104(0), 0x00000011"}},
        // The position's z: the depth that entry 33 holds interpolated, then moved.
        ProgramCase{"PositionZIsInterpolatedFromItsEntry",
                    positionChannel(0xAA),
                    {"INTP_LINEAR R16400(0), V33(0)startChannel = 0", "FMOV R16398(0), R16400(0)",
                     "FMOV R815104(0), R16398(0)", "FMOV R815105(0), R16398(0)", "FMOV R815106(0), R16398(0)",
                     "FMOV R815107(0), R16398(0)", "(P6144) EMITALPHA R815107(0), 0x00000031",
                     "(P6144) EMITCLR.4 R815104(0), 0x00000011"}},
        // A group of one row: the flattened id is the loaded x.
        ProgramCase{"FlattenedIdOfOneRowIsTheLoadedValue",
                    threadIds(kFlatThreadIdInGroup, 1, 8, 1, 1),
                    {"ILD_SGV.3 R16384(0), ??4(0), 0x00001000", "FMOV R0(0), R16384(0)"}},
        // 8×4×1: x + y × 8 + z × 32, the multiplies by powers of two as shifts.
        ProgramCase{"FlattenedIdOfTwoDimensionsAddsTheRows",
                    threadIds(kFlatThreadIdInGroup, 1, 8, 4, 1),
                    {"ILD_SGV.3 R16384(0), ??4(0), 0x00001000", "SHLI R16385(0), R16385(0), 0x00000003",
                     "IADD_Sign R16384(0), R16384(0), R16385(0)", "SHLI R16386(0), R16386(0), 0x00000005",
                     "IADD_Sign R16384(0), R16384(0), R16386(0)", "FMOV R0(0), R16384(0)"}},
        // The thread id: the group id (read from shared memory words 0 to 2) times the
        // group's dimensions, plus the id in group.
        ProgramCase{"ThreadIdAddsTheGroupsOffset",
                    threadIds(kThreadId, 4, 8, 4, 2),
                    {"ILD_SGV.3 R16384(0), ??4(0), 0x00001000",
                     "MOVIMM R16388(0), 0x00000008",
                     "MOVIMM R16389(0), 0x00000004",
                     "MOVIMM R16390(0), 0x00000002",
                     "MOVIMM R16392(0), 0x00000000",
                     "MOVIMM R16393(0), 0x00000001",
                     "MOVIMM R16394(0), 0x00000002",
                     "(P6144) SM_RD_IND R16392(0), R16392(0), 0x00000000",
                     "(P6144) SM_RD_IND R16393(0), R16393(0), 0x00000000",
                     "(P6144) SM_RD_IND R16394(0), R16394(0), 0x00000000",
                     "IMUL32.2 R16396-16397, R16392(0), R16388(0)",
                     "FMOV R16392(0), R16396(0)",
                     "IMUL32.2 R16396-16397, R16393(0), R16389(0)",
                     "FMOV R16393(0), R16396(0)",
                     "IMUL32.2 R16396-16397, R16394(0), R16390(0)",
                     "FMOV R16394(0), R16396(0)",
                     "IADD_Sign R16384(0), R16392(0), R16384(0)",
                     "IADD_Sign R16385(0), R16393(0), R16385(0)",
                     "IADD_Sign R16386(0), R16394(0), R16386(0)",
                     "FMOV R0(0), R16384(0)",
                     "FMOV R1(0), R16385(0)",
                     "FMOV R2(0), R16386(0)"}},
        // The front face beside an attribute is moved to channel 0 of the first entry with
        // nothing declared (entry 0) and read there; the attribute stays in entry 1.
        ProgramCase{"FrontFaceSharingAnEntryIsReadFromItsOwn",
                    systemValueSharingAnEntry(kNameFrontFace),
                    {"INTP_CONST R16396(0), V1(0)startChannel = 0", "INTP_CONST R16397(0), V1(0)startChannel = 1",
                     "INTP_CONST R16400(0), V0(0)startChannel = 0", "FMOV R16396(0), R16400(0)",
                     "FMOV R815104(0), R16396(0)", "FMOV R815105(0), R16397(0)",
                     "INTP_CONST R16408(0), V0(0)startChannel = 0", "FMOV R16404(0), R16408(0)",
                     "FMOV R815106(0), R16404(0)", "(P6144) EMITCLR.3 R815104(0), 0x00000011"}},
        // t0 read as it is: every channel multiplied by the reciprocal of w.
        ProgramCase{"CoordinateIsPutInPerspective", coordinate(false),
                    withColourEmit(afterPrologue(
                        {"INTP_LINEAR R22404(0), V2(0)startChannel = 0", "INTP_LINEAR R22405(0), V2(0)startChannel = 1",
                         "INTP_LINEAR R22406(0), V2(0)startChannel = 2", "INTP_LINEAR R22407(0), V2(0)startChannel = 3",
                         "FMUL R16396(0), R22404(0), R16384(0)", "FMUL R16397(0), R22405(0), R16384(0)",
                         "FMUL R16398(0), R22406(0), R16384(0)", "FMUL R16399(0), R22407(0), R16384(0)",
                         "FMOV R4(0), R16396(0)", "FMOV R5(0), R16397(0)", "FMOV R6(0), R16398(0)",
                         "FMOV R7(0), R16399(0)"})),
                    kRhwPass},
        // t0 divided by its own w: the interpolations stay unmultiplied; the shader's own
        // reciprocal and multiply remain.
        ProgramCase{"CoordinateDividedByItsOwnWGetsNoMultiply", coordinate(true),
                    withColourEmit(afterPrologue(
                        {"INTP_LINEAR R16399(0), V2(0)startChannel = 3", "RCP R3(0), R16399(0)",
                         "INTP_LINEAR R16400(0), V2(0)startChannel = 0", "INTP_LINEAR R16401(0), V2(0)startChannel = 1",
                         "INTP_LINEAR R16402(0), V2(0)startChannel = 2", "INTP_LINEAR R16403(0), V2(0)startChannel = 3",
                         "FMUL R4(0), R16400(0), R3(0)", "FMUL R5(0), R16401(0), R3(0)",
                         "FMUL R6(0), R16402(0), R3(0)", "FMUL R7(0), R16403(0), R3(0)"})),
                    kRhwPass}),
    caseName);

class InputPatchTest : public LoweringTest {};

// The records the loads leave: the ILD names its entry and group; reading the position's w
// gives entry 32 the usage of the reciprocal of w, used, interpolated and perspective.
TEST_F(InputPatchTest, LoadsRecordTheirEntries) {
    ASSERT_EQ(lower(vertexInput()), SCM_STATUS_SUCCESS);
    const MIR_INST_EXC* pLoad = mirInstructions().front();
    ASSERT_EQ(pLoad->opcodeWord, EU_ILD);
    EXPECT_EQ(pLoad->outSlot, 3u);
    EXPECT_EQ(scmMirFlagField(pLoad, SCM_MIRF_INPUT_GROUP, 2), 0u);

    ASSERT_EQ(lower(positionW()), SCM_STATUS_SUCCESS);
    const IO_MAP_ENTRY_EXC& w = info()->inputMap.entries[SCM_PS_INPUT_SLOT_W][0];
    EXPECT_EQ(w.usage, SCM_USAGE_POSITION_W);
    EXPECT_EQ(w.laneFlags & 0xFF, 0x91u);
}

// The moved system value keeps its record in channel 0 of its new entry; its old channel
// is no longer declared and has no usage; the move is made once. The constant attribute
// beside it is not put in perspective: no reciprocal of w is interpolated.
TEST_F(InputPatchTest, SharedSystemValueMovesToAnEntryOfItsOwn) {
    const std::pair<uint32_t, uint32_t> names[] = {{kNameFrontFace, SCM_USAGE_FRONT_FACE},
                                                   {kNamePrimitiveId, SCM_USAGE_PRIMITIVE_ID}};
    for (const auto& [name, usage] : names) {
        SCOPED_TRACE(usage);
        ASSERT_EQ(lower(systemValueSharingAnEntry(name)), SCM_STATUS_SUCCESS);
        const IO_MAP_ENTRY_EXC& moved = info()->inputMap.entries[0][0];
        EXPECT_EQ(moved.usage, usage);
        EXPECT_EQ(moved.laneFlags & (SCM_IO_DECLARED | SCM_IO_USED), SCM_IO_DECLARED | SCM_IO_USED);
        const IO_MAP_ENTRY_EXC& old = info()->inputMap.entries[1][0];
        EXPECT_EQ(old.usage, SCM_USAGE_NONE);
        EXPECT_EQ(old.laneFlags & (SCM_IO_DECLARED | SCM_IO_USED), 0u);
        EXPECT_TRUE(info()->inputMap.entries[1][1].laneFlags & SCM_IO_DECLARED);
        EXPECT_EQ(info()->movedInputs[0].present, 1u);
        EXPECT_EQ(info()->movedInputs[0].entry, 1u);
        EXPECT_EQ(info()->movedInputs[0].movedTo, 0u);
        EXPECT_EQ(info()->movedInputs[1].present, 0u);
        EXPECT_EQ(info()->inputMap.entries[SCM_PS_INPUT_SLOT_W][0].laneFlags & SCM_IO_USED, 0u);
    }
}

// The input coverage mask is read by INTP_MOVMSK (field 3824) into the loaded temporary's
// x, and the record notes its use.
TEST_F(InputPatchTest, CoverageMaskIsReadByIntpMovMsk) {
    constexpr uint32_t kDclInput = 95, kInputCoverage = 35;
    Dx10Program p(0, 0x50);
    p.add(kDclInput, {Words{dx10Operand(kInputCoverage, 1, 0, 0, 0)}});
    p.add(kDclOutput, {dx10Dst(kOutput10, 0)});
    p.add(kUtof, {dx10Dst(kOutput10, 0, 0x1), Words{dx10Operand(kInputCoverage, 1, 0, 0, 0)}});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    const MIR_INST_EXC* pRead = mirInstructions().front();
    EXPECT_EQ(pRead->opcodeWord, EU_INTP_MOVMSK);
    EXPECT_EQ(pRead->src[1].regNo, 3824u);
    EXPECT_EQ(mir(), (Lines{"INTP_MOVMSK R16396(0), 0x00000000startChannel = 0",
                            "FXTFL R815104(0), R16396(0), 0x000007C0", "(P6144) EMITCLR R815104(0), 0x00000011",
                            "JUMP 0x00000000"}));
    EXPECT_NE(info()->headerFlags & SCM_HDR_COVERAGE_READ, 0u);
}

// o0 := v[r0.x + 1] over three linear inputs v1 to v3.
Words relativelyAddressedInputs() {
    constexpr uint32_t kLinear = 2, kImmediatePlusRelative = 3, kSelectOne = 2;
    Dx10Program p(0, 0x40);
    for (uint32_t v = 1; v <= 3; ++v) {
        p.add(kDclInputPs, {dx10Dst(kInput10, v)}, kLinear);
    }
    p.add(kDclOutput, {dx10Dst(kOutput10, 0)});
    p.add(kMov10, {dx10Dst(kTemp, 0, 0x1), dx10Immediate(2)});
    p.add(kMov10, {dx10Dst(kOutput10, 0),
                   {dx10Operand(kInput10, 2, 1, kXyzwSwizzle, 1, kImmediatePlusRelative), 1,
                    dx10Operand(kTemp, 2, kSelectOne, 0, 1), 0}});
    return p.tokens();
}

// An input read through an index register is interpolated from the attribute the index
// names: index + the first register into a temporary, by an add that joins the input
// index adds (back-patching rebases it onto the attributes' places), and each channel's
// interpolation reading that temporary as an indexed source.
TEST_F(InputPatchTest, AnInputReadThroughAnIndexIsInterpolatedFromTheAttributeTheIndexNames) {
    ASSERT_EQ(lower(relativelyAddressedInputs()), SCM_STATUS_SUCCESS);
    const MIR_INST_EXC* pAdd = nullptr;
    std::vector<const MIR_INST_EXC*> interpolations;
    for (const MIR_INST_EXC* pInst : mirInstructions()) {
        if (pInst->opcodeWord == EU_IADD_INDEX) {
            pAdd = pInst;
        } else if (pInst->opcodeWord == EU_INTP_LINEAR && scmMirFlag(pInst, SCM_MIRF_INDEXED_INPUT)) {
            interpolations.push_back(pInst);
        }
    }
    ASSERT_NE(pAdd, nullptr);
    EXPECT_EQ(pAdd->src[1].regNo, 1u) << "the array's first register";
    EXPECT_TRUE(scmMirFlag(pAdd, SCM_MIRF_INPUT_INDEX_ADD));
    EXPECT_EQ(program()->indexAddList, pAdd);
    ASSERT_EQ(interpolations.size(), 4u);
    for (uint32_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        const MIR_INST_EXC* pIntp = interpolations[c];
        EXPECT_EQ(pIntp->src[0].regNo, pAdd->dst.regNo) << "every channel reads the index";
        EXPECT_TRUE(scmMirFlag(pIntp, SCM_MIRF_SRC0_FILE1));
        EXPECT_EQ(pIntp->src[1].regNo, 1u) << "the entry counted from, for the perspective correction";
        EXPECT_EQ(scmMirFlagField(pIntp, SCM_MIRF_INTERP_START, 2), c);
    }
}

// vs_3_0: r0.x += v0[aL].x inside loop aL, i0, over v0 (texcoord0, x only) and v1 to v4
// (texcoord1 to 4, all channels); i0 = (3, start, 1) when the shader defines it.
Words inputReadThroughTheLoopCounter(std::optional<int32_t> start) {
    constexpr uint32_t kAdd = 2, kLoop = 27, kEndLoop = 29, kDefi = 48, kLoopCounter = 15;
    using kqgtest::d3d9::kIntConst;
    Dx9Program p(kVs30);
    if (start) {
        p.add(kDefi, {dx9Dst(kIntConst, 0), 3, static_cast<uint32_t>(*start), 1, 0});
    }
    p.add(kDcl, {kTexcoordDcl, dx9Dst(kInput, 0, 0x1)});
    for (uint32_t v = 1; v <= 4; ++v) {
        p.add(kDcl, {kTexcoordDcl | v << 16, dx9Dst(kInput, v)});
    }
    p.add(kLoop, {dx9Src(kLoopCounter, 0), dx9Src(kIntConst, 0)});
    p.add(kAdd, {dx9Dst(kTemp, 0, 0x1), dx9Src(kTemp, 0), dx9Src(kInput, 0) | kDx9Relative, dx9Src(kLoopCounter, 0, 0)});
    p.add(kEndLoop, {});
    return p.tokens();
}

// A D3D9 input read through aL takes its entry from where the loop starts when the shader
// defines the loop's constant: with i0's start 2 the load counts v2's declared channels
// (all four) and marks v2's entry used; with i0 left to the application it stays with v0's
// (x only); a start below the first input takes the first entry, never one outside the
// table.
TEST_F(InputPatchTest, AnInputReadThroughTheLoopCounterTakesTheEntryWhereADefinedLoopStarts) {
    struct Case {
        std::optional<int32_t> start;
        uint32_t readIndex, otherIndex, repeat;
    };
    for (const Case& c : {Case{2, 2, 0, 3}, Case{std::nullopt, 0, 2, 0}, Case{-40, 0, 2, 0}}) {
        SCOPED_TRACE(c.start.value_or(-1000));
        ASSERT_EQ(lower(inputReadThroughTheLoopCounter(c.start)), SCM_STATUS_SUCCESS);
        const MIR_INST_EXC* pLoad = nullptr;
        for (const MIR_INST_EXC* pInst : mirInstructions()) {
            pLoad = pInst->opcodeWord == EU_ILD_IO ? pInst : pLoad;
        }
        ASSERT_NE(pLoad, nullptr);
        EXPECT_EQ(pLoad->repeatNo, c.repeat);
        const auto entryOf = [&](uint32_t usageIndex) -> const IO_MAP_ENTRY_EXC* {
            for (const auto& entry : info()->inputMap.entries) {
                if (entry[0].usage == SCM_USAGE_TEXCOORD && entry[0].usageIndex == usageIndex) {
                    return entry;
                }
            }
            return nullptr;
        };
        const IO_MAP_ENTRY_EXC* pRead = entryOf(c.readIndex);
        const IO_MAP_ENTRY_EXC* pOther = entryOf(c.otherIndex);
        ASSERT_NE(pRead, nullptr);
        ASSERT_NE(pOther, nullptr);
        EXPECT_NE(pRead[0].laneFlags & SCM_IO_USED, 0u);
        EXPECT_EQ(pOther[0].laneFlags & SCM_IO_USED, 0u);
    }
}

// The sample index is read by one INTP_MOVIDX into the loaded temporary's x, unpredicated.
TEST_F(InputPatchTest, SampleIndexIsReadByOneMove) {
    Dx10Program p(0, 0x41);
    p.add(kDclInputPsSgv, {dx10Dst(kInput10, 0, 0x1), {kNameSampleIndex}}, kConstantInterpolation);
    p.add(kDclOutput, {dx10Dst(kOutput10, 0)});
    p.add(kUtof, {dx10Dst(kOutput10, 0), dx10Src(kInput10, 0, 0)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    std::vector<const MIR_INST_EXC*> moves;
    for (const MIR_INST_EXC* pInst : mirInstructions()) {
        if (pInst->opcodeWord == EU_INTP_MOVIDX) {
            moves.push_back(pInst);
        }
    }
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_TRUE(scmMirFlag(moves[0], SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_EQ(moves[0]->dst.dstMode & 0x6, 0);  // channel x
}

}  // namespace

/*
 * Checks how register references of the HIR turn into MIR register kinds and numbers, and what
 * that mapping leaves behind in the shader record. The fixture builds a program, seeds its
 * counters and picks a shader version. A test then declares inputs or outputs, calls the mapping
 * through one helper, and compares both the returned number and the marks in the record. These
 * marks pile up in shared state, so the version has to be chosen before anything is declared:
 * choosing it clears the I/O maps. The number counters and the reading of registers from a single
 * finished instruction are tested next to the mapping.
 */
#include "compiler/ir/register_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/ir_builder.h"

namespace {

using namespace kqgtest;  // the shader versions


// The return value of the mapping together with the two result fields the tests compare.
struct Mapped {
    int mapped;
    uint32_t kind;
    uint32_t regNo;
};

class RegisterMappingTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram();
        // What the compilation's set-up gives the counters.
        program()->tmpRegCounter = 5119;
        program()->tmpRegBase = 0;
        // The counters hold the number handed out last, so each starts on the last number of its
        // range and the first call wraps: 5135 leads to 5120, and 2111 leads to 2048.
        program()->tmpRangeCounter = 5135;
        program()->combinedPredCounter = 2111;
        shader(VS30);
        scmInitMirInst_exc(mir_.get());
    }

    // Call this before declareInput or any direct write to a map entry, because a declaration made
    // earlier is cleared with the maps. Tests that switch version midway declare their slots again
    // for this reason.
    void shader(uint32_t version) {
        info()->shaderVersion = version;
        scmClearIoMappings_exc(info());
    }

    // A MIR instruction that writes `channels` channels from the mapped one.
    MIR_INST_EXC* vector(uint32_t channels) {
        // The instruction stores repeats after the first channel, so four channels are a repeatNo
        // of 3. Channels must be at least 1, since 0 would wrap around. Each call returns the same
        // shared instruction, and fields set by an earlier mapping stay in it.
        mir_->repeatNo = channels - 1;
        return mir_.get();
    }

    // Without an instruction there is no channel count, and an output mapping then marks just the
    // mapped channel. With mark at 0 the call answers but records nothing.
    Mapped map(uint32_t type, uint32_t index, uint32_t channel, uint32_t first = 0, MIR_INST_EXC* pMir = nullptr,
               int mark = 1, uint32_t auxType = 0) {
        // The request is filled by position as type, auxType, index, first, channel, which is not
        // the parameter order of this helper: here channel comes before first.
        const RESOURCE_REQ_EXC request{type, auxType, index, first, channel};
        // Kind and number start with recognisable values, so a refused mapping can be shown to
        // have left the result alone.
        RESOURCE_EXC result{0xAAAA, 0xBBBB, 0, 0};
        const int mapped = scmResolveHirToMirMapping_exc(&request, &result, info(), &hir_, pMir, mark);
        return {mapped, result.kind, result.regNo};
    }

    IO_MAP_ENTRY_EXC& input(uint32_t slot, uint32_t channel) { return info()->inputMap.entries[slot][channel]; }
    IO_MAP_ENTRY_EXC& output(uint32_t slot, uint32_t channel) { return info()->outputMap.entries[slot][channel]; }

    // Bit c of the mask stands for channel c, so 0x3 declares x and y. The flag is added to the
    // lane, and other flags already there survive.
    void declareInput(uint32_t slot, uint32_t mask) {
        for (uint32_t c = 0; c < 4; ++c) {
            if ((mask >> c) & 1) {
                input(slot, c).laneFlags |= SCM_IO_DECLARED;
            }
        }
    }

    // Packs the used flags of a slot into one mask with x in bit 0. It serves the input, output
    // and patch-constant maps alike.
    uint32_t usedMask(const INPUT_MAPPING_EXC& map, uint32_t slot) {
        uint32_t mask = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            mask |= (map.entries[slot][c].laneFlags & SCM_IO_USED) ? 1u << c : 0;
        }
        return mask;
    }

    // Zeroed source instruction handed to every mapping. The relative-input test puts an offset
    // into its second source.
    INSTR_DESCRIPTOR hir_{};
    std::unique_ptr<MIR_INST_EXC> mir_ = std::make_unique<MIR_INST_EXC>();
};

// Each run asks for as many numbers as the range holds and then one more, which has to be the
// first again. Vertex temporaries cover 4096 to 5119, while pixel temporaries start three higher
// at 4099 and so have 1021 numbers.
TEST_F(RegisterMappingTest, CountersWrapAfterTheirLastNumber) {
    const auto expectRun = [this](uint32_t (*next)(SCM_SHADER_INFO_EXC*), uint32_t first, uint32_t count,
                                  const char* what) {
        for (uint32_t n = 0; n < count; ++n) {
            ASSERT_EQ(next(info()), first + n) << what;
        }
        EXPECT_EQ(next(info()), first) << what << ": the number after the last is the first again";
    };
    expectRun(scmNextTmpRegNo_exc, 4096, 1024, "vertex-shader temporaries");
    info()->shaderVersion = PS30;
    // The extra call of the vertex run left the counter at 4096. Without going back to the last
    // number, the pixel run would not begin with a wrap.
    program()->tmpRegCounter = 5119;
    expectRun(scmNextTmpRegNo_exc, 4099, 1021, "pixel-shader temporaries");
    expectRun(scmNextTmpRangeRegNo_exc, 5120, 16, "temporary ranges");
    expectRun(scmNextCombinedPredNo_exc, 2048, 64, "combined predicates");
}

// One row of the mapping tables. The columns run index, first, channel, whereas map() takes
// channel before first, so the loops below pass them by name.
struct MappingCase {
    const char* what;
    uint32_t version;
    uint32_t type, index, first, channel;
    uint32_t kind, regNo;
};

TEST_F(RegisterMappingTest, HirRegistersMapToTheirKindAndNumber) {
    // General registers number their channels as 4 * register + channel: r5.y is 4 * 5 + 1 = 21.
    // Outputs do the same from 0xC7000 by slot, so oT2.y at slot 7 is 0xC7000 + 29 = 0xC701D.
    // Constants are split into groups of 16 registers that lie 16384 apart: c35 is register 3 of
    // group 2. Predicates from 4096 on restart the count there, which makes 4100.z 4096 + 4 * 4 +
    // 2 = 4114. Input slots carry no channel.
    const MappingCase cases[] = {
        {"temporary r5.y", VS30, 0, 5, 0, 1, SCM_KIND_GENERAL, 21},
        {"compiler temporary 4096.w", VS30, 0, 4096, 0, 3, SCM_KIND_GENERAL, 16387},
        {"vertex input v3", VS30, 1, 3, 0, 0, SCM_KIND_IO_SLOT, 3},
        {"ps 2.0 colour v1", PS20, 1, 1, 0, 2, SCM_KIND_IO_SLOT, 1},
        {"ps 2.0 input v2 sits 12 slots up", PS20, 1, 2, 0, 0, SCM_KIND_IO_SLOT, 14},
        {"ps 3.0 input v2", PS30, 1, 2, 0, 0, SCM_KIND_IO_SLOT, 2},
        {"c35.z", VS30, 2, 35, 0, 2, SCM_KIND_CONSTANT, 2 + 4 * 3 + 16384 * 2},
        {"c367.w, the last group", VS30, 2, 367, 0, 3, SCM_KIND_CONSTANT, 3 + 4 * 15 + 16384 * 22},
        {"address a0.x", VS11, 3, 0, 0, 0, SCM_KIND_GENERAL, 20544},
        {"ps 1.3 texture t1.y", PS13, 3, 1, 0, 1, SCM_KIND_GENERAL, 20544 + 5},
        {"ps 1.4 texture t1", PS14, 3, 1, 0, 0, SCM_KIND_IO_SLOT, 3},
        {"oPos.w", VS11, 4, 0, 0, 3, SCM_KIND_GENERAL, 0xC7003},
        {"oD1.x at slot 4", VS11, 5, 1, 0, 0, SCM_KIND_GENERAL, 0xC7010},
        {"colour 2 at slot 13", VS11, 5, 2, 0, 1, SCM_KIND_GENERAL, 0xC7035},
        {"colour 5 falls back to slot 3", VS11, 5, 5, 0, 0, SCM_KIND_GENERAL, 0xC700C},
        {"vs 1.1 oT2.y at slot 7", VS11, 6, 2, 0, 1, SCM_KIND_GENERAL, 0xC701D},
        {"vs 3.0 o2.z", VS30, 6, 2, 0, 2, SCM_KIND_GENERAL, 0xC700A},
        {"oC1.z", PS30, 8, 1, 0, 2, SCM_KIND_GENERAL, 0xC7006},
        {"oDepth", PS30, 9, 0, 0, 0, SCM_KIND_GENERAL, 0xC7020},
        {"depth greater-equal", PS40, 85, 0, 0, 0, SCM_KIND_GENERAL, 0xC7020},
        {"depth less-equal", PS40, 86, 0, 0, 0, SCM_KIND_GENERAL, 0xC7020},
        {"vPos at slot 10", PS30, 17, 0, 0, 1, SCM_KIND_IO_SLOT, 10},
        {"vFace at slot 11", PS30, 17, 1, 0, 0, SCM_KIND_IO_SLOT, 11},
        {"the position's z entry stays 33", PS30, 17, 33, 0, 0, SCM_KIND_IO_SLOT, 33},
        {"predicate 100.w", VS30, 19, 100, 0, 3, SCM_KIND_PREDICATE, 403},
        {"predicate 3072", VS30, 19, 3072, 0, 0, SCM_KIND_PREDICATE, 3072},
        {"predicate 4100.z", VS30, 19, 4100, 0, 2, SCM_KIND_PREDICATE, 4112 + 2},
        {"p0 with the identity swizzle 228", VS30, 19, 0x1000, 0, 228, SCM_KIND_PREDICATE, 4096},
        {"p0.y replicated (swizzle 0x55)", VS30, 19, 0x1000, 0, 0x55, SCM_KIND_PREDICATE, 4097},
        {"predicate 4608 is the live-lanes predicate", VS30, 19, 4608, 0, 0, SCM_KIND_PREDICATE, 6144},
        {"internal output 20 at slot 18", VS30, 20, 2, 0, 1, SCM_KIND_GENERAL, 0xC7040 + 9},
        {"internal input 21 at slot 17", PS30, 21, 3, 0, 0, SCM_KIND_IO_SLOT, 17},
        {"immediate", VS30, 37, 9, 0, 0, SCM_KIND_IMMEDIATE, 0},
        {"texture input 39", PS30, 39, 1, 0, 0, SCM_KIND_IO_SLOT, 3},
        {"D3D10 output o2.w", PS40, 41, 2, 0, 3, SCM_KIND_GENERAL, 0xC700B},
        {"cb2[5].y", PS40, 43, 5, 2, 1, SCM_KIND_CONSTANT, 21 + 16384 * 2},
        {"primitive id", GS40, 45, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 2},
        {"hull-shader primitive id", HS50, 45, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 8},
        {"domain-shader primitive id", DS50, 45, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 9},
        {"null", PS40, 46, 0, 0, 0, SCM_KIND_NULL, 0},
        {"coverage mask", PS40, 47, 0, 0, 0, SCM_KIND_GENERAL, 0xC7024},
        {"return address", VS30, 62, 0, 0, 0, SCM_KIND_LINK, 0},
        {"type 63", VS30, 63, 0, 0, 0, SCM_KIND_FIXED_13, 0},
        {"output control-point id", HS50, 69, 0, 0, 0, SCM_KIND_GENERAL, 20536},
        {"fork instance id", HS50, 70, 0, 0, 0, SCM_KIND_GENERAL, 20540},
        {"join instance id 1", HS50, 71, 1, 0, 0, SCM_KIND_GENERAL, 20548},
        {"input control point", HS50, 72, 5, 0, 0, SCM_KIND_IO_SLOT, 5},
        {"output control point", DS50, 73, 2, 0, 0, SCM_KIND_IO_SLOT, 2},
        {"patch constant", DS50, 74, 3, 0, 0, SCM_KIND_PATCH_INPUT, 3},
        {"domain point", DS50, 75, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 6},
        {"thread id", CS50, 79, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 4},
        {"thread-group id", CS50, 80, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 4},
        {"thread id in group", CS50, 81, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 4},
        {"flattened thread id in group", CS50, 83, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 4},
        {"GS instance id", GS40, 84, 0, 0, 0, SCM_KIND_SYSTEM_VALUE, 7},
    };
    for (const MappingCase& c : cases) {
        // Sets the version and empties the I/O maps, since rows of different shader versions share
        // one record.
        shader(c.version);
        const Mapped m = map(c.type, c.index, c.channel, c.first);
        EXPECT_EQ(m.mapped, 1) << c.what;
        EXPECT_EQ(m.kind, c.kind) << c.what;
        EXPECT_EQ(m.regNo, c.regNo) << c.what;
    }
}

// Register numbers come from the shader: one that would reach past a table, a map or its
// own number range is not mapped, and neither the record nor the result changes.
TEST_F(RegisterMappingTest, NumbersOutsideTheirRangeAreNotMappedAndChangeNothing) {
    // Many rows sit just past a limit. Input slots end at 36, so ps 2.0 input 25 fails at 25 + 12
    // = 37; output slots end at 31, so vs 1.1 oT27 fails at 27 + 5 = 32. The huge indices test the
    // addition itself: 0xFFFFFFFE + 2 wraps to 0 in 32 bits and would pass a check made only on
    // the sum. The last two columns are not read here.
    const MappingCase cases[] = {
        {"type 87", PS40, 87, 0, 0, 0, 0, 0},
        {"type 200", PS40, 200, 0, 0, 0, 0, 0},
        {"a type without a rule (sampler)", PS40, 10, 0, 0, 0, 0, 0},
        {"indexable temporary without its record", PS40, 42, 0, 0, 0, 0, 0},
        {"x# element without an x# record", PS40, 50, 1, 3, 0, 0, 0},
        {"loop counter without a routine", VS30, 15, 0, 0, 0, 0, 0},
        {"relative input through temporary 0x31800", VS30, 61, 0x31800, 0, 0, 0, 0},
        {"temporary 0x31800 would reach the input slot registers", VS30, 0, 0x31800, 0, 0, 0, 0},
        {"channel 4", VS30, 0, 1, 0, 4, 0, 0},
        {"c368, past the 23 constant groups", VS30, 2, 368, 0, 0, 0, 0},
        {"input 37", VS30, 1, 37, 0, 0, 0, 0},
        {"ps 2.0 input 25 would sit at slot 37", PS20, 1, 25, 0, 0, 0, 0},
        {"ps 2.0 texture 35", PS20, 3, 35, 0, 0, 0, 0},
        {"rasterizer output 32", VS11, 4, 32, 0, 0, 0, 0},
        {"vs 1.1 oT27 would sit at slot 32", VS11, 6, 27, 0, 0, 0, 0},
        {"colour output 32", PS30, 8, 32, 0, 0, 0, 0},
        {"miscellaneous input 27", PS30, 17, 27, 0, 0, 0, 0},
        {"internal output 16", VS30, 20, 16, 0, 0, 0, 0},
        {"internal input 23", PS30, 21, 23, 0, 0, 0, 0},
        {"texture input 35", PS30, 39, 35, 0, 0, 0, 0},
        {"texture input 0xFFFFFFFE does not wrap to slot 0", PS30, 39, 0xFFFFFFFE, 0, 0, 0, 0},
        {"vs 1.1 oT 0xFFFFFFFB does not wrap to slot 0", VS11, 6, 0xFFFFFFFB, 0, 0, 0, 0},
        {"internal output 0xFFFFFFF0 does not wrap to slot 0", VS30, 20, 0xFFFFFFF0, 0, 0, 0, 0},
        {"D3D10 output 32", PS40, 41, 32, 0, 0, 0, 0},
        {"constant buffer 20", PS40, 43, 0, 20, 0, 0, 0},
        {"constant-buffer element 4096", PS40, 43, 4096, 0, 0, 0, 0},
        {"patch constant 37", DS50, 74, 37, 0, 0, 0, 0},
    };
    for (const MappingCase& c : cases) {
        shader(c.version);
        // The copy is taken after the version switch, which itself changes the record, so a
        // difference can only come from the mapping.
        const auto before = std::make_unique<SCM_SHADER_INFO_EXC>(*info());
        // Marking is on and the instruction spans four channels, so a mark written before the
        // range check would show up in the comparison.
        const Mapped m = map(c.type, c.index, c.channel, c.first, vector(4));
        EXPECT_EQ(m.mapped, 0) << c.what;
        EXPECT_EQ(m.kind, 0xAAAAu) << c.what;
        EXPECT_EQ(m.regNo, 0xBBBBu) << c.what;
        EXPECT_EQ(std::memcmp(before.get(), info(), sizeof *info()), 0) << c.what << ": the record changed";
    }
}

TEST_F(RegisterMappingTest, InputsAreMarkedChannelByChannel) {
    // Declared inputs only, from the mapped channel over the channels of the instruction.
    declareInput(1, 0x3);
    // The instruction covers four channels but only x and y are declared, so the other two must
    // stay unmarked.
    EXPECT_EQ(map(1, 1, 0, 0, vector(4)).mapped, 1);
    EXPECT_EQ(usedMask(info()->inputMap, 1), 0x3u);
    EXPECT_EQ(input(1, 0).laneFlags, SCM_IO_DECLARED | SCM_IO_USED | SCM_IO_MAPPED);
    EXPECT_EQ(info()->inputMap.highestSlot, 1u);

    // A pixel input's declaration said how it is interpolated: the mark, which doubles as
    // the perspective bit, is not added (a constant attribute would be divided by w).
    shader(PS40);
    declareInput(3, 0x1);
    map(1, 3, 0, 0, vector(1));
    EXPECT_EQ(input(3, 0).laneFlags, SCM_IO_DECLARED | SCM_IO_USED);
    shader(VS30);

    // Without the mark flag the mapping only answers.
    declareInput(4, 0xF);
    EXPECT_EQ(map(1, 4, 0, 0, vector(4), 0).regNo, 4u);
    EXPECT_EQ(usedMask(info()->inputMap, 4), 0u);

    // Vertex shaders before 2.0 declare nothing; a vector from z reaches z and w only.
    shader(VS11);
    // Four channels from z would run past w; the marks stop at the end of the slot, which leaves
    // bits 2 and 3, or 0xC.
    map(1, 2, 2, 0, vector(4));
    EXPECT_EQ(usedMask(info()->inputMap, 2), 0xCu);

    // Pixel shaders up to 2.x read their colour inputs whole.
    shader(PS14);
    // One channel is asked for without an instruction, yet all four are marked and given the
    // colour usage with the register number as its index.
    map(1, 1, 0);
    EXPECT_EQ(usedMask(info()->inputMap, 1), 0xFu);
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(input(1, c).usage, SCM_USAGE_COLOR);
        EXPECT_EQ(input(1, c).usageIndex, 1u);
    }
}

TEST_F(RegisterMappingTest, InputsRecordedAsVertexOrInstanceIdAreSystemValues) {
    // The second value is the input slot: 2 for the vertex id and 3 for the instance id, the same
    // indices that are mapped below.
    info()->inputMap.usageRecords[SCM_USAGE_VERTEX_ID] = {1, 2, 0, 0};
    info()->inputMap.usageRecords[SCM_USAGE_INSTANCE_ID] = {1, 3, 0, 0};
    declareInput(2, 0xF);
    const Mapped vertexId = map(1, 2, 0, 0, vector(1));
    EXPECT_EQ(vertexId.kind, SCM_KIND_SYSTEM_VALUE);
    EXPECT_EQ(vertexId.regNo, SCM_SV_VERTEX_ID);
    // Slot 2 was declared, but as its value now comes from a system value the input itself must
    // not count as used.
    EXPECT_EQ(usedMask(info()->inputMap, 2), 0u);
    EXPECT_EQ(map(1, 3, 0).regNo, SCM_SV_INSTANCE_ID);
    EXPECT_EQ(map(1, 1, 0).kind, SCM_KIND_IO_SLOT);
}

TEST_F(RegisterMappingTest, TextureCoordinateInputsRecordTheirFirstSlot) {
    shader(PS20);
    declareInput(5, 0xF);
    declareInput(6, 0xF);
    input(6, 1).laneFlags |= SCM_IO_CENTROID;
    MIR_INST_EXC* pMir = vector(2);
    // Texture coordinate 3 lies two slots up, at 5. Two channels from y mark y and z, which is
    // 0x6, and the instruction remembers the slot and channel it started from.
    EXPECT_EQ(map(3, 3, 1, 0, pMir).regNo, 5u);
    EXPECT_EQ(usedMask(info()->inputMap, 5), 0x6u);
    EXPECT_EQ(input(5, 1).usage, SCM_USAGE_TEXCOORD);
    EXPECT_EQ(input(5, 1).usageIndex, 3u);
    EXPECT_EQ(pMir->outSlot, 5u);
    EXPECT_EQ(pMir->outChannel, 1u);

    // The first slot stays; type 39 is the same mapping without the centroid mark.
    shader(PS30);
    declareInput(6, 0xF);
    input(6, 1).laneFlags |= SCM_IO_CENTROID;
    // The same instruction is passed again on purpose: coordinate 4 maps to slot 6, while the
    // instruction keeps slot 5 from the first mapping.
    EXPECT_EQ(map(39, 4, 1, 0, pMir).regNo, 6u);
    EXPECT_EQ(pMir->outSlot, 5u);
    EXPECT_EQ(input(6, 1).laneFlags & SCM_IO_CENTROID, 0u);
    EXPECT_EQ(input(6, 1).usage, SCM_USAGE_TEXCOORD);
}

TEST_F(RegisterMappingTest, VertexShaderOutputsTakeTheirUsages) {
    shader(VS11);
    struct Case {
        uint32_t type, index, slot, usage, usageIndex;
    };
    // Type 4 uses its index as the slot, type 6 adds 5, and type 5 has its own placement, with
    // colour 1 at slot 4 and colour 3 at slot 14. Index 3 of type 4 gets a slot but no usage.
    const Case cases[] = {
        {4, 0, 0, SCM_USAGE_POSITION, 0}, {4, 1, 1, SCM_USAGE_FOG, 0},    {4, 2, 2, SCM_USAGE_POINT_SIZE, 0},
        {4, 15, 15, SCM_USAGE_OUTPUT_33, 0}, {4, 3, 3, SCM_USAGE_NONE, 0}, {5, 1, 4, SCM_USAGE_COLOR, 1},
        {5, 3, 14, SCM_USAGE_COLOR, 3},   {6, 2, 7, SCM_USAGE_TEXCOORD, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map(c.type, c.index, 0).mapped, 1);
        EXPECT_EQ(usedMask(info()->outputMap, c.slot), 0x1u) << c.type << " " << c.index;
        EXPECT_EQ(output(c.slot, 0).usage, c.usage) << c.type << " " << c.index;
        EXPECT_EQ(output(c.slot, 0).usageIndex, c.usageIndex) << c.type << " " << c.index;
    }
    EXPECT_EQ(info()->outputMap.highestSlot, 15u);

    // The texture-coordinate table gathers the channels written.
    map(6, 2, 2, 0, vector(2));
    EXPECT_EQ(info()->texCoordOutputs[2].present, 1);
    EXPECT_EQ(info()->texCoordOutputs[2].slot, 7);
    EXPECT_EQ(info()->texCoordOutputs[2].channelMask, 0xD);
    EXPECT_EQ(info()->texCoordOutputs[2].channelCount, 4);

    // From 3.0 on the output register keeps the usage it was declared with.
    shader(VS30);
    output(0, 0).laneFlags = SCM_IO_DECLARED;
    output(0, 0).usage = SCM_USAGE_POSITION;
    // Empties the table so that an entry at index 0 could only come from the mapping that follows.
    std::memset(info()->texCoordOutputs, 0, sizeof info()->texCoordOutputs);
    map(6, 0, 0);
    EXPECT_EQ(usedMask(info()->outputMap, 0), 0x1u);
    EXPECT_EQ(output(0, 0).usage, SCM_USAGE_POSITION);
    EXPECT_EQ(info()->texCoordOutputs[0].present, 0);
}

TEST_F(RegisterMappingTest, PixelShaderOutputsSetTheRecordFlags) {
    shader(PS30);
    map(8, 2, 0);
    EXPECT_EQ(info()->colorOutputMask, 1u << 2);
    EXPECT_EQ(output(2, 0).usage, SCM_USAGE_COLOR);
    EXPECT_EQ(output(2, 0).usageIndex, 2u);

    struct Case {
        uint32_t type, headerFlags, slot, usage;
    };
    // Both depth variants share slot 8 with plain depth and differ in their flags alone:
    // greater-equal adds its own bit, less-equal has just the conservative one.
    const Case cases[] = {
        {9, SCM_HDR_DEPTH_WRITTEN, 8, SCM_USAGE_DEPTH},
        {85, SCM_HDR_DEPTH_WRITTEN | SCM_HDR_CONSERVATIVE_DEPTH | SCM_HDR_DEPTH_GREATER_EQUAL, 8, SCM_USAGE_DEPTH},
        {86, SCM_HDR_DEPTH_WRITTEN | SCM_HDR_CONSERVATIVE_DEPTH, 8, SCM_USAGE_DEPTH},
        {47, SCM_HDR_COVERAGE_WRITTEN, 9, SCM_USAGE_COVERAGE},
    };
    for (const Case& c : cases) {
        shader(PS40);
        // The check compares the whole flag word, so bits from the previous row must be gone.
        info()->headerFlags = 0;
        map(c.type, 0, 0);
        EXPECT_EQ(info()->headerFlags, c.headerFlags) << c.type;
        EXPECT_EQ(usedMask(info()->outputMap, c.slot), 0x1u) << c.type;
        EXPECT_EQ(output(c.slot, 0).usage, c.usage) << c.type;
    }

    // D3D10 outputs: the colour is the declared usage index; depth and coverage slots are none.
    shader(PS40);
    info()->colorOutputMask = 0;
    // Slot and usage index differ on purpose: the mask has to get bit 3, not bit 1. Slot 8 has
    // usage index 0, so wrongly treating it as a colour would show as bit 0.
    output(1, 0).usageIndex = 3;
    output(8, 0).usageIndex = 0;
    map(41, 1, 0);
    map(41, 8, 0);
    EXPECT_EQ(info()->colorOutputMask, 1u << 3);
    EXPECT_EQ(usedMask(info()->outputMap, 1), 0x1u);
}

TEST_F(RegisterMappingTest, ConstantsMarkTheirGroupOnce) {
    map(2, 35, 2);
    // A reference into the record, so the checks further down see what later mappings add.
    const SCM_CONST_GROUP_EXC& group = info()->constGroups[2];
    EXPECT_EQ(group.flags & 1, 1);
    // Register 3 of the group owns the four bits from 4 * 3 = 12 up, and all four are set although
    // only z was mapped.
    EXPECT_EQ(group.masks[0], 0xFu << 12);
    EXPECT_EQ(info()->constUsedCount, 1u);
    EXPECT_EQ(info()->constReferenced, 1u);
    map(2, 35, 3);
    EXPECT_EQ(info()->constUsedCount, 1u) << "a register counts once";
    // c40 is register 8 of group 2. A mask word holds eight registers, so its bits open the second
    // word.
    map(2, 40, 0);
    EXPECT_EQ(group.masks[1], 0xFu);
    EXPECT_EQ(info()->constUsedCount, 2u);

    shader(PS40);
    map(43, 0, 0, 7);
    EXPECT_EQ(info()->resourceDecls[7].used, 1u);
}

TEST_F(RegisterMappingTest, SystemValuesAreRecorded) {
    const uint32_t cases[][3] = {{GS40, 45, SCM_SV_PRIMITIVE_ID}, {DS50, 75, SCM_SV_DOMAIN_POINT},
                                 {CS50, 80, SCM_SV_THREAD_ID},     {GS40, 84, SCM_SV_GS_INSTANCE_ID}};
    for (const auto& c : cases) {
        shader(c[0]);
        // The mask is compared as a whole, so the bit of the previous row is removed first.
        info()->systemValueMask = 0;
        map(c[1], 0, 0);
        EXPECT_EQ(info()->systemValueMask, 1u << c[2]) << c[1];
    }
}

TEST_F(RegisterMappingTest, LoopCountersBelongToTheRoutinesGroup) {
    kqgtest::IrProgram program_(info(), 2);
    // SCM_NONE marks a routine that has no register group yet; its first loop counter takes the
    // next one from regBlockCounter.
    program_.routine(0).loopRegGroup = SCM_NONE;
    program_.routine(1).loopRegGroup = SCM_NONE;
    program()->regBlockCounter = 0;

    // At depth 0 the requested channel makes no difference: channel 3 here and channel 0 below
    // both give 4 * 5152 + 3 = 20611.
    EXPECT_EQ(map(15, 0, 3).regNo, 20611u) << "depth 0: channel w of register 5152";
    EXPECT_EQ(program_.routine(0).loopRegGroup, 0u);
    program()->loopDepth = 2;
    // Inside loops the channel counts again: depth 2 and channel 1 give 20613, which is 4 * 5153 +
    // 1.
    EXPECT_EQ(map(15, 0, 1).regNo, 20604u + 8 + 1);

    program()->currentRoutine = 1;
    program()->loopDepth = 0;
    EXPECT_EQ(map(15, 0, 0).regNo, 20611u + 256) << "the next routine gets the next group";
    program()->currentRoutine = 0;
    // Going back to routine 0 finds the group it already owns, so the block counter stays at 2 for
    // the two routines.
    EXPECT_EQ(map(15, 0, 0).regNo, 20611u);
    EXPECT_EQ(program()->regBlockCounter, 2u);
}

TEST_F(RegisterMappingTest, RelativeInputsMarkTheDeclaredRange) {
    kqgtest::IrProgram program_(info(), 1);
    program_.routine(0).loopRegGroup = SCM_NONE;
    for (uint32_t slot = 2; slot <= 4; ++slot) {
        declareInput(slot, 0xF);
    }
    // A relative index can land on any slot of this range, so all of them have to be marked, not a
    // single one.
    info()->inputMap.rangeLow = 2;
    info()->inputMap.rangeHigh = 4;
    hir_.src[1].srcValue[0] = 7;

    // Index 5 names the temporary that holds the address, hence the result 4 * 5 = 20 instead of
    // an input slot. The constant offset 7 travels separately as an immediate in the second MIR
    // source.
    const Mapped m = map(61, 5, 0, 0, vector(2));
    EXPECT_EQ(m.kind, SCM_KIND_GENERAL);
    EXPECT_EQ(m.regNo, 20u);
    EXPECT_TRUE(scmMirFlag(mir_.get(), SCM_MIRF_INDEXED_INPUT));
    EXPECT_EQ(mir_->src[1].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(mir_->src[1].regNo, 7u);
    for (uint32_t slot = 0; slot < 6; ++slot) {
        EXPECT_EQ(usedMask(info()->inputMap, slot), slot >= 2 && slot <= 4 ? 0x3u : 0u) << slot;
    }
    EXPECT_EQ(map(61, 0, 3, 0, mir_.get(), 1, SCM_HIR_LOOP_COUNTER).regNo, 20611u) << "indexed by the loop counter";
}

TEST_F(RegisterMappingTest, HullShaderPhaseOutputsGoToThePatchConstants) {
    shader(HS50);
    kqgtest::IrProgram program_(info(), 2);
    // Only routine 1 carries the fork flag, which alone sends its outputs to the patch constants.
    // Routine 0 has no flag and is steered by hsPhase below.
    program_.routine(1).flags2 = SCM_ROUTINE2_FORK_PHASE;

    program()->currentRoutine = 1;
    // Patch constants are numbered from 0xC8000 instead of 0xC7000: slot 3, channel z adds 4 * 3 +
    // 2 = 14.
    EXPECT_EQ(map(41, 3, 2).regNo, 0xC800Eu);
    EXPECT_EQ(usedMask(info()->patchConstMap, 3), 0x4u);

    program()->currentRoutine = 0;
    program()->hsPhase = 2;
    EXPECT_EQ(map(41, 3, 2).regNo, 0xC700Eu) << "control-point phase";
    EXPECT_EQ(usedMask(info()->outputMap, 3), 0x4u);
    program()->hsPhase = SCM_HS_PHASE_JOIN;
    // 36 is the last patch-constant slot, at 0xC8000 + 4 * 36 = 0xC8090; 37 is refused.
    EXPECT_EQ(map(41, 36, 0).regNo, 0xC8090u) << "routine 0 follows the phase being lowered";
    EXPECT_EQ(map(41, 37, 0).mapped, 0);

    shader(DS50);
    map(74, 5, 1, 0, vector(3));
    EXPECT_EQ(usedMask(info()->patchConstMap, 5), 0xEu);
}

TEST_F(RegisterMappingTest, XSharpElementsNeedTheirRecord) {
    // An assertion rather than an expectation, because the next line writes to the record this
    // call adds.
    ASSERT_EQ(scmAddXSharpInfo_exc(info()), SCM_STATUS_SUCCESS);
    program()->xSharp[0].key = 3;
    // The third index argument, 3, is matched against the key. The number is made of 256 * 3 for
    // the array plus 4 * 5 + 2 = 22 for element 5, channel z.
    const Mapped m = map(50, 5, 2, 3);
    EXPECT_EQ(m.mapped, 1);
    EXPECT_EQ(m.regNo, 0xC9000u + 256 * 3 + 22);
    EXPECT_EQ(map(50, 5, 2, 4).mapped, 0);
}

// Bit s of the use mask says that source s is read and belongs to the active register class. Both
// conditions matter: FADD reads two sources, so a third one of the right class is left out.
TEST_F(RegisterMappingTest, SingleInstructionRegistersOfTheActiveClass) {
    struct Case {
        const char* what;
        uint32_t activeClass, opcodeWord, dstKind, srcKinds[3];
        uint32_t useMask, hasDef;
    };
    const Case cases[] = {
        {"FADD of general registers", SCM_CLASS_GENERAL, EU_FADD, 0, {0, 0, 0}, 0x3, 1},
        {"FMAD reads source 2", SCM_CLASS_GENERAL, EU_FMAD, 0, {0, 20, 1}, 0x7, 1},
        {"constants and immediates are no registers", SCM_CLASS_GENERAL, EU_FADD, 0, {14, 3, 0}, 0x0, 1},
        {"ITMS defines without the destination bit", SCM_CLASS_GENERAL, EU_ITMS, 0, {0, 0, 0}, 0x1, 1},
        {"EMIT_IO reads its index in source 2", SCM_CLASS_GENERAL, EU_EMIT_IO, 0, {0, 3, 0}, 0x5, 0},
        {"predicate class", SCM_CLASS_PREDICATE, EU_FADD, 2, {2, 0, 2}, 0x1, 1},
        {"a general destination is no predicate", SCM_CLASS_PREDICATE, EU_FADD, 0, {0, 0, 0}, 0x0, 0},
    };
    for (const Case& c : cases) {
        program()->activeClass = c.activeClass;
        MIR_INST_EXC& inst = *mir_;
        inst.opcodeWord = c.opcodeWord;
        inst.dst.regKind = c.dstKind;
        inst.dst.regNo = 40;
        inst.repeatNo = 2;
        for (uint32_t s = 0; s < 3; ++s) {
            inst.src[s].regKind = c.srcKinds[s];
            inst.src[s].regNo = 100 + s;
        }
        // The outputs start with values no row expects in those places, so a field the call
        // forgets to write fails the check.
        uint32_t mask = 0xFF;
        uint32_t regs[3] = {9, 9, 9};
        uint32_t hasDef = 9;
        uint32_t defReg = 0;
        uint32_t repeat = 0;
        scmGetSingleInstRegs_exc(info(), &inst, &mask, regs, &hasDef, &defReg, &repeat);
        EXPECT_EQ(mask, c.useMask) << c.what;
        EXPECT_EQ(hasDef, c.hasDef) << c.what;
        for (uint32_t s = 0; s < 3; ++s) {
            // Sources outside the mask must come back as 0, not as their register number.
            EXPECT_EQ(regs[s], ((c.useMask >> s) & 1) ? 100 + s : 0) << c.what << " source " << s;
        }
        // The destination number and the raw repeatNo are reported in every row, even where hasDef
        // is 0, so a caller has to look at hasDef first.
        EXPECT_EQ(defReg, 40u) << c.what;
        EXPECT_EQ(repeat, 2u) << c.what;
        // The last two outputs are optional; this call has to accept null for them.
        scmGetSingleInstRegs_exc(info(), &inst, &mask, regs, &hasDef, nullptr, nullptr);
    }
}

}  // namespace

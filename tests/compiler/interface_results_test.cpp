/*
 * Checks what the compiler hands over once a shader's interface is known: constant alpha, the
 * shader signature, usage records, the patch choice of a recompile and the instance record with
 * its code. The tests fill the I/O maps or definitions by hand, call the compiler function and
 * compare the fields it wrote. The instance tests depend on an order: the instance and a finished
 * IR program first, then LIR generation, then scmSetInstanceCode_exc, and the release of the code
 * last. Loops restart the program so that a case does not inherit the maps of the one before.
 */
#include "compiler/driver/interface_results.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/lir_encoding.h"
#include "compiler/driver/recompile_patches.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/token_builder.h"

namespace {

using kqgtest::IrProgram;

using kqgtest::kPs30;
using kqgtest::kVs30;
using kqgtest::kHs50;
constexpr uint32_t kGeometryShader = 0xFFFD0400;

// Bit c of channels selects lane c, so 3 marks lanes 0 and 1, and 4 marks lane 2 alone. The used
// flag is added to the lane's flags, while usage and index are overwritten; unselected lanes stay
// as they were.
void useSlot(INPUT_MAPPING_EXC& map, uint32_t slot, uint32_t usage, uint32_t index, uint32_t channels = 0xF) {
    for (uint32_t c = 0; c < 4; ++c) {
        if (channels & (1u << c)) {
            map.entries[slot][c].laneFlags |= SCM_IO_USED;
            map.entries[slot][c].usage = usage;
            map.entries[slot][c].usageIndex = index;
        }
    }
}

class ConstantAlphaTest : public kqgtest::DataflowTablesTest {};

TEST_F(ConstantAlphaTest, OneImmediateMoveMakesAConstantAlphaAndASecondWriteUndoesIt) {
    info()->shaderVersion = kPs30;
    useSlot(info()->outputMap, 1, SCM_USAGE_COLOR, 0);
    selectClass(SCM_CLASS_GENERAL);
    const uint32_t alpha = scmOutputSlotReg(1, 3);
    MIR_INST_EXC* pMove = looseInst(EU_MOVIMM);
    // The immediate sits in the source's regNo as raw bits, here 0.5 as a 32-bit float, and
    // constantAlphaValue must give back the same bits.
    pMove->src[0].regNo = 0x3F000000;
    addDefinition(alpha, pMove);
    addDefinition(scmOutputSlotReg(1, 2), looseInst(EU_FMOV));
    scmCheckForAlpha_exc(info());
    EXPECT_EQ(info()->constantAlpha, 1u);
    EXPECT_EQ(info()->constantAlphaValue, 0x3F000000u);

    // Alpha now has two definitions, so it no longer counts as constant although both are
    // immediate moves. The second check must reset constantAlpha to 0, not leave the 1 of the
    // first run.
    addDefinition(alpha, looseInst(EU_MOVIMM));
    scmCheckForAlpha_exc(info());
    EXPECT_EQ(info()->constantAlpha, 0u);
}

class InterfaceResultsTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override { makeProgram(8, 32); }
};

TEST_F(InterfaceResultsTest, SignatureTakesColoursAndTextureCoordinatesOnly) {
    DUZ2_SHADER_SIGNATURE signature = {0x00, 0x5A, 0x0100};
    useSlot(info()->outputMap, 0, SCM_USAGE_POSITION, 0);
    useSlot(info()->outputMap, 1, SCM_USAGE_FOG, 0, 1);
    EXPECT_EQ(scmGenerateShaderSignature(&signature, &info()->outputMap), SCM_STATUS_SUCCESS);
    EXPECT_EQ(signature.colorFlags, 0x00u);
    EXPECT_EQ(signature.unused, 0x5Au);
    EXPECT_EQ(signature.texCoordMask, 0x0100u) << "untouched without colours and coordinates";

    useSlot(info()->outputMap, 2, SCM_USAGE_COLOR, 1);
    useSlot(info()->outputMap, 3, SCM_USAGE_TEXCOORD, 3, 3);
    useSlot(info()->outputMap, 4, SCM_USAGE_TEXCOORD, 15, 1);
    scmGenerateShaderSignature(&signature, &info()->outputMap);
    EXPECT_EQ(signature.colorFlags, 0x02u);
    // Usage indices are bit numbers: coordinates 3 and 15 give 0x0008 and 0x8000, which are ORed
    // into the 0x0100 the signature started with. A caller that wants this shader's coordinates
    // alone must clear the mask first.
    EXPECT_EQ(signature.texCoordMask, 0x8108u);
}

TEST_F(InterfaceResultsTest, NewerGeometryShaderInputsFormOneRunOfSlots) {
    for (const uint32_t level : {11u, 12u}) {
        SCOPED_TRACE(level);
        restartProgram(8, 32);
        info()->shaderVersion = kGeometryShader;
        context_.interfaceLevel = level;
        useSlot(info()->inputMap, 0, SCM_USAGE_POSITION, 0);
        useSlot(info()->inputMap, 2, SCM_USAGE_PRIMITIVE_ID, 0, 4);
        EXPECT_EQ(scmSetUsageIOs_exc(info()), SCM_STATUS_SUCCESS);
        const INPUT_MAPPING_EXC& map = info()->inputMap;
        // Slots 0 and 2 give 1 | 4 = 0x5. At level 12 the gap at slot 1 is marked used as well,
        // which gives 0x7; level 11 leaves the gap.
        EXPECT_EQ(map.usedSlotMask, level > 11 ? 0x7u : 0x5u);
        EXPECT_EQ(map.entries[1][0].laneFlags & SCM_IO_USED, level > 11 ? SCM_IO_USED : 0u);
        EXPECT_EQ(map.usageRecords[SCM_USAGE_PRIMITIVE_ID].present, 1u);
        EXPECT_EQ(map.usageRecords[SCM_USAGE_PRIMITIVE_ID].slot, 2u);
        EXPECT_EQ(map.usageRecords[SCM_USAGE_PRIMITIVE_ID].channel, 2u);
        EXPECT_EQ(map.usageRecords[SCM_USAGE_POSITION].present, 1u);
    }
}

// Writing the point size or output usage 33 is what lets the GL clip-plane patch be
// chosen: the interface results leave it in the patch state that the recompile reads.
TEST_F(InterfaceResultsTest, PointSizeOrUsage33LetsTheGlClipPlanesBeChosen) {
    struct Case {
        const char* name;
        uint32_t usage;
        uint32_t expectedMask;
    };
    constexpr uint32_t kGlDeviceKind = 0x40000, kUserClip = 0x80;
    // Fog is the control case: device kind and clip state are the same for all three, so the
    // differing patch mask can only come from the usage of output slot 1.
    for (const Case& c : {Case{"fog only", SCM_USAGE_FOG, 0}, Case{"point size", SCM_USAGE_POINT_SIZE, kUserClip},
                          Case{"output usage 33", SCM_USAGE_OUTPUT_33, kUserClip}}) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 32);
        info()->shaderVersion = kVs30;
        context_.contextKind = kGlDeviceKind;
        useSlot(info()->outputMap, 0, SCM_USAGE_POSITION, 0);
        useSlot(info()->outputMap, 1, c.usage, 0, 1);
        ASSERT_EQ(scmSetUsageIOs_exc(info()), SCM_STATUS_SUCCESS);
        SCM_VS_STATE_EXC state{};
        SCM_VS_STATE_EXC key{};
        state.clipFlags = 0x40 | 0x1;  // clipping on, plane 0
        SCMARG_RECOMPILESHADER_EXC argument{};
        argument.compilerInfo = &context_;
        argument.stages[SCM_RECOMPILE_VS] = {info(), &state, &key};
        EXPECT_EQ(scmNeedRecompile_exc(&argument, info()).patchMask, c.expectedMask);
    }
}

TEST_F(InterfaceResultsTest, VertexShaderInputLoadsStayOutOfTheCodeOffTarget17) {
    for (const uint32_t target : {0u, 17u}) {
        SCOPED_TRACE(target);
        restartProgram(8, 32);
        info()->shaderVersion = kVs30;
        context_.targetId = target;
        STM_SHADER_INSTANCE_EXC instance{};
        info()->instance = &instance;
        useSlot(info()->outputMap, 0, SCM_USAGE_POSITION, 0);
        IrProgram ir(info(), 1);
        std::vector<MIR_INST_EXC*> insts;
        for (uint32_t op : {EU_ILD, EU_ILD, EU_FMOV, EU_JUMP}) {
            insts.push_back(ir.mir(op));
        }
        ir.finish();
        ASSERT_EQ(scmCodeGenLirFromMir_exc(&context_, info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmSetInstanceCode_exc(&context_, info()), SCM_STATUS_SUCCESS);
        const auto* pCode = static_cast<const uint64_t*>(instance.code);
        std::vector<uint64_t> code(pCode, pCode + instance.codeLength / 8);
        std::vector<uint64_t> expected;
        for (const MIR_INST_EXC* p : insts) {
            if (target == 17 || p->opcodeWord != EU_ILD) {
                // Off target 17 the two loads drop out and 2 of the 4 words remain; on target 17
                // all 4 do. The words come from the instructions after code generation, so the
                // test pins which are kept and their order, not their encoding.
                expected.push_back(p->euWord);
            }
        }
        EXPECT_EQ(code, expected);
        EXPECT_EQ(instance.pShaderInfo, info());
        EXPECT_EQ(instance.vsOutputMap.entries[0][0].usage, SCM_USAGE_POSITION);
        // The array was allocated by scmSetInstanceCode_exc and the instance is a local of this
        // pass, so this is the last chance to release it.
        scmFreeCompilerMemory_exc(&context_, const_cast<void*>(instance.code));
    }
}

// The instance record of a one-word program of the version, handed over.
struct HandOver {
    uint32_t version;
    uint32_t hsWord;
    uint32_t expectedHsWord;
    uint32_t expectedFlagWord;
    uint32_t expectedVsFlagWord;
    uint32_t expectedColourMask;
};

TEST_F(InterfaceResultsTest, TheInstanceTakesItsStagesFlagWordAndAHullShadersTessellationInTheHardwaresEncoding) {
    // Control-point counts (bits 0-11) and the folding mode (bits 21-22) stay as they are.
    constexpr uint32_t kKept = 3u | 4u << 6 | 1u << 21;
    // The fields start at bits 12, 14 and 17. For the first hull case this gives 0x292103 going in
    // and 0x26C103 expected, with kKept's 0x200103 present in both.
    auto tess = [](uint32_t domain, uint32_t partitioning, uint32_t topology) {
        return kKept | domain << 12 | partitioning << 14 | topology << 17;
    };
    constexpr uint32_t kFlags = 0x6u | 1u << 16 | 1u << 24;
    // In the hull cases partitioning and topology drop by one, while domains 1, 2 and 3 become 2,
    // 0 and 1. The header flags go to flagWord for the pixel shader and to vsFlagWord for the
    // vertex shader; the other stages leave both 0, and only the pixel shader passes on its colour
    // mask.
    const HandOver cases[] = {
        {kPs30, 0, 0, kFlags, 0, 0x5},
        {kVs30, 0, 0, 0, kFlags, 0},
        // triangle, fractional even, triangle counter-clockwise
        {kHs50, tess(2, 4, 4), tess(0, 3, 3), 0, 0, 0},
        // quad, integer, triangle clockwise
        {kHs50, tess(3, 1, 3), tess(1, 0, 2), 0, 0, 0},
        // isoline, power of two, line
        {kHs50, tess(1, 2, 2), tess(2, 1, 1), 0, 0, 0},
        // isoline, fractional odd, point
        {kHs50, tess(1, 3, 1), tess(2, 2, 0), 0, 0, 0},
        // a domain shader's word is its declarations' own
        {kqgtest::kDs50, tess(2, 4, 4), tess(2, 4, 4), 0, 0, 0},
    };
    for (const HandOver& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version << " " << c.hsWord);
        restartProgram(8, 32);
        info()->shaderVersion = c.version;
        // The converted word is written back into this same field, so each case must start by
        // setting the declarations' word again.
        info()->hsWord = c.hsWord;
        info()->headerFlags = kFlags;
        info()->colorOutputMask = 0x5;
        STM_SHADER_INSTANCE_EXC instance{};
        info()->instance = &instance;
        IrProgram ir(info(), 1);
        ir.mir(EU_FMOV);
        ir.finish();
        ASSERT_EQ(scmCodeGenLirFromMir_exc(&context_, info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmSetInstanceCode_exc(&context_, info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(info()->hsWord, c.expectedHsWord);
        EXPECT_EQ(instance.flagWord, c.expectedFlagWord);
        EXPECT_EQ(instance.vsFlagWord, c.expectedVsFlagWord);
        EXPECT_EQ(instance.colorOutputMask, c.expectedColourMask);
        scmFreeCompilerMemory_exc(&context_, const_cast<void*>(instance.code));
    }
}

TEST_F(InterfaceResultsTest, CodeArrayFailureIsReported) {
    STM_SHADER_INSTANCE_EXC instance{};
    info()->instance = &instance;
    info()->shaderVersion = kPs30;
    IrProgram ir(info(), 1);
    ir.mir(EU_FMOV);
    ir.finish();
    ASSERT_EQ(scmCodeGenLirFromMir_exc(&context_, info()), SCM_STATUS_SUCCESS);
    // Armed after LIR generation, so that the failure falls on the allocation made by
    // scmSetInstanceCode_exc. The code pointer must stay null, which leaves nothing to release.
    allocator_.failAt(1);
    EXPECT_EQ(scmSetInstanceCode_exc(&context_, info()), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(instance.code, nullptr);
}

}  // namespace

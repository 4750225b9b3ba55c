// The programmable stages' register words: what a state's stage area holds after its
// initialisation, the register blocks of bound shaders and the words of their instances.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/Server_exc.h"
#include "core/stm_shader_exc.h"
#include "platform/InstanceCache.h"
#include "server_fixture.h"

namespace {

// Copies the words into a vector so that a whole block is compared, and printed on failure, at
// once.
std::vector<uint32_t> words(const uint32_t *p, size_t n)
{
    return std::vector<uint32_t>(p, p + n);
}

// A server record with the stage table, the command templates, the chip's capabilities
// and the options the stages read.
class StageTest : public ::testing::Test {
protected:
    // Links the records both ways: the shader leads to its info, the info to the instance and the
    // instance back to the info. The register generators are handed only one of them and reach the
    // others through these pointers.
    void SetUp() override
    {
        InitShaderStageValueAndFuncTable_exc(server_.get());
        InitHardwareCommands_exc(server_.get());
        hwmInitHWCaps_exc(server_.get(), &caps_);
        server_->pHWCaps = &caps_;
        server_->deviceKind = DUZ2_DEVICE_KIND_VIDEO;
        server_->options.KQGDW_MaxTSFactor = 64;
        info_->instance = instance_.get();
        instance_->pShaderInfo = info_.get();
        shader_.pInfo = info_.get();
    }

    // Each call replaces state_, so a pointer or an area reference from an earlier call dangles
    // afterwards. arg_ is shared by all states and is not reset; a later state of another stage
    // fills its own entry beside the earlier ones.
    STM_SHADER_STATE_EXC *initState(uint32_t type)
    {
        state_ = std::make_unique<STM_SHADER_STATE_EXC>();
        state_->type = type;
        state_->pCompilerArg = &arg_;
        // The init is picked from the server's stage table by type, so the table has to be filled
        // first, as SetUp does.
        DUZ2StageEntry(server_.get(), type)->pfnInitState(server_.get(), state_.get());
        return state_.get();
    }

    // Replaces the component's flags and usage but leaves its location alone. Declaring the same
    // component again therefore drops the flags it had, which later tests use to change a mapping
    // between two calls.
    void declare(INPUT_MAPPING_EXC &map, uint32_t slot, uint32_t component, uint32_t usage,
                 uint32_t flags = 0)
    {
        IO_MAP_ENTRY_EXC &e = map.entries[slot][component];
        e.laneFlags = SCM_IO_USED | flags;
        e.usage = usage;
    }

    coretest::ServerMemory server_;
    DUZ2_HWCAPS_EXC caps_{};
    SCMARG_RECOMPILESHADER_EXC arg_{};
    std::unique_ptr<STM_SHADER_STATE_EXC> state_;
    std::unique_ptr<STM_SHADER_INFO_EXC> info_ = std::make_unique<STM_SHADER_INFO_EXC>();
    std::unique_ptr<STM_SHADER_INSTANCE_EXC> instance_ = std::make_unique<STM_SHADER_INSTANCE_EXC>();
    STM_SHADER_EXC shader_{};
};

// ---------------------------------------------------------------------------------------
// State initialisation

TEST_F(StageTest, VertexStateKeyAndGroups)
{
    STM_SHADER_STATE_EXC *state = initState(STM_SHADER_TYPE_VS);
    const STM_STAGE_REGISTER_AREA_EXC &area = state->stage;
    // Of the 44 key bytes only the first is set. The state key and the compiler key start as exact
    // copies of the current key.
    std::vector<uint8_t> key(44, 0);
    key[0] = 0x40;
    EXPECT_EQ(std::vector<uint8_t>(area.key, area.key + 44), key);
    EXPECT_EQ(std::memcmp(area.stateKey, area.key, 44), 0);
    EXPECT_EQ(std::memcmp(area.compilerKey, area.key, 44), 0);
    EXPECT_EQ(state->pStateKey, area.stateKey);
    EXPECT_EQ(state->keyLength, 44u);
    EXPECT_EQ(state->stageFlag, 1u);
    // Register words starting 0x3100 are followed by a value and a mask of the bits to change.
    // Both groups touch the same bit, which group 1 clears and group 2 sets.
    EXPECT_EQ(words(area.pGroup1, area.group1Dwords),
              (std::vector<uint32_t>{0x31003400, 0, 0x80000000}));
    EXPECT_EQ(words(area.pGroup2, area.group2Dwords),
              (std::vector<uint32_t>{0x31003400, 0x80000000, 0x80000000}));
    // The recompile argument holds pointers into the state's own area, not copies, so it is valid
    // only as long as the state lives.
    EXPECT_EQ(arg_.stages[SCM_RECOMPILE_VS].state, area.compilerKey);
    EXPECT_EQ(arg_.stages[SCM_RECOMPILE_VS].key, area.stateKey);
}

TEST_F(StageTest, StageAreasOfTheOtherStages)
{
    struct Case {
        uint32_t type, keyLength, stageFlag, recompileStage;
        std::vector<uint32_t> group1, group2;
    };
    // Each group 2 sets the bits its group 1 clears, with two exceptions. The second triple of the
    // pixel stage runs the other way, bit 26 set in group 1 and cleared in group 2, and the
    // geometry stage's third triple, 0x31000c08, is in group 1 alone.
    const Case cases[] = {
        {STM_SHADER_TYPE_HS,
         4,
         0,
         SCM_RECOMPILE_HS,
         {0x31003400, 0, 1u << 27, 0x31005000, 0, 1u << 31},
         {0x31003400, 1u << 27, 1u << 27, 0x31005000, 1u << 31, 1u << 31}},
        {STM_SHADER_TYPE_DS,
         4,
         0,
         SCM_RECOMPILE_DS,
         {0x31007c00, 0, 1u << 27, 0x31005400, 0, 1u << 31},
         {0x31007c00, 1u << 27, 1u << 27, 0x31005400, 1u << 31, 1u << 31}},
        {STM_SHADER_TYPE_GS,
         16,
         0,
         SCM_RECOMPILE_GS,
         {0x31003800, 0, 1u << 31, 0x31003400, 0, 1u << 30, 0x31000c08, 0, 0x18},
         {0x31003800, 1u << 31, 1u << 31, 0x31003400, 1u << 30, 1u << 30}},
        {STM_SHADER_TYPE_PS,
         40,
         1,
         SCM_RECOMPILE_PS,
         {0x31004800, 0, 1u << 31, 0x31001008, 1u << 26, 1u << 26},
         {0x31004800, 1u << 31, 1u << 31, 0x31001008, 0, 1u << 26}},
    };
    for (const Case &c : cases) {
        STM_SHADER_STATE_EXC *state = initState(c.type);
        const STM_STAGE_REGISTER_AREA_EXC &area = state->stage;
        EXPECT_EQ(state->keyLength, c.keyLength) << std::hex << c.type;
        EXPECT_EQ(state->stageFlag, c.stageFlag);
        EXPECT_EQ(words(area.pGroup1, area.group1Dwords), c.group1) << std::hex << c.type;
        EXPECT_EQ(words(area.pGroup2, area.group2Dwords), c.group2) << std::hex << c.type;
        EXPECT_EQ(arg_.stages[c.recompileStage].key, area.stateKey);
    }
    // The geometry stage's further words follow its groups.
    STM_SHADER_STATE_EXC *gs = initState(STM_SHADER_TYPE_GS);
    // Ten triples: two clearing and setting bit 1 of 0x31000800, two clearing and two setting bits
    // of 0x31003400 and 0x31003c00, then the values 1 to 4 in the low three bits of 0x31003c58.
    // They start at word 15 because group 1 takes nine words and group 2 six.
    const std::vector<uint32_t> further = {
        0x31000800, 0,          2,          0x31000800, 2,          2,          0x31003400, 0,
        1u << 28,   0x31003c00, 0,          1u << 30,   0x31003400, 1u << 28,   1u << 28,   0x31003c00,
        1u << 30,   1u << 30,   0x31003c58, 1,          7,          0x31003c58, 2,          7,
        0x31003c58, 3,          7,          0x31003c58, 4,          7};
    EXPECT_EQ(words(gs->stage.words + 15, further.size()), further);
}

TEST_F(StageTest, PixelKeyCopiesKeepTheRenderTargetsOnlyOnTheVideoDevice)
{
    for (uint32_t kind : {DUZ2_DEVICE_KIND_VIDEO, 0xa0000u}) {
        server_->deviceKind = kind;
        const STM_STAGE_REGISTER_AREA_EXC &area = initState(STM_SHADER_TYPE_PS)->stage;
        // Bytes 2 and 3, here 0xfe and 0x01, are the ones the copies lose on another device kind.
        // Byte 4 is kept on both kinds, which shows that just those two are cleared.
        const uint8_t current[8] = {0x20, 0, 0xfe, 0x01, 0xff, 0, 0x10, 0};
        EXPECT_EQ(std::memcmp(area.key, current, 8), 0) << "the current key keeps them";
        const bool video = kind == DUZ2_DEVICE_KIND_VIDEO;
        for (const uint8_t *copy : {area.stateKey, area.compilerKey}) {
            EXPECT_EQ(copy[2], video ? 0xfe : 0x00) << std::hex << kind;
            EXPECT_EQ(copy[3], video ? 0x01 : 0x00) << std::hex << kind;
            EXPECT_EQ(copy[4], 0xff);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Register blocks of bound shaders

TEST_F(StageTest, ShaderModel4BlocksCarryNoConstantDefaults)
{
    // The two sources of the constant buffer mask are given different answers: the resource
    // declarations name buffers 0 and 19, the constant groups only group 0. Version 3 shaders
    // follow the groups and give bit 0, version 4 shaders follow the declarations and give bits 0
    // and 19.
    info_->resourceDecls[0].used = 1;
    info_->resourceDecls[19].used = 1;
    info_->constGroups[0].masks[SCM_CONST_USED] = info_->constGroups[0].masks[SCM_CONST_DECLARED] = 0xf;
    // Wider than the 14 bit register field on purpose of the check below: 0x12345 & 0x3fff is
    // 0x2345.
    info_->tempRegCount = 0x12345;
    struct Case {
        uint32_t version;
        uint32_t defaultsHeader;  // 0: none
        // Index of the defaults header in the register words, 9 for the vertex stage and 7 for the
        // pixel stage.
        size_t at;
    };
    for (const Case &c : {Case{0xfffe0300, 0x3007346c, 9}, Case{0xfffe0400, 0, 9},
                          Case{0xffff0300, 0x30074860, 7}, Case{0xffff0400, 0, 7}}) {
        info_->shaderVersion = c.version;
        // The generator leaves the places of absent blocks unwritten, so without clearing, the
        // words of the version 3 pass would still stand there in the version 4 pass.
        std::memset(shader_.regWords, 0, sizeof(shader_.regWords));
        ASSERT_EQ(stmGenerateShaderInfo_exc(server_.get(), &shader_), 0);
        ASSERT_EQ(stmGenerateShaderRegs_exc(server_.get(), &shader_), 0);
        const bool legacy = c.defaultsHeader != 0;
        EXPECT_EQ(shader_.constantBufferMask, legacy ? 1u : (1u | 1u << 19)) << std::hex << c.version;
        EXPECT_EQ(shader_.regWords[c.at], c.defaultsHeader) << std::hex << c.version;
        if (legacy) {
            EXPECT_EQ(shader_.regWords[c.at + 1], 0x00100010u);
        }
        const bool vertex = (c.version >> 16) == STM_SHADER_TYPE_VS;
        if (vertex) {
            EXPECT_EQ(words(shader_.regWords, 9),
                      (std::vector<uint32_t>{0x31003490, 0, 0xc0000000, 0x31003408, 0, 0x100, 0x31003418,
                                             0x2345, 0x3fff}));
            EXPECT_EQ(shader_.regWords[18], legacy ? 0x3000348cu : 0u);
            // The size is in bytes: 72 is 18 words, and the legacy shader adds the register word
            // at index 18 and its value, making 20 words or 80 bytes.
            EXPECT_EQ(shader_.regSize, legacy ? 80u : 72u);
        } else {
            // The pixel block begins with a count of the words after it. Without the legacy pair
            // the last triple ends at word 21; with the pair at words 22 and 23 the count is 23.
            EXPECT_EQ(shader_.regWords[0], legacy ? 23u : 21u);
            EXPECT_EQ(shader_.regWords[19], 0x3100480cu);
            EXPECT_EQ(shader_.regWords[22], legacy ? 0x30004880u : 0u);
        }
    }
}

TEST_F(StageTest, HullShaderTessellationWordsAndFactorLimit)
{
    info_->shaderVersion = 0xfffc0500;
    SCM_STAGE_VALUES_EXC &v = info_->stageValues;
    v.hsByte = 0x76;            // bits 1-2: 3, bit 4: 1, bits 5-6: 3
    v.tessellationByte = 0x90;  // quad domain (1), bits 6-7: 2
    v.controlPointCount = 3;
    v.maxTessFactor = 100.5f;
    // Set on the instance, yet it shows up in the shader's words below, in the seven bit field
    // from bit 14: the generator follows the info's instance pointer.
    instance_->resourceCounts[3] = 0x55;
    // Quad factors: usage 38 at output 2.y, 43 at output 5.w.
    declare(info_->outputMap, 2, 1, 38);
    declare(info_->outputMap, 5, 3, 43);
    ASSERT_EQ(stmGenerateShaderRegs_exc(server_.get(), &shader_), 0);
    const uint32_t *w = shader_.regWords;
    EXPECT_EQ(words(w, 3), (std::vector<uint32_t>{0x31005004, 1u << 7 | 3u << 8 | 0x55u << 14,
                                                  1u << 7 | 7u << 8 | 0x7fu << 14}));
    EXPECT_EQ(w[4], 4u << 26);
    EXPECT_EQ(w[7], 4u << 26);
    EXPECT_EQ(w[12], 0x30007c04u);
    // The factor limit sits in the top seven bits, from bit 25 on. 100.5 is above the option's 64,
    // so 64 is stored.
    EXPECT_EQ(w[13], 3u << 10 | 1u << 16 | 2u << 18 | 3u << 23 | 64u << 25) << "limited to the option";
    EXPECT_EQ(w[14], 0x30017c0cu);
    // One byte for each factor, at index usage - 38: usage 38 is byte 0 and usage 43 byte 5. Bit 7
    // is set in all six, the low five bits hold the output register and the bits from 5 on the
    // component, so 2.y gives 0xa2 and 5.w gives 0xe5. Factors that are not declared stay 0x80,
    // and the two bytes past the quad's six are zero.
    const uint8_t expected[8] = {0x80 | 2 | 1 << 5, 0x80, 0x80, 0x80, 0x80, 0x80 | 5 | 3 << 5, 0, 0};
    EXPECT_EQ(std::memcmp(w + 15, expected, 8), 0);

    // w points into the shader's own words, so it sees the second generation too. The limit of 64
    // does not apply to 15.9, and the fraction is dropped instead of rounded up to 16.
    v.maxTessFactor = 15.9f;
    ASSERT_EQ(stmGenerateShaderRegs_exc(server_.get(), &shader_), 0);
    EXPECT_EQ(w[13] >> 25, 15u) << "truncated";
}

TEST_F(StageTest, ComputeShaderWords)
{
    info_->shaderVersion = 0xfffa0500;
    info_->threadGroupSize[0] = 8;
    info_->threadGroupSize[1] = 8;
    info_->threadGroupSize[2] = 2;
    info_->tempRegCount = 12;
    SCM_STAGE_VALUES_EXC &v = info_->stageValues;
    v.computeFlags[1] = 1;
    // 200 / 64 is a little over 3, which is rounded up to 4 units.
    v.threadGroupBytes = 200;  // 4 units of 64, a power of two already
    v.inputFlags = 0x81;
    declare(info_->inputMap, 0, 0, 0);
    // A location is four times the hardware register plus the component, so 4 * 5 + 1 means
    // register 5, component 1.
    info_->inputMap.entries[0][0].location = 4 * 2;  // hardware register 2
    declare(info_->inputMap, 1, 1, 0);
    info_->inputMap.entries[1][1].location = 4 * 5 + 1;
    instance_->resourceCounts[0] = 3;
    instance_->resourceCounts[1] = 9;
    instance_->resourceCounts[3] = 7;
    ASSERT_EQ(stmGenerateShaderRegs_exc(server_.get(), &shader_), 0);
    const uint32_t *w = shader_.regWords;
    EXPECT_EQ(words(w, 6), (std::vector<uint32_t>{
                               0x30003408, 1u << 8 | 5u << 9 | 7u << 13 | 9u << 20 | 3u << 26,
                               0x3000340c, 4u << 8 | 7u << 19 | 4u << 1,  // 128 threads: 4 groups of 32
                               0x30003410, 2u << 3 | 8u << 10 | 8u << 21}));
    EXPECT_EQ(words(w + 6, 3), (std::vector<uint32_t>{0x310034a0, 1u << 27, 0xfu << 27}));
    EXPECT_EQ(w[9], 0x31071c04u);
    // One register word at index 9 covers eight value and mask pairs. They are ordered by hardware
    // register, not by declared slot: slots 0 and 1 mark registers 2 and 5 with bit 18. Bit 25
    // follows the input flags, where 0x81 has bits 0 and 7.
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t used = (i == 2 || i == 5) ? 1u << 18 : 0;
        const uint32_t flagged = (i == 0 || i == 7) ? 1u << 25 : 0;
        EXPECT_EQ(w[10 + 2 * i], used | flagged) << i;
        EXPECT_EQ(w[11 + 2 * i], 1u << 18 | 1u << 25);
    }
    // The next triple follows the eight pairs, at 10 + 2 * 8 = 26.
    EXPECT_EQ(words(w + 26, 3), (std::vector<uint32_t>{0x31003418, 12, 0x3fff}));
    // The instance's words go to the instance's own array, so the shader's words checked above are
    // left as they are.
    EXPECT_EQ(stmiGenerateShaderInstanceRegs_exc(server_.get(), instance_.get()), 0);
    EXPECT_EQ(instance_->regWords[0], 0x30003414u);
}

TEST_F(StageTest, GeometryShaderWords)
{
    info_->shaderVersion = 0xfffd0400;
    info_->tempRegCount = 5;
    // Larger than either field that receives it, so both cuts are visible: eleven bits in the
    // shader's words leave 0x101, ten bits in the instance's words leave 0x104.
    info_->gsMaxOutputVertices = 0x901;
    info_->gsInputVertexCount = 3;
    SCM_STAGE_VALUES_EXC &v = info_->stageValues;
    v.gsFlag1 = 1;
    v.outputPrimitive = 3;
    v.streamWord = 0x14;  // bits 2-5: 5
    instance_->resourceCounts[0] = 2;
    instance_->resourceCounts[1] = 0x13;
    instance_->resourceCounts[2] = 3;  // four dwords per vertex
    instance_->codeAddress[0] = 0xabcd00;
    ASSERT_EQ(stmGenerateShaderRegs_exc(server_.get(), &shader_), 0);
    EXPECT_EQ(
        words(shader_.regWords, 15),
        (std::vector<uint32_t>{0x31003888, 0, 0xc0000000, 0x31003810, 5, 0x3fff, 0x31003808, 0x101,
                               0x7ff, 0x31000c08, 0x10, 0x18, 0x31003c58, 2 | 5u << 9, 7 | 0xfu << 9}));
    // No separate instance call is made in this test: generating the shader's registers also fills
    // the words of the instance that the info points to.
    const uint32_t *w = instance_->regWords;
    EXPECT_EQ(w[0], 0x31003804u);
    EXPECT_EQ(w[1], 3u << 3 | 1u << 9 | 5u << 10 | 4u << 20 | 2u << 26);
    // The last value is worked out in steps: (0x901 + 3) / 4 is 0x241, times 4 is 0x904, and its
    // low ten bits are 0x104.
    EXPECT_EQ(words(w + 3, 6), (std::vector<uint32_t>{0x3000380c, 0xabcd00, 0x30003898, 0, 0x30003894,
                                                      (0x901 + 3) / 4 * 4 & 0x3ff}));
    // The same four bits of 0x31003c58 that the shader's block sets to 5 are written again by the
    // instance, this time with 3.
    EXPECT_EQ(words(w + 9, 3), (std::vector<uint32_t>{0x31003c58, 3u << 9, 0xfu << 9}));
}

TEST_F(StageTest, PixelInstanceWordsFollowTheKeyAndTheInputMarks)
{
    info_->shaderVersion = 0xffff0400;
    info_->stageValues.inputFlags = 0x02;
    instance_->resourceCounts[0] = 4;
    instance_->resourceCounts[3] = 9;
    // The pixel stage takes its code address from psCodeAddress, while the vertex, domain and
    // geometry tests set codeAddress.
    instance_->psCodeAddress[0] = 0x5000;
    uint8_t *key = instance_->key;
    key[STM_PS_KEY_TARGET_MASK] = 0x05;
    key[STM_PS_KEY_FLAGS1] = 0x40;
    // No P yet: bit 1 follows bit 6 of the second flag byte.
    ASSERT_EQ(stmiGenerateShaderInstanceRegs_exc(server_.get(), instance_.get()), 0);
    const uint32_t *w = instance_->regWords;
    EXPECT_EQ(w[0], 0x31004804u);
    // Resource count 9 is at bit 15 and count 4 at bit 26. Bit 1 is set because the second flag
    // byte is 0x40, which has bit 6.
    EXPECT_EQ(w[1], 9u << 15 | 2u << 22 | 4u << 26 | 1u << 12 | 1u << 6 | 1u << 1);
    EXPECT_EQ(words(w + 3, 3), (std::vector<uint32_t>{0x3100142c, 0, 1}));
    EXPECT_EQ(words(w + 6, 3), (std::vector<uint32_t>{0x3100182c, 0, 0x90}));
    EXPECT_EQ(words(w + 9, 4), (std::vector<uint32_t>{0x30004808, 0x5000, 0x30004894, 0}));
    EXPECT_EQ(words(w + 13, 3), (std::vector<uint32_t>{0x31000c00, 1u << 13, 1u << 13}));
    EXPECT_EQ(w[16], 0x31071c04u);
    // Pairs of value and mask follow from word 17, two words for each input register. Bit 18 is on
    // registers 0 and 2, the bits of target mask 0x05, and bit 25 on register 1, the bit of input
    // flags 0x02.
    EXPECT_EQ(w[17], 1u << 18);
    EXPECT_EQ(w[19], 1u << 25);
    EXPECT_EQ(w[21], 1u << 18);

    // The last declared component of input 4 carries the mark: P.
    std::memset(instance_->regWords, 0, sizeof(instance_->regWords));
    declare(instance_->inputMap, 4, 0, 5);
    // Component 0 of the same input lacks the 0x20 flag, so the mark is found only if the last
    // declared component decides.
    declare(instance_->inputMap, 4, 2, 5, 0x20);
    ASSERT_EQ(stmiGenerateShaderInstanceRegs_exc(server_.get(), instance_.get()), 0);
    // Mask 0x7a picks bits 1, 3, 4, 5 and 6. The second flag byte still has bit 6, so a cleared
    // bit 1 shows that P overrides it.
    EXPECT_EQ(w[1] & 0x7a, 1u << 3 | 1u << 4 | 1u << 6) << "P: bits 3 and 4, bit 1 cleared";
    EXPECT_EQ(w[4], 1u);

    // Render targets in the key's first flag word set bit 1 whatever P is; no target
    // and the end-pipe option off set bit 7 of 0x3100182c.
    key[STM_PS_KEY_FLAGS0] = 0x02;
    key[STM_PS_KEY_TARGET_MASK] = 0;
    // Input 4 still carries its mark, so P holds in this call as well, and bit 1 can come only
    // from the first flag word.
    ASSERT_EQ(stmiGenerateShaderInstanceRegs_exc(server_.get(), instance_.get()), 0);
    EXPECT_EQ(w[1] & 0x2, 0x2u);
    EXPECT_EQ(w[1] & 1u << 10, 1u << 10);
    EXPECT_EQ(w[7], 1u << 4 | 1u << 7);
}

TEST_F(StageTest, VertexAndDomainInstanceWords)
{
    info_->shaderVersion = 0xfffe0300;
    instance_->resourceCounts[0] = 0x21;
    // 0x3f + 1 is 0x40, whose low six bits are 0, and 0x80 has nothing in its low seven bits.
    // Neither may leave a trace in the expected word; a value that was not cut to its field would
    // spill into the next one.
    instance_->resourceCounts[2] = 0x3f;  // + 1 wraps to 0
    instance_->resourceCounts[3] = 0x80;  // seven bits
    instance_->codeAddress[0] = 0x7700;
    ASSERT_EQ(stmiGenerateShaderInstanceRegs_exc(server_.get(), instance_.get()), 0);
    EXPECT_EQ(words(instance_->regWords, 5),
              (std::vector<uint32_t>{0x31003408, 5u << 9 | 0x21u << 26, 0xfffffe00 & ~(1u << 12),
                                     0x30003414, 0x7700}));
    // The same info and instance become a domain shader by the version alone, since its upper half
    // selects the stage.
    info_->shaderVersion = 0xfffb0500;
    instance_->dsCount = 2;
    std::memset(instance_->regWords, 0, sizeof(instance_->regWords));
    ASSERT_EQ(stmiGenerateShaderInstanceRegs_exc(server_.get(), instance_.get()), 0);
    // The top six bits now come from dsCount, 2 + 1 = 3, and no longer from resource count 0x21.
    EXPECT_EQ(words(instance_->regWords, 5),
              (std::vector<uint32_t>{0x31005404, 3u << 26, 0xfff80000, 0x30005410, 0x7700}));
}

// ---------------------------------------------------------------------------------------
// Constant summary and thread space

TEST_F(StageTest, ConstantSummaryOfALegacyShader)
{
    info_->shaderVersion = 0xfffe0300;
    SCM_CONST_GROUP_EXC *g = info_->constGroups;
    // A single usage bit, for register 8, is enough to admit the whole group: registers 1 and 3
    // are counted below although no usage bit names them.
    g[1].masks[SCM_CONST_USED + 1] = 1;
    // The masks hold four bits for each register, eight registers to a word. 0xf0f0 fills the
    // second and fourth nibble, registers 1 and 3, and the next word starts at register 8.
    g[1].masks[SCM_CONST_DECLARED] = 0x0000f0f0;      // registers 1 and 3
    g[1].masks[SCM_CONST_DECLARED + 1] = 0x0000000f;  // register 8
    g[1].masks[SCM_CONST_DEFINED] = 0x000000f0;       // register 1 has a default
    g[2].masks[SCM_CONST_DECLARED] = 0xf;             // no usage words: left out
    g[SCM_CONST_GROUP_BOOL].masks[SCM_CONST_DECLARED] = 0xf0;
    g[SCM_CONST_GROUP_INT].masks[SCM_CONST_DECLARED] = 0xf;
    g[SCM_CONST_GROUP_INT].masks[SCM_CONST_DEFINED] = 0xf;
    ASSERT_EQ(stmGenerateShaderInfo_exc(server_.get(), &shader_), 0);
    // Registers 1, 3 and 8 give 0x2 + 0x8 + 0x100 = 0x10a. Taking out register 1, which has a
    // default, leaves 0x108 for the others.
    EXPECT_EQ(shader_.usedRegisters[1], 0x10a);
    EXPECT_EQ(shader_.usedRegisters[2], 0);
    EXPECT_EQ(shader_.defaultRegisters[1], 0x2);
    EXPECT_EQ(shader_.otherRegisters[1], 0x108);
    // The bool group appears at index 16 and the int group at 17. Both are counted without usage
    // words, unlike group 2.
    EXPECT_EQ(shader_.otherRegisters[16], 0x2);
    EXPECT_EQ(shader_.defaultRegisters[17], 0x1);
    EXPECT_EQ(shader_.defaultConstantMask, 1u << 1 | 1u << 17);
    EXPECT_EQ(shader_.otherConstantMask, 1u << 1 | 1u << 16);
    // The union of the two masks before it. Group 1 is in both, as it has registers with and
    // without defaults.
    EXPECT_EQ(shader_.constantBufferMask, 1u << 1 | 1u << 16 | 1u << 17);
}

TEST_F(StageTest, ThreadSpacePerThreadCountsSpillsArraysAndCalls)
{
    info_->spilledChannels = 5;
    info_->xSharpUnits = 3;
    uint32_t count = 0;
    // The size is a count of units times 512, and the count comes back through the pointer. With 5
    // spilled channels the 3 xSharp units add nothing, so it stays 5.
    EXPECT_EQ(stmCalcThreadSpaceSizePerThread_exc(info_.get(), &count), 5u * 512);
    EXPECT_EQ(count, 5u);
    info_->compileFlags = SCM_COMPILE_MAKES_CALLS;
    // A shader that makes calls gets 32 units on top: 5 + 32 = 37.
    EXPECT_EQ(stmCalcThreadSpaceSizePerThread_exc(info_.get(), &count), 37u * 512);
    info_->shaderVersion = 0xfffd0400;
    ASSERT_EQ(stmGenerateShaderRegs_exc(server_.get(), &shader_), 0);
    EXPECT_EQ(info_->threadSpacePerThread, 37u * 512) << "written back by the register generation";
}

// ---------------------------------------------------------------------------------------
// Vertex information of the geometry stage, dumps, drain and clamp

TEST_F(StageTest, GeometryVertexInformationMarksWhatChanged)
{
    STM_SHADER_STATE_EXC *gs = initState(STM_SHADER_TYPE_GS);
    STM_GS_VERTEX_INFO_EXC record{};
    // The stage only points at the record, which belongs to the test and has to outlive the calls.
    // It starts zeroed, and changes are judged against what it holds.
    gs->stage.pVertexInfo = &record;
    INPUT_MAPPING_EXC &out = instance_->vsOutputMap;
    declare(out, 0, 0, 0);               // position
    declare(out, 1, 0, 5);               // outside the attribute kind
    declare(out, 2, 1, 5, 0x10 | 0x80);  // marked
    declare(out, 3, 0, 5, 0x10);         // neither
    out.highestSlot = 3;
    STM_LINKAGE_INFO_EXC linkage{};
    linkage.producerType = STM_SHADER_TYPE_VS;
    linkage.vsInfo = info_.get();
    stmGsUpdateVxtInfotoIMMCb_exc(server_.get(), gs, &linkage);
    // Slots 0 to 3 make a vertex size of 4, the highest slot plus one. Slot 1 lacks flag 0x10 and
    // goes to the first mask, slot 2 has 0x80 and goes to the second, and slot 0 lacks 0x10 too
    // but is the position and stays out of both.
    EXPECT_EQ(record.vertexSize, 4u);
    EXPECT_EQ(record.firstMask, 0x2u);
    EXPECT_EQ(record.secondMask, 0x4u);
    EXPECT_EQ(record.positionRegister, 0u);
    // The position is not marked as changed, because register 0 is what the zeroed record already
    // held.
    EXPECT_EQ(gs->stage.vertexInfoUpdate,
              STM_GS_VERTEX_SIZE_CHANGED | STM_GS_FIRST_MASK_CHANGED | STM_GS_SECOND_MASK_CHANGED);

    // Cleared by hand so that the next check sees the marks of one call only.
    gs->stage.vertexInfoUpdate = 0;
    // With flag 0x10 and without 0x80, slot 0 enters neither mask. Size and masks thus stay as
    // they were, and only the position moves, to slot 3.
    declare(out, 0, 0, 5, 0x10);
    declare(out, 3, 2, 0, 0x10);  // a later component gives the position
    stmGsUpdateVxtInfotoIMMCb_exc(server_.get(), gs, &linkage);
    EXPECT_EQ(record.positionRegister, 3u);
    EXPECT_EQ(gs->stage.vertexInfoUpdate, STM_GS_POSITION_CHANGED);

    gs->stage.vertexInfoUpdate = 0;
    linkage.producerType = STM_SHADER_TYPE_DS;
    // Would give a vertex size of 10 if this producer were followed, so the absence of marks shows
    // that the call changed nothing.
    out.highestSlot = 9;
    stmGsUpdateVxtInfotoIMMCb_exc(server_.get(), gs, &linkage);
    EXPECT_EQ(gs->stage.vertexInfoUpdate, 0) << "another producer on the video device";
}

TEST_F(StageTest, DescriptorDumpCopiesTheBindingsOfAStageSlot)
{
    // Filled with a non-zero byte so that the clearing done by a dump without a state can be seen.
    std::vector<uint8_t> area(STM_DUMP_AREA_SIZE, 0xee);
    server_->pDescriptorDump = area.data();
    STM_SHADER_STATE_EXC *state = initState(STM_SHADER_TYPE_PS);
    RM_SHADERRESOURCE_VIEW_EXC view = coretest::boundView(nullptr, {1, 2, 3, 4});
    uint32_t sampler[4] = {5, 6, 7, 8};
    state->views[3] = &view;
    state->samplers[15] = sampler;
    stmDumpTSharpSSharp_exc(server_.get(), nullptr, 0);
    EXPECT_EQ(area, std::vector<uint8_t>(STM_DUMP_AREA_SIZE, 0));
    stmDumpTSharpSSharp_exc(server_.get(), state, 2);
    // A stage slot takes 2304 bytes: 2048 for views of 16 bytes each, then 256 for 16 samplers of
    // 16 bytes. View 3 of slot 2 is at 4608 + 48 = 4656, sampler 15 at 4608 + 2048 + 240 = 6896.
    EXPECT_EQ(std::memcmp(&area[2 * 2304 + 3 * 16], rmShaderResourceTSharp(&view), 16), 0);
    EXPECT_EQ(std::memcmp(&area[2 * 2304 + 2048 + 15 * 16], sampler, 16), 0);
    stmDumpTSharpSSharp_exc(server_.get(), state, 5);  // no such slot
    // With no dump area the call has to return without writing. It has no check of its own;
    // reaching the end of the test is the result.
    server_->pDescriptorDump = nullptr;
    stmDumpTSharpSSharp_exc(server_.get(), state, 0);
}

TEST_F(StageTest, DrainCopiesSevenWordsOfTheSequence)
{
    uint32_t out[8] = {};
    uint32_t *cursor = out;
    stmDrainEuCommand_exc(server_.get(), 0, &cursor);
    EXPECT_EQ(words(out, 7), (std::vector<uint32_t>{0xd0d00000, 0x01400000, 0x01500000, 0xd0e00000,
                                                    0xd1000000, 0xd1100000, 0xd1200000}));
    cursor = out;
    // The argument is an offset in words. 24 is the last one that still gives seven words, 24 to
    // 30, and the cursor moves on by the same seven.
    stmDrainEuCommand_exc(server_.get(), 24, &cursor);
    EXPECT_EQ(cursor, out + 7);
    EXPECT_EQ(words(out, 7),
              (std::vector<uint32_t>{0xff, 0x31001c1c, 0x1c, 0xff, 0x31001c20, 0x1c, 0xff}));
    // The cursor is not rewound before this call, so an unchanged cursor means that nothing was
    // emitted.
    stmDrainEuCommand_exc(server_.get(), 25, &cursor);
    EXPECT_EQ(cursor, out + 7) << "beyond the sequence: nothing";
}

TEST(PixelConstantClamp, ValuesOutsideMinusOneToOneAreClamped)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One value above the range, one below, one inside and a NaN. The NaN has to come through as
    // it is, and it is tested with isnan because it compares unequal even to itself.
    const float in[4] = {2.0f, -3.0f, 0.5f, nan};
    float out[4] = {};
    stmPSNeg1To1Clamp_exc(in, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(out[2], 0.5f);
    EXPECT_TRUE(std::isnan(out[3]));
}

}  // namespace

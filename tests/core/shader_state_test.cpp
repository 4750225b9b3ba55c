// Shader states: their tables and constants, the descriptor uploads, thread space,
// constant buffers, code upload, cache invalidations and stream output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_copy_exc.h"
#include "core/rm_resource_exc.h"
#include "core/stm_shader_exc.h"
#include "core/stm_ssas_cb_exc.h"
#include "host_memory.h"
#include "server_fixture.h"
#include "support/command_words.h"

namespace {

using coretest::kSpL2;

using coretest::Commands;

using ShaderStateTest = coretest::ShaderStateTest;

// ---------------------------------------------------------------------------------------
// Creation and teardown

TEST_F(ShaderStateTest, EachVideoStateOwnsItsTablesAndConstants)
{
    // Expected driver ids, which are values 2 to 4 of the stage's column in the stage table: 7, 9
    // and 11 for the vertex stage. The constant area and the immediate constants share the last
    // one.
    struct Stage {
        uint32_t type;
        MM_DRIVERID_EXC tTable, sTable, constants;
    };
    const Stage stages[] = {{STM_SHADER_TYPE_VS, 7, 9, 11},
                            {STM_SHADER_TYPE_GS, 25, 27, 29},
                            {STM_SHADER_TYPE_PS, 37, 39, 41}};
    // The server already holds allocations of its own, so the test works with differences from
    // this count.
    const size_t before = kqg_emu_allocation_count();
    for (const Stage &s : stages) {
        STM_SHADER_STATE_EXC *state = initState(s.type);
        EXPECT_EQ(sizeOf(state->tSharpTable), 2048u);
        EXPECT_EQ(sizeOf(state->sSharpTable), 256u);
        EXPECT_EQ(sizeOf(state->constantArea), 4608u);
        EXPECT_EQ(sizeOf(state->immediateConstants), 256u);
        EXPECT_EQ(coretest::packed(state->tSharpTable.driverId), s.tTable);
        EXPECT_EQ(coretest::packed(state->sSharpTable.driverId), s.sTable);
        EXPECT_EQ(coretest::packed(state->constantArea.driverId), s.constants);
        EXPECT_EQ(coretest::packed(state->immediateConstants.driverId), s.constants);
        // The area is 256 registers of 16 bytes, then 16 more from 0x1000 and 16 from 0x1100: 288
        // * 16 = 4608. The upload of default constants relies on the same places.
        EXPECT_EQ(state->constantOffsets[1], 0x1000u);
        EXPECT_EQ(state->constantOffsets[2], 0x1100u);
        EXPECT_EQ(coretest::packed(state->renameBuffers[0].allocation.hAllocation), 0u)
            << "no rename buffers by default";
    }
    EXPECT_EQ(kqg_emu_allocation_count(), before + 12) << "exactly four allocations per state";
    for (auto &state : states_) {
        EXPECT_EQ(stmDestoryShaderState_exc(server(), state.get()), 0);
        EXPECT_EQ(coretest::packed(state->tSharpTable.hAllocation), 0u);
        EXPECT_EQ(coretest::packed(state->immediateConstants.hAllocation), 0u);
    }
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

// Steps the failure point through creation: round N lets N host allocations succeed and fails
// after that, until creation gets through. Each round starts from a zeroed state and must end at
// the same allocation count, whatever had been made when it failed.
TEST_F(ShaderStateTest, AFailedAllocationKeepsWhatWasMadeForTheTeardown)
{
    const size_t before = kqg_emu_allocation_count();
    bool failedAfterSomething = false;
    for (unsigned successes = 0; successes < 40; ++successes) {
        STM_SHADER_STATE_EXC state{};
        state.type = STM_SHADER_TYPE_PS;
        coretest::failHostAllocationAfter(successes);
        const int status = stmInitShaderState_exc(server(), &state);
        // Failures are switched off before the teardown and the checks, which may need host memory
        // themselves.
        coretest::stopHostAllocationFailures();
        // A failed round that still holds the texture table proves that teardown met a half-made
        // state and not just an empty one.
        if (status < 0 && state.tSharpTable.hAllocation)
            failedAfterSomething = true;
        // Rules out positive statuses, which would be neither success nor failure.
        EXPECT_TRUE(status == 0 || status < 0) << successes;
        EXPECT_EQ(stmDestoryShaderState_exc(server(), &state), 0);
        EXPECT_EQ(kqg_emu_allocation_count(), before) << successes;
        if (status == 0)
            break;
    }
    EXPECT_TRUE(failedAfterSomething);
}

// 0x10000 lies just past the pixel type 0xffff. Teardown must accept a zeroed state whose creation
// was refused, so that callers can run it after a failed init.
TEST_F(ShaderStateTest, RefusesTypesOutsideTheStagesAndTearsDownNeverCreatedStates)
{
    for (uint32_t type : {0u, STM_STAGE_TYPE_SS, 0x10000u}) {
        STM_SHADER_STATE_EXC state{};
        state.type = type;
        EXPECT_EQ(stmInitShaderState_exc(server(), &state), static_cast<int>(0x80000003)) << type;
        EXPECT_EQ(stmDestoryShaderState_exc(server(), &state), 0);
    }
}

// ---------------------------------------------------------------------------------------
// Descriptor uploads

TEST_F(ShaderStateTest, SamplerRunsSplitAroundAnEmptySlot)
{
    STM_SHADER_STATE_EXC *state = initState(STM_SHADER_TYPE_VS);
    MM_ALLOCATION_EXC *border = allocate(1024, 10);
    // The low 24 bits of word 1 take the border colour's address shifted right by 8, while the top
    // byte has to survive. Different top bytes tell the samplers apart.
    uint32_t s0[4] = {0x10, 0xab000000, 0x12, 0x13};
    uint32_t s1[4] = {0x20, 0xcd000000, 0x22, 0x23};
    uint32_t s3[4] = {0x30, 0xef000000, 0x32, 0x33};
    uint32_t s4[4] = {0x40, 0x41, 0x42, 0x43};
    state->samplers[0] = s0;
    state->samplers[1] = s1;
    state->samplers[3] = s3;
    state->samplers[4] = s4;  // bound, not dirty
    state->borderColors[1] = border;
    // Bits 0 to 3 are set, so the upload should be a 32-byte run at offset 0 for slots 0 and 1 and
    // a 16-byte run at offset 3 * 16 = 48 for slot 3.
    state->sSharpDirty = 0x000f;  // slot 2 is dirty but holds no sampler
    // One bit per stage in the order of the stage table. The vertex stage is index 4, so the
    // upload takes 0x10 out of 0x3f and leaves 0x2f.
    server()->descriptorDirtyMask = 0x3f;

    // Starts as a failure so that a callback that never ran cannot pass.
    int status = -1;
    const Commands c =
        emitted([&](uint32_t **cursor) { status = stmUpdateSSharp_exc(server(), state, cursor); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(state->sSharpDirty, 0);
    EXPECT_EQ(server()->descriptorDirtyMask, 0x2fu) << "the vertex stage's bit";
    // The address is written into the caller's sampler itself, so the searches below, which read
    // s1 after the call, look for the finished words.
    EXPECT_EQ(s1[1], 0xcd000000 | border->kernelWord >> 8);
    EXPECT_EQ(s0[1], 0xab000000u) << "no border colour";

    // Two runs, each carried inline and followed by its shader L2 invalidate.
    const long run1 = c.find({s0[0], s0[1], s0[2], s0[3], s1[0], s1[1], s1[2], s1[3]});
    const long run2 = c.find({s3[0], s3[1], s3[2], s3[3]});
    ASSERT_GE(run1, 0);
    ASSERT_GT(run2, run1);
    EXPECT_EQ(c.find({s4[0], s4[1]}), -1);
    EXPECT_EQ(c.count(kSpL2), 2u);
    const uint32_t table = state->sSharpTable.kernelWord;
    // An invalidate carries the start and start + length + 255. Run 1 is 32 bytes from offset 0,
    // run 2 is 16 bytes from offset 48.
    EXPECT_GE(c.find({kSpL2, table, table + 32 + 255}), run1);
    EXPECT_GE(c.find({kSpL2, table + 48, table + 48 + 16 + 255}), run2);
    // The sampler's border-colour word is relocated at its slot.
    const kqg_emu_patch_entry *patch = c.patchAt(static_cast<uint32_t>(run1 + 5));
    ASSERT_NE(patch, nullptr);
    // Word run1 + 5 is word 1 of slot 1: four words of slot 0, then one more. The relocation slot
    // is the base for driver id 10, which the border allocation was made with, plus the sampler's
    // slot number.
    EXPECT_EQ(patch->slot, static_cast<uint32_t>(SlotBase[10] + 1));
    EXPECT_EQ(c.handleOf(*patch), kernelHandle(*border));
    // The table's address ends the sequence: block 13, register 38.
    EXPECT_EQ(std::vector<uint32_t>(c.words.end() - 2, c.words.end()),
              (std::vector<uint32_t>{0x30003498, table}));
    // The header above is 0x30000000 plus 13 * 1024 + 38 * 4 = 0x3498. Its data word is an
    // address, so it needs a relocation too, with the base for the sampler table's own id 9.
    const kqg_emu_patch_entry *address = c.patchAt(static_cast<uint32_t>(c.words.size() - 1));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->slot, static_cast<uint32_t>(SlotBase[9]));

    // The copy engine wrote both runs into the table.
    const std::vector<uint8_t> bytes = memoryOf(state->sSharpTable, 256);
    EXPECT_EQ(std::memcmp(bytes.data(), s0, 16), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 48, s3, 16), 0);
    // Slot 2 was dirty but had nothing to upload, so its 16 bytes keep their zeros.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 48), std::vector<uint8_t>(16, 0));
}

// A texture slot is uploaded only when it is both dirty and used by the shader: 0xf & 0xb gives
// slots 0, 1 and 3. Slot 2 keeps its dirty bit, so the change is not lost for a later shader that
// uses it. The second mask word does the same for slots 32 and up. Samplers differ: their dirty
// mask is cleared whole.
TEST_F(ShaderStateTest, TextureRunsTakeTheUsedDirtySlotsAndAddressTheViewsResources)
{
    STM_SHADER_STATE_EXC *state = initState(STM_SHADER_TYPE_PS);
    auto info = std::make_unique<STM_SHADER_INFO_EXC>();
    STM_SHADER_EXC shader{};
    shader.pInfo = info.get();
    state->pShader = &shader;
    // The high half is the stage type and the low half the shader model: 0xffff is the pixel
    // stage, 0x0400 is model 4.
    info->shaderVersion = 0xffff0400;
    info->usedTSharpMask[0] = 0x0000000b;  // slots 0, 1, 3
    info->usedTSharpMask[1] = 0x00000002;  // slot 33
    state->tSharpDirty[0] = 0x0000000f;    // slot 2 is dirty but unused
    state->tSharpDirty[1] = 0x00000006;    // slot 34 likewise

    MM_ALLOCATION_EXC *a = allocate(4096);
    MM_ALLOCATION_EXC *b = allocate(4096);
    RM_RESOURCE_EXC resource{}, other{};
    resource.allocations = a;
    resource.allocationCount = 1;
    other.allocations = b;
    other.allocationCount = 1;
    RM_SHADERRESOURCE_VIEW_EXC v0 = coretest::boundView(&resource, {0x100, 0x101, 0x102, 0x103});
    RM_SHADERRESOURCE_VIEW_EXC v1 = coretest::boundView(&other, {0x110, 0x111, 0x112, 0x113});
    // A bound view without a resource still has its descriptor uploaded.
    RM_SHADERRESOURCE_VIEW_EXC v3 = coretest::boundView(nullptr, {0x130, 0x131, 0x132, 0x133});
    state->views[0] = &v0;
    state->views[1] = &v1;
    state->views[3] = &v3;

    const Commands c =
        emitted([&](uint32_t **cursor) { EXPECT_EQ(stmUpdateTSharp_exc(server(), state, cursor), 0); });
    EXPECT_EQ(state->tSharpDirty[0], 0x4u);
    EXPECT_EQ(state->tSharpDirty[1], 0x4u);
    const long run1 = c.find({0x100, 0x101, 0x102, 0x103, 0x110, 0x111, 0x112, 0x113});
    ASSERT_GE(run1, 0);
    EXPECT_GT(c.find({0x130, 0x131, 0x132, 0x133}), run1);
    EXPECT_EQ(c.count(kSpL2), 3u) << "runs 0-1, 3 and 33";
    const uint32_t table = state->tSharpTable.kernelWord;
    // Slot 33 has no view, yet it is dirty and used, so zeros are uploaded at byte 33 * 16 = 528
    // and the shader finds no stale descriptor there.
    EXPECT_GE(c.find({kSpL2, table + 33 * 16, table + 33 * 16 + 16 + 255}), 0);
    const kqg_emu_patch_entry *p0 = c.patchAt(static_cast<uint32_t>(run1));
    const kqg_emu_patch_entry *p1 = c.patchAt(static_cast<uint32_t>(run1 + 4));
    ASSERT_NE(p0, nullptr);
    ASSERT_NE(p1, nullptr);
    // The first word of a descriptor is the relocated one, and descriptors lie four words apart in
    // the run. The relocation slot is the base for id 38 plus the texture slot.
    EXPECT_EQ(p0->slot, static_cast<uint32_t>(SlotBase[38]));
    EXPECT_EQ(c.handleOf(*p0), kernelHandle(*a));
    EXPECT_EQ(p1->slot, static_cast<uint32_t>(SlotBase[38] + 1));
    EXPECT_EQ(c.handleOf(*p1), kernelHandle(*b)) << "each view's own resource";
    // Pixel stage: block 18, register 34.
    EXPECT_EQ(std::vector<uint32_t>(c.words.end() - 2, c.words.end()),
              (std::vector<uint32_t>{0x30004888, table}));
    const std::vector<uint8_t> bytes = memoryOf(state->tSharpTable, 2048);
    EXPECT_EQ(std::memcmp(bytes.data() + 16, rmShaderResourceTSharp(&v1), 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 33 * 16, bytes.begin() + 34 * 16),
              std::vector<uint8_t>(16, 0));
}

// With pools the tables live in 256-byte blocks: a 2048-byte texture table takes 8 blocks for 128
// descriptors of 16 bytes. The first texture table therefore sits at block 0 and the sampler table
// follows it at 8 * 256.
TEST_F(ShaderStateTest, WithBlockPoolsTheTablesMoveIntoBlocksOfTheirClasses)
{
    // The option and the pools have to be in place before initState, which then makes rename
    // buffers and leaves out the immediate constants.
    server()->options.KQGDW_BLOCKPOOL = 1;
    ASSERT_EQ(stmInitBlockPool_exc(server()), 0);
    STM_BLOCKPOOLS_EXC &pools = server()->blockPools;
    // Counted with the pools already made, which is why the end of the test expects two fewer: the
    // descriptor and constant pools are gone by then.
    const size_t before = kqg_emu_allocation_count();
    STM_SHADER_STATE_EXC *state = initState(STM_SHADER_TYPE_VS);
    EXPECT_EQ(kqg_emu_allocation_count(), before + 3 + 19)
        << "tables, constant area and the rename buffers; no immediate constants";
    EXPECT_EQ(coretest::packed(state->immediateConstants.hAllocation), 0u);
    EXPECT_EQ(state->tSharpBlocksPerTable, 8u);
    EXPECT_EQ(state->tSharpEntriesPerTable, 128u);
    EXPECT_EQ(pools.descriptorPool.classCount, 2u);
    EXPECT_EQ(pools.constantPool.classCount, 19u);

    auto info = std::make_unique<STM_SHADER_INFO_EXC>();
    STM_SHADER_EXC shader{};
    shader.pInfo = info.get();
    info->shaderVersion = 0xfffe0400;
    state->pShader = &shader;
    uint32_t sampler[4] = {1, 2, 3, 4};
    state->samplers[0] = sampler;
    state->sSharpDirty = 1;
    const uint32_t pool = pools.descriptorPool.allocation.kernelWord;
    Commands c =
        emitted([&](uint32_t **cursor) { EXPECT_EQ(stmUpdateTSharp_exc(server(), state, cursor), 0); });
    // The shader uses no texture slot, but the table's address is written all the same. The header
    // is register 37, since 13 * 1024 + 37 * 4 = 0x3494.
    EXPECT_EQ(std::vector<uint32_t>(c.words.end() - 2, c.words.end()),
              (std::vector<uint32_t>{0x30003494, pool}))
        << "the table's first run of eight blocks";
    c = emitted([&](uint32_t **cursor) { EXPECT_EQ(stmUpdateSSharp_exc(server(), state, cursor), 0); });
    EXPECT_EQ(c.count(kSpL2), 0u) << "blocks are fresh: nothing to invalidate";
    EXPECT_EQ(std::vector<uint32_t>(c.words.end() - 2, c.words.end()),
              (std::vector<uint32_t>{0x30003498, pool + 8 * 256}));
    const kqg_emu_patch_entry *address = c.patchAt(static_cast<uint32_t>(c.words.size() - 1));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(c.handleOf(*address), kernelHandle(pools.descriptorPool.allocation));
    EXPECT_EQ(address->offset, 8u * 256);
    // Nine blocks are read so that the range reaches through block 8, the sampler table's.
    const std::vector<uint8_t> block = memoryOf(pools.descriptorPool.allocation, 9 * 256);
    EXPECT_EQ(std::memcmp(block.data() + 8 * 256, sampler, 16), 0) << "the table copied into its block";

    // The state goes before the pools because its tables lie in their blocks.
    EXPECT_EQ(stmDestoryShaderState_exc(server(), state), 0);
    EXPECT_EQ(stmDeInitBlockPool_exc(server()), 0);
    submitted();
    EXPECT_EQ(kqg_emu_allocation_count(), before - 2);
}

// ---------------------------------------------------------------------------------------
// Thread space

TEST_F(ShaderStateTest, ThreadSpaceSizeWordsFollowThePerThreadSize)
{
    struct Case {
        uint32_t perThread;
        uint32_t size;      // of the allocation; 0: none
        // The scale starts at bit 20 and the level at bit 16: 0x00380000 is scale 3 with level 8,
        // and 0x00500000 is scale 5 with level 0.
        uint32_t sizeWord;  // level and scale
    };
    const Case cases[] = {
        {0, 0, 0x00500000}, {64, 0x200000, 0x00500000}, {0x4b0000, 0x8000000, 0x00380000}};
    for (const Case &k : cases) {
        STM_EUP_THREADSPACE_INFO_EXC info{};
        info.perThreadSize = k.perThread;
        int status = -1;
        const Commands c = emitted(
            [&](uint32_t **cursor) { status = stmUpdateEupThreadSpace_exc(server(), &info, cursor); });
        EXPECT_EQ(status, 0);
        // Without a per-thread size only the three size words are emitted. Otherwise the address
        // pair comes first, and its second word is relocated.
        std::vector<uint32_t> expected;
        if (k.size) {
            EXPECT_EQ(sizeOf(info.allocation), k.size) << k.perThread;
            EXPECT_EQ(coretest::packed(info.allocation.driverId), 47u);
            expected = {0x30003404, info.allocation.kernelWord};
            const kqg_emu_patch_entry *patch = c.patchAt(1);
            ASSERT_NE(patch, nullptr);
            EXPECT_EQ(patch->slot, static_cast<uint32_t>(SlotBase[47]));
        }
        expected.insert(expected.end(), {0x31003418, k.sizeWord, 0x7f0000});
        EXPECT_EQ(c.words, expected) << k.perThread;
        // Runs for the first case too, so mmFree_exc has to take an allocation that was never
        // made.
        mmFree_exc(server(), &info.allocation);
    }
}

// A larger per-thread size calls for a new allocation. Work already queued may still use the old
// space, so the fence and wait words have to come before the new address.
TEST_F(ShaderStateTest, ThreadSpaceIsReplacedAfterTheUnitsAreDone)
{
    STM_EUP_THREADSPACE_INFO_EXC info{};
    info.perThreadSize = 64;
    emitted(
        [&](uint32_t **cursor) { EXPECT_EQ(stmUpdateEupThreadSpace_exc(server(), &info, cursor), 0); });
    // Taken with the first space in place, so one allocation made and one freed leave the count
    // unchanged.
    const size_t before = kqg_emu_allocation_count();
    // Kept as a value because the second call overwrites info.allocation.
    const uint32_t old = kernelHandle(info.allocation);
    info.perThreadSize = 0x20000;
    const Commands c = emitted(
        [&](uint32_t **cursor) { EXPECT_EQ(stmUpdateEupThreadSpace_exc(server(), &info, cursor), 0); });
    EXPECT_NE(kernelHandle(info.allocation), old);
    EXPECT_EQ(kqg_emu_allocation_count(), before) << "the old space is gone";
    const long base = c.find({0x30003404, info.allocation.kernelWord});
    EXPECT_GE(base, 4) << "fence and wait pairs come first";
    // The address pair fills base and base + 1, the size header is at base + 2 and the size word
    // follows it. 0x00520000 is 5 << 20 | 2 << 16.
    EXPECT_EQ(c.words[static_cast<size_t>(base) + 3], 0x00520000u) << "level 2, scale 5";
    mmFree_exc(server(), &info.allocation);
}

// A refused size must leave the caller's cursor where it was, so that no half-written command ends
// up in the stream.
TEST_F(ShaderStateTest, ThreadSpaceBeyondWhatAnAllocationTakesIsRefused)
{
    STM_EUP_THREADSPACE_INFO_EXC info{};
    info.perThreadSize = 0xffffffff;
    uint32_t words[16] = {};
    uint32_t *cursor = words;
    EXPECT_EQ(stmUpdateEupThreadSpace_exc(server(), &info, &cursor), static_cast<int>(0x80000003));
    EXPECT_EQ(cursor, words);
    EXPECT_EQ(stmUpdateEupThreadSpace_exc(server(), &info, nullptr), static_cast<int>(0x80000003));
}

// ---------------------------------------------------------------------------------------
// Constant buffers, code and invalidations

uint32_t freedCopies = 0;
// Counts calls and frees nothing, because the host copy handed over in the test is a local int.
// The callback gets only the pointer, so the counter lives outside the test, which has to zero it
// before use.
void countFree(void *)
{
    ++freedCopies;
}

// For shader model 3 the call succeeds and leaves the constants on the host. For model 4 they go
// to video memory, and the host copy is released once through the compiler's pfnFree, with its
// pointer cleared so that it cannot be released again.
TEST_F(ShaderStateTest, OnlyShaderModel4GetsItsImmediateConstantsInVideoMemory)
{
    auto info = std::make_unique<STM_SHADER_INFO_EXC>();
    SCM_COMPILERINFO_EXC compiler{};
    compiler.pfnFree = countFree;
    info->compilerInfo = &compiler;
    std::vector<uint32_t> constants(12);
    for (uint32_t i = 0; i < constants.size(); ++i)
        constants[i] = 0x1000 + i;
    SCM_RESOURCE_DECL_EXC &icb = info->resourceDecls[SCM_CB_SLOT_IMMEDIATE];
    icb.used = 1;
    // A constant is four words, so 3 * 16 = 48 bytes, which matches the 12 host words.
    icb.constantCount = 3;
    icb.hostData = constants.data();
    int copy = 0;
    info->icbHostCopy = &copy;
    freedCopies = 0;

    info->shaderVersion = 0xfffe0300;
    EXPECT_EQ(stmCreateCSharpAllocation_exc(server(), info.get()), 0);
    EXPECT_EQ(coretest::packed(icb.allocation.hAllocation), 0u);
    EXPECT_EQ(freedCopies, 0u);

    info->shaderVersion = 0xfffe0400;
    EXPECT_EQ(stmCreateCSharpAllocation_exc(server(), info.get()), 0);
    EXPECT_EQ(sizeOf(icb.allocation), 48u);
    EXPECT_EQ(coretest::packed(icb.allocation.driverId), 11u);
    const std::vector<uint8_t> bytes = memoryOf(icb.allocation, 48);
    EXPECT_EQ(std::memcmp(bytes.data(), constants.data(), 48), 0);
    EXPECT_EQ(freedCopies, 1u);
    EXPECT_EQ(info->icbHostCopy, nullptr);
    EXPECT_EQ(stmAllocateCSharp_exc(server(), info.get(), SCM_CB_SLOT_IMMEDIATE), 0) << "already there";
    // An index equal to SCM_RESOURCE_DECLS is refused, so valid slots lie below it.
    EXPECT_EQ(stmAllocateCSharp_exc(server(), info.get(), SCM_RESOURCE_DECLS),
              static_cast<int>(0x80000003));
    mmFree_exc(server(), &icb.allocation);
}

// The allocation is the code plus an 8-byte end mark of 0xff bytes: 16 + 8 = 24. The invalidates
// are sized by the code length alone and end at a + 16 + 255.
TEST_F(ShaderStateTest, CodeIsUploadedWithItsEndMarkAndTheCachesInvalidated)
{
    auto info = std::make_unique<STM_SHADER_INFO_EXC>();
    auto instance = std::make_unique<STM_SHADER_INSTANCE_EXC>();
    const uint64_t code[2] = {0x0123456789abcdef, 0x1122334455667788};
    info->shaderVersion = 0xffff0400;
    info->instance = instance.get();
    // Info and instance point at each other; the upload is given only the info and reaches the
    // code through its instance.
    instance->pShaderInfo = info.get();
    instance->code = code;
    instance->codeLength = sizeof(code);

    EXPECT_EQ(stmSetVidmemCode_exc(server(), info.get(), nullptr), 0);
    MM_ALLOCATION_EXC &allocation = instance->codeAllocation;
    EXPECT_EQ(sizeOf(allocation), 24u);
    EXPECT_EQ(coretest::packed(allocation.driverId), 36u) << "the pixel stage's code";
    const std::vector<uint8_t> bytes = memoryOf(allocation, 24);
    EXPECT_EQ(std::memcmp(bytes.data(), code, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.end()), std::vector<uint8_t>(8, 0xff));
    EXPECT_EQ(instance->psCodeAddress[0], coretest::packed(allocation.kernelWord));
    EXPECT_EQ(server()->content.contentByte & DUZ2_CONTENT_KIND1, 0);
    const uint32_t a = allocation.kernelWord;
    const Commands c = lastSubmission();
    // The pixel stage's instruction cache and the shader L2 are invalidated over the same range.
    // Each command is three words, two of them addresses, which makes six words and four
    // relocations.
    EXPECT_EQ(c.words, (std::vector<uint32_t>{0xd9201000, a, a + 16 + 255, kSpL2, a, a + 16 + 255}));
    ASSERT_EQ(c.patches.size(), 4u);
    EXPECT_EQ(c.patches[0].slot, static_cast<uint32_t>(SlotBase[66]));
    EXPECT_EQ(c.patches[1].slot, static_cast<uint32_t>(SlotBase[67]));
    EXPECT_EQ(c.patches[1].offset, 16u + 255);

    // Unchanged code is not uploaded again; changed code is.
    EXPECT_EQ(stmSetVidmemCode_exc(server(), info.get(), nullptr), 0);
    EXPECT_TRUE(submitted().empty());
    // Forces a new upload although the code already sits in its allocation; the six words are the
    // two invalidates again.
    instance->codeChanged = 1;
    EXPECT_EQ(stmSetVidmemCode_exc(server(), info.get(), nullptr), 0);
    EXPECT_EQ(submitted().size(), 6u);
    mmFree_exc(server(), &allocation);
}

// The stage type alone picks the command word, which is also the return value. A type without a
// word, 0xfff7, returns 0 and emits nothing, and a null cursor returns 0 as well.
TEST_F(ShaderStateTest, InstructionCacheInvalidateWordsByStage)
{
    struct Case {
        uint32_t type, word;
    };
    // The first six words are the last row of the stage table. 0xfff9 and 0xfff8 lie below that
    // table's first type, 0xfffa, and still have words of their own.
    const Case cases[] = {{0xfffa, 0xd8d01000}, {0xfffb, 0xd9501000}, {0xfffc, 0xd9401000},
                          {0xfffd, 0xd8e01000}, {0xfffe, 0xd8d01000}, {0xffff, 0xd9201000},
                          {0xfff9, 0xd9001000}, {0xfff8, 0xd9101000}, {0xfff7, 0}};
    MM_ALLOCATION_EXC *code = allocate(4096);
    for (const Case &k : cases) {
        const Commands c = emitted([&](uint32_t **cursor) {
            EXPECT_EQ(stmInvalidateEuL1ICache_exc(server(), code, k.type, 100, 64, cursor), k.word);
        });
        const uint32_t a = code->kernelWord;
        // Length 100 at offset 64 runs from a + 64 to a + 64 + 100 + 255 = a + 419.
        const std::vector<uint32_t> expected =
            k.word ? std::vector<uint32_t>{k.word, a + 64, a + 64 + 100 + 255} : std::vector<uint32_t>{};
        EXPECT_EQ(c.words, expected) << std::hex << k.type;
    }
    EXPECT_EQ(stmInvalidateEuL1ICache_exc(server(), code, 0xfffe, 4, 0, nullptr), 0u);
}

// 0x2000000 is bit 25. Having the bit is the default, so within 0 to 31 a module has to be listed
// to go without it.
TEST(ModuleBypass, OnlyTheListedModulesGoWithoutTheBypassBit)
{
    const uint32_t without[] = {0, 1, 3, 13, 14, 16, 17, 18, 20, 21};
    for (uint32_t n = 0; n < 32; ++n) {
        const bool listed = std::find(std::begin(without), std::end(without), n) != std::end(without);
        EXPECT_EQ(SET_MODULE_EXT_BYPASS(n), listed ? 0u : 0x2000000u) << n;
    }
}

TEST_F(ShaderStateTest, RecompileImmediateConstantsAreCopiedInvalidatedAndAddressed)
{
    STM_SHADER_STATE_EXC *state = initState(STM_SHADER_TYPE_VS);
    // Multiplying by the odd number 7 gives 256 different byte values, so data copied to a wrong
    // offset does not match.
    for (uint32_t i = 0; i < STM_IMMEDIATE_CONSTANT_SIZE; ++i)
        state->icbImage[i] = static_cast<uint8_t>(i * 7);
    uint32_t header = 0;
    const Commands c = emitted(
        [&](uint32_t **cursor) { header = stmUpdateRecompileImmConstBuffer(server(), state, cursor); });
    // The return value is the header of the closing register write: 13 * 1024 + 26 * 4 = 0x3468
    // above 0x30000000. The same 19 is added to register 7 and to the relocation base for id 11.
    EXPECT_EQ(header, 0x30003468u) << "block 13, register 7 + 19";
    const uint32_t a = state->immediateConstants.kernelWord;
    EXPECT_GE(c.find({kSpL2, a, a + 256 + 255, 0x30003468, a}), 0);
    const kqg_emu_patch_entry *patch = c.patchAt(static_cast<uint32_t>(c.words.size() - 1));
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->slot, static_cast<uint32_t>(SlotBase[11] + 19));
    const std::vector<uint8_t> bytes = memoryOf(state->immediateConstants, 256);
    EXPECT_EQ(std::memcmp(bytes.data(), state->icbImage, 256), 0);
}

// Register r of group g goes to byte (16 * g + r) * 16, so register 5 of group 2 lands at 37 * 16
// = 592. Booleans start at register 256 and integers at 272, which are the constant area's offsets
// 0x1000 and 0x1100.
TEST_F(ShaderStateTest, DefaultConstantsGoToTheirPlacesInTheConstantArea)
{
    STM_SHADER_STATE_EXC *state = initState(STM_SHADER_TYPE_VS);
    auto info = std::make_unique<STM_SHADER_INFO_EXC>();
    info->shaderVersion = 0xfffe0300;
    info->constUsedCount = 6;
    // Bank 2: registers 0-2 and 5 defined; booleans: 3; integers: 1.
    SCM_CONST_GROUP_EXC &bank = info->constGroups[2];
    // Each register takes four mask bits, so 0x00f00fff covers registers 0 to 2 in bits 0 to 11
    // and register 5 in bits 20 to 23.
    bank.masks[SCM_CONST_USED] = bank.masks[SCM_CONST_DECLARED] = bank.masks[SCM_CONST_DEFINED] =
        0x00f00fff;
    info->constGroups[SCM_CONST_GROUP_BOOL].masks[SCM_CONST_DECLARED] =
        info->constGroups[SCM_CONST_GROUP_BOOL].masks[SCM_CONST_DEFINED] = 0xf000;
    info->constGroups[SCM_CONST_GROUP_INT].masks[SCM_CONST_DECLARED] =
        info->constGroups[SCM_CONST_GROUP_INT].masks[SCM_CONST_DEFINED] = 0xf0;
    // Every value encodes its own place: group 2, register 5, component 1 is 0x20501. A misplaced
    // copy therefore shows where it came from.
    for (uint32_t g = 0; g < SCM_CONST_DEFAULT_GROUPS; ++g)
        for (uint32_t r = 0; r < 16; ++r)
            for (uint32_t k = 0; k < 4; ++k)
                info->constDefaults[g][r][k] = g << 16 | r << 8 | k;
    STM_SHADER_EXC shader{};
    shader.pInfo = info.get();
    ASSERT_EQ(stmGenerateShaderInfo_exc(server(), &shader), 0);
    // One bit per group with defaults: group 2, the booleans as group 16 and the integers as group
    // 17. The upload below goes by this mask.
    ASSERT_EQ(shader.defaultConstantMask, 1u << 2 | 1u << 16 | 1u << 17);

    HWMARG_VIDMEMCOPY_EXC copy{};
    copy.buf.pDstAllocation = &state->constantArea;
    EXPECT_EQ(stmUpdateDefCbImage_exc(server(), &shader, &copy, nullptr), 0);
    submitted();
    const std::vector<uint8_t> area = memoryOf(state->constantArea, 4608);
    auto at = [&](uint32_t byte) { return area.data() + byte; };
    EXPECT_EQ(std::memcmp(at((16 * 2 + 0) * 16), info->constDefaults[2][0], 48), 0);
    EXPECT_EQ(std::memcmp(at((16 * 2 + 5) * 16), info->constDefaults[2][5], 16), 0);
    // Registers 3 and 4 lie between the two defined runs and have to stay zero.
    EXPECT_EQ(std::vector<uint8_t>(at((16 * 2 + 3) * 16), at((16 * 2 + 5) * 16)),
              std::vector<uint8_t>(32, 0));
    EXPECT_EQ(std::memcmp(at((256 + 3) * 16), info->constDefaults[16][3], 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(at((256 + 3) * 16 + 4), at((256 + 4) * 16)),
              std::vector<uint8_t>(12, 0))
        << "a boolean takes one word";
    EXPECT_EQ(std::memcmp(at((272 + 1) * 16), info->constDefaults[17][1], 16), 0);

    // With no group marked nothing may be submitted, even though the defaults are still in info.
    shader.defaultConstantMask = 0;
    EXPECT_EQ(stmUpdateDefCbImage_exc(server(), &shader, &copy, nullptr), 0);
    EXPECT_TRUE(submitted().empty());
}

// With a null cursor the command goes out in a submission of its own. 32 bytes at offset 16 give
// the relocation offsets 16 and 16 + 32 + 255 = 303.
TEST_F(ShaderStateTest, SpL2InvalidateTakesItsOwnSpace)
{
    MM_ALLOCATION_EXC *allocation = allocate(4096);
    EXPECT_EQ(stmInvalidateSpL2Cache_exc(server(), allocation, 32, 16, nullptr), 0);
    const Commands c = lastSubmission();
    const uint32_t a = allocation->kernelWord;
    EXPECT_EQ(c.words, (std::vector<uint32_t>{kSpL2, a + 16, a + 16 + 32 + 255}));
    ASSERT_EQ(c.patches.size(), 2u);
    EXPECT_EQ(c.patches[0].offset, 16u);
    EXPECT_EQ(c.patches[1].offset, 16u + 32 + 255);
}

// ---------------------------------------------------------------------------------------
// Stream output

TEST(StreamOutput, TheRegisterBlockCountsComponentsPerStream)
{
    // The gap entry outputs nothing but moves the component count on by its two mask bits: four
    // components, then two skipped, so register 2 starts at component 6.
    const STM_STREAMOUT_ENTRY_EXC entries[] = {
        {0, 0, 0, 0xf, {}}, {0, 0, STM_STREAMOUT_GAP, 0x3, {}}, {0, 0, 2, 0x1, {}}, {1, 1, 5, 0x1, {}},
        {4, 0, 1, 0x1, {}},  // no such slot: left out
    };
    auto info = std::make_unique<STM_STREAMOUT_INFO_EXC>();
    info->pEntries = entries;
    // Includes the entry that is left out.
    info->entryCount = 5;
    info->strides[0] = 16;
    info->strides[1] = 32;
    info->streamCount = 1;
    info->rasterizedStream = 1;
    // The server may be null because the block is built from info alone.
    stmSetupSteamOutInfo_exc(nullptr, info.get());
    const uint32_t *b = info->block;
    const std::vector<uint32_t> head(b, b + 20);
    // Only the first 20 words are compared whole; the words per register that follow are sampled
    // below. Four strides are written, so 16 and 32 are followed by two zeros.
    const std::vector<uint32_t> expected = {0x31003c00, 1u << 28 | 3u << 24 | 3u << 20,
                                            0x3ff00000, 0x31004010,
                                            1u << 7,    0x180,
                                            0x31003c58, 2u << 9,
                                            0x1e00,     0x30033c34,
                                            16,         32,
                                            0,          0,
                                            0x30033c48, 0x5,
                                            1u << 5,    0,
                                            0,          0x307f4c00};
    EXPECT_EQ(head, expected);
    EXPECT_EQ(info->blockLength, 150u);
    EXPECT_EQ(info->streamMask, 3u);
    // Each word holds two components, low half first: 0x0200 is component 0 and 0x0201 is
    // component 1.
    EXPECT_EQ(b[20], 0x02010200u) << "x and y of slot 0, register 0";
    EXPECT_EQ(b[21], 0x02030202u);
    // A register takes two words, so register 2 starts at 20 + 4, and its low half is 0x200 plus
    // component 6.
    EXPECT_EQ(b[20 + 2 * 2], 0x206u) << "after the gap's two components";
    // Each stream has 64 registers of its own, so register 5 of stream 1 is entry 69. Its
    // component number starts over, which leaves 0x280 with nothing added.
    EXPECT_EQ(b[20 + (64 + 5) * 2], 0x280u) << "stream 1 counts from 0";
}

}  // namespace

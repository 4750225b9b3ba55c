// Server creation and teardown behind a display over the emulated kernel, the prebuilt
// command words and stage table, and the small server operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Server_exc.h"
#include "emulator/kqg_emu.h"
#include "server_fixture.h"
#include "support/status_codes.h"

namespace {

using coretest::ServerMemory;

// Failure codes have the top bit set, so as an int they are negative. The cast lets them be
// compared with what create returns without mixing signed and unsigned.
constexpr int kNotCreated = static_cast<int>(0x80000008);
using kqgtest::kInvalidArgument;

// Adds nothing to the shared fixture and only gives these tests their own suite name; create,
// service_, pciConfig_ and lib_ are inherited.
class ServerCreationTest : public coretest::ServerTest {};

// Checks the state creation leaves, then tears down and expects the kernel's allocation count, the
// hardware blocks' reference count and their global pointer back at zero. That holds only because
// no second server is alive here.
TEST_F(ServerCreationTest, RoundTripFreesEverything)
{
    ServerMemory server;
    ASSERT_EQ(create(server), 0);
    EXPECT_EQ(server->deviceKind, DUZ2_DEVICE_KIND_VIDEO);
    EXPECT_EQ(server->version, 9u);
    EXPECT_EQ(server->command, 1536u);
    EXPECT_EQ(server->pService, service_.get());
    ASSERT_NE(server->pPatch, nullptr);
    EXPECT_EQ(server->pPatch->appId, 0u);
    EXPECT_EQ(server->options.KQGDW_QueuedFrames, 3u) << "the options were read";
    EXPECT_STREQ(server->options.dumpDirectory, "/tmp/");
    EXPECT_NE(server->pResourcePool, nullptr);
    EXPECT_NE(server->pUavPool, nullptr);
    EXPECT_NE(server->pSignaturePool, nullptr);
    EXPECT_NE(server->pCounterPool, nullptr);
    EXPECT_EQ(server->counterDumpMask, 0x1f);
    EXPECT_NE(server->pRangeList, nullptr);
    EXPECT_NE(server->pRangeList2, nullptr);
    EXPECT_EQ(server->queryPool.sequence, 1u);
    EXPECT_EQ(kqg_emu_allocation_count(), 1u) << "the query pool's marker chunk";
    EXPECT_EQ(server->content.contentByte, DUZ2_CONTENT_SET);
    EXPECT_EQ(server->regImage, 0x00018408u);
    EXPECT_EQ(server->pHWInfo->chipId, 18u);
    EXPECT_EQ(server->pHWInfo->kernelFlag, 1u);
    EXPECT_EQ(server->cteDumpEnabled, 0u);

    EXPECT_EQ(DestroyServer_exc(server.get()), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 0u);
    EXPECT_EQ(g_pHWM_Info, nullptr);
    // The server can still be read after teardown because its memory stays with ServerMemory;
    // DestroyServer_exc releases what the server holds and clears pPatch.
    EXPECT_EQ(server->pPatch, nullptr);
}

// The hardware blocks are process-wide and reference counted: each creation adds one, each
// teardown takes one off, and the globals turn null only when the count goes from 1 to 0. Freeing
// them earlier would leave the other server's pHWInfo and pHWCaps dangling.
TEST_F(ServerCreationTest, ServersTakeSuccessiveIdsAndShareOneHardwareBlock)
{
    ServerMemory first, second;
    ASSERT_EQ(create(first), 0);
    ASSERT_EQ(create(second), 0);
    EXPECT_EQ(second->serverId, first->serverId + 1);
    EXPECT_EQ(first->pHWInfo, second->pHWInfo);
    EXPECT_EQ(first->pHWCaps, second->pHWCaps);
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 2u);

    DestroyServer_exc(first.get());
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 1u);
    ASSERT_NE(g_pHWM_Info, nullptr) << "the second server still holds the blocks";
    EXPECT_EQ(g_pHWM_Info, second->pHWInfo);
    DestroyServer_exc(second.get());
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 0u);
    EXPECT_EQ(g_pHWM_Info, nullptr);
    EXPECT_EQ(g_pHWCaps, nullptr);
}

// Both failures must give the same status and leave nothing behind. A finished creation reads 3
// queued frames, so the 0 expected here shows that the profile is checked before the options.
TEST_F(ServerCreationTest, AMissingOrDamagedProfileFailsCreationBeforeTheOptions)
{
    const std::string shipped = kqgtest::ReadFile(lib_ + "/KQEApp.cfg");
    std::string damaged = shipped;
    // Flipping the lowest bit of the last byte keeps the length, so a check of the size alone
    // would let this profile through.
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    // A null pointer stands for no file at all. Naming both pointers gives them the same type,
    // which the deduction of the braced list in the loop needs.
    const std::string *const missing = nullptr;
    const std::string *const damagedFile = &damaged;
    for (const std::string *contents : {missing, damagedFile}) {
        if (contents)
            kqgtest::WriteFile(lib_ + "/KQEApp.cfg", *contents);
        else
            std::remove((lib_ + "/KQEApp.cfg").c_str());
        ServerMemory server;
        EXPECT_EQ(create(server), kNotCreated);
        EXPECT_EQ(server->options.KQGDW_QueuedFrames, 0u) << "no option was read";
        EXPECT_EQ(server->pResourcePool, nullptr);
        EXPECT_EQ(server->pPatch, nullptr);
        EXPECT_EQ(kqg_emu_allocation_count(), 0u);
        EXPECT_EQ(DUZ2_HWM_ReferenceCount, 0u) << "the shared blocks' count is given back";
        EXPECT_EQ(g_pHWM_Info, nullptr);
    }
}

// The injected status 0x80000002 must come back from create unchanged, unlike a bad profile, which
// gives kNotCreated. Creation has to undo its own work here, since the test calls no
// DestroyServer_exc.
TEST_F(ServerCreationTest, AFailedQueryPoolEndsCreationAndReleasesWhatItMade)
{
    kqg_emu_fail_escape(6, 0x80000002, 1);
    ServerMemory server;
    EXPECT_EQ(create(server), static_cast<int>(0x80000002));
    EXPECT_EQ(server->pResourcePool, nullptr) << "no pool after the query pool";
    EXPECT_EQ(server->queryPool.pPool, nullptr);
    EXPECT_EQ(server->pPatch, nullptr);
    EXPECT_EQ(server->pRangeList, nullptr);
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
}

TEST_F(ServerCreationTest, TheServerImageSurvivesTheClearAndCachesTheProfile)
{
    // Outlives both servers, so what the first creation caches here is still there for the second.
    DUZ2_SERVERIMAGE_EXC image{};
    ServerMemory server;
    // The 0xab fill makes leftovers visible: a field that creation neither clears nor sets would
    // still hold it. pImage has to be written after the fill and before create, which carries it
    // over its own clear.
    std::memset(server.get(), 0xab, CalcServerSize_exc(nullptr));
    server->pImage = &image;
    ASSERT_EQ(create(server), 0);
    EXPECT_EQ(server->pImage, &image);
    EXPECT_EQ(server->deviceKind, DUZ2_DEVICE_KIND_VIDEO) << "everything else was cleared";
    EXPECT_EQ(image.profileCached, 1u);
    EXPECT_EQ(image.profileLength, kqgtest::ReadFile(lib_ + "/KQEApp.cfg").size());
    EXPECT_EQ(image.optionsCached, 0u) << "a video device never caches its options";
    DestroyServer_exc(server.get());

    // The next creation takes the profile from the image, not from the file.
    std::remove((lib_ + "/KQEApp.cfg").c_str());
    ServerMemory again;
    again->pImage = &image;
    ASSERT_EQ(create(again), 0);
    EXPECT_NE(again->pPatch, nullptr);
    DestroyServer_exc(again.get());
}

// A missing record and a record without server memory get the same status, and no reference to the
// hardware blocks stays counted.
TEST_F(ServerCreationTest, WithoutServerMemoryNothingIsCreated)
{
    DUZ2_CREATESERVER_EXC record = coretest::creationRecord(nullptr, service_.get(), &pciConfig_);
    EXPECT_EQ(InitServer_exc(&record), kInvalidArgument);
    EXPECT_EQ(InitServer_exc(nullptr), kInvalidArgument);
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 0u);
}

// ---------------------------------------------------------------------------------------
// Prebuilt words and tables, on a cleared server

TEST(ServerTables, PrebuiltCommandWordsAreTheGoldenOnes)
{
    const uint32_t golden[DUZ2_COMMAND_WORD_COUNT] = {
        0xdaa00000, 0xef000400, 0xd0140000, 0xd0180000, 0xd2401000, 0xd2400000, 0xd2501000,
        0xd2501001, 0xd2501003, 0xd2500000, 0xd2500001, 0xd2500003, 0xd0d00000, 0x01400000,
        0x01500000, 0xd0e00000, 0xd1000000, 0xd1100000, 0xd1200000, 0xd0d02000, 0xd2701000,
        0xd2700000, 0xdc30f000, 0xdc30f800, 0xdc38f000, 0xdc38f800, 0xdc302000, 0xdc302800,
        0xdc382000, 0xdc382800, 0xdc30d000, 0xdc30d800, 0xdc38d000, 0xdc38d800, 0xdc30e000,
        0xdc30e800, 0xdc38e000, 0xdc38e800, 0xdc305800, 0xdc309800, 0xdc304800, 0xdc303800,
        0xdc306800, 0xd2403000, 0xd2402000};
    ServerMemory server;
    InitHardwareCommands_exc(server.get());
    EXPECT_EQ(std::vector<uint32_t>(server->commandWords, server->commandWords + 45),
              std::vector<uint32_t>(golden, golden + 45));

    const DUZ2_HWCMD_TEMPLATES_EXC &t = server->templates;
    // The templates reuse the prebuilt words: this tail, at words 6 to 9, opens with golden word
    // 18, and the template's word 0 is golden word 12.
    const std::vector<uint32_t> drainTail = {0xd1200000, 0x31001c04, 0x1c, 0xff};
    EXPECT_EQ(std::vector<uint32_t>(t.euDrain + 6, t.euDrain + 10), drainTail);
    EXPECT_EQ(t.euDrain[0], 0xd0d00000u);
    EXPECT_EQ(t.euDrain[28], 0x31001c20u);
    EXPECT_EQ(t.euDrain[30], 0xffu);
    EXPECT_EQ(t.ffcConfig[6], 0x3000204cu);
    EXPECT_EQ(t.registerList1[10], 0x001ffff8u);
    EXPECT_EQ(t.registerList2[4], 0x001ffff8u);
    EXPECT_EQ(t.registerList2[10], 7u);
    EXPECT_EQ(t.registerEntries[15], 0x3100548cu);
    EXPECT_EQ(t.registerEntries[17], 0x30000000u);
    EXPECT_EQ(t.ceColorFill[18], 0xbdcc33c0u);
    EXPECT_EQ(t.ceDescriptorCopy[14], 0x3001042cu);
    EXPECT_EQ(t.ceHostCopy[17], 0xc0000000u);
    EXPECT_EQ(t.ceDescriptorCopySharp[24], 0x00010000u);
    EXPECT_EQ(t.ceHostCopySharp[13], 0xbdcc3300u);
}

// The column is the stage type minus 0xfffa, so 0xfffe (VS) is entry 4 and its first value, 6, is
// codeDriverId. The last row holds the same words that stmInvalidateEuL1ICache_exc emits for these
// types.
TEST(ServerTables, StageTableIsTheGoldenOneAndIndexedByStageType)
{
    // Rows in the order of the entry's values; columns CS, DS, HS, GS, VS, PS.
    const uint32_t golden[18][6] = {
        {51, 18, 12, 24, 6, 36},       {52, 19, 13, 25, 7, 37},       {54, 21, 15, 27, 9, 39},
        {56, 23, 17, 29, 11, 41},      {55, 22, 16, 28, 10, 40},      {53, 20, 14, 26, 8, 38},
        {36, 82, 59, 59, 36, 145},     {56, 102, 79, 79, 56, 165},    {57, 103, 80, 80, 57, 166},
        {0, 2, 1, 3, 0, 4},            {13, 21, 20, 14, 13, 18},      {5, 4, 4, 3, 5, 2},
        {7, 6, 6, 5, 7, 4},            {27, 26, 26, 25, 27, 24},      {35, 34, 34, 33, 35, 32},
        {37, 36, 36, 35, 37, 34},      {38, 37, 37, 36, 38, 35},
        {0xd8d01000, 0xd9501000, 0xd9401000, 0xd8e01000, 0xd8d01000, 0xd9201000}};
    ServerMemory server;
    InitShaderStageValueAndFuncTable_exc(server.get());
    for (uint32_t stage = 0; stage < DUZ2_STAGE_COUNT; ++stage) {
        uint32_t values[18];
        // Reads the entry's first 72 bytes as 18 words, so the values must stay 32 bits wide, in
        // this order and ahead of the function pointers.
        std::memcpy(values, &server->stages[stage], sizeof(values));
        for (uint32_t row = 0; row < 18; ++row)
            EXPECT_EQ(values[row], golden[row][stage]) << "stage " << stage << " value " << row + 1;
    }
    const DUZ2_STAGE_ENTRY_EXC *vertex = DUZ2StageEntry(server.get(), 0xfffe);
    EXPECT_EQ(vertex, &server->stages[4]);
    EXPECT_EQ(vertex->codeDriverId, 6u);
    EXPECT_EQ(vertex->pfnInitState, &stmInitShaderVsState_exc);
    EXPECT_EQ(DUZ2StageEntry(server.get(), 0xfffa)->pfnGenerateInstanceRegs,
              &stmiGenerateShaderCsInstanceRegs_exc);
}

// 0x55 is 01010101 in binary, hence 4. The register image is the same value that a full creation
// leaves in regImage.
TEST(ServerTables, BitCountTableAndRegisterImage)
{
    ServerMemory server;
    InitBitCountTable(server.get());
    EXPECT_EQ(server->bitCountTable[0], 0);
    EXPECT_EQ(server->bitCountTable[0x55], 4);
    EXPECT_EQ(server->bitCountTable[255], 8);
    InitRegImage_exc(server.get());
    EXPECT_EQ(server->regImage, 0x00018408u);
}

// Kind 1 sets bits 0 and 1, kind 0 sets bit 0 and clears bit 1, and bit 7 stays as it was: 0x83
// with kind 0 becomes 0x81, while 0x00 with kind 1 becomes 0x03.
TEST(ServerContent, ContentFlagSetMarksTheKindAndKeepsOnlyBit31OfTheWord)
{
    struct Case {
        uint8_t before;
        CMD_CONTENT_EXC kind;
        uint8_t after;
    };
    for (const Case &c : {Case{0x80, CMD_CONTENT_KIND1, 0x83}, Case{0x80, CMD_CONTENT_KIND0, 0x81},
                          Case{0x83, CMD_CONTENT_KIND0, 0x81}, Case{0x00, CMD_CONTENT_KIND1, 0x03}}) {
        ServerMemory server;
        server->content.contentByte = c.before;
        // Starting from all ones shows that bits 0 to 30 are really cleared and not just left at
        // zero.
        server->content.word = 0xffffffff;
        ContentFlagSet(server.get(), c.kind);
        // The cast prints the byte as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(server->content.contentByte, c.after) << int(c.before) << " kind " << c.kind;
        EXPECT_EQ(server->content.word, 0x80000000u);
    }
}

}  // namespace

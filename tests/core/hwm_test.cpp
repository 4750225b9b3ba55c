// The hardware manager: the shared hardware description from the kernel's device
// information, the capabilities and tile sizes, the simulator hooks, and the failures of
// its creation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_caps_exc.h"
#include "core/hwm_exc.h"
#include "emulator/kqg_emu.h"
#include "host_memory.h"
#include "server_fixture.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"
#include "support/status_codes.h"

namespace {

using coretest::ServerMemory;

using kqgtest::kOutOfMemory;

class HardwareInformationTest : public coretest::HardwareTest {
protected:
    // The slice mask a further server's creation leaves in the shared block.
    uint32_t sliceMaskOfRevision(uint8_t revision)
    {
        // The revision has to be set before the device information is read, since the creation
        // takes it from `pci`. The extra server rewrites the block it shares with server_, and its
        // reference is dropped again so that the count returns to 1.
        kqg_emu_set_revision(revision);
        HWM_PCI_CONFIG_SPACE pci = coretest::deviceInformation();
        EXPECT_EQ(pci.revisionId, revision);
        ServerMemory other;
        other->pService = service_.get();
        EXPECT_EQ(hwmCreate_exc(other.get(), &pci), 0);
        EXPECT_EQ(std::memcmp(g_pHWM_Info->pciHeader, &pci, HWM_PCI_HEADER_COPY), 0);
        const uint32_t mask = g_pHWM_Info->sliceMask;
        hwmDestroy_exc(other.get());
        return mask;
    }
};

TEST_F(HardwareInformationTest, SliceMaskFollowsTheRevisionOfTheDeviceInformation)
{
    EXPECT_EQ(server_->pHWInfo->sliceMask, 2u) << "without PCI configuration";
    EXPECT_EQ(server_->pHWInfo->chipId, 18u);
    EXPECT_EQ(server_->pHWInfo->version, 5u);
    // The mask is one bit at the revision's position: 1 << 4 = 0x10 for revision 4.
    EXPECT_EQ(sliceMaskOfRevision(0), 1u);
    EXPECT_EQ(sliceMaskOfRevision(1), 2u);
    EXPECT_EQ(sliceMaskOfRevision(4), 0x10u);
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 1u);
}

TEST_F(HardwareInformationTest, RevisionBeyondTheSliceMaskFailsCreation)
{
    // Revision 32 would need bit 32, one past the end of a 32-bit mask. The creation has to give
    // up before it writes the shared block or counts a reference, because server_ is still using
    // both.
    kqg_emu_set_revision(32);
    HWM_PCI_CONFIG_SPACE pci = coretest::deviceInformation();
    ServerMemory other;
    EXPECT_EQ(hwmCreate_exc(other.get(), &pci), kOutOfMemory);
    EXPECT_EQ(other->pHWInfo, nullptr);
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 1u);
    EXPECT_EQ(g_pHWM_Info->sliceMask, 2u) << "the shared block is untouched";
}

TEST_F(HardwareInformationTest, KernelFlagIsTheKernelsCapabilityWord)
{
    EXPECT_EQ(server_->pHWInfo->kernelFlag, 1u);
    const kqg_emu_escape asked = kqgtest::escapesOf(20).back();
    EXPECT_EQ(kqgtest::get32(asked.command, 24), 2u);
    EXPECT_EQ(kqgtest::get32(asked.command, 28), 6u);
    EXPECT_EQ(kqgtest::get32(asked.command, 20), 40u);

    // The flag lives in the shared block, so a second creation that gets 0 also changes what
    // server_ sees.
    kqg_emu_set_engine_capability(0);
    ServerMemory other;
    other->pService = service_.get();
    ASSERT_EQ(hwmCreate_exc(other.get(), nullptr), 0);
    EXPECT_EQ(g_pHWM_Info->kernelFlag, 0u) << "every server sees the last answer";
    hwmDestroy_exc(other.get());
}

TEST_F(HardwareInformationTest, CreationClearsTheEngineFenceStateAndTeardownCountsOnce)
{
    ServerMemory other;
    // Nonzero leftovers, so that the zeros read afterwards can only come from the creation.
    other->fences.counters[3] = 9;
    other->fences.stations[5].values[10] = 7;
    other->fences.drawCounter = 4;
    ASSERT_EQ(hwmCreate_exc(other.get(), nullptr), 0);
    EXPECT_EQ(other->fences.counters[3], 0u);
    EXPECT_EQ(other->fences.stations[5].values[10], 0u);
    EXPECT_EQ(other->fences.drawCounter, 0u);
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 2u);
    hwmDestroy_exc(other.get());
    // The second call finds a server that already gave up its reference; counting down again would
    // free the block under server_.
    hwmDestroy_exc(other.get());
    EXPECT_EQ(DUZ2_HWM_ReferenceCount, 1u) << "a destroyed server holds nothing any more";
}

// ---------------------------------------------------------------------------------------
// Without a display

class BareHardwareTest : public ::testing::Test {
protected:
    // Runs also after a failed assertion, so a pending allocation failure cannot reach the next
    // test. Each test then starts from a count of 0, which makes its first creation the one that
    // allocates the shared blocks.
    void TearDown() override
    {
        coretest::stopHostAllocationFailures();
        hwmDestroy_exc(server_.get());
        EXPECT_EQ(DUZ2_HWM_ReferenceCount, 0u);
    }

    ServerMemory server_;
};

TEST_F(BareHardwareTest, EitherFailedAllocationLeavesNothingBehind)
{
    // With 0 the first allocation fails, with 1 the second, after the first one succeeded and must
    // be given back. Both global pointers have to be null again, or the creation at the end would
    // start from a half-built state.
    for (unsigned successes : {0u, 1u}) {
        coretest::failHostAllocationAfter(successes);
        EXPECT_EQ(hwmCreate_exc(server_.get(), nullptr), kOutOfMemory) << successes;
        EXPECT_EQ(g_pHWM_Info, nullptr);
        EXPECT_EQ(g_pHWCaps, nullptr);
        EXPECT_EQ(DUZ2_HWM_ReferenceCount, 0u);
    }
    coretest::stopHostAllocationFailures();
    EXPECT_EQ(hwmCreate_exc(server_.get(), nullptr), 0);
}

TEST_F(BareHardwareTest, CapabilityWordsAndSurfaceCaps)
{
    ASSERT_EQ(hwmCreate_exc(server_.get(), nullptr), 0);
    const uint32_t golden[30] = {8,      16,     4,    4,    8,    320,  256, 16, 16, 128,
                                 224,    16,     16,   256,  40,   16,   6,   16, 0x20000,
                                 0x20000, 8192, 8192, 0, 0x00128140, 1, 1, 64, 28, 5, 4};
    EXPECT_EQ(std::vector<uint32_t>(server_->pHWCaps->words, server_->pHWCaps->words + 30),
              std::vector<uint32_t>(golden, golden + 30));
    for (const DUZ2_HWM_CAPS_INFO_EXC &caps : server_->pHWInfo->surfaceCaps) {
        EXPECT_EQ(caps.pTileInfo, &hwmTileInfo_exc);
        EXPECT_EQ(caps.word1, 256u);
        EXPECT_EQ(caps.word2, 0xbf000000u);
        EXPECT_EQ(caps.word3, 0xbf000000u);
    }
    EXPECT_EQ(server_->pSurfaceCaps, &server_->pHWInfo->surfaceCaps[0]);
    EXPECT_EQ(server_->pHWInfo->kernelFlag, 0u) << "no kernel to ask";

    DUZ2_HWCAPS_EXC written{};
    // Starting from all ones shows which bits the function clears: 0xfffe87ff has lost bits 11 to
    // 14 and 16, while the rest are set by it or left as they were.
    written.words[23] = 0xffffffff;
    hwmInitHWCaps_exc(server_.get(), &written);
    EXPECT_EQ(written.words[23], 0xfffe87ffu) << "the flag bytes keep what they may keep";
}

TEST_F(BareHardwareTest, TileSizesByBitsPerPixelAndMultisampling)
{
    ASSERT_EQ(hwmCreate_exc(server_.get(), nullptr), 0);
    struct Case {
        uint32_t bits, mode, width, height;
    };
    // Without multisampling a tile holds 16384 bytes: 128 x 128 at 8 bits, 64 x 64 at 32, 32 x 16
    // at 256. Odd sizes take the tile of the next larger one, 24 that of 32 and 48 that of 64.
    // Modes 1, 2 and 3 leave a half, a quarter and an eighth: 16 x 16 at 64 bits is 2048 bytes.
    // Pairs that have no tile give 0 for both sides.
    for (const Case &c : {Case{8, 0, 128, 128}, Case{1, 0, 128, 128}, Case{16, 0, 128, 64},
                          Case{24, 0, 64, 64}, Case{32, 0, 64, 64}, Case{48, 0, 64, 32},
                          Case{64, 0, 64, 32}, Case{96, 0, 32, 32}, Case{128, 0, 32, 32},
                          Case{256, 0, 32, 16}, Case{32, 1, 64, 32}, Case{8, 2, 64, 64},
                          Case{64, 3, 16, 16}, Case{256, 2, 0, 0}, Case{8, 0xffffffff, 0, 0}}) {
        EXPECT_EQ(hwmCalcTileWidth_exc(server_.get(), c.bits, c.mode), c.width)
            << c.bits << " bits, mode " << c.mode;
        EXPECT_EQ(hwmCalcTileHeight_exc(server_.get(), c.bits, c.mode), c.height)
            << c.bits << " bits, mode " << c.mode;
    }
}

TEST_F(BareHardwareTest, MultiSliceOnlyWithMoreThanOneEnabledSlice)
{
    ASSERT_EQ(hwmCreate_exc(server_.get(), nullptr), 0);
    server_->options.KQGDW_SliceEnableMask = 0xffffffff;
    EXPECT_EQ(hwmIsMultiSlice_exc(server_.get()), 0u) << "one slice";
    server_->pHWCaps->words[HWCAPS_SLICE_COUNT] = 2;
    EXPECT_NE(hwmIsMultiSlice_exc(server_.get()), 0u);
    // Mask 2 leaves just one of the two slices enabled, so the count alone does not decide.
    server_->options.KQGDW_SliceEnableMask = 2;
    EXPECT_EQ(hwmIsMultiSlice_exc(server_.get()), 0u);
    server_->pHWCaps->words[HWCAPS_SLICE_COUNT] = 1;
}

// ---------------------------------------------------------------------------------------
// The hooks of a simulator host

std::vector<std::string> asked;
// Namespace scope matters: the server stores the pointer the hook returned, not a copy, as the
// check on values[3] shows.
const uint32_t kSimulatorChip = 0x1234;
const uint32_t kSimulatorSync = 1;

void *simulatorInfo(const char *name)
{
    asked.push_back(name);
    if (std::string(name) == "DWORD_HWCHIPTYPE")
        return const_cast<uint32_t *>(&kSimulatorChip);
    if (std::string(name) == "@BOOL_ENABLESYNC")
        return const_cast<uint32_t *>(&kSimulatorSync);
    // Null means the host has no such setting, and the default is used.
    return nullptr;
}

int simulatorRegistry(const char *name, uint32_t *pValue)
{
    asked.push_back(name);
    if (std::string(name) == "UseCPUBlt" || std::string(name) == "EnabelResolve")
        *pValue = 5;
    return 0;
}

TEST(SimulatorHooks, AskedOnlyWhenAHostInstalledThem)
{
    ServerMemory server;
    asked.clear();
    hwmInitCModelInfo_exc(server.get());
    hwmGetRegistryFromCModelIni_exc(server.get());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(server->cmodel.present, 0u);

    pfnGetCModelInfo = simulatorInfo;
    pfnGetRegistryFromCModelIni = simulatorRegistry;
    hwmInitCModelInfo_exc(server.get());
    hwmGetRegistryFromCModelIni_exc(server.get());
    // The hooks are global, so they are taken out at once to keep later tests from calling them.
    pfnGetCModelInfo = nullptr;
    pfnGetRegistryFromCModelIni = nullptr;

    // The chip type is asked first, at index 0, then the settings, then 27 registry names. Setting
    // i is therefore asked[i + 1], and the registry begins at HWM_CMODEL_SETTING_COUNT + 1.
    ASSERT_EQ(asked.size(), 1u + HWM_CMODEL_SETTING_COUNT + 27u);
    EXPECT_EQ(asked[1], "@BOOL_CREATELINEARSURFACE");
    EXPECT_EQ(asked[HWM_CMODEL_SETTING_COUNT], "@VERTEXDATAINFO");
    EXPECT_EQ(asked[HWM_CMODEL_SETTING_COUNT + 1], "ZL1Enable");
    EXPECT_EQ(asked.back(), "VideoSigMode");
    EXPECT_EQ(server->cmodel.present, 1u);
    EXPECT_EQ(server->cmodel.chipType, kSimulatorChip);
    auto value = [&](uint32_t i) { return *static_cast<const uint32_t *>(server->cmodel.values[i]); };
    EXPECT_EQ(value(0), 0u) << "@BOOL_CREATELINEARSURFACE defaults to false";
    EXPECT_EQ(value(2), 1u) << "@BOOL_ENABLEEUOPT defaults to true";
    EXPECT_EQ(server->cmodel.values[3], &kSimulatorSync);
    EXPECT_EQ(value(25), 1u) << "@BOOL_DISABLEHWCONTEXTSWITCH defaults to true";
    EXPECT_EQ(value(36), 0u) << "numbers default to 0";
    EXPECT_EQ(server->options.KQGDW_UseCPUBlt, 5u);
    EXPECT_EQ(server->options.EnabelResolve, 5u);
}

}  // namespace

// The CnM helpers: the register preamble, the annotated register list, the numbering of
// picture dumps, the slice-data copy and the firmware upload.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"

namespace decodetest {
namespace {

class CnMHelpersTest : public DecodeDeviceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DecodeDeviceTest::SetUp());
        if (IsSkipped())
            return;
        decode_ = decoder(DXVADDI_ModeMPEG2_VLD);
        ASSERT_TRUE(decode_);
    }
    DUZ2DecodeDevice9_exc *decode_ = nullptr;
};

// 100 filler pairs, the set-up pairs, then the layout and format words of the target.
TEST_F(CnMHelpersTest, ThePreambleFollowsTheTargetsLayoutAndTheDumpOption)
{
    const struct {
        const char *name;
        bool tiled;
        uint32_t dump, layout, format;
    } cases[] = {
        {"tiled", true, 0, 0x1E2000, 0},
        {"tiled, dumping", true, 1, 0x1E2000, 0},
        {"linear", false, 0, 0x11E2000, 4},
        {"linear, dumping", false, 1, 0x11E2000, 0},
    };
    const uint32_t setUp[] = {0x4C10C, 4,          0x4C114, 0,          0x4C170, 0,
                              0x4C140, 0,          0x4C02C, 1,          0x4DC80, 0x100001FF,
                              0x4C124, 0x4000000,  0x4C1B4, 0x20,       0x4DD14, 0x0FFF0003,
                              0x4DD18, 17100000};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        D3D9DRV_RESOURCE *nv12 = create(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 1, c.tiled);
        ASSERT_TRUE(nv12);
        ASSERT_EQ(setTarget(decode_, nv12, 0), 0);
        server()->options.KQGDW_Enable_CnM_Dump = c.dump;
        std::vector<uint32_t> list(230, 0xDEADBEEF);
        EXPECT_EQ(decode_->FirmWareSetting_CnM(list.data()), list.data() + 224);
        for (uint32_t i = 0; i < 100; ++i) {
            ASSERT_EQ(list[2 * i], 0x4DA44u) << i;
            ASSERT_EQ(list[2 * i + 1], 0u) << i;
        }
        EXPECT_EQ(std::vector<uint32_t>(list.begin() + 200, list.begin() + 220),
                  std::vector<uint32_t>(std::begin(setUp), std::end(setUp)));
        EXPECT_EQ(std::vector<uint32_t>(list.begin() + 220, list.begin() + 230),
                  (std::vector<uint32_t>{0x4DD3C, c.layout, 0x4C110, c.format, 0xDEADBEEF, 0xDEADBEEF,
                                         0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF}));
    }
}

// The register list goes to its fixed file, appended, one annotated line per pair.
TEST_F(CnMHelpersTest, RegisterListsAreAppendedAsAnnotatedText)
{
    const std::string reg = mounts_.Overlay("/root/reg");
    ASSERT_FALSE(reg.empty());
    const uint32_t pairs[] = {0x4C16C, 7, 0x4C16C, 2, 0x4C02C, 0, 0x4C10C, 4, 0x4C178, 1, 0x12345, 0xABCDEF};
    decode_->DumpCmd_CnM(pairs, pairs, 0, 3);
    decode_->DumpCmd_CnM(pairs, pairs + 12, 0, 4);
    EXPECT_EQ(kqgtest::ReadFile(reg + "/regAll.txt"),
              "// Pic 3\r\n"
              "// Pic 4\r\n"
              "0004c16c 00000007\r\n"
              "0004c16c 00000002 \t// MPEG2\r\n"
              "0004c02c 00000000 \t// Turn off TimeOut \r\n"
              "//****** FirmWareSetting *****/\r\n0004c10c 00000004\r\n"
              "0004c178 00000001 \t// IDCT or MPEG4 VLD Dixv311 case:\r\n"
              "00012345 00abcdef\r\n");
}

// Both fields of a frame share a number; a reset starts again at 0.
TEST_F(CnMHelpersTest, PictureDumpsNumberBothFieldsOfAFrameAlike)
{
    kqgtest::TempDir dir;
    kqgtest::ScopedWorkingDirectory in(dir.path());
    ASSERT_EQ(mkdir(dir.File("YUV").c_str(), 0700), 0);
    D3D9DRV_RESOURCE *nv12 = target(64, 32, 1);
    ASSERT_TRUE(nv12);
    ASSERT_EQ(setTarget(decode_, nv12, 0), 0);
    decode_->DumpImage_CnM(0, 1, 0, 1);  // top field
    decode_->DumpImage_CnM(0, 2, 0, 0);  // bottom field
    decode_->DumpImage_CnM(0, 3, 0, 0);  // frame
    for (const char *name : {"YUV/000.nv12t", "YUV/001.nv12t"})
        EXPECT_FALSE(kqgtest::ReadFile(dir.File(name)).empty()) << name;
    EXPECT_TRUE(kqgtest::ReadFile(dir.File("YUV/002.nv12t")).empty());
    for (const char *name : {"Z:\\BMP\\000.bmp", "Z:\\BMP\\001.bmp"})
        EXPECT_EQ(kqgtest::ReadFile(dir.File(name)).size(), 54u + 64 * 32 * 4) << name;
}

// The named dumps carry the name and the count of dumped frames, bounded in length.
TEST_F(CnMHelpersTest, NamedDumpsCarryTheNameAndTheFrameCount)
{
    kqgtest::TempDir dir;
    kqgtest::ScopedWorkingDirectory in(dir.path());
    D3D9DRV_RESOURCE *nv12 = target(64, 32, 1);
    ASSERT_TRUE(nv12);
    ASSERT_EQ(setTarget(decode_, nv12, 0), 0);
    decode_->dumpFrameCount = 12;
    EXPECT_EQ(decode_->DumpDecodeRTBIN(0, "pic", 0), 0u);
    EXPECT_EQ(decode_->DumpDecodeRTBMP(0, "pic"), 0u);
    EXPECT_FALSE(kqgtest::ReadFile(dir.File("c:\\kqdxvaDump\\pic_0012.NV12")).empty());
    EXPECT_FALSE(kqgtest::ReadFile(dir.File("c:\\kqdxvaDump\\pic_0012.bmp")).empty());
    const std::string longName(200, 'n');
    EXPECT_EQ(decode_->DumpDecodeRTBMP(0, longName.c_str()), 0u);
    const std::string cut = "c:\\kqdxvaDump\\" + longName.substr(0, 79 - 14);
    EXPECT_FALSE(kqgtest::ReadFile(dir.File(cut)).empty()) << "79 characters of the name";
}

// Slice data goes into the allocation; more than it holds is refused.
TEST_F(CnMHelpersTest, SliceDataIsCopiedIntoVideoMemory)
{
    MM_ALLOCATION_EXC buffer{};
    ASSERT_EQ(decode_->memMan.CreateAllocation(&buffer, 256, MM_POOL_LOCAL), 0u);
    const uint8_t data[64] = {1, 2, 3, 4, 5};
    EXPECT_EQ(decode_->SaveSliceDateInVideoMemory_CnM(server(), buffer, sizeof data, data), 0u);
    EXPECT_EQ(memcmp(kernelMemory(buffer), data, sizeof data), 0);
    const uint64_t size = buffer.size;
    EXPECT_EQ(decode_->SaveSliceDateInVideoMemory_CnM(server(), buffer, static_cast<uint32_t>(size) + 1, data),
              0x80000003u);
    decode_->memMan.DestroyAllocation(&buffer);
}

// The upload asks the kernel for its boot-code area once per server; a kernel without
// one leaves it to be done, and an upload done is not repeated.
TEST_F(CnMHelpersTest, TheFirmwareUploadNeedsTheKernelsArea)
{
    size_t escapes = kqg_emu_escape_count();
    decode_->InitialBootCode_CnM();
    EXPECT_EQ(kqgtest::escapesOf(20, escapes).size(), 1u);
    EXPECT_EQ(server()->bootCodeLoaded, 0u);
    server()->bootCodeLoaded = 1;
    escapes = kqg_emu_escape_count();
    decode_->InitialBootCode_CnM();
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
    EXPECT_EQ(decode_->QueryDecodeExecuteStatus(), 0u);
}

}  // namespace
}  // namespace decodetest

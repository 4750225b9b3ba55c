// The 3D blit's set-up at device creation: the kernel's 88-byte block (generic sub-code
// 36) and the 396-word command template built from it, and the render-target modes of
// the surface formats.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/3dblt_exc.h"
#include "core/Server_exc.h"
#include "core/rm_3dblt_exc.h"
#include "support/blt3d_template.h"
#include "server_fixture.h"

namespace {

using coretest::expectedTemplate;
using coretest::expectWords;
using coretest::words;

// Runs the 3D blit's set-up on the fixture's server and compares what it leaves there, the kernel
// block and the command template, with a template that expectedTemplate() writes out from the same
// block. One test calls the builder directly on memory of its own; the others go through
// rmInit3DBlt_exc, where the escape, the option and the server image take part. The format mode
// table needs no server and is tested without the fixture.
class Blt3DTest : public coretest::EngineTest {};

TEST_F(Blt3DTest, SubCode36GivesTheBlockTheTemplateIsBuiltFrom)
{
    // The count before the call is also the index of the escape the call adds, which is how that
    // escape is read back below.
    const size_t escapes = kqg_emu_escape_count();
    ASSERT_EQ(rmInit3DBlt_exc(server()), 0);
    ASSERT_EQ(kqg_emu_escape_count(), escapes + 1);
    kqg_emu_escape escape{};
    ASSERT_EQ(kqg_emu_get_escape(escapes, &escape), 0);
    uint32_t payload[8];
    std::memcpy(payload, escape.command + 24, sizeof(payload));
    EXPECT_EQ(escape.code, 20u);
    EXPECT_EQ(payload[0], 36u) << "sub-code";
    EXPECT_EQ(payload[3], 0u) << "no input";
    EXPECT_EQ(payload[6], 88u) << "output size";

    std::vector<uint32_t> block(BLT3D_BLOCK_DWORDS);
    for (uint32_t k = 0; k < BLT3D_BLOCK_DWORDS; ++k)
        block[k] = KQG_EMU_BLIT_BLOCK_WORD(k);
    EXPECT_EQ(std::vector<uint32_t>(server()->blt3DBlock, server()->blt3DBlock + BLT3D_BLOCK_DWORDS), block);
    expectWords(words(server()->blt3DTemplate), expectedTemplate(block.data()));
}

TEST_F(Blt3DTest, TheTemplateIsClearedBeforeItIsBuilt)
{
    const uint32_t block[BLT3D_BLOCK_DWORDS] = {0x100, 0x200, 0x300, 0x400, 0x11, 0x12, 0x13, 0x14};
    auto command = std::make_unique<_3DBLT_HWCMD_EXC>();
    // A template word that the builder skips would keep 0xabababab and differ from the expected
    // list.
    std::memset(command.get(), 0xab, sizeof(*command));
    EXPECT_EQ(Init3DBltCmd_exc(0, command.get(), block), 0);
    expectWords(words(*command), expectedTemplate(block));
}

TEST_F(Blt3DTest, TheHitTestOptionClearsItsFieldAndMarksTheServerImage)
{
    auto image = std::make_unique<DUZ2_SERVERIMAGE_EXC>();
    server()->pImage = image.get();
    struct Case {
        uint32_t option, word241, ready;
    };
    // The two words differ in 0x20. Running the set option first lets the second pass show that
    // the field comes back when the template is rebuilt.
    for (const Case &c : {Case{1, 0x08204a00, 1}, Case{0, 0x08204a20, 0}}) {
        server()->options.KQGDW_ForceHittestSizeZero = c.option;
        // 7 is neither expected value, so the 0 of the second case has to be written too.
        image->blt3DReady = 7;
        ASSERT_EQ(rmInit3DBlt_exc(server()), 0);
        EXPECT_EQ(server()->blt3DTemplate.dw[241], c.word241) << "option " << c.option;
        EXPECT_EQ(image->blt3DReady, c.ready) << "option " << c.option;
    }
    // The image dies with this test while the server lives on into the teardown.
    server()->pImage = nullptr;
}

TEST_F(Blt3DTest, AFailedEscapeIsTheStatusAndLeavesTheTemplateZero)
{
    kqg_emu_fail_escape(20, 0x80000001, 1);
    EXPECT_EQ(rmInit3DBlt_exc(server()), static_cast<int>(0x80000001));
    EXPECT_EQ(words(server()->blt3DTemplate), std::vector<uint32_t>(BLT3D_TEMPLATE_DWORDS, 0));
}

TEST(SurfaceFormatModes, RenderTargetModeOfEachFormat)
{
    struct Case {
        uint32_t format, mode;
    };
    const Case cases[] = {{0, 0},   {3, 4},   {4, 2},   {9, 1},   {12, 5},  {14, 3},  {26, 1},
                          {29, 1},  {35, 0},  {42, 4},  {62, 5},  {64, 3},  {65, 1},  {99, 1},
                          {100, 0}, {104, 2}, {108, 0}, {113, 1}, {119, 1}, {126, 1}, {127, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(SurfFmtModeTable[c.format], c.mode) << "format " << c.format;
    // The counts add up to 128 and catch a changed entry that the samples above miss.
    uint32_t perMode[6] = {};
    for (uint32_t format = 0; format < HW_SURF_FORMAT_MODE_COUNT; ++format) {
        // Checked before the value indexes the six counters.
        ASSERT_LT(SurfFmtModeTable[format], 6u) << "format " << format;
        ++perMode[SurfFmtModeTable[format]];
    }
    const uint32_t expected[6] = {37, 67, 8, 6, 3, 7};
    for (uint32_t mode = 0; mode < 6; ++mode)
        EXPECT_EQ(perMode[mode], expected[mode]) << "formats of mode " << mode;
}

}  // namespace

// discard and texkill: the active lanes (P6144) lose the failing pixels and the pixel
// reports its new mask. The expected MIR is written out from the kill tests themselves:
// discard_nz keeps the pixels whose value is 0, discard_z those whose value is not, and
// texkill those whose tested components are all at least 0.
#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/lowering_fixture.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace discard_test {

namespace {

using kqgtest::Lines;

constexpr uint32_t kDiscard = 13;  // D3D10 token opcode
constexpr uint32_t kTexkill = 65;  // D3D9 token opcode
constexpr uint32_t kDiscardNonZero = 0x80;
constexpr uint32_t kFcmp = 0x80070806;
constexpr uint32_t kEmitMsk = 0x80821805;
constexpr uint32_t kTexkillUsed = 1u << 1;
constexpr uint32_t kDiscardUsed = 1u << 2;

class DiscardTest : public kqgtest::LoweringTest {
protected:
    // Each kill counts a mask report; the pixel reports its mask once, unpredicated, after
    // the writes of the active lanes.
    void expectMaskReportedOnce(uint32_t kills) {
        uint32_t seen = 0;
        for (const MIR_INST_EXC* pMir : mirInstructions()) {
            if (pMir->opcodeWord != kEmitMsk) {
                continue;
            }
            ++seen;
            EXPECT_TRUE(scmMirFlag(pMir, SCM_MIRF_READS_ACTIVE_LANES));
            EXPECT_FALSE(pMir->pred[0].present);
        }
        EXPECT_EQ(seen, 1u);
        EXPECT_EQ(info()->emitMask, kills);
    }
};

struct DiscardCase {
    const char* name;
    uint32_t control;
    const char* compare;
};

class DiscardFormTest : public DiscardTest, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DiscardFormTest, KeepsThePixelsThatPass) {
    kqgtest::Dx10Program p(0, 0x40);
    p.add(kDiscard, {kqgtest::dx10Src(0, 1, 0x55)}, GetParam().control);  // r1.y
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    const std::string compare = GetParam().compare;
    EXPECT_EQ(mir(), (Lines{compare + " P4123(0), R5(0), 0x00000000", "AND P6144(0), P6144(0), P4123(0)",
                            "EMITMSK P6144(0), 0x00000030", "JUMP 0x00000000"}));
    EXPECT_EQ(info()->headerFlags & (kDiscardUsed | kTexkillUsed), kDiscardUsed);
    expectMaskReportedOnce(1);
}

INSTANTIATE_TEST_SUITE_P(Forms, DiscardFormTest,
                         ::testing::Values(DiscardCase{"NonZero", kDiscardNonZero, "ICMPI_EQ"},
                                           DiscardCase{"Zero", 0, "ICMPI_NE"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two kills report one mask, at the end, behind both.
TEST_F(DiscardTest, KillsReportTheirMaskOnceAtTheEnd) {
    kqgtest::Dx10Program p(0, 0x40);
    p.add(kDiscard, {kqgtest::dx10Src(0, 1, 0x00)}, kDiscardNonZero);
    p.add(kDiscard, {kqgtest::dx10Src(0, 2, 0x00)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    expectMaskReportedOnce(2);
    const kqgtest::Lines lowered = mir();
    ASSERT_GE(lowered.size(), 2u);
    EXPECT_EQ(lowered[lowered.size() - 2], "EMITMSK P6144(0), 0x00000030");
}

struct TexkillCase {
    const char* name;
    uint32_t version;
    uint32_t regType;
    uint32_t mask;
    std::vector<uint32_t> components;  // read by the compares, in order
    Lines mir;
};

class TexkillTest : public DiscardTest, public ::testing::WithParamInterface<TexkillCase> {};

// r1 is R4 to R7 (x to w); the first tested component goes to P4119, the rest through
// P4123 into it. An input prints as its slot, so the components the compares read are
// checked on the MIR.
TEST_P(TexkillTest, KeepsPixelsWithTestedComponentsAtLeastZero) {
    kqgtest::Dx9Program p(GetParam().version);
    p.add(kTexkill, {kqgtest::dx9Dst(GetParam().regType, 1, GetParam().mask)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    Lines expected = GetParam().mir;
    expected.push_back("AND P6144(0), P6144(0), P4119(0)");
    const Lines lowered = mir();
    ASSERT_GE(lowered.size(), expected.size());
    EXPECT_EQ(Lines(lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    std::vector<uint32_t> components;
    for (const MIR_INST_EXC* pMir : mirInstructions()) {
        if (pMir->opcodeWord == kFcmp) {
            components.push_back(pMir->src[0].chanSel >> 6);
        }
    }
    EXPECT_EQ(components, GetParam().components);
    EXPECT_EQ(info()->headerFlags & (kDiscardUsed | kTexkillUsed), kTexkillUsed);
    expectMaskReportedOnce(1);
}

// Coordinate set 1 (V3) interpolated into R(intp) onwards and times 1/w into R(set) onwards.
Lines coordinateSetLoad(uint32_t intp, uint32_t set) {
    Lines lines;
    for (uint32_t c = 0; c < 4; ++c) {
        lines.push_back("INTP_LINEAR R" + std::to_string(intp + c) + "(0), V3(0)startChannel = " + std::to_string(c));
    }
    for (uint32_t c = 0; c < 4; ++c) {
        lines.push_back("FMUL R" + std::to_string(set + c) + "(0), R" + std::to_string(intp + c) + "(0), R16384(0)");
    }
    return lines;
}

Lines texkillSequence(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const std::vector<uint32_t> kXyzComponents = {0, 1, 2};
const Lines kXyz = {"FCMP_GE P4119(0), R4(0), 0x00000000", "FCMP_GE P4123(0), R5(0), 0x00000000",
                    "AND P4119(0), P4119(0), P4123(0)", "FCMP_GE P4123(0), R6(0), 0x00000000",
                    "AND P4119(0), P4119(0), P4123(0)"};

INSTANTIATE_TEST_SUITE_P(
    Models, TexkillTest,
    ::testing::Values(TexkillCase{"Ps20WriteMask", 0xFFFF0200, 0, 0x5, {0, 2},
                                  {"FCMP_GE P4119(0), R4(0), 0x00000000", "FCMP_GE P4123(0), R6(0), 0x00000000",
                                   "AND P4119(0), P4119(0), P4123(0)"}},
                      TexkillCase{"Ps14AlwaysXyz", 0xFFFF0104, 0, 0x1, kXyzComponents, kXyz},
                      // t1 up to ps_1_3: x to z of texture coordinate 1 (input slot 3), whose
                      // reading makes the program interpolate the reciprocal of w first; the
                      // coordinate set is loaded (interpolated, times 1/w) before each compare.
                      TexkillCase{"Ps13TextureCoordinates", 0xFFFF0103, 3, 0xF, kXyzComponents,
                                  texkillSequence({{"INTP_LINEAR R16384(0), V32(0)startChannel = 0", "RCP R16384(0), R16384(0)"},
                                          coordinateSetLoad(22404, 16396), {"FCMP_GE P4119(0), R16396(0), 0x00000000"},
                                          coordinateSetLoad(22408, 16400), {"FCMP_GE P4123(0), R16401(0), 0x00000000",
                                                                    "AND P4119(0), P4119(0), P4123(0)"},
                                          coordinateSetLoad(22412, 16404), {"FCMP_GE P4123(0), R16406(0), 0x00000000",
                                                                    "AND P4119(0), P4119(0), P4123(0)"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Up to ps_1_3 only a texture register can be killed.
TEST_F(DiscardTest, EarlyTexkillNeedsATextureRegister) {
    kqgtest::Dx9Program p(0xFFFF0101);
    p.add(kTexkill, {kqgtest::dx9Dst(0, 1)});
    EXPECT_EQ(lower(p.tokens()), SCM_STATUS_INVALID);
}

}  // namespace

}  // namespace discard_test

// Pixel-shader perspective division: interpolated inputs are multiplied by the
// interpolated reciprocal of w of their class, except position and face, and except what
// the shader divides by its own w. The interpolations are written out as the input
// loading leaves them: an INTP per channel reading its input entry (kind 6).
#include "compiler/driver/perspective_division.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/token_builder.h"

namespace {

using namespace kqgtest;

using kqgtest::kPs20;
constexpr uint32_t kUsed = 0x01, kCentroid = 0x20, kPerspective = 0x80;
constexpr uint32_t kLinearRhw = 0x4000, kCentroidRhw = 0x4004;
constexpr uint32_t kFirstTemporary = 22404;  // the index counter's first register
constexpr uint32_t kEntryW = 32;

class PerspectiveDivisionTest : public CompilerTest {
protected:
    void SetUp() override {
        makeProgram(8, 32);
        info()->shaderVersion = kPs20;
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
    }

    void declare(uint32_t entry, uint32_t channels, uint32_t flags, uint32_t usage) {
        for (uint32_t c = 0; c < 4; ++c) {
            if (channels & 1u << c) {
                info()->inputMap.entries[entry][c].laneFlags = flags;
                info()->inputMap.entries[entry][c].usage = usage;
            }
        }
    }

    // INTP of entry e, channel c, into register r's channel c.
    static void interpolate(MIR_INST_EXC* pIntp, uint32_t entry, uint32_t c, uint32_t reg) {
        pIntp->dst.regNo = scmRegNo(reg, c);
        pIntp->src[0].regKind = SCM_KIND_IO_SLOT;
        pIntp->src[0].regNo = entry;
        pIntp->src[0].chanSel = static_cast<uint8_t>(c << 6);
    }

    std::vector<MIR_INST_EXC*> list() {
        std::vector<MIR_INST_EXC*> all;
        for (MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            all.push_back(p);
        }
        return all;
    }
};

// A linear input (entry 2, xy) and a centroid one (entry 3, x): two reciprocals at the
// start; each interpolation goes to a temporary and is multiplied back by its class's.
TEST_F(PerspectiveDivisionTest, EachClassGetsItsReciprocalAndItsMultiplies) {
    declare(2, 0x3, kUsed | kPerspective, SCM_USAGE_TEXCOORD);
    declare(3, 0x1, kUsed | kPerspective | kCentroid, SCM_USAGE_TEXCOORD);
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pX = ir.mir(EU_INTP_LINEAR);
    MIR_INST_EXC* pY = ir.mir(EU_INTP_LINEAR);
    MIR_INST_EXC* pCentroid = ir.mir(EU_INTP_CENTROID);
    interpolate(pX, 2, 0, 4100);
    interpolate(pY, 2, 1, 4100);
    interpolate(pCentroid, 3, 0, 4101);
    ir.finish();
    ASSERT_EQ(scmAddRhwDivCodeToPS_exc(&context_, info()), SCM_STATUS_SUCCESS);

    const std::vector<MIR_INST_EXC*> all = list();
    ASSERT_EQ(all.size(), 10u);
    const uint32_t rhw[] = {kLinearRhw, kCentroidRhw};
    const uint32_t intp[] = {EU_INTP_LINEAR, EU_INTP_CENTROID};
    for (uint32_t k = 0; k < 2; ++k) {
        EXPECT_EQ(all[2 * k]->opcodeWord, intp[k]);
        EXPECT_EQ(all[2 * k]->dst.regNo, rhw[k]);
        EXPECT_EQ(all[2 * k]->src[0].regNo, kEntryW);
        EXPECT_EQ(all[2 * k]->src[0].chanSel >> 6, k);  // x linear, y centroid
        // The interpolation starts at the class's channel of the entry, where its w lives.
        EXPECT_EQ(scmMirFlagField(all[2 * k], SCM_MIRF_INTERP_START, 2), k);
        EXPECT_EQ(all[2 * k + 1]->opcodeWord, EU_RCP);
        EXPECT_EQ(all[2 * k + 1]->dst.regNo, rhw[k]);
        EXPECT_EQ(info()->inputMap.entries[kEntryW][k].usage, SCM_USAGE_POSITION_W);
        EXPECT_EQ(info()->inputMap.entries[kEntryW][k].laneFlags & 0x91, 0x91u);
    }
    // The linear group (x, y) into one temporary, then the centroid x into the next.
    EXPECT_EQ(all[4], pX);
    EXPECT_EQ(pX->dst.regNo, kFirstTemporary);
    EXPECT_EQ(pY->dst.regNo, kFirstTemporary + 1);
    struct Multiply {
        uint32_t to, from, rhw, entry, channel;
    };
    const Multiply multiplies[] = {{scmRegNo(4100, 0), kFirstTemporary, kLinearRhw, 2, 0},
                                   {scmRegNo(4100, 1), kFirstTemporary + 1, kLinearRhw, 2, 1},
                                   {scmRegNo(4101, 0), kFirstTemporary + 4, kCentroidRhw, 3, 0}};
    const MIR_INST_EXC* pMuls[] = {all[6], all[7], all[9]};
    EXPECT_EQ(all[8], pCentroid);
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(pMuls[k]->opcodeWord, EU_FMUL);
        EXPECT_EQ(pMuls[k]->dst.regNo, multiplies[k].to);
        EXPECT_EQ(pMuls[k]->src[0].regNo, multiplies[k].from);
        EXPECT_EQ(pMuls[k]->src[1].regNo, multiplies[k].rhw);
        EXPECT_EQ(pMuls[k]->outSlot, multiplies[k].entry);
        EXPECT_EQ(pMuls[k]->outChannel, multiplies[k].channel);
    }
}

// Position (usage 0) and face (usage 29) are read as interpolated, never multiplied; with
// nothing else in use no reciprocal is made.
TEST_F(PerspectiveDivisionTest, PositionAndFaceAreNeverMultiplied) {
    declare(10, 0xF, kUsed | kPerspective, SCM_USAGE_POSITION);
    declare(11, 0x1, kUsed | kPerspective, SCM_USAGE_FRONT_FACE);
    IrProgram ir(info(), 1);
    interpolate(ir.mir(EU_INTP_LINEAR), 10, 2, 4100);
    interpolate(ir.mir(EU_INTP_LINEAR), 11, 0, 4101);
    ir.finish();
    ASSERT_EQ(scmAddRhwDivCodeToPS_exc(&context_, info()), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> all = list();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->dst.regNo, scmRegNo(4100, 2));
    EXPECT_EQ(all[1]->dst.regNo, scmRegNo(4101, 0));
    EXPECT_EQ(info()->inputMap.entries[kEntryW][0].usage, 0u);
}

// The shader's own divides by w: a texture coordinate times the reciprocal of its w is
// marked, and so is the reciprocal; one divided by another coordinate's w, or whose
// reciprocal is still read later, is not.
class RhwMarkTest : public LoweringTest {};

TEST_F(RhwMarkTest, DividesOfACoordinateByItsOwnWAreMarked) {
    constexpr uint32_t kDcl = 31, kRcp = 6, kMul = 5, kMov = 1, kTexcoordUsage = 5, kTexture = 3;
    constexpr uint64_t kUselessRhwPass = 1ull << 29;
    constexpr uint32_t kW = 0xFF;
    struct Case {
        const char* name;
        uint32_t divided;  // the coordinate the multiply reads
        bool readLater;
        bool marked;
    };
    const Case cases[] = {{"own w", 0, false, true}, {"other coordinate", 1, false, false},
                          {"reciprocal read later", 0, true, false}};
    for (const Case& c : cases) {
        context_.passMask = kUselessRhwPass;
        Dx9Program p(kPs20);
        for (uint32_t t = 0; t < 2; ++t) {
            p.add(kDcl, {0x80000000u | kTexcoordUsage | t << 16, dx9Dst(kTexture, t)});
        }
        p.add(kRcp, {dx9Dst(0, 0, 0x8), dx9Src(kTexture, 0, kW)});
        p.add(kMul, {dx9Dst(0, 1), dx9Src(kTexture, c.divided), dx9Src(0, 0, kW)});
        p.add(kMov, {dx9Dst(8, 0), dx9Src(0, c.readLater ? 0 : 1)});
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS) << c.name;
        const std::vector<const INSTR_DESCRIPTOR*> hir = decoding().instructions();
        for (const INSTR_DESCRIPTOR* pInst : hir) {
            if (pInst->opcode != kRcp && pInst->opcode != kMul) {
                continue;
            }
            EXPECT_EQ((pInst->hirFlags & SCM_HIRF_RHW_REMOVABLE) != 0, c.marked) << c.name;
            if (c.marked) {
                const uint32_t entry = (pInst->hirFlags & SCM_HIRF_RHW_INPUT_MASK) >> SCM_HIRF_RHW_INPUT_SHIFT;
                EXPECT_EQ(entry, 2u) << c.name;  // t0's input entry
            }
        }
    }
}

uint32_t rhwEntry(const INSTR_DESCRIPTOR* pInst) {
    return (pInst->hirFlags & SCM_HIRF_RHW_INPUT_MASK) >> SCM_HIRF_RHW_INPUT_SHIFT;
}

constexpr uint32_t kDcl = 31, kMov = 1, kMul = 5, kRcp = 6, kRsq = 7, kDp3 = 8, kTexld = 66;
constexpr uint32_t kTexture = 3, kConst = 2, kSampler = 10, kOutColor = 8, kInput = 1;
constexpr uint32_t kTexcoordDcl = 0x80000005;  // dcl_texcoord0
constexpr uint32_t kXSwizzle = 0x00, kWSwizzle = 0xFF;
constexpr uint64_t kRhwPass = 1ull << 29;
constexpr uint32_t kT0Entry = 2;  // t0's input entry

// A normalised coordinate (dp3, rsq, mul by the coordinate) does not depend on its w:
// the dot product and the scaling are marked; not when the length is read again later.
TEST_F(RhwMarkTest, NormalisedCoordinateIsMarked) {
    for (const bool readLater : {false, true}) {
        context_.passMask = kRhwPass;
        Dx9Program p(kPs20);
        p.add(kDcl, {kTexcoordDcl, dx9Dst(kTexture, 0)});
        p.add(kDp3, {dx9Dst(0, 0, 0x1), dx9Src(kTexture, 0), dx9Src(kTexture, 0)});
        p.add(kRsq, {dx9Dst(0, 0, 0x1), dx9Src(0, 0, kXSwizzle)});
        p.add(kMul, {dx9Dst(0, 1), dx9Src(kTexture, 0), dx9Src(0, 0, kXSwizzle)});
        p.add(kMov, {dx9Dst(kOutColor, 0), dx9Src(0, readLater ? 0 : 1)});
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS) << readLater;
        for (const INSTR_DESCRIPTOR* pInst : decoding().instructions()) {
            const bool expected = !readLater && (pInst->opcode == kDp3 || pInst->opcode == kMul);
            EXPECT_EQ((pInst->hirFlags & SCM_HIRF_RHW_REMOVABLE) != 0, expected) << pInst->opcode << " " << readLater;
            EXPECT_EQ(pInst->hirFlags & SCM_HIRF_RHW_PAIR, 0u) << "a single straight routine has no pairs";
            if (expected) {
                EXPECT_EQ(rhwEntry(pInst), kT0Entry);
            }
        }
    }
}

// Three dot products of one coordinate into x, y and z, then a cube lookup by them: the
// first is marked removable, all three carry the coordinate's entry (before lowering has
// mapped the inputs: t0's register number). A 2D lookup, or a repeated channel, is left alone.
TEST_F(RhwMarkTest, CubeLookupByThreeDotProductsIsMarked) {
    struct Case {
        const char* name;
        uint32_t samplerType;
        uint32_t masks[3];
        bool marked;
    };
    const Case cases[] = {{"cube, zxy", 3, {0x4, 0x1, 0x2}, true},
                          {"2D", 2, {0x1, 0x2, 0x4}, false},
                          {"x twice", 3, {0x1, 0x1, 0x4}, false}};
    for (const Case& c : cases) {
        Dx9Program p(kPs20);
        p.add(kDcl, {kTexcoordDcl, dx9Dst(kTexture, 0)});
        p.add(kDcl, {0x80000000u | c.samplerType << 27, dx9Dst(kSampler, 0)});
        for (uint32_t i = 0; i < 3; ++i) {
            p.add(kDp3, {dx9Dst(0, 0, c.masks[i]), dx9Src(kTexture, 0), dx9Src(kConst, i)});
        }
        p.add(kTexld, {dx9Dst(0, 1), dx9Src(0, 0), dx9Src(kSampler, 0)});
        p.add(kMov, {dx9Dst(kOutColor, 0), dx9Src(0, 1)});
        // The marks are HIR's: the search runs on the decoded routines.
        ASSERT_EQ(prepare(p.tokens()), SCM_STATUS_SUCCESS) << c.name;
        scmRemoveUselessRhw(info());
        std::vector<const INSTR_DESCRIPTOR*> dots;
        for (const INSTR_DESCRIPTOR* pInst : decoding().instructions()) {
            if (pInst->opcode == kDp3) {
                dots.push_back(pInst);
            } else {
                EXPECT_EQ(pInst->hirFlags & SCM_HIRF_RHW_REMOVABLE, 0u) << c.name;
                EXPECT_EQ(rhwEntry(pInst), SCM_HIRF_RHW_NO_INPUT) << c.name;
            }
        }
        ASSERT_EQ(dots.size(), 3u);
        for (size_t i = 0; i < dots.size(); ++i) {
            EXPECT_EQ((dots[i]->hirFlags & SCM_HIRF_RHW_REMOVABLE) != 0, c.marked && i == 0) << c.name << " " << i;
            EXPECT_EQ(rhwEntry(dots[i]), c.marked ? 0u : SCM_HIRF_RHW_NO_INPUT) << c.name << " " << i;
        }
    }
}

// A divide whose reciprocal is overwritten on one path and read on the other is no
// removable pair: where a D3D9 if branches, the pair is only linked, for the later pass to
// judge on the flow graph. Straight code that overwrites the reciprocal leaves it dead.
TEST_F(RhwMarkTest, DivideInBranchingShaderBecomesPair) {
    constexpr uint32_t kPs30 = 0xFFFF0300;
    constexpr uint32_t kIf = 40, kElse = 42, kEndif = 43, kBoolConst = 14;
    for (const bool branching : {false, true}) {
        Dx9Program p(kPs30);
        p.add(kDcl, {kTexcoordDcl, dx9Dst(kInput, 0)});
        p.add(kRcp, {dx9Dst(0, 0, 0x8), dx9Src(kInput, 0, kWSwizzle)});
        p.add(kMul, {dx9Dst(0, 1), dx9Src(kInput, 0), dx9Src(0, 0, kWSwizzle)});
        if (branching) {
            p.add(kIf, {dx9Src(kBoolConst, 0)});
        }
        p.add(kMov, {dx9Dst(0, 0, 0x8), dx9Src(kConst, 0)});
        if (branching) {
            p.add(kElse, {});
        }
        p.add(kMov, {dx9Dst(0, 1), dx9Src(0, 0, kWSwizzle)});
        if (branching) {
            p.add(kEndif, {});
        }
        p.add(kMov, {dx9Dst(kOutColor, 0), dx9Src(0, 1)});
        ASSERT_EQ(prepare(p.tokens()), SCM_STATUS_SUCCESS) << branching;
        scmRemoveUselessRhw(info());
        const INSTR_DESCRIPTOR* pRcp = nullptr;
        const INSTR_DESCRIPTOR* pMul = nullptr;
        for (const INSTR_DESCRIPTOR* pInst : decoding().instructions()) {
            pRcp = pInst->opcode == kRcp ? pInst : pRcp;
            pMul = pInst->opcode == kMul ? pInst : pMul;
        }
        ASSERT_NE(pRcp, nullptr);
        ASSERT_NE(pMul, nullptr);
        const uint32_t expected = branching ? SCM_HIRF_RHW_PAIR : SCM_HIRF_RHW_REMOVABLE;
        for (const INSTR_DESCRIPTOR* pInst : {pRcp, pMul}) {
            EXPECT_EQ(pInst->hirFlags & (SCM_HIRF_RHW_REMOVABLE | SCM_HIRF_RHW_PAIR), expected) << branching;
            EXPECT_EQ(rhwEntry(pInst), 0u) << branching;  // v0
        }
        EXPECT_EQ(pRcp->rhwPartner, branching ? pMul : nullptr);
        EXPECT_EQ(pMul->rhwPartner, branching ? pRcp : nullptr);
    }
}

}  // namespace

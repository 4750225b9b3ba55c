// Atomics and sync: small compute programs lowered through the road, the MIR read back as
// text, and the fields the text leaves out (source-channel mask, signed flag, the link of
// a compare form to its extension) and the usage masks read from the records. Expected
// values follow the address rules: a UAV's kind gives its address lanes, a raw block adds
// its byte offset / 4 to the byte address / 4, a structured block stride / 4 × index +
// offset / 4.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/lowering_fixture.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace atomics_test {

namespace {

using kqgtest::dx10Component;
using kqgtest::dx10Declared;
using kqgtest::dx10Dst;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::Lines;
using kqgtest::Words;

enum : uint32_t {
    kRet = 62, kDclUavTyped = 156, kDclUavRaw = 157, kDclUavStructured = 158, kDclTgsmRaw = 159,
    kDclTgsmStructured = 160, kAtomicCmpStore = 172, kAtomicIadd = 173, kAtomicUmax = 176, kImmAtomicAlloc = 178,
    kImmAtomicIadd = 180, kImmAtomicCmpExch = 185, kSync = 190,
};
enum : uint32_t { kTemp = 0, kImm = 4, kUav = 30, kTgsm = 31 };
constexpr uint32_t kTexture2D = 3;
constexpr uint32_t kGmReduInd = 0x80061890, kGmEx = 0x808218e0, kGmReduiInd = 0x800718b0, kSmReduInd = 0x80061190,
                   kSmReduiInd = 0x800711b0, kSmEx = 0x800211c0;
constexpr uint32_t kMemoryWords[] = {kGmReduInd, kGmEx, kGmReduiInd, kSmReduInd, kSmReduiInd, kSmEx};

Words immediate4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return {dx10Operand(kImm, 2, 0, 0, 0), a, b, c, d}; }

kqgtest::Dx10Program computeShader() { return kqgtest::Dx10Program(5, 0x50); }

// What the text leaves out of a reduction or extension.
struct Reduction {
    uint32_t opcodeWord;
    uint32_t sourceChannels;
    bool signedForm;
    bool linkedToNext;  // link flags and forward link to the instruction behind it
    bool operator==(const Reduction&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reduction& r) {
    return os << std::hex << "{0x" << r.opcodeWord << ", channels 0x" << r.sourceChannels << ", signed "
              << r.signedForm << ", linked " << r.linkedToNext << "}";
}

struct AtomicCase {
    const char* name;
    Words tokens;
    Lines mir;  // without the end JUMP
    std::vector<Reduction> reductions;
    uint8_t uavUsage;
    uint8_t uavAtomicUsage;
    uint32_t sharedMemoryUsage;
};

class AtomicTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<AtomicCase> {
protected:
    std::vector<Reduction> reductions() const {
        std::vector<Reduction> list;
        for (const MIR_INST_EXC* p : mirInstructions()) {
            const uint32_t w = p->opcodeWord;
            if (std::find(std::begin(kMemoryWords), std::end(kMemoryWords), w) == std::end(kMemoryWords)) {
                continue;
            }
            const bool linked = scmMirFlag(p, SCM_MIRF_BUNDLE) && scmMirFlag(p, SCM_MIRF_PAIR) &&
                                p->partner == p->nextInst;
            list.push_back({w, (scmMirFlagWord(p, 0) >> SCM_MIRF_CHANNEL_MASK) & 0xF, scmMirFlag(p, SCM_MIRF_SIGNED),
                            linked});
            EXPECT_EQ(p->pred[0].regNo, 6144u);
        }
        return list;
    }
};

TEST_P(AtomicTest, LowersAsTheAddressRulesGive) {
    const AtomicCase& c = GetParam();
    ASSERT_EQ(lower(c.tokens), SCM_STATUS_SUCCESS);
    Lines lines = mir();
    ASSERT_EQ(lines.back(), "JUMP 0x00000000");
    lines.pop_back();
    EXPECT_EQ(lines, c.mir);
    EXPECT_EQ(reductions(), c.reductions);
    EXPECT_EQ(info()->uavUsageMask, c.uavUsage);
    EXPECT_EQ(info()->uavAtomicUsageMask, c.uavAtomicUsage);
    EXPECT_EQ(info()->tgsmUsageMask, c.sharedMemoryUsage);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AtomicTest,
    ::testing::Values(
        // Texture2D: two address lanes moved, count 1, channels 0x3, add with the signed flag.
        AtomicCase{"IaddOnTexture2DUav",
                   computeShader()
                       .raw(kDclUavTyped, kTexture2D, dx10Declared(kUav, 0, {0x5555}))
                       .add(kAtomicIadd, {dx10Dst(kUav, 0, 0x1), dx10Src(kTemp, 0, 0x44), dx10Component(kTemp, 1, 0)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R0(0)", "FMOV R16385(0), R1(0)",
                    "(P6144) GM_REDU_IND.2_Sign R0(0), R16384(0), R4(0), u#=0, mask=1, redu=add"},
                   {{kGmReduInd, 0x3, true, false}},
                   0x1, 0x1, 0},
        // g0 of 40 bytes at 24 puts g1 at byte 64: (r0.x >> 2) + 16.
        AtomicCase{"UmaxOnRawSharedMemory",
                   computeShader()
                       .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 0, {40}))
                       .raw(kDclTgsmRaw, 0, dx10Declared(kTgsm, 1, {16}))
                       .add(kAtomicUmax, {dx10Dst(kTgsm, 1, 0x1), dx10Component(kTemp, 0, 0), dx10Component(kTemp, 2, 0)})
                       .add(kRet, {})
                       .tokens(),
                   {"SHRI R16384(0), R0(0), 0x00000002", "IADDI R16384(0), R16384(0), 0x00000010",
                    "(P6144) SM_REDU_IND R0(0), R16384(0), R8(0), u#=15, mask=0, redu=umax"},
                   {{kSmReduInd, 0x0, false, false}},
                   0, 0, 0x2},
        // The new value travels in the extension behind the linked reduction.
        AtomicCase{"CmpStoreOnRawUav",
                   computeShader()
                       .raw(kDclUavRaw, 0, dx10Declared(kUav, 0))
                       .add(kAtomicCmpStore, {dx10Dst(kUav, 0, 0x1), dx10Component(kTemp, 0, 0), dx10Component(kTemp, 1, 0),
                                              dx10Component(kTemp, 2, 0)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R0(0)", "FMOV R16388(0), R8(0)",
                    "(P6144) GM_REDU_IND + # R0(0), R16384(0), R4(0), u#=0, mask=1, redu=cmp_st",
                    "(P6144) GM_EX R16388(0), u#=0, mask=1"},
                   {{kGmReduInd, 0x1, false, true}, {kGmEx, 0x1, false, false}},
                   0x1, 0x1, 0},
        // No address, null sources; the atomic usage mask stays clear.
        AtomicCase{"AllocOnStructuredUav",
                   computeShader()
                       .raw(kDclUavStructured, 0, dx10Declared(kUav, 1, {4}))
                       .add(kImmAtomicAlloc, {dx10Dst(kTemp, 0, 0x1), dx10Dst(kUav, 1, 0x1)})
                       .add(kRet, {})
                       .tokens(),
                   {"(P6144) GM_REDUI_IND R0(0), VOID0(0), VOID0(0), u#=1, mask=1, redu=alloc"},
                   {{kGmReduiInd, 0x3, false, false}},
                   0x2, 0, 0},
        // The old value comes back in channel x: wanted in y and w, it is moved there from a
        // temporary, and the add runs once.
        AtomicCase{"ReturningIaddIntoChannelsYAndW",
                   computeShader()
                       .raw(kDclUavRaw, 0, dx10Declared(kUav, 2))
                       .add(kImmAtomicIadd, {dx10Dst(kTemp, 3, 0xA), dx10Dst(kUav, 2, 0x1), dx10Component(kTemp, 0, 0),
                                             dx10Component(kTemp, 1, 0)})
                       .add(kRet, {})
                       .tokens(),
                   {"FMOV R16384(0), R0(0)",
                    "(P6144) GM_REDUI_IND_Sign R16388(0), R16384(0), R4(0), u#=2, mask=1, redu=add",
                    "FMOV R13(0), R16388(0)", "FMOV R15(0), R16388(0)"},
                   {{kGmReduiInd, 0x1, true, false}},
                   0x4, 0x4, 0},
        // Stride 16 at byte 24: 4 × index + offset / 4 + 6 (the immediate address is
        // moved into registers by the patch first).
        AtomicCase{"CmpExchOnStructuredSharedMemory",
                   computeShader()
                       .raw(kDclTgsmStructured, 0, dx10Declared(kTgsm, 0, {16, 4}))
                       .add(kImmAtomicCmpExch, {dx10Dst(kTemp, 0, 0x1), dx10Dst(kTgsm, 0, 0x1), immediate4(1, 8, 0, 0),
                                                dx10Component(kTemp, 1, 0), dx10Component(kTemp, 2, 0)})
                       .add(kRet, {})
                       .tokens(),
                   {"MOVIMM R16384(0), 0x00000001", "MOVIMM R16385(0), 0x00000008", "MOVIMM R16386(0), 0x00000000",
                    "MOVIMM R16387(0), 0x00000000", "MOVIMM R16388(0), 0x00000004",
                    "IMUL32.2 R16392-16393, R16388(0), R16384(0)", "IADD R16388(0), R16385(0), R16392(0)>>2",
                    "IADDI R16388(0), R16388(0), 0x00000006", "FMOV R16396(0), R8(0)",
                    "(P6144) SM_REDUI_IND + # R0(0), R16388(0), R4(0), u#=15, mask=0, redu=cmp_exch",
                    "(P6144) SM_EX R16396(0), u#=15, mask=0"},
                   {{kSmReduiInd, 0x0, false, true}, {kSmEx, 0x0, false, false}},
                   0, 0, 0}),
    [](const ::testing::TestParamInfo<AtomicCase>& info) { return std::string(info.param.name); });

struct SyncCase {
    uint32_t flags;
    const char* expected;
};

class SyncTest : public kqgtest::LoweringTest, public ::testing::WithParamInterface<SyncCase> {};

// Exactly UAV memory (of the group or global) waits on global memory only.
TEST_P(SyncTest, ChoosesTheBarrierByTheFlags) {
    ASSERT_EQ(lower(computeShader().raw(kSync, GetParam().flags, {}).add(kRet, {}).tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mir(), (Lines{GetParam().expected, "JUMP 0x00000000"}));
    EXPECT_EQ(info()->programInfo->progFlags & 0x10, 0x10);
}

INSTANTIATE_TEST_SUITE_P(Flags, SyncTest,
                         ::testing::Values(SyncCase{3, "(P6144) SYNC"}, SyncCase{4, "(P6144) GM_SYNC"},
                                           SyncCase{8, "(P6144) GM_SYNC"}, SyncCase{9, "(P6144) SYNC"}),
                         [](const ::testing::TestParamInfo<SyncCase>& info) {
                             return "Flags" + std::to_string(info.param.flags);
                         });

}  // namespace

}  // namespace atomics_test

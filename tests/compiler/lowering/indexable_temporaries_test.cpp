// Temporary-memory loads and stores: the runs of channels, the addresses of their first
// components, the active-lane predicate outside pixel shaders and the two lane halves of
// a load that may leave its array on the variant targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/indexable_temporaries.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace indexable_temporaries_test {

namespace {

constexpr uint32_t kItml = 0x84830e00;
constexpr uint32_t kItms = 0x84820e01;
constexpr uint32_t kMovImm = 0x80411f00;
constexpr uint32_t kAnd = 0x850f088f;
constexpr uint32_t kActiveLanes = 6144;
constexpr uint32_t kLaneHalf = 5120;
constexpr uint32_t kElementAddress = 40;  // the word address of the element's x component
constexpr uint32_t kOutOfRangeFlag = 64 + 16;

// One emitted access as the test reads it.
struct Access {
    uint32_t opcode;
    uint32_t repeat;
    uint32_t address;
    uint32_t predicate;  // 0: none
    bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Access& a) {
    return os << std::hex << "{" << a.opcode << ", " << a.repeat << ", " << std::dec << a.address << ", "
              << a.predicate << "}";
}

class IndexableTemporaryTest : public kqgtest::WorkerTest {
protected:
    // A load or store of r0 with the mask: source 0 r1 (index or data), source 1 the address.
    INSTR_DESCRIPTOR* memoryInstruction(uint32_t version, uint32_t mask) {
        if (setUp_) {
            restartProgram(16, 64);
            info()->shaderVersion = version;
        } else {
            setUpRecord(version);
            setUp_ = true;
        }
        INSTR_DESCRIPTOR* pInst = instruction(SCM_OP_DX10_MOV, mask, 2);
        scmDeriveSrcImmediate(pInst, 1, kElementAddress);
        return pInst;
    }

    std::vector<Access> accesses() const {
        std::vector<Access> list;
        for (const MIR_INST_EXC* p = firstEmitted(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            const bool memory = p->opcodeWord == kItml || p->opcodeWord == kItms;
            list.push_back({p->opcodeWord, p->repeatNo, memory ? p->src[1].regNo : p->src[0].regNo,
                            p->pred[0].present ? p->pred[0].regNo : 0});
        }
        return list;
    }

private:
    bool setUp_ = false;
};

struct RunCase {
    const char* name;
    uint32_t version;
    bool load;
    uint32_t mask;
    std::vector<Access> expected;
};

class RunTest : public IndexableTemporaryTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunTest, OneAccessPerRunOfChannels) {
    const RunCase& c = GetParam();
    INSTR_DESCRIPTOR* pInst = memoryInstruction(c.version, c.mask);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) {
                  return c.load ? scmITMLWorker_exc(ctx, pInst, m) : scmITMSWorker_exc(ctx, pInst, m);
              }),
              1);
    EXPECT_EQ(accesses(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunTest,
    ::testing::Values(
        RunCase{"LoadXyzwIsOneRun", kqgtest::VS30, true, 0xF, {{kItml, 3, kElementAddress, kActiveLanes}}},
        RunCase{"LoadXzIsTwo", kqgtest::GS40, true, 0x5,
                {{kItml, 0, kElementAddress, kActiveLanes}, {kItml, 0, kElementAddress + 2, kActiveLanes}}},
        RunCase{"LoadXyAndW", kqgtest::CS50, true, 0xB,
                {{kItml, 1, kElementAddress, kActiveLanes}, {kItml, 0, kElementAddress + 3, kActiveLanes}}},
        RunCase{"StoreYw", kqgtest::VS30, false, 0xA,
                {{kItms, 0, kElementAddress + 1, kActiveLanes}, {kItms, 0, kElementAddress + 3, kActiveLanes}}},
        RunCase{"PixelShadersLoadUnpredicated", kqgtest::PS40, true, 0x6, {{kItml, 1, kElementAddress + 1, 0}}},
        RunCase{"PixelShadersStoreUnpredicated", kqgtest::PS40, false, 0xF, {{kItms, 3, kElementAddress, 0}}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// Stores read the data channel by channel and write nothing back.
TEST_F(IndexableTemporaryTest, StoresReadTheirDataByChannel) {
    INSTR_DESCRIPTOR* pInst = memoryInstruction(kqgtest::VS30, 0xA);
    pInst->src[0].swizzle[1] = 2;  // y from r1.z
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return scmITMSWorker_exc(ctx, pInst, m); }), 1);
    const MIR_INST_EXC* pFirst = firstEmitted();
    EXPECT_EQ(pFirst->src[0].chanSel >> 6, 2u);
    EXPECT_EQ(pFirst->nextInst->src[0].chanSel >> 6, 3u);
}

// The flag that a patch sets on the slot: stores carry it into every store; loads ignore it
// unless the target is a variant, where they run in two lane halves.
TEST_F(IndexableTemporaryTest, OutOfRangeAccesses) {
    for (const uint8_t variant : {uint8_t{0}, uint8_t{0x10}}) {
        context_.variant = variant;
        INSTR_DESCRIPTOR* pInst = memoryInstruction(kqgtest::VS30, 0x3);
        ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) {
                      scmSetMirFlag(*m, kOutOfRangeFlag, true);
                      return scmITMLWorker_exc(ctx, pInst, m);
                  }),
                  1);
        EXPECT_EQ(accesses(), (std::vector<Access>{{kItml, 1, kElementAddress, kActiveLanes}})) << int(variant);
    }
    INSTR_DESCRIPTOR* pStore = memoryInstruction(kqgtest::VS30, 0x5);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) {
                  scmSetMirFlag(*m, kOutOfRangeFlag, true);
                  return scmITMSWorker_exc(ctx, pStore, m);
              }),
              1);
    for (const MIR_INST_EXC* p = firstEmitted(); p->opcodeWord != 0; p = p->nextInst) {
        EXPECT_TRUE(scmMirFlag(p, kOutOfRangeFlag));
    }
}

TEST_F(IndexableTemporaryTest, VariantLoadRunsInTwoLaneHalves) {
    context_.variant = 0x1;
    INSTR_DESCRIPTOR* pInst = memoryInstruction(kqgtest::VS30, 0x1);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) {
                  scmSetMirFlag(*m, kOutOfRangeFlag, true);
                  return scmITMLWorker_exc(ctx, pInst, m);
              }),
              1);
    // Each step over x to w sets up its half: four pairs and the one load of x per half.
    std::vector<Access> expected;
    for (const uint32_t half : {0x0000FFFFu, 0xFFFF0000u}) {
        expected.push_back({kMovImm, 0, half, 0});
        expected.push_back({kAnd, 0, 0, 0});
        expected.push_back({kItml, 0, kElementAddress, kLaneHalf});
        for (int skipped = 0; skipped < 3; ++skipped) {
            expected.push_back({kMovImm, 0, half, 0});
            expected.push_back({kAnd, 0, 0, 0});
        }
    }
    std::vector<Access> got = accesses();
    for (Access& a : got) {
        if (a.opcode == kAnd) {
            a.address = 0;  // the AND's operands are predicates
            a.predicate = 0;
        }
    }
    EXPECT_EQ(got, expected);
    for (const MIR_INST_EXC* p = firstEmitted(); p->opcodeWord != 0; p = p->nextInst) {
        EXPECT_EQ(scmMirFlag(p, kOutOfRangeFlag), p->opcodeWord == kItml);
    }
}

}  // namespace

}  // namespace indexable_temporaries_test

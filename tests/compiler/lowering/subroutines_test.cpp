// ret in the main routine: lowered through the road, its return becomes the program's end.
#include <gtest/gtest.h>

#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/lowering_fixture.h"

namespace {

using kqgtest::Lines;

constexpr uint32_t kRet = 62;  // token opcode
constexpr uint32_t kMov = 54;
constexpr uint32_t kBlr = 0x82000ca5;
constexpr uint32_t kVariantSubroutines = 1u << 30;
enum : uint32_t { kPixel = 0, kVertex = 1, kGeometry = 2, kCompute = 5 };

class ReturnTest : public kqgtest::LoweringTest {
protected:
    // mov r0, r1 then ret.
    kqgtest::Words movThenRet(uint32_t type) {
        kqgtest::Dx10Program p(type, 0x40);
        p.add(kMov, {kqgtest::dx10Dst(0, 0, 0x1), kqgtest::dx10Src(0, 1)});
        p.add(kRet, {});
        return p.tokens();
    }
};

class MainReturnTest : public ReturnTest, public ::testing::WithParamInterface<uint32_t> {};

// The return is the routine's end: the end of the program jumps from there, nothing follows.
TEST_P(MainReturnTest, BecomesTheEnd) {
    ASSERT_EQ(lower(movThenRet(GetParam())), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(program()->routines[0].lastMir, list[1]);
    EXPECT_EQ(list[1]->flowKind, SCM_FLOW_END);
    EXPECT_EQ(mir().back(), "JUMP 0x00000000");
    EXPECT_EQ(info()->headerFlags & kVariantSubroutines, 0u);
}

std::string stageName(const ::testing::TestParamInfo<uint32_t>& info) {
    constexpr const char* kNames[] = {"Pixel", "Vertex", "Geometry", "Hull", "Domain", "Compute"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Stages, MainReturnTest, ::testing::Values(kPixel, kVertex, kGeometry, kCompute), stageName);

// A return inside an if is not the routine's end: its BLR stays, unpredicated, and the
// end of the program follows it.
TEST_F(ReturnTest, ReturnInsideAnIfStaysABranch) {
    ASSERT_EQ(prepare(movThenRet(kGeometry)), SCM_STATUS_SUCCESS);
    program()->ifDepth = 1;
    ASSERT_EQ(generate(), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]->opcodeWord, kBlr);
    EXPECT_EQ(list[1]->flowKind, SCM_FLOW_RETURN);
    EXPECT_TRUE(scmMirFlag(list[1], SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_EQ(list[2]->flowKind, SCM_FLOW_END);
}

TEST_F(ReturnTest, VariantContextsMarkTheHeader) {
    context_.variant = 0x2;
    ASSERT_EQ(lower(movThenRet(kVertex)), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->headerFlags & kVariantSubroutines, kVariantSubroutines);
}

}  // namespace

#include "compiler/optimize/input_loads.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace input_loads_test {
namespace {

using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

constexpr uint32_t kBlock = 2;

MirOperand inputSlot(uint32_t slot) { return {SCM_KIND_IO_SLOT, slot}; }

class EndBitTest : public kqgtest::StraightLineProgramTest {
public:
    // Two input loads with work between them and after them.
    void loads(IrProgram& ir) {
        op(ir, EU_FMOV, patternTemp(3), {patternConstant(1)});
        op(ir, EU_ILD, patternTemp(1), {inputSlot(0), imm(0x1000)}, 3);
        op(ir, EU_FMOV, patternTemp(4), {patternConstant(2)});
        op(ir, EU_ILD, patternTemp(2), {inputSlot(1), imm(0x1000)}, 3);
        op(ir, EU_FADD, patternOutput(0), {patternTemp(1), patternTemp(2)});
    }
};

struct Case {
    const char* what;
    uint32_t version;
    uint32_t target;
    uint8_t variant;
    bool requested;
    uint32_t endBitSlot;
    const char* after;
};

constexpr const char* kUnchanged =
    "FMOV R12(0), c1[0]\nILD.4 R4(0), V0(0), 0x00001000\nFMOV R16(0), c2[0]\nILD.4 R8(0), V1(0), 0x00001000\n"
    "FADD R815104(0), R4(0), R8(0)\nBLR\n";
constexpr const char* kLastLoad =
    "FMOV R12(0), c1[0]\nILD.4 R4(0), V0(0), 0x00001000\nFMOV R16(0), c2[0]\nILD.4_End R8(0), V1(0), 0x00001000\n"
    "FADD R815104(0), R4(0), R8(0)\nBLR\n";
constexpr const char* kOwnFetch =
    "ILD_End ???0(0), 0x00000000, 0x00000000\nFMOV R12(0), c1[0]\nILD.4 R4(0), V0(0), 0x00001000\n"
    "FMOV R16(0), c2[0]\nILD.4 R8(0), V1(0), 0x00001000\nFADD R815104(0), R4(0), R8(0)\nBLR\n";

TEST_F(EndBitTest, TheBlocksLastInputLoadOrAFetchOfItsOwnCarriesTheEndBit) {
    const Case cases[] = {
        {"geometry, asked for: the last load", kqgtest::GS40, 0, 0, true, 1, kLastLoad},
        {"geometry, slot 0: a fetch of its own", kqgtest::GS40, 0, 0, true, 0, kOwnFetch},
        {"geometry, not asked for", kqgtest::GS40, 0, 0, false, 1, kUnchanged},
        {"pixel, asked for", kqgtest::PS40, 0, 0, true, 1, kUnchanged},
        {"vertex on target 17 without a variant", kqgtest::VS30, 17, 0, true, 1, kLastLoad},
        {"vertex on target 17 with a variant", kqgtest::VS30, 17, 1, true, 1, kUnchanged},
        {"vertex on target 0", kqgtest::VS30, 0, 0, true, 1, kUnchanged},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(build([&](IrProgram& ir) { loads(ir); }, c.version)) << c.what;
        context_.targetId = c.target;
        context_.variant = c.variant;
        if (c.requested) {
            info()->programInfo->progFlags2 |= SCM_PROG2_END_BIT_REQUEST;
        }
        scmBlockAt(scmRoutineAt(info(), 0), kBlock)->endBitSlot = c.endBitSlot;
        scmAddEndbitForILD_exc(info(), 0, kBlock);
        EXPECT_EQ(printedMir(0), c.after) << c.what;
    }
}

}  // namespace
}  // namespace input_loads_test

// The CnM engine's decoder instances: generic sub-codes 46 (the work area), 58 (open an
// instance) and 59 (close it) on a device's CnM context, and the faults a test injects
// per sub-code.
#include <gtest/gtest.h>

#include <cstdint>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"

namespace {

using emu_test::EscapeCall;
using emu_test::get32;
using emu_test::put32;
using emu_test::put64;

using emu_test::kSuccess;
using emu_test::kInvalidHandle;
using emu_test::kInvalidParameter;
constexpr uint32_t kInjected = 0xC0000017;

// Fixture for the tests below: SetUp opens two contexts on the base fixture's device, one on the
// CnM engine and one on engine 0. A test can then send the same request to the right and to the
// wrong engine.
class CnmInstanceTest : public emu_test::KernelDeviceTest {
protected:
    void SetUp() override
    {
        // A fatal failure inside the base SetUp returns only from that function. The macro makes
        // this one return too, so no context is created on a device that was not set up.
        ASSERT_NO_FATAL_FAILURE(KernelDeviceTest::SetUp());
        cnm_ = get32(createContext(KQG_EMU_CNM_ENGINE).result, 16);
        other_ = get32(createContext(0).result, 16);
    }

    // Sub-code `subCode` of device `first` on `context` with the given buffers.
    uint32_t ask(uint32_t subCode, uint32_t context, const uint32_t *input, uint32_t inputSize,
                 uint32_t *output, uint32_t outputSize, uint32_t first = 0)
    {
        EscapeCall escape = emu_test::genericEscape({subCode}, 32);
        // 0 stands for the fixture's own device; a test passes another handle to address a second
        // device or one that does not exist.
        put32(escape.command, 8, first ? first : first_);
        // This stays the fixture's handle even when `first` names another device.
        // InstancesBelongToTheirDevice opens an instance that way and expects success.
        put32(escape.command, 12, second_);
        put32(escape.command, 16, context);
        put64(escape.command, 28, reinterpret_cast<uintptr_t>(input));
        put32(escape.command, 36, inputSize);
        put64(escape.command, 40, reinterpret_cast<uintptr_t>(output));
        put32(escape.command, 48, outputSize);
        return send(escape);
    }
    // Fits the sub-codes that take no input and answer one dword, 46 and 58.
    uint32_t value(uint32_t subCode, uint32_t *out) { return ask(subCode, cnm_, nullptr, 0, out, 4); }
    uint32_t close(uint32_t instance) { return ask(59, cnm_, &instance, 4, nullptr, 0); }

    uint32_t cnm_ = 0, other_ = 0;
};

TEST_F(CnmInstanceTest, TheWorkAreaAndInstancesNumberedInOrderUntilClosed)
{
    uint32_t area = 0, first = 0, second = 0, third = 0;
    ASSERT_EQ(value(46, &area), kSuccess);
    EXPECT_EQ(area, KQG_EMU_CNM_WORK_AREA);
    ASSERT_EQ(value(58, &first), kSuccess);
    ASSERT_EQ(value(58, &second), kSuccess);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 2u);
    // Closing the older instance while 2 is still open leaves number 1 free, so the next open
    // shows whether numbers are reused.
    EXPECT_EQ(close(first), kSuccess);
    ASSERT_EQ(value(58, &third), kSuccess);
    EXPECT_EQ(third, 3u) << "a closed number is not handed out again";
    EXPECT_EQ(close(second), kSuccess);
    EXPECT_EQ(close(third), kSuccess);
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 0u);
}

TEST_F(CnmInstanceTest, RequestsTheKernelRefuses)
{
    uint32_t instance = 0, out = 0;
    ASSERT_EQ(value(58, &instance), kSuccess);
    const uint32_t one = 1, never = 7;
    // Each row departs from an acceptable request in one respect. The row closing on the other
    // engine's context, for example, names an instance that is really open, so only the context
    // can be the reason for the refusal.
    const struct {
        const char *name;
        uint32_t subCode, context;
        const uint32_t *input;
        uint32_t inputSize, outputSize;
    } refused[] = {
        {"46 on another engine's context", 46, other_, nullptr, 0, 4},
        {"58 on another engine's context", 58, other_, nullptr, 0, 4},
        {"59 on another engine's context", 59, other_, &instance, 4, 0},
        {"46 with an output of 8 bytes", 46, cnm_, nullptr, 0, 8},
        {"58 with an input", 58, cnm_, &one, 4, 4},
        {"59 with an output", 59, cnm_, &instance, 4, 4},
        {"59 of an instance never opened", 59, cnm_, &never, 4, 0},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ask(r.subCode, r.context, r.input, r.inputSize, &out, r.outputSize), kInvalidParameter);
    }
    // Everything but the device handle is valid here, and the status differs from that of the rows
    // above.
    EXPECT_EQ(ask(58, cnm_, nullptr, 0, &out, 4, first_ + 1000), kInvalidHandle);
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 1u) << "nothing opened or closed";
    EXPECT_EQ(close(instance), kSuccess);
    EXPECT_EQ(close(instance), kInvalidParameter) << "closed already";
    // The seven rows and the second close make eight; the request with the unknown device handle
    // adds none.
    expectViolations(8);
}

// Instances belong to their device: another cannot close them, and the kernel closes
// those a device leaves open when the device goes.
TEST_F(CnmInstanceTest, InstancesBelongToTheirDevice)
{
    uint32_t mine = 0, theirs = 0;
    ASSERT_EQ(value(58, &mine), kSuccess);
    EscapeCall another(0);
    ASSERT_EQ(send(another), kSuccess);
    const uint32_t otherFirst = get32(another.result, 8), otherSecond = get32(another.result, 12);
    EscapeCall context(3);
    put32(context.command, 8, otherFirst);
    put32(context.command, 12, otherSecond);
    put32(context.command, 68, KQG_EMU_CNM_ENGINE);
    put32(context.command, 72, 1);
    ASSERT_EQ(send(context), kSuccess);
    const uint32_t otherCnm = get32(context.result, 16);
    ASSERT_EQ(ask(58, otherCnm, nullptr, 0, &theirs, 4, otherFirst), kSuccess);
    // Both refusals need numbers that are unique across devices. If each device counted from 1,
    // `mine` and `theirs` would both be 1, and each close would hit the caller's own instance.
    EXPECT_EQ(ask(59, otherCnm, &mine, 4, nullptr, 0, otherFirst), kInvalidParameter);
    EXPECT_EQ(close(theirs), kInvalidParameter) << "named on the other device's context";

    EscapeCall destroy(1);
    put32(destroy.command, 8, otherFirst);
    put32(destroy.command, 12, otherSecond);
    ASSERT_EQ(send(destroy), kSuccess);
    // Two instances were open before the destroy. Only `theirs` went with its device, and it is
    // counted as reclaimed.
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 1u);
    EXPECT_EQ(kqg_emu_reclaimed_cnm_instance_count(), 1u);
    EXPECT_EQ(close(mine), kSuccess);
    // These are the two refused closes; destroying a device with an instance open is not a
    // violation.
    expectViolations(2);
    expectReclaimedInstances(1);
}

TEST_F(CnmInstanceTest, InjectedFaultsAnswerTheirSubCodeOnly)
{
    // The last argument is how many requests fail. The 46 sent between the two failing opens does
    // not use one up.
    kqg_emu_fail_subcode(58, kInjected, 2);
    // The start value is one no open here would answer, so a write by the failed request would
    // show.
    uint32_t area = 0, instance = 0xEEEE;
    EXPECT_EQ(value(58, &instance), kInjected);
    EXPECT_EQ(instance, 0xEEEEu) << "nothing answered";
    EXPECT_EQ(value(46, &area), kSuccess) << "another sub-code answers";
    EXPECT_EQ(value(58, &instance), kInjected);
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 0u);
    ASSERT_EQ(value(58, &instance), kSuccess) << "two times only";
    // The two failed opens used up no number.
    EXPECT_EQ(instance, 1u);
    kqg_emu_fail_subcode(59, kInjected, 1);
    EXPECT_EQ(close(instance), kInjected);
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 1u) << "a failed close leaves it open";
    EXPECT_EQ(close(instance), kSuccess);
}

}  // namespace

/*
 * Sends escape commands from a display's service record to the emulated kernel and checks what
 * arrives and what comes back. The raw sender __svcSendOSEscape sits at the bottom; cmEscape and
 * DUZ2Escape wrap a caller's payload, and DUZ2Escape2 packs its own. Results are read from the
 * emulator's log of the last escape or from its request count, so failures must be injected before
 * the call and the log read before another escape is sent. Expected handles come from the device
 * and contexts that the fixture created.
 */
#include "platform/esc_icd_linux.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "cm_test_display.h"
#include "emulator/kqg_emu.h"
#include "platform/ctx_icd_linux.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

using kqgtest::get32;
using kqgtest::get64;
using kqgtest::lastEscape;
using kqgtest::put32;

// The entry points' results are cast to uint32_t before comparing, since this value has its top
// bit set.
constexpr uint32_t kInvalidArgument = 0x80000003;
constexpr uint32_t kGeneralFailure = 0x80000008;

// A display's service record whose GPU contexts the kernel made last.
class EscapeTest : public cmtest::DisplayTest {
protected:
    // A fatal failure in the base SetUp would only leave that function, so the wrapper stops this
    // one as well. The loop then makes sure that handles are nonzero, so a command field left at
    // zero cannot match one.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DisplayTest::SetUp());
        for (uint32_t i = 0; i < service_->gpuContextCount; ++i)
            ASSERT_NE(context(i).hContext, 0u);
    }

    // Stores only the pointer, so the payload must outlive the call, which also writes the answer
    // back into it.
    DUZ2ARG_ESCAPE generic(void *payload, uint32_t length, uint32_t contextIndex = 0)
    {
        DUZ2ARG_ESCAPE arg{};
        arg.pService = service_.get();
        arg.contextIndex = contextIndex;
        arg.pPayload = payload;
        arg.payloadLength = length;
        return arg;
    }
};

// Sends nothing itself: the newest escape is the last context creation from SetUp.
TEST_F(EscapeTest, SendBuildsTheCallRecord)
{
    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_CREATE_CONTEXT);
    EXPECT_EQ(escape.call_word0, 0u);
    EXPECT_EQ(escape.call_word1, 0u);
    EXPECT_EQ(escape.command_size, 96u);
    EXPECT_EQ(escape.result_size, 96u);
}

// When the request itself fails, the sender returns 0 and fills in the status, so a caller may
// read it either way.
TEST_F(EscapeTest, FailedRequestReportsGeneralFailure)
{
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    command.escapeCode = ICD_ESC_FLUSH_ENGINE;
    kqg_emu_fail_request(0x17, EIO, 1);

    EXPECT_EQ(__svcSendOSEscape(device_.fd, 0, 0, &command, &result), 0);
    EXPECT_EQ(result.status, kGeneralFailure);
}

// A return of 1 only means the request went through. The kernel's refusal is in the result status,
// replacing the 0x1234 set here.
TEST_F(EscapeTest, KernelStatusIsLeftForTheSender)
{
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    result.status = 0x1234;
    command.escapeCode = ICD_ESC_FLUSH_ENGINE;
    kqg_emu_fail_escape(ICD_ESC_FLUSH_ENGINE, 0x80000002, 1);

    EXPECT_EQ(__svcSendOSEscape(device_.fd, 0, 0, &command, &result), 1);
    EXPECT_EQ(result.status, 0x80000002u);
}

class GenericLengthTest : public EscapeTest, public ::testing::WithParamInterface<uint32_t> {};

// Lengths 32 and 40 are accepted elsewhere in these tests; this takes their neighbours and the
// extremes. The payload holds 96 bytes, enough for the longest, and the unchanged request count
// shows that refusal comes before sending.
TEST_P(GenericLengthTest, OtherLengthsAreRefusedUnsent)
{
    std::array<unsigned char, 96> payload;
    payload.fill(0x3c);
    const size_t requests = kqg_emu_request_count();
    DUZ2ARG_ESCAPE arg = generic(payload.data(), GetParam());

    EXPECT_EQ(static_cast<uint32_t>(cmEscape(&arg)), kInvalidArgument);

    EXPECT_EQ(kqg_emu_request_count(), requests);
    for (unsigned char byte : payload)
        EXPECT_EQ(byte, 0x3c);
}

INSTANTIATE_TEST_SUITE_P(Lengths, GenericLengthTest,
                         ::testing::Values(0u, 16u, 31u, 33u, 39u, 41u, 96u),
                         [](const auto &info) { return "bytes" + std::to_string(info.param); });

TEST_F(EscapeTest, ContextIndexBeyondTheTableIsRefusedUnsent)
{
    std::array<unsigned char, 40> payload{};
    const size_t requests = kqg_emu_request_count();
    // The index is one past the last record and the length is a valid 40, so only the index can
    // cause the refusal.
    DUZ2ARG_ESCAPE arg = generic(payload.data(), 40, SVC_MAX_GPU_CONTEXT);

    EXPECT_EQ(static_cast<uint32_t>(cmEscape(&arg)), kInvalidArgument);
    EXPECT_EQ(kqg_emu_request_count(), requests);
}

// The command has the two device handles at bytes 8 and 12, the context handle at 16, the length
// at 20 and the payload from 24, so payload word 4 lands at 28. The answer returns from the same
// offset; word 16 was sent as 0, so a nonzero value is the kernel's.
TEST_F(EscapeTest, GenericCommandCarriesHandlesLengthAndPayload)
{
    std::array<unsigned char, 40> payload{};
    put32(payload.data(), 0, ICD_GENERIC_CLASS_ADAPTER);
    put32(payload.data(), 4, ICD_GENERIC_ADAPTER_GPU_NUMBER);
    DUZ2ARG_ESCAPE arg = generic(payload.data(), 40, 1);

    EXPECT_EQ(cmEscape(&arg), 0);

    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_GENERIC);
    EXPECT_EQ(get32(escape.command, 4), 0u);
    EXPECT_EQ(get32(escape.command, 8), device_.hDevice);
    EXPECT_EQ(get32(escape.command, 12), device_.hSecondDevice);
    EXPECT_EQ(get32(escape.command, 16), service_->gpuContexts[1].hContext);
    EXPECT_EQ(get32(escape.command, 20), 40u);
    EXPECT_EQ(get32(escape.command, 24), ICD_GENERIC_CLASS_ADAPTER);
    EXPECT_EQ(get32(escape.command, 28), ICD_GENERIC_ADAPTER_GPU_NUMBER);
    EXPECT_EQ(memcmp(payload.data(), escape.result + 24, payload.size()), 0);
    EXPECT_NE(get32(payload.data(), 16), 0u);
}

TEST_F(EscapeTest, FailedGenericRequestHandsThePayloadBackUnchanged)
{
    std::array<unsigned char, 32> payload;
    // Bytes 1 to 32 are all different, so a shifted or partly overwritten payload would show.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i + 1);
    const std::array<unsigned char, 32> sent = payload;
    DUZ2ARG_ESCAPE arg = generic(payload.data(), 32);
    kqg_emu_fail_request(0x17, EIO, 1);

    EXPECT_EQ(static_cast<uint32_t>(cmEscape(&arg)), kGeneralFailure);
    EXPECT_EQ(payload, sent);
}

// Here the request succeeds and the kernel refuses: its own status is returned, not the general
// failure, and the payload still holds what was sent.
TEST_F(EscapeTest, PayloadComesBackEvenWhenTheKernelRefuses)
{
    std::array<unsigned char, 40> payload{};
    put32(payload.data(), 0, ICD_GENERIC_CLASS_ADAPTER);
    put32(payload.data(), 4, ICD_GENERIC_ADAPTER_GPU_NUMBER);
    put32(payload.data(), 16, 0x77);
    DUZ2ARG_ESCAPE arg = generic(payload.data(), 40);
    kqg_emu_fail_escape(ICD_ESC_GENERIC, 0xc0000001, 1);

    EXPECT_EQ(static_cast<uint32_t>(DUZ2Escape(&arg)), 0xc0000001u);
    EXPECT_EQ(get32(payload.data(), 0), ICD_GENERIC_CLASS_ADAPTER);
    EXPECT_EQ(get32(payload.data(), 16), 0x77u);
}

// The 32-byte payload is packed without padding: sub-code at 0, input address at 4, input size at
// 12, output address at 16, output size at 24 and a zero at 28. The first address is therefore not
// 8-byte aligned.
TEST_F(EscapeTest, Escape2PacksSubCodeAndBuffers)
{
    uint32_t input = 0x11;
    uint32_t output = 0;
    DUZ2ARG_ESCAPE2 arg{};
    arg.pService = service_.get();
    arg.contextIndex = 1;
    arg.subCode = ICD_GENERIC_SUB_ALLOCATION_PATCH_INFO;
    arg.pInput = &input;
    arg.inputSize = sizeof(input);
    arg.pOutput = &output;
    arg.outputSize = sizeof(output);

    DUZ2Escape2(&arg);

    const kqg_emu_escape escape = lastEscape();
    const unsigned char *payload = escape.command + 24;
    EXPECT_EQ(escape.code, ICD_ESC_GENERIC);
    EXPECT_EQ(get32(escape.command, 16), service_->gpuContexts[1].hContext);
    EXPECT_EQ(get32(escape.command, 20), 32u);
    EXPECT_EQ(get32(payload, 0), 44u);
    EXPECT_EQ(get64(payload, 4), reinterpret_cast<uintptr_t>(&input));
    EXPECT_EQ(get32(payload, 12), 4u);
    EXPECT_EQ(get64(payload, 16), reinterpret_cast<uintptr_t>(&output));
    EXPECT_EQ(get32(payload, 24), 4u);
    EXPECT_EQ(get32(payload, 28), 0u);
}

}  // namespace

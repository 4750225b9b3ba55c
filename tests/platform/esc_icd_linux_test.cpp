#include "platform/esc_icd_linux.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "emulator/kqg_emu.h"
#include "platform/ctx_icd_linux.h"
#include "platform/kqg_keinterface.h"
#include "support/emulator_fixture.h"

namespace {

constexpr uint32_t kInvalidArgument = 0x80000003;
constexpr uint32_t kGeneralFailure = 0x80000008;
constexpr unsigned kContexts = 2;

uint32_t get32(const void *record, size_t offset)
{
    uint32_t value;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

uint64_t get64(const void *record, size_t offset)
{
    uint64_t value;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

void put32(void *record, size_t offset, uint32_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

__SvcDeviceInfoRec unopenedDevice()
{
    __SvcDeviceInfoRec device{};
    device.fd = -1;
    return device;
}

kqg_emu_escape lastEscape()
{
    kqg_emu_escape escape{};
    EXPECT_GT(kqg_emu_escape_count(), 0u);
    kqg_emu_get_escape(kqg_emu_escape_count() - 1, &escape);
    return escape;
}

// A display's service record on the device of minor 0 with two GPU contexts, made
// through the kernel as the kernel services make them.
class EscapeTest : public EmulatorTest {
protected:
    void SetUp() override
    {
        EmulatorTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(createDevice());
        for (unsigned engine = 0; engine < kContexts; ++engine)
            ASSERT_NO_FATAL_FAILURE(createContext(engine));
    }

    void TearDown() override
    {
        for (unsigned i = 0; i < kContexts; ++i)
            if (service_->gpuContexts[i].hContext)
                sendWithHandles(ICD_ESC_DESTROY_CONTEXT, service_->gpuContexts[i].hContext);
        if (device_.fd >= 0) {
            sendWithHandles(ICD_ESC_DESTROY_DEVICE, 0);
            kqgClose(device_.fd);
        }
        EmulatorTest::TearDown();
    }

    void createDevice()
    {
        device_.fd = kqgOpenMinor(0, 1);
        ASSERT_GE(device_.fd, 0);
        __SvcEscapeCommandRec command{};
        __SvcEscapeCommandRetRec result{};
        command.escapeCode = ICD_ESC_CREATE_DEVICE;
        ASSERT_EQ(__svcSendOSEscape(device_.fd, 0, 0, &command, &result), 1);
        device_.hDevice = get32(&result, 8);
        device_.hSecondDevice = get32(&result, 12);
        service_->pDevice = &device_;
    }

    void createContext(unsigned engine)
    {
        __SvcEscapeCommandRec command{};
        __SvcEscapeCommandRetRec result{};
        command.escapeCode = ICD_ESC_CREATE_CONTEXT;
        put32(&command, 8, device_.hDevice);
        put32(&command, 12, device_.hSecondDevice);
        put32(&command, 68, engine);
        put32(&command, 72, 1);
        ASSERT_EQ(__svcSendOSEscape(device_.fd, 0, 0, &command, &result), 1);
        ASSERT_EQ(result.status, 0u);
        service_->gpuContexts[engine].hContext = get32(&result, 16);
        ASSERT_NE(service_->gpuContexts[engine].hContext, 0u);
    }

    // Destroy escapes: both device handles, and a context handle when given.
    void sendWithHandles(uint32_t code, uint32_t hContext)
    {
        __SvcEscapeCommandRec command{};
        __SvcEscapeCommandRetRec result{};
        command.escapeCode = code;
        put32(&command, 8, device_.hDevice);
        put32(&command, 12, device_.hSecondDevice);
        if (hContext)
            put32(&command, 16, hContext);
        __svcSendOSEscape(device_.fd, 0, 0, &command, &result);
    }

    DUZ2ARG_ESCAPE generic(void *payload, uint32_t length, uint32_t contextIndex = 0)
    {
        DUZ2ARG_ESCAPE arg{};
        arg.pService = service_.get();
        arg.contextIndex = contextIndex;
        arg.pPayload = payload;
        arg.payloadLength = length;
        return arg;
    }

    __SvcDeviceInfoRec device_ = unopenedDevice();
    std::unique_ptr<__ServiceRec> service_ = std::make_unique<__ServiceRec>();
};

TEST_F(EscapeTest, SendBuildsTheCallRecord)
{
    const kqg_emu_escape escape = lastEscape();
    EXPECT_EQ(escape.code, ICD_ESC_CREATE_CONTEXT);
    EXPECT_EQ(escape.call_word0, 0u);
    EXPECT_EQ(escape.call_word1, 0u);
    EXPECT_EQ(escape.command_size, 96u);
    EXPECT_EQ(escape.result_size, 96u);
}

TEST_F(EscapeTest, FailedRequestReportsGeneralFailure)
{
    __SvcEscapeCommandRec command{};
    __SvcEscapeCommandRetRec result{};
    command.escapeCode = ICD_ESC_FLUSH_ENGINE;
    kqg_emu_fail_request(0x17, EIO, 1);

    EXPECT_EQ(__svcSendOSEscape(device_.fd, 0, 0, &command, &result), 0);
    EXPECT_EQ(result.status, kGeneralFailure);
}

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
                         ::testing::Values(0u, 16u, 31u, 33u, 39u, 41u, 96u));

TEST_F(EscapeTest, ContextIndexBeyondTheTableIsRefusedUnsent)
{
    std::array<unsigned char, 40> payload{};
    const size_t requests = kqg_emu_request_count();
    DUZ2ARG_ESCAPE arg = generic(payload.data(), 40, SVC_MAX_GPU_CONTEXT);

    EXPECT_EQ(static_cast<uint32_t>(cmEscape(&arg)), kInvalidArgument);
    EXPECT_EQ(kqg_emu_request_count(), requests);
}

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
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i + 1);
    const std::array<unsigned char, 32> sent = payload;
    DUZ2ARG_ESCAPE arg = generic(payload.data(), 32);
    kqg_emu_fail_request(0x17, EIO, 1);

    EXPECT_EQ(static_cast<uint32_t>(cmEscape(&arg)), kGeneralFailure);
    EXPECT_EQ(payload, sent);
}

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

// The generic escape (code 20): a 40-byte payload names a class and a function, a
// 32-byte payload a sub-code. The payload travels at +24 of both records.
#include "emulator/escapes.h"

#include "emulator/bytes.h"
#include "emulator/kernel_lookup.h"
#include "emulator/user_memory.h"

#include <cstring>

namespace kqg_emu {
namespace {

constexpr size_t kPayloadLength = 20;  // command field holding the payload length
constexpr size_t kResults = kGenericPayload + 16;  // results of a 40-byte payload
constexpr uint32_t kEngineIdle = 0;
constexpr size_t kHwContextAnswer = kGenericPayload + 4;

EscapeHandler generic_handler(const unsigned char *command)
{
    const unsigned char *payload = command + kGenericPayload;
    if (load32(command, kPayloadLength) == 40) {
        uint64_t key = (uint64_t{load32(payload, 0)} << 32) | load32(payload, 4);
        return find_handler(HandlerKind::Generic40, key);
    }
    return find_handler(HandlerKind::Generic32, load32(payload, 0));
}

// A sub-code told to fail answers its status and nothing else.
bool subcode_fault(Escape &escape, uint32_t *status)
{
    return load32(escape.command, kPayloadLength) != 40 &&
           take_fault(escape.state.current.subcode_faults, load32(escape.command, kGenericPayload),
                      status);
}

}  // namespace

uint32_t answer_output(Escape &escape, const void *data, size_t bytes)
{
    constexpr size_t kFirstHandle = 8;
    const uint32_t sub_code = load32(escape.command, kGenericPayload);
    if (!device_by_first(escape, kFirstHandle))
        return kStatusInvalidHandle;
    const uint32_t input = command_word(escape, kSubInputSize);
    const uint32_t output = command_word(escape, kSubOutputSize);
    if (input != 0 || output != bytes)
        return refuse(escape, kStatusInvalidParameter,
                      "sub-code %u: input of %u bytes and output of %u bytes instead of 0 and %zu",
                      sub_code, input, output, bytes);
    if (copy_to_user(load64(escape.command, kSubOutputAddress), data, bytes))
        return refuse(escape, kStatusInvalidParameter, "sub-code %u: the output cannot be written",
                      sub_code);
    return kStatusSuccess;
}

// Whatever a handler does not answer goes back as it came, also when the request is not
// supported.
KQG_EMU_ESCAPE(20, generic_escape)
{
    std::memcpy(escape.result + kGenericPayload, escape.command + kGenericPayload,
                load32(escape.command, kPayloadLength));
    uint32_t status = kStatusSuccess;
    if (subcode_fault(escape, &status))
        return status;
    EscapeHandler handler = generic_handler(escape.command);
    return handler ? handler(escape) : kStatusNotSupported;
}

KQG_EMU_GENERIC40(1, 12, gpu_number)
{
    store32(escape.result, kResults, escape.state.kernel.gpu_count);
    return kStatusSuccess;
}

// The engines run every submission at once, so they are always idle.
KQG_EMU_GENERIC40(2, 3, engine_status)
{
    store32(escape.result, kResults, kEngineIdle);
    return kStatusSuccess;
}

KQG_EMU_GENERIC40(2, 6, engine_capability)
{
    store32(escape.result, kResults, escape.state.kernel.engine_capability);
    return kStatusSuccess;
}

// Sub-code 0 without input or output, the whole payload zero: a device tells the kernel
// that the colour enhancement's second overlay comes or goes; nothing to answer. The
// sub-code's other forms, which move data, are not served.
KQG_EMU_GENERIC32(0, second_overlay_notice)
{
    static const unsigned char zero[32] = {};
    if (load32(escape.command, kPayloadLength) != sizeof zero ||
        std::memcmp(escape.command + kGenericPayload, zero, sizeof zero) != 0)
        return kStatusNotSupported;
    return kStatusSuccess;
}

// Whether the kernel keeps the first hardware-context allocation of a device itself.
KQG_EMU_GENERIC32(0x08000000, hw_context_query)
{
    store32(escape.result, kHwContextAnswer, escape.state.kernel.hw_context_answer);
    return kStatusSuccess;
}

}  // namespace kqg_emu

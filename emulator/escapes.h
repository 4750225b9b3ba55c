// The escape request (0x17): a 96-byte command record answered in a 96-byte result
// record, and the handlers that answer each escape code.
//
// A handler is one function, defined with one of the macros below in any source of the
// emulator; the linker gathers them, so nothing else needs to change:
//
//     KQG_EMU_ESCAPE(3, create_context)                 // escape code 3
//     {
//         ... read escape.command, write escape.result ...
//         return kStatusSuccess;                        // becomes result word 0
//     }
//     KQG_EMU_GENERIC40(1, 12, gpu_number) { ... }      // code 20, 40-byte payload,
//                                                       // class 1, function 12
//     KQG_EMU_GENERIC32(52, fence_value) { ... }        // code 20, 32-byte payload,
//                                                       // sub-code 52
//
// The state's mutex is held while a handler runs. The command has passed the field
// check; the result starts as the caller sent it (for code 20 with the payload copied to
// +24), so a handler writes only what it answers. Caller memory named in a command is
// reached with copy_from_user and copy_to_user (emulator/user_memory.h).
#pragma once

#include "emulator/bytes.h"
#include "emulator/emu_state.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kqg_emu {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNotSupported = 0xC00000BB;

constexpr size_t kEscapeRecordSize = 96;
constexpr size_t kGenericPayload = 24;  // offset of the generic payload in both records
constexpr size_t kGenericResults = kGenericPayload + 16;  // results of a 40-byte payload
// A 32-byte payload of a sub-code: the caller's input and output buffers.
constexpr size_t kSubInputAddress = kGenericPayload + 4;
constexpr size_t kSubInputSize = kGenericPayload + 12;
constexpr size_t kSubOutputAddress = kGenericPayload + 16;
constexpr size_t kSubOutputSize = kGenericPayload + 24;

struct Escape {
    State &state;
    int minor;
    const unsigned char *command;  // as received
    unsigned char *result;         // as answered
};

using EscapeHandler = uint32_t (*)(Escape &);

enum class HandlerKind : uint32_t { Code, Generic40, Generic32 };

struct HandlerEntry {
    HandlerKind kind;
    uint64_t key;
    EscapeHandler handler;
};

// Whether an injected fault of `key` answers this request: its status into *status, one
// time of the fault used up.
bool take_fault(std::map<uint32_t, EscapeFault> &faults, uint32_t key, uint32_t *status);

// The handler registered for the key, or none.
EscapeHandler find_handler(HandlerKind kind, uint64_t key);

// The 32-bit word at `offset` of the command.
inline uint32_t command_word(const Escape &escape, size_t offset)
{
    return load32(escape.command, offset);
}

// A text made as printf makes it.
__attribute__((format(printf, 1, 2))) std::string describe(const char *format, ...);

// Counts a refused request and keeps its text for kqg_emu_last_violation.
void note_violation(State &s, const std::string &text);

// Refuses the escape as a violation with the text as printf makes it; answers `status`.
__attribute__((format(printf, 3, 4))) uint32_t refuse(Escape &escape, uint32_t status,
                                                      const char *format, ...);

// Answers a sub-code that takes no input with `bytes` of `data` written into its output,
// which must be exactly that large, for a device of the escape's node (first handle at
// +8); refuses any other sizes.
uint32_t answer_output(Escape &escape, const void *data, size_t bytes);

// A text for the first rule the command breaks: the zero word at +4, a non-zero byte
// outside the fields of its code, a generic payload length other than 32 or 40.
std::optional<std::string> find_violation(const unsigned char *command);

}  // namespace kqg_emu

// The section holds one pointer per handler: pointers pack without padding, whatever
// alignment the compiler gives the entries themselves.
#define KQG_EMU_HANDLER_(kind, key, name)                                                \
    static uint32_t name(::kqg_emu::Escape &);                                           \
    static const ::kqg_emu::HandlerEntry name##_entry{kind, key, &name};                 \
    [[gnu::used, gnu::section("kqg_emu_handlers")]] static const ::kqg_emu::HandlerEntry \
        *const name##_registered = &name##_entry;                                        \
    static uint32_t name([[maybe_unused]] ::kqg_emu::Escape &escape)

#define KQG_EMU_ESCAPE(code, name) KQG_EMU_HANDLER_(::kqg_emu::HandlerKind::Code, code, name)
#define KQG_EMU_GENERIC40(cls, function, name)                                            \
    KQG_EMU_HANDLER_(::kqg_emu::HandlerKind::Generic40,                                   \
                     (uint64_t{cls} << 32) | uint64_t{function}, name)
#define KQG_EMU_GENERIC32(subcode, name)                                                  \
    KQG_EMU_HANDLER_(::kqg_emu::HandlerKind::Generic32, subcode, name)

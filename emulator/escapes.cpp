/*
 * Serves one escape call. serve_escape checks the call record, copies the caller's two records in,
 * lets answer settle the status, then logs the exchange and copies the result back. Handlers are
 * found by kind and key in a linker section, so this code holds no table of them. Refusals,
 * whether from the checks here or from a handler calling refuse, end in note_violation, which
 * updates the counter and last text in the shared State.
 */
#include "emulator/escapes.h"

#include "emulator/bytes.h"
#include "emulator/requests.h"
#include "emulator/user_memory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Bounds of the handler entries that the linker gathers from every source.
extern "C" {
// The linker derives these two names from the section name used in KQG_EMU_HANDLER_, so renaming
// the section there means renaming both symbols here.
extern const kqg_emu::HandlerEntry *const __start_kqg_emu_handlers[]
    __attribute__((visibility("hidden")));
extern const kqg_emu::HandlerEntry *const __stop_kqg_emu_handlers[]
    __attribute__((visibility("hidden")));
}

namespace kqg_emu {
namespace {

std::string describe_list(const char *format, va_list arguments)
{
    // Longer texts are cut to 159 characters, as vsnprintf keeps one byte for the terminator.
    char text[160];
    std::vsnprintf(text, sizeof text, format, arguments);
    return text;
}

// The order matters: a malformed command is refused before it can use up an injected fault, and a
// fault answers before the handler can change any state.
uint32_t answer(Escape &escape)
{
    State &s = escape.state;
    uint32_t code = load32(escape.command, 0);
    if (auto violation = find_violation(escape.command)) {
        note_violation(s, *violation);
        return kStatusInvalidParameter;
    }
    uint32_t status = 0;
    if (take_fault(s.current.escape_faults, code, &status))
        return status;
    EscapeHandler handler = find_handler(HandlerKind::Code, code);
    return handler ? handler(escape) : kStatusNotSupported;
}

// The call record must describe two 96-byte records at addresses the kernel can use.
std::optional<std::string> call_violation(const unsigned char *call)
{
    uint32_t command_size = load32(call, 8), result_size = load32(call, 12);
    if (command_size != kEscapeRecordSize || result_size != kEscapeRecordSize)
        return describe("record sizes %u and %u instead of 96 and 96", command_size,
                        result_size);
    if (!load64(call, 16) || !load64(call, 24))
        return std::string("null record address");
    return std::nullopt;
}

void record_escape(State &s, const Call &call, const unsigned char *command,
                   const unsigned char *result)
{
    kqg_emu_escape entry{};
    entry.minor = call.minor;
    entry.call_word0 = load32(call.record, 0);
    entry.call_word1 = load32(call.record, 4);
    entry.command_size = load32(call.record, 8);
    entry.result_size = load32(call.record, 12);
    std::memcpy(entry.command, command, kEscapeRecordSize);
    std::memcpy(entry.result, result, kEscapeRecordSize);
    entry.code = load32(command, 0);
    entry.status = load32(result, 0);
    s.escapes.add(entry);
}

}  // namespace

std::string describe(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = describe_list(format, arguments);
    va_end(arguments);
    return text;
}

void note_violation(State &s, const std::string &text)
{
    ++s.violations;
    s.last_violation = text;
    std::fprintf(stderr, "kqg_emu: refused escape: %s\n", text.c_str());
}

uint32_t refuse(Escape &escape, uint32_t status, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    note_violation(escape.state, describe_list(format, arguments));
    va_end(arguments);
    return status;
}

bool take_fault(std::map<uint32_t, EscapeFault> &faults, uint32_t key, uint32_t *status)
{
    auto found = faults.find(key);
    if (found == faults.end() || found->second.times == 0)
        return false;
    *status = found->second.status;
    // The status is read before this point because erase invalidates the iterator. With times at
    // 2, the first call leaves 1 and the second removes the entry.
    if (--found->second.times == 0)
        faults.erase(found);
    return true;
}

EscapeHandler find_handler(HandlerKind kind, uint64_t key)
{
    // The section holds pointers to entries, hence the double dereference. If two entries share a
    // kind and key, the one the linker placed first wins.
    for (auto *entry = __start_kqg_emu_handlers; entry != __stop_kqg_emu_handlers; ++entry)
        if ((*entry)->kind == kind && (*entry)->key == key)
            return (*entry)->handler;
    return nullptr;
}

int serve_escape(Call &call)
{
    State &s = call.state;
    if (auto violation = call_violation(call.record)) {
        note_violation(s, *violation);
        return EINVAL;
    }
    uint64_t result_address = load64(call.record, 24);
    unsigned char command[kEscapeRecordSize], result[kEscapeRecordSize];
    // The result record is written back unchanged first: an escape whose answer cannot
    // reach the caller fails before it has any effect.
    if (copy_from_user(command, load64(call.record, 16), sizeof command) ||
        copy_from_user(result, result_address, sizeof result) ||
        copy_to_user(result_address, result, sizeof result))
        return EFAULT;
    Escape escape{s, call.minor, command, result};
    // Word 0 is stored after the handler returns, so the returned status replaces whatever the
    // handler left there.
    store32(result, 0, answer(escape));
    // Logging precedes the copy back, so the escape is listed even if that copy fails.
    record_escape(s, call, command, result);
    return copy_to_user(result_address, result, sizeof result);
}

}  // namespace kqg_emu

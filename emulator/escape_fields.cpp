// The fields each escape code may fill. Senders zero their command records before
// setting a code's fields, so any other non-zero byte is a sender's mistake that a
// strict kernel refuses.
#include "emulator/escapes.h"

#include "emulator/bytes.h"

#include <array>

namespace kqg_emu {
namespace {

struct Field {
    uint8_t offset;
    uint8_t length;  // 0 ends a layout
    uint8_t bits;    // bits a one-byte field may carry
};

constexpr Field word(uint8_t offset) { return {offset, 4, 0xff}; }
constexpr Field quad(uint8_t offset) { return {offset, 8, 0xff}; }
constexpr Field bytes(uint8_t offset, uint8_t length) { return {offset, length, 0xff}; }
constexpr Field bits(uint8_t offset, uint8_t allowed) { return {offset, 1, allowed}; }

struct Layout {
    uint32_t code;
    std::array<Field, 8> fields;
};

// Fields beyond the code at +0 and the zero word at +4.
constexpr Layout kLayouts[] = {
    {0, {}},                                                               // create device
    {1, {word(8), word(12)}},                                              // destroy device
    {2, {word(8), quad(16), word(24)}},                                    // device info
    {3, {word(8), word(12), word(68), word(72)}},                          // create context
    {4, {word(8), word(12), word(16)}},                                    // destroy context
    {5, {word(8), word(12), word(16), word(20)}},                          // hw context
    {6, {word(8), word(12), word(16), quad(24), quad(32), word(40), bits(44, 0x01)}},
    {7, {word(8), word(12), quad(16), word(24)}},                          // destroy alloc
    {8, {word(8), word(12), word(16), word(20), quad(32), word(48)}},      // lock alloc
    {9, {word(8), word(12), quad(24)}},                                    // unlock alloc
    {10, {word(8), word(12), word(16), word(20), word(24), word(28), word(32)}},  // render
    {11, {word(8), word(12), bytes(16, 76)}},                              // present
    {12, {}},                                                              // flush engine
    {13, {word(8), word(20), word(24)}},                                   // get primary
    {14, {word(8), word(12), word(20), quad(32)}},                         // open resource
    {15, {word(8)}},                                                       // device changed
    {16, {word(8), word(12), word(16), word(20)}},                         // add ctx buffer
    {17, {word(8), word(12), word(16), word(20)}},                         // remove
    {18, {word(8), word(12)}},                                             // swap local vid
    {20, {word(8), word(12), word(16), word(20)}},  // generic; payload checked apart
    {23, {word(8), word(12)}},                                             // allocation info
    {27, {word(8)}},                                                       // surface of drawable
    {28, {word(8), quad(16), word(24)}},                                   // create sync
    {29, {word(8), word(12)}},                                             // destroy sync
    {31, {word(8), quad(16), word(24)}},                                   // wait sync
    {32, {word(8)}},                                                       // get msc
    {33, {bits(8, 0x03)}},                                                 // hyper decode
};

constexpr uint32_t kGenericCode = 20;

const Layout *layout_of(uint32_t code)
{
    for (const Layout &layout : kLayouts)
        if (layout.code == code)
            return &layout;
    return nullptr;
}

using Allowed = std::array<uint8_t, kEscapeRecordSize>;

void allow(Allowed &allowed, const Field &field)
{
    for (size_t i = 0; i < field.length; ++i)
        allowed[field.offset + i] = field.bits;
}

}  // namespace

std::optional<std::string> find_violation(const unsigned char *command)
{
    uint32_t code = load32(command, 0);
    if (uint32_t word4 = load32(command, 4))
        return describe("escape %u: word +4 is 0x%x", code, word4);
    const Layout *layout = layout_of(code);
    // A code no sender uses has no known fields to hold against it.
    if (!layout)
        return std::nullopt;
    Allowed allowed{};
    for (const Field &field : layout->fields)
        allow(allowed, field);
    if (code == kGenericCode) {
        uint32_t length = load32(command, 20);
        if (length != 32 && length != 40)
            return describe("escape %u: generic payload length %u", code, length);
        allow(allowed, bytes(kGenericPayload, static_cast<uint8_t>(length)));
    }
    for (unsigned i = 8; i < kEscapeRecordSize; ++i)
        if (command[i] & ~allowed[i])
            return describe("escape %u: byte +%u is 0x%02x outside the code's fields", code, i,
                            command[i]);
    return std::nullopt;
}

}  // namespace kqg_emu

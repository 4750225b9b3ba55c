/*
 * Resolves handles in an escape command to devices and contexts, accepting only those on the node
 * that the call came through. Device lookups return the first handle, which keys the device table,
 * or 0 for no match.
 */
#include "emulator/kernel_lookup.h"

namespace kqg_emu {
namespace {

constexpr size_t kBothFirst = 8;
constexpr size_t kBothSecond = 12;

}  // namespace

bool device_on_node(const Escape &escape, uint32_t device)
{
    const auto &devices = escape.state.kernel.gpu.devices;
    auto found = devices.find(device);
    return found != devices.end() && found->second.minor == escape.minor;
}

uint32_t device_by_first(const Escape &escape, size_t offset)
{
    const uint32_t first = command_word(escape, offset);
    return device_on_node(escape, first) ? first : 0;
}

uint32_t device_by_second(const Escape &escape, size_t offset)
{
    const uint32_t second = command_word(escape, offset);
    // The table is keyed by first handle, so finding a second handle takes a walk.
    for (const auto &[first, device] : escape.state.kernel.gpu.devices)
        if (device.second == second && device.minor == escape.minor)
            return first;
    return 0;
}

uint32_t device_by_both(const Escape &escape)
{
    const uint32_t first = device_by_first(escape, kBothFirst);
    // Both words must name one device; handles of two different devices give 0.
    return first && device_by_second(escape, kBothSecond) == first ? first : 0;
}

GpuContext *find_context(const Escape &escape, size_t offset, uint32_t device)
{
    auto &contexts = escape.state.kernel.gpu.contexts;
    auto found = contexts.find(command_word(escape, offset));
    // A device of 0 accepts a context of any device on the node.
    if (found == contexts.end() || (device && found->second.device != device))
        return nullptr;
    return device_on_node(escape, found->second.device) ? &found->second : nullptr;
}

}  // namespace kqg_emu

// Finding the kernel objects an escape names. A device counts only on the node the
// escape came through, and so do the objects of its devices.
#pragma once

#include "emulator/escapes.h"

#include <cstddef>
#include <cstdint>

namespace kqg_emu {

// Whether `device` is the first handle of a device on the escape's node.
bool device_on_node(const Escape &escape, uint32_t device);

// The first handle of the device whose first, or second, handle is the command's word at
// `offset`; 0 when there is none on the node.
uint32_t device_by_first(const Escape &escape, size_t offset);
uint32_t device_by_second(const Escape &escape, size_t offset);
// The device whose first handle is at +8 and whose second handle is at +12.
uint32_t device_by_both(const Escape &escape);

// The context whose handle is the command's word at `offset`, of a device on the node
// (of `device` when that is not 0); null when there is none.
GpuContext *find_context(const Escape &escape, size_t offset, uint32_t device = 0);

// The allocation of the primary surface of the escape's card, which every device of the
// card may name.
uint32_t primary_allocation(const Escape &escape);

// The object of `device` that `handle` names in a table of objects by handle, or null.
template <typename Table>
auto *find_owned(Table &table, uint32_t handle, uint32_t device)
{
    auto found = table.find(handle);
    return found != table.end() && found->second.device == device ? &found->second : nullptr;
}

}  // namespace kqg_emu

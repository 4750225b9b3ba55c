// Copies between the emulated kernel and the caller's memory that fail with EFAULT on an
// address the caller cannot use, as the kernel's own copies do, instead of crashing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kqg_emu {

// 0, or EFAULT when [address, address + size) is not readable (writable) as a whole.
int copy_from_user(void *to, uintptr_t address, size_t size);
int copy_to_user(uintptr_t address, const void *from, size_t size);

}  // namespace kqg_emu

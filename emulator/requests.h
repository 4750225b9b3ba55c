// The ioctl requests of the kernel-module interface (type 'd').
#pragma once

#include "emulator/emu_state.h"

#include <cstddef>
#include <cstdint>

namespace kqg_emu {

// One request being answered. `record` holds the `length` bytes read at `arg` for a
// request that carries a record.
struct Call {
    State &state;
    int minor;
    unsigned nr;
    uintptr_t arg;
    unsigned char record[256];
    size_t length;
};

// Writes the (changed) record back to the caller: 0 or EFAULT.
int reply(Call &call);

// Answers an ioctl on a descriptor the emulator handed out and records it: 0, or -1 with
// *error set (which may be 0 when a fault was injected so).
int serve_request(State &s, int fd, unsigned long word, uintptr_t arg, int *error);

// Request 0x17: 0 or an error number.
int serve_escape(Call &call);

}  // namespace kqg_emu

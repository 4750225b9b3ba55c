// Kernel devices (escape 0) and their GPU contexts (escape 3), and the submissions
// (escape 10) the kernel accepted. A context's command buffer, allocation list and
// patch list lie one behind the other in one block of host memory the emulator owns;
// the driver writes into it as into memory shared with a kernel.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "emulator/kqg_emu.h"

namespace kqg_emu {

// Sizes the kernel gives every context.
constexpr uint32_t kContextBufferBytes = 256 * 1024;
constexpr uint32_t kContextAllocationEntries = 512;
constexpr uint32_t kContextPatchEntries = 2048;
constexpr uint32_t kAllocationEntrySize = 8;
constexpr uint32_t kPatchEntrySize = 24;

// Accepted submissions kept for inspection; older ones are dropped.
constexpr size_t kSubmissionLimit = 1024;

struct KernelDevice {
    int minor;
    uint32_t second;  // the second handle; the first is the key of the device table
};

struct GpuContext {
    uint32_t device;  // first handle of its device
    uint32_t engine;
    std::vector<uint64_t> memory;  // buffer, allocation list, patch list

    unsigned char *buffer() { return reinterpret_cast<unsigned char *>(memory.data()); }
    unsigned char *allocation_list() { return buffer() + kContextBufferBytes; }
    unsigned char *patch_list()
    {
        return allocation_list() + kAllocationEntrySize * kContextAllocationEntries;
    }
};

struct Submission {
    kqg_emu_submission header;
    std::vector<uint32_t> words;  // the commands and the end word
    std::vector<kqg_emu_allocation_entry> allocations;
    std::vector<kqg_emu_patch_entry> patches;
};

// Sizes the next `times` context creations report instead of the true ones.
struct ContextMisreport {
    uint32_t buffer_bytes = 0, allocation_entries = 0, patch_entries = 0;
    unsigned times = 0;
};

struct GpuObjects {
    std::map<uint32_t, KernelDevice> devices;  // by first handle
    std::map<uint32_t, GpuContext> contexts;   // by context handle
    uint32_t next_handle = 0x100;
    std::deque<Submission> submissions;
    uint64_t accepted = 0;  // submissions accepted, those no longer kept included
    ContextMisreport misreport;
};

}  // namespace kqg_emu

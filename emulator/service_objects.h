// What the kernel keeps for the display-level escapes: sync objects (escapes 28, 29,
// 31), hardware-context buffers (16, 17), the hyper-decode setting (33) and the
// vertical-blank counters (32).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace kqg_emu {

// Displays whose vertical blanks the kernel counts.
constexpr uint32_t kDisplays = 2;

struct SyncObject {
    uint32_t device;  // first handle of its device
    uint32_t kind;
    uint32_t gpu_id;
    uint64_t signalled;  // times signalled
};

struct ServiceObjects {
    std::map<uint32_t, SyncObject> sync_objects;  // by wait handle
    uint32_t next_sync = 0x10000;
    std::set<std::pair<uint32_t, uint32_t>> hw_context_buffers;  // (context, buffer word)
    uint32_t hyper_decode = 0;
    uint64_t vblanks[kDisplays] = {};
};

}  // namespace kqg_emu

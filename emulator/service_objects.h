// What the kernel keeps for the display-level escapes: sync objects (escapes 28, 29,
// 31), hardware-context buffers (16, 17), the hyper-decode setting (33), the
// vertical-blank counters (32) and the video engines' fence slots (generic sub-codes 52
// and 53).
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
    uint64_t value;      // what the last sync-object fence of a submission set
};

struct ServiceObjects {
    std::map<uint32_t, SyncObject> sync_objects;  // by wait handle
    uint32_t next_sync = 0x10000;
    std::set<std::pair<uint32_t, uint32_t>> hw_context_buffers;  // (context, buffer word)
    // Whether the kernel has a hyper-decode setting at all, and its decoder flag.
    bool hyper_present = true;
    uint32_t hyper_decode = 0;
    uint64_t vblanks[kDisplays] = {};
    // The video engines' fence slots by card minor and slot code: 16-bit values.
    std::map<std::pair<int, uint32_t>, uint32_t> fence_values;
};

}  // namespace kqg_emu

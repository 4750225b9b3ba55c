// The emulated kernel's state: configuration, node tree, open descriptors, kernel
// objects and the journals that tests read. One mutex guards all of it.
#pragma once

#include "emulator/allocation_objects.h"
#include "emulator/cnm_objects.h"
#include "emulator/fixed_stage_objects.h"
#include "emulator/gpu_objects.h"
#include "emulator/kqg_emu.h"
#include "emulator/service_objects.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Marks the definitions of the C API of kqg_emu.h.
#define KQG_EMU_API extern "C" __attribute__((visibility("default")))

namespace kqg_emu {

// Each journal keeps this many entries and drops the oldest beyond.
constexpr size_t kJournalLimit = 65536;

template <typename T>
class Journal {
public:
    void add(const T &item)
    {
        if (items_.size() == kJournalLimit)
            items_.pop_front();
        items_.push_back(item);
    }
    size_t size() const { return items_.size(); }
    bool get(size_t index, T *out) const
    {
        if (index >= items_.size() || !out)
            return false;
        *out = items_[index];
        return true;
    }
    void clear() { items_.clear(); }

private:
    std::deque<T> items_;
};

// A directory or node of the virtual tree. Open descriptors share it, so a node removed
// while open still answers fstat, as on a real file system.
struct Inode {
    unsigned mode = 0;  // file-type and permission bits
    unsigned uid = 0, gid = 0;
    unsigned major = 0, minor = 0;
    uint64_t number = 0;
    timespec changed{};
};

// "/dev/kqg" is the entry "", its contents "card0", "sub/x", ...
struct NodeTree {
    std::map<std::string, std::shared_ptr<Inode>> entries;
    uint64_t next_number = 1;
};

struct OpenFile {
    std::shared_ptr<Inode> inode;
    std::string path;
};

struct RequestFault {
    int error = 0;
    unsigned times = 0;
};

struct EscapeFault {
    uint32_t status = 0;
    unsigned times = 0;
};

// What the environment sets up and kqg_emu_reset goes back to.
struct Settings {
    std::vector<kqg_emu_card> cards;
    bool dev_dir_present = false;
    uint8_t revision = 1;  // PCI revision byte of every card's device information
    std::map<unsigned, RequestFault> request_faults;
    std::map<uint32_t, EscapeFault> escape_faults;
    std::map<uint32_t, EscapeFault> subcode_faults;  // generic escapes by sub-code
};

struct OutputCaps {
    unsigned count1 = 2, size1 = 16, count2 = 1, size2 = 8, data_size = 32;
};

// A kernel overlay of requests 0x24 to 0x27.
struct Overlay {
    int minor;
    uint32_t slot;
    uint32_t flips;
};

kqg_emu_overlay_profile default_overlay_profile();

// Objects the kernel keeps between requests.
struct KernelObjects {
    std::set<uint32_t> contexts;
    uint32_t next_context = 1;
    uint32_t lock_holder = 0;  // 0: the frame-buffer lock is free
    uint32_t shrink = 1;
    // Request 0x01: the word at +8 (KQG_EMU_ANY: the minor) and the X screens of the heads.
    int heads_word = KQG_EMU_ANY;
    uint32_t head_screens[2] = {1, 0};
    OutputCaps output_caps;
    unsigned gpu_count = 3;
    uint32_t engine_capability = 1;  // generic class 2, function 6
    uint32_t hw_context_answer = 0;  // generic sub-code 0x08000000
    GpuObjects gpu;  // kernel devices, GPU contexts, accepted submissions
    Journal<kqg_emu_copy_packet> copy_packets;  // what the copy engine was given
    ServiceObjects services;  // sync objects, vertical blanks, hyper decode, ...
    Journal<kqg_emu_sync_wait> sync_waits;  // what escape 31 waited for
    AllocationObjects allocations;  // kernel allocations and resources (escapes 6 to 9)
    FixedStageCode fixed_stage_code;  // generic sub-codes 30 to 34
    CnmInstances cnm_instances;       // generic sub-codes 58 and 59
    std::map<uint64_t, Overlay> overlays;  // by kernel overlay handle
    kqg_emu_overlay_profile overlay_profile = default_overlay_profile();
    uint32_t flip_answer = 0;
    size_t overlay_flips = 0;
    // Handles above 32 bits show a caller that keeps only the low half.
    uint64_t next_overlay = 0x100000001;
    std::map<uint32_t, kqg_emu_drawable> drawables;  // by drawable identifier
    uint32_t next_drawable = 1;
};

struct State {
    // Recursive: a sanitizer reporting from inside the emulator maps memory through it.
    std::recursive_mutex mutex;
    Settings environment;
    Settings current;
    NodeTree tree;
    std::map<int, OpenFile> files;
    KernelObjects kernel;
    Journal<kqg_emu_node_op> node_ops;
    Journal<kqg_emu_request> requests;
    Journal<kqg_emu_escape> escapes;
    unsigned violations = 0;
    std::string last_violation;

    // Back to the environment's configuration, forgetting every record; open
    // descriptors stay open.
    void restore();
    const kqg_emu_card *card(int minor) const;
};

// Created on first use (which may come before any constructor runs) and never destroyed,
// so that descriptors closed by other libraries' destructors are still recognised.
State &state();

// Runs `action` on the state with its mutex held; what the action answers.
template <typename Action>
auto locked(Action action)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> guard(s.mutex);
    return action(s);
}

// Descriptors the emulator has handed out; lets calls on other descriptors pass by
// without taking the lock.
extern std::atomic<int> open_file_count;

// The configuration of the KQG_EMU_* variables; complaints go to standard error.
Settings load_environment();
std::vector<kqg_emu_card> default_cards(unsigned count, uint16_t device_id);
bool valid_cards(const kqg_emu_card *cards, size_t count);

// A fresh tree: empty, or holding "/dev/kqg" with mode 0755 owned by 0:0.
NodeTree initial_tree(bool dev_dir_present);
// A new inode of the tree (not yet entered), changed now.
std::shared_ptr<Inode> new_inode(NodeTree &tree, unsigned mode, unsigned uid, unsigned gid);

}  // namespace kqg_emu

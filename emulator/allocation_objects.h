// Kernel allocations (escapes 6 to 9) and the kernel resources that group them. Each
// allocation is backed by host memory the emulator owns; a lock hands out its address,
// as a kernel hands out a mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kqg_emu {

// Bytes of the allocation descriptor that travels with each allocation of escape 6.
constexpr uint32_t kAllocationDescriptorBytes = 160;
// Allocations one escape 6 may create, and the bytes of each one's entry.
constexpr uint32_t kMaxAllocationsPerCreate = 51;
constexpr size_t kEntryBytes = 40;
// Destroyed allocation handles the journal keeps.
constexpr size_t kDestroyedJournal = 4096;

// Handles of their own ranges, apart from devices, contexts and the primary surface.
constexpr uint32_t kResourceHandleBase = 0x30000001;
constexpr uint32_t kAllocationHandleBase = 0x40000001;
// Where the GPU addresses of allocations begin, and their granule.
constexpr uint64_t kGpuAddressBase = 0x100000000;
constexpr uint64_t kGpuAddressGranule = 0x10000;

// Anonymous pages, handed back whole.
struct HostMemoryRelease {
    size_t bytes = 0;
    void operator()(unsigned char *memory) const;
};
using HostMemory = std::unique_ptr<unsigned char, HostMemoryRelease>;

// Memory of at least `size` bytes, zero when first touched, as a kernel gives a process
// fresh pages: nothing is written until the pages are used. Null when the system has
// none to give.
HostMemory zeroed_memory(uint32_t size);
// The memory behind an allocation, shared by the handle that made it and the handles that
// opens of its resource gave other devices (or the same one); it lives until the last of
// them is destroyed.
using SharedMemory = std::shared_ptr<unsigned char>;

// Memory a discarding lock moved an allocation away from. The kernel keeps it, under the
// old handle, for the command buffers that still name that handle, until the allocation
// itself is destroyed.
struct RenamedStorage {
    uint32_t handle;
    uint64_t gpu_address;
    SharedMemory memory;
};

struct KernelAllocation {
    uint32_t device;    // first handle of its device
    uint32_t resource;  // 0 when it belongs to no resource
    uint32_t size;      // from the descriptor
    uint64_t gpu_address;
    uint32_t locks;     // locks not yet unlocked
    unsigned char entry[kEntryBytes];  // its entry of escape 6, as received
    unsigned char descriptor[kAllocationDescriptorBytes];  // as given at creation
    std::vector<unsigned char> private_data;  // of the escape 6 that made it
    SharedMemory memory;
    std::vector<RenamedStorage> renamed;  // oldest first
};

struct KernelResource {
    uint32_t device;
    std::vector<uint32_t> allocations;  // in creation order
};

struct AllocationObjects {
    std::map<uint32_t, KernelAllocation> allocations;  // by allocation handle
    std::map<uint32_t, KernelResource> resources;      // by resource handle
    uint32_t next_allocation = kAllocationHandleBase;
    uint32_t next_resource = kResourceHandleBase;
    uint64_t next_gpu_address = kGpuAddressBase;
    unsigned renames = 0;  // discard locks still to be answered with a new handle
    unsigned busy_locks = 0;  // locks still to find the GPU using the allocation
    HostMemory reserved;   // the reserved video memory, made when first asked for
    // Allocations escape 7 destroyed, oldest first (the last kDestroyedJournal).
    std::deque<uint32_t> destroyed;
    // The devices that opened the primary surface, once per open not yet released.
    std::multiset<uint32_t> primary_opens;
    // What destroyed devices still held, freed with them.
    size_t reclaimed_allocations = 0;
    size_t reclaimed_resources = 0;
};

// Frees every allocation and resource of the device, as a kernel does when the device
// goes, and counts them as reclaimed.
void reclaim_allocations(AllocationObjects &kernel, uint32_t device);

// Opening a resource (escape 14): a new handle of `opener` for the allocation `handle`,
// which shares its memory, descriptor and private data and stays valid until escape 7
// destroys it, whatever becomes of `handle`. Handles are never reused.
uint32_t open_allocation(AllocationObjects &kernel, uint32_t handle, uint32_t opener);

// Why a handle names no allocation of a device, for the refusal's text.
const char *missing(const AllocationObjects &kernel, uint32_t handle);

// The memory a command buffer of `device` reaches through `handle`: an allocation's own,
// or the storage a discarding lock renamed away from the handle.
struct SubmittedMemory {
    unsigned char *bytes;
    uint32_t size;
};
std::optional<SubmittedMemory> submitted_memory(AllocationObjects &kernel, uint32_t handle,
                                                uint32_t device);

}  // namespace kqg_emu

// Kernel allocations: create (escape 6, one to 51 at once, each keeping its descriptor
// and the request's private data), destroy (7), lock (8) and unlock (9), the
// patch information of an allocation (generic sub-code 44) and the reserved video
// memory (generic class 1, functions 16 and 17).
//
// Every allocation is backed by host memory the size its descriptor asks for, zero
// when first touched; a lock hands out that memory's address. A request of escapes 6 to 9 naming an
// allocation or resource the kernel never issued or already destroyed, and a malformed
// request, is refused and counts as a violation; one naming no device of the node is
// answered with the failure status alone, as the other device requests are.
#include "emulator/escapes.h"

#include "emulator/bytes.h"
#include "emulator/kernel_lookup.h"
#include "emulator/libc_next.h"
#include "emulator/user_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kqg_emu {
namespace {

// Answered without counting a violation, since the request itself may be well formed.
constexpr uint32_t kStatusOutOfMemory = 0x80000002;
constexpr uint32_t kStatusGpuBusy = KQG_EMU_STATUS_GPU_BUSY;

// Command fields.
constexpr size_t kFirstHandle = 8;
// Both kinds of device lookup read their handle at +8: escapes 6 to 9 go through device_by_second,
// sub-code 44 through device_by_first.
constexpr size_t kSecondHandle = 8;
constexpr size_t kCreateResource = 12;
constexpr size_t kCreateCount = 16;
constexpr size_t kCreateEntries = 24;
constexpr size_t kPrivateData = 32;
constexpr size_t kPrivateDataSize = 40;
constexpr size_t kCreateFlags = 44;
// With this bit the creation makes a new resource for its allocations, and the resource field must
// then be 0.
constexpr uint32_t kCreateResourceFlag = 1u << 0;
constexpr size_t kDestroyResource = 12;
constexpr size_t kDestroyList = 16;
constexpr size_t kDestroyCount = 24;
constexpr size_t kLockHandle = 12;
constexpr size_t kLockFlags = 48;
constexpr uint32_t kLockNoWait = 1u << 2;
// Takes effect only while kqg_emu_rename_on_discard has renames left; otherwise the lock is
// treated like any other.
constexpr uint32_t kLockDiscard = 1u << 7;
constexpr size_t kUnlockCount = 12;
constexpr size_t kUnlockList = 24;

// Result fields.
constexpr size_t kResultResource = 12;
// A lock always writes the handle back, because a discarding lock may have changed it.
constexpr size_t kResultHandle = 12;
constexpr size_t kResultAddress = 40;

// The allocation entry of escape 6.
constexpr size_t kEntryHandle = 0;
constexpr size_t kEntryZeroWord = 4;
constexpr size_t kEntryDescriptor = 16;
constexpr size_t kEntryDescriptorSize = 24;
constexpr size_t kEntryDescriptorWord = 28;
constexpr size_t kEntryFlags = 32;
// Must agree with kDescriptorPrimary in the descriptor: both bits set or both clear.
constexpr unsigned char kEntryPrimaryFlag = 1u << 0;

// The fields of the allocation descriptor the kernel reads.
constexpr size_t kDescriptorSize = 20;
constexpr size_t kDescriptorFlags = 55;
constexpr unsigned char kDescriptorPrimary = 1u << 1;
constexpr size_t kDescriptorMapping = 61;
// Asks for the allocation's GPU address, which answer_creation writes over the first 8 bytes of
// the caller's descriptor.
constexpr unsigned char kDescriptorPhysicalAddress = 1u << 6;
constexpr size_t kDescriptorCopiedWord = 112;

// What the kernel accepts.
constexpr uint32_t kMaxPrivateData = 4096;
// A descriptor asking for more than these 268435456 bytes is answered as out of memory, not
// refused as malformed.
constexpr uint32_t kMaxAllocationBytes = 256u << 20;
// Bounds the buffer that read_handles sets up before it has read anything from the caller.
constexpr uint32_t kMaxListedHandles = 4096;


// The reserved video memory.
constexpr uint32_t kReservedBytes = 1u << 20;
constexpr uint64_t kReservedGpuAddress = 0xE0000000;

AllocationObjects &objects(Escape &escape) { return escape.state.kernel.allocations; }

// The allocation that a discarding lock moved away from `handle`, and the storage it
// left there; nulls when the handle was never renamed or its allocation is gone.
template <typename Objects>  // AllocationObjects, const or not
auto find_renamed(Objects &kernel, uint32_t handle)
{
    // The constness of the container carries over to both pointers, so missing() can search a
    // const kernel while submitted_memory() gets storage it can hand out as writable.
    constexpr bool kConst = std::is_const_v<Objects>;
    using Allocation = std::conditional_t<kConst, const KernelAllocation, KernelAllocation>;
    using Storage = std::conditional_t<kConst, const RenamedStorage, RenamedStorage>;
    // Old handles are not keys of the map, so every allocation's list of past storage is searched.
    // An allocation renamed twice holds two entries and is found under either old handle.
    for (auto &[current, allocation] : kernel.allocations)
        for (auto &storage : allocation.renamed)
            if (storage.handle == handle)
                return std::pair<Allocation *, Storage *>{&allocation, &storage};
    return std::pair<Allocation *, Storage *>{nullptr, nullptr};
}

// The GPU address space an allocation of `size` bytes takes.
uint64_t gpu_span(uint32_t size)
{
    // Adding the granule less one before the division rounds up: an exact multiple keeps its size,
    // and one byte more takes a whole further granule. Allocations thus start on granule
    // boundaries if the first address does.
    return (size + kGpuAddressGranule - 1) / kGpuAddressGranule * kGpuAddressGranule;
}

// One allocation of an escape 6: its entry and its descriptor as the caller sent them.
struct Request {
    // Private copies, so that the checks and the later steps see the same bytes even if the caller
    // changes its memory meanwhile.
    unsigned char entry[kEntryBytes];
    unsigned char descriptor[kAllocationDescriptorBytes];
};

// The entry must carry the copies of the descriptor that the kernel compares.
std::optional<std::string> entry_problem(const Request &request, uint32_t j)
{
    const unsigned char *entry = request.entry;
    // The word at +4, the other seven bits of byte +32 and all bytes after it must be zero. A byte
    // +32 of 0x03 fails here, because 0x02 is left once the primary bit is masked off.
    const bool clear = load32(entry, kEntryZeroWord) == 0 &&
                       (entry[kEntryFlags] & ~kEntryPrimaryFlag) == 0 &&
                       std::all_of(entry + kEntryFlags + 1, entry + kEntryBytes,
                                   [](unsigned char b) { return b == 0; });
    const bool primary = (request.descriptor[kDescriptorFlags] & kDescriptorPrimary) != 0;
    if (!clear)
        return describe("escape 6: entry %u has bits outside its fields", j);
    if (load32(entry, kEntryDescriptorWord) != load32(request.descriptor, kDescriptorCopiedWord))
        return describe("escape 6: entry %u: word +28 differs from descriptor word 112", j);
    // Both sides are reduced to a bool first, because the flag is bit 0 in the entry but bit 1 in
    // the descriptor: 0x01 in the entry matches 0x02 in the descriptor.
    if (((entry[kEntryFlags] & kEntryPrimaryFlag) != 0) != primary)
        return describe("escape 6: entry %u: bit 0 of +32 differs from descriptor byte 55 bit 1",
                        j);
    // zeroed_memory would give even a size of 0 a page, so an empty allocation has to be caught
    // here.
    if (load32(request.descriptor, kDescriptorSize) == 0)
        return describe("escape 6: entry %u asks for 0 bytes", j);
    return std::nullopt;
}

// Reads the entries and their descriptors; a refusal text when they cannot be used.
std::optional<std::string> read_requests(const Escape &escape, std::vector<Request> &requests)
{
    // The caller has already sized `requests` from the checked count, so this buffer is bounded
    // too.
    std::vector<unsigned char> entries(requests.size() * kEntryBytes);
    if (copy_from_user(entries.data(), load64(escape.command, kCreateEntries), entries.size()))
        return std::string("escape 6: the allocation entries cannot be read");
    for (uint32_t j = 0; j < requests.size(); ++j) {
        Request &request = requests[j];
        std::memcpy(request.entry, &entries[j * kEntryBytes], kEntryBytes);
        // The size is compared before the descriptor is read, so a descriptor of another length is
        // refused without touching its address.
        if (load32(request.entry, kEntryDescriptorSize) != kAllocationDescriptorBytes ||
            copy_from_user(request.descriptor, load64(request.entry, kEntryDescriptor),
                           kAllocationDescriptorBytes))
            return "escape 6: entry " + std::to_string(j) + " names no 160-byte descriptor";
        if (auto problem = entry_problem(request, j))
            return problem;
    }
    return std::nullopt;
}

// Returns nothing both for a size above 4096 and for memory that cannot be read; the caller
// reports the two with one text. The limit is checked before the buffer is allocated.
std::optional<std::vector<unsigned char>> read_private_data(const Escape &escape)
{
    const uint32_t size = command_word(escape, kPrivateDataSize);
    if (size > kMaxPrivateData)
        return std::nullopt;
    std::vector<unsigned char> data(size);
    if (copy_from_user(data.data(), load64(escape.command, kPrivateData), size))
        return std::nullopt;
    return data;
}

// An allocation that is built but not yet in the kernel's tables. If a later step fails, dropping
// the vector of these is all the cleanup needed.
struct Created {
    uint32_t handle;
    KernelAllocation allocation;
};

// Hands the new handles (and the physical addresses asked for) to the caller; false
// when its memory cannot take them.
bool answer_creation(const Escape &escape, std::vector<Request> &requests,
                     const std::vector<Created> &created)
{
    std::vector<unsigned char> entries(requests.size() * kEntryBytes);
    for (uint32_t j = 0; j < requests.size(); ++j) {
        // Only this request's copy receives the handle. make_allocations has already saved the
        // entry, so the kernel's record keeps the handle field as the caller sent it.
        store32(requests[j].entry, kEntryHandle, created[j].handle);
        std::memcpy(&entries[j * kEntryBytes], requests[j].entry, kEntryBytes);
        if (!(requests[j].descriptor[kDescriptorMapping] & kDescriptorPhysicalAddress))
            continue;
        // The full 64-bit address goes to the start of the descriptor, at the address the entry
        // named.
        const uint64_t address = created[j].allocation.gpu_address;
        if (copy_to_user(load64(requests[j].entry, kEntryDescriptor), &address, sizeof address))
            return false;
    }
    // The entries go back in one copy after all descriptors, to the array they were read from.
    return !copy_to_user(load64(escape.command, kCreateEntries), entries.data(), entries.size());
}

// Fresh handles, addresses and memory for every request, each keeping the request's
// private data; false when memory runs out.
bool make_allocations(AllocationObjects &kernel, uint32_t device, uint32_t resource,
                      const std::vector<Request> &requests,
                      const std::vector<unsigned char> &private_data, std::vector<Created> &created)
{
    // Both counters are advanced in local copies. The kernel's own move only in keep_allocations,
    // so a failed creation uses up no handle and no address.
    uint32_t handle = kernel.next_allocation;
    uint64_t gpu_address = kernel.next_gpu_address;
    for (const Request &request : requests) {
        const uint32_t size = load32(request.descriptor, kDescriptorSize);
        if (size > kMaxAllocationBytes)
            return false;
        // Braces evaluate from left to right and fill the members in order, so a change to the
        // order of KernelAllocation's members must be matched here. Each allocation gets the
        // request's whole private data, not a share of it.
        Created made{handle++, {device, resource, size, gpu_address, 0, {}, {}, private_data,
                                SharedMemory(zeroed_memory(size)), {}}};
        if (!made.allocation.memory)
            return false;
        std::memcpy(made.allocation.entry, request.entry, kEntryBytes);
        std::memcpy(made.allocation.descriptor, request.descriptor, kAllocationDescriptorBytes);
        // The next allocation of the same request starts after this one's whole span, so their
        // address ranges do not overlap.
        gpu_address += gpu_span(size);
        created.push_back(std::move(made));
    }
    return true;
}

// The commit step of a creation, run once nothing can be refused any more. Handles and addresses
// were chosen from the kernel's counters, so no other allocation may be issued between
// make_allocations and this call.
void keep_allocations(AllocationObjects &kernel, uint32_t device, uint32_t resource,
                      std::vector<Created> &created)
{
    if (resource && !kernel.resources.count(resource))
        kernel.resources[resource] = KernelResource{device, {}};
    for (Created &made : created) {
        // Each round moves the counters past the allocation just kept; after the last one they
        // stand where the local copies in make_allocations ended.
        kernel.next_gpu_address = made.allocation.gpu_address + gpu_span(made.allocation.size);
        kernel.next_allocation = made.handle + 1;
        if (resource)
            kernel.resources[resource].allocations.push_back(made.handle);
        // The move comes last because it empties `made.allocation`, whose address and size are
        // read above.
        kernel.allocations.emplace(made.handle, std::move(made.allocation));
    }
}

// A resource named by a creation must exist, and cannot be named and created at once.
uint32_t check_creation_resource(Escape &escape, uint32_t device)
{
    const uint32_t named = command_word(escape, kCreateResource);
    if (named && (command_word(escape, kCreateFlags) & kCreateResourceFlag))
        return refuse(escape, kStatusInvalidParameter,
                      "escape 6: resource 0x%x given with the create-resource bit", named);
    // The resource must belong to the same device, which keeps a resource and its members under
    // one owner. reclaim_allocations relies on that when it drops both by device.
    if (named && !find_owned(objects(escape).resources, named, device))
        return refuse(escape, kStatusInvalidHandle, "escape 6: resource 0x%x does not exist",
                      named);
    return kStatusSuccess;
}

// Each listed handle once, each an allocation of the device; a refusal otherwise.
uint32_t check_listed(Escape &escape, uint32_t code, uint32_t device,
                      const std::vector<uint32_t> &handles)
{
    AllocationObjects &kernel = objects(escape);
    // The whole list is checked before the callers change anything, so a refused request leaves no
    // handle half done.
    for (size_t i = 0; i < handles.size(); ++i) {
        if (!find_owned(kernel.allocations, handles[i], device))
            return refuse(escape, kStatusInvalidHandle, "escape %u: allocation 0x%x %s", code,
                          handles[i], missing(kernel, handles[i]));
        // Only the handles before position i are searched: in 5, 7, 5 the third finds the first. A
        // repeat would make escape 7 destroy a handle that is gone, and would let escape 9 take
        // two locks off an allocation that has one.
        if (std::find(handles.begin(), handles.begin() + i, handles[i]) != handles.begin() + i)
            return refuse(escape, kStatusInvalidHandle,
                          "escape %u: allocation 0x%x listed twice", code, handles[i]);
    }
    return kStatusSuccess;
}

std::optional<std::vector<uint32_t>> read_handles(const Escape &escape, size_t list,
                                                  uint32_t count)
{
    // An empty list counts as unreadable, so escape 7 without a resource and escape 9 both refuse
    // a count of 0.
    if (count == 0 || count > kMaxListedHandles)
        return std::nullopt;
    std::vector<uint32_t> handles(count);
    if (copy_from_user(handles.data(), load64(escape.command, list), count * sizeof(uint32_t)))
        return std::nullopt;
    return handles;
}

void note_destroyed(AllocationObjects &kernel, uint32_t handle)
{
    // The newest handle goes to the back and the oldest leaves the front. Losing old entries does
    // not harm missing(), which judges by the range of issued handles and not by this journal.
    kernel.destroyed.push_back(handle);
    if (kernel.destroyed.size() > kDestroyedJournal)
        kernel.destroyed.pop_front();
}

// The handle must exist, as check_listed ensures, because the iterator found here is used without
// a test.
void destroy_allocation(AllocationObjects &kernel, uint32_t handle)
{
    note_destroyed(kernel, handle);
    auto found = kernel.allocations.find(handle);
    // The resource's member list must lose the handle too, or destroying the resource later would
    // note it a second time. A resource whose last member goes stays in the table, empty.
    if (found->second.resource) {
        std::vector<uint32_t> &members = kernel.resources[found->second.resource].allocations;
        members.erase(std::find(members.begin(), members.end(), handle));
    }
    kernel.allocations.erase(found);
}

// `listed` may name some of the members or none; it is only checked for membership, and the whole
// resource is destroyed either way.
uint32_t destroy_resource(Escape &escape, uint32_t device, uint32_t resource,
                          const std::vector<uint32_t> &listed)
{
    AllocationObjects &kernel = objects(escape);
    KernelResource *found = find_owned(kernel.resources, resource, device);
    if (!found)
        return refuse(escape, kStatusInvalidHandle, "escape 7: resource 0x%x does not exist",
                      resource);
    for (uint32_t handle : listed)
        if (std::find(found->allocations.begin(), found->allocations.end(), handle) ==
            found->allocations.end())
            return refuse(escape, kStatusInvalidParameter,
                          "escape 7: allocation 0x%x is not one of resource 0x%x", handle,
                          resource);
    // destroy_allocation is not used here because it erases from the member list that this loop is
    // walking.
    for (uint32_t handle : found->allocations) {
        note_destroyed(kernel, handle);
        kernel.allocations.erase(handle);
    }
    // `found` points into this table, so the entry goes only after the loop is done with it.
    kernel.resources.erase(resource);
    return kStatusSuccess;
}

// A discarding lock of an allocation the GPU still uses: the allocation moves to a new
// handle and fresh memory.
uint32_t rename_allocation(AllocationObjects &kernel, uint32_t handle, uint32_t *renamed)
{
    KernelAllocation &old = kernel.allocations.at(handle);
    // The new memory is obtained before anything changes, so a failure leaves the old handle valid
    // and the rename unspent.
    SharedMemory memory(zeroed_memory(old.size));
    if (!memory)
        return kStatusOutOfMemory;
    *renamed = kernel.next_allocation++;
    // `old` is an emptied shell from here on, and the size, lock count, descriptor and private
    // data live on in `moved`.
    KernelAllocation moved = std::move(old);
    // The old storage is kept under its old handle, so submitted_memory can still find it for a
    // submission that names that handle. It stays until the allocation itself is destroyed or
    // reclaimed.
    moved.renamed.push_back({handle, moved.gpu_address, std::move(moved.memory)});
    moved.memory = std::move(memory);
    moved.gpu_address = kernel.next_gpu_address;
    kernel.next_gpu_address += gpu_span(moved.size);
    if (moved.resource) {
        // The new handle takes the old one's place in the resource, so the order of the members is
        // kept.
        std::vector<uint32_t> &members = kernel.resources[moved.resource].allocations;
        *std::find(members.begin(), members.end(), handle) = *renamed;
    }
    kernel.allocations.erase(handle);
    kernel.allocations.emplace(*renamed, std::move(moved));
    // Reached only when the rename succeeded; the caller has made sure the count is not 0.
    --kernel.renames;
    return kStatusSuccess;
}

}  // namespace

HostMemory zeroed_memory(uint32_t size)
{
    // A page at least, so that an allocation of no bytes still has an address of its own.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages, sizes 0, 1 and 4096 take one page and 4097
    // takes two.
    const size_t bytes = (std::max<size_t>(size, 1) + page - 1) / page * page;
    void *pages = KQG_NEXT(mmap)(nullptr, bytes, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return HostMemory(nullptr, HostMemoryRelease{});
    // The rounded length travels with the pointer, because munmap needs it and the allocation's
    // own size may be smaller.
    return HostMemory(static_cast<unsigned char *>(pages), HostMemoryRelease{bytes});
}

void HostMemoryRelease::operator()(unsigned char *memory) const
{
    // `bytes` is the mapped length, not the size the allocation's descriptor asked for.
    KQG_NEXT(munmap)(memory, bytes);
}

// Gives another device its own handle to an existing allocation. The copy carries over the size,
// GPU address, memory and descriptor, while ownership, locks and rename history start afresh.
// `handle` must exist, since at() throws otherwise.
uint32_t open_allocation(AllocationObjects &kernel, uint32_t handle, uint32_t opener)
{
    KernelAllocation opened = kernel.allocations.at(handle);
    opened.device = opener;
    opened.resource = 0;  // the opener's handle belongs to no resource of its own
    opened.locks = 0;
    opened.renamed.clear();
    // The copy was taken before the emplace, so a change to the map cannot disturb it.
    const uint32_t made = kernel.next_allocation++;
    kernel.allocations.emplace(made, std::move(opened));
    return made;
}

// Handles are never reused, so one below the next handle to issue that names nothing
// any more was destroyed or renamed.
const char *missing(const AllocationObjects &kernel, uint32_t handle)
{
    if (kernel.allocations.count(handle))
        return "belongs to another device";
    // Issued handles run from the base up to, but not including, next_allocation. This also covers
    // handles that make_allocations chose for a creation that then failed.
    if (handle < kAllocationHandleBase || handle >= kernel.next_allocation)
        return "was never issued";
    // A renamed handle is recognised only while its allocation exists; after that it counts as
    // destroyed.
    return find_renamed(kernel, handle).first
               ? "was renamed by a discarding lock"
               : "was destroyed";
}

std::optional<SubmittedMemory> submitted_memory(AllocationObjects &kernel, uint32_t handle,
                                                uint32_t device)
{
    // The current table comes first, and only a handle that is no longer current falls back on
    // renamed storage.
    if (KernelAllocation *allocation = find_owned(kernel.allocations, handle, device))
        return SubmittedMemory{allocation->memory.get(), allocation->size};
    auto [allocation, storage] = find_renamed(kernel, handle);
    // The rename search ignores ownership, so the device is compared here; another device's old
    // handle gives nothing.
    if (!allocation || allocation->device != device)
        return std::nullopt;
    // The old storage has the allocation's present size, because a rename asks for memory of the
    // same size.
    return SubmittedMemory{storage->memory.get(), allocation->size};
}

void reclaim_allocations(AllocationObjects &kernel, uint32_t device)
{
    // Counts what a device still owned when it went away. These handles are not entered in the
    // destroyed journal, so tests can tell them from those the caller destroyed itself. Handles
    // that other devices opened through open_allocation have their own owner and stay.
    kernel.reclaimed_allocations += std::erase_if(
        kernel.allocations, [device](const auto &item) { return item.second.device == device; });
    kernel.reclaimed_resources += std::erase_if(
        kernel.resources, [device](const auto &item) { return item.second.device == device; });
}

// Reads and checks the request, builds the allocations aside, answers the caller, and only then
// enters them in the kernel. Any failure before that last step leaves the counters and tables as
// they were.
KQG_EMU_ESCAPE(6, create_allocation)
{
    const uint32_t device = device_by_second(escape, kSecondHandle);
    if (!device)
        return kStatusInvalidHandle;
    if (uint32_t refused = check_creation_resource(escape, device))
        return refused;
    AllocationObjects &kernel = objects(escape);
    const bool fresh = command_word(escape, kCreateFlags) & kCreateResourceFlag;
    // The number of a new resource is only looked at here; it is used up after the answer has been
    // written. Without the flag and without a named resource it is 0, and the allocations stand
    // alone.
    const uint32_t resource = fresh ? kernel.next_resource : command_word(escape, kCreateResource);
    const uint32_t count = command_word(escape, kCreateCount);
    // Checked before the count sizes any buffer.
    if (count == 0 || count > kMaxAllocationsPerCreate)
        return refuse(escape, kStatusInvalidParameter, "escape 6: %u allocations", count);
    const auto private_data = read_private_data(escape);
    if (!private_data)
        return refuse(escape, kStatusInvalidParameter, "escape 6: private data of %u bytes "
                      "cannot be read", command_word(escape, kPrivateDataSize));
    std::vector<Request> requests(count);
    if (auto problem = read_requests(escape, requests))
        return refuse(escape, kStatusInvalidParameter, "%s", problem->c_str());
    std::vector<Created> created;
    if (!make_allocations(kernel, device, resource, requests, *private_data, created))
        return kStatusOutOfMemory;
    if (!answer_creation(escape, requests, created))
        return refuse(escape, kStatusInvalidParameter, "escape 6: the entries cannot be written");
    // Has to follow the answer, so that a refused creation does not skip a resource number.
    if (fresh)
        ++kernel.next_resource;
    keep_allocations(kernel, device, resource, created);
    store32(escape.result, kResultResource, resource);
    return kStatusSuccess;
}

// The primary surface's one handle, listed alone by a device that opened it, releases
// that device's open: the surface itself stays.
bool releases_primary_open(Escape &escape, uint32_t device, uint32_t resource,
                           const std::vector<uint32_t> &listed)
{
    std::multiset<uint32_t> &opens = objects(escape).primary_opens;
    // One device may have opened the surface several times, and each open is its own element of
    // the multiset.
    auto open = opens.find(device);
    if (resource || listed.size() != 1 || listed[0] != primary_allocation(escape) ||
        open == opens.end())
        return false;
    // Erasing by iterator removes a single open; erasing by value would drop all the opens of this
    // device.
    opens.erase(open);
    return true;
}

// With a resource handle the whole resource goes, else each listed allocation.
KQG_EMU_ESCAPE(7, destroy_allocation)
{
    const uint32_t device = device_by_second(escape, kSecondHandle);
    if (!device)
        return kStatusInvalidHandle;
    const uint32_t resource = command_word(escape, kDestroyResource);
    const uint32_t count = command_word(escape, kDestroyCount);
    std::vector<uint32_t> listed;
    // A resource with a count of 0 needs no list. With neither a resource nor a count,
    // read_handles refuses the empty list.
    if (count || !resource) {
        auto handles = read_handles(escape, kDestroyList, count);
        if (!handles)
            return refuse(escape, kStatusInvalidParameter,
                          "escape 7: a list of %u handles cannot be read", count);
        listed = std::move(*handles);
        // Tried before check_listed, which would otherwise refuse the primary handle when this
        // device does not own it.
        if (releases_primary_open(escape, device, resource, listed))
            return kStatusSuccess;
        if (uint32_t refused = check_listed(escape, 7, device, listed))
            return refused;
    }
    // check_listed has covered ownership and repeats, so destroy_resource only has to check
    // membership.
    if (resource)
        return destroy_resource(escape, device, resource, listed);
    for (uint32_t handle : listed)
        destroy_allocation(objects(escape), handle);
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(8, lock_allocation)
{
    const uint32_t device = device_by_second(escape, kSecondHandle);
    if (!device)
        return kStatusInvalidHandle;
    AllocationObjects &kernel = objects(escape);
    // Kept as a variable because a rename replaces it, and the rest of the escape then works on
    // the new handle.
    uint32_t handle = command_word(escape, kLockHandle);
    if (!find_owned(kernel.allocations, handle, device))
        return refuse(escape, kStatusInvalidHandle, "escape 8: allocation 0x%x %s", handle,
                      missing(kernel, handle));
    const uint32_t flags = command_word(escape, kLockFlags);
    // A rename comes before the busy check and leaves busy_locks unspent, since fresh memory is
    // not in use by the GPU.
    if ((flags & kLockDiscard) && kernel.renames) {
        if (uint32_t status = rename_allocation(kernel, handle, &handle))
            return status;
    } else if (kernel.busy_locks) {
        // The GPU still uses the allocation: a lock that may not wait is refused, any
        // other waits until the GPU is done.
        --kernel.busy_locks;
        if (flags & kLockNoWait)
            return kStatusGpuBusy;
    }
    KernelAllocation &allocation = kernel.allocations.at(handle);
    // Locks nest: each one adds to the count, and escape 9 takes one off per request.
    ++allocation.locks;
    store32(escape.result, kResultHandle, handle);
    store64(escape.result, kResultAddress, reinterpret_cast<uintptr_t>(allocation.memory.get()));
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(9, unlock_allocation)
{
    const uint32_t device = device_by_second(escape, kSecondHandle);
    if (!device)
        return kStatusInvalidHandle;
    const uint32_t count = command_word(escape, kUnlockCount);
    // The limit here is the creation limit, which is tighter than the general one in read_handles.
    auto handles = count <= kMaxAllocationsPerCreate ? read_handles(escape, kUnlockList, count)
                                                     : std::nullopt;
    if (!handles)
        return refuse(escape, kStatusInvalidParameter,
                      "escape 9: a list of %u handles cannot be read", count);
    if (uint32_t refused = check_listed(escape, 9, device, *handles))
        return refused;
    AllocationObjects &kernel = objects(escape);
    // A first pass over all handles, so that one unlocked allocation refuses the request before
    // any count has changed. It also keeps the decrement below from wrapping round at 0.
    for (uint32_t handle : *handles)
        if (!kernel.allocations.at(handle).locks)
            return refuse(escape, kStatusInvalidParameter,
                          "escape 9: allocation 0x%x is not locked", handle);
    for (uint32_t handle : *handles)
        --kernel.allocations.at(handle).locks;
    return kStatusSuccess;
}

// The allocation's GPU address, where the kernel patches its references. A handle of
// no allocation is a question the kernel answers with a failure, not a broken request.
KQG_EMU_GENERIC32(44, allocation_patch_info)
{
    const uint32_t device = device_by_first(escape, kFirstHandle);
    if (!device)
        return kStatusInvalidHandle;
    uint32_t handle = 0;
    // Input and output are one 32-bit word each, and both sizes are checked before the handle is
    // read.
    if (command_word(escape, kSubInputSize) != sizeof handle ||
        command_word(escape, kSubOutputSize) != sizeof(uint32_t) ||
        copy_from_user(&handle, load64(escape.command, kSubInputAddress), sizeof handle))
        return refuse(escape, kStatusInvalidParameter,
                      "sub-code 44: input of %u bytes and output of %u bytes",
                      command_word(escape, kSubInputSize), command_word(escape, kSubOutputSize));
    const KernelAllocation *allocation =
        find_owned(objects(escape).allocations, handle, device);
    if (!allocation)
        return kStatusInvalidHandle;
    // The answer is one word, so it carries the low 32 bits of the address.
    const uint32_t patch = static_cast<uint32_t>(allocation->gpu_address);
    if (copy_to_user(load64(escape.command, kSubOutputAddress), &patch, sizeof patch))
        return refuse(escape, kStatusInvalidParameter, "sub-code 44: the output cannot be written");
    return kStatusSuccess;
}

// Start and size of the reserved video memory, host memory the processor can use.
KQG_EMU_GENERIC40(1, 16, reserved_video_memory)
{
    AllocationObjects &kernel = objects(escape);
    // Created on the first request and then kept, so later requests get the same address and see
    // what was written there. A failed attempt leaves it null, and the next request tries again.
    if (!kernel.reserved)
        kernel.reserved = zeroed_memory(kReservedBytes);
    if (!kernel.reserved)
        return kStatusOutOfMemory;
    store64(escape.result, kGenericResults, reinterpret_cast<uintptr_t>(kernel.reserved.get()));
    // The size, 1048576 bytes, follows the 8-byte address.
    store32(escape.result, kGenericResults + 8, kReservedBytes);
    return kStatusSuccess;
}

// The GPU address of the reserved video memory.
KQG_EMU_GENERIC40(1, 17, reserved_video_memory_address)
{
    store64(escape.result, kGenericResults, kReservedGpuAddress);
    return kStatusSuccess;
}

}  // namespace kqg_emu

using namespace kqg_emu;

KQG_EMU_API size_t kqg_emu_allocation_count(void)
{
    return locked([](State &s) { return s.kernel.allocations.allocations.size(); });
}

KQG_EMU_API size_t kqg_emu_resource_count(void)
{
    return locked([](State &s) { return s.kernel.allocations.resources.size(); });
}

KQG_EMU_API int kqg_emu_get_allocation(uint32_t handle, kqg_emu_allocation *out)
{
    return locked([&](State &s) {
        const auto &allocations = s.kernel.allocations.allocations;
        auto found = allocations.find(handle);
        // A null `out` gives the same -1 as an unknown handle.
        if (found == allocations.end() || !out)
            return -1;
        // The memory pointer given out is the live backing store, not a copy, so it must not be
        // used once the allocation is gone.
        const KernelAllocation &allocation = found->second;
        *out = kqg_emu_allocation{allocation.resource, allocation.size, allocation.locks,
                                  allocation.gpu_address, allocation.memory.get(), {}, {}};
        // The copies below use the kernel's sizes, so a differing array in the public struct has
        // to stop the build.
        static_assert(sizeof out->entry == kEntryBytes);
        static_assert(sizeof out->descriptor == kAllocationDescriptorBytes);
        std::memcpy(out->entry, allocation.entry, kEntryBytes);
        std::memcpy(out->descriptor, allocation.descriptor, kAllocationDescriptorBytes);
        return 0;
    });
}

// Answers the full size even when less was copied: with 10 bytes stored and `max` 4, it copies 4
// and answers 10. A null `out` just asks for the size. An unknown handle answers 0, as does an
// allocation without private data.
KQG_EMU_API size_t kqg_emu_get_allocation_private_data(uint32_t handle, void *out, size_t max)
{
    return locked([&](State &s) -> size_t {
        const auto &allocations = s.kernel.allocations.allocations;
        auto found = allocations.find(handle);
        if (found == allocations.end())
            return 0;
        const std::vector<unsigned char> &data = found->second.private_data;
        if (out)
            std::memcpy(out, data.data(), std::min(max, data.size()));
        return data.size();
    });
}

KQG_EMU_API size_t kqg_emu_primary_open_count(void)
{
    return locked([](State &s) { return s.kernel.allocations.primary_opens.size(); });
}

KQG_EMU_API size_t kqg_emu_reclaimed_allocation_count(void)
{
    return locked([](State &s) { return s.kernel.allocations.reclaimed_allocations; });
}

KQG_EMU_API size_t kqg_emu_reclaimed_resource_count(void)
{
    return locked([](State &s) { return s.kernel.allocations.reclaimed_resources; });
}

KQG_EMU_API size_t kqg_emu_get_destroyed_allocations(uint32_t *out, size_t max)
{
    return locked([&](State &s) {
        const std::deque<uint32_t> &destroyed = s.kernel.allocations.destroyed;
        // Copies from the oldest entry on, so a small `max` misses the newest. The answer is the
        // number kept, which may exceed the number copied.
        if (out)
            std::copy_n(destroyed.begin(), std::min(max, destroyed.size()), out);
        return destroyed.size();
    });
}

KQG_EMU_API void kqg_emu_rename_on_discard(unsigned times)
{
    // Sets the number of discarding locks still to be renamed and does not add to what is left; 0
    // turns renaming off.
    locked([&](State &s) { s.kernel.allocations.renames = times; });
}

KQG_EMU_API void kqg_emu_busy_on_lock(unsigned times)
{
    // Counts locks of any allocation, not of one handle; a lock that renames does not use one up.
    locked([&](State &s) { s.kernel.allocations.busy_locks = times; });
}

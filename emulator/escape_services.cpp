// The display-level escapes: hardware context (5), present (11), the shared primary
// surface (13, 14, 23, 27), device requests (15, 18), hardware-context buffers (16, 17),
// sync objects (28, 29, 31), vertical blanks (32) and hyper decode (33).
//
// Each card's screen has one primary surface: a shared kernel resource with one
// allocation, which is the surface of every drawable the kernel knows. Opening a
// resource (14) and the allocation information (23) also serve the resources and
// allocations of escape 6: an open gives the opening device a handle of its own that
// shares the allocation's memory. Sync objects complete every fence at once, so a wait
// never blocks: the value a submission's sync-object fence sets is taken at its
// submission (video_fences.cpp).
#include "emulator/escapes.h"

#include "emulator/bytes.h"
#include "emulator/kernel_lookup.h"
#include "emulator/user_memory.h"

#include <cstring>

namespace kqg_emu {
namespace {

// Command and result fields.
constexpr size_t kWord8 = 8;
constexpr size_t kWord12 = 12;
constexpr size_t kWord16 = 16;
constexpr size_t kWord20 = 20;
constexpr size_t kWord24 = 24;
constexpr size_t kWord32 = 32;

// The records named by address.
constexpr uint32_t kSyncRecordSize = 32;
constexpr size_t kSyncKind = 0;
constexpr size_t kSyncWaitHandle = 16;
constexpr size_t kSyncGpuId = 28;
constexpr uint32_t kWaitRecordSize = 656;
constexpr size_t kWaitCount = 0;
constexpr size_t kWaitHandles = 12;
constexpr size_t kWaitValues = 144;
constexpr uint32_t kMaxWaitObjects = 32;
constexpr size_t kOpenBlockSize = 24;
constexpr size_t kOpenBlockData = 8;
constexpr size_t kOpenBlockDataSize = 16;
constexpr uint32_t kAllocationDataSize = 160;

// The primary surface of a card: handles apart from those of devices and contexts.
constexpr uint32_t kPrimaryResourceBase = 0x7f000001;
constexpr uint32_t kPrimaryAllocationBase = 0x7f800001;
constexpr uint32_t kPrimaryWidth = 1024;
constexpr uint32_t kPrimaryHeight = 768;
constexpr uint32_t kPrimaryBytesPerPixel = 4;
constexpr uint32_t kPrimaryFormat = 21;  // 32-bit ARGB
constexpr size_t kAllocationInfoWords = 8;
static_assert(kAllocationDataSize == kAllocationDescriptorBytes);

// Fields of an allocation descriptor that describe the surface.
constexpr size_t kDescriptorFormat = 64;
constexpr size_t kDescriptorWidth = 76;
constexpr size_t kDescriptorHeight = 80;
constexpr size_t kDescriptorPitch = 84;

// The hardware-context buffer the kernel reports.
constexpr uint64_t kHwContextAddress = 0x1000000000;
constexpr uint64_t kHwContextSize = 0x10000;

// Hyper decode: bit 0 asks to set the decoder flag to bit 1; the answer carries "the
// setting exists" in bit 2 and the flag in bit 3.
constexpr unsigned char kHyperSet = 1u << 0;
constexpr unsigned char kHyperValue = 1u << 1;
constexpr unsigned char kHyperPresent = 1u << 2;
constexpr unsigned kHyperFlagShift = 3;

ServiceObjects &services(Escape &escape) { return escape.state.kernel.services; }

uint32_t primary_resource(const Escape &escape)
{
    return kPrimaryResourceBase + 2 * static_cast<uint32_t>(escape.minor);
}


// What the kernel tells of the primary allocation: size, pitch, format, bytes.
void describe_primary(const Escape &escape, uint32_t *words)
{
    uint32_t pitch = kPrimaryWidth * kPrimaryBytesPerPixel;
    const uint32_t description[kAllocationInfoWords] = {
        kPrimaryWidth, kPrimaryHeight, pitch, kPrimaryFormat, pitch * kPrimaryHeight,
        primary_allocation(escape), 0, 0};
    std::memcpy(words, description, sizeof description);
}

// What the kernel tells of an allocation made by escape 6, from its descriptor.
void describe_allocation(uint32_t handle, const KernelAllocation &allocation, uint32_t *words)
{
    const unsigned char *descriptor = allocation.descriptor;
    const uint32_t description[kAllocationInfoWords] = {
        load32(descriptor, kDescriptorWidth), load32(descriptor, kDescriptorHeight),
        load32(descriptor, kDescriptorPitch), load32(descriptor, kDescriptorFormat),
        allocation.size, handle, 0, 0};
    std::memcpy(words, description, sizeof description);
}

// The allocation of `handle` on the device: the primary surface's or one of escape 6.
bool allocation_words(const Escape &escape, uint32_t device, uint32_t handle, uint32_t *words)
{
    if (handle == primary_allocation(escape)) {
        describe_primary(escape, words);
        return true;
    }
    const KernelAllocation *allocation =
        find_owned(escape.state.kernel.allocations.allocations, handle, device);
    if (!allocation)
        return false;
    describe_allocation(handle, *allocation, words);
    return true;
}

// The allocation that opening `resource` opens: the primary surface's, or the first
// allocation of a resource of escape 6 that a device of the card made; 0 when there is
// none.
uint32_t resource_to_open(const Escape &escape, uint32_t resource)
{
    if (resource == primary_resource(escape))
        return primary_allocation(escape);
    const AllocationObjects &kernel = escape.state.kernel.allocations;
    auto found = kernel.resources.find(resource);
    if (found == kernel.resources.end() || !device_on_node(escape, found->second.device) ||
        found->second.allocations.empty())
        return 0;
    return found->second.allocations.front();
}

// The data that comes with an opened allocation: the primary surface's description, or
// the descriptor the allocation was made with.
void opened_data(const Escape &escape, uint32_t allocation, unsigned char *data)
{
    if (allocation == primary_allocation(escape)) {
        uint32_t words[kAllocationInfoWords];
        describe_primary(escape, words);
        std::memcpy(data, words, sizeof words);
        return;
    }
    std::memcpy(data, escape.state.kernel.allocations.allocations.at(allocation).descriptor,
                kAllocationDataSize);
}

bool known_sync_object(Escape &escape, uint32_t handle)
{
    auto found = services(escape).sync_objects.find(handle);
    return found != services(escape).sync_objects.end() &&
           device_on_node(escape, found->second.device);
}

bool wait_objects_known(Escape &escape, const unsigned char *record)
{
    uint32_t count = load32(record, kWaitCount);
    if (count == 0 || count > kMaxWaitObjects)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!known_sync_object(escape, load32(record, kWaitHandles + 4 * i)))
            return false;
    return true;
}

void note_wait(Escape &escape, uint32_t handle, uint64_t value)
{
    const SyncObject &object = services(escape).sync_objects.at(handle);
    escape.state.kernel.sync_waits.add(
        {handle, object.value >= value ? 1u : 0u, value, escape.state.kernel.gpu.accepted});
}

uint32_t hw_context_buffer(Escape &escape, bool add)
{
    uint32_t device = device_by_both(escape);
    if (!device || !find_context(escape, kWord16, device))
        return kStatusInvalidHandle;
    auto key = std::make_pair(command_word(escape, kWord16), command_word(escape, kWord20));
    auto &buffers = services(escape).hw_context_buffers;
    if (add) {
        buffers.insert(key);
        return kStatusSuccess;
    }
    return buffers.erase(key) ? kStatusSuccess : kStatusInvalidParameter;
}

}  // namespace

uint32_t primary_allocation(const Escape &escape)
{
    return kPrimaryAllocationBase + 2 * static_cast<uint32_t>(escape.minor);
}

// Asked with both device handles and a context; an empty request names no device.
KQG_EMU_ESCAPE(5, get_hw_context)
{
    uint32_t device = device_by_both(escape);
    if (!device || !find_context(escape, kWord16, device))
        return kStatusInvalidHandle;
    const uint64_t context = command_word(escape, kWord16);
    store64(escape.result, kWord8, kHwContextAddress + (context << 16));
    store64(escape.result, kWord16, kHwContextSize);
    return kStatusSuccess;
}

// Presents are kept in the escape journal; nothing is drawn.
KQG_EMU_ESCAPE(11, present)
{
    uint32_t device = device_by_second(escape, kWord8);
    if (!device || !find_context(escape, kWord12, device))
        return kStatusInvalidHandle;
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(13, get_primary)
{
    if (!device_by_first(escape, kWord8))
        return kStatusInvalidHandle;
    store32(escape.result, kWord16, primary_resource(escape));
    return kStatusSuccess;
}

// The open block names the buffer for the allocation data; the kernel writes into the
// block a handle of the opening device's own for the resource's first allocation, which
// shares that allocation's memory. The primary surface keeps its one handle, which every
// device of the card may name.
KQG_EMU_ESCAPE(14, open_resource)
{
    uint32_t device = device_by_second(escape, kWord8);
    const uint32_t source = resource_to_open(escape, command_word(escape, kWord12));
    if (!device || !source)
        return kStatusInvalidHandle;
    unsigned char block[kOpenBlockSize];
    uint64_t block_address = load64(escape.command, kWord32);
    if (command_word(escape, kWord20) != 1 || copy_from_user(block, block_address, sizeof block) ||
        load32(block, kOpenBlockDataSize) != kAllocationDataSize)
        return kStatusInvalidParameter;
    unsigned char data[kAllocationDataSize] = {};
    opened_data(escape, source, data);
    if (copy_to_user(load64(block, kOpenBlockData), data, sizeof data))
        return kStatusInvalidParameter;
    AllocationObjects &kernel = escape.state.kernel.allocations;
    const bool primary = source == primary_allocation(escape);
    const uint32_t handle = primary ? source : open_allocation(kernel, source, device);
    store32(block, 0, handle);
    if (copy_to_user(block_address, block, sizeof block)) {
        if (!primary)
            kernel.allocations.erase(handle);  // the caller never learnt of it
        return kStatusInvalidParameter;
    }
    if (primary)
        kernel.primary_opens.insert(device);
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(15, device_changed)
{
    return device_by_second(escape, kWord8) ? kStatusSuccess : kStatusInvalidHandle;
}

KQG_EMU_ESCAPE(16, add_hw_context_buffer) { return hw_context_buffer(escape, true); }

KQG_EMU_ESCAPE(17, remove_hw_context_buffer) { return hw_context_buffer(escape, false); }

KQG_EMU_ESCAPE(18, swap_local_video_memory)
{
    return device_by_second(escape, kWord8) ? kStatusSuccess : kStatusInvalidHandle;
}

KQG_EMU_ESCAPE(23, allocation_info)
{
    uint32_t device = device_by_second(escape, kWord8);
    uint32_t words[kAllocationInfoWords];
    if (!device || !allocation_words(escape, device, command_word(escape, kWord12), words))
        return kStatusInvalidHandle;
    std::memcpy(escape.result + kWord16, words, sizeof words);
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(27, surface_of_drawable)
{
    if (!escape.state.kernel.drawables.count(command_word(escape, kWord8)))
        return kStatusInvalidHandle;
    store32(escape.result, kWord12, primary_resource(escape));
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(28, create_sync_object)
{
    uint32_t device = device_by_second(escape, kWord8);
    if (!device)
        return kStatusInvalidHandle;
    unsigned char record[kSyncRecordSize];
    uint64_t address = load64(escape.command, kWord16);
    if (command_word(escape, kWord24) != kSyncRecordSize ||
        copy_from_user(record, address, sizeof record))
        return kStatusInvalidParameter;
    ServiceObjects &objects = services(escape);
    uint32_t handle = objects.next_sync++;
    SyncObject object{device, load32(record, kSyncKind), handle | 0x80000000u, 0, 0};
    store32(record, kSyncWaitHandle, handle);
    store32(record, kSyncGpuId, object.gpu_id);
    if (copy_to_user(address, record, sizeof record))
        return kStatusInvalidParameter;
    objects.sync_objects[handle] = object;
    return kStatusSuccess;
}

// With the second device handle at +8 the object at +12 is destroyed; with a context
// handle there it is signalled.
KQG_EMU_ESCAPE(29, destroy_or_signal_sync_object)
{
    uint32_t handle = command_word(escape, kWord12);
    if (!known_sync_object(escape, handle))
        return kStatusInvalidHandle;
    SyncObject &object = services(escape).sync_objects.at(handle);
    if (device_by_second(escape, kWord8) == object.device) {
        services(escape).sync_objects.erase(handle);
        return kStatusSuccess;
    }
    if (!find_context(escape, kWord8, object.device))
        return kStatusInvalidHandle;
    ++object.signalled;
    return kStatusSuccess;
}

// The fences of the work waited for were completed when it was submitted, so a wait
// returns at once; the kernel notes what was waited for and whether it had been reached.
KQG_EMU_ESCAPE(31, wait_sync_object)
{
    if (!find_context(escape, kWord8))
        return kStatusInvalidHandle;
    unsigned char record[kWaitRecordSize];
    if (command_word(escape, kWord24) != kWaitRecordSize ||
        copy_from_user(record, load64(escape.command, kWord16), sizeof record))
        return kStatusInvalidParameter;
    if (!wait_objects_known(escape, record))
        return kStatusInvalidHandle;
    for (uint32_t i = 0; i < load32(record, kWaitCount); ++i)
        note_wait(escape, load32(record, kWaitHandles + 4 * i), load64(record, kWaitValues + 8 * i));
    return kStatusSuccess;
}

// Each query finds one more vertical blank passed.
KQG_EMU_ESCAPE(32, vblank_counter)
{
    uint32_t display = command_word(escape, kWord8);
    if (display >= kDisplays)
        return kStatusInvalidParameter;
    store64(escape.result, kWord16, ++services(escape).vblanks[display]);
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(33, hyper_decode)
{
    unsigned char request = escape.command[kWord8];
    uint32_t &flag = services(escape).hyper_decode;
    if (request & kHyperSet)
        flag = (request & kHyperValue) ? 1 : 0;
    const unsigned char present = services(escape).hyper_present ? kHyperPresent : 0;
    escape.result[kWord8] = static_cast<unsigned char>(present | (flag << kHyperFlagShift));
    return kStatusSuccess;
}

}  // namespace kqg_emu

using namespace kqg_emu;

KQG_EMU_API void kqg_emu_set_hyper_decode(int present, int flag)
{
    locked([&](State &s) {
        s.kernel.services.hyper_present = present != 0;
        s.kernel.services.hyper_decode = flag ? 1 : 0;
    });
}

KQG_EMU_API int kqg_emu_sync_value(uint32_t handle, uint64_t *value)
{
    return locked([&](State &s) {
        auto found = s.kernel.services.sync_objects.find(handle);
        if (found == s.kernel.services.sync_objects.end() || !value)
            return -1;
        *value = found->second.value;
        return 0;
    });
}

KQG_EMU_API size_t kqg_emu_sync_wait_count(void)
{
    return locked([](State &s) { return s.kernel.sync_waits.size(); });
}

KQG_EMU_API int kqg_emu_get_sync_wait(size_t index, kqg_emu_sync_wait *out)
{
    return locked([&](State &s) { return s.kernel.sync_waits.get(index, out) ? 0 : -1; });
}

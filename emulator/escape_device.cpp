// Kernel devices and GPU contexts: escapes 0 to 4.
#include "emulator/escapes.h"

#include "emulator/bytes.h"
#include "emulator/kernel_lookup.h"
#include "emulator/user_memory.h"

namespace kqg_emu {
namespace {

// Command and result fields.
constexpr size_t kFirstHandle = 8;
constexpr size_t kSecondHandle = 12;
constexpr size_t kContextHandle = 16;
// Offsets repeat because they belong to different escapes or records: 16 is the context handle in
// a destroy command but the user address in a device-info command, and 24 is that command's size
// field but the buffer address in a create-context result.
constexpr size_t kInfoAddress = 16;
constexpr size_t kInfoSize = 24;
constexpr size_t kEngine = 68;
constexpr size_t kCreateWord = 72;
constexpr size_t kBufferAddress = 24;
constexpr size_t kBufferSize = 32;
constexpr size_t kAllocationListAddress = 40;
constexpr size_t kAllocationEntries = 48;
constexpr size_t kPatchListAddress = 56;
constexpr size_t kPatchEntries = 64;

// The device information: a PCI configuration header, then the kernel's words.
constexpr size_t kDeviceInfoSize = 208;
constexpr size_t kPciDeviceId = 2;
constexpr size_t kPciRevision = 8;
constexpr size_t kPciClass = 11;
constexpr unsigned char kDisplayControllerClass = 0x03;
constexpr size_t kKernelWord = 196;
constexpr uint32_t kKernelWordValue = 1;

// Upper bound on engine numbers, whatever GPU count the state holds.
constexpr uint32_t kMaxEngines = 32;

bool known_engine(const Escape &escape, uint32_t engine)
{
    // A GPU count of 0 is taken as 1, so engine 0 is still accepted; with a count of 2, engines 0
    // and 1 pass and 2 is refused.
    unsigned engines = escape.state.kernel.gpu_count ? escape.state.kernel.gpu_count : 1;
    return engine < engines && engine < kMaxEngines;
}

// Writes only the non-zero fields, so the caller must pass a zeroed buffer of kDeviceInfoSize
// bytes. The device id goes low byte first: 0x1234 becomes 0x34 at +2 and 0x12 at +3.
void fill_device_info(unsigned char *info, uint16_t device_id, uint8_t revision)
{
    info[kPciDeviceId] = static_cast<unsigned char>(device_id);
    info[kPciDeviceId + 1] = static_cast<unsigned char>(device_id >> 8);
    info[kPciRevision] = revision;
    info[kPciClass] = kDisplayControllerClass;
    store32(info, kKernelWord, kKernelWordValue);
}

// Misreporting alters just the three sizes in the result; the handle and addresses stay true and
// the context's memory keeps its real size. Each call uses up one of misreport.times until it
// reaches 0.
void describe_context(unsigned char *result, uint32_t handle, GpuContext &context,
                      ContextMisreport &misreport)
{
    ContextMisreport sizes{kContextBufferBytes, kContextAllocationEntries, kContextPatchEntries};
    if (misreport.times) {
        sizes = misreport;
        --misreport.times;
    }
    store32(result, kContextHandle, handle);
    store64(result, kBufferAddress, reinterpret_cast<uintptr_t>(context.buffer()));
    store32(result, kBufferSize, sizes.buffer_bytes);
    store64(result, kAllocationListAddress, reinterpret_cast<uintptr_t>(context.allocation_list()));
    store32(result, kAllocationEntries, sizes.allocation_entries);
    store64(result, kPatchListAddress, reinterpret_cast<uintptr_t>(context.patch_list()));
    store32(result, kPatchEntries, sizes.patch_entries);
}

// Devices and contexts draw from one counter. A value is skipped if it is 0, which the lookups'
// callers read as "not found", or if it is already a key in either map.
uint32_t new_handle(GpuObjects &gpu)
{
    uint32_t handle = gpu.next_handle++;
    while (handle == 0 || gpu.devices.count(handle) || gpu.contexts.count(handle))
        handle = gpu.next_handle++;
    return handle;
}

}  // namespace

KQG_EMU_ESCAPE(0, create_device)
{
    GpuObjects &gpu = escape.state.kernel.gpu;
    uint32_t first = new_handle(gpu);
    // The entry is stored before the second handle is drawn, so new_handle already sees the first
    // as taken.
    gpu.devices[first] = KernelDevice{escape.minor, 0};
    uint32_t second = new_handle(gpu);
    gpu.devices[first].second = second;
    store32(escape.result, kFirstHandle, first);
    store32(escape.result, kSecondHandle, second);
    return kStatusSuccess;
}

// Everything the device owns is found through its first handle, so contexts, allocations and CnM
// instances are dropped before the device entry itself. An unknown device changes nothing.
KQG_EMU_ESCAPE(1, destroy_device)
{
    const uint32_t first = device_by_both(escape);
    if (!first)
        return kStatusInvalidHandle;
    GpuObjects &gpu = escape.state.kernel.gpu;
    std::erase_if(gpu.contexts, [first](const auto &item) { return item.second.device == first; });
    reclaim_allocations(escape.state.kernel.allocations, first);
    reclaim_cnm_instances(escape.state.kernel.cnm_instances, first);
    gpu.devices.erase(first);
    return kStatusSuccess;
}

// Only the first handle names the device here.
KQG_EMU_ESCAPE(2, device_info)
{
    if (!device_by_first(escape, kFirstHandle))
        return kStatusInvalidHandle;
    // The copy below always writes the full 208 bytes, so a caller announcing any other size is
    // refused first.
    if (command_word(escape, kInfoSize) != kDeviceInfoSize)
        return kStatusInvalidParameter;
    const kqg_emu_card *card = escape.state.card(escape.minor);
    unsigned char info[kDeviceInfoSize] = {};
    fill_device_info(info, card ? card->device_id : 0, escape.state.current.revision);
    if (copy_to_user(load64(escape.command, kInfoAddress), info, sizeof info))
        return kStatusInvalidParameter;
    return kStatusSuccess;
}

// All checks come before the handle is drawn, so a refused request leaves no context behind and
// does not use up a pending misreport.
KQG_EMU_ESCAPE(3, create_context)
{
    const uint32_t first = device_by_both(escape);
    if (!first)
        return kStatusInvalidHandle;
    uint32_t engine = command_word(escape, kEngine);
    if (!known_engine(escape, engine) || command_word(escape, kCreateWord) != 1)
        return kStatusInvalidParameter;
    GpuObjects &gpu = escape.state.kernel.gpu;
    uint32_t handle = new_handle(gpu);
    GpuContext &context = gpu.contexts[handle];
    context.device = first;
    context.engine = engine;
    // One zeroed block has room for the buffer and both lists. It is counted in 64-bit words and
    // the division rounds down, so the byte total must stay a multiple of 8. It must be allocated
    // before describe_context reports the addresses.
    context.memory.assign((kContextBufferBytes + kAllocationEntrySize * kContextAllocationEntries +
                           kPatchEntrySize * kContextPatchEntries) /
                              sizeof(uint64_t),
                          0);
    describe_context(escape.result, handle, context, gpu.misreport);
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(4, destroy_context)
{
    const uint32_t first = device_by_both(escape);
    const uint32_t handle = command_word(escape, kContextHandle);
    // The context must belong to the device named; another device's context handle is refused like
    // an unknown one.
    if (!first || !find_owned(escape.state.kernel.gpu.contexts, handle, first))
        return kStatusInvalidHandle;
    escape.state.kernel.gpu.contexts.erase(handle);
    return kStatusSuccess;
}

}  // namespace kqg_emu

#include "emulator/requests_overlay.h"

#include "emulator/bytes.h"
#include "emulator/user_memory.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace kqg_emu {
namespace {

// Bytes of the overlay descriptor that the kernel and the driver share.
constexpr uint32_t kOverlayDescriptorSize = 148;
constexpr unsigned kOverlaySlots = 2;

struct Span {
    size_t offset, length;
};

// The record's bytes that carry no field must be 0.
bool unnamed_bytes_clear(const Call &call, std::initializer_list<Span> unnamed)
{
    for (const Span &span : unnamed)
        for (size_t i = 0; i < span.length; ++i)
            if (call.record[span.offset + i] != 0)
                return false;
    return true;
}

// The kernel reads and fills the descriptor in place.
int touch_descriptor(uint64_t address, uint32_t size)
{
    if (size != kOverlayDescriptorSize)
        return EINVAL;
    std::vector<unsigned char> descriptor(size);
    if (int error = copy_from_user(descriptor.data(), address, size))
        return error;
    return copy_to_user(address, descriptor.data(), size);
}

bool describes(int configured, uint32_t asked)
{
    return configured == KQG_EMU_ANY || static_cast<uint32_t>(configured) == asked;
}

// Every overlay record begins with the second handle of a kernel device of this node.
bool names_device_of_node(const Call &call)
{
    uint32_t second = load32(call.record, 0);
    for (const auto &[first, device] : call.state.kernel.gpu.devices)
        if (device.minor == call.minor && device.second == second)
            return true;
    return false;
}

// The overlay named at +8, when it is one of this node's.
Overlay *overlay_of(Call &call)
{
    auto found = call.state.kernel.overlays.find(load64(call.record, 8));
    if (found == call.state.kernel.overlays.end() || found->second.minor != call.minor)
        return nullptr;
    return &found->second;
}

bool slot_taken(const KernelObjects &kernel, int minor, uint32_t slot)
{
    for (const auto &[handle, overlay] : kernel.overlays)
        if (overlay.minor == minor && overlay.slot == slot)
            return true;
    return false;
}

}  // namespace

int create_overlay(Call &call)
{
    KernelObjects &kernel = call.state.kernel;
    uint32_t slot = load32(call.record, 4);
    if (!names_device_of_node(call) || !unnamed_bytes_clear(call, {{20, 4}}) ||
        slot >= kOverlaySlots)
        return EINVAL;
    if (slot_taken(kernel, call.minor, slot))
        return EBUSY;
    if (int error = touch_descriptor(load64(call.record, 8), load32(call.record, 16)))
        return error;
    uint64_t handle = kernel.next_overlay;
    store64(call.record, 24, handle);
    if (int error = reply(call))
        return error;
    kernel.overlays[handle] = Overlay{call.minor, slot, 0};
    ++kernel.next_overlay;
    return 0;
}

int destroy_overlay(Call &call)
{
    if (!names_device_of_node(call) || !unnamed_bytes_clear(call, {{4, 4}}) ||
        !overlay_of(call))
        return EINVAL;
    call.state.kernel.overlays.erase(load64(call.record, 8));
    return 0;
}

int update_overlay(Call &call)
{
    const kqg_emu_card &card = *call.state.card(call.minor);
    if (!names_device_of_node(call) || !unnamed_bytes_clear(call, {{4, 4}, {36, 4}}) ||
        !overlay_of(call) ||
        !describes(card.x_server, load32(call.record, 28)) ||
        !describes(card.screen, load32(call.record, 32)))
        return EINVAL;
    return touch_descriptor(load64(call.record, 16), load32(call.record, 24));
}

// The answer is the number of flips of the overlay so far.
int flip_overlay(Call &call)
{
    Overlay *overlay = overlay_of(call);
    if (!names_device_of_node(call) || !unnamed_bytes_clear(call, {{4, 4}, {20, 4}}) ||
        !overlay)
        return EINVAL;
    store32(call.record, 16, overlay->flips + 1);
    if (int error = reply(call))
        return error;
    ++overlay->flips;
    return 0;
}

int add_drawable(Call &call)
{
    KernelObjects &kernel = call.state.kernel;
    while (kernel.next_drawable == 0 || kernel.drawables.count(kernel.next_drawable))
        ++kernel.next_drawable;
    uint32_t id = kernel.next_drawable;
    store32(call.record, 4, id);
    if (int error = reply(call))
        return error;
    kernel.drawables[id] = kqg_emu_drawable{};
    ++kernel.next_drawable;
    return 0;
}

int remove_drawable(Call &call)
{
    return call.state.kernel.drawables.erase(static_cast<uint32_t>(call.arg)) ? 0 : EINVAL;
}

// A drawable the kernel does not know comes back with word 0 cleared.
int drawable_size(Call &call)
{
    const auto &drawables = call.state.kernel.drawables;
    auto found = drawables.find(load32(call.record, 0));
    if (found == drawables.end()) {
        store32(call.record, 0, 0);
        return reply(call);
    }
    const kqg_emu_drawable &drawable = found->second;
    store32(call.record, 12, drawable.index);
    std::memcpy(call.record + 16, &drawable.left, sizeof drawable.left);
    std::memcpy(call.record + 18, &drawable.top, sizeof drawable.top);
    std::memcpy(call.record + 20, &drawable.right, sizeof drawable.right);
    std::memcpy(call.record + 22, &drawable.bottom, sizeof drawable.bottom);
    store32(call.record, 24, drawable.word);
    store32(call.record, 28, drawable.no_overlay);
    return reply(call);
}

}  // namespace kqg_emu

using namespace kqg_emu;

KQG_EMU_API void kqg_emu_set_drawable(uint32_t id, const kqg_emu_drawable *drawable)
{
    if (id == 0 || !drawable)
        return;
    locked([&](State &s) { s.kernel.drawables[id] = *drawable; });
}

KQG_EMU_API size_t kqg_emu_overlay_count(void)
{
    return locked([](State &s) { return s.kernel.overlays.size(); });
}

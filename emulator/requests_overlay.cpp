/*
 * Handlers for the overlay and drawable requests, reached through the request table, with exported
 * functions to configure and count what they use. An overlay request is checked first, then a
 * descriptor in the caller's memory may be filled from the configured profile, and kernel state
 * changes last. Where a reply is sent, it must succeed before that change, so a failed copy
 * registers nothing and counts nothing. Overlays are kept by handle and belong to one device node,
 * while drawables are kept by id for all nodes together.
 */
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
// Slots are counted per node: valid numbers are 0 and 1, and two nodes can each use slot 0.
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

// The windows follow two display blocks of 12 bytes: unit 0 starts at 24, unit 1 at 68, and they
// end at 112, where the source words begin.
constexpr size_t kWindowFirst = 24;
constexpr size_t kWindowBytes = 44;

// Offsets count from the window's start, so x_origin of unit 1 lands at 68 + 4 = 72. Bytes 0 to 3
// and 36 to 39 are left alone.
void store_window(unsigned char *d, const kqg_emu_overlay_window &w)
{
    store32(d, 4, static_cast<uint32_t>(w.x_origin));
    store32(d, 8, static_cast<uint32_t>(w.y_origin));
    store32(d, 12, static_cast<uint32_t>(w.x_offset));
    store32(d, 16, static_cast<uint32_t>(w.y_offset));
    store32(d, 20, w.width);
    store32(d, 24, w.height);
    store32(d, 28, w.scaled_width);
    store32(d, 32, w.scaled_height);
    store32(d, 40, w.scaled);
}

// The kernel reads the descriptor and fills in the display geometry of the profile.
int fill_descriptor(uint64_t address, uint32_t size, const kqg_emu_overlay_profile &profile)
{
    // Checked before the buffer is allocated, so the caller's number never decides how much memory
    // is taken.
    if (size != kOverlayDescriptorSize)
        return EINVAL;
    std::vector<unsigned char> descriptor(size);
    // The whole descriptor is read, patched and written back, so bytes not stored below, such as
    // 128 to 131, keep the caller's values.
    if (int error = copy_from_user(descriptor.data(), address, size))
        return error;
    unsigned char *d = descriptor.data();
    // Three words per display: word 2 of display 1 goes to 12 + 8 = 20.
    for (unsigned display = 0; display < 2; ++display)
        for (unsigned k = 0; k < 3; ++k)
            store32(d, 12 * display + 4 * k, profile.display[display][k]);
    for (unsigned unit = 0; unit < 2; ++unit)
        store_window(d + kWindowFirst + kWindowBytes * unit, profile.window[unit]);
    store32(d, 112, profile.unit_of_source[0]);
    store32(d, 116, profile.unit_of_source[1]);
    store32(d, 120, profile.flip_word);
    store32(d, 124, profile.dual_overlay);
    store32(d, 132, static_cast<uint32_t>(profile.rotation));
    return copy_to_user(address, d, size);
}

bool describes(int configured, uint32_t asked)
{
    return configured == KQG_EMU_ANY || static_cast<uint32_t>(configured) == asked;
}

// Every overlay record begins with the second handle of a kernel device of this node.
bool names_device_of_node(const Call &call)
{
    uint32_t second = load32(call.record, 0);
    // Devices are keyed by their first handle, so finding the second takes a scan; a match under
    // another minor does not count.
    for (const auto &[first, device] : call.state.kernel.gpu.devices)
        if (device.minor == call.minor && device.second == second)
            return true;
    return false;
}

// The overlay named at +8, when it is one of this node's.
Overlay *overlay_of(Call &call)
{
    // A handle of another node is treated like an unknown one, so a node cannot change or destroy
    // a foreign overlay.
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

// A malformed record gives EINVAL even if the slot is also taken; EBUSY comes only after those
// checks. The caller's descriptor is filled before the reply, so it may already be changed when
// the reply fails.
int create_overlay(Call &call)
{
    KernelObjects &kernel = call.state.kernel;
    uint32_t slot = load32(call.record, 4);
    if (!names_device_of_node(call) || !unnamed_bytes_clear(call, {{20, 4}}) ||
        slot >= kOverlaySlots)
        return EINVAL;
    if (slot_taken(kernel, call.minor, slot))
        return EBUSY;
    if (int error = fill_descriptor(load64(call.record, 8), load32(call.record, 16),
                                    kernel.overlay_profile))
        return error;
    // The counter moves on only after the reply succeeds, so a failed create offers the same
    // handle next time, unlike context ids.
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
    // Erasing the entry also frees its slot for a later create; the record is not written back.
    call.state.kernel.overlays.erase(load64(call.record, 8));
    return 0;
}

// Refreshes the caller's descriptor from the current profile, which may have changed since the
// create. The overlay itself stays as it is and no reply is sent. The card exists, because answer
// has checked it before calling a handler.
int update_overlay(Call &call)
{
    const kqg_emu_card &card = *call.state.card(call.minor);
    if (!names_device_of_node(call) || !unnamed_bytes_clear(call, {{4, 4}, {36, 4}}) ||
        !overlay_of(call) ||
        !describes(card.x_server, load32(call.record, 28)) ||
        !describes(card.screen, load32(call.record, 32)))
        return EINVAL;
    return fill_descriptor(load64(call.record, 16), load32(call.record, 24),
                           call.state.kernel.overlay_profile);
}

int flip_overlay(Call &call)
{
    Overlay *overlay = overlay_of(call);
    if (!names_device_of_node(call) || !unnamed_bytes_clear(call, {{4, 4}, {20, 4}}) ||
        !overlay)
        return EINVAL;
    store32(call.record, 16, call.state.kernel.flip_answer);
    if (int error = reply(call))
        return error;
    // Counted only once the answer has reached the caller. The total is kept apart from the
    // overlay, so destroying the overlay does not lower it.
    ++overlay->flips;
    ++call.state.kernel.overlay_flips;
    return 0;
}

kqg_emu_overlay_profile default_overlay_profile()
{
    // Both heads show 1920 x 1080 at 32 bits per pixel, each unit's window over all of its
    // display: the display information puts X screen 0 on the second head.
    kqg_emu_overlay_profile profile{};
    for (int head = 0; head < 2; ++head) {
        profile.display[head][0] = 1920;
        profile.display[head][1] = 1080;
        profile.display[head][2] = 32;
        profile.window[head].width = profile.window[head].scaled_width = 1920;
        profile.window[head].height = profile.window[head].scaled_height = 1080;
    }
    // Source 0 keeps unit 0 from the zeroed profile, as do the origins, offsets and other words
    // not set here.
    profile.unit_of_source[1] = 1;
    return profile;
}

int add_drawable(Call &call)
{
    KernelObjects &kernel = call.state.kernel;
    // Skips 0 and ids already present, including those placed by kqg_emu_set_drawable: with 5 next
    // and 5 set by hand, the new drawable is 6.
    while (kernel.next_drawable == 0 || kernel.drawables.count(kernel.next_drawable))
        ++kernel.next_drawable;
    uint32_t id = kernel.next_drawable;
    store32(call.record, 4, id);
    if (int error = reply(call))
        return error;
    // Starts out all zero, so drawable_size reports an empty rectangle until kqg_emu_set_drawable
    // supplies values.
    kernel.drawables[id] = kqg_emu_drawable{};
    ++kernel.next_drawable;
    return 0;
}

int remove_drawable(Call &call)
{
    // Only the low 32 bits of the argument name the drawable; removing it twice gives EINVAL the
    // second time.
    return call.state.kernel.drawables.erase(static_cast<uint32_t>(call.arg)) ? 0 : EINVAL;
}

// A drawable the kernel does not know comes back with word 0 cleared.
int drawable_size(Call &call)
{
    const auto &drawables = call.state.kernel.drawables;
    auto found = drawables.find(load32(call.record, 0));
    // An unknown id is no error: the request succeeds and the cleared word 0 is the only sign.
    // This works because 0 is never a valid id.
    if (found == drawables.end()) {
        store32(call.record, 0, 0);
        return reply(call);
    }
    const kqg_emu_drawable &drawable = found->second;
    store32(call.record, 12, drawable.index);
    // The four edges are packed two bytes apart at 16 to 22, so store32 would overwrite the
    // neighbouring edge.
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

// Replaces an existing drawable or adds a new one; id 0 and a null pointer are ignored.
KQG_EMU_API void kqg_emu_set_drawable(uint32_t id, const kqg_emu_drawable *drawable)
{
    if (id == 0 || !drawable)
        return;
    locked([&](State &s) { s.kernel.drawables[id] = *drawable; });
}

// Counts the overlays of all nodes together.
KQG_EMU_API size_t kqg_emu_overlay_count(void)
{
    return locked([](State &s) { return s.kernel.overlays.size(); });
}

// A null pointer restores the default profile. Existing overlays see the change at their next
// update request.
KQG_EMU_API void kqg_emu_set_overlay_profile(const kqg_emu_overlay_profile *profile)
{
    locked([&](State &s) {
        s.kernel.overlay_profile = profile ? *profile : default_overlay_profile();
    });
}

KQG_EMU_API void kqg_emu_set_flip_answer(uint32_t answer)
{
    locked([&](State &s) { s.kernel.flip_answer = answer; });
}

// Total over all nodes, including flips of overlays since destroyed.
KQG_EMU_API size_t kqg_emu_overlay_flip_count(void)
{
    return locked([](State &s) { return s.kernel.overlay_flips; });
}

// What the VDPAU targets whose inputs are programs of calls through libvdpau share
// (vdpau_mixer_fuzzer.cpp, vdpau_decoder_fuzzer.cpp): the reader of their arguments, the
// slots of the objects a program made, two devices made by libvdpau's loader that live
// across inputs, and the check that the emulated kernel refused nothing.
//
// Arguments, read as they are needed (zero past the end):
//   handle  u8: below 0xe0 the object in that slot of the kind (modulo the slots, stale
//           once destroyed), 0xe0-0xef VDP_INVALID_HANDLE, 0xf0-0xf7 an object of another
//           kind, 0xf8-0xff a u32 that follows
//   size    u8: an entry of kSizes
//   number  u8: below 0x80 an entry of kNumbers, else a u32 that follows, as a float
//   rect    u8: 0 none (null), else four sizes
#pragma once

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <vdpau/vdpau.h>
#include <vdpau/vdpau_x11.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tools/fuzz/program_reader.h"
#include "tools/fuzz/vdpau_fuzz_device.h"

namespace kqgfuzz {

constexpr uint32_t kSizes[16] = {0,   1,   2,    15,   16,   17,   64,      65,
                                 100, 720, 1080, 1920, 2049, 4097, 0x10000, 0xffffffff};
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNumbers[16] = {0.0f,    1.0f,       -1.0f,     0.5f,
                                NAN,     kInfinity,  -kInfinity, 1e30f,
                                -1e30f,  2.0f,       1e-40f,     255.0f,
                                -0.0f,   0.25f,      -0.5f,      std::numeric_limits<float>::max()};

// The input, read from the front.
class VdpauProgram : public ProgramReader {
public:
    using ProgramReader::ProgramReader;

    uint32_t size() { return kSizes[u8() % 16]; }
    float number()
    {
        const uint8_t b = u8();
        if (b < 0x80)
            return kNumbers[b % 16];
        const uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // A rectangle, or null.
    const VdpRect *rect(VdpRect *storage)
    {
        if (u8() == 0)
            return nullptr;
        *storage = VdpRect{size(), size(), size(), size()};
        return storage;
    }
};

// A device made by libvdpau's loader on the display, whose entry points `bind` hands out.
struct LoaderDevice {
    VdpDevice device = VDP_INVALID_HANDLE;
    VdpGetProcAddress *getProcAddress = nullptr;

    LoaderDevice()
    {
        Display *display = VdpauDisplay();
        if (!display || vdp_device_create_x11(display, DefaultScreen(display), &device,
                                              &getProcAddress) != VDP_STATUS_OK) {
            std::fprintf(stderr, "no VDPAU device: run over the emulator on an X display\n");
            std::abort();
        }
    }
    // Sets `function` to the device's entry point of the identifier.
    template <typename Function>
    void bind(Function *&function, VdpFuncId id) const
    {
        function = VdpauEntry<Function>(getProcAddress, device, id);
    }
};

// Two devices of a target's kind (a struct with `device` and `destroy`, made by `make`),
// made at the first call and destroyed before the library unloads.
template <typename Device>
std::array<Device, 2> &DevicePair(Device (*make)())
{
    static std::array<Device, 2> *made = [make] {
        auto *pair = new std::array<Device, 2>{make(), make()};
        std::atexit([] {
            for (Device &d : *made)
                d.destroy(d.device);
        });
        return pair;
    }();
    return *made;
}

// One object a program made; a slot keeps its handle once the object is destroyed.
struct ProgramObject {
    uint32_t handle = VDP_INVALID_HANDLE;
    bool live = false;
    uint8_t device = 0;
    uint32_t width = 0, height = 0;
    uint32_t type = 0;  // the object's chroma type, format or profile
};

// The objects of `Kinds` kinds an input made, kSlots of each, by slot.
template <size_t Kinds>
class ProgramObjects {
public:
    static constexpr size_t kSlots = 4;

    explicit ProgramObjects(VdpauProgram &program) : p_(program) {}

    // The slot of a kind the program names.
    ProgramObject &slot(size_t kind) { return objects_[kind][p_.u8() % kSlots]; }
    // A handle the program names, as the header says.
    uint32_t handle(size_t kind)
    {
        const uint8_t b = p_.u8();
        if (b < 0xe0)
            return objects_[kind][b % kSlots].handle;
        if (b < 0xf0)
            return VDP_INVALID_HANDLE;
        if (b < 0xf8)
            return objects_[(kind + 1 + b % (Kinds - 1)) % Kinds][b / 2 % kSlots].handle;
        return p_.u32();
    }
    // The object of a kind with the handle, null for none.
    const ProgramObject *find(size_t kind, uint32_t handle) const
    {
        for (const ProgramObject &object : objects_[kind])
            if (object.handle == handle)
                return &object;
        return nullptr;
    }
    // The device an object was made on, the first for a handle of no slot.
    uint8_t deviceOf(size_t kind, uint32_t handle) const
    {
        const ProgramObject *object = find(kind, handle);
        return object ? object->device : 0;
    }
    // Fills the slot with the object made when the status says it was.
    static void made(ProgramObject &object, VdpStatus status, ProgramObject created)
    {
        if (status != VDP_STATUS_OK)
            return;
        created.live = true;
        object = created;
    }
    void destroyed(size_t kind, uint32_t handle)
    {
        for (ProgramObject &object : objects_[kind])
            if (object.handle == handle)
                object.live = false;
    }
    // Every object of the device is gone with it.
    void deviceDestroyed(uint8_t device)
    {
        for (auto &kind : objects_)
            for (ProgramObject &object : kind)
                if (object.device == device)
                    object.live = false;
    }
    // The live objects of a kind.
    template <typename Visit>
    void forLive(size_t kind, Visit visit) const
    {
        for (const ProgramObject &object : objects_[kind])
            if (object.live)
                visit(object);
    }

private:
    VdpauProgram &p_;
    ProgramObject objects_[Kinds][kSlots];
};

// The second device of the pair destroyed with what is left on it, and made again: the
// objects that were on it are stale.
template <typename Device, size_t Kinds>
void ReplaceSecondDevice(Device (*make)(), ProgramObjects<Kinds> &objects)
{
    Device &second = DevicePair(make)[1];
    second.destroy(second.device);
    second = make();
    objects.deviceDestroyed(1);
}

// A client that hands the library drawables that do not exist goes on past the X errors.
inline int IgnoreXError(Display *, XErrorEvent *)
{
    return 0;
}

// The emulated kernel's count of refused escapes, when it is preloaded.
inline unsigned EmulatorRefusals()
{
    using Count = unsigned();
    static auto *count = reinterpret_cast<Count *>(dlsym(RTLD_DEFAULT, "kqg_emu_violation_count"));
    return count ? count() : 0;
}

// A finding when the emulated kernel refused an escape since it had refused `before`.
inline void AbortOnNewRefusal(unsigned before)
{
    if (EmulatorRefusals() == before)
        return;
    using Last = const char *();
    auto *last = reinterpret_cast<Last *>(dlsym(RTLD_DEFAULT, "kqg_emu_last_violation"));
    std::fprintf(stderr, "the emulated kernel refused an escape: %s\n", last());
    std::abort();
}

// One input run as a program of `Run` (made of the program; step() until the input ends, then
// finish()), after the device pair `makeDevice` makes once; a finding when the emulated
// kernel refused an escape on the way.
template <typename Run, typename Device>
int RunVdpauProgram(const uint8_t *data, size_t size, Device (*makeDevice)())
{
    static const bool ready = [&] {
        XSetErrorHandler(IgnoreXError);
        DevicePair(makeDevice);
        return true;
    }();
    (void)ready;
    const unsigned before = EmulatorRefusals();
    VdpauProgram program(data, size);
    Run run(program);
    while (!program.done())
        run.step();
    run.finish();
    AbortOnNewRefusal(before);
    return 0;
}

}  // namespace kqgfuzz

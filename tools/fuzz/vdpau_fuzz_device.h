// What the VDPAU fuzz targets share: devices made as a client makes them, by
// vdp_imp_device_create_x11 on the X display $DISPLAY, and the entry points their
// VdpGetProcAddress gives. Either aborts, saying why, when the run has no display or no
// emulated kernel under it: no input could be tried then.
#pragma once

#include <X11/Xlib.h>
#include <vdpau/vdpau.h>
#include <vdpau/vdpau_x11.h>

#include <cstdio>
#include <cstdlib>

#include "vdpau/vdpau_imp.h"

namespace kqgfuzz {

inline Display *VdpauDisplay()
{
    static Display *opened = XOpenDisplay(nullptr);
    return opened;
}

// A new device on the display's default screen, with its VdpGetProcAddress.
inline VdpDevice MakeVdpauDevice(VdpGetProcAddress **getProcAddress)
{
    VdpDevice device = 0;
    Display *display = VdpauDisplay();
    if (!display || vdp_imp_device_create_x11(display, DefaultScreen(display), &device,
                                              getProcAddress) != VDP_STATUS_OK) {
        std::fprintf(stderr, "no VDPAU device: run over the emulator on an X display\n");
        std::abort();
    }
    return device;
}

template <typename Function>
Function *VdpauEntry(VdpGetProcAddress *getProcAddress, VdpDevice device, VdpFuncId id)
{
    void *pointer = nullptr;
    if (getProcAddress(device, id, &pointer) != VDP_STATUS_OK || !pointer) {
        std::fprintf(stderr, "no entry point %u\n", id);
        std::abort();
    }
    return reinterpret_cast<Function *>(pointer);
}

}  // namespace kqgfuzz

// The libva display the VA-API fuzz targets drive: the tree's VA-API driver (libva finds
// it through LIBVA_DRIVER_NAME and LIBVA_DRIVERS_PATH) on the X server of DISPLAY, over the
// preloaded kernel-module emulator, whose test interface the targets reach by name.
#pragma once

#include <X11/Xlib.h>
#include <va/va.h>

namespace kqgfuzz {

// Says what is missing and aborts: the target cannot run without it.
[[noreturn]] void FuzzSetUpFailure(const char *what);

// The emulator's export `name`; aborts when the emulator is not preloaded.
void *EmulatorFunction(const char *name);

// The initialised display, opened once; `x11` receives its X connection when given.
VADisplay VaFuzzDisplay(Display **x11 = nullptr);

}  // namespace kqgfuzz

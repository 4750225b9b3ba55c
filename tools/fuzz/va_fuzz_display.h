// The libva display the VA-API fuzz targets drive: the tree's VA-API driver (libva finds
// it through LIBVA_DRIVER_NAME and LIBVA_DRIVERS_PATH) on the X server of DISPLAY, over the
// preloaded kernel-module emulator, whose test interface the targets reach by name.
#pragma once

#include <X11/Xlib.h>
#include <va/va.h>

#include <cstdint>

namespace kqgfuzz {

// Says what is missing and aborts: the target cannot run without it.
[[noreturn]] void FuzzSetUpFailure(const char *what);

// A finding of the harness's own: says what it is (`what` a printf format of up to three
// unsigned long long values) and aborts, for libFuzzer to keep the input.
[[noreturn]] void FuzzFinding(const char *what, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0);

// The emulator's export `name`; aborts when the emulator is not preloaded.
void *EmulatorFunction(const char *name);

// The initialised display, opened once; `x11` receives its X connection when given.
VADisplay VaFuzzDisplay(Display **x11 = nullptr);

}  // namespace kqgfuzz

/*
 * Opens the X and libva displays once per process and gives later callers the same pair, and turns
 * set-up failures and harness findings into a line on stderr and an abort, which libFuzzer reports
 * as a crash.
 */
#include "tools/fuzz/va_fuzz_display.h"

#include <dlfcn.h>
#include <va/va_x11.h>

#include <cstdio>
#include <cstdlib>

namespace kqgfuzz {

void FuzzSetUpFailure(const char *what)
{
    std::fprintf(stderr, "va fuzzer: %s\n", what);
    std::abort();
}

void FuzzFinding(const char *what, uint64_t a, uint64_t b, uint64_t c)
{
    std::fprintf(stderr, "va fuzzer: ");
    std::fprintf(stderr, what, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                 static_cast<unsigned long long>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

void *EmulatorFunction(const char *name)
{
    // RTLD_DEFAULT searches the global scope, where the exports of a preloaded library are found.
    void *function = dlsym(RTLD_DEFAULT, name);
    if (!function)
        FuzzSetUpFailure("the kernel-module emulator is not preloaded");
    return function;
}

VADisplay VaFuzzDisplay(Display **x11)
{
    static Display *connection = nullptr;
    static VADisplay display = nullptr;
    // A failure below aborts, so a display that is set has also been initialised; neither handle
    // is closed here.
    if (!display) {
        connection = XOpenDisplay(nullptr);
        if (!connection)
            FuzzSetUpFailure("no X display (DISPLAY)");
        display = vaGetDisplay(connection);
        int major = 0, minor = 0;
        if (vaInitialize(display, &major, &minor) != VA_STATUS_SUCCESS)
            FuzzSetUpFailure("vaInitialize failed: LIBVA_DRIVER_NAME and LIBVA_DRIVERS_PATH name the fuzzing driver");
    }
    if (x11)
        *x11 = connection;
    return display;
}

}  // namespace kqgfuzz

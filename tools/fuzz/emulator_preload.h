// The fuzz targets of build-fuzz/ that run over the kernel-module emulator get it preloaded
// (the runners name it in KQG_PRELOAD, and tools/on_xvfb.sh puts that into LD_PRELOAD), but
// no process they start may load it: the emulator there is instrumented and finds the
// sanitizers' runtimes in the target alone, so the sanitizers' symbolizer, and the shell
// through which libFuzzer starts the runs of -fork, -jobs, -minimize_crash or -merge,
// would stop at their start.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kqgfuzz {

// Keeps the emulator that KQG_PRELOAD names to the target: one started with a preload
// takes LD_PRELOAD out of its environment, so that what it starts runs without; one
// started without (by libFuzzer, for a run of its own) starts again with it. Called first
// in LLVMFuzzerInitialize, with its arguments; does nothing where KQG_PRELOAD is not set.
inline void PreloadEmulatorInTargetOnly(char **argv)
{
    const char *emulator = std::getenv("KQG_PRELOAD");
    if (!emulator || !*emulator)
        return;
    if (std::getenv("LD_PRELOAD")) {
        unsetenv("LD_PRELOAD");
        return;
    }
    setenv("LD_PRELOAD", emulator, 1);
    execv("/proc/self/exe", argv);
    std::perror("fuzz target: starting again with the emulator preloaded");
    std::abort();
}

}  // namespace kqgfuzz

// Access to the libc functions that the emulator stands in front of.
#pragma once

#include <atomic>

namespace kqg_emu {

// The definition of `name` that follows the emulator in the lookup order, resolved on
// first use and kept in `slot`. Stops the process when libc lacks it: nothing could be
// forwarded then.
void *resolve_next(std::atomic<void *> &slot, const char *name);

}  // namespace kqg_emu

// The next definition of a libc function, typed like the function itself. Each use site
// keeps its own constant-initialised slot, so it works before any constructor has run.
#define KQG_NEXT(name)                                                                   \
    ([] {                                                                                \
        static std::atomic<void *> slot{nullptr};                                        \
        return reinterpret_cast<decltype(&::name)>(::kqg_emu::resolve_next(slot, #name)); \
    }())

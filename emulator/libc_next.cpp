#include "emulator/libc_next.h"

#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>

namespace kqg_emu {

void *resolve_next(std::atomic<void *> &slot, const char *name)
{
    void *address = slot.load(std::memory_order_acquire);
    if (address)
        return address;
    // Racing threads resolve the same address; storing it twice is harmless.
    address = dlsym(RTLD_NEXT, name);
    if (!address) {
        std::fprintf(stderr, "kqg_emu: libc has no %s\n", name);
        std::abort();
    }
    slot.store(address, std::memory_order_release);
    return address;
}

}  // namespace kqg_emu

/*
 * Copies bytes between a caller-supplied address and local memory through the kernel's
 * cross-process calls, aimed at the process itself, so that a bad address comes back as an error
 * code instead of a fault.
 */
#include "emulator/user_memory.h"

#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kqg_emu {
namespace {

// A process may always read and write its own memory through these calls; a sandbox
// that forbids them leaves only a plain copy.
bool cross_copy_unavailable(int error) { return error == ENOSYS || error == EPERM; }

int checked(ssize_t copied, size_t size)
{
    // A short count means that part of the range could not be used, so it fails just as -1 does,
    // though the bytes already moved stay moved.
    return copied == static_cast<ssize_t>(size) ? 0 : EFAULT;
}

}  // namespace

int copy_from_user(void *to, uintptr_t address, size_t size)
{
    // Tested before the address, so an empty copy succeeds even at null.
    if (size == 0)
        return 0;
    if (address == 0)
        return EFAULT;
    iovec local{to, size};
    iovec remote{reinterpret_cast<void *>(address), size};
    ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (copied < 0 && cross_copy_unavailable(errno)) {
        std::memcpy(to, remote.iov_base, size);
        return 0;
    }
    return checked(copied, size);
}

int copy_to_user(uintptr_t address, const void *from, size_t size)
{
    if (size == 0)
        return 0;
    if (address == 0)
        return EFAULT;
    iovec local{const_cast<void *>(from), size};
    iovec remote{reinterpret_cast<void *>(address), size};
    ssize_t copied = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (copied < 0 && cross_copy_unavailable(errno)) {
        std::memcpy(remote.iov_base, from, size);
        return 0;
    }
    return checked(copied, size);
}

}  // namespace kqg_emu

// The libc entry points that can reach "/dev/kqg" or a descriptor of its nodes. Calls on
// the emulator's paths and descriptors are answered from the emulated kernel; every other
// call goes to the next definition (libc) unchanged.
#include "emulator/emu_state.h"
#include "emulator/libc_next.h"
#include "emulator/node_tree.h"
#include "emulator/requests.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>

// C linkage keeps the plain libc names, and default visibility exports them so that the dynamic
// linker can bind callers to these definitions.
#define KQG_INTERPOSE extern "C" __attribute__((visibility("default")))

// Entry points that current headers no longer (or only under fortification) declare.
extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
int __xstat(int version, const char *path, struct stat *buf);
int __xstat64(int version, const char *path, struct stat64 *buf);
int __lxstat(int version, const char *path, struct stat *buf);
int __lxstat64(int version, const char *path, struct stat64 *buf);
int __fxstat(int version, int fd, struct stat *buf);
int __fxstat64(int version, int fd, struct stat64 *buf);
int __xmknod(int version, const char *path, mode_t mode, dev_t *device);
int __xmknodat(int version, int dirfd, const char *path, mode_t mode, dev_t *device);
}

namespace kqg_emu {
namespace {

// On this platform the 64-bit records are the plain ones.
static_assert(sizeof(struct stat) == sizeof(struct stat64));

// The versions of the old stat and mknod wrappers that libc accepted.
constexpr int kStatVersionKernel = 0, kStatVersionLinux = 1, kMknodVersion = 0;

// Turns the negative error convention of the tree and file functions into libc's: -ENOENT becomes
// errno ENOENT and a return of -1. Zero and positive results, such as a new descriptor, pass
// through and leave errno alone.
int finish(int result)
{
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}

// Read without the mutex. While the count is zero, descriptor calls go on to libc without taking
// the lock.
bool any_open_file() { return open_file_count.load(std::memory_order_acquire) > 0; }

// A cheap test that lets nearly every foreign call pass without the lock.
bool maybe_ours(int dirfd, const char *path)
{
    if (!path)
        return false;
    // The substring only narrows the field: "/home/kqg.txt" passes here too, and tree_name decides
    // later, under the lock.
    if (path[0] == '/')
        return std::strstr(path, "kqg") != nullptr;
    // A relative path can be ours only below a directory descriptor the emulator handed out. Paths
    // relative to the working directory, and empty ones, go to libc.
    return path[0] && dirfd != AT_FDCWD && dirfd >= 0 && any_open_file();
}

std::optional<std::string> emulated_name(const State &s, int dirfd, const char *path)
{
    if (path[0] == '/')
        return tree_name(path);
    // A relative path is joined to the path stored for its descriptor: "/dev/kqg" and "x" give
    // "/dev/kqg/x". An unknown descriptor means the call is not ours.
    auto base = s.files.find(dirfd);
    if (base == s.files.end())
        return std::nullopt;
    return tree_name((base->second.path + "/" + path).c_str());
}

// Runs op(state, name) when the path lies in the virtual tree.
template <typename Op>
std::optional<int> on_path(int dirfd, const char *path, Op op)
{
    if (!maybe_ours(dirfd, path))
        return std::nullopt;
    State &s = state();
    // The mutex is recursive, so the same thread can take it again if an operation run under it
    // reaches another of these wrappers.
    std::lock_guard<std::recursive_mutex> guard(s.mutex);
    std::optional<std::string> name = emulated_name(s, dirfd, path);
    // An empty optional tells the wrapper to go on to libc. A failed emulated call is a filled
    // optional holding -1, so it is not tried again in libc.
    if (!name)
        return std::nullopt;
    return finish(op(s, *name));
}

// Runs op(state) when the emulator handed out the descriptor.
template <typename Op>
std::optional<int> on_file(int fd, Op op)
{
    if (fd < 0 || !any_open_file())
        return std::nullopt;
    State &s = state();
    std::lock_guard<std::recursive_mutex> guard(s.mutex);
    // The count only says that some emulated file is open. This lookup decides whether this
    // descriptor is one, and libc's own descriptors leave here with the lock released.
    if (!s.files.count(fd))
        return std::nullopt;
    return finish(op(s));
}

// O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared. A plain bit test would
// also match O_DIRECTORY alone and make the caller read a mode argument that was not passed.
bool needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// Only the name and flags reach the tree; the creation mode is used solely when the call goes on
// to libc.
std::optional<int> open_node(int dirfd, const char *path, int flags)
{
    return on_path(dirfd, path,
                   [&](State &s, const std::string &name) { return tree_open(s, name, flags); });
}

std::optional<int> stat_node(int dirfd, const char *path, struct stat *buf)
{
    return on_path(dirfd, path,
                   [&](State &s, const std::string &name) { return tree_stat(s, name, buf); });
}

std::optional<int> fstat_node(int fd, struct stat *buf)
{
    return on_file(fd, [&](State &s) { return file_stat(s, fd, buf); });
}

// With AT_EMPTY_PATH and an empty path, the call is about dirfd itself, not an entry below it.
// This has to be tested ahead of on_path, because maybe_ours turns empty paths away.
bool empty_path(const char *path, int flags)
{
    return path && path[0] == '\0' && (flags & AT_EMPTY_PATH);
}

// In the empty-path case dirfd is looked up as an open file. The other flags are not consulted for
// the tree, which has no symbolic links to follow or not.
std::optional<int> fstatat_node(int dirfd, const char *path, struct stat *buf, int flags)
{
    return empty_path(path, flags) ? fstat_node(dirfd, buf) : stat_node(dirfd, path, buf);
}

std::optional<int> mknod_node(int dirfd, const char *path, mode_t mode, dev_t device)
{
    return on_path(dirfd, path, [&](State &s, const std::string &name) {
        return tree_mknod(s, name, mode, device);
    });
}

std::optional<int> mkdir_node(int dirfd, const char *path, mode_t mode)
{
    return on_path(dirfd, path,
                   [&](State &s, const std::string &name) { return tree_mkdir(s, name, mode); });
}

std::optional<int> chown_node(int dirfd, const char *path, uid_t uid, gid_t gid)
{
    return on_path(dirfd, path, [&](State &s, const std::string &name) {
        return tree_chown(s, name, uid, gid);
    });
}

std::optional<int> chmod_node(int dirfd, const char *path, mode_t mode)
{
    return on_path(dirfd, path,
                   [&](State &s, const std::string &name) { return tree_chmod(s, name, mode); });
}

// The kind carries the difference between unlink, rmdir and remove down to the tree, so the
// wrappers need no checks of their own on what the name refers to.
std::optional<int> remove_node(int dirfd, const char *path, RemoveKind kind)
{
    return on_path(dirfd, path,
                   [&](State &s, const std::string &name) { return tree_remove(s, name, kind); });
}

// Both versions lead to the same record layout, so the version is checked and then dropped.
bool known_stat_version(int version)
{
    return version == kStatVersionKernel || version == kStatVersionLinux;
}

// Fails the way the emulated calls do, with errno set and -1 returned. The versioned wrappers use
// it before looking at the path, so a bad version fails for foreign paths as well.
int invalid_version()
{
    errno = EINVAL;
    return -1;
}

// Sets errno itself instead of going through finish, because the result is a pointer and failure
// is MAP_FAILED rather than a negative number.
std::optional<void *> map_node(void *address, size_t length, int prot, int flags, int fd,
                               off64_t offset)
{
    // An anonymous mapping ignores its descriptor, so it goes to libc even if the number happens
    // to be one of ours.
    if (fd < 0 || (flags & MAP_ANONYMOUS) || !any_open_file())
        return std::nullopt;
    State &s = state();
    std::lock_guard<std::recursive_mutex> guard(s.mutex);
    auto found = s.files.find(fd);
    if (found == s.files.end())
        return std::nullopt;
    const Inode &inode = *found->second.inode;
    int error = 0;
    // Only a character device whose minor has a card can be mapped; a directory gives ENODEV. The
    // offset must then be a multiple of the page size: with 4096-byte pages 8192 passes, while
    // 6144 leaves 2048 under the mask and gives EINVAL.
    if (!S_ISCHR(inode.mode) || !s.card(static_cast<int>(inode.minor)))
        error = ENODEV;
    else if (offset < 0 || (offset & (sysconf(_SC_PAGESIZE) - 1)))
        error = EINVAL;
    // These errors must be raised here, since the anonymous mapping below is made with descriptor
    // -1 and offset 0 and libc sees neither of the caller's values.
    if (error) {
        errno = error;
        return MAP_FAILED;
    }
    // Device memory is stood in for by fresh shared memory of the size asked for.
    return KQG_NEXT(mmap)(address, length, prot, flags | MAP_ANONYMOUS, -1, 0);
}

}  // namespace
}  // namespace kqg_emu

using namespace kqg_emu;

KQG_INTERPOSE int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    // The variadic argument may be read only when the flags say that the caller passed one.
    // Otherwise mode stays 0, which libc ignores for such flags.
    if (needs_mode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    // The test is whether the optional is filled, not what it holds: descriptor 0 and a failure of
    // -1 are both final answers.
    if (auto result = open_node(AT_FDCWD, path, flags))
        return *result;
    return KQG_NEXT(open)(path, flags, mode);
}

KQG_INTERPOSE int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if (auto result = open_node(AT_FDCWD, path, flags))
        return *result;
    // A foreign path goes to the next open64, not to open, so that libc's own treatment of large
    // files is kept.
    return KQG_NEXT(open64)(path, flags, mode);
}

// The fortified form takes no mode, so there is no variadic argument to read.
KQG_INTERPOSE int __open_2(const char *path, int flags)
{
    if (auto result = open_node(AT_FDCWD, path, flags))
        return *result;
    return KQG_NEXT(__open_2)(path, flags);
}

KQG_INTERPOSE int __open64_2(const char *path, int flags)
{
    if (auto result = open_node(AT_FDCWD, path, flags))
        return *result;
    return KQG_NEXT(__open64_2)(path, flags);
}

KQG_INTERPOSE int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    // An absolute path makes dirfd irrelevant, as emulated_name looks at the leading slash first.
    // With AT_FDCWD and a relative path, the call goes to libc.
    if (auto result = open_node(dirfd, path, flags))
        return *result;
    return KQG_NEXT(openat)(dirfd, path, flags, mode);
}

KQG_INTERPOSE int openat64(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if (auto result = open_node(dirfd, path, flags))
        return *result;
    return KQG_NEXT(openat64)(dirfd, path, flags, mode);
}

KQG_INTERPOSE int __openat_2(int dirfd, const char *path, int flags)
{
    if (auto result = open_node(dirfd, path, flags))
        return *result;
    return KQG_NEXT(__openat_2)(dirfd, path, flags);
}

KQG_INTERPOSE int __openat64_2(int dirfd, const char *path, int flags)
{
    if (auto result = open_node(dirfd, path, flags))
        return *result;
    return KQG_NEXT(__openat64_2)(dirfd, path, flags);
}

KQG_INTERPOSE int creat(const char *path, mode_t mode)
{
    // For the tree, creat is an open with these three flags. The mode is passed only to libc.
    if (auto result = open_node(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC))
        return *result;
    return KQG_NEXT(creat)(path, mode);
}

KQG_INTERPOSE int creat64(const char *path, mode_t mode)
{
    if (auto result = open_node(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC))
        return *result;
    return KQG_NEXT(creat64)(path, mode);
}

// The noexcept here and on other wrappers repeats the libc headers' declarations, with which a C++
// definition has to agree.
KQG_INTERPOSE int stat(const char *path, struct stat *buf) noexcept
{
    if (auto result = stat_node(AT_FDCWD, path, buf))
        return *result;
    return KQG_NEXT(stat)(path, buf);
}

KQG_INTERPOSE int stat64(const char *path, struct stat64 *buf) noexcept
{
    // The cast relies on both records being laid out alike on this platform. The static_assert
    // near the top checks their sizes, so a port where they differ in size stops at compile time.
    if (auto result = stat_node(AT_FDCWD, path, reinterpret_cast<struct stat *>(buf)))
        return *result;
    return KQG_NEXT(stat64)(path, buf);
}

// The tree holds no symbolic links: lstat sees what stat sees.
KQG_INTERPOSE int lstat(const char *path, struct stat *buf) noexcept
{
    if (auto result = stat_node(AT_FDCWD, path, buf))
        return *result;
    return KQG_NEXT(lstat)(path, buf);
}

KQG_INTERPOSE int lstat64(const char *path, struct stat64 *buf) noexcept
{
    if (auto result = stat_node(AT_FDCWD, path, reinterpret_cast<struct stat *>(buf)))
        return *result;
    return KQG_NEXT(lstat64)(path, buf);
}

KQG_INTERPOSE int fstat(int fd, struct stat *buf) noexcept
{
    // The lookup goes by descriptor alone, so no path is needed to recognise an emulated file.
    if (auto result = fstat_node(fd, buf))
        return *result;
    return KQG_NEXT(fstat)(fd, buf);
}

KQG_INTERPOSE int fstat64(int fd, struct stat64 *buf) noexcept
{
    if (auto result = fstat_node(fd, reinterpret_cast<struct stat *>(buf)))
        return *result;
    return KQG_NEXT(fstat64)(fd, buf);
}

KQG_INTERPOSE int fstatat(int dirfd, const char *path, struct stat *buf, int flags) noexcept
{
    if (auto result = fstatat_node(dirfd, path, buf, flags))
        return *result;
    return KQG_NEXT(fstatat)(dirfd, path, buf, flags);
}

KQG_INTERPOSE int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) noexcept
{
    if (auto result = fstatat_node(dirfd, path, reinterpret_cast<struct stat *>(buf), flags))
        return *result;
    return KQG_NEXT(fstatat64)(dirfd, path, buf, flags);
}

// The old versioned wrappers reach the same calls as their successors.
KQG_INTERPOSE int __xstat(int version, const char *path, struct stat *buf)
{
    // A foreign path ends in libc's stat, not in its __xstat, so no next definition of the
    // versioned names is looked up.
    return known_stat_version(version) ? stat(path, buf) : invalid_version();
}

KQG_INTERPOSE int __xstat64(int version, const char *path, struct stat64 *buf)
{
    return known_stat_version(version) ? stat64(path, buf) : invalid_version();
}

KQG_INTERPOSE int __lxstat(int version, const char *path, struct stat *buf)
{
    return known_stat_version(version) ? lstat(path, buf) : invalid_version();
}

KQG_INTERPOSE int __lxstat64(int version, const char *path, struct stat64 *buf)
{
    return known_stat_version(version) ? lstat64(path, buf) : invalid_version();
}

KQG_INTERPOSE int __fxstat(int version, int fd, struct stat *buf)
{
    return known_stat_version(version) ? fstat(fd, buf) : invalid_version();
}

KQG_INTERPOSE int __fxstat64(int version, int fd, struct stat64 *buf)
{
    return known_stat_version(version) ? fstat64(fd, buf) : invalid_version();
}

KQG_INTERPOSE int mknod(const char *path, mode_t mode, dev_t device) noexcept
{
    if (auto result = mknod_node(AT_FDCWD, path, mode, device))
        return *result;
    return KQG_NEXT(mknod)(path, mode, device);
}

KQG_INTERPOSE int mknodat(int dirfd, const char *path, mode_t mode, dev_t device) noexcept
{
    if (auto result = mknod_node(dirfd, path, mode, device))
        return *result;
    return KQG_NEXT(mknodat)(dirfd, path, mode, device);
}

KQG_INTERPOSE int __xmknod(int version, const char *path, mode_t mode, dev_t *device)
{
    // The old interface passes the device number by pointer. It is dereferenced only once the
    // version has been accepted.
    return version == kMknodVersion ? mknod(path, mode, *device) : invalid_version();
}

KQG_INTERPOSE int __xmknodat(int version, int dirfd, const char *path, mode_t mode,
                             dev_t *device)
{
    return version == kMknodVersion ? mknodat(dirfd, path, mode, *device) : invalid_version();
}

KQG_INTERPOSE int mkdir(const char *path, mode_t mode) noexcept
{
    if (auto result = mkdir_node(AT_FDCWD, path, mode))
        return *result;
    return KQG_NEXT(mkdir)(path, mode);
}

KQG_INTERPOSE int mkdirat(int dirfd, const char *path, mode_t mode) noexcept
{
    if (auto result = mkdir_node(dirfd, path, mode))
        return *result;
    return KQG_NEXT(mkdirat)(dirfd, path, mode);
}

KQG_INTERPOSE int chown(const char *path, uid_t uid, gid_t gid) noexcept
{
    if (auto result = chown_node(AT_FDCWD, path, uid, gid))
        return *result;
    return KQG_NEXT(chown)(path, uid, gid);
}

KQG_INTERPOSE int lchown(const char *path, uid_t uid, gid_t gid) noexcept
{
    // Without symbolic links in the tree, lchown and chown do the same there. Foreign paths keep
    // the difference, since each goes to its own next definition.
    if (auto result = chown_node(AT_FDCWD, path, uid, gid))
        return *result;
    return KQG_NEXT(lchown)(path, uid, gid);
}

KQG_INTERPOSE int fchown(int fd, uid_t uid, gid_t gid) noexcept
{
    if (auto result = on_file(fd, [&](State &s) { return file_chown(s, fd, uid, gid); }))
        return *result;
    return KQG_NEXT(fchown)(fd, uid, gid);
}

KQG_INTERPOSE int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags) noexcept
{
    // As in fstatat_node, an empty path with AT_EMPTY_PATH means the file open as dirfd, which is
    // reached through the descriptor table instead of a name.
    std::optional<int> result =
        empty_path(path, flags)
            ? on_file(dirfd, [&](State &s) { return file_chown(s, dirfd, uid, gid); })
            : chown_node(dirfd, path, uid, gid);
    if (result)
        return *result;
    return KQG_NEXT(fchownat)(dirfd, path, uid, gid, flags);
}

KQG_INTERPOSE int chmod(const char *path, mode_t mode) noexcept
{
    if (auto result = chmod_node(AT_FDCWD, path, mode))
        return *result;
    return KQG_NEXT(chmod)(path, mode);
}

KQG_INTERPOSE int fchmod(int fd, mode_t mode) noexcept
{
    if (auto result = on_file(fd, [&](State &s) { return file_chmod(s, fd, mode); }))
        return *result;
    return KQG_NEXT(fchmod)(fd, mode);
}

KQG_INTERPOSE int fchmodat(int dirfd, const char *path, mode_t mode, int flags) noexcept
{
    // The flags do not affect an emulated path; libc receives them unchanged for a foreign one.
    if (auto result = chmod_node(dirfd, path, mode))
        return *result;
    return KQG_NEXT(fchmodat)(dirfd, path, mode, flags);
}

KQG_INTERPOSE int remove(const char *path) noexcept
{
    // The C library's remove accepts both files and directories, hence RemoveKind::Any.
    if (auto result = remove_node(AT_FDCWD, path, RemoveKind::Any))
        return *result;
    return KQG_NEXT(remove)(path);
}

KQG_INTERPOSE int unlink(const char *path) noexcept
{
    if (auto result = remove_node(AT_FDCWD, path, RemoveKind::File))
        return *result;
    return KQG_NEXT(unlink)(path);
}

KQG_INTERPOSE int unlinkat(int dirfd, const char *path, int flags) noexcept
{
    // AT_REMOVEDIR makes unlinkat act as rmdir, so the flag picks the kind that the tree is asked
    // to remove.
    RemoveKind kind = (flags & AT_REMOVEDIR) ? RemoveKind::Directory : RemoveKind::File;
    if (auto result = remove_node(dirfd, path, kind))
        return *result;
    return KQG_NEXT(unlinkat)(dirfd, path, flags);
}

KQG_INTERPOSE int rmdir(const char *path) noexcept
{
    if (auto result = remove_node(AT_FDCWD, path, RemoveKind::Directory))
        return *result;
    return KQG_NEXT(rmdir)(path);
}

// Existence only: the emulated tree grants every access, as to a privileged caller.
KQG_INTERPOSE int access(const char *path, int mode) noexcept
{
    if (auto result = on_path(AT_FDCWD, path,
                              [](State &s, const std::string &name) { return tree_access(s, name); }))
        return *result;
    return KQG_NEXT(access)(path, mode);
}

KQG_INTERPOSE int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    // Written out instead of using on_file because serve_request reports its error through a
    // separate variable, whereas finish would take a negative result for the error number itself.
    if (fd >= 0 && any_open_file()) {
        State &s = state();
        std::unique_lock<std::recursive_mutex> guard(s.mutex);
        if (s.files.count(fd)) {
            int error = 0;
            int result = serve_request(s, fd, request, reinterpret_cast<uintptr_t>(argument),
                                       &error);
            // The lock is released before errno is written, so unlocking cannot disturb the value
            // the caller reads. On success errno is left alone.
            guard.unlock();
            if (result < 0)
                errno = error;
            return result;
        }
    }
    // The lock's scope has ended by now, so a foreign ioctl that blocks does not hold up other
    // threads' emulated calls.
    return KQG_NEXT(ioctl)(fd, request, argument);
}

KQG_INTERPOSE void *mmap(void *address, size_t length, int prot, int flags, int fd,
                         off_t offset) noexcept
{
    // MAP_FAILED also arrives as a filled optional, so a refused mapping of a node is not retried
    // with the real mmap.
    if (auto result = map_node(address, length, prot, flags, fd, offset))
        return *result;
    return KQG_NEXT(mmap)(address, length, prot, flags, fd, offset);
}

KQG_INTERPOSE void *mmap64(void *address, size_t length, int prot, int flags, int fd,
                           off64_t offset) noexcept
{
    if (auto result = map_node(address, length, prot, flags, fd, offset))
        return *result;
    return KQG_NEXT(mmap64)(address, length, prot, flags, fd, offset);
}

KQG_INTERPOSE int munmap(void *address, size_t length) noexcept
{
    // Mappings of emulated nodes are ordinary anonymous memory from the next mmap, so the next
    // munmap releases them and no record of them is needed.
    return KQG_NEXT(munmap)(address, length);
}

KQG_INTERPOSE int close(int fd)
{
    // An emulated descriptor is handed to file_close and its result is final; only a descriptor
    // missing from the table reaches the next close from here.
    if (auto result = on_file(fd, [&](State &s) { return file_close(s, fd); }))
        return *result;
    return KQG_NEXT(close)(fd);
}

/*
 * Keeps a directory tree in memory and answers stat, mkdir, mknod, chown, chmod, remove, open and
 * close on it. A path first goes through tree_name; the name it yields keys the entries of the
 * tree, and the tree_ functions work on it, while the file_ functions work on a descriptor that
 * tree_open handed out. Entries and open files share their inodes, so a removed node stays usable
 * through its open descriptors. Results are 0, a descriptor or a negative errno. Operations on the
 * tree are logged in the State through record, except that tree_access and calls on an unknown
 * descriptor leave no trace.
 */
#include "emulator/node_tree.h"

#include "emulator/libc_next.h"
#include "emulator/user_memory.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace kqg_emu {
namespace {

using InodePtr = std::shared_ptr<Inode>;

// The device number that stat reports for the tree's own file system.
const dev_t kTreeDevice = makedev(0, 0x6b);

std::string full_path(const std::string &name)
{
    return name.empty() ? std::string(kDevDir) : std::string(kDevDir) + "/" + name;
}

// The descriptor starts as -1, since 0 would be a valid one, and a path beyond 63 characters is
// cut to fit the record.
kqg_emu_node_op new_op(kqg_emu_node_kind kind, const std::string &path)
{
    kqg_emu_node_op op{};
    op.kind = kind;
    op.fd = -1;
    std::snprintf(op.path, sizeof op.path, "%s", path.c_str());
    return op;
}

// Logs the operation as a libc caller would see it but returns the result unchanged, so callers
// can end with it. For -ENOENT the log holds result -1 and error ENOENT, and the return value is
// still -ENOENT.
int record(State &s, kqg_emu_node_op op, int result)
{
    op.result = result < 0 ? -1 : result;
    op.error = result < 0 ? -result : 0;
    s.node_ops.add(op);
    return result;
}

void set_device(kqg_emu_node_op &op, const Inode &inode)
{
    op.major = inode.major;
    op.minor = inode.minor;
}

bool is_directory(const Inode &inode) { return S_ISDIR(inode.mode); }

int check_directory(const NodeTree &tree, const std::string &name)
{
    auto found = tree.entries.find(name);
    if (found == tree.entries.end())
        return -ENOENT;
    return is_directory(*found->second) ? 0 : -ENOTDIR;
}

// Every directory on the way to `name` must exist: "/dev/kqg", then each one named.
int walk_to_parent(const NodeTree &tree, const std::string &name)
{
    // The top directory has no parent inside the tree, so it can be created while the tree is
    // empty.
    if (name.empty())
        return 0;
    if (int error = check_directory(tree, ""))
        return error;
    // For "a/b/c" this checks "a" and then "a/b". The last component is left to the caller,
    // because it may rightly be missing when it is about to be created.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
        if (int error = check_directory(tree, name.substr(0, slash)))
            return error;
    return 0;
}

// Writes `out` only on success; callers rely on this and test the pointer for null instead of the
// result.
int find(const NodeTree &tree, const std::string &name, InodePtr *out)
{
    if (int error = walk_to_parent(tree, name))
        return error;
    auto found = tree.entries.find(name);
    if (found == tree.entries.end())
        return -ENOENT;
    *out = found->second;
    return 0;
}

bool has_children(const NodeTree &tree, const std::string &name)
{
    // The top directory's key is the empty string and every other key lies below it, so one entry
    // more than its own means a child.
    if (name.empty())
        return tree.entries.size() > 1;
    // Keys are sorted, so the first one not below "a/" is a child of "a" if there is one. The
    // slash keeps a sibling such as "ab" from counting.
    std::string prefix = name + "/";
    auto next = tree.entries.lower_bound(prefix);
    return next != tree.entries.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

// The umask cannot be read without changing it; the process status reports it.
unsigned current_umask()
{
    constexpr unsigned kUsual = 022;
    // Goes straight to libc's open, past the one the emulator puts in front of it.
    int fd = KQG_NEXT(open)("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kUsual;
    char text[4096];
    ssize_t length = read(fd, text, sizeof text - 1);
    KQG_NEXT(close)(fd);
    if (length <= 0)
        return kUsual;
    text[length] = '\0';
    // The pattern is 7 characters long, newline included, so line + 7 is the start of the octal
    // number; strtoul skips the tab before it. "Umask: 0022" gives 022.
    const char *line = std::strstr(text, "\nUmask:");
    return line ? static_cast<unsigned>(std::strtoul(line + 7, nullptr, 8)) & 0777 : kUsual;
}

void touch(Inode &inode) { clock_gettime(CLOCK_REALTIME, &inode.changed); }

// Assigns without looking: callers must have checked the parent and ruled out an existing entry,
// which would be replaced. The owner is the process's effective user and group.
InodePtr add_inode(NodeTree &tree, const std::string &name, unsigned mode)
{
    InodePtr inode = new_inode(tree, mode, geteuid(), getegid());
    tree.entries[name] = inode;
    return inode;
}

// Fills a local record first and hands it over in one copy. The copy's error is negated to fit the
// negative errno values used here.
int copy_stat(const Inode &inode, struct stat *out)
{
    struct stat filled {};
    filled.st_dev = kTreeDevice;
    filled.st_ino = inode.number;
    filled.st_mode = inode.mode;
    filled.st_nlink = is_directory(inode) ? 2 : 1;
    filled.st_uid = inode.uid;
    filled.st_gid = inode.gid;
    if (S_ISCHR(inode.mode) || S_ISBLK(inode.mode))
        filled.st_rdev = makedev(inode.major, inode.minor);
    filled.st_blksize = 4096;
    // The inode keeps a single time, which serves as access, modification and change time alike.
    filled.st_atim = filled.st_mtim = filled.st_ctim = inode.changed;
    return -copy_to_user(reinterpret_cast<uintptr_t>(out), &filled, sizeof filled);
}

// As with chown, an identifier of -1 leaves that one unchanged.
void change_owner(Inode &inode, unsigned uid, unsigned gid)
{
    if (uid != static_cast<unsigned>(-1))
        inode.uid = uid;
    if (gid != static_cast<unsigned>(-1))
        inode.gid = gid;
    touch(inode);
}

// The file type always survives: 020600 changed with 0100666 becomes 020666.
void change_mode(Inode &inode, unsigned mode)
{
    inode.mode = (inode.mode & S_IFMT) | (mode & 07777);
    touch(inode);
}

bool creatable_type(unsigned type)
{
    return type == S_IFREG || type == S_IFCHR || type == S_IFBLK || type == S_IFIFO ||
           type == S_IFSOCK;
}

// Returns 0 when the entry may go. A directory must be empty, and the kind must suit the type:
// File refuses directories, Directory refuses everything else.
int removal_error(const NodeTree &tree, const std::string &name, const Inode &inode,
                  RemoveKind kind)
{
    if (is_directory(inode)) {
        if (kind == RemoveKind::File)
            return -EISDIR;
        return has_children(tree, name) ? -ENOTEMPTY : 0;
    }
    return kind == RemoveKind::Directory ? -ENOTDIR : 0;
}

// A real descriptor stands for the node, so that the number is the process's own and
// no other open can receive it while the node is open.
int reserve_descriptor(State &s, const InodePtr &inode, const std::string &path, int flags)
{
    int fd = KQG_NEXT(open)("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0)
        return -errno;
    // insert_or_assign reports true only for a new key, so a number still in the table gets its
    // new file without being counted twice.
    if (s.files.insert_or_assign(fd, OpenFile{inode, path}).second)
        ++open_file_count;
    return fd;
}

// Permission bits play no part here. A directory opens for reading only; anything else must be a
// character device with the emulator's major and the minor of a served card, or the answer is
// -ENXIO.
int open_error(const State &s, const Inode &inode, int flags)
{
    bool writes = (flags & O_ACCMODE) != O_RDONLY;
    if (is_directory(inode))
        return writes ? -EISDIR : 0;
    if (flags & O_DIRECTORY)
        return -ENOTDIR;
    bool served = S_ISCHR(inode.mode) && inode.major == KQG_EMU_MAJOR &&
                  s.card(static_cast<int>(inode.minor));
    return served ? 0 : -ENXIO;
}

// May set `inode` and still return an error, which lets tree_open log the device numbers of a node
// it refuses.
int open_inode(State &s, const std::string &name, int flags, InodePtr *inode)
{
    int error = find(s.tree, name, inode);
    // The tree holds only what mknod and mkdir put there; it takes no plain files.
    if (error == -ENOENT && (flags & O_CREAT) && walk_to_parent(s.tree, name) == 0)
        return -EACCES;
    if (error)
        return error;
    if ((flags & O_CREAT) && (flags & O_EXCL))
        return -EEXIST;
    return open_error(s, **inode, flags);
}

// The pointer leads into the table and dies with the entry, so whatever is needed from it must be
// taken before erasing.
const OpenFile *open_file(const State &s, int fd)
{
    auto found = s.files.find(fd);
    return found == s.files.end() ? nullptr : &found->second;
}

kqg_emu_node_op file_op(kqg_emu_node_kind kind, const OpenFile &file, int fd)
{
    kqg_emu_node_op op = new_op(kind, file.path);
    op.fd = fd;
    set_device(op, *file.inode);
    return op;
}

}  // namespace

// Works on the text alone, without resolving links. Nothing means the path lies outside the tree,
// while an empty name is the directory itself: "/dev/./kqg//x/../card0" gives "card0", and
// "/dev/kqg/.." gives nothing.
std::optional<std::string> tree_name(const char *path)
{
    // The search for "kqg" turns most foreign paths away before anything is allocated.
    if (!path || path[0] != '/' || !std::strstr(path, "kqg"))
        return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // At the root ".." stays at the root, as in the kernel.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    if (parts.size() < 2 || parts[0] != "dev" || parts[1] != "kqg")
        return std::nullopt;
    std::string name;
    for (size_t i = 2; i < parts.size(); ++i) {
        if (!name.empty())
            name += '/';
        name += parts[i];
    }
    return name;
}

int tree_stat(State &s, const std::string &name, struct stat *out)
{
    InodePtr inode;
    int result = find(s.tree, name, &inode);
    kqg_emu_node_op op = new_op(KQG_EMU_NODE_STAT, full_path(name));
    if (inode) {
        set_device(op, *inode);
        result = copy_stat(*inode, out);
    }
    return record(s, op, result);
}

// Tests existence only; the mode bits are not consulted.
int tree_access(State &s, const std::string &name)
{
    InodePtr inode;
    return find(s.tree, name, &inode);
}

int tree_mkdir(State &s, const std::string &name, unsigned mode)
{
    kqg_emu_node_op op = new_op(KQG_EMU_NODE_MKDIR, full_path(name));
    op.mode = mode;
    int result = walk_to_parent(s.tree, name);
    if (result == 0 && s.tree.entries.count(name))
        result = -EEXIST;
    // The umask applies to the inode, while the log keeps the mode as given: 0777 under umask 022
    // creates 0755.
    if (result == 0)
        add_inode(s.tree, name, S_IFDIR | (mode & 07777 & ~current_umask()));
    return record(s, op, result);
}

int tree_mknod(State &s, const std::string &name, unsigned mode, dev_t device)
{
    kqg_emu_node_op op = new_op(KQG_EMU_NODE_MKNOD, full_path(name));
    op.mode = mode;
    op.major = major(device);
    op.minor = minor(device);
    // A mode without type bits means a regular file, as for mknod.
    unsigned type = (mode & S_IFMT) ? (mode & S_IFMT) : S_IFREG;
    int result = creatable_type(type) ? walk_to_parent(s.tree, name) : -EINVAL;
    if (result == 0 && s.tree.entries.count(name))
        result = -EEXIST;
    if (result == 0) {
        InodePtr inode = add_inode(s.tree, name, type | (mode & 07777 & ~current_umask()));
        // Other types keep no device number, though the log shows the one given.
        if (S_ISCHR(type) || S_ISBLK(type)) {
            inode->major = op.major;
            inode->minor = op.minor;
        }
    }
    return record(s, op, result);
}

int tree_chown(State &s, const std::string &name, unsigned uid, unsigned gid)
{
    kqg_emu_node_op op = new_op(KQG_EMU_NODE_CHOWN, full_path(name));
    op.uid = uid;
    op.gid = gid;
    InodePtr inode;
    int result = find(s.tree, name, &inode);
    if (inode)
        change_owner(*inode, uid, gid);
    return record(s, op, result);
}

int tree_chmod(State &s, const std::string &name, unsigned mode)
{
    kqg_emu_node_op op = new_op(KQG_EMU_NODE_CHMOD, full_path(name));
    op.mode = mode;
    InodePtr inode;
    int result = find(s.tree, name, &inode);
    if (inode)
        change_mode(*inode, mode);
    return record(s, op, result);
}

int tree_remove(State &s, const std::string &name, RemoveKind kind)
{
    kqg_emu_node_op op = new_op(KQG_EMU_NODE_REMOVE, full_path(name));
    InodePtr inode;
    int result = find(s.tree, name, &inode);
    if (inode) {
        set_device(op, *inode);
        result = removal_error(s.tree, name, *inode, kind);
    }
    // Drops only the name; open files hold the inode on their own.
    if (result == 0)
        s.tree.entries.erase(name);
    return record(s, op, result);
}

int tree_open(State &s, const std::string &name, int flags)
{
    kqg_emu_node_op op = new_op(KQG_EMU_NODE_OPEN, full_path(name));
    InodePtr inode;
    int result = open_inode(s, name, flags, &inode);
    if (inode)
        set_device(op, *inode);
    // Reserved last, so a refused open uses up no descriptor.
    if (result == 0)
        result = reserve_descriptor(s, inode, op.path, flags);
    op.fd = result < 0 ? -1 : result;
    return record(s, op, result);
}

int file_stat(State &s, int fd, struct stat *out)
{
    const OpenFile *file = open_file(s, fd);
    if (!file)
        return -EBADF;
    return record(s, file_op(KQG_EMU_NODE_STAT, *file, fd), copy_stat(*file->inode, out));
}

int file_chown(State &s, int fd, unsigned uid, unsigned gid)
{
    const OpenFile *file = open_file(s, fd);
    if (!file)
        return -EBADF;
    kqg_emu_node_op op = file_op(KQG_EMU_NODE_CHOWN, *file, fd);
    op.uid = uid;
    op.gid = gid;
    change_owner(*file->inode, uid, gid);
    return record(s, op, 0);
}

int file_chmod(State &s, int fd, unsigned mode)
{
    const OpenFile *file = open_file(s, fd);
    if (!file)
        return -EBADF;
    kqg_emu_node_op op = file_op(KQG_EMU_NODE_CHMOD, *file, fd);
    op.mode = mode;
    change_mode(*file->inode, mode);
    return record(s, op, 0);
}

int file_close(State &s, int fd)
{
    const OpenFile *file = open_file(s, fd);
    if (!file)
        return -EBADF;
    // Built before the erase, which invalidates `file`.
    kqg_emu_node_op op = file_op(KQG_EMU_NODE_CLOSE, *file, fd);
    // The entry goes before the real close, after which the system may hand the number out again.
    // The count drops even if that close fails.
    s.files.erase(fd);
    --open_file_count;
    int result = KQG_NEXT(close)(fd) == 0 ? 0 : -errno;
    return record(s, op, result);
}

}  // namespace kqg_emu

// The virtual "/dev/kqg" tree and the descriptors of its nodes. Every function here
// expects the state's mutex held and returns what the system call would: a result >= 0,
// or the negated error number. Each call is recorded as a node operation.
#pragma once

#include "emulator/emu_state.h"

#include <sys/stat.h>
#include <optional>
#include <string>

namespace kqg_emu {

constexpr const char *kDevDir = "/dev/kqg";

// The name inside the tree of an absolute path at or below "/dev/kqg" ("" for the
// directory itself), after folding repeated slashes, "." and ".."; nothing otherwise.
std::optional<std::string> tree_name(const char *path);

enum class RemoveKind { Any, File, Directory };  // remove, unlink, rmdir

int tree_stat(State &s, const std::string &name, struct stat *out);
int tree_access(State &s, const std::string &name);
int tree_mkdir(State &s, const std::string &name, unsigned mode);
int tree_mknod(State &s, const std::string &name, unsigned mode, dev_t device);
int tree_chown(State &s, const std::string &name, unsigned uid, unsigned gid);
int tree_chmod(State &s, const std::string &name, unsigned mode);
int tree_remove(State &s, const std::string &name, RemoveKind kind);
int tree_open(State &s, const std::string &name, int flags);

// Calls on descriptors the emulator handed out.
int file_stat(State &s, int fd, struct stat *out);
int file_chown(State &s, int fd, unsigned uid, unsigned gid);
int file_chmod(State &s, int fd, unsigned mode);
int file_close(State &s, int fd);

}  // namespace kqg_emu

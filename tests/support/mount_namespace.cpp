/*
 * Gives tests scratch directories and mounts that hide fixed system paths. Enter has to succeed
 * first: it splits off the mount namespace, cuts propagation and mounts the tmpfs whose path,
 * scratch_, tells Overlay and WritableLayer that the namespace is ready. The directories they
 * mount are numbered subdirectories of that tmpfs, and mount points are noted in mounts_ so that
 * the destructor can undo them. A failed Enter skips the test, while later mount errors are
 * reported as test failures.
 */
#include "support/mount_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kqgtest {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/usr/lib64/dri" gives "/usr/lib64"; "/usr" or a name without a slash gives "/", so repeated
// calls climb to the root and stop there.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string errorText(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

TempDir::TempDir() {
    char name[] = "/tmp/kqg-test-XXXXXX";
    if (mkdtemp(name)) {
        path_ = name;
    } else {
        ADD_FAILURE() << errorText("mkdtemp");
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& dir) {
    // A descriptor rather than a path, so the way back still works if the old directory is
    // renamed. If it cannot be opened, chdir is not tried and the destructor has nothing to undo.
    previous_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (previous_ < 0 || chdir(dir.c_str()) != 0) {
        ADD_FAILURE() << errorText("chdir " + dir);
    }
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    if (previous_ >= 0) {
        if (fchdir(previous_) != 0) {
            ADD_FAILURE() << errorText("returning to the working directory");
        }
        close(previous_);
    }
}

PrivateMounts::~PrivateMounts() {
    // A newer mount may lie on top of an older one, even on the same directory, hence the reverse
    // order. MNT_DETACH works even while files below are still open.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
        umount2(it->c_str(), MNT_DETACH);
    }
    if (!scratch_.empty()) {
        umount2(scratch_.c_str(), MNT_DETACH);
        rmdir(scratch_.c_str());
    }
}

bool PrivateMounts::Enter(std::string* reason) {
    if (geteuid() != 0) {
        *reason = "private mounts need root";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        *reason = errorText("unshare(CLONE_NEWNS)");
        return false;
    }
    // A copied namespace can still share propagation with its source, so this has to come before
    // the first mount.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *reason = errorText("making / private");
        return false;
    }
    char name[] = "/tmp/kqg-mounts-XXXXXX";
    if (!mkdtemp(name)) {
        *reason = errorText("mkdtemp");
        return false;
    }
    if (mount("kqg-test", name, "tmpfs", 0, "mode=0755") != 0) {
        *reason = errorText("tmpfs");
        // The reason is built first because rmdir may overwrite errno.
        rmdir(name);
        return false;
    }
    scratch_ = name;
    return true;
}

std::string PrivateMounts::NewScratch() {
    std::string dir = scratch_ + "/" + std::to_string(scratchCount_++);
    if (mkdir(dir.c_str(), 0755) != 0) {
        ADD_FAILURE() << errorText("mkdir " + dir);
        return "";
    }
    return dir;
}

bool PrivateMounts::LayerOver(const std::string& dir) {
    std::string upper = NewScratch();
    std::string work = NewScratch();
    if (upper.empty() || work.empty()) {
        return false;
    }
    // The overlay filesystem wants upperdir and workdir on one filesystem; both are fresh
    // directories of the scratch tmpfs.
    std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("kqg-test", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
        ADD_FAILURE() << errorText("overlay over " + dir);
        return false;
    }
    mounts_.push_back(dir);
    return true;
}

bool PrivateMounts::WritableLayer(const std::string& dir) {
    if (scratch_.empty()) {
        ADD_FAILURE() << "WritableLayer(" << dir << ") outside a private namespace";
        return false;
    }
    return LayerOver(dir);
}

std::string PrivateMounts::Overlay(const std::string& dir) {
    if (scratch_.empty()) {
        ADD_FAILURE() << "Overlay(" << dir << ") outside a private namespace";
        return "";
    }
    if (!isDirectory(dir)) {
        std::string parent = parentOf(dir);
        // If "/usr/lib64/dri" is missing but "/usr/lib64" exists, the layer goes over "/usr/lib64"
        // and the new directory lands in the layer, not on the disk.
        while (!isDirectory(parent)) {
            parent = parentOf(parent);
        }
        if (!LayerOver(parent)) {
            return "";
        }
        std::error_code error;
        if (!std::filesystem::create_directories(dir, error)) {
            ADD_FAILURE() << "creating " << dir << ": " << error.message();
            return "";
        }
    }
    std::string source = NewScratch();
    if (source.empty()) {
        return "";
    }
    if (mount(source.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << errorText("binding over " + dir);
        return "";
    }
    mounts_.push_back(dir);
    return source;
}

bool PrivateMounts::MakeReadOnly(const std::string& dir) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << errorText("binding " + dir);
        return false;
    }
    // Noted before the remount, so that the bind is undone even if the remount fails.
    mounts_.push_back(dir);
    // A bind mount does not take MS_RDONLY when it is made; the flag needs this second step, and
    // MS_BIND limits it to this mount point.
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ADD_FAILURE() << errorText("read-only " + dir);
        return false;
    }
    return true;
}

void PrivateMountTest::SetUp() {
    std::string reason;
    if (!mounts_.Enter(&reason)) {
        GTEST_SKIP() << reason;
    }
}

void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    // An empty file sets failbit on the string stream, but str() still gives "", the same result
    // as for a missing file.
    contents << in.rdbuf();
    return contents.str();
}

}  // namespace kqgtest

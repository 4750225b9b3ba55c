// Scratch directories, and private mount namespaces for tests of files that the
// driver keeps at fixed system paths ("/etc/X11/reg_option.conf", the search list
// "/usr/lib64/dri:/usr/lib/dri", "/proc/<pid>/exe", ...). Inside the namespace a
// fresh directory is mounted over each fixed directory, so that the machine's own
// files are neither seen nor touched. Each case enters a namespace of its own, and what
// it mounted there goes when the case ends.
//
//   class RegistryTest : public kqgtest::PrivateMountTest {};
//   TEST_F(RegistryTest, ...) {
//       std::string dir = mounts_.Overlay("/etc/X11");   // empty, private, writable
//       kqgtest::WriteFile(dir + "/reg_option.conf", "...");
//   }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kqgtest {

// A directory under "/tmp", removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes `dir` the working directory until destruction, then returns to the old one.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& dir);
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    int previous_ = -1;
};

class PrivateMounts {
public:
    PrivateMounts() = default;
    // Undoes every mount, newest first.
    ~PrivateMounts();
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;

    // Moves the process into a private mount namespace whose mounts never propagate
    // back. False, with the reason, when that is not permitted (not root, no
    // namespaces, more than one thread).
    bool Enter(std::string* reason);

    // Mounts a fresh empty directory over `dir` and returns the directory mounted. A
    // missing `dir` is made only inside the namespace, under a writable layer over its
    // nearest existing parent. Reports a test failure and returns "" when it cannot.
    std::string Overlay(const std::string& dir);

    // Mounts a writable layer over the existing `dir`: its files stay visible, and what is
    // written there goes to the layer, seen only inside the namespace. False, with a test
    // failure, when it cannot.
    bool WritableLayer(const std::string& dir);

    // Mounts `dir` over itself read-only: writes there fail even for root.
    bool MakeReadOnly(const std::string& dir);

private:
    std::string NewScratch();
    bool LayerOver(const std::string& dir);

    std::string scratch_;              // private tmpfs holding the mounted directories
    std::vector<std::string> mounts_;  // mount points, oldest first
    int scratchCount_ = 0;
};

// Fixture whose tests run in a private mount namespace; skipped where none can be had.
class PrivateMountTest : public ::testing::Test {
protected:
    void SetUp() override;

    PrivateMounts mounts_;
};

// Writes `contents` to `path`, replacing the file; a test failure when it cannot.
void WriteFile(const std::string& path, const std::string& contents);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kqgtest

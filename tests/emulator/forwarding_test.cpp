// Paths and descriptors that are not the emulator's reach libc unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "emulator/kqg_emu.h"
#include "support/emulator_fixture.h"

namespace {

// A scratch directory whose name contains "kqg", so that the emulator must look twice.
class ForwardingTest : public EmulatorTest {
protected:
    void SetUp() override
    {
        // The emulator is set up before the first path call of the fixture, so the scratch
        // directory is already made under it.
        EmulatorTest::SetUp();
        // `mkdtemp` replaces the X's in place, which takes a writable array and not a string
        // literal.
        char pattern[] = "/tmp/kqg_forward_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/data";
    }

    void TearDown() override
    {
        // The file goes first because `rmdir` removes only an empty directory. In tests that
        // created no file the `unlink` merely fails, and its result is ignored.
        unlink(file_.c_str());
        rmdir(dir_.c_str());
        EmulatorTest::TearDown();
    }

    std::string dir_, file_;
};

TEST_F(ForwardingTest, RealFileIsOpenedStatedAndReadThroughLibc)
{
    int fd = open(file_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "kqg!", 4), 4);

    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);

    // For a regular file FIONREAD gives the bytes between the offset and the end: 4 - 1 = 3. A
    // request answered by anything but the real file would hardly know the offset.
    ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
    int pending = -1;
    ASSERT_EQ(ioctl(fd, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3);

    void *mapped = mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(std::memcmp(mapped, "kqg!", 4), 0);
    EXPECT_EQ(munmap(mapped, 4), 0);
    EXPECT_EQ(close(fd), 0);

    // The calls above would also succeed if the emulator had imitated them; the zero counts show
    // that it booked none as its own.
    EXPECT_EQ(kqg_emu_node_op_count(), 0u);
    EXPECT_EQ(kqg_emu_request_count(), 0u);
}

TEST_F(ForwardingTest, PathCallsChangeTheRealFileSystem)
{
    const std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // `chmod` is not subject to the umask as `mkdir` is, so the mode can be compared exactly
    // afterwards.
    ASSERT_EQ(chmod(sub.c_str(), 0750), 0);
    struct stat st {};
    ASSERT_EQ(lstat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(access(sub.c_str(), F_OK), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_EQ(access(sub.c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kqg_emu_node_op_count(), 0u);
}

TEST_F(ForwardingTest, RelativePathsAndForeignDescriptorsPassBy)
{
    int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    // The name is relative and says nothing of its directory, which only the descriptor tells. It
    // creates the file at `file_`, so TearDown removes it.
    int fd = openat(dir, "data", O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(fstatat(dir, "data", &st, 0), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ioctl(fd, 0x40086417, nullptr), -1) << "a real file knows no kernel request";
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    close(dir);
    EXPECT_EQ(kqg_emu_request_count(), 0u);
}

TEST_F(ForwardingTest, NeighboursOfTheDirectoryAreNotEmulated)
{
    struct stat st {};
    // The name begins with "/dev/kqg" but goes on without a slash, so a bare prefix comparison
    // would take it for the tree. ENOENT alone could come from either side; the operation count
    // below decides it.
    EXPECT_EQ(stat("/dev/kqgx", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(kqg_emu_node_op_count(), 0u);
}

}  // namespace

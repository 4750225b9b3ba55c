// The virtual "/dev/kqg" tree as the driver's system calls see it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"
#include "support/emulator_fixture.h"

namespace {

using emu_test::nodeOps;
using emu_test::nodePath;

class NodeTreeTest : public EmulatorTest {
protected:
    void SetUp() override
    {
        EmulatorTest::SetUp();
        // The umask belongs to the whole process and may be inherited with any value. Fixing it
        // makes the expected modes certain: 0777 becomes 0755 and 0666 becomes 0644.
        umask(022);
    }
};

TEST_F(NodeTreeTest, DirectoryIsMissingAtStartAndCreatedAsTheDriverDoes)
{
    struct stat st {};
    EXPECT_EQ(stat("/dev/kqg", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // Null outputs are allowed where only the presence matters: the result is 0 for a missing
    // directory and 1 for an existing one.
    EXPECT_EQ(kqg_emu_dev_dir(nullptr, nullptr, nullptr), 0);

    ASSERT_EQ(mkdir("/dev/kqg", 0777), 0);
    unsigned mode = 0, uid = 1, gid = 1;
    ASSERT_EQ(kqg_emu_dev_dir(&mode, &uid, &gid), 1);
    EXPECT_EQ(mode, 0755u) << "the umask applies to mkdir";
    ASSERT_EQ(chown("/dev/kqg", 0, 0), 0);
    // The driver needs this second step because `mkdir` lost the write bits to the umask; `chmod`
    // sets 0777 in full.
    ASSERT_EQ(chmod("/dev/kqg", 0777), 0);
    ASSERT_EQ(stat("/dev/kqg", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);

    // The log holds the stat, mkdir, chown, chmod and stat made so far, failed ones included. The
    // `kqg_emu_dev_dir` queries do not appear in it. The mkdir entry keeps the mode as passed,
    // 0777, not the 0755 that resulted.
    auto ops = nodeOps();
    ASSERT_EQ(ops.size(), 5u);
    EXPECT_EQ(ops[0].kind, KQG_EMU_NODE_STAT);
    EXPECT_EQ(ops[0].error, ENOENT);
    EXPECT_EQ(ops[1].kind, KQG_EMU_NODE_MKDIR);
    EXPECT_EQ(ops[1].mode, 0777u);
    EXPECT_STREQ(ops[1].path, "/dev/kqg");
    EXPECT_EQ(ops[2].kind, KQG_EMU_NODE_CHOWN);
    EXPECT_EQ(ops[3].kind, KQG_EMU_NODE_CHMOD);
    EXPECT_EQ(ops[3].result, 0);
    EXPECT_EQ(mkdir("/dev/kqg", 0777), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(NodeTreeTest, NodesNeedTheirDirectory)
{
    // Neither call creates the missing parent, and the failed `mknod` leaves no node behind for
    // the query at the end.
    EXPECT_EQ(mknod("/dev/kqg/card0", S_IFCHR | 0666, makedev(227, 0)), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open("/dev/kqg/card0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kqg_emu_node(0, nullptr, nullptr, nullptr), 0);
}

TEST_F(NodeTreeTest, ProbingAnUnservedMinorLeavesNoNodeBehind)
{
    ASSERT_EQ(mkdir("/dev/kqg", 0777), 0);
    const std::string path = nodePath(1);
    ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(227, 1)), 0);
    unsigned mode = 0, major = 0, minor = 0;
    ASSERT_EQ(kqg_emu_node(1, &mode, &major, &minor), 1);
    EXPECT_EQ(mode, S_IFCHR | 0644u);
    EXPECT_EQ(major, 227u);
    EXPECT_EQ(minor, 1u);

    // The node exists, so the name is found; ENXIO says that no device answers behind minor 1. A
    // missing node would give ENOENT, which lets the driver tell the two apart.
    EXPECT_EQ(open(path.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENXIO);
    ASSERT_EQ(remove(path.c_str()), 0);
    EXPECT_EQ(kqg_emu_node(1, nullptr, nullptr, nullptr), 0);

    // Four entries: mkdir, mknod, open and remove. The failed open is logged with its error and an
    // fd of -1.
    auto ops = nodeOps();
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[1].kind, KQG_EMU_NODE_MKNOD);
    EXPECT_EQ(ops[1].mode, S_IFCHR | 0666u);
    EXPECT_EQ(ops[1].major, 227u);
    EXPECT_EQ(ops[1].minor, 1u);
    EXPECT_EQ(ops[2].kind, KQG_EMU_NODE_OPEN);
    EXPECT_EQ(ops[2].error, ENXIO);
    EXPECT_EQ(ops[2].fd, -1);
    EXPECT_EQ(ops[3].kind, KQG_EMU_NODE_REMOVE);
}

// The node planted as card 0 and the errno that opening it must give; an `error` of 0 means that
// the open succeeds.
struct PlantedCase {
    const char *name;
    unsigned mode, major, minor;
    int error;
};

class PlantedNodeTest : public EmulatorTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedNodeTest, OpenJudgesTheNodeFoundAtTheName)
{
    const PlantedCase &c = GetParam();
    // Planting also provides the directory, so no `mkdir` is needed before the open.
    kqg_emu_plant_node(0, c.mode, c.major, c.minor);
    int fd = open(nodePath(0).c_str(), O_RDWR);
    if (c.error) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error);
        return;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kqg_emu_open_node_count(), 1);
    EXPECT_EQ(close(fd), 0);
}

// The name is card 0's throughout, so only type and numbers decide. Minor 3 under that name gives
// ENXIO although minor 0 is served. The directory gives EISDIR because the open asks for write
// access.
INSTANTIATE_TEST_SUITE_P(
    Nodes, PlantedNodeTest,
    ::testing::Values(PlantedCase{"served", S_IFCHR | 0666, 227, 0, 0},
                      PlantedCase{"wrongMinor", S_IFCHR | 0666, 227, 3, ENXIO},
                      PlantedCase{"wrongMajor", S_IFCHR | 0666, 1, 0, ENXIO},
                      PlantedCase{"blockDevice", S_IFBLK | 0666, 227, 0, ENXIO},
                      PlantedCase{"directory", S_IFDIR | 0755, 0, 0, EISDIR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeTreeTest, OpenNodeIsARealDescriptorUntilClosed)
{
    int fd = emu_test::openCard(0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kqg_emu_open_node_count(), 1);
    // Calls other than open and close must work on the descriptor as well, here `fcntl`, which is
    // not among the interposed calls the export test requires.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "no close-on-exec unless asked";

    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(227, 0));

    // The node goes, the open descriptor keeps answering.
    ASSERT_EQ(unlink(nodePath(0).c_str()), 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(227, 0));

    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(kqg_emu_open_node_count(), 0);
    // The close is logged with the descriptor's number and minor, although the node's name was
    // removed before.
    auto ops = nodeOps();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().kind, KQG_EMU_NODE_CLOSE);
    EXPECT_EQ(ops.back().fd, fd);
    EXPECT_EQ(ops.back().minor, 0u);
}

TEST_F(NodeTreeTest, CloseOnExecIsHonoured)
{
    ASSERT_EQ(mkdir("/dev/kqg", 0777), 0);
    ASSERT_EQ(mknod("/dev/kqg/card0", S_IFCHR | 0666, makedev(227, 0)), 0);
    int fd = open("/dev/kqg/card0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
    close(fd);
}

TEST_F(NodeTreeTest, PathsAreFoldedLikeTheKernelFoldsThem)
{
    kqg_emu_plant_node(0, S_IFCHR | 0666, 227, 0);
    struct stat st {};
    // A doubled slash, "." and ".." must be resolved before the path is compared with the tree, or
    // the call would pass on to the real /dev.
    for (const char *path : {"/dev//kqg/card0", "/dev/./kqg/card0", "/dev/kqg/../kqg/card0/"}) {
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_EQ(st.st_rdev, makedev(227, 0)) << path;
    }
    // The directory's descriptor must be remembered as the tree's, since "card0" alone does not
    // show where it belongs.
    int dir = open("/dev/kqg", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(fstatat(dir, "card0", &st, 0), 0);
    EXPECT_EQ(st.st_rdev, makedev(227, 0));
    close(dir);
}

// `remove`, `unlink` and `rmdir` share one signature, so the call itself can be a parameter and
// one test body serves them all.
struct RemoveCase {
    const char *name;
    int (*call)(const char *);
    const char *path;
    int error;
};

class RemoveTest : public EmulatorTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveTest, RemovalFollowsTheCallsRules)
{
    const RemoveCase &c = GetParam();
    kqg_emu_plant_node(0, S_IFCHR | 0666, 227, 0);
    ASSERT_EQ(mkdir("/dev/kqg/empty", 0755), 0);
    // A successful call need not reset errno, so it is cleared after the setup; the comparison
    // with an `error` of 0 then holds for the successful cases.
    errno = 0;
    EXPECT_EQ(c.call(c.path), c.error ? -1 : 0);
    EXPECT_EQ(errno, c.error);
}

// `remove` acts as `unlink` on a node and as `rmdir` on a directory, whereas the other two refuse
// the wrong kind. "/dev/kqg" is full because it holds both card0 and "empty". A path below a node
// fails with ENOTDIR, not ENOENT, since card0 exists but cannot be walked through.
INSTANTIATE_TEST_SUITE_P(
    Calls, RemoveTest,
    ::testing::Values(RemoveCase{"removeNode", remove, "/dev/kqg/card0", 0},
                      RemoveCase{"removeEmptyDirectory", remove, "/dev/kqg/empty", 0},
                      RemoveCase{"removeFullDirectory", remove, "/dev/kqg", ENOTEMPTY},
                      RemoveCase{"unlinkDirectory", unlink, "/dev/kqg/empty", EISDIR},
                      RemoveCase{"rmdirNode", rmdir, "/dev/kqg/card0", ENOTDIR},
                      RemoveCase{"removeMissing", remove, "/dev/kqg/card7", ENOENT},
                      RemoveCase{"belowANode", remove, "/dev/kqg/card0/x", ENOTDIR}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

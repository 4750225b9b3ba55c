// The KQG_EMU_* variables, read when the emulator is loaded: each case runs this test
// program again with the variables set, and the run checks what the emulator took.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"
#include "support/emulator_fixture.h"

namespace {

// The low byte, 0x1e, is the request number that KQG_EMU_FAIL_REQUEST names in the configured run.
constexpr unsigned long kProbe = 0x4008641e;

// The status is the one from pclose, zero only if the child exited normally with code 0. It stays
// -1 if the pipe could not be opened.
struct ChildRun {
    int status;
    std::string output;
};

// This program with `variables` set, running only the (disabled) test `name`.
ChildRun runSelf(const std::string &variables, const std::string &name)
{
    // readlink writes no terminator, so the last byte of the zeroed array is held back for it.
    char self[PATH_MAX] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The variables are left unquoted so that the shell splits them into separate arguments of
    // env. The path is in single quotes and so must not contain one. Standard error joins the
    // output so that the emulator's messages can be searched.
    std::string command = "env " + variables + " '" + self +
                          "' --gtest_also_run_disabled_tests --gtest_filter=EnvironmentRun." +
                          name + " 2>&1";
    ChildRun run{-1, {}};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t got;
    // Reads to the end of the output before pclose, so the child cannot stall on a full pipe while
    // its parent waits.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, got);
    run.status = pclose(pipe);
    return run;
}

// Unlike openCard, this does not make the directory, so "/dev/kqg" must exist before the call.
int openServed(int minor)
{
    mknod(emu_test::nodePath(minor).c_str(), S_IFCHR | 0666, makedev(KQG_EMU_MAJOR, minor));
    return open(emu_test::nodePath(minor).c_str(), O_RDWR);
}

// These tests hold only under the variables their parent sets, so they are disabled in an ordinary
// run.
class EnvironmentRun : public EmulatorTest {};

TEST_F(EnvironmentRun, DISABLED_Configured)
{
    // The starting values differ from the expected ones, so a value left unwritten would be
    // noticed.
    unsigned mode = 0, uid = 1, gid = 1;
    ASSERT_EQ(kqg_emu_dev_dir(&mode, &uid, &gid), 1);
    EXPECT_EQ(mode, 0755u);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);

    // With KQG_EMU_CARDS=3 the minors 0 to 2 are served, so 2 opens and 3 does not.
    int last = openServed(2);
    ASSERT_GE(last, 0);
    EXPECT_EQ(openServed(3), -1);
    EXPECT_EQ(errno, ENXIO);

    unsigned char display[32] = {};
    ASSERT_EQ(ioctl(last, 0xc0206401, display), 0);
    EXPECT_EQ(emu_test::get32(display, 12), 0x2222u);

    // From 0x1e:5:1 the first probe fails with error 5, which is EIO, and the count of one is then
    // used up.
    EXPECT_EQ(ioctl(last, kProbe, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ioctl(last, kProbe, nullptr), 0);

    emu_test::EscapeCall escape = emu_test::genericEscape({1, 12}, 40);
    ASSERT_EQ(escape.send(last), 0);
    EXPECT_EQ(emu_test::get32(escape.result, 0), 0x80000002u);

    emu_test::EscapeCall device(0);
    ASSERT_EQ(device.send(last), 0);
    unsigned char info[208] = {};
    emu_test::EscapeCall query(2);
    emu_test::put32(query.command, 8, emu_test::get32(device.result, 8));
    emu_test::put64(query.command, 16, reinterpret_cast<uintptr_t>(info));
    emu_test::put32(query.command, 24, sizeof info);
    ASSERT_EQ(query.send(last), 0);
    EXPECT_EQ(info[8], 32) << "the revision of KQG_EMU_REVISION";
    emu_test::EscapeCall destroy(1);
    // Copies both handles at once, from +8 and +12 to the same offsets.
    std::memcpy(destroy.command + 8, device.result + 8, 8);
    ASSERT_EQ(destroy.send(last), 0);
    close(last);
}

TEST_F(EnvironmentRun, DISABLED_Defaults)
{
    EXPECT_EQ(kqg_emu_dev_dir(nullptr, nullptr, nullptr), 0);
    // Must succeed, which also shows that the directory is absent unless KQG_EMU_DEV_DIR asks for
    // it.
    ASSERT_EQ(mkdir("/dev/kqg", 0777), 0);
    int first = openServed(0);
    EXPECT_GE(first, 0);
    close(first);
    EXPECT_EQ(openServed(1), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST(Environment, ConfiguresCardsDirectoryAndFaults)
{
    ChildRun run = runSelf("KQG_EMU_CARDS=3 KQG_EMU_DEVICE_ID=0x2222 KQG_EMU_DEV_DIR=present "
                      "KQG_EMU_REVISION=32 KQG_EMU_FAIL_REQUEST=0x1e:5:1 KQG_EMU_FAIL_ESCAPE=20:0x80000002:1",
                      "DISABLED_Configured");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("kqg_emu: "), std::string::npos) << run.output;
}

TEST(Environment, BadValuesAreIgnoredWithAMessage)
{
    // Each value is bad in its own way: 0x10000 needs more than 16 bits, 256 more than a byte, the
    // request fault lacks its third part, and x is no number. The child then checks that defaults
    // apply, such as a single card.
    ChildRun run = runSelf("KQG_EMU_CARDS=9 KQG_EMU_DEVICE_ID=0x10000 KQG_EMU_DEV_DIR=maybe "
                      "KQG_EMU_REVISION=256 KQG_EMU_FAIL_REQUEST=0x1e:5 KQG_EMU_FAIL_ESCAPE=x:1:1",
                      "DISABLED_Defaults");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char *variable : {"KQG_EMU_CARDS", "KQG_EMU_DEVICE_ID", "KQG_EMU_DEV_DIR",
                                 "KQG_EMU_REVISION", "KQG_EMU_FAIL_REQUEST",
                                 "KQG_EMU_FAIL_ESCAPE"})
        EXPECT_NE(run.output.find(std::string("kqg_emu: ignoring ") + variable),
                  std::string::npos)
            << run.output;
}

}  // namespace

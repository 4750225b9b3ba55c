// The chip device's attachment to the statistics segment: every creation joins the
// semaphore and the segment of key 0x46524B and zeroes the figures of all processes.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/device/chip_device_fixture.h"

namespace {

// The statistics semaphore's value at each request for the statistics segment (-1
// without a semaphore): this program's shmget records it and hands on to the C library's.
std::vector<int> semaphoreAtJoin;

}  // namespace

extern "C" int shmget(key_t key, size_t size, int flags)
{
    static const auto next =
        reinterpret_cast<int (*)(key_t, size_t, int)>(dlsym(RTLD_NEXT, "shmget"));
    if (key == VPM9_STATISTICS_KEY) {
        const int semId = semget(VPM9_STATISTICS_KEY, 0, 0);
        semaphoreAtJoin.push_back(semId < 0 ? -1 : semctl(semId, 0, GETVAL));
    }
    return next(key, size, flags);
}

namespace devtest {
namespace {

// The processes attached to the statistics segment.
shmatt_t attachments()
{
    shmid_ds segment{};
    EXPECT_EQ(shmctl(shmget(VPM9_STATISTICS_KEY, 0, 0), IPC_STAT, &segment), 0);
    return segment.shm_nattch;
}

// A segment of the key as another process would have made it, filled with `fill`.
void otherProcessSegment(size_t size, unsigned char fill)
{
    const int id = shmget(VPM9_STATISTICS_KEY, size, IPC_CREAT | 0666);
    ASSERT_GE(id, 0) << strerror(errno);
    void *address = shmat(id, nullptr, 0);
    ASSERT_NE(address, reinterpret_cast<void *>(-1)) << strerror(errno);
    memset(address, fill, size);
    shmdt(address);
}

bool allBytes(const void *address, size_t size, unsigned char value)
{
    const auto *bytes = static_cast<const unsigned char *>(address);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != value)
            return false;
    return true;
}

class DeviceStatisticsTest : public ChipDeviceTest {
protected:
    // A wait that does not end stops the test process within seconds, not the suite.
    void SetUp() override
    {
        ChipDeviceTest::SetUp();
        alarm(20);
    }
    void TearDown() override
    {
        alarm(0);
        ChipDeviceTest::TearDown();
    }
};

TEST_F(DeviceStatisticsTest, TheFirstDeviceCreatesTheObjectsAndEveryDeviceZeroesThem)
{
    ASSERT_LT(shmget(VPM9_STATISTICS_KEY, 0, 0), 0) << "nothing before the first device";
    ASSERT_EQ(display_.create(), 0);
    ASSERT_NE(device()->statistics, nullptr);
    EXPECT_TRUE(allBytes(device()->statistics, sizeof(VPM9_STATISTICS), 0));
    const int shmId = shmget(VPM9_STATISTICS_KEY, 0, 0);
    EXPECT_EQ(shmId, device()->statisticsShmId);
    shmid_ds segment{};
    ASSERT_EQ(shmctl(shmId, IPC_STAT, &segment), 0);
    EXPECT_EQ(segment.shm_segsz, sizeof(VPM9_STATISTICS));
    EXPECT_EQ(segment.shm_perm.mode & 0777, 0666u);
    const int semId = semget(VPM9_STATISTICS_KEY, 0, 0);
    EXPECT_EQ(semId, device()->statisticsSemId);
    EXPECT_EQ(semctl(semId, 0, GETVAL), 0) << "given back after the zeroing";

    // A second display, of this process or another, restarts the figures.
    vpmi9_UpdateStatistics(device()->statisticsSemId, device()->statistics,
                           [](VPM9_STATISTICS &s) { s.presentedPictures = 5; });
    FrontEndDevice second;
    ASSERT_TRUE(second.open());
    ASSERT_EQ(second.create(), 0);
    EXPECT_EQ(device()->statistics->presentedPictures, 0u);
    EXPECT_EQ(second.device()->statisticsShmId, shmId);
}

// No other process's update falls between joining the segment and zeroing it.
TEST_F(DeviceStatisticsTest, TheSegmentIsJoinedWhileTheSemaphoreIsHeld)
{
    semaphoreAtJoin.clear();
    ASSERT_EQ(display_.create(), 0);
    EXPECT_EQ(semaphoreAtJoin, std::vector<int>{1});
    EXPECT_EQ(semctl(device()->statisticsSemId, 0, GETVAL), 0) << "and given back";
}

// Each device detaches at its end, and the segment outlives it: open and close cycles
// leave no attachment behind.
TEST_F(DeviceStatisticsTest, DestroyingADeviceDetachesItAndKeepsTheSegment)
{
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_EQ(display_.create(), 0);
        ASSERT_NE(device()->statistics, nullptr);
        EXPECT_EQ(attachments(), 1u) << cycle;
        const int shmId = device()->statisticsShmId;
        display_.close();
        EXPECT_EQ(device()->statistics, nullptr);
        EXPECT_EQ(shmget(VPM9_STATISTICS_KEY, 0, 0), shmId) << "the segment stays";
        EXPECT_EQ(attachments(), 0u) << cycle;
        ASSERT_TRUE(display_.open());
    }
}

TEST_F(DeviceStatisticsTest, ASmallerSegmentLeavesTheDeviceRunningWithoutStatistics)
{
    ASSERT_NO_FATAL_FAILURE(otherProcessSegment(32, 0xab));
    ASSERT_EQ(display_.create(), 0);
    EXPECT_EQ(device()->statistics, nullptr);
    EXPECT_EQ(device()->statisticsShmId, -1);
    const int id = shmget(VPM9_STATISTICS_KEY, 0, 0);
    void *address = shmat(id, nullptr, 0);
    ASSERT_NE(address, reinterpret_cast<void *>(-1));
    EXPECT_TRUE(allBytes(address, 32, 0xab)) << "another's segment is left alone";
    shmdt(address);
}

// Any local user may take the semaphore and keep it: creation then skips the zeroing
// instead of waiting, and gives back nothing it did not take.
TEST_F(DeviceStatisticsTest, AHeldSemaphoreDoesNotHangTheCreation)
{
    const int semId = semget(VPM9_STATISTICS_KEY, 1, IPC_CREAT | 0666);
    ASSERT_GE(semId, 0);
    ASSERT_EQ(semctl(semId, 0, SETVAL, 1), 0);
    ASSERT_NO_FATAL_FAILURE(otherProcessSegment(sizeof(VPM9_STATISTICS), 0x11));
    ASSERT_EQ(display_.create(), 0);
    ASSERT_NE(device()->statistics, nullptr);
    EXPECT_TRUE(allBytes(device()->statistics, sizeof(VPM9_STATISTICS), 0x11));
    EXPECT_EQ(semctl(semId, 0, GETVAL), 1) << "the other holder still holds it";
}

}  // namespace
}  // namespace devtest

// The chip device's attachment to the statistics segment: every creation joins the
// semaphore and the segment of key 0x46524B and zeroes the figures of all processes.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chip_device_fixture.h"

namespace devtest {
namespace {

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

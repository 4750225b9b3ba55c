// The System V operations and the statistics segment, each test in a private IPC
// namespace: the objects have fixed keys and are never removed.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "device/sysv_ipc.h"
#include "support/ipc_namespace.h"

namespace {

// Names both the semaphore set and the segment; System V keeps separate key spaces for the two
// kinds, so they do not collide.
constexpr key_t kKey = 0x46524B;
void *const kShmatFailed = reinterpret_cast<void *>(-1);

class SysvIpcTest : public kqgtest::PrivateIpcTest {
protected:
    // A wait that does not end stops the test process within seconds, not the suite.
    void SetUp() override
    {
        PrivateIpcTest::SetUp();
        // No handler is installed here, so SIGALRM's default action ends the process. The base
        // class goes first, which keeps its namespace set-up outside the ten seconds.
        alarm(10);
    }
    void TearDown() override { alarm(0); }
};

// Reads 0 for a free semaphore and 1 for a held one, the reverse of the usual count of free units.
// A removed set gives -1, which matches neither.
int semaphoreValue(int id)
{
    return semctl(id, 0, GETVAL);
}

// SETVAL also wakes a process whose wait the new value satisfies. A failed assertion here leaves
// just this helper, so the calling test runs on.
void setSemaphore(int id, int value)
{
    ASSERT_EQ(semctl(id, 0, SETVAL, value), 0) << strerror(errno);
}

// The set of the key as another process would have made it.
int otherProcessSemaphore()
{
    const int id = semget(kKey, 1, IPC_CREAT | 0666);
    EXPECT_GE(id, 0) << strerror(errno);
    return id;
}

// A segment of the key as another process would have made it, filled with `fill`.
int otherProcessSegment(size_t size, unsigned char fill)
{
    const int id = shmget(kKey, size, IPC_CREAT | 0666);
    EXPECT_GE(id, 0) << strerror(errno);
    // The attachment is for the fill alone. Detaching does not remove the segment, so its bytes
    // stay while its attachment count goes back to what it was.
    void *pAddress = shmat(id, nullptr, 0);
    EXPECT_NE(pAddress, kShmatFailed) << strerror(errno);
    memset(pAddress, fill, size);
    shmdt(pAddress);
    return id;
}

bool allBytesAre(const void *pData, size_t size, unsigned char value)
{
    const auto *pBytes = static_cast<const unsigned char *>(pData);
    for (size_t i = 0; i < size; ++i) {
        if (pBytes[i] != value)
            return false;
    }
    return true;
}

// On Linux a segment marked for removal still answers IPC_STAT until its last detach, so false for
// an id that was valid means the segment is really gone.
bool shmExists(int id)
{
    shmid_ds state;
    return shmctl(id, IPC_STAT, &state) == 0;
}

bool semaphoreExists(int id)
{
    return semctl(id, 0, GETVAL) >= 0;
}

// Stands for one device's view of the shared objects. Copying it copies the ids and the pointer
// without a new attachment, and nothing here detaches, so the copies of one instance share one
// mapping.
struct Statistics {
    int semId = 0;
    int shmId = 0;
    VPM9_STATISTICS *pStatistics = nullptr;

    void join() { vpmi9_JoinStatistics(&semId, &shmId, &pStatistics); }

    // Whether the update ran, and whether it ran holding the semaphore.
    bool update(unsigned char fill, bool *pHeld = nullptr)
    {
        bool ran = false;
        vpmi9_UpdateStatistics(semId, pStatistics, [&](VPM9_STATISTICS &statistics) {
            ran = true;
            // The hold must be read inside the callback, because by the time the update returns
            // the semaphore is expected back at 0.
            if (pHeld)
                *pHeld = semaphoreValue(semId) == 1;
            memset(&statistics, fill, sizeof statistics);
        });
        return ran;
    }
};

using StatisticsTest = SysvIpcTest;

TEST_F(StatisticsTest, FirstJoinCreatesTheSemaphoreAndA64ByteSegmentForEveryone)
{
    // Lookups without IPC_CREAT fail when the key has no object. A count or size of 0 matches an
    // object of any size, so a leftover would be found whatever its size.
    ASSERT_LT(semget(kKey, 0, 0), 0);
    ASSERT_LT(shmget(kKey, 0, 0), 0);

    Statistics device;
    device.join();
    ASSERT_GE(device.semId, 0);
    ASSERT_GE(device.shmId, 0);
    ASSERT_NE(device.pStatistics, nullptr);

    semid_ds semaphore;
    semctl(device.semId, 0, IPC_STAT, &semaphore);
    EXPECT_EQ(semaphore.sem_perm.__key, kKey);
    EXPECT_EQ(semaphore.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(semaphore.sem_nsems, 1u);
    EXPECT_EQ(semaphoreValue(device.semId), 0) << "left held";

    shmid_ds segment;
    ASSERT_EQ(shmctl(device.shmId, IPC_STAT, &segment), 0);
    EXPECT_EQ(segment.shm_perm.__key, kKey);
    EXPECT_EQ(segment.shm_perm.mode & 0777, 0666u);
    EXPECT_EQ(segment.shm_segsz, 64u);
    EXPECT_EQ(segment.shm_nattch, 1u);
    EXPECT_TRUE(allBytesAre(device.pStatistics, 64, 0));
}

TEST_F(StatisticsTest, JoinZeroesWhatEarlierDevicesCounted)
{
    const int existing = otherProcessSegment(64, 0x5a);
    Statistics first;
    first.join();
    ASSERT_NE(first.pStatistics, nullptr);
    EXPECT_EQ(first.shmId, existing);
    EXPECT_TRUE(allBytesAre(first.pStatistics, 64, 0));

    ASSERT_TRUE(first.update(0xab));
    Statistics second;  // a second display
    second.join();
    EXPECT_EQ(second.semId, first.semId);
    EXPECT_EQ(second.shmId, first.shmId);
    // Read through the first device's pointer: the second join must have cleared the shared memory
    // itself.
    EXPECT_TRUE(allBytesAre(first.pStatistics, 64, 0));
    EXPECT_EQ(semaphoreValue(first.semId), 0);
}

TEST_F(StatisticsTest, UpdatesRunHoldingTheSemaphoreAndOnlyWithASegment)
{
    Statistics device;
    device.join();
    bool held = false;
    ASSERT_TRUE(device.update(0x11, &held));
    EXPECT_TRUE(held);
    EXPECT_EQ(semaphoreValue(device.semId), 0);
    EXPECT_TRUE(allBytesAre(device.pStatistics, 64, 0x11));

    // Each copy lacks one of the two things an update needs. The fill of 0x22 differs from the
    // 0x11 in place, so a write by a refused update would show at the end.
    Statistics withoutSegment = device;
    withoutSegment.pStatistics = nullptr;
    EXPECT_FALSE(withoutSegment.update(0x22));
    Statistics withoutSemaphore = device;
    withoutSemaphore.semId = -1;
    EXPECT_FALSE(withoutSemaphore.update(0x22));
    EXPECT_TRUE(allBytesAre(device.pStatistics, 64, 0x11));
}

TEST_F(StatisticsTest, ASmallerExistingSegmentLeavesTheDeviceWithoutStatistics)
{
    // shmget refuses a size above that of the existing segment, so 16 bytes cannot serve a request
    // for 64.
    const int small = otherProcessSegment(16, 0x5a);
    Statistics device;
    device.join();
    EXPECT_EQ(device.pStatistics, nullptr);
    // 0 is a valid id, so -1 and not the initial 0 must mark the missing segment.
    EXPECT_EQ(device.shmId, -1);
    EXPECT_GE(device.semId, 0);
    EXPECT_EQ(semaphoreValue(device.semId), 0);
    EXPECT_FALSE(device.update(0x11));

    ASSERT_TRUE(shmExists(small)) << "another process's segment was removed";
    void *pAddress = shmat(small, nullptr, 0);
    EXPECT_TRUE(allBytesAre(pAddress, 16, 0x5a));
    shmdt(pAddress);
}

TEST_F(StatisticsTest, AHeldSemaphoreSkipsTheUpdatesWithoutWaitingOrReleasingIt)
{
    const int semaphore = otherProcessSemaphore();
    setSemaphore(semaphore, 1);  // held, and never given back
    otherProcessSegment(64, 0x5a);

    Statistics device;
    device.join();
    EXPECT_EQ(device.semId, semaphore);
    ASSERT_NE(device.pStatistics, nullptr);
    EXPECT_TRUE(allBytesAre(device.pStatistics, 64, 0x5a)) << "zeroed without the semaphore";
    EXPECT_FALSE(device.update(0x11));
    EXPECT_EQ(semaphoreValue(semaphore), 1) << "another process's hold was released";
    EXPECT_TRUE(allBytesAre(device.pStatistics, 64, 0x5a));

    // No new join follows: the device kept its ids and its attachment, so updates resume once the
    // semaphore is free.
    setSemaphore(semaphore, 0);
    EXPECT_TRUE(device.update(0x11));
}

TEST_F(SysvIpcTest, NegativeIdsAreRefused)
{
    int byte = 0;
    EXPECT_EQ(vpmi9_LockSemaphore(-1), 1);
    EXPECT_EQ(vpmi9_UnLockSemaphore(-1), 1);
    EXPECT_EQ(vpmi9_DiscardDestroySemaphore(-1), 1);
    EXPECT_EQ(vpmi9_DetachDestroyShm(-1, &byte), 1);
}

TEST_F(SysvIpcTest, LockWaitsForAFreeSemaphoreAndUnlockNeverWaits)
{
    int id = -1;
    ASSERT_EQ(vpmi9_ConnectCreateSemaphore(kKey, &id), 0);
    int again = -1;
    ASSERT_EQ(vpmi9_ConnectCreateSemaphore(kKey, &again), 0);
    EXPECT_EQ(again, id);

    EXPECT_EQ(vpmi9_LockSemaphore(id), 0);
    EXPECT_EQ(semaphoreValue(id), 1);
    // The second call has to come back with 1 by itself; if it blocked for good, the alarm would
    // end the process.
    EXPECT_EQ(vpmi9_LockSemaphore(id), 1) << "taken twice";
    EXPECT_EQ(semaphoreValue(id), 1);
    EXPECT_EQ(vpmi9_UnLockSemaphore(id), 0);
    EXPECT_EQ(semaphoreValue(id), 0);
    EXPECT_EQ(vpmi9_UnLockSemaphore(id), 1) << "given back below zero";
    EXPECT_EQ(semaphoreValue(id), 0);

    ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
    EXPECT_EQ(vpmi9_LockSemaphore(id), 1);
}

TEST_F(SysvIpcTest, AProcessThatDiesHoldingTheSemaphoreReleasesIt)
{
    int id = -1;
    ASSERT_EQ(vpmi9_ConnectCreateSemaphore(kKey, &id), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit passes the lock's result on as the status and skips the exit handlers copied from the
    // parent. The value can fall back to 0 only if the kernel reverses the lock at exit, as
    // SEM_UNDO provides.
    if (child == 0)
        _exit(vpmi9_LockSemaphore(id));  // and never unlocks
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Checked before the value, since a child that failed to lock would also leave it at 0.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child could not lock";
    EXPECT_EQ(semaphoreValue(id), 0);
}

TEST_F(SysvIpcTest, ConnectOnlyJoinsExistingObjectsAndLeavesItsOutputsOtherwise)
{
    // 77 and a pointer to a local are markers: the failed lookups must leave them in place.
    int semId = 77;
    int shmId = 77;
    void *pAddress = &semId;
    EXPECT_EQ(vpmi9_ConnectOnlySemaphore(kKey, &semId), 1);
    EXPECT_EQ(vpmi9_ConnectOnlyShm(kKey, 64, &shmId, &pAddress), 1);
    EXPECT_EQ(semId, 77);
    EXPECT_EQ(shmId, 77);
    EXPECT_EQ(pAddress, &semId);
    EXPECT_LT(semget(kKey, 0, 0), 0) << "created";
    EXPECT_LT(shmget(kKey, 0, 0), 0) << "created";

    int createdSem = -1;
    int createdShm = -1;
    void *pCreated = nullptr;
    ASSERT_EQ(vpmi9_ConnectCreateSemaphore(kKey, &createdSem), 0);
    ASSERT_EQ(vpmi9_ConnectCreateShm(kKey, 64, &createdShm, &pCreated), 0);
    EXPECT_TRUE(allBytesAre(pCreated, 64, 0));
    EXPECT_EQ(vpmi9_ConnectOnlySemaphore(kKey, &semId), 0);
    EXPECT_EQ(semId, createdSem);
    ASSERT_EQ(vpmi9_ConnectOnlyShm(kKey, 64, &shmId, &pAddress), 0);
    EXPECT_EQ(shmId, createdShm);
    static_cast<unsigned char *>(pCreated)[63] = 0x42;
    EXPECT_EQ(static_cast<unsigned char *>(pAddress)[63], 0x42) << "not the same segment";

    int largerId = 77;
    void *pLarger = nullptr;
    EXPECT_EQ(vpmi9_ConnectCreateShm(kKey, 128, &largerId, &pLarger), 1);
    EXPECT_EQ(largerId, 77);
    EXPECT_EQ(pLarger, nullptr);
    EXPECT_TRUE(shmExists(createdShm));
}

TEST_F(SysvIpcTest, DetachDestroyShmRemovesTheSegmentWithItsLastAttachment)
{
    int id = -1;
    void *pFirst = nullptr;
    void *pSecond = nullptr;
    ASSERT_EQ(vpmi9_ConnectCreateShm(kKey, 64, &id, &pFirst), 0);
    ASSERT_EQ(vpmi9_ConnectCreateShm(kKey, 64, &id, &pSecond), 0);

    EXPECT_EQ(vpmi9_DetachDestroyShm(id, pFirst), 0);
    EXPECT_TRUE(shmExists(id));
    // The address is no longer attached, so the call fails, and it must not remove the segment
    // that pSecond still maps.
    EXPECT_EQ(vpmi9_DetachDestroyShm(id, pFirst), 1) << "detached twice";
    EXPECT_EQ(vpmi9_DetachDestroyShm(id, pSecond), 0);
    EXPECT_FALSE(shmExists(id));

    // Without an attachment (shmat's failure value) only the removal is left.
    const int unattached = shmget(kKey, 64, IPC_CREAT | 0666);
    ASSERT_GE(unattached, 0);
    EXPECT_EQ(vpmi9_DetachDestroyShm(unattached, kShmatFailed), 0);
    EXPECT_FALSE(shmExists(unattached));
    EXPECT_EQ(vpmi9_DetachDestroyShm(unattached, kShmatFailed), 1);
}

TEST_F(SysvIpcTest, DiscardDestroySemaphoreRemovesOnlyAFreeSetNobodyWaitsOn)
{
    int id = -1;
    ASSERT_EQ(vpmi9_ConnectCreateSemaphore(kKey, &id), 0);
    setSemaphore(id, 1);
    EXPECT_EQ(vpmi9_DiscardDestroySemaphore(id), 1) << "removed while held";
    EXPECT_TRUE(semaphoreExists(id));

    const pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        sembuf waitUntilFree = {0, 0, 0};
        _exit(semop(id, &waitUntilFree, 1) == 0 ? 0 : 1);
    }
    // GETZCNT counts the processes waiting for zero. Going on before the child blocks would test a
    // set without a waiter.
    while (semctl(id, 0, GETZCNT) < 1)
        sched_yield();
    // 0 is returned although the set stays, whereas a held set without a waiter gave 1, so the
    // result alone does not tell whether it was removed.
    EXPECT_EQ(vpmi9_DiscardDestroySemaphore(id), 0);
    EXPECT_TRUE(semaphoreExists(id)) << "removed under a waiting process";
    setSemaphore(id, 0);
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(vpmi9_DiscardDestroySemaphore(id), 0);
    EXPECT_FALSE(semaphoreExists(id));
}

}  // namespace

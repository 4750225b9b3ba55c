#include "device/sysv_ipc.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

namespace {

constexpr int kMode = 0666;

// The longest wait for the semaphore. It guards a few word writes, so a longer wait means
// a holder that is stuck or hostile; the figures are advisory and the update is dropped.
constexpr timespec kSemaphoreWait = {0, 10 * 1000 * 1000};

void *const kShmatFailed = reinterpret_cast<void *>(-1);

// The argument of semctl, which <sys/sem.h> leaves to the caller.
union semun {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

int semopBounded(int id, sembuf *pOps, size_t count)
{
    timespec wait = kSemaphoreWait;
    return semtimedop(id, pOps, count, &wait);
}

int connectSemaphore(long key, int flags, int *pId)
{
    const int id = semget(static_cast<key_t>(key), 1, flags | kMode);
    semid_ds state;
    semun arg;
    arg.buf = &state;
    if (id < 0 || semctl(id, 0, IPC_STAT, arg) != 0) {
        vpmi9_DiscardDestroySemaphore(id);
        return 1;
    }
    // Writing the state back marks the set as changed; only its owner may, and a set
    // that another user created serves as well.
    semctl(id, 0, IPC_SET, arg);
    *pId = id;
    return 0;
}

int connectShm(long key, int size, int flags, int *pId, void **ppAddress)
{
    const int id = shmget(static_cast<key_t>(key), static_cast<size_t>(size), flags | kMode);
    if (id < 0)
        return 1;
    void *pAddress = shmat(id, nullptr, 0);
    if (pAddress != kShmatFailed) {
        mlock(pAddress, static_cast<size_t>(size));  // kept resident where the limits allow
        shmid_ds state;
        if (shmctl(id, IPC_STAT, &state) == 0) {
            *pId = id;
            *ppAddress = pAddress;
            return 0;
        }
    }
    vpmi9_DetachDestroyShm(id, pAddress);
    return 1;
}

}  // namespace

int vpmi9_ConnectCreateSemaphore(long key, int *pId)
{
    return connectSemaphore(key, IPC_CREAT, pId);
}

int vpmi9_ConnectOnlySemaphore(long key, int *pId)
{
    return connectSemaphore(key, 0, pId);
}

int vpmi9_LockSemaphore(int id)
{
    if (id < 0)
        return 1;
    // Both at once: wait until the semaphore is free, then take it.
    sembuf ops[] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    return semopBounded(id, ops, 2) == 0 ? 0 : 1;
}

int vpmi9_UnLockSemaphore(int id)
{
    if (id < 0)
        return 1;
    sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    return semop(id, &op, 1) == 0 ? 0 : 1;
}

int vpmi9_DiscardDestroySemaphore(int id)
{
    if (id < 0)
        return 1;
    if (semctl(id, 0, GETZCNT) > 0)
        return 0;
    sembuf waitUntilFree = {0, 0, 0};
    if (semopBounded(id, &waitUntilFree, 1) != 0)
        return 1;
    return semctl(id, 0, IPC_RMID) == 0 ? 0 : 1;
}

int vpmi9_ConnectCreateShm(long key, int size, int *pId, void **ppAddress)
{
    return connectShm(key, size, IPC_CREAT, pId, ppAddress);
}

int vpmi9_ConnectOnlyShm(long key, int size, int *pId, void **ppAddress)
{
    return connectShm(key, size, 0, pId, ppAddress);
}

int vpmi9_DetachDestroyShm(int id, void *pAddress)
{
    if (id < 0)
        return 1;
    if (pAddress != kShmatFailed && shmdt(pAddress) != 0)
        return 1;
    shmid_ds state;
    if (shmctl(id, IPC_STAT, &state) != 0)
        return 1;
    if (state.shm_nattch == 0 && shmctl(id, IPC_RMID, nullptr) != 0)
        return 1;
    return 0;
}

void vpmi9_JoinStatistics(int *pSemId, int *pShmId, VPM9_STATISTICS **ppStatistics)
{
    *pSemId = -1;
    *pShmId = -1;
    vpmi9_ConnectCreateSemaphore(VPM9_STATISTICS_KEY, pSemId);
    // The segment is joined and zeroed under the semaphore, so that no other process's
    // update falls between. Without the semaphore the segment is still joined, but the
    // figures are left to whoever holds it.
    const bool held = vpmi9_LockSemaphore(*pSemId) == 0;
    void *pAddress = nullptr;
    vpmi9_ConnectCreateShm(VPM9_STATISTICS_KEY, sizeof(VPM9_STATISTICS), pShmId, &pAddress);
    *ppStatistics = static_cast<VPM9_STATISTICS *>(pAddress);
    if (!held)
        return;
    // Every new device restarts the figures of all processes.
    if (*ppStatistics)
        **ppStatistics = {};
    vpmi9_UnLockSemaphore(*pSemId);
}

void vpmi9_LeaveStatistics(VPM9_STATISTICS **ppStatistics)
{
    if (*ppStatistics)
        shmdt(*ppStatistics);
    *ppStatistics = nullptr;
}

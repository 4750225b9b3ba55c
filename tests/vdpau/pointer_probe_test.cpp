// The probe of video-surface creation's output pointer: an unwritable pointer answers
// VDP_STATUS_INVALID_POINTER and creates nothing, and the application's own SIGSEGV
// handler is in force again afterwards, also when several threads probe at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vdpau_fixture.h"

namespace {

// Atomic because the handler can run on any of the probing threads.
std::atomic<int> applicationFaults{0};

void applicationHandler(int, siginfo_t *, void *) { ++applicationFaults; }

// Installs a SIGSEGV handler of the test's own before each probe and keeps a page that can be read
// but not written. A probe has to answer without that handler counting a fault and has to leave it
// installed with its flags.
class PointerProbeTest : public vdputest::VdpauLibraryTest {
protected:
    void SetUp() override
    {
        VdpauLibraryTest::SetUp();
        create_ = library_.Get<VdpVideoSurfaceCreate>("vdp_imp_video_surface_create");
        struct sigaction own = {};
        own.sa_sigaction = applicationHandler;
        own.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&own.sa_mask);
        ASSERT_EQ(sigaction(SIGSEGV, &own, &saved_), 0);
        // A probe that merely read through the pointer would find this page good; only an
        // attempted write tells that it is not.
        page_ = mmap(nullptr, pageSize(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page_, MAP_FAILED);
    }

    void TearDown() override
    {
        munmap(page_, pageSize());
        sigaction(SIGSEGV, &saved_, nullptr);
        VdpauLibraryTest::TearDown();
    }

    static size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

    // The application's handler is the one in force, with its flags.
    void expectApplicationHandler()
    {
        struct sigaction current = {};
        // With a null new action the call only reports the current one and changes nothing.
        ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
        EXPECT_EQ(current.sa_sigaction, applicationHandler);
        EXPECT_EQ(current.sa_flags & (SA_SIGINFO | SA_RESTART), SA_SIGINFO | SA_RESTART);
    }

    VdpVideoSurfaceCreate *create_ = nullptr;
    struct sigaction saved_ = {};
    void *page_ = nullptr;
};

TEST_F(PointerProbeTest, UnwritablePointersAnswerInvalidPointerAndKeepTheApplicationsHandler)
{
    // The last address is non-canonical on x86-64, so no page can be mapped there and an access
    // raises a different processor fault than a protected page does; Linux reports both as
    // SIGSEGV.
    const std::pair<const char *, VdpVideoSurface *> pointers[] = {
        {"null", nullptr},
        {"read-only page", static_cast<VdpVideoSurface *>(page_)},
        {"non-canonical", reinterpret_cast<VdpVideoSurface *>(0x8000000000000000ull)},
    };
    for (const auto &[name, pointer] : pointers) {
        EXPECT_EQ(create_(1, VDP_CHROMA_TYPE_420, 64, 64, pointer), VDP_STATUS_INVALID_POINTER)
            << name;
        expectApplicationHandler();
    }
    // Anonymous memory starts zeroed, so a zero shows that nothing was written to the page.
    EXPECT_EQ(*static_cast<VdpVideoSurface *>(page_), 0u);
    EXPECT_EQ(applicationFaults.load(), 0);
}

TEST_F(PointerProbeTest, AWritablePointerReceivesTheInvalidHandleBeforeTheDeviceIsLookedAt)
{
    // The starting value differs from the invalid handle, so the check below proves a write.
    // Device 9 does not exist, and the write has to happen although the call then fails on it.
    VdpVideoSurface surface = 42;
    EXPECT_EQ(create_(9, VDP_CHROMA_TYPE_420, 64, 64, &surface), VDP_STATUS_INVALID_HANDLE);
    EXPECT_EQ(surface, VDP_INVALID_HANDLE);
    expectApplicationHandler();
}

TEST_F(PointerProbeTest, ThreadsProbingAtOnceEachGetTheirOwnAnswer)
{
    constexpr int kThreads = 4;
    constexpr int kProbes = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            VdpVideoSurface surface = 0;
            for (int i = 0; i < kProbes; ++i) {
                // Neighbouring threads are out of step: at i = 0 thread 0 passes null and thread 1
                // its own variable. Good and bad probes so overlap, and an answer leaking from one
                // thread to another is counted as wrong.
                const bool bad = (i + t) % 2 == 0;
                const VdpStatus status =
                    create_(9, VDP_CHROMA_TYPE_420, 64, 64, bad ? nullptr : &surface);
                if (status != (bad ? VDP_STATUS_INVALID_POINTER : VDP_STATUS_INVALID_HANDLE))
                    ++wrong;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    expectApplicationHandler();
    EXPECT_EQ(applicationFaults.load(), 0);
}

}  // namespace

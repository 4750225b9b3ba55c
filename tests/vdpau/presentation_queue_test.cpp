// The VDPAU presentation queue and target on Xvfb over the emulated kernel: the queue's
// state and times, the window-manager probe, the kernel's shrink setting, the choice between
// overlay and frame buffer, the overlay's placement, flips, updates, colour-key repaints and
// head changes, the conversion resource of other screen depths and the damage reports; and
// a player's whole session over the real chip device.
#include <gtest/gtest.h>

#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"
#include "support/client_program.h"
#include "platform/kqg_keinterface.h"
#include "support/window_table.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpOutputSurfaceImp.h"
#include "vdpau/VdpPresentationQueueImp.h"
#include "vdpau/vdpau_imp.h"
#include "vdpau_fixture.h"

namespace {

using kqgtest::ChipOp;

// The drawable number that the window table answers for any window and under which the emulated
// kernel holds the description. The two have to agree for a query to find it.
constexpr uint32_t kHwDrawable = 0x51;
// The key of the default background: 0.01 * 255 = 2.55, cut to 2 for each channel, under an alpha
// of 0xFF.
constexpr uint32_t kInitialKey = 0xFF020202;
// The same key without its alpha byte, as a pixel read back from a window shows it.
constexpr uint32_t kKeyRgb = 0x020202;
// Goes through int32_t so that the long is negative. Converted directly, the unsigned value would
// be a positive number where long has 64 bits, and a test for a negative status would miss it.
constexpr long kRefused = static_cast<int32_t>(0x80000001u);

// Lets a rectangle be written inside the test macros: the commas of a braced RECT would split the
// macro's arguments, those of a function call do not.
RECT rectOf(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    return RECT{left, top, right, bottom};
}

// The last two arguments are the two words of the kernel's answer that steer the route: the first
// marks the drawable as redirected, the second refuses the overlay. Every call replaces the one
// description that all windows of a test share.
void describeDrawable(int x, int y, unsigned width, unsigned height, uint32_t redirected = 0,
                      uint32_t noOverlay = 0)
{
    kqgtest::DescribeHwDrawable(kHwDrawable, x, y, width, height, redirected, noOverlay);
}

// Presentation over the recording chip device: the window table answers every window with
// kHwDrawable; targets and queues the test makes are destroyed at its end.
class QueueTest : public vdputest::VdpauChipDoubleTest {
protected:
    // Set in the constructor because it has to be in place when the base class's SetUp runs.
    QueueTest() { xvfb_ = true; }

    void SetUp() override
    {
        VdpauChipDoubleTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so without
        // this check the lines below would go on with a library that may not be loaded.
        if (IsSkipped() || HasFatalFailure())
            return;
        table_.emplace(library_.Get<const __XWindowFuncRec *>("__pWindowFuncTbl"));
        table_->AnswerHwDrawable(kHwDrawable);
        chip_.presentAllocation.hList = 0x77;
    }

    void TearDown() override
    {
        // Queues go before the targets they were made on. A handle the test destroyed itself is
        // destroyed again here; the call answers with a status that is ignored, so tests need not
        // take handles off the lists.
        if (device_) {
            for (VdpPresentationQueue queue : queues_)
                fn<VdpPresentationQueueDestroy>(VDP_FUNC_ID_PRESENTATION_QUEUE_DESTROY)(queue);
            for (VdpPresentationQueueTarget target : targets_)
                fn<VdpPresentationQueueTargetDestroy>(
                    VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_DESTROY)(target);
        }
        // The table was built on a symbol of the library, so it is given up before the base class
        // tears its state down.
        table_.reset();
        VdpauChipDoubleTest::TearDown();
    }

    // Describes the window to the emulated kernel with both words clear, which allows the overlay.
    // A test that wants another answer has to call describeDrawable after this.
    Window newWindow(int x, int y, unsigned width, unsigned height)
    {
        describeDrawable(x, y, width, height);
        return kqgtest::MappedWindow(display_, x, y, width, height);
    }

    VdpPresentationQueueTarget makeTarget(Drawable drawable)
    {
        VdpPresentationQueueTarget target = 0;
        EXPECT_EQ(fn<VdpPresentationQueueTargetCreateX11>(
                      VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11)(device_, drawable, &target),
                  VDP_STATUS_OK);
        targets_.push_back(target);
        return target;
    }

    // Gives every queue a target of its own, and both are put on the lists that TearDown works
    // through.
    VdpPresentationQueue makeQueue(Drawable drawable)
    {
        VdpPresentationQueue queue = 0;
        EXPECT_EQ(fn<VdpPresentationQueueCreate>(VDP_FUNC_ID_PRESENTATION_QUEUE_CREATE)(
                      device_, makeTarget(drawable), &queue),
                  VDP_STATUS_OK);
        queues_.push_back(queue);
        return queue;
    }

    VdpStatus destroyQueue(VdpPresentationQueue queue)
    {
        return fn<VdpPresentationQueueDestroy>(VDP_FUNC_ID_PRESENTATION_QUEUE_DESTROY)(queue);
    }

    VdpPresentationQueueImp *queueImp(VdpPresentationQueue queue)
    {
        return object<VdpPresentationQueueImp>("vdp_get_presentation_queue", queue);
    }

    VdpOutputSurfaceImp *surfaceImp(VdpOutputSurface surface)
    {
        return object<VdpOutputSurfaceImp>("vdp_get_output_surface_imp", surface);
    }

    // A clip size of 0 asks for the whole surface, and the final 0 for a display as soon as
    // possible.
    VdpStatus display(VdpPresentationQueue queue, VdpOutputSurface surface, uint32_t clipWidth = 0,
                      uint32_t clipHeight = 0)
    {
        return fn<VdpPresentationQueueDisplay>(VDP_FUNC_ID_PRESENTATION_QUEUE_DISPLAY)(
            queue, surface, clipWidth, clipHeight, 0);
    }

    // Where one display went: "overlay" (created, updated or flipped), "frame buffer"
    // (presented) or "nothing".
    std::string route(VdpPresentationQueue queue, VdpOutputSurface surface)
    {
        // Works by difference: the calls are counted before and after one display. A present
        // decides first, so a display that also touched the overlay is still reported as the frame
        // buffer.
        const size_t overlays = chip_.count(ChipOp::CreateOverlay) +
                                chip_.count(ChipOp::UpdateOverlay) + chip_.count(ChipOp::FlipOverlay);
        const size_t presents = chip_.count(ChipOp::Present);
        EXPECT_EQ(display(queue, surface), VDP_STATUS_OK);
        if (chip_.count(ChipOp::Present) > presents)
            return "frame buffer";
        const size_t after = chip_.count(ChipOp::CreateOverlay) +
                             chip_.count(ChipOp::UpdateOverlay) + chip_.count(ChipOp::FlipOverlay);
        return after > overlays ? "overlay" : "nothing";
    }

    // The placement of the overlay's last creation or update.
    const D3DDDI_OVERLAYINFO &lastPlacement()
    {
        return chip_.updatedOverlays.empty() ? chip_.createdOverlays.back().overlayInfo
                                             : chip_.updatedOverlays.back().overlayInfo;
    }

    uint32_t pixel(Window window, int x, int y)
    {
        return kqgtest::WindowPixel(display_, window, x, y);
    }

    std::optional<kqgtest::WindowTable> table_;
    std::vector<VdpPresentationQueueTarget> targets_;
    std::vector<VdpPresentationQueue> queues_;
};

// A process named "metacity" (a copy of /bin/sleep) for as long as the object lives.
class WindowManagerProcess {
public:
    WindowManagerProcess()
    {
        // The process id keeps test programs that run at the same time from sharing, and later
        // deleting, the same copy.
        directory_ = testing::TempDir() + "/wm-" + std::to_string(getpid());
        std::filesystem::create_directories(directory_);
        // Linux takes a process's name in /proc from the file that is executed and not from its
        // first argument, so the copy itself has to be called metacity.
        const std::string program = directory_ + "/metacity";
        std::filesystem::copy_file("/bin/sleep", program,
                                   std::filesystem::copy_options::overwrite_existing);
        pid_ = fork();
        if (pid_ == 0) {
            // The sleep ends by itself after 60 seconds, so a test that dies before the destructor
            // does not leave the process behind for good.
            execl(program.c_str(), "metacity", "60", static_cast<char *>(nullptr));
            // Reached only when the exec failed. _exit keeps the child from running the test
            // program's exit handlers and flushing its buffers a second time.
            _exit(127);
        }
        // It runs once its name is the program's, however long a loaded machine takes to
        // start it; a child that ended instead never will.
        const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
        // Until the exec is done the child still carries the test program's name. waitpid answers
        // 0 while the child lives; any other answer sets pid_ to -1, which ends the loop and keeps
        // the destructor from signalling a process id that may belong to another by then. A failed
        // fork skips the loop and leaves running_ false.
        while (pid_ > 0 && !(running_ = named(comm))) {
            if (waitpid(pid_, nullptr, WNOHANG) != 0)
                pid_ = -1;
            else
                usleep(1000);
        }
    }
    ~WindowManagerProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Collecting the child matters beyond tidiness: a killed process that nobody waited
            // for stays in /proc under its name, where a later probe could find it.
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(directory_);
    }

    bool running() const { return running_; }

private:
    static bool named(const std::string &comm)
    {
        FILE *file = std::fopen(comm.c_str(), "re");
        char name[32] = {};
        const bool read = file && std::fgets(name, sizeof name, file);
        if (file)
            std::fclose(file);
        // The kernel ends the name with a newline, which fgets keeps, so it is part of the
        // comparison. A process that is gone has no such file and gives false.
        return read && std::string(name) == "metacity\n";
    }

    std::string directory_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// Follows one queue through its whole visible state: default colour and key, changes of colour,
// the times of a surface before and after its display, and the refusal of missing output pointers.
TEST_F(QueueTest, ANewQueueKeepsItsColoursAndAnswersTimesAndStatus)
{
    const Window window = newWindow(0, 0, 320, 240);
    const VdpPresentationQueue queue = makeQueue(window);
    VdpPresentationQueueImp *imp = queueImp(queue);
    ASSERT_NE(imp, nullptr);

    VdpColor colour{};
    auto *getColour = fn<VdpPresentationQueueGetBackgroundColor>(
        VDP_FUNC_ID_PRESENTATION_QUEUE_GET_BACKGROUND_COLOR);
    auto *setColour = fn<VdpPresentationQueueSetBackgroundColor>(
        VDP_FUNC_ID_PRESENTATION_QUEUE_SET_BACKGROUND_COLOR);
    ASSERT_EQ(getColour(queue, &colour), VDP_STATUS_OK);
    EXPECT_FLOAT_EQ(colour.red, 0.01f);
    EXPECT_FLOAT_EQ(colour.green, 0.01f);
    EXPECT_FLOAT_EQ(colour.blue, 0.01f);
    EXPECT_FLOAT_EQ(colour.alpha, 1.0f);
    EXPECT_EQ(imp->m_colorKey, kInitialKey);
    EXPECT_EQ(imp->m_bBackgroundChanged, 1);

    // A new colour marks the background changed and becomes the key; the same one again
    // and a null one change nothing.
    VdpColor orange{1.0f, 0.5f, 0.25f, 1.0f};
    // Cleared by hand, since the setter only ever raises it here; the next check then tells
    // whether this call marked a change.
    imp->m_bBackgroundChanged = 0;
    ASSERT_EQ(setColour(queue, &orange), VDP_STATUS_OK);
    EXPECT_EQ(imp->m_bBackgroundChanged, 1);
    // Channels are scaled by 255 and cut, not rounded: 0.5 gives 127.5 and so 0x7F, 0.25 gives
    // 63.75 and so 0x3F.
    EXPECT_EQ(imp->m_colorKey, 0xFFFF7F3Fu);
    imp->m_bBackgroundChanged = 0;
    ASSERT_EQ(setColour(queue, &orange), VDP_STATUS_OK);
    ASSERT_EQ(setColour(queue, nullptr), VDP_STATUS_OK);
    EXPECT_EQ(imp->m_bBackgroundChanged, 0);
    ASSERT_EQ(getColour(queue, &colour), VDP_STATUS_OK);
    EXPECT_FLOAT_EQ(colour.green, 0.5f);
    // Red is held to 1 and green to 0, which gives 0xFF and 0x00; unheld, they could spill into
    // the neighbouring bytes of the key.
    VdpColor outOfRange{2.0f, -1.0f, 0.5f, 1.0f};
    ASSERT_EQ(setColour(queue, &outOfRange), VDP_STATUS_OK);
    EXPECT_EQ(imp->m_colorKey, 0xFFFF007Fu) << "channels held to 0 to 1";

    // Times are monotonic nanoseconds; a surface never shown is visible now, a shown one
    // since its display.
    auto *getTime = fn<VdpPresentationQueueGetTime>(VDP_FUNC_ID_PRESENTATION_QUEUE_GET_TIME);
    auto *status = fn<VdpPresentationQueueQuerySurfaceStatus>(
        VDP_FUNC_ID_PRESENTATION_QUEUE_QUERY_SURFACE_STATUS);
    auto *block = fn<VdpPresentationQueueBlockUntilSurfaceIdle>(
        VDP_FUNC_ID_PRESENTATION_QUEUE_BLOCK_UNTIL_SURFACE_IDLE);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    VdpTime before = 0, shown = 0, after = 0, later = 0;
    VdpPresentationQueueStatus state{};
    ASSERT_EQ(getTime(queue, &before), VDP_STATUS_OK);
    // The surface was never displayed, so its time has to be taken during this very call, between
    // the two clock readings around it.
    ASSERT_EQ(status(queue, surface, &state, &shown), VDP_STATUS_OK);
    ASSERT_EQ(getTime(queue, &after), VDP_STATUS_OK);
    EXPECT_EQ(state, VDP_PRESENTATION_QUEUE_STATUS_VISIBLE);
    EXPECT_LE(before, shown);
    EXPECT_LE(shown, after);

    ASSERT_EQ(display(queue, surface), VDP_STATUS_OK);
    ASSERT_EQ(getTime(queue, &later), VDP_STATUS_OK);
    // The time has to lie between the reading before the display and the one after it. A time
    // taken inside this blocking call would come after the later reading.
    ASSERT_EQ(block(queue, surface, &shown), VDP_STATUS_OK);
    EXPECT_LE(after, shown);
    EXPECT_LE(shown, later);
    VdpTime again = 0;
    ASSERT_EQ(status(queue, surface, &state, &again), VDP_STATUS_OK);
    EXPECT_EQ(again, shown) << "the time of the display, not of the question";

    // Outputs are required.
    EXPECT_EQ(getTime(queue, nullptr), VDP_STATUS_INVALID_POINTER);
    EXPECT_EQ(getColour(queue, nullptr), VDP_STATUS_INVALID_POINTER);
    EXPECT_EQ(status(queue, surface, nullptr, &again), VDP_STATUS_INVALID_POINTER);
    EXPECT_EQ(block(queue, surface, nullptr), VDP_STATUS_INVALID_POINTER);
}

// A target destroyed while a queue made on it lives: its handle is gone at once, the queue
// goes on showing in its drawable, and the target goes along with the queue.
TEST_F(QueueTest, ATargetDestroyedUnderALiveQueueStaysWithTheQueue)
{
    const Window window = newWindow(0, 0, 320, 240);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    const VdpPresentationQueueTarget target = makeTarget(window);
    auto *create = fn<VdpPresentationQueueCreate>(VDP_FUNC_ID_PRESENTATION_QUEUE_CREATE);
    auto *destroyTarget =
        fn<VdpPresentationQueueTargetDestroy>(VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_DESTROY);
    VdpPresentationQueue queue = 0;
    ASSERT_EQ(create(device_, target, &queue), VDP_STATUS_OK);
    // Listed before any check that can end the test, so TearDown releases the queue in that case
    // too.
    queues_.push_back(queue);

    ASSERT_EQ(destroyTarget(target), VDP_STATUS_OK);
    // The handle must be dead at the first destroy although the queue still holds the target:
    // destroying it again and making a queue on it are both refused.
    EXPECT_EQ(destroyTarget(target), VDP_STATUS_INVALID_HANDLE);
    VdpPresentationQueue another = 0;
    EXPECT_EQ(create(device_, target, &another), VDP_STATUS_INVALID_HANDLE);
    // Two displays, so that both making the overlay and showing through an existing one are tried
    // without the target's handle.
    for (int n = 0; n < 2; ++n)
        EXPECT_EQ(route(queue, surface), "overlay") << n;
    EXPECT_EQ(queueImp(queue)->m_target->m_drawable, window);
    EXPECT_EQ(destroyQueue(queue), VDP_STATUS_OK);
}

// The window-manager probe reads the process list without a shell and leaves no file; a
// pixmap is no window, whatever runs.
TEST_F(QueueTest, TheWindowManagerCountsOnlyForAWindowWhileItRuns)
{
    const Window window = newWindow(0, 0, 320, 240);
    const Pixmap pixmap = XCreatePixmap(display_, window, 64, 64, 24);
    // A fixed name made of the process id. The check below requires that no such file exists after
    // both probes have run.
    const std::string probeFile = "/tmp/mx" + std::to_string(getpid());
    {
        // The scope bounds the process's life: both queues have to be created inside it, because
        // their flags are read as soon as they exist.
        WindowManagerProcess manager;
        ASSERT_TRUE(manager.running()) << "the stand-in window manager did not start";
        VdpPresentationQueueImp *onPixmap = queueImp(makeQueue(pixmap));
        VdpPresentationQueueImp *onWindow = queueImp(makeQueue(window));
        // The drawable's kind has to be checked along with the process: the window manager is
        // running here, yet the pixmap's queue must not take account of it.
        EXPECT_EQ(onPixmap->m_bWindowValid, 0);
        EXPECT_EQ(onPixmap->m_bMetacity, 0);
        EXPECT_EQ(onWindow->m_bWindowValid, 1);
        EXPECT_EQ(onWindow->m_bMetacity, 1);
        struct stat info {};
        EXPECT_NE(stat(probeFile.c_str(), &info), 0);
    }
    // The queues go before the pixmap one of them shows in is freed. Clearing the list keeps
    // TearDown from destroying them again.
    for (VdpPresentationQueue queue : queues_)
        destroyQueue(queue);
    queues_.clear();
    XFreePixmap(display_, pixmap);
}

// The kernel's shrink setting goes off at the first display and on again when that queue
// goes; a queue that never displayed leaves it as it was.
TEST_F(QueueTest, DisplaysSwitchShrinkingOffUntilTheQueueGoes)
{
    const Window window = newWindow(0, 0, 320, 240);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    // The setting is off before the first queue exists. Were it switched on whenever a queue goes,
    // the unused queue would turn it to 1 here.
    uint32_t off = 0;
    ASSERT_EQ(kqgSetShrink(device()->kernelDescriptor(), &off), 0);
    EXPECT_EQ(destroyQueue(makeQueue(window)), VDP_STATUS_OK);
    EXPECT_EQ(kqg_emu_shrink(), 0u);

    uint32_t on = 1;
    ASSERT_EQ(kqgSetShrink(device()->kernelDescriptor(), &on), 0);
    const VdpPresentationQueue queue = makeQueue(window);
    // Two displays are made so that a second one cannot disturb what the queue has to restore: the
    // setting is still 0 after both and is 1 once the queue is gone.
    ASSERT_EQ(display(queue, surface), VDP_STATUS_OK);
    ASSERT_EQ(display(queue, surface), VDP_STATUS_OK);
    EXPECT_EQ(kqg_emu_shrink(), 0u);
    EXPECT_EQ(destroyQueue(queue), VDP_STATUS_OK);
    EXPECT_EQ(kqg_emu_shrink(), 1u);
}

// What decides between overlay and frame buffer: an MVC decoder on the device, the browser
// flag, the kernel's words and the window manager's consent.
TEST_F(QueueTest, TheOverlayIsChosenByTheDeviceTheBrowserFlagAndTheKernelsWords)
{
    const Window window = newWindow(0, 0, 320, 240);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    // The rows show which answer outranks which: MVC takes the overlay even against word B, the
    // browser flag counts only when the drawable query succeeds, and a redirected window gets the
    // overlay only with the window manager's flag set.
    const struct {
        const char *name;
        bool mvc, browser, queryFails;
        uint32_t wordA, wordB;
        uint8_t metacity;
        const char *route;
    } cases[] = {
        {"plain window", false, false, false, 0, 0, 0, "overlay"},
        {"MVC, overlay refused by word B", true, false, false, 0, 1, 0, "overlay"},
        {"browser", false, true, false, 0, 0, 0, "frame buffer"},
        {"browser, failed query", false, true, true, 0, 0, 0, "overlay"},
        {"word B", false, false, false, 0, 1, 0, "frame buffer"},
        {"redirected", false, false, false, 1, 0, 0, "frame buffer"},
        {"redirected, window manager", false, false, false, 1, 0, 1, "overlay"},
    };
    // Tells whether the device can make a stereo decoder at all. The flag that decides the route
    // is then set by hand in each round.
    if (makeDecoder(320, 240, 2, nullptr, KQG_DECODER_PROFILE_H264_STEREO) == 0)
        GTEST_SKIP() << "no MVC decoder";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device()->m_bMVC = c.mvc;
        flashPlayer() = c.browser;
        // The kernel's words and the table's answer have to be in place before the display, which
        // is when they are asked for; an answer of 0 stands for a failed query.
        describeDrawable(0, 0, 320, 240, c.wordA, c.wordB);
        table_->AnswerHwDrawable(c.queryFails ? 0 : kHwDrawable);
        const VdpPresentationQueue queue = makeQueue(window);
        // Overwrites what the probe found when the queue was made, so a window manager running on
        // the test machine cannot change the outcome.
        queueImp(queue)->m_bMetacity = c.metacity;
        // The table records each window it is asked about. For MVC the number must not grow, since
        // the route is settled before the query.
        const size_t asked = table_->Windows().size();
        EXPECT_EQ(route(queue, surface), c.route);
        if (c.mvc) {
            EXPECT_EQ(table_->Windows().size(), asked) << "the drawable is not queried";
        }
    }
    // Puts back the browser flag and the table's answer, which would otherwise carry the last
    // row's state into the second half.
    flashPlayer() = 0;
    table_->AnswerHwDrawable(kHwDrawable);

    // Word B turns an overlaid window to the frame buffer and the overlay goes.
    device()->m_bMVC = 0;
    describeDrawable(0, 0, 320, 240);
    // One live queue changes its route between two displays, unlike the rows above, where each had
    // a fresh queue.
    const VdpPresentationQueue queue = makeQueue(window);
    ASSERT_EQ(route(queue, surface), "overlay");
    // Remembered now, because the queue's own pointer has to be null after the switch and could
    // not tell which overlay was destroyed.
    void *overlay = chip_.createdOverlays.back().hOverlay;
    describeDrawable(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(route(queue, surface), "frame buffer");
    ASSERT_FALSE(chip_.destroyedOverlays.empty());
    EXPECT_EQ(chip_.destroyedOverlays.back().hOverlay, overlay);
    EXPECT_EQ(queueImp(queue)->m_overlay, nullptr);
}

// The overlay shows the part of the window on the screen (640 x 480), at most the clip
// size, from the surface's columns and rows that part covers.
TEST_F(QueueTest, TheOverlayShowsThePartOfTheWindowOnTheScreen)
{
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    // At x = -100 the first 100 columns are off the screen, so the overlay is 220 wide and reads
    // from column 100. At (400, 300) there is room for 640 - 400 = 240 by 480 - 300 = 180. A
    // window at x = 640 gives an empty overlay and no error. A clip height of 0xFFFFFFFF must not
    // overflow when the top of 20 is added; it is held to the surface's 240.
    const struct {
        int x, y;
        unsigned width, height;  // of the window
        uint32_t clipWidth, clipHeight;
        RECT destination, source;
    } cases[] = {
        {0, 0, 320, 240, 0, 0, rectOf(0, 0, 320, 240), rectOf(0, 0, 320, 240)},
        {-100, 0, 320, 240, 0, 0, rectOf(0, 0, 220, 240), rectOf(100, 0, 320, 240)},
        {0, -40, 320, 240, 0, 0, rectOf(0, 0, 320, 200), rectOf(0, 40, 320, 240)},
        {400, 300, 320, 240, 0, 0, rectOf(400, 300, 640, 480), rectOf(0, 0, 240, 180)},
        {640, 0, 320, 240, 0, 0, rectOf(640, 0, 640, 240), rectOf(0, 0, 0, 240)},
        {10, 20, 320, 240, 100, 50, rectOf(10, 20, 110, 70), rectOf(0, 0, 100, 50)},
        // A clip larger than the surface shows the surface, not what lies past it.
        {10, 20, 600, 400, 1000, 300, rectOf(10, 20, 330, 260), rectOf(0, 0, 320, 240)},
        {10, 20, 600, 400, 200, 0xFFFFFFFF, rectOf(10, 20, 210, 260), rectOf(0, 0, 200, 240)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "window at " << c.x << ", " << c.y << ", clip "
                                        << c.clipWidth << " x " << c.clipHeight);
        // A new window and queue for every row, so that each display creates its overlay and the
        // creation record holds the placement; on a live queue it would be an update.
        const Window window = newWindow(c.x, c.y, c.width, c.height);
        const VdpPresentationQueue queue = makeQueue(window);
        const size_t created = chip_.createdOverlays.size();
        ASSERT_EQ(display(queue, surface, c.clipWidth, c.clipHeight), VDP_STATUS_OK);
        ASSERT_EQ(chip_.createdOverlays.size(), created + 1);
        const D3DDDIARG_CREATEOVERLAY &create = chip_.createdOverlays.back();
        EXPECT_EQ(create.overlayInfo.dstRect, c.destination);
        EXPECT_EQ(create.overlayInfo.srcRect, c.source);
        EXPECT_EQ(create.overlayInfo.resource, surfaceImp(surface)->m_resource);
        EXPECT_EQ(create.overlayInfo.subResourceIndex, 0u);
        EXPECT_EQ(create.overlayInfo.dstColorKeyLow, kInitialKey);
        EXPECT_EQ(create.overlayInfo.flags, 1u);
        EXPECT_EQ(create.vidPnSourceId, 1u) << "screen 0 is the kernel's second head";
        // The overlay goes with its queue before the next row makes another one.
        EXPECT_EQ(destroyQueue(queue), VDP_STATUS_OK);
        XDestroyWindow(display_, window);
    }
}

// An unchanged window flips the overlay to the new surface, a moved one updates it; the
// colour key is painted, and made the window's background, at the process's first overlay
// display and every tenth after it.
TEST_F(QueueTest, AnUnchangedWindowFlipsAMovedOneUpdatesAndTheKeyIsRepaintedEveryTenth)
{
    const Window window = newWindow(0, 0, 320, 240);
    const VdpOutputSurface first = makeOutputSurface(320, 240);
    const VdpOutputSurface second = makeOutputSurface(320, 240);
    const VdpPresentationQueue queue = makeQueue(window);
    GC gc = XCreateGC(display_, window, 0, nullptr);
    XSetForeground(display_, gc, 0xffffff);
    for (int n = 1; n <= 21; ++n) {
        SCOPED_TRACE(n);
        // Painted white before every display, so a key colour found afterwards was painted by that
        // display and not left from an earlier one.
        XFillRectangle(display_, window, gc, 0, 0, 320, 240);
        // Odd rounds show the first surface and even ones the second. Round 21 is odd, which is
        // why the last flip below has to name the first surface.
        ASSERT_EQ(display(queue, n % 2 ? first : second), VDP_STATUS_OK);
        // One repaint at the first display and then one every ten: 1, 11 and 21. This relies on
        // the process not having shown through an overlay before, as the count is not the queue's
        // own.
        const bool repainted = n == 1 || n == 11 || n == 21;
        EXPECT_EQ(pixel(window, 10, 10), repainted ? kKeyRgb : 0xffffffu);
    }
    XFillRectangle(display_, window, gc, 0, 0, 320, 240);
    // Clearing a window paints it with its background, so the key can only appear here if it was
    // set as the background too.
    XClearWindow(display_, window);
    EXPECT_EQ(pixel(window, 10, 10), kKeyRgb) << "the key is the window's background";
    XFreeGC(display_, gc);

    // 21 displays are one creation and 20 flips; no update may happen while the window stays where
    // it is.
    EXPECT_EQ(chip_.count(ChipOp::CreateOverlay), 1u);
    EXPECT_TRUE(chip_.updatedOverlays.empty());
    ASSERT_EQ(chip_.flippedOverlays.size(), 20u);
    EXPECT_EQ(chip_.flippedOverlays.back().hOverlay, chip_.createdOverlays[0].hOverlay);
    EXPECT_EQ(chip_.flippedOverlays.back().hSource, surfaceImp(first)->m_resource);

    XMoveWindow(display_, window, 20, 10);
    // Waits until the server has carried out the move, so the display below finds the new
    // position. The kernel's description still says (0, 0), so the expected rectangle shows that
    // the position comes from the X server.
    XSync(display_, False);
    ASSERT_EQ(display(queue, first), VDP_STATUS_OK);
    ASSERT_EQ(chip_.updatedOverlays.size(), 1u);
    EXPECT_EQ(chip_.updatedOverlays[0].overlayInfo.dstRect, rectOf(20, 10, 340, 250));

    // The window has not moved since the last display, so this one is a flip; the move further
    // down turns the next one into an update. Either refusal is answered as an error, without the
    // change to the frame buffer that a refused creation brings.
    chip_.FailNext(ChipOp::FlipOverlay, kRefused);
    EXPECT_EQ(display(queue, first), VDP_STATUS_ERROR);
    chip_.FailNext(ChipOp::UpdateOverlay, kRefused);
    XMoveWindow(display_, window, 30, 10);
    XSync(display_, False);
    EXPECT_EQ(display(queue, first), VDP_STATUS_ERROR);
}

// A refused overlay sends this display and every later one of the queue to the frame
// buffer.
TEST_F(QueueTest, ARefusedOverlayLeavesTheQueueOnTheFrameBuffer)
{
    const Window window = newWindow(0, 0, 320, 240);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    const VdpPresentationQueue queue = makeQueue(window);
    // Only the first creation is refused. The second display would get its overlay if the queue
    // asked again, so the count of one creation below proves that it does not.
    chip_.FailNext(ChipOp::CreateOverlay, kRefused);
    EXPECT_EQ(route(queue, surface), "frame buffer");
    EXPECT_EQ(route(queue, surface), "frame buffer");
    EXPECT_EQ(chip_.count(ChipOp::CreateOverlay), 1u);
    EXPECT_EQ(queueImp(queue)->m_bOverlayAllowed, 0);
    // Both frame-buffer displays share one primary surface, which is opened once and kept until
    // the queue goes.
    EXPECT_EQ(kqg_emu_primary_open_count(), 1u);
    EXPECT_EQ(destroyQueue(queue), VDP_STATUS_OK);
    EXPECT_EQ(kqg_emu_primary_open_count(), 0u) << "destroy releases the primary surface";
}

// The frame buffer refuses what the chip device or the kernel refuses, and shows nothing.
TEST_F(QueueTest, AFrameBufferDisplayFailsWhenThePresentIsRefused)
{
    const Window window = newWindow(0, 0, 320, 240);
    // Has to follow newWindow, which describes the window as fit for the overlay; with word B set
    // every display takes the frame buffer.
    describeDrawable(0, 0, 320, 240, 0, 1);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    const VdpPresentationQueue queue = makeQueue(window);
    // Escapes numbered 11 are what this test counts as a present's arrival at the kernel. The
    // number is compared before and after, as earlier ones may be on record.
    const size_t presents = kqgtest::escapesOf(11).size();
    chip_.FailNext(ChipOp::Present, kRefused);
    EXPECT_EQ(display(queue, surface), VDP_STATUS_ERROR);
    EXPECT_EQ(kqgtest::escapesOf(11).size(), presents) << "nothing reached the kernel";
    // The refusal must not stick: the same queue presents normally next time and sends exactly one
    // more escape.
    ASSERT_EQ(display(queue, surface), VDP_STATUS_OK);
    const std::vector<kqg_emu_escape> sent = kqgtest::escapesOf(11);
    ASSERT_EQ(sent.size(), presents + 1);
}

// Two screens under Xinerama (Xvfb puts both at the origin: 640 x 480 and 800 x 600), each
// on a head of its own: the overlay is made again on the head under the window's centre.
class XineramaQueueTest : public QueueTest {
protected:
    XineramaQueueTest()
    {
        xvfbScreens_ = {"640x480x24", "800x600x24"};
        xvfbXinerama_ = true;
    }
    // Sets up the heads so that the first screen is source 0 and the second source 1, as the
    // checks below expect; in the one-screen tests above, screen 0 is source 1.
    void configureKernel() override { kqg_emu_set_display_heads(1, 0, 1); }
};

// The first centre, (260, 220), lies on both screens and has to choose the first. After the move
// it is (720, 220), past the first screen's 640 columns but within the second's 800.
TEST_F(XineramaQueueTest, TheOverlayIsMadeAgainOnTheHeadTheWindowMovesTo)
{
    const Window window = newWindow(100, 100, 320, 240);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    const VdpPresentationQueue queue = makeQueue(window);
    ASSERT_EQ(display(queue, surface), VDP_STATUS_OK);
    ASSERT_EQ(chip_.createdOverlays.size(), 1u);
    EXPECT_EQ(chip_.createdOverlays[0].vidPnSourceId, 0u);

    XMoveWindow(display_, window, 560, 100);  // the centre is on the second screen only
    XSync(display_, False);
    ASSERT_EQ(display(queue, surface), VDP_STATUS_OK);
    // An overlay belongs to one head, so the change takes three steps: the old one is destroyed, a
    // new one is created on the other head with the placement last used, and that one is updated
    // to the window's new place.
    ASSERT_EQ(chip_.destroyedOverlays.size(), 1u);
    ASSERT_EQ(chip_.createdOverlays.size(), 2u);
    EXPECT_EQ(chip_.createdOverlays[1].vidPnSourceId, 1u);
    EXPECT_EQ(chip_.createdOverlays[1].overlayInfo.dstRect, rectOf(100, 100, 420, 340))
        << "made again with the last placement";
    ASSERT_EQ(chip_.updatedOverlays.size(), 1u);
    EXPECT_EQ(chip_.updatedOverlays[0].hOverlay, chip_.createdOverlays[1].hOverlay);
    // The window now ends at 560 + 320 = 880, which is cut to the second screen's 800.
    EXPECT_EQ(chip_.updatedOverlays[0].overlayInfo.dstRect, rectOf(560, 100, 800, 340));
}

// The frame buffer shows the surface itself on screens of depth 24; other depths get a
// conversion resource of the screen's format, blitted into before every present and made
// again when the surface size changes.
class DepthQueueTest : public QueueTest, public testing::WithParamInterface<int> {
protected:
    // Replaces the default screen by one of the parameter's depth. GoogleTest sets the parameter
    // before it constructs the fixture, so it can be read here.
    DepthQueueTest() { xvfbScreens_ = {"800x600x" + std::to_string(GetParam())}; }
};

TEST_P(DepthQueueTest, TheFrameBufferShowsTheSurfaceInTheScreensFormat)
{
    const Window window = newWindow(0, 0, 320, 240);
    describeDrawable(0, 0, 320, 240, 0, 1);
    const VdpOutputSurface large = makeOutputSurface(320, 240);
    const VdpOutputSurface small = makeOutputSurface(160, 120);
    const VdpPresentationQueue queue = makeQueue(window);
    const size_t creations = chip_.creations.size();
    // The repeated large surface tests that the conversion resource is kept, the small one that it
    // is replaced.
    for (VdpOutputSurface surface : {large, large, small})
        ASSERT_EQ(display(queue, surface), VDP_STATUS_OK);
    ASSERT_EQ(chip_.presents.size(), 3u);

    // At depth 24 the surface itself is presented, so there must be neither a new resource nor a
    // blit.
    if (GetParam() == 24) {
        EXPECT_EQ(chip_.creations.size(), creations);
        EXPECT_TRUE(chip_.blts.empty());
        EXPECT_EQ(chip_.presents[0].hSrcResource, surfaceImp(large)->m_resource);
        EXPECT_EQ(chip_.presents[2].hSrcResource, surfaceImp(small)->m_resource);
        return;
    }
    const uint32_t format = GetParam() == 8 ? 27u : 23u;
    // Three displays but two creations, one for each surface size.
    ASSERT_EQ(chip_.creations.size(), creations + 2);
    const auto &first = chip_.creations[creations];
    const auto &second = chip_.creations[creations + 1];
    EXPECT_EQ(first.description.Format, format);
    EXPECT_EQ(first.description.Pool, 3u);
    EXPECT_EQ(first.description.Flags.Value, 0x8000u);
    EXPECT_EQ(first.surface.Width, 320u);
    EXPECT_EQ(second.surface.Width, 160u);
    EXPECT_EQ(second.surface.Height, 120u);
    // Only the outgrown resource is destroyed at this point; the second is still in use by the
    // living queue.
    ASSERT_EQ(chip_.destroyedResources.size(), 1u);
    EXPECT_EQ(chip_.destroyedResources[0], first.handle);

    ASSERT_EQ(chip_.blts.size(), 3u);
    // The first two displays share one conversion resource. Each has to be the target of the blit
    // and then the source of the present, or the screen would show something other than the
    // surface.
    const void *expected[] = {first.handle, first.handle, second.handle};
    const VdpOutputSurface shown[] = {large, large, small};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chip_.blts[i].hSrcResource, surfaceImp(shown[i])->m_resource);
        EXPECT_EQ(chip_.blts[i].hDstResource, expected[i]);
        EXPECT_EQ(chip_.presents[i].hSrcResource, expected[i]);
    }
    // Other calls are left out of the record, so only the order of blits and presents counts. Each
    // present needs its own blit before it; otherwise it would show the previous picture.
    std::vector<ChipOp> order;
    for (ChipOp op : chip_.calls)
        if (op == ChipOp::Blt || op == ChipOp::Present)
            order.push_back(op);
    const std::vector<ChipOp> blitThenPresent = {ChipOp::Blt, ChipOp::Present, ChipOp::Blt,
                                                 ChipOp::Present, ChipOp::Blt, ChipOp::Present};
    EXPECT_EQ(order, blitThenPresent);
    EXPECT_EQ(chip_.blts[2].DstRect, rectOf(0, 0, 160, 120));
}

INSTANTIATE_TEST_SUITE_P(Screens, DepthQueueTest, testing::Values(8, 16, 24),
                         [](const testing::TestParamInfo<int> &info) {
                             return "Depth" + std::to_string(info.param);
                         });

// A frame-buffer display reports the drawable's area as damaged: on the window itself when
// the kernel says it is redirected, else on the root window.
TEST_F(QueueTest, AFrameBufferDisplayReportsItsDamageWhereTheKernelSays)
{
    // A second connection watches the damage, so its events are kept apart from the connection the
    // queue works on.
    Display *observer = XOpenDisplay(DisplayString(display_));
    ASSERT_NE(observer, nullptr);
    int eventBase = 0, errorBase = 0;
    ASSERT_TRUE(XDamageQueryExtension(observer, &eventBase, &errorBase));
    const Window window = newWindow(40, 30, 320, 240);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    // The same window is reported in two coordinate systems: from (0, 0) on the window itself, and
    // from (40, 30), its place on the screen, on the root window.
    const struct {
        const char *name;
        uint32_t redirected, noOverlay;
        Window drawable;
        XRectangle area;
    } cases[] = {
        {"redirected", 1, 0, window, {0, 0, 320, 240}},
        {"on the screen", 0, 1, DefaultRootWindow(observer), {40, 30, 320, 240}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        describeDrawable(40, 30, 320, 240, c.redirected, c.noOverlay);
        const VdpPresentationQueue queue = makeQueue(window);
        // A redirected window goes to the overlay when this flag is set, and then there would be
        // no frame-buffer damage to see.
        queueImp(queue)->m_bMetacity = 0;
        const Damage damage = XDamageCreate(observer, c.drawable, XDamageReportRawRectangles);
        // The True throws away events that are already queued, such as the first report of a new
        // damage object, so only the display below can satisfy the check.
        XSync(observer, True);
        ASSERT_EQ(route(queue, surface), "frame buffer");
        // The order matters: first the server has to finish the queue's requests, then the
        // observer's round trip brings in the events they caused.
        XSync(display_, False);
        XSync(observer, False);
        EXPECT_TRUE(kqgtest::DamageReported(observer, eventBase, c.area));
        XDamageDestroy(observer, damage);
    }
    XCloseDisplay(observer);
}

int xErrors = 0;
// Takes the place of Xlib's default handler, which would end the test program at the first error.
// Xlib ignores the returned value.
int countXError(Display *, XErrorEvent *)
{
    ++xErrors;
    return 0;
}

// A server without the damage extension gets no damage request and gives no error.
class NoDamageQueueTest : public QueueTest {
protected:
    // Starts Xvfb with the extension switched off; the argument has to be set before the base
    // SetUp runs.
    NoDamageQueueTest() { xvfbArguments_ = {"-extension", "DAMAGE"}; }
};

TEST_F(NoDamageQueueTest, AFrameBufferDisplayReportsNoDamage)
{
    const Window window = newWindow(0, 0, 320, 240);
    describeDrawable(0, 0, 320, 240, 0, 1);
    const VdpOutputSurface surface = makeOutputSurface(320, 240);
    const VdpPresentationQueue queue = makeQueue(window);
    xErrors = 0;
    const XErrorHandler previous = XSetErrorHandler(countXError);
    EXPECT_EQ(route(queue, surface), "frame buffer");
    EXPECT_EQ(route(queue, surface), "frame buffer");
    // X errors arrive later than the requests that cause them. The round trip brings them in while
    // the counting handler is still installed.
    XSync(display_, False);
    XSetErrorHandler(previous);
    EXPECT_EQ(xErrors, 0);
}

// A player's session over the real chip device and the emulated kernel: an output surface
// filled by the application, shown a hundred times in a window (half of them through the
// overlay, half through the frame buffer once the kernel refuses the overlay), and
// everything released: no overlay and no primary surface left with the kernel.
class PlayerSessionTest : public vdputest::VdpauOneDeviceTest {
protected:
    PlayerSessionTest() { xvfb_ = true; }
};

// Failures are gathered and reported at the end, so the session always runs through to its release
// and the counts at the end mean something even after a failed call.
TEST_F(PlayerSessionTest, AHundredDisplaysRunCleanAndReleaseEverything)
{
    // This fixture does not derive from QueueTest, so the test sets up the window table itself,
    // and has to do so before the queue asks for the drawable.
    kqgtest::WindowTable table(library_.Get<const __XWindowFuncRec *>("__pWindowFuncTbl"));
    table.AnswerHwDrawable(kHwDrawable);
    describeDrawable(144, 96, 352, 288);
    const Window window = kqgtest::MappedWindow(display_, 144, 96, 352, 288);
    xErrors = 0;
    const XErrorHandler previous = XSetErrorHandler(countXError);
    std::vector<std::pair<std::string, VdpStatus>> results;
    // Keeps the name with the status, so the report below can say which of the many calls failed
    // first.
    const auto call = [&](const std::string &name, VdpStatus status) {
        if (status != VDP_STATUS_OK)
            results.emplace_back(name, status);
    };

    VdpOutputSurface surface = 0;
    call("output surface", function<VdpOutputSurfaceCreate>(device_, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE)(
                               device_, VDP_RGBA_FORMAT_B8G8R8A8, 352, 288, &surface));
    std::vector<uint32_t> pixels(352 * 288, 0xff336699);
    const void *planes[] = {pixels.data()};
    const uint32_t pitches[] = {352 * 4};
    call("put bits", function<VdpOutputSurfacePutBitsNative>(
                         device_, VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_NATIVE)(surface, planes,
                                                                              pitches, nullptr));
    VdpPresentationQueueTarget target = 0;
    call("target", function<VdpPresentationQueueTargetCreateX11>(
                       device_, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11)(device_, window,
                                                                                 &target));
    VdpPresentationQueue queue = 0;
    call("queue", function<VdpPresentationQueueCreate>(device_, VDP_FUNC_ID_PRESENTATION_QUEUE_CREATE)(
                      device_, target, &queue));
    auto *display = function<VdpPresentationQueueDisplay>(device_,
                                                          VDP_FUNC_ID_PRESENTATION_QUEUE_DISPLAY);
    auto *status = function<VdpPresentationQueueQuerySurfaceStatus>(
        device_, VDP_FUNC_ID_PRESENTATION_QUEUE_QUERY_SURFACE_STATUS);
    for (int n = 0; n < 100; ++n) {
        // Displays 0 to 49 run through the overlay. From number 50 on the kernel's second word
        // refuses it, and the same queue has to change over in mid-session.
        if (n == 50) {
            EXPECT_EQ(kqg_emu_overlay_count(), 1u) << "the first half is overlaid";
            EXPECT_GT(kqg_emu_overlay_flip_count(), 0u);
            describeDrawable(144, 96, 352, 288, 0, 1);
        }
        VdpPresentationQueueStatus state{};
        VdpTime time = 0;
        // The returned time is handed to the display as its earliest presentation time, the way a
        // player paces its frames. It is never in the future, so the display need not wait for it.
        call("status " + std::to_string(n), status(queue, surface, &state, &time));
        call("display " + std::to_string(n), display(queue, surface, 0, 0, time));
    }
    // Checked before the queue goes: the second half must have opened the primary surface once,
    // and the zero at the end shows its release.
    EXPECT_EQ(kqg_emu_primary_open_count(), 1u);
    // Released in the reverse order of their use: the queue, then its target, then the surface it
    // last showed.
    call("queue destroy", function<VdpPresentationQueueDestroy>(
                              device_, VDP_FUNC_ID_PRESENTATION_QUEUE_DESTROY)(queue));
    call("target destroy", function<VdpPresentationQueueTargetDestroy>(
                               device_, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_DESTROY)(target));
    call("surface destroy", function<VdpOutputSurfaceDestroy>(
                                device_, VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY)(surface));
    XSync(display_, False);
    XSetErrorHandler(previous);
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(results.empty()) << results.front().first << ": " << results.front().second;
    EXPECT_EQ(xErrors, 0);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    EXPECT_EQ(kqg_emu_primary_open_count(), 0u);
    // The first display switched shrinking off, so a 1 here shows that the queue restored it when
    // it was destroyed.
    EXPECT_EQ(kqg_emu_shrink(), 1u);
}

// An application that destroys its device with objects still on it: they go with the
// device, and their handles are refused afterwards instead of reaching what is gone.
TEST_F(PlayerSessionTest, DestroyingTheDeviceTakesTheObjectsLeftOnItAlong)
{
    kqgtest::WindowTable table(library_.Get<const __XWindowFuncRec *>("__pWindowFuncTbl"));
    table.AnswerHwDrawable(kHwDrawable);
    describeDrawable(0, 0, 64, 64);
    const Window window = kqgtest::MappedWindow(display_, 0, 0, 64, 64);
    VdpOutputSurface output = 0;
    ASSERT_EQ(function<VdpOutputSurfaceCreate>(device_, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE)(
                  device_, VDP_RGBA_FORMAT_B8G8R8A8, 64, 64, &output),
              VDP_STATUS_OK);
    VdpVideoSurface video = 0;
    ASSERT_EQ(function<VdpVideoSurfaceCreate>(device_, VDP_FUNC_ID_VIDEO_SURFACE_CREATE)(
                  device_, VDP_CHROMA_TYPE_420, 64, 64, &video),
              VDP_STATUS_OK);
    VdpBitmapSurface bitmap = 0;
    ASSERT_EQ(function<VdpBitmapSurfaceCreate>(device_, VDP_FUNC_ID_BITMAP_SURFACE_CREATE)(
                  device_, VDP_RGBA_FORMAT_B8G8R8A8, 16, 16, VDP_TRUE, &bitmap),
              VDP_STATUS_OK);
    VdpPresentationQueueTarget target = 0;
    ASSERT_EQ(function<VdpPresentationQueueTargetCreateX11>(
                  device_, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11)(device_, window, &target),
              VDP_STATUS_OK);
    VdpPresentationQueue queue = 0;
    ASSERT_EQ(function<VdpPresentationQueueCreate>(device_, VDP_FUNC_ID_PRESENTATION_QUEUE_CREATE)(
                  device_, target, &queue),
              VDP_STATUS_OK);
    // All entry points are fetched now, because the lookup goes through the device, which is gone
    // by the time they are called.
    auto *destroyQueue =
        function<VdpPresentationQueueDestroy>(device_, VDP_FUNC_ID_PRESENTATION_QUEUE_DESTROY);
    auto *destroyTarget = function<VdpPresentationQueueTargetDestroy>(
        device_, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_DESTROY);
    auto *destroyOutput = function<VdpOutputSurfaceDestroy>(device_, VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY);
    auto *destroyVideo = function<VdpVideoSurfaceDestroy>(device_, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY);
    auto *destroyBitmap = function<VdpBitmapSurfaceDestroy>(device_, VDP_FUNC_ID_BITMAP_SURFACE_DESTROY);

    destroyDevice(device_);
    // Marks the device as destroyed by the test, so that its old handle is not used again.
    device_ = 0;
    // Every kind of object has to be taken off its handle map with the device. A handle left in a
    // map would lead these calls to an object whose device no longer exists.
    EXPECT_EQ(destroyQueue(queue), VDP_STATUS_INVALID_HANDLE);
    EXPECT_EQ(destroyTarget(target), VDP_STATUS_INVALID_HANDLE);
    EXPECT_EQ(destroyOutput(output), VDP_STATUS_INVALID_HANDLE);
    EXPECT_EQ(destroyVideo(video), VDP_STATUS_INVALID_HANDLE);
    EXPECT_EQ(destroyBitmap(bitmap), VDP_STATUS_INVALID_HANDLE);
    EXPECT_EQ(kqg_emu_overlay_count(), 0u);
    EXPECT_EQ(kqg_emu_primary_open_count(), 0u);
}

}  // namespace

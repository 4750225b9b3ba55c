// Flag buffers and clears: the set-up fill of a new flag buffer, the decision for an auto
// clear and the flag range it rewrites, the words of drawn clears, the processor's clears
// and the depth conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_caps_exc.h"
#include "core/rm_clear_exc.h"
#include "core/rm_lock_exc.h"
#include "core/rm_view_exc.h"
#include "rm_resource_fixture.h"
#include "rm_view_fixture.h"

namespace {

using coretest::Commands;
using coretest::HandResource;
using coretest::ResourceRecord;
using coretest::ResourceRequest;
using ResourceFlagList = std::vector<coretest::ResourceFlag>;
namespace flags = coretest::resource_flags;

// The result the clears and the flag-buffer fill return when no command space is to be had. The
// tests provoke it by setting the server's pService to null around a call.
constexpr int kNoSpace = static_cast<int>(0x80000008);
// The upper 20 bits of a fill command's first word. The low 12 bits hold the entry count, so one
// fill covers at most 4095 entries and longer ranges are split.
constexpr uint32_t kFill = 0xd8404000;

// The clear arguments carry depth as a raw 32-bit word, so tests pass the float's bit pattern
// rather than a converted integer.
uint32_t floatBits(float f)
{
    return std::bit_cast<uint32_t>(f);
}

// Shared helpers for the clear tests: they create views, build whole-view clear arguments, read a
// resource back through a raw lock and pick the fill commands out of a submission. The usual order
// is create the resource, call lastSubmission() to take the creation's commands out of the way,
// run one clear, then compare the next submission or the bytes.
class ClearTest : public coretest::ResourceTest {
protected:
    // Without these options the auto-clear decision answers 0 and clears are drawn instead. Tests
    // that need a flag buffer from creation call this before create().
    void enableAutoClears()
    {
        server()->options.KQGDW_DAutoClear = 1;
        server()->options.KQGDW_ZAutoClear = 1;
        server()->options.KQGDW_SAutoClear = 1;
        server()->pHWInfo->kernelFlag = 0;
    }

    // Creates a view of the resource's own format starting at its first subresource. The view is
    // returned by value, and several tests change its header afterwards without creating it again,
    // to give a clear another format or element range.
    static RM_RENDERTARGET_VIEW_EXC rtView(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r,
                                           uint32_t slices = 1)
    {
        RM_RENDERTARGET_VIEW_EXC view{};
        view.header.resource = r;
        view.header.viewDimension = r->dimension == RM_DIMENSION_BUFFER ? RM_VIEW_DIMENSION_BUFFER
                                                                         : RM_VIEW_DIMENSION_2D;
        view.header.sliceCount = slices;
        view.header.mipCount = 1;
        view.header.format = r->format;
        // A buffer view is measured in elements, so the resource's width becomes the element
        // count.
        view.header.elementCount = r->width;
        RM_CREATEVIEW_ARG_EXC arg{&view.header};
        EXPECT_EQ(rmCreateRenderTargetView_exc(pServer, &arg), 0);
        return view;
    }

    // The view covers slice 0 of mip 0. A test that needs another subresource changes
    // firstSubresource and runs the view creation a second time.
    static RM_DEPTHSTENCIL_VIEW_EXC dsView(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
    {
        RM_DEPTHSTENCIL_VIEW_EXC view{};
        view.header.resource = r;
        view.header.viewDimension = RM_VIEW_DIMENSION_2D;
        view.header.sliceCount = 1;
        view.header.mipCount = 1;
        view.header.format = r->format;
        RM_CREATEVIEW_ARG_EXC arg{&view.header};
        EXPECT_EQ(rmCreateDepthStencilView_exc(pServer, &arg), 0);
        return view;
    }

    // The rectangle has the size of mip 0 and both write masks are fully open. Tests of partial
    // clears then assign flags again without RM_CLEAR_WHOLE_VIEW and shrink the rectangle; doing
    // just one of the two would leave the arguments contradicting each other.
    static RMARG_CLEAR_EXC wholeClear(const RM_RESOURCE_EXC *r, uint8_t what)
    {
        RMARG_CLEAR_EXC q{};
        q.right = r->width;
        q.bottom = r->height;
        q.flags = static_cast<uint8_t>(what | RM_CLEAR_WHOLE_VIEW);
        q.colorWriteMask = 0xf;
        q.stencilWriteMask = 0xff;
        return q;
    }

    // The bytes of subresource 0 as the processor sees them.
    std::vector<uint8_t> bytesOf(RM_RESOURCE_EXC *r)
    {
        void *address = nullptr;
        // A raw lock gives the allocation in its stored layout, so offsets computed by pixel() can
        // be used as indices into the result.
        RMARG_LOCK_EXC lock{r, 0, RM_LOCK_RAW | RM_LOCK_READ_ONLY, nullptr, &address, nullptr,
                            nullptr};
        EXPECT_EQ(rmLock_exc(server(), &lock), 0);
        const auto *p = static_cast<const uint8_t *>(address);
        // The bytes are copied before the unlock because the address is good only while the lock
        // is held.
        std::vector<uint8_t> bytes(p, p + r->allocations[0].size);
        RMARG_UNLOCK_EXC unlock{r, 0, RM_UNLOCK_RAW};
        EXPECT_EQ(rmUnlock_exc(server(), &unlock), 0);
        return bytes;
    }

    uint32_t wordAt(const std::vector<uint8_t> &bytes, size_t at)
    {
        uint32_t w = 0;
        // Copied with memcpy since the offset need not be aligned for a 32-bit read.
        std::memcpy(&w, &bytes.at(at), 4);
        return w;
    }

    // The offset of pixel (x, y) of subresource 0.
    uint32_t pixel(const RM_RESOURCE_EXC *r, uint32_t x, uint32_t y)
    {
        const RM_SUBRESOURCEINFO_EXC &s = r->subresources[0];
        // The slice's own offset plus the position inside the slice for its element size. The
        // result counts from the start of the allocation, as bytesOf returns it.
        return s.slices[0].offset +
               rmiCalcAddrOffset_exc(server(), r, &s, &s.slices[0], r->bitsPerElement, x, y, 0);
    }

    // The fill commands of a submission: count, flag-buffer offset and value.
    struct Fill {
        // In flag entries, 1 to 4095.
        uint32_t count;
        // In bytes from the start of the flag buffer; one entry takes 32 bytes, so entry 4095 is
        // at 131040.
        uint32_t offset;
        // 15 when a flag buffer is set up, 0 when an auto clear rewrites it.
        uint32_t value;
        // Lets a test compare a whole vector of fills with EXPECT_EQ, so an extra or missing fill
        // fails as well.
        bool operator==(const Fill &) const = default;
    };
    // Walks the words of a submission and decodes each fill: header with count, address word,
    // value. The address is checked against the given flag buffer, so a fill aimed at another
    // allocation fails the test here.
    static std::vector<Fill> fillsOf(const Commands &c, const MM_ALLOCATION_EXC &flagBuf)
    {
        std::vector<Fill> fills;
        // A fill needs two words after its header. Writing the bound as i + 2 < size also keeps an
        // empty or very short submission from underflowing the unsigned size.
        for (size_t i = 0; i + 2 < c.words.size(); ++i) {
            if ((c.words[i] & ~0xfffu) != kFill)
                continue;
            // The patch entry belongs to the word after the header, the one that holds the
            // address.
            const kqg_emu_patch_entry *patch = c.patchAt(static_cast<uint32_t>(i + 1));
            EXPECT_NE(patch, nullptr) << "the fill's address is patched";
            if (!patch)
                continue;
            EXPECT_EQ(c.handleOf(*patch), kernelHandle(flagBuf));
            // The word in the stream already holds the allocation's kernel word plus the offset,
            // so the patch entry and the stream must agree.
            EXPECT_EQ(c.words[i + 1], flagBuf.kernelWord + patch->offset);
            // The offset comes from the patch entry, which makes it relative to the flag buffer
            // and independent of where the buffer was placed.
            fills.push_back({c.words[i] & 0xfff, static_cast<uint32_t>(patch->offset), c.words[i + 2]});
            // Steps over address and value, with the loop's own increment to the next command.
            // Otherwise a payload word that looks like a header would be counted as a fill.
            i += 2;
        }
        return fills;
    }
};

// ---------------------------------------------------------------------------------------
// Flag-buffer set-up

TEST_F(ClearTest, ANewFlagBufferIsFilledWithTheInitialValueAndItsSlicesTakeTheFlags)
{
    enableAutoClears();
    ResourceRecord record(server(), {.width = 256, .height = 128, .flags = {flags::kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    ASSERT_NE(r->flagBufInfo, nullptr);
    // Creation itself emits the set-up fill, so no clear is needed before looking at the
    // submission.
    const Commands c = lastSubmission();
    EXPECT_EQ(fillsOf(c, r->flagBufInfo->flagBuf->allocation), (std::vector<Fill>{{8, 0, 15}}))
        << "128 KB of pixels, one entry per 16 KB";
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[0];
    // The two lowest flag bits of the subresource are copied into the slice's status when the flag
    // buffer is set up.
    EXPECT_EQ(s.slices[0].status & 3, s.flags & 3);
    EXPECT_EQ((s.flags & RM_SUB_DIRTY) >> RM_SUB_DIRTY_SHIFT, 2);
}

// Two properties of the set-up fill: it is split when the count does not fit in 12 bits, and it
// fails with a clean content state when there is no command space.
TEST_F(ClearTest, AFlagBufferOf4096TilesTakesTwoFillsAndOneWithoutSpaceReportsIt)
{
    enableAutoClears();
    ResourceRecord record(server(), {.width = 256, .height = 128, .flags = {flags::kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // The result is dropped on purpose. It removes the fill from the creation, so the comparison
    // below sees the second set-up alone.
    lastSubmission();
    // The size counts the surface bytes the flags describe: 0x4000000 is 64 MB, and at 16 KB an
    // entry that makes 4096 entries. One fill takes 4095 of them, and the last one starts at byte
    // 4095 * 32 = 131040.
    r->flagBufInfo->flagBufSize = 0x4000000;
    ASSERT_EQ(rmiInitFlagBuf_exc(server(), r), 0);
    const Commands c = lastSubmission();
    EXPECT_EQ(fillsOf(c, r->flagBufInfo->flagBuf->allocation),
              (std::vector<Fill>{{4095, 0, 15}, {1, 131040, 15}}));

    __ServiceRec *service = server()->pService;
    server()->pService = nullptr;
    EXPECT_EQ(rmiInitFlagBuf_exc(server(), r), kNoSpace);
    // Put back at once, because destroying the record at the end of the test still works with this
    // server.
    server()->pService = service;
    // This differs from a clear that runs out of space, which leaves the content kind set.
    EXPECT_EQ(server()->content.contentByte & DUZ2_CONTENT_KIND1, 0) << "the content kind is taken back";
}

// On the device kind whose new depth resources read 1.0, creation clears every mip level
// of a depth resource with a flag buffer through a view of all its array slices.
TEST_F(ClearTest, ANewDepthResourceIsClearedToOneOnTheDeviceKindThatWantsIt)
{
    server()->options.KQGDW_ZCompression = 1;
    server()->pHWInfo->kernelFlag = 0;
    // Of the settings made here, this one selects the kind of device on which creation adds the
    // clear to 1.0.
    server()->deviceKind = 0x90001;
    ResourceRecord record(server(), {.format = 40, .width = 64, .height = 32, .mips = 2,
                                      .arraySize = 3, .flags = {flags::kDepthStencil}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *d = record.get();
    ASSERT_NE(d->flagBufInfo, nullptr);
    const Commands c = lastSubmission();
    // The first word of the whole-view depth command; the drawn depth tests look for the same one.
    const uint32_t whole = server()->commandWords[31];
    // After the command word come the last slice shifted by 12, the top-left corner and then
    // bottom and right. Three slices make the slice field 2, and 32 << 16 | 64 is the 64 x 32 size
    // of mip 0; mip 1 has half of each.
    EXPECT_GE(c.find({whole, 2u << 12, 0, 32u << 16 | 64}), 0) << "mip 0 over three slices";
    EXPECT_GE(c.find({whole, 2u << 12, 0, 16u << 16 | 32}), 0) << "mip 1 over three slices";
    // Two mips of three slices are six subresources. The recorded value is the bit pattern of
    // 1.0f, as this format keeps its depth as a float.
    for (uint32_t sub = 0; sub < d->subresourceCount; ++sub)
        EXPECT_EQ(d->subresources[sub].slices[0].wholeClearValue[0], 0x3f800000u) << sub;
}

// ---------------------------------------------------------------------------------------
// The auto-clear decision and its flag range

struct TriggerCase {
    // Also the name of the generated test, so it must be unique in the suite and made of letters,
    // digits and underscores.
    std::string name;
    uint32_t left, top, right, bottom;  // in tiles; a right of 1000 is one pixel past a tile
    // Whole cases leave the rectangle at zero; their flag range follows from unitsPerSlice alone.
    bool whole;
    // Goes into the flag table entry. Rectangle cases leave it 0, as their range comes from the
    // tile position.
    uint32_t unitsPerSlice;
    // Decides about rectangles of several tiles: two tiles side by side are refused with 0, while
    // three by two tiles pass with 1. A single tile is accepted even with 0.
    uint32_t tileMode;
    // 1 for an auto clear, 0 for a refusal.
    uint32_t expected;
    RMARG_AUTOCLEARTRIGGER_EXC trigger;
};

class TriggerTest : public ClearTest, public testing::WithParamInterface<TriggerCase> {};

// The resource, flag table and view are put together by hand, so a case can choose tile mode and
// unit count freely, without a real surface of that size. The rectangle is scaled from tiles to
// pixels with the tile size the library reports.
TEST_P(TriggerTest, DecidesAndComputesTheFlagRange)
{
    const TriggerCase &t = GetParam();
    enableAutoClears();
    HandResource r;
    r->bitsPerElement = 32;
    r->subresourceCount = 1;
    r->mipLevels = 1;
    r.sub(0).flags = RM_SUB_FLAG_BUFFER_USE;
    r.sub(0).tileMode = t.tileMode;
    r.sub(0).alignedWidth = 4096;
    r.sub(0).alignedHeight = 4096;
    // Offset 0, so the expected range starts at the beginning of the flag buffer for whole views.
    RM_FLAGTABLE_ENTRY_EXC entry{0, t.unitsPerSlice};
    RM_FLAGBUF_EXC flagBuf{};
    flagBuf.table = &entry;
    RM_FLAGBUF_INFO info{};
    info.flagBuf = &flagBuf;
    r->flagBufInfo = &info;
    // Tile sizes are asked for rather than written down, so the cases hold for whatever size a
    // 32-bit tile has.
    const uint32_t w = hwmCalcTileWidth_exc(server(), 32, 0);
    const uint32_t h = hwmCalcTileHeight_exc(server(), 32, 0);
    RM_RENDERTARGET_VIEW_EXC view{};
    view.header.resource = r.get();
    view.header.sliceCount = 1;
    RMARG_CLEAR_EXC q{};
    q.rtView = &view;
    q.colorWriteMask = 0xf;
    q.left = t.left * w;
    q.top = t.top * h;
    // One pixel beyond the first tile gives a right edge that cannot be described by whole flag
    // entries.
    q.right = t.right == 1000 ? w + 1 : t.right * w;
    q.bottom = t.bottom * h;
    q.flags = t.whole ? RM_CLEAR_WHOLE_VIEW : 0;
    RMARG_AUTOCLEARTRIGGER_EXC trigger{};
    ASSERT_EQ(rmiCanRtDsAutoClear_exc(server(), &q, RM_AUTOCLEAR_RT, &trigger), t.expected);
    // A refused clear has no range to check.
    if (!t.expected)
        return;
    const RMARG_AUTOCLEARTRIGGER_EXC &e = t.trigger;
    const uint32_t tilesPerRow = 4096 / w;
    // Entries lie row by row, 32 bytes each. For the rectangle at tile (2, 4) with T tiles in a
    // row this is (4 * T + 2) * 32.
    const uint32_t tileStart = (t.top * tilesPerRow + t.left) * 32;
    // Bit 5 is worth one 32-byte entry, so toggling it selects the neighbour in a pair of entries.
    // With an even T, the tile at (2, 1) has its own position at (T + 2) * 32 and is expected at
    // (T + 3) * 32.
    const uint32_t start = e.start == 1 ? tileStart : (e.start == 2 ? tileStart ^ 32 : e.start);
    // The distance from the end of one row of the rectangle to its start in the next. Tiles 2 to 5
    // are three wide, so T - 3 entries are skipped.
    const uint32_t rowSkip = e.rowSkip == 1 ? (tilesPerRow - (t.right - t.left)) * 32 : e.rowSkip;
    EXPECT_EQ(trigger.start, start);
    EXPECT_EQ(trigger.rowSkip, rowSkip);
    // For whole views the range is cut into fills of up to 4095 entries, with rows as the number
    // of fills. 100 * 256 - 300 is 25300 units, which rounds up to 99 entries in one fill; a
    // rectangle has one fill per row of tiles.
    EXPECT_EQ(trigger.count, e.count);
    // 0 here means that the last fill is a full one: 8190 entries are exactly 2 * 4095, so nothing
    // remains over. 4096 entries leave 1.
    EXPECT_EQ(trigger.lastCount, e.lastCount);
    EXPECT_EQ(trigger.rows, e.rows);
}

// Whole views: units of 64 bytes, 256 per 16 KB entry. Rectangles: start and rowSkip of 1
// stand for the values of the rectangle's tile position, a start of 2 for that value with
// bit 5 toggled.
INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerTest,
    testing::Values(
        TriggerCase{"Whole4096TilesAre4095AndOne", 0, 0, 0, 0, true, 4096 * 256, 0, 1,
                    {0, 0, 4095, 1, 2}},
        TriggerCase{"WholeMultipleOf4095KeepsLastCountZero", 0, 0, 0, 0, true, 8190 * 256, 0, 1,
                    {0, 0, 4095, 0, 2}},
        TriggerCase{"WholeSmall", 0, 0, 0, 0, true, 100 * 256 - 300, 0, 1, {0, 0, 99, 99, 1}},
        TriggerCase{"RectangleWithTileMode", 2, 4, 5, 6, false, 0, 1, 1, {1, 1, 3, 3, 2}},
        TriggerCase{"RightEdgeNotTileAlignedIsRefused", 0, 0, 1000, 1, false, 0, 1, 0, {}},
        TriggerCase{"TwoTilesWithoutTileModeAreRefused", 0, 0, 2, 1, false, 0, 0, 0, {}},
        TriggerCase{"OneTileOnAnOddRowTogglesBit5", 2, 1, 3, 2, false, 0, 0, 1,
                    {2, 1, 1, 1, 1}},
        TriggerCase{"ReversedRectangleIsRefused", 3, 0, 2, 1, false, 0, 1, 0, {}}),
    [](const testing::TestParamInfo<TriggerCase> &info) { return info.param.name; });

// Starts from a rectangle of exactly one tile that qualifies, then breaks one condition at a time.
// The options are read at each decision, so switching them on changes the answer for the same
// arguments.
TEST_F(ClearTest, AutoClearsNeedTheirOptionAllChannelsAndAnUnclearedSlice)
{
    HandResource r;
    r->bitsPerElement = 32;
    r->subresourceCount = 1;
    r.sub(0).flags = RM_SUB_FLAG_BUFFER_USE;
    r.sub(0).alignedWidth = r.sub(0).alignedHeight = 1024;
    r.sub(0).tileMode = 1;
    // 256 units are one flag entry.
    RM_FLAGTABLE_ENTRY_EXC entry{0, 256};
    RM_FLAGBUF_EXC flagBuf{};
    flagBuf.table = &entry;
    RM_FLAGBUF_INFO info{};
    info.flagBuf = &flagBuf;
    r->flagBufInfo = &info;
    RM_RENDERTARGET_VIEW_EXC view{};
    view.header.resource = r.get();
    view.header.sliceCount = 1;
    RMARG_CLEAR_EXC q{};
    q.rtView = &view;
    q.right = hwmCalcTileWidth_exc(server(), 32, 0);
    q.bottom = hwmCalcTileHeight_exc(server(), 32, 0);
    q.colorWriteMask = 0xf;
    RMARG_AUTOCLEARTRIGGER_EXC t{};
    EXPECT_EQ(rmiCanRtDsAutoClear_exc(server(), &q, RM_AUTOCLEAR_RT, &t), 0u) << "option off";
    enableAutoClears();
    EXPECT_EQ(rmiCanRtDsAutoClear_exc(server(), &q, RM_AUTOCLEAR_RT, &t), 1u);
    // Bit 3 of the mask is missing. A flag entry stands for the complete pixel, so a clear that
    // keeps a channel cannot be expressed by it.
    q.colorWriteMask = 7;
    EXPECT_EQ(rmiCanRtDsAutoClear_exc(server(), &q, RM_AUTOCLEAR_RT, &t), 0u) << "alpha kept";
    q.colorWriteMask = 0xf;
    server()->clearState = 1;
    EXPECT_EQ(rmiCanRtDsAutoClear_exc(server(), &q, RM_AUTOCLEAR_RT, &t), 0u) << "refused";
    // Reset, like the colour mask above, so the next refusal has a cause of its own.
    server()->clearState = 0;
    // A slice that is already marked cleared is refused; tests that repeat an auto clear therefore
    // reset the status first.
    r.slice(0, 0).status = RM_SLICE_CLEARED;
    EXPECT_EQ(rmiCanRtDsAutoClear_exc(server(), &q, RM_AUTOCLEAR_RT, &t), 0u) << "cleared";
    EXPECT_EQ(rmiCanRtDsAutoClear_exc(server(), &q, 3, &t), 0u) << "no such kind";
}

// A whole-view auto clear of a render target rewrites its entries with 0, marks the slice
// cleared with the packed colour, and a range that ends on a full command gets a full
// last command.
TEST_F(ClearTest, AWholeViewAutoClearFillsTheRangeAndRecordsTheColour)
{
    enableAutoClears();
    ResourceRecord record(server(), {.width = 256, .height = 128, .flags = {flags::kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    lastSubmission();
    RM_RENDERTARGET_VIEW_EXC view = rtView(server(), r);
    const MM_ALLOCATION_EXC &flagBuf = r->flagBufInfo->flagBuf->allocation;
    const struct {
        uint32_t tiles;
        std::vector<Fill> fills;
    } cases[] = {
        {8, {{8, 0, 0}}},
        {4096, {{4095, 0, 0}, {1, 4095 * 32, 0}}},
        {8190, {{4095, 0, 0}, {4095, 4095 * 32, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tiles);
        // The table entry is overwritten to make a small surface claim a long range, which reaches
        // the splitting at 4095 entries without allocating it.
        r->flagBufInfo->flagBuf->table[0].unitsPerSlice = c.tiles * 256;
        // The previous round marked the slice cleared, and a cleared slice would be refused.
        r->subresources[0].slices[0].status = 0;
        // Built anew in each round, since the call writes RM_CLEAR_COLOR_AUTO back into the flags.
        RMARG_CLEAR_EXC q = wholeClear(r, RM_CLEAR_COLOR);
        q.rtView = &view;
        q.color[0] = 0x11223344;
        ASSERT_EQ(rmClearRtView_exc(server(), &q), 0);
        EXPECT_TRUE(q.flags & RM_CLEAR_COLOR_AUTO);
        // With 8190 entries the decision reports a last count of 0, and this shows that it is
        // emitted as a second fill of 4095 and not as an empty one.
        EXPECT_EQ(fillsOf(lastSubmission(), flagBuf), c.fills);
        const RM_SLICEINFO_EXC &slice = r->subresources[0].slices[0];
        EXPECT_TRUE(slice.status & RM_SLICE_CLEARED);
        // Only color[0] was set, yet the last word of the clear value holds the colour too: the
        // packed 32-bit pixel is found beyond the first word.
        EXPECT_EQ(slice.clearValue[3], 0x11223344u);
        EXPECT_EQ(slice.wholeClearValue[0], 0x11223344u);
    }
}

// A whole-view depth auto clear rewrites the entries of the view's subresource from its
// flag-table offset on and keeps the depth as the slices' clear value.
TEST_F(ClearTest, AWholeViewDepthAutoClearFillsFromTheSubresourcesFlagOffset)
{
    enableAutoClears();
    ResourceRecord record(server(), {.format = 45, .width = 256, .height = 128, .mips = 2,
                                      .flags = {flags::kDepthStencil}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *d = record.get();
    ASSERT_NE(d->flagBufInfo, nullptr);
    lastSubmission();
    RM_DEPTHSTENCIL_VIEW_EXC view = dsView(server(), d);
    // The view was created for mip 0; the second creation makes it describe mip 1, whose flags
    // start at an offset of their own.
    view.header.firstSubresource = 1;
    RM_CREATEVIEW_ARG_EXC arg{&view.header};
    ASSERT_EQ(rmCreateDepthStencilView_exc(server(), &arg), 0);
    // The flag table is indexed by subresource, here mip 1.
    const RM_FLAGTABLE_ENTRY_EXC &e = d->flagBufInfo->flagBuf->table[1];
    RMARG_CLEAR_EXC q = wholeClear(d, RM_CLEAR_DEPTH);
    q.dsView = &view;
    q.depth = floatBits(0.25f);
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    EXPECT_EQ(q.status & RM_CLEARED_DEPTH_AUTO, RM_CLEARED_DEPTH_AUTO);
    // Turns units into fill entries, rounding up twice: 8 units make one flag byte and 32 bytes
    // one entry. 256 units give 32 bytes and 1 entry; 300 units give 38 bytes and 2 entries.
    const uint32_t tiles = ((e.unitsPerSlice + 7) / 8 + 31) / 32;
    // The table's offset is in units like the size, so it is divided by 8 to become the byte
    // offset of the fill.
    EXPECT_EQ(fillsOf(lastSubmission(), d->flagBufInfo->flagBuf->allocation),
              (std::vector<Fill>{{tiles, e.offset / 8, 0}}));
    const RM_SLICEINFO_EXC &slice = d->subresources[1].slices[0];
    EXPECT_TRUE(slice.status & RM_SLICE_CLEARED);
    // A compressible subresource keeps the float's bits as its clear value, another one the 24-bit
    // integer made from the float.
    const bool floatKept = d->subresources[1].flags & RM_SUB_COMPRESSIBLE;
    EXPECT_EQ(slice.clearValue[0], floatKept ? floatBits(0.25f) : f_2_u24(0.25f));
}

// ---------------------------------------------------------------------------------------
// Drawn clears

TEST_F(ClearTest, ADrawnRenderTargetClearLoadsTheColourMaskAndRectangle)
{
    // Auto clears are not enabled here, so the clear has to be drawn.
    ResourceRecord record(server(), {.format = 50, .width = 64, .height = 32,
                                      .flags = {flags::kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    lastSubmission();
    RM_RENDERTARGET_VIEW_EXC view = rtView(server(), r);
    RMARG_CLEAR_EXC q = wholeClear(r, RM_CLEAR_COLOR);
    q.rtView = &view;
    q.slot = 2;
    q.color[0] = 0x12345678;
    q.colorWriteMask = 0x5;
    // The corners are four different numbers, so a swapped pair would show in the rectangle
    // command below.
    q.left = 3;
    q.top = 4;
    q.right = 20;
    q.bottom = 30;
    // Drops the whole-view flag that wholeClear set, which makes the rectangle count.
    q.flags = RM_CLEAR_COLOR;
    // Pretends that an earlier operation left a pixel-shader drain outstanding. The clear has to
    // emit it and reset the pending mark.
    server()->psDrainWanted = server()->psDrainPending = 1;
    ASSERT_EQ(rmClearRtView_exc(server(), &q), 0);
    EXPECT_FALSE(q.flags & RM_CLEAR_COLOR_AUTO);
    const Commands c = lastSubmission();
    EXPECT_GE(c.find({0x64601c00, 0x0000000b}), 0) << "the pixel-shader drain the server owed";
    EXPECT_EQ(server()->psDrainPending, 0u);
    // The format has 16 bits per pixel, so of 0x12345678 the low half 0x5678 is used and repeated
    // through all four colour words.
    EXPECT_GE(c.find({0x30031c28, 0x56785678, 0x56785678, 0x56785678, 0x56785678,
                      0x30001c54, 0x5u << 26}),
              0)
        << "a 16-bit colour in every half word; the write mask of slot 2";
    // The last two words are the corners, top and left first, then bottom and right, each with y
    // in the upper half.
    EXPECT_GE(c.find({server()->commandWords[22], 2u << 24, 4u << 16 | 3, 30u << 16 | 20}), 0);
    // A drawn clear writes real pixels, so the slice must not be treated as cleared through its
    // flags.
    EXPECT_FALSE(r->subresources[0].slices[0].status & RM_SLICE_CLEARED);
}

struct DepthCase {
    std::string name;
    Hw_Surf_Format format;
    // RM_CLEAR_FORMATTED_DEPTH says that the depth is already an integer of the format; without it
    // the depth is read as the bits of a float.
    uint8_t extraFlags;
    uint32_t depth;
    // The depth as the surface stores it, loaded into register 0xd18 and recorded as the slice's
    // clear value.
    uint32_t storedWord;
    // The same depth as a float between 0 and 1, loaded into register 0xd1c and used for the ZL1
    // buffer.
    uint32_t floatWord;
};

class DrawnDepthTest : public ClearTest, public testing::WithParamInterface<DepthCase> {};

// One drawn depth clear loads the depth twice, in the format of the surface and as a float, and
// clears the ZL1 buffer with the float. Both must come from the clamped value, or the two buffers
// would disagree.
TEST_P(DrawnDepthTest, LoadsTheStoredWordAndTheClampedFloat)
{
    const DepthCase &t = GetParam();
    ResourceRecord record(server(), {.format = t.format, .width = 64, .height = 32,
                                      .flags = {flags::kDepthStencil}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *d = record.get();
    lastSubmission();
    RM_DEPTHSTENCIL_VIEW_EXC view = dsView(server(), d);
    RMARG_CLEAR_EXC q = wholeClear(d, static_cast<uint8_t>(RM_CLEAR_DEPTH | t.extraFlags));
    q.dsView = &view;
    q.depth = t.depth;
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    EXPECT_EQ(q.status & RM_CLEARED_DEPTH_AUTO, 0);
    const Commands c = lastSubmission();
    EXPECT_GE(c.find({0x30001008, 0x28000680, 0x3000142c, 2, 0x3000182c, 0x80, 0x30000d18,
                      t.storedWord, 0x30000d1c, t.floatWord}),
              0);
    // The slice field is 0 for a view of one slice, followed by the corner (0, 0) and the 64 x 32
    // size.
    EXPECT_GE(c.find({server()->commandWords[31], 0, 0, 32u << 16 | 64}), 0)
        << "the whole-view depth command";
    // For the ZL1 buffer the register 0xd18 takes the float and not the stored word.
    EXPECT_GE(c.find({0x30001008, 0x08000010, 0x30000d18, t.floatWord, server()->commandWords[27]}),
              0)
        << "the ZL1 buffer is cleared to the float first";
    EXPECT_EQ(d->subresources[0].slices[0].wholeClearValue[0], t.storedWord);
}

// Format 40 stores floats, so both words are equal there. Format 45 stores 24 bits, where 1.0 is
// 0xffffff. The 16-bit value 0x1234 is shifted up by 8 to 0x123400, and its float is derived from
// the 16-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawnDepthTest,
    testing::Values(
        DepthCase{"NegativeClampsToZero", 40, 0, floatBits(-0.5f), 0, 0},
        DepthCase{"AboveOneClampsToOne", 40, 0, floatBits(1.5f), 0x3f800000, 0x3f800000},
        DepthCase{"TwentyFourBitOne", 45, 0, floatBits(1.0f), 0xffffff, 0x3f800000},
        DepthCase{"FormattedD16MovesUpEightBits", HW_FORMAT_D16, RM_CLEAR_FORMATTED_DEPTH,
                  0x1234, 0x123400, floatBits(u16_2_f(0x1234))}),
    [](const testing::TestParamInfo<DepthCase> &info) { return info.param.name; });

// The clear has to report the lack of command space to its caller instead of writing through a
// missing buffer.
TEST_F(ClearTest, NoCommandSpaceEndsAClearBeforeItEmits)
{
    ResourceRecord record(server(), {.width = 64, .height = 32, .flags = {flags::kRenderTarget}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // The view is created before the service is taken away, so the failure can come from the clear
    // alone.
    RM_RENDERTARGET_VIEW_EXC view = rtView(server(), r);
    RMARG_CLEAR_EXC q = wholeClear(r, RM_CLEAR_COLOR);
    q.rtView = &view;
    __ServiceRec *service = server()->pService;
    server()->pService = nullptr;
    EXPECT_EQ(rmClearRtView_exc(server(), &q), kNoSpace);
    server()->pService = service;
    EXPECT_EQ(server()->content.contentByte & DUZ2_CONTENT_KIND1, DUZ2_CONTENT_KIND1)
        << "the content kind stays";
    // The failed clear left the other content kind set, so the test itself puts the state back
    // before the record is destroyed.
    ContentFlagSet(server(), CMD_CONTENT_KIND0);
}

// The stencil value goes into the register that a depth clear uses for its stored word, while the
// write mask is loaded into two registers, shifted by 20 bits in both.
TEST_F(ClearTest, ADrawnStencilClearLoadsTheValueAndWriteMask)
{
    ResourceRecord record(server(), {.format = 45, .width = 64, .height = 32,
                                      .flags = {flags::kDepthStencil, flags::kStencilFormat}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *d = record.get();
    lastSubmission();
    RM_DEPTHSTENCIL_VIEW_EXC view = dsView(server(), d);
    RMARG_CLEAR_EXC q = wholeClear(d, RM_CLEAR_STENCIL);
    q.dsView = &view;
    q.stencil = 0x5a;
    q.stencilWriteMask = 0x0f;
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    const Commands c = lastSubmission();
    EXPECT_GE(c.find({0x30001008, 0x8800f000, 0x3000142c, 2, 0x3000182c, 0x80, 0x30000d18, 0x5a,
                      0x30001418, 0x0fu << 20, 0x3000141c, 0x0fu << 20,
                      server()->commandWords[35]}),
              0);
    // find returns -1 when the sequence does not occur. A stencil clear must leave the depth plane
    // alone.
    EXPECT_EQ(c.find({server()->commandWords[31]}), -1) << "no depth clear";
    // Stencil lives in a companion resource, so its clear value is recorded there. The record is
    // the full 0x5a, not the value cut down by the write mask.
    EXPECT_EQ(d->depthCompanions->stencil->subresources[0].slices[0].wholeClearValue[0], 0x5au);
}

// ---------------------------------------------------------------------------------------
// Processor clears

struct PackCase {
    std::string name;
    Hw_Surf_Format format;
    // One to four words; those not given stay 0.
    std::vector<uint32_t> color;
    // The expected bytes of one pixel. Their number also serves as the element size when the
    // pixels are compared.
    std::vector<uint8_t> pixel;
};

class CpuColorTest : public ClearTest, public testing::WithParamInterface<PackCase> {};

TEST_P(CpuColorTest, PacksTheColourByElementSize)
{
    const PackCase &t = GetParam();
    // Sends the clear to the processor, so the result can be checked in the bytes instead of in
    // commands.
    server()->options.KQGDW_UseCPUClearViews = 1;
    ResourceRecord record(server(), {.format = t.format, .width = 16, .height = 8,
                                      .flags = {flags::kRenderTarget, flags::kNoSliceMajor}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    RM_RENDERTARGET_VIEW_EXC view = rtView(server(), r);
    RMARG_CLEAR_EXC q{};
    q.rtView = &view;
    q.flags = RM_CLEAR_COLOR;
    q.left = 2;
    q.top = 1;
    q.right = 100;  // clamped to the width
    q.bottom = 3;
    std::copy(t.color.begin(), t.color.end(), q.color);
    ASSERT_EQ(rmClearRtView_exc(server(), &q), 0);
    const std::vector<uint8_t> bytes = bytesOf(r);
    const size_t size = t.pixel.size();
    // The first pixel inside the rectangle, the last one after the right edge is cut from 100 to
    // 16, one just left of it and one just below it. Right and bottom are exclusive, so row 3 must
    // stay untouched.
    for (const auto &[x, y, cleared] : {std::tuple{2u, 1u, true}, {15u, 2u, true}, {1u, 1u, false},
                                        {2u, 3u, false}}) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        const std::vector<uint8_t> got(bytes.begin() + pixel(r, x, y),
                                       bytes.begin() + pixel(r, x, y) + size);
        EXPECT_EQ(got, cleared ? t.pixel : std::vector<uint8_t>(size, 0));
    }
}

// The words are written low byte first, and an element takes as many of them as it is wide:
// 0x12345678 becomes 78 56 in 16 bits, and a 64-bit element ignores the third and fourth word.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuColorTest,
    testing::Values(
        PackCase{"EightBitRepeatsTheLowByte", 60, {0xab}, {0xab}},
        PackCase{"SixteenBit", 50, {0x12345678}, {0x78, 0x56}},
        PackCase{"ThirtyTwoBit", 80, {0x12345678}, {0x78, 0x56, 0x34, 0x12}},
        PackCase{"SixtyFourBitTwoWords", 12, {1, 2, 3, 4}, {1, 0, 0, 0, 2, 0, 0, 0}},
        PackCase{"HundredTwentyEightBitFourWords", 2, {1, 2, 3, 4},
                 {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}}),
    [](const testing::TestParamInfo<PackCase> &info) { return info.param.name; });

// Depths outside 0 to 1 are clamped before conversion to 24 bits: 1.5 is stored as 0xffffff and
// -0.5 as 0.
TEST_F(ClearTest, ACpuDepthClearWritesTheClampedFormattedDepth)
{
    server()->options.KQGDW_UseCPUClearViews = 1;
    ResourceRecord record(server(), {.format = 45, .width = 32, .height = 16,
                                      .flags = {flags::kDepthStencil, flags::kNoSliceMajor}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *d = record.get();
    RM_DEPTHSTENCIL_VIEW_EXC view = dsView(server(), d);
    // The large value comes first, so the 0 of the second round is proved to be written and cannot
    // be left over from a fresh resource.
    for (const auto &[depth, word] : {std::pair{1.5f, 0xffffffu}, {-0.5f, 0u}}) {
        RMARG_CLEAR_EXC q = wholeClear(d, RM_CLEAR_DEPTH);
        q.dsView = &view;
        q.depth = floatBits(depth);
        ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
        const std::vector<uint8_t> bytes = bytesOf(d);
        // The first and the last pixel together show that the whole 32 x 16 surface was covered.
        EXPECT_EQ(wordAt(bytes, pixel(d, 0, 0)), word) << depth;
        EXPECT_EQ(wordAt(bytes, pixel(d, 31, 15)), word) << depth;
    }
}

// Elements are stored in groups of 32, with the first words of all 32 elements before their second
// words. The view selects what is cleared; the rectangle of the arguments stays empty.
TEST_F(ClearTest, AStructuredBufferClearWritesElementsInGroupsOf32)
{
    server()->options.KQGDW_UseCPUClearViews = 1;
    ResourceRecord record(server(), {.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER,
                                      .width = 4096, .height = 1,
                                      .flags = {{3, RM_FLAG3_STRUCTURED}, {3, RM_FLAG3_UNORDERED_ACCESS}}});
    // Eight bytes are two words per element. It has to be set before create(), which lays the
    // buffer out.
    record->stride = 8;
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    RM_RENDERTARGET_VIEW_EXC view = rtView(server(), r);
    view.header.format = HW_FORMAT_A8R8G8B8;  // 32-bit elements: the colour's first word
    // Element 33 is number 1 of the second group, and that group starts at 32 * 8 = 256. Its first
    // word is at 256 + 4 = 260, and its second one lies 32 words further on, at 260 + 128 = 388.
    view.header.firstElement = 33;
    view.header.elementCount = 1;
    RMARG_CLEAR_EXC q{};
    q.rtView = &view;
    q.flags = RM_CLEAR_UNORDERED;
    // The one colour word is written to both words of the element.
    q.color[0] = 0xcafe;
    ASSERT_EQ(rmClearRtView_exc(server(), &q), 0);
    const std::vector<uint8_t> bytes = bytesOf(r);
    EXPECT_EQ(wordAt(bytes, 260), 0xcafeu) << "element 33's first word";
    EXPECT_EQ(wordAt(bytes, 388), 0xcafeu) << "element 33's second word";
    EXPECT_EQ(wordAt(bytes, 256), 0u) << "element 32 stays";
}

// A partial clear leaves the ZL1 buffer behind the depth: the resource stops using it, and
// a later whole-view clear does not write it either.
TEST_F(ClearTest, APartialCpuDepthClearDetachesTheZl1Buffer)
{
    server()->options.KQGDW_UseCPUClearViews = 1;
    ResourceRecord record(server(), {.format = 45, .width = 32, .height = 16,
                                      .flags = {flags::kDepthStencil, flags::kNoSliceMajor}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *d = record.get();
    // Kept in a local because the partial clear takes the pointer out of the depth resource, and
    // the checks still need the buffer.
    RM_RESOURCE_EXC *z = d->depthCompanions->zl1;
    ASSERT_NE(z, nullptr);
    RM_DEPTHSTENCIL_VIEW_EXC view = dsView(server(), d);
    RMARG_CLEAR_EXC q = wholeClear(d, RM_CLEAR_DEPTH);
    q.dsView = &view;
    q.depth = floatBits(0.5f);
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    const uint32_t half = 0x38003800;  // 0.5 as two halves
    EXPECT_EQ(wordAt(bytesOf(z), pixel(z, 1, 1)), half);
    // Without the whole-view flag and with a right edge of 4, the clear covers a part of the
    // surface. The ZL1 buffer would no longer match the depth, so it is detached.
    q.flags = RM_CLEAR_DEPTH;
    q.right = 4;
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    EXPECT_EQ(d->depthCompanions->zl1, nullptr);
    q = wholeClear(d, RM_CLEAR_DEPTH);
    q.dsView = &view;
    q.depth = floatBits(1.0f);
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    // The detached buffer still holds the 0.5 of the first clear, while the depth surface has
    // moved on to 1.0.
    EXPECT_EQ(wordAt(bytesOf(z), pixel(z, 1, 1)), half);
    EXPECT_EQ(wordAt(bytesOf(d), pixel(d, 1, 1)), 0xffffffu);
    d->depthCompanions->zl1 = z;  // for the destruction's bookkeeping
}

// An internal resource frees its allocations one by one: the ZL1 buffer a partial clear
// detached is freed with the rest, once the commands that still use it are submitted.
TEST_F(ClearTest, AResourceWithoutOwnerFreesTheZl1BufferAPartialClearDetached)
{
    server()->options.KQGDW_UseCPUClearViews = 1;
    // Taken before the creation, so that the comparison at the end covers every allocation of the
    // resource, the detached one included.
    const size_t before = kqg_emu_allocation_count();
    ResourceRecord record(server(), {.format = 45, .width = 32, .height = 16,
                                      .flags = {flags::kDepthStencil, flags::kNoSliceMajor},
                                      .owned = false});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *d = record.get();
    ASSERT_NE(d->depthCompanions->zl1, nullptr);
    RM_DEPTHSTENCIL_VIEW_EXC view = dsView(server(), d);
    RMARG_CLEAR_EXC q = wholeClear(d, RM_CLEAR_DEPTH);
    q.dsView = &view;
    q.flags = RM_CLEAR_DEPTH;
    q.right = 4;
    const size_t submissions = kqg_emu_submission_count();
    // Makes pending commands use the ZL1 buffer. Freeing it now would pull it from under them, so
    // the clear has to submit first.
    reference(d->depthCompanions->zl1);
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    ASSERT_EQ(d->depthCompanions->zl1, nullptr);
    EXPECT_EQ(kqg_emu_submission_count(), submissions + 1) << "what used it, before the free";
    EXPECT_EQ(record.destroy(), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
}

// A first clear with an open mask lays down a known pattern; the second may change just the masked
// bits.
TEST_F(ClearTest, ACpuStencilClearKeepsTheBitsOutsideTheWriteMask)
{
    server()->options.KQGDW_UseCPUClearViews = 1;
    ResourceRecord record(server(), {.format = 45, .width = 32, .height = 16,
                                      .flags = {flags::kDepthStencil, flags::kStencilFormat,
                                                flags::kNoSliceMajor}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *d = record.get();
    RM_RESOURCE_EXC *s = d->depthCompanions->stencil;
    RM_DEPTHSTENCIL_VIEW_EXC view = dsView(server(), d);
    RMARG_CLEAR_EXC q = wholeClear(d, RM_CLEAR_STENCIL);
    q.dsView = &view;
    q.stencil = 0xa5;
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    q.stencil = 0x0f;
    q.stencilWriteMask = 0x3c;
    ASSERT_EQ(rmClearDsView_exc(server(), &q), 0);
    // Worked out: 0x3c & 0x0f is 0x0c from the new value, 0xc3 & 0xa5 is 0x81 kept from the old
    // one, together 0x8d.
    EXPECT_EQ(bytesOf(s).at(pixel(s, 5, 5)), (0x3c & 0x0f) | (~0x3c & 0xa5));
}

// Video formats are cleared by the processor even when the option leaves clears to the GPU.
TEST_F(ClearTest, AVideoRenderTargetIsClearedByTheProcessor)
{
    ResourceRecord record(server(), {.format = HW_FORMAT_YUY2, .width = 16, .height = 8,
                                      .flags = {flags::kRenderTarget, flags::kNoSliceMajor}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    RM_RENDERTARGET_VIEW_EXC view = rtView(server(), r);
    lastSubmission();
    RMARG_CLEAR_EXC q = wholeClear(r, RM_CLEAR_COLOR);
    q.rtView = &view;
    // Both halves of the word are 0x8010, so a 32-bit read gives the same result from either half.
    q.color[0] = 0x80108010;
    ASSERT_EQ(rmClearRtView_exc(server(), &q), 0);
    EXPECT_EQ(wordAt(bytesOf(r), pixel(r, 3, 7)), 0x80108010u);
    // The absence of the draw command is checked besides the bytes, since the right pixels alone
    // would not tell which path wrote them.
    EXPECT_EQ(lastSubmission().find({server()->commandWords[23]}), -1) << "no drawn clear";
}

// The copy engine fills a buffer's unordered-access view with the colour's low bits for
// elements of up to 32 bits and with 0 for wider ones.
TEST_F(ClearTest, ACopyEngineBufferClearFillsBySizeOfTheViewsElements)
{
    ResourceRecord record(server(), {.format = HW_FORMAT_RAW_BUFFER, .dimension = RM_DIMENSION_BUFFER,
                                      .width = 256, .height = 1,
                                      .flags = {{3, RM_FLAG3_UNORDERED_ACCESS}}});
    ASSERT_EQ(record.create(), 0);
    RM_RESOURCE_EXC *r = record.get();
    // The first format has 32-bit elements, and format 12 has 64-bit ones.
    for (const auto &[format, word] : {std::pair{HW_FORMAT_A8R8G8B8, 0x12345678u}, {12u, 0u}}) {
        SCOPED_TRACE(format);
        RM_RENDERTARGET_VIEW_EXC view = rtView(server(), r);
        // Changed after creation, so the fill depends on the view's format and not on the raw
        // format of the buffer.
        view.header.format = format;
        RMARG_CLEAR_EXC q{};
        q.rtView = &view;
        q.flags = RM_CLEAR_UNORDERED;
        q.right = 4;
        q.bottom = 1;
        q.color[0] = 0x12345678;
        // A second word that differs from the first, so a wide element that took any of the colour
        // would not pass as 0.
        q.color[1] = 0x9abcdef0;
        ASSERT_EQ(rmClearRtView_exc(server(), &q), 0);
        const Commands c = lastSubmission();
        const long fill = c.find({0x30030414});  // registers 0x414-0x420
        // Must hold before the next line, which would otherwise index the words from -1.
        ASSERT_GE(fill, 0);
        // The word after the header belongs to register 0x414 and registers are four bytes apart,
        // so the third word after it is for 0x41c.
        EXPECT_EQ(c.words[fill + 3], word) << "the fill value, register 0x41c";
    }
}

// ---------------------------------------------------------------------------------------
// The cleared state of bound targets and of shader-resource reads

void clearSlice(RM_SLICEINFO_EXC &slice, std::vector<uint32_t> value)
{
    // Added to the status, so bits set earlier, such as the packing, survive.
    slice.status |= RM_SLICE_CLEARED;
    // Copies as many words as were given; the rest of the clear value stays as it was.
    std::copy(value.begin(), value.end(), slice.clearValue);
}

// Three render targets cleared to X, Y and X: X is the value of slots 0 and 2, slot 1
// is resolved and not marked, the clear-colour registers get X.
TEST_F(ClearTest, RenderTargetsVoteForTheClearColourMostOfThemHold)
{
    const std::vector<uint32_t> x{1, 2, 3, 4};
    const std::vector<uint32_t> y{5, 6, 7, 8};
    HandResource targets[3];
    RM_RENDERTARGET_VIEW_EXC views[3]{};
    RM_RENDERTARGET_VIEW_EXC *slots[8]{};
    for (uint32_t s = 0; s < 3; ++s) {
        targets[s].set(flags::kRenderTarget);
        clearSlice(targets[s].slice(0, 0), s == 1 ? y : x);
        views[s].header.resource = targets[s].get();
        views[s].header.sliceCount = 1;
        slots[s] = &views[s];
    }
    // Slots 0 and 2 hold the same colour, but slot 2 is compressible, which adds 0x8000 to its
    // register value.
    targets[2].sub(0).flags = RM_SUB_COMPRESSIBLE;
    // The packing bits on slot 1 remain after it loses the vote and show up as 0x1000 and in the
    // aux mask.
    targets[1].slice(0, 0).status |= 1u << RM_SLICE_PACKING_SHIFT;
    uint32_t status = 0;
    uint32_t aux = 0;
    const Commands c = emitted([&](uint32_t **cursor) {
        EXPECT_EQ(rmUpdateRtFbStatus_exc(server(), slots, 0x7, &status, &aux, cursor), 0);
    });
    // A group of three is header, value and the mask 0xd000, which is made of the bits 0x8000,
    // 0x4000 and 0x1000. Slot 0 gets 0x4000 for its clear, slot 1 only the packing bit, slot 2
    // 0xc000. The last group loads the winning colour.
    EXPECT_EQ(c.words, (std::vector<uint32_t>{0x31001c04, 0x4000, 0xd000,          //
                                              0x31001c08, 0x1000, 0xd000,          //
                                              0x31001c0c, 0xc000, 0xd000,          //
                                              0x30032468, 1, 2, 3, 4}));
    // One bit per slot: 0 and 2 use the clear colour.
    EXPECT_EQ(status, 0x5u);
    EXPECT_EQ(aux, 0x2u);
}

// With a single cleared slice there is nothing to reconcile, so the cleared state is kept and its
// value is loaded into a register for the hardware.
TEST_F(ClearTest, ACleanDepthViewOfOneClearedSliceSwitchesAutoClearOn)
{
    server()->options.KQGDW_ZAutoClear = 1;
    for (const bool compressible : {false, true}) {
        HandResource d;
        d.set(flags::kDepthStencil);
        clearSlice(d.slice(0, 0), {0x1234});
        d.sub(0).flags = compressible ? RM_SUB_COMPRESSIBLE : 0;
        RM_DEPTHSTENCIL_VIEW_EXC view{};
        view.header.resource = d.get();
        view.header.sliceCount = 1;
        uint32_t status = 0;
        uint32_t aux = 0;
        const Commands c = emitted([&](uint32_t **cursor) {
            rmUpdateDsFbStatus_exc(server(), &view, 0, &status, &aux, cursor);
        });
        // 0x2000 switches the auto clear on, and a compressible subresource adds 0x4000. The mask
        // 0x6000 covers both, so the bit is also switched off where it does not apply.
        EXPECT_EQ(c.words, (std::vector<uint32_t>{0x31001420, compressible ? 0x6000u : 0x2000u,
                                                  0x6000, 0x3000203c, 0x1234}));
        // Bit 8 stands for depth, just above the bits 0 to 7 of the eight render-target slots.
        EXPECT_EQ(status, 0x100u);
        EXPECT_EQ(aux, 0u);
    }
}

// The call answers 1 when the slices of the view share one cleared state and value, and 0 when
// they are not cleared, in which case nothing needs resolving. Mixed values are resolved first and
// then also give 0.
TEST_F(ClearTest, BeforeAFastClearSlicesAreUniformNoneOrMixed)
{
    HandResource r(3);
    r.set(flags::kRenderTarget);
    RM_VIEW_EXC view{};
    view.resource = r.get();
    view.sliceCount = 3;
    view.mipCount = 1;
    EXPECT_EQ(rmiUpdateAutoClearStatusBeforeFastClear_exc(server(), &view, RM_AUTOCLEAR_RT), 0)
        << "none cleared";
    for (uint32_t i = 0; i < 3; ++i)
        clearSlice(r.slice(i, 0), {9, 9, 9, 9});
    EXPECT_EQ(rmiUpdateAutoClearStatusBeforeFastClear_exc(server(), &view, RM_AUTOCLEAR_RT), 1);
    // A difference in the fourth word alone is enough, so all 16 bytes of the clear value are
    // compared.
    r.slice(2, 0).clearValue[3] = 8;
    // A resolve needs command space and a plain comparison does not. The error therefore proves
    // that mixed slices take the resolving path.
    __ServiceRec *service = server()->pService;
    server()->pService = nullptr;
    EXPECT_EQ(rmiUpdateAutoClearStatusBeforeFastClear_exc(server(), &view, RM_AUTOCLEAR_RT), kNoSpace)
        << "mixed values need a resolve";
    server()->pService = service;
    EXPECT_EQ(rmiUpdateAutoClearStatusBeforeFastClear_exc(server(), &view, RM_AUTOCLEAR_RT), 0);
    // A view of no slices has none that differs, so it counts as uniform.
    view.sliceCount = 0;
    EXPECT_EQ(rmiUpdateAutoClearStatusBeforeFastClear_exc(server(), &view, RM_AUTOCLEAR_RT), 1);
}

struct RangeCase {
    std::string name;
    ResourceFlagList flags;
    // The depth-stencil code of the resource. It decides how a clear value is turned into the word
    // a shader reads.
    uint32_t dsCode;
    uint32_t texAutoClear;
    std::vector<std::vector<uint32_t>> values;  // per slice; empty: not cleared
    // Status bits added to each slice besides the cleared mark, such as compressed or packed.
    uint8_t extraStatus;
    RM_SHADERRESOURCE_RANGE_INFO expected;
};

class SrRangeTest : public ClearTest, public testing::WithParamInterface<RangeCase> {};

// Builds one slice per entry of the case's values and asks for the range twice, first for its
// description and then for the decision whether the read can use the clear value.
TEST_P(SrRangeTest, ReportsTheClearedStateOfTheSlicesRead)
{
    const RangeCase &t = GetParam();
    server()->options.KQGDW_TexAutoClear = t.texAutoClear;
    const auto n = static_cast<uint32_t>(t.values.size());
    HandResource r(n);
    for (const auto &flag : t.flags)
        r.set(flag);
    r.setDsCode(t.dsCode);
    r->bitsPerElement = 32;
    for (uint32_t i = 0; i < n; ++i) {
        if (!t.values[i].empty())
            clearSlice(r.slice(i, 0), t.values[i]);
        r.slice(i, 0).status |= t.extraStatus;
    }
    RM_SHADERRESOURCE_VIEW_EXC view{};
    view.header.resource = r.get();
    view.header.sliceCount = n;
    view.header.mipCount = 1;
    RM_SHADERRESOURCE_RANGE_INFO info{};
    rmGetSrRangeInfo_exc(server(), &view, &info);
    const RM_SHADERRESOURCE_RANGE_INFO &e = t.expected;
    EXPECT_EQ(info.hasState, e.hasState);
    EXPECT_EQ(info.hasAux, e.hasAux);
    EXPECT_EQ(info.uniform, e.uniform);
    EXPECT_EQ(info.isDefault, e.isDefault);
    EXPECT_EQ(info.partial, e.partial);
    // The clear value has a meaning only if all slices agree on it.
    if (e.uniform) {
        EXPECT_EQ(info.clearValue[0], e.clearValue[0]);
        EXPECT_EQ(info.clearValue[1], e.clearValue[1]);
    }
    uint32_t value[2] = {};
    int isDefault = -1;
    std::vector<uint32_t> buffer(64);
    uint32_t *cursor = buffer.data();
    // The two calls have to agree: a read can use the auto clear when the range is uniform and
    // carries either state.
    EXPECT_EQ(rmCanSrAutoClear_exc(server(), &view, value, &isDefault, &cursor),
              e.uniform && (e.hasState || e.partial) ? 1u : 0u);
}

const std::vector<uint32_t> kNone{};
// The bits of 1.0f.
const uint32_t kOne = 0x3f800000;

// For render targets the first two words count: {0, 0, 5, 5} and {0, 0, 6, 6} are uniform, {1, 2}
// and {1, 3} are not. A compressed depth slice holds float bits, so 1.0f is reported as the 24-bit
// 0xffffff, while a plain one already holds the formatted word 0xffff00 and is passed on
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, SrRangeTest,
    testing::Values(
        RangeCase{"RenderTargetClearedToZeroIsDefault", {flags::kRenderTarget}, 0, 1,
                  {{0, 0, 5, 5}, {0, 0, 6, 6}}, 0, {1, 0, 1, 1, 0, {0, 0}}},
        RangeCase{"RenderTargetComparesEightBytes", {flags::kRenderTarget}, 0, 1,
                  {{1, 2}, {1, 3}}, 0, {0, 0, 0, 0, 1, {}}},
        RangeCase{"WithoutTextureAutoClearNeverUniform", {flags::kRenderTarget}, 0, 0,
                  {{1, 2}, {1, 2}}, 0, {0, 0, 0, 0, 1, {}}},
        RangeCase{"UnclearedButPackedHasState", {flags::kRenderTarget}, 0, 1, {kNone, kNone},
                  1u << RM_SLICE_PACKING_SHIFT, {1, 1, 0, 0, 0, {}}},
        RangeCase{"CompressedDepthStoresAFloat", {flags::kDepthStencil}, 4, 1, {{kOne}},
                  RM_SLICE_COMPRESSED, {1, 0, 1, 1, 0, {0xffffff, 0xffffff}}},
        RangeCase{"PlainDepthStoresTheFormattedWord", {flags::kDepthStencil}, 2, 1,
                  {{0xffff00}}, 0, {1, 0, 1, 1, 0, {0xffff00, 0xffff00}}},
        RangeCase{"StencilZeroIsDefault", {flags::kStencilFormat}, 1, 1, {{0}}, 0,
                  {1, 0, 1, 1, 0, {0, 0}}}),
    [](const testing::TestParamInfo<RangeCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Depth conversions

TEST(FormattedZ, ConvertsByTheDepthFieldOfTheCode)
{
    // Neighbouring codes such as 2 and 3 share a depth field. 2 keeps 16 bits moved up by 8, so
    // 1.0 becomes 0xffff00; 4 keeps 24 bits and gives 0xffffff; 8 and 9 keep the float's own bits.
    const struct {
        DEPTH_STENCIL_FORMAT code;
        float z;
        uint32_t word;
    } cases[] = {{2, 1.0f, 0xffff00}, {3, 0.0f, 0}, {4, 1.0f, 0xffffff}, {5, 0.0f, 0},
                 {8, 0.5f, 0x3f000000}, {9, 0.25f, 0x3e800000}};
    // Converts there and back. The depths are ones that each format holds exactly, so the round
    // trip can be compared without a tolerance.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // A value that no case expects, so a conversion that wrote nothing would fail.
        uint32_t word = 0xdead;
        rmiConvertToFormattedZ_exc(c.code, &word, c.z);
        EXPECT_EQ(word, c.word);
        float z = -1;
        rmiConvertFromFormattedZ_exc(c.code, &z, c.word);
        EXPECT_EQ(z, c.z);
    }
    // Code 1 has no depth field, and both conversions must then leave the output as the caller set
    // it.
    uint32_t untouched = 0xdead;
    rmiConvertToFormattedZ_exc(1, &untouched, 1.0f);
    EXPECT_EQ(untouched, 0xdeadu) << "stencil only";
    float z = -1;
    rmiConvertFromFormattedZ_exc(1, &z, 0);
    EXPECT_EQ(z, -1.0f);
}

}  // namespace

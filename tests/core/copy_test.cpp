// The copy engine: packets of video, host and descriptor copies and of fills, the
// cutting of linear copies into rectangles, and host data that goes through a temporary
// allocation. Packets are decoded here from the packet format and applied to memory
// images, so that tables of copy requests check what lands where; the same tables can be
// run against the emulated kernel once it executes copy-engine work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_copy_exc.h"
#include "core/rm_resource_exc.h"
#include "server_fixture.h"
#include "support/status_codes.h"

namespace {

using coretest::packed;

// Checks the copy engine's work in two ways. CopyTest builds requests, takes the resulting words
// and patches from a submission or from the open buffer, and lets parse() split them into packets,
// which are compared word by word or played by apply() onto byte images. CopyEngineRunTest sends
// requests of the same kinds to the emulated kernel and compares the allocations' memory with an
// image worked out from the request. Both use the fixture's server and context 0, so a test
// submits or drops what one request wrote before it looks at the next one's commands.
constexpr int kNoSpace = static_cast<int>(0x80000008);
using kqgtest::kInvalidArgument;
// Closes a request's packets. parse() counts it apart from them, so a copy cut into several
// packets can be shown to carry it once.
const std::vector<uint32_t> kTrailer = {0xd0140000, 0xd0180000, 0xef000400};

// ---------------------------------------------------------------------------------------
// Packets as the copy engine reads them

struct Packet {
    char kind = '?';  // 'V' video copy, 'H' host copy, 'F' fill
    std::vector<uint32_t> words;  // host data included
    uint32_t dstOffset = 0, srcOffset = 0;  // from the patches of their address words
    uint32_t dstEntry = 0, srcEntry = 0;    // allocation-list indices
};

// One submission, or one open buffer, as words with their patches, plus what parse() makes of
// them. Words and patches must be filled in first and share the same origin, since parse() finds a
// packet's addresses by word index.
struct Commands {
    std::vector<uint32_t> words;
    std::vector<kqg_emu_patch_entry> patches;  // locations in dwords from the first word
    std::vector<Packet> packets;
    size_t trailers = 0;
};

// Finds the patch that gives the word at this location its address. Entries with allocation index
// 0 are the ones that close a slot, so they are passed over. Returns null when the word has no
// address patch.
const kqg_emu_patch_entry *patchAt(const Commands &c, size_t location)
{
    for (const kqg_emu_patch_entry &p : c.patches)
        if (p.location == location && p.allocation_index != 0)
            return &p;
    return nullptr;
}

// Splits the words into packets and trailers; every address word must carry a patch and
// every packet must close its slots at its end.
void parse(Commands &c)
{
    const std::vector<uint32_t> &w = c.words;
    size_t i = 0;
    while (i < w.size()) {
        // The length test comes first so that the three-word slice stays inside the buffer.
        if (i + 3 <= w.size() && std::vector<uint32_t>(w.begin() + i, w.begin() + i + 3) == kTrailer) {
            ++c.trailers;
            i += 3;
            continue;
        }
        Packet p;
        size_t length = 0, dstWord = 0, srcWord = 0;
        // The first word tells the kinds apart, and with it the packet's length and where its
        // address words stand. srcWord stays 0 for a packet without a source allocation.
        if (w[i] == 0x30000444) {
            p.kind = 'V', length = 25, dstWord = 6, srcWord = 1;
        } else if (w[i] == 0x3000044c) {
            // A host copy has 18 fixed words plus the data count in the low 26 bits of word 17, so
            // 0xc0000002 makes 20 words. If the buffer ends before word 17, the length of 18 makes
            // the bounds check below fail.
            p.kind = 'H', length = 18 + (i + 17 < w.size() ? (w[i + 17] & 0x3ffffff) : 0), dstWord = 1;
        } else if (w[i] == 0x30030414) {
            p.kind = 'F', length = 22, dstWord = 6;
        } else {
            // An unknown first word gives no length, so there is no way to find the next packet
            // and parsing stops.
            ADD_FAILURE() << "no packet at word " << i << ": 0x" << std::hex << w[i];
            return;
        }
        // A failed assertion leaves parse() only; the caller goes on with the packets collected so
        // far.
        ASSERT_LE(i + length, w.size());
        p.words.assign(w.begin() + i, w.begin() + i + length);
        const kqg_emu_patch_entry *dst = patchAt(c, i + dstWord);
        ASSERT_NE(dst, nullptr) << "destination address of the packet at " << i;
        p.dstOffset = dst->offset;
        p.dstEntry = dst->allocation_index;
        if (srcWord) {
            const kqg_emu_patch_entry *src = patchAt(c, i + srcWord);
            ASSERT_NE(src, nullptr) << "source address of the packet at " << i;
            p.srcOffset = src->offset;
            p.srcEntry = src->allocation_index;
        }
        // The closing entries sit at the word just after the packet. A video copy closes two
        // slots, source and destination; the other kinds close one.
        size_t closed = 0;
        for (const kqg_emu_patch_entry &patch : c.patches)
            closed += patch.location == i + length && patch.allocation_index == 0;
        EXPECT_EQ(closed, srcWord ? 2u : 1u) << "slots closed after the packet at " << i;
        c.packets.push_back(p);
        i += length;
    }
}

// Reads the element size from bits 20 to 26 of a surface word: 0x05200010 gives 0x52, two bytes.
// An unlisted code gives 0, which makes apply() write nothing and piecesOf() skip its division.
uint32_t elementBytes(uint32_t surface)
{
    switch ((surface >> 20) & 0x7f) {
    case 0x3d: return 1;
    case 0x52: return 2;
    case 0x50: return 4;
    case 0x0b: return 8;
    case 0x03: return 16;
    default: return 0;
    }
}

// Applies a packet between linear memory images under its write mask; `written` collects
// the destination bytes the mask lets through.
void apply(const Packet &p, std::vector<uint8_t> &dst, const std::vector<uint8_t> &src,
           std::set<uint64_t> *written = nullptr)
{
    const std::vector<uint32_t> &w = p.words;
    const bool video = p.kind == 'V', host = p.kind == 'H';
    // A video copy and a fill keep the destination surface and the mask in words 9 and 11, a host
    // copy in words 4 and 6.
    const uint32_t surface = video || p.kind == 'F' ? w[9] : w[4];
    const uint32_t mask = video || p.kind == 'F' ? w[11] : w[6];
    // Position and extent hold two 16-bit halves, the horizontal one low: 0x00020004 as an extent
    // is 4 elements by 2 rows.
    const uint32_t position = video ? w[23] : host ? w[15] : w[20];
    const uint32_t extent = video ? w[24] : host ? w[16] : w[21];
    // The low 20 bits are the distance between rows in bytes, so 0x05000080 is 128 bytes, or 32
    // four-byte elements.
    const uint32_t eb = elementBytes(surface), pitch = surface & 0xfffff;
    ASSERT_EQ(surface & (1u << 27), 0u) << "linear surfaces only";
    const uint32_t width = extent & 0xffff, rows = extent >> 16;
    const uint32_t dx = position & 0xffff, dy = position >> 16;
    const uint32_t sx = video ? w[22] & 0xffff : 0, sy = video ? w[22] >> 16 : 0;
    // Inline host data has its rows packed without gaps, so their distance follows from the copy's
    // width rather than from a source surface.
    const uint32_t srcPitch = video ? w[4] & 0xfffff : width * eb;
    // The counters are 64 bits wide so that the byte offsets computed from them are too.
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t e = 0; e < width; ++e)
            for (uint32_t k = 0; k < eb; ++k) {
                const uint64_t d = p.dstOffset + (dy + r) * pitch + (dx + e) * eb + k;
                // The mask byte is picked by the destination address modulo 4, not by the place
                // inside the element, so a 32-bit mask also works for one-byte elements.
                const uint8_t m = static_cast<uint8_t>(mask >> (8 * (d % 4)));
                if (!m)
                    continue;
                uint8_t value = 0;
                if (video)
                    value = src.at(p.srcOffset + (sy + r) * srcPitch + (sx + e) * eb + k);
                else if (host)
                    value = static_cast<uint8_t>(w.at(18 + (r * srcPitch + e * eb + k) / 4) >>
                                                 (8 * ((r * srcPitch + e * eb + k) % 4)));
                else
                    value = static_cast<uint8_t>(w[3] >> (8 * (k % 4)));
                ASSERT_LT(d, dst.size());
                // Only the bits set in the mask change: 0xee with source 0x40 under mask 0xf0
                // becomes 0x4e.
                dst[d] = static_cast<uint8_t>((dst[d] & ~m) | (value & m));
                if (written)
                    written->insert(d);
            }
}

// Bytes count up from the first value and go from 255 back to 0, so a copy that lands one byte off
// shows up in a comparison.
std::vector<uint8_t> pattern(size_t bytes, uint8_t first)
{
    std::vector<uint8_t> image(bytes);
    std::iota(image.begin(), image.end(), first);
    return image;
}

// A linear copy request: offsets and length in bits.
HWMARG_VIDMEMCOPY_EXC linearRequest(MM_ALLOCATION_EXC *dst, uint64_t dstBits, MM_ALLOCATION_EXC *src,
                                    const void *host, uint64_t srcBits, uint64_t lengthBits)
{
    // The host pointer is passed as an integer, and its presence sets srcInHost. Bit offsets are
    // narrowed to 32 bits and must stay below 2^32; the length keeps 64 bits.
    HWMARG_VIDMEMCOPY_EXC request{};
    request.buf.pDstAllocation = dst;
    request.buf.dstBitOffset = static_cast<uint32_t>(dstBits);
    request.buf.pSrcAllocation = src;
    request.buf.srcHostAddress = reinterpret_cast<uintptr_t>(host);
    request.buf.srcInHost = host ? 1 : 0;
    request.buf.srcBitOffset = static_cast<uint32_t>(srcBits);
    request.buf.lengthBits = lengthBits;
    return request;
}

// One surface of a 2D request. Width and height are in elements and describe the surface, not the
// copy. With the flags left at zero it is linear, and its rows are width times bits / 8 bytes
// long.
HWMARG_DESC2D_EXC side(MM_ALLOCATION_EXC *allocation, uint32_t offset, uint32_t bits, uint32_t width,
                       uint32_t height, uint32_t x, uint32_t y)
{
    HWMARG_DESC2D_EXC s{};
    s.pAllocation = allocation;
    s.offset = offset;
    s.bitsPerElement = bits;
    s.width = width;
    s.height = height;
    s.x = x;
    s.y = y;
    return s;
}

// A host source has no allocation: the pointer and the HWM_DESC_HOST flag take its place. Width is
// the full row length of the host data, which may exceed the width copied.
HWMARG_DESC2D_EXC hostSource(const void *host, uint32_t bits, uint32_t width, uint32_t height,
                             uint32_t x, uint32_t y)
{
    HWMARG_DESC2D_EXC s = side(nullptr, 0, bits, width, height, x, y);
    s.pHost = host;
    s.flags = HWM_DESC_HOST;
    return s;
}

// HWM_COPY_2D is added to the caller's flags; the requests of linearRequest() go without it and
// use the buf fields instead.
HWMARG_VIDMEMCOPY_EXC rectRequest(const HWMARG_DESC2D_EXC &dst, const HWMARG_DESC2D_EXC &src,
                                  DUZ2_SIZE size, uint8_t flags = 0)
{
    HWMARG_VIDMEMCOPY_EXC request{};
    request.dst = dst;
    request.src = src;
    request.size = size;
    request.flags = HWM_COPY_2D | flags;
    return request;
}

// Gives the tests allocations that last until teardown, and ways to read back the commands built
// for a request, either from a submission or from the open buffer.
class CopyTest : public coretest::EngineTest {
protected:
    // The flush comes first because a pending buffer may still name these allocations and would
    // hold their release back. The base teardown comes last, as freeing needs the server.
    void TearDown() override
    {
        cmFlush(service_.get(), 0);
        for (MM_ALLOCATION_EXC &a : allocations_)
            mmFree_exc(server(), &a);
        coretest::EngineTest::TearDown();
    }

    // Makes one allocation in the local pool and returns its record. The record belongs to the
    // fixture, which frees it in TearDown(), so callers just pass it on to requests.
    MM_ALLOCATION_EXC *allocate(uint32_t size)
    {
        MM_ALLOCATION_EXC &record = allocations_.emplace_back();
        MMARG_ALLOC_EXC request{size, 0, MM_POOL_LOCAL, MM_DRIVERID_VIDEO, nullptr, &record};
        EXPECT_EQ(mmAlloc_exc(server(), &request), 0);
        return &record;
    }

    // The commands of the last submission.
    Commands submittedCommands()
    {
        Commands c;
        c.words = submitted();
        c.patches = submittedCommandPatches();
        parse(c);
        return c;
    }

    // The commands built in context 0, read before the buffer goes; the kernel is told to
    // refuse it, so that copies of ranges beyond the test's allocations never run.
    Commands droppedCommands()
    {
        const __SvcGPUContextRec &c0 = context(0);
        Commands c;
        // The buffer begins with a four-dword header, which is left out here.
        c.words.assign(c0.pBufferStart + 4, c0.pWritePointer);
        // Patch locations in the context are bytes from the buffer's start. Dividing by 4 and
        // taking off the header's 4 dwords makes them indices into the words above, so byte 20
        // becomes word 1.
        for (uint32_t p = 0; p < c0.patchListCount; ++p) {
            const __SvcPatchListEntry &e = c0.pPatchList[p];
            c.patches.push_back({e.allocationIndex, e.slotWord, e.patchWord, e.offset,
                                 e.location / 4 - 4, e.splitPoint});
        }
        // The refusal covers one submission, which the flush below uses up, so the next case
        // starts with a new buffer. Parsing then works on the copies taken above.
        kqg_emu_fail_escape(10, 0x80000001, 1);
        cmFlush(service_.get(), 0);
        parse(c);
        return c;
    }

    // The handle of the open buffer's one allocation other than `known`.
    uint32_t otherListedHandle(const MM_ALLOCATION_EXC *known)
    {
        const __SvcGPUContextRec &c0 = context(0);
        uint32_t other = 0;
        // Starts at 1 because index 0 stands for no allocation, as in patchAt(). The result stays
        // 0 if nothing else is listed, and a second stranger fails the expectation.
        for (uint32_t l = 1; l < c0.allocationListCount; ++l)
            if (c0.pAllocationList[l].hList != kernelHandle(*known)) {
                EXPECT_EQ(other, 0u) << "one other allocation";
                other = c0.pAllocationList[l].hList;
            }
        return other;
    }

    // Turns a packet's allocation-list index into a kernel handle through the last submission's
    // list. An index past the end gives 0.
    uint32_t entryHandle(uint32_t entry)
    {
        const std::vector<kqg_emu_allocation_entry> list = submittedAllocations(kqg_emu_submission_count() - 1);
        return entry < list.size() ? list[entry].handle : 0;
    }

    // A deque keeps its elements in place when more are added at the end, so pointers returned by
    // allocate() remain valid.
    std::deque<MM_ALLOCATION_EXC> allocations_;
};

// ---------------------------------------------------------------------------------------
// Golden packets

TEST_F(CopyTest, TwoDimensionalVideoCopyPacketAndItsAddresses)
{
    MM_ALLOCATION_EXC *dst = allocate(4096), *src = allocate(4096);
    HWMARG_VIDMEMCOPY_EXC request = rectRequest(side(dst, 64, 32, 32, 8, 3, 1),
                                                side(src, 128, 32, 16, 8, 1, 2), {4, 2}, HWM_COPY_OPTION);
    ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
    const Commands c = submittedCommands();
    // Address words are 0 in the command, with the real offsets in the patches. The last three
    // words before the trailer are the source position (1, 2), the destination position (3, 1) and
    // the extent 4 x 2. HWM_COPY_OPTION shows as 0x8 in the word 0xbdcc3088.
    const std::vector<uint32_t> golden = {
        0x30000444, 0, 0, 0x30000448, 0x05000040, 0x3000044c, 0, 0, 0x30000450, 0x05000080,
        0x30000410, 0xffffffff, 0x3000040c, 0, 0x3001042c, 0, 0, 0x30000400, 0, 0x30000404,
        0x3fff3fff, 0xbdcc3088, 0x00020001, 0x00010003, 0x00020004, 0xd0140000, 0xd0180000, 0xef000400};
    EXPECT_EQ(c.words, golden);
    // Two address patches and the two entries that close their slots.
    ASSERT_EQ(c.patches.size(), 4u);
    EXPECT_EQ(c.patches[0].slot, static_cast<uint32_t>(SlotBase[1]));
    EXPECT_EQ(c.patches[0].offset, 128u);
    EXPECT_EQ(c.patches[1].slot, static_cast<uint32_t>(SlotBase[2]));
    EXPECT_EQ(c.patches[1].offset, 64u);
    EXPECT_EQ(entryHandle(c.patches[0].allocation_index), kernelHandle(*src));
    EXPECT_EQ(entryHandle(c.patches[1].allocation_index), kernelHandle(*dst));
    const std::vector<kqg_emu_allocation_entry> list = submittedAllocations(kqg_emu_submission_count() - 1);
    EXPECT_EQ(list[c.patches[1].allocation_index].flags & 1, 1u) << "the destination is written";
    EXPECT_EQ(list[c.patches[0].allocation_index].flags & 1, 0u) << "the source is read";

    std::vector<uint8_t> image(4096, 0xee);
    const std::vector<uint8_t> source = pattern(4096, 0);
    apply(c.packets[0], image, source);
    // Destination rows are 32 elements of 4 bytes, 128 bytes, and source rows 16 elements, 64
    // bytes; the 16 bytes compared per row are the 4 elements copied.
    for (uint32_t row = 0; row < 2; ++row)
        EXPECT_EQ(std::memcmp(&image[64 + (1 + row) * 128 + 3 * 4], &source[128 + (2 + row) * 64 + 4], 16), 0);
}

TEST_F(CopyTest, ColourKeyedCopiesMaskTheKeyByTheSourceFormat)
{
    MM_ALLOCATION_EXC *dst = allocate(4096), *src = allocate(4096);
    RM_RESOURCE_EXC owner{};
    struct Case {
        uint32_t format;
        bool keyed;
        uint32_t start, keyMask, key;
    };
    // Format 81 leaves the top byte out of the key mask, format 80 keeps 32 bits. A keyed copy
    // adds 0x10 to the start word, and without a key the mask and key words are 0.
    const Case cases[] = {{81, true, 0xbdcc3090, 0xffffff, 0x123456},
                          {80, true, 0xbdcc3090, 0xffffffff, 0x123456},
                          {81, false, 0xbdcc3080, 0, 0}};
    for (const Case &c : cases) {
        owner.format = c.format;
        // The format is found through the allocation's owner; the request itself doesn't carry it.
        src->pOwner = &owner;
        HWMARG_VIDMEMCOPY_EXC request =
            rectRequest(side(dst, 0, 32, 16, 16, 0, 0), side(src, 0, 32, 16, 16, 0, 0), {8, 8});
        request.src.flags = c.keyed ? HWM_DESC_COLOR_KEY : 0;
        request.src.colorKey = 0x123456;
        ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
        const std::vector<uint32_t> words = submitted();
        EXPECT_EQ(words[21], c.start) << "format " << c.format;
        EXPECT_EQ(words[15], c.keyMask) << "format " << c.format;
        EXPECT_EQ(words[16], c.key) << "format " << c.format;
    }
    // The owner is a local of this test, while the allocation is freed later in TearDown().
    src->pOwner = nullptr;
}

TEST_F(CopyTest, HostCopyCarriesTheRowsOfAWiderSource)
{
    MM_ALLOCATION_EXC *dst = allocate(4096);
    const std::vector<uint16_t> host = {0x100, 0x101, 0x102, 0x103, 0x110, 0x111, 0x112, 0x113,
                                        0x120, 0x121, 0x122, 0x123};
    openBuffer();
    HWMARG_VIDMEMCOPY_EXC request =
        rectRequest(side(dst, 32, 16, 8, 4, 2, 1), hostSource(host.data(), 16, 4, 3, 1, 1), {2, 2});
    ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
    const Commands c = submittedCommands();
    // From (1, 1) of the 4-wide source the copy takes 0x111, 0x112 and 0x121, 0x122, two elements
    // to a dword with the first one low. Word 17 counts these two data dwords in its low bits.
    const std::vector<uint32_t> golden = {
        0x3000044c, 0, 0, 0x30000450, 0x05200010, 0x30000410, 0xffffffff, 0x3000040c, 0, 0x30000400,
        0, 0x30000404, 0x3fff3fff, 0xbdcc32c0, 0, 0x00010002, 0x00020002, 0xc0000002,
        0x01120111, 0x01220121, 0xd0140000, 0xd0180000, 0xef000400};
    EXPECT_EQ(c.words, golden);
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].dstOffset, 32u);
}

TEST_F(CopyTest, FillPacket)
{
    MM_ALLOCATION_EXC *target = allocate(8192);
    HWMARG_VIDMEMCOLORFILL_EXC fill{};
    fill.target = side(target, 256, 32, 64, 8, 2, 3);
    fill.size = {5, 4};
    fill.fillValue = 0xaabbccdd;
    fill.option = 1;
    ASSERT_EQ(hwmiVidMemColorFill_exc(server(), &fill, nullptr), 0);
    const Commands c = submittedCommands();
    // The fill value stands in word 3. Position (2, 3) and size 5 x 4 become 0x00030002 and
    // 0x00040005, and 64 elements of 4 bytes give the row distance 0x100.
    const std::vector<uint32_t> golden = {
        0x30030414, 0xffffffff, 0xffffffff, 0xaabbccdd, 0, 0x3000044c, 0, 0, 0x30000450, 0x05000100,
        0x30000410, 0xffffffff, 0x3000040c, 0, 0x30000400, 0, 0x30000404, 0x3fff3fff, 0xbdcc33c8, 0,
        0x00030002, 0x00040005, 0xd0140000, 0xd0180000, 0xef000400};
    EXPECT_EQ(c.words, golden);
    std::vector<uint8_t> image(8192, 0);
    std::set<uint64_t> written;
    apply(c.packets[0], image, {}, &written);
    EXPECT_EQ(written.size(), 5u * 4 * 4);
    // The first filled element starts 3 rows of 256 bytes and 2 elements past offset 256; its
    // lowest byte comes first in memory.
    EXPECT_EQ(image[256 + 3 * 256 + 2 * 4], 0xdd);
}

TEST_F(CopyTest, SurfaceWordsByElementSizeAndTiling)
{
    MM_ALLOCATION_EXC *target = allocate(4096);
    struct Case {
        uint32_t bits;
        uint8_t flags;
        uint32_t width, height, surface;
    };
    // For the linear cases the low bits are the row length in bytes: 100 elements of 16 bits are
    // 200, 0xc8. A 24-bit element gets no size code, just the pitch 300. The 200 x 33 tiled
    // surface gets the same word as 256 x 64, the next powers of two.
    const Case cases[] = {
        {8, 0, 100, 4, 0x03d00064},
        {16, 0, 100, 4, 0x052000c8},
        {32, 0, 100, 4, 0x05000190},
        {64, 0, 100, 4, 0x00b00320},
        {128, 0, 100, 4, 0x00300640},
        {24, 0, 100, 4, 0x0000012c},
        {32, HWM_DESC_TILED | HWM_DESC_POW2_TILED, 256, 64, 0x2d000068},
        {32, HWM_DESC_TILED | HWM_DESC_POW2_TILED, 200, 33, 0x2d000068},
        {32, HWM_DESC_TILED, 256, 128, 0x0d000804},  // 64 x 64 tiles of 32-bit elements
    };
    for (const Case &c : cases) {
        HWMARG_VIDMEMCOLORFILL_EXC fill{};
        fill.target = side(target, 0, c.bits, c.width, c.height, 0, 0);
        fill.target.flags = c.flags;
        fill.size = {1, 1};
        ASSERT_EQ(hwmiVidMemColorFill_exc(server(), &fill, nullptr), 0);
        // Word 9 is the fill packet's destination surface, and the packet starts at word 0 of the
        // submission.
        EXPECT_EQ(submitted()[9], c.surface) << c.bits << " bits, flags " << int{c.flags};
    }
}

// ---------------------------------------------------------------------------------------
// Linear copies

struct Piece {
    // The parts of a packet that the cutting of a linear copy decides. x, surfaceWidth and width
    // are in elements, the offsets in bytes.
    char kind;
    uint32_t dstOffset, x, surfaceWidth, width, rows, srcOffset, mask;
    bool operator==(const Piece &) const = default;
};

// Lets a failed comparison print its pieces in readable form. The stream goes back to decimal so
// that later numbers are not affected.
std::ostream &operator<<(std::ostream &out, const Piece &p)
{
    return out << p.kind << " dst " << p.dstOffset << " x " << p.x << " across " << p.surfaceWidth
               << " " << p.width << "x" << p.rows << " src " << p.srcOffset << " mask " << std::hex
               << p.mask << std::dec;
}

// Reduces video and host packets to pieces. Fills are not meant for it, as their words would be
// read at the host packet's positions.
std::vector<Piece> piecesOf(const Commands &c)
{
    std::vector<Piece> pieces;
    for (const Packet &p : c.packets) {
        const std::vector<uint32_t> &w = p.words;
        const bool video = p.kind == 'V';
        const uint32_t surface = video ? w[9] : w[4];
        const uint32_t eb = elementBytes(surface);
        const uint32_t extent = video ? w[24] : w[16];
        // The surface width is the byte pitch divided by the element size; an unknown element code
        // gives 0 instead of a division by zero.
        pieces.push_back({p.kind, p.dstOffset, (video ? w[23] : w[15]) & 0xffff,
                          eb ? (surface & 0xfffff) / eb : 0, extent & 0xffff, extent >> 16,
                          p.srcOffset, video ? w[11] : w[6]});
    }
    return pieces;
}

TEST_F(CopyTest, LinearVideoCopiesAreCutIntoRectanglesTheEngineCanDo)
{
    MM_ALLOCATION_EXC *dst = allocate(4096), *src = allocate(4096);
    struct Case {
        const char *name;
        uint64_t dstBits, srcBits, lengthBits;
        std::vector<Piece> pieces;
    };
    const uint32_t all = 0xffffffff;
    // Rows end at 16384 bytes and rectangles at 16384 rows. 20000 rows leave 3616 for a second
    // piece at 16384 x 16384 = 2^28. From byte 5 the first row holds 16384 - 5 = 16379 bytes, the
    // second 16384, and the remaining 7237 get a surface of 7264, the next multiple of 32. The
    // eight bits from bit 4 are the high nibble of byte 0 and the low nibble of byte 1, a masked
    // piece for each.
    const Case cases[] = {
        {"8 bits at bit offset 4", 4, 4, 8,
         {{'V', 0, 0, 32, 1, 1, 0, 0xf0f0f0f0}, {'V', 0, 1, 32, 1, 1, 1, 0x0f0f0f0f}}},
        {"one row of 16384 bytes", 64 * 8, 8 * 8, 16384 * 8, {{'V', 64, 0, 16384, 16384, 1, 8, all}}},
        {"16384 x 20000 bytes", 0, 0, uint64_t{16384} * 20000 * 8,
         {{'V', 0, 0, 16384, 16384, 16384, 0, all}, {'V', 1u << 28, 0, 16384, 16384, 3616, 1u << 28, all}}},
        {"40000 bytes from byte 5", 5 * 8, 0, 40000 * 8,
         {{'V', 0, 5, 16384, 16379, 1, 0, all},
          {'V', 16384, 0, 16384, 16384, 1, 16379, all},
          {'V', 32768, 0, 7264, 7237, 1, 32763, all}}},
    };
    for (const Case &c : cases) {
        HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, c.dstBits, src, nullptr, c.srcBits, c.lengthBits);
        ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0) << c.name;
        // The larger cases reach far past the 4096-byte allocations, so the commands are read and
        // then dropped.
        const Commands built = droppedCommands();
        EXPECT_EQ(piecesOf(built), c.pieces) << c.name;
        // One trailer closes the whole request, whatever the number of pieces.
        EXPECT_EQ(built.trailers, 1u) << c.name;
    }
}

TEST_F(CopyTest, LinearVideoCopiesLandExactlyOnTheirRange)
{
    constexpr uint32_t kSize = 256;
    MM_ALLOCATION_EXC *dst = allocate(kSize), *src = allocate(kSize);
    const std::vector<uint8_t> source = pattern(kSize, 0x40);
    struct Case {
        uint32_t dstByte, srcByte, length;
    };
    // The last case writes bytes 31 and 32 and so crosses a 32-byte boundary of the destination.
    for (const Case &c : {Case{0, 0, 64}, Case{5, 9, 100}, Case{33, 2, 1}, Case{31, 0, 2}}) {
        HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, c.dstByte * 8, src, nullptr, c.srcByte * 8, c.length * 8);
        ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
        const Commands done = submittedCommands();
        std::vector<uint8_t> image(kSize, 0xee);
        std::set<uint64_t> written;
        // Pieces are applied to the same image one after another, since together they make up the
        // copy.
        for (const Packet &p : done.packets)
            apply(p, image, source, &written);
        std::vector<uint8_t> expected(kSize, 0xee);
        std::memcpy(&expected[c.dstByte], &source[c.srcByte], c.length);
        EXPECT_EQ(image, expected) << c.dstByte << " <- " << c.srcByte << ", " << c.length;
        // The image alone would miss a stray write of 0xee; the set of written offsets does not.
        EXPECT_EQ(written.size(), c.length);
    }
    // Nibbles at both ends.
    HWMARG_VIDMEMCOPY_EXC nibbles = linearRequest(dst, 4, src, nullptr, 4, 8);
    ASSERT_EQ(hwmVidMemCopy_exc(server(), &nibbles, nullptr), 0);
    std::vector<uint8_t> image(kSize, 0xee);
    for (const Packet &p : submittedCommands().packets)
        apply(p, image, source);
    // Bits 4 to 11 were copied: the source bytes 0x40 and 0x41 give the high nibble 4 to byte 0
    // and the low nibble 1 to byte 1, and the other halves stay 0xe.
    EXPECT_EQ(image[0], 0x4e);
    EXPECT_EQ(image[1], 0xe1);
}

TEST_F(CopyTest, LinearHostCopiesWriteOnlyInsideTheirRange)
{
    constexpr uint32_t kSize = 256;
    MM_ALLOCATION_EXC *dst = allocate(kSize);
    const std::vector<uint8_t> source = pattern(64, 0x80);
    openBuffer();
    struct Case {
        uint32_t dstByte, srcByte, length;
        size_t packets;
    };
    // A copy splits at dword boundaries of the destination. For 9 bytes at byte 2 the head is
    // bytes 2 and 3, the body 4 to 7 and the tail 8 to 10; for 40 bytes at byte 30 the body is 32
    // to 67.
    const Case cases[] = {
        {1, 0, 2, 1},    // ends inside the first dword: one masked packet
        {1, 0, 3, 1},    // exactly the rest of the first dword
        {0, 0, 3, 1},    // a dword-aligned start, shorter than a dword
        {2, 5, 9, 3},    // head, tail and one body dword
        {36, 0, 8, 1},   // whole dwords only
        {30, 1, 40, 3},  // the body crosses a 32-byte boundary
        {3, 0, 1, 1},
    };
    for (const Case &c : cases) {
        HWMARG_VIDMEMCOPY_EXC request =
            linearRequest(dst, c.dstByte * 8, nullptr, source.data(), c.srcByte * 8, c.length * 8);
        ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
        const Commands done = submittedCommands();
        EXPECT_EQ(done.packets.size(), c.packets) << c.dstByte << ", " << c.length;
        std::vector<uint8_t> image(kSize, 0xee);
        std::set<uint64_t> written;
        for (const Packet &p : done.packets) {
            EXPECT_EQ(p.kind, 'H');
            // The data is inside the packet, so no source image is needed.
            apply(p, image, {}, &written);
        }
        std::vector<uint8_t> expected(kSize, 0xee);
        std::memcpy(&expected[c.dstByte], &source[c.srcByte], c.length);
        EXPECT_EQ(image, expected) << c.dstByte << " <- " << c.srcByte << ", " << c.length;
        // An empty set has no first or last element to read below.
        ASSERT_FALSE(written.empty());
        // The set is ordered and without duplicates, so first offset, last offset and count
        // together show one unbroken range.
        EXPECT_EQ(*written.begin(), c.dstByte);
        EXPECT_EQ(*written.rbegin(), c.dstByte + c.length - 1u);
        EXPECT_EQ(written.size(), c.length) << "no byte outside the range is written";
    }
}

TEST_F(CopyTest, ZeroLengthLinearCopyEmitsNothing)
{
    MM_ALLOCATION_EXC *dst = allocate(64), *src = allocate(64);
    // Bit offset 4 would otherwise call for a masked nibble piece; with length 0 the call succeeds
    // without one and there is nothing to submit.
    HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, 4, src, nullptr, 4, 0);
    EXPECT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
    EXPECT_TRUE(submitted().empty());
}

// ---------------------------------------------------------------------------------------
// Host data that does not fit

TEST_F(CopyTest, A9000ByteHostCopyGoesThroughATemporaryAllocation)
{
    MM_ALLOCATION_EXC *dst = allocate(16384);
    const std::vector<uint8_t> host = pattern(9100, 7);
    openBuffer();
    // The 2250 dwords of data would find room in 0x2004 free ones, so a full buffer is not what
    // sends them to a temporary allocation.
    ASSERT_GE(server()->cmdFreeDwords, 0x2004u);
    const size_t before = kqg_emu_allocation_count();
    HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, 8 * 8, nullptr, host.data(), 16 * 8, 9000 * 8);
    // Kept to show that the call undoes what it changes in the request while the temporary source
    // is in use.
    const HWMARG_VIDMEMCOPY_EXC asked = request;
    ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
    EXPECT_EQ(std::memcmp(&request, &asked, sizeof(request)), 0) << "the request has its host source back";
    EXPECT_EQ(packed(server()->ceTempSource.hAllocation), 0u);
    // The open buffer names the temporary allocation, so its release waits until that buffer is
    // submitted.
    ASSERT_EQ(kqg_emu_allocation_count(), before + 1) << "released with the submission";

    // Looked up before the submission, after which the temporary allocation is gone. For the same
    // reason its bytes are copied out below.
    const uint32_t tempHandle = otherListedHandle(dst);
    kqg_emu_allocation temp{};
    ASSERT_EQ(kqg_emu_get_allocation(tempHandle, &temp), 0);
    EXPECT_EQ(temp.size, 9000u);
    // The source offset of 16 bytes is used up when the temporary is filled, so the temporary
    // begins with the first byte copied.
    EXPECT_EQ(std::memcmp(temp.memory, &host[16], 9000), 0);
    std::vector<uint8_t> tempImage(static_cast<uint8_t *>(temp.memory), static_cast<uint8_t *>(temp.memory) + 9000);

    const Commands c = submittedCommands();
    EXPECT_EQ(kqg_emu_allocation_count(), before);
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].kind, 'V');
    EXPECT_EQ(entryHandle(c.packets[0].srcEntry), tempHandle);
    std::vector<uint8_t> image(16384, 0);
    apply(c.packets[0], image, tempImage);
    EXPECT_EQ(std::memcmp(&image[8], &host[16], 9000), 0);
}

TEST_F(CopyTest, SmallHostDataTravelsInline)
{
    MM_ALLOCATION_EXC *dst = allocate(16384);
    const std::vector<uint8_t> host = pattern(8000, 1);
    openBuffer();
    const size_t before = kqg_emu_allocation_count();
    HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, 0, nullptr, host.data(), 0, 8000 * 8);
    ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), before);
    const Commands c = submittedCommands();
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].kind, 'H');
    // 8000 bytes are 2000 data dwords behind the 18 fixed words.
    EXPECT_EQ(c.packets[0].words.size(), 18u + 2000);
}

TEST_F(CopyTest, AFailedTemporaryAllocationLeavesTheRequestAsItWas)
{
    MM_ALLOCATION_EXC *dst = allocate(16384);
    const std::vector<uint8_t> host = pattern(9000, 0);
    openBuffer();
    const size_t before = kqg_emu_allocation_count();
    struct Case {
        const char *name;
        uint32_t escape;
        unsigned times;
    };
    // The allocation is tried twice, so it takes two refusals to make it fail. When the lock
    // fails, the temporary already exists and must be given back.
    for (const Case &c : {Case{"allocation and its retry", 6, 2}, Case{"lock", 8, 1}}) {
        kqg_emu_fail_escape(c.escape, 0x80000002, c.times);
        HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, 0, nullptr, host.data(), 0, 9000 * 8);
        const HWMARG_VIDMEMCOPY_EXC asked = request;
        EXPECT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), kNoSpace) << c.name;
        EXPECT_EQ(std::memcmp(&request, &asked, sizeof(request)), 0) << c.name;
        EXPECT_EQ(request.buf.pSrcAllocation, nullptr);
        EXPECT_EQ(kqg_emu_allocation_count(), before) << c.name;
    }
    // A 2D host copy that does not fit fails the same way.
    kqg_emu_fail_escape(6, 0x80000002, 2);
    // 35 rows of 64 four-byte elements are 8960 bytes, which stays inside the 9000 bytes of host
    // data though the surface is declared 64 rows high.
    HWMARG_VIDMEMCOPY_EXC rect =
        rectRequest(side(dst, 0, 32, 64, 64, 0, 0), hostSource(host.data(), 32, 64, 64, 0, 0), {64, 35});
    const HWMARG_VIDMEMCOPY_EXC asked = rect;
    EXPECT_EQ(hwmVidMemCopy_exc(server(), &rect, nullptr), kNoSpace);
    EXPECT_EQ(std::memcmp(&rect, &asked, sizeof(rect)), 0);
    EXPECT_TRUE(submitted().empty()) << "nothing was written";
}

TEST_F(CopyTest, A2DHostCopyThatDoesNotFitGathersItsRowsIntoTheTemporarySource)
{
    MM_ALLOCATION_EXC *dst = allocate(64 * 64 * 4);
    const std::vector<uint8_t> host = pattern(80 * 64 * 4, 0);
    openBuffer();
    HWMARG_VIDMEMCOPY_EXC rect =
        rectRequest(side(dst, 0, 32, 64, 64, 0, 0), hostSource(host.data(), 32, 80, 64, 3, 2), {64, 40});
    ASSERT_EQ(hwmVidMemCopy_exc(server(), &rect, nullptr), 0);
    kqg_emu_allocation temp{};
    ASSERT_EQ(kqg_emu_get_allocation(otherListedHandle(dst), &temp), 0);
    ASSERT_EQ(temp.size, 64u * 40 * 4);
    const auto *gathered = static_cast<const uint8_t *>(temp.memory);
    // A gathered row is 256 bytes, while the host rows are 80 x 4 = 320 bytes apart and are read
    // from 3 elements in, after 2 skipped rows.
    for (uint32_t row = 0; row < 40; ++row)
        ASSERT_EQ(std::memcmp(gathered + row * 256, &host[((2 + row) * 80 + 3) * 4], 256), 0) << row;
    const Commands c = submittedCommands();
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].kind, 'V');
    // 0x100 is 64 elements of 4 bytes. The gathering already dropped the margins, which is also
    // why the source position below is 0.
    EXPECT_EQ(c.packets[0].words[4], 0x05000100u) << "the temporary source is as wide as the copy";
    EXPECT_EQ(c.packets[0].words[22], 0u);
    // The request again shows the host pointer and position it came with.
    EXPECT_EQ(rect.src.pHost, host.data());
    EXPECT_EQ(rect.src.x, 3u);
}

// ---------------------------------------------------------------------------------------
// Descriptor uploads and the entry point's switches

TEST_F(CopyTest, DescriptorCopiesNeedACursor)
{
    MM_ALLOCATION_EXC *dst = allocate(4096), *src = allocate(4096);
    HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, 512 * 8, src, nullptr, 0, 256 * 8);
    // These two write through the caller's cursor and refuse a null one, which hwmVidMemCopy_exc
    // accepts.
    EXPECT_EQ(hwmDescSharpCopy_exc(server(), &request, nullptr), kInvalidArgument);
    EXPECT_EQ(hwmHostSharpCopy_exc(server(), &request, nullptr), kInvalidArgument);
    // The numbers match what the packet takes: 28 dwords with the trailer, two allocations and
    // four patches.
    uint32_t *cursor = reserve(28, 2, 4);
    ASSERT_NE(cursor, nullptr);
    // The call moves the cursor, so the start is kept to measure what was written.
    uint32_t *start = cursor;
    ASSERT_EQ(hwmDescSharpCopy_exc(server(), &request, &cursor), 0);
    EXPECT_EQ(cursor - start, 28);
    commit(28);
    const Commands c = submittedCommands();
    // The 256 bytes go as one row of 64 four-byte elements, hence the extent 0x00010040. Words 12
    // to 16, partly used by the ordinary packet, stay 0 here.
    const std::vector<uint32_t> golden = {
        0x30000444, 0, 0, 0x30000448, 0x05000100, 0x3000044c, 0, 0, 0x30000450, 0x05000100,
        0x30000410, 0xffffffff, 0, 0, 0, 0, 0, 0x30000400, 0, 0x30000404, 0x3fff3fff, 0xbdcc3080,
        0, 0, 0x00010040, 0xd0140000, 0xd0180000, 0xef000400};
    EXPECT_EQ(c.words, golden);
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].dstOffset, 512u);
    EXPECT_EQ(c.packets[0].srcOffset, 0u);
}

TEST_F(CopyTest, DescriptorHostCopyCarriesEqualPartsOfItsRuns)
{
    MM_ALLOCATION_EXC *dst = allocate(4096);
    const std::vector<uint8_t> first = pattern(32, 0x10);
    // A null run stands for zeros: 16 bytes come from the first run and 16 zero bytes from the
    // second.
    const uint8_t *data[2] = {first.data(), nullptr};
    uint32_t counters[2] = {5, 0};
    // The request's host address points at this record, not at the bytes themselves. The 32 bytes
    // are split evenly over its two runs.
    HWM_SHARP_SOURCE_EXC runs{data, counters, 2};
    HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, 40 * 8, nullptr, &runs, 0, 32 * 8);
    uint32_t *cursor = reserve(29, 1, 2);
    ASSERT_NE(cursor, nullptr);
    uint32_t *start = cursor;
    ASSERT_EQ(hwmHostSharpCopy_exc(server(), &request, &cursor), 0);
    const uint32_t written = static_cast<uint32_t>(cursor - start);
    // 18 fixed words, 8 dwords for the 32 bytes of data, and the 3 trailer words.
    EXPECT_EQ(written, 18u + 8 + 3);
    commit(written);
    // The arrays are updated in place: the first pointer moves on by the 16 bytes taken, and both
    // counters grow by 72.
    EXPECT_EQ(data[0], first.data() + 16);
    EXPECT_EQ(counters[0], 77u);
    EXPECT_EQ(counters[1], 72u);
    const Commands c = submittedCommands();
    const std::vector<uint32_t> head = {0x3000044c, 0, 0, 0x30000450, 0x05000040, 0x30000410,
                                        0xffffffff, 0, 0, 0x30000400, 0, 0x30000404, 0x3fff3fff,
                                        0xbdcc3300, 0, 2, 0x00010008, 0xc0000008};
    EXPECT_EQ(std::vector<uint32_t>(c.words.begin(), c.words.begin() + 18), head);
    ASSERT_EQ(c.packets.size(), 1u);
    // Byte 40 is split into base 32 and position 2, two elements of 4 bytes.
    EXPECT_EQ(c.packets[0].dstOffset, 32u);
    std::vector<uint8_t> image(4096, 0xee);
    apply(c.packets[0], image, {});
    EXPECT_EQ(std::memcmp(&image[40], first.data(), 16), 0);
    // The background is 0xee, so these zeros were written by the packet.
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 56, image.begin() + 72), std::vector<uint8_t>(16, 0));
}

TEST_F(CopyTest, SignatureModeTwoMarksPending3DWorkAndSomeProfilesSubmitAtOnce)
{
    MM_ALLOCATION_EXC *dst = allocate(4096), *src = allocate(4096);
    server()->options.KQGDW_SignatureMode = 2;
    // With this profile the copy is submitted by the call itself, as the count below shows without
    // a flush from the test.
    server()->pPatch->appId = 61;
    HWMARG_VIDMEMCOPY_EXC request =
        rectRequest(side(dst, 0, 32, 16, 16, 0, 0), side(src, 0, 32, 16, 16, 0, 0), {4, 4});
    const size_t submissions = kqg_emu_submission_count();
    ASSERT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), 0);
    EXPECT_EQ(server()->pending3DSignature, 1u);
    EXPECT_EQ(kqg_emu_submission_count(), submissions + 1);
}

TEST_F(CopyTest, WithoutCommandSpaceNothingIsWritten)
{
    MM_ALLOCATION_EXC *dst = allocate(4096), *src = allocate(4096);
    // An empty selection leaves no context to take command space from.
    cmSetGPUSelection(service_.get(), 0);
    HWMARG_VIDMEMCOPY_EXC request = linearRequest(dst, 0, src, nullptr, 0, 64 * 8);
    EXPECT_EQ(hwmVidMemCopy_exc(server(), &request, nullptr), kNoSpace);
    HWMARG_VIDMEMCOLORFILL_EXC fill{};
    fill.target = side(dst, 0, 32, 16, 16, 0, 0);
    fill.size = {1, 1};
    EXPECT_EQ(hwmiVidMemColorFill_exc(server(), &fill, nullptr), kNoSpace);
    // The usual selection is back before submitted() and the teardown look at the commands.
    cmSetGPUSelection(service_.get(), 1);
    EXPECT_TRUE(submitted().empty());
}

// ---------------------------------------------------------------------------------------
// Byte-exact results of the copy engine: the kernel runs the submitted packets on the
// allocations' memory, and the destination is compared with an image computed from the
// request alone.

// A linear surface as a request describes it.
struct Linear {
    // Offset is in bytes, bits is the element size, and width counts elements.
    uint32_t offset, bits, width;
    // Bytes from one row to the next, worked out in 64 bits: 13 elements of 8 bits give 13, 40 of
    // 16 bits give 80.
    uint64_t pitch() const { return uint64_t{bits} * width / 8; }
};

// Copies a rectangle of elements between linear images.
void copyElements(std::vector<uint8_t> &dst, const Linear &d, uint32_t dx, uint32_t dy, const uint8_t *src,
                  const Linear &s, uint32_t sx, uint32_t sy, DUZ2_SIZE size)
{
    // Works from the surfaces' geometry alone, without looking at packets. Both images must hold
    // the whole rectangle, as memcpy checks no bounds.
    const uint32_t eb = d.bits / 8;
    for (uint64_t r = 0; r < size.height; ++r)
        std::memcpy(&dst.at(d.offset + (dy + r) * d.pitch() + uint64_t{dx} * eb),
                    src + s.offset + (sy + r) * s.pitch() + uint64_t{sx} * eb, uint64_t{size.width} * eb);
}

// Copies n bits between images, bit b of byte k being bit 8k + b.
void copyBits(std::vector<uint8_t> &dst, uint64_t dstBit, const std::vector<uint8_t> &src, uint64_t srcBit,
              uint64_t n)
{
    // Goes bit by bit and clears as well as sets, so old bits inside the range are replaced while
    // their neighbours in a shared byte keep their value.
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t from = srcBit + i, to = dstBit + i;
        const uint8_t bit = static_cast<uint8_t>(1u << (to % 8));
        if ((src[from / 8] >> (from % 8)) & 1)
            dst[to / 8] |= bit;
        else
            dst[to / 8] &= static_cast<uint8_t>(~bit);
    }
}

// Adds the emulated engine to CopyTest: allocations are filled and read directly through the
// emulator's memory, and run() checks that the packets in between were executed.
class CopyEngineRunTest : public CopyTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CopyTest::SetUp());
        // Set after the base set-up, so that whatever value it leaves here is replaced.
        hwNULL = 0;  // the engine runs what it is sent
    }

    // Returns the allocation's own bytes, not a copy, so that allocateWith() can fill them through
    // the pointer.
    uint8_t *memory(const MM_ALLOCATION_EXC *allocation)
    {
        kqg_emu_allocation info{};
        EXPECT_EQ(kqg_emu_get_allocation(kernelHandle(*allocation), &info), 0);
        return static_cast<uint8_t *>(info.memory);
    }

    // A new allocation holding `image`.
    MM_ALLOCATION_EXC *allocateWith(const std::vector<uint8_t> &image)
    {
        // The allocation is exactly as large as the image and is filled directly, without a copy
        // command.
        MM_ALLOCATION_EXC *allocation = allocate(static_cast<uint32_t>(image.size()));
        std::memcpy(memory(allocation), image.data(), image.size());
        return allocation;
    }

    std::vector<uint8_t> contents(const MM_ALLOCATION_EXC *allocation, size_t size)
    {
        const uint8_t *bytes = memory(allocation);
        return std::vector<uint8_t>(bytes, bytes + size);
    }

    // Submits what the operation wrote; every copy-engine packet must have run.
    void run(const std::function<int()> &operation, const std::string &name)
    {
        // Packets counted from here on belong to this operation.
        const size_t packets = kqg_emu_copy_packet_count();
        ASSERT_EQ(operation(), 0) << name;
        cmFlush(service_.get(), 0);
        // Without this, an operation that emitted nothing would pass the loop below unnoticed.
        ASSERT_GT(kqg_emu_copy_packet_count(), packets) << name;
        for (size_t i = packets; i < kqg_emu_copy_packet_count(); ++i) {
            kqg_emu_copy_packet packet{};
            ASSERT_EQ(kqg_emu_get_copy_packet(i, &packet), 0);
            EXPECT_EQ(packet.executed, 1) << name << ": packet at dword " << packet.dword;
        }
    }

    // The request is taken by value because the call needs a mutable pointer to it.
    void copy(HWMARG_VIDMEMCOPY_EXC request, const std::string &name)
    {
        run([&] { return hwmVidMemCopy_exc(server(), &request, nullptr); }, name);
    }
};

TEST_F(CopyEngineRunTest, TwoDimensionalCopiesBetweenLinearSurfaces)
{
    struct Case {
        const char *name;
        Linear dst;
        uint32_t dstRows, dx, dy;
        Linear src;
        uint32_t srcRows, sx, sy;
        DUZ2_SIZE size;
    };
    // Except in the last case, offsets, pitches and positions differ between the two sides, so a
    // mix-up of source and destination shows. The odd pitches 13 and 7 put rows on unaligned
    // addresses.
    const Case cases[] = {
        {"bytes", {0, 8, 64}, 8, 3, 1, {128, 8, 32}, 8, 1, 2, {10, 3}},
        {"bytes on an odd pitch", {5, 8, 13}, 6, 2, 1, {0, 8, 7}, 6, 0, 2, {5, 4}},
        {"16-bit elements", {64, 16, 40}, 5, 7, 2, {0, 16, 20}, 6, 3, 1, {9, 3}},
        {"32-bit elements", {64, 32, 32}, 8, 3, 1, {128, 32, 16}, 8, 1, 2, {4, 2}},
        {"64-bit elements", {0, 64, 16}, 4, 1, 0, {256, 64, 8}, 4, 2, 1, {6, 3}},
        {"128-bit elements", {32, 128, 8}, 4, 5, 3, {0, 128, 4}, 4, 0, 0, {3, 1}},
        {"one element", {0, 32, 8}, 8, 7, 7, {0, 32, 8}, 8, 7, 7, {1, 1}},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> source = pattern(c.src.offset + c.srcRows * c.src.pitch(), 0x11);
        std::vector<uint8_t> expected = pattern(c.dst.offset + c.dstRows * c.dst.pitch(), 0x80);
        MM_ALLOCATION_EXC *dst = allocateWith(expected), *src = allocateWith(source);
        copy(rectRequest(side(dst, c.dst.offset, c.dst.bits, c.dst.width, c.dstRows, c.dx, c.dy),
                         side(src, c.src.offset, c.src.bits, c.src.width, c.srcRows, c.sx, c.sy), c.size),
             c.name);
        // The expected image is changed after the destination was filled from it; until then it is
        // the destination's starting content.
        copyElements(expected, c.dst, c.dx, c.dy, source.data(), c.src, c.sx, c.sy, c.size);
        EXPECT_EQ(contents(dst, expected.size()), expected) << c.name;
        EXPECT_EQ(contents(src, source.size()), source) << c.name << ": the source is only read";
    }
}

TEST_F(CopyEngineRunTest, LinearVideoCopiesOfBytesAndNibbles)
{
    struct Case {
        const char *name;
        uint64_t dstBit, srcBit, bits;
    };
    // In the nibble cases both starts lie at bit 4 of a byte. For the 40 bits from bit 12, the
    // destination is the high nibble of byte 1, bytes 2 to 5 and the low nibble of byte 6. The 3 x
    // 16384 + 77 bytes run into a fourth 16384-byte row.
    const Case cases[] = {
        {"aligned", 0, 0, 64 * 8},
        {"unaligned on both sides", 5 * 8, 9 * 8, 100 * 8},
        {"one byte", 33 * 8, 2 * 8, 8},
        {"across a dword boundary", 31 * 8, 0, 2 * 8},
        {"a byte at bit offset 4", 4, 4, 8},
        {"nibble head and tail", 12, 20, 40},
        {"a nibble head only", 100, 36, 4 + 64},
        {"three whole rows and more", 32 * 8, 3 * 8, (3 * 16384 + 77) * 8},
        {"40000 bytes from byte 5", 5 * 8, 0, 40000 * 8},
    };
    for (const Case &c : cases) {
        // 64 spare bytes after the further end reveal a write past the range.
        const size_t size = (std::max(c.dstBit, c.srcBit) + c.bits) / 8 + 64;
        const std::vector<uint8_t> source = pattern(size, 0x21);
        std::vector<uint8_t> expected = pattern(size, 0x93);
        MM_ALLOCATION_EXC *dst = allocateWith(expected), *src = allocateWith(source);
        copy(linearRequest(dst, c.dstBit, src, nullptr, c.srcBit, c.bits), c.name);
        copyBits(expected, c.dstBit, source, c.srcBit, c.bits);
        EXPECT_EQ(contents(dst, size), expected) << c.name;
    }
}

TEST_F(CopyEngineRunTest, LinearHostCopiesWriteExactlyTheirRange)
{
    struct Case {
        const char *name;
        uint32_t dstByte, srcByte, length;
    };
    // The first seven repeat the ranges of the decoded host-copy test above; the last two take the
    // two routes for larger data, inline and through a temporary allocation.
    const Case cases[] = {
        {"ends inside the first dword", 1, 0, 2},
        {"the rest of the first dword", 1, 0, 3},
        {"a dword-aligned start, shorter than a dword", 0, 0, 3},
        {"one byte", 3, 0, 1},
        {"head, tail and one body dword", 2, 5, 9},
        {"whole dwords only", 36, 0, 8},
        {"a body across a 32-byte boundary", 30, 1, 40},
        {"8000 bytes inline", 7, 3, 8000},
        {"9000 bytes through a temporary allocation", 8, 16, 9000},
    };
    for (const Case &c : cases) {
        const size_t size = c.dstByte + c.length + 64;
        // The host data ends with the last byte copied.
        const std::vector<uint8_t> host = pattern(c.srcByte + c.length, 0x37);
        std::vector<uint8_t> expected = pattern(size, 0xc5);
        MM_ALLOCATION_EXC *dst = allocateWith(expected);
        openBuffer();
        copy(linearRequest(dst, c.dstByte * 8, nullptr, host.data(), c.srcByte * 8, c.length * 8), c.name);
        std::memcpy(&expected[c.dstByte], &host[c.srcByte], c.length);
        EXPECT_EQ(contents(dst, size), expected) << c.name;
    }
}

TEST_F(CopyEngineRunTest, TwoDimensionalHostCopies)
{
    struct Case {
        const char *name;
        Linear dst;
        uint32_t dstRows, dx, dy;
        uint32_t srcWidth, srcRows, sx, sy;
        DUZ2_SIZE size;
    };
    // The last case moves 64 x 40 x 4 = 10240 bytes and so takes the temporary route. In the one
    // before it the host rows are as wide as the copy, so they follow each other without margins.
    const Case cases[] = {
        {"16-bit rows of a wider source", {32, 16, 8}, 4, 2, 1, 4, 3, 1, 1, {2, 2}},
        {"bytes", {3, 8, 21}, 5, 4, 2, 9, 4, 2, 1, {6, 3}},
        {"32-bit rows as wide as the copy", {0, 32, 16}, 6, 5, 1, 8, 4, 0, 0, {8, 4}},
        {"through a temporary allocation", {0, 32, 64}, 64, 0, 0, 80, 64, 3, 2, {64, 40}},
    };
    for (const Case &c : cases) {
        // The host data is described like a surface at offset 0 with the destination's element
        // size.
        const Linear host{0, c.dst.bits, c.srcWidth};
        const std::vector<uint8_t> source = pattern(c.srcRows * host.pitch(), 0x05);
        std::vector<uint8_t> expected = pattern(c.dst.offset + c.dstRows * c.dst.pitch(), 0xa0);
        MM_ALLOCATION_EXC *dst = allocateWith(expected);
        openBuffer();
        copy(rectRequest(side(dst, c.dst.offset, c.dst.bits, c.dst.width, c.dstRows, c.dx, c.dy),
                         hostSource(source.data(), host.bits, c.srcWidth, c.srcRows, c.sx, c.sy), c.size),
             c.name);
        copyElements(expected, c.dst, c.dx, c.dy, source.data(), host, c.sx, c.sy, c.size);
        EXPECT_EQ(contents(dst, expected.size()), expected) << c.name;
    }
}

// Each element takes the low bytes of the fill value.
TEST_F(CopyEngineRunTest, FillsOfLinearSurfaces)
{
    struct Case {
        const char *name;
        Linear target;
        uint32_t rows, x, y;
        DUZ2_SIZE size;
        uint32_t value;
    };
    // The 16-bit case keeps 0x5678 of 0x12345678, and the byte case starts on an odd address.
    const Case cases[] = {
        {"32-bit elements", {256, 32, 64}, 8, 2, 3, {5, 4}, 0xaabbccdd},
        {"16-bit elements", {6, 16, 30}, 5, 3, 1, {7, 3}, 0x12345678},
        {"bytes on an odd pitch", {1, 8, 19}, 7, 5, 2, {9, 4}, 0x000000e7},
        {"one element", {0, 32, 4}, 4, 3, 3, {1, 1}, 0xffffffff},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> expected = pattern(c.target.offset + c.rows * c.target.pitch(), 0x40);
        MM_ALLOCATION_EXC *target = allocateWith(expected);
        HWMARG_VIDMEMCOLORFILL_EXC fill{};
        fill.target = side(target, c.target.offset, c.target.bits, c.target.width, c.rows, c.x, c.y);
        fill.size = c.size;
        fill.fillValue = c.value;
        run([&] { return hwmiVidMemColorFill_exc(server(), &fill, nullptr); }, c.name);
        // Taking the value's first bytes in memory gives its low bytes on a little-endian machine:
        // for 16 bits, 0x78 and then 0x56.
        const uint32_t eb = c.target.bits / 8;
        std::vector<uint8_t> element(eb);
        std::memcpy(element.data(), &c.value, eb);
        for (uint32_t r = 0; r < c.size.height; ++r)
            for (uint32_t e = 0; e < c.size.width; ++e)
                std::memcpy(&expected[c.target.offset + (c.y + r) * c.target.pitch() + (c.x + e) * eb],
                            element.data(), eb);
        EXPECT_EQ(contents(target, expected.size()), expected) << c.name;
    }
}

}  // namespace

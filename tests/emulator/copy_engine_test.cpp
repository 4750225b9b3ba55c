// The copy engine behind the context of engine 0: packets hand-encoded from the
// hardware's packet format, run on the allocations' memory and checked byte by byte
// against plain loops over the rectangles.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"

namespace {

using emu_test::Allocation;
using emu_test::patchEntry;

using emu_test::kInvalidParameter;
constexpr uint32_t kNullHardware = 1u << 3;

// Surface words: the element format in bits 20-26, the pitch of a linear surface in
// bits 0-19, bit 27 for a tiled surface, bit 29 for one sized in powers of two.
constexpr uint32_t kFormat8 = 0x3d << 20, kFormat16 = 0x52 << 20, kFormat32 = 0x50 << 20;
constexpr uint32_t kTiled = 1u << 27;
constexpr uint32_t kPowerOfTwo = 1u << 29;

// Start words.
constexpr uint32_t kVideoStart = 0xbdcc3080;
constexpr uint32_t kHostStart = 0xbdcc3000;  // bits 6-10: 11 for 16-bit, 12 for 32-bit data
constexpr uint32_t kFillStart = 0xbdcc33c0;
constexpr uint32_t kOptionBit = 1u << 3;
constexpr uint32_t kKeyBit = 1u << 4;

uint32_t xy(uint32_t x, uint32_t y) { return x | y << 16; }

// A rectangle on a linear surface: where it starts in its allocation, its pitch and its
// element size.
struct Surface {
    uint32_t entry;   // allocation-list entry
    uint32_t offset;  // byte offset of the surface in the allocation
    uint32_t format;
    uint32_t pitch;
    uint32_t x = 0, y = 0;
    uint32_t word() const { return format | pitch; }
};

// A command stream for engine 0 with the patches of its address words.
class Stream {
public:
    explicit Stream(uint32_t firstDword) : first_(firstDword) {}

    void write(uint32_t address, const std::vector<uint32_t> &values)
    {
        words.push_back(0x30000000 | static_cast<uint32_t>(values.size() - 1) << 16 | address);
        words.insert(words.end(), values.begin(), values.end());
    }

    // A word into which the kernel patches the address of `surface`; `value` is what the
    // driver wrote there.
    void patched(const Surface &surface, uint32_t value)
    {
        patches.push_back(patchEntry(surface.entry, surface.offset, position()));
        words.push_back(value);
    }

    // An address register with the zero word behind it.
    void address(uint32_t address, const Surface &surface)
    {
        words.push_back(0x30000000 | address);
        patched(surface, 0xa000 + surface.offset);
        words.push_back(0);
    }

    // A freed relocation slot at the next word.
    void freeSlot() { patches.push_back(patchEntry(0, 0, position())); }

    // The registers every packet writes after its addresses.
    void fixedRegisters()
    {
        write(0x40c, {0});
        write(0x400, {0});
        write(0x404, {0x3fff3fff});
    }

    void videoCopy(const Surface &source, const Surface &destination, uint32_t width,
                   uint32_t height, uint32_t mask = 0xffffffff, uint32_t start = kVideoStart)
    {
        address(0x444, source);
        write(0x448, {source.word()});
        address(0x44c, destination);
        write(0x450, {destination.word()});
        write(0x410, {mask});
        write(0x40c, {0});
        write(0x42c, {0xffffffff, 0x00ff00ff});
        write(0x400, {0});
        write(0x404, {0x3fff3fff});
        words.insert(words.end(), {start, xy(source.x, source.y),
                                   xy(destination.x, destination.y), xy(width, height)});
    }

    void hostCopy(const Surface &destination, uint32_t width, uint32_t height,
                  const std::vector<unsigned char> &data, uint32_t mask = 0xffffffff,
                  uint32_t start = kHostStart)
    {
        address(0x44c, destination);
        write(0x450, {destination.word()});
        write(0x410, {mask});
        fixedRegisters();
        const uint32_t dwords = static_cast<uint32_t>((data.size() + 3) / 4);
        words.insert(words.end(), {start, 0, xy(destination.x, destination.y),
                                   xy(width, height), 0xc0000000 | dwords});
        std::vector<uint32_t> padded(dwords);
        std::memcpy(padded.data(), data.data(), data.size());
        words.insert(words.end(), padded.begin(), padded.end());
    }

    void fill(const Surface &destination, uint32_t width, uint32_t height, uint32_t value,
              uint32_t start = kFillStart)
    {
        write(0x414, {0xffffffff, 0xffffffff, value, 0});
        address(0x44c, destination);
        write(0x450, {destination.word()});
        write(0x410, {0xffffffff});
        fixedRegisters();
        words.insert(words.end(), {start, 0, xy(destination.x, destination.y),
                                   xy(width, height)});
    }

    // An inline upload of two dwords to an address the driver writes without a patch, as
    // the 3D blit uploads into the memory its block names.
    void blitUpload(uint32_t address)
    {
        write(0x44c, {address, kFormat32 | 0x100});
        write(0x410, {0xffffffff});
        fixedRegisters();
        words.insert(words.end(), {kHostStart | 12 << 6, 0, 0, xy(2, 1), 0xc0000002, 1, 2});
    }

    void trailer() { words.insert(words.end(), {0xd0140000, 0xd0180000, 0xef000400}); }

    std::vector<uint32_t> words;
    std::vector<kqg_emu_patch_entry> patches;

private:
    uint32_t position() const { return (first_ + static_cast<uint32_t>(words.size())) * 4; }
    uint32_t first_;
};

// A context of engine 0 and allocations whose bytes are 0x10 + their index.
class CopyEngineTest : public emu_test::SubmissionTest {
protected:
    explicit CopyEngineTest(uint32_t size = kBytes) : size_(size), first_{size}, second_{size} {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SubmissionTest::SetUp());
        useContext(0);
        ASSERT_EQ(create({&first_, &second_}), 0u);
        for (Allocation *a : {&first_, &second_}) {
            unsigned char *bytes = memory(a->handle());
            for (uint32_t i = 0; i < size_; ++i)
                bytes[i] = static_cast<unsigned char>(0x10 + i);
        }
    }

    void TearDown() override
    {
        EXPECT_EQ(destroy({first_.handle(), second_.handle()}), 0u);
        SubmissionTest::TearDown();
    }

    static unsigned char *memory(uint32_t handle)
    {
        kqg_emu_allocation allocation{};
        EXPECT_EQ(kqg_emu_get_allocation(handle, &allocation), 0);
        return static_cast<unsigned char *>(allocation.memory);
    }

    std::vector<unsigned char> bytes(const Allocation &a) const
    {
        const unsigned char *at = memory(a.handle());
        return {at, at + size_};
    }

    uint32_t run(Stream &stream, uint32_t flags = 0)
    {
        stream.trailer();
        return submit(stream.words, {first_.handle(), second_.handle()}, stream.patches, flags);
    }

    std::vector<kqg_emu_copy_packet> packets() const
    {
        std::vector<kqg_emu_copy_packet> all(kqg_emu_copy_packet_count());
        for (size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(kqg_emu_get_copy_packet(i, &all[i]), 0);
        return all;
    }

    static constexpr uint32_t kBytes = 4096;
    const uint32_t size_;
    Allocation first_, second_;
    Stream stream_{kHeaderDwords};
};

// Copies the rectangle as the engine is meant to: row after row, element after element.
void copyRectangle(const std::vector<unsigned char> &from, const Surface &source,
                   std::vector<unsigned char> &to, const Surface &destination, uint32_t width,
                   uint32_t height, uint32_t elementBytes)
{
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t b = 0; b < width * elementBytes; ++b)
            to[destination.offset + (destination.y + row) * destination.pitch +
               destination.x * elementBytes + b] =
                from[source.offset + (source.y + row) * source.pitch + source.x * elementBytes +
                     b];
}

TEST_F(CopyEngineTest, VideoCopiesBetweenLinearSurfacesRunInOrder)
{
    const Surface source{1, 100, kFormat32, 64, 3, 2};
    const Surface destination{2, 8, kFormat32, 40, 1, 5};
    const Surface back{1, 2048, kFormat16, 32, 0, 0};
    const Surface again{2, 0, kFormat16, 24, 0, 0};
    stream_.videoCopy(source, destination, 5, 4);
    stream_.videoCopy(again, back, 12, 20);  // reads what the first copy wrote
    std::vector<unsigned char> first = bytes(first_), second = bytes(second_);
    copyRectangle(first, source, second, destination, 5, 4, 4);
    copyRectangle(second, again, first, back, 12, 20, 2);

    ASSERT_EQ(run(stream_), 0u);

    EXPECT_EQ(bytes(second_), second);
    EXPECT_EQ(bytes(first_), first);
    const std::vector<kqg_emu_copy_packet> done = packets();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].kind, KQG_EMU_COPY_VIDEO);
    EXPECT_EQ(done[0].context, context_);
    EXPECT_EQ(done[0].start, kVideoStart);
    EXPECT_EQ(done[0].source.handle, first_.handle());
    EXPECT_EQ(done[0].source.offset, 100u);
    EXPECT_EQ(done[0].destination.handle, second_.handle());
    EXPECT_EQ(done[0].destination.surface, kFormat32 | 40);
    EXPECT_EQ(done[0].destination.y, 5u);
    EXPECT_EQ(done[0].width, 5u);
    EXPECT_EQ(done[0].height, 4u);
    EXPECT_EQ(done[0].executed, 1);
    EXPECT_EQ(done[1].dword, done[0].dword + 25) << "a video packet is 25 words";
}

// A rectangle of no width (a width the packet's 16 bits wrapped to 0) or no height moves
// nothing, whatever kind of packet carries it.
TEST_F(CopyEngineTest, EmptyRectanglesMoveNothing)
{
    const Surface source{1, 0, kFormat32, 64, 0, 0};
    const Surface destination{2, 0, kFormat32, 64, 0, 0};
    for (const auto &[width, height] : {std::pair{0u, 4u}, std::pair{4u, 0u}}) {
        stream_.videoCopy(source, destination, width, height);
        stream_.hostCopy(destination, width, height, {}, 0xffffffff, kHostStart | 12 << 6);
        stream_.fill(destination, width, height, 0x12345678);
    }
    const std::vector<unsigned char> first = bytes(first_), second = bytes(second_);

    ASSERT_EQ(run(stream_), 0u) << kqg_emu_last_violation();

    EXPECT_EQ(bytes(first_), first);
    EXPECT_EQ(bytes(second_), second);
    EXPECT_EQ(packets().size(), 6u);
}

// The write mask covers each destination dword: 0xf0f0f0f0 keeps the low nibble of every
// byte, a shifted byte mask only some bytes of a dword.
TEST_F(CopyEngineTest, TheWriteMaskProtectsTheBitsItLeavesOut)
{
    const Surface head{1, 0, kFormat8, 32, 5, 0}, tail{1, 0, kFormat8, 32, 9, 0};
    const Surface byte5{2, 0, kFormat8, 32, 5, 0}, byte9{2, 0, kFormat8, 32, 9, 0};
    stream_.videoCopy(head, byte5, 1, 1, 0xf0f0f0f0);
    stream_.videoCopy(tail, byte9, 1, 1, 0x0f0f0f0f);
    const Surface dword3{2, 64, kFormat32, 32, 3, 0};  // bytes 76 to 79
    stream_.hostCopy(dword3, 1, 1, {0x00, 0xa1, 0xa2, 0xa3}, 0xffffff00, kHostStart | 12 << 6);
    stream_.hostCopy({2, 96, kFormat32, 32, 0, 0}, 1, 1, {0xb0, 0xb1, 0, 0}, 0x0000ffff,
                     kHostStart | 12 << 6);
    std::vector<unsigned char> second = bytes(second_);
    const std::vector<unsigned char> first = bytes(first_);
    second[5] = (first[5] & 0xf0) | (second[5] & 0x0f);
    second[9] = (first[9] & 0x0f) | (second[9] & 0xf0);
    second[77] = 0xa1, second[78] = 0xa2, second[79] = 0xa3;
    second[96] = 0xb0, second[97] = 0xb1;

    ASSERT_EQ(run(stream_), 0u);

    EXPECT_EQ(bytes(second_), second);
    EXPECT_EQ(packets()[2].write_mask, 0xffffff00u);
}

bool bitAt(const std::vector<unsigned char> &bytes, uint32_t bit)
{
    return (bytes[bit / 8] >> (bit % 8)) & 1;
}

// Linear copies as the driver cuts them: a masked head, a body of whole elements in rows
// of 32-element surfaces, a masked tail.
TEST_F(CopyEngineTest, LinearCopiesCutIntoHeadBodyAndTailCopyExactlyTheirRange)
{
    // 240 bits from bit 844 of the first allocation to bit 44 of the second: the high
    // nibble of byte 5, bytes 6 to 34, the low nibble of byte 35.
    stream_.videoCopy({1, 105, kFormat8, 1}, {2, 0, kFormat8, 32, 5, 0}, 1, 1, 0xf0f0f0f0);
    stream_.videoCopy({1, 106, kFormat8, 29}, {2, 0, kFormat8, 64, 6, 0}, 29, 1);
    stream_.videoCopy({1, 135, kFormat8, 1}, {2, 32, kFormat8, 32, 3, 0}, 1, 1, 0x0f0f0f0f);
    // 23 host bytes to bytes 1030 to 1052 of the first allocation: two bytes of dword
    // 1028, the dwords 1032 to 1048 as elements 2 to 6 of a 32-byte row, one byte of
    // dword 1052.
    std::vector<unsigned char> host(23);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<unsigned char>(0xe0 + i);
    const uint32_t dwords = kHostStart | 12 << 6;
    stream_.hostCopy({1, 1024, kFormat32, 32, 1, 0}, 1, 1, {0, 0, host[0], host[1]}, 0xffff0000,
                     dwords);
    stream_.hostCopy({1, 1024, kFormat32, 32, 2, 0}, 5, 1, {host.begin() + 2, host.end() - 1},
                     0xffffffff, dwords);
    stream_.hostCopy({1, 1024, kFormat32, 32, 7, 0}, 1, 1, {host[22], 0, 0, 0}, 0x000000ff,
                     dwords);
    const std::vector<unsigned char> first = bytes(first_), second = bytes(second_);

    ASSERT_EQ(run(stream_), 0u);

    const std::vector<unsigned char> copied = bytes(second_);
    for (uint32_t bit = 0; bit < kBytes * 8; ++bit) {
        const bool inRange = bit >= 44 && bit < 44 + 240;
        ASSERT_EQ(bitAt(copied, bit), inRange ? bitAt(first, bit + 800) : bitAt(second, bit))
            << "bit " << bit;
    }
    std::vector<unsigned char> written = first;
    std::copy(host.begin(), host.end(), written.begin() + 1030);
    EXPECT_EQ(bytes(first_), written);
}

TEST_F(CopyEngineTest, HostCopiesWriteTheirInlineDataRowByRow)
{
    // Three rows of five 16-bit elements: 30 bytes of data, padded to eight dwords.
    std::vector<unsigned char> data(30);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(0xc0 + i);
    const Surface destination{2, 256, kFormat16, 20, 2, 1};
    stream_.hostCopy(destination, 5, 3, data, 0xffffffff, kHostStart | 11 << 6);
    std::vector<unsigned char> second = bytes(second_);
    const Surface packed{0, 0, kFormat16, 10, 0, 0};
    copyRectangle(data, packed, second, destination, 5, 3, 2);

    ASSERT_EQ(run(stream_), 0u);

    EXPECT_EQ(bytes(second_), second);
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0].kind, KQG_EMU_COPY_HOST);
    EXPECT_EQ(packets()[0].data_dwords, 8u);
    EXPECT_EQ(packets()[0].source.handle, 0u);
}

TEST_F(CopyEngineTest, FillsGiveEachElementTheValuesLowBytes)
{
    const Surface bytes8{1, 0, kFormat8, 16, 1, 1};
    const Surface halves{1, 512, kFormat16, 16, 2, 0};
    const Surface words{2, 1024, kFormat32, 64, 1, 2};
    stream_.fill(bytes8, 3, 2, 0x5a);
    stream_.fill(halves, 2, 3, 0xbeef);
    stream_.fill(words, 4, 2, 0x11223344);
    std::vector<unsigned char> first = bytes(first_), second = bytes(second_);
    for (uint32_t row = 0; row < 2; ++row)
        for (uint32_t x = 0; x < 3; ++x)
            first[(1 + row) * 16 + 1 + x] = 0x5a;
    for (uint32_t row = 0; row < 3; ++row)
        for (uint32_t x = 0; x < 2; ++x) {
            first[512 + row * 16 + (2 + x) * 2] = 0xef;
            first[512 + row * 16 + (2 + x) * 2 + 1] = 0xbe;
        }
    for (uint32_t row = 0; row < 2; ++row)
        for (uint32_t x = 0; x < 4; ++x)
            for (uint32_t b = 0; b < 4; ++b)
                second[1024 + (2 + row) * 64 + (1 + x) * 4 + b] =
                    static_cast<unsigned char>(0x11223344 >> 8 * b);

    ASSERT_EQ(run(stream_), 0u);

    EXPECT_EQ(bytes(first_), first);
    EXPECT_EQ(bytes(second_), second);
    EXPECT_EQ(packets()[1].kind, KQG_EMU_COPY_FILL);
    EXPECT_EQ(packets()[1].fill_value, 0xbeefu);
}

// A tiled surface (its width and height in 16 KB tiles in the surface word) keeps the
// elements of a tile in the order of their interleaved bits, x first; of 32-bit elements,
// bits 3 and 4 of that order trade places.
TEST_F(CopyEngineTest, CopiesIntoATiledSurfaceFollowTheTileOrder)
{
    const Surface linear{1, 0, kFormat32, 32, 0, 0};
    const Surface tiled{2, 0, kFormat32 | kTiled, 4 | 2 << 10, 0, 0};
    stream_.videoCopy(linear, tiled, 8, 8);
    const std::vector<unsigned char> first = bytes(first_);
    std::vector<unsigned char> second = bytes(second_);
    // Element (x, y) at byte 4 x (x0 | y0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5).
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            const uint32_t order = (x & 1) | (y & 1) << 1 | (x >> 1 & 1) << 2 | (x >> 2 & 1) << 3 |
                                   (y >> 1 & 1) << 4 | (y >> 2 & 1) << 5;
            std::memcpy(&second[order * 4], &first[y * 32 + x * 4], 4);
        }
    }

    ASSERT_EQ(run(stream_), 0u);

    EXPECT_EQ(bytes(second_), second);
    EXPECT_EQ(packets().back().executed, 1);
}

// The packet does not carry the layout of a surface smaller than a tile (sized in powers
// of two), how a colour key compares, or the byte form of a flag fill; a submission
// without hardware runs nothing.
TEST_F(CopyEngineTest, WhatTheEngineCannotComputeIsRecordedOnly)
{
    const Surface linear{1, 0, kFormat32, 64, 0, 0};
    const Surface tiled{2, 0, kFormat32 | kTiled | kPowerOfTwo, 3 | 3 << 4, 0, 0};
    const Surface wide{2, 0, 0x02 << 20, 48, 0, 0};  // 24-bit elements: no format code
    struct Case {
        const char *what;
        std::function<void(Stream &)> emit;
        uint32_t flags;
    };
    const Case cases[] = {
        {"a small tiled destination", [&](Stream &s) { s.videoCopy(linear, tiled, 8, 8); }, 0},
        {"a small tiled source", [&](Stream &s) { s.videoCopy(tiled, linear, 8, 8); }, 0},
        {"a colour-keyed copy",
         [&](Stream &s) { s.videoCopy(linear, {2, 0, kFormat32, 64}, 8, 8, ~0u,
                                      kVideoStart | kKeyBit); },
         0},
        {"elements of different sizes",
         [&](Stream &s) { s.videoCopy(linear, {2, 0, kFormat16, 64}, 8, 8); }, 0},
        {"an element size without format code",
         [&](Stream &s) { s.fill(wide, 4, 4, 0x123456); }, 0},
        {"a flag fill", [&](Stream &s) { s.fill({2, 0, kFormat32, 64}, 8, 8, 0,
                                                kFillStart | kOptionBit); },
         0},
        {"a small tiled fill", [&](Stream &s) { s.fill(tiled, 8, 8, 7); }, 0},
        {"a submission without hardware",
         [&](Stream &s) { s.videoCopy(linear, {2, 0, kFormat32, 64}, 8, 8); }, kNullHardware},
        {"an upload into the kernel's 3D-blit memory",
         [&](Stream &s) { s.blitUpload(KQG_EMU_BLIT_BLOCK_WORD(12)); }, 0},
        {"an upload into the kernel's compute-blit memory",
         [&](Stream &s) { s.blitUpload(KQG_EMU_CSBLT_BLOCK_WORD(2)); }, 0},
    };
    const std::vector<unsigned char> first = bytes(first_), second = bytes(second_);
    for (const Case &c : cases) {
        Stream stream{kHeaderDwords};
        c.emit(stream);
        const size_t before = kqg_emu_copy_packet_count();
        ASSERT_EQ(run(stream, c.flags), 0u) << c.what;
        ASSERT_EQ(kqg_emu_copy_packet_count(), before + 1) << c.what;
        EXPECT_EQ(packets().back().executed, 0) << c.what;
        EXPECT_EQ(bytes(first_), first) << c.what;
        EXPECT_EQ(bytes(second_), second) << c.what;
    }
}

// The engine's packets share the stream with other engines' commands, whose patched
// address words may look like anything, and with the command manager's freed-slot
// patches, which sit on the word behind a packet.
TEST_F(CopyEngineTest, PacketsAreFoundAmongOtherEnginesCommands)
{
    const Surface target{2, 0, kFormat32, 64};
    stream_.words.insert(stream_.words.end(), {0x64040000, 0x21, 0xef000400, 0xe14011e0});
    stream_.patched({1, 0, 0, 0}, 0x3fff3fff);  // a context store's address word
    stream_.words.push_back(0x3f800000);  // a float payload, no register write of the engine
    stream_.fill(target, 2, 1, 0x01020304);
    stream_.freeSlot();
    stream_.fill(target, 1, 1, 0x0a0b0c0d);
    stream_.freeSlot();
    std::vector<unsigned char> second = bytes(second_);
    const unsigned char filled[8] = {0x0d, 0x0c, 0x0b, 0x0a, 0x04, 0x03, 0x02, 0x01};
    std::copy(std::begin(filled), std::end(filled), second.begin());

    stream_.words.push_back(0x30050400);  // the last word, looking like a longer write

    ASSERT_EQ(run(stream_), 0u);

    EXPECT_EQ(bytes(second_), second);
    EXPECT_EQ(kqg_emu_copy_packet_count(), 2u);
}

TEST_F(CopyEngineTest, OnlyTheCopyEnginesContextRunsPackets)
{
    const Surface source{1, 0, kFormat32, 64}, destination{2, 0, kFormat32, 64};
    stream_.videoCopy(source, destination, 4, 4);
    const std::vector<unsigned char> second = bytes(second_);
    useContext(1);
    ASSERT_EQ(run(stream_), 0u);
    EXPECT_EQ(kqg_emu_copy_packet_count(), 0u);
    EXPECT_EQ(bytes(second_), second);
}

// Storage a discarding lock renamed away keeps its bytes for the buffers that name the
// old handle.
TEST_F(CopyEngineTest, AnOldHandleReachesTheStorageRenamedAway)
{
    Allocation renamedAway(64);
    ASSERT_EQ(create({&renamedAway}), 0u);
    std::memset(memory(renamedAway.handle()), 0x77, 64);
    kqg_emu_rename_on_discard(1);
    uint32_t renamed = 0;
    ASSERT_EQ(lock(renamedAway.handle(), 0x80, &renamed), 0u);
    ASSERT_EQ(unlock({renamed}), 0u);
    stream_.videoCopy({1, 0, kFormat32, 64}, {2, 0, kFormat32, 64}, 16, 1);
    stream_.trailer();

    ASSERT_EQ(submit(stream_.words, {renamedAway.handle(), renamed}, stream_.patches), 0u);

    const unsigned char *copied = memory(renamed);
    for (uint32_t i = 0; i < 64; ++i)
        ASSERT_EQ(copied[i], 0x77) << "byte " << i;
    EXPECT_EQ(destroy({renamed}), 0u);
}

// Packets the engine cannot run make the whole submission a refused one: nothing of it
// runs.
TEST_F(CopyEngineTest, PacketsTheEngineCannotRunAreRefused)
{
    const Surface source{1, 0, kFormat32, 64}, destination{2, 0, kFormat32, 64};
    struct Case {
        const char *what;
        std::function<void(Stream &)> emit;
        const char *reported;
    };
    const Case cases[] = {
        {"a start before its registers are written",
         [](Stream &s) { s.words.insert(s.words.end(), {kVideoStart, 0, 0, xy(1, 1)}); },
         "before register 0x444"},
        {"an address without patch",
         [&](Stream &s) {
             s.videoCopy(source, destination, 1, 1);
             s.patches.pop_back();
         },
         "no patched allocation address"},
        {"an upload to an address the 3D-blit block does not name",
         [](Stream &s) { s.blitUpload(KQG_EMU_BLIT_BLOCK_WORD(5)); },
         "no patched allocation address"},
        {"an upload to the compute-blit block's register value",
         [](Stream &s) { s.blitUpload(KQG_EMU_CSBLT_BLOCK_WORD(3)); },
         "no patched allocation address"},
        {"an address of a freed slot",
         [&](Stream &s) {
             s.videoCopy(source, destination, 1, 1);
             s.patches.back().allocation_index = 0;
         },
         "no patched allocation address"},
        {"a rectangle beyond its allocation",
         [&](Stream &s) { s.videoCopy(source, {2, 4096 - 64, kFormat32, 64, 0, 0}, 4, 2); },
         "reaches byte 4112"},
        {"a source beyond its allocation",
         [&](Stream &s) { s.videoCopy({1, 0, kFormat8, 4096, 0, 1}, destination, 1, 1); },
         "reaches byte 4097"},
        {"a rectangle beyond the tiles across",
         [&](Stream &s) { s.videoCopy(source, {2, 0, kFormat32 | kTiled, 1 | 1 << 10, 60, 0}, 8, 1); },
         "outside the tiles"},
        {"a rectangle beyond the tiles down",
         [&](Stream &s) { s.videoCopy(source, {2, 0, kFormat32 | kTiled, 1 | 1 << 10, 0, 63}, 1, 2); },
         "outside the tiles"},
        {"tiles beyond their allocation",
         // Element (39, 39) of the tile, the last it reaches, lies at byte 4 x 3135.
         [&](Stream &s) { s.videoCopy(source, {2, 0, kFormat32 | kTiled, 1 | 1 << 10, 0, 0}, 40, 40); },
         "reaches byte 12544"},
        {"host data shorter than the rectangle",
         [&](Stream &s) {
             s.hostCopy(destination, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8}, ~0u, kHostStart | 12 << 6);
         },
         "carries 2 data dwords"},
        {"host data of another element size",
         [&](Stream &s) { s.hostCopy(destination, 1, 1, {1, 2, 3, 4}); }, "source format 0"},
        {"a host copy's option bit only in its start word",
         [&](Stream &s) {
             s.hostCopy(destination, 1, 1, {1, 2, 3, 4}, ~0u,
                        kHostStart | 12 << 6 | kOptionBit);
         },
         "data word"},
        {"host data beyond the commands",
         [&](Stream &s) {
             s.hostCopy(destination, 1, 1, {1, 2, 3, 4}, ~0u, kHostStart | 12 << 6);
             s.words[s.words.size() - 2] = 0xc0000100;  // 256 data dwords
         },
         "run past"},
        {"an unknown start word", [](Stream &s) { s.words.push_back(0xbdcc3140); },
         "unknown copy-engine start word"},
    };
    const std::vector<unsigned char> second = bytes(second_);
    for (const Case &c : cases) {
        Stream stream{kHeaderDwords};
        stream.fill(destination, 2, 2, 0x99);  // would run if the submission were accepted
        c.emit(stream);
        // No trailer: the case ends the buffer.
        EXPECT_EQ(submit(stream.words, {first_.handle(), second_.handle()}, stream.patches),
                  kInvalidParameter)
            << c.what;
        EXPECT_NE(std::string(kqg_emu_last_violation()).find(c.reported), std::string::npos)
            << c.what << ": " << kqg_emu_last_violation();
    }
    EXPECT_EQ(bytes(second_), second);
    EXPECT_EQ(kqg_emu_copy_packet_count(), 0u);
    expectViolations(std::size(cases));
}

// ---------------------------------------------------------------------------------------
// Rectangles of every element size between linear and tiled surfaces

// The byte of element (x, y) of a surface, as the packets define it: linear rows of the
// surface's pitch, or tiles of 16 KB row by row, in every odd row of a surface an even
// number of tiles wide the tiles of each pair traded, inside a tile the bits of x and y
// interleaved from x (bits 3 and 4 traded for 32-bit elements).
uint32_t elementAt(const Surface &s, uint32_t bytes, uint32_t x, uint32_t y)
{
    x += s.x, y += s.y;
    if (!(s.format & kTiled))
        return s.offset + y * s.pitch + x * bytes;
    const uint32_t l = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : bytes == 8 ? 3 : 4;
    const uint32_t width = 128 >> (l / 2), height = 128 >> ((l + 1) / 2);
    const uint32_t across = s.pitch & 0x3ff, row = y / height;
    uint32_t tile = row * across + x / width;
    if (across % 2 == 0 && row % 2 == 1)
        tile ^= 1;
    uint32_t order = 0;
    for (uint32_t i = 0; i < 7; ++i)
        order |= ((x % width) >> i & 1) << 2 * i | ((y % height) >> i & 1) << (2 * i + 1);
    if (bytes == 4)
        order = (order & ~0x18u) | (order >> 3 & 1) << 4 | (order >> 4 & 1) << 3;
    return s.offset + tile * 16384 + order * bytes;
}

// Byte `at` of an allocation takes the write mask's byte of its place in its dword.
void writeMasked(std::vector<unsigned char> &memory, uint32_t at, unsigned char value,
                 uint32_t mask)
{
    const auto bits = static_cast<unsigned char>(mask >> 8 * (at % 4));
    memory[at] = static_cast<unsigned char>((memory[at] & ~bits) | (value & bits));
}

// Allocations of six tiles.
class TiledCopyEngineTest : public CopyEngineTest {
protected:
    TiledCopyEngineTest() : CopyEngineTest(6 * 16384) {}

    void scramble(std::mt19937 &random)
    {
        for (Allocation *a : {&first_, &second_}) {
            unsigned char *at = memory(a->handle());
            for (uint32_t i = 0; i < size_; ++i)
                at[i] = static_cast<unsigned char>(random());
        }
    }
};

struct TiledCopyCase {
    const char *name;
    uint32_t format, bytes;
    bool sourceTiled, destinationTiled;
    uint32_t mask;
};

class TiledCopyTest : public TiledCopyEngineTest,
                      public ::testing::WithParamInterface<TiledCopyCase> {
protected:
    // A surface over a whole allocation: tiled three tiles across and two down (the first
    // allocation) or two across, whose odd rows trade tiles, and three down (the second),
    // or linear rows as wide as three tiles.
    Surface surface(uint32_t entry, bool tiled) const
    {
        const TiledCopyCase &c = GetParam();
        if (tiled)
            return {entry, 0, c.format | kTiled, entry == 1 ? 3u | 2u << 10 : 2u | 3u << 10};
        return {entry, 0, c.format, 3 * tileWidth() * c.bytes};
    }
    uint32_t tileWidth() const
    {
        const uint32_t b = GetParam().bytes;
        return b == 1 || b == 2 ? 128 : b == 4 || b == 8 ? 64 : 32;
    }
    uint32_t tileHeight() const
    {
        const uint32_t b = GetParam().bytes;
        return b == 1 ? 128 : b == 2 || b == 4 ? 64 : 32;
    }
};

// Copies (whole tiles at the same place in their tiles among them), fills and host copies
// land where copying element by element puts them.
TEST_P(TiledCopyTest, RectanglesLandAsCopiedElementByElement)
{
    const TiledCopyCase &c = GetParam();
    std::mt19937 random(73);
    scramble(random);
    const uint32_t columns = 2 * tileWidth(), rows = 2 * tileHeight();
    for (int round = 0; round < 8; ++round) {
        Surface source = surface(1, c.sourceTiled), destination = surface(2, c.destinationTiled);
        uint32_t width = 1 + random() % columns, height = 1 + random() % rows;
        if (round == 0)
            width = 2 * tileWidth(), height = tileHeight();
        source.x = round == 0 ? tileWidth() : random() % (columns - width + 1);
        source.y = round == 0 ? 0 : random() % (rows - height + 1);
        destination.x = round == 0 ? 0 : random() % (columns - width + 1);
        destination.y = round == 0 ? tileHeight() : random() % (rows - height + 1);
        std::vector<unsigned char> first = bytes(first_), second = bytes(second_);
        std::vector<unsigned char> data(size_t{width} * height * c.bytes);
        for (unsigned char &b : data)
            b = static_cast<unsigned char>(random());
        Stream stream{kHeaderDwords};
        const int kind = round % 4 == 3 ? 2 : round % 4 == 2 ? 1 : 0;  // copy, fill, host
        const uint32_t hostMode = c.bytes == 2 ? 11u : c.bytes == 4 ? 12u : 0u;
        if (kind == 0)
            stream.videoCopy(source, destination, width, height, c.mask);
        else if (kind == 1)
            stream.fill(destination, width, height, 0x8badf00d);
        else
            stream.hostCopy(destination, width, height, data, c.mask, kHostStart | hostMode << 6);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t b = 0; b < c.bytes; ++b) {
                    const unsigned char value =
                        kind == 0 ? first[elementAt(source, c.bytes, x, y) + b]
                        : kind == 1 ? static_cast<unsigned char>(0x8badf00d >> 8 * (b % 4))
                                    : data[(size_t{y} * width + x) * c.bytes + b];
                    writeMasked(second, elementAt(destination, c.bytes, x, y) + b, value,
                                kind == 1 ? ~0u : c.mask);
                }

        ASSERT_EQ(run(stream), 0u);

        ASSERT_EQ(bytes(second_), second)
            << "round " << round << ": " << width << "x" << height << " from " << source.x
            << "," << source.y << " to " << destination.x << "," << destination.y;
        ASSERT_EQ(bytes(first_), first) << "round " << round;
        EXPECT_EQ(packets().back().executed, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, TiledCopyTest,
    ::testing::Values(TiledCopyCase{"Bits8LinearToTiled", kFormat8, 1, false, true, ~0u},
                      TiledCopyCase{"Bits8TiledToLinear", kFormat8, 1, true, false, ~0u},
                      TiledCopyCase{"Bits8TiledToTiled", kFormat8, 1, true, true, ~0u},
                      TiledCopyCase{"Bits16TiledToTiledMasked", kFormat16, 2, true, true, 0x00ffff00},
                      TiledCopyCase{"Bits32LinearToTiled", kFormat32, 4, false, true, ~0u},
                      TiledCopyCase{"Bits32TiledToLinearMasked", kFormat32, 4, true, false, 0xf0f0f0f0},
                      TiledCopyCase{"Bits32TiledToTiled", kFormat32, 4, true, true, ~0u},
                      TiledCopyCase{"Bits64TiledToTiled", 0x0b << 20, 8, true, true, ~0u},
                      TiledCopyCase{"Bits128LinearToTiled", 0x03 << 20, 16, false, true, ~0u}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

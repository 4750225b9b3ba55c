// The copy engine: packets of register writes and a start word in the command stream of
// engine 0, run on the host memory behind the allocations.
//
// The engine keeps its registers 0x400 to 0x450 while it reads one buffer; a start word
// launches the work they describe:
//   0x444, 0x448  source address and surface word (copies from video memory)
//   0x44c, 0x450  destination address and surface word
//   0x410         write mask, applied to every dword of the destination
//   0x41c         fill value
//   0x42c, 0x430  colour-key mask and key
// A surface word holds the element format in bits 20-26, the tiled bit 27 and, for a
// linear surface, the pitch in bytes in bits 0-19; a tiled surface has its width in
// tiles in bits 0-9 and its height in tiles in bits 10-19, or, with bit 29, the base-2
// logarithms of its sizes instead. Behind the start word follow the
// source position (or 0 for host data and fills), the destination position and the size,
// each x | y << 16 (width | height << 16); a host copy then has its data word,
// 0xc0000000 | dword count, and the data. Every other word of the stream, a word that looks
// like a register write of another kind or one running past the commands among them, is
// taken for a one-word command of another engine, or, where a patch writes an allocation's address,
// for the address another engine's command carries.
#include "emulator/copy_engine.h"

#include "emulator/escapes.h"
#include "emulator/kqg_emu.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace kqg_emu {
namespace {

using Problem = std::optional<std::string>;

constexpr uint32_t kHeaderDwords = 4;

// Register writes: 3 in bits 28-31, 0 (plain) or 1 (masked: a value and a mask per
// register) in bits 24-27, the count minus one in bits 16-23, the first register's
// address in bits 2-15.
constexpr unsigned kCommandShift = 28;
constexpr uint32_t kRegisterWrite = 3;
constexpr unsigned kWriteKindShift = 24;
constexpr uint32_t kWriteKindMask = 0xf;
constexpr uint32_t kMaskedWrite = 1;
constexpr unsigned kCountShift = 16;
constexpr uint32_t kCountMask = 0xff;
constexpr uint32_t kRegisterMask = 0xfffc;

// The engine's registers.
constexpr uint32_t kFirstRegister = 0x400;
constexpr uint32_t kLastRegister = 0x450;
constexpr uint32_t kWriteMask = 0x410;
constexpr uint32_t kFillValue = 0x41c;
constexpr uint32_t kKeyMask = 0x42c;
constexpr uint32_t kKey = 0x430;
constexpr uint32_t kSourceAddress = 0x444;
constexpr uint32_t kSourceSurface = 0x448;
constexpr uint32_t kDestinationAddress = 0x44c;
constexpr uint32_t kDestinationSurface = 0x450;

// The start word: 0xbdcc in bits 16-31, 3 in bits 12-13, the mode in bits 6-10 (the
// source format of a host copy), the colour key in bit 4, the option bit in bit 3.
constexpr unsigned kStartTagShift = 16;
constexpr uint32_t kStartTag = 0xbdcc;
constexpr uint32_t kStartFixed = 0x3000;
constexpr unsigned kModeShift = 6;
constexpr uint32_t kModeMask = 0x1f;
constexpr uint32_t kStartKeyed = 1u << 4;
constexpr uint32_t kStartOption = 1u << 3;
constexpr uint32_t kStartKnownBits =
    kStartFixed | kModeMask << kModeShift | kStartKeyed | kStartOption;
constexpr uint32_t kModeVideo = 2;
constexpr uint32_t kModeFill = 15;
constexpr uint32_t kHostOther = 0;
constexpr uint32_t kHostSixteen = 11;
constexpr uint32_t kHostThirtyTwo = 12;

// Words behind the start word.
constexpr uint32_t kTailDwords = 3;
constexpr uint32_t kHostTailDwords = 4;
constexpr uint32_t kDataTag = 0xc0000000;
constexpr uint32_t kDataTagMask = 0xf8000000;
constexpr uint32_t kDataOption = 1u << 26;
constexpr uint32_t kDataCountMask = 0x3ffffff;

// The surface word.
constexpr unsigned kFormatShift = 20;
constexpr uint32_t kFormatMask = 0x7f;
constexpr uint32_t kTiledBit = 1u << 27;
constexpr uint32_t kPowerOfTwoBit = 1u << 29;
constexpr uint32_t kPitchMask = 0xfffff;
constexpr uint32_t kTilesMask = 0x3ff;
constexpr unsigned kTilesDownShift = 10;

// A tile is 16 KB of one element size: 128 x 128 bytes, 128 x 64 16-bit elements, 64 x 64
// 32-bit, 64 x 32 64-bit and 32 x 32 128-bit elements.
constexpr uint32_t kTileBytes = 16384;

constexpr uint32_t kNoOffset = 0xffffffff;

uint32_t low16(uint32_t word) { return word & 0xffff; }
uint32_t high16(uint32_t word) { return word >> 16; }

// Bytes of an element of the surface word's format; 0 for a format without a size.
uint32_t element_bytes(uint32_t surface)
{
    switch ((surface >> kFormatShift) & kFormatMask) {
    case 0x3d: return 1;
    case 0x52: return 2;
    case 0x50: return 4;
    case 0x0b: return 8;
    case 0x03: return 16;
    default: return 0;
    }
}

bool tiled(uint32_t surface)
{
    return surface & kTiledBit;
}

// A surface whose elements the engine can place: linear, or tiled in whole tiles, of a
// known element size.
bool plain_surface(uint32_t surface)
{
    return element_bytes(surface) != 0 && !(tiled(surface) && (surface & kPowerOfTwoBit));
}

uint32_t log2_of(uint32_t value)
{
    uint32_t l = 0;
    while ((2u << l) <= value)
        ++l;
    return l;
}

struct TileShape {
    uint32_t width, height;  // elements, rows
};

TileShape tile_shape(uint32_t bytes)
{
    const uint32_t l = log2_of(bytes);  // 0 to 4
    return {128u >> (l / 2), 128u >> ((l + 1) / 2)};
}

uint32_t tiles_across(uint32_t surface) { return surface & kTilesMask; }
uint32_t tiles_down(uint32_t surface) { return (surface >> kTilesDownShift) & kTilesMask; }

// Inside a tile the bits of x and y alternate, x first, from the lowest up; that number
// counts elements. Of 32-bit elements, the bits 3 and 4 of the number trade places.
uint32_t in_tile(uint32_t bytes, uint32_t x, uint32_t y)
{
    uint32_t z = 0;
    for (uint32_t i = 0; i < 7; ++i)
        z |= ((x >> i) & 1) << (2 * i) | ((y >> i) & 1) << (2 * i + 1);
    if (bytes == 4)
        z = (z & ~0x18u) | ((z >> 3) & 1) << 4 | ((z >> 4) & 1) << 3;
    return z * bytes;
}

// Byte of element (x, y) from the surface's start. Tiles lie row by row; in every odd
// row of a surface an even number of tiles wide, the tiles of each pair trade places.
uint64_t element_offset(uint32_t surface, uint32_t x, uint32_t y)
{
    const uint32_t bytes = element_bytes(surface);
    if (!tiled(surface))
        return uint64_t{y} * (surface & kPitchMask) + uint64_t{x} * bytes;
    const TileShape t = tile_shape(bytes);
    const uint32_t across = tiles_across(surface), row = y / t.height;
    uint64_t tile = uint64_t{row} * across + x / t.width;
    if (across % 2 == 0 && row % 2 == 1)
        tile ^= 1;
    return tile * kTileBytes + in_tile(bytes, x % t.width, y % t.height);
}

// The host-copy mode that data for elements of `bytes` carries.
uint32_t host_mode(uint32_t bytes)
{
    return bytes == 2 ? kHostSixteen : bytes == 4 ? kHostThirtyTwo : kHostOther;
}

// The kernel's own memory that the blits' inline uploads write without a patch: the
// upload addresses of the 3D blit's block (words 0-3 and 12, KQG_EMU_BLIT_BLOCK_WORD) and
// of the compute blit's block (words 0-2, KQG_EMU_CSBLT_BLOCK_WORD).
bool blit_upload_address(uint32_t address)
{
    for (uint32_t k : {0u, 1u, 2u, 3u, 12u})
        if (address == KQG_EMU_BLIT_BLOCK_WORD(k))
            return true;
    for (uint32_t k : {0u, 1u, 2u})
        if (address == KQG_EMU_CSBLT_BLOCK_WORD(k))
            return true;
    return false;
}

struct Register {
    bool written = false;
    uint32_t value = 0;
    uint32_t location = 0;  // byte offset of the word that gave the value
};

// Reads the packets of one submission in stream order.
class PacketReader {
public:
    PacketReader(const Submission &submission, const std::vector<SubmittedMemory> &entries,
                 std::vector<CopyPacket> &packets)
        : submission_(submission), entries_(entries), packets_(packets),
          dwords_(submission.header.bytes / 4)
    {
        // A slot without allocation leaves its word as it is; of the patches that write
        // an address into one word, the last wins.
        for (uint32_t p = 0; p < submission.patches.size(); ++p)
            if (submission.patches[p].allocation_index)
                patch_at_[submission.patches[p].location] = p;
    }

    Problem read()
    {
        for (uint32_t at = kHeaderDwords; at < dwords_;) {
            const uint32_t word = submission_.words[at];
            Problem problem;
            if (patch_at_.count(at * 4))
                ++at;  // an address another engine's command carries
            else if (word >> kCommandShift == kRegisterWrite)
                problem = write_registers(at);
            else if (word >> kStartTagShift == kStartTag)
                problem = start(at);
            else
                ++at;
            if (problem)
                return problem;
        }
        return std::nullopt;
    }

private:
    Register *find(uint32_t address)
    {
        if (address < kFirstRegister || address > kLastRegister)
            return nullptr;
        return &registers_[(address - kFirstRegister) / 4];
    }

    Problem write_registers(uint32_t &at)
    {
        const uint32_t word = submission_.words[at];
        const uint32_t kind = (word >> kWriteKindShift) & kWriteKindMask;
        const uint32_t count = ((word >> kCountShift) & kCountMask) + 1;
        const uint32_t stride = kind == kMaskedWrite ? 2 : 1;
        // Engine 0 also carries the 3D and VPP engines' commands, whose payloads (a float
        // 1.0 is 0x3f800000) can look like a register write that is none: such a word is
        // taken for one word of another engine's command.
        if (kind > kMaskedWrite || at + 1 + count * stride > dwords_) {
            ++at;
            return std::nullopt;
        }
        for (uint32_t i = 0; i < count; ++i) {
            Register *target = find((word & kRegisterMask) + 4 * i);
            if (!target)
                continue;
            const uint32_t value_at = at + 1 + i * stride;
            const uint32_t value = submission_.words[value_at];
            const uint32_t mask = stride == 2 ? submission_.words[value_at + 1] : ~0u;
            target->value = (target->value & ~mask) | (value & mask);
            target->written = true;
            target->location = value_at * 4;
        }
        at += 1 + count * stride;
        return std::nullopt;
    }

    Problem start(uint32_t &at)
    {
        CopyPacket packet;
        kqg_emu_copy_packet &record = packet.record;
        record.context = submission_.header.context;
        record.dword = at;
        record.start = submission_.words[at];
        const uint32_t mode = (record.start >> kModeShift) & kModeMask;
        if (Problem problem = check_start(record.start, mode))
            return problem;
        record.kind = mode == kModeVideo  ? KQG_EMU_COPY_VIDEO
                      : mode == kModeFill ? KQG_EMU_COPY_FILL
                                          : KQG_EMU_COPY_HOST;
        const uint32_t tail = record.kind == KQG_EMU_COPY_HOST ? kHostTailDwords : kTailDwords;
        if (at + 1 + tail > dwords_)
            return describe("escape 10: copy-engine packet at dword %u runs past the commands",
                            at);
        const uint32_t *words = &submission_.words[at + 1];
        if (record.kind == KQG_EMU_COPY_VIDEO) {
            record.source.x = low16(words[0]);
            record.source.y = high16(words[0]);
        } else if (words[0]) {
            return describe("escape 10: word 0x%x behind the start word at dword %u instead "
                            "of 0", words[0], at);
        }
        record.destination.x = low16(words[1]);
        record.destination.y = high16(words[1]);
        record.width = low16(words[2]);
        record.height = high16(words[2]);
        Problem problem = take_registers(packet);
        if (!problem && record.kind == KQG_EMU_COPY_HOST)
            problem = take_data(packet, at + 1 + kHostTailDwords);
        if (!problem)
            problem = check_bounds(packet);
        if (problem)
            return problem;
        at += 1 + tail + record.data_dwords;
        packets_.push_back(packet);
        return std::nullopt;
    }

    Problem check_start(uint32_t start, uint32_t mode) const
    {
        const bool known = mode == kModeVideo || mode == kModeFill || mode == kHostOther ||
                           mode == kHostSixteen || mode == kHostThirtyTwo;
        if (!known || (start & 0xffff & ~kStartKnownBits) ||
            (start & kStartFixed) != kStartFixed || ((start & kStartKeyed) && mode != kModeVideo))
            return describe("escape 10: unknown copy-engine start word 0x%08x", start);
        return std::nullopt;
    }

    // The values of the registers the packet's kind reads, and the memory its addresses
    // name.
    Problem take_registers(CopyPacket &packet)
    {
        kqg_emu_copy_packet &record = packet.record;
        std::vector<uint32_t> needed = {kWriteMask, kDestinationAddress, kDestinationSurface};
        if (record.kind == KQG_EMU_COPY_VIDEO)
            needed.insert(needed.end(), {kSourceAddress, kSourceSurface});
        if (record.start & kStartKeyed)
            needed.insert(needed.end(), {kKeyMask, kKey});
        if (record.kind == KQG_EMU_COPY_FILL)
            needed.push_back(kFillValue);
        for (uint32_t address : needed)
            if (!find(address)->written)
                return describe("escape 10: copy-engine start at dword %u before register "
                                "0x%x was written", record.dword, address);
        record.write_mask = find(kWriteMask)->value;
        record.fill_value = find(kFillValue)->value;
        record.destination.surface = find(kDestinationSurface)->value;
        Problem problem = resolve(kDestinationAddress, packet.destination, record.destination,
                                  record.dword);
        if (!problem && record.kind == KQG_EMU_COPY_VIDEO) {
            record.source.surface = find(kSourceSurface)->value;
            problem = resolve(kSourceAddress, packet.source, record.source, record.dword);
        }
        return problem;
    }

    // The allocation and offset of the patch at the word that gave the address register.
    Problem resolve(uint32_t address, CopySide &side, kqg_emu_copy_surface &surface,
                    uint32_t start)
    {
        auto found = patch_at_.find(find(address)->location);
        const kqg_emu_patch_entry *patch =
            found == patch_at_.end() ? nullptr : &submission_.patches[found->second];
        if (!patch && address == kDestinationAddress && blit_upload_address(find(address)->value))
            return std::nullopt;  // recorded only: the emulator keeps no such memory
        if (!patch)
            return describe("escape 10: register 0x%x of the copy-engine start at dword %u "
                            "holds no patched allocation address", address, start);
        if (patch->offset == kNoOffset)
            return describe("escape 10: register 0x%x of the copy-engine start at dword %u is "
                            "patched without an offset", address, start);
        surface.handle = submission_.allocations[patch->allocation_index].handle;
        surface.offset = patch->offset;
        side.memory = entries_[patch->allocation_index].bytes;
        side.size = entries_[patch->allocation_index].size;
        return std::nullopt;
    }

    Problem take_data(CopyPacket &packet, uint32_t data_at)
    {
        kqg_emu_copy_packet &record = packet.record;
        const uint32_t word = submission_.words[data_at - 1];
        const bool option = record.start & kStartOption;
        if ((word & kDataTagMask) != kDataTag || ((word & kDataOption) != 0) != option)
            return describe("escape 10: data word 0x%08x of the host copy at dword %u", word,
                            record.dword);
        record.data_dwords = word & kDataCountMask;
        if (record.data_dwords > dwords_ - data_at)
            return describe("escape 10: %u data dwords of the host copy at dword %u run past "
                            "the commands", record.data_dwords, record.dword);
        packet.data = &submission_.words[data_at];
        const uint32_t bytes = element_bytes(record.destination.surface);
        if (!bytes)
            return std::nullopt;
        const uint32_t mode = (record.start >> kModeShift) & kModeMask;
        const uint64_t data_bytes = uint64_t{record.width} * record.height * bytes;
        if (mode != host_mode(bytes))
            return describe("escape 10: host copy at dword %u of source format %u into "
                            "%u-byte elements", record.dword, mode, bytes);
        if (record.data_dwords != (data_bytes + 3) / 4)
            return describe("escape 10: host copy at dword %u of %llu bytes carries %u data "
                            "dwords", record.dword, static_cast<unsigned long long>(data_bytes),
                            record.data_dwords);
        return std::nullopt;
    }

    Problem check_bounds(const CopyPacket &packet) const
    {
        const kqg_emu_copy_packet &record = packet.record;
        Problem problem = check_side(packet.destination, record.destination, record);
        if (!problem && record.kind == KQG_EMU_COPY_VIDEO)
            problem = check_side(packet.source, record.source, record);
        return problem;
    }

    // Where the bytes a rectangle reaches on a tiled surface end.
    static uint64_t tiled_end(uint32_t word, const kqg_emu_copy_surface &surface,
                              const kqg_emu_copy_packet &record)
    {
        // Later rows of tiles lie behind earlier ones, and inside a tile an element lies
        // behind those left of it and above it: the last byte is that of the bottom-right
        // element of one of the tiles of the rectangle's last row.
        const uint32_t bytes = element_bytes(word);
        const TileShape t = tile_shape(bytes);
        const uint32_t last_x = surface.x + record.width - 1, last_y = surface.y + record.height - 1;
        uint64_t end = 0;
        for (uint32_t column = surface.x / t.width; column <= last_x / t.width; ++column) {
            const uint32_t x = std::min(last_x, column * t.width + t.width - 1);
            end = std::max(end, element_offset(word, x, last_y) + bytes);
        }
        return end;
    }

    // The bytes a rectangle reaches must lie inside the allocation, and on a tiled
    // surface inside its tiles.
    static Problem check_side(const CopySide &side, const kqg_emu_copy_surface &surface,
                              const kqg_emu_copy_packet &record)
    {
        const uint32_t word = surface.surface;
        if (!plain_surface(word) || !side.memory || !record.width || !record.height)
            return std::nullopt;
        const uint64_t bytes = element_bytes(word);
        uint64_t end = 0;
        if (tiled(word)) {
            const TileShape t = tile_shape(static_cast<uint32_t>(bytes));
            if (uint64_t{surface.x} + record.width > uint64_t{tiles_across(word)} * t.width ||
                uint64_t{surface.y} + record.height > uint64_t{tiles_down(word)} * t.height)
                return describe("escape 10: copy-engine packet at dword %u reaches outside the "
                                "tiles of its surface", record.dword);
            end = surface.offset + tiled_end(word, surface, record);
        } else {
            const uint64_t pitch = word & kPitchMask;
            end = uint64_t{surface.offset} + (surface.y + record.height - 1) * pitch +
                  (surface.x + record.width) * bytes;
        }
        if (end > side.size)
            return describe("escape 10: copy-engine packet at dword %u reaches byte %llu of "
                            "allocation 0x%x of %u bytes", record.dword,
                            static_cast<unsigned long long>(end), surface.handle, side.size);
        return std::nullopt;
    }

    const Submission &submission_;
    const std::vector<SubmittedMemory> &entries_;
    std::vector<CopyPacket> &packets_;
    const uint32_t dwords_;
    std::map<uint32_t, uint32_t> patch_at_;  // by location: the patch writing an address there
    std::array<Register, (kLastRegister - kFirstRegister) / 4 + 1> registers_{};
};

// Whether the engine carries the packet out: linear or whole-tile
// surfaces of one known element size in memory the emulator keeps. Colour keying and the
// byte form of a flag fill are not in the packet.
bool runnable(const CopyPacket &packet)
{
    const kqg_emu_copy_packet &record = packet.record;
    const uint32_t destination = record.destination.surface;
    if (!plain_surface(destination) || !packet.destination.memory)
        return false;
    switch (record.kind) {
    case KQG_EMU_COPY_VIDEO:
        return plain_surface(record.source.surface) && packet.source.memory &&
               element_bytes(record.source.surface) == element_bytes(destination) &&
               !(record.start & kStartKeyed);
    case KQG_EMU_COPY_FILL:
        return !(record.start & kStartOption);
    case KQG_EMU_COPY_HOST:
        return true;
    }
    return false;
}

// Byte `at` of an allocation takes the bits of the write mask's byte for its place in
// its dword (allocations start at dword boundaries).
void write_masked(unsigned char *memory, uint64_t at, const unsigned char *from, size_t count,
                  uint32_t mask)
{
    if (mask == ~0u) {
        std::memcpy(memory + at, from, count);
        return;
    }
    for (size_t j = 0; j < count; ++j) {
        const auto bits = static_cast<unsigned char>(mask >> 8 * ((at + j) % 4));
        memory[at + j] = static_cast<unsigned char>((memory[at + j] & ~bits) | (from[j] & bits));
    }
}

// Where the elements of a packet's rectangle lie on one surface, row by row: the byte the
// row starts from and, on a tiled surface, each column's distance from it, taken once per
// packet. Inside a tile an element's place is a part its column gives plus a part its row
// gives (the bits of x and y interleave); the tile of a column is the pair partner's in the
// odd tile rows of a surface an even number of tiles wide, so those rows have columns of
// their own.
class RectangleRows {
public:
    RectangleRows(const kqg_emu_copy_surface &surface, uint32_t width)
        : surface_(surface), bytes_(element_bytes(surface.surface)), tiled_(tiled(surface.surface))
    {
        if (!tiled_)
            return;
        shape_ = tile_shape(bytes_);
        across_ = tiles_across(surface.surface);
        for (uint32_t swap = 0; swap < (across_ % 2 == 0 ? 2u : 1u); ++swap)
            for (uint32_t j = 0; j < width; ++j) {
                const uint32_t x = surface.x + j;
                columns_[swap].push_back(((x / shape_.width) ^ swap) * kTileBytes +
                                         in_tile(bytes_, x % shape_.width, 0));
            }
    }

    uint32_t bytes() const { return bytes_; }
    // The byte of row i's first element on a linear surface; on a tiled one the byte its
    // columns count from.
    uint64_t row(uint32_t i) const
    {
        const uint32_t y = surface_.y + i;
        if (!tiled_)
            return surface_.offset + uint64_t{y} * (surface_.surface & kPitchMask) +
                   uint64_t{surface_.x} * bytes_;
        return surface_.offset + uint64_t{y / shape_.height} * across_ * kTileBytes +
               in_tile(bytes_, 0, y % shape_.height);
    }
    // The columns of row i; none on a linear surface, whose row is one run of bytes.
    const uint32_t *columns(uint32_t i) const
    {
        if (!tiled_)
            return nullptr;
        const bool swapped = across_ % 2 == 0 && ((surface_.y + i) / shape_.height) % 2 == 1;
        return columns_[swapped ? 1 : 0].data();
    }

private:
    kqg_emu_copy_surface surface_;
    uint32_t bytes_;
    bool tiled_;
    TileShape shape_{};
    uint32_t across_ = 0;
    std::vector<uint32_t> columns_[2];
};

// Moves `width` elements of `Bytes` between a row of the rectangle's bytes and their places
// on a surface: gathered from the surface, or scattered onto it.
template <size_t Bytes, bool Scatter>
void move_elements(unsigned char *rows, unsigned char *surface, const uint32_t *columns,
                   uint32_t width)
{
    for (uint32_t j = 0; j < width; ++j) {
        if constexpr (Scatter)
            std::memcpy(surface + columns[j], rows + j * Bytes, Bytes);
        else
            std::memcpy(rows + j * Bytes, surface + columns[j], Bytes);
    }
}

template <bool Scatter>
void move_row(unsigned char *rows, unsigned char *surface, const uint32_t *columns,
              uint32_t width, uint32_t bytes)
{
    switch (bytes) {
    case 1: move_elements<1, Scatter>(rows, surface, columns, width); break;
    case 2: move_elements<2, Scatter>(rows, surface, columns, width); break;
    case 4: move_elements<4, Scatter>(rows, surface, columns, width); break;
    case 8: move_elements<8, Scatter>(rows, surface, columns, width); break;
    default: move_elements<16, Scatter>(rows, surface, columns, width); break;
    }
}

// The rectangle's bytes row after row, as the engine reads them before it writes.
std::vector<unsigned char> source_rows(const CopyPacket &packet, size_t row_bytes)
{
    const kqg_emu_copy_packet &record = packet.record;
    std::vector<unsigned char> rows(row_bytes * record.height);
    switch (record.kind) {
    case KQG_EMU_COPY_VIDEO: {
        const RectangleRows source(record.source, record.width);
        for (uint32_t i = 0; i < record.height; ++i) {
            unsigned char *row = &rows[i * row_bytes];
            if (const uint32_t *columns = source.columns(i))
                move_row<false>(row, packet.source.memory + source.row(i), columns, record.width,
                                source.bytes());
            else
                std::memcpy(row, packet.source.memory + source.row(i), row_bytes);
        }
        break;
    }
    case KQG_EMU_COPY_HOST:
        std::memcpy(rows.data(), packet.data, rows.size());
        break;
    case KQG_EMU_COPY_FILL: {
        // Each element takes the fill value's low bytes; wider elements repeat its dword.
        const size_t period = std::min<size_t>(element_bytes(record.destination.surface), 4);
        for (size_t k = 0; k < std::min(period, rows.size()); ++k)
            rows[k] = static_cast<unsigned char>(record.fill_value >> 8 * k);
        for (size_t k = period; k < rows.size(); k *= 2)
            std::memcpy(&rows[k], rows.data(), std::min(k, rows.size() - k));
        break;
    }
    }
    return rows;
}

// Copies between tiled surfaces of one element size whose rectangles are whole tiles at
// the same place in their tiles go tile by tile: a tile's 16 KB are the same bytes in the
// same order on both sides. False for any other packet.
bool copy_whole_tiles(const CopyPacket &packet)
{
    const kqg_emu_copy_packet &record = packet.record;
    const kqg_emu_copy_surface &from = record.source, &to = record.destination;
    if (record.kind != KQG_EMU_COPY_VIDEO || record.write_mask != ~0u || !tiled(from.surface) ||
        !tiled(to.surface) || element_bytes(from.surface) != element_bytes(to.surface))
        return false;
    const TileShape t = tile_shape(element_bytes(to.surface));
    for (uint32_t v : {from.x, to.x, static_cast<uint32_t>(record.width)})
        if (v % t.width)
            return false;
    for (uint32_t v : {from.y, to.y, static_cast<uint32_t>(record.height)})
        if (v % t.height)
            return false;
    // The engine reads before it writes: the tiles of the two sides must not meet.
    const unsigned char *a = packet.source.memory;
    unsigned char *b = packet.destination.memory;
    if (a < b + packet.destination.size && b < a + packet.source.size)
        return false;
    for (uint32_t y = 0; y < record.height; y += t.height)
        for (uint32_t x = 0; x < record.width; x += t.width)
            std::memcpy(b + to.offset + element_offset(to.surface, to.x + x, to.y + y),
                        a + from.offset + element_offset(from.surface, from.x + x, from.y + y),
                        kTileBytes);
    return true;
}

void run(const CopyPacket &packet)
{
    const kqg_emu_copy_packet &record = packet.record;
    // An empty rectangle moves nothing (and has no rows to gather).
    if (!record.width || !record.height || copy_whole_tiles(packet))
        return;
    const RectangleRows destination(record.destination, record.width);
    const size_t row_bytes = size_t{record.width} * destination.bytes();
    std::vector<unsigned char> rows = source_rows(packet, row_bytes);
    const uint32_t mask = record.write_mask;
    for (uint32_t i = 0; i < record.height; ++i) {
        unsigned char *row = &rows[i * row_bytes];
        const uint64_t start = destination.row(i);
        const uint32_t *columns = destination.columns(i);
        if (!columns)
            write_masked(packet.destination.memory, start, row, row_bytes, mask);
        else if (mask == ~0u)
            move_row<true>(row, packet.destination.memory + start, columns, record.width,
                           destination.bytes());
        else
            for (uint32_t j = 0; j < record.width; ++j)
                write_masked(packet.destination.memory, start + columns[j],
                             row + size_t{j} * destination.bytes(), destination.bytes(), mask);
    }
}

}  // namespace

std::optional<std::string> read_copy_packets(const Submission &submission,
                                             const std::vector<SubmittedMemory> &entries,
                                             std::vector<CopyPacket> &packets)
{
    return PacketReader(submission, entries, packets).read();
}

void run_copy_packets(std::vector<CopyPacket> &packets, bool hardware,
                      Journal<kqg_emu_copy_packet> &journal)
{
    for (CopyPacket &packet : packets) {
        packet.record.executed = hardware && runnable(packet);
        if (packet.record.executed)
            run(packet);
        journal.add(packet.record);
    }
}

}  // namespace kqg_emu

using namespace kqg_emu;

KQG_EMU_API size_t kqg_emu_copy_packet_count(void)
{
    return locked([](State &s) { return s.kernel.copy_packets.size(); });
}

KQG_EMU_API int kqg_emu_get_copy_packet(size_t index, kqg_emu_copy_packet *out)
{
    return locked([&](State &s) { return s.kernel.copy_packets.get(index, out) ? 0 : -1; });
}

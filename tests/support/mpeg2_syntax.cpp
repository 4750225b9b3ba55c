/*
 * Splits a stream into pictures and slices by start code and decodes just enough slice syntax to
 * find the first macroblock's column. Mpeg2PictureSlices yields offsets into the stream, which the
 * other slice functions need together with that same stream. The scan functions are independent of
 * this and build their order by arithmetic instead of a table.
 */
#include "mpeg2_syntax.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kqgtest {

std::vector<std::vector<Mpeg2Slice>> Mpeg2PictureSlices(const std::vector<uint8_t> &stream)
{
    std::vector<std::vector<Mpeg2Slice>> pictures;
    for (size_t at = NextStartCode(stream, 0); at + 3 < stream.size();) {
        const uint8_t code = stream[at + 3];
        const size_t end = NextStartCode(stream, at + 4);
        // A picture start code opens a new list. Slices before the first one have no list to go to
        // and are dropped.
        if (code == 0x00)
            pictures.emplace_back();
        else if (code >= 0x01 && code <= 0xaf && !pictures.empty())
            pictures.back().push_back({at, end - at});
        at = end;
    }
    return pictures;
}

std::vector<uint8_t> Mpeg2SliceBytes(const std::vector<uint8_t> &stream, const std::vector<Mpeg2Slice> &slices)
{
    std::vector<uint8_t> bytes;
    for (const Mpeg2Slice &slice : slices)
        bytes.insert(bytes.end(), stream.begin() + static_cast<long>(slice.offset),
                     stream.begin() + static_cast<long>(slice.offset + slice.size));
    return bytes;
}

uint32_t Mpeg2MacroblockAddressIncrement(BitReader &r)
{
    // The codes of increments 1 to 33, then the escape that adds 33.
    static const char *const codes[] = {
        "1",           "011",         "010",         "0011",        "0010",        "00011",
        "00010",       "0000111",     "0000110",     "00001011",    "00001010",    "00001001",
        "00001000",    "00000111",    "00000110",    "0000010111",  "0000010110",  "0000010101",
        "0000010100",  "0000010011",  "0000010010",  "00000100011", "00000100010", "00000100001",
        "00000100000", "00000011111", "00000011110", "00000011101", "00000011100", "00000011011",
        "00000011010", "00000011001", "00000011000"};
    uint32_t escapes = 0;
    std::string read;
    // The codes are prefix-free, so bits can be added one by one and the first match is the right
    // one; none is longer than 11 bits.
    while (read.size() < 11) {
        read += r.u(1) ? '1' : '0';
        if (read == "00000001000") {
            // Clearing restarts the match, and escapes add up: one escape followed by "011" gives
            // 33 + 2 = 35.
            escapes += 33;
            read.clear();
            continue;
        }
        for (uint32_t i = 0; i < 33; ++i)
            if (read == codes[i])
                return escapes + i + 1;
    }
    throw std::invalid_argument("no macroblock_address_increment code");
}

uint32_t Mpeg2FirstMacroblockColumn(const std::vector<uint8_t> &stream, const Mpeg2Slice &slice)
{
    BitReader r(stream, slice.offset + 4);
    r.u(5);  // quantiser_scale_code
    if (r.u(1)) {
        r.u(8);  // intra_slice, reserved bits
        while (r.u(1))
            r.u(8);  // extra_information_slice
    }
    // Increments count from 1, so the code "1" means column 0.
    return Mpeg2MacroblockAddressIncrement(r) - 1;
}

std::vector<uint8_t> ZigzagScan(int n)
{
    std::vector<uint8_t> scan;
    for (int sum = 0; sum < 2 * n - 1; ++sum) {
        // Rows that the anti-diagonal row + column = sum crosses; past the middle both ends are
        // clipped. For n = 8, sum 9 covers rows 2 to 7.
        const int low = sum < n ? 0 : sum - n + 1, high = sum < n ? sum : n - 1;
        for (int k = 0; k <= high - low; ++k) {
            // Odd diagonals run downwards and even ones upwards, so the 8 x 8 scan starts 0, 1, 8,
            // 16, 9, 2.
            const int row = sum % 2 ? low + k : high - k;
            // Positions have to fit a byte, which holds up to n = 16, where the last one is 255.
            scan.push_back(static_cast<uint8_t>(row * n + (sum - row)));
        }
    }
    return scan;
}

std::array<uint8_t, 64> Mpeg2ZigzagScan()
{
    const std::vector<uint8_t> scan = ZigzagScan(8);
    std::array<uint8_t, 64> fixed{};
    std::copy(scan.begin(), scan.end(), fixed.begin());
    return fixed;
}

}  // namespace kqgtest

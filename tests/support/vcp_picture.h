// What the VCP engine is handed for one picture, read from the emulated kernel's record of
// the submission (support/video_stream) and from the kernel's memory behind the
// allocations it names (emulator/kqg_emu.h), for tests that compare it with an independent
// parse of the stream: the kick-off's entries, each with the bitstream bytes it points the
// engine at and the command block it starts, and the memory writes that relocate the
// addresses inside the command blocks.
//
//   const kqgtest::VcpPicture v = kqgtest::ReadVcpPicture(kqgtest::submissionsAccepted(before));
//   const std::vector<uint32_t> block = kqgtest::KernelWords(v.entries[0].command);
#pragma once

#include <cstdint>
#include <vector>

#include "support/video_stream.h"

namespace kqgtest {

// A place in the kernel's memory: an allocation's handle and a byte offset into it.
struct KernelPlace {
    uint32_t handle = 0;
    uint32_t offset = 0;
};

// One entry of the kick-off: the slice data it names (none when data.handle is 0; `blocks`
// 16-byte blocks from the 32-byte boundary at or below the address) and its command block.
struct VcpEntry {
    KernelPlace data;
    uint32_t blocks = 0;
    KernelPlace command;
};

struct VcpPicture {
    std::vector<VcpEntry> entries;
    KernelPlace microcode;  // where the program starts
    std::vector<VideoCommand> commands;

    // The entries that carry slice data.
    std::vector<VcpEntry> slices() const;
    // The relocated pair of addresses written at the place, null when none; its patches
    // 2 and 3 name what the two addresses were relocated to.
    const VideoCommand *pairAt(const KernelPlace &place) const;
    // The allocation the pair's first (half 0) or second (half 1) address names, 0 for none.
    uint32_t pairHandle(const KernelPlace &place, int half) const;
};

// The one VCP picture among the submissions (a test failure when there is not exactly one
// submission with a VCP program start).
VcpPicture ReadVcpPicture(const std::vector<RecordedSubmission> &submissions);

// `size` bytes (`count` words) of the kernel's memory from the place: empty, with a test
// failure, where the allocation does not hold them.
std::vector<uint8_t> KernelBytes(const KernelPlace &place, uint64_t size);
std::vector<uint32_t> KernelWords(const KernelPlace &place, uint64_t count);

}  // namespace kqgtest

// What the VCP engine is handed for one picture, read from the emulated kernel's record of
// the submission (support/video_stream) and from the kernel's memory behind the
// allocations it names (emulator/kqg_emu.h), for tests that compare it with an independent
// parse of the stream: the kick-off's entries, each with the bitstream bytes it points the
// engine at and the command block it starts, and the memory writes that relocate the
// addresses inside the command blocks.
//
// A picture read in the test's own process reads the kernel's memory as it is
// (KernelBytes). A picture read in a client's process (support/engine_recorder) keeps a
// copy of what its entries name, written to a file and read back by the test
// (RecordedVcpPictures), where bytes() serves it. No test framework is used here: the
// recorder runs inside real clients.
//
//   const kqgtest::VcpPicture v = kqgtest::ReadVcpPicture(kqgtest::submissionsAccepted(before));
//   const std::vector<uint32_t> block = kqgtest::KernelWords(v.entries[0].command, 256);
#pragma once

#include <cstdint>
#include <string>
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

// Bytes of the kernel's memory from a place.
struct KernelCopy {
    KernelPlace place;
    std::vector<uint8_t> bytes;
};

struct VcpPicture {
    size_t submissions = 0;  // with a VCP program among those read: one for a picture
    std::vector<VcpEntry> entries;
    KernelPlace microcode;  // where the program starts
    std::vector<VideoCommand> commands;
    std::vector<KernelCopy> copies;  // of a recorded picture

    // The entries that carry slice data.
    std::vector<VcpEntry> slices() const;
    // The relocated pair of addresses written at the place, null when none; its patches
    // 2 and 3 name what the two addresses were relocated to.
    const VideoCommand *pairAt(const KernelPlace &place) const;
    // The allocation the pair's first (half 0) or second (half 1) address names, 0 for none.
    uint32_t pairHandle(const KernelPlace &place, int half) const;
    // `size` bytes from the place out of the copies, fewer where they end, none where no
    // copy holds the place.
    std::vector<uint8_t> bytes(const KernelPlace &place, uint64_t size) const;
};

// The VCP picture among the submissions: the last submission with a VCP program start.
VcpPicture ReadVcpPicture(const std::vector<RecordedSubmission> &submissions);

// Copies what the picture's entries name into it: each entry's command block (the
// command allocation from its start to the last entry's block, 1 KB each) and its slice
// data (the bitstream allocation from its start to the end of the last entry's data).
void CopyEntries(VcpPicture *picture);

// `size` bytes (`count` words) of the kernel's memory from the place: none where the
// allocation does not hold them.
std::vector<uint8_t> KernelBytes(const KernelPlace &place, uint64_t size);
std::vector<uint32_t> KernelWords(const KernelPlace &place, uint64_t count);
std::vector<uint32_t> WordsOf(const std::vector<uint8_t> &bytes);

// A recorded picture's entries and copies as one record of a file, and the records of a
// file back.
std::string RecordOf(const VcpPicture &picture);
std::vector<VcpPicture> RecordedVcpPictures(const std::string &text);

}  // namespace kqgtest

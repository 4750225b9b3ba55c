// A reader of the command streams the video engines receive, for tests: it takes the
// submissions the emulated kernel accepted and splits their words into commands, decoded
// from the engines' command formats (not from the driver's code), each with the patches
// the kernel applies to its words.
//
// The formats read:
//   register write       0x3K nn rrrr: K 0 writes the n + 1 registers from byte address r
//                        with the words behind it (RegisterBurst), K 1 writes each with a
//                        value and a mask word (MaskedWrite)
//   VPP run              0xE6A00800, the window's origin and inclusive corner (x | y << 16)
//   CnM list             0xED000000 | dwords << 1, then (register, value) pairs
//   fence write          0x6404xxxx (engine code in bits 10-14) and an operand: value in
//                        bits 5-20, slot code in bits 0-4
//   fence wait           0x7xxxxxxx: value in bits 5-20, mode in bits 0-4, slot in 21-25
//   pipe flush           0xEF000400
//   sync-object fence    0x6C04xx01, identifier, value low, value high; the same header
//                        with a patched address behind it is a memory write (target,
//                        value 0, value 1)
//   CnM external fence   0x6D045001, address, value low, value high
//   VCP slice data       0xE2800000 | blocks << 4 | flag << 2, the address twice
//   VCP microcode start  0xF0000000 | address >> 8 << 4, then the slice-command address and 0
//   VCP start, end       0xD5C08000 or 0xD5C10000 and a word; tail 0xD1C00000 | flags
//   cache invalidations  0xD8D01000 (L1) or 0xDAA00000 (L2), the first and the end 256-byte
//                        unit
//   performance dumps    0x84100171, 0x84020171, 0x84010151, 0x840201F9 and a word
// Any other word is a command of one word (Other).
//
// Use: take the submissions after a point with submissionsSince(count before), decode one
// with decodeVideoStream, and look its commands up with findCommand / commandsOf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "emulator/kqg_emu.h"

namespace kqgtest {

// What one submission the kernel accepted carried: its words (the four header dwords
// included, the end word not), its allocation list and its patch list.
struct RecordedSubmission {
    kqg_emu_submission header{};
    std::vector<uint32_t> words;
    std::vector<kqg_emu_patch_entry> patches;
    std::vector<kqg_emu_allocation_entry> allocations;
};

RecordedSubmission recordedSubmission(size_t index);
// The submissions from index `first` on, oldest first.
std::vector<RecordedSubmission> submissionsSince(size_t first);
// The submissions the kernel accepted after it had accepted `accepted` of them
// (kqg_emu_accepted_submission_count), oldest first: those it still keeps.
std::vector<RecordedSubmission> submissionsAccepted(uint64_t accepted);

enum class VideoCommandKind {
    RegisterBurst,
    MaskedWrite,
    VppRun,
    CnmList,
    FenceWrite,
    FenceWait,
    PipeFlush,
    SyncFence,
    MemoryWrite,
    CnmExternalFence,
    SliceData,
    MicrocodeStart,
    SliceCommand,
    VcpStart,
    VcpTail,
    VcpEnd,
    L1Invalidate,
    L2Invalidate,
    PerfDump,
    Other,
};

// A patch of a command's word: which word of the command, the relocation slot, the patch
// word (the driver id), the allocation's kernel handle (0 for a slot without allocation)
// and the byte offset into it.
struct StreamPatch {
    uint32_t word;
    uint32_t slot;
    uint32_t driverId;
    uint32_t handle;
    uint32_t offset;
};

struct VideoCommand {
    VideoCommandKind kind = VideoCommandKind::Other;
    uint32_t at = 0;              // dword index of its first word in the submission
    std::vector<uint32_t> words;  // all its words
    std::vector<StreamPatch> patches;

    // By kind:
    //   RegisterBurst   reg: the first register; values: the registers' words
    //   MaskedWrite     reg; values: value, mask per register
    //   VppRun          values: origin, corner
    //   CnmList         values: the list's dwords, register first in each pair
    //   FenceWrite      engine, value, slot
    //   FenceWait       value, mode, slot
    //   SyncFence       engine, id, value64
    //   MemoryWrite     engine; values: target, value 0, value 1
    //   CnmExternalFence  values: address; value64
    //   SliceData       value: the 16-byte blocks; flag; values: the two addresses
    //   MicrocodeStart  value: the address in 256-byte units
    //   SliceCommand    values: the address, the word behind it
    //   VcpStart, VcpEnd, PerfDump  value: the word behind the command (PerfDump: code = first word)
    //   VcpTail         flag: bits 17-19 of the word, shifted down
    //   L1/L2Invalidate values: the first and the end unit
    uint32_t reg = 0;
    std::vector<uint32_t> values;
    uint32_t engine = 0;
    uint32_t value = 0;
    uint32_t slot = 0;
    uint32_t mode = 0;
    uint32_t id = 0;
    uint32_t flag = 0;
    uint64_t value64 = 0;

    // The patch of word `word` of the command, or null.
    const StreamPatch *patchAt(uint32_t word) const;
};

// The commands of a submission's words behind its four header dwords.
std::vector<VideoCommand> decodeVideoStream(const RecordedSubmission &submission);

// The n-th command of the kind, or null.
const VideoCommand *findCommand(const std::vector<VideoCommand> &commands, VideoCommandKind kind,
                                size_t nth = 0);
std::vector<VideoCommand> commandsOf(const std::vector<VideoCommand> &commands,
                                     VideoCommandKind kind);
// The (register, value) pairs of the CnM lists among the submissions, in order.
std::vector<std::pair<uint32_t, uint32_t>> cnmPairs(const std::vector<RecordedSubmission> &submissions);
// The n-th register burst from `reg`, or null.
const VideoCommand *findBurst(const std::vector<VideoCommand> &commands, uint32_t reg,
                              size_t nth = 0);

}  // namespace kqgtest

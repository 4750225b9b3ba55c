/*
 * Turns the submissions the emulated kernel recorded into lists of typed commands that tests can
 * search. recordedSubmission copies one submission out of the emulator, and Reader walks its words
 * from behind the header, picking a format by the bits of the word it stands on and moving on by
 * the length of the command it cut. Patches, which the kernel keeps by byte position in the
 * submission, are handed to the command whose words they fall in. The lookup functions then work
 * on the decoded list, and those that return pointers point into the caller's vector.
 */
#include "support/video_stream.h"

#include <algorithm>

namespace kqgtest {
namespace {

constexpr uint32_t kHeaderDwords = 4;
// Clears bits 10-14, the engine code, so that one constant matches a header for whichever engine
// it names: 0x64041400 masks to 0x64040000, and its engine is 5.
constexpr uint32_t kHeaderMask = 0xffff83ff;

constexpr uint32_t kFenceWrite = 0x64040000;
constexpr uint32_t kSyncWrite = 0x6c040001;
constexpr uint32_t kCnmExternalFence = 0x6d045001;
constexpr uint32_t kPipeFlush = 0xef000400;
// The VPP run commands: 0xE6 in the top byte, the pass kind and its bits below.
constexpr uint32_t kVppRunCode = 0xe6;
constexpr uint32_t kVcpStart = 0xd5c08000;
constexpr uint32_t kVcpEnd = 0xd5c10000;
constexpr uint32_t kVcpTail = 0xd1c00000;
constexpr uint32_t kL1Invalidate = 0xd8d01000;
constexpr uint32_t kL2Invalidate = 0xdaa00000;
constexpr uint32_t kPerfDumps[] = {0x84100171, 0x84020171, 0x84010151, 0x840201f9};

// Reads the commands of one submission in order.
class Reader {
public:
    // Keeps a reference, so the submission must outlive the reader. The end comes from the
    // header's byte count, which recordedSubmission also uses to size the words.
    explicit Reader(const RecordedSubmission &submission)
        : s_(submission), end_(submission.header.bytes / 4)
    {
    }

    std::vector<VideoCommand> read()
    {
        std::vector<VideoCommand> commands;
        // Ends because take() returns at least one word for a position before the end. A
        // submission with nothing behind its header gives an empty list.
        for (uint32_t at = kHeaderDwords; at < end_;) {
            VideoCommand c = next(at);
            at += static_cast<uint32_t>(c.words.size());
            commands.push_back(std::move(c));
        }
        return commands;
    }

private:
    // Whether the kernel relocates the word at this dword index; patch locations are byte offsets,
    // hence the factor of four.
    bool patched(uint32_t at) const
    {
        return std::any_of(s_.patches.begin(), s_.patches.end(),
                           [&](const kqg_emu_patch_entry &p) { return p.location == at * 4; });
    }

    // A command of `dwords` words from `at` (cut at the end of the commands).
    VideoCommand take(VideoCommandKind kind, uint32_t at, uint32_t dwords) const
    {
        VideoCommand c;
        c.kind = kind;
        c.at = at;
        // A command whose length runs past the end keeps just the words that exist, so its
        // operands are read through word(), which gives 0 for a missing one.
        const uint32_t last = std::min(end_, at + dwords);
        c.words.assign(s_.words.begin() + at, s_.words.begin() + last);
        for (const kqg_emu_patch_entry &p : s_.patches) {
            // Keeps the patches inside this command and makes their positions relative to it: with
            // the command at dword 8, location 40 becomes word 2.
            if (p.location < at * 4 || p.location >= last * 4)
                continue;
            // Allocation index 0 stands for a slot without an allocation, so it is reported as
            // handle 0 below even though the list has an entry there; an index past the list gives
            // 0 as well.
            const uint32_t handle =
                p.allocation_index < s_.allocations.size() ? s_.allocations[p.allocation_index].handle : 0;
            c.patches.push_back({p.location / 4 - at, p.slot, p.patch, p.allocation_index ? handle : 0,
                                 p.offset});
        }
        return c;
    }

    // The words of the command behind its first.
    static std::vector<uint32_t> tail(const VideoCommand &c)
    {
        return c.words.size() > 1 ? std::vector<uint32_t>(c.words.begin() + 1, c.words.end())
                                  : std::vector<uint32_t>{};
    }

    static uint32_t word(const VideoCommand &c, size_t i) { return i < c.words.size() ? c.words[i] : 0; }

    // Decodes the command that starts at this word. The word alone picks the format, except in two
    // cases: a sync header also depends on whether the word behind it is patched, and a slice
    // command on the microcode start before it.
    VideoCommand next(uint32_t at)
    {
        const uint32_t w = s_.words[at];
        if (w >> 28 == 3 && ((w >> 24) & 0xf) <= 1)
            return registerWrite(at, w);
        if (w >> 24 == 0xed) {
            // The length field sits one bit up and counts dwords, not pairs: 0xed000008 announces
            // 4 dwords, so 5 words are taken and they hold two pairs.
            VideoCommand c = take(VideoCommandKind::CnmList, at, 1 + ((w & 0xffffff) >> 1));
            c.values = tail(c);
            return c;
        }
        if ((w & kHeaderMask) == kFenceWrite) {
            VideoCommand c = take(VideoCommandKind::FenceWrite, at, 2);
            c.engine = (w >> 10) & 0x1f;
            // The operand packs both fields: 0xa3 is value 5 in slot 3.
            c.value = (word(c, 1) >> 5) & 0xffff;
            c.slot = word(c, 1) & 0x1f;
            return c;
        }
        if (w >> 28 == 7) {
            VideoCommand c = take(VideoCommandKind::FenceWait, at, 1);
            c.value = (w >> 5) & 0xffff;
            c.mode = w & 0x1f;
            c.slot = (w >> 21) & 0x1f;
            return c;
        }
        // Both commands share this header and a length of four words. A relocated word behind it
        // must be an address, which makes it a memory write; an identifier carries no patch.
        if ((w & kHeaderMask) == kSyncWrite)
            return patched(at + 1) ? memoryWrite(at, w) : syncFence(at, w);
        if (w == kCnmExternalFence) {
            VideoCommand c = take(VideoCommandKind::CnmExternalFence, at, 4);
            c.values = {word(c, 1)};
            c.value64 = uint64_t{word(c, 3)} << 32 | word(c, 2);
            return c;
        }
        // Compares the top ten bits, since the block count reaches up to bit 21. For example,
        // 0xe2800324 is 0x32 = 50 blocks, or 800 bytes, with the flag set.
        if (w >> 22 == 0xe2800000u >> 22) {
            VideoCommand c = take(VideoCommandKind::SliceData, at, 3);
            c.value = (w >> 4) & 0x3ffff;
            c.flag = (w >> 2) & 1;
            c.values = tail(c);
            return c;
        }
        if (w >> 28 == 0xf) {
            VideoCommand c = take(VideoCommandKind::MicrocodeStart, at, 1);
            c.value = (w >> 4) & 0xffffff;
            // The slice command that follows is a bare address without a header, so its position
            // is what identifies it; this remembers that it is due.
            pendingSliceCommand_ = true;
            return c;
        }
        // Comes after the tests for the formats above, so a fence or register write between the
        // microcode start and the slice command is decoded as itself and leaves the flag set.
        if (pendingSliceCommand_) {
            pendingSliceCommand_ = false;
            VideoCommand c = take(VideoCommandKind::SliceCommand, at, 2);
            // There is no header word to drop here: both words are operands.
            c.values = c.words;
            return c;
        }
        return simpleCommand(at, w);
    }

    VideoCommand registerWrite(uint32_t at, uint32_t w)
    {
        const bool masked = ((w >> 24) & 0xf) == 1;
        // The field holds the count less one. 0x30021000 writes 3 registers from 0x1000 and takes
        // 4 words; the masked form 0x31021000 has a value and a mask for each register and takes
        // 7.
        const uint32_t count = ((w >> 16) & 0xff) + 1;
        VideoCommand c = take(masked ? VideoCommandKind::MaskedWrite : VideoCommandKind::RegisterBurst,
                              at, 1 + count * (masked ? 2 : 1));
        c.reg = w & 0xffff;
        c.values = tail(c);
        return c;
    }

    VideoCommand memoryWrite(uint32_t at, uint32_t w)
    {
        VideoCommand c = take(VideoCommandKind::MemoryWrite, at, 4);
        c.engine = (w >> 10) & 0x1f;
        c.values = tail(c);
        return c;
    }

    VideoCommand syncFence(uint32_t at, uint32_t w)
    {
        VideoCommand c = take(VideoCommandKind::SyncFence, at, 4);
        c.engine = (w >> 10) & 0x1f;
        c.id = word(c, 1);
        c.value64 = uint64_t{word(c, 3)} << 32 | word(c, 2);
        return c;
    }

    VideoCommand simpleCommand(uint32_t at, uint32_t w)
    {
        if (w == kPipeFlush)
            return take(VideoCommandKind::PipeFlush, at, 1);
        // Compares the top byte alone, so that runs of different pass kinds match; the pass bits
        // can still be read from words[0].
        if (w >> 24 == kVppRunCode) {
            VideoCommand c = take(VideoCommandKind::VppRun, at, 3);
            c.values = tail(c);
            return c;
        }
        if (w == kVcpStart || w == kVcpEnd) {
            VideoCommand c = take(w == kVcpStart ? VideoCommandKind::VcpStart : VideoCommandKind::VcpEnd, at, 2);
            c.value = word(c, 1);
            return c;
        }
        // Bits 17-19 are flags and are left out of the comparison: 0xd1c60000 is a tail with flag
        // 3.
        if ((w & ~(7u << 17)) == kVcpTail) {
            VideoCommand c = take(VideoCommandKind::VcpTail, at, 1);
            c.flag = (w >> 17) & 7;
            return c;
        }
        if (w == kL1Invalidate || w == kL2Invalidate) {
            VideoCommand c = take(w == kL1Invalidate ? VideoCommandKind::L1Invalidate
                                                     : VideoCommandKind::L2Invalidate,
                                  at, 3);
            c.values = tail(c);
            return c;
        }
        if (std::find(std::begin(kPerfDumps), std::end(kPerfDumps), w) != std::end(kPerfDumps)) {
            VideoCommand c = take(VideoCommandKind::PerfDump, at, 2);
            c.value = word(c, 1);
            return c;
        }
        // An unknown word has no known length, so the reader steps over it alone and tries the
        // next word as a header.
        return take(VideoCommandKind::Other, at, 1);
    }

    const RecordedSubmission &s_;
    uint32_t end_;
    // Set by a microcode start and cleared by the slice command it announces; it is the one piece
    // of state carried from command to command.
    bool pendingSliceCommand_ = false;
};

}  // namespace

// Copies one submission out of the emulator. Each list is fetched in two calls, the first with a
// null buffer to learn the size. An index the emulator refuses gives a submission without words,
// which decodes to no commands.
RecordedSubmission recordedSubmission(size_t index)
{
    RecordedSubmission s;
    if (kqg_emu_get_submission(index, &s.header) != 0)
        return s;
    s.words.resize(kqg_emu_get_submission_words(index, nullptr, 0));
    kqg_emu_get_submission_words(index, s.words.data(), s.words.size());
    // Brings the words to the length the header gives, so that the reader's end, computed from the
    // same count, stays inside the vector.
    s.words.resize(s.header.bytes / 4);
    s.patches.resize(kqg_emu_get_submission_patches(index, nullptr, 0));
    kqg_emu_get_submission_patches(index, s.patches.data(), s.patches.size());
    s.allocations.resize(kqg_emu_get_submission_allocations(index, nullptr, 0));
    kqg_emu_get_submission_allocations(index, s.allocations.data(), s.allocations.size());
    return s;
}

std::vector<RecordedSubmission> submissionsSince(size_t first)
{
    std::vector<RecordedSubmission> submissions;
    for (size_t i = first; i < kqg_emu_submission_count(); ++i)
        submissions.push_back(recordedSubmission(i));
    return submissions;
}

std::vector<RecordedSubmission> submissionsAccepted(uint64_t accepted)
{
    const uint64_t added = kqg_emu_accepted_submission_count() - accepted;
    const size_t kept = kqg_emu_submission_count();
    // The emulator may hold fewer submissions than were accepted since, so the start is counted
    // back from the newest. With 10 accepted before, 14 now and 3 kept, the 4 added are limited to
    // 3 and reading starts at index 0; with 100 kept it starts at 96.
    return submissionsSince(kept - static_cast<size_t>(std::min<uint64_t>(added, kept)));
}

// The pointer leads into this command's own patch list, so it lasts no longer than the command.
const StreamPatch *VideoCommand::patchAt(uint32_t word) const
{
    for (const StreamPatch &patch : patches)
        if (patch.word == word)
            return &patch;
    return nullptr;
}

std::vector<VideoCommand> decodeVideoStream(const RecordedSubmission &submission)
{
    return Reader(submission).read();
}

const VideoCommand *findCommand(const std::vector<VideoCommand> &commands, VideoCommandKind kind,
                                size_t nth)
{
    // nth counts down on matching commands alone, because the kind is tested first; 0 is the first
    // match. The result points into the vector passed in, so do not pass a temporary and keep the
    // pointer.
    for (const VideoCommand &c : commands)
        if (c.kind == kind && nth-- == 0)
            return &c;
    return nullptr;
}

std::vector<VideoCommand> commandsOf(const std::vector<VideoCommand> &commands,
                                     VideoCommandKind kind)
{
    std::vector<VideoCommand> found;
    std::copy_if(commands.begin(), commands.end(), std::back_inserter(found),
                 [&](const VideoCommand &c) { return c.kind == kind; });
    return found;
}

// Compares the register a burst starts at. A register written in the middle of a longer burst is
// not found by its own address.
const VideoCommand *findBurst(const std::vector<VideoCommand> &commands, uint32_t reg, size_t nth)
{
    for (const VideoCommand &c : commands)
        if (c.kind == VideoCommandKind::RegisterBurst && c.reg == reg && nth-- == 0)
            return &c;
    return nullptr;
}

std::vector<std::pair<uint32_t, uint32_t>> cnmPairs(const std::vector<RecordedSubmission> &submissions)
{
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const RecordedSubmission &submission : submissions)
        for (const VideoCommand &c : commandsOf(decodeVideoStream(submission), VideoCommandKind::CnmList))
            for (size_t i = 0; i + 1 < c.values.size(); i += 2)
                pairs.emplace_back(c.values[i], c.values[i + 1]);
    return pairs;
}

}  // namespace kqgtest

// Submission of a context's command buffer (escape 10) and the engine flush (escape
// 12). The kernel takes its own copy of the buffer and the lists and checks it the way a
// strict kernel checks it before the engines run it: the buffer's header and end word,
// every listed allocation, every patch, and on engine 0 the copy-engine packets. A
// refused submission counts as a violation; an accepted one is run by the copy engine,
// its video fences are completed, and it is recorded.
#include "emulator/escapes.h"

#include "emulator/bytes.h"
#include "emulator/copy_engine.h"
#include "emulator/kernel_lookup.h"
#include "emulator/video_fences.h"

#include <algorithm>
#include <cstring>

namespace kqg_emu {
namespace {

// Command fields.
constexpr size_t kSecondHandle = 8;
constexpr size_t kContextHandle = 12;
constexpr size_t kBytes = 16;
constexpr size_t kZeroWord = 20;
constexpr size_t kAllocationCount = 24;
constexpr size_t kPatchCount = 28;
constexpr size_t kFlags = 32;
constexpr uint32_t kNullHardwareFlag = 1u << 3;

// The buffer: four header dwords, the commands, the end word "KQB2".
constexpr uint32_t kHeaderBytes = 16;
constexpr size_t kHeaderControl = 12;  // header dword 3
constexpr unsigned kLengthShift = 4;
constexpr uint32_t kLengthMask = 0x3FFFF;
constexpr uint32_t kEndWord = 'K' | 'Q' << 8 | 'B' << 16 | '2' << 24;

using Problem = std::optional<std::string>;

struct Render {
    uint32_t bytes;
    uint32_t allocations;
    uint32_t patches;
    uint32_t flags;
};

// The context the command names, of the device whose second handle it carries.
GpuContext *submitted_context(const Escape &escape)
{
    const uint32_t device = device_by_second(escape, kSecondHandle);
    return device ? find_context(escape, kContextHandle, device) : nullptr;
}

Problem check_request(const unsigned char *command, const Render &render)
{
    if (render.bytes % 4 || render.bytes < kHeaderBytes ||
        render.bytes > kContextBufferBytes - sizeof(uint32_t))
        return describe("escape 10: %u bytes do not fit a header and the end word into the "
                        "buffer", render.bytes);
    if (load32(command, kZeroWord))
        return describe("escape 10: word +20 is 0x%x", load32(command, kZeroWord));
    if (render.flags & ~kNullHardwareFlag)
        return describe("escape 10: flags 0x%x", render.flags);
    if (render.allocations < 1 || render.allocations > kContextAllocationEntries ||
        render.patches > kContextPatchEntries)
        return describe("escape 10: list counts %u and %u beyond the lists", render.allocations,
                        render.patches);
    return std::nullopt;
}

Problem check_buffer(const Submission &submission)
{
    const std::vector<uint32_t> &words = submission.words;
    const uint32_t dwords = submission.header.bytes / 4;
    const uint32_t length = (words[kHeaderControl / 4] >> kLengthShift) & kLengthMask;
    if (length != dwords)
        return describe("escape 10: header length %u for %u bytes", length,
                        submission.header.bytes);
    if (words[dwords] != kEndWord)
        return describe("escape 10: 0x%08x instead of the end word behind the commands",
                        words[dwords]);
    return std::nullopt;
}

// The memory behind each allocation-list entry: every entry from 1 on must name an
// allocation the kernel gave the device (or the storage a discarding lock renamed away
// from its handle), or the card's primary surface, whose memory the emulator does not
// keep.
Problem resolve_entries(Escape &escape, uint32_t device, const Submission &submission,
                        std::vector<SubmittedMemory> &entries)
{
    AllocationObjects &kernel = escape.state.kernel.allocations;
    entries.assign(submission.allocations.size(), SubmittedMemory{nullptr, 0});
    for (uint32_t l = 1; l < entries.size(); ++l) {
        const uint32_t handle = submission.allocations[l].handle;
        if (!handle)
            return describe("escape 10: allocation entry %u has no handle", l);
        if (handle == primary_allocation(escape))
            continue;
        auto memory = submitted_memory(kernel, handle, device);
        if (!memory)
            return describe("escape 10: allocation entry %u: allocation 0x%x %s", l, handle,
                            missing(kernel, handle));
        entries[l] = *memory;
    }
    return std::nullopt;
}

// Each patch names entry 0 (a slot without allocation) or a listed entry, at a dword
// of the commands. Its offset is not bounded by the allocation's size: end addresses
// are patched too. A patch of entry 0 writes nothing and only closes its slot; it may
// also sit right behind the last command, where the emitter's cursor stood.
Problem check_patches(const Submission &submission)
{
    const uint32_t bytes = submission.header.bytes;
    for (uint32_t p = 0; p < submission.patches.size(); ++p) {
        const kqg_emu_patch_entry &patch = submission.patches[p];
        if (patch.allocation_index >= submission.allocations.size())
            return describe("escape 10: patch %u names allocation entry %u of %zu", p,
                            patch.allocation_index, submission.allocations.size());
        const uint32_t last = patch.allocation_index ? bytes - sizeof(uint32_t) : bytes;
        if (patch.location % 4 || patch.location > last)
            return describe("escape 10: patch %u at byte %u outside %u bytes", p,
                            patch.location, bytes);
    }
    return std::nullopt;
}

template <typename Item>
void copy_items(std::vector<Item> &items, const unsigned char *from, size_t count)
{
    items.resize(count);
    if (count)
        std::memcpy(items.data(), from, count * sizeof(Item));
}

// The kernel's own copy of what the context holds, which it checks and runs.
Submission take_submission(Escape &escape, GpuContext &context, const Render &render)
{
    Submission submission{};
    submission.header.minor = escape.minor;
    submission.header.context = load32(escape.command, kContextHandle);
    submission.header.engine = context.engine;
    submission.header.bytes = render.bytes;
    submission.header.flags = render.flags;
    submission.header.allocation_count = render.allocations;
    submission.header.patch_count = render.patches;
    copy_items(submission.words, context.buffer(), render.bytes / 4 + 1);
    copy_items(submission.allocations, context.allocation_list(), render.allocations);
    copy_items(submission.patches, context.patch_list(), render.patches);
    return submission;
}

Problem check_submission(Escape &escape, uint32_t device, const Submission &submission,
                         std::vector<CopyPacket> &packets)
{
    std::vector<SubmittedMemory> entries;
    Problem problem = check_buffer(submission);
    if (!problem)
        problem = resolve_entries(escape, device, submission, entries);
    if (!problem)
        problem = check_patches(submission);
    if (!problem && submission.header.engine == kCopyEngine)
        problem = read_copy_packets(submission, entries, packets);
    return problem;
}

void record(Escape &escape, Submission &&submission)
{
    auto &submissions = escape.state.kernel.gpu.submissions;
    if (submissions.size() == kSubmissionLimit)
        submissions.pop_front();
    submissions.push_back(std::move(submission));
    ++escape.state.kernel.gpu.accepted;
}

// Copies at most `max` items of one part of submission `index`; the part's size.
template <typename Item, typename Part>
size_t copy_part(size_t index, Item *out, size_t max, Part part)
{
    return locked([&](State &s) -> size_t {
        const auto &submissions = s.kernel.gpu.submissions;
        if (index >= submissions.size())
            return 0;
        const std::vector<Item> &items = part(submissions[index]);
        const size_t copied = std::min(max, items.size());
        if (out && copied)
            std::memcpy(out, items.data(), copied * sizeof(Item));
        return items.size();
    });
}

}  // namespace

KQG_EMU_ESCAPE(10, render)
{
    static_assert(sizeof(kqg_emu_allocation_entry) == kAllocationEntrySize);
    static_assert(sizeof(kqg_emu_patch_entry) == kPatchEntrySize);
    GpuContext *context = submitted_context(escape);
    if (!context)
        return refuse(escape, kStatusInvalidHandle, "escape 10: unknown context 0x%x",
                      command_word(escape, kContextHandle));
    const Render render{load32(escape.command, kBytes), load32(escape.command, kAllocationCount),
                        load32(escape.command, kPatchCount), load32(escape.command, kFlags)};
    if (Problem problem = check_request(escape.command, render))
        return refuse(escape, kStatusInvalidParameter, "%s", problem->c_str());
    Submission submission = take_submission(escape, *context, render);
    std::vector<CopyPacket> packets;
    if (Problem problem = check_submission(escape, context->device, submission, packets))
        return refuse(escape, kStatusInvalidParameter, "%s", problem->c_str());
    run_copy_packets(packets, !(render.flags & kNullHardwareFlag), escape.state.kernel.copy_packets);
    complete_video_fences(escape.state, escape.minor, context->device, submission);
    record(escape, std::move(submission));
    return kStatusSuccess;
}

KQG_EMU_ESCAPE(12, flush_engine)
{
    return kStatusSuccess;
}

}  // namespace kqg_emu

using namespace kqg_emu;

KQG_EMU_API size_t kqg_emu_device_count(void)
{
    return locked([](State &s) { return s.kernel.gpu.devices.size(); });
}

KQG_EMU_API size_t kqg_emu_gpu_context_count(void)
{
    return locked([](State &s) { return s.kernel.gpu.contexts.size(); });
}

KQG_EMU_API uint64_t kqg_emu_accepted_submission_count(void)
{
    return locked([](State &s) { return s.kernel.gpu.accepted; });
}

KQG_EMU_API size_t kqg_emu_submission_count(void)
{
    return locked([](State &s) { return s.kernel.gpu.submissions.size(); });
}

KQG_EMU_API int kqg_emu_get_submission(size_t index, kqg_emu_submission *out)
{
    return locked([&](State &s) {
        const auto &submissions = s.kernel.gpu.submissions;
        if (index >= submissions.size() || !out)
            return -1;
        *out = submissions[index].header;
        return 0;
    });
}

KQG_EMU_API size_t kqg_emu_get_submission_words(size_t index, uint32_t *out, size_t max)
{
    return copy_part(index, out, max,
                     [](const Submission &s) -> const std::vector<uint32_t> & { return s.words; });
}

KQG_EMU_API size_t kqg_emu_get_submission_allocations(size_t index,
                                                      kqg_emu_allocation_entry *out, size_t max)
{
    return copy_part(index, out, max,
                     [](const Submission &s) -> const std::vector<kqg_emu_allocation_entry> & {
                         return s.allocations;
                     });
}

KQG_EMU_API size_t kqg_emu_get_submission_patches(size_t index, kqg_emu_patch_entry *out,
                                                  size_t max)
{
    return copy_part(index, out, max,
                     [](const Submission &s) -> const std::vector<kqg_emu_patch_entry> & {
                         return s.patches;
                     });
}

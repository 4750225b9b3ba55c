/*
 * Collects what a VCP kick-off was given, from recorded submissions and the emulator's kernel
 * memory, and saves and reloads it as a flat binary record. ReadVcpPicture() decodes the streams
 * into entries, CopyEntries() then copies the memory those entries name, and bytes() answers from
 * the copies alone. CopyEntries() has to run while the allocations still exist. A record holds
 * entries, microcode place and copies but not the decoded commands, so the pair lookups find
 * nothing in a reloaded picture.
 */
#include "support/vcp_picture.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "emulator/kqg_emu.h"

namespace kqgtest {

namespace {

// A command block's bytes.
constexpr uint32_t kBlockBytes = 1024;
constexpr char kRecordMagic[4] = {'V', 'C', 'P', 'P'};
// More entries or copies than a kick-off holds make a record no record.
constexpr uint32_t kMostInRecord = 4096;

KernelPlace placeOf(const StreamPatch *patch)
{
    return patch ? KernelPlace{patch->handle, patch->offset} : KernelPlace{};
}

// The record's parts, written and read in one order.
class RecordWriter {
public:
    // Words go out in the host's byte order, and the reader takes them back the same way.
    void word(uint32_t v) { text.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void place(const KernelPlace &p)
    {
        word(p.handle);
        word(p.offset);
    }
    void bytes(const std::vector<uint8_t> &b)
    {
        word(static_cast<uint32_t>(b.size()));
        text.append(b.begin(), b.end());
    }
    std::string text;
};

// A read past the end clears `ok_` for good, so a caller can read a run of fields and check once
// at the end. The text is held by reference and must outlive the reader.
class RecordReader {
public:
    RecordReader(const std::string &text, size_t at) : text_(text), at_(at) {}
    bool ok() const { return ok_; }
    size_t at() const { return at_; }
    uint32_t word()
    {
        uint32_t v = 0;
        if (at_ + sizeof v > text_.size()) {
            ok_ = false;
            return 0;
        }
        std::memcpy(&v, text_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    KernelPlace place()
    {
        const uint32_t handle = word();
        return {handle, word()};
    }
    std::vector<uint8_t> bytes()
    {
        const uint32_t size = word();
        // The stored length is checked against what is left of the text before any byte is copied,
        // so a cut-off record gives an empty vector.
        if (!ok_ || at_ + size > text_.size()) {
            ok_ = false;
            return {};
        }
        std::vector<uint8_t> b(text_.begin() + static_cast<long>(at_), text_.begin() + static_cast<long>(at_ + size));
        at_ += size;
        return b;
    }

private:
    const std::string &text_;
    size_t at_;
    bool ok_ = true;
};

}  // namespace

std::vector<VcpEntry> VcpPicture::slices() const
{
    std::vector<VcpEntry> withData;
    for (const VcpEntry &e : entries)
        if (e.data.handle)
            withData.push_back(e);
    return withData;
}

// The first memory write whose target matches in both handle and offset wins. The result points
// into `commands` and is valid only as long as that vector is unchanged.
const VideoCommand *VcpPicture::pairAt(const KernelPlace &place) const
{
    for (const VideoCommand &c : commands) {
        if (c.kind != VideoCommandKind::MemoryWrite)
            continue;
        const StreamPatch *target = c.patchAt(1);
        if (target && target->handle == place.handle && target->offset == place.offset)
            return &c;
    }
    return nullptr;
}

uint32_t VcpPicture::pairHandle(const KernelPlace &place, int half) const
{
    const VideoCommand *pair = pairAt(place);
    // The two halves follow the target in the command, so half 0 reads the patch at word 2 and
    // half 1 the one at word 3.
    const StreamPatch *value = pair ? pair->patchAt(static_cast<uint32_t>(2 + half)) : nullptr;
    return value ? value->handle : 0;
}

std::vector<uint8_t> VcpPicture::bytes(const KernelPlace &place, uint64_t size) const
{
    for (const KernelCopy &copy : copies) {
        // The offsets are compared before they are subtracted, because the unsigned difference
        // would wrap for a place in front of the copy.
        if (copy.place.handle != place.handle || place.offset < copy.place.offset ||
            place.offset - copy.place.offset >= copy.bytes.size())
            continue;
        const auto begin = copy.bytes.begin() + (place.offset - copy.place.offset);
        // The result may be shorter than asked: from a copy of 100 bytes at offset 0, 20 bytes at
        // offset 90 come back as 10.
        const uint64_t held = static_cast<uint64_t>(copy.bytes.end() - begin);
        return {begin, begin + static_cast<long>(std::min(size, held))};
    }
    return {};
}

VcpPicture ReadVcpPicture(const std::vector<RecordedSubmission> &submissions)
{
    VcpPicture picture;
    for (const RecordedSubmission &submission : submissions) {
        std::vector<VideoCommand> commands = decodeVideoStream(submission);
        if (!findCommand(commands, VideoCommandKind::MicrocodeStart))
            continue;
        // Each submission that starts the microcode replaces the commands of the one before, so
        // the last one is kept, while the count still shows how many there were.
        ++picture.submissions;
        picture.commands = std::move(commands);
    }
    // Slice data fills the pending entry and the slice command completes it. The reset afterwards
    // keeps a slice command without data of its own from inheriting the previous slice's.
    VcpEntry entry;
    for (const VideoCommand &c : picture.commands) {
        if (c.kind == VideoCommandKind::SliceData) {
            entry.data = placeOf(c.patchAt(1));
            entry.blocks = c.value;
        } else if (c.kind == VideoCommandKind::MicrocodeStart) {
            picture.microcode = placeOf(c.patchAt(0));
        } else if (c.kind == VideoCommandKind::SliceCommand) {
            entry.command = placeOf(c.patchAt(0));
            picture.entries.push_back(entry);
            entry = VcpEntry{};
        }
    }
    return picture;
}

void CopyEntries(VcpPicture *picture)
{
    // The end of what the entries name in each allocation.
    std::map<uint32_t, uint64_t> ends;
    for (const VcpEntry &e : picture->entries) {
        // A new map entry starts at 0, so the maximum works from the first use. Commands at offset
        // 4096 reach 5120; data at offset 8192 with 10 blocks of 16 bytes reaches 8352.
        uint64_t &command = ends[e.command.handle];
        command = std::max<uint64_t>(command, uint64_t{e.command.offset} + kBlockBytes);
        if (e.data.handle) {
            uint64_t &data = ends[e.data.handle];
            data = std::max<uint64_t>(data, uint64_t{e.data.offset} + uint64_t{e.blocks} * 16);
        }
    }
    for (const auto &[handle, end] : ends) {
        kqg_emu_allocation kernel{};
        if (handle == 0 || kqg_emu_get_allocation(handle, &kernel) != 0)
            continue;
        // One copy per allocation, from its start to the furthest end named. The end is capped at
        // the allocation's size because KernelBytes() returns nothing for a range that overruns
        // it.
        picture->copies.push_back({{handle, 0}, KernelBytes({handle, 0}, std::min<uint64_t>(end, kernel.size))});
    }
}

// All or nothing: an unknown handle or a range past the allocation gives an empty vector, never a
// shortened one.
std::vector<uint8_t> KernelBytes(const KernelPlace &place, uint64_t size)
{
    kqg_emu_allocation kernel{};
    if (kqg_emu_get_allocation(place.handle, &kernel) != 0 || uint64_t{place.offset} + size > kernel.size)
        return {};
    const auto *memory = static_cast<const uint8_t *>(kernel.memory) + place.offset;
    return {memory, memory + size};
}

std::vector<uint32_t> WordsOf(const std::vector<uint8_t> &bytes)
{
    // Trailing bytes that do not fill a word are dropped: 10 bytes give 2 words.
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty())
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::vector<uint32_t> KernelWords(const KernelPlace &place, uint64_t count)
{
    return WordsOf(KernelBytes(place, count * 4));
}

// The order of the fields is the format; RecordedVcpPictures() must read them in the same order.
std::string RecordOf(const VcpPicture &picture)
{
    RecordWriter w;
    w.text.append(kRecordMagic, sizeof kRecordMagic);
    w.word(static_cast<uint32_t>(picture.entries.size()));
    for (const VcpEntry &e : picture.entries) {
        w.place(e.data);
        w.word(e.blocks);
        w.place(e.command);
    }
    w.place(picture.microcode);
    w.word(static_cast<uint32_t>(picture.copies.size()));
    for (const KernelCopy &copy : picture.copies) {
        w.place(copy.place);
        w.bytes(copy.bytes);
    }
    return w.text;
}

// Reads records laid end to end and stops at the first that lacks the magic, exceeds the limits or
// is cut short, keeping the pictures before it.
std::vector<VcpPicture> RecordedVcpPictures(const std::string &text)
{
    std::vector<VcpPicture> pictures;
    size_t at = 0;
    while (at + sizeof kRecordMagic <= text.size() && text.compare(at, sizeof kRecordMagic, kRecordMagic, 4) == 0) {
        RecordReader r(text, at + sizeof kRecordMagic);
        VcpPicture picture;
        picture.submissions = 1;
        const uint32_t entries = r.word();
        // Checked before the resize, so a damaged count cannot ask for a huge allocation.
        if (entries > kMostInRecord)
            break;
        picture.entries.resize(entries);
        for (VcpEntry &e : picture.entries) {
            e.data = r.place();
            e.blocks = r.word();
            e.command = r.place();
        }
        picture.microcode = r.place();
        const uint32_t copies = r.word();
        if (copies > kMostInRecord)
            break;
        picture.copies.resize(copies);
        for (KernelCopy &copy : picture.copies) {
            copy.place = r.place();
            copy.bytes = r.bytes();
        }
        if (!r.ok())
            break;
        pictures.push_back(std::move(picture));
        // Moves on only after a complete record, to the byte behind its last copy, where the next
        // magic is expected.
        at = r.at();
    }
    return pictures;
}

}  // namespace kqgtest

#include "support/vcp_picture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "emulator/kqg_emu.h"

namespace kqgtest {

namespace {

KernelPlace placeOf(const StreamPatch *patch)
{
    return patch ? KernelPlace{patch->handle, patch->offset} : KernelPlace{};
}

}  // namespace

std::vector<VcpEntry> VcpPicture::slices() const
{
    std::vector<VcpEntry> withData;
    for (const VcpEntry &e : entries)
        if (e.data.handle)
            withData.push_back(e);
    return withData;
}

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
    const StreamPatch *value = pair ? pair->patchAt(static_cast<uint32_t>(2 + half)) : nullptr;
    return value ? value->handle : 0;
}

VcpPicture ReadVcpPicture(const std::vector<RecordedSubmission> &submissions)
{
    VcpPicture picture;
    size_t found = 0;
    for (const RecordedSubmission &submission : submissions) {
        std::vector<VideoCommand> commands = decodeVideoStream(submission);
        if (!findCommand(commands, VideoCommandKind::MicrocodeStart))
            continue;
        ++found;
        picture.commands = std::move(commands);
    }
    EXPECT_EQ(found, 1u) << "submissions of a VCP program";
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

std::vector<uint8_t> KernelBytes(const KernelPlace &place, uint64_t size)
{
    kqg_emu_allocation kernel{};
    if (kqg_emu_get_allocation(place.handle, &kernel) != 0 || uint64_t{place.offset} + size > kernel.size) {
        ADD_FAILURE() << "allocation " << place.handle << " holds no " << size << " bytes at " << place.offset;
        return {};
    }
    const auto *memory = static_cast<const uint8_t *>(kernel.memory) + place.offset;
    return {memory, memory + size};
}

std::vector<uint32_t> KernelWords(const KernelPlace &place, uint64_t count)
{
    const std::vector<uint8_t> bytes = KernelBytes(place, count * 4);
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty())
        std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

}  // namespace kqgtest

// The video engines' fences and sync objects. The emulator does not run the commands of
// the VPP, VCP, CnM and 3D-decode engines, but it completes their fences as if the engines
// had run them: it walks each accepted submission command by command and keeps what the
// fence writes and sync-object fences set. The walk knows the lengths of the commands
// these engines share a stream with:
//   register writes       3 in bits 28-31, 0 (plain) or 1 (a value and a mask per
//                         register) in bits 24-27, the count - 1 in bits 16-23
//   CnM register list     0xED in bits 24-31, its dwords in bits 1-23, behind it
//   fence write           0x6404xxxx and the operand: the value in bits 5-20, the slot
//                         code in bits 0-4; the engine code in bits 10-14 of the header
//   sync-object fence     0x6C04xx01, the object's GPU identifier and the 64-bit value;
//                         with a patched address behind the header a memory write
//   CnM external fence    0x6D04xx01 and three words
//   VCP slice data        0xE28 in bits 20-31 (the block count below) and two addresses
//   VCP start and end     0xD5C08000 or 0xD5C10000 and one word
//   cache invalidations   0xD8D01000 or 0xDAA00000 and two words
//   performance dumps     0x84100171, 0x84020171, 0x84010151, 0x840201F9 and one word
//   VPP run               0xE6A00800, the window's origin and corner
//   copy-engine start     0xBDCC in bits 16-31, three words, and for a host copy the
//                         data word and its data
// Every other word is one command of its own, and a word that a patch writes is an
// address another command carries.
#include "emulator/escapes.h"
#include "emulator/video_fences.h"

#include <set>

namespace kqg_emu {
namespace {

// Fence slots: the slot code of fence type t.
constexpr uint32_t kSlotOfType[KQG_EMU_FENCE_TYPES] = {16, 17, 18, 19, 20, 21, 0};
constexpr uint32_t kFenceMask = 0xffff;
// Generic sub-codes.
constexpr size_t kFenceType = kGenericPayload + 4;
constexpr size_t kFenceAnswer = kGenericPayload + 16;

constexpr uint32_t kHeaderMask = 0xffff83ff;
constexpr uint32_t kFenceWrite = 0x64040000;
constexpr uint32_t kSyncWrite = 0x6c040001;
constexpr uint32_t kCnmExternalFence = 0x6d040001;
constexpr uint32_t kSliceData = 0xe2800000;  // the block count in bits 4-21
constexpr unsigned kEngineShift = 10;
constexpr uint32_t kEngineMask = 0x1f;
// Engine codes of the video engines' fence writes: default ring, VCP, 3D decode, CnM.
const std::set<uint32_t> kVideoEngines = {0, 1, 4, 20};

struct Walk {
    State &state;
    int minor;
    uint32_t device;
    const Submission &submission;
    std::set<uint32_t> patched;  // byte offsets a patch writes
};

bool is_video_slot(uint32_t slot)
{
    for (uint32_t video : kSlotOfType)
        if (slot == video)
            return true;
    return false;
}

void take_fence(Walk &walk, uint32_t header, uint32_t operand)
{
    if (!kVideoEngines.count((header >> kEngineShift) & kEngineMask) || !is_video_slot(operand & 0x1f))
        return;
    walk.state.kernel.services.fence_values[{walk.minor, operand & 0x1f}] = (operand >> 5) & kFenceMask;
}

void take_sync(Walk &walk, uint32_t gpu_id, uint64_t value)
{
    for (auto &[handle, object] : walk.state.kernel.services.sync_objects)
        if (object.gpu_id == gpu_id && object.device == walk.device)
            object.value = value;
}

// Dwords of a copy-engine packet from its start word on.
uint32_t copy_packet_dwords(const std::vector<uint32_t> &words, uint32_t at, uint32_t end)
{
    const uint32_t mode = (words[at] >> 6) & 0x1f;
    constexpr uint32_t kVideo = 2, kFill = 15;
    if (mode == kVideo || mode == kFill || at + 4 >= end)
        return 4;
    return 5 + (words[at + 4] & 0x3ffffff);
}

// The dwords of the command at `at`, taking what its fences set.
uint32_t walk_command(Walk &walk, uint32_t at, uint32_t end)
{
    const std::vector<uint32_t> &w = walk.submission.words;
    const uint32_t word = w[at];
    if (walk.patched.count(at * 4))
        return 1;
    if (word >> 28 == 3 && ((word >> 24) & 0xf) <= 1) {
        const uint32_t count = ((word >> 16) & 0xff) + 1;
        return 1 + count * (((word >> 24) & 0xf) + 1);
    }
    if (word >> 24 == 0xed)
        return 1 + ((word & 0xffffff) >> 1);
    if ((word & kHeaderMask) == kFenceWrite) {
        if (at + 1 < end)
            take_fence(walk, word, w[at + 1]);
        return 2;
    }
    if ((word & kHeaderMask) == kSyncWrite) {
        if (at + 3 < end && !walk.patched.count((at + 1) * 4))
            take_sync(walk, w[at + 1], uint64_t{w[at + 3]} << 32 | w[at + 2]);
        return 4;
    }
    if ((word & kHeaderMask) == kCnmExternalFence)
        return 4;
    if (word >> 22 == kSliceData >> 22)
        return 3;
    if (word == 0xd5c08000 || word == 0xd5c10000 || word == 0x84100171 || word == 0x84020171 ||
        word == 0x84010151 || word == 0x840201f9)
        return 2;
    if (word == 0xd8d01000 || word == 0xdaa00000 || word == 0xe6a00800)
        return 3;
    if (word >> 16 == 0xbdcc)
        return copy_packet_dwords(w, at, end);
    return 1;
}

uint32_t slot_of(uint32_t type)
{
    return kSlotOfType[type];
}

bool known_type(Escape &escape)
{
    return command_word(escape, kFenceType) < KQG_EMU_FENCE_TYPES;
}

}  // namespace

void complete_video_fences(State &s, int minor, uint32_t device, const Submission &submission)
{
    constexpr uint32_t kHeaderDwords = 4;
    Walk walk{s, minor, device, submission, {}};
    for (const kqg_emu_patch_entry &patch : submission.patches)
        if (patch.allocation_index)
            walk.patched.insert(patch.location);
    const uint32_t end = submission.header.bytes / 4;
    for (uint32_t at = kHeaderDwords; at < end;)
        at += walk_command(walk, at, end);
}

// The fence value of a type, as the engines last wrote it.
KQG_EMU_GENERIC32(52, get_fence_value)
{
    if (!known_type(escape))
        return refuse(escape, kStatusInvalidParameter, "sub-code 52: fence type %u",
                      command_word(escape, kFenceType));
    const auto &values = escape.state.kernel.services.fence_values;
    auto found = values.find({escape.minor, slot_of(command_word(escape, kFenceType))});
    store32(escape.result, kFenceAnswer, found == values.end() ? 0 : found->second);
    return kStatusSuccess;
}

KQG_EMU_GENERIC32(53, clear_fence_value)
{
    if (!known_type(escape))
        return refuse(escape, kStatusInvalidParameter, "sub-code 53: fence type %u",
                      command_word(escape, kFenceType));
    escape.state.kernel.services.fence_values[{escape.minor, slot_of(command_word(escape, kFenceType))}] = 0;
    return kStatusSuccess;
}

}  // namespace kqg_emu

using namespace kqg_emu;

KQG_EMU_API uint32_t kqg_emu_fence_value(int minor, uint32_t type)
{
    if (type >= KQG_EMU_FENCE_TYPES)
        return 0;
    return locked([&](State &s) {
        const auto &values = s.kernel.services.fence_values;
        auto found = values.find({minor, slot_of(type)});
        return found == values.end() ? 0u : found->second;
    });
}

KQG_EMU_API void kqg_emu_set_fence_value(int minor, uint32_t type, uint32_t value)
{
    if (type >= KQG_EMU_FENCE_TYPES)
        return;
    locked([&](State &s) { s.kernel.services.fence_values[{minor, slot_of(type)}] = value & kFenceMask; });
}

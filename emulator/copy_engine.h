// The copy engine behind the context of engine 0, whose command stream it shares with the
// 3D and video engines. It reads the copy-engine packets of a submission (register
// writes, a start word and the words behind it), finds the memory each address names
// through the patch list, as the kernel patches it, and copies or fills linear surfaces
// and surfaces of whole tiles.
#pragma once

#include "emulator/emu_state.h"

#include <optional>
#include <string>
#include <vector>

namespace kqg_emu {

// The engine whose context carries copy-engine packets.
constexpr uint32_t kCopyEngine = 0;

// One side of a packet: the memory its address register was patched with, or none for
// the data of a host copy and for memory the emulator does not keep (the primary surface).
struct CopySide {
    unsigned char *memory = nullptr;
    uint32_t size = 0;  // bytes of the allocation
};

// A copy-engine packet, checked and ready to run.
struct CopyPacket {
    kqg_emu_copy_packet record{};
    CopySide source, destination;
    const uint32_t *data = nullptr;  // a host copy's data inside the submission's words
};

// Reads every copy-engine packet of a submission whose lists have passed their checks;
// `entries` holds the memory behind each allocation-list entry. A text for the first
// packet the engine cannot run: a malformed packet, an address the patch list does not
// give, a rectangle outside its allocation.
std::optional<std::string> read_copy_packets(const Submission &submission,
                                             const std::vector<SubmittedMemory> &entries,
                                             std::vector<CopyPacket> &packets);

// Carries out, in order, the packets the engine can do on linear and tiled surfaces (none without
// hardware) and records every packet.
void run_copy_packets(std::vector<CopyPacket> &packets, bool hardware,
                      Journal<kqg_emu_copy_packet> &journal);

}  // namespace kqg_emu

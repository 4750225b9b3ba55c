// The video engines' fences: what an accepted submission's fence writes and sync-object
// fences set (see video_fences.cpp for the commands walked).
#pragma once

#include "emulator/emu_state.h"

namespace kqg_emu {

// Takes the fences of a submission the kernel accepted from `device` on the card of
// `minor`: fence slots of the card, sync objects of the device.
void complete_video_fences(State &s, int minor, uint32_t device, const Submission &submission);

}  // namespace kqg_emu

// Kernel overlays (requests 0x24 to 0x27) and drawables (requests 0x08 to 0x0a).
#pragma once

#include "emulator/requests.h"

namespace kqg_emu {

int create_overlay(Call &call);   // 0x24
int destroy_overlay(Call &call);  // 0x25
int update_overlay(Call &call);   // 0x26
int flip_overlay(Call &call);     // 0x27

int add_drawable(Call &call);     // 0x08
int remove_drawable(Call &call);  // 0x09
int drawable_size(Call &call);    // 0x0a

}  // namespace kqg_emu

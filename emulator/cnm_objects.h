// The CnM engine's decoder instances: what the kernel opened for each device through the
// generic sub-codes of the device's CnM context, and closes itself when the device goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace kqg_emu {

struct CnmInstances {
    std::map<uint32_t, uint32_t> open;  // instance number -> first handle of its device
    uint32_t next = 1;                  // numbers are never handed out twice
    size_t reclaimed = 0;               // left open by destroyed devices
};

// Closes every instance the device left open, counting them as reclaimed.
void reclaim_cnm_instances(CnmInstances &instances, uint32_t device);

}  // namespace kqg_emu

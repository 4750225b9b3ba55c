// What the kernel hands out of the fixed stages' code (generic sub-codes 30 to 34): a
// code table per stage, whose count a test may have misreported, and the GBC code
// addresses.
#pragma once

#include "emulator/kqg_emu.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kqg_emu {

constexpr int kFixedStages = 2;
// Default records of each stage's table: Ss, As.
constexpr uint32_t kDefaultCodeRecords[kFixedStages] = {3, 4};

struct CodeTable {
    std::vector<kqg_emu_code_record> records;
    uint32_t misreported_count = 0;
    unsigned misreport_times = 0;
};

inline bool valid_stage(int stage)
{
    return stage == KQG_EMU_STAGE_SS || stage == KQG_EMU_STAGE_AS;
}

inline CodeTable default_code_table(int stage)
{
    CodeTable table;
    for (uint32_t k = 0; k < kDefaultCodeRecords[stage]; ++k) {
        kqg_emu_code_record record{};
        record.address = KQG_EMU_CODE_ADDRESS(stage, k);
        record.register_count = static_cast<uint8_t>(k + 1);
        table.records.push_back(record);
    }
    return table;
}

struct FixedStageCode {
    CodeTable stages[kFixedStages] = {default_code_table(KQG_EMU_STAGE_SS),
                                      default_code_table(KQG_EMU_STAGE_AS)};
    std::array<uint32_t, 3> gbc = {KQG_EMU_GBC_ADDRESS(0), KQG_EMU_GBC_ADDRESS(1),
                                   KQG_EMU_GBC_ADDRESS(2)};
};

}  // namespace kqg_emu

// The fixed stages' code (generic sub-codes 30 to 34): what the kernel hands a device for
// the two 3D-pipeline stages that run the kernel's code instead of compiled shaders. Each
// stage has a table of 24-byte code records; a count sub-code tells how many records the
// table has, the next sub-code writes them; sub-code 34 writes three GBC code addresses.
// The emulator runs no 3D work, so the tables are what tests configure
// (kqg_emu_set_code_table), by default the stages' default records only.
#include "emulator/escapes.h"

#include "emulator/kqg_emu.h"

namespace kqg_emu {
namespace {

static_assert(sizeof(kqg_emu_code_record) == 24);

uint32_t code_count(Escape &escape, int stage)
{
    CodeTable &table = escape.state.kernel.fixed_stage_code.stages[stage];
    uint32_t count = static_cast<uint32_t>(table.records.size());
    if (table.misreport_times)
        count = table.misreported_count;
    const uint32_t status = answer_output(escape, &count, sizeof count);
    if (status == kStatusSuccess && table.misreport_times)
        --table.misreport_times;
    return status;
}

uint32_t code_records(Escape &escape, int stage)
{
    const CodeTable &table = escape.state.kernel.fixed_stage_code.stages[stage];
    return answer_output(escape, table.records.data(), table.records.size() * sizeof(kqg_emu_code_record));
}

}  // namespace

KQG_EMU_GENERIC32(30, ss_code_count)
{
    return code_count(escape, KQG_EMU_STAGE_SS);
}

KQG_EMU_GENERIC32(31, ss_code_records)
{
    return code_records(escape, KQG_EMU_STAGE_SS);
}

KQG_EMU_GENERIC32(32, as_code_count)
{
    return code_count(escape, KQG_EMU_STAGE_AS);
}

KQG_EMU_GENERIC32(33, as_code_records)
{
    return code_records(escape, KQG_EMU_STAGE_AS);
}

KQG_EMU_GENERIC32(34, gbc_code_addresses)
{
    const auto &gbc = escape.state.kernel.fixed_stage_code.gbc;
    return answer_output(escape, gbc.data(), sizeof gbc);
}

}  // namespace kqg_emu

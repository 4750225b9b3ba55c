// The CnM engine's decoder instances, generic sub-codes that a device sends on its CnM
// context (the context of engine KQG_EMU_CNM_ENGINE): 46 answers the address of the
// engine's work area, 58 opens a decoder instance and answers its number, 59 closes an
// instance the device opened. The engine runs no register list, so an instance is only
// bookkeeping: the kernel keeps each device's open instances and closes what a device
// leaves open when it goes (escape 1), counting them as reclaimed.
#include "emulator/escapes.h"

#include "emulator/kernel_lookup.h"
#include "emulator/kqg_emu.h"
#include "emulator/user_memory.h"

#include <iterator>

namespace kqg_emu {
namespace {

constexpr size_t kFirstHandle = 8;
constexpr size_t kContextHandle = 16;

// 0 when the escape names a device of the node and that device's CnM context, with the
// device's first handle in *device; else the status to answer.
uint32_t check_cnm_context(Escape &escape, uint32_t sub_code, uint32_t *device)
{
    *device = device_by_first(escape, kFirstHandle);
    if (!*device)
        return kStatusInvalidHandle;
    const GpuContext *context = find_context(escape, kContextHandle, *device);
    if (!context || context->engine != KQG_EMU_CNM_ENGINE)
        return refuse(escape, kStatusInvalidParameter,
                      "sub-code %u: context 0x%x is no CnM context of the device", sub_code,
                      command_word(escape, kContextHandle));
    return kStatusSuccess;
}

}  // namespace

void reclaim_cnm_instances(CnmInstances &instances, uint32_t device)
{
    instances.reclaimed += std::erase_if(
        instances.open, [device](const auto &item) { return item.second == device; });
}

KQG_EMU_GENERIC32(46, cnm_work_area)
{
    uint32_t device = 0;
    if (const uint32_t status = check_cnm_context(escape, 46, &device))
        return status;
    const uint32_t area = KQG_EMU_CNM_WORK_AREA;
    return answer_output(escape, &area, sizeof area);
}

KQG_EMU_GENERIC32(58, cnm_open_instance)
{
    uint32_t device = 0;
    if (const uint32_t status = check_cnm_context(escape, 58, &device))
        return status;
    CnmInstances &instances = escape.state.kernel.cnm_instances;
    const uint32_t number = instances.next;
    const uint32_t status = answer_output(escape, &number, sizeof number);
    if (status == kStatusSuccess) {
        instances.open[number] = device;
        ++instances.next;
    }
    return status;
}

KQG_EMU_GENERIC32(59, cnm_close_instance)
{
    uint32_t device = 0;
    if (const uint32_t status = check_cnm_context(escape, 59, &device))
        return status;
    uint32_t number = 0;
    if (command_word(escape, kSubInputSize) != sizeof number ||
        command_word(escape, kSubOutputSize) != 0 ||
        copy_from_user(&number, load64(escape.command, kSubInputAddress), sizeof number))
        return refuse(escape, kStatusInvalidParameter,
                      "sub-code 59: input of %u bytes and output of %u bytes instead of 4 and 0",
                      command_word(escape, kSubInputSize), command_word(escape, kSubOutputSize));
    CnmInstances &instances = escape.state.kernel.cnm_instances;
    auto found = instances.open.find(number);
    if (found == instances.open.end() || found->second != device)
        return refuse(escape, kStatusInvalidParameter,
                      "sub-code 59: instance %u is not open on the device", number);
    instances.open.erase(found);
    return kStatusSuccess;
}

}  // namespace kqg_emu

using namespace kqg_emu;

KQG_EMU_API size_t kqg_emu_cnm_instance_count(void)
{
    return locked([](State &s) { return s.kernel.cnm_instances.open.size(); });
}

KQG_EMU_API size_t kqg_emu_reclaimed_cnm_instance_count(void)
{
    return locked([](State &s) { return s.kernel.cnm_instances.reclaimed; });
}

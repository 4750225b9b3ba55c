#include "compiler/lowering/memory_access.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"

namespace {

// The layout flag bits set once the layout is computed.
constexpr uint8_t kLayoutComputed = 0x7;
// Sample positions kept per sample-information slot.
constexpr uint32_t kPositionsPerSlot = 8;
// The rasterizer's resource entry.
constexpr uint32_t kRasterizerEntry = 128;
constexpr uint32_t kDeclarableResources = 128;

void computeLayout(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_DRIVER_CB_LAYOUT_EXC& layout = pInfo->driverCbLayout;
    const uint32_t resources = pInfo->resourceSlotCounter;
    const uint32_t uavs = pInfo->uavSlotCounter;
    const uint32_t ms = pInfo->msResourceCounter;
    layout.flags |= kLayoutComputed;
    layout.nextSampleInfoSlot = 1;
    layout.resourceBase = 0;
    layout.uavBase = resources;
    layout.sampleInfoBase = resources + uavs;
    layout.samplePositionBase = resources + uavs + ms + 1;
    layout.elementCount = resources + uavs + (kPositionsPerSlot + 1) * (ms + 1);
}

uint32_t sizeElement(const SCM_SHADER_INFO_EXC* pInfo, uint32_t regType, uint32_t regNum) {
    if (regType == SCM_HIR_TEXTURE) {
        return regNum < kDeclarableResources ? pInfo->tDecls[regNum].denseIndex : SCM_NONE;
    }
    if (regNum >= SCM_UDECLS || pInfo->uDecls[regNum].denseIndex == SCM_NONE) {
        return SCM_NONE;
    }
    return pInfo->uDecls[regNum].denseIndex + pInfo->driverCbLayout.uavBase;
}

uint32_t sampleInfoSlot(SCM_SHADER_INFO_EXC* pInfo, uint32_t regNum) {
    if (regNum >= kDeclarableResources) {
        return SCM_NONE;
    }
    SCM_TDECL_EXC& entry = pInfo->tDecls[regNum];
    if (entry.sampleInfoSlot == SCM_NONE) {
        entry.sampleInfoSlot = pInfo->driverCbLayout.nextSampleInfoSlot++;
        entry.descriptorCount = kPositionsPerSlot;
    }
    return entry.sampleInfoSlot;
}

}  // namespace

uint32_t GetCBIndexOfMSTSharp(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t regType, uint32_t regNum,
                              uint32_t direct, uint32_t rasterizer) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    if (!(pInfo->driverCbLayout.flags & 1)) {
        computeLayout(pInfo);
    }
    if (direct) {
        return sizeElement(pInfo, regType, regNum);
    }
    if (rasterizer) {
        pInfo->tDecls[kRasterizerEntry].descriptorCount = kPositionsPerSlot;
        pInfo->tDecls[kRasterizerEntry].sampleInfoSlot = 0;
        return 0;
    }
    return sampleInfoSlot(pInfo, regNum);
}

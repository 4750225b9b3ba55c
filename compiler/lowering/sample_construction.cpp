#include "compiler/lowering/sample_construction.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"

namespace {

constexpr uint32_t kDeclarableResources = 128;

// Address components by kind (index 0 and 14 up: none).
constexpr uint8_t kAddressComponents[14] = {0, 1, 1, 2, 2, 3, 3, 2, 3, 0, 4, 0, 1, 2};

uint32_t addressComponents(uint32_t kind) { return kind < 14 ? kAddressComponents[kind] : 0; }

uint32_t resourceKind(const INSTR_DESCRIPTOR* pInst, uint32_t regNum) {
    if (pInst->hirFlags & SCM_HIRF_INDEXED_RESOURCE) {
        return pInst->resourceDimension;
    }
    return regNum < kDeclarableResources ? pInst->owner->tDecls[regNum].dimension : 0;
}

}  // namespace

uint32_t scmGetResourceDimension_exc(const INSTR_DESCRIPTOR* pInst, uint32_t regType, uint32_t regNum) {
    const SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    switch (regType) {
    case SCM_HIR_TEXTURE: return addressComponents(resourceKind(pInst, regNum));
    case SCM_HIR_UAV: return regNum < SCM_UDECLS ? addressComponents(pInfo->uDecls[regNum].dimension) : 0;
    case SCM_HIR_SHARED_MEMORY:
        return regNum < pInfo->tgsmCapacity && pInfo->tgsmDecls != nullptr
                   ? addressComponents(pInfo->tgsmDecls[regNum].kind)
                   : 0;
    default: return 0;
    }
}

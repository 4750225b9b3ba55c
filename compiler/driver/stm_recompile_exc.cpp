/*
 * Manages the per-state variants of a shader that live in its instance cache beside the plain
 * compile in slot 0. A caller first asks stmNeedRecompile_exc for an instance and, when that
 * returns 1, passes it to stmRecompile_exc to be filled; a failure there falls back to slot 0.
 * Both point the shader record at the cache, which is how stmDeleteShader_exc later finds the
 * variants to release. The shader's currentInstance and instanceChanged carry the choice to the
 * caller.
 */
#include "compiler/driver/stm_recompile_exc.h"

#include <algorithm>
#include <cstring>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/driver/recompile_patches.h"
#include "compiler/ir/compiler_allocations.h"
#include "platform/InstanceCache.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

STM_SHADER_INSTANCE_EXC* instanceAt(UTIL_INSTANCE_CACHE* pCache, uint32_t slot) {
    return static_cast<STM_SHADER_INSTANCE_EXC*>(utlGetInstance(pCache, slot));
}

bool slotInUse(const UTIL_INSTANCE_CACHE* pCache, uint32_t slot) {
    return (pCache->entries[slot].link & UTIL_CACHE_FREE_BIT) == 0;
}

// What the state manager made for the instance: its code's video memory and its second
// buffer.
void releaseInstanceMemory(DUZ2Server_exc* pServer, STM_SHADER_INSTANCE_EXC* pInstance) {
    if (pInstance->codeAllocation.hAllocation != 0) {
        mmFree_exc(pServer, &pInstance->codeAllocation);
    }
    // A buffer the instance does not own is left allocated, but its pointer is cleared all the
    // same.
    if (pInstance->secondBufferOwned && pInstance->pSecondBuffer != nullptr) {
        osFreeMem(pInstance->pSecondBuffer);
    }
    pInstance->pSecondBuffer = nullptr;
    pInstance->secondBufferOwned = 0;
}

void releaseInstance(DUZ2Server_exc* pServer, SCM_COMPILERINFO_EXC* pContext, STM_SHADER_INSTANCE_EXC* pInstance) {
    scmFreeCompilerMemory_exc(pContext, const_cast<void*>(pInstance->code));
    pInstance->code = nullptr;
    pInstance->codeLength = 0;
    releaseInstanceMemory(pServer, pInstance);
}

// Every instance but the plain compile, released and deleted; `lock` 0 inside a lookup's
// critical section.
void evictRecompiles(DUZ2Server_exc* pServer, SCM_COMPILERINFO_EXC* pContext, UTIL_INSTANCE_CACHE* pCache,
                     int lock) {
    for (uint32_t slot = 1; pCache->entries != nullptr && slot < pCache->capacity; ++slot) {
        if (slotInUse(pCache, slot)) {
            // The slot's contents must be released first, because they hold the only handles used
            // here to free its code and memory.
            releaseInstance(pServer, pContext, instanceAt(pCache, slot));
            utlDeleteInstance(pCache, slot, lock);
        }
    }
}

// The cache slot the state's key names: 1 and a new slot, 0 and a found slot, or 0 and
// slot 0 when the cache cannot take one.
int lookUpKey(DUZ2Server_exc* pServer, STM_SHADER_STATE_EXC* pState, uint32_t* pSlot) {
    STM_SHADER_EXC* pShader = pState->pShader;
    UTIL_INSTANCE_CACHE* pCache = pShader->pInstanceCache;
    unsigned int slot = 0;
    int found = utlLookupInstance(pCache, pState->pStateKey, &slot);
    // The lookup's critical section is still open here, hence lock 0; it is closed before the
    // single retry, and a retry that fails again ends in slot 0.
    if (found == UTIL_CACHE_FULL) {
        evictRecompiles(pServer, pShader->pInfo->compilerInfo, pCache, 0);
        utlReleaseInstance(pCache, slot);
        found = utlLookupInstance(pCache, pState->pStateKey, &slot);
    }
    int result = 0;
    if (found == UTIL_CACHE_NEW) {
        // Shader number 5 with unique id 0x103 gives 0x503: only the id's low 8 bits are kept.
        instanceAt(pCache, slot)->identifier =
            pShader->shaderNumber << 8 | (utlGetInstanceUniqueId(pCache, slot) & 0xFF);
        result = 1;
    } else if (found != UTIL_CACHE_FOUND) {
        slot = 0;  // out of memory: the plain compile stays in use
    }
    utlReleaseInstance(pCache, slot);
    *pSlot = slot;
    return result;
}

void makeCurrent(STM_SHADER_EXC* pShader, uint32_t slot) {
    pShader->currentInstance = slot;
    pShader->instanceChanged = 1;
}

}  // namespace

int stmNeedRecompile_exc(DUZ2Server_exc* pServer, STM_SHADER_STATE_EXC* pState, STM_SHADER_INSTANCE_EXC** ppInstance) {
    STM_SHADER_EXC* pShader = pState->pShader;
    UTIL_INSTANCE_CACHE* pCache = pShader->pInstanceCache;
    pShader->pInfo->instance = instanceAt(pCache, 0);
    pShader->pInfo->instanceCache = pCache;
    uint32_t slot = 0;
    int result = 0;
    // When no recompile is needed, slot stays 0 and the plain compile is chosen.
    if (scmNeedRecompile_exc(pState->pCompilerArg, pShader->pInfo).needed) {
        result = lookUpKey(pServer, pState, &slot);
    }
    // A new slot counts as a change even under the current number: after an eviction, slot 3 may
    // be handed out again with different contents.
    if (result == 1 || slot != pShader->currentInstance) {
        makeCurrent(pShader, slot);
    }
    *ppInstance = instanceAt(pCache, slot);
    return result;
}

int stmRecompile_exc(DUZ2Server_exc* pServer, STM_SHADER_STATE_EXC* pState, STM_SHADER_INSTANCE_EXC* pInstance) {
    STM_SHADER_EXC* pShader = pState->pShader;
    UTIL_INSTANCE_CACHE* pCache = pShader->pInstanceCache;
    SCM_SHADER_INFO_EXC* pInfo = pShader->pInfo;
    pInfo->instance = instanceAt(pCache, 0);
    pInfo->instanceCache = pCache;
    pInstance->pShaderInfo = pInfo;
    // Copies at most STM_STAGE_KEY_BYTES; after a shorter key, the remaining bytes of the
    // instance's key keep their old values.
    std::memcpy(pInstance->key, pState->pStateKey, std::min<uint32_t>(pState->keyLength, STM_STAGE_KEY_BYTES));
    pState->pCompilerArg->target = pInstance;
    const int status = scmRecompile_exc(pState->pCompilerArg, pInfo);
    if (status != 0) {
        // An empty slot would be found by the next lookup and run without code.
        const auto slot = static_cast<uint32_t>((reinterpret_cast<unsigned char*>(pInstance) - pCache->instances) /
                                                pCache->instanceSize);
        // The slot is the byte offset into the instance block divided by the instance size: 1536 /
        // 512 gives 3. No lookup is open here, so the delete takes the lock itself.
        utlDeleteInstance(pCache, slot, 1);
        pInfo->instance = instanceAt(pCache, 0);
        makeCurrent(pShader, 0);
        return status;
    }
    // Reached only with status 0, since the register words are built from a patched instance.
    stmiGenerateShaderInstanceRegs_exc(pServer, pInstance);
    return status;
}

int stmDeleteShader_exc(DUZ2Server_exc* pServer, SCM_COMPILERINFO_EXC* pContext, SCM_SHADER_INFO_EXC* pInfo) {
    if (pInfo == nullptr) {
        return 0;
    }
    // Null when neither wrapper above has set it for this record, so there is nothing to evict.
    if (pInfo->instanceCache != nullptr) {
        // The recompiled instances are the wrappers' own and go with the shader; instance
        // 0's code stays with whoever compiled it.
        evictRecompiles(pServer, pContext, pInfo->instanceCache, 1);
        // The record could still point at an evicted slot; instance 0, which the eviction skips,
        // is released next.
        pInfo->instance = instanceAt(pInfo->instanceCache, 0);
    }
    if (pInfo->instance != nullptr) {
        releaseInstanceMemory(pServer, pInfo->instance);
    }
    for (SCM_RESOURCE_DECL_EXC& decl : pInfo->resourceDecls) {
        if (decl.allocation.hAllocation != 0) {
            mmFree_exc(pServer, &decl.allocation);
        }
    }
    // Comes last because the steps above still read the record.
    return scmDeleteShader_EXC(pContext, pInfo);
}

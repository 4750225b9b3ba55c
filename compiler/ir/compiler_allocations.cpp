/*
 * Wraps the allocate, reallocate and free callbacks of the compiler context and builds the
 * compiler's pooled and growing storage on them. The lookaside list carves fixed-size elements out
 * of chunks, and the work list queues item copies in such elements. The program and shader tables
 * instead grow in place through the reallocate wrapper, so their entries are named by index and a
 * growth may move them. Failures come back as a status word, null, 0 or SCM_NONE, depending on the
 * function. The last two functions empty the flow and web tables between passes but keep the
 * records that hold them.
 */
#include "compiler/ir/compiler_allocations.h"

#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/record_moves.h"

namespace {

// Free elements and chunks are linked through their first 8 bytes, which need not be
// aligned for a pointer.
void* loadLink(const void* pElement) {
    void* pNext = nullptr;
    std::memcpy(&pNext, pElement, sizeof pNext);
    return pNext;
}

void storeLink(void* pElement, void* pNext) { std::memcpy(pElement, &pNext, sizeof pNext); }

// Serves both as the header of each chunk and as the smallest element size, since a free element
// must have room for the link.
constexpr uint32_t kLinkBytes = sizeof(void*);

SCM_COMPILERINFO_EXC* contextOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->compilerInfo; }

// Grows a table in steps of `step` entries until `index` fits, in one reallocation.
bool growToHold(SCM_SHADER_INFO_EXC* pInfo, void** ppArray, uint32_t* pCapacity, uint32_t index, uint32_t step,
                uint32_t entrySize) {
    if (index < *pCapacity) {
        return true;
    }
    // Worked in 64 bits so that an index near the 32-bit limit does not wrap. With capacity 16,
    // step 16 and index 40, 25 entries are missing, which rounds up to 32 added and a capacity of
    // 48.
    const uint64_t missing = static_cast<uint64_t>(index) + 1 - *pCapacity;
    const uint64_t added = (missing + step - 1) / step * step;
    return added <= UINT32_MAX && scmReallocateCompilerMemory_exc(contextOf(pInfo), ppArray, pCapacity,
                                                                  static_cast<uint32_t>(added),
                                                                  entrySize) == SCM_STATUS_SUCCESS;
}

void resetFlowArea(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_FLOW_EXC* pFlow) {
    // Both arrays are freed before the record is cleared, because clearing drops the only pointers
    // used here. The record itself stays allocated.
    scmFreeMem_exc(contextOf(pInfo), pFlow->records);
    scmFreeMem_exc(contextOf(pInfo), pFlow->entryVector);
    *pFlow = {};
}

// Resets the pool of a table whose array is `pArray`. A table released already needs none:
// its release cleared the pool, and nothing has written it since, as every append and spare
// record goes through the array (appendSpare and the spare look-ups refuse a null one) and
// only a rebuild's emptying sets the array again. Passes release the tables at their end
// whether they built them or not: about two releases in three find them released already.
void resetTablePool(SCM_SHADER_INFO_EXC* pInfo, SCM_LINKED_MEMORY_EXC* pPool, const void* pArray) {
    // The array pointer is the sole sign of a live table, so callers must pass it before they set
    // it to null.
    if (pArray != nullptr) {
        scmResetLinkedMemory_exc(pPool, pInfo);
    }
}

}  // namespace

int scmAllocateCompilerMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, uint32_t size, void** ppMemory) {
    *ppMemory = nullptr;
    // A callback that reports success but leaves a null pointer counts as a failure too, so
    // success here means a usable block.
    if (pCompiler->pfnAllocate(size, SCM_MEMORY_TAG, ppMemory) != 0 || *ppMemory == nullptr) {
        *ppMemory = nullptr;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    return SCM_STATUS_SUCCESS;
}

int scmReallocateCompilerMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, void** ppArray, uint32_t* pCapacity,
                                    uint32_t added, uint32_t elementSize) {
    // The growth is given in elements, not bytes. Nothing here writes the capacity: the callback
    // receives its address along with the array's. Any non-zero result becomes the one
    // out-of-memory status.
    return pCompiler->pfnReallocate(ppArray, pCapacity, added, elementSize) == 0 ? SCM_STATUS_SUCCESS
                                                                                 : SCM_STATUS_OUT_OF_MEMORY;
}

void scmFreeCompilerMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, void* pMemory) {
    if (pMemory != nullptr) {
        pCompiler->pfnFree(pMemory);
    }
}

// Takes no memory: with no fresh elements and no chunks, the first allocation fetches the first
// chunk. An element size of 4 is raised to 8 to hold the link.
void scmInitLookasideList_exc(SCM_SHADER_INFO_EXC*, LOOKASIDE_LIST_EXC_tag* pList, uint32_t elementSize,
                              uint32_t elementsPerChunk) {
    *pList = {elementSize < kLinkBytes ? kLinkBytes : elementSize, elementsPerChunk, 0, nullptr, nullptr, nullptr};
}

void* scmAllocateFromLookasideList_exc(SCM_SHADER_INFO_EXC* pInfo, LOOKASIDE_LIST_EXC_tag* pList) {
    // Returned elements are reused first, the latest one first, before the current chunk is carved
    // further.
    if (void* pFree = scmTakeFreeLookasideElement(pList)) {
        return pFree;
    }
    if (pList->freshLeft == 0) {
        const uint64_t bytes = static_cast<uint64_t>(pList->elementsPerChunk) * pList->elementSize + kLinkBytes;
        void* pChunk = nullptr;
        // Zero elements per chunk is refused, as the fresh count would otherwise wrap below zero
        // at the decrement. A size over 32 bits is refused before the narrowing cast. On failure
        // the list is unchanged.
        if (pList->elementsPerChunk == 0 || bytes > UINT32_MAX ||
            scmAllocateCompilerMemory_exc(contextOf(pInfo), static_cast<uint32_t>(bytes), &pChunk) != 0) {
            return nullptr;
        }
        // The new chunk heads the chain, so the fresh elements belong to the chunk at the head.
        storeLink(pChunk, pList->chunks);
        pList->chunks = pChunk;
        pList->nextFresh = static_cast<unsigned char*>(pChunk) + kLinkBytes;
        pList->freshLeft = pList->elementsPerChunk;
    }
    void* pElement = pList->nextFresh;
    pList->nextFresh += pList->elementSize;
    --pList->freshLeft;
    return pElement;
}

void scmFreeToLookasideList_exc(LOOKASIDE_LIST_EXC_tag* pList, void* pElement) {
    scmGiveLookasideElement(pList, pElement);
}

void scmFreeAllToLookasideList_exc(LOOKASIDE_LIST_EXC_tag* pList) {
    // The free list is rebuilt from nothing; elements that were free already would otherwise be
    // linked twice.
    pList->freeHead = nullptr;
    for (void* pChunk = pList->chunks; pChunk != nullptr; pChunk = loadLink(pChunk)) {
        unsigned char* pElements = static_cast<unsigned char*>(pChunk) + kLinkBytes;
        // Runs from the last element to the first because each one is pushed on the head;
        // allocations then walk a chunk upwards in memory.
        for (uint32_t i = pList->elementsPerChunk; i-- > 0;) {
            scmFreeToLookasideList_exc(pList, pElements + static_cast<size_t>(i) * pList->elementSize);
        }
    }
    // The uncarved elements of the newest chunk are on the free list now, so carving must stop or
    // they would be handed out twice.
    pList->nextFresh = nullptr;
    pList->freshLeft = 0;
}

void scmDestroyLookasideList_exc(SCM_SHADER_INFO_EXC* pInfo, LOOKASIDE_LIST_EXC_tag* pList) {
    for (void* pChunk = pList->chunks; pChunk != nullptr;) {
        // The link lies inside the chunk and must be read before the chunk is freed.
        void* pPrevious = loadLink(pChunk);
        scmFreeCompilerMemory_exc(contextOf(pInfo), pChunk);
        pChunk = pPrevious;
    }
    // The element size and chunk size are kept, so the list can be used again and starts with a
    // new chunk.
    pList->chunks = nullptr;
    pList->freeHead = nullptr;
    pList->nextFresh = nullptr;
    pList->freshLeft = 0;
}

void scmRewindLookasideList_exc(SCM_SHADER_INFO_EXC* pInfo, LOOKASIDE_LIST_EXC_tag* pList) {
    void* pKept = pList->chunks;
    if (pKept == nullptr) {
        return;
    }
    // Takes the newest chunk off the chain so that the destroy call releases only the older ones.
    // That call also clears the free list, whose elements may lie in released chunks.
    pList->chunks = loadLink(pKept);
    scmDestroyLookasideList_exc(pInfo, pList);
    // The kept chunk still links to a released one; null makes it the end of the chain.
    storeLink(pKept, nullptr);
    pList->chunks = pKept;
    pList->nextFresh = static_cast<unsigned char*>(pKept) + kLinkBytes;
    pList->freshLeft = pList->elementsPerChunk;
}

int scmCreateWorkList_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t itemSize, WORK_LIST_EXC* pList) {
    // Each element holds the link and then the item: 12-byte items give 20-byte elements and
    // chunks of 32 × 20 + 8 = 648 bytes. No memory is taken yet, so creation cannot fail.
    scmInitLookasideList_exc(pInfo, &pList->elements, itemSize + kLinkBytes, SCM_WORK_LIST_CHUNK);
    pList->itemSize = itemSize;
    pList->head = nullptr;
    pList->tail = nullptr;
    return SCM_STATUS_SUCCESS;
}

void scmDestroyWorkList_exc(SCM_SHADER_INFO_EXC* pInfo, WORK_LIST_EXC* pList) {
    scmDestroyLookasideList_exc(pInfo, &pList->elements);
    pList->head = nullptr;
    pList->tail = nullptr;
}

void scmAddWorkItemToWorkList_exc(SCM_SHADER_INFO_EXC* pInfo, WORK_LIST_EXC* pList, const void* pItem) {
    unsigned char* pElement = static_cast<unsigned char*>(scmAllocateFromLookasideList_exc(pInfo, &pList->elements));
    if (pElement == nullptr) {
        return;
    }
    // Elements arrive uncleared, and this one becomes the tail, so its link must be null or
    // removal would run on into stale data.
    storeLink(pElement, nullptr);
    std::memcpy(pElement + kLinkBytes, pItem, pList->itemSize);
    if (pList->tail != nullptr) {
        storeLink(pList->tail, pElement);
    } else {
        pList->head = pElement;
    }
    pList->tail = pElement;
}

int scmRemoveWorkItemFromWorkList_exc(WORK_LIST_EXC* pList, void* pItem) {
    unsigned char* pElement = static_cast<unsigned char*>(pList->head);
    if (pElement == nullptr) {
        return 0;
    }
    // The item and the link are both read before the element is given back, since giving it back
    // overwrites the link.
    std::memcpy(pItem, pElement + kLinkBytes, pList->itemSize);
    pList->head = loadLink(pElement);
    // After the last item the tail must be cleared too; otherwise the next append would link to a
    // freed element and leave the head null.
    if (pList->head == nullptr) {
        pList->tail = nullptr;
    }
    scmFreeToLookasideList_exc(&pList->elements, pElement);
    return 1;
}

int scmIsWorkListEmpty_exc(WORK_LIST_EXC* pList) { return pList->head == nullptr ? 1 : 0; }

int scmAddXSharpInfo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // The count rises only once there is room, so a failed growth leaves it as it was. The new
    // record is the one at the old count.
    if (pProgram->xSharpCount == pProgram->xSharpCapacity &&
        scmReallocateCompilerMemory_exc(contextOf(pInfo), reinterpret_cast<void**>(&pProgram->xSharp),
                                        &pProgram->xSharpCapacity, SCM_XSHARP_GROWTH,
                                        sizeof(XSHARP_INFO_EXC)) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    ++pProgram->xSharpCount;
    return SCM_STATUS_SUCCESS;
}

uint32_t scmGetCallLinkFromFree_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram->callLinkCount == pProgram->callLinkCapacity) {
        // Four links per routine, and at least four: a table with no routines yet still grows.
        const uint64_t step = pInfo->routineCount != 0 ? 4ull * pInfo->routineCount : 4;
        // With 10 routines the table grows by 40 links. The 64-bit product is checked before it is
        // narrowed.
        if (step > UINT32_MAX ||
            scmReallocateCompilerMemory_exc(contextOf(pInfo), reinterpret_cast<void**>(&pProgram->callLinks),
                                            &pProgram->callLinkCapacity, static_cast<uint32_t>(step),
                                            sizeof(CALL_LINK_EXC)) != SCM_STATUS_SUCCESS) {
            return SCM_NONE;
        }
    }
    return pProgram->callLinkCount++;
}

int scmAddCallLink_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t caller, uint32_t callee, uint32_t block) {
    const uint32_t toCallee = scmGetCallLinkFromFree_exc(pInfo);
    // Both links are obtained before either list is touched, so a failure leaves the two routines'
    // lists as they were. The table is indexed only afterwards, because the second request may
    // move it.
    const uint32_t toCaller = toCallee == SCM_NONE ? SCM_NONE : scmGetCallLinkFromFree_exc(pInfo);
    if (toCaller == SCM_NONE) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    ROUTINE_EXC& from = pProgram->routines[caller];
    ROUTINE_EXC& to = pProgram->routines[callee];
    // Each link is pushed on the head of its list, so the latest call comes first, and repeated
    // calls are not merged. If links 8 and 9 record routine 2 calling 5, link 8 names 5 on the
    // callee list of 2 and link 9 names 2 on the caller list of 5. A routine calling itself works
    // as well, as the two heads are separate fields.
    pProgram->callLinks[toCallee] = {callee, block, from.calleeHead};
    from.calleeHead = toCallee;
    pProgram->callLinks[toCaller] = {caller, block, to.callerHead};
    to.callerHead = toCaller;
    return SCM_STATUS_SUCCESS;
}

int scmAllocFunctionBody_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t index) {
    // Ensures capacity only, and touches no count. Index 16 in a full table of 16 raises it to 32.
    return growToHold(pInfo, reinterpret_cast<void**>(&pInfo->functionBodies), &pInfo->functionBodyCapacity, index,
                      SCM_FUNCTION_BODY_GROWTH, sizeof(FUNCTION_BODY_EXC));
}

int scmAllocFunctionTableEntry_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t index) {
    return growToHold(pInfo, reinterpret_cast<void**>(&pInfo->functionTables), &pInfo->functionTableCapacity, index,
                      SCM_FUNCTION_TABLE_GROWTH, sizeof(FUNCTION_TABLE_EXC));
}

int scmAllocInterfacesTableEntry_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t index) {
    return growToHold(pInfo, reinterpret_cast<void**>(&pInfo->interfaces), &pInfo->interfaceCapacity, index,
                      SCM_INTERFACE_GROWTH, sizeof(INTERFACE_EXC));
}

void scmFreeRoutineFlowSpace(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    scmFreeMem_exc(contextOf(pInfo), pProgram->routineOrder);
    pProgram->routineOrder = nullptr;
    // The routine count is kept in the shader record and the array in the program record, so the
    // array is tested for null separately.
    for (uint32_t r = 0; pProgram->routines != nullptr && r < pInfo->routineCount; ++r) {
        if (pProgram->routines[r].flowInfo != nullptr) {
            resetFlowArea(pInfo, pProgram->routines[r].flowInfo);
        }
    }
}

void scmFreeWebsDefsUsesSpace(SCM_SHADER_INFO_EXC* pInfo) {
    scmActiveWebsReset(pInfo->programInfo);
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (DEFINITIONS_LIST_EXC* pDefs = pProgram->activeDefs) {
        // The pool reset looks at the array pointer, so it has to come before the pointer is set
        // to null; the same order holds for the uses and webs below.
        resetTablePool(pInfo, &pDefs->pool, pDefs->definitions);
        // Filling with 0xFF bytes yields all-ones words, the pattern of SCM_NONE, so no bucket
        // refers to a dropped definition.
        scmFillRecord(&pDefs->buckets, 0xFF);
        pDefs->definitions = nullptr;
        pDefs->count = 0;
    }
    if (USES_LIST_EXC* pUses = pProgram->activeUses) {
        resetTablePool(pInfo, &pUses->pool, pUses->usages);
        pUses->usages = nullptr;
        pUses->count = 0;
    }
    if (WEBS_LIST_EXC* pWebs = pProgram->activeWebs) {
        resetTablePool(pInfo, &pWebs->pool, pWebs->webs);
        pWebs->webs = nullptr;
        pWebs->count = 0;
        // The class counts are cleared with the total, so they cannot describe webs that are gone.
        pWebs->groupWebCount = 0;
        pWebs->fixedWebCount = 0;
        pWebs->arrayWebCount = 0;
    }
}

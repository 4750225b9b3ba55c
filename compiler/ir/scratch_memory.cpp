#include "compiler/ir/scratch_memory.h"

#include <algorithm>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "platform/Heap.h"

namespace {

// Room behind a chunk's elements for the record of the chunk that follows it.
constexpr uint64_t kChunkTail = sizeof(SCM_LINKED_MEMORY_EXC);
// What the scratch sizing counts for that room per pool: a chunk record without the
// header's two words. The heap's slack covers the difference for the first chunks.
constexpr uint64_t kSizedChunkTail = 32;
// The heap is made this much larger than the pools' sum.
constexpr uint64_t kHeapSlack = 4096;
constexpr uint64_t kSizeLimit = UINT32_MAX;

// Where the tail lies: behind the elements, aligned for the record placed there.
uint64_t tailOffset(uint32_t capacity, uint32_t elementSize) {
    return (static_cast<uint64_t>(capacity) * elementSize + 7) & ~uint64_t{7};
}

// A chunk's area is taken from the scratch heap without clearing: a pool clears its
// elements as its touched mark passes them (touchUpTo), which for most shaders is a small
// part of the pools the pre-scan sizes.
unsigned char* allocateArea(SCM_SHADER_INFO_EXC* pInfo, uint32_t capacity, uint32_t elementSize) {
    const uint64_t bytes = tailOffset(capacity, elementSize) + kChunkTail;
    UTIL_SCRATCH_HEAP* pHeap = pInfo->compilerInfo->scratchHeap;
    void* pArea = nullptr;
    if (bytes > kSizeLimit || pHeap == nullptr ||
        UtilAllocateScratchHeapUncleared(pHeap, static_cast<uint32_t>(bytes), &pArea) != 0) {
        return nullptr;
    }
    return static_cast<unsigned char*>(pArea);
}

unsigned char* elementAt(const SCM_LINKED_MEMORY_EXC* pChunk, uint32_t index) {
    return static_cast<unsigned char*>(pChunk->area) + static_cast<uint64_t>(index) * pChunk->elementSize;
}

// Clears the elements from the chunk's touched mark up to `mark` and moves the mark there.
// The mark is kept at least one past the used count (within the capacity), so the spare
// element a builder fills before taking it is already clear when it is written. Out of
// line, as chunkWithRoom and doubleArea are: most appends take an element of a doubling
// pool that neither grows nor has to clear, and their path then keeps fewer registers.
[[gnu::noinline]] void touchUpTo(SCM_LINKED_MEMORY_EXC* pChunk, uint32_t mark) {
    if (mark > pChunk->touched) {
        std::memset(elementAt(pChunk, pChunk->touched), 0,
                    static_cast<size_t>(mark - pChunk->touched) * pChunk->elementSize);
        pChunk->touched = mark;
    }
}

// Most appends find the mark already past their spare: a pool that is reset and filled
// again reuses the elements cleared before.
void touchSpare(SCM_LINKED_MEMORY_EXC* pChunk) {
    if (pChunk->touched <= pChunk->used) {
        touchUpTo(pChunk, std::min(pChunk->used + 1, pChunk->capacity));
    }
}

// A chained pool's next chunk, its record placed in the tail of the full chunk's area.
SCM_LINKED_MEMORY_EXC* appendChunk(SCM_LINKED_MEMORY_EXC* pFull, SCM_SHADER_INFO_EXC* pInfo) {
    unsigned char* pArea = allocateArea(pInfo, pFull->capacity, pFull->elementSize);
    if (pArea == nullptr) {
        return nullptr;
    }
    auto* pChunk = reinterpret_cast<SCM_LINKED_MEMORY_EXC*>(static_cast<unsigned char*>(pFull->area) +
                                                             tailOffset(pFull->capacity, pFull->elementSize));
    *pChunk = {pArea, pFull->capacity, 0, pFull->elementSize, SCM_POOL_CHAINED, nullptr, nullptr, 0, 0};
    touchSpare(pChunk);
    pFull->next = pChunk;
    return pChunk;
}

// The first chunk that is not full, appending one when all are. The search starts at the
// chunk the header remembers (none: the header itself), and the header remembers the
// chunk found and the elements before it. Out of line (see touchUpTo).
[[gnu::noinline]] SCM_LINKED_MEMORY_EXC* chunkWithRoom(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_LINKED_MEMORY_EXC* pChunk = pPool->withRoom != nullptr ? pPool->withRoom : pPool;
    while (pChunk->used >= pChunk->capacity) {
        if (pChunk->next == nullptr && appendChunk(pChunk, pInfo) == nullptr) {
            return nullptr;
        }
        pPool->usedBefore += pChunk->used;
        pChunk = pChunk->next;
        pPool->withRoom = pChunk;
    }
    return pChunk;
}

// Doubles a doubling pool's area, keeping the elements handed out. Out of line (see
// touchUpTo).
[[gnu::noinline]] bool doubleArea(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo) {
    if (pPool->capacity > UINT32_MAX / 2) {
        return false;
    }
    unsigned char* pArea = allocateArea(pInfo, pPool->capacity * 2, pPool->elementSize);
    if (pArea == nullptr) {
        return false;
    }
    std::memcpy(pArea, pPool->area, static_cast<size_t>(pPool->used) * pPool->elementSize);
    scmFreeMem_exc(pInfo->compilerInfo, pPool->area);
    pPool->area = pArea;
    pPool->capacity *= 2;
    pPool->touched = pPool->used;  // the new area is not cleared behind the elements copied
    return true;
}

uint32_t sumOverChunks(const SCM_LINKED_MEMORY_EXC* pPool, uint32_t SCM_LINKED_MEMORY_EXC::*count) {
    uint32_t sum = 0;
    for (const SCM_LINKED_MEMORY_EXC* pChunk = pPool; pChunk != nullptr; pChunk = pChunk->next) {
        sum += pChunk->*count;
    }
    return sum;
}

}  // namespace

int scmInitScratchBuffer_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint64_t size = pInfo->scratchSize + kHeapSlack;
    if (size > kSizeLimit) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pInfo->compilerInfo->scratchHeap = UtilCreateScratchHeap(static_cast<uint32_t>(size));
    return pInfo->compilerInfo->scratchHeap != nullptr ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

int scmDeinitScratchBuffer_exc(SCM_COMPILERINFO_EXC* pCompiler) {
    if (pCompiler == nullptr || pCompiler->scratchHeap == nullptr) {
        return 0;
    }
    const int status = UtilDestroyScratchHeap(pCompiler->scratchHeap);
    pCompiler->scratchHeap = nullptr;
    return status;
}

int scmAllocMem_exc(SCM_COMPILERINFO_EXC* pCompiler, uint32_t size, void** ppMemory) {
    if (pCompiler->scratchHeap == nullptr) {
        return 1;
    }
    return UtilAllocateScratchHeap(pCompiler->scratchHeap, size, ppMemory);
}

int scmFreeMem_exc(SCM_COMPILERINFO_EXC*, void* pMemory) { return UtilFreeScratchHeap(nullptr, pMemory); }

uint32_t* ScratchWords::take(SCM_COMPILERINFO_EXC* pCompiler, uint64_t count) {
    release();
    if (pCompiler->scratchHeap == nullptr) {
        return nullptr;
    }
    count = count != 0 ? count : 1;
    if (count <= kLocalWords) {
        std::fill_n(local_, count, 0u);
        return local_;
    }
    void* pMemory = nullptr;
    const uint64_t bytes = count * sizeof(uint32_t);
    if (bytes > UINT32_MAX || scmAllocMem_exc(pCompiler, static_cast<uint32_t>(bytes), &pMemory) != 0) {
        return nullptr;
    }
    compiler_ = pCompiler;
    heap_ = static_cast<uint32_t*>(pMemory);
    return heap_;
}

void ScratchWords::release() {
    if (heap_ != nullptr) {
        scmFreeMem_exc(compiler_, heap_);
        heap_ = nullptr;
    }
}

void scmAddScratchBufferSize(SCM_SHADER_INFO_EXC* pInfo, uint32_t count, uint32_t elementSize) {
    const uint64_t sum = pInfo->scratchSize + static_cast<uint64_t>(count) * elementSize + kSizedChunkTail;
    pInfo->scratchSize = sum > kSizeLimit ? UINT32_MAX : static_cast<uint32_t>(sum);
}

int scmInitLinkedMemory_exc(SCM_LINKED_MEMORY_EXC* pPool, uint32_t elementSize, uint32_t capacity,
                            SCM_SHADER_INFO_EXC* pInfo, uint32_t chained) {
    // A pool holds at least one element, so that growing it always makes room.
    *pPool = {nullptr, capacity == 0 ? 1 : capacity, 0, elementSize, chained, nullptr, nullptr, 0, 0};
    pPool->area = allocateArea(pInfo, pPool->capacity, elementSize);
    if (pPool->area == nullptr) {
        pPool->capacity = 0;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    touchSpare(pPool);
    return SCM_STATUS_SUCCESS;
}

void* scmGetNextMemoryElement_exc(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo, uint32_t* pIndex) {
    if (pPool->area == nullptr) {
        return nullptr;
    }
    SCM_LINKED_MEMORY_EXC* pChunk = pPool;
    if (pPool->chained) {
        pChunk = chunkWithRoom(pPool, pInfo);
        if (pChunk == nullptr) {
            return nullptr;
        }
    } else if (scmLinkedMemoryMovesOnNext(pPool) && !doubleArea(pPool, pInfo)) {
        return nullptr;
    }
    if (pIndex != nullptr) {
        *pIndex = pPool->usedBefore + pChunk->used;  // a doubling pool has no chunks before
    }
    void* pElement = elementAt(pChunk, pChunk->used++);
    touchSpare(pChunk);
    return pElement;
}

void* scmGetElementFromIndex_exc(SCM_LINKED_MEMORY_EXC* pPool, uint32_t index) {
    for (SCM_LINKED_MEMORY_EXC* pChunk = pPool; pChunk != nullptr; pChunk = pChunk->next) {
        if (index < pChunk->used) {
            return elementAt(pChunk, index);
        }
        index -= pChunk->used;
    }
    return nullptr;
}

uint32_t scmGetElementCount_exc(SCM_LINKED_MEMORY_EXC* pPool) { return sumOverChunks(pPool, &SCM_LINKED_MEMORY_EXC::used); }

uint32_t scmGetAllocatedElementCount_exc(SCM_LINKED_MEMORY_EXC* pPool) {
    return sumOverChunks(pPool, &SCM_LINKED_MEMORY_EXC::capacity);
}

void scmResetLinkedMemory_exc(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC*) {
    // Only the elements below the touched mark (the spare included) can have been written;
    // those behind it are cleared when the mark passes them, so it stays where it is.
    for (SCM_LINKED_MEMORY_EXC* pChunk = pPool; pChunk != nullptr; pChunk = pChunk->next) {
        if (pChunk->area != nullptr) {
            std::memset(pChunk->area, 0, static_cast<size_t>(pChunk->touched) * pChunk->elementSize);
        }
        pChunk->used = 0;
    }
    pPool->withRoom = nullptr;
    pPool->usedBefore = 0;
}

void scmFreeLinkedMemory_exc(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo) {
    // A chunk's record lives in its predecessor's area, so the last chunk goes first.
    while (pPool->next != nullptr) {
        SCM_LINKED_MEMORY_EXC* pBeforeLast = pPool;
        while (pBeforeLast->next->next != nullptr) {
            pBeforeLast = pBeforeLast->next;
        }
        scmFreeMem_exc(pInfo->compilerInfo, pBeforeLast->next->area);
        pBeforeLast->next = nullptr;
    }
    if (pPool->area != nullptr) {
        scmFreeMem_exc(pInfo->compilerInfo, pPool->area);
    }
    *pPool = {nullptr, 0, 0, pPool->elementSize, pPool->chained, nullptr, nullptr, 0, 0};
}

int scmAllocateMiscMemory_exc(SCM_SHADER_INFO_EXC* pInfo) {
    void* pProgram = nullptr;
    if (scmAllocMem_exc(pInfo->compilerInfo, sizeof(SCM_PROGRAM_INFO_EXC), &pProgram) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    SCM_PROGRAM_INFO_EXC* pProg = static_cast<SCM_PROGRAM_INFO_EXC*>(pProgram);
    pInfo->programInfo = pProg;
    const uint32_t definitions = scmPoolCapacity(pInfo->defEstimate, 1.5f);
    const uint32_t uses = scmPoolCapacity(pInfo->useEstimate, 1.5f);
    struct PoolSetUp {
        SCM_LINKED_MEMORY_EXC* pool;
        uint32_t elementSize;
        uint32_t capacity;
        uint32_t chained;
    };
    const PoolSetUp pools[] = {
        {&pInfo->hirPool, sizeof(INSTR_DESCRIPTOR), scmPoolCapacity(pInfo->hirEstimate, 1.5f), SCM_POOL_CHAINED},
        {&pInfo->mirPool, sizeof(MIR_INST_EXC), scmPoolCapacity(pInfo->mirEstimate, 2.0f), SCM_POOL_CHAINED},
        {&pProg->defs[0].pool, sizeof(DEFINITION_EXC), definitions, SCM_POOL_DOUBLING},
        {&pProg->uses[0].pool, sizeof(USAGE_EXC), uses, SCM_POOL_DOUBLING},
        {&pProg->webs[0].pool, sizeof(WEB_EXC), definitions, SCM_POOL_DOUBLING},
        {&pProg->defs[1].pool, sizeof(DEFINITION_EXC), definitions, SCM_POOL_DOUBLING},
        {&pProg->uses[1].pool, sizeof(USAGE_EXC), uses, SCM_POOL_DOUBLING},
        {&pProg->webs[1].pool, sizeof(WEB_EXC), definitions, SCM_POOL_DOUBLING},
        {&pProg->drDefs.pool, sizeof(DR_DEFINITION_EXC), pInfo->defEstimate > UINT32_MAX - 20 ? UINT32_MAX : pInfo->defEstimate + 20,
         SCM_POOL_DOUBLING},
        {&pProg->defs[2].pool, sizeof(DEFINITION_EXC), SCM_SMALL_CLASS_DEFINITIONS, SCM_POOL_DOUBLING},
        {&pProg->uses[2].pool, sizeof(USAGE_EXC), SCM_SMALL_CLASS_USES, SCM_POOL_DOUBLING},
        {&pProg->webs[2].pool, sizeof(WEB_EXC), SCM_SMALL_CLASS_WEBS, SCM_POOL_DOUBLING},
        {&pProg->defs[3].pool, sizeof(DEFINITION_EXC), SCM_SMALL_CLASS_DEFINITIONS, SCM_POOL_DOUBLING},
        {&pProg->uses[3].pool, sizeof(USAGE_EXC), SCM_SMALL_CLASS_USES, SCM_POOL_DOUBLING},
        {&pProg->webs[3].pool, sizeof(WEB_EXC), SCM_SMALL_CLASS_WEBS, SCM_POOL_DOUBLING},
    };
    for (const PoolSetUp& p : pools) {
        if (scmInitLinkedMemory_exc(p.pool, p.elementSize, p.capacity, pInfo, p.chained) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    pInfo->hirHead = static_cast<INSTR_DESCRIPTOR*>(pInfo->hirPool.area);
    pProg->mirHead = static_cast<MIR_INST_EXC*>(pInfo->mirPool.area);
    return SCM_STATUS_SUCCESS;
}

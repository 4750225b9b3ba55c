// The scratch heap of one compilation and the element pools on it. Almost all working
// memory of a compilation comes from one scratch heap, sized in advance by the token
// pre-scan (token_prescan.h) and destroyed when the compilation ends. The pools are
// arrays of fixed-size elements that grow by chaining further chunks (the HIR and MIR
// instruction pools, whose elements never move) or by doubling in place (the
// definition, use and web pools).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// One chunk of a pool; the first chunk's record is the pool header. Each chunk's area
// holds capacity elements and, behind them, room for the record of a further chunk.
// The header also keeps where a chained pool has room, so that taking an element does
// not walk the whole chain of a long pool.
typedef struct SCM_LINKED_MEMORY_EXC {
    void* area;
    uint32_t capacity;  // elements
    uint32_t used;
    uint32_t elementSize;
    uint32_t chained;   // 1 grows by chaining, 0 by doubling
    SCM_LINKED_MEMORY_EXC* next;
    SCM_LINKED_MEMORY_EXC* withRoom;  // the header's: the first chunk that is not full
    uint32_t usedBefore;              // the header's: the elements of the chunks before it
    // The elements below this one were cleared and may have been written since; those from
    // it on hold whatever the scratch heap left (areas are not cleared when taken) and are
    // cleared as the mark passes them. The mark runs one element ahead of the used count,
    // so the spare element a builder fills before it takes it is clear, and a reset clears
    // only the elements below it.
    uint32_t touched;
} SCM_LINKED_MEMORY_EXC;

constexpr uint32_t SCM_POOL_CHAINED = 1;
constexpr uint32_t SCM_POOL_DOUBLING = 0;

// Fixed sizes of the classes 2 and 3 pools: definitions, uses, webs.
constexpr uint32_t SCM_SMALL_CLASS_DEFINITIONS = 512;
constexpr uint32_t SCM_SMALL_CLASS_USES = 1024;
constexpr uint32_t SCM_SMALL_CLASS_WEBS = 512;

// A pool capacity from a pre-scan estimate: count × factor + 20, computed in single
// precision and truncated toward zero; an estimate past 32 bits stays at the largest
// count (the pool is then refused by the heap instead of wrapping round).
inline uint32_t scmPoolCapacity(uint32_t count, float factor) {
    const float estimate = static_cast<float>(count) * factor + 20.0f;
    return estimate >= 4294967296.0f ? UINT32_MAX : static_cast<uint32_t>(estimate);
}

// Creates the scratch heap of the record's running size plus 4096 bytes in the context:
// 0, or 0x80000002 when it cannot be had.
KQG_EXPORT int scmInitScratchBuffer_exc(SCM_SHADER_INFO_EXC* pInfo);
// Destroys the context's scratch heap, if any, and clears the handle.
KQG_EXPORT int scmDeinitScratchBuffer_exc(SCM_COMPILERINFO_EXC* pCompiler);
// A zero-filled block from the scratch heap: 0, or 1 when none can be had.
KQG_EXPORT int scmAllocMem_exc(SCM_COMPILERINFO_EXC* pCompiler, uint32_t size, void** ppMemory);
// 0, or 1 when the pointer is no block of a scratch heap.
KQG_EXPORT int scmFreeMem_exc(SCM_COMPILERINFO_EXC* pCompiler, void* pMemory);

// A zero-filled array of words for the time of one build step: in the object itself when
// it fits, else from the scratch heap. The steps of a small program (most shaders have a
// few dozen definitions) then make no heap call for their bit vectors and link arrays: the
// heap's take and give-back cost more than the step's own work on them.
class KQG_EXPORT ScratchWords {
public:
    ScratchWords() = default;
    ~ScratchWords() { release(); }
    ScratchWords(const ScratchWords&) = delete;
    ScratchWords& operator=(const ScratchWords&) = delete;

    // `count` zeroed words (one at least), held until the object goes or takes again; null
    // when the context has no scratch heap or its heap cannot give them.
    uint32_t* take(SCM_COMPILERINFO_EXC* pCompiler, uint64_t count);

private:
    static constexpr uint32_t kLocalWords = 256;
    void release();

    SCM_COMPILERINFO_EXC* compiler_ = nullptr;
    uint32_t* heap_ = nullptr;
    uint32_t local_[kLocalWords];
};

// Adds count × size + 32 to the record's running scratch size.
KQG_EXPORT void scmAddScratchBufferSize(SCM_SHADER_INFO_EXC* pInfo, uint32_t count, uint32_t elementSize);

// Sets the pool's header and takes its first area: 0, or 0x80000002.
KQG_EXPORT int scmInitLinkedMemory_exc(SCM_LINKED_MEMORY_EXC* pPool, uint32_t elementSize, uint32_t capacity,
                                       SCM_SHADER_INFO_EXC* pInfo, uint32_t chained);
// Whether taking the next element moves a doubling pool's elements to a new area, which
// keeps only the elements handed out (not the spare one behind them).
inline bool scmLinkedMemoryMovesOnNext(const SCM_LINKED_MEMORY_EXC* pPool) {
    return pPool->chained == 0 && pPool->capacity <= pPool->used + 1;
}

// Takes the next element of a doubling pool without the call, when taking it neither
// moves the area nor clears anything: the element is in the area and the touched mark is
// past the spare behind it (scmGetNextMemoryElement_exc would only count it). False, with
// the pool unchanged, when the pool has to grow or clear; the call is needed then.
inline bool scmTakeClearedElement(SCM_LINKED_MEMORY_EXC* pPool) {
    if (pPool->chained != 0 || pPool->area == nullptr || pPool->used + 1 >= pPool->capacity ||
        pPool->touched <= pPool->used + 1) {
        return false;
    }
    ++pPool->used;
    return true;
}
// The next free element (not cleared) and, when asked, its index; null when the pool
// cannot grow.
KQG_EXPORT void* scmGetNextMemoryElement_exc(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo,
                                             uint32_t* pIndex);
// The element of an index handed out, or null.
KQG_EXPORT void* scmGetElementFromIndex_exc(SCM_LINKED_MEMORY_EXC* pPool, uint32_t index);
KQG_EXPORT uint32_t scmGetElementCount_exc(SCM_LINKED_MEMORY_EXC* pPool);
KQG_EXPORT uint32_t scmGetAllocatedElementCount_exc(SCM_LINKED_MEMORY_EXC* pPool);
// Sets every chunk's used count back to 0, its elements reading as zero when they are
// handed out again; the chunks stay.
KQG_EXPORT void scmResetLinkedMemory_exc(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo);
// Returns every chunk's area to the scratch heap, later chunks first.
KQG_EXPORT void scmFreeLinkedMemory_exc(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo);

// Takes the program record from the scratch heap and sets up the HIR, MIR, definition,
// use and web pools: 0, or 0x80000002.
KQG_EXPORT int scmAllocateMiscMemory_exc(SCM_SHADER_INFO_EXC* pInfo);

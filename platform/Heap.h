// Two allocators built on the list heap: the fence heap, whose freed ranges wait
// until the GPU fences recorded on them have passed, and the scratch heap, a growing
// set of memory blocks that hands out zero-filled, stamped pieces of memory.
#pragma once

#include <cstdint>

#include "platform/LinkList.h"
#include "platform/ListHeap.h"
#include "platform/MemoryArray.h"
#include "platform/export.h"

// The fence value a context has completed. In the owner mode of the fence heap the
// first argument is the caller's argument, in the context-identity mode the context.
typedef uint64_t (*UTIL_PFN_GETCURRENTFENCE)(void* pContext, uint32_t contextIndex);
// The table of current context pointers, indexed by context index.
typedef void** (*UTIL_PFN_GETCONTEXTTABLE)(void* pArgument);

constexpr uint32_t UTIL_FENCE_FAST_SLOTS = 8;

typedef struct UTIL_FENCE_SLOT {
    struct UTIL_FENCE_SLOT* pNext;  // overflow list only
    void* pContext;
    uint32_t contextIndex;
    uint64_t fenceValue;
} UTIL_FENCE_SLOT;

// The handle of a range handed out by the fence heap.
typedef struct UTIL_FENCE_HEAP_NODE {
    DUZ2_LINKLIST_NODE link;  // pending ring; null links while not pending
    UTIL_LIST_HEAP_NODE* range;
    uint64_t lastFenceValue;
    UTIL_FENCE_SLOT fastSlots[UTIL_FENCE_FAST_SLOTS];  // context indices 0 to 7
    uint32_t fastSlotMask;
    uint32_t iterationMask;
    UTIL_FENCE_SLOT* overflowSlots;  // context indices 8 and above
    UTIL_FENCE_SLOT* iterationCursor;
} UTIL_FENCE_HEAP_NODE;

typedef struct UTIL_FENCE_HEAP {
    UTIL_LIST_HEAP* listHeap;
    uint32_t pendingCount;
    UTIL_FENCE_HEAP_NODE* pendingRing;
    UTIL_MEMORY_ARRAY* nodePool;
    void* owner;  // set: fence test per context index; null: per context identity
    UTIL_PFN_GETCURRENTFENCE pfnGetCurrentFence;
    UTIL_PFN_GETCONTEXTTABLE pfnGetContextTable;
} UTIL_FENCE_HEAP;

typedef struct UTIL_SCRATCH_HEAP_ITEM {
    DUZ2_LINKLIST_NODE link;  // item ring
    uint32_t size;
    uint32_t freeBytes;  // refreshed when the item is looked at
    UTIL_LIST_HEAP* listHeap;
    unsigned char* memory;  // not cleared when the item is made: pieces are cleared as handed out
} UTIL_SCRATCH_HEAP_ITEM;

typedef struct UTIL_SCRATCH_HEAP {
    UTIL_SCRATCH_HEAP_ITEM head;  // without memory
    uint32_t initialSize;
    uint32_t totalSize;  // the sum of the items held, as of the last item added
} UTIL_SCRATCH_HEAP;

KQG_EXPORT UTIL_FENCE_HEAP* utlFenceHeapCreate(void* owner, uint32_t size, uint32_t granule,
                                               UTIL_PFN_GETCURRENTFENCE pfnGetCurrentFence,
                                               UTIL_PFN_GETCONTEXTTABLE pfnGetContextTable);
KQG_EXPORT UTIL_FENCE_HEAP_NODE* utlFenceHeapAllocate(void* pArgument, UTIL_FENCE_HEAP* pHeap,
                                                      uint32_t size, uint32_t alignment);
// 0, or 0x80000002 when a slot for a context index above 7 cannot be allocated.
KQG_EXPORT int utlFenceHeapSaveFenceValue(void* pArgument, UTIL_FENCE_HEAP_NODE* pNode,
                                          uint64_t fenceValue, void* pContext, uint32_t contextIndex);
KQG_EXPORT void utlFenceHeapFree(void* pArgument, UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode);
KQG_EXPORT int utlFenceHeapPack(void* pArgument, UTIL_FENCE_HEAP* pHeap);
KQG_EXPORT int utlFenceHeapIsFenceBack(void* pArgument, UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode);
KQG_EXPORT UTIL_FENCE_SLOT* utlFenceHeapGetNodeNextActiveContext(void* pIgnored, UTIL_FENCE_HEAP_NODE* pNode,
                                                                 int restart);
KQG_EXPORT uint32_t utlFenceHeapAvailableSize(UTIL_FENCE_HEAP* pHeap);
KQG_EXPORT uint32_t utlFenceHeapGetNodeOffset(UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode);
KQG_EXPORT uint32_t utlFenceHeapGetNodeSize(UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode);
KQG_EXPORT void utlFenceHeapDestroy(void* pArgument, UTIL_FENCE_HEAP* pHeap);

KQG_EXPORT UTIL_SCRATCH_HEAP* UtilCreateScratchHeap(uint32_t size);
// 0, or 1 when a needed new item cannot be created.
KQG_EXPORT int UtilAllocateScratchHeap(UTIL_SCRATCH_HEAP* pHeap, uint32_t length, void** ppPiece);
// The same piece with its bytes left as they are, for an owner that clears what it uses of
// it (the compiler's element pools, mostly larger than what a compilation takes of them).
// Not exported.
int UtilAllocateScratchHeapUncleared(UTIL_SCRATCH_HEAP* pHeap, uint32_t length, void** ppPiece);
// 1 when the piece carries no stamp (nothing is done), else 0.
KQG_EXPORT int UtilFreeScratchHeap(void* pIgnored, void* pPiece);
KQG_EXPORT UTIL_SCRATCH_HEAP_ITEM* UtilCreateScratchHeapItem(uint32_t size);
// 1 when the item still held pieces, else 0; the item is freed either way.
KQG_EXPORT int UtilDestroyScratchHeapItem(UTIL_SCRATCH_HEAP_ITEM* pItem);
KQG_EXPORT int UtilDestroyScratchHeap(UTIL_SCRATCH_HEAP* pHeap);

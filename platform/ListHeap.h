// First-fit allocator of aligned ranges inside an abstract address range. It holds
// offsets only, no memory; freed ranges merge with their free neighbours.
#pragma once

#include <cstdint>

#include "platform/LinkList.h"
#include "platform/MemoryArray.h"
#include "platform/export.h"

// A free range while on the free list; the handle of an allocated range otherwise,
// whose caller data begins at the aligned offset.
typedef struct UTIL_LIST_HEAP_NODE {
    DUZ2_LINKLIST_NODE link;  // next, previous
    uint32_t size;            // an allocated range includes its alignment gap
    uint32_t offset;
    uint32_t alignedOffset;
} UTIL_LIST_HEAP_NODE;

typedef struct UTIL_LIST_HEAP {
    uint32_t granule;  // every range size is a multiple of it
    uint32_t allocatedCount;
    uint32_t freeBytes;
    UTIL_LIST_HEAP_NODE head;  // free list, circular and ordered by offset
    UTIL_MEMORY_ARRAY* nodePool;
} UTIL_LIST_HEAP;

// One free range over offsets 0 to size; null when memory is short. A granule of 0
// counts as 1.
KQG_EXPORT UTIL_LIST_HEAP* utlListHeapCreate(uint32_t size, uint32_t granule);
// The alignment is a power of two, 0 meaning the granule. Null when nothing fits or
// the size is 0.
KQG_EXPORT UTIL_LIST_HEAP_NODE* utlListHeapAllocate(UTIL_LIST_HEAP* pHeap, uint32_t size,
                                                    uint32_t alignment);
// Null is allowed; a node that is not an allocated range of this heap is ignored.
KQG_EXPORT void utlListHeapFree(UTIL_LIST_HEAP* pHeap, UTIL_LIST_HEAP_NODE* pNode);
KQG_EXPORT uint32_t utlListHeapAvailableSize(UTIL_LIST_HEAP* pHeap);
KQG_EXPORT uint32_t utlListHeapGetNodeOffset(UTIL_LIST_HEAP* pHeap, UTIL_LIST_HEAP_NODE* pNode);
KQG_EXPORT uint32_t utlListHeapGetNodeSize(UTIL_LIST_HEAP* pHeap, UTIL_LIST_HEAP_NODE* pNode);
KQG_EXPORT void utlListHeapDestroy(UTIL_LIST_HEAP* pHeap);

// First-fit range allocator over an ordered free list. A node handed out is linked to
// itself and a free node never is, so a range freed twice or by the wrong heap is
// recognised and left alone.
#include "platform/ListHeap.h"

#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr uint32_t kNodesPerBlock = 64;

// The cast holds because the link is the node's first member.
UTIL_LIST_HEAP_NODE* asNode(DUZ2_LINKLIST_NODE* pLink) {
    return reinterpret_cast<UTIL_LIST_HEAP_NODE*>(pLink);
}

UTIL_LIST_HEAP_NODE* nextNode(UTIL_LIST_HEAP_NODE* pNode) { return asNode(pNode->link.next); }

void linkToItself(UTIL_LIST_HEAP_NODE* pNode) {
    pNode->link.next = &pNode->link;
    pNode->link.prev = &pNode->link;
}

// The pool is asked first, so the link of a foreign or released node is never read. A free node's
// links lead at least to the head, never to itself.
bool isHandedOut(UTIL_LIST_HEAP* pHeap, UTIL_LIST_HEAP_NODE* pNode) {
    return utliMemoryArrayIsInUse(pHeap->nodePool, pNode) && pNode->link.next == &pNode->link;
}

// Offset 10 at alignment 8 gives 8 - 2 = 6; the outer modulo turns the 8 of an aligned offset into
// 0. The alignment must not be 0.
uint64_t alignmentGap(uint32_t offset, uint32_t alignment) {
    return (alignment - offset % alignment) % alignment;
}

// Carves the need off the front of a free node that holds it.
UTIL_LIST_HEAP_NODE* takeFront(UTIL_LIST_HEAP* pHeap, UTIL_LIST_HEAP_NODE* pFree, uint32_t need) {
    // On an exact fit the free node itself becomes the handle, so no pool record is needed.
    if (pFree->size == need) {
        utlLinkListDelete(&pFree->link);
        linkToItself(pFree);
        return pFree;
    }
    // Taken before the free range is changed, so a failure leaves the heap as it was.
    UTIL_LIST_HEAP_NODE* pNode = static_cast<UTIL_LIST_HEAP_NODE*>(utlMemoryArrayAllocate(pHeap->nodePool));
    if (pNode == nullptr) {
        return nullptr;
    }
    linkToItself(pNode);
    pNode->offset = pFree->offset;
    pNode->size = need;
    pFree->offset += need;
    pFree->alignedOffset = pFree->offset;
    pFree->size -= need;
    return pNode;
}

void releaseNode(UTIL_LIST_HEAP* pHeap, UTIL_LIST_HEAP_NODE* pNode) {
    utlMemoryArrayFree(pHeap->nodePool, pNode);
}

}  // namespace

UTIL_LIST_HEAP* utlListHeapCreate(uint32_t size, uint32_t granule) {
    void* memory = nullptr;
    if (osAllocMem(sizeof(UTIL_LIST_HEAP), OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        return nullptr;
    }
    UTIL_LIST_HEAP* pHeap = static_cast<UTIL_LIST_HEAP*>(memory);
    pHeap->granule = granule == 0 ? 1 : granule;
    pHeap->freeBytes = size;
    linkToItself(&pHeap->head);
    pHeap->nodePool = utlMemoryArrayCreate(sizeof(UTIL_LIST_HEAP_NODE), kNodesPerBlock);
    UTIL_LIST_HEAP_NODE* pFree =
        pHeap->nodePool ? static_cast<UTIL_LIST_HEAP_NODE*>(utlMemoryArrayAllocate(pHeap->nodePool)) : nullptr;
    if (pFree == nullptr) {
        utlMemoryArrayDestroy(pHeap->nodePool);
        osFreeMem(pHeap);
        return nullptr;
    }
    // Both offsets are already 0, as the pool hands out zero-filled records.
    pFree->size = size;
    utlLinkListInsert(&pHeap->head.link, &pFree->link);
    return pHeap;
}

UTIL_LIST_HEAP_NODE* utlListHeapAllocate(UTIL_LIST_HEAP* pHeap, uint32_t size, uint32_t alignment) {
    if (pHeap == nullptr || size == 0) {
        return nullptr;
    }
    const uint64_t granule = pHeap->granule;
    // Size 100 with granule 64 becomes 128. The 64-bit sum cannot wrap for sizes near the 32-bit
    // limit.
    const uint64_t rounded = (size + granule - 1) / granule * granule;
    if (rounded > pHeap->freeBytes) {
        return nullptr;
    }
    const uint32_t effective = alignment > pHeap->granule ? alignment : pHeap->granule;
    for (UTIL_LIST_HEAP_NODE* pFree = nextNode(&pHeap->head); pFree != &pHeap->head; pFree = nextNode(pFree)) {
        // For example, a free range at 64 of size 448, asked for 100 bytes at alignment 256 with
        // granule 64: gap 192, need 320. The node covers 64 to 384 with its data at 256, and 128
        // bytes stay free at 384.
        const uint64_t gap = alignmentGap(pFree->offset, effective);
        const uint64_t need = gap + rounded;
        if (pFree->size < need) {
            continue;
        }
        // Saved first, because a split moves the free node's offset forward.
        const uint32_t offset = pFree->offset;
        UTIL_LIST_HEAP_NODE* pNode = takeFront(pHeap, pFree, static_cast<uint32_t>(need));
        if (pNode == nullptr) {
            return nullptr;
        }
        pNode->alignedOffset = offset + static_cast<uint32_t>(gap);
        pHeap->allocatedCount++;
        pHeap->freeBytes -= static_cast<uint32_t>(need);
        return pNode;
    }
    return nullptr;
}

void utlListHeapFree(UTIL_LIST_HEAP* pHeap, UTIL_LIST_HEAP_NODE* pNode) {
    if (pHeap == nullptr || pNode == nullptr || !isHandedOut(pHeap, pNode)) {
        return;
    }
    pHeap->allocatedCount--;
    // The size includes the alignment gap, matching what the allocation subtracted.
    pHeap->freeBytes += pNode->size;

    const uint64_t end = static_cast<uint64_t>(pNode->offset) + pNode->size;
    UTIL_LIST_HEAP_NODE* pPreceding = nullptr;
    UTIL_LIST_HEAP_NODE* pFollowing = nullptr;
    UTIL_LIST_HEAP_NODE* pFree = nextNode(&pHeap->head);
    // Offset order lets the walk stop at the first free range beyond the end, with both neighbours
    // already seen. That range, or the head, is then the insertion point.
    for (; pFree != &pHeap->head && pFree->offset <= end; pFree = nextNode(pFree)) {
        if (static_cast<uint64_t>(pFree->offset) + pFree->size == pNode->offset) {
            pPreceding = pFree;
        }
        if (pFree->offset == end) {
            pFollowing = pFree;
        }
    }

    if (pPreceding != nullptr && pFollowing != nullptr) {
        pPreceding->size += pNode->size + pFollowing->size;
        utlLinkListDelete(&pFollowing->link);
        releaseNode(pHeap, pFollowing);
        releaseNode(pHeap, pNode);
    } else if (pPreceding != nullptr) {
        pPreceding->size += pNode->size;
        releaseNode(pHeap, pNode);
    } else if (pFollowing != nullptr) {
        // The following range grows downwards and keeps its list position, since no free range
        // lies between.
        pFollowing->size += pNode->size;
        pFollowing->offset = pNode->offset;
        pFollowing->alignedOffset = pNode->offset;
        releaseNode(pHeap, pNode);
    } else {
        // Drops the old alignment gap. Inserting before the stopping point keeps the offset order;
        // before the head means at the tail.
        pNode->alignedOffset = pNode->offset;
        utlLinkListInsert(&pFree->link, &pNode->link);
    }
}

uint32_t utlListHeapAvailableSize(UTIL_LIST_HEAP* pHeap) { return pHeap == nullptr ? 0 : pHeap->freeBytes; }

uint32_t utlListHeapGetNodeOffset(UTIL_LIST_HEAP*, UTIL_LIST_HEAP_NODE* pNode) { return pNode->alignedOffset; }

// Can exceed the requested size through granule rounding as well as the gap.
uint32_t utlListHeapGetNodeSize(UTIL_LIST_HEAP*, UTIL_LIST_HEAP_NODE* pNode) { return pNode->size; }

void utlListHeapDestroy(UTIL_LIST_HEAP* pHeap) {
    if (pHeap == nullptr) {
        return;
    }
    // Frees the nodes still handed out too, so their handles end with the heap.
    utlMemoryArrayDestroy(pHeap->nodePool);
    osFreeMem(pHeap);
}

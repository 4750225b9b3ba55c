// Fence heap and scratch heap.
#include "platform/Heap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr int kStatusOutOfMemory = static_cast<int>(0x80000002u);
constexpr uint32_t kFenceNodesPerBlock = 64;

// ---- fence heap -------------------------------------------------------------------

UTIL_FENCE_HEAP_NODE* asFenceNode(DUZ2_LINKLIST_NODE* pLink) {
    return reinterpret_cast<UTIL_FENCE_HEAP_NODE*>(pLink);
}

// A node that the heap handed out and that has not been given back yet.
bool isLiveNode(UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    // A queued node never has a null next, since a ring of one points to itself, so a second free
    // of a waiting node is refused.
    return utliMemoryArrayIsInUse(pHeap->nodePool, pNode) && pNode->link.next == nullptr;
}

void freeOverflowSlots(UTIL_FENCE_HEAP_NODE* pNode) {
    while (pNode->overflowSlots != nullptr) {
        UTIL_FENCE_SLOT* pSlot = pNode->overflowSlots;
        pNode->overflowSlots = pSlot->pNext;
        osFreeMem(pSlot);
    }
}

// The node goes back last, because the range and the overflow list are read from it.
void releaseFenceNode(UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    utlListHeapFree(pHeap->listHeap, pNode->range);
    freeOverflowSlots(pNode);
    utlMemoryArrayFree(pHeap->nodePool, pNode);
}

// The ring has no separate head: the first node links to itself and becomes the entry point.
// pendingCount must stay equal to the ring's length, as utlFenceHeapPack uses it to end its walk.
void appendPending(UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    pHeap->pendingCount++;
    if (pHeap->pendingRing == nullptr) {
        pNode->link.next = &pNode->link;
        pNode->link.prev = &pNode->link;
        pHeap->pendingRing = pNode;
    } else {
        utlLinkListInsert(&pHeap->pendingRing->link, &pNode->link);
    }
}

// Moves the entry point off the node before unlinking it, while its next link is still intact. A
// node that is its own next was the last one, so the ring becomes empty.
void removePending(UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    if (pHeap->pendingRing == pNode) {
        UTIL_FENCE_HEAP_NODE* pNext = asFenceNode(pNode->link.next);
        pHeap->pendingRing = pNext == pNode ? nullptr : pNext;
    }
    utlLinkListDelete(&pNode->link);
    pHeap->pendingCount--;
}

// Gives each context index one slot per node, so a later save for the same index overwrites the
// earlier one. Indices 0 to 7 go straight to the array and set their mask bit, for example index 5
// sets 0x20; higher ones are searched for in a list. Null means out of memory, with the node
// unchanged.
UTIL_FENCE_SLOT* slotFor(UTIL_FENCE_HEAP_NODE* pNode, uint32_t contextIndex) {
    if (contextIndex < UTIL_FENCE_FAST_SLOTS) {
        pNode->fastSlotMask |= 1u << contextIndex;
        return &pNode->fastSlots[contextIndex];
    }
    for (UTIL_FENCE_SLOT* pSlot = pNode->overflowSlots; pSlot != nullptr; pSlot = pSlot->pNext) {
        if (pSlot->contextIndex == contextIndex) {
            return pSlot;
        }
    }
    void* memory = nullptr;
    if (osAllocMem(sizeof(UTIL_FENCE_SLOT), OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        return nullptr;
    }
    UTIL_FENCE_SLOT* pSlot = static_cast<UTIL_FENCE_SLOT*>(memory);
    pSlot->pNext = pNode->overflowSlots;
    pNode->overflowSlots = pSlot;
    return pSlot;
}

// Owner mode: every context index is asked through the caller's argument.
int isBackByIndex(void* pArgument, UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    for (UTIL_FENCE_SLOT* pSlot = utlFenceHeapGetNodeNextActiveContext(nullptr, pNode, 1); pSlot != nullptr;
         pSlot = utlFenceHeapGetNodeNextActiveContext(nullptr, pNode, 0)) {
        const uint64_t completed = pHeap->pfnGetCurrentFence(pArgument, pSlot->contextIndex);
        // The signed difference keeps the test right when the counter wraps. Completed 5 against
        // recorded 7 gives -2, not back yet; equal values give 0, which is back.
        if (static_cast<int64_t>(completed - pSlot->fenceValue) < 0) {
            return 0;
        }
    }
    return 1;
}

// Identity mode: a slot whose context is no longer the table's holds nothing back.
int isBackByContext(void* pArgument, UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    void** contexts = pHeap->pfnGetContextTable(pArgument);
    for (UTIL_FENCE_SLOT* pSlot = utlFenceHeapGetNodeNextActiveContext(nullptr, pNode, 1); pSlot != nullptr;
         pSlot = utlFenceHeapGetNodeNextActiveContext(nullptr, pNode, 0)) {
        if (contexts[pSlot->contextIndex] != pSlot->pContext) {
            continue;
        }
        const uint64_t completed = pHeap->pfnGetCurrentFence(pSlot->pContext, pSlot->contextIndex);
        // Only the low 32 bits are compared here: completed 2 against recorded 0xFFFFFFFE gives +4
        // and counts as back. This holds while the two are less than 2^31 apart.
        if (static_cast<int32_t>(static_cast<uint32_t>(completed - pSlot->fenceValue)) < 0) {
            return 0;
        }
    }
    return 1;
}

// ---- scratch heap -----------------------------------------------------------------

constexpr uint32_t kPieceStamp = 0x53434850;  // "PHCS"
// Applies to the piece header; the caller's bytes start 24 bytes further on, so 8 past a 16-byte
// boundary of the item.
constexpr uint32_t kPieceAlignment = 16;
constexpr uint32_t kItemGranule = 16;
constexpr uint64_t kItemSlack = 56;  // piece header and the worst alignment gap

// Written in front of every piece.
typedef struct UTIL_SCRATCH_PIECE_HEADER {
    UTIL_SCRATCH_HEAP_ITEM* pItem;
    UTIL_LIST_HEAP_NODE* pRange;
    uint32_t length;
    uint32_t stamp;
} UTIL_SCRATCH_PIECE_HEADER;
static_assert(sizeof(UTIL_SCRATCH_PIECE_HEADER) == 24);

UTIL_SCRATCH_HEAP_ITEM* asItem(DUZ2_LINKLIST_NODE* pLink) {
    return reinterpret_cast<UTIL_SCRATCH_HEAP_ITEM*>(pLink);
}

void refreshFreeBytes(UTIL_SCRATCH_HEAP_ITEM* pItem) { pItem->freeBytes = utlListHeapAvailableSize(pItem->listHeap); }

// Item memory is not cleared when the item is made, so a piece is cleared as it is handed
// out, unless its owner clears what it uses itself.
enum class PieceBytes { Cleared, AsTheyAre };

// Turns a range into a piece: header first, the caller's bytes right behind it. The stored item
// and range let a free work from the piece pointer alone.
void* placePiece(UTIL_SCRATCH_HEAP_ITEM* pItem, UTIL_LIST_HEAP_NODE* pRange, uint32_t length, PieceBytes bytes) {
    refreshFreeBytes(pItem);
    auto* pHeader = reinterpret_cast<UTIL_SCRATCH_PIECE_HEADER*>(pItem->memory + pRange->alignedOffset);
    pHeader->pItem = pItem;
    pHeader->pRange = pRange;
    pHeader->length = length;
    pHeader->stamp = kPieceStamp;
    if (bytes == PieceBytes::Cleared) {
        memset(pHeader + 1, 0, length);
    }
    return pHeader + 1;
}

// First fit over the ring, where head only marks the end and owns no memory. An item with enough
// free bytes can still fail to give one range, so the walk then goes on to the next.
void* allocateFromItems(UTIL_SCRATCH_HEAP* pHeap, uint32_t length, uint32_t need, PieceBytes bytes) {
    for (DUZ2_LINKLIST_NODE* pLink = pHeap->head.link.next; pLink != &pHeap->head.link; pLink = pLink->next) {
        UTIL_SCRATCH_HEAP_ITEM* pItem = asItem(pLink);
        refreshFreeBytes(pItem);
        if (pItem->freeBytes < need) {
            continue;
        }
        UTIL_LIST_HEAP_NODE* pRange = utlListHeapAllocate(pItem->listHeap, need, kPieceAlignment);
        if (pRange != nullptr) {
            return placePiece(pItem, pRange, length, bytes);
        }
    }
    return nullptr;
}

// The items the heap holds now. Emptied items are destroyed by a free that does not know
// their heap, so the total is summed here rather than kept up to date.
uint64_t liveTotal(UTIL_SCRATCH_HEAP* pHeap) {
    uint64_t total = 0;
    for (DUZ2_LINKLIST_NODE* pLink = pHeap->head.link.next; pLink != &pHeap->head.link; pLink = pLink->next) {
        total += asItem(pLink)->size;
    }
    return total;
}

// A new item doubles what the heap holds, and is never smaller than the heap was made: a
// total that kept the sizes of destroyed items would double on every fill-and-empty cycle
// (a compiler's scratch heap reached 150 MB for one small shader).
void* allocateFromNewItem(UTIL_SCRATCH_HEAP* pHeap, uint32_t length, uint32_t need, PieceBytes bytes) {
    pHeap->totalSize = static_cast<uint32_t>(liveTotal(pHeap));
    const uint64_t twiceTotal = 2 * static_cast<uint64_t>(pHeap->totalSize);
    // With 65536 bytes both held and set as initialSize, a 100-byte piece gets an item of 131072,
    // while a 200000-byte piece gets one of 200056. With no items left the total is 0, and
    // initialSize decides for small pieces.
    const uint64_t size = std::max({length + kItemSlack, twiceTotal, static_cast<uint64_t>(pHeap->initialSize)});
    if (size > UINT32_MAX || pHeap->totalSize + size > UINT32_MAX) {
        return nullptr;
    }
    UTIL_SCRATCH_HEAP_ITEM* pItem = UtilCreateScratchHeapItem(static_cast<uint32_t>(size));
    if (pItem == nullptr) {
        return nullptr;
    }
    utlLinkListInsert(&pHeap->head.link, &pItem->link);
    pHeap->totalSize += pItem->size;
    UTIL_LIST_HEAP_NODE* pRange = utlListHeapAllocate(pItem->listHeap, need, kPieceAlignment);
    return pRange == nullptr ? nullptr : placePiece(pItem, pRange, length, bytes);
}

// Tries the items at hand before making a new one. On failure it returns 1 and leaves *ppPiece as
// it was.
int allocatePiece(UTIL_SCRATCH_HEAP* pHeap, uint32_t length, void** ppPiece, PieceBytes bytes) {
    const uint64_t need = static_cast<uint64_t>(length) + sizeof(UTIL_SCRATCH_PIECE_HEADER);
    // Checked in 64 bits before need is narrowed; a length near 4 GB would otherwise wrap to a
    // small request.
    if (need + kItemSlack > UINT32_MAX) {
        return 1;
    }
    void* pPiece = allocateFromItems(pHeap, length, static_cast<uint32_t>(need), bytes);
    if (pPiece == nullptr) {
        pPiece = allocateFromNewItem(pHeap, length, static_cast<uint32_t>(need), bytes);
    }
    if (pPiece == nullptr) {
        return 1;
    }
    *ppPiece = pPiece;
    return 0;
}

}  // namespace

// ---- fence heap -------------------------------------------------------------------

UTIL_FENCE_HEAP* utlFenceHeapCreate(void* owner, uint32_t size, uint32_t granule,
                                    UTIL_PFN_GETCURRENTFENCE pfnGetCurrentFence,
                                    UTIL_PFN_GETCONTEXTTABLE pfnGetContextTable) {
    void* memory = nullptr;
    if (osAllocMem(sizeof(UTIL_FENCE_HEAP), OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        return nullptr;
    }
    UTIL_FENCE_HEAP* pHeap = static_cast<UTIL_FENCE_HEAP*>(memory);
    // owner picks the kind of fence test used for this heap. pendingRing and pendingCount are not
    // set here, so the heap counts on osAllocMem returning zeroed memory.
    pHeap->owner = owner;
    pHeap->pfnGetCurrentFence = pfnGetCurrentFence;
    pHeap->pfnGetContextTable = pfnGetContextTable;
    pHeap->listHeap = utlListHeapCreate(size, granule);
    pHeap->nodePool = utlMemoryArrayCreate(sizeof(UTIL_FENCE_HEAP_NODE), kFenceNodesPerBlock);
    if (pHeap->listHeap == nullptr || pHeap->nodePool == nullptr) {
        utlListHeapDestroy(pHeap->listHeap);
        utlMemoryArrayDestroy(pHeap->nodePool);
        osFreeMem(pHeap);
        return nullptr;
    }
    return pHeap;
}

UTIL_FENCE_HEAP_NODE* utlFenceHeapAllocate(void* pArgument, UTIL_FENCE_HEAP* pHeap, uint32_t size,
                                           uint32_t alignment) {
    if (pHeap == nullptr) {
        return nullptr;
    }
    UTIL_LIST_HEAP_NODE* pRange = utlListHeapAllocate(pHeap->listHeap, size, alignment);
    if (pRange == nullptr) {
        // Pending ranges whose fences have passed are collected when the first try fails, then the
        // request is tried once more. Nothing here waits for a fence, so null can simply mean that
        // ranges are still pending.
        utlFenceHeapPack(pArgument, pHeap);
        pRange = utlListHeapAllocate(pHeap->listHeap, size, alignment);
    }
    if (pRange == nullptr) {
        return nullptr;
    }
    auto* pNode = static_cast<UTIL_FENCE_HEAP_NODE*>(utlMemoryArrayAllocate(pHeap->nodePool));
    if (pNode == nullptr) {
        utlListHeapFree(pHeap->listHeap, pRange);
        return nullptr;
    }
    // Only the range is set. isLiveNode needs a null link.next, and the slot walk needs an empty
    // mask and overflow list, so the pool has to hand out cleared nodes.
    pNode->range = pRange;
    return pNode;
}

int utlFenceHeapSaveFenceValue(void*, UTIL_FENCE_HEAP_NODE* pNode, uint64_t fenceValue, void* pContext,
                               uint32_t contextIndex) {
    UTIL_FENCE_SLOT* pSlot = slotFor(pNode, contextIndex);
    if (pSlot == nullptr) {
        return kStatusOutOfMemory;
    }
    pNode->lastFenceValue = fenceValue;
    pSlot->pContext = pContext;
    pSlot->contextIndex = contextIndex;
    pSlot->fenceValue = fenceValue;
    return 0;
}

// Walks a node's slots: fast ones from the lowest index up, then the overflow list. The position
// lives in the node, so two walks of one node cannot overlap; a walk starts with restart set and
// ends at null.
UTIL_FENCE_SLOT* utlFenceHeapGetNodeNextActiveContext(void*, UTIL_FENCE_HEAP_NODE* pNode, int restart) {
    if (restart) {
        pNode->iterationMask = pNode->fastSlotMask;
        pNode->iterationCursor = pNode->overflowSlots;
    }
    if (pNode->iterationMask != 0) {
        const uint32_t index = static_cast<uint32_t>(std::countr_zero(pNode->iterationMask));
        // Clears the lowest set bit: mask 0x25 yields slots 0, 2 and 5 in turn, with 0x24 left
        // after the first.
        pNode->iterationMask &= pNode->iterationMask - 1;
        return &pNode->fastSlots[index];
    }
    UTIL_FENCE_SLOT* pSlot = pNode->iterationCursor;
    if (pSlot != nullptr) {
        pNode->iterationCursor = pSlot->pNext;
    }
    return pSlot;
}

int utlFenceHeapIsFenceBack(void* pArgument, UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    return pHeap->owner != nullptr ? isBackByIndex(pArgument, pHeap, pNode)
                                   : isBackByContext(pArgument, pHeap, pNode);
}

// Returns the range at once when its fences have passed, else queues the node for a later
// utlFenceHeapPack. Either way the caller must stop using the handle. Null nodes, queued nodes and
// those the pool does not count as in use are ignored.
void utlFenceHeapFree(void* pArgument, UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    if (pHeap == nullptr || pNode == nullptr || !isLiveNode(pHeap, pNode)) {
        return;
    }
    if (utlFenceHeapIsFenceBack(pArgument, pHeap, pNode)) {
        releaseFenceNode(pHeap, pNode);
    } else {
        appendPending(pHeap, pNode);
    }
}

int utlFenceHeapPack(void* pArgument, UTIL_FENCE_HEAP* pHeap) {
    if (pHeap == nullptr || pHeap->pendingRing == nullptr) {
        return 0;
    }
    int freed = 0;
    UTIL_FENCE_HEAP_NODE* pNode = pHeap->pendingRing;
    // Visits are counted because removals move the ring's entry point, which therefore cannot mark
    // the end. The next node is read before the release; after the last visit it may be a freed
    // one, but it is not used.
    for (uint32_t visits = pHeap->pendingCount; visits > 0; visits--) {
        UTIL_FENCE_HEAP_NODE* pNext = asFenceNode(pNode->link.next);
        if (utlFenceHeapIsFenceBack(pArgument, pHeap, pNode)) {
            removePending(pHeap, pNode);
            releaseFenceNode(pHeap, pNode);
            freed = 1;
        }
        pNode = pNext;
    }
    return freed;
}

// Ranges waiting in the pending ring still count as taken.
uint32_t utlFenceHeapAvailableSize(UTIL_FENCE_HEAP* pHeap) {
    return pHeap == nullptr ? 0 : utlListHeapAvailableSize(pHeap->listHeap);
}

uint32_t utlFenceHeapGetNodeOffset(UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    return utlListHeapGetNodeOffset(pHeap->listHeap, pNode->range);
}

uint32_t utlFenceHeapGetNodeSize(UTIL_FENCE_HEAP* pHeap, UTIL_FENCE_HEAP_NODE* pNode) {
    return utlListHeapGetNodeSize(pHeap->listHeap, pNode->range);
}

// No fence is tested: waiting ranges are dropped as they are. Overflow slots are separate
// allocations, so they must be freed while the pool can still list its nodes.
void utlFenceHeapDestroy(void*, UTIL_FENCE_HEAP* pHeap) {
    if (pHeap == nullptr) {
        return;
    }
    // Queued nodes and those the caller still holds alike.
    utliMemoryArrayForEachInUse(pHeap->nodePool,
                                [](void* pNode) { freeOverflowSlots(static_cast<UTIL_FENCE_HEAP_NODE*>(pNode)); });
    utlListHeapDestroy(pHeap->listHeap);
    utlMemoryArrayDestroy(pHeap->nodePool);
    osFreeMem(pHeap);
}

// ---- scratch heap -----------------------------------------------------------------

UTIL_SCRATCH_HEAP_ITEM* UtilCreateScratchHeapItem(uint32_t size) {
    void* item = nullptr;
    void* memory = nullptr;
    if (osAllocMem(sizeof(UTIL_SCRATCH_HEAP_ITEM), OS_TAG_DKQ, &item) != OS_MEM_OK) {
        return nullptr;
    }
    UTIL_SCRATCH_HEAP_ITEM* pItem = static_cast<UTIL_SCRATCH_HEAP_ITEM*>(item);
    pItem->link.next = &pItem->link;
    pItem->link.prev = &pItem->link;
    pItem->size = size;
    pItem->freeBytes = size;
    pItem->listHeap = utlListHeapCreate(size, kItemGranule);
    // The list heap tracks offsets only; the bytes they refer to are allocated next, and not at
    // all if the list heap failed.
    if (pItem->listHeap == nullptr || osAllocMemUncleared(size, OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        utlListHeapDestroy(pItem->listHeap);
        osFreeMem(pItem);
        return nullptr;
    }
    pItem->memory = static_cast<unsigned char*>(memory);
    return pItem;
}

// Does not unlink the item, so a caller takes it out of its ring first. The count is read before
// the list heap holding it is destroyed.
int UtilDestroyScratchHeapItem(UTIL_SCRATCH_HEAP_ITEM* pItem) {
    if (pItem == nullptr) {
        return 0;
    }
    const int held = pItem->listHeap->allocatedCount != 0 ? 1 : 0;
    utlListHeapDestroy(pItem->listHeap);
    osFreeMem(pItem->memory);
    osFreeMem(pItem);
    return held;
}

UTIL_SCRATCH_HEAP* UtilCreateScratchHeap(uint32_t size) {
    void* memory = nullptr;
    if (osAllocMem(sizeof(UTIL_SCRATCH_HEAP), OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        return nullptr;
    }
    UTIL_SCRATCH_HEAP* pHeap = static_cast<UTIL_SCRATCH_HEAP*>(memory);
    pHeap->head.link.next = &pHeap->head.link;
    pHeap->head.link.prev = &pHeap->head.link;
    UTIL_SCRATCH_HEAP_ITEM* pItem = UtilCreateScratchHeapItem(size);
    if (pItem == nullptr) {
        osFreeMem(pHeap);
        return nullptr;
    }
    utlLinkListInsert(&pHeap->head.link, &pItem->link);
    pHeap->initialSize = size;
    pHeap->totalSize = size;
    return pHeap;
}

int UtilAllocateScratchHeap(UTIL_SCRATCH_HEAP* pHeap, uint32_t length, void** ppPiece) {
    return allocatePiece(pHeap, length, ppPiece, PieceBytes::Cleared);
}

int UtilAllocateScratchHeapUncleared(UTIL_SCRATCH_HEAP* pHeap, uint32_t length, void** ppPiece) {
    return allocatePiece(pHeap, length, ppPiece, PieceBytes::AsTheyAre);
}

// Works from the header in front of the piece, which is why the first argument goes unused.
// Clearing the stamp makes a repeated free return 1 while the item still exists.
int UtilFreeScratchHeap(void*, void* pPiece) {
    if (pPiece == nullptr) {
        return 1;
    }
    auto* pHeader = static_cast<UTIL_SCRATCH_PIECE_HEADER*>(pPiece) - 1;
    if (pHeader->stamp != kPieceStamp) {
        return 1;
    }
    pHeader->stamp = 0;
    UTIL_SCRATCH_HEAP_ITEM* pItem = pHeader->pItem;
    utlListHeapFree(pItem->listHeap, pHeader->pRange);
    refreshFreeBytes(pItem);
    // With its last piece gone, the item is unlinked and its memory released. The ring may then be
    // empty; the next request makes a new item of at least initialSize.
    if (pItem->freeBytes == pItem->size) {
        utlLinkListDelete(&pItem->link);
        UtilDestroyScratchHeapItem(pItem);
    }
    return 0;
}

int UtilDestroyScratchHeap(UTIL_SCRATCH_HEAP* pHeap) {
    if (pHeap == nullptr) {
        return 0;
    }
    // Restarts from the head each time, since the item just visited is gone. Pieces still held by
    // callers die with their items, and the result stays 0.
    while (pHeap->head.link.next != &pHeap->head.link) {
        UTIL_SCRATCH_HEAP_ITEM* pItem = asItem(pHeap->head.link.next);
        utlLinkListDelete(&pItem->link);
        UtilDestroyScratchHeapItem(pItem);
    }
    osFreeMem(pHeap);
    return 0;
}

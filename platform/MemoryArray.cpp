// Fixed-size record pool. A record in use carries its block's address in its link
// word, which no free record can hold, so that a foreign or already freed payload is
// recognised and left alone.
#include "platform/MemoryArray.h"

#include <cstring>

#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr uint32_t kLinkWordSize = sizeof(void*);

// Records are laid out at 8-byte strides so that link words and payloads stay aligned.
uint64_t recordStride(uint32_t recordSize) {
    return kLinkWordSize + ((static_cast<uint64_t>(recordSize) + 7u) & ~uint64_t{7});
}

UTIL_MEMORY_ARRAY* nextBlock(UTIL_MEMORY_ARRAY* pBlock) {
    return reinterpret_cast<UTIL_MEMORY_ARRAY*>(pBlock->link.next);
}

void chainFreeRecords(UTIL_MEMORY_ARRAY* pBlock) {
    const uint64_t stride = recordStride(pBlock->recordSize);
    void** previous = nullptr;
    for (uint32_t i = pBlock->recordCount; i-- > 0;) {
        void** linkWord = reinterpret_cast<void**>(pBlock->records + i * stride);
        *linkWord = previous;
        previous = linkWord;
    }
    pBlock->freeHead = previous;
}

UTIL_MEMORY_ARRAY* createBlock(uint32_t recordSize, uint32_t count) {
    const uint64_t blockSize = sizeof(UTIL_MEMORY_ARRAY) + count * recordStride(recordSize);
    void* memory = nullptr;
    if (count == 0 || blockSize > UINT32_MAX ||
        osAllocMem(static_cast<uint32_t>(blockSize), OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        return nullptr;
    }
    UTIL_MEMORY_ARRAY* pBlock = static_cast<UTIL_MEMORY_ARRAY*>(memory);
    pBlock->link.next = &pBlock->link;
    pBlock->link.prev = &pBlock->link;
    pBlock->records = reinterpret_cast<unsigned char*>(pBlock + 1);
    pBlock->blockSize = static_cast<uint32_t>(blockSize);
    pBlock->recordSize = recordSize;
    pBlock->recordCount = count;
    chainFreeRecords(pBlock);
    return pBlock;
}

void* takeRecord(UTIL_MEMORY_ARRAY* pBlock) {
    void** linkWord = pBlock->freeHead;
    pBlock->freeHead = static_cast<void**>(*linkWord);
    *linkWord = pBlock;
    pBlock->usedCount++;
    void* pPayload = linkWord + 1;
    memset(pPayload, 0, pBlock->recordSize);
    return pPayload;
}

// The block whose record area holds the payload at a record boundary, or null.
UTIL_MEMORY_ARRAY* findBlock(UTIL_MEMORY_ARRAY* pArray, const void* pPayload) {
    const unsigned char* bytes = static_cast<const unsigned char*>(pPayload);
    UTIL_MEMORY_ARRAY* pBlock = pArray;
    do {
        const uint64_t stride = recordStride(pBlock->recordSize);
        const unsigned char* first = pBlock->records + kLinkWordSize;
        if (bytes >= first && bytes < pBlock->records + pBlock->recordCount * stride &&
            static_cast<uint64_t>(bytes - first) % stride == 0) {
            return pBlock;
        }
        pBlock = nextBlock(pBlock);
    } while (pBlock != pArray);
    return nullptr;
}

void** linkWordOf(void* pPayload) { return static_cast<void**>(pPayload) - 1; }

// The block of a payload that is in use, or null.
UTIL_MEMORY_ARRAY* blockInUse(UTIL_MEMORY_ARRAY* pArray, void* pPayload) {
    if (pArray == nullptr || pPayload == nullptr) {
        return nullptr;
    }
    UTIL_MEMORY_ARRAY* pBlock = findBlock(pArray, pPayload);
    return pBlock != nullptr && *linkWordOf(pPayload) == pBlock ? pBlock : nullptr;
}

}  // namespace

UTIL_MEMORY_ARRAY* utlMemoryArrayCreate(uint32_t recordSize, uint32_t count) {
    return createBlock(recordSize, count);
}

void* utlMemoryArrayAllocate(UTIL_MEMORY_ARRAY* pArray) {
    UTIL_MEMORY_ARRAY* pBlock = pArray;
    UTIL_MEMORY_ARRAY* pLast = pArray;
    do {
        if (pBlock->freeHead != nullptr) {
            return takeRecord(pBlock);
        }
        pLast = pBlock;
        pBlock = nextBlock(pBlock);
    } while (pBlock != pArray);

    if (pLast->recordCount > UINT32_MAX / 2) {
        return nullptr;
    }
    UTIL_MEMORY_ARRAY* pNew = createBlock(pArray->recordSize, pLast->recordCount * 2);
    if (pNew == nullptr) {
        return nullptr;
    }
    // The new block goes just before the last block of the walk, which therefore stays
    // last and sets the record count of every later block.
    utlLinkListInsert(&pLast->link, &pNew->link);
    return takeRecord(pNew);
}

int utliMemoryArrayIsInUse(UTIL_MEMORY_ARRAY* pArray, const void* pPayload) {
    return blockInUse(pArray, const_cast<void*>(pPayload)) != nullptr;
}

void utlMemoryArrayFree(UTIL_MEMORY_ARRAY* pArray, void* pPayload) {
    UTIL_MEMORY_ARRAY* pBlock = blockInUse(pArray, pPayload);
    if (pBlock == nullptr) {
        return;
    }
    void** linkWord = linkWordOf(pPayload);
    *linkWord = pBlock->freeHead;
    pBlock->freeHead = linkWord;
    pBlock->usedCount--;
    if (pBlock->usedCount == 0 && pBlock != pArray) {
        utlLinkListDelete(&pBlock->link);
        osFreeMem(pBlock);
    }
}

void utliMemoryArrayForEachInUse(UTIL_MEMORY_ARRAY* pArray, void (*visit)(void* pPayload)) {
    UTIL_MEMORY_ARRAY* pBlock = pArray;
    do {
        const uint64_t stride = recordStride(pBlock->recordSize);
        for (uint32_t i = 0; i < pBlock->recordCount; i++) {
            void** linkWord = reinterpret_cast<void**>(pBlock->records + i * stride);
            if (*linkWord == pBlock) {
                visit(linkWord + 1);
            }
        }
        pBlock = nextBlock(pBlock);
    } while (pBlock != pArray);
}

void utlMemoryArrayDestroy(UTIL_MEMORY_ARRAY* pArray) {
    if (pArray == nullptr) {
        return;
    }
    while (nextBlock(pArray) != pArray) {
        UTIL_MEMORY_ARRAY* pBlock = nextBlock(pArray);
        utlLinkListDelete(&pBlock->link);
        osFreeMem(pBlock);
    }
    osFreeMem(pArray);
}

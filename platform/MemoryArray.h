// A pool of fixed-size records kept in blocks. The first block is the handle; when
// every record is in use a block of twice the record count of the ring's last block
// joins the ring just before that block, and a block other than the first goes again
// once its last record is freed.
#pragma once

#include <cstdint>

#include "platform/LinkList.h"
#include "platform/export.h"

// One block: this header, then recordCount records of an 8-byte link word followed
// by the payload. A free record's link word names the next free record's link word.
typedef struct UTIL_MEMORY_ARRAY {
    DUZ2_LINKLIST_NODE link;  // ring of the blocks
    unsigned char* records;
    uint32_t blockSize;       // bytes of the whole block, header included
    uint32_t recordSize;      // payload bytes of a record
    uint32_t recordCount;
    uint32_t usedCount;
    void** freeHead;          // link word of the first free record, null when none
} UTIL_MEMORY_ARRAY;

// Null when memory is short.
KQG_EXPORT UTIL_MEMORY_ARRAY* utlMemoryArrayCreate(uint32_t recordSize, uint32_t count);
// A zero-filled payload, or null when a needed block cannot be had.
KQG_EXPORT void* utlMemoryArrayAllocate(UTIL_MEMORY_ARRAY* pArray);
// Null is allowed; a payload this array does not hold in use is ignored.
KQG_EXPORT void utlMemoryArrayFree(UTIL_MEMORY_ARRAY* pArray, void* pPayload);
KQG_EXPORT void utlMemoryArrayDestroy(UTIL_MEMORY_ARRAY* pArray);

// 1 when the payload is a record of this array that is in use, else 0.
int utliMemoryArrayIsInUse(UTIL_MEMORY_ARRAY* pArray, const void* pPayload);
// Calls visit with every payload in use; visit must not allocate or free records.
void utliMemoryArrayForEachInUse(UTIL_MEMORY_ARRAY* pArray, void (*visit)(void* pPayload));

// Array list: fixed-size elements in one growable array, threaded by index on two
// circular rings, the elements in use and the free ones. An element keeps its index
// for life; its address changes when the array grows.
#pragma once

#include "platform/export.h"

#define UTIL_ARRAYLIST_NONE 0xFFFFFFFFu

// Every element begins with this link header; the caller's payload follows.
typedef struct UTIL_ARRAYLIST_LINK {
    unsigned int prev;
    unsigned int next;
} UTIL_ARRAYLIST_LINK;

typedef struct UTIL_ARRAYLIST {
    unsigned char* elements;
    unsigned int capacity;
    unsigned int elementSize;  // link header included
    unsigned int count;        // elements in use
    int freeHead;              // -1 when none
    int usedHead;              // -1 when none
} UTIL_ARRAYLIST;

KQG_EXPORT UTIL_ARRAYLIST* utlArrayListCreate(unsigned int elementSize, unsigned int capacity);
KQG_EXPORT void utlArrayListDestroy(UTIL_ARRAYLIST* list);
KQG_EXPORT unsigned int utlArrayListNew(UTIL_ARRAYLIST* list);
KQG_EXPORT void utlArrayListAdd(UTIL_ARRAYLIST* list, unsigned int index, int append);
KQG_EXPORT void utlArrayListInsert(UTIL_ARRAYLIST* list, unsigned int index, unsigned int after);
KQG_EXPORT unsigned int utlArrayListDelete(UTIL_ARRAYLIST* list, unsigned int index);
KQG_EXPORT void utlArrayListDeleteAll(UTIL_ARRAYLIST* list);
KQG_EXPORT unsigned int utlArrayListReserve(UTIL_ARRAYLIST* list, unsigned int index);
KQG_EXPORT void* utlArrayListGetAt(UTIL_ARRAYLIST* list, unsigned int index);
KQG_EXPORT unsigned int utlArrayListGetHead(UTIL_ARRAYLIST* list);
KQG_EXPORT unsigned int utlArrayListGetCount(UTIL_ARRAYLIST* list);
KQG_EXPORT unsigned int utlArrayListGetNext(UTIL_ARRAYLIST* list, unsigned int index);
KQG_EXPORT unsigned int utlArrayListLookFor(UTIL_ARRAYLIST* list, const void* key);

// Growth step: 0, or 0x80000002 when memory is short (the list is then unchanged).
KQG_EXPORT int utliArrayListSetSize(UTIL_ARRAYLIST* list, unsigned int capacity);

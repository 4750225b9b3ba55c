// Tagged host memory of the operating-system layer. Every module of the driver
// allocates through osAllocMem and frees through osFreeMem; the four-character tag
// names the owner for bookkeeping only and does not change the allocation.
#pragma once

#include "platform/export.h"

// A tag is a 32-bit word whose bytes in memory order spell the four characters.
#define OS_MEMTAG(a, b, c, d)                                                   \
    ((unsigned int)(unsigned char)(a) | ((unsigned int)(unsigned char)(b) << 8) | \
     ((unsigned int)(unsigned char)(c) << 16) | ((unsigned int)(unsigned char)(d) << 24))

#define OS_TAG_DKQ OS_MEMTAG('D', 'K', 'Q', ' ')   // general driver objects and containers
#define OS_TAG_DKQ0 OS_MEMTAG('D', 'K', 'Q', '0')  // resources
#define OS_TAG_DKQ1 OS_MEMTAG('D', 'K', 'Q', '1')  // hardware information, block pools, dumps
#define OS_TAG_DKQ6 OS_MEMTAG('D', 'K', 'Q', '6')  // file objects and file contents
#define OS_TAG_DKQ8 OS_MEMTAG('D', 'K', 'Q', '8')  // flag-buffer and sharing records
#define OS_TAG_DKQ9 OS_MEMTAG('D', 'K', 'Q', '9')  // video scratch memory
#define OS_TAG_DKQI OS_MEMTAG('D', 'K', 'Q', 'I')  // kernel-service records

// Results of the allocators (small integers, not core status words).
#define OS_MEM_OK 0
#define OS_MEM_INVALID_SIZE 1
#define OS_MEM_OUT_OF_MEMORY 3

// Optional record of osHeapMemInit: only the heap-handle pointer is used.
typedef struct OS_HEAPMEM_INIT {
    unsigned int reserved[3];
    unsigned long long* phHeap;
} OS_HEAPMEM_INIT;

extern "C" {

// 1 between osHeapMemInit and osHeapMemFini, else 0.
KQG_EXPORT extern unsigned long long hMemHeap;

KQG_EXPORT int osAllocMem(unsigned int size, unsigned int tag, void** ppMem);
KQG_EXPORT void* osFreeMem(void* pMem);
KQG_EXPORT int osAllocUserMem(unsigned int size, unsigned int tag, void** ppMem);
KQG_EXPORT int osFreeUserMem(void* pMem);
KQG_EXPORT int osGlobalAlloc(unsigned int ignored, unsigned int size, unsigned int tag, void** ppMem);
KQG_EXPORT void* osGlobalFree(unsigned int ignored, void* pMem);

// Grows *ppArray of *pCount elements by `added` zeroed elements of elementSize bytes.
KQG_EXPORT int osMemReallocSmart(void** ppArray, unsigned int* pCount, unsigned int added,
                                 unsigned int elementSize);

KQG_EXPORT int osHeapMemInit(OS_HEAPMEM_INIT* pInit);
KQG_EXPORT int osHeapMemFini(void);
KQG_EXPORT void osDetectMemLeak(void);

// The process-heap steps behind the allocators.
KQG_EXPORT void* osiAllocMem(unsigned int size);
KQG_EXPORT void* osiAllocUserMem(unsigned int size);
KQG_EXPORT void osiFreeMem(void* pMem);
KQG_EXPORT void osiFreeUserMem(void* pMem);

}  // extern "C"

// Heap memory that is not cleared, freed with osFreeMem: for the driver's own allocators
// that clear what they hand out themselves (the compiler's scratch heap, whose large items
// are mostly never used in full). Results and the size-0 refusal as osAllocMem's. Not
// exported.
int osAllocMemUncleared(unsigned int size, unsigned int tag, void** ppMem);

/*
 * Serves the driver's heap requests from the C library: the normal paths clear memory with calloc,
 * one leaves it as malloc returns it, and blocks from either go back through free. The allocators
 * share one helper that refuses size 0 and turns a null result into a result code, while the tag
 * goes unused. hMemHeap is only a flag that no allocation here consults.
 */
#include "platform/OS/Linux/os_mem_icd.h"

#include <stdlib.h>
#include <string.h>

#include "platform/OS/Linux/os_utility_icd.h"

unsigned long long hMemHeap = 0;

void* osiAllocMem(unsigned int size) { return calloc(1, size); }

void* osiAllocUserMem(unsigned int size) { return calloc(1, size); }

void osiFreeMem(void* pMem) { free(pMem); }

void osiFreeUserMem(void* pMem) { free(pMem); }

namespace {

// Size 0 leaves *ppMem untouched, while a failed allocation sets it to null.
int allocateWith(unsigned int size, void** ppMem, void* (*allocate)(unsigned int), const char* refusal) {
    if (size == 0) {
        OS_PRINT(1, "%s", refusal);
        return OS_MEM_INVALID_SIZE;
    }
    *ppMem = allocate(size);
    return *ppMem ? OS_MEM_OK : OS_MEM_OUT_OF_MEMORY;
}

}  // namespace

int osAllocMem(unsigned int size, unsigned int, void** ppMem) {
    return allocateWith(size, ppMem, osiAllocMem, "DUZ_OS: Invalid SizeInBytes passed to osAllocMem\r\n");
}

int osAllocMemUncleared(unsigned int size, unsigned int, void** ppMem) {
    // The lambda adapts malloc, which takes a size_t, to the helper's unsigned int signature.
    return allocateWith(size, ppMem, [](unsigned int bytes) { return malloc(bytes); },
                        "DUZ_OS: Invalid SizeInBytes passed to osAllocMem\r\n");
}

// The null result lets a caller free and clear a pointer in one assignment.
void* osFreeMem(void* pMem) {
    osiFreeMem(pMem);
    return nullptr;
}

int osAllocUserMem(unsigned int size, unsigned int, void** ppMem) {
    return allocateWith(size, ppMem, osiAllocUserMem,
                       "DUZ_OS: Invalid SizeInBytes passed to osAllocUserMem\r\n");
}

int osFreeUserMem(void* pMem) {
    osiFreeUserMem(pMem);
    return 0;
}

int osGlobalAlloc(unsigned int, unsigned int size, unsigned int tag, void** ppMem) {
    return osAllocMem(size, tag, ppMem);
}

void* osGlobalFree(unsigned int, void* pMem) { return osFreeMem(pMem); }

int osMemReallocSmart(void** ppArray, unsigned int* pCount, unsigned int added, unsigned int elementSize) {
    unsigned long long bytes = (static_cast<unsigned long long>(*pCount) + added) * elementSize;
    // A size past 32 bits cannot be allocated; cutting it would overrun the new block.
    if (bytes > 0xFFFFFFFFull) {
        return OS_MEM_OUT_OF_MEMORY;
    }
    // Growing 4 elements of 16 bytes by 4 allocates 128 bytes and copies 64; the rest stays zero
    // because osAllocMem clears its block. The array and count change only after this succeeds, so
    // a failure leaves the caller's data valid.
    void* grown = nullptr;
    int result = osAllocMem(static_cast<unsigned int>(bytes), OS_TAG_DKQ, &grown);
    if (result != OS_MEM_OK) {
        return result;
    }
    if (*ppArray) {
        memcpy(grown, *ppArray, static_cast<size_t>(*pCount) * elementSize);
        osFreeMem(*ppArray);
    }
    *ppArray = grown;
    *pCount += added;
    return OS_MEM_OK;
}

int osHeapMemInit(OS_HEAPMEM_INIT* pInit) {
    hMemHeap = 1;
    if (pInit && pInit->phHeap) {
        *pInit->phHeap = 1;
    }
    return 0;
}

int osHeapMemFini(void) {
    osDetectMemLeak();
    hMemHeap = 0;
    return 0;
}

void osDetectMemLeak(void) {}

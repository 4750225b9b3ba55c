// CRC-32 and the instance cache: fixed-size instances stored under the CRC-32 of a
// key blob (the key itself is never kept), in buckets chosen by the CRC's top bits.
#pragma once

#include "platform/export.h"

// Cache flags.
#define UTIL_CACHE_UNLIMITED 0x1       // no growth limit
#define UTIL_CACHE_REPORT_FULL 0x2     // at the limit report full instead of evicting
#define UTIL_CACHE_CRITICAL_SECTION 0x4
#define UTIL_CACHE_LIMIT_4 0x8
#define UTIL_CACHE_LIMIT_24 0x10       // when UTIL_CACHE_LIMIT_4 is clear

// Results of utlLookupInstance.
#define UTIL_CACHE_NEW 0
#define UTIL_CACHE_FOUND 1
#define UTIL_CACHE_FULL 2
#define UTIL_CACHE_NO_MEMORY 3         // growth failed: nothing was created

#define UTIL_CACHE_CHAIN_END 0x7FFFFFFFu   // empty bucket, end of a chain
#define UTIL_CACHE_FREE_BIT 0x80000000u    // set in the link of a free slot
#define UTIL_CACHE_FREE_END 0xFFFFFFFFu    // link of the last free slot

typedef struct UTIL_INSTANCE_CACHE_ENTRY {
    unsigned int crc;
    unsigned int link;
} UTIL_INSTANCE_CACHE_ENTRY;

typedef struct UTIL_INSTANCE_CACHE {
    unsigned int instanceSize;
    unsigned int keySize;
    unsigned int validKeySize;  // leading key bytes that enter the CRC-32
    unsigned int bucketCount;   // a power of two
    unsigned int capacity;      // a power of two; 0 once the cache has been emptied
    unsigned int instanceCount;
    unsigned int hashShift;     // log2 of the bucket count
    unsigned int flags;
    int freeHead;               // -1 when none
    unsigned int* buckets;
    UTIL_INSTANCE_CACHE_ENTRY* entries;  // null while the cache is empty
    unsigned char* instances;            // behind the entries, in the same block
    void* criticalSection;
    unsigned int bucketArray[];
} UTIL_INSTANCE_CACHE;

extern "C" {

KQG_EXPORT extern const unsigned int CRC32Table[256];

}  // extern "C"

KQG_EXPORT unsigned int utlGetCRC32(const void* bytes, unsigned int length);
KQG_EXPORT int utlIsPow2(unsigned int value);
KQG_EXPORT unsigned int utlNearestLog2(unsigned int value);

KQG_EXPORT UTIL_INSTANCE_CACHE* utlCreateInstanceCache(unsigned int instanceSize, unsigned int keySize,
                                                       unsigned int bucketCount, unsigned int capacity,
                                                       unsigned int flags);
KQG_EXPORT void utlDestroyInstanceCache(UTIL_INSTANCE_CACHE* cache);
// Returns with the critical section entered; utlReleaseInstance leaves it.
KQG_EXPORT int utlLookupInstance(UTIL_INSTANCE_CACHE* cache, const void* key, unsigned int* pSlot);
KQG_EXPORT void utlReleaseInstance(UTIL_INSTANCE_CACHE* cache, unsigned int slot);
KQG_EXPORT int utlDeleteInstance(UTIL_INSTANCE_CACHE* cache, unsigned int slot, int lock);
KQG_EXPORT void utlDeleteAllInstance(UTIL_INSTANCE_CACHE* cache, int lock);
KQG_EXPORT void* utlGetInstance(UTIL_INSTANCE_CACHE* cache, unsigned int slot);
KQG_EXPORT unsigned int utlGetInstanceCnt(UTIL_INSTANCE_CACHE* cache);
KQG_EXPORT unsigned int utlGetInstanceUniqueId(UTIL_INSTANCE_CACHE* cache, unsigned int slot);
KQG_EXPORT void utlSetValidKeySize(UTIL_INSTANCE_CACHE* cache, unsigned int size);

// Growth step: 1, or 0 when memory is short (the cache is then unchanged).
KQG_EXPORT int utliGrowUpInstanceCache(UTIL_INSTANCE_CACHE* cache);

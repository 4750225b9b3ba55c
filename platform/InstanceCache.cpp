/*
 * Keeps fixed-size instances under the CRC-32 of their key; the key bytes are not stored, so the
 * CRC stands for the key. A lookup walks one bucket chain and either finds a slot or takes a free
 * one, growing or emptying the cache when none is left. One link field per slot serves both the
 * bucket chains and the free list. utlLookupInstance returns with the critical section held, if
 * there is one, and utlReleaseInstance ends that hold. Growth keeps slot numbers but moves the
 * instances, so a slot number outlives a pointer.
 */
#include "platform/InstanceCache.h"

#include <string.h>

#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"

// The reflected CRC-32 of IEEE 802.3, polynomial 0xEDB88320.
const unsigned int CRC32Table[256] = {
    0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA, 0x076DC419, 0x706AF48F,
    0xE963A535, 0x9E6495A3, 0x0EDB8832, 0x79DCB8A4, 0xE0D5E91E, 0x97D2D988,
    0x09B64C2B, 0x7EB17CBD, 0xE7B82D07, 0x90BF1D91, 0x1DB71064, 0x6AB020F2,
    0xF3B97148, 0x84BE41DE, 0x1ADAD47D, 0x6DDDE4EB, 0xF4D4B551, 0x83D385C7,
    0x136C9856, 0x646BA8C0, 0xFD62F97A, 0x8A65C9EC, 0x14015C4F, 0x63066CD9,
    0xFA0F3D63, 0x8D080DF5, 0x3B6E20C8, 0x4C69105E, 0xD56041E4, 0xA2677172,
    0x3C03E4D1, 0x4B04D447, 0xD20D85FD, 0xA50AB56B, 0x35B5A8FA, 0x42B2986C,
    0xDBBBC9D6, 0xACBCF940, 0x32D86CE3, 0x45DF5C75, 0xDCD60DCF, 0xABD13D59,
    0x26D930AC, 0x51DE003A, 0xC8D75180, 0xBFD06116, 0x21B4F4B5, 0x56B3C423,
    0xCFBA9599, 0xB8BDA50F, 0x2802B89E, 0x5F058808, 0xC60CD9B2, 0xB10BE924,
    0x2F6F7C87, 0x58684C11, 0xC1611DAB, 0xB6662D3D, 0x76DC4190, 0x01DB7106,
    0x98D220BC, 0xEFD5102A, 0x71B18589, 0x06B6B51F, 0x9FBFE4A5, 0xE8B8D433,
    0x7807C9A2, 0x0F00F934, 0x9609A88E, 0xE10E9818, 0x7F6A0DBB, 0x086D3D2D,
    0x91646C97, 0xE6635C01, 0x6B6B51F4, 0x1C6C6162, 0x856530D8, 0xF262004E,
    0x6C0695ED, 0x1B01A57B, 0x8208F4C1, 0xF50FC457, 0x65B0D9C6, 0x12B7E950,
    0x8BBEB8EA, 0xFCB9887C, 0x62DD1DDF, 0x15DA2D49, 0x8CD37CF3, 0xFBD44C65,
    0x4DB26158, 0x3AB551CE, 0xA3BC0074, 0xD4BB30E2, 0x4ADFA541, 0x3DD895D7,
    0xA4D1C46D, 0xD3D6F4FB, 0x4369E96A, 0x346ED9FC, 0xAD678846, 0xDA60B8D0,
    0x44042D73, 0x33031DE5, 0xAA0A4C5F, 0xDD0D7CC9, 0x5005713C, 0x270241AA,
    0xBE0B1010, 0xC90C2086, 0x5768B525, 0x206F85B3, 0xB966D409, 0xCE61E49F,
    0x5EDEF90E, 0x29D9C998, 0xB0D09822, 0xC7D7A8B4, 0x59B33D17, 0x2EB40D81,
    0xB7BD5C3B, 0xC0BA6CAD, 0xEDB88320, 0x9ABFB3B6, 0x03B6E20C, 0x74B1D29A,
    0xEAD54739, 0x9DD277AF, 0x04DB2615, 0x73DC1683, 0xE3630B12, 0x94643B84,
    0x0D6D6A3E, 0x7A6A5AA8, 0xE40ECF0B, 0x9309FF9D, 0x0A00AE27, 0x7D079EB1,
    0xF00F9344, 0x8708A3D2, 0x1E01F268, 0x6906C2FE, 0xF762575D, 0x806567CB,
    0x196C3671, 0x6E6B06E7, 0xFED41B76, 0x89D32BE0, 0x10DA7A5A, 0x67DD4ACC,
    0xF9B9DF6F, 0x8EBEEFF9, 0x17B7BE43, 0x60B08ED5, 0xD6D6A3E8, 0xA1D1937E,
    0x38D8C2C4, 0x4FDFF252, 0xD1BB67F1, 0xA6BC5767, 0x3FB506DD, 0x48B2364B,
    0xD80D2BDA, 0xAF0A1B4C, 0x36034AF6, 0x41047A60, 0xDF60EFC3, 0xA867DF55,
    0x316E8EEF, 0x4669BE79, 0xCB61B38C, 0xBC66831A, 0x256FD2A0, 0x5268E236,
    0xCC0C7795, 0xBB0B4703, 0x220216B9, 0x5505262F, 0xC5BA3BBE, 0xB2BD0B28,
    0x2BB45A92, 0x5CB36A04, 0xC2D7FFA7, 0xB5D0CF31, 0x2CD99E8B, 0x5BDEAE1D,
    0x9B64C2B0, 0xEC63F226, 0x756AA39C, 0x026D930A, 0x9C0906A9, 0xEB0E363F,
    0x72076785, 0x05005713, 0x95BF4A82, 0xE2B87A14, 0x7BB12BAE, 0x0CB61B38,
    0x92D28E9B, 0xE5D5BE0D, 0x7CDCEFB7, 0x0BDBDF21, 0x86D3D2D4, 0xF1D4E242,
    0x68DDB3F8, 0x1FDA836E, 0x81BE16CD, 0xF6B9265B, 0x6FB077E1, 0x18B74777,
    0x88085AE6, 0xFF0F6A70, 0x66063BCA, 0x11010B5C, 0x8F659EFF, 0xF862AE69,
    0x616BFFD3, 0x166CCF45, 0xA00AE278, 0xD70DD2EE, 0x4E048354, 0x3903B3C2,
    0xA7672661, 0xD06016F7, 0x4969474D, 0x3E6E77DB, 0xAED16A4A, 0xD9D65ADC,
    0x40DF0B66, 0x37D83BF0, 0xA9BCAE53, 0xDEBB9EC5, 0x47B2CF7F, 0x30B5FFE9,
    0xBDBDF21C, 0xCABAC28A, 0x53B39330, 0x24B4A3A6, 0xBAD03605, 0xCDD70693,
    0x54DE5729, 0x23D967BF, 0xB3667A2E, 0xC4614AB8, 0x5D681B02, 0x2A6F2B94,
    0xB40BBE37, 0xC30C8EA1, 0x5A05DF1B, 0x2D02EF8D,
};

namespace {

constexpr unsigned int kDefaultLimit = 1024;
constexpr unsigned int kLimit4 = 4;
constexpr unsigned int kLimit24 = 24;

// The limit decides whether a full cache may still double, so the capacity can end above it: with
// 24, sixteen full slots grow to 32, and only then does growth stop. The 4 flag wins when both are
// set.
unsigned int growthLimit(unsigned int flags) {
    if (flags & UTIL_CACHE_LIMIT_4) {
        return kLimit4;
    }
    return (flags & UTIL_CACHE_LIMIT_24) ? kLimit24 : kDefaultLimit;
}

unsigned int bucketOf(const UTIL_INSTANCE_CACHE* cache, unsigned int crc) {
    // The top hashShift bits pick the bucket: CRC 0xCBF43926 with a shift of 4 gives 12. One
    // bucket needs its own case, as shifting a 32-bit value by 32 is undefined.
    return cache->hashShift == 0 ? 0 : crc >> (32 - cache->hashShift);
}

void enter(UTIL_INSTANCE_CACHE* cache) {
    if (cache->criticalSection) {
        osEnterCriticalSection(cache->criticalSection);
    }
}

void leave(UTIL_INSTANCE_CACHE* cache) {
    if (cache->criticalSection) {
        osLeaveCriticalSection(cache->criticalSection);
    }
}

// One block holds the slot entries and, behind them, the instances.
bool allocateSlots(UTIL_INSTANCE_CACHE* cache, unsigned long long capacity, void** block) {
    // Worked out in 64 bits because the allocation size must fit in 32; too large a cache fails
    // here instead of wrapping.
    unsigned long long bytes = capacity * (sizeof(UTIL_INSTANCE_CACHE_ENTRY) + cache->instanceSize);
    if (bytes > 0xFFFFFFFFull) {
        return false;
    }
    return osAllocMem(static_cast<unsigned int>(bytes), OS_TAG_DKQ, block) == OS_MEM_OK;
}

void attachSlots(UTIL_INSTANCE_CACHE* cache, void* block, unsigned int capacity) {
    cache->entries = static_cast<UTIL_INSTANCE_CACHE_ENTRY*>(block);
    cache->instances = reinterpret_cast<unsigned char*>(cache->entries + capacity);
    cache->capacity = capacity;
}

// Leaves the buckets and instanceCount alone, so callers must empty or reset them too. Null
// entries make the next lookup start again with one slot.
void releaseSlots(UTIL_INSTANCE_CACHE* cache) {
    osFreeMem(cache->entries);
    cache->entries = nullptr;
    cache->instances = nullptr;
    cache->capacity = 0;
    cache->freeHead = -1;
}

// Chains the slots [first, end) as free slots in order, starting at first.
void chainFree(UTIL_INSTANCE_CACHE* cache, unsigned int first, unsigned int end) {
    for (unsigned int i = first; i + 1 < end; ++i) {
        cache->entries[i].link = (i + 1) | UTIL_CACHE_FREE_BIT;
    }
    cache->entries[end - 1].link = UTIL_CACHE_FREE_END;
    // This replaces the old head, so the free list must be empty beforehand. Growing from 2 to 4
    // slots links 2 to 3, ends the list at 3 and sets the head to 2.
    cache->freeHead = static_cast<int>(first);
}

// Removes every slot but slot 0 so that a new key finds room.
void evict(UTIL_INSTANCE_CACHE* cache) {
    // Called on a full cache, where slots 0 to instanceCount - 1 are all in use. Keeping slot 0
    // stops the count from reaching 0, which would release the very block the new key needs. The
    // caller already holds the section, so the section must allow re-entry.
    for (unsigned int slot = cache->instanceCount - 1; slot >= 1; --slot) {
        utlDeleteInstance(cache, slot, 1);
    }
}

// Needs a non-empty free list; utlLookupInstance grows or evicts first to ensure one.
unsigned int takeFreeSlot(UTIL_INSTANCE_CACHE* cache) {
    unsigned int slot = static_cast<unsigned int>(cache->freeHead);
    unsigned int link = cache->entries[slot].link;
    cache->freeHead = link == UTIL_CACHE_FREE_END ? -1 : static_cast<int>(link & ~UTIL_CACHE_FREE_BIT);
    return slot;
}

void appendToChain(UTIL_INSTANCE_CACHE* cache, unsigned int bucket, unsigned int slot) {
    unsigned int* link = &cache->buckets[bucket];
    while (*link != UTIL_CACHE_CHAIN_END) {
        link = &cache->entries[*link].link;
    }
    *link = slot;
}

}  // namespace

unsigned int utlGetCRC32(const void* bytes, unsigned int length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // Starting from all ones and inverting at the end follows the standard; the nine characters
    // 123456789 give 0xCBF43926, and a length of 0 gives 0.
    unsigned int crc = 0xFFFFFFFF;
    for (unsigned int i = 0; i < length; ++i) {
        crc = CRC32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

int utlIsPow2(unsigned int value) { return (value & (value - 1)) == 0 ? 1 : 0; }

// Rounds up: 5 and 8 both give 3, 9 gives 4. The early return keeps __builtin_clz away from 0, for
// which it is undefined.
unsigned int utlNearestLog2(unsigned int value) {
    if (value <= 1) {
        return 0;
    }
    return 32 - static_cast<unsigned int>(__builtin_clz(value - 1));
}

UTIL_INSTANCE_CACHE* utlCreateInstanceCache(unsigned int instanceSize, unsigned int keySize, unsigned int bucketCount,
                                            unsigned int capacity, unsigned int flags) {
    unsigned int hashShift = utlNearestLog2(bucketCount);
    unsigned int slotLog = utlNearestLog2(capacity);
    // Counts are rounded up to powers of two, 100 buckets becoming 128. The 64-bit shift is valid
    // even for a log of 32, which is refused just below.
    unsigned long long buckets = 1ull << hashShift;
    unsigned long long headerBytes = sizeof(UTIL_INSTANCE_CACHE) + buckets * sizeof(unsigned int);
    if (hashShift > 31 || slotLog > 31 || headerBytes > 0xFFFFFFFFull) {
        return nullptr;
    }
    UTIL_INSTANCE_CACHE* cache = nullptr;
    if (osAllocMem(static_cast<unsigned int>(headerBytes), OS_TAG_DKQ, reinterpret_cast<void**>(&cache)) != OS_MEM_OK) {
        return nullptr;
    }
    cache->instanceSize = instanceSize;
    cache->keySize = keySize;
    cache->validKeySize = keySize;
    cache->bucketCount = static_cast<unsigned int>(buckets);
    cache->hashShift = hashShift;
    cache->flags = flags;
    cache->freeHead = -1;
    // The buckets lie in the same block as the header, so freeing the cache frees them.
    cache->buckets = cache->bucketArray;
    for (unsigned int i = 0; i < cache->bucketCount; ++i) {
        cache->buckets[i] = UTIL_CACHE_CHAIN_END;
    }
    void* slots = nullptr;
    if (!allocateSlots(cache, 1ull << slotLog, &slots)) {
        osFreeMem(cache);
        return nullptr;
    }
    attachSlots(cache, slots, 1u << slotLog);
    chainFree(cache, 0, cache->capacity);
    if ((flags & UTIL_CACHE_CRITICAL_SECTION) && osInitCriticalSection(&cache->criticalSection) != 0) {
        utlDestroyInstanceCache(cache);
        return nullptr;
    }
    return cache;
}

void utlDestroyInstanceCache(UTIL_INSTANCE_CACHE* cache) {
    if (!cache) {
        return;
    }
    osDeleteCriticalSection(cache->criticalSection);
    osFreeMem(cache->entries);
    osFreeMem(cache);
}

// Doubles the slots, or makes the first one when the cache has none. The new block is obtained
// before the old one is touched, so a return of 0 leaves the cache as it was.
int utliGrowUpInstanceCache(UTIL_INSTANCE_CACHE* cache) {
    unsigned long long capacity = cache->entries ? 2ull * cache->capacity : 1;
    void* block = nullptr;
    if (capacity > 0x80000000ull || !allocateSlots(cache, capacity, &block)) {
        return 0;
    }
    unsigned int oldCapacity = 0;
    if (cache->entries) {
        oldCapacity = cache->capacity;
        UTIL_INSTANCE_CACHE_ENTRY* entries = static_cast<UTIL_INSTANCE_CACHE_ENTRY*>(block);
        // Links are slot numbers, so the copied chains stay valid. Instances need their own copy
        // since they now start behind a larger entry array; pointers from utlGetInstance go stale.
        memcpy(entries, cache->entries, oldCapacity * sizeof(UTIL_INSTANCE_CACHE_ENTRY));
        memcpy(entries + capacity, cache->instances, static_cast<size_t>(oldCapacity) * cache->instanceSize);
        osFreeMem(cache->entries);
    }
    attachSlots(cache, block, static_cast<unsigned int>(capacity));
    chainFree(cache, oldCapacity, cache->capacity);
    return 1;
}

// Every return, UTIL_CACHE_NO_MEMORY and UTIL_CACHE_FULL included, leaves the section held, so
// each call needs a utlReleaseInstance. *pSlot names a slot only after UTIL_CACHE_FOUND or
// UTIL_CACHE_NEW; otherwise it is 0.
int utlLookupInstance(UTIL_INSTANCE_CACHE* cache, const void* key, unsigned int* pSlot) {
    enter(cache);
    *pSlot = 0;
    unsigned int crc = utlGetCRC32(key, cache->validKeySize);
    unsigned int bucket = bucketOf(cache, crc);
    for (unsigned int slot = cache->buckets[bucket]; slot != UTIL_CACHE_CHAIN_END; slot = cache->entries[slot].link) {
        if (cache->entries[slot].crc == crc) {
            *pSlot = slot;
            return UTIL_CACHE_FOUND;
        }
    }
    if (!cache->entries || cache->instanceCount >= cache->capacity) {
        if ((cache->flags & UTIL_CACHE_UNLIMITED) || cache->instanceCount < growthLimit(cache->flags)) {
            // Nothing was created: the caller must not take slot 0 for a new instance.
            if (!utliGrowUpInstanceCache(cache)) {
                return UTIL_CACHE_NO_MEMORY;
            }
        } else if (cache->flags & UTIL_CACHE_REPORT_FULL) {
            return UTIL_CACHE_FULL;
        } else {
            evict(cache);
        }
    }
    unsigned int slot = takeFreeSlot(cache);
    appendToChain(cache, bucket, slot);
    cache->entries[slot].crc = crc;
    cache->entries[slot].link = UTIL_CACHE_CHAIN_END;
    memset(cache->instances + static_cast<size_t>(slot) * cache->instanceSize, 0, cache->instanceSize);
    cache->instanceCount++;
    *pSlot = slot;
    return UTIL_CACHE_NEW;
}

void utlReleaseInstance(UTIL_INSTANCE_CACHE* cache, unsigned int) { leave(cache); }

// Pass lock as 0 when the section is already held. A free slot is not found in its chain, and it
// gives 0 just as an out-of-range one does.
int utlDeleteInstance(UTIL_INSTANCE_CACHE* cache, unsigned int slot, int lock) {
    if (lock) {
        enter(cache);
    }
    int found = 0;
    if (cache->entries && slot < cache->capacity) {
        unsigned int* link = &cache->buckets[bucketOf(cache, cache->entries[slot].crc)];
        while (*link != UTIL_CACHE_CHAIN_END && *link != slot) {
            link = &cache->entries[*link].link;
        }
        if (*link == slot) {
            *link = cache->entries[slot].link;
            // With freeHead at -1 this stores 0xFFFFFFFF, which must read as the end of the free
            // list in takeFreeSlot.
            cache->entries[slot].link = static_cast<unsigned int>(cache->freeHead) | UTIL_CACHE_FREE_BIT;
            cache->freeHead = static_cast<int>(slot);
            found = 1;
            // Deleting the last instance frees the whole block, and the next lookup begins again
            // with a capacity of 1.
            if (--cache->instanceCount == 0) {
                releaseSlots(cache);
            }
        }
    }
    if (lock) {
        leave(cache);
    }
    return found;
}

void utlDeleteAllInstance(UTIL_INSTANCE_CACHE* cache, int lock) {
    if (lock) {
        enter(cache);
    }
    for (unsigned int i = 0; i < cache->bucketCount; ++i) {
        cache->buckets[i] = UTIL_CACHE_CHAIN_END;
    }
    releaseSlots(cache);
    cache->instanceCount = 0;
    if (lock) {
        leave(cache);
    }
}

// Neither locks nor checks the slot. The pointer holds until the cache grows or releases its
// block, so use it between lookup and release.
void* utlGetInstance(UTIL_INSTANCE_CACHE* cache, unsigned int slot) {
    return cache->instances + static_cast<size_t>(slot) * cache->instanceSize;
}

unsigned int utlGetInstanceCnt(UTIL_INSTANCE_CACHE* cache) { return cache->instanceCount; }

unsigned int utlGetInstanceUniqueId(UTIL_INSTANCE_CACHE* cache, unsigned int slot) {
    return slot == 0xFFFFFFFF ? 0xFFFFFFFF : cache->entries[slot].crc;
}

// Sets how many leading key bytes later lookups hash. Instances already stored keep their old CRC,
// so after a change the same key will generally not find them.
void utlSetValidKeySize(UTIL_INSTANCE_CACHE* cache, unsigned int size) { cache->validKeySize = size; }

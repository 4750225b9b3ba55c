/*
 * Keeps the constant buffers of two fixed stages: host contents, bind command words and the video
 * memory the stage reads. A record is set up first, then gets memory and contents, and is bound
 * last, because the bind takes its address from whatever memory the record names as in use.
 * Without block pools that is the record's own allocation; with them an upload moves the record to
 * another run of blocks in the shared constant pool, so a new bind has to follow the upload.
 * Cached instances keep record, data and command words in one piece, and a lookup points the
 * record at them again.
 */
#include "core/stm_ssas_cb_exc.h"

#include <bit>
#include <cstring>

#include "core/Server_exc.h"
#include "core/stm_shader_exc.h"
#include "platform/InstanceCache.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

// These codes have the top bit set and so are negative as int, which the status < 0 test in
// stmSsAsInitCb_exc relies on.
constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kNoSpace = static_cast<int>(0x80000008);

constexpr MM_DRIVERID_EXC kSsDriverId = 32;
constexpr MM_DRIVERID_EXC kAsDriverId = 34;
// The Ss buffer of slot 2 is bound to the As stage's slot 2 as well.
constexpr uint32_t kSecondBindingSlot = 2;
// Equals what bindWord gives for As slot 2: (2 + 12) << 2 is 0x38, added to 0x30004400.
constexpr uint32_t kSecondBindingWord = 0x30004438;
constexpr uint32_t kBindDwords = 2;

bool blockPools(const DUZ2Server_exc *pServer)
{
    return pServer->options.KQGDW_BLOCKPOOL != 0;
}

bool isSs(const STM_SSAS_CB_INFO *pInfo)
{
    return pInfo->type == STM_STAGE_TYPE_SS;
}

MM_DRIVERID_EXC driverId(const STM_SSAS_CB_INFO *pInfo)
{
    return isSs(pInfo) ? kSsDriverId : kAsDriverId;
}

// The register that takes the buffer's address.
uint32_t bindWord(const STM_SSAS_CB_INFO *pInfo)
{
    // The shift binds tighter than the OR: Ss slot 3 gives (3 + 8) << 2 = 0x2c, hence 0x3000402c.
    if (isSs(pInfo))
        return 0x30004000 | ((pInfo->slot + 8) & 0xff) << 2;
    return 0x30004400 | ((pInfo->slot + 12) & 0xff) << 2;
}

STM_SSAS_CB_SLOTS_EXC &stageSlots(DUZ2Server_exc *pServer, const STM_SSAS_CB_INFO *pInfo)
{
    return isSs(pInfo) ? pServer->ssCbSlots : pServer->asCbSlots;
}

uint32_t roundUp(uint32_t value, uint32_t unit)
{
    // For example 5 with unit 4 gives 8 / 4 * 4 = 8, and 0 stays 0. The sum would wrap near the
    // 32-bit limit, so the length must have passed validRecord.
    return (value + unit - 1) / unit * unit;
}

// Bytes of the host copy's contents and of the video memory; lengths whose rounding does
// not fit 32 bits are refused before.
uint32_t hostBytes(const STM_SSAS_CB_INFO *pInfo)
{
    return roundUp(pInfo->length, 4);
}

uint32_t videoBytes(const STM_SSAS_CB_INFO *pInfo)
{
    return roundUp(pInfo->length, STM_BLOCK_SIZE);
}

bool validRecord(const STM_SSAS_CB_INFO *pInfo)
{
    // Staying two blocks below the limit keeps the STM_BLOCK_SIZE - 1 added by the rounding from
    // wrapping.
    constexpr uint32_t kLongest = 0xffffffffu - 2 * STM_BLOCK_SIZE;
    const bool stage = pInfo->type == STM_STAGE_TYPE_SS || pInfo->type == STM_STAGE_TYPE_AS;
    return stage && pInfo->slot < STM_SSAS_CB_SLOTS && pInfo->length <= kLongest;
}

// The record over its host data and command words: the bind words, the block class of
// its slot, its own allocation in use.
void setUp(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo, uint8_t *pHostData, uint32_t *pCommand,
           uint32_t owns)
{
    const bool second = isSs(pInfo) && pInfo->slot == kSecondBindingSlot;
    pInfo->secondBinding = second ? 1 : 0;
    // One binding is 2 dwords or 8 bytes, two are 16; stmSsAsSetCb_exc copies this many bytes to
    // the cursor.
    pInfo->commandLength = (second ? 2 : 1) * kBindDwords * sizeof(uint32_t);
    pInfo->pHostCopy = pHostData;
    pInfo->pCommand = pCommand;
    pInfo->ownsHostCopy = owns;
    pCommand[0] = bindWord(pInfo);
    // The address words stay zero until stmSsAsSetCb_exc knows which memory is in use.
    pCommand[1] = 0;
    if (second) {
        pCommand[2] = kSecondBindingWord;
        pCommand[3] = 0;
    }
    if (blockPools(pServer)) {
        // Runs are powers of two: contents of 3 blocks take 4, and a length of 0 still takes 1.
        // The slot's class must have been registered before this point, since its id is copied
        // here.
        pInfo->classSize = std::bit_ceil((pInfo->length + STM_BLOCK_SIZE - 1) / STM_BLOCK_SIZE);
        pInfo->blockClass = stageSlots(pServer, pInfo).blockClasses[pInfo->slot];
    }
    pInfo->pAllocationInUse = &pInfo->allocation;
    pInfo->offsetInUse = 0;
}

// With block pools every upload takes a fresh run of the record's class.
int uploadToPool(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo, uint32_t **ppCursor)
{
    STM_BLOCKPOOL_EXC *pool = &pServer->blockPools.constantPool;
    const uint32_t block = stmGetNextBlockIdx_exc(pServer, pool, static_cast<uint32_t>(pInfo->blockClass),
                                                  pInfo->classSize);
    // Leaving before the record is changed keeps the memory of the last upload in use.
    if (block == STM_BLOCK_NONE)
        return kNoSpace;
    pInfo->pAllocationInUse = &pool->allocation;
    pInfo->offsetInUse = block * STM_BLOCK_SIZE;
    // A mapped pool is written by the processor at once and the cursor is not touched. Either way
    // the whole contents are copied, since the new run holds nothing of the earlier upload.
    if (pool->pMapped) {
        std::memcpy(pool->pMapped + pInfo->offsetInUse, pInfo->pHostCopy, pInfo->length);
        return 0;
    }
    return stmiCopyFromHost_exc(pServer, &pool->allocation, pInfo->offsetInUse, pInfo->pHostCopy,
                                pInfo->length, ppCursor);
}

bool inUse(const UTIL_INSTANCE_CACHE *pCache, uint32_t slot)
{
    return !(pCache->entries[slot].link & UTIL_CACHE_FREE_BIT);
}

// Gives back every instance but the first, with its buffer.
void releaseAllButFirst(DUZ2Server_exc *pServer, UTIL_INSTANCE_CACHE *pCache)
{
    // Slot 0 is skipped because keys with a zero first word use it without a lookup.
    for (uint32_t slot = 1; pCache->entries && slot < pCache->capacity; ++slot) {
        if (!inUse(pCache, slot))
            continue;
        // The record lives inside the instance, so its buffer goes before the slot does. It must
        // not own its host copy, or memory inside the instance would be passed to osFreeMem.
        stmiReleaseCb_exc(pServer, static_cast<STM_SSAS_CB_INFO *>(utlGetInstance(pCache, slot)));
        utlDeleteInstance(pCache, slot, 1);
    }
}

// Pairs the lookup with its release at once, so the caller gets a plain slot index and has nothing
// to give back.
int lookUp(UTIL_INSTANCE_CACHE *pCache, const void *pKey, uint32_t *pSlot)
{
    const int result = utlLookupInstance(pCache, pKey, pSlot);
    utlReleaseInstance(pCache, *pSlot);
    return result;
}

}  // namespace

int stmSsAsCreateCbInfo_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo)
{
    if (!validRecord(pInfo))
        return kInvalidArgument;
    const uint32_t contents = hostBytes(pInfo);
    void *memory = nullptr;
    // One block holds the contents and room for four command words, whichever slot it is. With a
    // length of 10 the contents take 12 bytes, the words start at byte 12, aligned for dwords, and
    // the block has 28 bytes.
    if (osAllocMem(contents + 2 * kBindDwords * sizeof(uint32_t), OS_TAG_DKQ1, &memory) != OS_MEM_OK) {
        // Cleared pointers make a later upload or bind refuse the record and a release skip it.
        pInfo->pHostCopy = nullptr;
        pInfo->pCommand = nullptr;
        pInfo->ownsHostCopy = 0;
        return kOutOfMemory;
    }
    auto *host = static_cast<uint8_t *>(memory);
    setUp(pServer, pInfo, host, reinterpret_cast<uint32_t *>(host + contents), 1);
    return 0;
}

// Ownership stays with the caller: ownsHostCopy is 0, so a release frees neither pointer. Ss slot
// 2 needs four command dwords, since setUp writes them all.
int stmSsAsCreateCbInfoPreAlloc_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo,
                                    uint8_t *pHostData, uint32_t *pCommand)
{
    if (!validRecord(pInfo) || !pHostData || !pCommand)
        return kInvalidArgument;
    setUp(pServer, pInfo, pHostData, pCommand, 0);
    return 0;
}

// Type, length, ownership and the command words' contents are left as they are, so a record that
// owns its host copy must not be relinked. The block of the last pool upload is forgotten, so with
// block pools an upload comes before the next bind.
void stmSsAsRelinkCbInfo_exc(DUZ2Server_exc *, STM_SSAS_CB_INFO *pInfo, uint8_t *pHostData,
                             uint32_t *pCommand)
{
    pInfo->pHostCopy = pHostData;
    pInfo->pCommand = pCommand;
    pInfo->pAllocationInUse = &pInfo->allocation;
    pInfo->offsetInUse = 0;
}

int stmSsAsCreateCbAllocation_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo)
{
    // A second allocation would lose the first one.
    if (pInfo->allocation.hAllocation)
        return 0;
    MMARG_ALLOC_EXC request{videoBytes(pInfo), 0, MM_POOL_LOCAL, driverId(pInfo), nullptr,
                            &pInfo->allocation};
    return mmAlloc_exc(pServer, &request);
}

// Writes through a processor lock, so it needs no cursor. It fills the record's own allocation
// even with block pools, which gives the first bind something to point at.
int stmSsAsInitCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo)
{
    if (!pInfo->pHostCopy)
        return kInvalidArgument;
    int status = stmSsAsCreateCbAllocation_exc(pServer, pInfo);
    if (status != 0)
        return status;
    void *cpu = nullptr;
    status = mmiLockAllocation_exc(pServer, &pInfo->allocation, 0, &cpu);
    // The pointer decides, not the status: a null pointer with a status that is not negative still
    // has to become a failure.
    if (!cpu)
        return status < 0 ? status : kNoSpace;
    std::memcpy(cpu, pInfo->pHostCopy, pInfo->length);
    mmiUnlockAllocation_exc(pServer, &pInfo->allocation);
    return status;
}

int stmSsAsUpdateCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo, uint32_t offset,
                        uint32_t count, uint32_t **ppCursor)
{
    if (!pInfo->pHostCopy)
        return kInvalidArgument;
    // Offset and count are ignored here, because a new run needs the whole contents.
    if (blockPools(pServer))
        return uploadToPool(pServer, pInfo, ppCursor);
    const int status = stmSsAsCreateCbAllocation_exc(pServer, pInfo);
    if (status != 0)
        return status;
    // Only the contents are uploaded: a range beyond them is cut at their end.
    if (offset >= pInfo->length)
        return 0;
    // Subtracting from the length avoids the overflow that offset + count could have. With a
    // length of 100, offset 96 and count 16, 4 bytes are copied.
    const uint32_t bytes = count < pInfo->length - offset ? count : pInfo->length - offset;
    if (bytes == 0)
        return 0;
    return stmiCopyFromHost_exc(pServer, pInfo->pAllocationInUse, offset, pInfo->pHostCopy + offset,
                                bytes, ppCursor);
}

int stmSsAsSetCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo, uint32_t **ppCursor)
{
    MM_ALLOCATION_EXC *memory = pInfo->pAllocationInUse;
    if (!ppCursor || !*ppCursor || !pInfo->pCommand || !memory || !memory->hAllocation)
        return kInvalidArgument;
    // The record's own allocation is rewritten at the same address, so cached data could be out of
    // date; pool uploads move to another run instead.
    if (!blockPools(pServer))
        stmInvalidateSpL2Cache_exc(pServer, memory, videoBytes(pInfo), pInfo->offsetInUse, ppCursor);
    // Read after the invalidation, which may have advanced the cursor.
    uint32_t *p = *ppCursor;
    const uint32_t address = memory->kernelWord + pInfo->offsetInUse;
    // The reference names the dword in the command stream, p[1], where the copy below puts the
    // address, not the record's own word.
    DUZ2AddAddressAt(pServer, memory, driverId(pInfo), pInfo->slot, false, pInfo->offsetInUse, &p[1]);
    pInfo->pCommand[1] = address;
    if (pInfo->secondBinding) {
        DUZ2AddAddressAt(pServer, memory, kAsDriverId, kSecondBindingSlot, false, pInfo->offsetInUse,
                         &p[3]);
        pInfo->pCommand[3] = address;
    }
    std::memcpy(p, pInfo->pCommand, pInfo->commandLength);
    *ppCursor = p + pInfo->commandLength / sizeof(uint32_t);
    return 0;
}

int stmSsAsReleaseCbAllocation_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo)
{
    if (!pInfo->allocation.hAllocation)
        return 0;
    const int status = mmFree_exc(pServer, &pInfo->allocation);
    // The zeroed handle is what lets a new allocation be made and makes stmSsAsSetCb_exc refuse
    // the record until then. It is cleared even when the free reports a failure.
    std::memset(&pInfo->allocation, 0, sizeof(pInfo->allocation));
    return status;
}

void stmSsAsReleaseCbInfo_exc(DUZ2Server_exc *, STM_SSAS_CB_INFO *pInfo)
{
    if (!pInfo->ownsHostCopy || !pInfo->pHostCopy)
        return;
    osFreeMem(pInfo->pHostCopy);
    // Clearing the pointer makes a second release do nothing.
    pInfo->pHostCopy = nullptr;
    // The command words lived behind the contents.
    pInfo->pCommand = nullptr;
}

void stmiPutNoCb_exc(uint32_t bindWord, uint32_t **ppCursor)
{
    constexpr uint32_t kNoAddress = 0xffffffff;
    uint32_t *p = *ppCursor;
    p[0] = bindWord;
    p[1] = kNoAddress;
    *ppCursor = p + kBindDwords;
}

int stmiCreateCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo, uint32_t type, uint32_t slot,
                     uint32_t length)
{
    // The release reads the old handle and pointers, so a record used for the first time must be
    // zeroed.
    stmiReleaseCb_exc(pServer, pInfo);
    pInfo->type = type;
    pInfo->slot = slot;
    pInfo->length = length;
    // The set-up comes before the allocation. If the allocation fails, the host copy stays until
    // the next release.
    const int status = stmSsAsCreateCbInfo_exc(pServer, pInfo);
    if (status != 0)
        return status;
    return stmSsAsCreateCbAllocation_exc(pServer, pInfo);
}

void stmiReleaseCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo)
{
    stmSsAsReleaseCbAllocation_exc(pServer, pInfo);
    stmSsAsReleaseCbInfo_exc(pServer, pInfo);
}

uint8_t *stmiCbInstanceData(void *pInstance)
{
    return static_cast<uint8_t *>(pInstance) + sizeof(STM_SSAS_CB_INFO);
}

// dataBytes must be the value the instance was laid out with, and a multiple of 4 for the words to
// be aligned.
uint32_t *stmiCbInstanceCommand(void *pInstance, uint32_t dataBytes)
{
    return reinterpret_cast<uint32_t *>(stmiCbInstanceData(pInstance) + dataBytes);
}

int stmiCbNeedUpdate_exc(DUZ2Server_exc *pServer, const void *pKey, STM_SSAS_CB_SELECTOR_EXC *pSelector,
                         uint32_t dataBytes, void **ppInstance)
{
    *ppInstance = nullptr;
    UTIL_INSTANCE_CACHE *cache = pSelector->pCache;
    if (!cache)
        return 0;
    uint32_t firstWord = 0;
    // Copied rather than read through a cast, so the key needs no alignment.
    std::memcpy(&firstWord, pKey, sizeof(firstWord));
    uint32_t slot = 0;
    int made = 0;
    if (firstWord) {
        int result = lookUp(cache, pKey, &slot);
        // After giving back the instances the lookup is tried once more; a second failure ends
        // with no instance.
        if (result == UTIL_CACHE_FULL) {
            releaseAllButFirst(pServer, cache);
            result = lookUp(cache, pKey, &slot);
        }
        if (result != UTIL_CACHE_NEW && result != UTIL_CACHE_FOUND)
            return 0;
        made = result == UTIL_CACHE_NEW ? 1 : 0;
    }
    if (!cache->entries || slot >= cache->capacity || !inUse(cache, slot))
        return 0;
    void *instance = utlGetInstance(cache, slot);
    // Set again on each successful call, so the pointers match the instance's present address.
    stmSsAsRelinkCbInfo_exc(pServer, static_cast<STM_SSAS_CB_INFO *>(instance), stmiCbInstanceData(instance),
                            stmiCbInstanceCommand(instance, dataBytes));
    // A new instance can land in the current slot, for example after a full cache was emptied, so
    // an equal index alone does not prove that nothing changed. The flag is only raised here;
    // clearing it is left to the caller.
    if (made || slot != pSelector->current) {
        pSelector->current = slot;
        pSelector->changed = 1;
    }
    *ppInstance = instance;
    // On 1 the caller still has to set up the record and fill the data: the relink above sets only
    // its pointers and offset.
    return made;
}

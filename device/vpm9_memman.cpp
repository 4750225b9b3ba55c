/*
 * Makes, maps and frees a video device's allocations and turns queued address patches into entries
 * for the command manager. AddCmdPatch and AddBufPatch fill two fixed-size lists that Create
 * allocates and Destroy frees. FillCmdPatch and then FillBufPatch drain them through AddDmaPatch,
 * which asks GetIndex for an index. Both fills share slotTable, and FillBufPatch clears the
 * submission's groups at its end, so it has to run last. The lists hold descriptor pointers, not
 * copies, so a queued descriptor must stay valid until its patch is filled or dropped.
 */
#include "device/vpm9_memman.h"

#include <cstring>

#include "core/Server_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"

namespace {

// The slot group and search length of each driver id; every other id uses group 0 with
// no search. Ids 75 and 83 share group 0.
struct SlotRule {
    MM_DRIVERID_EXC driverId;
    uint32_t group;
    uint32_t length;
};

// A length of n gives indexes 0 to n, because GetIndex uses entry n as the shared last one. Length
// + 1 may therefore not exceed the 32 entries of a group, which makes 31 the largest length.
constexpr SlotRule kSlotRules[] = {
    {62, 8, 20}, {75, 0, 31}, {76, 1, 8}, {77, 2, 1}, {78, 3, 8},
    {79, 4, 1},  {80, 5, 20}, {81, 6, 1}, {82, 7, 1}, {83, 0, 31},
};

SlotRule slotRuleOf(MM_DRIVERID_EXC driverId)
{
    for (const SlotRule &rule : kSlotRules)
        if (rule.driverId == driverId)
            return rule;
    return {driverId, 0, 0};
}

// Ids at or past MM_DRIVERID_COUNT would read beyond SlotBase, so they get base 0.
int32_t slotBaseOf(MM_DRIVERID_EXC driverId)
{
    return driverId < MM_DRIVERID_COUNT ? SlotBase[driverId] : 0;
}

// FillBufPatch and PatchEntries share this test so that the entries counted match the entries
// registered.
bool writesSomething(const BufPatch &patch)
{
    return patch.valueAlloc0 || patch.valueAlloc1;
}

}  // namespace

// Overwrites both list pointers without freeing them, so a live manager needs Destroy before a
// second Create.
uint32_t VPM9_MemMan_exc::Create(DUZ2Server_exc *pServer, VPM9_USAGETYPE usageType, uint32_t w,
                                 uint32_t h, uint32_t aux)
{
    server = pServer;
    usage = usageType;
    width = w;
    height = h;
    auxValue = aux;
    bufPatchCount = cmdPatchCount = queueOverflow = 0;
    bufPatches = nullptr;
    cmdPatches = nullptr;
    void *memory = nullptr;
    if (osAllocUserMem(sizeof(BufPatch) * VPM9_BUF_PATCHES, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return VPM9_STATUS_LIST_FAILED;
    bufPatches = static_cast<BufPatch *>(memory);
    if (osAllocUserMem(sizeof(CmdPatch) * VPM9_CMD_PATCHES, OS_TAG_DKQ9, &memory) != OS_MEM_OK) {
        osFreeUserMem(bufPatches);
        bufPatches = nullptr;
        return VPM9_STATUS_LIST_FAILED;
    }
    cmdPatches = static_cast<CmdPatch *>(memory);
    ClearSubmissionSlots();
    return 0;
}

uint32_t VPM9_MemMan_exc::Destroy()
{
    if (bufPatches)
        osFreeUserMem(bufPatches);
    if (cmdPatches)
        osFreeUserMem(cmdPatches);
    bufPatches = nullptr;
    cmdPatches = nullptr;
    return 0;
}

uint32_t VPM9_MemMan_exc::CreateAllocation(MM_ALLOCATION_EXC *alloc, uint32_t size, _POOL_TYPE pool)
{
    // The size is not compared: a descriptor made with 4096 bytes stays as it is when 8192 are
    // asked for. Call DestroyAllocation first to get a larger one.
    if (alloc->hAllocation)
        return 0;
    MMARG_ALLOC_EXC request{};
    request.size = size;
    request.pool = pool;
    request.driverId = VPM9_DRIVERID_SURFACE;
    request.pOutput = alloc;
    return static_cast<uint32_t>(mmAlloc_exc(server, &request));
}

void VPM9_MemMan_exc::DestroyAllocation(MM_ALLOCATION_EXC *alloc)
{
    mmFree_exc(server, alloc);
    std::memset(static_cast<void *>(alloc), 0, sizeof(*alloc));
}

uint32_t VPM9_MemMan_exc::GetAllocationBuffer(MM_ALLOCATION_EXC *alloc, void **data,
                                              VPM9_ALLOCTYPE type)
{
    *data = nullptr;
    if (!alloc->hAllocation)
        return 0;
    MMARG_LOCK lock{};
    lock.pAllocation = mmSvcAllocation(alloc);
    lock.flags = type == VPM9_ALLOC_NO_WAIT ? 0x90 : 0x10;
    if (mmLock(server->pService, &lock) >= 0)
        *data = lock.pCpuAddress;
    return 0;
}

// Checks the handle but not whether a lock succeeded, so call it only after GetAllocationBuffer
// gave an address.
uint32_t VPM9_MemMan_exc::ReleaseAllocationBuffer(MM_ALLOCATION_EXC *alloc)
{
    if (!alloc->hAllocation)
        return 0;
    __SvcAllocation *allocation = mmSvcAllocation(alloc);
    MMARG_UNLOCK unlock{1, &allocation};
    mmUnlock(server->pService, &unlock);
    return 0;
}

uint32_t VPM9_MemMan_exc::AddCmdPatch(uint32_t dwordIndex, MM_ALLOCATION_EXC *alloc,
                                      MM_DRIVERID_EXC driverId, uint32_t writeFlag,
                                      uint32_t patchOffset)
{
    if (cmdPatchCount == VPM9_CMD_PATCHES) {
        // The flag stays set through both fills; Create and DropQueues reset it.
        queueOverflow = 1;
        return VPM9_STATUS_QUEUE_FULL;
    }
    cmdPatches[cmdPatchCount++] = {dwordIndex, alloc, driverId, writeFlag, patchOffset};
    return 0;
}

uint32_t VPM9_MemMan_exc::AddBufPatch(MM_ALLOCATION_EXC *target, uint32_t targetOffset,
                                      MM_ALLOCATION_EXC *valueAlloc0, MM_DRIVERID_EXC driverId0,
                                      uint32_t writeFlag0, uint32_t patchOffset0, uint32_t value0,
                                      MM_ALLOCATION_EXC *valueAlloc1, MM_DRIVERID_EXC driverId1,
                                      uint32_t writeFlag1, uint32_t patchOffset1, uint32_t value1)
{
    if (bufPatchCount == VPM9_BUF_PATCHES) {
        queueOverflow = 1;
        return VPM9_STATUS_QUEUE_FULL;
    }
    bufPatches[bufPatchCount++] = {target,       targetOffset, valueAlloc0, driverId0,
                                   writeFlag0,   patchOffset0, value0,      valueAlloc1,
                                   driverId1,    writeFlag1,   patchOffset1, value1};
    return 0;
}

// Entries fill from the front without gaps, so the first empty one ends the search, and a repeated
// allocation gets its earlier index back. For id 78, with length 8, the first eight allocations
// get 0 to 7, the ninth gets 8 and the tenth gets 8 too.
uint32_t VPM9_MemMan_exc::GetIndex(MM_ALLOCATION_EXC *alloc, MM_DRIVERID_EXC driverId)
{
    const SlotRule rule = slotRuleOf(driverId);
    MM_ALLOCATION_EXC **group = slotTable[rule.group];
    for (uint32_t i = 0; i < rule.length; ++i) {
        // A null allocation matches the first empty entry and leaves it empty, so the next new
        // allocation gets the same index.
        if (group[i] == alloc)
            return i;
        if (!group[i]) {
            group[i] = alloc;
            return i;
        }
    }
    // Past the search every further allocation shares the last index.
    if (!group[rule.length])
        group[rule.length] = alloc;
    return rule.length;
}

uint32_t VPM9_MemMan_exc::AddDmaPatch(uint32_t *location, MM_ALLOCATION_EXC *alloc,
                                      MM_DRIVERID_EXC driverId, uint32_t writeFlag,
                                      uint32_t patchOffset, uint32_t dwordIndex,
                                      uint32_t engineKind)
{
    const uint32_t index = GetIndex(alloc, driverId);
    CMARG_ADDALLOCATION entry{};
    entry.reserved = engineKind;
    // A descriptor without allocation is the command manager's to refuse.
    entry.pAllocation = alloc ? mmSvcAllocation(alloc) : nullptr;
    entry.flags = writeFlag;
    entry.slotWord = static_cast<uint32_t>(slotBaseOf(driverId)) + index;
    entry.patchWord = driverId;
    entry.offset = patchOffset;
    entry.pLocation = location + dwordIndex;
    cmAddAllocation(server->pService, &entry);
    return 0;
}

uint32_t VPM9_MemMan_exc::FillCmdPatch(uint32_t *bufferStart, uint32_t engineKind)
{
    for (uint32_t i = 0; i < cmdPatchCount; ++i) {
        const CmdPatch &patch = cmdPatches[i];
        AddDmaPatch(bufferStart, patch.alloc, patch.driverId, patch.writeFlag, patch.patchOffset,
                    patch.dwordIndex, engineKind);
    }
    cmdPatchCount = 0;
    return 0;
}

// The loop does not check the space left, so the caller must have four dwords free at the cursor
// for each write.
uint32_t VPM9_MemMan_exc::FillBufPatch(uint32_t **cursor, uint32_t engineCode, uint32_t engineKind)
{
    for (uint32_t i = 0; i < bufPatchCount; ++i) {
        const BufPatch &patch = bufPatches[i];
        if (!writesSomething(patch))
            continue;
        uint32_t *words = *cursor;
        // The engine code goes into bits 10 to 14: code 20 adds 0x5000 and gives 0x6C045001. The
        // mask keeps larger codes out of the bits above.
        words[0] = VPM9_MEMORY_WRITE | (engineCode & 0x1F) << 10;
        words[1] = (patch.target ? patch.target->kernelWord : 0) + patch.targetOffset;
        AddDmaPatch(words, patch.target, VPM9_DRIVERID_WRITE_TARGET, 1, patch.targetOffset, 1,
                    engineKind);
        // When only one value has an allocation, the other is still written, as the plain number
        // queued with it.
        words[2] = patch.value0;
        if (patch.valueAlloc0)
            AddDmaPatch(words, patch.valueAlloc0, patch.driverId0, patch.writeFlag0,
                        patch.patchOffset0, 2, engineKind);
        words[3] = patch.value1;
        if (patch.valueAlloc1)
            AddDmaPatch(words, patch.valueAlloc1, patch.driverId1, patch.writeFlag1,
                        patch.patchOffset1, 3, engineKind);
        *cursor += VPM9_MEMORY_WRITE_DWORDS;
    }
    bufPatchCount = 0;
    ClearSubmissionSlots();
    return 0;
}

void VPM9_MemMan_exc::DropQueues()
{
    bufPatchCount = cmdPatchCount = queueOverflow = 0;
    ClearSubmissionSlots();
}

// Call it before the fills, which zero the counts it reads. Ten command patches plus writes with
// two, one and no value allocations give 10 + 3 + 2 + 0 = 15.
uint32_t VPM9_MemMan_exc::PatchEntries() const
{
    uint32_t entries = cmdPatchCount;
    for (uint32_t i = 0; i < bufPatchCount; ++i) {
        const BufPatch &patch = bufPatches[i];
        if (writesSomething(patch))
            entries += 1 + (patch.valueAlloc0 ? 1 : 0) + (patch.valueAlloc1 ? 1 : 0);
    }
    return entries;
}

void VPM9_MemMan_exc::ClearSubmissionSlots()
{
    // One row is 32 pointers, so this clears the first 8 x 32 = 256 entries; the submission groups
    // must stay numbered from 0.
    std::memset(slotTable, 0, sizeof(slotTable[0]) * VPM9_SUBMISSION_GROUPS);
}

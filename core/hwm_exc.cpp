/*
 * Sets up and tears down what a server needs of the hardware manager, sub-allocates video memory
 * for it, and emits the commands that flush pipes and caches. Servers share one info block and one
 * capability block under a reference count; hwmCreate_exc has to run before hwmInitialize_exc,
 * which reads the capabilities to size a pool, and hwmDestroy_exc undoes both. A pool is a list of
 * equally sized chunks cut into equal entries: callers take a chunk and entry pair, turn it into a
 * CPU pointer or a command-stream address, and give it back, while the memory stays with the pool
 * until the pool is destroyed. The flush functions write prebuilt and literal command words into
 * space obtained through DUZ2CommandSpace, and the wait functions submit pending work before they
 * ask about the engine.
 */
#include "core/hwm_exc.h"

#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_counter_exc.h"
#include "core/hwm_query_exc.h"
#include "core/hwm_sync_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"

// Both blocks exist exactly while the reference count is above zero; each server holds plain
// pointers to them that hwmDestroy_exc clears.
DUZ2_HWM_INFO_EXC *g_pHWM_Info = nullptr;
DUZ2_HWCAPS_EXC *g_pHWCaps = nullptr;
uint32_t DUZ2_HWM_ReferenceCount = 0;

extern "C" {
int (*pfnCModelInitialize)(void *pArg) = nullptr;
uint32_t (*pfnCModelMMIO)(uint32_t offset, uint32_t value, int write) = nullptr;
// Null means that no simulator supplies settings: hwmInitCModelInfo_exc then returns at once and
// leaves the server's simulator record untouched.
void *(*pfnGetCModelInfo)(const char *name) = nullptr;
int (*pfnGetRegistryFromCModelIni)(const char *name, uint32_t *pValue) = nullptr;
// Nonzero makes hwmWaitChipIdle_exc return this value instead of flushing the engine, though
// pending commands are still submitted when there is a service.
uint32_t g_bNULLHW = 0;
}

namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kNoSpace = static_cast<int>(CM_STATUS_NO_SPACE);

constexpr uint32_t kInfoVersion = 5;
// Without a PCI configuration the chip is taken as revision 1.
constexpr uint32_t kDefaultRevision = 1;

// Pools of a server: chunk bytes and entries per chunk.
constexpr uint32_t kPoolEntries = 1024;
// Multiplied by the capability word for the counter block unit. As a chunk has 1024 entries, one
// entry gets 8 bytes per unit: a unit of 16 gives chunks of 131072 bytes and entries of 128.
constexpr uint32_t kCounterChunkUnit = 8192;
// Signature blocks hold the record of a chip of up to two slices.
constexpr uint32_t kSignatureChunk = HWM_SIGNATURE_BLOCK_SIZE * kPoolEntries;
// Divided by 1024 entries this leaves 4 bytes, so a resource or UAV entry is a single dword.
constexpr uint32_t kSmallChunk = 4096;
constexpr uint8_t kCounterDumpMask = 0x1f;

// Chunks are non-local video memory, marked for the kernel.
constexpr uint8_t kChunkRequestFlags = (1u << 1) | MM_ALLOC_FOR_KERNEL;
// KQGDW_DefaultPoolSettings value that maps chunks only while their data is used.
constexpr uint32_t kMapOnDemand = 1;

// The simulator settings asked for, with the value used when the simulator has none.
struct CModelSetting {
    const char *name;
    // An index into kFallbackValues, not a free value: only 0 and 1 are valid.
    uint32_t fallback;
};

// The position in this table is the index in the server's cmodel.values, so reordering rows
// changes which setting a reader of that array gets. A row left out at the end would have a null
// name, which the copy in hwmInitCModelInfo_exc cannot take.
constexpr CModelSetting kCModelSettings[HWM_CMODEL_SETTING_COUNT] = {
    {"@BOOL_CREATELINEARSURFACE", 0}, {"@BOOL_OPAQUESTYLEDLINE", 0},
    {"@BOOL_ENABLEEUOPT", 1}, {"@BOOL_ENABLESYNC", 0}, {"@BOOL_DCOMPRESSOFF", 0},
    {"@BOOL_SETHWINDEX", 0}, {"@BOOL_DX10FORCEIMMMODE", 0}, {"@BOOL_USING3DBLTTEXLOAD", 0},
    {"@BOOL_FORCE_TBD", 0}, {"@BOOL_ENABLESIGNATUREDUMP", 0}, {"@BOOL_FORCEEDGEFLAGIMMD32", 0},
    {"@BOOL_YINVERTEDBITBLTEABLE", 0}, {"@BOOL_USEBITPACKFONT", 0}, {"@BOOL_SETFROMENV", 0},
    {"@BOOL_3DDCLEAREABLE", 1}, {"@BOOL_3DDFASTCLEAREABLE", 1}, {"@BOOL_3DZCLEAREABLE", 1},
    {"@BOOL_3DZFASTCLEAREABLE", 1}, {"@BOOL_3DSTENCILCLEAREABLE", 1},
    {"@BOOL_3DSTENCILFASTCLEAREABLE", 1}, {"@BOOL_ZCOMPRESSIONEABLE", 1},
    {"@BOOL_ENABLEZL1", 1}, {"@BOOL_FORCEZL3", 0}, {"@BOOL_ENABLEXRGBPACKING", 0},
    {"@BOOL_SURFACE_CREATED_AS_XRGB_PACKING", 1}, {"@BOOL_DISABLEHWCONTEXTSWITCH", 1},
    {"@BOOL_FORCETEXTUREMULTISAMPLE", 0}, {"@BOOL_DX10SCRIPT", 0},
    {"@BOOL_FORCEFLAGCACHEFLUSH", 0}, {"@BOOL_HWARRAYCLEAR", 0}, {"@BOOL_SPECIALSETREGISTER", 0},
    {"@BOOL_VERTEXDATADUMP", 0}, {"@BOOL_FAKEMSAA", 0}, {"@BOOL_DX10PRESENT", 0},
    {"@BOOL_ENABLEKQGCOUNTER", 0}, {"@BOOL_SPPENABLE", 0}, {"@DWORD_FAKESYSVIDBOUNDARY", 0},
    {"@DWORD_PSURFBASEADDR", 0}, {"@DWORD_FAKEMSAACOUNT", 0}, {"@DWORD_PVIDEOHEAP", 0},
    {"@DWORD_PAGPHEAP", 0}, {"@DWORD_MIU_CHANNEL_NUM", 0}, {"@DWORD_MIU_CHANNEL_SIZE", 0},
    {"@DWORD_PSIGNATUREDUMPADDR", 0}, {"@CHAR_CURSCRIPTNAME", 0}, {"@SETREGISTERBUFFER", 0},
    {"@VERTEXDATAINFO", 0},
};

// Needs static storage, because cmodel.values keeps addresses of these words rather than copies.
constexpr uint32_t kFallbackValues[2] = {0, 1};

// The options a simulator host may override, by its names for them.
struct CModelOption {
    const char *name;
    size_t offset;
};

#define CMODEL_OPTION(name, field) {name, offsetof(DUZ2_OPTIONS_EXC, field)}
// The names are passed to the host's hook exactly as spelled here, so a changed spelling asks for
// another setting. Each field must be 32 bits wide, since the hook receives its address as a
// uint32_t pointer.
constexpr CModelOption kCModelOptions[] = {
    CMODEL_OPTION("ZL1Enable", KQGDW_ZL1Enable),
    CMODEL_OPTION("DAutoClear", KQGDW_DAutoClear),
    CMODEL_OPTION("ZAutoClear", KQGDW_ZAutoClear),
    CMODEL_OPTION("SAutoClear", KQGDW_SAutoClear),
    CMODEL_OPTION("TexAutoClear", KQGDW_TexAutoClear),
    CMODEL_OPTION("DCompression", KQGDW_DCompression),
    CMODEL_OPTION("ZCompression", KQGDW_ZCompression),
    CMODEL_OPTION("SCompression", KQGDW_SCompression),
    CMODEL_OPTION("TexCompression", KQGDW_TexCompression),
    CMODEL_OPTION("EnableXrgbPack", KQGDW_XRGBPacking),
    CMODEL_OPTION("UseCPUClearViews", KQGDW_UseCPUClearViews),
    CMODEL_OPTION("UseCPUBlt", KQGDW_UseCPUBlt),
    CMODEL_OPTION("ZL2ZL3BothEnable", KQGDW_ZL2ZL3BothEnable),
    CMODEL_OPTION("L32bitCompilerOPT", KQGDW_Compiler_Opt_L),
    CMODEL_OPTION("H32bitCompilerOPT", KQGDW_Compiler_Opt_H),
    CMODEL_OPTION("SliceEnableMask", KQGDW_SliceEnableMask),
    CMODEL_OPTION("KickOffPerDraw", KQGDW_KickOffPerDraw),
    CMODEL_OPTION("TAGDot6Precision", KQGDW_TAGDot6Precision),
    CMODEL_OPTION("TAGForceDX10", KQGDW_TAGForceDX10),
    CMODEL_OPTION("AntilockForceKickOff", KQGDW_AntiLockForceKickoff),
    CMODEL_OPTION("AntilockTimeOutEnable", KQGDW_AntiLockTimeOut),
    CMODEL_OPTION("EnabelResolve", EnabelResolve),
    CMODEL_OPTION("DrainPipe3DBlt", DrainPipe3DBlt),
    CMODEL_OPTION("CeCacheSectorMode", KQGDW_CeCacheSectorMode),
    CMODEL_OPTION("VsPrefetch", KQGDW_VsPrefetch),
    CMODEL_OPTION("SignatureMode", KQGDW_SignatureMode),
    CMODEL_OPTION("VideoSigMode", KQGDW_VideoSigMode),
};
#undef CMODEL_OPTION

// The shared blocks, allocated by the first server: both or neither.
int allocateSharedBlocks()
{
    // Starting from null matters for the failure path: when the first allocation fails the second
    // is not tried, and info is freed as null. The globals are set only once both blocks exist, so
    // after a failure the count is still 0 and the next server tries again.
    void *info = nullptr;
    void *caps = nullptr;
    if (osAllocMem(sizeof(DUZ2_HWM_INFO_EXC), OS_TAG_DKQ1, &info) != OS_MEM_OK ||
        osAllocMem(sizeof(DUZ2_HWCAPS_EXC), OS_TAG_DKQ1, &caps) != OS_MEM_OK) {
        osFreeMem(info);
        return kOutOfMemory;
    }
    g_pHWM_Info = static_cast<DUZ2_HWM_INFO_EXC *>(info);
    g_pHWCaps = static_cast<DUZ2_HWCAPS_EXC *>(caps);
    return 0;
}

// The kernel's capability word: generic escape class 2, function 6, whatever its status.
uint32_t kernelCapability(__ServiceRec *pService)
{
    // The words after the first two start as zero, so word 4 reads as 0 unless the escape fills it
    // in.
    uint32_t payload[ICD_GENERIC_PAYLOAD_LONG / sizeof(uint32_t)] = {
        ICD_GENERIC_CLASS_ENGINE, ICD_GENERIC_ENGINE_CAPABILITY};
    DUZ2ARG_ESCAPE escape{pService, 0, payload, ICD_GENERIC_PAYLOAD_LONG};
    DUZ2Escape(&escape);
    return payload[4];
}

// Takes the pointer by reference so that the server's field becomes null; a second destroy then
// finds no pool and does nothing.
void destroyPool(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *&pPool)
{
    hwmAllocPoolDestroy_exc(pServer, pPool);
    pPool = nullptr;
}

HWM_ALLOCPOOL_CHUNK_EXC *chunkAt(const HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk)
{
    return static_cast<HWM_ALLOCPOOL_CHUNK_EXC *>(utlArrayListGetAt(pPool->pChunks, chunk));
}

// Takes a free entry of the chunk and makes the chunk current.
void takeEntry(HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk, uint32_t *pChunk, uint32_t *pEntry)
{
    // The entry list holds only links: the index it hands out is the entry number, and the entry's
    // data lies in the chunk's video memory at that number times the entry size.
    UTIL_ARRAYLIST *entries = chunkAt(pPool, chunk)->pEntries;
    const uint32_t entry = utlArrayListNew(entries);
    utlArrayListAdd(entries, entry, 0);
    *pChunk = chunk;
    *pEntry = entry;
    pPool->currentChunk = static_cast<int32_t>(chunk);
}

// The first chunk with a free entry, walking the chunks once from the current one.
uint32_t chunkWithRoom(const HWM_ALLOCPOOL_EXC *pPool)
{
    // An empty list has no chunk to start from, and the walk below reads a chunk before it tests
    // anything.
    if (utlArrayListGetCount(pPool->pChunks) == 0)
        return UTIL_ARRAYLIST_NONE;
    // The chunk used last is tried first, as it is the likeliest to have room. With chunks 0, 1
    // and 2 and chunk 1 current, the order is 1, 2, 0.
    const uint32_t start = pPool->currentChunk >= 0 ? static_cast<uint32_t>(pPool->currentChunk)
                                                    : utlArrayListGetHead(pPool->pChunks);
    uint32_t chunk = start;
    do {
        if (utlArrayListGetCount(chunkAt(pPool, chunk)->pEntries) < pPool->entriesPerChunk)
            return chunk;
        // The list is circular: the successor of the last chunk is the head, which is what brings
        // the walk back to its start and ends it.
        chunk = utlArrayListGetNext(pPool->pChunks, chunk);
    } while (chunk != start);
    return UTIL_ARRAYLIST_NONE;
}

// A chunk without memory must never hand out an entry: it leaves the list again.
void removeChunk(HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk)
{
    // Only for a chunk that was just added and has no video memory; nothing is unmapped or freed
    // here. Such a chunk was never made current, so currentChunk cannot be left pointing at it.
    utlArrayListDestroy(chunkAt(pPool, chunk)->pEntries);
    utlArrayListDelete(pPool->pChunks, chunk);
}

// A new chunk with its memory, mapped unless chunks are mapped on demand: its index, or
// UTIL_ARRAYLIST_NONE with *pStatus set when it cannot be had.
uint32_t addChunk(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, MM_DRIVERID_EXC driverId,
                  int *pStatus)
{
    *pStatus = kOutOfMemory;
    const uint32_t index = utlArrayListNew(pPool->pChunks);
    if (index == UTIL_ARRAYLIST_NONE)
        return UTIL_ARRAYLIST_NONE;
    // The slot joins the list before it is filled, so every failure up to the allocation has to
    // take it out again through removeChunk.
    utlArrayListAdd(pPool->pChunks, index, 1);
    HWM_ALLOCPOOL_CHUNK_EXC *chunk = chunkAt(pPool, index);
    chunk->pEntries = utlArrayListCreate(sizeof(UTIL_ARRAYLIST_LINK), pPool->entriesPerChunk);
    MMARG_ALLOC_EXC request{pPool->chunkSize, kChunkRequestFlags, MM_POOL_NONLOCAL, driverId,
                            nullptr, &chunk->allocation};
    // The entry list is tested first, so no video memory is requested for a chunk that could not
    // track its entries.
    if (!chunk->pEntries || mmAlloc_exc(pServer, &request) < 0) {
        removeChunk(pPool, index);
        return UTIL_ARRAYLIST_NONE;
    }
    *pStatus = 0;
    if (pServer->options.KQGDW_DefaultPoolSettings != kMapOnDemand) {
        *pStatus = mmiLockAllocation_exc(pServer, &chunk->allocation, 0, &chunk->pCpu);
        // The pointer decides, not the status: a nonzero status that comes with a mapping is
        // passed on to the caller. Without a mapping the chunk stays in the list with its memory,
        // so a later hwmAllocPoolNew_exc can use it and hwmAllocPoolGetData_exc maps it then.
        if (!chunk->pCpu) {
            *pStatus = kOutOfMemory;
            return UTIL_ARRAYLIST_NONE;
        }
    }
    return index;
}

}  // namespace

// Refuses a bad revision before it allocates or counts anything, so a failed create leaves no
// reference to give back. Every later server rewrites the shared info block with its own
// configuration, and servers that already exist see the new values.
int hwmCreate_exc(DUZ2Server_exc *pServer, const HWM_PCI_CONFIG_SPACE *pPciConfig)
{
    const uint32_t chipId = pPciConfig ? hwmMapDeviceID2ChipID_exc(pPciConfig->deviceId) : HWM_CHIP_ID;
    const uint32_t revision = pPciConfig ? pPciConfig->revisionId : kDefaultRevision;
    // The slice mask holds one bit per revision: a revision beyond its 32 bits is no chip
    // of this family.
    if (revision >= 32)
        return kOutOfMemory;
    if (DUZ2_HWM_ReferenceCount == 0 && allocateSharedBlocks() != 0)
        return kOutOfMemory;
    DUZ2_HWM_INFO_EXC *info = g_pHWM_Info;
    if (pPciConfig)
        std::memcpy(info->pciHeader, pPciConfig, HWM_PCI_HEADER_COPY);
    info->chipId = chipId;
    info->version = kInfoVersion;
    ++DUZ2_HWM_ReferenceCount;
    pServer->pHWCaps = g_pHWCaps;
    pServer->pHWInfo = info;
    pServer->pSurfaceCaps = &info->surfaceCaps[0];
    // Revision 2, for example, gives mask 0x4. For another chip id the mask is left as it was.
    if (chipId == HWM_CHIP_ID)
        info->sliceMask = 1u << revision;
    hwmInitHWCaps_exc(pServer, g_pHWCaps);
    for (DUZ2_HWM_CAPS_INFO_EXC &caps : info->surfaceCaps)
        hwmSetCaps_exc(&caps);
    // The kernel's word is reduced to 0 or 1; without a service the flag is not written.
    if (pServer->pService)
        info->kernelFlag = kernelCapability(pServer->pService) != 0 ? 1 : 0;
    // The clearing has to come first, as it would wipe the fence type set on the next line.
    std::memset(&pServer->fences, 0, sizeof(pServer->fences));
    pServer->fences.csBltFence.type = R_CSP_SP_ZL1_SLICE_WBU_MXU;
    return 0;
}

// Needs the capabilities set by hwmCreate_exc. The query and counter pools exist only with a
// service, and a failing query pool ends the setup before the other pools are made. A pool that
// could not be created stays null and is not reported here; hwmAllocPoolNew_exc answers a null
// pool with 0x80000002.
int hwmInitialize_exc(DUZ2Server_exc *pServer)
{
    if (pServer->pService) {
        const int status = hwmInitQueryPool_exc(pServer, HWM_QUERY_POOL_CHUNK);
        if (status < 0)
            return status;
        const uint32_t unit = pServer->pHWCaps->words[HWCAPS_COUNTER_BLOCK_UNIT];
        pServer->pCounterPool = hwmAllocPoolInit_exc(pServer, unit * kCounterChunkUnit, kPoolEntries);
        pServer->counterDumpMask |= kCounterDumpMask;
    }
    pServer->pSignaturePool = hwmAllocPoolInit_exc(pServer, kSignatureChunk, kPoolEntries);
    pServer->pResourcePool = hwmAllocPoolInit_exc(pServer, kSmallChunk, kPoolEntries);
    pServer->pUavPool = hwmAllocPoolInit_exc(pServer, kSmallChunk, kPoolEntries);
    hwmInitCModelInfo_exc(pServer);
    // Runs last, so options that the simulator host overrides take effect after the pools have
    // been created.
    hwmGetRegistryFromCModelIni_exc(pServer);
    return 0;
}

// The counter lists are released before the counter and signature pools because they give blocks
// back to those pools. Destroying a pool also frees its remaining chunks, whether or not entries
// are still taken.
void hwmDestroy_exc(DUZ2Server_exc *pServer)
{
    destroyPool(pServer, pServer->pResourcePool);
    destroyPool(pServer, pServer->pUavPool);
    hwmDestroyQueryPool_exc(pServer);
    hwmiReleaseCounterLists_exc(pServer);
    destroyPool(pServer, pServer->pCounterPool);
    destroyPool(pServer, pServer->pSignaturePool);
    // A server that never counted itself, or already gave its count back, holds nothing.
    if (!pServer->pHWInfo)
        return;
    // Clearing this pointer marks the server's reference as given back, which keeps a second call
    // from lowering the shared count again.
    pServer->pHWInfo = nullptr;
    pServer->pSurfaceCaps = nullptr;
    pServer->pHWCaps = nullptr;
    if (--DUZ2_HWM_ReferenceCount == 0) {
        osFreeMem(g_pHWCaps);
        osFreeMem(g_pHWM_Info);
        g_pHWCaps = nullptr;
        g_pHWM_Info = nullptr;
    }
}

void hwmInitCModelInfo_exc(DUZ2Server_exc *pServer)
{
    if (!pfnGetCModelInfo)
        return;
    HWM_CMODEL_INFO_EXC &cmodel = pServer->cmodel;
    cmodel.present = 1;
    const void *chipType = pfnGetCModelInfo("DWORD_HWCHIPTYPE");
    // The hook returns an address, not a value, so it is read only when it is not null.
    cmodel.chipType = chipType ? *static_cast<const uint32_t *>(chipType) : 0;
    for (uint32_t i = 0; i < HWM_CMODEL_SETTING_COUNT; ++i) {
        char name[256] = {};
        std::strncpy(name, kCModelSettings[i].name, sizeof(name) - 1);
        const void *value = pfnGetCModelInfo(name);
        // Each value is a pointer, either to the simulator's own storage or to a fallback word, so
        // it is never null once this loop has run. The simulator's storage has to outlive its use
        // through the server.
        cmodel.values[i] = value ? value : &kFallbackValues[kCModelSettings[i].fallback];
    }
}

void hwmGetRegistryFromCModelIni_exc(DUZ2Server_exc *pServer)
{
    if (!pfnGetRegistryFromCModelIni)
        return;
    // Works on raw bytes so that the table's offsets apply directly. The hook's result is ignored,
    // and the option keeps whatever the hook left in it.
    auto *options = reinterpret_cast<unsigned char *>(&pServer->options);
    for (const CModelOption &option : kCModelOptions)
        pfnGetRegistryFromCModelIni(option.name, reinterpret_cast<uint32_t *>(options + option.offset));
}

// ---------------------------------------------------------------------------------------
// Sub-allocation pools

HWM_ALLOCPOOL_EXC *hwmAllocPoolInit_exc(DUZ2Server_exc *, uint32_t chunkSize,
                                        uint32_t entriesPerChunk)
{
    // Guards the division that yields the entry size.
    if (entriesPerChunk == 0)
        return nullptr;
    void *memory = nullptr;
    if (osAllocMem(sizeof(HWM_ALLOCPOOL_EXC), OS_TAG_DKQ, &memory) != OS_MEM_OK)
        return nullptr;
    auto *pool = static_cast<HWM_ALLOCPOOL_EXC *>(memory);
    pool->pChunks = utlArrayListCreate(sizeof(HWM_ALLOCPOOL_CHUNK_EXC), 16);
    if (!pool->pChunks) {
        osFreeMem(pool);
        return nullptr;
    }
    pool->chunkSize = chunkSize;
    pool->entriesPerChunk = entriesPerChunk;
    // Rounds down, so a chunk size that is not a multiple of the entry count leaves an unused
    // tail. Signature chunks of 114688 bytes divide evenly into entries of 112.
    pool->entrySize = chunkSize / entriesPerChunk;
    // No chunk is current yet; the first hwmAllocPoolNew_exc adds one, so an unused pool takes no
    // video memory.
    pool->currentChunk = -1;
    return pool;
}

// Reuses a free entry where one exists and otherwise adds a chunk. The driver id matters only for
// a new chunk, and the two outputs are written only when an entry was taken.
int hwmAllocPoolNew_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, uint32_t *pChunk,
                        uint32_t *pEntry, MM_DRIVERID_EXC driverId)
{
    if (!pPool)
        return kOutOfMemory;
    uint32_t chunk = chunkWithRoom(pPool);
    int status = 0;
    if (chunk == UTIL_ARRAYLIST_NONE)
        chunk = addChunk(pServer, pPool, driverId, &status);
    if (chunk == UTIL_ARRAYLIST_NONE)
        return status;
    takeEntry(pPool, chunk, pChunk, pEntry);
    return status;
}

// Trusts its indices: the pair must come from hwmAllocPoolNew_exc and not have been deleted. The
// offset is in bytes from the start of the chunk's allocation, so entry 3 of the signature pool
// lies at 336.
int hwmAllocPoolGetAt_exc(DUZ2Server_exc *, HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk,
                          uint32_t entry, MM_ALLOCATION_EXC **ppAllocation, uint32_t *pOffset)
{
    *ppAllocation = &chunkAt(pPool, chunk)->allocation;
    *pOffset = entry * pPool->entrySize;
    return 0;
}

int hwmAllocPoolGetData_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk,
                            uint32_t entry, uint32_t **ppData)
{
    HWM_ALLOCPOOL_CHUNK_EXC *c = chunkAt(pPool, chunk);
    int status = 0;
    // Chunks are unmapped here when mapping is on demand or an earlier attempt failed. The mapping
    // covers the whole chunk and is kept for its other entries.
    if (!c->pCpu) {
        status = mmiLockAllocation_exc(pServer, &c->allocation, 0, &c->pCpu);
        if (!c->pCpu) {
            *ppData = nullptr;
            return status;
        }
    }
    *ppData = static_cast<uint32_t *>(c->pCpu) + entry * (pPool->entrySize / sizeof(uint32_t));
    return status;
}

// Unmaps the whole chunk, not one entry, so pointers into its other entries become invalid too.
// Unless chunks are mapped on demand, the mapping and the caller's pointer stay as they are.
int hwmAllocPoolReleaseData_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk,
                                uint32_t, uint32_t **ppData)
{
    HWM_ALLOCPOOL_CHUNK_EXC *c = chunkAt(pPool, chunk);
    if (pServer->options.KQGDW_DefaultPoolSettings != kMapOnDemand || !c->pCpu)
        return 0;
    const int status = mmiUnlockAllocation_exc(pServer, &c->allocation);
    c->pCpu = nullptr;
    *ppData = nullptr;
    return status;
}

void hwmiPutPoolAddress(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk,
                        uint32_t entry, uint32_t offset, bool write, DUZ2CommandSpace &space)
{
    MM_ALLOCATION_EXC *allocation = nullptr;
    uint32_t base = 0;
    hwmAllocPoolGetAt_exc(pServer, pPool, chunk, entry, &allocation, &base);
    // The cursor is read before the placeholder is written, because DUZ2AddAddress needs the place
    // of that dword and not the one after it. One dword of the caller's space is used.
    uint32_t *location = *space.cursor();
    space.put(0);
    DUZ2AddAddress(pServer, allocation, MM_DRIVERID_EVENT, write, base + offset, location);
}

int hwmAllocPoolDelete_exc(DUZ2Server_exc *, HWM_ALLOCPOOL_EXC *pPool, uint32_t chunk,
                           uint32_t entry)
{
    // Only the entry number becomes free again; the chunk keeps its memory and mapping even when
    // its last entry goes.
    utlArrayListDelete(chunkAt(pPool, chunk)->pEntries, entry);
    return 0;
}

int hwmAllocPoolDestroy_exc(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool)
{
    if (!pPool || !pPool->pChunks)
        return 0;
    int status = 0;
    const uint32_t head = utlArrayListGetHead(pPool->pChunks);
    uint32_t chunk = head;
    // Each chunk is unmapped before its memory is freed, and the chunk list goes last because the
    // walk still reads its links. The result is the status of the last unmap or free that was
    // made.
    while (chunk != UTIL_ARRAYLIST_NONE) {
        HWM_ALLOCPOOL_CHUNK_EXC *c = chunkAt(pPool, chunk);
        if (c->pCpu)
            status = mmiUnlockAllocation_exc(pServer, &c->allocation);
        if (c->allocation.hAllocation)
            status = mmFree_exc(pServer, &c->allocation);
        utlArrayListDestroy(c->pEntries);
        chunk = utlArrayListGetNext(pPool->pChunks, chunk);
        if (chunk == head)
            break;
    }
    utlArrayListDestroy(pPool->pChunks);
    osFreeMem(pPool);
    return status;
}

// ---------------------------------------------------------------------------------------
// Pipe flush, cache flush and invalidate, waiting for the chip

namespace {

constexpr uint32_t kPipeFlushDwords = 67;
constexpr uint32_t kCacheFlushDwords = 34;

// Indices of the server's prebuilt command words, the cache words named by the bit of
// the flush or invalidate flags that selects them.
enum CommandWord : uint32_t {
    kCopyEngineSync = 1,
    kPipeWord2 = 2,
    kFlushBit0 = 4,
    kInvalidateBit0 = 5,
    kFlushBit1 = 6,
    kFlushBit2 = 7,
    kFlushBits12 = 8,
    kFlushBit1Second = 9,
    kFlushBit2Second = 10,
    kFlushBits12Second = 11,
    kPipeWord19 = 19,
    kFlushBit3 = 20,
    kFlushBit3Second = 21,
    kFlushBit4 = 43,
    kInvalidateBit4 = 44,
};

// The early revisions (a slice-mask bit among bits 0-3) flush their slices twice.
bool earlyRevision(const DUZ2Server_exc *pServer)
{
    // Revision 3 has mask 0x8 and counts as early; revision 4 has mask 0x10 and does not.
    return (pServer->pHWInfo->sliceMask & 0xf) != 0;
}

uint32_t waitStationId(DUZ2Server_exc *pServer, uint32_t station)
{
    // Five bits, matching the five low bits that are clear in the command words the id is combined
    // with in putPipeFlush.
    return hwmGetWaitStation_exc(pServer, station) & 0x1f;
}

void putFlushBit4(DUZ2Server_exc *pServer, DUZ2CommandSpace &space)
{
    space.put(pServer->commandWords[kFlushBit4]);
    if (earlyRevision(pServer))
        space.put(pServer->commandWords[kFlushBit4]);
}

// Writes 32 dwords, or 33 on an early revision, where putFlushBit4 writes its word twice; a longer
// sequence has to stay within kPipeFlushDwords. The order of the words is part of the sequence.
void putPipeFlush(DUZ2Server_exc *pServer, DUZ2CommandSpace &space)
{
    const uint32_t *w = pServer->commandWords;
    const uint32_t parser = waitStationId(pServer, CSP_PARSER);
    const uint32_t preParser = waitStationId(pServer, CSP_PRE_PARSER);
    for (uint32_t word : {0x64040c00u, 0x001fffeeu, 0x75dfffe0u | parser, 0x64040c00u, 0x0000000eu,
                          0x75c00000u | parser, w[kPipeWord2], 0x640c0000u, 0x0000002eu,
                          w[kCopyEngineSync], w[kFlushBit0], 0x644c2400u, 0x0000004eu, 0x644c1000u,
                          0x0000008eu, w[kFlushBits12], w[kFlushBits12Second], 0x644c1400u, 0x0000010eu,
                          0x64601c00u, 0x0000000bu, w[kPipeWord19], w[kFlushBit3], w[kFlushBit3Second],
                          0x644c1c00u, 0x0000020eu, 0x75c003e0u | parser})
        space.put(word);
    putFlushBit4(pServer, space);
    for (uint32_t word : {0x644c1000u, 0x0000040eu, 0x75c007e0u | parser, 0x75c007e0u | preParser})
        space.put(word);
}

// Fences of the two slice-writing types, then a wait for each at the parser.
void putSliceFenceWaits(DUZ2Server_exc *pServer, DUZ2CommandSpace &space)
{
    // The records given to the fence calls are the ones given to the waits, so each pair has to
    // keep its record. Both fences are sent before the first wait.
    HWM_SYNC_DIRECTINFO_EXC zu{0, W_CSP_SP_ZL1_SLICE_ZU_MXU};
    HWM_SYNC_DIRECTINFO_EXC wbu{0, W_CSP_SP_ZL1_SLICE_WBU_MXU};
    hwmSendInternalFence_exc(pServer, &zu, space.cursor());
    hwmSendInternalFence_exc(pServer, &wbu, space.cursor());
    hwmSendInternalWait_exc(pServer, &zu, CSP_PARSER, space.cursor());
    hwmSendInternalWait_exc(pServer, &wbu, CSP_PARSER, space.cursor());
}

}  // namespace

void hwmFlushPipe_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    // The content kind is switched only when the flush obtains command space of its own; with a
    // caller's cursor the kind in force is left alone.
    if (!ppCursor)
        ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, ppCursor, kPipeFlushDwords);
    // Without space the content kind stays 1.
    if (!space.granted())
        return;
    putPipeFlush(pServer, space);
    space.release();
    if (!ppCursor)
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
}

// Each flag bit selects its words independently, except flush bits 1 and 2, which share a combined
// pair. Flush 0x0b writes words 4, 6, 9, 20 and 21 of the prebuilt commands. Other bits are
// ignored, and with no known bit set it writes nothing and returns 0.
int hwmFlushInvalidateCache_exc(DUZ2Server_exc *pServer, uint32_t flush, uint32_t invalidate,
                                uint32_t **ppCursor)
{
    DUZ2CommandSpace space(pServer, ppCursor, kCacheFlushDwords);
    if (!space.granted())
        return kNoSpace;
    const uint32_t *w = pServer->commandWords;
    if (flush & 1)
        space.put(w[kFlushBit0]);
    if (invalidate & 1)
        space.put(w[kInvalidateBit0]);
    // Tested before the single bits, so flush 6 writes only the combined words 8 and 11, not the
    // pairs 6 and 9 or 7 and 10.
    if ((flush & 6) == 6) {
        space.put(w[kFlushBits12]);
        space.put(w[kFlushBits12Second]);
    } else if (flush & 2) {
        space.put(w[kFlushBit1]);
        space.put(w[kFlushBit1Second]);
    } else if (flush & 4) {
        space.put(w[kFlushBit2]);
        space.put(w[kFlushBit2Second]);
    }
    if (flush & 8) {
        space.put(w[kFlushBit3]);
        space.put(w[kFlushBit3Second]);
    }
    if (flush & 0x10) {
        // The fences and waits have to precede the flush word, so that the parser has waited for
        // the slice writes before it reaches the flush.
        putSliceFenceWaits(pServer, space);
        putFlushBit4(pServer, space);
    }
    if (invalidate & 0x10)
        space.put(w[kInvalidateBit4]);
    space.release();
    return 0;
}

// Pending commands are submitted first so that the kernel's answer covers them. Without a service
// the state is not written; otherwise it is written even when the escape fails, and is then 0
// unless the kernel filled it in.
int hwmWaitAndQueryEngine_exc(DUZ2Server_exc *pServer, uint32_t *pState)
{
    if (!pServer->pService)
        return kNoSpace;
    cmFlush(pServer->pService, 0);
    uint32_t payload[ICD_GENERIC_PAYLOAD_LONG / sizeof(uint32_t)] = {ICD_GENERIC_CLASS_ENGINE,
                                                                      ICD_GENERIC_ENGINE_STATUS};
    DUZ2ARG_ESCAPE escape{pServer->pService, 0, payload, ICD_GENERIC_PAYLOAD_LONG};
    const int status = DUZ2Escape(&escape);
    if (pState)
        *pState = payload[4];
    return status;
}

int hwmWaitChipIdle_exc(DUZ2Server_exc *pServer, uint32_t)
{
    if (!pServer->pService)
        return static_cast<int>(g_bNULLHW);
    cmFlush(pServer->pService, 0);
    // Asks once and uses neither the state nor the status: the call is made for its submission and
    // query alone. It is skipped when a simulator supplies its own engine flush.
    if (!pfnCModelFlushEngine && pServer->options.KQGDW_WaitChipIdlePerDraw) {
        uint32_t engineState = 0;
        hwmWaitAndQueryEngine_exc(pServer, &engineState);
    }
    if (g_bNULLHW)
        return static_cast<int>(g_bNULLHW);
    return cmCModelFlushEngine(pServer->pService, 1);
}

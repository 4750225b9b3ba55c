/*
 * Sets up and tears down the server object that the rest of the driver hangs its state on.
 * InitServer_exc clears the caller's memory, fills the tables of command words, templates and
 * shader stages, creates the hardware manager, then loads the application profile, the options and
 * the user's 3D setting, in that order because later steps read or overwrite what earlier ones
 * stored. An attached server image keeps the processed profile and the option values, so a later
 * start with the same image can skip reading them. The remaining functions reserve command space
 * and register addresses through the service, and DestroyServer_exc gives back what creation took.
 */
#include "core/Server_exc.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/ApplicationPatchManager.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_registry_icd.h"
#include "platform/cm_icd_common.h"
#include "platform/cpum.h"
#include "platform/esc_icd_linux.h"

// The number the next server gets. It is taken before the increment, so the first server is 0, and
// a creation that fails after this step still uses up its number.
uint32_t ServerId = 0;

// Process-wide, not per server: each full read of the options clears and refills these five
// filters, and a cached start restores them from the image.
uint32_t debug_filter = 0;
uint32_t d3d9_filter = 0;
uint32_t d3d9_vidmm_filter = 0;
uint32_t d3d10_filter = 0;
uint32_t duz2_filter = 0;

namespace {

// With the top bit set these are negative as int, so the `status < 0` checks during creation stop
// on them while zero and positive statuses go on.
constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kFailure = static_cast<int>(0x80000008);

constexpr wchar_t kProfileFile[] = L"KQEApp.cfg";
constexpr char kDumpDirectory[] = "/tmp/";
// Bits 3, 10, 15 and 16, together 0x18408, which InitRegImage_exc adds to the register image.
constexpr uint32_t kRegImageBits = (1u << 3) | (1u << 10) | (1u << 15) | (1u << 16);

// ---------------------------------------------------------------------------------------
// Prebuilt command words and templates

constexpr uint32_t kCommandWords[DUZ2_COMMAND_WORD_COUNT] = {
    0xdaa00000, 0xef000400, 0xd0140000, 0xd0180000, 0xd2401000, 0xd2400000, 0xd2501000,
    0xd2501001, 0xd2501003, 0xd2500000, 0xd2500001, 0xd2500003, 0xd0d00000, 0x01400000,
    0x01500000, 0xd0e00000, 0xd1000000, 0xd1100000, 0xd1200000, 0xd0d02000, 0xd2701000,
    0xd2700000,
    // 22-37: four clear groups, filled from their base words below.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0xdc305800, 0xdc309800, 0xdc304800, 0xdc303800, 0xdc306800, 0xd2403000, 0xd2402000};

// The clear groups: entry k of a group sets bit 11 for bit 0 of k and bit 19 for bit 1.
constexpr uint32_t kClearGroupFirst = 22;
// Each base yields four consecutive command words, so four bases fill exactly the sixteen zero
// places 22 to 37 of kCommandWords.
constexpr uint32_t kClearGroupBases[] = {0xdc30f000, 0xdc302000, 0xdc30d000, 0xdc30e000};
// The drain sequence starts with command words 12 to 18, 0xd0d00000 through 0xd1200000. Inserting
// a word before them in kCommandWords means moving this index too.
constexpr uint32_t kEuDrainFirst = 12;
constexpr uint32_t kEuDrainWords = 7;

constexpr std::array<uint32_t, 8> kFfcConfig = {0x30002040, 0, 0x30002044, 0,
                                                0x30002048, 0, 0x3000204c, 0};
// Four entries of a header and two words. The middle words 0x00e00000, 7 and 0x001ffff8 share no
// bit and together make 0x00ffffff.
constexpr std::array<uint32_t, 12> kRegisterList1 = {
    0x31002808, 0x00e00000, 0x00ffffff, 0x3100280c, 7,          0x00ffffff,
    0x31002810, 7,          0x00ffffff, 0x31002814, 0x001ffff8, 0x00ffffff};
// The same headers in the same order as list 1, with 7 and 0x001ffff8 exchanged in the last three
// entries.
constexpr std::array<uint32_t, 12> kRegisterList2 = {
    0x31002808, 0x00e00000, 0x00ffffff, 0x3100280c, 0x001ffff8, 0x00ffffff,
    0x31002810, 0x001ffff8, 0x00ffffff, 0x31002814, 7,          0x00ffffff};
// The first header stands here twice on purpose of the layout: six headers make six entries, 18
// words in the template.
constexpr uint32_t kRegisterEntryHeaders[] = {0x31003490, 0x31003490, 0x31004884,
                                              0x31003888, 0x3100508c, 0x3100548c};
constexpr std::array<uint32_t, 22> kCeColorFill = {
    0x30030414, 0xffffffff, 0xffffffff, 0, 0, 0x3000044c, 0, 0, 0x30000450, 0, 0x30000410, 0,
    0x3000040c, 0, 0x30000400, 0, 0x30000404, 0x3fff3fff, 0xbdcc33c0, 0, 0, 0};
constexpr std::array<uint32_t, 25> kCeDescriptorCopy = {
    0x30000444, 0, 0, 0x30000448, 0, 0x3000044c, 0, 0, 0x30000450, 0, 0x30000410, 0,
    0x3000040c, 0, 0x3001042c, 0, 0, 0x30000400, 0, 0x30000404, 0x3fff3fff, 0xbdcc3080,
    0, 0, 0};
constexpr std::array<uint32_t, 18> kCeHostCopy = {
    0x3000044c, 0, 0, 0x30000450, 0, 0x30000410, 0, 0x3000040c, 0, 0x30000400, 0,
    0x30000404, 0x3fff3fff, 0xbdcc3000, 0, 0, 0, 0xc0000000};
constexpr std::array<uint32_t, 25> kCeDescriptorCopySharp = {
    0x30000444, 0, 0, 0x30000448, 0x05000000, 0x3000044c, 0, 0, 0x30000450, 0x05000000,
    0x30000410, 0xffffffff, 0, 0, 0, 0, 0, 0x30000400, 0, 0x30000404, 0x3fff3fff, 0xbdcc3080,
    0, 0, 0x00010000};
constexpr std::array<uint32_t, 18> kCeHostCopySharp = {
    0x3000044c, 0, 0, 0x30000450, 0x05000000, 0x30000410, 0xffffffff, 0, 0, 0x30000400, 0,
    0x30000404, 0x3fff3fff, 0xbdcc3300, 0, 0, 0x00010000, 0xc0000000};

// N is deduced from both arguments, so a template whose member and constant differ in length does
// not compile.
template <size_t N>
void copyWords(uint32_t (&to)[N], const std::array<uint32_t, N> &from)
{
    std::memcpy(to, from.data(), sizeof(to));
}

// Eight register entries of three words after the seven drain words.
void fillEuDrain(DUZ2Server_exc *pServer)
{
    uint32_t *out = pServer->templates.euDrain;
    // Reads the server's copy of the command words, so InitHardwareCommands_exc has to fill
    // commandWords before calling this.
    std::memcpy(out, &pServer->commandWords[kEuDrainFirst], kEuDrainWords * sizeof(uint32_t));
    out += kEuDrainWords;
    // The end is inclusive: 0x31001c04 to 0x31001c20 in steps of 4 is eight headers, 24 words,
    // which with the seven drain words makes 31 in all.
    for (uint32_t header = 0x31001c04; header <= 0x31001c20; header += 4) {
        *out++ = header;
        *out++ = 0x1c;
        *out++ = 0xff;
    }
}

void fillRegisterEntries(DUZ2Server_exc *pServer)
{
    uint32_t *out = pServer->templates.registerEntries;
    for (uint32_t header : kRegisterEntryHeaders) {
        *out++ = header;
        *out++ = 0;
        *out++ = 0x30000000;
    }
}

// ---------------------------------------------------------------------------------------
// Stage table, in stage order compute, domain, hull, geometry, vertex, pixel

constexpr DUZ2_STAGE_ENTRY_EXC kStages[DUZ2_STAGE_COUNT] = {
    {51, 52, 54, 56, 55, 53, 36, 56, 57, 0, 13, 5, 7, 27, 35, 37, 38, 0xd8d01000,
     stmInitShaderCsState_exc, stmGenerateShaderCsRegs_exc, stmiGenerateShaderCsInstanceRegs_exc},
    {18, 19, 21, 23, 22, 20, 82, 102, 103, 2, 21, 4, 6, 26, 34, 36, 37, 0xd9501000,
     stmInitShaderDsState_exc, stmGenerateShaderDsRegs_exc, stmiGenerateShaderDsInstanceRegs_exc},
    {12, 13, 15, 17, 16, 14, 59, 79, 80, 1, 20, 4, 6, 26, 34, 36, 37, 0xd9401000,
     stmInitShaderHsState_exc, stmGenerateShaderHsRegs_exc, stmiGenerateShaderHsInstanceRegs_exc},
    {24, 25, 27, 29, 28, 26, 59, 79, 80, 3, 14, 3, 5, 25, 33, 35, 36, 0xd8e01000,
     stmInitShaderGsState_exc, stmGenerateShaderGsRegs_exc, stmiGenerateShaderGsInstanceRegs_exc},
    {6, 7, 9, 11, 10, 8, 36, 56, 57, 0, 13, 5, 7, 27, 35, 37, 38, 0xd8d01000,
     stmInitShaderVsState_exc, stmGenerateShaderVsRegs_exc, stmiGenerateShaderVsInstanceRegs_exc},
    {36, 37, 39, 41, 40, 38, 145, 165, 166, 4, 18, 2, 4, 24, 32, 34, 35, 0xd9201000,
     stmInitShaderPsState_exc, stmGenerateShaderPsRegs_exc, stmiGenerateShaderPsInstanceRegs_exc},
};

// Computed at compile time and indexed by a byte value: entry 0xb5, binary 10110101, is 5.
constexpr std::array<uint8_t, 256> kBitCounts = [] {
    std::array<uint8_t, 256> counts{};
    for (unsigned i = 0; i < counts.size(); ++i)
        counts[i] = static_cast<uint8_t>(__builtin_popcount(i));
    return counts;
}();

// ---------------------------------------------------------------------------------------
// Options

struct OptionDef {
    // Made from the member's name by DUZ2_OPTION_DEF, so renaming a member of DUZ2_OPTIONS_EXC
    // also renames the key looked up in the registry.
    const char *key;
    // Byte offset of the member inside DUZ2_OPTIONS_EXC; optionAt turns it back into a reference.
    size_t offset;
    uint32_t value;
};

#define DUZ2_OPTION_DEF(key, value) {#key, offsetof(DUZ2_OPTIONS_EXC, key), value},
// The options are split in three so that the middle group is read only when KQGDW_MultiG_Enable is
// on after the first group has been read. Defaults are stored for all three groups regardless.
constexpr OptionDef kOptionsBeforeMultiG[] = {DUZ2_OPTIONS_BEFORE_MULTIG(DUZ2_OPTION_DEF)};
constexpr OptionDef kOptionsMultiG[] = {DUZ2_OPTIONS_MULTIG(DUZ2_OPTION_DEF)};
constexpr OptionDef kOptionsAfterMultiG[] = {DUZ2_OPTIONS_AFTER_MULTIG(DUZ2_OPTION_DEF)};
#undef DUZ2_OPTION_DEF

struct PrintFilterDef {
    const char *key;
    uint32_t *filter;
};

// The order matters beyond this table: copyFiltersTo and copyFiltersFrom use the same index for
// the image's printFilters array.
constexpr PrintFilterDef kPrintFilters[DUZ2_PRINT_FILTER_COUNT] = {
    {"KQGDW_DebugPrintFilter", &debug_filter},
    {"KQGDW_D3DPrintFilter", &d3d9_filter},
    {"KQGDW_D3D9VidmmPrintFilter", &d3d9_vidmm_filter},
    {"KQGDW_D3D10PrintFilter", &d3d10_filter},
    {"KQGDW_DUZ2PrintFilter", &duz2_filter},
};

constexpr char kWriteOptionsKey[] = "KQGDW_WriteRegOptions";
constexpr char kReloadOptionsKey[] = "KQGDW_Reload_Registry_Options";

uint32_t &optionAt(DUZ2_OPTIONS_EXC &options, const OptionDef &def)
{
    // Goes through the raw bytes of the structure, so every option in the lists has to be a 32-bit
    // member.
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(&options) + def.offset);
}

template <size_t N>
void storeDefaults(DUZ2_OPTIONS_EXC &options, const OptionDef (&defs)[N])
{
    for (const OptionDef &def : defs)
        optionAt(options, def) = def.value;
}

// The status of the last query.
template <size_t N>
int readOptions(DUZ2Server_exc *pServer, uint32_t context, int writeBack,
                const OptionDef (&defs)[N])
{
    // Each query writes to the option in place, where the default already stands. A later query
    // overwrites the status of an earlier one, so one failing key does not stop the rest.
    int status = 0;
    for (const OptionDef &def : defs)
        status = osRegQueryAndSet(pServer->pService, context, writeBack, def.key,
                                  &optionAt(pServer->options, def));
    return status;
}

bool inRange(uint32_t value, uint32_t first, uint32_t last)
{
    return value >= first && value <= last;
}

bool hardwareSliceBit(const DUZ2Server_exc *pServer)
{
    // False while no hardware information is attached. InitServer_exc runs hwmCreate_exc before
    // the options are set up, so the mask can be looked at here.
    return pServer->pHWInfo && (pServer->pHWInfo->sliceMask & 1u);
}

// Defaults that depend on the application, the hardware and the device kind.
void applyDependentDefaults(DUZ2Server_exc *pServer)
{
    // The cases below are independent, not exclusive: application 37 gets the allocation manager
    // and the compiler mask, and also the per-draw flush when command is at most 0x501. They run
    // before the option file is read, so they act as defaults that the file can replace.
    DUZ2_OPTIONS_EXC &o = pServer->options;
    const uint32_t app = DUZ2ApplicationId(pServer);
    const bool sliceBit = hardwareSliceBit(pServer);
    const bool video = pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO;

    if (inRange(app, 36, 40))
        o.KQGDW_Allocation_Manager = 1;
    // The processor count is asked for only when the application is 71, and only exactly four
    // configured processors turn the option on.
    if (DUZ2IsOneOf(app, {32, 33, 48, 60, 66}) || (app == 71 && sysconf(_SC_NPROCESSORS_CONF) == 4))
        o.KQGDW_KickOffPerDraw = 1;
    if (app == 37 && pServer->command <= 0x501)
        o.KQGDW_FlushPipePerDraw = 1;
    // All bits set except bit 22.
    if (DUZ2IsOneOf(app, {7, 8, 9, 72}) || inRange(app, 37, 41))
        o.KQGDW_Compiler_Opt_H = 0xffbfffff;
    if (DUZ2IsOneOf(app, {35, 42, 43, 44, 52, 58}))
        o.KQGDW_SsEnableZEQWFastPath = 1;
    // applyReadRules multiplies this by 10000 for the server image, so 600 becomes 6000000 there.
    if (app == 42)
        o.KQGDW_IdleCheckTime = 600;
    if (sliceBit) {
        o.KQGDW_ZL2ZL3BothEnable = 0;
        o.KQGDW_ForceHittestSizeZero = 1;
    }
    if (sliceBit || app == 64)
        o.KQDDM_ForceVsSIMD16 = 1;
    if (!video) {
        o.KQGDW_Enable_AF_TRI_Odd_Opt = 1;
        o.KQGDW_Enable_AF_BL_Odd_Opt = 1;
        o.KQGDW_Enable_AF_TRI_Angle_Opt = 1;
        o.KQGDW_Enable_AF_BL_Angle_Opt = 1;
        o.KQGDW_AF_TRI_Ratio_Quality_Level = 6;
        o.KQGDW_AF_BL_Ratio_Quality_Level = 10;
    }
    if (pfnCModelFlushEngine)
        o.KQGDW_Use_CnM_video_engine = 0;
}

// Rules applied to what the option file gave.
void applyReadRules(DUZ2Server_exc *pServer)
{
    // These run after the option file is read, so unlike the dependent defaults they win over what
    // the file says.
    DUZ2_OPTIONS_EXC &o = pServer->options;
    // Zero is not accepted as a count here; it is replaced by 10, and zero queued frames below by
    // 3.
    if (o.KQGDW_MaxRenameBufNum == 0)
        o.KQGDW_MaxRenameBufNum = 10;
    if (o.KQGDW_QueuedFrames == 0)
        o.KQGDW_QueuedFrames = 3;
    // Only 0, 1 and 2 are kept. For the four applications listed next the result is 2 whatever the
    // file held.
    if (o.KQGDW_DefaultPoolSettings > 2)
        o.KQGDW_DefaultPoolSettings = 0;
    if (DUZ2IsOneOf(DUZ2ApplicationId(pServer), {24, 33, 62, 73}))
        o.KQGDW_DefaultPoolSettings = 2;
    o.KQGDW_VideoSigMode |= 0x20;
    if (pServer->pImage)
        pServer->pImage->idleCheckTime = o.KQGDW_IdleCheckTime * 10000;
}

void copyFiltersTo(uint32_t (&filters)[DUZ2_PRINT_FILTER_COUNT])
{
    for (uint32_t i = 0; i < DUZ2_PRINT_FILTER_COUNT; ++i)
        filters[i] = *kPrintFilters[i].filter;
}

void copyFiltersFrom(const uint32_t (&filters)[DUZ2_PRINT_FILTER_COUNT])
{
    for (uint32_t i = 0; i < DUZ2_PRINT_FILTER_COUNT; ++i)
        *kPrintFilters[i].filter = filters[i];
}

int readPrintFilters(DUZ2Server_exc *pServer, uint32_t context, int writeBack)
{
    int status = 0;
    // Every filter is cleared before its query, so a value left by an earlier server does not
    // carry over.
    for (const PrintFilterDef &def : kPrintFilters) {
        *def.filter = 0;
        status = osRegQueryAndSet(pServer->pService, context, writeBack, def.key, def.filter);
    }
    return status;
}

// A registry write of 0; the text-file registry refuses it, so the file never changes.
int requestZeroWrite(DUZ2Server_exc *pServer, const char *key)
{
    uint32_t zero = 0;
    return osRegSet(pServer->pService, 1, key, sizeof(zero), &zero);
}

// ---------------------------------------------------------------------------------------
// The user 3D setting

void setVsync(DUZ2_OPTIONS_EXC &o, uint32_t value)
{
    // Two members hold the same choice and are written together so that they cannot disagree.
    o.KQGDW_OGL_VSYNC = value;
    o.vsync = value;
}

void applyVsync(DUZ2Server_exc *pServer)
{
    DUZ2_OPTIONS_EXC &o = pServer->options;
    // A reference, so a forced value found below also replaces the mode in the stored user
    // setting.
    uint32_t &mode = o.userSetting.Value[0];
    const char *key = pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO ? "KQGDW_OGL_VSYNC"
                                                                   : "KQGDW_ForceVSyncOn";
    uint32_t forced = 0;
    // Status 0 means the key was found, and it then overrides the user's mode: a forced 0 becomes
    // mode 3 and vsync 0, any other forced value becomes mode 2 and vsync 1. Without the key, mode
    // 1 gives 0x80000000, and modes other than 1 to 3 leave both vsync members as they were.
    if (osRegistryQuery(pServer->pService, 0, key, &forced) == 0)
        mode = forced == 0 ? 3 : 2;
    if (mode == 2)
        setVsync(o, 1);
    else if (mode == 3)
        setVsync(o, 0);
    else if (mode == 1)
        setVsync(o, 0x80000000);
}

void applyMultisample(DUZ2_OPTIONS_EXC &o)
{
    // Mode 4 gives 2 samples, 5 gives 4 and 6 gives 8, while mode 3 gives 0. The entries for modes
    // 0 and 2 only fill the array; the test below keeps them from being used and also bounds the
    // index.
    constexpr uint32_t kCounts[] = {0, 0x80000000, 0, 0, 2, 4, 8};  // by mode, 1 and 3-6
    const uint32_t mode = o.userSetting.Value[2];
    if (mode == 1 || inRange(mode, 3, 6))
        o.KQGDW_D3D_MultiSampleCount = kCounts[mode];
}

void applyAnisotropy(DUZ2_OPTIONS_EXC &o)
{
    struct Filters {
        uint32_t d3d, ogl;
    };
    // The Direct3D value is just 1 from mode 4 upwards, while the OpenGL value carries the degree:
    // mode 6 stores 1 and 8. Modes 0, 2 and those above 7 leave both options untouched.
    constexpr Filters kFilters[] = {{0, 0},  {0x80000000, 0x80000000}, {0, 0}, {0, 0},
                                    {1, 2},  {1, 4},                   {1, 8}, {1, 16}};
    const uint32_t mode = o.userSetting.Value[3];
    if (mode == 1 || inRange(mode, 3, 7)) {
        o.KQGDW_D3D_AnisotropicFilter = kFilters[mode].d3d;
        o.KQGDW_OGL_AnisotropicFilter = kFilters[mode].ogl;
    }
}

// ---------------------------------------------------------------------------------------
// The application profile

// The file's deciphered and checked contents, from the server image when it holds them.
int readProfileFile(DUZ2Server_exc *pServer, void **ppFile)
{
    // On success the caller owns the buffer in *ppFile. loadProfile frees it on failure too, so
    // ppFile has to start out null.
    DUZ2_SERVERIMAGE_EXC *image = pServer->pImage;
    // The image holds the bytes as they were after apmProcessFileData, so this path must not
    // process them again.
    if (image && image->profileCached == 1) {
        if (osAllocMem(image->profileLength, OS_TAG_DKQ, ppFile) != OS_MEM_OK)
            return kOutOfMemory;
        std::memcpy(*ppFile, image->profile, image->profileLength);
        return 0;
    }
    unsigned int length = 0;
    int status = pfnCModelFlushEngine ? osReadConfigFileCModel(kProfileFile, ppFile, &length)
                                      : osReadConfigFile(kProfileFile, ppFile, &length);
    // Works on the buffer in place; what follows, the image copy included, sees the processed
    // bytes.
    if (status == 0)
        status = apmProcessFileData(*ppFile, length);
    if (status != 0)
        return status;
    // A file larger than the image's buffer is still used, but it is read again by each server.
    // The flag is set last, once bytes and length are in place.
    if (image && image->profileCached == 0 && length <= DUZ2_IMAGE_PROFILE_SIZE) {
        std::memcpy(image->profile, *ppFile, length);
        image->profileLength = length;
        image->profileCached = 1;
    }
    return 0;
}

// Parses the file and matches its entries against the running program.
int loadProfilePatch(DUZ2Server_exc *pServer, const void *pFile)
{
    // Parsing takes two passes, first the size and then the data, and the patch below is built the
    // same way.
    const unsigned int dataSize = apmCalcDataSize(pFile);
    if (dataSize == 0)
        return kFailure;
    void *data = nullptr;
    if (osAllocMem(dataSize, OS_TAG_DKQ, &data) != OS_MEM_OK)
        return kOutOfMemory;
    int status = apmLoadData(data, dataSize, pFile);
    const auto *table = static_cast<const APMI_PATCH_DATA *>(data);
    const unsigned int patchSize = status == 0 ? apmCalcPatchSize(table, 0) : 0;
    void *patch = nullptr;
    // A patch size of zero ends with the same status as a failed allocation.
    if (status == 0 && (patchSize == 0 || osAllocMem(patchSize, OS_TAG_DKQ, &patch) != OS_MEM_OK))
        status = kOutOfMemory;
    if (status == 0)
        status = apmLoadPatch(table, static_cast<APM_PATCH_HEADER *>(patch), 0);
    // The parsed table is needed only while the patch is built, so it goes on success and on
    // failure alike.
    osFreeMem(data);
    if (status != 0) {
        osFreeMem(patch);
        return status;
    }
    // From here the server owns the patch; DestroyServer_exc frees it.
    pServer->pPatch = static_cast<APM_PATCH_HEADER *>(patch);
    return 0;
}

int loadProfile(DUZ2Server_exc *pServer)
{
    void *file = nullptr;
    int status = readProfileFile(pServer, &file);
    if (status == 0)
        status = loadProfilePatch(pServer, file);
    osFreeMem(file);
    return status;
}

// ---------------------------------------------------------------------------------------
// Creation

int initManagers(DUZ2Server_exc *pServer, const DUZ2_CREATESERVER_EXC *pCreate)
{
    int status = loadProfile(pServer);
    if (status != 0)
        return status;
    InitRegistryOptions_exc(pServer, 0);
    // Has to follow InitRegistryOptions_exc, which stores defaults or copies the whole cached
    // structure over the options and would wipe out the user's choices. It also keeps those
    // choices out of the copy that the image caches.
    LoadUserAppSetting_exc(pServer, pCreate->pUserSetting);
    status = hwmInitialize_exc(pServer);
    if (status < 0)
        return status;
    mmInit_exc(pServer);
    if (pServer->pService) {
        status = GetCTEDumpIsEnabled(pServer);
        if (status < 0)
            return status;
    }
    InitBitCountTable(pServer);
    pServer->clearState = 0;
    pServer->pRangeList = utlArrayListCreate(sizeof(HWM_RANGE_REQUEST_EXC), 32);
    pServer->pRangeList2 = utlArrayListCreate(sizeof(HWM_DEFERRED_RANGE_EXC), 32);
    // If only one list could be made it is not freed here; InitServer_exc reacts to the negative
    // status by calling DestroyServer_exc.
    if (!pServer->pRangeList || !pServer->pRangeList2)
        return kOutOfMemory;
    return status;
}

}  // namespace

// The memory the caller has to provide for pCreate->pServer. The size is fixed, so the argument is
// not looked at.
uint32_t CalcServerSize_exc(DUZ2_CREATESERVER_EXC *)
{
    return sizeof(DUZ2Server_exc);
}

int InitServer_exc(DUZ2_CREATESERVER_EXC *pCreate)
{
    if (!pCreate || !pCreate->pServer)
        return kInvalidArgument;
    DUZ2Server_exc *pServer = pCreate->pServer;
    // pImage is read from the caller's memory before the clear and put back after it, so the
    // caller must have set it, or made it null, before calling.
    DUZ2_SERVERIMAGE_EXC *image = pServer->pImage;
    std::memset(pServer, 0, sizeof(*pServer));
    pServer->pImage = image;
    pServer->serverId = ServerId++;
    pServer->deviceKind = pCreate->deviceKind;
    pServer->reserved = pCreate->reserved;
    pServer->version = pCreate->version;
    pServer->command = pCreate->command;
    pServer->creation = pCreate->creation;
    pServer->pService = pCreate->pService;

    cpumInitialize();
    mmInitSlotID_exc();
    InitShaderStageValueAndFuncTable_exc(pServer);
    InitRegImage_exc(pServer);
    int status = hwmCreate_exc(pServer, pCreate->pPciConfig);
    if (status < 0)
        return status;
    // Needs only the constants in this source, but has to come before anything that copies from
    // commandWords or the templates.
    InitHardwareCommands_exc(pServer);
    status = initManagers(pServer, pCreate);
    if (status < 0) {
        // Give back what the steps so far took: the shared blocks' count among it.
        DestroyServer_exc(pServer);
        return status;
    }
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    return status;
}

int DestroyServer_exc(DUZ2Server_exc *pServer)
{
    // Also runs on a partly built server after a failed creation, where fields not yet reached are
    // still zero from the clear. The server's own memory stays with the caller.
    mmFree_exc(pServer, &pServer->contextState);
    if (pServer->pService)
        mmDestroy(pServer->pService);
    hwmDestroy_exc(pServer);
    osFreeMem(pServer->pPatch);
    // Cleared, like the two lists below, so that no freed pointer stays in the server.
    pServer->pPatch = nullptr;
    utlArrayListDestroy(pServer->pRangeList);
    utlArrayListDestroy(pServer->pRangeList2);
    pServer->pRangeList = nullptr;
    pServer->pRangeList2 = nullptr;
    return 0;
}

void InitRegImage_exc(DUZ2Server_exc *pServer)
{
    pServer->regImage |= kRegImageBits;
}

void ContentFlagSet(DUZ2Server_exc *pServer, CMD_CONTENT_EXC kind)
{
    uint8_t &content = pServer->content.contentByte;
    // Any kind other than CMD_CONTENT_KIND1 clears the kind bit, so a call replaces the previous
    // kind. DUZ2CommandSpace passes this byte along as the flags of its next space request.
    content |= DUZ2_CONTENT_SET;
    if (kind == CMD_CONTENT_KIND1)
        content |= DUZ2_CONTENT_KIND1;
    else
        content &= static_cast<uint8_t>(~DUZ2_CONTENT_KIND1);
    pServer->content.word &= DUZ2_CONTENT_KEPT;
}

DUZ2CommandSpace::DUZ2CommandSpace(DUZ2Server_exc *pServer, uint32_t **ppCursor, uint32_t dwords,
                                   uint32_t allocations, uint32_t patches)
    : server_(pServer), caller_(ppCursor)
{
    // With a cursor from the caller the words go into space the caller already holds: nothing is
    // requested, and the size arguments are ignored.
    if (ppCursor) {
        cursor_ = *ppCursor;
        return;
    }
    // Without a service no space is requested and start_ stays unset, which makes release do
    // nothing.
    if (!pServer->pService)
        return;
    CMARG_GETSPACE space{};
    space.dwords = dwords;
    space.allocationEntries = allocations;
    space.patchEntries = patches;
    space.ppCursor = &cursor_;
    space.flags = pServer->content.contentByte;
    cmGetSpace(pServer->pService, &space);
    // Remembers where the space begins, so that release can work out how many words were written.
    start_ = cursor_;
}

void DUZ2CommandSpace::release()
{
    // The caller gets its cursor back moved past the new words and remains responsible for
    // releasing the space.
    if (caller_) {
        *caller_ = cursor_;
        return;
    }
    if (!start_)
        return;
    CMARG_RELEASESPACE written{};
    // A difference of uint32_t pointers, so it counts dwords and not bytes: moving the cursor by
    // three words reports 3.
    written.dwords = static_cast<uint64_t>(cursor_ - start_);
    cmReleaseSpace(server_->pService, &written);
    // Makes a second call a no-op for space that was requested here.
    start_ = nullptr;
}

void DUZ2AddAddressAt(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAllocation,
                      MM_DRIVERID_EXC driverId, uint32_t index, bool write, int64_t offset,
                      uint32_t *location)
{
    // A missing allocation registers nothing, so callers can pass optional surfaces without
    // testing them.
    if (!pAllocation)
        return;
    CMARG_ADDALLOCATION address{};
    address.pAllocation = mmSvcAllocation(pAllocation);
    address.flags = write ? 1 : 0;
    // The slot is the driver's base plus the index: index 2 is the third slot of that driver id.
    address.slotWord = static_cast<uint32_t>(SlotBase[driverId]) + index;
    address.offset = offset;
    address.pLocation = location;
    cmAddAllocation(pServer->pService, &address);
}

void DUZ2FreeSlotAt(DUZ2Server_exc *pServer, MM_DRIVERID_EXC driverId, uint32_t index,
                    uint32_t *location)
{
    CMARG_ADDALLOCATION slot{};
    // Computed as in DUZ2AddAddressAt, so the same driver id and index name the same slot in both.
    slot.slotWord = static_cast<uint32_t>(SlotBase[driverId]) + index;
    slot.pLocation = location;
    cmFreeSlot(pServer->pService, &slot);
}

void InitBitCountTable(DUZ2Server_exc *pServer)
{
    std::memcpy(pServer->bitCountTable, kBitCounts.data(), sizeof(pServer->bitCountTable));
}

void InitShaderStageValueAndFuncTable_exc(DUZ2Server_exc *pServer)
{
    std::memcpy(pServer->stages, kStages, sizeof(pServer->stages));
}

void InitHardwareCommands_exc(DUZ2Server_exc *pServer)
{
    std::memcpy(pServer->commandWords, kCommandWords, sizeof(kCommandWords));
    uint32_t *group = &pServer->commandWords[kClearGroupFirst];
    // Base 0xdc302000, for example, gives 0xdc302000, 0xdc302800, 0xdc382000 and 0xdc382800,
    // stored as words 26 to 29.
    for (uint32_t base : kClearGroupBases)
        for (uint32_t k = 0; k < 4; ++k)
            *group++ = base | ((k & 1u) << 11) | ((k >> 1) << 19);
    DUZ2_HWCMD_TEMPLATES_EXC &t = pServer->templates;
    fillEuDrain(pServer);
    copyWords(t.ffcConfig, kFfcConfig);
    copyWords(t.registerList1, kRegisterList1);
    copyWords(t.registerList2, kRegisterList2);
    fillRegisterEntries(pServer);
    copyWords(t.ceColorFill, kCeColorFill);
    copyWords(t.ceDescriptorCopy, kCeDescriptorCopy);
    copyWords(t.ceHostCopy, kCeHostCopy);
    copyWords(t.ceDescriptorCopySharp, kCeDescriptorCopySharp);
    copyWords(t.ceHostCopySharp, kCeHostCopySharp);
}

void LoadUserAppSetting_exc(DUZ2Server_exc *pServer, const UTIL_CFG3D_SETTING *pSetting)
{
    ACMARG_LOADDATA descriptor{};
    Cfg3DGetConst(nullptr, &descriptor);
    // The defaults go in first, so userSetting is filled even when no user setting is passed.
    pServer->options.userSetting = *descriptor.pDefGlobalSetting;
    // Without a user setting the three steps below are skipped, and vsync, multisampling and
    // anisotropy keep what the option file gave.
    if (!pSetting)
        return;
    pServer->options.userSetting = *pSetting;
    applyVsync(pServer);
    applyMultisample(pServer->options);
    applyAnisotropy(pServer->options);
}

int GetCTEDumpIsEnabled(DUZ2Server_exc *pServer)
{
    // The question is put to the kernel only when pfnCModelFlushEngine is set and a service
    // exists; otherwise the answer is 0 and counts as success.
    if (!pfnCModelFlushEngine || !pServer->pService) {
        pServer->cteDumpEnabled = 0;
        return 0;
    }
    uint32_t payload[ICD_GENERIC_PAYLOAD_LONG / sizeof(uint32_t)] = {ICD_GENERIC_CLASS_DUMP,
                                                                      ICD_GENERIC_DUMP_ENABLED};
    DUZ2ARG_ESCAPE escape{pServer->pService, 0, payload, ICD_GENERIC_PAYLOAD_LONG};
    const int status = cmEscape(&escape);
    // The payload serves for both question and answer: words 0 and 1 select the query and the
    // reply is read from word 4. On failure cteDumpEnabled keeps its earlier value.
    if (status == 0)
        pServer->cteDumpEnabled = payload[4];
    return status;
}

int InitRegistryOptions_exc(DUZ2Server_exc *pServer, uint32_t context)
{
    __ServiceRec *service = pServer->pService;
    DUZ2_SERVERIMAGE_EXC *image = pServer->pImage;
    uint32_t value = 0;
    // True only when the key can be read and is not zero; a missing key means no writing back.
    const int writeFlag = osRegistryQuery(service, context, kWriteOptionsKey, &value) == 0 && value;
    uint32_t reloadValue = 0;
    int status = osRegistryQuery(service, context, kReloadOptionsKey, &reloadValue);
    // A missing key counts as a request to reload. The cached options are therefore used only when
    // the key is present and holds 0.
    const bool reload = status != 0 || reloadValue != 0;
    if (image && reload) {
        image->optionsCached = 0;
        image->optionsCachedWord = 0;
    }
    const bool videoDevice = pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO;
    const uint32_t app = DUZ2ApplicationId(pServer);
    // The cache serves only the plain case: no matched application, context 0 and not the video
    // device kind, since those change the defaults. The status returned here is 0, because a
    // failed query would have forced a reload.
    if (service && !writeFlag && !videoDevice && context == 0 && !reload && app == 0 && image &&
        image->optionsCached == 1) {
        pServer->options = image->options;
        copyFiltersFrom(image->printFilters);
        return status;
    }

    DUZ2_OPTIONS_EXC &o = pServer->options;
    // Defaults come first, then the dependent defaults, then the file, then the rules on what was
    // read; each stage may overwrite the one before.
    storeDefaults(o, kOptionsBeforeMultiG);
    storeDefaults(o, kOptionsMultiG);
    storeDefaults(o, kOptionsAfterMultiG);
    o.EnabelResolve = 1;
    o.DrainPipe3DBlt = 0;
    std::memset(o.dumpDirectory, 0, sizeof(o.dumpDirectory));
    // sizeof counts the terminating zero, so six bytes are copied.
    std::memcpy(o.dumpDirectory, kDumpDirectory, sizeof(kDumpDirectory));
    applyDependentDefaults(pServer);
    readOptions(pServer, context, writeFlag, kOptionsBeforeMultiG);
    if (o.KQGDW_MultiG_Enable)
        readOptions(pServer, context, writeFlag, kOptionsMultiG);
    readOptions(pServer, context, writeFlag, kOptionsAfterMultiG);
    status = readPrintFilters(pServer, context, writeFlag);
    applyReadRules(pServer);

    if (writeFlag)
        status = requestZeroWrite(pServer, kWriteOptionsKey);
    // The conditions match those for using the cache, so values tuned for one application or for
    // the video kind do not reach other servers. The copy is taken after applyReadRules and is
    // complete.
    if (image && app == 0 && context == 0 && !videoDevice && image->optionsCached == 0) {
        image->options = o;
        copyFiltersTo(image->printFilters);
        image->optionsCached = 1;
        status = requestZeroWrite(pServer, kReloadOptionsKey);
    }
    return status;
}

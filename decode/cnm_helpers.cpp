// What the CnM codec paths share: the register preamble of every picture, the address
// registers of the lists with their relocations, the annotated register-list dump, the
// picture dumps, the copy of slice data into video memory, the firmware upload and the
// execute-status query.
#include "decode/DUZ2DecodeDevice9_exc.h"

#include <cstdio>
#include <cstring>

#include "decode/cnm_contexts.h"
#include "decode/tiled_surface.h"
#include "device/vpm9_blt.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/esc_icd_linux.h"

namespace {

// The preamble: filler pairs, then the engine set-up.
constexpr uint32_t kFillerRegister = 0x4DA44;
constexpr uint32_t kFillerPairs = 100;
constexpr uint32_t kSurfaceLayoutRegister = 0x4DD3C;
constexpr uint32_t kSurfaceFormatRegister = 0x4C110;
constexpr uint32_t kTiledLayout = 0x1E2000;
constexpr uint32_t kLinearLayout = 0x11E2000;
constexpr uint32_t kLinearNv12 = 4;

struct RegisterPair {
    uint32_t reg, value;
};

constexpr RegisterPair kSetUp[] = {
    {0x4C10C, 4}, {0x4C114, 0}, {0x4C170, 0}, {0x4C140, 0},
    {0x4C02C, 1},  // time-out on
    {0x4DC80, 0x100001FF}, {0x4C124, 0x4000000},
    {0x4C1B4, 0x20},  // at most 32 pictures
    {0x4DD14, 0x0FFF0003}, {0x4DD18, 17100000},
};

constexpr uint32_t kLongTimeOut = 28500000;

#define DUZ2_REGISTER_LIST "/root/reg/regAll.txt"

// The annotation of a (register, value) pair; the plain line for the others.
const char *registerLine(uint32_t reg, uint32_t value)
{
    switch (reg) {
    case 0x4C028: return "%08x %08x \t// TimeOut counter setting \r\n";
    case 0x4C02C:
        return value & 1 ? "%08x %08x \t// Turn on TimeOut \r\n" : "%08x %08x \t// Turn off TimeOut \r\n";
    case 0x4C10C:
        return value == 0x10000 ? "%08x %08x \t// MulitChunkEnable \r\n"
                                : "//****** FirmWareSetting *****/\r\n%08x %08x\r\n";
    case 0x4C110: return "%08x %08x \t// Set nv12\r\n";
    case 0x4C164: return "%08x %08x \t// Fire picture run \r\n";
    case 0x4C16C:
        switch (value) {
        case 0: return "%08x %08x \t// H.264\r\n";
        case 1: return "%08x %08x \t// VC1 or WMV9\r\n";
        case 2: return "%08x %08x \t// MPEG2\r\n";
        case 3: return "%08x %08x \t// MPEG4\r\n";
        default: return "%08x %08x\r\n";
        }
    case 0x4C178:
        switch (value) {
        case 0: return "%08x %08x \t// VLD\r\n";
        case 1: return "%08x %08x \t// IDCT or MPEG4 VLD Dixv311 case:\r\n";
        case 2: return "%08x %08x \t// MC\r\n";
        default: return "%08x %08x\r\n";
        }
    case 0x4C1A8: return "%08x %08x \t// Size of slice data or residual data \r\n";
    case 0x4C1AC: return "%08x %08x \t// slice data or residual data start address\r\n";
    case 0x4C1B4:
        return "%08x %08x \t// Set MAX picture count: 32 \r\n//**************************/\r\n";
    case 0x4C1BC: return "%08x %08x \t// DXVA Reset \r\n";
    case 0x4DD00: return "%08x %08x \t// Wait decode idle \r\n";
    default: return "%08x %08x\r\n";
    }
}

// The picture dumps' numbers, shared by every decode device of the process: pictures
// dumped, and fields seen since the last reset.
uint32_t dumpPicNumber = 0;
uint32_t FieldNumber = 0;

constexpr uint8_t kFramePicture = 3;
// Bytes of a dump's file name.
constexpr size_t kDumpPath = 80;

// The boot-code upload: three generic escapes of sub-code 0 on the default context.
constexpr uint32_t kBootCodeSubCode = 0;

}  // namespace

uint32_t *DUZ2DecodeDevice9_exc::FirmWareSetting_CnM(uint32_t *list)
{
    for (uint32_t i = 0; i < kFillerPairs; ++i) {
        *list++ = kFillerRegister;
        *list++ = 0;
    }
    for (const RegisterPair &pair : kSetUp) {
        *list++ = pair.reg;
        *list++ = pair.value;
    }
    const bool tiled = renderTarget && vpmiIsTiled(renderTarget);
    *list++ = kSurfaceLayoutRegister;
    *list++ = tiled ? kTiledLayout : kLinearLayout;
    *list++ = kSurfaceFormatRegister;
    *list++ = tiled || server->options.KQGDW_Enable_CnM_Dump ? 0 : kLinearNv12;
    return list;
}

uint32_t CnMTimeOut(uint32_t bytes, uint32_t wMB, uint32_t hMB)
{
    return bytes > 0x100000 || wMB > 120 || hMB > 64 ? kLongTimeOut : CNM_SHORT_TIME_OUT;
}

uint32_t *DUZ2DecodeDevice9_exc::PutCnMAddress(uint32_t *cursor, const uint32_t *listStart, uint32_t reg,
                                               MM_ALLOCATION_EXC *allocation, MM_DRIVERID_EXC driverId,
                                               uint32_t writeFlag, uint32_t offset)
{
    *cursor++ = reg;
    *cursor++ = allocation->kernelWord + offset;
    memMan.AddCmdPatch(static_cast<uint32_t>(cursor - 1 - listStart), allocation, driverId, writeFlag, offset);
    return cursor;
}

void DUZ2DecodeDevice9_exc::DumpCmd_CnM(const uint32_t *first, const uint32_t *last, uint32_t,
                                        uint32_t picNumber)
{
    OS_FILE *file = osOpenFile(DUZ2_REGISTER_LIST, OS_FILE_APPEND, 0);
    if (!file)
        return;
    char line[128];
    snprintf(line, sizeof line, "// Pic %d\r\n", picNumber);
    osWriteFile(file, 0, 0, line);
    for (const uint32_t *pair = first; pair + 2 <= last; pair += 2) {
        snprintf(line, sizeof line, registerLine(pair[0], pair[1]), pair[0], pair[1]);
        osWriteFile(file, 0, 0, line);
    }
    osCloseFile(file);
}

void DUZ2DecodeDevice9_exc::DumpImage_CnM(uint32_t subIndex, uint8_t pictureStructure,
                                          uint32_t binSize, int reset)
{
    if (reset)
        FieldNumber = dumpPicNumber = 0;
    const bool field = pictureStructure != kFramePicture;
    if (field)
        ++FieldNumber;
    char path[kDumpPath];
    snprintf(path, sizeof path, "YUV//%03d.nv12t", dumpPicNumber);
    vpmi9_DumpBINFile(server, renderTarget, subIndex, path, binSize);
    snprintf(path, sizeof path, "Z:\\BMP\\%03d.bmp", dumpPicNumber);
    vpmi9_DumpBMPFile(server, renderTarget, subIndex, path);
    // Both fields of a frame share its number.
    if (!(field && FieldNumber % 2 == 1))
        ++dumpPicNumber;
}

uint32_t DUZ2DecodeDevice9_exc::DumpDecodeRTBIN(uint32_t subIndex, const char *name, uint32_t binSize)
{
    char path[kDumpPath];
    snprintf(path, sizeof path, "c:\\kqdxvaDump\\%s_%04d.NV12", name, dumpFrameCount);
    return vpmi9_DumpBINFile(server, renderTarget, subIndex, path, binSize);
}

uint32_t DUZ2DecodeDevice9_exc::DumpDecodeRTBMP(uint32_t subIndex, const char *name)
{
    char path[kDumpPath];
    snprintf(path, sizeof path, "c:\\kqdxvaDump\\%s_%04d.bmp", name, dumpFrameCount);
    return vpmi9_DumpBMPFile(server, renderTarget, subIndex, path);
}

uint32_t DUZ2DecodeDevice9_exc::SaveSliceDateInVideoMemory_CnM(DUZ2Server_exc *pServer,
                                                               MM_ALLOCATION_EXC allocation,
                                                               uint32_t len, const void *data)
{
    const uint64_t size = allocation.size;
    if (!allocation.hAllocation || len > size)
        return DUZ2_DECODE_INVALID;
    void *cpu = nullptr;
    const int status = mmiLockAllocation_exc(pServer, &allocation, DUZ2_DECODE_LOCK, &cpu);
    if (status < 0)
        return static_cast<uint32_t>(status);
    memcpy(cpu, data, len);
    mmiUnlockAllocation_exc(pServer, &allocation);
    return 0;
}

// The kernel hands out the address of its boot-code area; the image is copied there.
// Without an answer nothing is copied and the upload stays to be done.
void DUZ2DecodeDevice9_exc::InitialBootCode_CnM()
{
    if (server->bootCodeLoaded)
        return;
    uint64_t area = 0;
    DUZ2ARG_ESCAPE2 escape{server->pService, 0, kBootCodeSubCode, nullptr, 0, &area, sizeof area};
    if (DUZ2Escape2(&escape) != 0 || area == 0)
        return;
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(area)), FirmWareData,
           DUZ2_CNM_FIRMWARE_BYTES);
    DUZ2ARG_ESCAPE2 start{server->pService, 0, kBootCodeSubCode, nullptr, 0, nullptr, 0};
    DUZ2Escape2(&start);
    uint32_t answer = 0;
    DUZ2ARG_ESCAPE2 done{server->pService, 0, kBootCodeSubCode, nullptr, 0, &answer, sizeof answer};
    DUZ2Escape2(&done);
    server->bootCodeLoaded = 1;
}

uint32_t DUZ2DecodeDevice9_exc::QueryDecodeExecuteStatus()
{
    return 0;
}

/*
 * Gives a caller the built-in 3D setting data and the two callbacks that read a packed entry, and
 * decodes such entries. Bit 0 of byte 4 is the enable flag; the fields after it go through
 * kFields, whose maps turn packed values into setting codes. The tables are constant and results
 * go to the caller's structures, so no state is shared between calls.
 */
#include "platform/Config3DSetting.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned int kCfg3DVersion = 0x10100;
constexpr unsigned int kKeep = 0xffffffffu;

const wchar_t kUserSettingFile[] = L"KQUserApp.cfg";

const UTIL_CFG3D_SETTING Cfg3DDefGlobalSetting = {{1, 1, 1, 1, 2, 2, 3, 3}};
const unsigned int Cfg3DFeature[8] = {0, 1, 2, 3, 7, 10, 11, 13};

// Packed value to setting code, one map per kind of field.
const unsigned int kMapA[4] = {0, 1, 3, 2};
const unsigned int kMapB[8] = {0, 1, 3, 4, 5, 6, 7, kKeep};
const unsigned int kMapC[4] = {0, 3, 2, kKeep};
const unsigned int kMapD[8] = {0, 3, 9, 10, 11, 12, kKeep, kKeep};

// Where each field lies among the 24 bits of bytes 4 to 6 (bit 0 is byte 4 bit 0).
struct PackedField {
    unsigned int firstBit;
    unsigned int width;
    const unsigned int* map;
};

const PackedField kFields[8] = {
    {1, 2, kMapA}, {3, 2, kMapA}, {5, 3, kMapB}, {8, 3, kMapB},
    {11, 2, kMapC}, {13, 2, kMapC}, {15, 2, kMapC}, {17, 3, kMapD},
};

// Needs at least 7 readable bytes at pEntry. Reading them one by one asks for no alignment and
// gives the same bits on either byte order.
std::uint32_t packedBits(const void* pEntry)
{
    const auto* bytes = static_cast<const unsigned char*>(pEntry);
    return std::uint32_t{bytes[4]} | std::uint32_t{bytes[5]} << 8 | std::uint32_t{bytes[6]} << 16;
}

}  // namespace

void Cfg3DGetConst(const wchar_t** ppFileName, ACMARG_LOADDATA* pLoadData)
{
    if (ppFileName != nullptr) {
        *ppFileName = kUserSettingFile;
    }
    if (pLoadData != nullptr) {
        pLoadData->FeatureCount = sizeof(Cfg3DFeature) / sizeof(Cfg3DFeature[0]);
        pLoadData->pFeatures = Cfg3DFeature;
        pLoadData->pDefGlobalSetting = &Cfg3DDefGlobalSetting;
        pLoadData->Version = kCfg3DVersion;
        pLoadData->pfnEnable = Cfg3DEnable;
        pLoadData->pfnMapPatch = Cfg3DMapPatch;
    }
}

unsigned int Cfg3DEnable(const void* pEntry)
{
    return pEntry != nullptr ? (packedBits(pEntry) & 1u) : 0;
}

void Cfg3DMapPatch(const void* pEntry, UTIL_CFG3D_SETTING* pSetting)
{
    if (pEntry == nullptr) {
        *pSetting = UTIL_CFG3D_SETTING{};
        return;
    }
    std::uint32_t bits = packedBits(pEntry);
    for (std::size_t i = 0; i < 8; ++i) {
        const PackedField& field = kFields[i];
        // For i = 0 with byte 4 equal to 0x04, (4 >> 1) & 3 is 2 and kMapA[2] gives code 3. The
        // mask keeps the index inside the field's map.
        unsigned int code = field.map[(bits >> field.firstBit) & ((1u << field.width) - 1u)];
        if (code != kKeep) {
            pSetting->Value[i] = code;
        }
    }
}

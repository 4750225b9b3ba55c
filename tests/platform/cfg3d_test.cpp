/*
 * Checks how the 3D settings of one application are described, switched on and unpacked from
 * packed entries. The tests build eight-byte entries, by hand or with a small packer, pass them to
 * Cfg3DEnable or Cfg3DMapPatch and compare the results with expected codes. Settings to be patched
 * are first filled with a marker, so a value that was left alone can be told from one that was
 * written.
 */
#include "platform/Config3DSetting.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <vector>

namespace {

// A packed entry: four bytes that are not read, then the bit fields in bytes 4 to 6.
struct PackedEntry {
    // The bytes outside the bit fields are 0xff, so a read that strays into them shows up as set
    // bits instead of passing as zero.
    unsigned char bytes[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0xff};
};

// Puts `value` into `width` bits at `firstBit` of bytes 4 to 6.
PackedEntry pack(unsigned int firstBit, unsigned int width, unsigned int value)
{
    PackedEntry entry;
    // The mask keeps a value from spilling into the next field. Value 3 in two bits at bit 15
    // gives 0x18000, which is 0x80 in byte 5 and 0x01 in byte 6.
    unsigned int bits = (value & ((1u << width) - 1u)) << firstBit;
    entry.bytes[4] = static_cast<unsigned char>(bits);
    entry.bytes[5] = static_cast<unsigned char>(bits >> 8);
    entry.bytes[6] = static_cast<unsigned char>(bits >> 16);
    return entry;
}

// Equals none of the codes in the maps below, so finding it afterwards means the value was not
// written.
constexpr unsigned int kBefore = 0x5a5a;

TEST(Cfg3D, GetConstDescribesTheSettings)
{
    const wchar_t* name = nullptr;
    ACMARG_LOADDATA data{};
    int marker = 0;
    data.pReserved[0] = &marker;
    Cfg3DGetConst(&name, &data);
    EXPECT_STREQ(name, L"KQUserApp.cfg");
    EXPECT_EQ(data.FeatureCount, 8u);
    EXPECT_EQ(std::vector<unsigned int>(data.pFeatures, data.pFeatures + 8),
              (std::vector<unsigned int>{0, 1, 2, 3, 7, 10, 11, 13}));
    const unsigned int* def = data.pDefGlobalSetting->Value;
    EXPECT_EQ(std::vector<unsigned int>(def, def + 8),
              (std::vector<unsigned int>{1, 1, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(data.Version, 0x10100u);
    EXPECT_EQ(data.pfnEnable, &Cfg3DEnable);
    EXPECT_EQ(data.pfnMapPatch, &Cfg3DMapPatch);
    EXPECT_EQ(data.pReserved[0], &marker);
    EXPECT_EQ(data.pReserved[1], nullptr);

    // Both pointers may be null; returning at all is the check.
    Cfg3DGetConst(nullptr, nullptr);
}

TEST(Cfg3D, EnableReadsBitZeroOfByteFour)
{
    PackedEntry entry;
    EXPECT_EQ(Cfg3DEnable(entry.bytes), 0u);
    entry.bytes[4] = 0x15;
    EXPECT_EQ(Cfg3DEnable(entry.bytes), 1u);
    EXPECT_EQ(Cfg3DEnable(nullptr), 0u);
}

TEST(Cfg3D, MapPatchExample)
{
    PackedEntry entry;
    // 0x15 is binary 10101: bit 0 is the enable bit, bits 1-2 and 3-4 each hold 2, which maps to
    // code 3, and bits 5-7 hold 0.
    entry.bytes[4] = 0x15;
    UTIL_CFG3D_SETTING setting;
    for (unsigned int& v : setting.Value) {
        v = kBefore;
    }
    Cfg3DMapPatch(entry.bytes, &setting);
    EXPECT_EQ(setting.Value[0], 3u);
    EXPECT_EQ(setting.Value[1], 3u);
    EXPECT_EQ(setting.Value[2], 0u);
}

// Every packed value of every field, against its code map; kBefore marks "keeps".
TEST(Cfg3D, MapPatchCodeMaps)
{
    struct Field {
        unsigned int firstBit, width;
        std::vector<unsigned int> codes;
    };
    const std::vector<unsigned int> mapA = {0, 1, 3, 2};
    const std::vector<unsigned int> mapB = {0, 1, 3, 4, 5, 6, 7, kBefore};
    const std::vector<unsigned int> mapC = {0, 3, 2, kBefore};
    const std::vector<unsigned int> mapD = {0, 3, 9, 10, 11, 12, kBefore, kBefore};
    const Field fields[8] = {
        {1, 2, mapA},  {3, 2, mapA},  {5, 3, mapB},  {8, 3, mapB},
        {11, 2, mapC}, {13, 2, mapC}, {15, 2, mapC}, {17, 3, mapD},
    };
    for (unsigned int f = 0; f < 8; ++f) {
        for (unsigned int packed = 0; packed < fields[f].codes.size(); ++packed) {
            PackedEntry entry = pack(fields[f].firstBit, fields[f].width, packed);
            UTIL_CFG3D_SETTING setting;
            for (unsigned int& v : setting.Value) {
                v = kBefore;
            }
            Cfg3DMapPatch(entry.bytes, &setting);
            EXPECT_EQ(setting.Value[f], fields[f].codes[packed]) << "field " << f + 1 << " packed " << packed;
        }
    }
}

TEST(Cfg3D, MapPatchWithoutEntryClearsTheSetting)
{
    UTIL_CFG3D_SETTING setting;
    for (unsigned int& v : setting.Value) {
        v = kBefore;
    }
    // A null entry writes zeros, unlike an unmapped packed value, which keeps what was there.
    Cfg3DMapPatch(nullptr, &setting);
    for (unsigned int v : setting.Value) {
        EXPECT_EQ(v, 0u);
    }
}

}  // namespace

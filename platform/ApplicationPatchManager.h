// Application profiles: the enciphered profile file "KQEApp.cfg", its parsed table, and
// the matching of its entries against the running executable into an APM_PATCH_HEADER
// (declared with osInitPatch, which fills the executable's texts).
#pragma once

#include <wchar.h>

#include <array>
#include <cstdint>

#include "platform/OS/Linux/os_file_icd.h"
#include "platform/export.h"

// Plaintext header of the profile file. The file is this header followed by the
// application entries, padded to whole 16-byte blocks and enciphered block by block with
// AES-256. All words are little-endian; offsets count bytes from the start of the
// plaintext, and texts are 32-bit wide characters ended by a zero character.
typedef struct KQGCFGFILE_HEADER {
    unsigned char Magic[4];     // "KQGC"
    unsigned int Version;       // 0x00010000
    unsigned int Length;        // meaningful plaintext bytes
    unsigned int FreeWord;      // not interpreted: lets a writer bring the CRC-32 to 0
    unsigned int ProfileWord;
    unsigned int PatchLength;   // bytes of every entry's patch bytes
    unsigned int AppCount;
} KQGCFGFILE_HEADER;

static_assert(sizeof(KQGCFGFILE_HEADER) == 28, "the entries begin at byte 28");

#define APM_FILE_VERSION 0x00010000u
#define APM_CIPHER_BLOCK 16u

// Condition kinds of an application entry.
#define APM_CONDITION_IMAGE_PATH 0u
#define APM_CONDITION_FILE_EXISTS 1u

// Parsed profile table: one block holding the records below, then the patch bytes, the
// fixed condition bytes and all texts, every pointer pointing into the block.
typedef struct APMI_CONDITION {
    unsigned int Kind;
    const void* pFixed;          // set only when the kind has fixed bytes
    const wchar_t* pTexts;       // the kind's texts, one after another
} APMI_CONDITION;

typedef struct APMI_CONDITION_GROUP {
    unsigned int ConditionCount;
    APMI_CONDITION* pConditions;
} APMI_CONDITION_GROUP;

typedef struct APMI_APP_ENTRY {
    unsigned int AppId;
    unsigned int Signature;      // CRC-32 of the entry's conditions
    const wchar_t* pText1;
    const wchar_t* pText2;
    const unsigned char* pPatch;
    unsigned int GroupCount;
    APMI_CONDITION_GROUP* pGroups;
} APMI_APP_ENTRY;

typedef struct APMI_PATCH_DATA {
    unsigned int ProfileWord;
    unsigned int PatchLength;
    unsigned int AppCount;
    APMI_APP_ENTRY* pApps;
} APMI_PATCH_DATA;

// Deciphers the file in place and checks it: 0 when valid, else 0x80000008.
KQG_EXPORT int apmProcessFileData(void* pFileData, unsigned int length);
// Size of the parsed table of a deciphered, checked file; 0 for a malformed file and for
// one whose table would take more than 64 bytes per byte of the file.
KQG_EXPORT unsigned int apmCalcDataSize(const void* pFileData);
// Parses the file into the block: 0 when the parse filled exactly `size` bytes.
KQG_EXPORT int apmLoadData(void* pData, unsigned int size, const void* pFileData);
// Size of the profile header for the running executable; 0 when its path is unknown.
KQG_EXPORT unsigned int apmCalcPatchSize(const APMI_PATCH_DATA* pData, unsigned int ignored);
// Fills the header and selects the first entry with a group whose conditions all hold.
KQG_EXPORT int apmLoadPatch(const APMI_PATCH_DATA* pData, APM_PATCH_HEADER* pHeader,
                            unsigned int ignored);

// Condition tests: non-zero when the condition holds for the header's executable.
KQG_EXPORT unsigned int dpImagePathMatch(const APM_PATCH_HEADER* pHeader, const void* pFixed,
                                         const wchar_t* pTexts);
KQG_EXPORT unsigned int dpFileExist(const APM_PATCH_HEADER* pHeader, const void* pFixed,
                                    const wchar_t* pTexts);

// The profile key: an option of the option file holding 64 hexadecimal digits, and the
// key used when the option is absent or not 64 hexadecimal digits.
#define APM_KEY_BYTES 32u
#define APM_ROUND_KEY_BYTES 240u
inline constexpr char kApmProfileKeyOption[] = "KQGSZ_AppProfileKey";
inline constexpr char kApmDefaultProfileKey[] =
    "8f68b76df71c83dfc39df1803385b2bc4a7fcce4144992313a07a60a7a949bb7";

// AES-256 arithmetic shared by the reader of the profile file and its writer (the
// profile tool): multiplication in GF(2^8), the S-box and the key schedule.
namespace apmi {

constexpr int kRounds = 14;
constexpr int kKeyWords = 8;

constexpr std::uint8_t xtime(std::uint8_t b)
{
    return static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) != 0 ? 0x1b : 0));
}

constexpr std::uint8_t gfMul(std::uint8_t a, std::uint8_t b)
{
    std::uint8_t product = 0;
    for (; b != 0; b >>= 1, a = xtime(a)) {
        if ((b & 1) != 0) {
            product ^= a;
        }
    }
    return product;
}

// The multiplicative inverse, x^254 by square and multiply (0 for 0). A search for the
// inverse would take more steps than compilers allow a constant evaluation.
constexpr std::uint8_t gfInverse(std::uint8_t x)
{
    std::uint8_t result = 1;
    std::uint8_t power = x;  // x^(2^i)
    for (unsigned exponent = 254; exponent != 0; exponent >>= 1) {
        if ((exponent & 1) != 0) {
            result = gfMul(result, power);
        }
        power = gfMul(power, power);
    }
    return result;
}

constexpr std::uint8_t rotl8(std::uint8_t b, int n)
{
    return static_cast<std::uint8_t>((b << n) | (b >> (8 - n)));
}

// The multiplicative inverse followed by the affine map.
constexpr std::array<std::uint8_t, 256> makeSBox()
{
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inv = gfInverse(static_cast<std::uint8_t>(x));
        box[x] = static_cast<std::uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^
                                           rotl8(inv, 4) ^ 0x63);
    }
    return box;
}

inline constexpr std::array<std::uint8_t, 256> SBox = makeSBox();

// The standard key schedule: the 15 round keys (APM_ROUND_KEY_BYTES) of a 32-byte key.
void keySchedule(const unsigned char* pKey, unsigned char* w);

}  // namespace apmi

// The parser behind apmCalcDataSize (null block: size only) and apmLoadData. With a block,
// returns 0 instead of the size when two entries have the same conditions.
unsigned int apmiLoadData(void* pData, const void* pFileData);
// Reads 64 hexadecimal digits; false, with the key untouched, for anything else.
bool apmiParseKey(const char* pHex, unsigned char* pKey);
// The 15 round keys in the form of the equivalent inverse cipher.
void apmiExpandKey(const unsigned char* pKey, unsigned char* pExpKey);
// Deciphers every whole 16-byte block in place.
void apmiDecipher(void* pData, unsigned int length, const unsigned char* pExpKey);

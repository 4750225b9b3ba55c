/*
 * Follows a profile file from enciphered bytes to the patch header chosen for the running
 * executable. Plaintexts come from small Profile values written by kqgprofile, and OpenSSL
 * enciphers them, so the decipher code is measured against an independent implementation.
 * apmProcessFileData deciphers and checks a buffer in place, apmCalcDataSize and apmLoadData turn
 * it into a table, and apmCalcPatchSize and apmLoadPatch turn the table into a header. In both
 * pairs the size call comes first, because the caller supplies the block. Tests that depend on
 * system paths run over mount overlays.
 */
#include "platform/ApplicationPatchManager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/OS/Linux/os_mem_icd.h"
#include "support/mount_namespace.h"
#include "tools/kqg_profile.h"

namespace {

using kqgprofile::Bytes;
using kqgprofile::Condition;
using kqgprofile::Entry;
using kqgprofile::Group;
using kqgprofile::Profile;
using Key = std::array<std::uint8_t, APM_KEY_BYTES>;

// The cast makes the code a negative int, so it can be compared directly with the int statuses the
// apm functions return.
constexpr int kFail = static_cast<int>(0x80000008u);

// Byte offsets of the first entry's words in a plaintext laid out by the writer.
constexpr std::size_t kEntry0 = sizeof(KQGCFGFILE_HEADER);
constexpr std::size_t kEntryText1 = kEntry0 + 4;
constexpr std::size_t kEntryPatch = kEntry0 + 12;
constexpr std::size_t kEntryGroups = kEntry0 + 16;
// An entry has five words, 20 bytes, so the count of its first group sits at +20 and that group's
// first condition at +24. These offsets hold only for the first group and its first condition,
// because what follows shifts with the number of conditions.
constexpr std::size_t kGroup0Count = kEntry0 + 20;
constexpr std::size_t kCondition0Kind = kEntry0 + 24;
constexpr std::size_t kCondition0Texts = kEntry0 + 32;

// A text that does not parse fails the test without stopping it, and the caller then gets an
// all-zero key, since a refused text leaves the output bytes as they were.
Key parseKey(const char* hex)
{
    Key key{};
    EXPECT_TRUE(apmiParseKey(hex, key.data()));
    return key;
}

Key defaultKey()
{
    return parseKey(kApmDefaultProfileKey);
}

// The inverse of parseKey: high half of each byte first, so 0x3c becomes "3c" and the 32 key bytes
// become exactly the 64 digits the parser demands.
std::string hexOf(const Key& key)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : key) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The independent cipher: whole blocks, electronic codebook, no padding.
Bytes opensslEncipher(const Bytes& plain, const Key& key)
{
    // The spare block gives EVP_EncryptUpdate and EVP_EncryptFinal_ex room to write; the resize at
    // the end cuts the result back to the bytes really written.
    Bytes out(plain.size() + APM_CIPHER_BLOCK);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
    // With padding off the output is as long as the input, 48 bytes giving 48. It also makes
    // EVP_EncryptFinal_ex fail on a partial block, so callers must pass whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + written, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// A plaintext whose CRC-32 is 0, padded to whole blocks.
Bytes sealed(Bytes plain)
{
    // The order matters: the CRC is forced over the meaningful bytes only, and the padding is
    // added afterwards so that it is not part of them.
    kqgprofile::forceCrcZero(plain);
    kqgprofile::padToBlocks(plain);
    return plain;
}

// Gives one entry with both condition kinds in its first group and an empty second group. Tests
// that overwrite words through the kEntry, kGroup0 and kCondition0 offsets rely on this shape, so
// reordering the conditions or groups changes what those tests hit.
Profile oneEntryProfile()
{
    Profile p;
    p.profileWord = 0x1234;
    p.patchLength = 8;
    Entry e;
    e.appId = 7;
    e.text1 = U"Player";
    e.text2 = U"Ünïcode";
    e.patch = std::vector<std::uint8_t>{1, 2, 3, 4, 0x11, 6, 7, 8};
    e.groups = {Group{{Condition{APM_CONDITION_IMAGE_PATH, U"player"},
                       Condition{APM_CONDITION_FILE_EXISTS, U"../lib/data"}}},
                Group{}};
    p.entries.push_back(e);
    return p;
}

std::string executablePath()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string toolPath()
{
    return std::string(KQG_BINARY_DIR) + "/tools/kqg_mkprofile";
}

std::u32string widen(const std::string& text)
{
    // Widens byte by byte, which gives the right characters only for ASCII text; a multi-byte
    // UTF-8 name would not come out as its code points.
    return std::u32string(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------
// The inverse cipher

TEST(ApmCipher, Fips197Aes256Vector)
{
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    Bytes block = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                   0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    const Bytes plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The round keys are expanded once and can then serve any number of blocks, as each block is
    // deciphered on its own.
    unsigned char expKey[APM_ROUND_KEY_BYTES];
    apmiExpandKey(key.data(), expKey);
    apmiDecipher(block.data(), static_cast<unsigned int>(block.size()), expKey);
    EXPECT_EQ(block, plain);

    // Checks the writer's own cipher in the forward direction. Both sides start from the same
    // plaintext and key, so their agreement does not depend on apmiDecipher.
    Bytes forward = plain;
    kqgprofile::encipher(forward, key.data());
    EXPECT_EQ(forward, opensslEncipher(plain, key));
}

TEST(ApmCipher, DeciphersWhatOpenSslEnciphersAndOnlyWholeBlocks)
{
    // A fixed seed gives the same key and plaintext on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    Key key{};
    for (auto& b : key) {
        b = static_cast<std::uint8_t>(gen());
    }
    Bytes plain(8 * APM_CIPHER_BLOCK);
    for (auto& b : plain) {
        b = static_cast<std::uint8_t>(gen());
    }
    Bytes data = opensslEncipher(plain, key);
    // Five bytes after eight whole blocks make a length of 133. apmiDecipher must change the first
    // 128 bytes and leave the incomplete ninth block exactly as it was.
    const Bytes tail = {1, 2, 3, 4, 5};
    data.insert(data.end(), tail.begin(), tail.end());

    unsigned char expKey[APM_ROUND_KEY_BYTES];
    apmiExpandKey(key.data(), expKey);
    apmiDecipher(data.data(), static_cast<unsigned int>(data.size()), expKey);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + plain.size()), plain);
    EXPECT_EQ(Bytes(data.begin() + plain.size(), data.end()), tail);
}

TEST(ApmCipher, KeyTextIsExactly64HexDigits)
{
    Key key{};
    // Upper-case digits are accepted: 64 times 'A' must give 0xaa in the last of the 32 bytes.
    std::string good(64, 'A');
    EXPECT_TRUE(apmiParseKey(good.c_str(), key.data()));
    EXPECT_EQ(key[31], 0xaa);
    Key untouched{};
    // One digit too few, one too many, a wrong last digit, and a space inside the right length.
    // The third has 63 good digits before the bad one, so the final comparison with a zero key
    // shows that nothing is stored until the whole text has been accepted.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                   std::string(63, 'a') + "g", std::string(62, 'a') + " a"}) {
        EXPECT_FALSE(apmiParseKey(bad.c_str(), untouched.data())) << bad;
    }
    EXPECT_EQ(untouched, Key{});
}

// ---------------------------------------------------------------------------------------
// Deciphering and checking the file, with the key of the option file

class ApmFileTest : public kqgtest::PrivateMountTest {
protected:
    void SetUp() override
    {
        kqgtest::PrivateMountTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be tested here
        // before mounts_ is used.
        if (IsSkipped()) {
            return;
        }
        etc_ = mounts_.Overlay("/etc/X11");
    }

    void setKeyOption(const std::string& value)
    {
        // Each line holds a name, a type and a value. The unrelated option comes first, so the key
        // has to be found by its name and not by its position. Each call replaces the previous
        // contents.
        kqgtest::WriteFile(etc_ + "/reg_option.conf",
                           "KQGDW_Other,REG_DWORD,1\n" + std::string(kApmProfileKeyOption) +
                               ",REG_SZ," + value + "\n");
    }

    // Takes the bytes by value because apmProcessFileData overwrites its input; the caller can
    // therefore use the same enciphered buffer for several checks.
    static int process(Bytes stored)
    {
        return apmProcessFileData(stored.data(), static_cast<unsigned int>(stored.size()));
    }

    std::string etc_;
};

TEST_F(ApmFileTest, AcceptsAFileEncipheredWithTheDefaultKeyAndDeciphersItInPlace)
{
    // Calls apmProcessFileData directly instead of through process(), because the deciphered
    // buffer itself is compared with the plaintext, padding included.
    Bytes plain = sealed(kqgprofile::buildPlaintext(oneEntryProfile()));
    Bytes stored = opensslEncipher(plain, defaultKey());
    ASSERT_EQ(apmProcessFileData(stored.data(), static_cast<unsigned int>(stored.size())), 0);
    EXPECT_EQ(stored, plain);
}

TEST_F(ApmFileTest, StoredLengthMustBeTheMeaningfulLengthRoundedUpToBlocks)
{
    Bytes plain = kqgprofile::buildPlaintext(Profile{});
    // A meaningful length of 33 rounds up to 48 stored bytes. The Length word has to be set before
    // sealing, since the CRC covers the header and a later change would spoil it.
    plain.resize(33, 0xee);
    kqgprofile::putWord(plain, offsetof(KQGCFGFILE_HEADER, Length), 33);
    Bytes stored = opensslEncipher(sealed(plain), defaultKey());
    ASSERT_EQ(stored.size(), 48u);

    struct Case {
        std::size_t length;
        int expected;
    };
    // Only 48 fits a meaningful length of 33. 47 and 49 are not whole blocks, 32 and 16 are whole
    // blocks but too short, and 0 leaves no header to read. Shorter copies are cut off and the
    // longer one gains a zero byte.
    for (Case c : {Case{48, 0}, Case{47, kFail}, Case{49, kFail}, Case{32, kFail}, Case{16, kFail},
                   Case{0, kFail}}) {
        Bytes copy = stored;
        copy.resize(c.length, 0);
        EXPECT_EQ(process(copy), c.expected) << c.length;
    }
}

TEST_F(ApmFileTest, RefusesBadMagicVersionOrCrc)
{
    const Bytes good = sealed(kqgprofile::buildPlaintext(oneEntryProfile()));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
    };
    const Case cases[] = {
        {"magic", [](Bytes& p) { p[3] = 'D'; }},
        {"version", [](Bytes& p) { kqgprofile::putWord(p, 4, 0x00010001); }},
        {"crc", [](Bytes& p) { p[kEntry0] ^= 1; }},
        {"free word", [](Bytes& p) { p[offsetof(KQGCFGFILE_HEADER, FreeWord)] ^= 0x80; }},
    };
    EXPECT_EQ(process(opensslEncipher(good, defaultKey())), 0);
    // Each change is made after sealing and the plaintext is then enciphered again, so the CRC no
    // longer comes to 0 in any of these cases.
    for (const Case& c : cases) {
        Bytes plain = good;
        c.spoil(plain);
        EXPECT_EQ(process(opensslEncipher(plain, defaultKey())), kFail) << c.name;
    }
    // A sound CRC does not make an unsound layout acceptable.
    Bytes unsound = kqgprofile::buildPlaintext(oneEntryProfile());
    // The text offset 0x10000 lies far past the end of this small file. Sealing comes after the
    // change this time, so the CRC is good and only the layout check can refuse the file.
    kqgprofile::putWord(unsound, kEntryText1, 0x10000);
    EXPECT_EQ(process(opensslEncipher(sealed(unsound), defaultKey())), kFail);
}

TEST_F(ApmFileTest, KeyComesFromTheOptionFile)
{
    Key own{};
    for (std::size_t i = 0; i < own.size(); ++i) {
        // The key bytes run from 0xa0 to 0xbf, so a swapped or shifted byte would give a different
        // key.
        own[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    const Bytes plain = sealed(kqgprofile::buildPlaintext(oneEntryProfile()));
    const Bytes ownFile = opensslEncipher(plain, own);
    const Bytes defaultFile = opensslEncipher(plain, defaultKey());

    setKeyOption(hexOf(own));
    EXPECT_EQ(process(ownFile), 0);
    // The option replaces the default key and is not tried in addition to it, so a file under the
    // default key is now refused.
    EXPECT_EQ(process(defaultFile), kFail);

    // A value that is not 64 hexadecimal digits leaves the default key.
    setKeyOption(hexOf(own).substr(1));
    // Dropping the first digit leaves 63. The two results swap within the same test, which
    // requires the option file to be read again after it is rewritten.
    EXPECT_EQ(process(ownFile), kFail);
    EXPECT_EQ(process(defaultFile), 0);
}

// ---------------------------------------------------------------------------------------
// Parsing

struct Table {
    std::vector<std::uint64_t> storage;  // 8-byte aligned, as osAllocMem's blocks
    unsigned int size = 0;

    // Rounds up to whole 8-byte words and adds one, so 20 bytes get four words and even size 0 has
    // real memory behind data(). size keeps the requested number, and inside() measures against
    // that, not against the spare bytes. The zero fill lets a test see whether the loader wrote
    // anything.
    explicit Table(unsigned int bytes) : storage((bytes + 7) / 8 + 1, 0), size(bytes) {}
    APMI_PATCH_DATA* data() { return reinterpret_cast<APMI_PATCH_DATA*>(storage.data()); }
    bool inside(const void* p) const
    {
        auto* begin = reinterpret_cast<const unsigned char*>(storage.data());
        auto* q = static_cast<const unsigned char*>(p);
        return q >= begin && q < begin + size;
    }
};

TEST(ApmParse, ParsedSizeEqualsTheCalculatedSizeAndTheTableHoldsTheEntry)
{
    Bytes plain = kqgprofile::buildPlaintext(oneEntryProfile());
    unsigned int size = apmCalcDataSize(plain.data());
    ASSERT_GT(size, 0u);
    Table table(size);
    ASSERT_EQ(apmLoadData(table.data(), size, plain.data()), 0);

    const APMI_PATCH_DATA* data = table.data();
    EXPECT_EQ(data->ProfileWord, 0x1234u);
    EXPECT_EQ(data->PatchLength, 8u);
    ASSERT_EQ(data->AppCount, 1u);
    const APMI_APP_ENTRY& app = data->pApps[0];
    EXPECT_EQ(app.AppId, 7u);
    EXPECT_NE(app.Signature, 0u);
    EXPECT_STREQ(app.pText1, L"Player");
    EXPECT_STREQ(app.pText2, L"Ünïcode");
    EXPECT_EQ(Bytes(app.pPatch, app.pPatch + 8), (Bytes{1, 2, 3, 4, 0x11, 6, 7, 8}));
    ASSERT_EQ(app.GroupCount, 2u);
    ASSERT_EQ(app.pGroups[0].ConditionCount, 2u);
    EXPECT_EQ(app.pGroups[1].ConditionCount, 0u);
    const APMI_CONDITION& exists = app.pGroups[0].pConditions[1];
    EXPECT_EQ(exists.Kind, APM_CONDITION_FILE_EXISTS);
    EXPECT_EQ(exists.pFixed, nullptr);
    EXPECT_STREQ(exists.pTexts, L"../lib/data");
    // The table's pointers must lead into its own block and not into the file buffer; this is what
    // allows the file to be freed as soon as it has been parsed.
    for (const void* p : {static_cast<const void*>(data->pApps), static_cast<const void*>(app.pText1),
                          static_cast<const void*>(app.pPatch), static_cast<const void*>(exists.pTexts)}) {
        EXPECT_TRUE(table.inside(p));
    }
}

TEST(ApmParse, OddPatchLengthKeepsTextsAligned)
{
    Profile p = oneEntryProfile();
    // wchar_t is 4 bytes on Linux, so a text placed straight after 5 patch bytes would be
    // misaligned. The size calculation and the loader must round in the same way, or the load into
    // a block of exactly the calculated size would fail.
    p.patchLength = 5;
    p.entries[0].patch = std::vector<std::uint8_t>{9, 8, 7, 6, 5};
    Bytes plain = kqgprofile::buildPlaintext(p);
    unsigned int size = apmCalcDataSize(plain.data());
    Table table(size);
    ASSERT_EQ(apmLoadData(table.data(), size, plain.data()), 0);
    const APMI_APP_ENTRY& app = table.data()->pApps[0];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(app.pText1) % alignof(wchar_t), 0u);
    EXPECT_STREQ(app.pGroups[0].pConditions[0].pTexts, L"player");
}

TEST(ApmParse, RepeatedConditionsAreReportedButTheTableIsComplete)
{
    Profile p;
    // The texts are a, b, a, so entry 3 repeats the condition of entry 1.
    for (std::uint32_t id : {1u, 2u, 3u}) {
        Entry e;
        e.appId = id;
        e.groups = {Group{{Condition{APM_CONDITION_IMAGE_PATH, id == 2 ? U"b" : U"a"}}}};
        p.entries.push_back(e);
    }
    Bytes plain = kqgprofile::buildPlaintext(p);
    unsigned int size = apmCalcDataSize(plain.data());
    Table table(size);
    // A failure status does not always mean an empty table here: all three entries are filled in,
    // and the repeated one is marked by a Signature of 0.
    EXPECT_EQ(apmLoadData(table.data(), size, plain.data()), kFail);
    const APMI_PATCH_DATA* data = table.data();
    ASSERT_EQ(data->AppCount, 3u);
    EXPECT_NE(data->pApps[0].Signature, 0u);
    EXPECT_NE(data->pApps[1].Signature, 0u);
    EXPECT_EQ(data->pApps[2].Signature, 0u);
    EXPECT_EQ(data->pApps[2].AppId, 3u);
    EXPECT_STREQ(data->pApps[2].pGroups[0].pConditions[0].pTexts, L"a");
}

// Every offset, count and text is checked against the meaningful length.
TEST(ApmParse, RefusesLayoutsThatReachOutsideTheFile)
{
    const Bytes good = kqgprofile::buildPlaintext(oneEntryProfile());
    const std::uint32_t n = static_cast<std::uint32_t>(good.size());
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
    };
    // The values sit close to the limits. Offset n is the first byte past the file, n - 2 leaves
    // two bytes with no terminator, and n - 7 leaves seven bytes for a patch of eight. Counts such
    // as 0x40000000 would wrap to 0 if multiplied by 4 in 32 bits. A length of kGroup0Count ends
    // the file right after the entry's five words, before its groups.
    const Case cases[] = {
        {"entry count", [](Bytes& p) { kqgprofile::putWord(p, 24, 2); }},
        {"text offset", [n](Bytes& p) { kqgprofile::putWord(p, kEntryText1, n); }},
        {"text without end", [n](Bytes& p) { kqgprofile::putWord(p, kEntryText1, n - 2); }},
        {"patch offset", [n](Bytes& p) { kqgprofile::putWord(p, kEntryPatch, n - 7); }},
        {"group count", [](Bytes& p) { kqgprofile::putWord(p, kEntryGroups, 0x40000000); }},
        {"condition count", [](Bytes& p) { kqgprofile::putWord(p, kGroup0Count, 0xffffffff); }},
        {"condition kind", [](Bytes& p) { kqgprofile::putWord(p, kCondition0Kind, 2); }},
        {"condition text", [n](Bytes& p) { kqgprofile::putWord(p, kCondition0Texts, n + 4); }},
        {"patch length", [n](Bytes& p) { kqgprofile::putWord(p, 20, n + 1); }},
        {"length below the header", [](Bytes& p) { kqgprofile::putWord(p, 8, 24); }},
        {"length below the entries", [](Bytes& p) { kqgprofile::putWord(p, 8, kGroup0Count); }},
    };
    ASSERT_GT(apmCalcDataSize(good.data()), 0u);
    for (const Case& c : cases) {
        Bytes plain = good;
        c.spoil(plain);
        EXPECT_EQ(apmCalcDataSize(plain.data()), 0u) << c.name;
        // Both functions have to refuse on their own: apmLoadData is given ample room, so its
        // failure comes from the layout and not from the block size.
        Table table(4096);
        EXPECT_EQ(apmLoadData(table.data(), table.size, plain.data()), kFail) << c.name;
    }
}

// Conditions may share one text, but each gets its own copy in the table: a table of
// more than 64 bytes per byte of the file is refused.
TEST(ApmParse, RefusesATableFarLargerThanTheFile)
{
    const std::u32string longText(1000, U'x');
    const auto sharing = [&](std::uint32_t conditions) {
        Group group;
        group.conditions.push_back(Condition{APM_CONDITION_IMAGE_PATH, longText});
        // The first condition keeps the long text and the added ones get a short placeholder, so
        // the writer lays out the long text once.
        group.conditions.resize(conditions, Condition{APM_CONDITION_IMAGE_PATH, U"y"});
        Profile p;
        p.entries.push_back(Entry{7, {}, {}, {}, {group}});
        Bytes plain = kqgprofile::buildPlaintext(p);
        const std::uint32_t shared = kqgprofile::getWord(plain, kCondition0Texts);
        // Points the text offsets of the remaining conditions at the first one's text. Conditions
        // are 12 bytes apart, so condition 2 is found 24 bytes further on.
        for (std::uint32_t c = 1; c < conditions; ++c)
            kqgprofile::putWord(plain, kCondition0Texts + 12 * c, shared);
        return plain;
    };

    const Bytes some = sharing(20);
    const unsigned int size = apmCalcDataSize(some.data());
    // Each copy takes 1001 characters of 4 bytes, terminator included, so 20 copies need 80080
    // bytes, just above the 80000 compared here.
    EXPECT_GT(size, 20 * 4000u) << "20 copies of the text";
    EXPECT_LE(size, 64 * some.size());
    Table table(size);
    // Equal conditions inside one group are not reported as repeated; that failure concerns
    // entries that repeat one another.
    EXPECT_EQ(apmLoadData(table.data(), size, some.data()), 0);

    const Bytes many = sharing(200);
    EXPECT_EQ(apmCalcDataSize(many.data()), 0u) << "about 100 bytes per byte of the file";
    // 200 copies need about 800 KB and this block has 1 MB, so the refusal comes from the ratio to
    // the file size and not from lack of room.
    Table large(1u << 20);
    EXPECT_EQ(apmLoadData(large.data(), large.size, many.data()), kFail);
}

TEST(ApmParse, LoadDataRefusesABlockTooSmallWithoutWritingIt)
{
    Bytes plain = kqgprofile::buildPlaintext(oneEntryProfile());
    unsigned int size = apmCalcDataSize(plain.data());
    Table table(size);
    // The calculated size is a strict minimum: 8 bytes less is refused, and AppCount keeps the
    // zero that Table put there.
    EXPECT_EQ(apmLoadData(table.data(), size - 8, plain.data()), kFail);
    EXPECT_EQ(table.data()->AppCount, 0u);
}

// ---------------------------------------------------------------------------------------
// Conditions

struct HeaderBlock {
    std::vector<std::uint64_t> storage = std::vector<std::uint64_t>(16, 0);
    std::wstring name;
    std::wstring dir;

    HeaderBlock(std::wstring fileName, std::wstring directory)
        : name(std::move(fileName)), dir(std::move(directory))
    {
        // The header points into this object's own strings, so the pointers are taken once the
        // members are built. A copy of a HeaderBlock would still point at the strings of its
        // source, so pass header() around and not the block.
        header()->fileName = name.data();
        header()->directory = dir.data();
    }
    APM_PATCH_HEADER* header() { return reinterpret_cast<APM_PATCH_HEADER*>(storage.data()); }
};

TEST(ApmCondition, ImagePathMatchesTheNameOrTheTailOfThePath)
{
    HeaderBlock block(L"player", L"/opt/media/bin/");
    struct Case {
        const wchar_t* text;
        unsigned int expected;
    };
    // A text without a separator must equal the whole file name, so "layer" and "binplayer" fail.
    // One with a separator is compared with the tail of directory plus name, character by
    // character: "in/player" holds although it starts inside "bin". A text longer than the full
    // path cannot match, and '/' and '\' are different characters here.
    const Case cases[] = {
        {L"player", 1},
        {L"Player", 0},
        {L"bin/player", 1},
        {L"in/player", 1},
        {L"/opt/media/bin/player", 1},
        {L"x/opt/media/bin/player", 0},
        {L"bin\\player", 0},
        {L"binplayer", 0},
        {L"media/player", 0},
        {L"layer", 0},
        {L"players", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dpImagePathMatch(block.header(), nullptr, c.text) != 0, c.expected != 0) << c.text;
    }
    HeaderBlock windowsStyle(L"player", L"C:\\media\\bin\\");
    EXPECT_NE(dpImagePathMatch(windowsStyle.header(), nullptr, L"bin\\player"), 0u);
    HeaderBlock noDirectory(L"player", L"");
    // Without a directory there is no path to compare, so a text with a separator cannot match.
    noDirectory.header()->directory = nullptr;
    EXPECT_EQ(dpImagePathMatch(noDirectory.header(), nullptr, L"bin/player"), 0u);
}

TEST(ApmCondition, FileExistsClimbsOneDirectoryPerLeadingGroup)
{
    kqgtest::TempDir tmp;
    std::filesystem::create_directories(tmp.File("a/b"));
    std::filesystem::create_directories(tmp.File("a/sibling"));
    kqgtest::WriteFile(tmp.File("a/b/here"), "");
    kqgtest::WriteFile(tmp.File("a/sibling/x"), "");
    kqgtest::WriteFile(tmp.File("top"), "");
    // The directory keeps its trailing slash, as in the header that apmLoadPatch fills, so a file
    // name can be appended directly.
    std::string dir = tmp.File("a/b/");
    HeaderBlock block(L"player", std::wstring(dir.begin(), dir.end()));

    // Twelve steps up go past the root from the temporary directory. If the climb merely stopped
    // there, the text would reach /tmp, which normally exists, so the expected 0 shows that
    // climbing too far is refused.
    std::wstring tooHigh;
    for (int i = 0; i < 12; ++i) {
        tooHigh += L"../";
    }
    struct Case {
        std::wstring text;
        unsigned int expected;
    };
    // From a/b/, "../sibling/x" leads to a/sibling/x and "../../top" to the top file, while
    // "../top" means a/top, which does not exist. A backslash after the dots is also taken as a
    // step up.
    const Case cases[] = {
        {L"here", 1},          {L"missing", 0},     {L"../sibling/x", 1}, {L"..\\sibling/x", 1},
        {L"../b/here", 1},     {L"../../top", 1},   {L"../top", 0},       {tooHigh + L"tmp", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dpFileExist(block.header(), nullptr, c.text.c_str()) != 0, c.expected != 0)
            << std::string(c.text.begin(), c.text.end());
    }
}

// ---------------------------------------------------------------------------------------
// Matching against the running executable

class Matcher {
public:
    explicit Matcher(const Profile& profile)
        : m_plain(kqgprofile::buildPlaintext(profile)), m_table(apmCalcDataSize(m_plain.data()))
    {
        EXPECT_EQ(apmLoadData(m_table.data(), m_table.size, m_plain.data()), 0);
    }

    // The header as the server keeps it, in memory of the driver's allocator.
    APM_PATCH_HEADER* load()
    {
        unsigned int size = apmCalcPatchSize(m_table.data(), 0);
        EXPECT_GT(size, 0u);
        void* memory = nullptr;
        EXPECT_EQ(osAllocMem(size, OS_TAG_DKQ, &memory), OS_MEM_OK);
        m_header = static_cast<APM_PATCH_HEADER*>(memory);
        // The filler makes any field that apmLoadPatch does not set stand out, so the later checks
        // for a zero id and a zero patch prove that the zeros were written.
        std::memset(memory, 0xcd, size);
        EXPECT_EQ(apmLoadPatch(m_table.data(), m_header, 0), 0);
        EXPECT_EQ(m_header->totalSize, size);
        return m_header;
    }

    ~Matcher() { osFreeMem(m_header); }

private:
    // Members are initialised in the order of declaration, and the table's size is calculated from
    // m_plain, so m_plain has to stay first.
    Bytes m_plain;
    Table m_table;
    APM_PATCH_HEADER* m_header = nullptr;
};

// The patch has 8 bytes, so the profile that uses the entry must have patchLength 8.
Entry entryWith(std::uint32_t id, std::vector<Group> groups, std::uint8_t patchByte)
{
    Entry e;
    e.appId = id;
    e.patch = std::vector<std::uint8_t>(8, patchByte);
    e.groups = std::move(groups);
    return e;
}

TEST(ApmMatch, FirstEntryWithAHoldingGroupWins)
{
    std::string exe = executablePath();
    std::string name = exe.substr(exe.rfind('/') + 1);
    Group never{{Condition{APM_CONDITION_IMAGE_PATH, U"no-such-program"}}};
    // Holds for the test program itself: its own file name, and a file of that name in its own
    // directory.
    Group byName{{Condition{APM_CONDITION_IMAGE_PATH, widen(name)},
                  Condition{APM_CONDITION_FILE_EXISTS, widen(name)}}};
    Profile p;
    p.profileWord = 0x55;
    p.patchLength = 8;
    p.entries = {entryWith(10, {}, 0xa),                 // no group: never chosen
                 entryWith(11, {never}, 0xb),
                 entryWith(12, {never, byName}, 0xc),    // the second group holds
                 entryWith(13, {Group{}}, 0xd)};          // an empty group holds too
    Matcher matcher(p);
    APM_PATCH_HEADER* header = matcher.load();
    EXPECT_EQ(header->appId, 12u);
    EXPECT_EQ(header->profileWord, 0x55u);
    EXPECT_EQ(header->patchLength, 8u);
    EXPECT_EQ(Bytes(header->patch, header->patch + 8), Bytes(8, 0xc));

    // Without entry 12 the search goes on to entry 13, whose single group has no conditions.
    p.entries.erase(p.entries.begin() + 2);
    Matcher emptyGroup(p);
    EXPECT_EQ(emptyGroup.load()->appId, 13u);
}

TEST(ApmMatch, NoMatchLeavesIdAndPatchZeroButKeepsTheExecutablesTexts)
{
    // No match is still a success: load() expects status 0, and an appId of 0 tells the caller
    // that nothing was chosen.
    Profile p;
    p.patchLength = 8;
    p.entries = {entryWith(10, {Group{{Condition{APM_CONDITION_IMAGE_PATH, U"no-such-program"}}}}, 0xa)};
    Matcher matcher(p);
    APM_PATCH_HEADER* header = matcher.load();
    EXPECT_EQ(header->appId, 0u);
    EXPECT_EQ(Bytes(header->patch, header->patch + 8), Bytes(8, 0));
    std::string exe = executablePath();
    std::string dir = exe.substr(0, exe.rfind('/') + 1);
    std::string name = exe.substr(exe.rfind('/') + 1);
    EXPECT_EQ(std::wstring(header->directory), std::wstring(dir.begin(), dir.end()));
    EXPECT_EQ(std::wstring(header->fileName), std::wstring(name.begin(), name.end()));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(header->directory) % alignof(wchar_t), 0u);
}

class ApmNoProcTest : public kqgtest::PrivateMountTest {};

TEST_F(ApmNoProcTest, UnknownExecutablePathGivesNoHeader)
{
    Profile p;
    p.patchLength = 8;
    // An empty group would hold for any program, so the failures below can only come from the
    // unknown path.
    p.entries = {entryWith(10, {Group{}}, 0xa)};
    Bytes plain = kqgprofile::buildPlaintext(p);
    Table table(apmCalcDataSize(plain.data()));
    ASSERT_EQ(apmLoadData(table.data(), table.size, plain.data()), 0);
    mounts_.Overlay("/proc");  // neither /proc/<pid>/exe nor /proc/<pid>/cmdline
    EXPECT_EQ(apmCalcPatchSize(table.data(), 0), 0u);
    std::vector<std::uint64_t> header(64, 0);
    EXPECT_EQ(apmLoadPatch(table.data(), reinterpret_cast<APM_PATCH_HEADER*>(header.data()), 0), kFail);
}

// ---------------------------------------------------------------------------------------
// The shipped file and the tool that makes it

class ApmShippedTest : public ApmFileTest {
protected:
    void SetUp() override
    {
        ApmFileTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Both profile directories are covered, so a KQEApp.cfg installed on the machine cannot
        // affect the result. The tests write to one or the other, which exercises both places.
        lib64_ = mounts_.Overlay("/usr/lib64/dri");
        lib_ = mounts_.Overlay("/usr/lib/dri");
    }

    // The server's sequence: read, decipher and check, parse, match.
    int readProfile(APM_PATCH_HEADER** ppHeader)
    {
        void* file = nullptr;
        unsigned int length = 0;
        int status = osReadConfigFile(L"KQEApp.cfg", &file, &length);
        if (status == 0) {
            status = apmProcessFileData(file, length);
        }
        if (status != 0) {
            osFreeMem(file);
            return status;
        }
        unsigned int size = apmCalcDataSize(file);
        void* data = nullptr;
        EXPECT_EQ(osAllocMem(size, OS_TAG_DKQ, &data), OS_MEM_OK);
        apmLoadData(data, size, file);
        // The table holds its own copies, so the file can go here; in the same way the table is
        // freed once the header has been filled.
        osFreeMem(file);
        auto* table = static_cast<APMI_PATCH_DATA*>(data);
        unsigned int patchSize = apmCalcPatchSize(table, 0);
        void* header = nullptr;
        EXPECT_EQ(osAllocMem(patchSize, OS_TAG_DKQ, &header), OS_MEM_OK);
        status = apmLoadPatch(table, static_cast<APM_PATCH_HEADER*>(header), 0);
        osFreeMem(data);
        *ppHeader = static_cast<APM_PATCH_HEADER*>(header);
        return status;
    }

    std::string lib64_;
    std::string lib_;
};

TEST_F(ApmShippedTest, TheShippedFileIsAcceptedAndATamperedCopyRefused)
{
    std::string shipped = kqgtest::ReadFile(std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg");
    ASSERT_FALSE(shipped.empty());
    kqgtest::WriteFile(lib_ + "/KQEApp.cfg", shipped);
    APM_PATCH_HEADER* header = nullptr;
    ASSERT_EQ(readProfile(&header), 0);
    // The test program is not named in the shipped file, so it gets the result for no match.
    EXPECT_EQ(header->appId, 0u);
    EXPECT_GE(header->patchLength, 5u);  // the resource lock reads the fifth patch byte
    osFreeMem(header);

    // One flipped bit garbles its whole 16-byte block when deciphered. The first block holds the
    // magic; the last holds at least one meaningful byte, because the stored length is rounded up
    // by less than a block, so the CRC notices the change.
    for (std::size_t at : {std::size_t{0}, shipped.size() - 1}) {
        std::string tampered = shipped;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
        kqgtest::WriteFile(lib_ + "/KQEApp.cfg", tampered);
        EXPECT_EQ(readProfile(&header), kFail) << at;
    }
    // With the copy gone neither directory has a file, and reading must fail with the same status.
    std::remove((lib_ + "/KQEApp.cfg").c_str());
    EXPECT_EQ(readProfile(&header), kFail);
}

TEST_F(ApmShippedTest, ToolBuildsEntriesWithItsOwnKey)
{
    std::string exe = executablePath();
    std::string name = exe.substr(exe.rfind('/') + 1);
    kqgtest::TempDir tmp;
    kqgtest::WriteFile(tmp.File("profiles.txt"),
                       "# test profiles\n"
                       "profile-word 0x21\n"
                       "patch-length 6\n"
                       "entry 40\n"
                       "  text1 Some player\n"
                       "  patch 00 00 00 00 01 00\n"
                       "  group\n"
                       "    image-path no-such-program\n"
                       "entry 41\n"
                       "  patch 01 02 03 04 05 06\n"
                       "  group\n"
                       "    image-path " + name + "\n");
    Key own{};
    own.fill(0x3c);
    kqgtest::WriteFile(tmp.File("key"), hexOf(own) + "\n");
    // The key file goes first, then the description, then the output, which is written straight
    // into the overlaid directory that readProfile searches.
    std::string command = toolPath() + " --key-file " + tmp.File("key") + " " + tmp.File("profiles.txt") +
                          " " + lib64_ + "/KQEApp.cfg";
    ASSERT_EQ(std::system(command.c_str()), 0);

    APM_PATCH_HEADER* header = nullptr;
    EXPECT_EQ(readProfile(&header), kFail);  // the default key does not open it
    setKeyOption(hexOf(own));
    ASSERT_EQ(readProfile(&header), 0);
    // Entry 40 names a program that is not running, so the second entry is chosen, with its own
    // six patch bytes.
    EXPECT_EQ(header->appId, 41u);
    EXPECT_EQ(header->profileWord, 0x21u);
    EXPECT_EQ(Bytes(header->patch, header->patch + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    osFreeMem(header);
}

TEST(ApmTool, RefusesUnsoundDescriptions)
{
    kqgtest::TempDir tmp;
    // In order: a patch shorter than the declared length, a condition outside any group, two
    // entries with the same conditions, an id that is not a number, and an unknown keyword.
    const std::string cases[] = {
        "patch-length 2\nentry 1\npatch 01\n",
        "entry 1\nimage-path x\n",
        "entry 1\ngroup\nimage-path a\nentry 2\ngroup\nimage-path a\n",
        "entry one\n",
        "color red\n",
    };
    for (const std::string& description : cases) {
        kqgtest::WriteFile(tmp.File("d.txt"), description);
        std::string command = toolPath() + " " + tmp.File("d.txt") + " " + tmp.File("out.cfg") + " 2>/dev/null";
        EXPECT_NE(std::system(command.c_str()), 0) << description;
    }
    // The cases share one output path, so this shows that none of the refused descriptions left a
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(tmp.File("out.cfg")));
}

}  // namespace

/*
 * Deciphers an AES-256 profile file, checks it, parses it into one table block and picks the first
 * entry whose conditions fit the program a patch header describes. The raw file goes through
 * apmProcessFileData first; apmCalcDataSize and apmLoadData then size and fill the table, and
 * apmCalcPatchSize and apmLoadPatch size and fill the header. One walker reads the file for two
 * visitors: the first counts and so fixes the layout, the second copies into it. The table's
 * pointers lead into its own block, so it does not need the file buffer afterwards, but it must
 * not be moved.
 */
#include "platform/ApplicationPatchManager.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string.h>

#include "platform/InstanceCache.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_registry_icd.h"

namespace {

constexpr int kStatusFail = static_cast<int>(OS_STATUS_FAIL);
constexpr unsigned char kMagic[4] = {'K', 'Q', 'G', 'C'};
constexpr std::uint32_t kHeaderBytes = sizeof(KQGCFGFILE_HEADER);
constexpr std::uint32_t kEntryWords = 5;
constexpr std::uint32_t kConditionWords = 3;
constexpr std::uint32_t kWordBytes = 4;
constexpr std::uint32_t kCharBytes = sizeof(wchar_t);
// Table sizes are returned and allocated as unsigned int, so a larger total has to be refused
// before the cast would cut it down.
constexpr std::uint64_t kMaxTableSize = 0xffffffffu;
// Bytes of parsed table a file may ask for per byte of its own. The records of a sound
// file take a few times its bytes; only texts shared by many conditions, each condition
// getting its own copy at 4 bytes per character, make the table grow without bound.
constexpr std::uint64_t kMaxTablePerFileByte = 64;

static_assert(sizeof(wchar_t) == 4, "profile texts are 32-bit wide characters");

// ---------------------------------------------------------------------------------------
// AES-256 inverse cipher

using apmi::gfMul;
using apmi::kRounds;
using apmi::SBox;

// Inverts SBox by swapping index and value: SBox[0x53] is 0xed, so box[0xed] becomes 0x53. Every
// slot gets filled because the S-box is a permutation.
constexpr std::array<std::uint8_t, 256> makeInvSBox()
{
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        box[SBox[x]] = static_cast<std::uint8_t>(x);
    }
    return box;
}

constexpr std::array<std::uint8_t, 256> InvSBox = makeInvSBox();

// Stops the build if the forward table or its inversion is wrong, at known points of the AES
// S-box.
static_assert(SBox[0x00] == 0x63 && SBox[0x53] == 0xed && InvSBox[0x63] == 0x00);

using Block = std::uint8_t[APM_CIPHER_BLOCK];

// The state is column-major: byte r + 4c is row r of column c.
void addRoundKey(Block state, const unsigned char* pExpKey, int round)
{
    for (unsigned i = 0; i < APM_CIPHER_BLOCK; ++i) {
        state[i] ^= pExpKey[round * APM_CIPHER_BLOCK + i];
    }
}

void invSubBytes(Block state)
{
    for (unsigned i = 0; i < APM_CIPHER_BLOCK; ++i) {
        state[i] = InvSBox[state[i]];
    }
}

void invShiftRows(Block state)
{
    // Row r rotates right by r columns and row 0 stays. In row 1 the byte of column 0 goes to
    // column 1 and that of column 3 wraps to column 0. The row is gathered in rowBytes first,
    // since writing in place would overwrite bytes still to be moved.
    for (int row = 1; row < 4; ++row) {
        std::uint8_t rowBytes[4];
        for (int col = 0; col < 4; ++col) {
            rowBytes[(col + row) % 4] = state[row + 4 * col];
        }
        for (int col = 0; col < 4; ++col) {
            state[row + 4 * col] = rowBytes[col];
        }
    }
}

void invMixColumn(std::uint8_t* column)
{
    // All four inputs are copied first because each output byte depends on all of them and the
    // column is overwritten in place.
    std::uint8_t a0 = column[0], a1 = column[1], a2 = column[2], a3 = column[3];
    column[0] = gfMul(a0, 0x0e) ^ gfMul(a1, 0x0b) ^ gfMul(a2, 0x0d) ^ gfMul(a3, 0x09);
    column[1] = gfMul(a0, 0x09) ^ gfMul(a1, 0x0e) ^ gfMul(a2, 0x0b) ^ gfMul(a3, 0x0d);
    column[2] = gfMul(a0, 0x0d) ^ gfMul(a1, 0x09) ^ gfMul(a2, 0x0e) ^ gfMul(a3, 0x0b);
    column[3] = gfMul(a0, 0x0b) ^ gfMul(a1, 0x0d) ^ gfMul(a2, 0x09) ^ gfMul(a3, 0x0e);
}

void invMixColumns(std::uint8_t* state)
{
    for (int col = 0; col < 4; ++col) {
        invMixColumn(state + 4 * col);
    }
}

// Runs the equivalent inverse cipher, in which the column mixing comes before the round key is
// added. That order gives the right plaintext only with the middle round keys already mixed by
// apmiExpandKey; the plain output of keySchedule does not fit here.
void decipherBlock(Block state, const unsigned char* pExpKey)
{
    addRoundKey(state, pExpKey, kRounds);
    for (int round = kRounds - 1; round >= 1; --round) {
        invSubBytes(state);
        invShiftRows(state);
        invMixColumns(state);
        addRoundKey(state, pExpKey, round);
    }
    invSubBytes(state);
    invShiftRows(state);
    addRoundKey(state, pExpKey, 0);
}

// Where the option or the default key cannot be read, the default is used.
void readProfileKey(unsigned char* pKey)
{
    char text[OS_REG_TEXT_SIZE] = {};
    if (osRegistryQuery(nullptr, 0, kApmProfileKeyOption, text) != 0 ||
        !apmiParseKey(text, pKey)) {
        apmiParseKey(kApmDefaultProfileKey, pKey);
    }
    explicit_bzero(text, sizeof(text));
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------
// The deciphered file: every read is checked against its meaningful length.

class FileView {
public:
    FileView(const void* pFile, std::uint32_t length)
        : m_bytes(static_cast<const unsigned char*>(pFile)), m_length(length)
    {
    }

    // The size is compared with what remains after the offset instead of adding the two, so a huge
    // size cannot wrap around and pass. With a length of 100, offset 96 and size 4 fit, while size
    // 5 does not. Offset 100 with size 0 is accepted.
    bool contains(std::uint64_t offset, std::uint64_t size) const
    {
        return offset <= m_length && size <= m_length - offset;
    }

    bool word(std::uint64_t offset, std::uint32_t& value) const
    {
        if (!contains(offset, kWordBytes)) {
            return false;
        }
        // Offsets in the file need not be multiples of four, so the word is copied rather than
        // read through a cast pointer.
        std::memcpy(&value, m_bytes + offset, kWordBytes);
        return true;
    }

    // Characters of the text at `offset`, terminator included; false when it runs past
    // the end.
    bool textChars(std::uint64_t offset, std::uint32_t& chars) const
    {
        std::uint32_t c = 1;
        for (chars = 1;; ++chars) {
            // The offset is widened to 64 bits, so the scan ends at the file's end instead of
            // wrapping. The text "ab" gives 3 characters, an empty text 1.
            if (!word(offset + std::uint64_t{chars - 1} * kCharBytes, c)) {
                return false;
            }
            if (c == 0) {
                return true;
            }
        }
    }

    const unsigned char* at(std::uint64_t offset) const { return m_bytes + offset; }
    std::uint32_t length() const { return m_length; }

private:
    const unsigned char* m_bytes;
    std::uint32_t m_length;
};

std::uint32_t plainLength(const void* pFile)
{
    return static_cast<const KQGCFGFILE_HEADER*>(pFile)->Length;
}

// Condition kinds: the test, the number of fixed bytes and of texts.
typedef unsigned int (*PFN_APM_CONDITION)(const APM_PATCH_HEADER*, const void*, const wchar_t*);

struct APMI_CONDITION_DEF {
    PFN_APM_CONDITION pfnTest;
    std::uint32_t FixedBytes;
    std::uint32_t TextCount;
};

// The kind number stored in the file is the index into this table, so the order of the rows is
// part of the file format and new kinds belong at the end. A row's byte and text counts also steer
// the parser, the table layout and the signature.
const APMI_CONDITION_DEF DFCDef[] = {
    {dpImagePathMatch, 0, 1},
    {dpFileExist, 0, 1},
};
constexpr std::uint32_t kConditionKinds = sizeof(DFCDef) / sizeof(DFCDef[0]);

// ---------------------------------------------------------------------------------------
// Parsing

struct Counts {
    // The sums are 64 bits wide so that they can pass the 32-bit table limit and be seen to do so.
    // Character counts include the terminators.
    std::uint64_t apps = 0;
    std::uint64_t groups = 0;
    std::uint64_t conditions = 0;
    std::uint64_t patches = 0;
    std::uint64_t fixedBytes = 0;
    std::uint64_t conditionChars = 0;
    std::uint64_t entryChars = 0;
};

// One application entry as the file has it.
struct FileEntry {
    std::uint32_t appId, text1, text2, patch, groupCount;
};

// Visits the file's entries, groups and conditions in order, checking every offset, count
// and text against the meaningful length. The visitor's callbacks see checked data only.
template <class Visitor>
bool walkFile(const FileView& file, Visitor& visitor)
{
    std::uint32_t patchLength = 0;
    std::uint32_t appCount = 0;
    // The patch length is checked against the file here, before any entry uses it, because it also
    // sizes the patch area of the header even when no entry carries a patch.
    if (!file.word(offsetof(KQGCFGFILE_HEADER, PatchLength), patchLength) ||
        !file.word(offsetof(KQGCFGFILE_HEADER, AppCount), appCount) ||
        !file.contains(0, patchLength)) {
        return false;
    }
    // Records are read one after another from the end of the header: an entry's five words, then
    // each of its groups with its conditions, then the next entry. An entry with one group of two
    // conditions takes 20 + 4 + 2 * 12 = 48 bytes. Texts and patches are reached by offset from
    // the file's start and do not move the cursor.
    std::uint64_t cursor = kHeaderBytes;
    for (std::uint32_t app = 0; app < appCount; ++app) {
        std::uint32_t words[kEntryWords];
        for (std::uint32_t i = 0; i < kEntryWords; ++i) {
            if (!file.word(cursor + i * kWordBytes, words[i])) {
                return false;
            }
        }
        cursor += kEntryWords * kWordBytes;
        FileEntry entry{words[0], words[1], words[2], words[3], words[4]};
        std::uint32_t text1Chars = 0;
        std::uint32_t text2Chars = 0;
        // An offset of 0 means the entry has no such text or patch; its character count then stays
        // 0. A condition's text offset has no such meaning and is always followed.
        if ((entry.text1 != 0 && !file.textChars(entry.text1, text1Chars)) ||
            (entry.text2 != 0 && !file.textChars(entry.text2, text2Chars)) ||
            (entry.patch != 0 && !file.contains(entry.patch, patchLength))) {
            return false;
        }
        if (!visitor.entry(entry, text1Chars, text2Chars)) {
            return false;
        }
        // A huge group or condition count cannot keep these loops running long, since every pass
        // consumes file words and the first read past the end fails the walk.
        for (std::uint32_t group = 0; group < entry.groupCount; ++group) {
            std::uint32_t conditionCount = 0;
            if (!file.word(cursor, conditionCount)) {
                return false;
            }
            cursor += kWordBytes;
            visitor.group(conditionCount);
            for (std::uint32_t c = 0; c < conditionCount; ++c) {
                std::uint32_t kind = 0, fixed = 0, texts = 0;
                // The kind is tested here because it indexes DFCDef just below, and again later in
                // the visitors, the signature and the matching, none of which checks it.
                if (!file.word(cursor, kind) || !file.word(cursor + 4, fixed) ||
                    !file.word(cursor + 8, texts) || kind >= kConditionKinds) {
                    return false;
                }
                cursor += kConditionWords * kWordBytes;
                const APMI_CONDITION_DEF& def = DFCDef[kind];
                if (def.FixedBytes != 0 && !file.contains(fixed, def.FixedBytes)) {
                    return false;
                }
                std::uint64_t textChars = 0;
                // The texts of one condition lie back to back, so each starts where the terminator
                // of the previous one ended; only the first has an offset in the file.
                for (std::uint32_t t = 0; t < def.TextCount; ++t) {
                    std::uint32_t chars = 0;
                    if (!file.textChars(texts + textChars * kCharBytes, chars)) {
                        return false;
                    }
                    textChars += chars;
                }
                if (!visitor.condition(kind, fixed, texts, textChars)) {
                    return false;
                }
            }
        }
    }
    return true;
}

constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Byte positions of the parts of the table block.
struct Layout {
    std::uint64_t apps, groups, conditions, patches, fixed, conditionTexts, entryTexts, size;
};

// The texts follow the patch and fixed bytes, aligned for wide characters.
Layout layoutOf(const Counts& n, std::uint32_t patchLength)
{
    // Records come first and byte data of arbitrary length after them, so an odd patch length
    // cannot shift a record off its alignment. If the fixed bytes end at 1001, the condition texts
    // start at 1004. The block itself must be aligned for the records.
    Layout l{};
    l.apps = sizeof(APMI_PATCH_DATA);
    l.groups = l.apps + n.apps * sizeof(APMI_APP_ENTRY);
    l.conditions = l.groups + n.groups * sizeof(APMI_CONDITION_GROUP);
    l.patches = l.conditions + n.conditions * sizeof(APMI_CONDITION);
    l.fixed = l.patches + n.patches * patchLength;
    l.conditionTexts = alignUp(l.fixed + n.fixedBytes, alignof(wchar_t));
    l.entryTexts = l.conditionTexts + n.conditionChars * kCharBytes;
    l.size = l.entryTexts + n.entryChars * kCharBytes;
    return l;
}

class CountingVisitor {
public:
    // The limit grows with the file: 1000 bytes of file allow a table of 64000 bytes, capped at
    // what 32 bits can hold. It is tested during the walk, so a file that asks for too much is
    // given up early.
    CountingVisitor(std::uint32_t patchLength, std::uint32_t fileLength)
        : m_patchLength(patchLength),
          m_limit(std::min(kMaxTableSize, kMaxTablePerFileByte * fileLength))
    {
    }

    bool entry(const FileEntry& e, std::uint32_t text1Chars, std::uint32_t text2Chars)
    {
        ++m_counts.apps;
        m_counts.patches += e.patch != 0 ? 1 : 0;
        m_counts.entryChars += std::uint64_t{text1Chars} + text2Chars;
        return withinLimit();
    }

    void group(std::uint32_t) { ++m_counts.groups; }

    bool condition(std::uint32_t kind, std::uint32_t, std::uint32_t, std::uint64_t textChars)
    {
        ++m_counts.conditions;
        m_counts.fixedBytes += DFCDef[kind].FixedBytes;
        m_counts.conditionChars += textChars;
        return withinLimit();
    }

    const Counts& counts() const { return m_counts; }

private:
    // Texts may be shared by many conditions, so the table can outgrow the file.
    bool withinLimit() const { return layoutOf(m_counts, m_patchLength).size <= m_limit; }

    Counts m_counts;
    std::uint32_t m_patchLength;
    std::uint64_t m_limit;
};

// Fills the table block; runs over a file that the counting walk has accepted.
class FillingVisitor {
public:
    FillingVisitor(const FileView& file, unsigned char* pBlock, const Layout& layout,
                   std::uint32_t patchLength)
        : m_file(file), m_block(pBlock), m_patchLength(patchLength),
          m_apps(reinterpret_cast<APMI_APP_ENTRY*>(pBlock + layout.apps)),
          m_group(reinterpret_cast<APMI_CONDITION_GROUP*>(pBlock + layout.groups)),
          m_condition(reinterpret_cast<APMI_CONDITION*>(pBlock + layout.conditions)),
          m_patch(pBlock + layout.patches), m_fixed(pBlock + layout.fixed),
          m_conditionText(reinterpret_cast<wchar_t*>(pBlock + layout.conditionTexts)),
          m_entryText(reinterpret_cast<wchar_t*>(pBlock + layout.entryTexts))
    {
    }

    bool entry(const FileEntry& e, std::uint32_t text1Chars, std::uint32_t text2Chars)
    {
        APMI_APP_ENTRY& app = m_apps[m_appCount++];
        app.AppId = e.appId;
        app.pText1 = e.text1 != 0 ? copyText(m_entryText, e.text1, text1Chars) : nullptr;
        app.pText2 = e.text2 != 0 ? copyText(m_entryText, e.text2, text2Chars) : nullptr;
        // Without a patch, pPatch keeps the null that apmiLoadData's memset put there.
        if (e.patch != 0) {
            std::memcpy(m_patch, m_file.at(e.patch), m_patchLength);
            app.pPatch = m_patch;
            m_patch += m_patchLength;
        }
        app.GroupCount = e.groupCount;
        // The walk reports an entry's groups right after the entry, so the group cursor already
        // stands where its first group will go. An entry without groups gets null, as the cursor
        // would otherwise point at a later entry's group. group() does the same with the condition
        // cursor.
        app.pGroups = e.groupCount != 0 ? m_group : nullptr;
        return true;
    }

    void group(std::uint32_t conditionCount)
    {
        m_group->ConditionCount = conditionCount;
        m_group->pConditions = conditionCount != 0 ? m_condition : nullptr;
        ++m_group;
    }

    bool condition(std::uint32_t kind, std::uint32_t fixed, std::uint32_t texts,
                   std::uint64_t textChars)
    {
        m_condition->Kind = kind;
        std::uint32_t fixedBytes = DFCDef[kind].FixedBytes;
        if (fixedBytes != 0) {
            std::memcpy(m_fixed, m_file.at(fixed), fixedBytes);
            m_condition->pFixed = m_fixed;
            m_fixed += fixedBytes;
        }
        // Every condition gets its own copy even where the file shares one text, which is why the
        // counting walk adds the characters again for each condition.
        m_condition->pTexts = copyText(m_conditionText, texts, textChars);
        ++m_condition;
        return true;
    }

    // Bytes filled, from the block's start to the end of the last entry text.
    std::uint64_t filled() const
    {
        // Entry texts are the last part of the layout, so their cursor ends at the block's full
        // size when the filling walk has copied just what was counted.
        return static_cast<std::uint64_t>(reinterpret_cast<const unsigned char*>(m_entryText) -
                                          m_block);
    }

private:
    const wchar_t* copyText(wchar_t*& cursor, std::uint32_t offset, std::uint64_t chars)
    {
        wchar_t* text = cursor;
        std::memcpy(text, m_file.at(offset), chars * kCharBytes);
        cursor += chars;
        return text;
    }

    const FileView& m_file;
    unsigned char* m_block;
    std::uint32_t m_patchLength;
    APMI_APP_ENTRY* m_apps;
    std::uint32_t m_appCount = 0;
    APMI_CONDITION_GROUP* m_group;
    APMI_CONDITION* m_condition;
    unsigned char* m_patch;
    unsigned char* m_fixed;
    wchar_t* m_conditionText;
    wchar_t* m_entryText;
};

// The sequence whose CRC-32 identifies an entry's conditions: the group count, every
// group's condition count, every condition's kind, then every condition's fixed bytes
// and texts.
std::uint64_t signatureBytes(const APMI_APP_ENTRY& app)
{
    // Must add up to exactly what serialiseConditions writes, as the buffer is allocated from this
    // sum. One group with one condition on the text "ab" gives 4 * (1 + 1) for the counts, 4 for
    // the kind and 12 for the text, 24 bytes in all.
    std::uint64_t bytes = kWordBytes * (1 + std::uint64_t{app.GroupCount});
    for (std::uint32_t g = 0; g < app.GroupCount; ++g) {
        const APMI_CONDITION_GROUP& group = app.pGroups[g];
        for (std::uint32_t c = 0; c < group.ConditionCount; ++c) {
            const APMI_CONDITION& condition = group.pConditions[c];
            const APMI_CONDITION_DEF& def = DFCDef[condition.Kind];
            bytes += kWordBytes + def.FixedBytes;
            const wchar_t* text = condition.pTexts;
            for (std::uint32_t t = 0; t < def.TextCount; ++t) {
                std::size_t chars = wcslen(text) + 1;
                bytes += chars * kCharBytes;
                text += chars;
            }
        }
    }
    return bytes;
}

unsigned char* putWord(unsigned char* cursor, std::uint32_t word)
{
    std::memcpy(cursor, &word, kWordBytes);
    return cursor + kWordBytes;
}

void serialiseConditions(const APMI_APP_ENTRY& app, unsigned char* cursor)
{
    // The counts in front keep different groupings apart: two conditions in one group begin with
    // 1, 2, the same two in separate groups with 2, 1, 1. The order of groups and conditions
    // matters too, so reordering them changes the signature.
    cursor = putWord(cursor, app.GroupCount);
    for (std::uint32_t g = 0; g < app.GroupCount; ++g) {
        cursor = putWord(cursor, app.pGroups[g].ConditionCount);
    }
    for (std::uint32_t g = 0; g < app.GroupCount; ++g) {
        for (std::uint32_t c = 0; c < app.pGroups[g].ConditionCount; ++c) {
            cursor = putWord(cursor, app.pGroups[g].pConditions[c].Kind);
        }
    }
    for (std::uint32_t g = 0; g < app.GroupCount; ++g) {
        const APMI_CONDITION_GROUP& group = app.pGroups[g];
        for (std::uint32_t c = 0; c < group.ConditionCount; ++c) {
            const APMI_CONDITION& condition = group.pConditions[c];
            const APMI_CONDITION_DEF& def = DFCDef[condition.Kind];
            if (def.FixedBytes != 0) {
                std::memcpy(cursor, condition.pFixed, def.FixedBytes);
                cursor += def.FixedBytes;
            }
            const wchar_t* text = condition.pTexts;
            for (std::uint32_t t = 0; t < def.TextCount; ++t) {
                std::size_t bytes = (wcslen(text) + 1) * kCharBytes;
                std::memcpy(cursor, text, bytes);
                cursor += bytes;
                text += bytes / kCharBytes;
            }
        }
    }
}

// 0 when the working sequence cannot be allocated.
std::uint32_t conditionSignature(const APMI_APP_ENTRY& app)
{
    std::uint64_t bytes = signatureBytes(app);
    void* sequence = nullptr;
    if (bytes > kMaxTableSize ||
        osAllocMem(static_cast<unsigned int>(bytes), OS_TAG_DKQ, &sequence) != OS_MEM_OK) {
        return 0;
    }
    serialiseConditions(app, static_cast<unsigned char*>(sequence));
    std::uint32_t crc = utlGetCRC32(sequence, static_cast<unsigned int>(bytes));
    osFreeMem(sequence);
    return crc;
}

// Signs every entry; false at the first entry whose conditions repeat an earlier one's.
bool signEntries(APMI_PATCH_DATA& table)
{
    for (std::uint32_t i = 0; i < table.AppCount; ++i) {
        std::uint32_t signature = conditionSignature(table.pApps[i]);
        // Only conditions are compared, not application ids or patches. A later entry with the
        // same conditions could not be chosen anyway, because apmLoadPatch stops at the first
        // match.
        for (std::uint32_t j = 0; j < i; ++j) {
            if (table.pApps[j].Signature == signature) {
                return false;
            }
        }
        table.pApps[i].Signature = signature;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Matching

bool isSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

bool groupHolds(const APM_PATCH_HEADER* pHeader, const APMI_CONDITION_GROUP& group)
{
    // All conditions of a group must hold, and testing stops at the first that fails. A group
    // without conditions holds for every program.
    for (std::uint32_t c = 0; c < group.ConditionCount; ++c) {
        const APMI_CONDITION& condition = group.pConditions[c];
        if (DFCDef[condition.Kind].pfnTest(pHeader, condition.pFixed, condition.pTexts) == 0) {
            return false;
        }
    }
    return true;
}

bool entryMatches(const APM_PATCH_HEADER* pHeader, const APMI_APP_ENTRY& app)
{
    // One holding group is enough, so groups are alternatives. An entry without groups matches
    // nothing, whereas one with an empty group matches everything and hides the entries after it.
    for (std::uint32_t g = 0; g < app.GroupCount; ++g) {
        if (groupHolds(pHeader, app.pGroups[g])) {
            return true;
        }
    }
    return false;
}

// The header's own fields and patch bytes, padded so that the executable's wide texts
// behind them are aligned.
std::uint64_t headerFixedSize(const APMI_PATCH_DATA* pData)
{
    return alignUp(offsetof(APM_PATCH_HEADER, patch) + std::uint64_t{pData->PatchLength},
                   alignof(wchar_t));
}

// Room left for the executable's texts that osInitPatch adds to the size.
constexpr std::uint64_t kMaxHeaderFixedSize = 0x7fffffffu;

bool checkPlaintext(const void* pFileData, unsigned int length)
{
    if (length < kHeaderBytes) {
        return false;
    }
    const auto* header = static_cast<const KQGCFGFILE_HEADER*>(pFileData);
    // The length comparison has to come first, since the checksum and the parser read up to Length
    // bytes. A Length of 100 needs a buffer of exactly 112 bytes, the next multiple of the cipher
    // block. The trial parse at the end builds nothing; it refuses files with bad offsets, counts
    // or kinds and those whose table would be too large.
    return length == alignUp(header->Length, APM_CIPHER_BLOCK) &&
           std::memcmp(header->Magic, kMagic, sizeof(kMagic)) == 0 &&
           header->Version == APM_FILE_VERSION &&
           utlGetCRC32(pFileData, header->Length) == 0 && apmiLoadData(nullptr, pFileData) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------

namespace apmi {

void keySchedule(const unsigned char* pKey, unsigned char* w)
{
    std::memcpy(w, pKey, APM_KEY_BYTES);
    std::uint8_t rcon = 1;
    for (int i = kKeyWords; i < 4 * (kRounds + 1); ++i) {
        std::uint8_t t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        // The first word of each key-sized group takes the previous word rotated by one byte,
        // substituted and combined with the round constant. The old t[0] is saved because it is
        // overwritten before it is needed for t[3].
        if (i % kKeyWords == 0) {
            std::uint8_t first = t[0];
            t[0] = static_cast<std::uint8_t>(SBox[t[1]] ^ rcon);
            t[1] = SBox[t[2]];
            t[2] = SBox[t[3]];
            t[3] = SBox[first];
            rcon = xtime(rcon);
        } else if (i % kKeyWords == 4) {
            // The extra substitution in the middle of each group, without rotation or constant,
            // belongs to 256-bit keys only.
            for (std::uint8_t& b : t) {
                b = SBox[b];
            }
        }
        for (int j = 0; j < 4; ++j) {
            w[4 * i + j] = w[4 * (i - kKeyWords) + j] ^ t[j];
        }
    }
}

}  // namespace apmi

bool apmiParseKey(const char* pHex, unsigned char* pKey)
{
    if (std::strlen(pHex) != 2 * APM_KEY_BYTES) {
        return false;
    }
    // The digits are collected in a local buffer so that pKey stays unchanged when a bad digit
    // turns up halfway. Both the failing and the successful path wipe it.
    unsigned char key[APM_KEY_BYTES];
    for (unsigned i = 0; i < APM_KEY_BYTES; ++i) {
        int high = hexDigit(pHex[2 * i]);
        int low = hexDigit(pHex[2 * i + 1]);
        if (high < 0 || low < 0) {
            explicit_bzero(key, sizeof(key));
            return false;
        }
        key[i] = static_cast<unsigned char>(high << 4 | low);
    }
    std::memcpy(pKey, key, sizeof(key));
    explicit_bzero(key, sizeof(key));
    return true;
}

void apmiExpandKey(const unsigned char* pKey, unsigned char* pExpKey)
{
    apmi::keySchedule(pKey, pExpKey);
    // The first and last round keys stay as they are, because decipherBlock adds them outside the
    // rounds that mix columns. The middle ones are mixed here to suit its order of steps.
    for (int round = 1; round < kRounds; ++round) {
        invMixColumns(pExpKey + round * APM_CIPHER_BLOCK);
    }
}

void apmiDecipher(void* pData, unsigned int length, const unsigned char* pExpKey)
{
    auto* bytes = static_cast<std::uint8_t*>(pData);
    // Each block is deciphered on its own and in place. The offset never passes the length, so the
    // unsigned difference cannot wrap. Of 40 bytes the first 32 are deciphered and the last 8 left
    // alone; checkPlaintext then refuses such a length.
    for (unsigned int offset = 0; length - offset >= APM_CIPHER_BLOCK; offset += APM_CIPHER_BLOCK) {
        decipherBlock(bytes + offset, pExpKey);
    }
}

unsigned int apmiLoadData(void* pData, const void* pFileData)
{
    // The header's Length is the bound for every read below, so the buffer must really hold that
    // many bytes. checkPlaintext compares the two before it calls this.
    FileView file(pFileData, plainLength(pFileData));
    std::uint32_t patchLength = static_cast<const KQGCFGFILE_HEADER*>(pFileData)->PatchLength;
    CountingVisitor counter(patchLength, file.length());
    if (!walkFile(file, counter)) {
        return 0;
    }
    Layout layout = layoutOf(counter.counts(), patchLength);
    // A null pData asks only for the size. Repeated conditions are not looked for on this path, so
    // a file can pass apmProcessFileData and apmCalcDataSize and still be refused when the table
    // is filled.
    if (pData == nullptr) {
        return static_cast<unsigned int>(layout.size);
    }
    auto* block = static_cast<unsigned char*>(pData);
    std::memset(block, 0, layout.size);
    FillingVisitor filler(file, block, layout, patchLength);
    // The result needs no test: the counting walk accepted the same bytes and the filling
    // callbacks always return true. The file must not change between the two walks, since the
    // copies rely on the counted sizes.
    walkFile(file, filler);
    const auto* header = static_cast<const KQGCFGFILE_HEADER*>(pFileData);
    auto* table = static_cast<APMI_PATCH_DATA*>(pData);
    table->ProfileWord = header->ProfileWord;
    table->PatchLength = header->PatchLength;
    table->AppCount = header->AppCount;
    table->pApps = reinterpret_cast<APMI_APP_ENTRY*>(block + layout.apps);
    // Runs last because signing reads the finished groups, conditions and texts through the
    // table's pointers. When it fails, pData has already been overwritten.
    if (!signEntries(*table)) {
        return 0;
    }
    return static_cast<unsigned int>(filler.filled());
}

int apmProcessFileData(void* pFileData, unsigned int length)
{
    if (pFileData == nullptr) {
        return kStatusFail;
    }
    unsigned char key[APM_KEY_BYTES];
    unsigned char ExpKey[APM_ROUND_KEY_BYTES];
    readProfileKey(key);
    apmiExpandKey(key, ExpKey);
    explicit_bzero(key, sizeof(key));
    // The file is deciphered in place before anything is checked, so after a failure the buffer no
    // longer holds the original bytes and cannot be passed in again.
    apmiDecipher(pFileData, length, ExpKey);
    explicit_bzero(ExpKey, sizeof(ExpKey));
    return checkPlaintext(pFileData, length) ? 0 : kStatusFail;
}

unsigned int apmCalcDataSize(const void* pFileData)
{
    return apmiLoadData(nullptr, pFileData);
}

int apmLoadData(void* pData, unsigned int size, const void* pFileData)
{
    unsigned int needed = apmiLoadData(nullptr, pFileData);
    // The size is worked out anew before anything is written, so a buffer that is too small is
    // refused untouched.
    if (needed == 0 || needed > size) {
        return kStatusFail;
    }
    // The given size must equal the one from apmCalcDataSize. A larger buffer is filled but still
    // reported as a failure.
    return apmiLoadData(pData, pFileData) == size ? 0 : kStatusFail;
}

unsigned int apmCalcPatchSize(const APMI_PATCH_DATA* pData, unsigned int ignored)
{
    std::uint64_t fixedSize = headerFixedSize(pData);
    if (fixedSize > kMaxHeaderFixedSize) {
        return 0;
    }
    unsigned int size = static_cast<unsigned int>(fixedSize);
    // osInitPatch gets the fixed size and adds the room for the executable's texts, so the result
    // covers the whole header. A return of 0 means failure.
    return osInitPatch(nullptr, ignored, &size) == 0 ? size : 0;
}

int apmLoadPatch(const APMI_PATCH_DATA* pData, APM_PATCH_HEADER* pHeader, unsigned int ignored)
{
    std::uint64_t fixedSize = headerFixedSize(pData);
    if (fixedSize > kMaxHeaderFixedSize) {
        return kStatusFail;
    }
    unsigned int size = static_cast<unsigned int>(fixedSize);
    // Must come before the matching, because the condition tests read the header's file name and
    // directory and nothing else here sets them. The starting size is the same as in
    // apmCalcPatchSize, so both calls reckon with the same fixed part; no buffer size is passed,
    // so the caller must have provided the room.
    int status = osInitPatch(pHeader, ignored, &size);
    if (status != 0) {
        return status;
    }
    pHeader->totalSize = size;
    pHeader->profileWord = pData->ProfileWord;
    pHeader->patchLength = pData->PatchLength;
    for (std::uint32_t i = 0; i < pData->AppCount; ++i) {
        const APMI_APP_ENTRY& app = pData->pApps[i];
        // The first matching entry wins, so the file's order decides between overlapping entries.
        // Its id is set even when it has no patch. Without a match the call still returns 0, and
        // neither the id nor the patch bytes are written here.
        if (entryMatches(pHeader, app)) {
            pHeader->appId = app.AppId;
            if (app.pPatch != nullptr) {
                std::memcpy(pHeader->patch, app.pPatch, pData->PatchLength);
            }
            break;
        }
    }
    return 0;
}

unsigned int dpImagePathMatch(const APM_PATCH_HEADER* pHeader, const void*, const wchar_t* pTexts)
{
    const wchar_t* text = pTexts;
    const wchar_t* name = pHeader->fileName;
    std::size_t m = wcslen(text);
    std::size_t k = wcslen(name);
    if (m == k) {
        return wcscmp(text, name) == 0 ? 1 : 0;
    }
    // A text longer than the file name must have a separator just before the name part, so
    // "mygame" does not match the file "game". Testing m < k first keeps the index from wrapping.
    if (m < k || !isSeparator(text[m - k - 1]) || pHeader->directory == nullptr) {
        return 0;
    }
    const wchar_t* dir = pHeader->directory;
    std::size_t dirLength = wcslen(dir);
    std::size_t fromDir = m - k;
    if (k + dirLength < m) {
        return 0;
    }
    // The front of the text is compared with the end of the directory, which must therefore end in
    // a separator. For "bin/game" and the file "game", fromDir is 4, and "bin/" is compared with
    // the last four characters of "/opt/x/bin/".
    return wmemcmp(text, dir + dirLength - fromDir, fromDir) == 0 &&
                   wmemcmp(text + fromDir, name, k) == 0
               ? 1
               : 0;
}

unsigned int dpFileExist(const APM_PATCH_HEADER* pHeader, const void*, const wchar_t* pTexts)
{
    const wchar_t* rest = pTexts;
    std::size_t climbs = 0;
    // Counts and strips each leading step to the parent directory. The tests run left to right, so
    // a text that ends after one or two dots is not read past its terminator.
    while (rest[0] == L'.' && rest[1] == L'.' && isSeparator(rest[2])) {
        rest += 3;
        ++climbs;
    }
    const wchar_t* dir = pHeader->directory;
    std::size_t keep = wcslen(dir);
    // Walks back over one separator more than there are climbs, as the directory's closing
    // separator is the first one met. For "../data/x.pak" and "/opt/game/bin/" it passes the
    // separators at 13 and 9, keeps "/opt/game/" and tests "/opt/game/data/x.pak". Climbing above
    // the topmost separator yields 0.
    for (std::size_t passed = 0; passed < climbs + 1;) {
        if (keep == 0) {
            return 0;
        }
        if (isSeparator(dir[--keep])) {
            ++passed;
        }
    }
    ++keep;  // up to and including the last separator passed
    std::size_t restLength = wcslen(rest);
    void* memory = nullptr;
    std::uint64_t bytes = (std::uint64_t{keep} + restLength + 1) * kCharBytes;
    if (bytes > kMaxTableSize ||
        osAllocMem(static_cast<unsigned int>(bytes), OS_TAG_DKQ, &memory) != OS_MEM_OK) {
        return 0;
    }
    auto* path = static_cast<wchar_t*>(memory);
    wmemcpy(path, dir, keep);
    wmemcpy(path + keep, rest, restLength + 1);
    // Starts at 0 so that a check which sets nothing counts as a missing file.
    int exists = 0;
    osCheckFileExistence(path, &exists);
    osFreeMem(path);
    return exists != 0 ? 1 : 0;
}

// Writer side of the application-profile file "KQEApp.cfg": lays out the plaintext of a
// set of profile entries, brings its CRC-32 to 0 through the header's free word and
// enciphers it block by block with AES-256. Shared by the profile tool and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ApplicationPatchManager.h"
#include "platform/InstanceCache.h"

namespace kqgprofile {

struct Condition {
    std::uint32_t kind = APM_CONDITION_IMAGE_PATH;
    std::u32string text;
};

struct Group {
    std::vector<Condition> conditions;
};

struct Entry {
    std::uint32_t appId = 0;
    std::optional<std::u32string> text1;
    std::optional<std::u32string> text2;
    std::optional<std::vector<std::uint8_t>> patch;  // exactly the profile's patch length
    std::vector<Group> groups;
};

struct Profile {
    std::uint32_t profileWord = 0;
    std::uint32_t patchLength = 0;
    std::vector<Entry> entries;
};

using Bytes = std::vector<std::uint8_t>;

inline void putWord(Bytes& bytes, std::size_t offset, std::uint32_t word)
{
    std::memcpy(bytes.data() + offset, &word, sizeof(word));
}

inline std::uint32_t getWord(const Bytes& bytes, std::size_t offset)
{
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, sizeof(word));
    return word;
}

// Appends the data items behind the entries and hands out their offsets.
class DataArea {
public:
    explicit DataArea(Bytes& bytes) : m_bytes(bytes) {}

    std::uint32_t text(const std::u32string& text)
    {
        std::uint32_t offset = static_cast<std::uint32_t>(m_bytes.size());
        for (char32_t c : text) {
            appendWord(static_cast<std::uint32_t>(c));
        }
        appendWord(0);
        return offset;
    }

    std::uint32_t raw(const Bytes& data)
    {
        std::uint32_t offset = static_cast<std::uint32_t>(m_bytes.size());
        m_bytes.insert(m_bytes.end(), data.begin(), data.end());
        return offset;
    }

private:
    void appendWord(std::uint32_t word)
    {
        m_bytes.resize(m_bytes.size() + sizeof(word));
        putWord(m_bytes, m_bytes.size() - sizeof(word), word);
    }

    Bytes& m_bytes;
};

inline std::size_t entryBytes(const Entry& entry)
{
    std::size_t words = 5 + entry.groups.size();
    for (const Group& group : entry.groups) {
        words += 3 * group.conditions.size();
    }
    return words * 4;
}

// The plaintext: header, entries one after another, then the texts and patch bytes. The
// header's length covers all of it; the free word is 0.
inline Bytes buildPlaintext(const Profile& profile)
{
    std::size_t entriesEnd = sizeof(KQGCFGFILE_HEADER);
    for (const Entry& entry : profile.entries) {
        entriesEnd += entryBytes(entry);
    }
    Bytes bytes(entriesEnd, 0);
    DataArea data(bytes);
    std::size_t cursor = sizeof(KQGCFGFILE_HEADER);
    for (const Entry& entry : profile.entries) {
        putWord(bytes, cursor, entry.appId);
        putWord(bytes, cursor + 4, entry.text1 ? data.text(*entry.text1) : 0);
        putWord(bytes, cursor + 8, entry.text2 ? data.text(*entry.text2) : 0);
        putWord(bytes, cursor + 12, entry.patch ? data.raw(*entry.patch) : 0);
        putWord(bytes, cursor + 16, static_cast<std::uint32_t>(entry.groups.size()));
        cursor += 20;
        for (const Group& group : entry.groups) {
            putWord(bytes, cursor, static_cast<std::uint32_t>(group.conditions.size()));
            cursor += 4;
            for (const Condition& condition : group.conditions) {
                putWord(bytes, cursor, condition.kind);
                putWord(bytes, cursor + 4, 0);
                putWord(bytes, cursor + 8, data.text(condition.text));
                cursor += 12;
            }
        }
    }
    std::memcpy(bytes.data(), "KQGC", 4);
    putWord(bytes, offsetof(KQGCFGFILE_HEADER, Version), APM_FILE_VERSION);
    putWord(bytes, offsetof(KQGCFGFILE_HEADER, Length), static_cast<std::uint32_t>(bytes.size()));
    putWord(bytes, offsetof(KQGCFGFILE_HEADER, ProfileWord), profile.profileWord);
    putWord(bytes, offsetof(KQGCFGFILE_HEADER, PatchLength), profile.patchLength);
    putWord(bytes, offsetof(KQGCFGFILE_HEADER, AppCount),
            static_cast<std::uint32_t>(profile.entries.size()));
    return bytes;
}

// Chooses the free word so that the CRC-32 of the header's meaningful length is 0. The CRC
// is affine in the 32 bits of the word and bijective in them, so the word is the solution
// of a linear system over GF(2).
inline void forceCrcZero(Bytes& plain)
{
    constexpr std::size_t kFree = offsetof(KQGCFGFILE_HEADER, FreeWord);
    const std::uint32_t length = getWord(plain, offsetof(KQGCFGFILE_HEADER, Length));
    auto crcWith = [&](std::uint32_t word) {
        putWord(plain, kFree, word);
        return utlGetCRC32(plain.data(), length);
    };
    const std::uint32_t base = crcWith(0);
    // basis[b]: a combination of the word's bits whose effect on the CRC has top bit b.
    std::array<std::uint32_t, 32> effect{};
    std::array<std::uint32_t, 32> bits{};
    for (int i = 0; i < 32; ++i) {
        std::uint32_t v = crcWith(1u << i) ^ base;
        std::uint32_t mask = 1u << i;
        for (int b = 31; b >= 0 && v != 0; --b) {
            if ((v >> b & 1u) == 0) {
                continue;
            }
            if (effect[b] == 0) {
                effect[b] = v;
                bits[b] = mask;
                break;
            }
            v ^= effect[b];
            mask ^= bits[b];
        }
    }
    std::uint32_t target = base;
    std::uint32_t word = 0;
    for (int b = 31; b >= 0; --b) {
        if ((target >> b & 1u) != 0) {
            target ^= effect[b];
            word ^= bits[b];
        }
    }
    putWord(plain, kFree, word);
}

// Pads the plaintext with zero bytes to whole cipher blocks.
inline void padToBlocks(Bytes& plain)
{
    plain.resize((plain.size() + APM_CIPHER_BLOCK - 1) / APM_CIPHER_BLOCK * APM_CIPHER_BLOCK, 0);
}

// AES-256 forward cipher, the counterpart of the driver's inverse cipher.
namespace aes {

using apmi::gfMul;
using apmi::kRounds;
using apmi::SBox;

using RoundKeys = std::array<std::uint8_t, APM_ROUND_KEY_BYTES>;

// The state is column-major: byte r + 4c is row r of column c.
inline void subShift(std::uint8_t* state)
{
    std::uint8_t out[16];
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            out[row + 4 * col] = SBox[state[row + 4 * ((col + row) % 4)]];
        }
    }
    std::memcpy(state, out, sizeof(out));
}

inline void mixColumns(std::uint8_t* state)
{
    for (int col = 0; col < 4; ++col) {
        std::uint8_t* a = state + 4 * col;
        std::uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        a[0] = gfMul(a0, 2) ^ gfMul(a1, 3) ^ a2 ^ a3;
        a[1] = a0 ^ gfMul(a1, 2) ^ gfMul(a2, 3) ^ a3;
        a[2] = a0 ^ a1 ^ gfMul(a2, 2) ^ gfMul(a3, 3);
        a[3] = gfMul(a0, 3) ^ a1 ^ a2 ^ gfMul(a3, 2);
    }
}

inline void addRoundKey(std::uint8_t* state, const RoundKeys& w, int round)
{
    for (int i = 0; i < 16; ++i) {
        state[i] ^= w[16 * round + i];
    }
}

inline void encipherBlock(std::uint8_t* state, const RoundKeys& w)
{
    addRoundKey(state, w, 0);
    for (int round = 1; round < kRounds; ++round) {
        subShift(state);
        mixColumns(state);
        addRoundKey(state, w, round);
    }
    subShift(state);
    addRoundKey(state, w, kRounds);
}

}  // namespace aes

// Enciphers whole blocks in place, each on its own (electronic codebook).
inline void encipher(Bytes& blocks, const std::uint8_t* key)
{
    aes::RoundKeys w;
    apmi::keySchedule(key, w.data());
    for (std::size_t offset = 0; offset + APM_CIPHER_BLOCK <= blocks.size();
         offset += APM_CIPHER_BLOCK) {
        aes::encipherBlock(blocks.data() + offset, w);
    }
}

}  // namespace kqgprofile

// Whole-record fills, clears and copies in pieces of 64 bytes.
//
// The compiler fills and copies whole records of a few hundred bytes to about a kilobyte
// many times a shader: the combiner clears a group record (312 bytes) whenever it takes
// one, an attempt (144 bytes) for every pair it tries, and copies a MIR instruction (992
// bytes) into a scratch instruction for every member of every candidate group it checks;
// the lowering copies a HIR instruction (1,304 bytes) into its working copy for every
// instruction; the constant propagation a MIR instruction for every channel it folds; the
// flow graph clears a block record (816 bytes) for every block it makes and sets its
// predecessor slots (512 bytes) to 0xFF; every web build sets its definition bucket heads
// (1 KB) to 0xFF. gcc compiles a fill or a copy of a whole record of these sizes into a
// string instruction (rep stos, rep movs), whose start-up alone takes longer than moving
// the bytes with vector stores; a piece of 64 bytes becomes a few vector moves. The bytes
// written are those a memset or memcpy of the whole record writes, padding included.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

constexpr std::size_t SCM_RECORD_PIECE = 64;

// Every byte of the record set to `value`, as memset of the whole record would.
template <typename T>
inline void scmFillRecord(T* pRecord, unsigned char value) {
    static_assert(std::is_trivially_copyable_v<T>, "a record filled byte by byte");
    auto* pBytes = reinterpret_cast<unsigned char*>(pRecord);
    std::size_t at = 0;
    for (; at + SCM_RECORD_PIECE <= sizeof(T); at += SCM_RECORD_PIECE) {
        std::memset(pBytes + at, value, SCM_RECORD_PIECE);
    }
    std::memset(pBytes + at, value, sizeof(T) - at);
}

template <typename T>
inline void scmClearRecord(T* pRecord) {
    scmFillRecord(pRecord, 0);
}

// *pTo = *pFrom, for two records that are the same one or do not overlap.
template <typename T>
inline void scmCopyRecord(T* pTo, const T* pFrom) {
    static_assert(std::is_trivially_copyable_v<T>, "a record copied byte by byte");
    if (pTo == pFrom) {
        return;
    }
    auto* pToBytes = reinterpret_cast<unsigned char*>(pTo);
    const auto* pFromBytes = reinterpret_cast<const unsigned char*>(pFrom);
    std::size_t at = 0;
    for (; at + SCM_RECORD_PIECE <= sizeof(T); at += SCM_RECORD_PIECE) {
        std::memcpy(pToBytes + at, pFromBytes + at, SCM_RECORD_PIECE);
    }
    std::memcpy(pToBytes + at, pFromBytes + at, sizeof(T) - at);
}

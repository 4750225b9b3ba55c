// Z-level decisions: decision key, table lookup, status under the options, key
// normalisation and the register writes of a ZLX instance.
#include "core/stm_zldt_exc.h"

#include "core/Server_exc.h"

namespace {

constexpr bool bit(uint32_t value, unsigned n)
{
    return (value >> n) & 1u;
}

constexpr uint32_t put(bool set, unsigned n)
{
    return static_cast<uint32_t>(set) << n;
}

// Bytes of the state key.
enum : unsigned { K0, K1, K2, K3, K4, K5, K6 };

uint32_t keyWord(const STM_ZLX_STATEKEY_EXC &key)
{
    // K3 is cast first because a byte promotes to int, and its bit 7 shifted left by 24 would land
    // in the sign bit.
    return key.bytes[K0] | key.bytes[K1] << 8 | key.bytes[K2] << 16 |
           static_cast<uint32_t>(key.bytes[K3]) << 24;
}

void setKeyWord(STM_ZLX_STATEKEY_EXC &key, uint32_t word)
{
    for (unsigned i = K0; i <= K3; ++i)
        key.bytes[i] = static_cast<uint8_t>(word >> (8 * i));
}

// ---------------------------------------------------------------------------------------
// The tables

// Used leaves describe ranges of these many keys in turn.
constexpr uint16_t kEvenLeafKeys = 48;
constexpr uint16_t kOddLeafKeys = 40;

constexpr std::array<STM_ZLDT_RANGE_EXC, STM_ZLDT_NODE_COUNT> buildRanges()
{
    std::array<STM_ZLDT_RANGE_EXC, STM_ZLDT_NODE_COUNT> nodes{};
    for (STM_ZLDT_RANGE_EXC &node : nodes)
        node = {STM_ZLDT_NO_RANGE, STM_ZLDT_NO_RANGE, STM_ZLDT_NO_RANGE};
    // The ranges are packed into the decision table in leaf order.
    uint16_t start = 0;
    for (uint32_t i = 0; i < STM_ZLDT_USED_LEAVES; ++i) {
        // In a leaf, value is the table index of the range's first decision; in an inner node it
        // is the split key. The starts run 0, 48, 88, 136 and so on.
        nodes[STM_ZLDT_FIRST_LEAF + i].value = start;
        start += i % 2 == 0 ? kEvenLeafKeys : kOddLeafKeys;
    }
    // Of the keys only those of the first and the last range are known. The split keys
    // are not: every inner node holds 0xffff, so every lookup descends to the first leaf.
    nodes[STM_ZLDT_FIRST_LEAF].first = 0;
    nodes[STM_ZLDT_FIRST_LEAF].end = kEvenLeafKeys;
    STM_ZLDT_RANGE_EXC &last = nodes[STM_ZLDT_FIRST_LEAF + STM_ZLDT_USED_LEAVES - 1];
    last.first = 16072;
    last.end = last.first + kOddLeafKeys;
    return nodes;
}

constexpr std::array<STM_ZLDT_RANGE_EXC, STM_ZLDT_NODE_COUNT> kRanges = buildRanges();
// The sum adds kOddLeafKeys, so the check fits only while the last used leaf has an odd position,
// that is, while the number of used leaves is even.
static_assert(kRanges[STM_ZLDT_FIRST_LEAF + STM_ZLDT_USED_LEAVES - 1].value +
                      kOddLeafKeys ==
                  STM_ZLDT_ENTRY_COUNT,
              "the ranges fill the decision table");

// Decision-key fields from the depth test (W bits 0-4) and the stencil test (W bits 7-9).
constexpr uint8_t ZTestMode[32] = {0, 1, 0, 2, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0,
                                   0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// A nonzero mode needs W bit 7 and at most one of bits 8 and 9. Results stay within 0-3 because
// the decision key gives them two bits.
constexpr uint8_t STestMode[8] = {0, 1, 0, 2, 0, 3, 0, 0};

// Key class by K4 (row) and by which of the state's cases holds (column).
constexpr uint8_t kKeyClass[2][4] = {{6, 0, 3, 2}, {7, 1, 5, 4}};

// Gives a value 0-7 for the low three bits of the decision key. K6 bit 5, or K6 bit 3 with a
// nonzero mode, wins over the mode itself. For example, K4 = 0, mode 2 and K6 = 0 select row 0,
// column 2: class 3.
uint16_t keyClass(const uint8_t *k)
{
    const uint32_t mode = k[K5] & 3;
    unsigned column = 3;
    if (bit(k[K6], 5) || (mode != 0 && bit(k[K6], 3)))
        column = 0;
    else if (mode == 0)
        column = 1;
    else if (mode == 2)
        column = 2;
    return kKeyClass[k[K4] != 0][column];
}

// ---------------------------------------------------------------------------------------
// Decision to status

constexpr uint8_t kPairLowBits = 0x15;
// s0 holds three bit pairs: 0-1, 2-3 and 4-5. Bits 0-2 of s1 mark one pair each, and the codes
// that set a mark leave both bits of that pair on.
constexpr uint8_t kPairHighBits = 0x2a;
constexpr uint8_t kMarks = 0x07;
constexpr uint8_t kSecondPassMark = 0x20;

// Code 0 clears bit 6 together with the first pair; that bit later selects the instance's length
// and gates the ZL1 path.
void applyPrimaryCode(uint32_t code, STM_ZLX_STATUS_EXC &status)
{
    switch (code) {
    case 0: status.s0 &= ~0x43; break;
    case 1: status.s0 &= ~0x03; break;
    case 2: status.s0 &= ~0x02; break;
    case 3: status.s0 &= ~0x01; break;
    case 5: status.s1 |= 0x01; break;
    default: break;  // 4, 6 and 7 change nothing
    }
}

// Code 0 also clears bit 7, whose absence sets bit 1 of the control word.
void applySecondCode(uint32_t code, STM_ZLX_STATUS_EXC &status)
{
    switch (code) {
    case 0: status.s0 &= ~0x8c; break;
    case 1: status.s1 |= 0x02; break;
    case 2: status.s0 &= ~0x08; break;
    default: status.s0 &= ~0x04; break;
    }
}

void applyThirdCode(uint32_t code, STM_ZLX_STATUS_EXC &status)
{
    switch (code) {
    case 0: status.s1 |= 0x04; break;
    case 1: status.s0 &= ~0x30; break;
    case 2: status.s0 &= ~0x20; break;
    default: status.s0 &= ~0x10; break;
    }
}

// The options are tried in priority order, so KQGDW_ForceZL2 counts only while KQGDW_ZL2Enable is
// set. Marks survive only in the branch where both levels may stay on.
void applyOptions(const DUZ2_OPTIONS_EXC &options, STM_ZLX_STATUS_EXC &status)
{
    if (options.KQGDW_ZL2Enable == 0) {
        status.s0 |= (status.s0 & kPairLowBits) << 1;
        status.s1 &= ~kMarks;
    } else if (options.KQGDW_ForceZL2 != 0) {
        status.s0 |= (status.s0 & kPairHighBits) >> 1;
        status.s1 &= ~kMarks;
    } else if (options.KQGDW_ZL2ZL3BothEnable != 0) {
        const uint32_t nonOverlap[3] = {options.KQGDW_ZNonOverlapOptEnable,
                                        options.KQGDW_SNonOverlapOptEnable,
                                        options.KQGDW_DbNonOverlapOptEnable};
        for (unsigned pair = 0; pair < 3; ++pair) {
            // A marked pair has both bits on; without its option it loses the low bit and the
            // mark, so 11 becomes 10.
            if (nonOverlap[pair] == 0 && bit(status.s1, pair)) {
                status.s0 &= ~(1u << (2 * pair));
                status.s1 &= ~(1u << pair);
            }
        }
    } else {
        // Where both bits of a pair are on, the low one goes. With s0 = 0xfd the masked term is
        // 0x14, which gives 0xe9; bits 6 and 7 lie outside the mask and stay.
        status.s0 &= ~(status.s0 & (status.s0 >> 1) & kPairLowBits);
        status.s1 &= ~kMarks;
    }
}

// Translation, lookup and status of a key.
STM_ZLX_STATUS_EXC decide(DUZ2Server_exc *pServer, const STM_ZLX_STATEKEY_EXC &key)
{
    STM_ZLDT_STATEKEY_EXC decisionKey{};
    STM_ZLDT_ENTRY_EXC entry{};
    STM_ZLX_STATUS_EXC status{};
    stmZldtTranslateStateKey_exc(&key, &decisionKey);
    stmZldtGetDecision_exc(&decisionKey, &entry);
    stmZldtTranslateDecision_exc(pServer, &entry, &status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Key normalisation

void clearKey(STM_ZLX_STATEKEY_EXC &key)
{
    key = STM_ZLX_STATEKEY_EXC{};
}

bool isPlainKey(const uint8_t *k)
{
    const uint8_t k0 = k[K0];
    return !bit(k[K5], 4) ||
           (!bit(k0, 6) && (!bit(k0, 0) || (bit(k0, 1) && !bit(k0, 5))));
}

// ---------------------------------------------------------------------------------------
// Instance update

// Folds one face's stencil bits; the back face's bits lie 11 above the front face's.
uint32_t foldFace(uint32_t w, unsigned shift)
{
    // Bits 10-11 are merged into 8-9 first because both tests below read the merged bits. With
    // shift 0 the function touches bits 8-18 and with shift 11 bits 19-29, so the two faces don't
    // disturb each other.
    w |= ((w >> (10 + shift)) & 3) << (8 + shift);
    w &= ~(3u << (10 + shift));
    if (bit(w, 8 + shift)) {
        w &= ~(1u << (12 + shift));
        w |= 1u << (16 + shift);
    } else {
        w &= ~(3u << (17 + shift));
    }
    // This test runs last and overrides the one above: bits 17-18 end up set whenever bit 9 is
    // set, and bit 16 ends up clear whenever bit 9 is clear. For example, 0x800 folds to 0x60200.
    if (bit(w, 9 + shift)) {
        w &= ~(7u << (13 + shift));
        w |= 3u << (17 + shift);
    } else {
        w &= ~(1u << (16 + shift));
    }
    return w;
}

constexpr unsigned kBackFace = 11;
constexpr uint32_t kFaceBits = 0x1ff00;  // bits 8-16 of either face
constexpr uint32_t kSharedFaceBits = 0x18f00;  // bits 8-11 and 15-16

// What the update remembers of the key between the folds.
struct FoldedKey {
    uint8_t h0;  // K1 after the faces were folded
    bool e;      // W bits 23 and 25 clear
};

// Reduces both faces to the front face's position, as the decision key reads no W bit above 15.
// The two remembered values are taken before the merge, which overwrites front bits and clears
// back bits 19-27.
FoldedKey foldKey(STM_ZLX_STATEKEY_EXC &key)
{
    uint32_t w = foldFace(foldFace(keyWord(key), 0), kBackFace);
    const FoldedKey folded = {static_cast<uint8_t>(w >> 8), !bit(w, 23) && !bit(w, 25)};
    const uint8_t selector = key.bytes[K5] >> 2 & 3;
    if (selector == 0) {
        w |= (w >> kBackFace) & 0x7000;
        // Bits 8-11 and 15-16 survive only when both faces have them, while bits 12-14 were joined
        // by OR. With front bits 8 and 9 and back bit 19 set, bit 8 stays and bit 9 goes.
        w &= ~kSharedFaceBits | (w >> kBackFace);
    } else if (bit(selector, 0)) {
        // An odd selector takes the back face instead; selector 2 reaches neither branch and keeps
        // the front face.
        w = (w & ~kFaceBits) | ((w >> kBackFace) & kFaceBits);
    }
    w &= ~(kFaceBits << kBackFace);
    setKeyWord(key, w);
    return folded;
}

// With K6 bit 6, the ZL2 choices of the pairs fall back to ZL1 choices.
void narrowToFirstLevel(uint8_t &z)
{
    if (bit(z, 1))
        z = (z & ~0x02) | 0x01;
    if (bit(z, 3))
        z &= ~0x04;
    if (bit(z, 5))
        z = (z & ~0x20) | 0x10;
}

// Tries the key again with K1 bit 5 in place of bit 6 and adopts the result only if it has s0 bits
// 0 and 3 and no marks. The instance's key stays as it was, so the control word is still built
// from the original K1.
void secondPass(DUZ2Server_exc *pServer, const STM_ZLX_STATEKEY_EXC &key,
                STM_ZLX_STATUS_EXC &status)
{
    const uint8_t *k = key.bytes;
    if (bit(k[K6], 4) || bit(k[K0], 5) || ((k[K1] >> 4) & 7) != 4 || (status.s0 & 0x0b) != 0x0a ||
        (status.s1 & kMarks) != 0)
        return;
    STM_ZLX_STATEKEY_EXC other = key;
    other.bytes[K1] = (other.bytes[K1] & ~0x40) | 0x20;
    const STM_ZLX_STATUS_EXC second = decide(pServer, other);
    if ((second.s0 & 0x09) == 0x09 && (second.s1 & kMarks) == 0) {
        status = second;
        status.s1 |= kSecondPassMark;
    }
}

// The ZL1 path's choices; all zero outside it.
struct FirstLevelPath {
    uint32_t level;   // value D bits 1-2
    uint32_t valueD;
    bool l;
    bool f3;
    uint32_t controlBits;  // bits 2-4 of the control word
};

// The test for level 2 comes first and beats level 3. With z bit 1 set, mode 1 and K0 = 0 the
// level is 3; setting K0 bit 4 makes it 2.
uint32_t firstLevel(const uint8_t *k, uint8_t z)
{
    const uint32_t mode = k[K5] & 3;
    const uint8_t k0 = k[K0];
    const bool zl2 = bit(z, 1);
    if ((zl2 && (bit(k0, 1) || bit(k0, 4) || mode == 2)) ||
        (!zl2 && (bit(k0, 4) || (bit(k0, 1) && bit(k0, 7)))))
        return 2;
    if (zl2 && mode == 1)
        return 3;
    return zl2 || bit(k0, 3) || bit(k0, 7) ? 1 : 0;
}

FirstLevelPath firstLevelPath(const DUZ2_OPTIONS_EXC &options, const uint8_t *k, uint8_t z)
{
    if (options.KQGDW_ZL1Enable == 0 || !bit(k[K5], 6) || !bit(z, 6))
        return {};
    const uint32_t mode = k[K5] & 3;
    const uint32_t level = firstLevel(k, z);
    const bool zlAny = (z & 3) != 0;
    const bool l = bit(k[K0], 5) && zlAny;
    const bool f3 = zlAny && mode != 1 && !bit(k[K6], 5);
    return {level, level << 1 | put(mode == 1, 3), l, f3,
            put((z & 0x30) != 0, 2) | put(f3, 3) | put(l, 4)};
}

// Each bit set here lies within the constant 0xf37fffff given to the control write, which leaves
// out bits 23, 26 and 27. For z = 0x41, an empty path, folded.h0 = 0, folded.e true and K0, K1, K5
// all 0, the result is 0xd0600742.
uint32_t controlWord(const uint8_t *k, uint8_t z, const FoldedKey &folded,
                     const FirstLevelPath &path)
{
    const uint8_t h = k[K1];
    const uint8_t k0 = k[K0];
    const uint8_t k2 = k[K2];
    const bool hAny = (h & 0x70) != 0;
    const bool a = ((z & 3) != 0 && !bit(k0, 2)) || (z & 0x30) != 0;
    // A set K1 bit 4, 5 or 6 must be matched by K2 bit 0, 1 or 2 respectively; a clear one asks
    // nothing. Bit 4 counts for b, bits 5 and 6 for m.
    const bool b = bit(h, 1) && (!bit(h, 4) || bit(k2, 0));
    const bool m = bit(h, 0) && !(bit(h, 6) && !bit(k2, 2)) && (!bit(h, 5) || bit(k2, 1));
    const bool o = (z & 0x0c) != 0 && (bit(k[K6], 0) || (!b && !m));

    uint32_t x = put(!bit(z, 6), 0) | put(!bit(z, 7), 1) | put((k[K5] & 3) != 0, 25);
    x |= path.controlBits;
    x |= put(a, 8) | put(a || bit(k0, 5), 9) | put(o, 13) | put(o || hAny, 14);
    if (bit(z, 0))
        x |= put(true, 6) | put(bit(k0, 5) && !bit(z, 1), 7);
    // Bit 10 reads bit 9 of x, and bit 15 below reads bit 14, so both must follow the line that
    // sets those two.
    x |= put(bit(z, 4), 5) | put(bit(x, 9) && !bit(z, 1) && !bit(z, 5), 10);
    if (bit(z, 2))
        x |= put(!bit(h, 0), 11) | put(hAny && !bit(z, 3), 12) | put(bit(x, 14) && !bit(z, 3), 15);
    if (bit(z, 1))
        x |= put(true, 16) | put(bit(k0, 5), 17);
    x |= put(bit(z, 5), 18);
    if (bit(z, 3))
        x |= put(!bit(h, 0), 19) | put(hAny, 20);
    x |= put(!bit(folded.h0, 4) && !bit(folded.h0, 6), 21) | put(folded.e, 22);
    x |= put((z & 0x2a) != 0, 24);
    // Bits 28-31 report that both bits of a pair set above are absent, so they have to be computed
    // after bits 6, 7, 11, 12, 16, 17, 19 and 20.
    x |= put(!bit(x, 7) && !bit(x, 17), 28) | put(!bit(x, 6) && !bit(x, 16), 29);
    x |= put(!bit(x, 12) && !bit(x, 20), 30) | put(!bit(x, 11) && !bit(x, 19), 31);
    return x;
}

}  // namespace

// Seven steps from node 0 end at nodes 127-254, so this count must match the depth of the range
// tree.
constinit const uint32_t g_ZlxDtBranchCnt = 7;
constinit const std::array<STM_ZLDT_RANGE_EXC, STM_ZLDT_NODE_COUNT> g_ZlxDtRanges = kRanges;

// Only the first entries of the first range are known; the others stay 0.
constinit const std::array<STM_ZLDT_ENTRY_EXC, STM_ZLDT_ENTRY_COUNT> g_ZlxDecisionTable = {{
    {0xa0}, {0xa0}, {0xa0}, {0xa0}, {0xa0}, {0xa0}, {0xa0}, {0xa0}, {0xa2}, {0xa2},
    {0xa3}, {0xa4}, {0xa3}, {0xa4}, {0xa3}, {0xa3}, {0xa0}, {0xa0}, {0xa0}, {0x00},
}};

// The pointers themselves are writable and the lookup reads through them. A replacement decision
// table needs STM_ZLDT_ENTRY_COUNT entries, as the lookup checks against that count.
constinit const STM_ZLDT_RANGE_EXC *g_pZlxDtRanges = g_ZlxDtRanges.data();
constinit const STM_ZLDT_ENTRY_EXC *g_pZlxDecisionTable = g_ZlxDecisionTable.data();

void stmZldtTranslateStateKey_exc(const STM_ZLX_STATEKEY_EXC *pKey,
                                  STM_ZLDT_STATEKEY_EXC *pDecisionKey)
{
    const uint32_t w = keyWord(*pKey);
    // The fields fill bits 0-13, so the cast loses nothing. With K0 = 0x83 and the other bytes 0,
    // the depth mode 2 gives 16 and the stencil mode 1 gives 128: key 144.
    pDecisionKey->key = static_cast<uint16_t>(
        keyClass(pKey->bytes) | ZTestMode[w & 0x1f] << 3 | put(bit(w, 5), 6) |
        STestMode[(w >> 7) & 7] << 7 | put(bit(w, 14), 9) | put(bit(w, 13), 10) |
        put(bit(w, 12), 11) | put(bit(w, 15), 12) | put(bit(w, 6), 13));
}

uint8_t stmZldtGetDecision_exc(const STM_ZLDT_STATEKEY_EXC *pDecisionKey,
                               STM_ZLDT_ENTRY_EXC *pEntry)
{
    const uint32_t key = pDecisionKey->key;
    uint32_t node = 0;
    // Children of node n are 2n + 1 and 2n + 2; a key equal to the split key goes right.
    for (uint32_t level = 0; level < g_ZlxDtBranchCnt; ++level)
        node = key < g_pZlxDtRanges[node].value ? 2 * node + 1 : 2 * node + 2;
    // A key outside its leaf's range would index past the range, or past the table.
    const STM_ZLDT_RANGE_EXC &leaf = g_pZlxDtRanges[node];
    uint8_t decision = STM_ZLDT_DECISION_NONE;
    // The end of a range is exclusive. Key 10 in the first leaf reads entry 10, 0xa3; a key
    // outside the range yields STM_ZLDT_DECISION_NONE.
    if (leaf.first <= key && key < leaf.end && key - leaf.first + leaf.value < STM_ZLDT_ENTRY_COUNT)
        decision = g_pZlxDecisionTable[key - leaf.first + leaf.value].decision;
    pEntry->decision = decision;
    return decision;
}

void stmZldtTranslateDecision_exc(DUZ2Server_exc *pServer, const STM_ZLDT_ENTRY_EXC *pEntry,
                                  STM_ZLX_STATUS_EXC *pStatus)
{
    const uint8_t decision = pEntry->decision;
    // All s0 bits start on; the codes only clear bits there and only set marks in s1, so the
    // options must come last. Decision 0xa2 splits into codes 2, 0 and 1 and takes s0 to 0xfd,
    // 0x71 and then 0x41. Bit 7 of the decision is not read.
    STM_ZLX_STATUS_EXC status = {0xff, 0};
    applyPrimaryCode(decision & 7, status);
    applySecondCode((decision >> 3) & 3, status);
    applyThirdCode((decision >> 5) & 3, status);
    applyOptions(pServer->options, status);
    *pStatus = status;
}

// Clears key bits that the chosen case makes irrelevant, so that keys differing only in those
// become equal. The key is changed in place and may end up all zero.
void stmProcessZlxStateKey_exc(STM_ZLX_STATEKEY_EXC *pKey)
{
    uint8_t *k = pKey->bytes;
    const bool plain = isPlainKey(k);
    bool reduced = false;
    if (!bit(k[K0], 7) || !bit(k[K5], 5)) {
        if (plain) {
            clearKey(*pKey);
            return;
        }
        reduced = true;
    }
    // Has to precede the reduction below, which clears these two bits.
    if (bit(k[K5], 2) && bit(k[K5], 3)) {
        clearKey(*pKey);
        return;
    }
    if (reduced) {
        // Dropping K0 bit 7 with K1 and K2 leaves the stencil test mode 0 in the decision key.
        k[K3] &= 0xc0;
        k[K5] &= 0xd3;
        k[K2] = 0;
        k[K1] = 0;
        k[K0] &= ~0x80;
        k[K6] &= ~0x01;
    } else if (bit(k[K6], 2)) {
        // Removes bits 12-14 and 16-18 of the front face and the same bits 11 places higher for
        // the back face. K6 bit 2 is used up here.
        k[K6] &= ~0x04;
        k[K3] &= 0xc4;
        k[K2] &= 0x78;
        k[K1] &= ~0x70;
    }
    if (plain) {
        k[K6] &= ~0x08;
        k[K0] &= 0xc0;
        k[K5] &= 0x2c;
        return;
    }
    if (bit(k[K6], 1)) {
        k[K0] &= ~0x20;
        k[K6] &= ~0x02;
    }
}

// Folds the key, decides its status, adjusts that status and derives the register values from it.
// The folded key is stored in the instance, so set a fresh key before another update: with the
// back face gone, selector 0 would clear W bits 8-11 and 15-16.
void stmUpdateZlxState_exc(DUZ2Server_exc *pServer, STM_ZLX_INSTANCE_EXC *pInstance)
{
    STM_ZLX_INSTANCE_EXC &instance = *pInstance;
    // Copied because the reset on the next line wipes the whole instance, key included.
    const STM_ZLX_STATEKEY_EXC key = instance.key;
    instance = STM_ZLX_INSTANCE_EXC{};
    instance.key = key;
    instance.control = {0x31001008, 0, 0xf37fffff};
    instance.writeB = {0x31001004, 0, 0x70};
    instance.writeC = {0x31000c08, 0, 0x4};
    instance.writeD = {0x31001014, 0, 0x1e};

    const FoldedKey folded = foldKey(instance.key);
    const uint8_t *k = instance.key.bytes;
    STM_ZLX_STATUS_EXC &status = instance.status;
    status = decide(pServer, instance.key);
    if (bit(k[K6], 6))
        narrowToFirstLevel(status.s0);
    // Must follow the narrowing: a narrowed status never has bit 1 without bit 0, so the second
    // pass is skipped whenever K6 bit 6 is set.
    secondPass(pServer, instance.key, status);

    const uint8_t z = status.s0;
    instance.dwordCount = bit(z, 6) ? STM_ZLX_LONG_DWORDS : STM_ZLX_SHORT_DWORDS;
    instance.writeB.value = put(bit(status.s1, 5), 4) |
                            put(bit(status.s1, 0) || bit(status.s1, 2), 5) |
                            put(bit(status.s1, 1), 6);
    instance.writeC.value = put(!bit(z, 6), 2);

    const FirstLevelPath path = firstLevelPath(pServer->options, k, z);
    instance.writeD.value = path.valueD;
    // The mask keeps the marks and the second-pass bit; the path fills bits 3, 4 and 6-7. Level 2
    // with both flags adds 0x98.
    status.s1 = static_cast<uint8_t>((status.s1 & 0x27) | put(path.l, 3) | put(path.f3, 4) |
                                     path.level << 6);
    instance.control.value = controlWord(k, z, folded, path);
}

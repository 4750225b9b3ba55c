// Z-level decisions: the decision key, the range tree and the decision table, the status
// of a decision under the options (from a test option file), key normalisation and the
// ZLX instance. The shipped tables know only part of their data, so the tree walk and
// the second pass also run over synthetic tables.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/stm_zldt_exc.h"
#include "server_fixture.h"
#include "support/library_exports.h"

namespace {

using Key = std::array<uint8_t, 8>;

// The bytes are given in the order K0 to K7. Read as one little-endian word W, K0 to K3 put bit 14
// of W at bit 6 of K1, which is how the cases below name their bits.
STM_ZLX_STATEKEY_EXC stateKey(const Key &bytes)
{
    STM_ZLX_STATEKEY_EXC key{};
    std::memcpy(key.bytes, bytes.data(), sizeof(key.bytes));
    return key;
}

// Returns an array because it has an equality operator and gtest can print its bytes when a check
// fails.
Key keyBytes(const STM_ZLX_STATEKEY_EXC &key)
{
    Key bytes{};
    std::memcpy(bytes.data(), key.bytes, bytes.size());
    return bytes;
}

uint16_t decisionKey(const Key &bytes)
{
    const STM_ZLX_STATEKEY_EXC key = stateKey(bytes);
    // Starts with all bits set, so a bit that the translation fails to write makes the result
    // wrong instead of passing as zero.
    STM_ZLDT_STATEKEY_EXC out{0xffff};
    stmZldtTranslateStateKey_exc(&key, &out);
    return out.key;
}

uint8_t lookUp(uint16_t key)
{
    const STM_ZLDT_STATEKEY_EXC decisionKey{key};
    // The filler differs from what the callers expect, so an entry that was never written is
    // caught. Since both results are compared here, tests that use this helper check the return
    // value and the stored entry together.
    STM_ZLDT_ENTRY_EXC entry{0x55};
    const uint8_t decision = stmZldtGetDecision_exc(&decisionKey, &entry);
    EXPECT_EQ(entry.decision, decision) << key;
    return decision;
}

// ---------------------------------------------------------------------------------------
// Decision key

TEST(ZldtStateKeyTest, FieldsOfTheDecisionKey)
{
    struct Case {
        const char *what;
        Key key;  // K0-K7
        uint16_t expected;
    };
    // Bits 0 to 2 of the result combine K4, the mode in K5 and two bits of K6. Bits 3 to 5 hold
    // the depth test, bits 7 and 8 the stencil test, and the others copy single bits of W. For
    // stencil test 3, K0 = 0x80 and K1 = 1 make W = 0x180; bits 7 to 9 read 3, which maps to code
    // 2, so the key is 0x100. With all ones both tests read values without a code and leave their
    // fields at 0, hence 0x3e47.
    const Case cases[] = {
        {"all zero", {}, 0},
        {"K6 bit 5", {0, 0, 0, 0, 0, 0, 0x20, 0}, 6},
        {"mode 0 ignores K6 bit 3", {0, 0, 0, 0, 0, 0, 0x08, 0}, 0},
        {"mode 1 with K6 bit 3", {0, 0, 0, 0, 0, 1, 0x08, 0}, 6},
        {"mode 2", {0, 0, 0, 0, 0, 2, 0, 0}, 3},
        {"mode 3", {0, 0, 0, 0, 0, 3, 0, 0}, 2},
        {"K4 and K6 bit 5", {0, 0, 0, 0, 9, 0, 0x20, 0}, 7},
        {"K4 and mode 0", {0, 0, 0, 0, 1, 0, 0, 0}, 1},
        {"K4 and K6 bit 3", {0, 0, 0, 0, 1, 3, 0x08, 0}, 7},
        {"K4 and mode 2", {0, 0, 0, 0, 1, 2, 0, 0}, 5},
        {"K4 and mode 1", {0, 0, 0, 0, 1, 1, 0, 0}, 4},
        {"depth test 1", {1, 0, 0, 0, 0, 0, 0, 0}, 1 << 3},
        {"depth test 3", {3, 0, 0, 0, 0, 0, 0, 0}, 2 << 3},
        {"depth test 5", {5, 0, 0, 0, 0, 0, 0, 0}, 3 << 3},
        {"depth test 9", {9, 0, 0, 0, 0, 0, 0, 0}, 4 << 3},
        {"depth test 17", {17, 0, 0, 0, 0, 0, 0, 0}, 5 << 3},
        {"depth test 2 has no mode", {2, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"depth test 31 has no mode", {31, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"W bit 5", {0x20, 0, 0, 0, 0, 0, 0, 0}, 1 << 6},
        {"stencil test 1", {0x80, 0, 0, 0, 0, 0, 0, 0}, 1 << 7},
        {"stencil test 3", {0x80, 1, 0, 0, 0, 0, 0, 0}, 2 << 7},
        {"stencil test 5", {0x80, 2, 0, 0, 0, 0, 0, 0}, 3 << 7},
        {"stencil test 2 has no mode", {0, 1, 0, 0, 0, 0, 0, 0}, 0},
        {"W bit 14", {0, 0x40, 0, 0, 0, 0, 0, 0}, 1 << 9},
        {"W bit 13", {0, 0x20, 0, 0, 0, 0, 0, 0}, 1 << 10},
        {"W bit 12", {0, 0x10, 0, 0, 0, 0, 0, 0}, 1 << 11},
        {"W bit 15", {0, 0x80, 0, 0, 0, 0, 0, 0}, 1 << 12},
        {"W bit 6", {0x40, 0, 0, 0, 0, 0, 0, 0}, 1 << 13},
        {"all ones stay within 14 bits",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x3e47},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decisionKey(c.key), c.expected) << c.what;
}

// ---------------------------------------------------------------------------------------
// The shipped tables

TEST(ZldtTablesTest, RangeTreeHoldsTheKnownRangesAndPacksTheTable)
{
    // Seven branches lead from the root to a leaf, so nodes 0 to 126 are inner nodes and the first
    // leaf is node 127.
    EXPECT_EQ(g_ZlxDtBranchCnt, 7u);
    EXPECT_EQ(g_pZlxDtRanges, g_ZlxDtRanges.data());
    EXPECT_EQ(g_pZlxDecisionTable, g_ZlxDecisionTable.data());

    // The end is exclusive: this range holds keys 0 to 47, and value is the index of its first
    // entry in the decision table.
    const STM_ZLDT_RANGE_EXC &first = g_ZlxDtRanges[127];
    EXPECT_EQ(first.first, 0);
    EXPECT_EQ(first.end, 48);
    EXPECT_EQ(first.value, 0);
    const STM_ZLDT_RANGE_EXC &last = g_ZlxDtRanges[198];
    EXPECT_EQ(last.first, 16072);
    EXPECT_EQ(last.end, 16112);
    EXPECT_EQ(last.value, 3128);

    // Ranges of 48 and 40 keys in turn, packed in leaf order.
    for (uint32_t leaf = 128; leaf < 199; ++leaf) {
        // The leaf before an odd step has 48 keys, the one before an even step 40. Over the 71
        // steps from leaf 127 to 198 this adds 36 * 48 + 35 * 40 = 3128, the value checked for the
        // last range above.
        const uint32_t previousKeys = (leaf - 127) % 2 == 1 ? 48 : 40;
        EXPECT_EQ(g_ZlxDtRanges[leaf].value, g_ZlxDtRanges[leaf - 1].value + previousKeys)
            << leaf;
    }
    // Nothing else is known: inner nodes, the other leaves' keys and the unused leaves.
    for (uint32_t node = 0; node < STM_ZLDT_NODE_COUNT; ++node) {
        const STM_ZLDT_RANGE_EXC &n = g_ZlxDtRanges[node];
        if (node == 127 || node == 198)
            continue;
        EXPECT_EQ(n.first, 0xffff) << node;
        EXPECT_EQ(n.end, 0xffff) << node;
        // Leaves 128 to 197 are left out here because their table index is known, as checked
        // above, even though their keys are not.
        if (node < 127 || node > 198) {
            EXPECT_EQ(n.value, 0xffff) << node;
        }
    }
}

TEST(ZldtTablesTest, KeysOfTheFirstRangeAndKeysOutsideEveryKnownRange)
{
    // Keys 20 to 47 lie inside the first range but past this list, so their entries read 0. That
    // is a different answer from the one for a key outside the range.
    const uint8_t known[] = {0xa0, 0xa0, 0xa0, 0xa0, 0xa0, 0xa0, 0xa0, 0xa0, 0xa2, 0xa2,
                             0xa3, 0xa4, 0xa3, 0xa4, 0xa3, 0xa3, 0xa0, 0xa0, 0xa0, 0x00};
    for (uint16_t key = 0; key < 48; ++key)
        EXPECT_EQ(lookUp(key), key < sizeof(known) ? known[key] : 0) << key;
    // The split keys that lead to the last range are unknown, so its keys, like every
    // key outside the first range, get the decision that uses no Z level.
    for (uint16_t key : {48, 100, 16072, 16111, 0x3fff, 0xffff})
        EXPECT_EQ(lookUp(key), STM_ZLDT_DECISION_NONE) << key;
    for (uint32_t index = sizeof(known); index < STM_ZLDT_ENTRY_COUNT; ++index)
        ASSERT_EQ(g_ZlxDecisionTable[index].decision, 0) << index;
}

// ---------------------------------------------------------------------------------------
// Status of a decision under the options

class ZldtOptionsTest : public coretest::OptionFileTest {
protected:
    // Translates one decision byte under the options read last, so readOptions has to come first.
    // Both status bytes start at 0x5a to show that the translation writes them in full.
    STM_ZLX_STATUS_EXC status(uint8_t decision)
    {
        const STM_ZLDT_ENTRY_EXC entry{decision};
        STM_ZLX_STATUS_EXC out{0x5a, 0x5a};
        stmZldtTranslateDecision_exc(server_.get(), &entry, &out);
        return out;
    }
};

TEST_F(ZldtOptionsTest, CodesOfTheDecisionByte)
{
    readOptions("");  // both levels and every non-overlap option on: nothing overridden
    struct Case {
        uint8_t decision;
        uint8_t s0, s1;
    };
    // The byte splits into a primary code in bits 0 to 2, a second in bits 3 and 4 and a third in
    // bits 5 and 6. They fill the pairs Z, S and Db from bit 0 of s0 upwards; bit 6 is set with a
    // non-zero primary code and bit 7 with a non-zero second code. 0x33 has codes 3, 2 and 1,
    // giving Z=10, S=01, Db=00 and both top bits: 0xc6. A mark in s1 goes with a pair of 11:
    // second code 1 marks S, third code 0 marks Db and primary code 5 marks Z.
    const Case cases[] = {
        // The all-zero key's decision.
        {0xa0, 0x00, 0x00},
        // Primary codes 0-7, with second code 1 and third code 0 (marks only).
        {0x08, 0xbc, 0x06}, {0x09, 0xfc, 0x06}, {0x0a, 0xfd, 0x06}, {0x0b, 0xfe, 0x06},
        {0x0c, 0xff, 0x06}, {0x0d, 0xff, 0x07}, {0x0e, 0xff, 0x06}, {0x0f, 0xff, 0x06},
        // Second codes 0, 2, 3 with primary 4.
        {0x04, 0x73, 0x04}, {0x14, 0xf7, 0x04}, {0x1c, 0xfb, 0x04},
        // Third codes 1, 2, 3; bit 7 of the byte is no code.
        {0x2c, 0xcf, 0x02}, {0x4c, 0xdf, 0x02}, {0x6c, 0xef, 0x02}, {0xec, 0xef, 0x02},
    };
    for (const Case &c : cases) {
        const STM_ZLX_STATUS_EXC s = status(c.decision);
        EXPECT_EQ(s.s0, c.s0) << std::hex << int(c.decision);
        EXPECT_EQ(s.s1, c.s1) << std::hex << int(c.decision);
    }
}

TEST_F(ZldtOptionsTest, OptionsOverrideTheDecision)
{
    struct Case {
        // Names the rule under test and is printed on failure, since several rows share the same
        // decision byte.
        const char *what;
        const char *file;
        uint32_t sliceMask;  // bit 0 turns the both-levels default off
        uint8_t decision;
        uint8_t s0, s1;
    };
    // 0x33: pairs Z=10, S=01, Db=00; 0x0d: every pair both bits, every mark; 0xa2: Z=01.
    const Case cases[] = {
        {"defaults keep the pairs", "", 2, 0x33, 0xc6, 0},
        {"defaults keep the marks", "", 2, 0x0d, 0xff, 7},
        {"no ZL2: a low bit sets the high bit", "KQGDW_ZL2Enable,REG_DWORD,0\n", 2, 0x33, 0xce, 0},
        {"no ZL2 on Z=01", "KQGDW_ZL2Enable,REG_DWORD,0\n", 2, 0xa2, 0x43, 0},
        {"no ZL2 clears the marks", "KQGDW_ZL2Enable,REG_DWORD,0\n", 2, 0x0d, 0xff, 0},
        {"forced ZL2: a high bit sets the low bit", "KQGDW_ForceZL2,REG_DWORD,1\n", 2, 0x33, 0xc7,
         0},
        {"forced ZL2 clears the marks", "KQGDW_ForceZL2,REG_DWORD,1\n", 2, 0x0d, 0xff, 0},
        {"no ZL2 comes before forced ZL2",
         "KQGDW_ZL2Enable,REG_DWORD,0\nKQGDW_ForceZL2,REG_DWORD,1\n", 2, 0x33, 0xce, 0},
        {"Z without its non-overlap option", "KQGDW_ZNonOverlapOptEnable,REG_DWORD,0\n", 2, 0x0d,
         0xfe, 6},
        {"S without its non-overlap option", "KQGDW_SNonOverlapOptEnable,REG_DWORD,0\n", 2, 0x0d,
         0xfb, 5},
        {"Db without its non-overlap option", "KQGDW_DbNonOverlapOptEnable,REG_DWORD,0\n", 2,
         0x0d, 0xef, 3},
        {"an option off without a mark", "KQGDW_ZNonOverlapOptEnable,REG_DWORD,0\n", 2, 0x33, 0xc6,
         0},
        {"one level: pairs with both bits lose the low bit", "", 1, 0x0d, 0xea, 0},
        {"one level keeps single bits", "", 1, 0x33, 0xc6, 0},
        {"one level from the file", "KQGDW_ZL2ZL3BothEnable,REG_DWORD,0\n", 2, 0x0d, 0xea, 0},
    };
    for (const Case &c : cases) {
        // Set before the options are read, because the default for both levels is derived from it
        // at that point.
        info_.sliceMask = c.sliceMask;
        readOptions(c.file);
        const STM_ZLX_STATUS_EXC s = status(c.decision);
        EXPECT_EQ(s.s0, c.s0) << c.what;
        EXPECT_EQ(s.s1, c.s1) << c.what;
    }
}

// ---------------------------------------------------------------------------------------
// Key normalisation

TEST(ZlxStateKeyNormalisationTest, PlainReducedAndKeptKeys)
{
    struct Case {
        const char *what;
        Key key, expected;
    };
    // A key ends in one of three ways. It is cleared, or it is reduced, where K1 and K2 become 0
    // and K0, K3 and K6 are masked, or it is kept with fewer bits removed. In the second reduced
    // case K0 = 0x23 is masked with 0x5f to 0x03, K3 = 0x33 with 0xc0 to 0 and K6 = 0x03 with 0xfc
    // to 0, while K4, K5 and K7 pass unchanged.
    const Case cases[] = {
        {"K5 bit 4 and K0 bit 7 clear: cleared",
         {0x3f, 0xff, 0xff, 0xff, 1, 0x6f, 0xff, 0xff}, {}},
        {"plain by K0 bits 0 and 1 without bit 5: cleared", {0x03, 0, 0, 0, 0, 0x10, 0, 0}, {}},
        {"both selector bits: cleared", {0x81, 0, 0, 0, 0, 0x1c, 0, 0}, {}},
        {"reduced", {0xff, 0xff, 0xff, 0xff, 0xff, 0xd3, 0xff, 0xff},
         {0x5f, 0, 0, 0xc0, 0xff, 0xd3, 0xfc, 0xff}},
        {"reduced by K0 bits 0, 1 and 5", {0x23, 0x11, 0x22, 0x33, 0x44, 0x10, 0x03, 0x77},
         {0x03, 0, 0, 0, 0x44, 0x10, 0, 0x77}},
        {"kept and plain, K6 bit 2", {0xff, 0xff, 0xff, 0xff, 0xff, 0xe3, 0xff, 0xff},
         {0xc0, 0x8f, 0x78, 0xc4, 0xff, 0x20, 0xf3, 0xff}},
        {"kept, K6 bit 1", {0xe0, 0xff, 0xff, 0xff, 0x12, 0x30, 0x02, 0x34},
         {0xc0, 0xff, 0xff, 0xff, 0x12, 0x30, 0x00, 0x34}},
    };
    for (const Case &c : cases) {
        STM_ZLX_STATEKEY_EXC key = stateKey(c.key);
        // Works in place, so the comparison covers the bytes that must survive as well as those
        // that are cleared.
        stmProcessZlxStateKey_exc(&key);
        EXPECT_EQ(keyBytes(key), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------------------------------
// Instance update

struct InstanceCase {
    const char *what;
    Key key;
    // Each register write takes three dwords: header, value and mask. A count of 9 covers three
    // writes, and 12 adds write D.
    uint32_t count, control, valueB, valueC, valueD;
    uint8_t s0, s1;
    // The key as the update leaves it in the instance, which can differ from the input once the
    // two faces are merged.
    Key folded;
};

void expectInstance(const STM_ZLX_INSTANCE_EXC &instance, const InstanceCase &c)
{
    // The checks below are shared by many cases, so the trace is what names the failing one.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(instance.dwordCount, c.count);
    // Headers and masks are the same in each case; only the values depend on the key and the
    // options.
    EXPECT_EQ(instance.control.header, 0x31001008u);
    EXPECT_EQ(instance.control.value, c.control) << std::hex << instance.control.value;
    EXPECT_EQ(instance.control.mask, 0xf37fffffu);
    EXPECT_EQ(instance.writeB.header, 0x31001004u);
    EXPECT_EQ(instance.writeB.value, c.valueB);
    EXPECT_EQ(instance.writeB.mask, 0x70u);
    EXPECT_EQ(instance.writeC.header, 0x31000c08u);
    EXPECT_EQ(instance.writeC.value, c.valueC);
    EXPECT_EQ(instance.writeC.mask, 0x4u);
    // Write D is checked even when the count is 9 and leaves it out, so its fields have to be
    // filled in that case too.
    EXPECT_EQ(instance.writeD.header, 0x31001014u);
    EXPECT_EQ(instance.writeD.value, c.valueD);
    EXPECT_EQ(instance.writeD.mask, 0x1eu);
    EXPECT_EQ(instance.status.s0, c.s0);
    EXPECT_EQ(instance.status.s1, c.s1);
    EXPECT_EQ(keyBytes(instance.key), c.folded);
}

// An instance full of stale values around the key.
STM_ZLX_INSTANCE_EXC staleInstance(const Key &key)
{
    STM_ZLX_INSTANCE_EXC instance;
    // The 0xa5 pattern stands for the contents of a reused instance. A field that the update
    // forgets keeps this value and fails its check.
    std::memset(&instance, 0xa5, sizeof(instance));
    instance.key = stateKey(key);
    return instance;
}

TEST_F(ZldtOptionsTest, UpdateBuildsTheInstanceFromItsKey)
{
    readOptions("");
    // Key {1, 0, 0, 0, 0, 0x40} has depth test 1, so its decision key is 1 << 3 = 8. The shipped
    // table gives 0xa2 there: Z=01 and bit 6 make status 0x41. With K5 = 0x41 the mode adds 2, key
    // 10 gives 0xa3, and the status is 0x42. The last three rows share K0 to K3 and differ only in
    // the selector: the back face yields 0x02 in K1, the front face 0x01, and selector 0 combines
    // them to 0.
    const InstanceCase cases[] = {
        {"all-zero key", {}, 9, 0xf0600003, 0, 4, 0, 0x00, 0x00, {}},
        // Key 8 decides 0xa2: Z bit 6 stays, the command grows by write D.
        {"12 dwords, ZL1 level 0", {1, 0, 0, 0, 0, 0x40, 0, 0}, 12, 0xd060074a, 0, 0, 0, 0x41,
         0x10, {1, 0, 0, 0, 0, 0x40, 0, 0}},
        // Key 10 decides 0xa3 (Z=10); mode 1 takes ZL1 level 3.
        {"12 dwords, ZL1 level 3", {1, 0, 0, 0, 0, 0x41, 0, 0}, 12, 0xd3610302, 0, 0, 0x0e, 0x42,
         0xc0, {1, 0, 0, 0, 0, 0x41, 0, 0}},
        {"K6 bit 6 turns ZL2 into ZL1", {1, 0, 0, 0, 0, 0x01, 0x40, 0}, 12, 0xd2600742, 0, 0, 0,
         0x41, 0, {1, 0, 0, 0, 0, 0x01, 0x40, 0}},
        // W bit 23 moves to bit 12 and clears bit 22 of the control word.
        {"back-face bits fold into the front", {0, 0, 0x80, 0, 0, 0, 0, 0}, 9, 0xf0204003, 0, 4,
         0, 0, 0, {0, 0x10, 0, 0, 0, 0, 0, 0}},
        {"K1 bit 6 after the first fold clears control bit 21", {0, 0x40, 0, 0, 0, 0, 0, 0}, 9,
         0xf0404003, 0, 4, 0, 0, 0, {0, 0x40, 0, 0, 0, 0, 0, 0}},
        {"selector 0 ands the faces", {0, 0x14, 0x40, 0x01, 0, 0, 0, 0}, 9, 0xf0600003, 0, 4, 0,
         0, 0, {0, 0, 0, 0x30, 0, 0, 0, 0}},
        {"selector bit 2 takes the back face", {0, 0x14, 0x40, 0x01, 0, 0x04, 0, 0}, 9,
         0xf0600003, 0, 4, 0, 0, 0, {0, 0x02, 0, 0x30, 0, 0x04, 0, 0}},
        {"selector bit 3 keeps the front face", {0, 0x14, 0x40, 0x01, 0, 0x08, 0, 0}, 9,
         0xf0600003, 0, 4, 0, 0, 0, {0, 0x01, 0, 0x30, 0, 0x08, 0, 0}},
    };
    for (const InstanceCase &c : cases) {
        STM_ZLX_INSTANCE_EXC instance = staleInstance(c.key);
        stmUpdateZlxState_exc(server_.get(), &instance);
        expectInstance(instance, c);
    }
}

TEST_F(ZldtOptionsTest, FirstLevelPathNeedsTheOption)
{
    readOptions("KQGDW_ZL1Enable,REG_DWORD,0\n");
    // The same key as in the "ZL1 level 3" case above. Only write D, now 0 instead of 0x0e, and
    // s1, now 0 instead of 0xc0, may differ.
    STM_ZLX_INSTANCE_EXC instance = staleInstance({1, 0, 0, 0, 0, 0x41, 0, 0});
    stmUpdateZlxState_exc(server_.get(), &instance);
    // The second field, the input key, stays empty because expectInstance does not read it.
    expectInstance(instance, {"no ZL1", {}, 12, 0xd3610302, 0, 0, 0, 0x42, 0x00,
                              {1, 0, 0, 0, 0, 0x41, 0, 0}});
}

// ---------------------------------------------------------------------------------------
// Synthetic tables: leaf i of 64 describes the keys [64 i, 64 i + 40) at index 40 i, every
// inner node splits at the first key of its right subtree, the other leaves are unused.

constexpr uint32_t kLeaves = 64;
// Wider than the 40 keys of a leaf, so each leaf is followed by 24 keys that the tree reaches but
// no range covers.
constexpr uint32_t kKeyStride = 64;
constexpr uint32_t kLeafKeys = 40;

// Points the lookup at its own tables for its lifetime.
class SyntheticTables {
public:
    SyntheticTables() : ranges_(STM_ZLDT_NODE_COUNT), entries_(STM_ZLDT_ENTRY_COUNT)
    {
        // Unused nodes get 0xffff for both ends. Such a range is empty, so even key 0xffff does
        // not match it.
        for (STM_ZLDT_RANGE_EXC &node : ranges_)
            node = {0xffff, 0xffff, 0xffff};
        // The leaves must be filled before the inner nodes, whose split keys are read from them.
        for (uint32_t i = 0; i < kLeaves; ++i)
            ranges_[STM_ZLDT_FIRST_LEAF + i] = {static_cast<uint16_t>(i * kKeyStride),
                                                static_cast<uint16_t>(i * kKeyStride + kLeafKeys),
                                                static_cast<uint16_t>(i * kLeafKeys)};
        // The children of node n are 2n + 1 and 2n + 2, so the first key on the right is found by
        // one step right and then left down to a leaf. From node 1 the path is 4, 9, 19, 39, 79,
        // 159; that is leaf 32, so the split is 32 * 64 = 2048. For the root it ends at an unused
        // leaf, and the split 0xffff sends the used keys left.
        for (uint32_t node = 0; node < STM_ZLDT_FIRST_LEAF; ++node) {
            uint32_t leftmost = 2 * node + 2;
            while (leftmost < STM_ZLDT_FIRST_LEAF)
                leftmost = 2 * leftmost + 1;
            ranges_[node].value = ranges_[leftmost].first;
        }
        // The lookup now reads the vectors' storage, so neither vector may grow or shrink while
        // this object lives.
        g_pZlxDtRanges = ranges_.data();
        g_pZlxDecisionTable = entries_.data();
    }

    // A copy would set the shipped tables back when it is destroyed, while the original is still
    // in use.
    SyntheticTables(const SyntheticTables &) = delete;
    SyntheticTables &operator=(const SyntheticTables &) = delete;
    // Restores the shipped tables so that later tests, which may run in the same process, do not
    // read freed storage.
    ~SyntheticTables()
    {
        g_pZlxDtRanges = g_ZlxDtRanges.data();
        g_pZlxDecisionTable = g_ZlxDecisionTable.data();
    }

    // The entry of the key's leaf and offset.
    STM_ZLDT_ENTRY_EXC &entry(uint32_t key)
    {
        // Only valid for a key inside a used range. For 0x440 = 1088 the leaf is 17 and the offset
        // 0, so the index is 17 * 40 = 680. An offset of 40 or more would land in the entries of
        // the next leaf.
        return entries_[key / kKeyStride * kLeafKeys + key % kKeyStride];
    }

    // Handed out for changing the entries' contents; a resize would leave the lookup's pointer
    // dangling.
    std::vector<STM_ZLDT_ENTRY_EXC> &entries() { return entries_; }

private:
    std::vector<STM_ZLDT_RANGE_EXC> ranges_;
    std::vector<STM_ZLDT_ENTRY_EXC> entries_;
};

TEST(ZldtSyntheticTablesTest, EveryKeyFindsItsLeafOrNoDecision)
{
    SyntheticTables tables;
    // A step of 7 modulo 256 gives neighbouring entries different values and repeats only after
    // 256 entries, so a lookup that is off by one is caught.
    for (uint32_t index = 0; index < tables.entries().size(); ++index)
        tables.entries()[index].decision = static_cast<uint8_t>(index * 7 + 1);
    // The counter is 32 bits wide because a 16-bit one would wrap at 0xffff and never end the
    // loop.
    for (uint32_t key = 0; key <= 0xffff; ++key) {
        // Used keys end at 64 * 64 = 4096; above that, and in the gap behind each leaf, the lookup
        // must report no decision.
        const bool inRange = key / kKeyStride < kLeaves && key % kKeyStride < kLeafKeys;
        const uint8_t expected = inRange ? tables.entry(key).decision : STM_ZLDT_DECISION_NONE;
        ASSERT_EQ(lookUp(static_cast<uint16_t>(key)), expected) << key;
    }
}

TEST_F(ZldtOptionsTest, UpdateOverSyntheticTables)
{
    readOptions("");
    struct Decision {
        uint16_t key;
        uint8_t decision;
    };
    struct Case {
        InstanceCase expected;
        std::vector<Decision> decisions;
    };
    // K1 = 0x40 (W bit 14) is decision key 0x200; the second pass looks up 0x400. 0x3b
    // gives Z=10, S=10; 0x3a gives Z=01, S=10; 0x1a the same with a Db mark; 0x6c every
    // pair both bits but Db=10.
    const Case cases[] = {
        {{"second pass replaces the status", {0, 0x40, 0, 0, 0, 0, 0, 0}, 12, 0x11586740, 0x10,
          0, 0, 0xc9, 0x20, {0, 0x40, 0, 0, 0, 0, 0, 0}},
         {{0x200, 0x3b}, {0x400, 0x3a}}},
        {{"a second status with a mark is dropped", {0, 0x40, 0, 0, 0, 0, 0, 0}, 12, 0x11596300,
          0, 0, 0, 0xca, 0x00, {0, 0x40, 0, 0, 0, 0, 0, 0}},
         {{0x200, 0x3b}, {0x400, 0x1a}}},
        {{"K0 bit 5 allows no second pass", {0x20, 0x40, 0, 0, 0, 0, 0, 0}, 12, 0x015b6300, 0, 0,
          0, 0xca, 0x00, {0x20, 0x40, 0, 0, 0, 0, 0, 0}},
         {{0x240, 0x3b}, {0x440, 0x3a}}},
        {{"K6 bit 6 narrows every pair", {0, 0, 0, 0, 0, 0, 0x40, 0}, 12, 0x51686760, 0x40, 0, 0,
          0xd9, 0x02, {0, 0, 0, 0, 0, 0, 0x40, 0}},
         {{0, 0x6c}}},
        {{"ZL1 path with every flag", {0x20, 0, 0, 0, 0, 0x40, 0, 0}, 12, 0x416f6b5c, 0x40, 0, 2,
          0xef, 0x5a, {0x20, 0, 0, 0, 0, 0x40, 0, 0}},
         {{0x40, 0x6c}}},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so decisions from the case before are gone, and it has to stay
        // alive until the update has run.
        SyntheticTables tables;
        for (const Decision &d : c.decisions)
            tables.entry(d.key).decision = d.decision;
        STM_ZLX_INSTANCE_EXC instance = staleInstance(c.expected.key);
        stmUpdateZlxState_exc(server_.get(), &instance);
        expectInstance(instance, c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// Exports

TEST(ZldtExportsTest, OperationsAreExportedWithCxxLinkageAndTablesHidden)
{
    // The same lists are checked against both driver libraries, so a change to the exports has to
    // reach the two of them.
    for (const char *driver : {KQG_VA_DRIVER, KQG_VDPAU_DRIVER}) {
        SCOPED_TRACE(driver);
        // The first list names what has to be visible from outside, the second what must not be.
        kqgtest::expectExports(
            driver,
            {"stmZldtTranslateStateKey_exc", "stmZldtGetDecision_exc",
             "stmZldtTranslateDecision_exc", "stmProcessZlxStateKey_exc", "stmUpdateZlxState_exc"},
            {"g_ZlxDtBranchCnt", "g_ZlxDtRanges", "g_pZlxDtRanges", "g_ZlxDecisionTable",
             "g_pZlxDecisionTable"});
    }
}

}  // namespace

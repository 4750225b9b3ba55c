// State manager: the Z-level decisions. The depth, stencil and output state of a draw is
// condensed into a ZLX state key, folded into a 14-bit decision key and looked up in a
// fixed decision table; the decision byte becomes a ZLX status (which of the ZL1, ZL2
// and ZL3 buffers and which early or late tests the depth, stencil and depth-bounds
// units may use), the server's options override it, and status and key give the
// register writes of a ZLX instance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;

// The condensed state, bytes K0-K7; W is K0-K3 as a little-endian word: bits 0-4 depth
// test, bits 5 and 6 depth flags, bits 7-9 stencil test, bits 8-27 further state that
// the instance update folds. K4 flag byte; K5 bits 0-1 mode, bits 2-3 selector, bits
// 4-6 flags; K6 flags.
typedef struct STM_ZLX_STATEKEY_EXC {
    uint8_t bytes[8];
} STM_ZLX_STATEKEY_EXC;

// The decision key: bits 0-2 class, 3-5 depth-test mode, 6 depth flag, 7-8 stencil-test
// mode, 9-13 further state bits. Only bits 0-13 can be set.
typedef struct STM_ZLDT_STATEKEY_EXC {
    uint16_t key;
} STM_ZLDT_STATEKEY_EXC;

// One decision byte: bits 0-2 primary code (6 and 7 act like 4), bits 3-4 second code,
// bits 5-6 third code.
typedef struct STM_ZLDT_ENTRY_EXC {
    uint8_t decision;
} STM_ZLDT_ENTRY_EXC;

// ZLX status, a 16-bit word. s0 (low byte): the Z pair (bits 0-1), the S pair (bits 2-3),
// the Db pair (bits 4-5), bits 6 and 7. s1 (high byte): bits 0-2 the non-overlap marks of
// the three pairs, bit 5 a second-pass decision, bits 3-4 and 6-7 what the instance
// update derives for the ZL1 path.
typedef struct STM_ZLX_STATUS_EXC {
    uint8_t s0;
    uint8_t s1;
} STM_ZLX_STATUS_EXC;

static_assert(sizeof(STM_ZLX_STATUS_EXC) == 2);

// One masked register write: header, value, mask (only the mask's bits change).
typedef struct STM_ZLX_MASKED_WRITE_EXC {
    uint32_t header;
    uint32_t value;
    uint32_t mask;
} STM_ZLX_MASKED_WRITE_EXC;

// Dwords of a ZLX instance's command without and with its fourth write.
constexpr uint32_t STM_ZLX_SHORT_DWORDS = 9;
constexpr uint32_t STM_ZLX_LONG_DWORDS = 12;

// The register block of one ZLX state: the first dwordCount dwords from `control` on are
// the command.
typedef struct STM_ZLX_INSTANCE_EXC {
    uint32_t dwordCount;  // 9 or 12
    STM_ZLX_MASKED_WRITE_EXC control;  // block 4, register 2: the ZLX control word
    STM_ZLX_MASKED_WRITE_EXC writeB;   // block 4, register 1
    STM_ZLX_MASKED_WRITE_EXC writeC;   // block 3, register 2
    STM_ZLX_MASKED_WRITE_EXC writeD;   // block 4, register 5; only in a 12-dword command
    STM_ZLX_STATUS_EXC status;
    STM_ZLX_STATEKEY_EXC key;
} STM_ZLX_INSTANCE_EXC;

static_assert(offsetof(STM_ZLX_INSTANCE_EXC, writeD) + sizeof(STM_ZLX_MASKED_WRITE_EXC) -
                      offsetof(STM_ZLX_INSTANCE_EXC, control) ==
              STM_ZLX_LONG_DWORDS * sizeof(uint32_t));

// A node of the range tree: a complete binary tree of depth 7 in array order (children
// of node a at 2a+1 and 2a+2). An inner node's value is its split key; a leaf (127-254)
// describes the keys [first, end) and its value is the range's start index in the
// decision table. Fields of a node without a known range hold 0xffff.
typedef struct STM_ZLDT_RANGE_EXC {
    uint16_t first;
    uint16_t end;
    uint16_t value;
} STM_ZLDT_RANGE_EXC;

constexpr uint32_t STM_ZLDT_NODE_COUNT = 255;
constexpr uint32_t STM_ZLDT_FIRST_LEAF = 127;
constexpr uint32_t STM_ZLDT_USED_LEAVES = 72;
constexpr uint32_t STM_ZLDT_ENTRY_COUNT = 3168;
constexpr uint16_t STM_ZLDT_NO_RANGE = 0xffff;

// The decision a key outside every known range gets: no Z level for any pair, whatever
// the options say (the decision of the all-zero key).
constexpr uint8_t STM_ZLDT_DECISION_NONE = 0xa0;

// Levels of the range tree that a lookup descends.
extern const uint32_t g_ZlxDtBranchCnt;
extern const std::array<STM_ZLDT_RANGE_EXC, STM_ZLDT_NODE_COUNT> g_ZlxDtRanges;
extern const std::array<STM_ZLDT_ENTRY_EXC, STM_ZLDT_ENTRY_COUNT> g_ZlxDecisionTable;
// The tables the lookup reads; they point at the two above.
extern const STM_ZLDT_RANGE_EXC *g_pZlxDtRanges;
extern const STM_ZLDT_ENTRY_EXC *g_pZlxDecisionTable;

KQG_EXPORT void stmZldtTranslateStateKey_exc(const STM_ZLX_STATEKEY_EXC *pKey,
                                             STM_ZLDT_STATEKEY_EXC *pDecisionKey);
// Looks the key up into *pEntry and returns the decision byte; a key outside the range
// its leaf describes gets STM_ZLDT_DECISION_NONE.
KQG_EXPORT uint8_t stmZldtGetDecision_exc(const STM_ZLDT_STATEKEY_EXC *pDecisionKey,
                                          STM_ZLDT_ENTRY_EXC *pEntry);
// The status of a decision under the server's options.
KQG_EXPORT void stmZldtTranslateDecision_exc(DUZ2Server_exc *pServer,
                                             const STM_ZLDT_ENTRY_EXC *pEntry,
                                             STM_ZLX_STATUS_EXC *pStatus);
// Normalises the key in place.
KQG_EXPORT void stmProcessZlxStateKey_exc(STM_ZLX_STATEKEY_EXC *pKey);
// Rebuilds the instance from its key; the key is left folded.
KQG_EXPORT void stmUpdateZlxState_exc(DUZ2Server_exc *pServer, STM_ZLX_INSTANCE_EXC *pInstance);

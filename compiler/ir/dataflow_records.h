// Definitions, usages and webs of the data-flow layer, and the per-block and per-routine
// records of the bit-vector solvers. Each register class has its own tables in the
// program record; the active class's are reached through three pointers.
#pragma once

#include <cstdint>

#include "compiler/ir/scratch_memory.h"

struct MIR_INST_EXC;
struct PARTIAL_OVERWRITE_EXC;

// DEFINITION_EXC attribute bits (defFlags).
constexpr uint32_t SCM_DEF_GROUPED = 0x1;
constexpr uint32_t SCM_DEF_IO = 0x2;     // a register of 0xC6000 to 0xC8FFF
constexpr uint32_t SCM_DEF_ARRAY = 0x4;  // an indexable-temporary array as a whole
constexpr uint32_t SCM_DEF_LOAD = 0x8;   // a long-latency load or store
// Bits 4-5: the channel (a group's channel base, an output register's channel); for an
// array definition bits 4-12 instead hold the element offset, all ones when chosen at
// run time. Bits 13-18: the group size (for an array, the size from its x# record).
constexpr uint32_t SCM_DEF_CHANNEL_SHIFT = 4;
constexpr uint32_t SCM_DEF_CHANNEL_MASK = 0x3u << SCM_DEF_CHANNEL_SHIFT;
constexpr uint32_t SCM_DEF_ELEMENT_DYNAMIC = 0x1FF;
constexpr uint32_t SCM_DEF_SIZE_SHIFT = 13;
constexpr uint32_t SCM_DEF_SIZE_MASK = 0x3Fu << SCM_DEF_SIZE_SHIFT;

inline constexpr uint32_t scmDefGroupSize(uint32_t defFlags) {
    return (defFlags & SCM_DEF_SIZE_MASK) >> SCM_DEF_SIZE_SHIFT;
}
inline constexpr uint32_t scmWithDefGroupSize(uint32_t defFlags, uint32_t size) {
    return (defFlags & ~SCM_DEF_SIZE_MASK) | ((size << SCM_DEF_SIZE_SHIFT) & SCM_DEF_SIZE_MASK);
}

// DEFINITION_EXC flag byte bits (flags).
constexpr uint8_t SCM_DEFF_GROUPED = 0x01;          // grouped through its own instruction or a use
constexpr uint8_t SCM_DEFF_FIRST = 0x02;            // no other definition of the register reaches it
constexpr uint8_t SCM_DEFF_SIZE_CONSISTENT = 0x04;  // every member of its group has one size
constexpr uint8_t SCM_DEFF_RENUMBERED = 0x08;       // its group number is final
constexpr uint8_t SCM_DEFF_CHECK_READ = 0x10;       // a check-class instruction reads the group
constexpr uint8_t SCM_DEFF_CHECK_PRODUCER = 0x20;   // the defining instruction is of the check class
constexpr uint8_t SCM_DEFF_COVERED = 0x40;          // an output definition that needs no pseudo-use
constexpr uint8_t SCM_DEFF_REACHES_EXIT = 0x80;     // an output definition whose value the shader leaves with
constexpr uint8_t SCM_DEFF_CHECK_BITS = SCM_DEFF_CHECK_READ | SCM_DEFF_CHECK_PRODUCER;

constexpr uint32_t SCM_DEF_BUCKETS = 256;

typedef struct DEFINITION_EXC {
    uint32_t defReg;  // for an array definition the array's base register
    uint32_t reserved0;
    uint32_t channel;
    uint32_t defFlags;  // SCM_DEF_*; bits 4-12 channel or element, bits 13-18 group size
    uint16_t groupKey;  // array index, or group number
    uint8_t flags;
    uint8_t reserved1;
    uint32_t reserved2;
    uint32_t regKind;
    MIR_INST_EXC* defInst;  // -2: a pseudo-definition without instruction
    uint32_t defWeb;
    uint32_t nextInBucket;
    uint32_t nextDefInWeb;
    uint32_t firstUse;
    uint32_t reserved3;
    uint32_t checkFlag;
    uint32_t reserved4;
    PARTIAL_OVERWRITE_EXC* partialOverwrites;  // later partial overwrites, newest first
} DEFINITION_EXC;

// The usage operand (useSrcIndex) of an instruction's own predicate.
constexpr uint32_t SCM_USAGE_OWN_PREDICATE = 5;

typedef struct USAGE_EXC {
    MIR_INST_EXC* useInst;  // -2: a pseudo-usage without instruction
    uint32_t nextUseOfDef;
    uint32_t nextDistinctUse;
    uint32_t useSrcIndex;
    uint8_t useLane;
} USAGE_EXC;

typedef struct WEB_EXC {
    uint32_t firstDef;  // the others follow through nextDefInWeb
    uint32_t liveRange;  // bit of the web in live-web vectors: its index until the allocator renumbers
    uint32_t webWord2;
    uint32_t firstDistinctUse;  // one usage per using instruction, through nextDistinctUse
    uint32_t webNode;
    uint32_t webColour;  // the register the allocator assigns
    uint32_t checkAttribute;  // non-zero when a definition is of the check class
} WEB_EXC;

// A later write of part of a definition's register under an execution predicate: while
// it is active, a reader predicated like it does not read the definition.
typedef struct PARTIAL_OVERWRITE_EXC {
    PARTIAL_OVERWRITE_EXC* next;         // the definition's next older node
    PARTIAL_OVERWRITE_EXC* nextInBlock;  // every node made in the block being walked
    MIR_INST_EXC* inst;                  // the overwriting instruction
    uint32_t definition;                 // its own definition of the register
    uint32_t active;                     // cleared when its predicate register is written
} PARTIAL_OVERWRITE_EXC;

static_assert(sizeof(DEFINITION_EXC) == 80 && sizeof(USAGE_EXC) == 24 && sizeof(WEB_EXC) == 28,
              "the scratch sizing counts 80, 24 and 28 bytes per definition, usage and web");
static_assert(sizeof(PARTIAL_OVERWRITE_EXC) == 32, "partial overwrites are elements of a 32-byte lookaside list");

typedef struct DEFINITIONS_LIST_EXC {
    uint32_t buckets[SCM_DEF_BUCKETS];  // first definition of each bucket, SCM_NONE when empty
    DEFINITION_EXC* definitions;
    uint32_t count;
    SCM_LINKED_MEMORY_EXC pool;
} DEFINITIONS_LIST_EXC;

typedef struct USES_LIST_EXC {
    USAGE_EXC* usages;
    uint32_t count;
    SCM_LINKED_MEMORY_EXC pool;
} USES_LIST_EXC;

typedef struct WEBS_LIST_EXC {
    WEB_EXC* webs;
    uint32_t count;
    uint32_t groupWebCount;  // webs whose first definition is grouped
    uint32_t fixedWebCount;  // ... carries the I/O bit
    uint32_t arrayWebCount;  // ... is an array definition
    SCM_LINKED_MEMORY_EXC pool;
} WEBS_LIST_EXC;

// One channel that a long-latency producer delivers late (a DR definition), hashed by
// its hardware register; the records a producer makes form its chain.
typedef struct DR_DEFINITION_EXC {
    uint32_t mirReg;        // the producer's destination with the channel in the low two bits
    uint32_t lirReg;        // the same channel of the hardware register
    MIR_INST_EXC* producer;
    uint32_t nextInBucket;  // SCM_NONE at the end
    uint32_t nextInChain;
    uint32_t prevInChain;
    uint32_t reserved[3];
} DR_DEFINITION_EXC;

static_assert(sizeof(DR_DEFINITION_EXC) == 40, "DR definitions are 40-byte elements of their pool");

constexpr uint32_t SCM_DR_BUCKETS = 256;

typedef struct DRDEFINITIONS_LIST_EXC {
    uint32_t buckets[SCM_DR_BUCKETS];  // by the low 8 bits of the hardware register, SCM_NONE when empty
    DR_DEFINITION_EXC* records;
    uint32_t count;
    SCM_LINKED_MEMORY_EXC pool;
} DRDEFINITIONS_LIST_EXC;

// One block taking part in a data-flow problem.
typedef struct BLOCKFLOW_EXC {
    int32_t blockIndex;
    uint32_t* vecA;  // value
    uint32_t* vecB;  // mask
    uint32_t* vecC;  // solution
    uint32_t dirty;
    uint32_t deferred;
} BLOCKFLOW_EXC;

// The flow area of a routine.
typedef struct ROUTINE_FLOW_EXC {
    BLOCKFLOW_EXC* records;
    uint32_t count;
    uint32_t capacity;
    uint32_t storageBytes;
    uint32_t* entryVector;  // start of the vector storage
    uint32_t* exitVector;
    uint32_t* blockVectors;
} ROUTINE_FLOW_EXC;

// One row of the solvers' problem table: a block formula folds a neighbour's contribution
// into the accumulator, a meet folds a plain vector in, an initialiser sets a vector.
typedef void SCM_BLOCK_FORMULA_FN(uint32_t* acc, BLOCKFLOW_EXC* current, BLOCKFLOW_EXC* neighbour, uint32_t words);
typedef void SCM_MEET_FN(uint32_t* acc, const uint32_t* other, BLOCKFLOW_EXC* current, uint32_t words);
typedef void SCM_INITIALISE_FN(uint32_t* vector, uint32_t words);
typedef SCM_BLOCK_FORMULA_FN* PFN_SCM_BLOCK_FORMULA;
typedef SCM_MEET_FN* PFN_SCM_MEET;
typedef SCM_INITIALISE_FN* PFN_SCM_INITIALISE;

typedef struct DATAFLOW_FORMULA_EXC {
    uint32_t id;
    PFN_SCM_BLOCK_FORMULA blockFormula;
    PFN_SCM_MEET meet;
    PFN_SCM_INITIALISE initialise;
} DATAFLOW_FORMULA_EXC;

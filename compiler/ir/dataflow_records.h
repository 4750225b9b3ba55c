// Definitions, usages and webs of the data-flow layer, and the per-block and per-routine
// records of the bit-vector solvers. Each register class has its own tables in the
// program record; the active class's are reached through three pointers.
#pragma once

#include <cstdint>

#include "compiler/ir/scratch_memory.h"

struct MIR_INST_EXC;

// DEFINITION_EXC attribute bits (defFlags).
constexpr uint32_t SCM_DEF_GROUPED = 0x1;
constexpr uint32_t SCM_DEF_IO = 0x2;     // a register of 0xC6000 to 0xC8FFF
constexpr uint32_t SCM_DEF_ARRAY = 0x4;  // an indexable-temporary array as a whole
constexpr uint32_t SCM_DEF_LOAD = 0x8;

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
    void* partialOverwrites;
} DEFINITION_EXC;

typedef struct USAGE_EXC {
    MIR_INST_EXC* useInst;  // -2: a pseudo-usage without instruction
    uint32_t nextUseOfDef;
    uint32_t nextDistinctUse;
    uint32_t useSrcIndex;
    uint8_t useLane;
} USAGE_EXC;

typedef struct WEB_EXC {
    uint32_t firstDef;
    uint32_t webWord1;
    uint32_t webWord2;
    uint32_t firstDistinctUse;
    uint32_t webNode;
    uint32_t webColour;  // the register the allocator assigns
    uint32_t checkAttribute;
} WEB_EXC;

static_assert(sizeof(DEFINITION_EXC) == 80 && sizeof(USAGE_EXC) == 24 && sizeof(WEB_EXC) == 28,
              "the scratch sizing counts 80, 24 and 28 bytes per definition, usage and web");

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
    uint32_t groupWebCount;
    uint32_t fixedWebCount;
    uint32_t arrayWebCount;
    SCM_LINKED_MEMORY_EXC pool;
} WEBS_LIST_EXC;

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

// The colouring record of one register-allocation run: one node per web to colour, with
// the counts of grouped, I/O and array nodes. The allocator owns the node array; the web
// splitting of the data-flow layer appends nodes for the webs it makes.
#pragma once

#include <cstdint>

typedef struct COLORING_NODE_EXC {
    uint32_t word0;    // 0 for a node made by a web split
    uint8_t flags;     // bit 0 cleared when made
    uint8_t reserved0[3];
    uint32_t reg;      // the register of the web's first definition
    uint32_t word3;    // -1 when made
    uint32_t web;
    uint32_t defFlags;  // copies of the web's definition: attribute word,
    uint16_t groupKey;  // array index or group number,
    uint8_t defFlagByte;  // flag byte
    uint8_t reserved1;
    uint32_t defWord;     // and the word that follows it
    uint8_t allocator[16];
} COLORING_NODE_EXC;

static_assert(sizeof(COLORING_NODE_EXC) == 48, "colouring nodes are 48 bytes");

typedef struct COLORING_INFO_EXC {
    COLORING_NODE_EXC* nodes;
    uint32_t nodeCount;
    uint32_t nodeCapacity;
    uint32_t groupedNodes;
    uint32_t ioNodes;
    uint32_t arrayNodes;
} COLORING_INFO_EXC;

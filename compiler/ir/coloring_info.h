// The records of one register-allocation run: one node per web of the active class, a
// symmetric interference bit matrix over the nodes and the set of nodes coloured so far.
// Node n stands for web n; the web splitting of the data-flow layer appends nodes for the
// webs it makes.
#pragma once

#include <cstddef>
#include <cstdint>

// Node state bits (nodeState).
constexpr uint8_t SCM_NODE_REMOVED = 0x01;  // out of the graph (simplified or pre-ordered)
constexpr uint8_t SCM_NODE_SPILLED = 0x02;
constexpr uint8_t SCM_NODE_PINNED_GROUP = 0x04;  // a definition carries the first-input-load mark

// Spill cost of a web that must not be spilled: the largest value as unsigned.
constexpr int32_t SCM_SPILL_COST_NEVER = -1;

typedef struct ADJACENCY_INFO_EXC {
    int32_t degree;     // interfering nodes still in the graph
    uint8_t nodeState;  // SCM_NODE_*
    uint8_t reserved0[3];
    uint32_t nodeReg;   // register of the web's first definition
    int32_t colour;     // register chosen, -1 none
    uint32_t nodeWeb;
    uint32_t defFlags;  // copies of the web's representative definition: attribute word,
    uint16_t groupKey;  // array index or group number,
    uint8_t defFlagByte;  // flag byte
    uint8_t reserved1;
    int32_t nodeDefWord;  // and the word that follows it
    int32_t spillCost;
    uint8_t reserved2[12];
} ADJACENCY_INFO_EXC;

static_assert(sizeof(ADJACENCY_INFO_EXC) == 48, "colouring nodes are 48 bytes");

typedef struct COLORING_INFO_EXC {
    ADJACENCY_INFO_EXC* nodes;
    void* unusedWords[2];
    uint32_t* interference;  // capacity rows of rowWords words; bit b of row a: a and b interfere
    uint32_t* colouredSet;   // rowWords words
    uint32_t capacity;       // node slots, twice nodeCount
    uint32_t nodeCount;
    uint32_t groupWebCount;
    uint32_t fixedWebCount;
    uint32_t arrayWebCount;
    int32_t spillCount;  // nodes the last colouring marked spilled
} COLORING_INFO_EXC;

// Words of one matrix row and of the coloured set.
inline constexpr uint32_t scmColoringRowWords(const COLORING_INFO_EXC* pColoring) {
    return (pColoring->capacity + 31) / 32;
}

// Adds the edge a-b to the matrix (both rows) and counts it in both degrees, unless a is b
// or the edge is there already: the set form of scmSetInterference_exc, inline for the
// graph builders' loops (an exported function stays out of line even in its own file).
inline void scmAddInterferenceEdge(COLORING_INFO_EXC* pColoring, uint32_t a, uint32_t b) {
    const uint32_t rowWords = scmColoringRowWords(pColoring);
    uint32_t& wordOfA = pColoring->interference[static_cast<std::size_t>(a) * rowWords + b / 32];
    if (a == b || ((wordOfA >> (b % 32)) & 1) != 0) {
        return;
    }
    wordOfA |= 1u << (b % 32);
    pColoring->interference[static_cast<std::size_t>(b) * rowWords + a / 32] |= 1u << (a % 32);
    ++pColoring->nodes[a].degree;
    ++pColoring->nodes[b].degree;
}

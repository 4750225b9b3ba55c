// Memory from the compiler context's callbacks: what cannot be sized before decoding or
// must outlive the scratch heap. On top of it: free lists of fixed-size elements
// (lookaside lists), first-in first-out work lists, and the tables of the program and
// compile records that grow in fixed steps (x# records, call links, function bodies,
// function tables, interfaces).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/export.h"

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// A free list of fixed-size elements. Each chunk begins with an 8-byte link to the
// previous chunk, followed by its elements; a free element's first 8 bytes link the next.
typedef struct LOOKASIDE_LIST_EXC_tag {
    uint32_t elementSize;  // at least 8
    uint32_t elementsPerChunk;
    uint32_t freshLeft;    // elements left in the current chunk
    unsigned char* nextFresh;
    void* freeHead;
    void* chunks;
} LOOKASIDE_LIST_EXC_tag;

// A queue of item copies over a lookaside list of (item size + 8)-byte elements: a link
// word followed by the item.
typedef struct WORK_LIST_EXC {
    LOOKASIDE_LIST_EXC_tag elements;
    uint32_t itemSize;
    void* head;
    void* tail;
} WORK_LIST_EXC;

constexpr uint32_t SCM_WORK_LIST_CHUNK = 32;

// One x# array (indexable temporary) of the program record.
typedef struct XSHARP_INFO_EXC {
    uint8_t flags;          // SCM_XSHARP_*
    uint8_t reserved0[3];
    uint32_t key;           // the x# number
    uint32_t base;          // 0xC9000 + 256 × number in registers; in memory, the first element
    uint32_t indexReg;      // the register that holds the index
    uint32_t elementCount;  // four-channel elements
    uint32_t colourBase;    // the base register that colouring assigns
    uint32_t memoryOffset;  // where the array lies in temporary memory
    uint8_t reserved[108];
} XSHARP_INFO_EXC;

static_assert(sizeof(XSHARP_INFO_EXC) == 136, "x# records are 136 bytes");

// The array has its place: in registers when it is also accessed relatively, else in
// temporary memory from its base.
constexpr uint8_t SCM_XSHARP_PLACED = 0x02;
// Accessed with a relative index somewhere in the shader: such an array is the candidate
// for a place in registers (dcl_indexableTemp), within the program's register budget.
constexpr uint8_t SCM_XSHARP_RELATIVE = 0x04;
constexpr uint32_t SCM_XSHARP_GROWTH = 16;

// One edge of the call graph, on a caller's callee list or a callee's caller list.
typedef struct CALL_LINK_EXC {
    uint32_t routine;  // the routine at the other end
    uint32_t block;    // the calling block
    uint32_t next;     // next link of the list, SCM_NONE at the end
} CALL_LINK_EXC;

// D3D11 function bodies, function tables and interfaces. A function table lists its
// bodies by call site, and an interface its tables. One body can stand in several tables
// (a method that classes inherit) and one table in several interfaces, so the lists are
// kept by the tables and interfaces, each in its own stretch of the record's dispatch
// list, rather than chained through the bodies and tables they name.
typedef struct FUNCTION_BODY_EXC {
    uint32_t routine;
    uint32_t word;  // -1 when entered
} FUNCTION_BODY_EXC;

typedef struct FUNCTION_TABLE_EXC {
    uint32_t bodyCount;
    uint32_t firstBody;
    uint32_t bodyList;  // where its bodies stand in the dispatch list, when it has more than one
} FUNCTION_TABLE_EXC;

// Word 2 holds the function-table count in its low half, word 4 the first table.
typedef struct INTERFACE_EXC {
    uint32_t flags;  // SCM_INTERFACE_*
    uint32_t callSiteCount;
    uint32_t tableCount;
    uint32_t callSiteBase;
    uint32_t firstTable;
    uint32_t tableList;  // where its tables stand in the dispatch list, when it has more than one
} INTERFACE_EXC;

constexpr uint32_t SCM_INTERFACE_DYNAMIC_INDEX = 0x1;
constexpr uint32_t SCM_INTERFACE_FIRST_OF_ARRAY = 0x2;

static_assert(sizeof(CALL_LINK_EXC) == 12 && sizeof(FUNCTION_BODY_EXC) == 8 && sizeof(FUNCTION_TABLE_EXC) == 12 &&
                  sizeof(INTERFACE_EXC) == 24,
              "growing-table entries of 12, 8, 12 and 24 bytes");

constexpr uint32_t SCM_FUNCTION_BODY_GROWTH = 16;
constexpr uint32_t SCM_FUNCTION_TABLE_GROWTH = 8;
constexpr uint32_t SCM_INTERFACE_GROWTH = 8;

// Through the context's callbacks, tagged "DKQ1": 0, or 0x80000002. The allocate callback
// hands out zero-filled blocks and the reallocate callback clears the elements it adds:
// the passes take fresh memory as zeroed and do not clear it again.
KQG_EXPORT int scmAllocateCompilerMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, uint32_t size, void** ppMemory);
KQG_EXPORT int scmReallocateCompilerMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, void** ppArray, uint32_t* pCapacity,
                                               uint32_t added, uint32_t elementSize);
// A null pointer is ignored.
KQG_EXPORT void scmFreeCompilerMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, void* pMemory);
// `words` zeroed 32-bit words of compiler memory, or null.
inline uint32_t* scmAllocateZeroedWords(SCM_COMPILERINFO_EXC* pCompiler, uint32_t words) {
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pCompiler, words * static_cast<uint32_t>(sizeof(uint32_t)), &pMemory) != 0) {
        return nullptr;
    }
    return static_cast<uint32_t*>(pMemory);
}

KQG_EXPORT void scmInitLookasideList_exc(SCM_SHADER_INFO_EXC* pInfo, LOOKASIDE_LIST_EXC_tag* pList,
                                         uint32_t elementSize, uint32_t elementsPerChunk);
// An element (not cleared), or null when a new chunk cannot be had.
KQG_EXPORT void* scmAllocateFromLookasideList_exc(SCM_SHADER_INFO_EXC* pInfo, LOOKASIDE_LIST_EXC_tag* pList);
KQG_EXPORT void scmFreeToLookasideList_exc(LOOKASIDE_LIST_EXC_tag* pList, void* pElement);
// The first free element taken off the list, or null when none is free: the first step of
// scmAllocateFromLookasideList_exc, for a caller that takes and gives back elements in a
// loop and should not pay a call for each.
inline void* scmTakeFreeLookasideElement(LOOKASIDE_LIST_EXC_tag* pList) {
    void* pElement = pList->freeHead;
    if (pElement != nullptr) {
        std::memcpy(&pList->freeHead, pElement, sizeof pList->freeHead);
    }
    return pElement;
}
// scmFreeToLookasideList_exc: the element heads the free ones.
inline void scmGiveLookasideElement(LOOKASIDE_LIST_EXC_tag* pList, void* pElement) {
    std::memcpy(pElement, &pList->freeHead, sizeof pList->freeHead);
    pList->freeHead = pElement;
}
// Every element of every chunk becomes free again; no memory is released.
KQG_EXPORT void scmFreeAllToLookasideList_exc(LOOKASIDE_LIST_EXC_tag* pList);
// Every element becomes free again without a store into any of them: the newest chunk is
// handed out afresh and the older ones are released. For a list whose elements are all
// dropped at once, when touching every element of every chunk would cost more than
// taking a chunk again.
KQG_EXPORT void scmRewindLookasideList_exc(SCM_SHADER_INFO_EXC* pInfo, LOOKASIDE_LIST_EXC_tag* pList);
KQG_EXPORT void scmDestroyLookasideList_exc(SCM_SHADER_INFO_EXC* pInfo, LOOKASIDE_LIST_EXC_tag* pList);

KQG_EXPORT int scmCreateWorkList_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t itemSize, WORK_LIST_EXC* pList);
KQG_EXPORT void scmDestroyWorkList_exc(SCM_SHADER_INFO_EXC* pInfo, WORK_LIST_EXC* pList);
// Appends a copy of the item; an item for which no element can be had is not queued.
KQG_EXPORT void scmAddWorkItemToWorkList_exc(SCM_SHADER_INFO_EXC* pInfo, WORK_LIST_EXC* pList, const void* pItem);
// 1 and the head item copied out, or 0 (buffer untouched) when the list is empty.
KQG_EXPORT int scmRemoveWorkItemFromWorkList_exc(WORK_LIST_EXC* pList, void* pItem);
KQG_EXPORT int scmIsWorkListEmpty_exc(WORK_LIST_EXC* pList);

// Counts one more x# record, growing the array by 16 when it is full: 0, or 0x80000002.
KQG_EXPORT int scmAddXSharpInfo_exc(SCM_SHADER_INFO_EXC* pInfo);
// The index of a new call link, or SCM_NONE when the table cannot grow.
KQG_EXPORT uint32_t scmGetCallLinkFromFree_exc(SCM_SHADER_INFO_EXC* pInfo);
// Records the call edge on both routines' lists: 0, or 0x80000002.
KQG_EXPORT int scmAddCallLink_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t caller, uint32_t callee, uint32_t block);
// 1 when the index fits the table (grown as needed), 0 when a growth fails.
KQG_EXPORT int scmAllocFunctionBody_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t index);
KQG_EXPORT int scmAllocFunctionTableEntry_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t index);
KQG_EXPORT int scmAllocInterfacesTableEntry_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t index);

// Frees the routine-order array and every routine's active flow arrays.
KQG_EXPORT void scmFreeRoutineFlowSpace(SCM_SHADER_INFO_EXC* pInfo);
// Empties the active class's definition, use and web tables and their pools.
KQG_EXPORT void scmFreeWebsDefsUsesSpace(SCM_SHADER_INFO_EXC* pInfo);

#include "compiler/optimize/hir_constant_propagation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_decoder.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/hir_constant_evaluation.h"
#include "compiler/optimize/hir_operation_helpers.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

// A write to an indexable temporary that makes every element of the table unknown; no
// decoder sets it.
constexpr uint32_t kForgetIndexables = 1u << 12;
constexpr uint32_t kMoveFlags = SCM_HIR_HAS_DST | scmHirHasSrc(0);

struct OpcodeRange {
    uint32_t first, last;
};

// A fixed set of opcodes, one bit each, so that asking costs one load whatever the set's
// size. An opcode of a list beyond the bits does not compile.
class OpcodeSet {
public:
    template <size_t N>
    constexpr explicit OpcodeSet(const uint32_t (&opcodes)[N]) {
        for (const uint32_t opcode : opcodes) {
            add(opcode, opcode);
        }
    }
    template <size_t N>
    constexpr explicit OpcodeSet(const OpcodeRange (&ranges)[N]) {
        for (const OpcodeRange& range : ranges) {
            add(range.first, range.last);
        }
    }
    constexpr bool has(uint32_t opcode) const {
        return opcode < kOpcodes && ((words_[opcode / 64] >> (opcode % 64)) & 1) != 0;
    }

private:
    static constexpr uint32_t kOpcodes = 704;

    constexpr void add(uint32_t first, uint32_t last) {
        for (uint32_t opcode = first; opcode <= last; ++opcode) {
            words_[opcode / 64] |= 1ull << (opcode % 64);
        }
    }

    uint64_t words_[kOpcodes / 64] = {};
};

constexpr uint32_t kFlowOpcodes[] = {
    25,  26,  27,  29,  30,  38,  39,  40,  41,  42,  43,  44,  45,  96,  // D3D9-style
    130, 131, 132, 133, 134, 135, 136, 138, 146, 149, 150, 151, 159, 172, 176, 190, 191, 204, 248,
};
constexpr OpcodeSet kFlow{kFlowOpcodes};

constexpr OpcodeRange kDeclarationRanges[] = {{31, 31},   {47, 48},   {81, 81},   {181, 181},
                                              {216, 235}, {271, 290}, {672, 672}};
constexpr OpcodeSet kDeclarations{kDeclarationRanges};

// Texture, sample, load, store, derivative and resource instructions: what they write is
// never known.
constexpr OpcodeRange kNeverFoldedRanges[] = {
    {66, 70},   {72, 72},   {74, 74},   {76, 77},   {82, 83},   {93, 93},   {95, 95},   {115, 115},
    {139, 140}, {173, 174}, {189, 189}, {197, 202}, {236, 240}, {291, 317}, {657, 658}, {670, 671},
};
constexpr OpcodeSet kNeverFolded{kNeverFoldedRanges};

// What a run holds of one table. No entry from `live` on is valid or has a known lane:
// compiler memory comes zero-filled and growth clears the new entries, an entry becomes
// valid only through `entryFor`, which moves the mark past it, and forgetting everything
// leaves no such entry at all. So the searches and the forgets stop at the mark and the
// table's contents stay what whole scans would leave.
struct Table {
    HIR_CP* pCp;
    uint32_t live;
};

struct Tables {
    Table temps;
    Table indexables;

    Table* of(uint32_t regType) {
        return regType == SCM_HIR_TEMP ? &temps : (regType == SCM_HIR_INDEXABLE_TEMP ? &indexables : nullptr);
    }
    const Table* of(uint32_t regType) const {
        return regType == SCM_HIR_TEMP ? &temps : (regType == SCM_HIR_INDEXABLE_TEMP ? &indexables : nullptr);
    }
};

// ---- the tables -------------------------------------------------------------------------

HIR_CP_ENTRY* findEntry(const Table& table, uint32_t index0, uint32_t regNum) {
    for (uint32_t i = 0; i < table.live; ++i) {
        HIR_CP_ENTRY& entry = table.pCp->entries[i];
        if (entry.valid && entry.index0 == index0 && entry.regNum == regNum) {
            return &entry;
        }
    }
    return nullptr;
}

void forgetWhere(const Table& table, bool (*matches)(const HIR_CP_ENTRY&, uint32_t), uint32_t key) {
    for (uint32_t i = 0; i < table.live; ++i) {
        HIR_CP_ENTRY& entry = table.pCp->entries[i];
        if (matches(entry, key)) {
            entry.valid = 0;
            entry.laneMask = 0;
        }
    }
}

void forgetAll(Table* pTable) {
    forgetWhere(*pTable, [](const HIR_CP_ENTRY&, uint32_t) { return true; }, 0);
    pTable->live = 0;
}

void forgetArray(const Table& table, uint32_t array) {
    forgetWhere(table, [](const HIR_CP_ENTRY& entry, uint32_t key) { return entry.index0 == key; }, array);
}

int allocateTable(SCM_SHADER_INFO_EXC* pInfo, HIR_CP* pTable) {
    void* pMemory = nullptr;
    const uint32_t bytes = SCM_HIR_CP_GROWTH * static_cast<uint32_t>(sizeof(HIR_CP_ENTRY));
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, bytes, &pMemory) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pTable->entries = static_cast<HIR_CP_ENTRY*>(pMemory);
    pTable->count = SCM_HIR_CP_GROWTH;
    return SCM_STATUS_SUCCESS;
}

int growTable(SCM_SHADER_INFO_EXC* pInfo, HIR_CP* pTable) {
    void* pEntries = pTable->entries;
    if (scmReallocateCompilerMemory_exc(pInfo->compilerInfo, &pEntries, &pTable->count, SCM_HIR_CP_GROWTH,
                                        sizeof(HIR_CP_ENTRY)) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pTable->entries = static_cast<HIR_CP_ENTRY*>(pEntries);
    return SCM_STATUS_SUCCESS;
}

// The register's entry, else the first invalid one (the one at the mark when none before
// it is), else the first of 64 new ones. A run's tables get their first entries here, so a
// program that records no constant allocates none.
int entryFor(SCM_SHADER_INFO_EXC* pInfo, Table* pTable, const VSDESTINATION_tag& dst, HIR_CP_ENTRY** ppEntry) {
    if ((*ppEntry = findEntry(*pTable, dst.index0, dst.regNum)) != nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    HIR_CP* pCp = pTable->pCp;
    uint32_t slot = 0;
    while (slot < pTable->live && pCp->entries[slot].valid) {
        ++slot;
    }
    if (slot == pCp->count &&
        (pCp->entries == nullptr ? allocateTable(pInfo, pCp) : growTable(pInfo, pCp)) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pTable->live = std::max(pTable->live, slot + 1);
    *ppEntry = &pCp->entries[slot];
    return SCM_STATUS_SUCCESS;
}

// The written lanes of the destination become known with the values.
int record(SCM_SHADER_INFO_EXC* pInfo, Table* pTable, const VSDESTINATION_tag& dst, const V4_tag& value) {
    const uint32_t mask = dst.writeMask & 0xF;
    if (mask == 0) {
        return SCM_STATUS_SUCCESS;
    }
    HIR_CP_ENTRY* pEntry = nullptr;
    if (entryFor(pInfo, pTable, dst, &pEntry) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (!pEntry->valid) {
        *pEntry = {1, dst.index0, dst.regNum, {}, 0};
    }
    for (uint32_t c = 0; c < 4; ++c) {
        if (mask & (1u << c)) {
            std::memcpy(&pEntry->value[c], &value.e[c], sizeof pEntry->value[c]);
        }
    }
    pEntry->laneMask = static_cast<uint8_t>(pEntry->laneMask | mask);
    return SCM_STATUS_SUCCESS;
}

void forgetLanes(const Tables& tables, const VSDESTINATION_tag& dst) {
    const Table* pTable = tables.of(dst.regType);
    HIR_CP_ENTRY* pEntry = pTable != nullptr ? findEntry(*pTable, dst.index0, dst.regNum) : nullptr;
    if (pEntry == nullptr) {
        return;
    }
    pEntry->laneMask = static_cast<uint8_t>(pEntry->laneMask & ~dst.writeMask);
    if (pEntry->laneMask == 0) {
        pEntry->valid = 0;
    }
}

bool hasSecondDestination(const INSTR_DESCRIPTOR* pInst) { return (pInst->instFlags & SCM_HIR_HAS_DST1) != 0; }

void forgetWritten(const Tables& tables, const INSTR_DESCRIPTOR* pInst) {
    forgetLanes(tables, pInst->dst[0]);
    if (hasSecondDestination(pInst)) {
        forgetLanes(tables, pInst->dst[1]);
    }
}

// The value in the lane that an index operand selects, when it is known.
bool knownIndex(const Tables& tables, const VSSOURCE_tag& index, uint32_t* pValue) {
    const Table* pTable = tables.of(index.regType);
    const HIR_CP_ENTRY* pEntry = pTable != nullptr ? findEntry(*pTable, index.index0, index.regNum) : nullptr;
    const uint32_t lane = index.swizzle[0] & 3;
    if (pEntry == nullptr || !(pEntry->laneMask & (1u << lane))) {
        return false;
    }
    *pValue = pEntry->value[lane];
    return true;
}

// ---- sources ----------------------------------------------------------------------------

bool isDx10(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderMajor(pInfo->shaderVersion) > 3; }

// The last index of a source resolved: its relative flags go, and the register index
// takes the value. The flag that marks a relative operand stays while the first index is
// still relative.
void resolveLastIndex(VSSOURCE_tag* pSrc, uint32_t value) {
    pSrc->addrFlags = static_cast<uint8_t>(pSrc->addrFlags & ~SCM_SRC_REL_COMPANION);
    if (!(pSrc->addrFlags & SCM_SRC_REL_FIRST)) {
        pSrc->addrFlags = static_cast<uint8_t>(pSrc->addrFlags & ~SCM_SRC_REL_INDEX);
    }
    pSrc->regNum += value;
}

void resolveFirstIndex(VSSOURCE_tag* pSrc, uint32_t value) {
    pSrc->addrFlags = static_cast<uint8_t>(pSrc->addrFlags & ~SCM_SRC_REL_FIRST);
    if (!(pSrc->addrFlags & SCM_SRC_REL_COMPANION)) {
        pSrc->addrFlags = static_cast<uint8_t>(pSrc->addrFlags & ~SCM_SRC_REL_INDEX);
    }
    pSrc->index0 += value;
}

uint32_t nonNegative(uint32_t index) { return static_cast<int32_t>(index) < 0 ? 0 : index; }

// A resolved operand takes its place only within the bounds a decoded one keeps: an index
// register may hold any value.
bool keepWithinBounds(const VSSOURCE_tag& resolved, VSSOURCE_tag* pSrc) {
    if (!scmDx10OperandWithinCapacity_exc(resolved.regType, nonNegative(resolved.regNum), resolved.index0)) {
        return false;
    }
    *pSrc = resolved;
    pSrc->regNum = nonNegative(pSrc->regNum);
    return true;
}

// Resolves the relative indices of source s whose index registers are known. False when
// an index is not known or leads out of bounds: the source keeps that index relative.
bool resolveRelativeSource(const SCM_SHADER_INFO_EXC* pInfo, const Tables& tables, INSTR_DESCRIPTOR* pInst,
                           uint32_t s) {
    VSSOURCE_tag& src = pInst->src[s];
    uint32_t value = 0;
    if (src.addrFlags & SCM_SRC_REL_COMPANION) {
        const VSSOURCE_tag& index = pInst->src[scmHirIndexSlot(s)];
        if (tables.of(index.regType) != nullptr) {
            if (!knownIndex(tables, index, &value)) {
                return false;
            }
            VSSOURCE_tag resolved = src;
            if (!(src.regType == SCM_HIR_INPUT && isDx10(pInfo))) {
                resolveLastIndex(&resolved, value);
            }
            if (!keepWithinBounds(resolved, &src)) {
                return false;
            }
        }
    }
    if (src.addrFlags & SCM_SRC_REL_FIRST) {
        const VSSOURCE_tag& index = pInst->src[scmHirFirstIndexSlot(s)];
        if (tables.of(index.regType) != nullptr) {
            if (!knownIndex(tables, index, &value)) {
                return false;
            }
            VSSOURCE_tag resolved = src;
            const bool geometryInput =
                src.regType == SCM_HIR_INPUT && scmShaderType(pInfo->shaderVersion) == SCM_SHADER_GEOMETRY;
            if (geometryInput || src.regType == SCM_HIR_INPUT_CONTROL_POINT) {
                resolveFirstIndex(&resolved, value);
            }
            return keepWithinBounds(resolved, &src);
        }
    }
    src.regNum = nonNegative(src.regNum);
    return true;
}

// A source's modifier folds as the compiled instruction applies it: the integer and bit
// operations (and movc's condition) negate and take absolute values in two's complement,
// the unsigned ones have no modifier, everything else (movc's values included) acts on the
// float's sign bit.
bool integerModifier(uint32_t opcode, uint32_t source) {
    constexpr uint32_t kAnd = 129, kMovc = 183, kNot = 187, kOr = 188, kXor = 215;
    switch (opcode) {
    case 158: case kAnd: case kNot: case kOr: case kXor: return true;
    case kMovc: return source == 0;
    default: return opcode >= 160 && opcode <= 171;
    }
}

void foldModifier(uint32_t opcode, uint32_t source, VSSOURCE_tag* pSrc) {
    if (integerModifier(opcode, source)) {
        scmHandleIntegerHIRSrcModifier(pSrc);
    } else if (opcode < 206 || opcode > 214) {
        scmHandleFloatHIRSrcModifier(pSrc);
    }
}

// The source becomes the immediate of the lanes it reads, its modifier folded in.
void makeImmediate(uint32_t opcode, uint32_t source, VSSOURCE_tag* pSrc, const uint32_t (&lanes)[4]) {
    std::memcpy(pSrc->srcValue, lanes, sizeof lanes);
    foldModifier(opcode, source, pSrc);
    pSrc->regType = SCM_HIR_IMMEDIATE;
    pSrc->regNum = 0;
    pSrc->index0 = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = c;
    }
}

// Lane i of a source: what its selector i names of the known register or constant element.
bool knownLanes(const SCM_SHADER_INFO_EXC* pInfo, const Tables& tables, const VSSOURCE_tag& src,
                uint32_t (&lanes)[4]) {
    if (src.addrFlags & SCM_SRC_REL_INDEX) {
        return false;
    }
    if (src.regType == SCM_HIR_IMM_CONST_BUFFER) {
        if (pInfo->icbData == nullptr || src.regNum >= pInfo->icbEntries) {
            return false;  // an element the buffer does not hold
        }
        for (uint32_t c = 0; c < 4; ++c) {
            lanes[c] = pInfo->icbData[src.regNum * 4 + (src.swizzle[c] & 3)];
        }
        return true;
    }
    const Table* pTable = tables.of(src.regType);
    const HIR_CP_ENTRY* pEntry = pTable != nullptr ? findEntry(*pTable, src.index0, src.regNum) : nullptr;
    if (pEntry == nullptr) {
        return false;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t lane = src.swizzle[c] & 3;
        if (!(pEntry->laneMask & (1u << lane))) {
            return false;
        }
        lanes[c] = pEntry->value[lane];
    }
    return true;
}

void substituteSources(const SCM_SHADER_INFO_EXC* pInfo, const Tables& tables, INSTR_DESCRIPTOR* pInst) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT && (pInst->instFlags & scmHirHasSrc(s)); ++s) {
        VSSOURCE_tag& src = pInst->src[s];
        if (src.regType == SCM_HIR_INDEXABLE_TEMP && (src.addrFlags & SCM_SRC_REL_INDEX)) {
            return;
        }
        if ((src.addrFlags & SCM_SRC_REL_INDEX) && !resolveRelativeSource(pInfo, tables, pInst, s)) {
            continue;
        }
        uint32_t lanes[4] = {};
        if (knownLanes(pInfo, tables, src, lanes)) {
            makeImmediate(pInst->opcode, s, &src, lanes);
        }
    }
}

// ---- destinations -----------------------------------------------------------------------

// Resolves a relative destination whose index register is known and leads within bounds;
// false when it stays relative.
bool resolveDestination(const Tables& tables, const VSSOURCE_tag& index, VSDESTINATION_tag* pDst) {
    uint32_t value = 0;
    if (!pDst->relative) {
        return true;
    }
    if (tables.of(index.regType) == nullptr || !knownIndex(tables, index, &value)) {
        return false;
    }
    const uint32_t regNum = nonNegative(pDst->regNum + value);
    if (!scmDx10OperandWithinCapacity_exc(pDst->regType, regNum, pDst->index0)) {
        return false;
    }
    pDst->relative = 0;
    pDst->regNum = regNum;
    return true;
}

// Destinations whose element is not known: nothing more is done with the instruction, and
// what was known of an indexable destination's array is forgotten, any element of it
// being a possible target.
bool resolveDestinations(const Tables& tables, INSTR_DESCRIPTOR* pInst) {
    const VSSOURCE_tag& index = pInst->src[SCM_HIR_DST_INDEX_SLOT];
    bool resolved = true;
    for (uint32_t d = 0; d < 2; ++d) {
        VSDESTINATION_tag& dst = pInst->dst[d];
        if ((d == 0 || hasSecondDestination(pInst)) && !resolveDestination(tables, index, &dst)) {
            if (dst.regType == SCM_HIR_INDEXABLE_TEMP) {
                forgetArray(tables.indexables, dst.index0);
            }
            resolved = false;
        }
    }
    return resolved;
}

bool isTableRegister(const VSDESTINATION_tag& dst) {
    return dst.regType == SCM_HIR_TEMP || dst.regType == SCM_HIR_INDEXABLE_TEMP;
}

// ---- folding ----------------------------------------------------------------------------

bool predicated(const INSTR_DESCRIPTOR* pInst) {
    return ((pInst->pred.flags | pInst->pred2.flags) & SCM_PRED_PRESENT) != 0;
}

// Every present source an immediate whose lanes are what the instruction reads: its
// selectors and its modifier are folded into the lanes first (a D3D9 constant turned into
// an immediate keeps its swizzle, a D3D10 immediate may carry a negation). An immediate
// whose modifier cannot be folded is not taken.
bool takeImmediates(INSTR_DESCRIPTOR* pInst) {
    uint32_t count = 0;
    while (count < SCM_HIR_SRC_COUNT && (pInst->instFlags & scmHirHasSrc(count))) {
        if (pInst->src[count].regType != SCM_HIR_IMMEDIATE) {
            return false;
        }
        ++count;
    }
    for (uint32_t s = 0; s < count; ++s) {
        VSSOURCE_tag& src = pInst->src[s];
        uint32_t lanes[4] = {};
        for (uint32_t c = 0; c < 4; ++c) {
            lanes[c] = src.srcValue[src.swizzle[c] & 3];
        }
        makeImmediate(pInst->opcode, s, &src, lanes);
        if (src.srcModifier != 0) {
            return false;
        }
    }
    return true;
}

VSSOURCE_tag immediateOf(const V4_tag& value) {
    VSSOURCE_tag src{};
    src.regType = SCM_HIR_IMMEDIATE;
    std::memcpy(src.srcValue, value.e, sizeof src.srcValue);
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = c;
    }
    return src;
}

void rewriteIntoMove(const SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, const V4_tag& value) {
    pInst->opcode = isDx10(pInfo) ? SCM_OP_DX10_MOV : SCM_OP_MOV;
    pInst->instFlags = kMoveFlags;
    pInst->controls = 0;
    pInst->src[0] = immediateOf(value);
    pInst->dst[1] = {};
}

// mov dst, value right after the instruction, in its routine, block and loop copy.
int insertMoveAfter(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& dst,
                    const V4_tag& value) {
    INSTR_DESCRIPTOR* pMove = scmGetHirInstFromFree_exc(pInfo);
    if (pMove == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pMove->opcode = SCM_OP_DX10_MOV;
    pMove->instFlags = kMoveFlags;
    pMove->dst[0] = dst;
    pMove->dst[1] = {};
    pMove->src[0] = immediateOf(value);
    pMove->routineNo = pInst->routineNo;
    pMove->blockNo = pInst->blockNo;
    pMove->unfoldIteration = pInst->unfoldIteration;
    pMove->hirFlags |= pInst->hirFlags & SCM_HIRF_UNROLLED_COPY;
    INSTR_DESCRIPTOR* pAt = pInst;
    scmInsertHirInst_exc(&pAt, pInfo, pMove, 0);
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pInst->routineNo);
    if (pRoutine != nullptr && pRoutine->lastHir == pInst) {
        pRoutine->lastHir = pMove;
    }
    return SCM_STATUS_SUCCESS;
}

int fold(SCM_SHADER_INFO_EXC* pInfo, Tables& tables, INSTR_DESCRIPTOR* pInst) {
    V4_tag result{};
    V4_tag result2{};
    // A predicated instruction may leave the old value in place.
    if (predicated(pInst) || !takeImmediates(pInst) || !scmHIRCalcConstant(pInfo, pInst, &result, &result2)) {
        forgetWritten(tables, pInst);
        return SCM_STATUS_SUCCESS;
    }
    VSDESTINATION_tag second = pInst->dst[1];
    const bool hasSecond = hasSecondDestination(pInst) && second.regType != SCM_HIR_NULL;
    VSDESTINATION_tag& first = pInst->dst[0];
    if (isTableRegister(first)) {
        scmHandleHIRDstModifier(&first, &result);
        if (record(pInfo, tables.of(first.regType), first, result) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        rewriteIntoMove(pInfo, pInst, result);
    }
    if (!hasSecond) {
        return SCM_STATUS_SUCCESS;
    }
    // Into a register of the tables or not, the second result must still be written.
    scmHandleHIRDstModifier(&second, &result2);
    if (isTableRegister(second) && record(pInfo, tables.of(second.regType), second, result2) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    return insertMoveAfter(pInfo, pInst, second, result2);
}

int processInstruction(SCM_SHADER_INFO_EXC* pInfo, Tables& tables, INSTR_DESCRIPTOR* pInst) {
    const bool hasDst = (pInst->instFlags & SCM_HIR_HAS_DST) != 0;
    if (hasDst && pInst->dst[0].regType == SCM_HIR_INDEXABLE_TEMP && (pInst->instFlags & kForgetIndexables)) {
        forgetAll(&tables.indexables);
        return SCM_STATUS_SUCCESS;
    }
    if (kFlow.has(pInst->opcode)) {
        forgetAll(&tables.temps);
        forgetAll(&tables.indexables);
        return SCM_STATUS_SUCCESS;
    }
    if (kDeclarations.has(pInst->opcode) || (!hasDst && !(pInst->instFlags & scmHirHasSrc(0)))) {
        return SCM_STATUS_SUCCESS;
    }
    substituteSources(pInfo, tables, pInst);
    if (!hasDst || !resolveDestinations(tables, pInst)) {
        return SCM_STATUS_SUCCESS;
    }
    if (kNeverFolded.has(pInst->opcode)) {
        forgetWritten(tables, pInst);
        return SCM_STATUS_SUCCESS;
    }
    if (!isTableRegister(pInst->dst[0]) && hasSecondDestination(pInst) && !isTableRegister(pInst->dst[1])) {
        return SCM_STATUS_SUCCESS;
    }
    return fold(pInfo, tables, pInst);
}

}  // namespace

// A caller's tables carry no mark: every entry may be in use.
int scmDoHIRConstantFolding(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, HIR_CP* pTemps, HIR_CP* pIndexables) {
    Tables tables{{pTemps, pTemps != nullptr ? pTemps->count : 0},
                  {pIndexables, pIndexables != nullptr ? pIndexables->count : 0}};
    return fold(pInfo, tables, pInst);
}

int scmHIRConstantPropagationForCodeRange_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pFirst,
                                              INSTR_DESCRIPTOR* pEnd) {
    if (pFirst == pEnd) {
        return SCM_STATUS_SUCCESS;
    }
    HIR_CP temps{};
    HIR_CP indexables{};
    Tables tables{{&temps, 0}, {&indexables, 0}};
    int status = SCM_STATUS_SUCCESS;
    for (INSTR_DESCRIPTOR* p = pFirst; status == SCM_STATUS_SUCCESS && p != nullptr && p != pEnd; p = p->next) {
        status = processInstruction(pInfo, tables, p);
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, temps.entries);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, indexables.entries);
    return status;
}

int scmHIRConstantPropagation_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (!isDx10(pInfo)) {
        return SCM_STATUS_SUCCESS;
    }
    return scmHIRConstantPropagationForCodeRange_exc(pInfo, pInfo->hirHead, nullptr) == SCM_STATUS_SUCCESS
               ? SCM_STATUS_SUCCESS
               : SCM_STATUS_OUT_OF_MEMORY;
}

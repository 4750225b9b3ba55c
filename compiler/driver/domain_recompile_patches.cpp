/*
 * Takes the masked output slots out of a hull or domain program in two phases. The first walks the
 * used slots in ascending order and pairs each used map entry with the next emit in the program,
 * so the emits must stand in map order. It edits words in place and only marks those to be
 * deleted, which keeps the cursor and the last kept emit pointing at the right words. The second
 * phase runs only if a word was marked, and copies the remaining ones together.
 */
#include "compiler/driver/domain_recompile_patches.h"

#include <vector>

#include "compiler/driver/eu_word.h"

namespace {

constexpr EU_FIELD kEmitSlot = {22, 5};
constexpr uint64_t kEmitValid = 1ull << 16;
constexpr uint64_t kEmitEnd = 1ull << 17;
// MOV with source 1 unused: a removed emit's source register moved onto itself.
constexpr uint64_t kSelfMove = 0x003000a600000000ull;

struct Removal {
    uint64_t* code;
    uint64_t* end;
    uint64_t* cursor;    // the next emit is searched from here
    uint64_t* lastKept;  // null until an emit is kept
    std::vector<bool> dropped;
    bool anyDropped;
};

void keepEmit(Removal* pRemoval, uint64_t* pEmit, uint32_t removedBelow) {
    *pEmit = scmPutEUField(*pEmit, kEmitSlot, scmGetEUField(*pEmit, kEmitSlot) - removedBelow);
    pRemoval->lastKept = pEmit;
}

void removeEmit(Removal* pRemoval, uint64_t* pEmit) {
    // The end mark has to survive the removal: with emits kept for slots 0 and 1 and slot 2
    // removed, it passes to slot 1's emit.
    if (*pEmit & kEmitEnd) {
        if (pRemoval->lastKept == nullptr) {
            *pEmit &= ~kEmitValid;  // the program's end mark stays, writing nothing
            return;
        }
        *pRemoval->lastKept |= kEmitEnd;
    }
    // Only these words are deleted. Otherwise the emit is overwritten by a move of the same
    // length, so an emit of R5 becomes MOV R5, R5 and no address changes.
    if (scmGetEUField(*pEmit, EU_W_SRC0_FILE) == EU_FILE_SPECIAL) {
        pRemoval->dropped[static_cast<size_t>(pEmit - pRemoval->code)] = true;
        pRemoval->anyDropped = true;
        return;
    }
    const uint32_t source = scmGetEUField(*pEmit, EU_W_SRC0_REG);
    *pEmit = scmPutEUField(scmPutEUField(kSelfMove, EU_W_SRC0_REG, source), EU_W_DST_REG, source);
}

void unuseSlot(INPUT_MAPPING_EXC* pMap, uint32_t slot) {
    pMap->usedSlotMask &= ~(1u << slot);
    for (IO_MAP_ENTRY_EXC& entry : pMap->entries[slot]) {
        entry.laneFlags &= ~SCM_IO_USED;
    }
}

// The dropped emits leave the program; the words behind them and the branches move up.
int closeGaps(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch, const Removal& removal) {
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        if (!removal.dropped[address]) {
            scmEuCopyWord_exc(&rewrite, pPatch, address);
        }
    }
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

}  // namespace

int scmAddEmitRemovalToDS_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                              uint32_t) {
    // Where the instance keeps the stage's outputs.
    INPUT_MAPPING_EXC& map = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL ? pInfo->instance->gsOutputMap
                                                                                   : pInfo->instance->vsOutputMap;
    uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
    Removal removal{pCode, pCode + pPatch->wordCount, pCode, nullptr, std::vector<bool>(pPatch->wordCount), false};
    uint32_t removedBelow = 0;
    for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
        if (!(map.usedSlotMask & (1u << slot))) {
            continue;
        }
        const bool removed = (pPatch->domainRemovalMask >> slot) & 1;
        for (const IO_MAP_ENTRY_EXC& entry : map.entries[slot]) {
            // An entry without the used flag takes no emit and leaves the cursor alone; taking one
            // would shift the later pairings.
            uint64_t* pEmit = (entry.laneFlags & SCM_IO_USED) ? scmGetNextEmit_exc(removal.cursor, removal.end) : nullptr;
            if (pEmit == nullptr) {
                continue;
            }
            removal.cursor = pEmit + 1;
            if (removed) {
                removeEmit(&removal, pEmit);
            } else {
                keepEmit(&removal, pEmit, removedBelow);
            }
        }
        if (removed) {
            unuseSlot(&map, slot);
            // Raised after the slot's own emits and for used slots only: with slots 0 to 3 used
            // and 1 removed, slots 2 and 3 become 1 and 2.
            ++removedBelow;
        }
    }
    return removal.anyDropped ? closeGaps(pInfo, pPatch, removal) : 0;
}

#include "compiler/optimize/crf_compaction.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace {

// The register numbers the compaction renumbers, and the twelve from 16384 on that it
// only follows: the compiler's reserved temporaries, read across expansions.
constexpr uint32_t kCompactedFirst = 4096;
constexpr uint32_t kCompactedLast = SCM_REG_INPUT_SLOT_LAST;
constexpr uint32_t kFollowedFirst = 16384;
constexpr uint32_t kFollowedCount = 12;
constexpr uint32_t kSlots = 64;
// Vectors 0 to 62 are the fixed hardware registers.
constexpr uint32_t kHardwareLast = 251;

bool compacted(uint32_t kind, uint32_t regNo) {
    return kind == SCM_KIND_GENERAL && regNo >= kCompactedFirst && regNo <= kCompactedLast;
}

bool onlyFollowed(uint32_t regNo) { return regNo >= kFollowedFirst && regNo < kFollowedFirst + kFollowedCount; }

bool inRange(uint32_t opcodeWord, uint32_t first, uint32_t last) {
    const uint32_t op = scmEUOpcode(opcodeWord);
    return op >= scmEUOpcode(first) && op <= scmEUOpcode(last);
}

// Input loads and the link-register moves name registers of their own.
bool leftAlone(const MIR_INST_EXC* pInst) {
    if (inRange(pInst->opcodeWord, EU_ILD, EU_ILD_IVOL)) {
        return true;
    }
    return pInst->opcodeWord == EU_MOV &&
           (pInst->dst.regKind == SCM_KIND_LINK || pInst->src[0].regKind == SCM_KIND_LINK);
}

// The slot map of one HIR instruction's expansion: the new vector of each slot (by the old
// vector mod 64) and the old vector it was given for.
class SlotMap {
public:
    explicit SlotMap(uint32_t base) : next_(base) { newVector_.fill(SCM_NONE); }

    uint32_t next() const { return next_; }

    void destination(const MIR_INST_EXC* pInst, MIR_DST_REG* pDst) {
        if (!compacted(pDst->regKind, pDst->regNo)) {
            return;
        }
        const uint32_t vector = pDst->regNo / 4;
        const uint32_t slot = vector % kSlots;
        const bool numbered = newVector_[slot] != SCM_NONE;
        const bool followOnly = onlyFollowed(pDst->regNo) || numbered ||
                                inRange(pInst->opcodeWord, EU_INTP_CONST, EU_INTP_PROG_LINEARI);
        if (!followOnly) {
            newVector_[slot] = next_++;
            oldVector_[slot] = vector;
        }
        rename(&pDst->regNo);
    }

    void source(MIR_SRC_REG* pSrc) const {
        if (compacted(pSrc->regKind, pSrc->regNo)) {
            rename(&pSrc->regNo);
        }
    }

private:
    // A slot given to another vector leaves the register alone: two vectors whose numbers
    // differ by a multiple of 64 would otherwise share one register.
    void rename(uint32_t* pRegNo) const {
        const uint32_t vector = *pRegNo / 4;
        const uint32_t slot = vector % kSlots;
        if (newVector_[slot] != SCM_NONE && oldVector_[slot] == vector) {
            *pRegNo = scmRegNo(newVector_[slot], scmRegChannel(*pRegNo));
        }
    }

    std::array<uint32_t, kSlots> newVector_{};
    std::array<uint32_t, kSlots> oldVector_{};
    uint32_t next_;
};

// Instructions made for a compiler temporary carry a value to a later HIR instruction.
bool writesCompilerTemporary(const INSTR_DESCRIPTOR* pHir) {
    return (pHir->instFlags & SCM_HIR_HAS_DST) && pHir->dst[0].regType == SCM_HIR_TEMP &&
           pHir->dst[0].regNum >= SCM_REG_COMPILER_TEMP_FIRST;
}

bool hasMir(const INSTR_DESCRIPTOR* pHir) {
    return pHir->firstMir != nullptr && pHir->firstMir->opcodeWord != 0 &&
           pHir->firstMir->positionStamp == pHir->positionStamp;
}

// The first MIR instruction after the expansion: that of the next HIR instruction that has
// any, null at the end of the program.
const MIR_INST_EXC* expansionEnd(const INSTR_DESCRIPTOR* pHir) {
    for (const INSTR_DESCRIPTOR* p = pHir->next; p != nullptr; p = p->next) {
        if (hasMir(p) && p->firstMir != pHir->firstMir) {
            return p->firstMir;
        }
    }
    return nullptr;
}

// The vectors the expansion's numbering reached.
uint32_t compactExpansion(const INSTR_DESCRIPTOR* pHir, uint32_t base) {
    SlotMap map(base);
    const MIR_INST_EXC* pEnd = expansionEnd(pHir);
    for (MIR_INST_EXC* p = pHir->firstMir; p != nullptr && p != pEnd && p->opcodeWord != 0; p = p->nextInst) {
        if (leftAlone(p)) {
            continue;
        }
        map.destination(p, &p->dst);
        for (MIR_SRC_REG& src : p->src) {
            map.source(&src);
        }
    }
    return map.next();
}

uint32_t compactRoutine(const ROUTINE_EXC& routine, uint32_t base) {
    uint32_t high = base;
    for (const INSTR_DESCRIPTOR* p = routine.firstHir; p != nullptr; p = p->next) {
        if (hasMir(p) && !writesCompilerTemporary(p)) {
            high = std::max(high, compactExpansion(p, base));
        }
        if (p == routine.lastHir) {
            break;
        }
    }
    return high;
}

template <typename Visit>
void forEachGeneralOperand(SCM_SHADER_INFO_EXC* pInfo, Visit visit) {
    for (MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord == 0) {
            continue;
        }
        if (p->dst.regKind == SCM_KIND_GENERAL) {
            visit(&p->dst.regKind, &p->dst.regNo);
        }
        for (MIR_SRC_REG& src : p->src) {
            if (src.regKind == SCM_KIND_GENERAL) {
                visit(&src.regKind, &src.regNo);
            }
        }
    }
}

uint32_t usedInputSlots(const INPUT_MAPPING_EXC* pMap) {
    uint32_t count = 0;
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS && scmGetNextIoUsed_exc(pMap, &slot); ++slot) {
        ++count;
    }
    return count;
}

// A vertex shader's inputs take the first hardware registers: the register file moves up
// past them. The input, output, patch and array ranges name slots, not registers, and stay.
uint32_t shiftPastInputs(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderType(pInfo->shaderVersion) != SCM_SHADER_VERTEX) {
        return 0;
    }
    const uint32_t inputs = usedInputSlots(&pInfo->inputMap);
    forEachGeneralOperand(pInfo, [&](uint32_t*, uint32_t* pRegNo) {
        if (*pRegNo < SCM_REG_INPUT_SLOT_BASE) {
            *pRegNo += 4 * inputs;
        }
    });
    return inputs;
}

}  // namespace

int scmCompactCRF_exc(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t base = pProgram->compactedQuads;
    uint32_t high = base;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        high = std::max(high, compactRoutine(pProgram->routines[r], base));
    }
    high += shiftPastInputs(pInfo);
    pProgram->compactedQuads = high;
    pInfo->passMask = 0;
    forEachGeneralOperand(pInfo, [](uint32_t* pKind, uint32_t* pRegNo) {
        if (*pRegNo <= kHardwareLast) {
            *pKind = SCM_KIND_HARDWARE;
        }
    });
    return 0;
}

// Register numbering: the counters that hand out compiler registers, the mapping of a
// source register (HIR register type, index, channel) to a MIR register (kind, number)
// with the interface-map marking it implies, and the registers of one MIR instruction
// that belong to the active register class.
#pragma once

#include <cstdint>

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/register_numbers.h"
#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// A mapping request.
typedef struct RESOURCE_REQ_EXC {
    uint32_t regType;     // HIR register type (MIR kind for the LIR mapping)
    uint32_t auxType;     // for internal type 61 the underlying type, 15 a loop counter
    uint32_t regIndex;    // the MIR number for the LIR mapping
    uint32_t firstIndex;
    uint32_t channel;     // 0 to 3; a predicate's swizzle byte selects by its low bits
} RESOURCE_REQ_EXC;

// A mapping result.
typedef struct RESOURCE_EXC {
    uint32_t kind;   // MIR kind (LIR register file 0 to 2)
    uint32_t regNo;
    uint32_t flags;  // cleared by the LIR mapping
    uint32_t spare;
} RESOURCE_EXC;

// The next compiler temporary (a HIR temporary register number, 4096 to 5119; pixel
// shaders 4099 to 5119), reused after the last.
KQG_EXPORT uint32_t scmNextTmpRegNo_exc(SCM_SHADER_INFO_EXC* pInfo);
// The next temporary-range register, 5120 to 5135, reused after the last.
KQG_EXPORT uint32_t scmNextTmpRangeRegNo_exc(SCM_SHADER_INFO_EXC* pInfo);
// The next combined predicate, 2048 to 2111, reused after the last.
KQG_EXPORT uint32_t scmNextCombinedPredNo_exc(SCM_SHADER_INFO_EXC* pInfo);

// Maps a HIR register to its MIR kind and number; with `mark` set, also marks the input
// and output map channels it reaches (the request's channel and, for a vector MIR
// instruction, the channels it repeats over). 1 mapped, 0 not mapped: a type without a
// rule, an x# array without record, or a number outside the table or map it would reach.
KQG_EXPORT int scmResolveHirToMirMapping_exc(const RESOURCE_REQ_EXC* pRequest, RESOURCE_EXC* pResult,
                                             SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pHir,
                                             MIR_INST_EXC* pMir, int mark);
// Marks the request's channel of the slot used in the input map (`input` set) or the
// output map. An input channel of a vertex or pixel shader 2.0 and later or of a geometry
// shader is marked only when it was declared.
KQG_EXPORT void scmSetMirIoUsage_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t slot, const RESOURCE_REQ_EXC* pRequest,
                                     int input);
// The registers of the instruction in the active register class: the sources it reads
// (bit i of *pUseMask, register in pUseRegs[i]) and its destination (*pHasDef). The
// definition register and the channel count less one may be left out (null).
KQG_EXPORT void scmGetSingleInstRegs_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t* pUseMask,
                                         uint32_t* pUseRegs, uint32_t* pHasDef, uint32_t* pDefReg,
                                         uint32_t* pRepeat);

// Makes the register class (0 to 3) active: its definition, use and web tables and, for
// every routine, its flow area (the first for class 0, the second for the others). Another
// number is only stored. Returns the routine count.
KQG_EXPORT uint32_t scmSetRegisterAllocType_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass);
// The same without the routines' flow areas.
KQG_EXPORT uint32_t scmSetRegisterAllocTypeDefUseOnly_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass);
// Asks the question on the common register file's def-use tables, then selects the class
// that was active before again (the flow areas are left alone both times).
template <typename Info, typename Question>
bool scmAskInGeneralClass(Info* pInfo, Question question) {
    const uint32_t previous = pInfo->programInfo->activeClass;
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    const bool answer = question();
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, previous);
    return answer;
}
// Empties the active class's definition, use and web tables for a rebuild, keeping their
// pools. Returns 0.
KQG_EXPORT int scmAllocateWebsSpace_exc(SCM_SHADER_INFO_EXC* pInfo);
// Rewrites every register of the web (active class) to the colour: the destinations of its
// definitions and the sources of its usages, keeping the channel offset of vector
// instructions.
KQG_EXPORT void scmAssignColorToWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t colour);
// Maps a MIR register (request kind and number) of an operand of the instruction (or the
// marker -2), read when `isUse` is set, to its LIR register file and number: 1 mapped, 0
// not mapped (kinds above 40 and kinds without a rule).
KQG_EXPORT int scmResolveMirToLirMapping_exc(SCM_SHADER_INFO_EXC* pInfo, const RESOURCE_REQ_EXC* pRequest,
                                             MIR_INST_EXC* pInst, int isUse, RESOURCE_EXC* pResult);

// The LIR number of an operand's MIR register, SCM_NONE when it has no mapping.
inline uint32_t scmMirToLirNumber(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg,
                                  int isUse) {
    const RESOURCE_REQ_EXC request{kind, 0, reg, 0, 0};
    RESOURCE_EXC result{};
    return scmResolveMirToLirMapping_exc(pInfo, &request, pInst, isUse, &result) ? result.regNo : SCM_NONE;
}

// Long-latency dependence resolution after register allocation and combining. The EU
// issues each combined group at once and can wait on the late results of one producer
// only: where a group reads or overwrites pending results of two or more producers,
// self-moves (a MOV of a register onto itself) placed just before the group take the
// extra waits. No long-latency result may still be outstanding when the main routine
// ends either: the producers whose results nobody waited for get a self-move before the
// end.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// One DR definition that a group depends on.
typedef struct DRDEPENDENCE_CHECK {
    uint32_t drDef;      // index into the DR list
    MIR_INST_EXC* inst;  // the group member that reads or overwrites the register
    uint32_t isSource;
    uint32_t split;      // resolved by a self-move
    uint32_t unused[2];
    uint32_t multiple;   // another DR definition of the same register is pending
    uint32_t operand;
    uint32_t channel;
} DRDEPENDENCE_CHECK;

// The checks one group can hold; dependences beyond them are resolved by a self-move at
// once.
constexpr uint32_t SCM_DR_CHECKS = 64;

// The whole pass: 0, 0x80000002 when memory cannot be had (moves already inserted stay),
// or the status of building the DR table.
KQG_EXPORT int scmDRResolvedAalysis_exc(SCM_SHADER_INFO_EXC* pInfo, int unused);
// Appends a check for the DR definition unless it is SCM_NONE or already checked. With the
// buffer full the dependence gets its self-move before the instruction's group instead.
// 0 or 0x80000002.
KQG_EXPORT int scmUpdateDRCheck_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t drDef, MIR_INST_EXC* pInst, uint32_t operand,
                                    uint32_t channel, uint32_t isSource, uint32_t multiple,
                                    DRDEPENDENCE_CHECK* pChecks, uint32_t* pCount);
// 1 when the checks name different DR definitions of different producers.
KQG_EXPORT int scmFindMultiDRByDRCheck(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pUnused,
                                       const DRDEPENDENCE_CHECK* pFirst, const DRDEPENDENCE_CHECK* pSecond);
// Chooses the checks of one group that are resolved by self-moves and inserts the moves
// before the group. 0 or 0x80000002.
KQG_EXPORT int scmSplitDependencesInLir_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pPending, uint32_t* pResolved,
                                            DRDEPENDENCE_CHECK* pChecks, uint32_t count);
// A one-channel self-move of the register (a sample's: its first delivered channel) with
// the producer's destination kind before the group of the position, entered in the
// producer's web. 0 or 0x80000002.
KQG_EXPORT int scmResolveInsertMov_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pPosition,
                                       MIR_INST_EXC* pProducer, uint32_t reg);
// In-order completion: the instruction's reads resolve what they wait on and, through the
// block's producer list, the earlier results of producers of the same class; its writes
// count as in the pending vector.
KQG_EXPORT void scmUpdateResolvedDR_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pResolved, MIR_INST_EXC* pInst,
                                        MIR_INST_EXC* const* pProducers, uint32_t producerCount);
KQG_EXPORT void scmUpdateDRDefsResolvedFlowChange_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, uint32_t* pResolved,
                                                      MIR_INST_EXC* const* pProducers, uint32_t producerCount);

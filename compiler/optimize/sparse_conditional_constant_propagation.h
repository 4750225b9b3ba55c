// Sparse conditional constant propagation over the SSA view of the MIR (ssa_construction.h).
// Every written channel of an instruction and every phi function gets a lattice value:
// TOP (nothing known yet), a constant (CONST: a 32-bit value; DRAWTIME: one channel of a
// constant register, with a source modifier and a pending saturate, known when the shader
// is drawn) or BOTTOM (not a constant). Flow edges become executable from the entry on;
// an instruction is evaluated once its block is reached and again whenever a value it
// reads falls, through the constant evaluation of one instruction (scm_ssa_optimize_exc.h)
// and the identities of constant operands (scm_algebraic_optimize_exc.h); a branch whose
// condition is a constant opens only the edge it takes.
//
//   scmConvertToSsaGraph_exc(info) == 0
//   scmInitSccpOpt_exc(info) == 0, then scmSparseCondConstProp_exc(info) (again after the
//   flow graph changed), read the values, scmDeinitSccpOpt_exc(info).
//
// The records live in the program record's sccpInfo: lattice values and use nodes from
// lookaside lists, two work lists, and a bit matrix of executable edges over all
// (routine, block) pairs.
#pragma once

#include <cstdint>

#include "compiler/ir/compiler_allocations.h"
#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;
struct tagPHI_FUNCTION_EXC;
struct SSA_USE_EXC;

// Lattice states. A value under evaluation starts as SCCP_UNSET: nothing has set it yet.
constexpr int32_t SCCP_TOP = 0;
constexpr int32_t SCCP_BOTTOM = 1;
constexpr int32_t SCCP_DRAWTIME = 2;
constexpr int32_t SCCP_CONST = 3;
constexpr int32_t SCCP_UNSET = 0x7fffffff;

typedef struct SCCP_LATTICE_VALUE_EXC {
    int32_t isPhiDef;   // the value of a phi function
    int32_t evaluated;  // the defining channel was evaluated
    uint32_t channel;   // of the definition (a phi's: its lane)
    void* definer;      // MIR instruction or phi function; null for a value from outside
    int32_t state;
    uint32_t value;     // CONST: the constant; DRAWTIME: the constant register with the channel
    uint32_t modifier;  // DRAWTIME: the source modifier to apply
    int32_t saturate;   // DRAWTIME: to be saturated where it is used
    SSA_USE_EXC* uses;
} SCCP_LATTICE_VALUE_EXC;

// One SSA edge: the user (phi function or instruction) of a lattice value.
typedef struct SSA_USE_EXC {
    SCCP_LATTICE_VALUE_EXC* useDef;
    int32_t userIsPhi;
    void* user;
    SSA_USE_EXC* nextUse;
} SSA_USE_EXC;

// Blocks numbered as in a routine's block array: 0 entry, 1 exit, 2 on code.
typedef struct SCCP_FLOW_EDGE_EXC {
    uint32_t fromRoutine;
    uint32_t fromBlock;
    uint32_t toRoutine;
    uint32_t toBlock;
} SCCP_FLOW_EDGE_EXC;

typedef struct SCCP_INFO_EXC {
    LOOKASIDE_LIST_EXC_tag latticePool;  // SCCP_LATTICE_VALUE_EXC, 64 a chunk
    LOOKASIDE_LIST_EXC_tag usePool;      // SSA_USE_EXC, 64 a chunk
    LOOKASIDE_LIST_EXC_tag channelPool;  // the four-entry ssaLattice tables of instructions
    WORK_LIST_EXC flowWorkList;          // SCCP_FLOW_EDGE_EXC items
    WORK_LIST_EXC ssaWorkList;           // SSA_USE_EXC copies
    // Row r, column c (routine × edgeStride + block each): bit c % 32 of word
    // r × edgeRowWords + c / 32 marks the edge from r to c executable.
    uint32_t* edgeMatrix;
    uint32_t edgeMatrixWords;  // allocated
    uint32_t edgeStride;       // the largest block count of the routines plus 2
    uint32_t edgeRowWords;
    uint32_t workListFailed;   // an item could not be queued: the propagation stops
} SCCP_INFO_EXC;

// Set-up: a TOP value for every phi function and written channel, a use node for every
// SSA edge, a private value for every source read without a definition (an immediate or
// a constant register of a D3D9 shader that defines it: CONST; another constant
// register: DRAWTIME; anything else: BOTTOM). 0, or 0x80000002 with everything released.
KQG_EXPORT int scmInitSccpOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
// Runs to the fixed point from the entry of routine 0, with every edge not executable at
// the start and the lattice values kept from an earlier run: 0, or 0x80000002 when a
// work-list item could not be had (the values are then incomplete and must not be used).
KQG_EXPORT int scmSparseCondConstProp_exc(SCM_SHADER_INFO_EXC* pInfo);
// Releases the lists and the edge matrix; safe on a partly built or cleared state.
KQG_EXPORT void scmDeinitSccpOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmSccpVisitPhiFunc_exc(SCM_SHADER_INFO_EXC* pInfo, tagPHI_FUNCTION_EXC* pPhi);
KQG_EXPORT void scmSccpVisitExpr_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
// Evaluates one channel of the instruction into the lattice value's state, value,
// modifier and saturate: 0.
KQG_EXPORT int scmSccpEvaluateExpr_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, SCCP_LATTICE_VALUE_EXC* pValue,
                                       uint32_t channel);
KQG_EXPORT int scmSccpEvaluateExprChannel_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst,
                                              SCCP_LATTICE_VALUE_EXC* pValue, uint32_t channel);
KQG_EXPORT uint32_t scmIsFlowEdgeExecutable_exc(SCCP_INFO_EXC* pSccp, SCCP_FLOW_EDGE_EXC* pEdge);
// Marks the edge and counts it into its target block, once.
KQG_EXPORT void scmSetFlowEdgeExecutable_exc(SCM_SHADER_INFO_EXC* pInfo, SCCP_FLOW_EDGE_EXC* pEdge);

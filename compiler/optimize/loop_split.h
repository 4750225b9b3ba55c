// The loop split's building blocks: the start and step of a basic induction variable, an
// induction value converted to float in front of the instructions that recompute the
// variables from one counter, and whether a long-latency instruction's dependence cone
// computes by itself what an instruction of the cone reads in the body block.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DAG_tag;
struct IV_NODE;
struct MIR_INST_EXC;
struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// The start of the basic induction variable (the final source, followed through moves, of
// its update's operand that reads the variable itself) and its step (the final source of
// the other operand). 1 when both were found, 0 when the update does not read the
// variable, more than one definition besides the update reaches it (the loop has no one
// start), or a final source is missing (the out records then hold copies of the operands).
KQG_EXPORT int scmGetBIVFinalSource(SCM_SHADER_INFO_EXC* pInfo, const IV_NODE* pIv, MIR_SRC_REG* pStart,
                                    MIR_SRC_REG* pStep);

// Writes the value of the source as a float into a fresh temporary (*pReg) by a new
// instruction after *ppPosition, which then points at it. An integer constant or
// predefined constant becomes an immediate load of its float value, an integer register
// an integer-to-float conversion; a float constant an immediate load of its bits, a float
// register a move. 0, or 0x80000002 when the pool has no instruction left.
KQG_EXPORT int scmConvertToFloat(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const MIR_SRC_REG* pSrc,
                                 uint32_t* pReg, int isInteger);

// One long-latency node of the body block's DAG: its node, the sample nodes it depends on
// (one bit each, by their place in the list), the DAG nodes of its dependence cone (one
// bit per node), its depth (1 + the depth of the deepest sample node it depends on) and
// whether it qualifies for the split.
typedef struct SAMPLE_NODE_tag {
    uint32_t node;
    uint32_t* dependsOn;
    uint32_t* cone;
    uint32_t depth;
    uint32_t qualifies;
} SAMPLE_NODE_tag;

// 1 when every definition of the register (of kind `kind`) that reaches the instruction
// from the instruction's own block, other than the instruction itself and `pExcluded`, is
// made by an instruction of the sample node's cone in the program record's DAG (which was
// built over that block); registers of kinds other than general and predicate answer 1.
// Reads the def-use tables of the register's class.
KQG_EXPORT int scmInstIsDependsOnNextLoop(SCM_SHADER_INFO_EXC* pInfo, const SAMPLE_NODE_tag* pSample,
                                          MIR_INST_EXC* pInst, uint32_t reg, uint32_t kind,
                                          MIR_INST_EXC* pExcluded);

// Recomputes the basic induction variables of the loop whose body is block `block` from
// one of them, the reference (the last the body updates), so that the values a body reads
// derive from one counter: at the top of the body each other variable becomes
// start + (reference - reference start) × step × RCP(reference step) in float (converted
// back for an integer variable), its set-up in front of the loop; its own update stays,
// for its readers behind it and behind the loop. Done only where float arithmetic gives
// exactly the values of the variables' own steps: whole starts, steps and limit of at most
// 1024 in size and a power-of-two reference step. The reference's update moves right in
// front of the back branch, the readers behind its old place reading a copy. After a
// change (*pChanged 1) the routine's blocks, flow graph and data flow are built again.
// 1 when done, 0 when the variables could not be found or found nothing usable (the loop
// is then unchanged).
KQG_EXPORT int scmTransformBIV2DIV(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int* pChanged);

// Splits the counted one-block loop of loop-start block `block` whose body waits on one
// long-latency instruction: an inner loop on the loop counter runs the instruction's
// dependence cone for the next four iterations ahead, parking the results in a new
// indexable temporary array, and the body runs once per iteration in a second inner loop,
// reading the parked value; both leave at the loop's own limit. 1 when the loop is not of
// that shape, 0 when the analysis ran (split or not), 0x80000002 when memory ran out. A
// split rebuilds the routine's blocks, flow graph and data flow.
KQG_EXPORT int scmDoLoopSplitOpt_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);

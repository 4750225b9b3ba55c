// The constant-immediate post-pass: after the MIR optimisations every constant operand
// (kind 3, the 32-bit value in regNo) becomes something the EU encodes: a register of the
// predefined-constant file, the short immediate of an immediate-form opcode, or a register
// that an inserted MOVIMM loads (the forwarding register of a two-instruction combine group
// when the pass mask allows it).
#pragma once

#include <cstdint>

#include "compiler/ir/compiler_status.h"
#include "platform/export.h"

struct MIR_INST_EXC;
struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// The content of the predefined-constant file: register i of kind 19 reads entry i.
KQG_EXPORT extern const uint32_t preDefineConstTable[8];

// Rewrites the source into the predefined register holding the value, keeping the modifier;
// float operations also take the negated entries, with the negate folded into the modifier.
// 1 when the source was rewritten, else 0 and the source is untouched.
KQG_EXPORT int scmConvertPredefinedConst_exc(uint32_t opcodeWord, uint32_t value, uint32_t modifier,
                                             MIR_SRC_REG* pSrc);
// Turns the instruction into its immediate form when the constant of the source fits the
// short immediate (a constant in source 0 first changes places with source 1). 1 when it did.
KQG_EXPORT int scmConvertImmInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t srcIndex);
// Moves a constant from source 0 of an ICMP into source 1, mirroring the condition. 1 when it did.
KQG_EXPORT int scmSwitchImmSource_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t srcIndex);
// The pass over every block of every routine: 0, or 0x80000002 when an inserted load
// found no instruction left in the pool.
KQG_EXPORT int scmPostProcessMirForConstImm_exc(SCM_SHADER_INFO_EXC* pInfo);

// The classes of MIR operations that the algebraic code tells apart: 0 FADD, 1 FMUL, 2 FMAD
// and FMAD2, 3 IADD, 4 IMUL32, 5 IMUL24, 6 IMUL16, 7 OR, 8 AND, 9 RCP and RSQ, 10 LOG and
// EXP, 11 every other operation.
KQG_EXPORT uint32_t scmGetMIROperationType(uint32_t opcodeWord);
// Which source the instruction's result equals when source `srcIndex` holds `value`: the
// other source for x + 0, x * 1.0, x AND all ones (the constant in source 1), the constant
// itself for x * 0, x AND 0, x OR all ones (in source 1), the addend for an FMAD by 0, the
// chosen source of a SEL; SCM_NONE when no identity applies. A shift of source 0 is the
// caller's to apply. The instruction is not changed.
KQG_EXPORT uint32_t scmGetConstantReassociationResult_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t value,
                                                          uint32_t srcIndex);
// Rewrites a scalar instruction with an identity operand in place: into an FMOV of the
// source its result equals, an FMAD by 1.0 or -1.0 into an FADD, an FMAD adding 0 into an
// FMUL, a BLI on all ones into one on the always-true predicate. An instruction whose
// shifted source 0 would be copied, or that sets the condition flags, stays as it is.
KQG_EXPORT void scmConstantReassociation_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);

// ---- expression trees ---------------------------------------------------------------------
// A chain of associative operations inside one block seen as a binary tree: the root is an
// instruction, the inner nodes are the instructions that produce its operands when nothing
// else reads their results, the leaves are the remaining operands. Node and leaf indices
// are u32, SCM_NONE for none.

// One instruction of a tree; its source 0 is the left side, source 1 the right side.
typedef struct MIR_TREE_NODE {
    uint32_t left;        // node index, or leaf index when bit 0 of leafBits is set
    uint32_t right;       // node index, or leaf index when bit 1 of leafBits is set
    uint32_t leftDepth;   // 0 for a leaf, else 1 + the larger depth of the child
    uint32_t rightDepth;
    uint32_t parent;      // SCM_NONE at the root
    MIR_INST_EXC* inst;
    uint32_t leafBits;    // bit 0 the left side is a leaf, bit 1 the right side
    uint32_t alive;       // 1 while the node stands for a live instruction that may move
    uint32_t depthDone;   // 1 once both depths were computed
} MIR_TREE_NODE;

typedef struct MIR_TREE_LEAF {
    MIR_INST_EXC* leafInst;  // the instruction whose source is the leaf
    uint32_t srcIndex;       // 0 or 1
    uint32_t ownerNode;      // the node it hangs from; of a linked leaf, its partner leaf
    int32_t linked;          // 1 for the operand of a reciprocal, LOG or EXP producer
    int32_t active;          // 1 while the leaf is in use
} MIR_TREE_LEAF;

// One per pass run, reused for every tree; the arrays grow by 32 entries.
typedef struct MIR_TREE_STRUCT {
    uint32_t root;
    MIR_TREE_NODE* nodes;
    uint32_t nodeCount;
    uint32_t nodeCapacity;
    MIR_TREE_LEAF* leaves;
    uint32_t leafCount;
    uint32_t leafCapacity;
    int32_t foldedConstant;  // a node with two constant sources was met (cleared per block)
} MIR_TREE_STRUCT;

// Nodes from this index on take every operand as a leaf, which bounds the tree and the
// recursion that builds it.
constexpr uint32_t SCM_TREE_NODE_LIMIT = 1000;

// Adds the subtree of the instruction as node nodeCount (its parent SCM_NONE, for the
// caller to link): with `negate` the negation of the subtree's value is pushed into the
// instruction's sources; `atRoot` lets an FMUL join under an FMAD. 0 or 0x80000002.
KQG_EXPORT int scmTraverseTree_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pInst,
                                   MIR_TREE_STRUCT* pTree, int negate, int atRoot);
// Adds a leaf for source `srcIndex` of the instruction; an unlinked leaf becomes side
// srcIndex of node `node`, a linked one names its partner leaf in `node`. 0 or 0x80000002.
KQG_EXPORT int scmAddLeafNode(SCM_SHADER_INFO_EXC* pInfo, MIR_TREE_STRUCT* pTree, uint32_t node, MIR_INST_EXC* pInst,
                              uint32_t srcIndex, int linked);
// Fills the depths of the subtree of the node.
KQG_EXPORT void scmComputeTreeDepth_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_TREE_STRUCT* pTree, uint32_t node);
// Refreshes the depths on the path from the node's parent up to the root.
KQG_EXPORT void scmUpdateTreeDepth_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_TREE_STRUCT* pTree, uint32_t node);
// Whether the lane (a register with its channel) of the register kind may still be read
// after the instructions first..last: 1 when one of them reads it before one writes it,
// or when the range ends without either and the value may live on; 0 when it is dead.
// With `skipMarked` the instructions carrying the move mark are passed over and the first
// instruction's sources are examined too. A lane from the output registers on lives on.
KQG_EXPORT uint32_t scmCheckUsageMir_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast,
                                         uint32_t lane, uint32_t kind, uint32_t unused, int skipMarked);

// ---- algebraic simplification --------------------------------------------------------------
// Rewrites the chains of associative operations of every block: duplicate AND/OR operands
// go, constants meet and fold, two reciprocals under a multiply become one, deep trees are
// rebalanced. 0 or 0x80000002.
KQG_EXPORT int scmAlgebraicSimplification_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmAlgebraicSimplificationBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                                        MIR_TREE_STRUCT* pTree);
// Simplifies the tree just built. 0 or 0x80000002.
KQG_EXPORT int scmAlgebraicSimplificationInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                                  MIR_TREE_STRUCT* pTree);
// x op x = x for the operands of an AND or OR tree. 0 or 0x80000002.
KQG_EXPORT int scmAndOrReassociation_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                         MIR_TREE_STRUCT* pTree);
// Rebalances the subtree of the node, children first; the number of exchanges made.
KQG_EXPORT uint32_t scmBalanceTree_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                       MIR_TREE_STRUCT* pTree, uint32_t node);
// Merges the two reciprocal producers under the node's FMUL, whose partner leaves are its
// two sources, into one reciprocal of the product. 1 when it did.
KQG_EXPORT int scmLogAndRcpTransformation_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                              MIR_TREE_STRUCT* pTree, uint32_t node, uint32_t leafA, uint32_t leafB);
// Exchanges two operands of the tree: side 0 or 1 names a source of the node's instruction,
// side -1 the node's whole subtree (the source of its parent that reads it). 1 when done.
KQG_EXPORT int scmSwitchTreeNode_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                     MIR_TREE_STRUCT* pTree, uint32_t nodeA, int sideA, uint32_t nodeB, int sideB);
// Whether the exchange of source sA of A with source sB of B must not be made (1); may
// rename a clashing definition on the way. *pSecondLater tells whether B lies after A.
KQG_EXPORT int scmCheckAbortSwitch_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                       MIR_INST_EXC* pA, uint32_t sA, MIR_INST_EXC* pB, uint32_t sB,
                                       int* pSecondLater);
// Moves the producers that the anchor's source (every source for SCM_NONE) finds in
// first..last (behind the anchor) in front of it, with their own producers.
KQG_EXPORT void scmReOrderMirInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                      MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, MIR_INST_EXC* pAnchor,
                                      uint32_t srcIndex, int mode);
// The dry run of scmReOrderMirInst_exc: 1 when a move would change a value (a lane with two
// producers, a combine-group member, a producer writing the protected lane or read before it).
KQG_EXPORT int scmCheckAbortReOrderMirInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast,
                                               MIR_INST_EXC* pAnchor, uint32_t srcIndex, uint32_t protectedLane,
                                               uint32_t protectedKind);
// Renames the definition and its readers in the block to a fresh register. 1 when it did.
KQG_EXPORT int scmRenameSwitchSrc_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                      MIR_INST_EXC* pDef);
// Folds an instruction whose sources are constants into its later readers in the block,
// deleting it when its value is then dead. 1 when folded.
KQG_EXPORT int scmTryConstantFolding_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                         MIR_INST_EXC* pInst);

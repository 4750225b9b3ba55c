// Expression trees of the algebraic simplification: building a tree from its root
// instruction, its leaves, its depths, and the query whether a register lane is still read.
#include <algorithm>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/expression_tree_rules.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"

using namespace expression_tree_rules;

namespace {

// Grows an expression tree upwards from a root instruction by tracing its first two operands back
// to their producers within one block. Each accepted producer becomes a child node and is built
// the same way; an operand that cannot be followed becomes a leaf. Nodes and leaves live in two
// growing arrays and refer to each other by index, so a node's left or right is a leaf index when
// its leafBits bit is set and a node index otherwise. Depths are computed over the finished links
// and can later be refreshed along the path to the root. The lane usage query decides whether a
// producer's value has no later reader, without which it may not join.
constexpr uint32_t kTreeGrowth = 32;
constexpr uint32_t kTypeFadd = 0, kTypeFmul = 1, kTypeFmad = 2, kTypeIadd = 3, kTypeLastNegatable = 6;
// Producers of these two types never become nodes: their source is attached as a linked leaf
// instead.
constexpr uint32_t kTypeReciprocal = 9, kTypeLogExp = 10;

// The array holds room for one more entry.
template <typename T>
int makeRoom(SCM_SHADER_INFO_EXC* pInfo, T** ppArray, uint32_t count, uint32_t* pCapacity) {
    if (count < *pCapacity) {
        return SCM_STATUS_SUCCESS;
    }
    return scmReallocateCompilerMemory_exc(pInfo->compilerInfo, reinterpret_cast<void**>(ppArray), pCapacity,
                                           kTreeGrowth, sizeof(T));
}

// Swaps modifier 0 with 1 and 2 with 3, so applying it twice restores the operand; values from 4
// up stay unchanged.
void invertNegation(MIR_SRC_REG* pSrc) {
    static constexpr uint32_t kInverted[4] = {1, 0, 3, 2};
    pSrc->modifier = pSrc->modifier < 4 ? kInverted[pSrc->modifier] : pSrc->modifier;
}

// Operations that end the search for producers: stores and emits, whose order the tree
// does not see.
bool endsProducerScan(const MIR_INST_EXC* pInst) {
    switch (pInst->opcodeWord) {
    case EU_ITMS:
    case EU_ST:
    case EU_STT_IND:
    case EU_STR_IND:
    case EU_STS_IND:
    case EU_CUT: return true;
    default: return scmIsEmitWord(pInst->opcodeWord);
    }
}

// Building one node's subtree.
class TreeBuilder {
public:
    TreeBuilder(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_TREE_STRUCT* pTree)
        : info_(pInfo), block_(scmBlockAt(scmRoutineAt(pInfo, routine), block)), tree_(pTree) {}

    int build(MIR_INST_EXC* pInst, bool negate, bool atRoot);

private:
    // The producer P of a lane of source k may become part of the tree under I.
    bool mayJoin(const MIR_INST_EXC* pInst, uint32_t type, const MIR_INST_EXC* pProducer, uint32_t lane,
                 uint32_t kind, bool atRoot) const;
    int leaf(uint32_t node, MIR_INST_EXC* pInst, uint32_t s) { return scmAddLeafNode(info_, tree_, node, pInst, s, 0); }
    int scanProducers(uint32_t node, MIR_INST_EXC* pInst, uint32_t type, bool (&open)[2], bool atRoot);

    SCM_SHADER_INFO_EXC* info_;
    BASIC_BLOCK* block_;
    MIR_TREE_STRUCT* tree_;
};

// Apart from equal types, three pairings join: a multiply under a root multiply-add, a type 10
// producer under a float add, and a type 9 producer under a float multiply. A multiply-add never
// joins another one.
bool TreeBuilder::mayJoin(const MIR_INST_EXC* pInst, uint32_t type, const MIR_INST_EXC* pProducer, uint32_t lane,
                          uint32_t kind, bool atRoot) const {
    if (!mayStandInTree(pProducer) || scmMirIsPredicated(pProducer)) {
        return false;
    }
    const uint32_t e = scmGetMIROperationType(pProducer->opcodeWord);
    const bool joins = (e == type && e != kTypeFmad) || (pProducer->opcodeWord == EU_FMUL && type == kTypeFmad && atRoot) ||
                       (e == kTypeLogExp && type == kTypeFadd) || (e == kTypeReciprocal && type == kTypeFmul);
    return joins && block_ != nullptr &&
           scmCheckUsageMir_exc(info_, const_cast<MIR_INST_EXC*>(pInst), block_->lastMir, lane, kind, 0, 0) == 0;
}

// Walks backwards from the instruction with both operands at once; the nearest instruction that
// touches an operand's lane settles it. Operands still open on return are left for build to turn
// into leaves.
int TreeBuilder::scanProducers(uint32_t node, MIR_INST_EXC* pInst, uint32_t type, bool (&open)[2], bool atRoot) {
    for (MIR_INST_EXC* p = pInst != block_->firstMir ? pInst->prevInst : nullptr; p != nullptr && (open[0] || open[1]);
         p = p != block_->firstMir ? p->prevInst : nullptr) {
        if (endsProducerScan(p)) {
            break;
        }
        for (uint32_t k = 0; k < 2; ++k) {
            if (!open[k]) {
                continue;
            }
            MIR_SRC_REG& src = pInst->src[k];
            const uint32_t lane = src.regNo, kind = src.regKind;
            // The write is tested before the read, so an instruction that does both, such as one
            // adding to its own register, counts as the producer and not as another reader.
            if (writesLane(p, lane, kind)) {
                open[k] = false;
                int status = SCM_STATUS_SUCCESS;
                if (!mayJoin(pInst, type, p, lane, kind, atRoot)) {
                    status = leaf(node, pInst, k);
                } else if (const uint32_t e = scmGetMIROperationType(p->opcodeWord); e == kTypeReciprocal || e == kTypeLogExp) {
                    // The linked leaf stores the index of its partner leaf where other leaves
                    // store their node. With 4 leaves present, the operand becomes leaf 4 and the
                    // producer's source 0 becomes leaf 5, pointing to 4.
                    const uint32_t partner = tree_->leafCount;
                    status = leaf(node, pInst, k);
                    status = status == SCM_STATUS_SUCCESS ? scmAddLeafNode(info_, tree_, partner, p, 0, 1) : status;
                } else {
                    // build takes the next free index for its own node before it recurses, so the
                    // child's index is known in advance.
                    const uint32_t child = tree_->nodeCount;
                    const bool negated = src.modifier == 1;
                    // The negation moves from this operand into the child's sources, so it must be
                    // cleared here or it would count twice.
                    if (negated) {
                        src.modifier = 0;
                    }
                    status = build(p, negated, false);
                    if (status == SCM_STATUS_SUCCESS) {
                        // Links are set only after build returns, through a fresh lookup, because
                        // the recursion may have moved the node array.
                        tree_->nodes[child].parent = node;
                        (k == 0 ? tree_->nodes[node].left : tree_->nodes[node].right) = child;
                    }
                }
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            } else if (readsLane(p, lane, kind)) {
                // The value has another reader.
                open[k] = false;
                const int status = leaf(node, pInst, k);
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Adds the node first, then settles both operands, each ending as a leaf or a child. Source
// modifiers of the instructions themselves may be rewritten on the way. A missing block adds
// nothing and still reports success.
int TreeBuilder::build(MIR_INST_EXC* pInst, bool negate, bool atRoot) {
    if (block_ == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    int status = makeRoom(info_, &tree_->nodes, tree_->nodeCount, &tree_->nodeCapacity);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    const uint32_t node = tree_->nodeCount++;
    tree_->nodes[node] = {SCM_NONE, SCM_NONE, 0, 0, SCM_NONE, pInst, 0, 1, 0};
    scmSetMirFlag(pInst, SCM_MIRF_IN_TREE, true);
    const uint32_t type = scmGetMIROperationType(pInst->opcodeWord);
    // Negating a sum negates both terms, -(a + b) = -a + -b, while a product needs only one factor
    // changed. This comes before the operands are examined, since their modifiers decide whether
    // they can be followed.
    if (negate) {
        invertNegation(&pInst->src[0]);
        if (type == kTypeFadd || type == kTypeIadd) {
            invertNegation(&pInst->src[1]);
        }
    }
    bool open[2];
    for (uint32_t k = 0; k < 2; ++k) {
        const MIR_SRC_REG& src = pInst->src[k];
        // A negated operand is followed only for types 0 to 6. Nodes with an index above the limit
        // get leaves only, which ends the recursion.
        open[k] = isTreeRegister(src) && (src.modifier == 0 || (src.modifier == 1 && type <= kTypeLastNegatable)) &&
                  node <= SCM_TREE_NODE_LIMIT;
        if (open[k] && type == kTypeFmad && sameRegister(src, pInst->src[2]) && pInst->src[2].modifier == 1) {
            open[k] = false;
        }
    }
    if (open[0] && open[1] && sameRegister(pInst->src[0], pInst->src[1])) {
        open[0] = open[1] = false;
    }
    for (uint32_t k = 0; k < 2; ++k) {
        if (!open[k] && (status = leaf(node, pInst, k)) != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    if (!open[0] && !open[1]) {
        return SCM_STATUS_SUCCESS;
    }
    // Reached when both operands name one register but only one was open, for instance with
    // modifiers 0 and 2. The open one becomes a leaf too, because the usage query skips this
    // instruction's own reads and would not notice the second one.
    if (sameRegister(pInst->src[0], pInst->src[1])) {
        for (uint32_t k = 0; k < 2; ++k) {
            if (open[k] && (status = leaf(node, pInst, k)) != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        return SCM_STATUS_SUCCESS;
    }
    if ((status = scanProducers(node, pInst, type, open, atRoot)) != SCM_STATUS_SUCCESS) {
        return status;
    }
    // No producer turned up before the block's start or a store or emit, so the value is taken as
    // it stands.
    for (uint32_t k = 0; k < 2; ++k) {
        if (open[k] && (status = leaf(node, pInst, k)) != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// A leaf or a missing child counts 0. For (a + b) + c the inner node has depths 0 and 0, so the
// outer one gets 1 on the left and 0 on the right.
uint32_t sideDepth(const MIR_TREE_STRUCT* pTree, const MIR_TREE_NODE& node, uint32_t side) {
    if ((node.leafBits >> side) & 1) {
        return 0;
    }
    const uint32_t child = side == 0 ? node.left : node.right;
    if (child >= pTree->nodeCount) {
        return 0;
    }
    const MIR_TREE_NODE& c = pTree->nodes[child];
    return 1 + std::max(c.leftDepth, c.rightDepth);
}

// The child of a side when it is a node.
uint32_t childNode(const MIR_TREE_STRUCT* pTree, const MIR_TREE_NODE& node, uint32_t side) {
    const uint32_t child = side == 0 ? node.left : node.right;
    // The leaf bit has to be tested first, since a leaf index can also be a valid node number.
    return ((node.leafBits >> side) & 1) || child >= pTree->nodeCount ? SCM_NONE : child;
}

}  // namespace

int scmAddLeafNode(SCM_SHADER_INFO_EXC* pInfo, MIR_TREE_STRUCT* pTree, uint32_t node, MIR_INST_EXC* pInst,
                   uint32_t srcIndex, int linked) {
    const int status = makeRoom(pInfo, &pTree->leaves, pTree->leafCount, &pTree->leafCapacity);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    const uint32_t index = pTree->leafCount++;
    pTree->leaves[index] = {pInst, srcIndex, node, linked, 1};
    // Only an unlinked leaf of source 0 or 1 is hooked into its node; for a linked leaf the node
    // argument is a leaf index and must not be used on the node array.
    if (!linked && node < pTree->nodeCount && srcIndex < 2) {
        MIR_TREE_NODE& owner = pTree->nodes[node];
        owner.leafBits |= 1u << srcIndex;
        (srcIndex == 0 ? owner.left : owner.right) = index;
    }
    return SCM_STATUS_SUCCESS;
}

// The atRoot flag matters only for a multiply-add, whose multiply producers may join there; nodes
// below are built without it.
int scmTraverseTree_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pInst,
                        MIR_TREE_STRUCT* pTree, int negate, int atRoot) {
    return TreeBuilder(pInfo, routine, block, pTree).build(pInst, negate != 0, atRoot != 0);
}

// Needs the parent links for climbing back. Descendants whose depthDone is already set keep their
// stored depths, while the starting node is recomputed in either case.
void scmComputeTreeDepth_exc(SCM_SHADER_INFO_EXC*, MIR_TREE_STRUCT* pTree, uint32_t node) {
    if (node >= pTree->nodeCount) {
        return;
    }
    // Post-order without a stack: descend to the leftmost unfinished node, finish it, climb.
    const uint32_t top = node;
    uint32_t n = node;
    for (;;) {
        MIR_TREE_NODE& cur = pTree->nodes[n];
        const uint32_t left = childNode(pTree, cur, 0), right = childNode(pTree, cur, 1);
        if (left != SCM_NONE && !pTree->nodes[left].depthDone) {
            n = left;
        } else if (right != SCM_NONE && !pTree->nodes[right].depthDone) {
            n = right;
        } else {
            cur.leftDepth = sideDepth(pTree, cur, 0);
            cur.rightDepth = sideDepth(pTree, cur, 1);
            cur.depthDone = 1;
            // Stopping at the starting node keeps the climb out of the tree above it.
            if (n == top || cur.parent >= pTree->nodeCount) {
                break;
            }
            n = cur.parent;
        }
    }
}

// Carries a changed depth up to the root, trusting the starting node's own two depths. A node with
// depths 2 and 1 gives its parent 3 on the side where it hangs; the other side is untouched.
void scmUpdateTreeDepth_exc(SCM_SHADER_INFO_EXC*, MIR_TREE_STRUCT* pTree, uint32_t node) {
    for (uint32_t n = node; n < pTree->nodeCount && n != pTree->root;) {
        const MIR_TREE_NODE& cur = pTree->nodes[n];
        const uint32_t parent = cur.parent;
        if (parent >= pTree->nodeCount) {
            break;
        }
        MIR_TREE_NODE& up = pTree->nodes[parent];
        const uint32_t depth = 1 + std::max(cur.leftDepth, cur.rightDepth);
        if (!(up.leafBits & 1) && up.left == n) {
            up.leftDepth = depth;
        } else if (!(up.leafBits & 2) && up.right == n) {
            up.rightDepth = depth;
        }
        n = parent;
    }
}

// Returns 1 when the lane may still be read from pFirst through pLast or afterwards, and 0 when it
// is overwritten first or ends with the shader. Without skipMarked the first instruction's reads
// are ignored, but its write still ends the search. With skipMarked, marked instructions are
// passed over for both reads and writes.
uint32_t scmCheckUsageMir_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, uint32_t lane,
                              uint32_t kind, uint32_t, int skipMarked) {
    for (MIR_INST_EXC* p = pFirst; p != nullptr; p = p == pLast ? nullptr : p->nextInst) {
        if (skipMarked && scmMirFlag(p, SCM_MIRF_MOVE_MARK)) {
            continue;
        }
        // Reads are tested before the overwrite because an instruction consumes its sources before
        // it replaces the lane.
        if ((p != pFirst || skipMarked) && readsLane(p, lane, kind)) {
            return 1;
        }
        if (destinationCovers(p, lane, kind)) {
            return 0;
        }
    }
    // Outputs, patch registers and indexable arrays are read after the shader.
    const bool leavesShader = kind == SCM_KIND_GENERAL && lane >= SCM_REG_OUTPUT_SLOT_BASE;
    // With several blocks or routines the value might be read elsewhere, so the answer is the
    // cautious 1.
    return leavesShader || !isSingleBlockShader(pInfo) ? 1 : 0;
}

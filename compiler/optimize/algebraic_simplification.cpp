// The algebraic simplification: per block, a tree for every chain of associative operations
// (expression_trees.cpp), then duplicate AND/OR operands removed, constants brought into
// one node and folded, two reciprocals under a multiply merged, and the tree rebalanced.
// Exchanging two operands is the one rewrite: it is refused where a value would change, and
// the producers of an operand that now is read earlier move in front of their reader.
#include <algorithm>
#include <utility>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/expression_tree_rules.h"
#include "compiler/optimize/immediate_forms.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"

using namespace expression_tree_rules;

namespace {

// Operation types as scmGetMIROperationType numbers them. isTreeRoot turns away types above
// kTypeLastRoot, so AND, with type 8, is the highest that can head a tree.
constexpr uint32_t kTypeFmul = 1, kTypeImul16 = 6, kTypeOr = 7, kTypeAnd = 8, kTypeLastRoot = 8;
// Opcode attribute of instructions that can shift source 0. The immShift field counts as a shift
// only together with this bit.
constexpr uint32_t kAttrShiftable = 0x80000;
// Register kinds through which a multiply-add's operands may be exchanged.
constexpr uint32_t kExchangeKindA = 37, kExchangeKindB = 43;
// Upper bound on the rounds of depth computation and balancing in simplify. The loop ends earlier
// once a round makes no exchange.
constexpr uint32_t kBalanceRounds = 16;

// One operand position of a tree: source `src` of node `node`'s instruction.
struct Slot {
    uint32_t node = SCM_NONE;
    uint32_t src = 0;
};

// What a slot holds: a leaf or a node.
struct Content {
    // Selects the table that index belongs to: the leaves of the tree when set, its nodes
    // otherwise. The two numberings overlap, so an index means nothing without this flag.
    bool leaf;
    uint32_t index;
};

// The two kinds whose values have producers in the instruction stream. The moves and renames below
// work on these alone.
bool isRegisterKind(uint32_t kind) { return kind == SCM_KIND_GENERAL || kind == SCM_KIND_PREDICATE; }

bool shiftsSource0(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & kAttrShiftable) && pInst->immShift != 0; }

// Both the flagged instruction and one that continues a bundle count, because moving or
// renumbering either would disturb its neighbours.
bool inBundle(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirContinuesBundle(pInst); }

// Only plain computations move: loads, samples, memory accesses, flow and barriers keep their
// order, and so do the writers of the condition flags, whose readers the moves do not see.
bool mayMove(const MIR_INST_EXC* pInst) {
    constexpr uint32_t kAttrFlowOrBarrier = 0x2000000;
    return !inBundle(pInst) && !scmIsLongLatencyProducer(pInst) && !scmIsLongLatencyAccess(pInst) &&
           !scmIsCheckClass(pInst) && pInst->flowKind == SCM_FLOW_NONE && !(pInst->opcodeWord & kAttrFlowOrBarrier) &&
           !scmMirFlag(pInst, SCM_MIRF_SETS_CC);
}

// The instructions strictly between a and b (a before b).
template <typename F>
bool anyBetween(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB, F test) {
    // The walk ends at pB or at the end of the list, so a pB that does not follow pA makes it test
    // everything behind pA. Neither end is tested itself.
    for (const MIR_INST_EXC* p = pA->nextInst; p != nullptr && p != pB; p = p->nextInst) {
        if (test(p)) {
            return true;
        }
    }
    return false;
}

// b lies after a in the block.
bool liesAfter(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB, const BASIC_BLOCK* pBlock) {
    // An instruction counts as lying after itself, so callers that need a strict order compare the
    // pointers first. The stop at lastMir keeps the walk inside the block.
    for (const MIR_INST_EXC* p = pA; p != nullptr; p = p->nextInst) {
        if (p == pB) {
            return true;
        }
        if (p == pBlock->lastMir) {
            break;
        }
    }
    return false;
}

// Reads before any write of the lane in the instructions after `boundary` up to (not
// including) `end`; instructions with the move mark are passed over.
bool readBeforeWrite(const MIR_INST_EXC* pBoundary, const MIR_INST_EXC* pEnd, uint32_t lane, uint32_t kind) {
    // Answers whether a value written at pEnd would be seen too early if that write moved up to
    // the boundary. Marked instructions are skipped because they move up as well.
    for (const MIR_INST_EXC* p = pBoundary->nextInst; p != nullptr && p != pEnd; p = p->nextInst) {
        if (scmMirFlag(p, SCM_MIRF_MOVE_MARK)) {
            continue;
        }
        // The read is tested before the write, so an instruction that does both counts as a
        // reader.
        if (readsLane(p, lane, kind)) {
            return true;
        }
        // From here on readers see this write and not the one that is to move, so the search can
        // stop.
        if (destinationCovers(p, lane, kind)) {
            return false;
        }
    }
    return false;
}

// The lanes a source reads, as register numbers; the count.
uint32_t sourceLanes(const MIR_INST_EXC* pInst, uint32_t s, uint32_t (&lanes)[4]) {
    const MIR_SRC_REG& src = pInst->src[s];
    const bool lane0Only = (src.chanSel & SCM_SRC_NO_REPLICATION) != 0;
    // A repeated instruction reads one lane per repetition: repeatNo 1 gives 2 lanes. The minimum
    // with 3 keeps the count within the four array entries, so repeatNo 5 gives 4.
    const uint32_t count = lane0Only ? 1 : std::min(pInst->repeatNo, 3u) + 1;
    for (uint32_t c = 0; c < count; ++c) {
        lanes[c] = scmRegChannelOf(src.regNo, c);
    }
    return count;
}

// The producers of a source move in front of their reader.
class ProducerMoves {
public:
    // The block is used by moveBefore and by move through it. producer and check do not touch it,
    // which lets scmCheckAbortReOrderMirInst_exc pass an empty one.
    ProducerMoves(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock)
        : info_(pInfo), routine_(routine), block_(pBlock) {}

    // The last writer of the lane after `boundary`, before `end`; whether there are two.
    MIR_INST_EXC* producer(MIR_INST_EXC* pBoundary, MIR_INST_EXC* pEnd, uint32_t lane, uint32_t kind,
                           bool* pTwo) const {
        // Walks backwards from pEnd, so the first hit is the writer whose value reaches pEnd. A
        // second hit sets the flag and ends the walk, with the later writer still returned.
        MIR_INST_EXC* pFound = nullptr;
        *pTwo = false;
        for (MIR_INST_EXC* p = pEnd->prevInst; p != nullptr && p != pBoundary; p = p->prevInst) {
            if (destinationCovers(p, lane, kind)) {
                if (pFound != nullptr) {
                    *pTwo = true;
                    return pFound;
                }
                pFound = p;
            }
        }
        return pFound;
    }

    void moveBefore(MIR_INST_EXC* pInst, MIR_INST_EXC* pAnchor) {
        // Taken before the move, while firstMir still names the old opening instruction. If the
        // anchor opened the block, branches to it must now reach the moved instruction, or they
        // would jump past it, and firstMir has to follow.
        const bool opensBlock = block_->firstMir == pAnchor;
        scmMoveMirInst_exc(info_, routine_, block_, pInst, block_, pAnchor->prevInst);
        if (opensBlock) {
            ROUTINE_EXC* pRoutine = scmRoutineAt(info_, routine_);
            if (pRoutine != nullptr) {
                scmUpdateBranchTarget_exc(pRoutine, pAnchor, pInst);
            }
            block_->firstMir = pInst;
        }
    }

    // Moves the producers of the anchor's source (every source for SCM_NONE) found after
    // `boundary` and before `end` in front of the anchor, each with its own producers.
    void move(MIR_INST_EXC* pBoundary, MIR_INST_EXC* pEnd, MIR_INST_EXC* pAnchor, uint32_t srcIndex) {
        // move tests nothing about values: whatever check would refuse must have been ruled out
        // before the call. A producer already moved stands before the boundary and is not found
        // again through another lane or source.
        for (uint32_t s = 0; s < 3; ++s) {
            if ((srcIndex != SCM_NONE && s != srcIndex) || !scmMirReadsSource(pAnchor, s) ||
                !isRegisterKind(pAnchor->src[s].regKind)) {
                continue;
            }
            uint32_t lanes[4];
            const uint32_t count = sourceLanes(pAnchor, s, lanes);
            for (uint32_t c = 0; c < count; ++c) {
                bool two = false;
                MIR_INST_EXC* pProducer = producer(pBoundary, pEnd, lanes[c], pAnchor->src[s].regKind, &two);
                if (pProducer == nullptr) {
                    continue;
                }
                // Saved because the move changes nextInst. Used as the end of the recursive
                // search, it limits that search to what stood before the producer's old place,
                // where its inputs were computed.
                MIR_INST_EXC* pOldNext = pProducer->nextInst;
                moveBefore(pProducer, pAnchor);
                // The producer becomes the anchor, so its inputs land in front of it. For c =
                // f(b), b = g(a), first b moves before the reader and then a moves before b, which
                // keeps the order a, b, reader.
                move(pBoundary, pOldNext, pProducer, SCM_NONE);
            }
        }
    }

    // The dry run of move for one operand read at the top anchor: false when a move would
    // change a value. The producers found get the move mark, collected for clearing.
    bool check(MIR_INST_EXC* pBoundary, MIR_INST_EXC* pEnd, const MIR_INST_EXC* pTop, uint32_t lane, uint32_t kind,
               uint32_t protectedLane, uint32_t protectedKind) {
        // This kind is refused outright. Other kinds that are no registers pass at the next test,
        // since no instruction in the range has to move for them.
        if (kind == SCM_KIND_FIXED_4) {
            return false;
        }
        if (!isRegisterKind(kind)) {
            return true;
        }
        bool two = false;
        MIR_INST_EXC* pProducer = producer(pBoundary, pEnd, lane, kind, &two);
        // Nothing in the range writes the lane, so the anchor already sees the same value as the
        // old reader.
        if (pProducer == nullptr) {
            return true;
        }
        // Reached before through another operand and examined then, so a shared input is neither
        // tested nor counted twice.
        if (scmMirFlag(pProducer, SCM_MIRF_MOVE_MARK)) {
            return true;
        }
        // A producer that reads the anchor's result must stay behind it.
        if (two || !mayMove(pProducer) || !writesLane(pProducer, lane, kind) ||
            destinationCovers(pProducer, protectedLane, protectedKind) ||
            (scmWritesDestination(pTop) && readsLane(pProducer, pTop->dst.regNo, pTop->dst.regKind)) ||
            markedCount_ == kMarkLimit) {
            // Refused are a lane with two writers in the range, a producer that may not move, one
            // whose write of the lane writesLane does not confirm, one that overwrites the
            // protected operand, one that depends on the anchor's result, and a full mark table.
            return false;
        }
        // Marked before the recursion, so that a second path to this producer ends at the mark
        // test above. The mark also stays when the check fails further on, so callers run
        // clearMarks after either answer.
        scmSetMirFlag(pProducer, SCM_MIRF_MOVE_MARK, true);
        marked_[markedCount_++] = pProducer;
        // An unmarked reader between the boundary and the producer still expects the old content
        // of the lane. With the producer moved above it, it would read the new one.
        if (readBeforeWrite(pBoundary, pProducer, lane, kind)) {
            return false;
        }
        for (uint32_t s = 0; s < 3; ++s) {
            if (!scmMirReadsSource(pProducer, s)) {
                continue;
            }
            uint32_t lanes[4];
            const uint32_t count = sourceLanes(pProducer, s, lanes);
            // The producer itself is the end of the nested search, since its inputs come from
            // writers that stand before it. The protected lane and the top anchor stay the same
            // throughout the recursion.
            for (uint32_t c = 0; c < count; ++c) {
                if (!check(pBoundary, pProducer, pTop, lanes[c], pProducer->src[s].regKind, protectedLane,
                           protectedKind)) {
                    return false;
                }
            }
        }
        return true;
    }

    // The marks live in the instructions themselves, and a leftover one would make a later check
    // pass over that instruction.
    void clearMarks() {
        for (uint32_t i = 0; i < markedCount_; ++i) {
            scmSetMirFlag(marked_[i], SCM_MIRF_MOVE_MARK, false);
        }
        markedCount_ = 0;
    }

private:
    // A move of more producers than this is refused.
    static constexpr uint32_t kMarkLimit = 64;
    SCM_SHADER_INFO_EXC* info_;
    uint32_t routine_;
    BASIC_BLOCK* block_;
    MIR_INST_EXC* marked_[kMarkLimit] = {};
    uint32_t markedCount_ = 0;
};

// The simplification of one tree of one block.
class TreeRewriter {
public:
    // A block that cannot be found leaves block_ null. The entry points test valid() before they
    // call a method that walks the block.
    TreeRewriter(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_TREE_STRUCT* pTree)
        : info_(pInfo), routine_(routine), block_(scmBlockAt(scmRoutineAt(pInfo, routine), block)), tree_(pTree) {}

    bool valid() const { return block_ != nullptr; }
    // Covers both a root set to SCM_NONE after folding or merging and a tree without nodes. Every
    // exchange can end in this state, so callers test it before going on.
    bool empty() const { return tree_->root >= tree_->nodeCount; }
    MIR_TREE_NODE& node(uint32_t n) { return tree_->nodes[n]; }
    MIR_TREE_LEAF& leaf(uint32_t l) { return tree_->leaves[l]; }

    int simplify();
    int andOr();
    uint32_t balance(uint32_t n);
    bool merge(uint32_t n, uint32_t linkedA, uint32_t linkedB);
    // A side of 0 or 1 names that operand of the node. A negative side names the node itself, that
    // is, the operand of its parent that reads it, so a whole subtree can change places.
    bool exchange(uint32_t nodeA, int sideA, uint32_t nodeB, int sideB);
    bool abortExchange(MIR_INST_EXC* pA, uint32_t sA, MIR_INST_EXC* pB, uint32_t sB, bool* pSecondLater);
    bool rename(MIR_INST_EXC* pDef);
    bool fold(MIR_INST_EXC* pInst);

private:
    // Bit 0 of leafBits describes the left operand and bit 1 the right one. A value of 3 therefore
    // means that both operands are leaves.
    Content content(const Slot& slot) {
        const MIR_TREE_NODE& n = node(slot.node);
        return {((n.leafBits >> slot.src) & 1) != 0, slot.src == 0 ? n.left : n.right};
    }
    void put(const Slot& slot, const Content& c);
    // The leaf bit has to be tested as well as the index: with leaf 4 on the left and node 4 on
    // the right, the number alone would give side 0 for node 4. The child must really hang under
    // the parent, because a mismatch also yields 1.
    uint32_t sideOf(uint32_t parent, uint32_t child) {
        const MIR_TREE_NODE& p = node(parent);
        return !(p.leafBits & 1) && p.left == child ? 0 : 1;
    }
    bool slotOf(uint32_t n, int side, Slot* pSlot) {
        if (n >= tree_->nodeCount) {
            return false;
        }
        if (side >= 0) {
            *pSlot = {n, static_cast<uint32_t>(side)};
            return true;
        }
        // The root has no parent that reads it, so it cannot change places as a whole.
        const uint32_t parent = node(n).parent;
        if (parent >= tree_->nodeCount) {
            return false;
        }
        *pSlot = {parent, sideOf(parent, n)};
        return true;
    }
    // Climbs the parent links, with a node counting as part of its own subtree. A node cut out of
    // the tree has SCM_NONE as parent, which ends the climb.
    bool inSubtree(uint32_t n, uint32_t top) {
        for (uint32_t x = n; x < tree_->nodeCount; x = node(x).parent) {
            if (x == top) {
                return true;
            }
        }
        return false;
    }
    void refreshSide(uint32_t n, uint32_t side);
    void killSubtree(uint32_t n);
    void deactivateLeavesOf(const MIR_INST_EXC* pInst);
    void becomeLeafOfParent(uint32_t n);
    void foldUpward(uint32_t n);
    void restoreRegisterForms(uint32_t n);
    bool linkedPair(uint32_t pending, uint32_t current);
    bool bringTogether(uint32_t leafA, uint32_t leafB);
    bool disappear(uint32_t n);
    bool deleteRoot(uint32_t n);
    bool sameOperand(uint32_t a, uint32_t b);
    uint32_t findBottom(uint32_t n);
    bool findShallowLeaf(uint32_t n, Slot* pSlot);
    uint32_t sideDepthAfter(uint32_t n, uint32_t changedNode, uint32_t changedSide, uint32_t newDepth);
    void computeDepths();
    void deleteInst(MIR_INST_EXC* pInst) { scmDeleteMirInst_exc(info_, routine_, block_, pInst); }
    int addLeaf(uint32_t n, uint32_t side) { return scmAddLeafNode(info_, tree_, n, node(n).inst, side, 0); }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routine_;
    BASIC_BLOCK* block_;
    MIR_TREE_STRUCT* tree_;
    // First failure of adding a leaf. It is kept here because the exchanges report only whether
    // they took place; the loops of andOr, foldUpward and simplify stop on it.
    int status_ = SCM_STATUS_SUCCESS;
};

// Links the content into the slot in both directions: the slot gets the index, and the leaf or
// child node learns its new owner. The previous content is overwritten, so an exchange must read
// both slots before its first put.
void TreeRewriter::put(const Slot& slot, const Content& c) {
    MIR_TREE_NODE& n = node(slot.node);
    const uint32_t bit = 1u << slot.src;
    (slot.src == 0 ? n.left : n.right) = c.index;
    if (c.leaf) {
        n.leafBits |= bit;
        MIR_TREE_LEAF& l = leaf(c.index);
        l.leafInst = n.inst;
        l.srcIndex = slot.src;
        l.ownerNode = slot.node;
    } else {
        n.leafBits &= ~bit;
        node(c.index).parent = slot.node;
    }
}

// A leaf side has depth 0, a node side one more than the deeper side of that node. A child with
// depths 2 and 0 gives 3.
void TreeRewriter::refreshSide(uint32_t n, uint32_t side) {
    MIR_TREE_NODE& x = node(n);
    uint32_t depth = 0;
    if (!((x.leafBits >> side) & 1)) {
        const MIR_TREE_NODE& c = node(side == 0 ? x.left : x.right);
        depth = 1 + std::max(c.leftDepth, c.rightDepth);
    }
    (side == 0 ? x.leftDepth : x.rightDepth) = depth;
    scmUpdateTreeDepth_exc(info_, tree_, n);
}

// Marks the nodes so that balance does not try a refused subtree again: it gives up when the
// bottom it finds is not alive. Their instructions and links stay as they are.
void TreeRewriter::killSubtree(uint32_t n) {
    for (uint32_t x = 0; x < tree_->nodeCount; ++x) {
        if (inSubtree(x, n)) {
            node(x).alive = 0;
        }
    }
}

// For a linked leaf, ownerNode holds the index of a partner leaf and not of a node. It goes out of
// use together with that partner when pInst read the partner.
void TreeRewriter::deactivateLeavesOf(const MIR_INST_EXC* pInst) {
    for (uint32_t l = 0; l < tree_->leafCount; ++l) {
        MIR_TREE_LEAF& x = leaf(l);
        if (x.leafInst == pInst || (x.linked && x.ownerNode < tree_->leafCount && leaf(x.ownerNode).leafInst == pInst)) {
            x.active = 0;
        }
    }
}

// The node left the tree (folded or merged): its parent's side that read it is a leaf now,
// and an empty tree remains when it was the root.
void TreeRewriter::becomeLeafOfParent(uint32_t n) {
    node(n).alive = 0;
    const uint32_t parent = node(n).parent;
    if (n == tree_->root || parent >= tree_->nodeCount) {
        tree_->root = SCM_NONE;
        return;
    }
    // Worked out while the parent still refers to the node. Once the side is turned into a leaf,
    // sideOf could no longer recognise it.
    const uint32_t side = sideOf(parent, n);
    node(n).parent = SCM_NONE;
    if (const int status = addLeaf(parent, side); status != SCM_STATUS_SUCCESS) {
        status_ = status;
        return;
    }
    refreshSide(parent, side);
}

// Folds a node with two constants and goes on at its parent, which may now hold two constants
// itself. In (2 + 3) + 4 the inner node becomes 5, the parent then reads 5 and 4, and it folds to
// 9.
void TreeRewriter::foldUpward(uint32_t n) {
    while (n < tree_->nodeCount && status_ == SCM_STATUS_SUCCESS) {
        MIR_INST_EXC* pInst = node(n).inst;
        if (pInst->src[0].regKind != SCM_KIND_IMMEDIATE || pInst->src[1].regKind != SCM_KIND_IMMEDIATE) {
            return;
        }
        tree_->foldedConstant = 1;
        if (!fold(pInst)) {
            return;
        }
        // fold may already have deleted the instruction. The pointer is merely compared here, and
        // nothing is read through it.
        deactivateLeavesOf(pInst);
        // Read before becomeLeafOfParent clears the link, since the climb continues from it.
        const uint32_t parent = node(n).parent;
        becomeLeafOfParent(n);
        n = parent;
    }
}

// Immediate forms on the path from the node to the root take their register forms again.
void TreeRewriter::restoreRegisterForms(uint32_t n) {
    // An exchange can put a register where an immediate form expects its constant, so the opcodes
    // changed here must not outlive it. Opcodes without an immediate form are left alone.
    for (uint32_t x = n; x < tree_->nodeCount; x = node(x).parent) {
        MIR_INST_EXC* pInst = node(x).inst;
        switch (pInst->opcodeWord) {
        case EU_IMUL24I:
        case EU_IMUL16I:
        case EU_ANDI:
        case EU_ORI:
        case EU_IADDI: pInst->opcodeWord = immediate_forms::registerFormOf(pInst->opcodeWord); break;
        default: break;
        }
    }
}

// Gives one definition a register of its own, with its readers up to the next write of the lane.
// Refused are repeated writes, the live-lanes predicate and relative addressing, where a single
// new number could not stand for the old one.
bool TreeRewriter::rename(MIR_INST_EXC* pDef) {
    const uint32_t lane = pDef->dst.regNo, kind = pDef->dst.regKind;
    if (pDef->repeatNo != 0 || !isRegisterKind(kind) || (kind == SCM_KIND_PREDICATE && lane == SCM_PRED_LIVE_LANES) ||
        addressesRelatively(pDef)) {
        return false;
    }
    // The first pass only tests, so that a refusal leaves the code unchanged. A repeated or
    // bundled reader refuses the rename, because a new number there would affect other lanes or
    // neighbouring instructions.
    bool redefined = false;
    for (MIR_INST_EXC* p = pDef != block_->lastMir ? pDef->nextInst : nullptr; p != nullptr && !redefined;
         p = p != block_->lastMir ? p->nextInst : nullptr) {
        if (readsLane(p, lane, kind) && (p->repeatNo != 0 || inBundle(p))) {
            return false;
        }
        redefined = destinationCovers(p, lane, kind);
    }
    // If the block does not overwrite the lane, a use elsewhere would still expect the old number,
    // while the rewriting below ends with the block.
    if (!redefined && scmCheckUsageMir_exc(info_, nullptr, nullptr, lane, kind, 0, 0) != 0) {
        return false;
    }
    const uint32_t fresh = kind == SCM_KIND_PREDICATE ? scmNextCombinedPredNo_exc(info_) : scmNextIndexRegNo_exc(info_);
    pDef->dst.regNo = fresh;
    for (MIR_INST_EXC* p = pDef != block_->lastMir ? pDef->nextInst : nullptr; p != nullptr;
         p = p != block_->lastMir ? p->nextInst : nullptr) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (sourceReadsLane(p, s, lane, kind)) {
                p->src[s].regNo = fresh;
            }
        }
        // A predicate can be read as the guard of an instruction as well as through a source, and
        // both kinds of reader need the new number.
        for (MIR_PREDICATE& pred : p->pred) {
            if (kind == SCM_KIND_PREDICATE && pred.present && pred.regNo == lane) {
                pred.regNo = fresh;
            }
        }
        // Tested after the reads were rewritten, because the instruction that overwrites the lane
        // may still read the old value.
        if (destinationCovers(p, lane, kind)) {
            break;
        }
    }
    return true;
}

// Returns true when the two operands must stay where they are. The test is not free of effects: it
// may rename definitions between the two instructions. Such a rename stays even if a later
// condition refuses, and since its readers were renamed with it, the values do not change.
bool TreeRewriter::abortExchange(MIR_INST_EXC* pA, uint32_t sA, MIR_INST_EXC* pB, uint32_t sB, bool* pSecondLater) {
    *pSecondLater = pA != pB && liesAfter(pA, pB, block_);
    // A shift of source 0 belongs to its operand: it travels only into another shifting
    // source 0.
    const bool shiftA = sA == 0 && shiftsSource0(pA), shiftB = sB == 0 && shiftsSource0(pB);
    const bool bothShifting = sA == 0 && sB == 0 && (pA->opcodeWord & kAttrShiftable) && (pB->opcodeWord & kAttrShiftable);
    // A shifted source 0 cannot go to source 1, nor to an instruction without the shift attribute,
    // because its shift count would be lost on the way.
    if ((shiftA || shiftB) && !bothShifting) {
        return true;
    }
    for (const MIR_INST_EXC* p : {pA, pB}) {
        if (hasThirdSource(p)) {
            bool exchangeable = false;
            for (const MIR_SRC_REG& src : p->src) {
                exchangeable = exchangeable || src.regKind == kExchangeKindA || src.regKind == kExchangeKindB;
            }
            // A three-source instruction takes part only if at least one of its sources has one of
            // the two exchange kinds.
            if (!exchangeable) {
                return true;
            }
        }
        // The product of the low halves does not associate.
        if (scmGetMIROperationType(p->opcodeWord) == kTypeImul16) {
            return true;
        }
    }
    // Exchanging the two operands of one instruction moves no read to another place, so the order
    // tests below do not apply.
    if (pA == pB) {
        return false;
    }
    MIR_INST_EXC* pEarly = *pSecondLater ? pA : pB;
    MIR_INST_EXC* pLate = *pSecondLater ? pB : pA;
    // toLate is the operand the earlier instruction gives away, which will be read later than now.
    // toEarly goes the other way and will be read sooner. Both are references, so a rename below
    // is visible through them at once.
    const MIR_SRC_REG& toLate = *pSecondLater ? pA->src[sA] : pB->src[sB];
    const MIR_SRC_REG& toEarly = *pSecondLater ? pB->src[sB] : pA->src[sA];
    // The earlier instruction must not overwrite either operand before the later one reads it.
    if (destinationCovers(pEarly, toLate.regNo, toLate.regKind) ||
        destinationCovers(pEarly, toEarly.regNo, toEarly.regKind)) {
        return true;
    }
    // The operand read later must still hold its value there. A write in between gets another
    // register if it can; if one cannot be renamed, the exchange is off.
    if (isRegisterKind(toLate.regKind)) {
        for (MIR_INST_EXC* p = pEarly->nextInst; p != nullptr && p != pLate; p = p->nextInst) {
            if (destinationCovers(p, toLate.regNo, toLate.regKind) && !rename(p)) {
                return true;
            }
        }
        if (anyBetween(pEarly, pLate, [&](const MIR_INST_EXC* p) { return destinationCovers(p, toLate.regNo, toLate.regKind); })) {
            return true;
        }
    }
    // With nothing between the two instructions, no producer of toEarly can stand there.
    if (pLate == pEarly->nextInst) {
        return false;
    }
    ProducerMoves moves(info_, routine_, block_);
    // toEarly must be available at the earlier instruction, so its producers in between have to be
    // movable without overwriting toLate on the way.
    const bool safe = moves.check(pEarly, pLate, pEarly, toEarly.regNo, toEarly.regKind, toLate.regNo, toLate.regKind);
    moves.clearMarks();
    return !safe;
}

// Exchanges two operand slots in the instructions and in the tree, then repairs what depends on
// them: depths, opcode forms, the position of producers and constants that met. A true result can
// leave an empty tree behind. Refused at once are a slot paired with itself and a subtree that
// would land inside itself.
bool TreeRewriter::exchange(uint32_t nodeA, int sideA, uint32_t nodeB, int sideB) {
    Slot a, b;
    if (empty() || !slotOf(nodeA, sideA, &a) || !slotOf(nodeB, sideB, &b) || (a.node == b.node && a.src == b.src) ||
        (sideA < 0 && inSubtree(b.node, nodeA)) || (sideB < 0 && inSubtree(a.node, nodeB))) {
        return false;
    }
    MIR_INST_EXC* pA = node(a.node).inst;
    MIR_INST_EXC* pB = node(b.node).inst;
    bool secondLater = false;
    if (abortExchange(pA, a.src, pB, b.src, &secondLater)) {
        // A refused subtree is marked dead so that balancing does not pick it again. A refused
        // leaf gets no such mark.
        if (sideA < 0) {
            killSubtree(nodeA);
        }
        if (sideB < 0) {
            killSubtree(nodeB);
        }
        return false;
    }
    std::swap(pA->src[a.src], pB->src[b.src]);
    // immShift applies to source 0 and has to follow its operand. abortExchange has let a real
    // shift through only when both slots are a source 0 of shiftable instructions.
    if (a.src == 0 && b.src == 0 && pA != pB) {
        std::swap(pA->immShift, pB->immShift);
    }
    for (MIR_INST_EXC* p : {pA, pB}) {
        bool check = false;
        for (uint32_t s = 0; s < 3; ++s) {
            // The check bit sits in the source and has just travelled, so the instruction flag
            // must be raised where it arrived. The flag is not lowered at the place it left.
            check = check || (scmMirReadsSource(p, s) && (p->src[s].chanSel & SCM_SRC_CHECK));
        }
        if (check) {
            scmSetMirFlag(p, SCM_MIRF_CHECK_READ, true);
        }
    }
    // Both contents are read first, because the first put already overwrites one of the slots.
    const Content ca = content(a), cb = content(b);
    put(a, cb);
    put(b, ca);
    refreshSide(a.node, a.src);
    refreshSide(b.node, b.src);
    restoreRegisterForms(a.node);
    restoreRegisterForms(b.node);
    if (pA != pB) {
        MIR_INST_EXC* pEarly = secondLater ? pA : pB;
        MIR_INST_EXC* pLate = secondLater ? pB : pA;
        // The earlier instruction now reads an operand that may be computed behind it, so the
        // producers of that one source move in front. abortExchange has tried this move
        // beforehand.
        ProducerMoves(info_, routine_, block_).move(pEarly, pLate, pEarly, secondLater ? a.src : b.src);
    }
    foldUpward(a.node);
    // The first fold may have climbed to the root and emptied the tree.
    if (b.node != a.node && !empty()) {
        foldUpward(b.node);
    }
    return true;
}

// Replaces the readers of a constant result by the constant itself. A predicated write may not
// take place and a flag writer has a second result, so neither can be replaced by a plain value.
bool TreeRewriter::fold(MIR_INST_EXC* pInst) {
    if (scmMirIsPredicated(pInst) || scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        return false;
    }
    MIR_SRC_REG value{};
    if (scmConstantFolding_exc(info_, pInst, &value, 0) != 0) {
        return false;
    }
    const uint32_t lane = pInst->dst.regNo, kind = pInst->dst.regKind;
    MIR_INST_EXC* pLast = block_->lastMir;
    for (MIR_INST_EXC* p = pInst != pLast ? pInst->nextInst : nullptr; p != nullptr; p = p != pLast ? p->nextInst : nullptr) {
        for (uint32_t s = 0; s < 3; ++s) {
            MIR_SRC_REG& src = p->src[s];
            // A repeated read of the lane reads other lanes too; it keeps the register.
            const bool oneLane = p->repeatNo == 0 || (src.chanSel & SCM_SRC_NO_REPLICATION);
            if (scmMirReadsSource(p, s) && src.regNo == lane && src.regKind == kind && oneLane &&
                src.indexReg == SCM_NO_INDEX_REG) {
                // The value goes into regNo and into all lane values alike. The modifier of the
                // source is not touched.
                src.regKind = SCM_KIND_IMMEDIATE;
                src.regNo = value.laneValues[0];
                src.secondaryKind = 0;
                for (uint32_t& word : src.laneValues) {
                    word = value.laneValues[0];
                }
            }
        }
        // Sources were replaced before this test, since the overwriting instruction may still read
        // the old value. Later readers see the new write.
        if (destinationCovers(p, lane, kind)) {
            break;
        }
    }
    // Repeated or indexed readers keep the register, and later code may use it too. The
    // instruction is deleted only when the usage query from the next instruction on reports
    // nothing; the fold counts as done either way.
    const uint32_t live = pInst == pLast ? scmCheckUsageMir_exc(info_, nullptr, nullptr, lane, kind, 0, 1)
                                         : scmCheckUsageMir_exc(info_, pInst->nextInst, pLast, lane, kind, 0, 1);
    if (live == 0) {
        deleteInst(pInst);
    }
    return true;
}

// The two leaves read the same value: the same register under the same modifier, neither
// a shifted source 0.
bool TreeRewriter::sameOperand(uint32_t a, uint32_t b) {
    // Immediates are excluded, so equal constants do not count as a duplicate operand here.
    // Indexed sources are excluded because the same register number can then address different
    // registers.
    const MIR_TREE_LEAF& la = leaf(a);
    const MIR_TREE_LEAF& lb = leaf(b);
    const MIR_SRC_REG& sa = la.leafInst->src[la.srcIndex];
    const MIR_SRC_REG& sb = lb.leafInst->src[lb.srcIndex];
    return sameRegister(sa, sb) && sa.modifier == sb.modifier && sa.regKind != SCM_KIND_IMMEDIATE &&
           sa.indexReg == SCM_NO_INDEX_REG && sb.indexReg == SCM_NO_INDEX_REG &&
           !(la.srcIndex == 0 && shiftsSource0(la.leafInst)) && !(lb.srcIndex == 0 && shiftsSource0(lb.leafInst));
}

// x op x of a root: its readers in the block read x, and it goes.
bool TreeRewriter::deleteRoot(uint32_t n) {
    MIR_INST_EXC* pInst = node(n).inst;
    // A copy, because it is written into the readers below and has to be complete before the
    // instruction is deleted.
    const MIR_SRC_REG x = pInst->src[0];
    const uint32_t lane = pInst->dst.regNo, kind = pInst->dst.regKind;
    // The readers of a root lie outside the tree and have to be found by walking the block, so
    // this is limited to shaders of one block. Results with more than a plain value and the
    // live-lanes predicate are left alone.
    if (!isSingleBlockShader(info_) || scmMirIsPredicated(pInst) || scmMirFlag(pInst, SCM_MIRF_SETS_CC) ||
        (kind == SCM_KIND_PREDICATE && lane == SCM_PRED_LIVE_LANES) ||
        (x.regKind == SCM_KIND_PREDICATE && x.regNo == SCM_PRED_LIVE_LANES)) {
        return false;
    }
    MIR_INST_EXC* pLast = block_->lastMir;
    bool xRewritten = false, redefined = false;
    for (MIR_INST_EXC* p = pInst != pLast ? pInst->nextInst : nullptr; p != nullptr && !redefined;
         p = p != pLast ? p->nextInst : nullptr) {
        if (readsLane(p, lane, kind)) {
            // A reader can take x directly only if x still holds its value there and a single lane
            // is read. Its own modifier must be 0, because the whole source record is replaced,
            // and a guard predicate has no source that could be replaced.
            bool plain = !xRewritten && p->repeatNo == 0;
            for (uint32_t s = 0; s < 3; ++s) {
                plain = plain && (!sourceReadsLane(p, s, lane, kind) || p->src[s].modifier == 0);
            }
            for (const MIR_PREDICATE& pred : p->pred) {
                plain = plain && !(kind == SCM_KIND_PREDICATE && pred.present && pred.regNo == lane);
            }
            if (!plain) {
                return false;
            }
        }
        redefined = destinationCovers(p, lane, kind);
        // Updated after the reader test: an instruction may read the result and overwrite x at the
        // same time, which is still correct.
        xRewritten = xRewritten || destinationCovers(p, x.regNo, x.regKind);
    }
    if (!redefined && scmCheckUsageMir_exc(info_, nullptr, nullptr, lane, kind, 0, 0) != 0) {
        return false;
    }
    for (MIR_INST_EXC* p = pInst != pLast ? pInst->nextInst : nullptr; p != nullptr; p = p != pLast ? p->nextInst : nullptr) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (sourceReadsLane(p, s, lane, kind)) {
                p->src[s] = x;
            }
        }
        if (destinationCovers(p, lane, kind)) {
            break;
        }
    }
    deactivateLeavesOf(pInst);
    node(n).alive = 0;
    tree_->root = SCM_NONE;
    deleteInst(pInst);
    return true;
}

// x op x = x: a node whose two sources read the same operand disappears.
bool TreeRewriter::disappear(uint32_t n) {
    // Turns (a & a) & b into a & b: the parent takes over the operand, one leaf moves up with it,
    // and the other leaf and the instruction go.
    MIR_TREE_NODE& x = node(n);
    if (x.leafBits != 3 || !x.alive || !sameOperand(x.left, x.right)) {
        return false;
    }
    // The root has no parent inside the tree to take over the operand, so its readers are handled
    // separately.
    if (n == tree_->root) {
        return deleteRoot(n);
    }
    const uint32_t parent = x.parent;
    MIR_INST_EXC* pInst = x.inst;
    MIR_INST_EXC* pUser = node(parent).inst;
    const MIR_SRC_REG operand = pInst->src[0];
    // The operand is read at the parent now: nothing may write it on the way.
    if (destinationCovers(pInst, operand.regNo, operand.regKind) ||
        anyBetween(pInst, pUser, [&](const MIR_INST_EXC* p) { return destinationCovers(p, operand.regNo, operand.regKind); }) ||
        scmMirIsPredicated(pInst) || scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        return false;
    }
    const uint32_t side = sideOf(parent, n);
    const uint32_t kept = x.left, dropped = x.right;
    pUser->src[side] = operand;
    leaf(dropped).active = 0;
    // put gives the kept leaf its new instruction, side and owner. The depth of that side drops to
    // 0 in refreshSide.
    put({parent, side}, {true, kept});
    x.alive = 0;
    x.parent = SCM_NONE;
    refreshSide(parent, side);
    deleteInst(pInst);
    return true;
}

// Only AND and OR satisfy x op x = x, so trees of other operations are returned unchanged.
int TreeRewriter::andOr() {
    const uint32_t rootType = scmGetMIROperationType(node(tree_->root).inst->opcodeWord);
    if (rootType != kTypeOr && rootType != kTypeAnd) {
        return SCM_STATUS_SUCCESS;
    }
    // Three copies of one operand may trade places without end: the rounds are bounded.
    const uint32_t rounds = 2 * tree_->leafCount + 2;
    bool changed = true;
    // With 3 leaves the bound is 8 rounds. After a change the scan starts again at the first leaf,
    // because owners, sides and active flags may have moved.
    for (uint32_t round = 0; round < rounds && changed && !empty() && status_ == SCM_STATUS_SUCCESS; ++round) {
        changed = false;
        for (uint32_t i = 0; i < tree_->leafCount && !changed; ++i) {
            for (uint32_t j = i + 1; j < tree_->leafCount && !changed; ++j) {
                const MIR_TREE_LEAF& li = leaf(i);
                const MIR_TREE_LEAF& lj = leaf(j);
                if (!li.active || !lj.active || li.linked || lj.linked || !sameOperand(i, j)) {
                    continue;
                }
                // Copied by value, because the exchange below rewrites the ownerNode of the leaves
                // involved.
                const uint32_t ni = li.ownerNode, nj = lj.ownerNode;
                if (ni == nj) {
                    changed = disappear(ni);
                    continue;
                }
                // The duplicate in nj changes places with the operand beside leaf i. If ni is a &
                // b and nj reads it together with another a, the exchange makes ni a & a and nj
                // reads b, after which disappear removes ni.
                const uint32_t siblingSide = 1 - li.srcIndex;
                const MIR_TREE_NODE& owner = node(ni);
                bool exchanged = false;
                if ((owner.leafBits >> siblingSide) & 1) {
                    exchanged = exchange(nj, static_cast<int>(lj.srcIndex), ni, static_cast<int>(siblingSide));
                } else {
                    const uint32_t sibling = siblingSide == 0 ? owner.left : owner.right;
                    // The operand beside leaf i is a whole subtree here. If it contains nj, the
                    // exchange would put the subtree inside itself.
                    exchanged = !inSubtree(nj, sibling) && exchange(nj, static_cast<int>(lj.srcIndex), sibling, -1);
                }
                if (exchanged && !empty()) {
                    disappear(ni);
                }
                // Counts as a change even if disappear refused, so the next round looks at the new
                // arrangement. The round limit ends a repeated trade.
                changed = exchanged;
            }
        }
    }
    return status_;
}

// The leaf in the node nearer the root changes places with the operand beside the other
// leaf, which brings both into one node.
bool TreeRewriter::bringTogether(uint32_t leafA, uint32_t leafB) {
    // The lower node index is taken as the one nearer the root, since the numbering starts with
    // the root at 0.
    uint32_t nearLeaf = leafA, farLeaf = leafB;
    if (leaf(leafB).ownerNode < leaf(leafA).ownerNode) {
        std::swap(nearLeaf, farLeaf);
    }
    const MIR_TREE_LEAF& near = leaf(nearLeaf);
    const MIR_TREE_LEAF& far = leaf(farLeaf);
    // Already together. Nothing was exchanged, so no fold or merge has been triggered by this
    // call.
    if (near.ownerNode == far.ownerNode) {
        return true;
    }
    const uint32_t farNode = far.ownerNode, siblingSide = 1 - far.srcIndex;
    const MIR_TREE_NODE& owner = node(farNode);
    if ((owner.leafBits >> siblingSide) & 1) {
        return exchange(near.ownerNode, static_cast<int>(near.srcIndex), farNode, static_cast<int>(siblingSide));
    }
    const uint32_t sibling = siblingSide == 0 ? owner.left : owner.right;
    return !inSubtree(near.ownerNode, sibling) &&
           exchange(near.ownerNode, static_cast<int>(near.srcIndex), sibling, -1);
}

// The partners are the leaves through which the tree reads the two linked results. They are
// brought into one node, which merge then tries to rewrite. True says that the partners were
// brought together, not that the merge succeeded.
bool TreeRewriter::linkedPair(uint32_t pending, uint32_t current) {
    const uint32_t partnerA = leaf(pending).ownerNode, partnerB = leaf(current).ownerNode;
    if (partnerA >= tree_->leafCount || partnerB >= tree_->leafCount || !leaf(partnerA).active ||
        !leaf(partnerB).active || !bringTogether(partnerA, partnerB) || empty()) {
        return false;
    }
    // Read again after the exchange, which may have changed the owner. A fold on the way can also
    // have deactivated either partner.
    const uint32_t n = leaf(partnerA).ownerNode;
    if (leaf(partnerB).ownerNode == n && leaf(partnerA).active && leaf(partnerB).active) {
        merge(n, pending, current);
    }
    return true;
}

// Turns t1 = rcp a, t2 = rcp b, r = t1 * t2 into t1 = a * b, r = rcp t1, which saves one
// reciprocal. The product moves in front of the earlier reciprocal, the two trade destinations and
// the later reciprocal is deleted. Two reciprocal square roots merge the same way, a mixed pair
// does not.
bool TreeRewriter::merge(uint32_t n, uint32_t linkedA, uint32_t linkedB) {
    if (n >= tree_->nodeCount || linkedA >= tree_->leafCount || linkedB >= tree_->leafCount) {
        return false;
    }
    MIR_INST_EXC* pInst = node(n).inst;
    MIR_INST_EXC* pX = leaf(linkedA).leafInst;
    MIR_INST_EXC* pY = leaf(linkedB).leafInst;
    const bool reciprocals = pX->opcodeWord == pY->opcodeWord && (pX->opcodeWord == EU_RCP || pX->opcodeWord == EU_RSQ);
    // A result modifier or shift would end up on a different value once the destinations are
    // traded.
    const auto plainResult = [](const MIR_INST_EXC* p) { return p->dst.modifier == 0 && p->dst.shift == 0; };
    if (!reciprocals || pX == pY || scmGetMIROperationType(pInst->opcodeWord) != kTypeFmul ||
        pInst->src[0].modifier != 0 || pInst->src[1].modifier != 0 || scmMirIsPredicated(pInst) ||
        scmMirFlag(pInst, SCM_MIRF_SETS_CC) || inBundle(pInst) || !plainResult(pInst) || !plainResult(pX) ||
        !plainResult(pY)) {
        return false;
    }
    // The sources of the product read the two reciprocals.
    const auto reads = [](const MIR_SRC_REG& src, const MIR_INST_EXC* p) {
        return src.regNo == p->dst.regNo && src.regKind == p->dst.regKind;
    };
    // The two factors may stand in either order. If one source was exchanged meanwhile and no
    // longer reads a reciprocal, the rewrite does not apply.
    if (!(reads(pInst->src[0], pX) && reads(pInst->src[1], pY)) && !(reads(pInst->src[0], pY) && reads(pInst->src[1], pX))) {
        return false;
    }
    MIR_INST_EXC* pEarly = liesAfter(pX, pY, block_) ? pX : pY;
    MIR_INST_EXC* pLate = pEarly == pX ? pY : pX;
    const uint32_t lane = pInst->dst.regNo, kind = pInst->dst.regKind;
    // The earlier reciprocal now writes the product's register: nothing on the way may read
    // or write it, and the later reciprocal's operand must be computed in front of it.
    if (anyBetween(pEarly, pInst, [&](const MIR_INST_EXC* p) {
            return p != pLate && (readsLane(p, lane, kind) || destinationCovers(p, lane, kind));
        }) ||
        destinationCovers(pLate, pEarly->src[0].regNo, pEarly->src[0].regKind) || inBundle(pEarly) || inBundle(pLate)) {
        return false;
    }
    ProducerMoves moves(info_, routine_, block_);
    // The product will stand before pEarly, so the later operand must be computable there. The
    // earlier operand is protected because the product reads it at the same place.
    const bool safe = moves.check(pEarly, pLate, pInst, pLate->src[0].regNo, pLate->src[0].regKind,
                                  pEarly->src[0].regNo, pEarly->src[0].regKind);
    moves.clearMarks();
    if (!safe) {
        return false;
    }
    // Both operands and the product's destination are saved before they are overwritten, since the
    // instructions take over fields from each other. Modifiers travel with the operands into the
    // product.
    const MIR_SRC_REG earlyOperand = pEarly->src[0], lateOperand = pLate->src[0];
    pInst->src[0] = earlyOperand;
    pInst->src[1] = lateOperand;
    const MIR_DST_REG product = pInst->dst;
    pInst->dst = pEarly->dst;
    pEarly->src[0].regNo = pEarly->dst.regNo;
    pEarly->src[0].regKind = pEarly->dst.regKind;
    // The source now reads the bare product. Its old modifier, channel selection and index went
    // with the operand into the multiplication.
    pEarly->src[0].modifier = 0;
    pEarly->src[0].chanSel = 0;
    pEarly->src[0].indexReg = SCM_NO_INDEX_REG;
    pEarly->dst = product;
    moves.moveBefore(pInst, pEarly);
    // Taken before pLate is deleted. It is the end of the range in which the producers of the
    // later operand are searched.
    MIR_INST_EXC* pLateNext = pLate->nextInst;
    deleteInst(pLate);
    // The later operand's producers move in front of the product, which reads it now.
    moves.move(pEarly, pLateNext, pInst, 1);
    deactivateLeavesOf(pInst);
    leaf(linkedA).active = 0;
    leaf(linkedB).active = 0;
    // To the rest of the tree the merged node is an opaque value, so its parent reads it as a leaf
    // from now on.
    becomeLeafOfParent(n);
    return true;
}

// Descends along the deeper side to a node with two leaves, the one balance lifts. Where both
// sides are equally deep it takes the left child if that is alive, and otherwise the right one.
uint32_t TreeRewriter::findBottom(uint32_t n) {
    for (uint32_t d = n; d < tree_->nodeCount;) {
        const MIR_TREE_NODE& x = node(d);
        if (x.leafBits == 3) {
            return d;
        }
        const bool leftNode = !(x.leafBits & 1), rightNode = !(x.leafBits & 2);
        if (leftNode && rightNode) {
            d = x.leftDepth > x.rightDepth || (x.leftDepth == x.rightDepth && node(x.left).alive) ? x.left : x.right;
        } else {
            d = leftNode ? x.left : x.right;
        }
    }
    return SCM_NONE;
}

// Descends along the shallower side to the first node that reads a leaf, preferring the left
// operand. Starting at an unbalanced node, this finds the place where a subtree adds least depth.
bool TreeRewriter::findShallowLeaf(uint32_t n, Slot* pSlot) {
    for (uint32_t d = n; d < tree_->nodeCount;) {
        const MIR_TREE_NODE& x = node(d);
        if (x.leafBits != 0) {
            *pSlot = {d, (x.leafBits & 1) ? 0u : 1u};
            return true;
        }
        d = x.leftDepth <= x.rightDepth ? x.left : x.right;
    }
    return false;
}

// The depth of the side of n that holds changedNode after one of its sides changed depth.
uint32_t TreeRewriter::sideDepthAfter(uint32_t n, uint32_t changedNode, uint32_t changedSide, uint32_t newDepth) {
    // Predicts a depth without touching the tree. The new depth is carried from changedNode up to
    // the child directly below n, taking the deeper side at each step. With a new depth of 0
    // beside a side of depth 1, a changedNode right under n gives 2.
    if (changedNode == n) {
        return newDepth;
    }
    const MIR_TREE_NODE& c = node(changedNode);
    uint32_t height = 1 + std::max(newDepth, changedSide == 0 ? c.rightDepth : c.leftDepth);
    for (uint32_t x = changedNode; node(x).parent != n && node(x).parent < tree_->nodeCount;) {
        const uint32_t p = node(x).parent;
        const uint32_t other = sideOf(p, x) == 0 ? node(p).rightDepth : node(p).leftDepth;
        height = 1 + std::max(height, other);
        x = p;
    }
    return height;
}

// Balances the children first, then moves the deepest pair of leaves to the shallowest leaf. In
// ((a b) c) d the root has depths 2 and 0; exchanging d with (a b) gives (d c) (a b) with depths 1
// and 1. The result is the number of exchanges, so 0 means that nothing is left to improve.
uint32_t TreeRewriter::balance(uint32_t n) {
    uint32_t exchanges = 0;
    for (uint32_t side = 0; side < 2; ++side) {
        const MIR_TREE_NODE& x = node(n);
        if (!((x.leafBits >> side) & 1)) {
            exchanges += balance(side == 0 ? x.left : x.right);
        }
    }
    for (uint32_t round = 0; round < tree_->nodeCount && !empty() && node(n).alive; ++round) {
        const MIR_TREE_NODE& x = node(n);
        const uint32_t difference = x.leftDepth > x.rightDepth ? x.leftDepth - x.rightDepth : x.rightDepth - x.leftDepth;
        // A difference of 1 is accepted as balanced.
        if (difference < 2) {
            break;
        }
        const uint32_t deep = x.leftDepth > x.rightDepth ? 0 : 1;
        const uint32_t bottom = findBottom(deep == 0 ? x.left : x.right);
        Slot shallow;
        if (bottom >= tree_->nodeCount || !node(bottom).alive ||
            !findShallowLeaf(n, &shallow) || node(bottom).parent >= tree_->nodeCount) {
            // Also the end for a subtree whose exchange was refused earlier and which is therefore
            // dead.
            break;
        }
        // The exchange must bring the two sides closer.
        const MIR_TREE_NODE& b = node(bottom);
        // The bottom node leaves a leaf of depth 0 behind, and the place of the shallow leaf gets
        // the depth of the bottom node. In the example above, newDeep is 1 and newShallow is 1.
        const uint32_t newDeep = sideDepthAfter(n, b.parent, sideOf(b.parent, bottom), 0);
        const uint32_t newShallow =
            sideDepthAfter(n, shallow.node, shallow.src, 1 + std::max(b.leftDepth, b.rightDepth));
        const uint32_t newDifference = newDeep > newShallow ? newDeep - newShallow : newShallow - newDeep;
        // Without this test two subtrees could change places back and forth at the same
        // difference.
        if (newDifference >= difference || !exchange(shallow.node, static_cast<int>(shallow.src), bottom, -1)) {
            break;
        }
        ++exchanges;
    }
    return exchanges;
}

// The done marks of the last run are cleared first, so that the depths are computed afresh from
// the root.
void TreeRewriter::computeDepths() {
    for (uint32_t n = 0; n < tree_->nodeCount; ++n) {
        node(n).depthDone = 0;
    }
    scmComputeTreeDepth_exc(info_, tree_, tree_->root);
}

// Duplicates go first, then one walk over the leaves pairs constants and reciprocals, and
// balancing comes last because the earlier steps change the shape. In (a + 2) + (b + 3) the walk
// exchanges 2 with b, the node with 2 and 3 folds, and (a + b) + 5 remains.
int TreeRewriter::simplify() {
    if (andOr() != SCM_STATUS_SUCCESS) {
        return status_;
    }
    uint32_t pendingConstant = SCM_NONE;
    uint32_t pendingLinked[2] = {SCM_NONE, SCM_NONE};
    for (uint32_t l = 0; l < tree_->leafCount && !empty() && status_ == SCM_STATUS_SUCCESS; ++l) {
        const MIR_TREE_LEAF& x = leaf(l);
        if (!x.active) {
            continue;
        }
        if (x.linked) {
            // A pending leaf of the same operation pairs with this one (on failure the pair
            // is given up); another operation waits in the second place.
            const uint32_t opcodeWord = x.leafInst->opcodeWord;
            uint32_t* pMatch = nullptr;
            for (uint32_t& pending : pendingLinked) {
                // A waiting leaf may have gone out of use through an earlier exchange or merge.
                // Its place is then free again.
                pending = pending != SCM_NONE && leaf(pending).active ? pending : SCM_NONE;
                if (pMatch == nullptr && pending != SCM_NONE && leaf(pending).leafInst->opcodeWord == opcodeWord) {
                    pMatch = &pending;
                }
            }
            if (pMatch != nullptr) {
                // Copied and cleared before the attempt, so a pair that fails is not tried again
                // with the next leaf.
                const uint32_t pending = *pMatch;
                *pMatch = SCM_NONE;
                linkedPair(pending, l);
            } else if (pendingLinked[0] == SCM_NONE || pendingLinked[1] == SCM_NONE) {
                (pendingLinked[0] == SCM_NONE ? pendingLinked[0] : pendingLinked[1]) = l;
            }
            continue;
        }
        const MIR_INST_EXC* pInst = x.leafInst;
        // Only a constant beside a non-constant operand is of interest. A node with two constants
        // has already been offered to fold, which left it as it is.
        if (pInst->src[x.srcIndex].regKind != SCM_KIND_IMMEDIATE ||
            pInst->src[1 - x.srcIndex].regKind == SCM_KIND_IMMEDIATE) {
            continue;
        }
        // If the exchange below fails, the waiting constant keeps its place and is tried with the
        // next one.
        if (pendingConstant == SCM_NONE || !leaf(pendingConstant).active) {
            pendingConstant = l;
        } else if (bringTogether(pendingConstant, l)) {
            pendingConstant = SCM_NONE;
        }
    }
    for (uint32_t round = 0; round < kBalanceRounds && !empty() && status_ == SCM_STATUS_SUCCESS; ++round) {
        computeDepths();
        if (balance(tree_->root) == 0) {
            break;
        }
    }
    return status_;
}

}  // namespace

// An unknown block or an empty tree counts as success, since there is nothing to simplify.
int scmAlgebraicSimplificationInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                       MIR_TREE_STRUCT* pTree) {
    TreeRewriter rewriter(pInfo, routine, block, pTree);
    return rewriter.valid() && !rewriter.empty() ? rewriter.simplify() : SCM_STATUS_SUCCESS;
}

int scmAndOrReassociation_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_TREE_STRUCT* pTree) {
    TreeRewriter rewriter(pInfo, routine, block, pTree);
    return rewriter.valid() && !rewriter.empty() ? rewriter.andOr() : SCM_STATUS_SUCCESS;
}

// Works with the depths already stored in the nodes, so they have to be computed before the call.
// Returns the number of exchanges, 0 for an unknown block or node.
uint32_t scmBalanceTree_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_TREE_STRUCT* pTree,
                            uint32_t node) {
    TreeRewriter rewriter(pInfo, routine, block, pTree);
    return rewriter.valid() && node < pTree->nodeCount ? rewriter.balance(node) : 0;
}

int scmLogAndRcpTransformation_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_TREE_STRUCT* pTree,
                                   uint32_t node, uint32_t leafA, uint32_t leafB) {
    TreeRewriter rewriter(pInfo, routine, block, pTree);
    return rewriter.valid() && rewriter.merge(node, leafA, leafB) ? 1 : 0;
}

int scmSwitchTreeNode_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_TREE_STRUCT* pTree,
                          uint32_t nodeA, int sideA, uint32_t nodeB, int sideB) {
    TreeRewriter rewriter(pInfo, routine, block, pTree);
    return rewriter.valid() && rewriter.exchange(nodeA, sideA, nodeB, sideB) ? 1 : 0;
}

// The test uses the instructions and the block alone, so an empty tree is enough. Sources other
// than 0 and 1 and an unknown block answer 1, and pSecondLater may be null. As in abortExchange,
// definitions between the two instructions may be renamed.
int scmCheckAbortSwitch_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pA,
                            uint32_t sA, MIR_INST_EXC* pB, uint32_t sB, int* pSecondLater) {
    MIR_TREE_STRUCT none{};
    TreeRewriter rewriter(pInfo, routine, block, &none);
    bool secondLater = false;
    const bool abort = !rewriter.valid() || sA > 1 || sB > 1 || rewriter.abortExchange(pA, sA, pB, sB, &secondLater);
    if (pSecondLater != nullptr) {
        *pSecondLater = secondLater ? 1 : 0;
    }
    return abort ? 1 : 0;
}

// pFirst and pLast are part of the searched range, while move expects the neighbours outside it as
// limits. Without a neighbour on both sides nothing is moved.
void scmReOrderMirInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pFirst,
                           MIR_INST_EXC* pLast, MIR_INST_EXC* pAnchor, uint32_t srcIndex, int) {
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    if (pBlock == nullptr || pFirst == nullptr || pLast == nullptr || pFirst->prevInst == nullptr ||
        pLast->nextInst == nullptr) {
        return;
    }
    ProducerMoves(pInfo, routine, pBlock).move(pFirst->prevInst, pLast->nextInst, pAnchor, srcIndex);
}

// Returns 1 when the move must not be made and 0 when it may, also for a range without neighbours,
// where scmReOrderMirInst_exc moves nothing.
int scmCheckAbortReOrderMirInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast,
                                    MIR_INST_EXC* pAnchor, uint32_t srcIndex, uint32_t protectedLane,
                                    uint32_t protectedKind) {
    if (pFirst == nullptr || pLast == nullptr || pFirst->prevInst == nullptr || pLast->nextInst == nullptr) {
        return 0;
    }
    BASIC_BLOCK none{};
    ProducerMoves moves(pInfo, 0, &none);
    bool safe = true;
    // The marks are kept across sources and lanes, so a producer shared by two of them is examined
    // once. They are cleared after the loop whatever the answer.
    for (uint32_t s = 0; s < 3 && safe; ++s) {
        if ((srcIndex != SCM_NONE && s != srcIndex) || !scmMirReadsSource(pAnchor, s)) {
            continue;
        }
        uint32_t lanes[4];
        const uint32_t count = sourceLanes(pAnchor, s, lanes);
        for (uint32_t c = 0; c < count && safe; ++c) {
            safe = moves.check(pFirst->prevInst, pLast->nextInst, pAnchor, lanes[c], pAnchor->src[s].regKind,
                               protectedLane, protectedKind);
        }
    }
    moves.clearMarks();
    return safe ? 0 : 1;
}

int scmRenameSwitchSrc_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pDef) {
    MIR_TREE_STRUCT none{};
    TreeRewriter rewriter(pInfo, routine, block, &none);
    return rewriter.valid() && rewriter.rename(pDef) ? 1 : 0;
}

// Returns 1 when the readers took the constant. The instruction may have been deleted by then, so
// the caller should not go on using pInst.
int scmTryConstantFolding_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pInst) {
    MIR_TREE_STRUCT none{};
    TreeRewriter rewriter(pInfo, routine, block, &none);
    return rewriter.valid() && rewriter.fold(pInst) ? 1 : 0;
}

namespace {

// A root of a tree: an associative operation whose operands may lead to producers.
bool isTreeRoot(const MIR_INST_EXC* pInst) {
    // An instruction that an earlier tree took in is not made a root again.
    if (scmMirFlag(pInst, SCM_MIRF_IN_TREE) || scmGetMIROperationType(pInst->opcodeWord) > kTypeLastRoot ||
        !mayStandInTree(pInst)) {
        return false;
    }
    for (uint32_t kind : {pInst->dst.regKind, pInst->src[0].regKind, pInst->src[1].regKind}) {
        if (scmIsRelativeKind(kind)) {
            return false;
        }
    }
    const MIR_SRC_REG& a = pInst->src[0];
    const MIR_SRC_REG& b = pInst->src[1];
    // With no operand that can lead to a producer, the tree would be a single node with nothing to
    // regroup.
    if (!isTreeRegister(a) && !isTreeRegister(b)) {
        return false;
    }
    // A multiply-add whose third source is also one of its factors is not taken as a root.
    if (hasThirdSource(pInst) && (sameRegister(pInst->src[2], a) || sameRegister(pInst->src[2], b))) {
        return false;
    }
    return !sameRegister(a, b);
}

}  // namespace

// Walks the block backwards, so the last operation of a chain is met before the ones that feed it
// and becomes the root. The tree buffers are reused for each root by resetting the counts.
int scmAlgebraicSimplificationBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                             MIR_TREE_STRUCT* pTree) {
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    if (pBlock == nullptr || pBlock->firstMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    pTree->foldedConstant = 0;
    for (MIR_INST_EXC* p = pBlock->lastMir; p != nullptr;) {
        if (!isTreeRoot(p)) {
            p = p != pBlock->firstMir ? p->prevInst : nullptr;
            continue;
        }
        // What follows the root stays in place; the root itself may move or go.
        const bool wasLast = p == pBlock->lastMir;
        // The anchor for finding the way back: the root may be moved or deleted during the
        // rewrite, but the instruction behind it stays.
        MIR_INST_EXC* pAfter = p->nextInst;
        const bool wasFirst = p == pBlock->firstMir;
        pTree->nodeCount = 0;
        pTree->leafCount = 0;
        pTree->root = 0;
        int status = scmTraverseTree_exc(pInfo, routine, block, p, pTree, 0, 1);
        if (status == SCM_STATUS_SUCCESS) {
            status = scmAlgebraicSimplificationInst_exc(pInfo, routine, block, pTree);
        }
        pTree->nodeCount = 0;
        pTree->leafCount = 0;
        // A failed traversal or rewrite ends the block at once, with the counts already reset for
        // the next user of the tree.
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        // Nothing is left in front: the block is empty, the root was and still is the first
        // instruction, or everything before pAfter has gone.
        if (pBlock->firstMir == nullptr || (wasFirst && p == pBlock->firstMir) || (!wasLast && pAfter == pBlock->firstMir)) {
            break;
        }
        // Continues with whatever now stands at the end of the part in front of pAfter. If that is
        // still the root, it steps one further back. p is followed only in that case, because
        // otherwise it may have been deleted.
        MIR_INST_EXC* pResume = wasLast ? pBlock->lastMir : pAfter->prevInst;
        p = pResume != p ? pResume : (p != pBlock->firstMir ? p->prevInst : nullptr);
    }
    return SCM_STATUS_SUCCESS;
}

// One tree serves all blocks, so its arrays are freed once at the end, on failure as well. The
// first failing status stops both loops and is returned.
int scmAlgebraicSimplification_exc(SCM_SHADER_INFO_EXC* pInfo) {
    MIR_TREE_STRUCT tree{};
    tree.root = SCM_NONE;
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b) && status == SCM_STATUS_SUCCESS; ++b) {
            if (!pRoutine->blocks[b].removed) {
                status = scmAlgebraicSimplificationBasicBlock_exc(pInfo, r, b, &tree);
            }
        }
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, tree.nodes);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, tree.leaves);
    return status;
}

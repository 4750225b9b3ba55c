/*
 * Walks the call links between routines to drop those that routine 0 does not reach, to bound how
 * deeply calls nest, and to resolve interface calls to routine indices. Links sit in one array and
 * are chained by index, with a callee list and a caller list per routine. Removal works on links
 * that already exist, while the depth computation builds its own from the HIR calls and destroys
 * them before it returns. The recursive walks share each routine's visitMark, so the marks have to
 * be cleared before a new walk starts.
 */
#include "compiler/ir/call_graph.h"

#include <cstring>

#include "compiler/driver/routines.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"

namespace {

// Bit 37 is bit 5 of word 1. A null row reads as having no bits set, so callers need not test for
// a routine without a row.
bool hasRowBit(const uint32_t* pRow, uint32_t bit) { return pRow != nullptr && (pRow[bit / 32] >> (bit % 32)) & 1; }

// A null row drops the write silently, which matches hasRowBit reading it as empty.
void setRowBit(uint32_t* pRow, uint32_t bit, bool on) {
    if (pRow != nullptr) {
        pRow[bit / 32] = on ? pRow[bit / 32] | 1u << (bit % 32) : pRow[bit / 32] & ~(1u << (bit % 32));
    }
}

// Rounds up to whole words: 32 routines take one word, 33 take two.
uint32_t rowWords(uint32_t routines) { return (routines + 31) / 32; }

// Needs routineCount to match the filled part of the routines array.
void clearVisitMarks(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        pInfo->programInfo->routines[r].visitMark = 0;
    }
}

// Depth-first walk that appends to pOrder at *pCount, so the caller sets the count to its start
// value and gives room for one entry per unmarked routine. If 0 calls 1 and then 2, and 1 also
// calls 2, pre-order gives 0, 1, 2 and post-order gives 2, 1, 0. Routines that are already marked
// are skipped as callees.
void walkCallees(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t* pOrder, int32_t* pCount, bool post) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr) {
        return;
    }
    // The mark goes on before the callees are visited; on a recursive call path the walk would
    // otherwise not end.
    pRoutine->visitMark = 1;
    if (!post) {
        pOrder[(*pCount)++] = routine;
    }
    scmForEachCallLink(pProgram, pRoutine->calleeHead, [&](const CALL_LINK_EXC& link) {
        // The range test comes first because the link's index is used to address the routines
        // array.
        if (link.routine < pInfo->routineCount && !pProgram->routines[link.routine].visitMark) {
            walkCallees(pInfo, link.routine, pOrder, pCount, post);
        }
    });
    // By now the callees not met before are listed, so a routine follows its callees except where
    // a call closes a cycle.
    if (post) {
        pOrder[(*pCount)++] = routine;
    }
}

// ---- removing unreachable routines ---------------------------------------------------------

// Renumbers the routines in index order, dropping those the walk did not mark. `newIndex`
// receives, per old index, the new one or SCM_NONE.
class RoutineCompactor {
public:
    // Expects the visit marks of a finished walk and room in pNewIndex for one word per old
    // routine. oldCount_ keeps the old count, since the bounds tests and rows still speak of old
    // indices while the records move.
    RoutineCompactor(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pNewIndex)
        : info_(pInfo), program_(pInfo->programInfo), newIndex_(pNewIndex), oldCount_(pInfo->routineCount) {}

    void run() {
        uint32_t next = 0;
        for (uint32_t r = 0; r < oldCount_; ++r) {
            // With routine 1 of four unmarked, the new indices are 0, SCM_NONE, 1 and 2.
            newIndex_[r] = program_->routines[r].visitMark ? next++ : SCM_NONE;
        }
        // Ascending order matters: a new index is at most the old one, so the slot that move()
        // writes to has already been dropped or copied elsewhere.
        for (uint32_t r = 0; r < oldCount_; ++r) {
            if (newIndex_[r] == SCM_NONE) {
                drop(r);
            } else if (newIndex_[r] != r) {
                move(r, newIndex_[r]);
            }
        }
        for (uint32_t r = 0; r < next; ++r) {
            renumberRow(program_->routines[r].reachRow);
        }
        // The slots past the survivors hold dropped or copied records.
        std::memset(&program_->routines[next], 0, (oldCount_ - next) * sizeof(ROUTINE_EXC));
        info_->routineCount = next;
    }

private:
    // Gives the record its new index wherever the old one is stored: in the call links, the
    // function body of its label and its instructions. Earlier moves only produced indices below
    // `from`, so a link that equals `from` still means this routine.
    void move(uint32_t from, uint32_t to) {
        for (uint32_t link = 0; link < program_->callLinkCount; ++link) {
            if (program_->callLinks[link].routine == from) {
                program_->callLinks[link].routine = to;
            }
        }
        ROUTINE_EXC& source = program_->routines[from];
        // Interface calls find their routine through the function body, which is indexed by label,
        // so the index kept there has to follow the move.
        if (info_->functionBodies != nullptr && source.label < info_->functionBodyCapacity) {
            info_->functionBodies[source.label].routine = to;
        }
        // Done before the copy, while the source record still bounds the instruction range.
        scmForEachMirOfRoutine(&source, [&](MIR_INST_EXC* p) { p->routineNo = to; });
        ROUTINE_EXC& target = program_->routines[to];
        target = source;
        for (uint32_t area = 0; area < 2; ++area) {
            // flowInfo may point into the record's own flow array. A plain copy would leave it
            // aimed at the old slot, which is later overwritten or cleared, so it is turned to the
            // same element of the new record.
            if (source.flowInfo == &source.flow[area]) {
                target.flowInfo = &target.flow[area];
            }
        }
    }

    // The routine leaves the callers lists of its callees and the instruction list; its
    // block array goes back to the context.
    void drop(uint32_t r) {
        ROUTINE_EXC& routine = program_->routines[r];
        // A surviving callee must not keep a caller whose record is gone. Callees moved earlier
        // are still found, because move() has already put their new index into the links.
        scmForEachCallLink(program_, routine.calleeHead, [&](const CALL_LINK_EXC& link) {
            if (link.routine < oldCount_) {
                unlinkCaller(program_->routines[link.routine], r);
            }
        });
        // The instruction list runs on across routines, so the neighbours on both sides are
        // joined. Either may be null when the routine stands at an end of the list.
        if (routine.firstMir != nullptr) {
            MIR_INST_EXC* pBefore = routine.firstMir->prevInst;
            MIR_INST_EXC* pAfter = routine.lastMir->nextInst;
            if (pBefore != nullptr) {
                pBefore->nextInst = pAfter;
            }
            if (pAfter != nullptr) {
                pAfter->prevInst = pBefore;
            }
        }
        scmFreeCompilerMemory_exc(info_->compilerInfo, routine.blocks);
        routine.blocks = nullptr;
    }

    // pLink holds the address of the index that leads to the current link, so the head and a later
    // link are removed in the same way. An index at or past callLinkCount ends the list. One call
    // removes one match; drop() calls this once per callee link, which covers a callee called
    // repeatedly.
    void unlinkCaller(ROUTINE_EXC& callee, uint32_t caller) {
        for (uint32_t* pLink = &callee.callerHead; *pLink < program_->callLinkCount;
             pLink = &program_->callLinks[*pLink].next) {
            if (program_->callLinks[*pLink].routine == caller) {
                *pLink = program_->callLinks[*pLink].next;
                return;
            }
        }
    }

    // A back-edge row speaks of routine indices: its bits follow the renumbering. New
    // indices never exceed old ones, so one ascending pass is enough.
    void renumberRow(uint32_t* pRow) {
        for (uint32_t r = 0; pRow != nullptr && r < oldCount_; ++r) {
            if (hasRowBit(pRow, r)) {
                // Clearing comes before setting, so a routine that keeps its index ends with its
                // bit set. With new indices 0, SCM_NONE, 1, 2 and bits 1 and 3 set, bit 1 is
                // cleared and bit 3 becomes bit 2, which the pass has already gone by.
                setRowBit(pRow, r, false);
                if (newIndex_[r] != SCM_NONE) {
                    setRowBit(pRow, newIndex_[r], true);
                }
            }
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    SCM_PROGRAM_INFO_EXC* program_;
    uint32_t* newIndex_;
    uint32_t oldCount_;
};

// ---- call depth -------------------------------------------------------------------------------

bool isHirCallOpcode(uint32_t opcode, uint32_t version) {
    // The opcode numbering depends on the shader model, so the major version picks which pair of
    // call opcodes is compared.
    return scmShaderMajor(version) < 4 ? opcode == SCM_OP_CALL || opcode == SCM_OP_CALLNZ
                                       : opcode == SCM_OP_DX10_CALL || opcode == SCM_OP_DX10_CALLC;
}

// The call links of every routine, from its HIR calls.
int linkHirCalls(SCM_SHADER_INFO_EXC* pInfo) {
    // Stops at the first link that cannot be added and returns its status; links added up to then
    // stay for the caller to destroy.
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        pRoutine->visitMark = 0;
        int status = SCM_STATUS_SUCCESS;
        // The walk ends on reaching lastHir, which is itself not examined.
        for (INSTR_DESCRIPTOR* p = pRoutine->firstHir;
             status == SCM_STATUS_SUCCESS && p != nullptr && p != pRoutine->lastHir; p = p->next) {
            if (isHirCallOpcode(p->opcode, pInfo->shaderVersion)) {
                // The conditional DX10 call carries its label in the second source, the other
                // calls in the first. labelBase shifts it into the label numbering of the
                // routines.
                const VSSOURCE_tag& label = p->src[p->opcode == SCM_OP_DX10_CALLC ? 1 : 0];
                const uint32_t callee = scmFindRoutineIndexForLabel_exc(pInfo, label.regNum + pInfo->labelBase);
                // A label without a routine adds no link and is not an error.
                status = callee < pInfo->routineCount ? scmAddCallLink_exc(pInfo, r, callee, p->blockNo)
                                                      : SCM_STATUS_SUCCESS;
            } else if (p->opcode == SCM_OP_DX11_FCALL) {
                // An interface call can land in several routines, so the caller is linked to each
                // callee that the dispatch tables yield.
                status = scmForEachCallee(pInfo, p->src[0].index0, p->src[0].srcValue[0], [&](uint32_t callee) {
                    return scmAddCallLink_exc(pInfo, r, callee, p->blockNo);
                });
            }
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// The depth worker: shortest call paths give the smallest depths, calls that close a
// cycle the recursion marks, and the longest call paths over the rest the largest depths.
// This gives what walking every call path gives, in polynomial time.
class DepthWorker {
public:
    // The path buffer is cut into stretches of count_ words. With four routines, words 0 to 3 are
    // the path, 4 to 7 the distances, 8 to 11 the reached list, 12 to 15 the work list, and the
    // bit row starts at 16. The start routine is the path entry at the current depth.
    DepthWorker(SCM_SHADER_INFO_EXC* pInfo, CALL_DEPTH_EXC* pPath)
        : program_(pInfo->programInfo),
          count_(pInfo->routineCount),
          start_(pPath->path[pPath->depth]),
          startDepth_(pPath->depth),
          distance_(pPath->path + count_),
          reached_(pPath->path + 2 * count_),
          work_(pPath->path + 3 * count_),
          bits_(pPath->path + 4 * count_) {}

    void run() {
        if (start_ >= count_) {
            return;
        }
        // The order is fixed: minimumDepths() fills the reached list and distances that
        // recursion() reads, unboundedDepths() spreads what recursion() marked, and
        // maximumDepths() reuses the buffers, destroying their contents.
        minimumDepths();
        recursion();
        unboundedDepths();
        maximumDepths();
    }

private:
    ROUTINE_EXC& routine(uint32_t r) { return program_->routines[r]; }

    template <typename F>
    void forEachCallee(uint32_t r, F visit) {
        scmForEachCallLink(program_, routine(r).calleeHead, [&](const CALL_LINK_EXC& link) {
            if (link.routine < count_) {
                visit(link.routine);
            }
        });
    }

    // Breadth-first from the start, listing the reached routines in reached_.
    void minimumDepths() {
        // Bytes of 0xFF make each distance SCM_NONE, the sign of a routine not reached yet.
        std::memset(distance_, 0xFF, count_ * sizeof(uint32_t));
        distance_[start_] = startDepth_;
        reached_[reachedCount_++] = start_;
        for (uint32_t head = 0; head < reachedCount_; ++head) {
            const uint32_t r = reached_[head];
            forEachCallee(r, [&](uint32_t callee) {
                if (distance_[callee] == SCM_NONE) {
                    // Breadth-first order makes the first distance found the shortest. If 0 calls
                    // 1 and 2, and 1 calls 2, routine 2 gets 1, not 2.
                    distance_[callee] = distance_[r] + 1;
                    reached_[reachedCount_++] = callee;
                }
            });
            // Only lowers the stored depth; a smaller value already there is kept.
            if (distance_[r] < routine(r).minCallDepth) {
                routine(r).minCallDepth = distance_[r];
            }
        }
    }

    // The routines that v reaches, itself included, as bits of bits_.
    void reachableFrom(uint32_t v) {
        // One row is shared by all queries, so it is cleared on entry and the previous answer is
        // lost.
        std::memset(bits_, 0, rowWords(count_) * sizeof(uint32_t));
        uint32_t tail = 0;
        setRowBit(bits_, v, true);
        work_[tail++] = v;
        for (uint32_t head = 0; head < tail; ++head) {
            forEachCallee(work_[head], [&](uint32_t callee) {
                if (!hasRowBit(bits_, callee)) {
                    setRowBit(bits_, callee, true);
                    work_[tail++] = callee;
                }
            });
        }
    }

    // A call u -> v closes a cycle when v reaches u: both lie on a recursion, and the call
    // is a back edge of u. A call path from the start runs round every such cycle.
    void recursion() {
        for (uint32_t i = 0; i < reachedCount_; ++i) {
            const uint32_t v = reached_[i];
            reachableFrom(v);
            // Caller links name the calling routine, so this looks at the calls into v. Because v
            // counts as reached from itself, a direct self-call is caught too.
            scmForEachCallLink(program_, routine(v).callerHead, [&](const CALL_LINK_EXC& link) {
                const uint32_t u = link.routine;
                // Callers that the start does not reach are passed over; their calls do not lie on
                // a path from it.
                if (u < count_ && distance_[u] != SCM_NONE && hasRowBit(bits_, u)) {
                    markRecursive(u);
                    markRecursive(v);
                    setRowBit(routine(u).reachRow, v, true);
                }
            });
        }
    }

    void markRecursive(uint32_t r) {
        routine(r).flags |= SCM_ROUTINE_SELF_CALL;
        // SCM_NONE is the largest 32-bit value and stands for no upper bound, so later comparisons
        // treat it as deeper than any limit.
        routine(r).maxCallDepth = SCM_NONE;
    }

    bool bounded(uint32_t r) { return routine(r).maxCallDepth != SCM_NONE; }

    // Whatever a recursive routine calls can sit at any depth.
    void unboundedDepths() {
        // Repeats until a pass marks nothing new, since a routine marked late may have callees
        // listed earlier. It ends because a pass that repeats has marked at least one more
        // routine.
        for (bool marked = true; marked;) {
            marked = false;
            for (uint32_t i = 0; i < reachedCount_; ++i) {
                if (bounded(reached_[i])) {
                    continue;
                }
                forEachCallee(reached_[i], [&](uint32_t callee) {
                    if (bounded(callee)) {
                        routine(callee).maxCallDepth = SCM_NONE;
                        marked = true;
                    }
                });
            }
        }
    }

    // The other reached routines lie on no cycle and below none: their longest call path
    // is found over the calls in topological order.
    void maximumDepths() {
        // The distances and work list are no longer needed, so their storage serves as in-degrees
        // and longest path lengths.
        uint32_t* pInDegree = distance_;
        uint32_t* pLongest = work_;
        std::memset(pInDegree, 0, count_ * sizeof(uint32_t));
        for (uint32_t i = 0; i < reachedCount_; ++i) {
            pLongest[reached_[i]] = 0;
            if (bounded(reached_[i])) {
                // Counts calls from bounded routines alone. A bounded routine has no unbounded
                // reached caller, so its count is complete.
                forEachCallee(reached_[i], [&](uint32_t callee) { ++pInDegree[callee]; });
            }
        }
        // The ready queue overwrites the reached list, which is safe only because the loop above
        // was its last reader.
        uint32_t* pReady = reached_;
        uint32_t tail = 0;
        // If the start is recursive, everything it reaches is unbounded and the queue stays empty.
        if (bounded(start_) && pInDegree[start_] == 0) {
            pLongest[start_] = startDepth_;
            pReady[tail++] = start_;
        }
        for (uint32_t head = 0; head < tail; ++head) {
            const uint32_t r = pReady[head];
            if (routine(r).maxCallDepth < pLongest[r]) {
                routine(r).maxCallDepth = pLongest[r];
            }
            forEachCallee(r, [&](uint32_t callee) {
                // If 0 calls 1 and 2, and 1 calls 2, routine 2 first gets length 1 from 0 and then
                // 2 from 1. It becomes ready after the second call, once its length is final.
                if (pLongest[callee] < pLongest[r] + 1) {
                    pLongest[callee] = pLongest[r] + 1;
                }
                if (--pInDegree[callee] == 0) {
                    pReady[tail++] = callee;
                }
            });
        }
    }

    SCM_PROGRAM_INFO_EXC* program_;
    uint32_t count_;
    uint32_t start_;
    uint32_t startDepth_;
    uint32_t* distance_;
    uint32_t* reached_;
    uint32_t* work_;
    uint32_t* bits_;
    // Fill level of reached_ during the breadth-first walk, and its length for the later steps.
    uint32_t reachedCount_ = 0;
};

// Entry k of a function table's bodies or of an interface's tables: the first stands in
// the table or interface itself, the others in its stretch of the dispatch list.
uint32_t dispatchEntry(const SCM_SHADER_INFO_EXC* pInfo, uint32_t first, uint32_t list, uint32_t k) {
    if (k == 0) {
        return first;
    }
    // The sum is taken in 64 bits: a list start of SCM_NONE plus 1 would wrap to 0 in 32 bits and
    // pass the range test.
    const uint64_t at = static_cast<uint64_t>(list) + k;
    return pInfo->dispatchList != nullptr && at < pInfo->dispatchListCount ? pInfo->dispatchList[at] : SCM_NONE;
}

bool needsDepthCheck(const SCM_SHADER_INFO_EXC* pInfo, const ROUTINE_EXC& routine) {
    // An unbounded depth exceeds the limit as well, so recursive routines qualify. A depth exactly
    // at the limit is accepted when phases are routines.
    return routine.maxCallDepth > SCM_CALL_DEPTH_LIMIT ||
           (routine.maxCallDepth == SCM_CALL_DEPTH_LIMIT && !pInfo->programInfo->phasesAsRoutines);
}

}  // namespace

// Linear search that returns the first match, or SCM_NONE, which as an index fails the callers'
// range tests.
uint32_t scmFindRoutineIndexForLabel_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t label) {
    for (uint32_t r = 0; scmRoutineAt(pInfo, r) != nullptr; ++r) {
        if (pInfo->programInfo->routines[r].label == label) {
            return r;
        }
    }
    return SCM_NONE;
}

// Steps through the tables of an interface and gives the routine each holds for one call site.
// Start with *pCursor at SCM_NONE and pass it back unchanged. A return of 0 means the end, but
// also a table or body that cannot be resolved, and leaves *pRoutine untouched.
int scmFindNextRoutineIndex_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t interfaceIndex, uint32_t* pCursor, uint32_t site,
                                uint32_t* pRoutine) {
    if (pInfo->interfaces == nullptr || interfaceIndex >= pInfo->interfaceCapacity ||
        pInfo->functionTables == nullptr) {
        return 0;
    }
    const INTERFACE_EXC& entry = pInfo->interfaces[interfaceIndex];
    *pCursor = *pCursor == SCM_NONE ? 0 : *pCursor + 1;  // the position among the interface's tables
    if (*pCursor >= entry.tableCount) {
        return 0;
    }
    const uint32_t tableIndex = dispatchEntry(pInfo, entry.firstTable, entry.tableList, *pCursor);
    if (tableIndex >= pInfo->functionTableCapacity) {
        return 0;
    }
    const FUNCTION_TABLE_EXC& table = pInfo->functionTables[tableIndex];
    // `site` selects the body within the table, so a table with too few bodies has no routine for
    // this call.
    if (table.bodyCount <= site || pInfo->functionBodies == nullptr) {
        return 0;
    }
    const uint32_t body = dispatchEntry(pInfo, table.firstBody, table.bodyList, site);
    if (body >= pInfo->functionBodyCapacity) {
        return 0;
    }
    *pRoutine = pInfo->functionBodies[body].routine;
    return 1;
}

// Lets a plain label be called like an interface: one interface with one table with one body, each
// at its own base plus the label. Returns 1, or 0 when an entry cannot be allocated; entries
// obtained before that are not undone here.
int scmSimpleCallInterface_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t label) {
    const uint32_t entry = pInfo->interfaceBase + label;
    const uint32_t table = pInfo->functionTableBase + label;
    const uint32_t body = pInfo->labelBase + label;
    if (!scmAllocInterfacesTableEntry_exc(pInfo, entry) || !scmAllocFunctionTableEntry_exc(pInfo, table) ||
        !scmAllocFunctionBody_exc(pInfo, body)) {
        return 0;
    }
    pInfo->interfaces[entry].tableCount = 1;
    pInfo->interfaces[entry].firstTable = table;
    // With a single body, dispatchEntry() is asked for entry 0 alone and does not read the list
    // start, so SCM_NONE is enough.
    pInfo->functionTables[table] = {1, body, SCM_NONE};
    // The routine must already carry its label, or the body records SCM_NONE.
    pInfo->functionBodies[body] = {scmFindRoutineIndexForLabel_exc(pInfo, body), SCM_NONE};
    return 1;
}

// Clears neither the marks nor the count; both are the caller's to prepare.
void scmCallGraphPreOrder_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t* pOrder, int32_t* pCount) {
    walkCallees(pInfo, routine, pOrder, pCount, false);
}

void scmCallGraphPostOrder_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t* pOrder, int32_t* pCount) {
    walkCallees(pInfo, routine, pOrder, pCount, true);
}

// Relies on call links that are already built. Returns 1 when nothing had to go, 0 when routines
// were removed and indices may have changed, or the out-of-memory status.
int scmRemoveUnreachableRoutines_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pInfo->routineCount == 0) {
        return 1;
    }
    if (pProgram->scratchWords == nullptr &&
        scmAllocMem_exc(pInfo->compilerInfo, pInfo->routineCount * sizeof(uint32_t),
                        reinterpret_cast<void**>(&pProgram->scratchWords)) != 0) {
        pProgram->scratchWords = nullptr;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    clearVisitMarks(pInfo);
    int32_t reached = 0;
    scmCallGraphPostOrder_exc(pInfo, 0, pProgram->scratchWords, &reached);
    // Marked routines enter the order once, so an equal count means that all were reached.
    const int result = static_cast<uint32_t>(reached) == pInfo->routineCount ? 1 : 0;
    if (result == 0) {
        // The post-order list has served its purpose with the count, and the compactor overwrites
        // it with the new indices.
        RoutineCompactor(pInfo, pProgram->scratchWords).run();
    }
    scmFreeMem_exc(pInfo->compilerInfo, pProgram->scratchWords);
    pProgram->scratchWords = nullptr;
    return result;
}

// Starts from routine 0 at depth 0. Failure to add links is reported as out of memory, like a
// failed buffer allocation, and the partial graph is destroyed in both cases.
int scmComputeCallDepth_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t count = pInfo->routineCount;
    CALL_DEPTH_EXC path{nullptr, 0};
    if (count == 0) {
        return SCM_STATUS_SUCCESS;
    }
    if (linkHirCalls(pInfo) != SCM_STATUS_SUCCESS ||
        scmAllocMem_exc(pInfo->compilerInfo, scmCallDepthWords(count) * sizeof(uint32_t),
                        reinterpret_cast<void**>(&path.path)) != 0) {
        scmDestroyCallGraph_exc(pInfo);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    path.path[0] = 0;
    scmComputeCallDepthWorker_exc(pInfo, &path);

    // linkHirCalls() and the upward walk below use the same marks, and a leftover one would stop
    // that walk early.
    clearVisitMarks(pInfo);
    ROUTINE_EXC* pRoutines = pInfo->programInfo->routines;
    for (uint32_t r = 0; r < count; ++r) {
        if (needsDepthCheck(pInfo, pRoutines[r])) {
            // The flag goes to the callers of a routine that can lie too deep, and from them up
            // through their own callers.
            scmForEachCallLink(pInfo->programInfo, pRoutines[r].callerHead, [&](const CALL_LINK_EXC& link) {
                if (link.routine < count) {
                    pRoutines[link.routine].flags |= SCM_ROUTINE_RECURSION;
                    scmSupportCallDepthCheck_exc(pInfo, &pRoutines[link.routine]);
                }
            });
        }
    }
    clearVisitMarks(pInfo);

    uint32_t smallest = SCM_NONE;
    for (uint32_t r = 0; r < count; ++r) {
        // A routine met at one call depth only saves the return address in the register of
        // that depth: no routine active at the same time shares it.
        pRoutines[r].returnAddrSlot =
            pRoutines[r].minCallDepth == pRoutines[r].maxCallDepth ? pRoutines[r].minCallDepth : SCM_NONE;
        // callDepth becomes the smallest depth at which a recursive routine is met, or SCM_NONE
        // when there is no recursion.
        if ((pRoutines[r].flags & SCM_ROUTINE_SELF_CALL) && pRoutines[r].minCallDepth < smallest) {
            smallest = pRoutines[r].minCallDepth;
        }
    }
    pInfo->callDepth = smallest;
    scmDestroyCallGraph_exc(pInfo);
    scmFreeMem_exc(pInfo->compilerInfo, path.path);
    return SCM_STATUS_SUCCESS;
}

void scmComputeCallDepthWorker_exc(SCM_SHADER_INFO_EXC* pInfo, CALL_DEPTH_EXC* pPath) {
    DepthWorker(pInfo, pPath).run();
}

// Flags the direct and indirect callers of pRoutine; pRoutine itself gets the flag here only if it
// lies on a call cycle.
void scmSupportCallDepthCheck_exc(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine) {
    // The visit mark stays set: a routine whose callers are marked once need not be
    // walked again, which keeps the walk linear on diamond-shaped call graphs.
    pRoutine->visitMark = 1;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    scmForEachCallLink(pProgram, pRoutine->callerHead, [&](const CALL_LINK_EXC& link) {
        if (link.routine < pInfo->routineCount) {
            ROUTINE_EXC& caller = pProgram->routines[link.routine];
            caller.flags |= SCM_ROUTINE_RECURSION;
            // The test also ends the walk on recursive call graphs, where the caller chain leads
            // back to its start.
            if (!caller.visitMark) {
                scmSupportCallDepthCheck_exc(pInfo, &caller);
            }
        }
    });
}

/*
 * Works out, walking backward, which definitions are still needed at each point. LiveEvents turns
 * one instruction into end and use events and passes them to a sink: BlockSink records them in a
 * block's two vectors for the iterative solver, WorkingSink applies them at once to the
 * allocator's live sets. Bit numbers are indexes into programInfo->activeDefs, and activeClass
 * selects the registers that count, so both must stay unchanged from building the vectors to using
 * them. The full analysis prepares the routine order, fills the block vectors, then solves. Order
 * matters: the last instruction of a block goes first, and an instruction's ends come before its
 * uses.
 */
#include "compiler/ir/live_definitions.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/reader_usages.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"

namespace {

// A block's vectors: ending a definition decides it dead, a use decides it live.
struct BlockSink {
    BLOCKFLOW_EXC* record;

    // vecB says that the block decides d, vecA says how. The last event for d wins, and in a
    // backward walk that is the one nearest the block's start: a use followed by an end leaves
    // vecB set and vecA clear, so d is not needed on entry.
    void end(uint32_t d) const {
        scmSetFlowBit(record->vecB, d);
        scmClearFlowBit(record->vecA, d);
    }
    void use(uint32_t d) const {
        scmSetFlowBit(record->vecA, d);
        scmSetFlowBit(record->vecB, d);
    }
};

// The allocator's working vectors: a web stays live while one of its definitions is.
struct WorkingSink {
    SCM_SHADER_INFO_EXC* info;
    // Indexed by live range number, while liveDefs is indexed by definition number.
    uint32_t* liveWebs;
    uint32_t* liveDefs;

    void end(uint32_t d) const {
        // The bit must go before the web is searched, or d itself would keep its web live.
        scmClearFlowBit(liveDefs, d);
        const DEFINITIONS_LIST_EXC* pDefs = info->programInfo->activeDefs;
        const uint32_t web = pDefs->definitions[d].defWeb;
        // A web number outside the list means the definition has no web to update; only its own
        // bit changes.
        if (web >= info->programInfo->activeWebs->count) {
            return;
        }
        // With definitions 3 and 7 of one web live, ending 7 finds 3 still set and keeps the web;
        // ending 3 afterwards finds nothing and clears it.
        if (!anyLive(pDefs, info->programInfo->activeWebs->webs[web].firstDef)) {
            scmClearFlowBit(liveWebs, info->programInfo->activeWebs->webs[web].liveRange);
        }
    }
    // Whether a definition of the web from `first` on is live; the walk stops at the first.
    bool anyLive(const DEFINITIONS_LIST_EXC* pDefs, uint32_t first) const {
        // An index at or above the definition count ends the chain, so an out-of-range first
        // definition gives false.
        for (uint32_t e = first; e < pDefs->count; e = pDefs->definitions[e].nextDefInWeb) {
            if (scmFlowBit(liveDefs, e)) {
                return true;
            }
        }
        return false;
    }
    // One live definition is enough to make its web live, so no walk along the web is needed here.
    void use(uint32_t d) const {
        scmSetFlowBit(liveDefs, d);
        const uint32_t web = info->programInfo->activeDefs->definitions[d].defWeb;
        if (web < info->programInfo->activeWebs->count) {
            scmSetFlowBit(liveWebs, info->programInfo->activeWebs->webs[web].liveRange);
        }
    }
};

bool isSelfCalling(const ROUTINE_EXC* pRoutine) {
    return pRoutine != nullptr && (pRoutine->flags & SCM_ROUTINE_SELF_CALL);
}

// A call before the instruction in its routine may enter a routine that calls itself: the
// allocator's walk cannot end definitions there.
bool followsSelfCallingCall(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pInst->routineNo);
    // Only instructions inside a routine that calls itself can qualify; the early exit spares all
    // others the scan below.
    if (!isSelfCalling(pRoutine)) {
        return false;
    }
    // The scan follows list order, not branches, and stops before the instruction, so a call at
    // the instruction itself does not count.
    for (const MIR_INST_EXC* p = pRoutine->firstMir; p != nullptr && p != pInst; p = p->nextInst) {
        if ((p->flowKind == SCM_FLOW_CALL || p->flowKind == SCM_FLOW_COND_CALL) &&
            scmForEachCalleeOfCall(pInfo, p, [&](uint32_t callee) {
                return isSelfCalling(scmRoutineAt(pInfo, callee)) ? 1 : 0;
            })) {
            return true;
        }
    }
    return false;
}

// The events of one instruction, from just after it to just before it: its definitions
// end, then its reads make live what reaches them.
template <typename Sink>
class LiveEvents {
public:
    // The sink is held by reference and must outlive this object. Readers that are not ready are
    // dropped, and the definition lookups take their place. Members are initialised in declaration
    // order, so class_ has to stay declared before kind_, which is computed from it.
    LiveEvents(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, const Sink& sink, bool working,
               const ReaderUsages* pReaders = nullptr)
        : info_(pInfo), inst_(pInst), defs_(pInfo->programInfo->activeDefs), sink_(sink), working_(working),
          class_(pInfo->programInfo->activeClass),
          kind_(class_ == SCM_CLASS_PREDICATE ? SCM_KIND_PREDICATE : SCM_KIND_GENERAL),
          readers_(pReaders != nullptr && pReaders->ready() ? pReaders : nullptr) {}

    void run() {
        // Ends come first because an instruction's own definition can reach its own read around a
        // loop, as in r = r + 1. The use must then have the last word, or the value would be taken
        // for dead.
        const bool selfCalling = isSelfCalling(scmRoutineAt(info_, inst_->routineNo));
        const bool endsNothing = working_ && followsSelfCallingCall(info_, inst_);
        // In a block walk, a routine that calls itself ends no directly written registers except
        // predicates, which keeps definitions live longer. The allocator's walk holds back only
        // after a call that may enter such a routine.
        if (!endsNothing && !(selfCalling && class_ != SCM_CLASS_PREDICATE && !working_)) {
            endWrittenRegisters();
        }
        // This runs even when nothing may end, because the destination's index register is still
        // read.
        if (class_ == SCM_CLASS_GENERAL && scmWritesDestination(inst_)) {
            indexedDestination(endsNothing);
        }
        sourceReads();
        extraReads();
    }

private:
    void endWrittenRegisters() {
        const MIR_DST_REG& dst = inst_->dst;
        // EU_ITMS is left out here because its destination is handled as a read in extraReads.
        if (!scmWritesDestination(inst_) || dst.regKind != kind_ || inst_->opcodeWord == EU_ITMS) {
            return;
        }
        // A predicated write may leave the old value in place, so it ends only the instruction's
        // own definition. An unpredicated one can end the others too.
        const bool unconditional = scmIsUnpredicatedWrite(inst_);
        const uint32_t channels = scmMirWrittenChannels(inst_);
        // The field counts register groups beyond the first: 0 gives one pass, while 1 covers the
        // groups at regNo and regNo + 4 with the same channel mask.
        const uint32_t extra = scmMirFlagField(inst_, SCM_MIRF_VLOAD_EXTRA, 2);
        for (uint32_t k = 0; k <= extra; ++k) {
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t reg = scmRegChannelOf(dst.regNo + 4 * k, c);
                if (!((channels >> c) & 1)) {
                    continue;
                }
                // In the allocator's walk, registers above SCM_REG_INPUT_SLOT_LAST lose only the
                // instruction's own definitions, even on an unpredicated write. The block walk has
                // no such limit.
                const bool endsOthers = unconditional && (!working_ || reg <= SCM_REG_INPUT_SLOT_LAST);
                scmForEachDefOfReg(defs_, reg, [&](uint32_t d) {
                    if (defs_->definitions[d].defInst == inst_ || endsOthers) {
                        sink_.end(d);
                    }
                });
            }
        }
    }

    // An indexed write ends every definition of the register when the instruction's own
    // definition of it (with the attribute bits asked) is marked first; `ownAlways` ends
    // that own definition in any case.
    void endThroughFirst(uint32_t reg, uint32_t attributes, bool ownAlways, bool endsNothing) {
        if (endsNothing) {
            return;
        }
        bool first = false;
        // This pass has to finish before anything else is ended, since the mark may sit on any of
        // the instruction's definitions. All the attribute bits asked for must be present, not
        // just one.
        scmForEachDefOfReg(defs_, reg, [&](uint32_t d) {
            const DEFINITION_EXC& def = defs_->definitions[d];
            if (def.defInst == inst_ && (def.defFlags & attributes) == attributes) {
                first = first || (def.flags & SCM_DEFF_FIRST);
                if (ownAlways) {
                    sink_.end(d);
                }
            }
        });
        // Without the mark the other definitions stay live, as an indexed write need not replace
        // what they wrote. With it, the second pass ends the instruction's own definition too,
        // whatever ownAlways says.
        if (first) {
            scmForEachDefOfReg(defs_, reg, [&](uint32_t d) { sink_.end(d); });
        }
    }

    void indexedDestination(bool endsNothing) {
        const MIR_DST_REG& dst = inst_->dst;
        if (dst.regKind == SCM_KIND_XSHARP_INDEXED) {
            endThroughFirst(scmXSharpBaseReg(info_, dst.indexReg), SCM_DEF_ARRAY, true, endsNothing);
            // Here regNo is the index register, which is read to find the element; an absolute
            // base has no such read. Passing false keeps the alpha-calculation mark out, as this
            // is not a source operand.
            if (dst.secondaryKind != SCM_KIND_ABSOLUTE_BASE) {
                useReaching(dst.regNo, false);
            }
        } else if (dst.regKind == SCM_KIND_REG_INDEXED) {
            // The index may select any of several outputs, so each candidate register is tested
            // for the first mark by itself.
            scmForEachIndexedOutputReg(info_, inst_,
                                       [&](uint32_t reg) { endThroughFirst(reg, SCM_DEF_IO, false, endsNothing); });
            useReaching(dst.regNo, false);
        }
    }

    void sourceReads() {
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = inst_->src[s];
            // Most sources are of another kind (constants, another class): the read channels
            // are worked out only for a source that uses them.
            const bool channelRead =
                src.regKind == kind_ || (class_ == SCM_CLASS_GENERAL && src.regKind == SCM_KIND_REG_INDEXED);
            if ((!channelRead && src.regKind != SCM_KIND_XSHARP_INDEXED) || !scmMirReadsSource(inst_, s)) {
                continue;
            }
            // Array sources are looked up by whole register below, so they need no channel mask
            // and get 0.
            const uint32_t channels = channelRead ? readChannels(s) : 0;
            if (src.regKind == kind_) {
                useChannels(src.regNo, channels);
            }
            if (class_ != SCM_CLASS_GENERAL) {
                continue;
            }
            if (src.regKind == SCM_KIND_XSHARP_INDEXED) {
                // An array read can involve two registers: the index, unless the base is absolute,
                // and the array's base register, which stands for its contents.
                if (src.secondaryKind != SCM_KIND_ABSOLUTE_BASE) {
                    useReaching(src.regNo, true);
                }
                useReaching(scmXSharpBaseReg(info_, src.indexReg), true);
            } else if (src.regKind == SCM_KIND_REG_INDEXED) {
                useChannels(src.regNo, channels);
                // With this bit set, the read can land on any patch output slot in the mask, so
                // all of them become live. A mask of 0x5 with channels 0x3 gives slots 0 and 2,
                // channels 0 and 1 each. The mask is 64 bits wide, so the shift must stay 64-bit.
                if (src.srcChanFlags & 1) {
                    const uint64_t slots = info_->programInfo->hsInstanceOutputMask[0];
                    for (uint32_t slot = 0; slot < 64; ++slot) {
                        if ((slots >> slot) & 1) {
                            useChannels(scmPatchOutputReg(slot, 0), channels);
                        }
                    }
                }
            }
        }
    }

    // The channels the instruction reads of source s.
    uint32_t readChannels(uint32_t s) const {
        // A source without replication counts as one channel whatever the instruction's width. A
        // channel is read only if both masks contain it.
        const uint32_t count = (inst_->src[s].chanSel & SCM_SRC_NO_REPLICATION) ? 1 : scmMirChannelCount(inst_);
        return scmMirSourceReadMask(inst_, s) & scmMirSourceChannels(inst_, count);
    }

    void extraReads() {
        if (class_ == SCM_CLASS_PREDICATE) {
            // For predicates, the fourth predicate operand is the one read added here; the
            // general-register reads below do not apply.
            if (inst_->pred[3].present) {
                useReaching(inst_->pred[3].regNo, false);
            }
            return;
        }
        if (inst_->opcodeWord == EU_ITMS && inst_->dst.regKind != SCM_KIND_NULL) {
            useReaching(inst_->dst.regNo, false);
        }
        const MIR_SRC_REG& src0 = inst_->src[0];
        // An indexed read without the patch-output bit may reach any declared input, so the loop
        // below keeps the declared slots live instead of one known register.
        if (!scmMirReadsSource(inst_, 0) || src0.regKind != SCM_KIND_REG_INDEXED || (src0.srcChanFlags & 1)) {
            return;
        }
        for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
            if (!scmIoSlotHas(&info_->inputMap, slot, SCM_IO_DECLARED)) {
                continue;
            }
            // Channels run from 0 up to the instruction's count, so a two-channel read asks for
            // channels 0 and 1 of each slot. Only the first definition found for a channel is
            // used.
            for (uint32_t c = 0; c < scmMirChannelCount(inst_); ++c) {
                const uint32_t d = firstReadDefinition(scmInputSlotReg(slot, c));
                if (d != SCM_NONE) {
                    sink_.use(d);
                }
            }
        }
    }

    void useChannels(uint32_t reg, uint32_t channels) {
        for (uint32_t c = 0; c < 4; ++c) {
            if ((channels >> c) & 1) {
                useReaching(scmRegChannelOf(reg, c), true);
            }
        }
    }

    // Every definition that reaches the instruction's read of the register becomes live;
    // source reads also carry the alpha-calculation mark back.
    void useReaching(uint32_t reg, bool sourceRead) {
        forEachReadDefinition(reg, [&](uint32_t d) {
            sink_.use(d);
            // Only the block walk passes the mark on; the allocator's walk leaves the definitions'
            // marks alone.
            if (sourceRead && !working_) {
                scmSetAlphaCalculation_dst(info_, inst_, d, 0, 0);
            }
        });
    }

    // The definition of the first (definition, usage) pair of the instruction's reads of the
    // register, SCM_NONE when none.
    uint32_t firstReadDefinition(uint32_t reg) {
        if (readers_ != nullptr) {
            return readers_->firstDefinition(reg, inst_);
        }
        uint32_t d = SCM_NONE;
        uint32_t u = SCM_NONE;
        return scmFindFirstDefForUsage_exc(info_, reg, inst_, &d, &u) ? d : SCM_NONE;
    }

    // Calls visit(definition) for every (definition, usage) pair of the instruction's reads
    // of the register, in the lookups' order.
    template <typename F>
    void forEachReadDefinition(uint32_t reg, F visit) {
        // Both paths may visit a definition more than once when the instruction has several usages
        // of it. That is harmless, as a use only sets bits.
        if (readers_ != nullptr) {
            readers_->forEachDefinition(reg, inst_, [&](uint32_t d) {
                visit(d);
                return true;
            });
            return;
        }
        uint32_t d = SCM_NONE;
        uint32_t u = SCM_NONE;
        // d and u carry the position from one lookup to the next, so they must not be changed
        // between calls.
        for (int found = scmFindFirstDefForUsage_exc(info_, reg, inst_, &d, &u); found;
             found = scmFindNextDefForUsage_exc(info_, reg, inst_, &d, &u)) {
            visit(d);
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    MIR_INST_EXC* inst_;
    const DEFINITIONS_LIST_EXC* defs_;
    const Sink& sink_;
    bool working_;
    uint32_t class_;
    uint32_t kind_;
    const ReaderUsages* readers_;
};

// The A and B vectors of every block of every routine, in reverse pre-order.
int buildLiveVectors(SCM_SHADER_INFO_EXC* pInfo, uint32_t words) {
    // Built once and shared by all routines, so that each instruction's reads need not search the
    // definition chains again.
    const ReaderUsages readers(pInfo);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        // The records must be prepared before the walk sets bits in them, and flowInfo is fetched
        // only after that. The first failure stops the build and is returned.
        const int status = scmPrepareFlowRecords(pInfo, r, words, SCM_FLOW_LIVENESS);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        ROUTINE_FLOW_EXC* pFlow = pRoutine->flowInfo;
        for (uint32_t k = 0; k < pFlow->count; ++k) {
            const BASIC_BLOCK& block = pRoutine->blocks[pFlow->records[k].blockIndex];
            // Going from lastMir back through prevInst is required: the sink keeps the latest
            // event, which must be the earliest in program order.
            scmForEachInRange(block.lastMir, block.firstMir, &MIR_INST_EXC::prevInst, [&](MIR_INST_EXC* pInst) {
                const BlockSink sink{&pFlow->records[k]};
                LiveEvents<BlockSink>(pInfo, pInst, sink, false, &readers).run();
            });
        }
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmLiveVarAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t items = pInfo->programInfo->activeDefs->count;
    const uint32_t words = scmFlowWords(items);
    // Must come first, as the solver below takes routineOrder.
    int status = scmPrepareRoutineOrder(pInfo, SCM_FLOW_LIVENESS);
    if (status == SCM_STATUS_SUCCESS) {
        status = buildLiveVectors(pInfo, words);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    // The boundary vector has one bit per definition and is passed on just as take() supplies it.
    // Its owner stays in scope until the function returns, so the memory lasts through the solve.
    ScratchWords boundary;
    const uint32_t* pBoundary = boundary.take(pInfo->compilerInfo, words);
    if (pBoundary == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    status = scmBackwardIterativeAnalysis_exc(pInfo, pInfo->programInfo->routineOrder, items, pBoundary,
                                              SCM_FORMULA_DEF_USE);
    // Runs whatever the solver returned; the caller still gets the solver's status.
    scmRemoveNoDefineLiveRange_exc(pInfo);
    return status;
}

// Adds one instruction to a block's record. For several instructions, call it from the last to the
// first, since later calls override earlier ones. Without reader usages, each read goes through
// the definition lookups.
void scmUpdateLiveVarFlow_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, BLOCKFLOW_EXC* pRecord) {
    const BlockSink sink{pRecord};
    LiveEvents<BlockSink>(pInfo, pInst, sink, false).run();
}

// Moves the live sets from just after the instruction to just before it, in place, so both vectors
// must hold the state after it on entry. The result is 0 in every case.
int scmUpdateWorkingLiveVarFlow_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t* pLiveWebs,
                                    uint32_t* pLiveDefs) {
    const WorkingSink sink{pInfo, pLiveWebs, pLiveDefs};
    LiveEvents<WorkingSink>(pInfo, pInst, sink, true).run();
    return 0;
}

// Gives the same step with prepared reader usages, which suits a caller that walks many
// instructions. If they are not ready, the lookups are used instead.
int scmUpdateWorkingLiveVarFlow_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t* pLiveWebs,
                                    uint32_t* pLiveDefs, const ReaderUsages& readers) {
    const WorkingSink sink{pInfo, pLiveWebs, pLiveDefs};
    LiveEvents<WorkingSink>(pInfo, pInst, sink, true, &readers).run();
    return 0;
}

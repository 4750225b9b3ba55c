// Liveness over definitions: a definition is live at a point when a use it reaches can
// still follow. The solution, one bit per definition of the active class at the end of
// every block, is what the register allocator walks backwards through each block to find
// the webs that interfere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compiler/ir/dataflow_records.h"
#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Solves liveness for the active class and drops the live ranges no definition leads to.
// 0, 0x80000002, or the solver's status.
KQG_EXPORT int scmLiveVarAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo);
// Adds one instruction's effect to its block's A (live at the start through a use in the
// block) and B (decided by the block) vectors; the block is walked from last to first.
KQG_EXPORT void scmUpdateLiveVarFlow_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, BLOCKFLOW_EXC* pRecord);
// Moves the live-definition vector and the live-web vector (bit: a web's live range) from
// just after the instruction to just before it. The result carries no meaning.
KQG_EXPORT int scmUpdateWorkingLiveVarFlow_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t* pLiveWebs,
                                               uint32_t* pLiveDefs);

// The (definition, usage) pairs by which each instruction reads a register of the active
// class, gathered in one walk over the definition buckets for a walk that leaves the
// definition and usage chains as they are. For an instruction and a register they come in
// the order scmFindFirstDefForUsage_exc and scmFindNextDefForUsage_exc give them. Gathered
// only for tables with many definitions (ready() false otherwise), where the chains of a
// register's definitions grow long; small tables are walked as they are.
class ReaderUsages {
public:
    explicit ReaderUsages(SCM_SHADER_INFO_EXC* pInfo);
    bool ready() const { return !slots_.empty(); }
    // Calls visit(definition) for every pair of the instruction's reads of the register
    // until it returns false.
    template <typename F>
    void forEachDefinition(uint32_t reg, const MIR_INST_EXC* pInst, F visit) const {
        const uint32_t bucket = bucketOf(reg);
        for (uint32_t p = slots_[place(pInst)].head; p != kEnd; p = pairs_[p].next) {
            if (pairs_[p].bucket == bucket && definesReg(pairs_[p].def, reg) && !visit(pairs_[p].def)) {
                return;
            }
        }
    }
    // The definition of the first pair, SCM_NONE when none.
    uint32_t firstDefinition(uint32_t reg, const MIR_INST_EXC* pInst) const {
        uint32_t first = kEnd;
        forEachDefinition(reg, pInst, [&](uint32_t d) {
            first = d;
            return false;
        });
        return first;
    }

private:
    static constexpr uint32_t kEnd = 0xFFFFFFFFu;
    struct Pair {
        uint32_t def;
        uint32_t bucket;
        uint32_t next;
    };
    struct Slot {
        const MIR_INST_EXC* inst = nullptr;
        uint32_t head = kEnd;
        uint32_t tail = kEnd;
    };
    static uint32_t bucketOf(uint32_t reg);
    bool definesReg(uint32_t def, uint32_t reg) const;
    // The instruction's slot, or the free one where it would go.
    std::size_t place(const MIR_INST_EXC* pInst) const;
    void add(const MIR_INST_EXC* pInst, uint32_t def, uint32_t bucket);

    SCM_SHADER_INFO_EXC* info_;
    std::vector<Slot> slots_;
    std::vector<Pair> pairs_;
    uint32_t bits_ = 0;
};

// scmUpdateLiveVarFlow_exc and scmUpdateWorkingLiveVarFlow_exc with the pairs looked up in
// the gathered ones (when ready).
void scmUpdateLiveVarFlowByReaders(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, BLOCKFLOW_EXC* pRecord,
                                   const ReaderUsages& readers);
void scmUpdateWorkingLiveVarFlowByReaders(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t* pLiveWebs,
                                          uint32_t* pLiveDefs, const ReaderUsages& readers);

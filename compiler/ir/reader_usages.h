// The (definition, usage) pairs by which each instruction reads a register of the active
// class, gathered in one walk over the definition buckets for a walk that leaves the
// definition and usage chains as they are. For an instruction and a register they come in
// the order scmFindFirstDefForUsage_exc and scmFindNextDefForUsage_exc give them: the
// definitions in their bucket's order, each one's usages in chain order. Gathered only for
// tables with many definitions (ready() false otherwise), where a register defined many
// times makes those lookups walk long chains; small tables are walked as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/definitions_and_webs.h"

class ReaderUsages {
public:
    // Below this many definitions nothing is gathered.
    static constexpr uint32_t kGatheredDefinitions = 128;

    explicit ReaderUsages(SCM_SHADER_INFO_EXC* pInfo) : defs_(pInfo->programInfo->activeDefs) {
        const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
        if (defs_->count < kGatheredDefinitions) {
            return;
        }
        while ((1u << bits_) < 2 * pUses->count) {
            ++bits_;
        }
        slots_.resize(std::size_t{1} << bits_);
        pairs_.reserve(pUses->count);
        for (uint32_t bucket = 0; bucket < 256; ++bucket) {
            scmForEachDefInBucket(defs_, bucket, [&](uint32_t d) {
                scmForEachUsage(pUses, defs_->definitions[d].firstUse, &USAGE_EXC::nextUseOfDef,
                                [&](uint32_t u) { add(pUses->usages[u].useInst, d, bucket); });
            });
        }
    }

    bool ready() const { return !slots_.empty(); }

    // Calls visit(definition) for every pair of the instruction's reads of the register
    // until it returns false.
    template <typename F>
    void forEachDefinition(uint32_t reg, const MIR_INST_EXC* pInst, F visit) const {
        const uint32_t bucket = scmDefKey(reg) & 0xFF;
        for (uint32_t p = slots_[place(pInst)].head; p != SCM_NONE; p = pairs_[p].next) {
            if (pairs_[p].bucket == bucket && scmDefinesReg(defs_->definitions[pairs_[p].def], reg) &&
                !visit(pairs_[p].def)) {
                return;
            }
        }
    }

    // The definition of the first pair, SCM_NONE when none.
    uint32_t firstDefinition(uint32_t reg, const MIR_INST_EXC* pInst) const {
        uint32_t first = SCM_NONE;
        forEachDefinition(reg, pInst, [&](uint32_t d) {
            first = d;
            return false;
        });
        return first;
    }

private:
    struct Pair {
        uint32_t def;
        uint32_t bucket;
        uint32_t next;
    };
    struct Slot {
        const MIR_INST_EXC* inst = nullptr;
        uint32_t head = SCM_NONE;
        uint32_t tail = SCM_NONE;
    };

    // The instruction's slot, or the free one where it would go.
    std::size_t place(const MIR_INST_EXC* pInst) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i =
            static_cast<std::size_t>((reinterpret_cast<uintptr_t>(pInst) * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
        while (slots_[i].head != SCM_NONE && slots_[i].inst != pInst) {
            i = (i + 1) & mask;
        }
        return i;
    }

    void add(const MIR_INST_EXC* pInst, uint32_t def, uint32_t bucket) {
        Slot& slot = slots_[place(pInst)];
        const auto p = static_cast<uint32_t>(pairs_.size());
        pairs_.push_back({def, bucket, SCM_NONE});
        (slot.head == SCM_NONE ? slot.head : pairs_[slot.tail].next) = p;
        slot.inst = pInst;
        slot.tail = p;
    }

    const DEFINITIONS_LIST_EXC* defs_;
    std::vector<Slot> slots_;
    std::vector<Pair> pairs_;
    uint32_t bits_ = 4;
};

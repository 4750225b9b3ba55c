// The definition and usage tables indexed once for the IPS DAG builds of every block of a
// combining or scheduling run, in place of walking the tables for each register an
// instruction touches (every definition of the register in the program, and each one's
// usage chain).
//
// For the active class the index keeps:
//   - per (routine, block, register), the block's instructions in the order the
//     write-after walk of the register meets them: the register's definitions in their
//     bucket's order (a write-after-write), each one followed by the readers on its usage
//     chain (write-after-read);
//   - per instruction, the definitions it reads (ReaderUsages).
// The write-after walk's definitions carry their index: an instruction's own definition of
// a register is the first of its writes in that list.
// Only tables with many definitions are indexed (the same bound as ReaderUsages); small
// ones are cheap to walk.
//
// Why one index serves every block of the run: during the run the tables change only by
// usages unlinked from instructions of the block just combined or scheduled, after its
// last DAG build and its schedule, and no later build or schedule asks about that block's
// instructions; an unlinked usage leaves every other instruction's usages in their order.
// The instructions keep their blocks. Tables made again (other storage or other counts)
// are indexed again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "compiler/backend/ips_dag_index_scope.h"
#include "compiler/backend/ips_placed_registers.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/reader_usages.h"
#include "compiler/ir/register_numbers.h"

// The index of one class's tables.
class IpsClassTables {
public:
    explicit IpsClassTables(SCM_SHADER_INFO_EXC* pInfo)
        : state_(stateOf(pInfo->programInfo)), readers_(pInfo) {
        if (!readers_.ready()) {
            return;
        }
        const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
        const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
        while ((std::size_t{1} << bits_) < 2 * (std::size_t{pDefs->count} + pUses->count)) {
            ++bits_;
        }
        slots_.resize(std::size_t{1} << bits_);
        touches_.reserve(std::size_t{pDefs->count} + pUses->count);
        for (uint32_t bucket = 0; bucket < 256; ++bucket) {
            scmForEachDefInBucket(pDefs, bucket, [&](uint32_t d) { addDefinition(pDefs, pUses, d, bucket); });
        }
    }

    // Whether the index was made from the active tables as they are.
    bool matches(const SCM_PROGRAM_INFO_EXC* pProgram) const { return state_ == stateOf(pProgram); }

    bool ready() const { return readers_.ready(); }

    const ReaderUsages& readers() const { return readers_; }

    // Calls visit(instruction, conflict kind) for the touches of the register by instructions of the
    // given instruction's block, in the write-after walk's order; false (nothing visited) for
    // the registers of the indexable arrays, whose walk takes other registers' definitions.
    template <typename F>
    bool forEachTouch(uint32_t reg, const MIR_INST_EXC* pInst, F visit) const {
        if (scmIsXSharpReg(reg)) {
            return false;
        }
        for (uint32_t t = slots_[place({pInst->routineNo, pInst->blockNo, reg})].head; t != SCM_NONE;
             t = touches_[t].next) {
            visit(touches_[t].inst, touches_[t].kind());
        }
        return true;
    }

    // The first definition the instruction makes of the register in the tables' bucket order
    // (what scmFindDefForInst_exc finds with `exact`), SCM_NONE when it makes none; false
    // (nothing found) for the registers of the indexable arrays, which are not indexed.
    bool findDefinition(uint32_t reg, const MIR_INST_EXC* pInst, uint32_t* pDef) const {
        if (scmIsXSharpReg(reg)) {
            return false;
        }
        *pDef = SCM_NONE;
        for (uint32_t t = slots_[place({pInst->routineNo, pInst->blockNo, reg})].head; t != SCM_NONE;
             t = touches_[t].next) {
            if (touches_[t].def != SCM_NONE && touches_[t].inst == pInst) {
                *pDef = touches_[t].def;
                break;
            }
        }
        return true;
    }

private:
    // What tells one set of tables from another.
    struct State {
        const DEFINITIONS_LIST_EXC* defs;
        const DEFINITION_EXC* definitions;
        uint32_t definitionCount;
        const USAGE_EXC* usages;
        uint32_t usageCount;
        bool operator==(const State&) const = default;
    };
    struct Key {
        uint32_t routine;
        uint32_t block;
        uint32_t reg;
        bool operator==(const Key&) const = default;
    };
    // A write (its definition) or a read (def SCM_NONE) of the register.
    struct Touch {
        MIR_INST_EXC* inst;
        uint32_t def;
        uint32_t next;
        uint32_t kind() const { return def != SCM_NONE ? SCM_CONFLICT_WAW : SCM_CONFLICT_WAR; }
    };
    struct Slot {
        Key key{};
        uint32_t head = SCM_NONE;
        uint32_t tail = SCM_NONE;
    };

    static State stateOf(const SCM_PROGRAM_INFO_EXC* pProgram) {
        const DEFINITIONS_LIST_EXC* pDefs = pProgram->activeDefs;
        const USES_LIST_EXC* pUses = pProgram->activeUses;
        return {pDefs, pDefs->definitions, pDefs->count, pUses->usages, pUses->count};
    }

    // The definition's writer and readers, under its register when the register's walk
    // visits it: a register outside the arrays, hashed into this bucket.
    void addDefinition(const DEFINITIONS_LIST_EXC* pDefs, const USES_LIST_EXC* pUses, uint32_t d, uint32_t bucket) {
        const DEFINITION_EXC& definition = pDefs->definitions[d];
        const uint32_t reg = definition.defReg;
        if (scmIsXSharpReg(reg) || (reg & 0xFF) != bucket) {
            return;
        }
        add(definition.defInst, reg, d);
        scmForEachUsage(pUses, definition.firstUse, &USAGE_EXC::nextUseOfDef,
                        [&](uint32_t u) { add(pUses->usages[u].useInst, reg, SCM_NONE); });
    }

    void add(MIR_INST_EXC* pInst, uint32_t reg, uint32_t def) {
        if (!scmIsRealMir(pInst)) {
            return;
        }
        Slot& slot = slots_[place({pInst->routineNo, pInst->blockNo, reg})];
        const auto t = static_cast<uint32_t>(touches_.size());
        touches_.push_back({pInst, def, SCM_NONE});
        (slot.head == SCM_NONE ? slot.head : touches_[slot.tail].next) = t;
        slot.key = {pInst->routineNo, pInst->blockNo, reg};
        slot.tail = t;
    }

    // The key's slot, or the free one where it would go.
    std::size_t place(const Key& key) const {
        const std::size_t mask = slots_.size() - 1;
        const uint64_t mixed = (uint64_t{key.routine} << 40 ^ uint64_t{key.block} << 24 ^ key.reg) *
                               0x9E3779B97F4A7C15ull;
        std::size_t i = static_cast<std::size_t>(mixed >> (64 - bits_));
        while (slots_[i].head != SCM_NONE && !(slots_[i].key == key)) {
            i = (i + 1) & mask;
        }
        return i;
    }

    State state_;
    ReaderUsages readers_;
    std::vector<Slot> slots_;
    std::vector<Touch> touches_;
    uint32_t bits_ = 4;
};

// The index of a run over the blocks, for the classes whose tables the DAG builds ask
// about, and the storage of the index of each build's placed instructions, which the builds
// take one after another.
class IpsPassTables {
public:
    // The placed instructions' index for a build of `instructionCount` instructions, empty.
    IpsPlacedRegisters& placedRegisters(uint32_t instructionCount) {
        placed_.reset(instructionCount);
        return placed_;
    }

    // The index of the active class's tables, made the first time they are asked about;
    // null when they are not indexed.
    const IpsClassTables* active(SCM_SHADER_INFO_EXC* pInfo) {
        const uint32_t cls = pInfo->programInfo->activeClass;
        if (cls >= classes_.size()) {
            return nullptr;
        }
        std::unique_ptr<IpsClassTables>& pTables = classes_[cls];
        if (pTables == nullptr || !pTables->matches(pInfo->programInfo)) {
            pTables = std::make_unique<IpsClassTables>(pInfo);
        }
        return pTables->ready() ? pTables.get() : nullptr;
    }

private:
    std::array<std::unique_ptr<IpsClassTables>, 2> classes_;
    IpsPlacedRegisters placed_{0};
};

// A run's index, which the DAG points to while it lives.
using IpsPassTablesScope = IpsDagIndexScope<IpsPassTables, &DAG_tag::passTables>;

// The definitions of each register as bit words, and the first definition of each
// instruction, for one build of the def-use chains. A definition site or a read then looks
// at the words that hold its register's definitions instead of walking the register's
// bucket past every definition of every register that hashes there (a register written
// hundreds of times made each site's walk as long as the table).
//
// Made from a table as scmBuildDefsTable_exc leaves it: each bucket lists its definitions
// in index order and the definitions of one instruction are consecutive, so the visits
// below go in the order of a walk along the bucket. Registers of the indexable arrays are
// not kept: an array read or write finds its definitions by array (scmDefinesReg).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/register_numbers.h"
#include "platform/export.h"

class KQG_EXPORT RegisterDefinitions {
public:
    explicit RegisterDefinitions(const DEFINITIONS_LIST_EXC* pDefs);

    // Whether the register's definitions are kept here: it is no array register.
    static bool keeps(uint32_t reg) { return !scmIsXSharpReg(reg); }

    // Calls visit(d) for each definition of the register whose bit the vector has, in index
    // order, until visit returns false. Each word of the vector is read once, before its
    // definitions are visited.
    template <typename F>
    void forEachIn(uint32_t reg, const uint32_t* pVector, F visit) const {
        const RegisterSlot* pSlot = slotOf(reg);
        for (uint32_t e = pSlot != nullptr ? pSlot->first : 0; pSlot != nullptr && e < pSlot->end; ++e) {
            for (uint32_t bits = words_[e].bits & pVector[words_[e].word]; bits != 0; bits &= bits - 1) {
                if (!visit(32 * words_[e].word + static_cast<uint32_t>(std::countr_zero(bits)))) {
                    return;
                }
            }
        }
    }
    // Every definition of the register set in, or cleared from, the vector.
    void set(uint32_t reg, uint32_t* pVector) const;
    void clear(uint32_t reg, uint32_t* pVector) const;
    // Both at once, with one look-up of the register: set in pSet and cleared from pClear.
    void setAndClear(uint32_t reg, uint32_t* pSet, uint32_t* pClear) const;

    // Calls visit(d) for each definition of the register the instruction makes, in index order.
    template <typename F>
    void forEachOwn(uint32_t reg, const MIR_INST_EXC* pInst, F visit) const {
        for (uint32_t d = firstOf(pInst); d < defs_->count && defs_->definitions[d].defInst == pInst; ++d) {
            if (defs_->definitions[d].defReg == reg) {
                visit(d);
            }
        }
    }

private:
    struct Word {
        uint32_t word;
        uint32_t bits;
    };
    // A register's words are words_[first, end); a slot with end 0 is free.
    struct RegisterSlot {
        uint32_t reg;
        uint32_t first;
        uint32_t end;
        uint32_t lastWord;
    };
    struct InstructionSlot {
        const MIR_INST_EXC* inst;
        uint32_t first;
    };

    const RegisterSlot* slotOf(uint32_t reg) const;
    uint32_t firstOf(const MIR_INST_EXC* pInst) const;
    uint32_t registerPlace(uint32_t reg) const;
    uint32_t instructionPlace(const MIR_INST_EXC* pInst) const;
    void countWords();
    void fillWords();
    void placeInstructions();

    const DEFINITIONS_LIST_EXC* defs_;
    uint32_t bits_ = 4;
    std::vector<RegisterSlot> registers_;
    std::vector<uint32_t> slotOfDefinition_;
    std::vector<Word> words_;
    std::vector<InstructionSlot> instructions_;
};

/*
 * Indexes the definitions table by register and by instruction, using two linear-probing hash
 * tables of the same size. A register leads to a run of (word, bits) pairs in one shared array,
 * and an instruction leads to the index of its first definition. The constructor counts the words,
 * lays out and fills the runs, then places the instructions; afterwards the tables are only read.
 * The set and clear methods look a register up once and apply its run to the caller's bit vector.
 */
#include "compiler/ir/register_definitions.h"

#include <cstddef>

#include "compiler/ir/compiler_status.h"

RegisterDefinitions::RegisterDefinitions(const DEFINITIONS_LIST_EXC* pDefs) : defs_(pDefs) {
    // The size is a power of two of at least 16 and at least twice the definition count, so
    // probing always reaches a free slot. 100 definitions give 256 slots.
    while ((1u << bits_) < 2 * pDefs->count) {
        ++bits_;
    }
    countWords();
    fillWords();
    placeInstructions();
}

void RegisterDefinitions::set(uint32_t reg, uint32_t* pVector) const {
    if (const RegisterSlot* pSlot = slotOf(reg)) {
        for (uint32_t e = pSlot->first; e < pSlot->end; ++e) {
            pVector[words_[e].word] |= words_[e].bits;
        }
    }
}

void RegisterDefinitions::clear(uint32_t reg, uint32_t* pVector) const {
    if (const RegisterSlot* pSlot = slotOf(reg)) {
        for (uint32_t e = pSlot->first; e < pSlot->end; ++e) {
            pVector[words_[e].word] &= ~words_[e].bits;
        }
    }
}

void RegisterDefinitions::setAndClear(uint32_t reg, uint32_t* pSet, uint32_t* pClear) const {
    if (const RegisterSlot* pSlot = slotOf(reg)) {
        for (uint32_t e = pSlot->first; e < pSlot->end; ++e) {
            pSet[words_[e].word] |= words_[e].bits;
            pClear[words_[e].word] &= ~words_[e].bits;
        }
    }
}

const RegisterDefinitions::RegisterSlot* RegisterDefinitions::slotOf(uint32_t reg) const {
    const RegisterSlot& slot = registers_[registerPlace(reg)];
    // A register without definitions, or an array register, has no slot, so the callers leave
    // their vectors unchanged.
    return slot.end != 0 ? &slot : nullptr;
}

uint32_t RegisterDefinitions::firstOf(const MIR_INST_EXC* pInst) const {
    const InstructionSlot& slot = instructions_[instructionPlace(pInst)];
    return slot.inst == pInst ? slot.first : SCM_NONE;
}

// The register's slot, or the free one where it would go.
uint32_t RegisterDefinitions::registerPlace(uint32_t reg) const {
    const uint32_t mask = (1u << bits_) - 1;
    // The top bits_ bits of the product pick the starting slot.
    uint32_t i = (reg * 0x9E3779B1u) >> (32 - bits_);
    while (registers_[i].end != 0 && registers_[i].reg != reg) {
        i = (i + 1) & mask;
    }
    return i;
}

uint32_t RegisterDefinitions::instructionPlace(const MIR_INST_EXC* pInst) const {
    const uint32_t mask = (1u << bits_) - 1;
    auto i = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(pInst) * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    while (instructions_[i].inst != nullptr && instructions_[i].inst != pInst) {
        i = (i + 1) & mask;
    }
    return i;
}

// Each register's slot, its count of distinct words held in `end` for now.
void RegisterDefinitions::countWords() {
    registers_.assign(std::size_t{1} << bits_, RegisterSlot{0, 0, 0, 0});
    slotOfDefinition_.assign(defs_->count, SCM_NONE);
    for (uint32_t d = 0; d < defs_->count; ++d) {
        const uint32_t reg = defs_->definitions[d].defReg;
        if (!keeps(reg)) {
            continue;
        }
        const uint32_t place = registerPlace(reg);
        RegisterSlot& slot = registers_[place];
        // Indexes arrive in ascending order, so comparing with the last word is enough to count
        // distinct words. Definitions 3, 20 and 40 lie in words 0, 0 and 1 and count as 2.
        if (slot.end == 0 || slot.lastWord != d / 32) {
            ++slot.end;
        }
        slot.reg = reg;
        slot.lastWord = d / 32;
        slotOfDefinition_[d] = place;
    }
}

void RegisterDefinitions::fillWords() {
    uint32_t total = 0;
    for (RegisterSlot& slot : registers_) {
        const uint32_t count = slot.end;
        if (count != 0) {
            slot.first = total;
            // From here `end` is the write position. The first run starts at 0, so its slot looks
            // free until filled; the loop below therefore uses slotOfDefinition_ instead of
            // probing.
            slot.end = total;
            total += count;
        }
    }
    words_.resize(total);
    for (uint32_t d = 0; d < defs_->count; ++d) {
        if (slotOfDefinition_[d] == SCM_NONE) {
            continue;
        }
        RegisterSlot& slot = registers_[slotOfDefinition_[d]];
        // Definition 40 becomes word 1, bit 8, and joins the previous pair if that already holds
        // word 1.
        if (slot.end > slot.first && words_[slot.end - 1].word == d / 32) {
            words_[slot.end - 1].bits |= 1u << (d % 32);
        } else {
            words_[slot.end++] = Word{d / 32, 1u << (d % 32)};
        }
    }
}

// The first definition of each instruction; its others follow it.
void RegisterDefinitions::placeInstructions() {
    instructions_.assign(std::size_t{1} << bits_, InstructionSlot{nullptr, SCM_NONE});
    const MIR_INST_EXC* pPrevious = nullptr;
    for (uint32_t d = 0; d < defs_->count; ++d) {
        const MIR_INST_EXC* pInst = defs_->definitions[d].defInst;
        if (pInst != nullptr && pInst != pPrevious) {
            InstructionSlot& slot = instructions_[instructionPlace(pInst)];
            // An occupied slot keeps its lower index, the start forEachOwn needs.
            if (slot.inst == nullptr) {
                slot = InstructionSlot{pInst, d};
            }
        }
        pPrevious = pInst;
    }
}

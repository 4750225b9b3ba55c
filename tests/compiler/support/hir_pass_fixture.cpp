/*
 * Builds small HIR programs by hand, then prints or runs them. The operand helpers return plain
 * values, which op copies into the source slots of an instruction it appends through hir_; the
 * instructions hang from hirHead, the chain that oneRoutine, listing and runOutputs walk. SetUp
 * makes the first program and restart gives it a list, so nothing can be appended before SetUp has
 * run. oneRoutine numbers just the instructions present when it is called, so it belongs after the
 * last append.
 */
#include "compiler/support/hir_pass_fixture.h"

#include <algorithm>
#include <cstring>

#include "compiler/driver/hir_printer.h"
#include "compiler/ir/register_numbers.h"

namespace kqgtest {

namespace {

constexpr uint32_t kVertex40 = 0xFFFE0400;

// The same lane goes into all four swizzle entries: tempLane(3, 1) gives num 3 and swizzle {1, 1,
// 1, 1}.
HirOperand replicated(uint32_t type, uint32_t n, uint32_t lane) {
    HirOperand o;
    o.type = type;
    o.num = n;
    for (uint32_t& c : o.swizzle) {
        c = lane;
    }
    return o;
}

// The operand's swizzle, values and modifier are written after HirList::src has filled the slot,
// so they win over whatever that call put there.
void setSource(INSTR_DESCRIPTOR* p, uint32_t slot, const HirOperand& o) {
    HirList::src(p, slot, o.type, o.num);
    VSSOURCE_tag& src = p->src[slot];
    std::memcpy(src.swizzle, o.swizzle, sizeof src.swizzle);
    std::memcpy(src.srcValue, o.values, sizeof src.srcValue);
    src.srcModifier = o.modifier;
}

}  // namespace

// Copies the representation instead of converting the number: 1.0f gives 0x3F800000, not 1.
uint32_t floatBits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

HirOperand tempLane(uint32_t n, uint32_t lane) { return replicated(SCM_HIR_TEMP, n, lane); }

HirOperand immediate(uint32_t value) {
    HirOperand o = replicated(SCM_HIR_IMMEDIATE, 0, 0);
    // The swizzle goes back to the identity and each lane holds the value, so a reader gets the
    // same bits from whichever lane it takes.
    for (uint32_t c = 0; c < 4; ++c) {
        o.swizzle[c] = c;
        o.values[c] = value;
    }
    return o;
}

HirOperand immediateFloat(float value) { return immediate(floatBits(value)); }

HirOperand wholeRegister(uint32_t type, uint32_t n) {
    HirOperand o;
    o.type = type;
    o.num = n;
    return o;
}

HirTarget temp(uint32_t n, uint32_t mask) { return {SCM_HIR_TEMP, n, mask}; }
HirTarget output(uint32_t n, uint32_t mask) { return {SCM_HIR_OUTPUT, n, mask}; }

void HirPassTest::SetUp() {
    makeProgram(64, 8);
    restart();
}

void HirPassTest::restart(uint32_t hirEstimate) {
    // hir_ is null only on the first call, from SetUp, where the program just made is used as it
    // is; later calls replace the program first.
    if (hir_ != nullptr) {
        restartProgram(hirEstimate, 8);
    }
    program()->tmpRegCounter = SCM_REG_COMPILER_TEMP_LAST;  // as the compilation's set-up leaves it
    info()->shaderVersion = kVertex40;
    info()->hirHead = nullptr;
    list_ = std::make_unique<HirList>(info());
    // hir_ only points at the list that list_ owns, so a copy of it taken before a restart dangles
    // afterwards.
    hir_ = list_.get();
    lastCase_ = nullptr;
}

INSTR_DESCRIPTOR* HirPassTest::op(uint32_t opcode, HirTarget dst, std::initializer_list<HirOperand> sources) {
    INSTR_DESCRIPTOR* p = op(opcode, sources);
    HirList::dst(p, dst.type, dst.num, dst.mask);
    return p;
}

INSTR_DESCRIPTOR* HirPassTest::op(uint32_t opcode, std::initializer_list<HirOperand> sources) {
    INSTR_DESCRIPTOR* p = hir_->add(opcode);
    // caseOf follows these links until it meets null, so they must be cleared before the
    // instruction can serve as a switch or a case.
    p->firstCase = nullptr;
    p->nextCase = nullptr;
    uint32_t slot = 0;
    for (const HirOperand& o : sources) {
        setSource(p, slot++, o);
    }
    return p;
}

INSTR_DESCRIPTOR* HirPassTest::test(uint32_t opcode, uint32_t testField, HirOperand source) {
    INSTR_DESCRIPTOR* p = op(opcode, {source});
    p->controls = testField;
    return p;
}

INSTR_DESCRIPTOR* HirPassTest::switchOn(HirOperand selector) {
    lastCase_ = nullptr;
    return op(SCM_OP_DX10_SWITCH, {selector});
}

INSTR_DESCRIPTOR* HirPassTest::caseOf(INSTR_DESCRIPTOR* pSwitch, uint32_t value) {
    INSTR_DESCRIPTOR* p = op(SCM_OP_DX10_CASE, {immediate(value)});
    INSTR_DESCRIPTOR* pLast = pSwitch->firstCase;
    // Stops on the last case, not past it. With cases A and B chained, the new one goes into B's
    // nextCase; on a switch without cases pLast stays null and it becomes firstCase.
    while (pLast != nullptr && pLast->nextCase != nullptr) {
        pLast = pLast->nextCase;
    }
    (pLast == nullptr ? pSwitch->firstCase : pLast->nextCase) = p;
    return p;
}

void HirPassTest::oneRoutine(const std::vector<INSTR_DESCRIPTOR*>& blockStarts) {
    IrProgram program(info_.get(), 1);
    ROUTINE_EXC& routine = program.routine(0);
    routine.blocks[SCM_BLOCK_ENTRY].valid = 1;
    routine.blocks[SCM_BLOCK_EXIT].valid = 1;
    // Starts one below the first real block because the head always opens a block and steps b up
    // before it is used as an index. Five instructions with the third in blockStarts give a block
    // of two, a block of three and a blockCount of 2.
    uint32_t b = SCM_BLOCK_FIRST_REAL - 1;
    for (INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr; p = p->next) {
        if (p == info_->hirHead || std::find(blockStarts.begin(), blockStarts.end(), p) != blockStarts.end()) {
            ++b;
            routine.blocks[b].valid = 1;
            routine.blocks[b].firstHir = p;
        }
        routine.blocks[b].lastHir = p;
        p->routineNo = 0;
        p->blockNo = b;
    }
    routine.firstHir = info_->hirHead;
    // For an empty program b still lies below the first real block, so its lastHir must not be
    // read; blockCount then comes out as 0.
    routine.lastHir = info_->hirHead != nullptr ? routine.blocks[b].lastHir : nullptr;
    routine.blockCount = b + 1 - SCM_BLOCK_FIRST_REAL;
}

std::string HirPassTest::listing() const {
    std::string text;
    char line[SCM_HIR_TEXT_MAX];
    for (const INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr; p = p->next) {
        scmPrintHIRinst_exc(p, line, sizeof line, info_->shaderVersion);
        text += line;
        text += '\n';
    }
    return text;
}

::testing::AssertionResult HirPassTest::runOutputs(const std::map<uint32_t, Lanes>& inputs, HirOutputs* pOutputs,
                                                   const HirRegisters& others) const {
    constexpr uint32_t kDefi = 48;
    // Works on a copy, so others stays unchanged; an input register present in both takes its
    // lanes from inputs.
    HirRegisters registers = others;
    for (const auto& [n, lanes] : inputs) {
        registers[{SCM_HIR_INPUT, n}] = lanes;
    }
    const HirStepHook hook = [](const INSTR_DESCRIPTOR& inst) {
        return inst.opcode == kDefi ? HirStep::Skip : HirStep::Evaluate;
    };
    if (!runHirProgram(info_->hirHead, info_->shaderVersion, &registers, hook)) {
        return ::testing::AssertionFailure() << "the run does not end:\n" << listing();
    }
    // Cleared only once the run has ended, so after a failure *pOutputs still holds what it held
    // before.
    pOutputs->clear();
    // The offset keeps the two kinds of output apart in one map: output 2 is key 2, texcoord
    // output 2 is key 0x1002.
    for (const auto& [key, lanes] : registers) {
        if (key.first == SCM_HIR_OUTPUT) {
            (*pOutputs)[key.second] = lanes;
        } else if (key.first == SCM_HIR_TEXCOORD_OUTPUT) {
            (*pOutputs)[0x1000 + key.second] = lanes;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kqgtest

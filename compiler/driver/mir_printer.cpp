/*
 * Turns one MIR instruction or one phi function into a line of text laid out by the shared column
 * table columnLocs. For an instruction, MirLine writes predicates, operation, suffixes and
 * operands strictly left to right, and the format bits of the opcode's table row decide which
 * operands appear. A phi function takes a shorter path of its own through the same columns. Both
 * write through a ScmTextLine bound to the caller's buffer, whose finish() supplies the returned
 * length, and the forms without a size forward to the sized ones.
 */
#include "compiler/driver/mir_printer.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/printer_names.h"
#include "compiler/driver/printer_steps.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/ssa_construction.h"

namespace {

// Indices into columnLocs.
constexpr uint32_t kPredicateColumn = 0;
constexpr uint32_t kOpcodeColumn = 1;
constexpr uint32_t kOperandColumn = 2;
// Operand columns stop advancing here, so columnLocs is never indexed past 12 however many
// operands follow.
constexpr uint32_t kLastColumn = 12;
// Phi operands start in column 3, so the ninth stands in column 11 and the step after it just
// reaches kLastColumn.
constexpr uint32_t kPhiOperands = 9;

constexpr uint32_t kSampleFirst = 0x0F00;
constexpr uint32_t kSampleLast = 0x0FFF;
// Reductions name their operator from the table, those returning a value from entry 9 on.
constexpr uint32_t kReductionsReturningValue[] = {0x11a0, 0x11b0, 0x18a0, 0x18b0};
// Added to the 4-bit reduction field: a field of 2 on opcode 0x11a0 selects entry 11 of
// dx11ReduOp, on any opcode outside the list entry 2.
constexpr uint32_t kValueReductionOffset = 9;
constexpr uint32_t kImul32 = 0x0400;
constexpr uint32_t kImul32Pair = 0x0500;
constexpr uint32_t kInterpolationFirst = 0x1400;
constexpr uint32_t kInterpolationLast = 0x1441;

// The numeric constants above compare with this reduced opcode; the EU_ names compare with the
// whole opcodeWord. The two must not be mixed.
uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return scmEUOpcode(pInst->opcodeWord); }

// A null record counts as not a pixel shader, which is what selects the xyzw letters.
bool isPixel(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo != nullptr && scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL;
}

bool isCall(const MIR_INST_EXC* pInst) {
    return pInst->flowKind == SCM_FLOW_CALL || pInst->flowKind == SCM_FLOW_COND_CALL;
}

// The version shown is that of lane 0, whichever channels the source selects.
SCM_OPERAND_TEXT_EXC sourceText(const MIR_SRC_REG& src) {
    return {src.regKind, src.regNo, src.modifier, src.ssaSrcVersion[0], src.secondaryKind,
            src.regKind == SCM_KIND_PREDICATE, false, false, 0};
}

SCM_OPERAND_TEXT_EXC destinationText(const MIR_INST_EXC* pInst) {
    // Bits 1 and 2 of dstMode pick the lane whose SSA version is shown: a dstMode of 5 gives (5 >>
    // 1) & 3 = 2, so ssaVersion[2].
    const uint32_t channel = (pInst->dst.dstMode >> 1) & 3;
    const bool pair = opcodeOf(pInst) == kImul32 || opcodeOf(pInst) == kImul32Pair;
    return {pInst->dst.regKind, pInst->dst.regNo, 0, pInst->ssaVersion[channel], pInst->dst.secondaryKind, false,
            pair, false, 0};
}

// One MIR line, field by field.
class MirLine {
public:
    MirLine(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, ScmTextLine& text)
        : info_(pInfo), inst_(pInst), text_(text) {}

    // The order is fixed: each padding step continues from the text already written, and
    // operands() needs the format of the row that printing the opcode returns.
    void print() {
        text_.put(" ");
        PadString(text_, columnLocs[kPredicateColumn]);
        predicates();
        PadString(text_, columnLocs[kOpcodeColumn]);
        const EU_DISASM_ENTRY* pRow = OutputOpcode_exc(opcodeText(), text_);
        suffixes();
        operands(pRow->format);
    }

private:
    bool flag(uint32_t bit) const { return scmMirFlag(inst_, bit); }

    // The execution predicate when the encoder has set it, else the predicates by type.
    void predicates() {
        const MIR_PREDICATE* pred = inst_->pred;
        if (pred[3].present) {
            OutputPredicate_exc(pred[3].negate, pred[3].regNo, text_);
            return;
        }
        // Several of these can be present at once; they print one after another in the order 1, 0,
        // 2.
        for (uint32_t slot : {1u, 0u, 2u}) {
            if (pred[slot].present) {
                OutputPredicate_exc(pred[slot].negate, pred[slot].regNo, text_);
            }
        }
    }

    SCM_OPCODE_TEXT_EXC opcodeText() const {
        return {opcodeOf(inst_), inst_->condCode, inst_->repeatNo, (inst_->dst.modifier & 1) != 0,
                flag(SCM_MIRF_INDEXED), flag(SCM_MIRF_JUMP_FROM_BRANCH), false};
    }

    void suffixes() {
        const struct {
            uint32_t bit;
            const char* text;
        } kSuffixes[] = {{SCM_MIRF_SIGNED, "_Sign"}, {SCM_MIRF_CHECK_READ, "_Chk"}, {SCM_MIRF_SETS_CC, "_Svc"},
                         {SCM_MIRF_RC, "_RC"},       {SCM_MIRF_END, "_End"}};
        for (const auto& suffix : kSuffixes) {
            if (flag(suffix.bit)) {
                text_.put(suffix.text);
            }
        }
        const uint32_t op = opcodeOf(inst_);
        // Sample opcodes show their write mask as a suffix; EU_SAMP_EX is excepted by its whole
        // opcode word. The mask's low four bits index one of 16 names.
        if (op >= kSampleFirst && op <= kSampleLast && inst_->opcodeWord != EU_SAMP_EX) {
            text_.put(scmPrinterName(isPixel(info_) ? rgba_writemask : xyzw_writemask, inst_->dst.writeMask & 0xF));
        }
        if (flag(SCM_MIRF_PAIR)) {
            text_.put(" +");
        }
        if (flag(SCM_MIRF_BUNDLE)) {
            text_.put(" #");
        }
    }

    // The next operand starts in the next column; the line is padded when it comes.
    void nextColumn() { column_ = column_ < kLastColumn ? column_ + 1 : kLastColumn; }
    void startOperand() { PadString(text_, columnLocs[column_]); }

    // Each operand pads to the current column before printing. With a destination and three
    // sources, they land in columns 2, 3, 4 and 5. The booleans are worked out first because a
    // source prints its comma only when something is still to come.
    void operands(uint64_t format) {
        const bool source1 = (format & EU_FMT_FIELD16) || (format & EU_FMT_SRC1);
        const bool source2 = (format & EU_FMT_SRC2) != 0;
        const bool branch = (format & EU_FMT_BRANCH) != 0;
        const bool memory = (format & (EU_FMT_UAV_REDUCE | EU_FMT_UAV_STORE)) != 0;
        if (format & EU_FMT_DST) {
            startOperand();
            OutputDest_exc(destinationText(inst_), text_);
            nextColumn();
        }
        if (format & EU_FMT_IMM32) {
            startOperand();
            immediate();
        }
        if (format & EU_FMT_SRC0) {
            startOperand();
            source(0, source1 || source2 || branch || memory);
            nextColumn();
        }
        // FIELD16 takes precedence over SRC1: the second source is then a plain number, printed in
        // hex without a register name, version or shift.
        if (format & EU_FMT_FIELD16) {
            startOperand();
            text_.format("0x%x", inst_->src[1].regNo);
        } else if (format & EU_FMT_SRC1) {
            startOperand();
            source(1, source2 || branch || memory);
            shift(format);
            nextColumn();
        }
        if (source2) {
            startOperand();
            source(2, branch || memory);
        }
        if (opcodeOf(inst_) >= kInterpolationFirst && opcodeOf(inst_) <= kInterpolationLast) {
            text_.format("startChannel = %d", scmMirFlagField(inst_, SCM_MIRF_INTERP_START, 2));
        }
        if (branch) {
            startOperand();
            branchTarget();
        }
        if (memory) {
            startOperand();
            memoryUnit(format);
        }
    }

    void immediate() {
        // A jump made from a branch is shown by the index of its target instruction, not by the
        // number in source 0.
        if (inst_->opcodeWord == EU_JUMP && flag(SCM_MIRF_JUMP_FROM_BRANCH)) {
            text_.format("Loc=%d", scmGetMirIndex_exc(inst_->branchTarget));
        } else if (inst_->opcodeWord == EU_INTP_MOVPOS) {
            text_.format("0x%x, 0x%x", inst_->src[0].regNo, inst_->src[1].regNo);
        } else {
            text_.format("0x%x", inst_->src[0].regNo);
        }
    }

    void source(uint32_t s, bool followed) {
        const MIR_SRC_REG& src = inst_->src[s];
        OutputSrc_exc(sourceText(src), false, text_);
        if (src.chanSel & SCM_SRC_NO_REPLICATION) {
            text_.put("_noRep");
        }
        if (followed) {
            text_.put(",");
        }
    }

    void shift(uint64_t format) {
        // The shift is read as signed: the sign picks the entry of Shift and the magnitude
        // follows, so -2 prints Shift[0] and then 2. Zero prints nothing.
        const auto amount = static_cast<int32_t>(inst_->immShift);
        if ((format & EU_FMT_SHIFT) && amount != 0) {
            text_.put(Shift[amount > 0 ? 1 : 0]);
            text_.format("%d", amount > 0 ? amount : -amount);
        }
    }

    // Calls name the routines they may reach; other branches their target's index.
    void branchTarget() {
        // Finding routines needs the record, so without one a call prints in the same form as
        // other branches.
        if (!isCall(inst_) || info_ == nullptr) {
            text_.format("Loc=%d, Delayed Slot=%d", scmGetMirIndex_exc(inst_->branchTarget), inst_->delaySlots);
            return;
        }
        text_.put("Routine=");
        uint32_t cursor = SCM_NONE;
        uint32_t routine = SCM_NONE;
        const bool every = inst_->opcodeWord == EU_BLI;
        // The cursor carries the search from one match to the next. Only EU_BLI lists every match;
        // other calls stop after the first, although the lookup runs once more before the loop
        // ends. Without a match nothing follows "Routine=".
        for (bool first = true; scmFindNextRoutineIndex_exc(info_, inst_->callKeys[0], &cursor, inst_->callKeys[1],
                                                             &routine) != 0 && (first || every);
             first = false) {
            text_.format(first ? "%d, Delayed Slot=%d" : " %d, Delayed Slot=%d", routine, inst_->delaySlots);
        }
    }

    void memoryUnit(uint64_t format) {
        text_.format("u#=%d, mask=%d", scmMirFlagField(inst_, SCM_MIRF_UAV_SLOT, 4),
                     scmMirFlagField(inst_, SCM_MIRF_MEMORY_MASK, 4));
        if (format & EU_FMT_UAV_REDUCE) {
            uint32_t entry = scmMirFlagField(inst_, SCM_MIRF_REDUCTION, 4);
            // The listed opcodes are distinct, so the offset is added at most once.
            for (uint32_t op : kReductionsReturningValue) {
                entry += opcodeOf(inst_) == op ? kValueReductionOffset : 0;
            }
            text_.put(", redu=");
            text_.put(scmPrinterName(dx11ReduOp, entry));
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    const MIR_INST_EXC* inst_;
    ScmTextLine& text_;
    // Starts afresh with each object, so one MirLine prints one line.
    uint32_t column_ = kOperandColumn;
};

// The first lane of a phi's mask.
uint32_t firstLane(const tagPHI_FUNCTION_EXC* pPhi) {
    // The extra bit 4 bounds the count for an empty mask: with four lanes it yields 4, which the
    // final mask turns into lane 0. A phiMask of 0xC yields lane 2.
    return static_cast<uint32_t>(std::countr_zero(pPhi->phiMask | 0x10u)) & (SCM_SSA_LANES - 1);
}

// One lane, the first of the phi's mask, supplies the versions of the result and of every operand,
// so differing versions in other lanes do not show.
void putPhi(const tagPHI_FUNCTION_EXC* pPhi, ScmTextLine& text) {
    const uint32_t lane = firstLane(pPhi);
    text.put(" ");
    PadString(text, columnLocs[kPredicateColumn]);
    PadString(text, columnLocs[kOpcodeColumn]);
    text.put("phi-function");
    PadString(text, columnLocs[kOperandColumn]);
    text.put(scmPrinterName(Src1, pPhi->phiKind));
    text.format("%d(%d)", pPhi->phiVariable, pPhi->phiVersion[lane]);
    uint32_t column = kOperandColumn + 1;
    PadString(text, columnLocs[column]);
    uint32_t printed = 0;
    for (const PHI_SOURCE_EXC* p = pPhi->phiSources; p != nullptr && printed < kPhiOperands; p = p->nextSource) {
        // Operands without a definition in this lane are skipped and neither use up a column nor
        // count towards the nine.
        if (!p->srcHasDef[lane]) {
            continue;
        }
        text.put(scmPrinterName(Src1, p->srcKind));
        text.format("%d(%d)", p->variable, p->srcVersion[lane]);
        ++printed;
        column = column < kLastColumn ? column + 1 : kLastColumn;
        PadString(text, columnLocs[column]);
    }
}

}  // namespace

uint32_t scmPrintMIRinst_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, char* pText, uint32_t size) {
    ScmTextLine text(pText, size);
    MirLine(pInfo, pInst, text).print();
    return text.finish();
}

// The last two parameters are ignored, so the buffer must hold SCM_MIR_TEXT_MAX bytes whatever the
// caller passes there. Dropping one argument selects the other overload, where the fourth is the
// buffer size.
void scmPrintMIRinst_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, char* pText, uint32_t, uint32_t) {
    scmPrintMIRinst_exc(pInfo, pInst, pText, SCM_MIR_TEXT_MAX);
}

uint32_t scmPrintPhiFunction_exc(const tagPHI_FUNCTION_EXC* pPhi, char* pText, uint32_t size) {
    // The append position is the end of the existing text, so the buffer must hold a terminated
    // string beforehand, even if empty. The search for that end stays within size.
    const auto start = static_cast<uint32_t>(strnlen(pText, size));
    ScmTextLine text(pText, size, start);
    putPhi(pPhi, text);
    return text.finish();
}

// The limit covers the text already present as well as the phi, so the buffer needs
// SCM_MIR_TEXT_MAX bytes in total.
void scmPrintPhiFunction_exc(const tagPHI_FUNCTION_EXC* pPhi, char* pText) {
    scmPrintPhiFunction_exc(pPhi, pText, SCM_MIR_TEXT_MAX);
}

/*
 * Turns one 64-bit EU instruction word into a line of text: predicate, opcode with its suffixes
 * and write mask, then the operands, each padded to a position from columnLocs. The opcode comes
 * first in the control flow, because printing it yields the table row whose opcode word and format
 * flags steer the later steps. The same bits mean different things for different operations, so
 * most helpers test the opcode before they read a field. When a shader info is passed, its
 * statistics grow with each printed word, so printing a program twice counts it twice.
 */
#include "compiler/driver/eu_printer.h"

#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_word.h"
#include "compiler/driver/printer_names.h"
#include "compiler/driver/printer_steps.h"

namespace {

// Indices into columnLocs.
constexpr uint32_t kPredicateColumn = 0;
constexpr uint32_t kOpcodeColumn = 1;
constexpr uint32_t kOperandColumn = 2;
constexpr uint32_t kLastColumn = 12;

// The SM_WR operations print as if their format were this one.
constexpr uint64_t kSharedWriteFormat = 0x102F;
// The names of the value-returning reductions start nine entries into dx11ReduOp: kind 2 reads
// entry 2 for SM_REDU and entry 11 for SM_REDUI.
constexpr uint32_t kValueReductionOffset = 9;
constexpr uint32_t kIndexCounterBase = 112;
constexpr uint32_t kShaderModel4 = 4;

// Strips the attribute bits, so that table constants compare equal to op_, which holds the low 16
// bits only.
uint32_t low(uint32_t opcodeWord) { return opcodeWord & 0xFFFF; }
// Both ends are included.
bool in(uint32_t op, uint32_t first, uint32_t last) { return op >= first && op <= last; }
bool isOneOf(uint32_t op, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        if (op == low(w)) {
            return true;
        }
    }
    return false;
}

// Takes the first and last bit, both included, and converts them to the first-and-width form of
// EU_FIELD: 55 and 58 become {55, 4}.
uint32_t bits(uint64_t word, uint32_t first, uint32_t last) {
    return scmGetEUField(word, {first, last - first + 1});
}

bool isSample(uint32_t op) { return in(op, 0x0f00, 0x0fff) && op != low(EU_SAMP_EX); }
bool isReduction(uint32_t op) { return in(op, 0x1180, 0x11b0) || in(op, 0x1880, 0x18b0); }
bool isMemory(uint32_t op) { return in(op, 0x1810, 0x18e0); }
bool isIld(uint32_t op) { return in(op, 0x1100, 0x1107); }
bool isIntp(uint32_t op) { return in(op, 0x1400, 0x1441); }
bool isEmitIo(uint32_t op) { return in(op, low(EU_EMIT_IOL), low(EU_EMITCUT_IO)); }
// Plain CLD, 0x1000, lies just below this range, so its operands go through the general source
// path and not through constantLoad.
bool isConstantLoad(uint32_t op) { return in(op, low(EU_CLD_IO), low(EU_CLD_ICO)); }
// Reads and writes alternate in this range, the writes having the odd opcodes: SM_RD_WARP is
// 0x1122, SM_WR_WARP 0x1123.
bool isSharedWrite(uint32_t op) { return in(op, low(EU_SM_WR_CONT), low(EU_SM_WR_IND)) && (op & 1); }
bool isSigned(uint32_t op) {
    return in(op, 0x0400, 0x088b) || op == 0x088d || op == 0x0892 || in(op, 0x0c07, 0x0c8b) || op == 0x0c8d ||
           op == 0x0ca1 || op == 0x0ca2 || op == 0x0ca4 || in(op, 0x0ca9, 0x0cab) || in(op, 0x1180, 0x11c0) ||
           in(op, 0x1880, 0x18b0);
}
// Only for these operations are bits 24 and 25 taken as a destination scale; elsewhere they belong
// to other fields, such as the memory write mask.
bool hasScale(uint32_t op) {
    return op <= 0x0805 || in(op, 0x0c00, 0x0c06) || op == 0x0c08 || in(op, 0x0d00, 0x0d05);
}
bool emitsWithValidFlag(uint32_t op) {
    return isOneOf(op, {EU_EMIT, EU_EMITCUT, EU_EMITMSK, EU_EMITZ, EU_EMITALPHA, EU_EMITCLR});
}
// Destinations of file 1 that keep file 2's naming instead of the bracketed form.
bool destinationKeepsSpecialNaming(uint32_t op) {
    return isSample(op) || isOneOf(op, {EU_LDT, EU_LDT_IND, EU_LDR, EU_LDR_IND, EU_LDS, EU_LDS_IND, EU_ITML}) ||
           in(op, 0x1880, 0x18b0);
}

// Holds the state for printing one word once: column_ is not reset, so a second print on the same
// object would start its operands in the wrong column.
class EuLine {
public:
    EuLine(SCM_SHADER_INFO_EXC* pInfo, uint64_t word, uint32_t address, uint32_t version, ScmTextLine& text)
        : info_(pInfo), word_(word), address_(address), version_(version), text_(text) {}

    void print() {
        text_.put(" ");
        PadString(text_, columnLocs[kPredicateColumn]);
        OutputPredicate_exc(bits(word_, 59, 59), bits(word_, 55, 58), text_);
        PadString(text_, columnLocs[kOpcodeColumn]);
        const uint32_t repeat = bits(word_, 60, 61);
        const SCM_OPCODE_TEXT_EXC opcode = {scmEUWordOpcode(word_), bits(word_, 25, 27), repeat,
                                            bits(word_, 31, 31) != 0, false, false, bits(word_, 29, 29) != 0};
        row_ = OutputOpcode_exc(opcode, text_);
        // Has to follow OutputOpcode_exc, which supplies row_, and comes before the sentinel test
        // so that a word with an unknown opcode still enters the instruction count.
        count(repeat);
        if (row_ == &euDisAsmEntry[EU_OPCODE_SENTINEL_ROW]) {
            return;
        }
        op_ = low(row_->opcodeWord);
        suffixes();
        writeMask();
        text_.put(bits(word_, 62, 62) ? " +" : "");
        text_.put(bits(word_, 63, 63) ? " #" : "");
        PadString(text_, columnLocs[kOperandColumn]);
        // The substitute format has a destination, source 0 and the 16-bit field but no source 1
        // flag, so a shared write ends with bits 12 to 27 in hex.
        operands(isSharedWrite(op_) ? kSharedWriteFormat : row_->format);
    }

private:
    bool bit(uint32_t n) const { return bits(word_, n, n) != 0; }
    bool pixel() const { return scmShaderType(version_) == SCM_SHADER_PIXEL; }
    const char* const* masks() const { return pixel() ? rgba_writemask : xyzw_writemask; }
    const char* mask(uint32_t m) const { return masks()[m & 15]; }

    // Bit 62, printed as "+", keeps a word out of the ALU slots, and bit 63, printed as "#", out
    // of the instruction count. A repeat of 3 adds four ALU slots but one instruction.
    void count(uint32_t repeat) {
        if (info_ == nullptr) {
            return;
        }
        if (row_->aluCount != 0 && !bit(62)) {
            info_->printerAluSlots += repeat + 1;
        }
        if (!bit(63)) {
            ++info_->printerInstCount;
        }
    }

    void flagSuffix(bool on, const char* pText) {
        if (on) {
            text_.put(pText);
        }
    }

    void suffixes() {
        flagSuffix(isIld(op_) && bit(25), ".End");
        if (emitsWithValidFlag(op_)) {
            text_.put(bit(16) ? ".Valid" : ".NotValid");
            flagSuffix(bit(17), ".End");
            flagSuffix(bit(31), op_ == low(EU_EMITCLR) ? ".Ft" : ".Et");
            if (op_ == low(EU_EMITCLR)) {
                text_.format(".rt%d", bits(word_, 22, 26));
            }
        }
        // These emits have a register number in bits 12 to 19, over the place of the other emits'
        // flags at 16 and 17, so theirs are at 26 and 27.
        if (isEmitIo(op_)) {
            text_.put(bit(26) ? ".Valid" : ".NotValid");
            flagSuffix(bit(27), ".End");
        }
        if (op_ == low(EU_ILD)) {
            // Bit 27 wins: with both bits set only ".End_PF" is printed.
            text_.put(bit(27) ? ".End_PF" : bit(26) ? ".PF" : "");
        }
        flagSuffix(isSigned(op_) && bit(30), "_Sign");
        flagSuffix(op_ == low(EU_FLTFX) && bit(28), "_PackCC");
        flagSuffix(isOneOf(op_, {EU_ITML, EU_ITMS}) && bit(29), "_RC");
        if (isReduction(op_)) {
            const bool returnsValue = isOneOf(op_, {EU_SM_REDUI, EU_SM_REDUI_IND, EU_GM_REDUI, EU_GM_REDUI_IND});
            text_.put("_");
            text_.put(scmPrinterName(dx11ReduOp, bits(word_, 32, 35) + (returnsValue ? kValueReductionOffset : 0)));
        }
        flagSuffix(isOneOf(op_, {EU_INTP_LINEAR, EU_INTP_CENTROID, EU_INTP_SAMP, EU_INTP_SAMP_IS, EU_INTP_PROG_LINEAR,
                                 EU_INTP_PROG_LINEARI}) &&
                       bit(28),
                   ".Z");
        if (op_ == low(EU_INTP_MOVMSK)) {
            flagSuffix(bit(23), ".S");
            flagSuffix(bit(22), ".R");
        }
        if (isOneOf(op_, {EU_INTP_MOVPOS, EU_INTP_MOVPOS_IS})) {
            flagSuffix(bit(22), ".F");
            flagSuffix(bit(21), ".C");
            flagSuffix(bit(20), ".Y");
        }
    }

    // Samples and emits have the mask in bits 12 to 15, memory operations in 22 to 25, because
    // their bits 12 to 19 can hold the source 1 register.
    void writeMask() {
        if (isSample(op_) || isOneOf(op_, {EU_EMIT, EU_EMITCUT, EU_EMITCLR})) {
            text_.put(mask(bits(word_, 12, 15)));
        } else if (isMemory(op_)) {
            text_.put(mask(bits(word_, 22, 25)));
        }
    }

    // Stays at the last index of columnLocs that is used here, so extra operands cannot index past
    // it.
    void nextColumn() {
        column_ = column_ < kLastColumn ? column_ + 1 : kLastColumn;
        PadString(text_, columnLocs[column_]);
    }

    void operands(uint64_t format) {
        const bool field16 = format & EU_FMT_FIELD16;
        // Source 1 and the 16-bit field both start at bit 12, so a format with both flags prints
        // the field only.
        const bool source1 = !field16 && (format & EU_FMT_SRC1);
        const bool source2 = (format & EU_FMT_SRC2) && !isOneOf(op_, {EU_CLD_IC, EU_CLD_ICO});
        const bool branch = format & EU_FMT_BRANCH;
        const bool channel = in(op_, 0x1400, 0x1421);
        if (format & EU_FMT_DST) {
            destination();
            nextColumn();
        }
        if (format & EU_FMT_IMM32) {
            text_.format("0x%x", bits(word_, 0, 31));
        }
        // Constant loads skip this step because constantLoad prints bits 0 to 7 itself, inside the
        // buffer's brackets.
        if ((format & EU_FMT_SRC0) && !isConstantLoad(op_)) {
            // The argument decides the trailing comma, so it has to list the parts that can still
            // follow; a new operand kind printed after source 0 belongs in it too.
            source0(field16 || source1 || source2 || branch);
            nextColumn();
        }
        if (field16) {
            sixteenBitField();
        } else if (source1) {
            source1Operand(format, source2 || branch);
            nextColumn();
        }
        if (source2) {
            putSource({bits(word_, 26, 27), bits(word_, 32, 39), bits(word_, 28, 29)}, branch);
        }
        if (channel) {
            text_.format("startChannel = %d", bits(word_, 22, 23));
        }
        if (branch) {
            // Prints the absolute target: a branch at address 20 with displacement 5 shows Loc=25.
            // The result is only right if the caller passes the word's own address.
            text_.format("Loc=%d", static_cast<int32_t>(address_) + scmEUBranchDisplacement(word_));
            if (bits(word_, 40, 44) != 0) {
                text_.format(" DelaySlot=%d", bits(word_, 40, 44));
            }
        }
    }

    void destination() {
        uint32_t file = bits(word_, 48, 49);
        const uint32_t reg = bits(word_, 40, 47);
        const uint32_t scale = hasScale(op_) ? bits(word_, 24, 25) : 0;
        // File 1 has two readings. Most operations show it as a bracketed register, while samples,
        // loads and the like show it under the special file's name, hence the remapping on the
        // next line.
        const bool bracketed = file == 1 && !destinationKeepsSpecialNaming(op_);
        file = file == 1 && !bracketed ? EU_FILE_SPECIAL : file;
        text_.put(bracketed ? "[" : "");
        SCM_OPERAND_TEXT_EXC operand = {};
        operand.kind = bracketed ? 0 : file;
        // Inside the brackets the register is named as a general one and without scale; the scale
        // follows the closing bracket, a field of 2 giving "_x4".
        operand.reg = reg;
        operand.euFile = true;
        operand.scale = bracketed ? 0 : scale;
        if (bracketed) {
            OutputSrc_exc(operand, false, text_);
            text_.put("]");
            if (scale != 0) {
                text_.format("_x%d", 1u << scale);
            }
            text_.put(",");
            return;
        }
        OutputDest_exc(operand, text_);
    }

    struct EuSource {
        uint32_t file;
        uint32_t reg;
        uint32_t modifier;
    };

    void putSource(const EuSource& src, bool followed) {
        SCM_OPERAND_TEXT_EXC operand = {};
        operand.kind = src.file;
        operand.reg = src.reg;
        operand.modifier = src.modifier;
        operand.euFile = true;
        OutputSrc_exc(operand, followed, text_);
    }

    // ILD and interpolation inputs name the vertex input, except the two that read a
    // register file.
    bool readsVertexInput() const {
        return isIld(op_) || (isIntp(op_) && !isOneOf(op_, {EU_INTP_MOVPOS_IS, EU_INTP_SAMP_IS}));
    }

    void source0(bool followed) {
        const bool lpcmp = isOneOf(op_, {EU_LPCMP, EU_LPCMPI});
        // For these two operations only bits 0 and 1 name the register, so the six bits above must
        // not leak into the number.
        const uint32_t reg = lpcmp ? bits(word_, 0, 1) : bits(word_, 0, 7);
        const uint32_t modifier = isSample(op_) ? 0 : bits(word_, 10, 11);
        if (readsVertexInput()) {
            text_.format("V%d", reg);
        } else {
            putSource({bits(word_, 8, 9), reg, modifier}, false);
        }
        // Bit 19 of the opcode word marks operations with a shift amount in bits 22 to 27. A zero
        // shift is not printed.
        if ((row_->opcodeWord & (1u << 19)) && bits(word_, 22, 27) != 0) {
            text_.put(Shift[1]);
            text_.format("%d", bits(word_, 22, 27));
        }
        text_.put(followed ? "," : "");
    }

    void source1Operand(uint64_t format, bool followed) {
        // The tested bit is set in IADD, 0x8d0f0884, as well as in IADDI, 0x8c8b0c84, so register
        // forms take this path too.
        const bool immediateForm = row_->opcodeWord & (1u << 19);
        // Suppresses the modifier where bits 22 and 23 mean something else: the low end of the
        // shift amount, or of a memory operation's write mask.
        const bool plain = isReduction(op_) || isMemory(op_) || immediateForm;
        putSource({bits(word_, 20, 21), bits(word_, 12, 19), plain ? 0 : bits(word_, 22, 23)}, false);
        if ((format & EU_FMT_SHIFT) && immediateForm && bits(word_, 22, 27) != 0) {
            text_.put(Shift[1]);
            text_.format("%d", bits(word_, 22, 27));
        }
        text_.put(followed ? "," : "");
    }

    // The tests run from the special layouts to the general one, and the first match decides how
    // the bits from 12 up are read; the last branch shows all sixteen as a plain number.
    void sixteenBitField() {
        if (isSample(op_)) {
            text_.format("0x%x", bits(word_, 24, 31) << 19 | bits(word_, 16, 23) << 12);
        } else if (op_ == low(EU_ICMPI)) {
            // ICMPI has a 13-bit field. Its opcode word lacks bit 19, so without this test it
            // would fall through and show bits 25 to 27 as part of the value.
            text_.format("0x%x", bits(word_, 12, 24));
        } else if (row_->opcodeWord & (1u << 19)) {
            // Stops at bit 21 because the shift amount printed with source 0 begins at bit 22.
            text_.format("0x%x", bits(word_, 12, 21));
        } else if (isIld(op_)) {
            inputLoad();
        } else if (emitsWithValidFlag(op_)) {
            // The output slot is the same field that the emit removal of the recompile patches
            // renumbers, so a patched program prints its new slot numbers.
            text_.format("o%d", bits(word_, 22, 26));
            text_.put(mask(bits(word_, 12, 15)));
            text_.format(", Grp = %d", bits(word_, 18, 21));
        } else if (isEmitIo(op_)) {
            text_.format("Grp = %d,      O[R%d]", bits(word_, 28, 31), bits(word_, 12, 19));
            text_.put(mask(bits(word_, 22, 25)));
        } else if (isConstantLoad(op_)) {
            constantLoad();
        } else {
            text_.format("0x%x", bits(word_, 12, 27));
        }
    }

    void inputLoad() {
        // One field with three readings: a register holding the vertex, an index counter or the
        // vertex number itself, chosen by the opcode.
        const uint32_t vertex = bits(word_, 12, 19);
        const uint32_t group = bits(word_, 22, 23);
        const uint32_t elements = bits(word_, 20, 21);
        if (isOneOf(op_, {EU_ILD_IV, EU_ILD_IVO})) {
            text_.format("Vtx = [R%d], Grp = %d, Ecnt = %d", vertex, group, elements);
        } else if (isOneOf(op_, {EU_ILD_IVL, EU_ILD_IVOL})) {
            // The counters are encoded from register number 112 up, so 114 prints as ILPC2.
            text_.format("Vtx = [ILPC%d], Grp = %d, Ecnt = %d", vertex - kIndexCounterBase, group, elements);
        } else {
            text_.format("Vtx = %d, Grp = %d, Ecnt = %d", vertex, group, elements);
        }
    }

    void constantLoad() {
        const uint32_t buffer = bits(word_, 12, 19);
        // Below shader model 4 the buffer number is not shown, only a bare "C" before the index.
        if (scmShaderMajor(version_) < kShaderModel4) {
            text_.put("C");
        } else {
            // With the two register-indexed loads the field names the register that holds the
            // buffer number, not the buffer.
            text_.format(isOneOf(op_, {EU_CLD_IC, EU_CLD_ICO}) ? "cb[R%d]" : "cb%d", buffer);
        }
        const char* pFile = scmPrinterName(Src, bits(word_, 8, 9));
        if (op_ == low(EU_CLD_IC)) {
            text_.format("[%d]", bits(word_, 0, 7));
        } else if (op_ == low(EU_CLD_ICO)) {
            text_.put("[");
            text_.put(pFile);
            // The offset is stored as a sign in bit 31 and a magnitude in bits 23 to 30: register
            // 3 with magnitude 4 and the sign set ends in "3-4]".
            text_.format(bit(31) ? "%d-%d]" : "%d+%d]", bits(word_, 0, 7), bits(word_, 23, 30));
        } else {
            text_.put("[");
            text_.put(pFile);
            text_.format("%d]", bits(word_, 0, 7));
        }
        // A constant load reads a single channel, so the two bits index the channel names and not
        // the write masks.
        text_.put((pixel() ? rgba_channel : xyzw_channel)[bits(word_, 20, 21)]);
    }

    // May be null when only the text is wanted; count then does nothing.
    SCM_SHADER_INFO_EXC* info_;
    uint64_t word_;
    uint32_t address_;
    uint32_t version_;
    ScmTextLine& text_;
    // Set by print before any other method reads it.
    const EU_DISASM_ENTRY* row_ = nullptr;
    uint32_t op_ = 0;
    uint32_t column_ = kOperandColumn;
};

}  // namespace

// Pass a null pInfo to print without touching the statistics. The version picks rgba or xyzw names
// and the constant buffer notation, so it must be that of the shader the word belongs to.
uint32_t scmPrintEUinst_exc(SCM_SHADER_INFO_EXC* pInfo, uint64_t word, char* pText, uint32_t size, uint32_t address,
                            uint32_t version) {
    ScmTextLine text(pText, size);
    EuLine(pInfo, word, address, version, text).print();
    return text.finish();
}

// The buffer's size is not passed here: it must hold at least SCM_EU_TEXT_MAX characters. The text
// length is discarded.
void scmPrintEUinst_exc(SCM_SHADER_INFO_EXC* pInfo, uint64_t word, char* pText, uint32_t address, uint32_t version) {
    scmPrintEUinst_exc(pInfo, word, pText, SCM_EU_TEXT_MAX, address, version);
}

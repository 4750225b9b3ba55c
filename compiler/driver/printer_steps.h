// The steps the MIR, phi and EU lines share: padding to the columns, the predicate, the
// opcode with its suffixes, and the operands in their register-file syntax. An operand is
// given by its MIR register kind, number, modifier class and the SSA version read or
// written; an EU operand by its word's two-bit register file and register number.
#pragma once

#include <cstdint>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/printer_line.h"
#include "platform/export.h"

// What the opcode step prints beside the name.
typedef struct SCM_OPCODE_TEXT_EXC {
    uint32_t opcode;   // the EU opcode (the opcode word's low 16 bits)
    uint32_t compare;  // compare kind, printed when the operation has one
    uint32_t repeat;   // repetitions beyond the first
    bool saturate;
    bool indexed;      // the indexed form
    bool backPatched;  // a JUMP made from a branch
    bool setConditionCodes;  // EU words: the operation sets the condition codes
} SCM_OPCODE_TEXT_EXC;

typedef struct SCM_OPERAND_TEXT_EXC {
    uint32_t kind;           // MIR register kind
    uint32_t reg;
    uint32_t modifier;       // 0 none, 1 negate, 2 absolute, 3 negated absolute
    uint32_t version;        // the SSA version
    uint32_t secondaryKind;  // of an indexed operand: 34 through an index counter
    bool predicateSource;    // a negated predicate prints "!"
    bool registerPair;       // a destination of two registers (IMUL32)
    bool euFile;             // `kind` is an EU register file (0-3)
    uint32_t scale;          // EU destinations: 1-3 print "_x2", "_x4", "_x8"
} SCM_OPERAND_TEXT_EXC;

// Blanks up to column n; the length the line had.
KQG_EXPORT uint32_t PadString(ScmTextLine& text, uint32_t n);
// "(P%d)" or "(!P%d)"; nothing for register 0.
KQG_EXPORT void OutputPredicate_exc(uint32_t negate, uint32_t reg, ScmTextLine& text);
// The name and its suffixes; returns the opcode's row ("Error" and the sentinel row when
// the opcode has none).
KQG_EXPORT const EU_DISASM_ENTRY* OutputOpcode_exc(const SCM_OPCODE_TEXT_EXC& opcode, ScmTextLine& text);
// A destination, followed by ",".
KQG_EXPORT void OutputDest_exc(const SCM_OPERAND_TEXT_EXC& operand, ScmTextLine& text);
// A source, followed by "," when another operand follows it.
KQG_EXPORT void OutputSrc_exc(const SCM_OPERAND_TEXT_EXC& operand, bool followed, ScmTextLine& text);

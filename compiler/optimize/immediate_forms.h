// The integer operations that have an immediate form: the register form, the immediate
// form that reads its second operand from the instruction's short immediate field, and the
// first value that field no longer holds (the value read unsigned). The peephole's folding
// of loaded immediates and the constant-immediate post-pass read the same table.
#pragma once

#include <cstdint>
#include <iterator>

#include "compiler/driver/eu_opcode_table.h"

namespace immediate_forms {

struct FormPair {
    uint32_t registerForm;
    uint32_t immediateForm;  // 0: the field's width is known, the form is never made
    uint32_t immediateBelow;
};

// The EU word between AVE and LPCMP, which no operation of the opcode table names.
constexpr uint32_t kUnnamedAfterAve = 0x0893;

// The fields are 10 bits wide, 13 for ICMP and 16 for the shifts. LPCMP has no
// immediate-form bit: its row is only read backwards and for its width.
constexpr FormPair kForms[] = {
    {EU_IMUL24, EU_IMUL24I, 1024}, {EU_IMUL16, EU_IMUL16I, 1024}, {EU_IMAC24, EU_IMAC24I, 1024},
    {EU_IMAC16, EU_IMAC16I, 1024}, {EU_IADD, EU_IADDI, 1024},     {EU_IADDC, EU_IADDCI, 1024},
    {EU_ISUB, EU_ISUBI, 1024},     {EU_ISUBC, EU_ISUBCI, 1024},   {EU_IMAX, EU_IMAXI, 1024},
    {EU_IMIN, EU_IMINI, 1024},     {EU_ICMP, EU_ICMPI, 8192},     {EU_ICLAMP, EU_ICLAMPI, 1024},
    {EU_SHL, EU_SHLI, 65536},      {EU_SHR, EU_SHRI, 65536},      {EU_NOR, EU_NORI, 1024},
    {EU_AND, EU_ANDI, 1024},       {EU_OR, EU_ORI, 1024},         {EU_XOR, EU_XORI, 1024},
    {EU_AVE, 0, 1024},             {kUnnamedAfterAve, 0, 1024},   {EU_LPCMP, EU_LPCMPI, 1024},
};

// Operations whose source 0 must stay where it is: the operand order matters to them.
constexpr uint32_t kFixedSourceOrder[] = {EU_SHL, EU_SHR, EU_ICLAMP, EU_NOR, EU_ISUB, EU_ISUBC};

inline uint32_t immediateFormOf(uint32_t opcodeWord) {
    for (const FormPair& pair : kForms) {
        if (pair.registerForm == opcodeWord) {
            return pair.immediateForm;
        }
    }
    return 0;
}

inline uint32_t registerFormOf(uint32_t opcodeWord) {
    for (const FormPair& pair : kForms) {
        if (pair.immediateForm != 0 && pair.immediateForm == opcodeWord) {
            return pair.registerForm;
        }
    }
    return 0;
}

// The row of a register form by its EU opcode (the word's low 16 bits), or null.
inline const FormPair* formOfOpcode(uint32_t opcodeWord) {
    for (const FormPair& pair : kForms) {
        if (scmEUOpcode(pair.registerForm) == scmEUOpcode(opcodeWord)) {
            return &pair;
        }
    }
    return nullptr;
}

inline bool keepsSourceOrder(uint32_t opcodeWord) {
    for (const uint32_t word : kFixedSourceOrder) {
        if (word == opcodeWord) {
            return true;
        }
    }
    return false;
}

}  // namespace immediate_forms

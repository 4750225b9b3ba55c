// The opcode tables. One opcode space covers every token format: D3D9 opcodes as they
// stand (0 to 115), D3D10/D3D11 opcodes plus 128 (128 to 349), extension opcodes 640 to
// 679. For each opcode a row names the four handlers the later stages use: the operand
// patch, the validator and the lowering worker that the MIR generation calls, and the HIR
// decoder that turns the instruction's tokens into a HIR instruction.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;

// A walk over outside tokens: a decoder reads from pos and never at or beyond end. For
// D3D10/D3D11 instructions end is the end of the instruction.
typedef struct SCM_TOKEN_CURSOR_EXC {
    const uint32_t* pos;
    const uint32_t* end;
} SCM_TOKEN_CURSOR_EXC;

// Takes the next token; false at the end.
inline bool scmTakeToken(SCM_TOKEN_CURSOR_EXC* pCursor, uint32_t* pToken) {
    if (pCursor->pos >= pCursor->end) {
        return false;
    }
    *pToken = *pCursor->pos++;
    return true;
}

// Handlers return non-zero to go on and 0 to refuse the instruction.
typedef int (*PFN_SCM_PATCH)(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor);
typedef int (*PFN_SCM_VALIDATE)(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst);
typedef int (*PFN_SCM_WORKER)(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor);
// D3D10/D3D11 rows receive the row's destination and source counts; D3D9 rows two out
// flags: a relative source address follows, the destination consumed an address token.
typedef int (*PFN_SCM_HIR_DECODER)(SCM_COMPILERINFO_EXC* pCompiler, SCM_TOKEN_CURSOR_EXC* pCursor,
                                   INSTR_DESCRIPTOR* pInst, uint32_t* pFirst, uint32_t* pSecond);

typedef struct DECODE_INSTR_EXC_tag {
    uint32_t opcode;  // the row's own number; fillers carry 0, 186, 678 or 679
    uint32_t dstCount;
    uint32_t flow;  // 1 for flow-control instructions
    uint32_t srcCount;
    PFN_SCM_PATCH pfnPatch;
    PFN_SCM_VALIDATE pfnValidate;
    PFN_SCM_WORKER pfnWorker;
    PFN_SCM_HIR_DECODER pfnDecodeHir;
} DECODE_INSTR_EXC_tag;

constexpr uint32_t SCM_DECODE_ROWS = 350;
constexpr uint32_t SCM_DECODE_EXT_ROWS = 40;
constexpr uint32_t SCM_DX10_LAST_OPCODE = 349;
constexpr uint32_t SCM_DX10_TYPE_COUNT = 40;

KQG_EXPORT extern const DECODE_INSTR_EXC_tag decode_EXC[SCM_DECODE_ROWS];
KQG_EXPORT extern const DECODE_INSTR_EXC_tag decodeOglExt_EXC[SCM_DECODE_EXT_ROWS];
// D3D10/D3D11 operand types 0 to 39 in the HIR register-type numbering.
KQG_EXPORT extern const uint8_t scmConvertDX10TypeToStm[SCM_DX10_TYPE_COUNT];

// The row of an opcode: 640 to 679 from the extension table, others from decode_EXC;
// null for an opcode beyond both tables.
KQG_EXPORT const DECODE_INSTR_EXC_tag* scmGetDecoder(uint32_t opcode);
// 0 and the row, or 0x8000ffff for a D3D9 opcode above 115.
KQG_EXPORT int scmGetDecoderEntry_exc(const DECODE_INSTR_EXC_tag** ppRow, uint32_t opcode);
// 0 and the row, or 0x8000ffff outside 128 to 349 and 640 to 679.
KQG_EXPORT int scmGetDX10DecoderEntry_exc(const DECODE_INSTR_EXC_tag** ppRow, uint32_t opcode);

#define SCM_DECLARE_HIR_DECODER(name)                                                                       \
    KQG_EXPORT int name(SCM_COMPILERINFO_EXC* pCompiler, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, \
                        uint32_t* pFirst, uint32_t* pSecond);

// Declarations and refusing definitions of the handlers that the rows name and whose
// lowering is built elsewhere: until it is, such a handler refuses its instruction.
#define SCM_DECLARE_VALIDATOR(name) KQG_EXPORT int name(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst);
#define SCM_DECLARE_PATCH(name) \
    KQG_EXPORT int name(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor);
#define SCM_DECLARE_WORKER(name) SCM_DECLARE_PATCH(name)
#define SCM_REFUSING_VALIDATOR(name) \
    int name(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 0; }
#define SCM_REFUSING_PATCH(name) \
    int name(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 0; }
#define SCM_REFUSING_WORKER(name) SCM_REFUSING_PATCH(name)

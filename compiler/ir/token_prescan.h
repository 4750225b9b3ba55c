// The token pre-scan: one walk over the token stream before decoding that estimates,
// from a per-opcode table, how many HIR and MIR instructions, definitions and uses the
// shader will need, sums the sizes of all pools and creates the scratch heap. The walks
// are bounded by a word count; a stream that does not fit it, or that holds an opcode
// without a row, is refused with 0x80000003.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

typedef struct PRE_DECODE_INSTR_EXC_tag {
    uint32_t opcode;  // the internal number
    uint32_t dstCount;
    uint32_t flow;  // 1 for flow-control opcodes
    uint32_t srcCount;
    uint32_t hirCount;  // HIR instructions produced
    uint32_t mirPerChannel;
    uint32_t perChannel;  // 1: the MIR count is multiplied by the enabled destination channels
} PRE_DECODE_INSTR_EXC_tag;

// Indexed like the opcode tables: D3D9 opcodes 0 to 115, fillers to 127, D3D10/D3D11
// opcodes 128 to 347 and the placeholders 678 and 679 in rows 348 and 349; the extension
// table holds the opcodes 640 to 679.
constexpr uint32_t SCM_PREDECODE_ROWS = 350;
constexpr uint32_t SCM_PREDECODE_EXT_ROWS = 40;
KQG_EXPORT extern const PRE_DECODE_INSTR_EXC_tag PreDecode_EXC[SCM_PREDECODE_ROWS];
KQG_EXPORT extern const PRE_DECODE_INSTR_EXC_tag PreDecodeOglExt_EXC[SCM_PREDECODE_EXT_ROWS];

// The public entry's argument carries no length: it walks at most this many words.
constexpr uint32_t SCM_MAX_TOKEN_WORDS = 1u << 22;

// The row of an internal opcode, or null for an opcode without a row.
KQG_EXPORT const PRE_DECODE_INSTR_EXC_tag* scmGetPreDecoder(uint32_t opcode);
// The destination's write mask (0 when the token is no parameter token) and whether an
// address token follows it.
KQG_EXPORT uint32_t scmPreprocessDx9Dest_exc(uint32_t token, uint32_t* pRelative, SCM_SHADER_INFO_EXC* pInfo);
// The source's register type and whether an address token follows it.
KQG_EXPORT uint32_t scmPreprocessDX9Src_exc(uint32_t token, uint32_t* pRelative, SCM_SHADER_INFO_EXC* pInfo);
// Adds one instruction of the row, with its destination mask, to the record's counters.
KQG_EXPORT void scmCollectShaderInformation(SCM_SHADER_INFO_EXC* pInfo, const PRE_DECODE_INSTR_EXC_tag* pRow,
                                            uint32_t mask);
// The walks over `words` words from the version token: 0 or 0x80000003.
KQG_EXPORT int scmPreprocessMSTokenDX9(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens, uint32_t words);
KQG_EXPORT int scmPreprocessMSTokenDX10(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens, uint32_t words);
// Pre-scans, sums the pool sizes and creates the scratch heap: 0, 0x80000003 for a
// stream that cannot be walked, 0x80000002 when the heap cannot be had.
KQG_EXPORT int scmPreprocessMSTokenForAllocation(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens);
// The same over a stream of `words` words.
KQG_EXPORT int scmPreprocessMSTokenForAllocation(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens, uint32_t words);

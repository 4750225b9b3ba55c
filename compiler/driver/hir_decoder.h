// Decoding a token stream into HIR: one INSTR_DESCRIPTOR per instruction, appended to the
// compile record's HIR list in token order, in a single pass. D3D9-style streams run from
// the version token to the end token; D3D10/D3D11 program chunks are a version token, a
// length token and the instructions. The stream is outside input: every read is bounded,
// and an instruction that cannot be decoded into the records ends the decoding with
// 0x80000003.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"
#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;
struct VSDESTINATION_tag;

// The walks. The record's version word is set (D3D10/D3D11: the encoded form), its
// scratch heap, program record and pools exist. 0, 0x80000003 for a stream that cannot be
// decoded, 0x80000002 when the HIR pool cannot grow. The forms without a word count walk
// at most SCM_MAX_TOKEN_WORDS words.
KQG_EXPORT int scmCodeGenHirForDx9_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                       const uint32_t* pTokens);
KQG_EXPORT int scmCodeGenHirForDx9_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                       const uint32_t* pTokens, uint32_t words);
KQG_EXPORT int scmCodeGenHirForDX10_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                        const uint32_t* pTokens);
KQG_EXPORT int scmCodeGenHirForDX10_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                        const uint32_t* pTokens, uint32_t words);

// D3D9-style operands. Each returns 1, or 0 when the token is no parameter token or
// names a register the records cannot hold. The relative flag says that an address token
// follows the operand.
KQG_EXPORT int scmDecodeDx9Dest_exc(uint32_t token, INSTR_DESCRIPTOR* pInst, uint32_t* pRelative);
KQG_EXPORT int scmDecodeDx9Src_exc(uint32_t token, uint32_t source, INSTR_DESCRIPTOR* pInst, uint32_t* pRelative);
KQG_EXPORT int scmDecodeDx9PredSrc_exc(uint32_t token, INSTR_DESCRIPTOR* pInst);
// The address token of a relative operand into an index slot (5 + source, or 15 for the
// destination): register, and the component of bits 16 and 17 in every lane. 1, or 0
// when the address is no register the records hold or is relative itself.
KQG_EXPORT int scmDecodeDx9AddressToken_exc(uint32_t token, INSTR_DESCRIPTOR* pInst, uint32_t slot);

// D3D10/D3D11 operands, read at the cursor, which then stands after the operand: 1, or 0
// for an operand that cannot be decoded.
KQG_EXPORT int scmDecodeDX10Src_exc(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t slot);
// `control` is the opcode token's control field (bits 11 and up, shifted down).
KQG_EXPORT int scmDecodeDX10Dest_exc(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                     VSDESTINATION_tag* pDest, uint32_t control);
// 1 when a D3D10/D3D11 operand of the HIR register type with these indices lies within
// the bounds the decoder accepts, which the later stages rely on; else 0.
KQG_EXPORT int scmDx10OperandWithinCapacity_exc(uint32_t regType, uint32_t regNum, uint32_t index0);

// HIR decoders of the generic kind. D3D9: scmHirPass_exc reads nothing; scmHirFail_exc
// refuses; scmHirNoDst_exc leaves the sources to the walk; scmHirWithDst_exc decodes the
// destination and its address token; scmDclHir_exc keeps the usage token and decodes the
// destination; scmDefHir_exc and scmDefbHir_exc keep four or one value words after the
// destination; scmSwzHir_exc decodes destination, source 0 and a word of four byte-sized
// channel selectors.
SCM_DECLARE_HIR_DECODER(scmHirPass_exc)
SCM_DECLARE_HIR_DECODER(scmHirFail_exc)
SCM_DECLARE_HIR_DECODER(scmHirNoDst_exc)
SCM_DECLARE_HIR_DECODER(scmHirWithDst_exc)
SCM_DECLARE_HIR_DECODER(scmDclHir_exc)
SCM_DECLARE_HIR_DECODER(scmDefHir_exc)
SCM_DECLARE_HIR_DECODER(scmDefbHir_exc)
SCM_DECLARE_HIR_DECODER(scmSwzHir_exc)
// D3D10/D3D11, with the row's destination and source counts: the destinations (two when
// the count is 2), then the sources in slots 0 up. The named forms are the same decoder.
SCM_DECLARE_HIR_DECODER(scmDx10GenDestSrcHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10HirPass_exc)
SCM_DECLARE_HIR_DECODER(scmDx10ResinfoHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10SampleinfoHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10UmulHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10UdivHir_exc)
// sync: as the generic decoder, and the synchronisation flags (control bits 11 to 14) in
// the first destination's spare word.
SCM_DECLARE_HIR_DECODER(scmSyncHirPass_exc)

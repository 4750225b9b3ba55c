// The fields of D3D9-style and D3D10/D3D11 shader tokens.
#pragma once

#include <cstdint>

#include "platform/export.h"

// D3D9-style instruction tokens: opcode bits 0-15, control field 16-23, length 24-27
// (version 2.0 and later), predicated bit 28, co-issue bit 30. Parameter tokens have bit
// 31 set: register number 0-10, relative address bit 13, type in bits 28-30 and 11-12;
// destinations carry the write mask in bits 16-19.
constexpr uint32_t SCM_DX9_END = 0xFFFF;
constexpr uint32_t SCM_DX9_COMMENT = 0xFFFE;
constexpr uint32_t SCM_DX9_PHASE = 0xFFFD;
constexpr uint32_t SCM_DX9_LAST_OPCODE = 115;

// D3D9 opcodes the token walks tell apart.
constexpr uint32_t SCM_DX9_OP_LOOP = 27;
constexpr uint32_t SCM_DX9_OP_LABEL = 30;
constexpr uint32_t SCM_DX9_OP_DCL = 31;
constexpr uint32_t SCM_DX9_OP_DEFB = 47;
constexpr uint32_t SCM_DX9_OP_DEFI = 48;
constexpr uint32_t SCM_DX9_OP_TEXCOORD = 64;
constexpr uint32_t SCM_DX9_OP_TEX = 66;
constexpr uint32_t SCM_DX9_OP_DEF = 81;
constexpr uint32_t SCM_DX9_OP_SWZ = 104;
constexpr uint32_t SCM_DX9_OP_TEXC = 113;

constexpr uint32_t SCM_DX9_REG_TEXTURE = 3;  // texture or address register

inline constexpr uint32_t scmDx9Opcode(uint32_t token) { return token & 0xFFFF; }
inline constexpr uint32_t scmDx9Length(uint32_t token) { return (token >> 24) & 0xF; }
inline constexpr bool scmDx9IsPredicated(uint32_t token) { return (token >> 28) & 1; }
inline constexpr uint32_t scmDx9CommentLength(uint32_t token) { return (token >> 16) & 0x7FFF; }
inline constexpr bool scmDx9IsParameter(uint32_t token) { return token >> 31; }
inline constexpr bool scmDx9IsRelative(uint32_t token) { return (token >> 13) & 1; }
inline constexpr uint32_t scmDx9WriteMask(uint32_t token) { return (token >> 16) & 0xF; }
inline constexpr uint32_t scmDx9RegType(uint32_t token) { return ((token & 0x1800) >> 8) | ((token >> 28) & 7); }

// D3D10/D3D11: version token (program type in the high half), length token, then
// instructions: opcode bits 0-10, control field 11-23, length 24-30, extended bit 31.
// Operand tokens: component count bits 0-1, selection mode 2-3, write mask 4-7.
constexpr uint32_t SCM_DX10_MAX_PROGRAM_TYPE = 5;
constexpr uint32_t SCM_DX10_HEADER_WORDS = 2;
constexpr uint32_t SCM_DX10_CUSTOM_DATA_ICB = 3;  // an immediate constant buffer

inline constexpr uint32_t scmDx10Opcode(uint32_t token) { return token & 0x7FF; }
inline constexpr uint32_t scmDx10Length(uint32_t token) { return (token >> 24) & 0x7F; }
inline constexpr bool scmDx10IsExtended(uint32_t token) { return token >> 31; }
inline constexpr uint32_t scmDx10CustomDataClass(uint32_t token) { return token >> 11; }
inline constexpr uint32_t scmDx10ComponentCount(uint32_t token) { return token & 3; }
inline constexpr uint32_t scmDx10SelectionMode(uint32_t token) { return (token >> 2) & 3; }
inline constexpr uint32_t scmDx10WriteMask(uint32_t token) { return (token >> 4) & 0xF; }
// Streams whose first token's high half is a program type are D3D10/D3D11.
inline constexpr bool scmIsDx10Stream(uint32_t firstToken) { return (firstToken >> 16) <= SCM_DX10_MAX_PROGRAM_TYPE; }

// The number of source tokens of a D3D9-style instruction: from version 2.0 on its
// length less the destination tokens, before that the table's count (none for
// texcoord, tex and texc except in pixel shaders 1.4); swz has none.
KQG_EXPORT uint32_t scmGetDx9SourceLength_exc(uint32_t version, uint32_t instructionToken, uint32_t tableSources,
                                              uint32_t destinationTokens);

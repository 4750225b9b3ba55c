/*
 * Estimates how much room a shader will need before it is decoded. The first token selects the
 * D3D9 or the D3D10 walk, each of which finds an instruction's table row and destination mask and
 * hands both to scmCollectShaderInformation. That function adds to counters in the shader record,
 * the state shared by all steps. Only when the walk succeeds are the counters turned into pool
 * sizes, and only after that is the scratch heap created from the sums. The shader version must
 * already be in the record, because the walks read it there and do not set it.
 */
#include "compiler/ir/token_prescan.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/token_formats.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"

namespace {

// Internal numbers are the stream's D3D10 numbers plus 128, so custom data, 53 in a token, is 181
// here.
constexpr uint32_t kDx10CustomData = 181;
constexpr uint32_t kDx10Label = 172;
constexpr uint32_t kDx10DclFirst = 216;
constexpr uint32_t kDx10DclLast = 233;
constexpr uint32_t kDx10LastOpcode = 349;
constexpr uint32_t kPlaceholderFirst = 678;  // the extension placeholders live in rows 348 and 349
constexpr uint32_t kPlaceholderRow = 348;
constexpr uint32_t kAllChannels = 15;

// Opcodes counted by the flow counter.
constexpr uint32_t kFlowOpcodes[] = {25, 26, 27, 28, 29, 38, 39, 40, 41, 42, 43, 44, 45, 112, 130, 131, 132, 133,
                                     134, 135, 138, 146, 149, 150, 151, 159, 176, 190, 191, 204};

bool isFlowOpcode(uint32_t opcode) { return std::ranges::find(kFlowOpcodes, opcode) != std::end(kFlowOpcodes); }

// Saturates instead of wrapping: the sum is formed in 64 bits, so 4294967290 plus 10 stays at
// UINT32_MAX. A wrapped counter would make a huge shader look small and its pools too short.
void addCount(uint32_t& counter, uint64_t amount) {
    const uint64_t sum = counter + amount;
    counter = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

bool isVertexShaderAtLeast(const SCM_SHADER_INFO_EXC* pInfo, uint32_t majorMinor) {
    return scmIsShaderAtLeast(pInfo->shaderVersion, SCM_SHADER_VERTEX, majorMinor);
}

bool isPixelShaderAtLeast(const SCM_SHADER_INFO_EXC* pInfo, uint32_t majorMinor) {
    return scmIsShaderAtLeast(pInfo->shaderVersion, SCM_SHADER_PIXEL, majorMinor);
}

// Walks a bounded token stream: every read is checked against the word count.
struct TokenCursor {
    const uint32_t* tokens;
    uint64_t words;
    // Skips add to pos without a check and may leave it beyond words. At 64 bits it does not wrap,
    // and the next take() then fails, so an overlong skip ends the walk as invalid.
    uint64_t pos;

    bool take(uint32_t* pToken) {
        if (pos >= words) {
            return false;
        }
        *pToken = tokens[pos++];
        return true;
    }
};

// Operand tokens a D3D9-style instruction carries before the ones the walk reads.
uint32_t dx9FixedOperandWords(uint32_t opcode) {
    switch (opcode) {
    case SCM_DX9_OP_DCL:
    case SCM_DX9_OP_DEFB:
        return 2;
    case SCM_DX9_OP_DEFI:
    // A destination and four constants. They are stepped over unread, so constant bits are not
    // mistaken for an opcode token.
    case SCM_DX9_OP_DEF:
        return 5;
    case SCM_DX9_OP_SWZ:
        return 3;
    default:
        return 0;
    }
}

// Counts the sources of a D3D9-style instruction; `sourceTokens` includes their address
// tokens.
bool prescanDx9Sources(SCM_SHADER_INFO_EXC* pInfo, const PRE_DECODE_INSTR_EXC_tag* pRow, TokenCursor& cursor,
                       uint32_t sourceTokens) {
    while (sourceTokens > 0) {
        uint32_t token = 0;
        uint32_t relative = 0;
        if (!cursor.take(&token)) {
            return false;
        }
        --sourceTokens;
        const uint32_t type = scmPreprocessDX9Src_exc(token, &relative, pInfo);
        // A relative source owns a second token, which is skipped and also taken off the budget:
        // with 3 tokens left and a relative first source, one remains afterwards. The row is
        // counted once more, with all four channels, for the address.
        if (relative) {
            scmCollectShaderInformation(pInfo, pRow, kAllChannels);
            ++cursor.pos;
            sourceTokens = sourceTokens > 0 ? sourceTokens - 1 : 0;
        }
        // A texture register source adds a fixed allowance on top of the row, with the same two
        // uses per MIR instruction as scmCollectShaderInformation.
        if (type == SCM_DX9_REG_TEXTURE) {
            addCount(pInfo->mirEstimate, 4);
            addCount(pInfo->defEstimate, 4);
            addCount(pInfo->useEstimate, 8);
        }
    }
    return true;
}

bool prescanDx9Instruction(SCM_SHADER_INFO_EXC* pInfo, uint32_t token, TokenCursor& cursor) {
    const uint32_t opcode = scmDx9Opcode(token);
    // The row is used without a null check, so the opcode must have one; the D3D9 walk tests the
    // upper bound before calling.
    const PRE_DECODE_INSTR_EXC_tag* pRow = scmGetPreDecoder(opcode);
    cursor.pos += dx9FixedOperandWords(opcode);
    uint32_t mask = 0;
    uint32_t destinationTokens = 0;
    if (pRow->dstCount != 0) {
        uint32_t destination = 0;
        uint32_t relative = 0;
        if (!cursor.take(&destination)) {
            return false;
        }
        mask = scmPreprocessDx9Dest_exc(destination, &relative, pInfo);
        destinationTokens = 1;
        if (relative) {
            scmCollectShaderInformation(pInfo, pRow, kAllChannels);
            ++cursor.pos;
            destinationTokens = 2;
        }
    }
    const bool predicated = scmDx9IsPredicated(token);
    // The predicate token sits between the destination and the sources. It is skipped here and
    // deducted from the source length below, where the test for zero keeps the unsigned count from
    // wrapping.
    cursor.pos += predicated ? 1 : 0;
    if (pRow->srcCount != 0) {
        uint32_t sources = scmGetDx9SourceLength_exc(pInfo->shaderVersion, token, pRow->srcCount, destinationTokens);
        sources -= predicated && sources > 0 ? 1 : 0;
        if (!prescanDx9Sources(pInfo, pRow, cursor, sources)) {
            return false;
        }
    }
    // Without a destination the mask is still 0, so a per-channel row adds no MIR here, though its
    // HIR, source and flow counts still apply.
    scmCollectShaderInformation(pInfo, pRow, mask);
    return true;
}

// Both ranges resolve to a row in scmGetPreDecoder, so callers that pass this test may use the row
// unchecked.
bool hasDx10Row(uint32_t opcode) {
    return (opcode >= SCM_DX10_OPCODE_BASE && opcode <= kDx10LastOpcode) ||
           (opcode >= SCM_EXT_OPCODE_FIRST && opcode <= SCM_EXT_OPCODE_LAST);
}

// Words a declaration carries between its opcode token and its operand.
uint32_t dx10DeclarationOperandOffset(uint32_t opcode) {
    if (opcode < kDx10DclFirst || opcode > kDx10DclLast) {
        return 0;
    }
    // The cases are stream numbers, not internal ones: internal 217 is case 89 and gives 1, while
    // 216 is 88 and takes the default.
    switch (opcode - SCM_DX10_OPCODE_BASE) {
    case 89:
    case 90:
    case 94:
    case 95:
    case 98:
    case 101:
    case 104:
        return 1;
    case 92:
    case 93:
        return 0;
    default:
        return 2;
    }
}

uint32_t dx10DestinationMask(uint32_t operand) {
    if (scmDx10ComponentCount(operand) == 1) {
        return 1;
    }
    // Selection mode 0 is the write-mask form; for the swizzle and single-component forms there is
    // no mask to read, so all four channels are assumed.
    return scmDx10SelectionMode(operand) != 0 ? kAllChannels : scmDx10WriteMask(operand);
}

// One instruction (or custom-data block) at `pos`, ending before `length`; its extent, or
// 0 when it is malformed.
uint32_t prescanDx10Instruction(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens, uint32_t pos, uint32_t length) {
    const uint32_t token = pTokens[pos];
    const uint32_t opcode = scmDx10Opcode(token + SCM_DX10_OPCODE_BASE);
    if (!hasDx10Row(opcode)) {
        return 0;
    }
    const PRE_DECODE_INSTR_EXC_tag* pRow = scmGetPreDecoder(opcode);
    if (opcode == kDx10CustomData) {
        // Custom data keeps its length in the second word, not in the opcode token. A missing
        // second word reads as 0 and is refused like any length below the header size.
        const uint32_t blockWords = pos + 1 < length ? pTokens[pos + 1] : 0;
        if (blockWords < SCM_DX10_HEADER_WORDS || blockWords > length - pos) {
            return 0;
        }
        // Just the immediate constant buffer is counted; other classes are stepped over by their
        // length.
        if (scmDx10CustomDataClass(token) == SCM_DX10_CUSTOM_DATA_ICB) {
            scmCollectShaderInformation(pInfo, pRow, 0);
        }
        return blockWords;
    }
    const uint32_t words = scmDx10Length(token);
    // A zero length would keep the walk on the same token forever. Since pos is below length, the
    // subtraction cannot wrap, whereas pos + words could.
    if (words == 0 || words > length - pos) {
        return 0;
    }
    uint32_t mask = 0;
    if (pRow->dstCount != 0) {
        // The operand follows the opcode token, an extension token if present, and any declaration
        // words. At pos 10 with an extended non-declaration it is word 12, so the instruction
        // needs at least 3 words; a shorter one is refused before the read.
        const uint32_t operand = pos + 1 + (scmDx10IsExtended(token) ? 1 : 0) + dx10DeclarationOperandOffset(opcode);
        if (operand >= pos + words) {
            return 0;
        }
        mask = dx10DestinationMask(pTokens[operand]);
    }
    scmCollectShaderInformation(pInfo, pRow, mask);
    return words;
}

void addPoolSizes(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t definitions = scmPoolCapacity(pInfo->defEstimate, 1.5f);
    const uint32_t uses = scmPoolCapacity(pInfo->useEstimate, 1.5f);
    // Doubling is clamped by testing against half the range first: 2147483647 still doubles to
    // 4294967294, anything larger becomes UINT32_MAX.
    const uint32_t twoDefinitions = definitions > UINT32_MAX / 2 ? UINT32_MAX : 2 * definitions;
    const uint32_t twoUses = uses > UINT32_MAX / 2 ? UINT32_MAX : 2 * uses;
    // The five extra routines are added to a local copy, so the record's labelCount stays as the
    // walk left it.
    uint32_t routines = pInfo->labelCount;
    addCount(routines, 5);
    scmAddScratchBufferSize(pInfo, scmPoolCapacity(pInfo->hirEstimate, 1.5f), sizeof(INSTR_DESCRIPTOR));
    scmAddScratchBufferSize(pInfo, scmPoolCapacity(pInfo->mirEstimate, 2.0f), sizeof(MIR_INST_EXC));
    scmAddScratchBufferSize(pInfo, routines, sizeof(ROUTINE_EXC));
    scmAddScratchBufferSize(pInfo, twoDefinitions, sizeof(DEFINITION_EXC));
    scmAddScratchBufferSize(pInfo, twoUses, sizeof(USAGE_EXC));
    // Webs are sized from the definition count, as they have no estimate of their own.
    scmAddScratchBufferSize(pInfo, twoDefinitions, sizeof(WEB_EXC));
    scmAddScratchBufferSize(pInfo, 2 * SCM_SMALL_CLASS_DEFINITIONS, sizeof(DEFINITION_EXC));
    scmAddScratchBufferSize(pInfo, 2 * SCM_SMALL_CLASS_USES, sizeof(USAGE_EXC));
    scmAddScratchBufferSize(pInfo, 2 * SCM_SMALL_CLASS_WEBS, sizeof(WEB_EXC));
    scmAddScratchBufferSize(pInfo, 1, sizeof(SCM_PROGRAM_INFO_EXC));
}

}  // namespace

// The extension range is tested first, its last two opcodes being redirected to the main table:
// 640 gives extension row 0, 679 gives main row 349. Numbers from 350 to 639 give null.
const PRE_DECODE_INSTR_EXC_tag* scmGetPreDecoder(uint32_t opcode) {
    if (opcode >= SCM_EXT_OPCODE_FIRST && opcode < kPlaceholderFirst) {
        return &PreDecodeOglExt_EXC[opcode - SCM_EXT_OPCODE_FIRST];
    }
    if (opcode >= kPlaceholderFirst && opcode <= SCM_EXT_OPCODE_LAST) {
        return &PreDecode_EXC[kPlaceholderRow + (opcode - kPlaceholderFirst)];
    }
    return opcode < SCM_PREDECODE_ROWS ? &PreDecode_EXC[opcode] : nullptr;
}

uint32_t scmPreprocessDx9Dest_exc(uint32_t token, uint32_t* pRelative, SCM_SHADER_INFO_EXC* pInfo) {
    *pRelative = 0;
    if (!scmDx9IsParameter(token)) {
        return 0;
    }
    *pRelative = scmDx9IsRelative(token) && isVertexShaderAtLeast(pInfo, 0x300) ? 1 : 0;
    return scmDx9WriteMask(token);
}

// Address tokens for sources exist from vertex shader 2.0 and pixel shader 3.0 on; below that the
// relative bit brings no extra word, and skipping one would put the walk out of step.
uint32_t scmPreprocessDX9Src_exc(uint32_t token, uint32_t* pRelative, SCM_SHADER_INFO_EXC* pInfo) {
    *pRelative = scmDx9IsRelative(token) && (isVertexShaderAtLeast(pInfo, 0x200) || isPixelShaderAtLeast(pInfo, 0x300))
                     ? 1
                     : 0;
    return scmDx9RegType(token);
}

void scmCollectShaderInformation(SCM_SHADER_INFO_EXC* pInfo, const PRE_DECODE_INSTR_EXC_tag* pRow, uint32_t mask) {
    // Flow rows count their HIR four times.
    addCount(pInfo->hirEstimate, static_cast<uint64_t>(pRow->hirCount) * (pRow->flow ? 4 : 1));
    addCount(pInfo->dstCount, pRow->dstCount);
    addCount(pInfo->srcCount, pRow->srcCount);
    // For example, 2 MIR per channel with mask 7 gives 3 channels and so 6 MIR instructions, 6
    // definitions and 12 uses. A row that is not per-channel ignores the mask.
    const uint32_t channels = pRow->perChannel ? std::popcount(mask & kAllChannels) : 1;
    const uint64_t mir = static_cast<uint64_t>(pRow->mirPerChannel) * channels;
    addCount(pInfo->mirEstimate, mir);
    addCount(pInfo->defEstimate, mir);
    addCount(pInfo->useEstimate, 2 * mir);
    // This list is separate from the row's flow field, which only scales HIR; a new flow opcode
    // has to be considered in both places.
    if (isFlowOpcode(pRow->opcode)) {
        addCount(pInfo->flowCount, 1);
    }
    // A hull-shader phase becomes a routine of its own, like a label.
    if (pRow->opcode == SCM_DX9_OP_LABEL || pRow->opcode == kDx10Label ||
        (pRow->opcode >= SCM_OP_DX11_HS_CONTROL_POINT_PHASE && pRow->opcode <= SCM_OP_DX11_HS_JOIN_PHASE)) {
        addCount(pInfo->labelCount, 1);
        addCount(pInfo->labelCount2, 1);
        addCount(pInfo->flowCount, 3);
    }
}

// The D3D9 token forms end at shader model 3; a version of 4 or above would have the
// decoding read the stream in the D3D10 forms this walk does not follow.
constexpr uint32_t kLastDx9Major = 3;

int scmPreprocessMSTokenDX9(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens, uint32_t words) {
    if (words == 0 || scmShaderMajor(pTokens[0]) > kLastDx9Major) {
        return SCM_STATUS_INVALID;
    }
    // Starts at word 1, past the version token. The walk succeeds only on reaching the end token.
    TokenCursor cursor{pTokens, words, 1};
    for (;;) {
        uint32_t token = 0;
        if (!cursor.take(&token)) {
            return SCM_STATUS_INVALID;  // no end token within the count
        }
        const uint32_t opcode = scmDx9Opcode(token);
        if (opcode == SCM_DX9_END) {
            return SCM_STATUS_SUCCESS;
        }
        if (opcode == SCM_DX9_COMMENT) {
            cursor.pos += scmDx9CommentLength(token);
        } else if (opcode != SCM_DX9_PHASE &&
                   (opcode > SCM_DX9_LAST_OPCODE || !prescanDx9Instruction(pInfo, token, cursor))) {
            return SCM_STATUS_INVALID;
        }
    }
}

int scmPreprocessMSTokenDX10(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens, uint32_t words) {
    if (words < SCM_DX10_HEADER_WORDS) {
        return SCM_STATUS_INVALID;
    }
    // The second token holds the length of the whole program, header included. Words after it are
    // ignored, but a length beyond the given count is refused.
    const uint32_t length = pTokens[1];
    if (length <= SCM_DX10_HEADER_WORDS) {
        return SCM_STATUS_SUCCESS;  // an empty program
    }
    if (length > words) {
        return SCM_STATUS_INVALID;
    }
    for (uint32_t pos = SCM_DX10_HEADER_WORDS; pos < length;) {
        const uint32_t extent = prescanDx10Instruction(pInfo, pTokens, pos, length);
        if (extent == 0) {
            return SCM_STATUS_INVALID;
        }
        // Each extent is between 1 and length - pos, so the loop advances and stops exactly at
        // length.
        pos += extent;
    }
    return SCM_STATUS_SUCCESS;
}

int scmPreprocessMSTokenForAllocation(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens) {
    // The limit only caps the walk and says nothing about the buffer, so the stream must contain
    // its own end token or a correct length token.
    return scmPreprocessMSTokenForAllocation(pInfo, pTokens, SCM_MAX_TOKEN_WORDS);
}

int scmPreprocessMSTokenForAllocation(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens, uint32_t words) {
    if (words == 0) {
        return SCM_STATUS_INVALID;
    }
    const int status = scmIsDx10Stream(pTokens[0]) ? scmPreprocessMSTokenDX10(pInfo, pTokens, words)
                                                   : scmPreprocessMSTokenDX9(pInfo, pTokens, words);
    // On failure no pool size is added and no heap is made, but the counters keep what the walk
    // had added so far.
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    // The sizes must be summed before the heap is created.
    addPoolSizes(pInfo);
    return scmInitScratchBuffer_exc(pInfo);
}

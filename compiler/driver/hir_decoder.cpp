/*
 * Turns a shader's token stream, D3D9-style or D3D10/D3D11, into the linked list of HIR
 * instructions that starts at the shader info's hirHead. A walk takes one instruction at a time:
 * it finds the opcode's table row, appends a record, lets the row's decoder read operands through
 * a bounded cursor, and then applies the opcode to the block structure. For D3D9 the common code
 * reads the sources after the row's decoder has run; for D3D10 the decoder reads all operands. The
 * list tail and the open blocks live for one walk only. A failure ends the walk but leaves the
 * records appended so far on the list, so a caller must check the status before using it.
 */
#include "compiler/driver/hir_decoder.h"

#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/token_formats.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/token_prescan.h"

namespace {

// D3D10/D3D11 opcodes are numbered after SCM_DX10_OPCODE_BASE has been added, which lets them
// share one number space, and the nesting table below, with the D3D9 ones.
constexpr uint32_t kDx9Mov = 1;
constexpr uint32_t kDx10Ret = 190;
constexpr uint32_t kDx10CustomData = 181;
constexpr uint32_t kDx10Resinfo = 189;
constexpr uint32_t kDx10Sampleinfo = 239;
constexpr uint32_t kDx10Case = 134;
constexpr uint32_t kSwzZero = 4, kSwzOne = 5;  // swz lane controls of the constants 0 and 1

// ---- block structure -------------------------------------------------------------------

enum class Block : uint8_t { If, IfElse, Loop, Rep, Switch };

// What an instruction does to the block structure.
enum class Nesting : uint8_t { OpenIf, Else, EndIf, OpenLoop, EndLoop, OpenRep, EndRep, OpenSwitch, Case,
                               EndSwitch, Outermost };

struct NestingRow {
    uint32_t opcode;
    Nesting effect;
};

// Labels and hull-shader phases start code outside every block.
constexpr NestingRow kNesting[] = {
    {40, Nesting::OpenIf},      {41, Nesting::OpenIf},     {42, Nesting::Else},        {43, Nesting::EndIf},
    {27, Nesting::OpenLoop},    {29, Nesting::EndLoop},    {38, Nesting::OpenRep},     {39, Nesting::EndRep},
    {30, Nesting::Outermost},   {159, Nesting::OpenIf},    {146, Nesting::Else},       {149, Nesting::EndIf},
    {176, Nesting::OpenLoop},   {150, Nesting::EndLoop},   {204, Nesting::OpenSwitch}, {134, Nesting::Case},
    {138, Nesting::Case},       {151, Nesting::EndSwitch}, {172, Nesting::Outermost},  {241, Nesting::Outermost},
    {242, Nesting::Outermost},  {243, Nesting::Outermost}, {244, Nesting::Outermost},
};

// The open blocks of the stream: each kind (ifs, loops and repeats, switches) nests at
// most 64 deep, as deep as the lowering's stacks go.
class BlockNesting {
public:
    static constexpr uint32_t kMaxDepth = 64;

    // False when the instruction leaves the structure unbalanced or too deep.
    bool apply(INSTR_DESCRIPTOR* pInst) {
        // An opcode without a row leaves the block structure as it is and is accepted.
        for (const NestingRow& row : kNesting) {
            if (row.opcode == pInst->opcode) {
                return apply(row.effect, pInst);
            }
        }
        return true;
    }

    bool closed() const { return depth_ == 0; }

private:
    // The three kinds count separately, so 64 open ifs still leave room for 64 loops. IfElse
    // counts as an if, which is why an else can replace the stack entry without touching a
    // counter.
    static uint32_t kindOf(Block block) {
        return block == Block::Switch ? 2 : (block == Block::Loop || block == Block::Rep ? 1 : 0);
    }

    bool apply(Nesting effect, INSTR_DESCRIPTOR* pInst) {
        switch (effect) {
        case Nesting::OpenIf:
            return open(Block::If);
        case Nesting::Else:
            return enterElse();
        case Nesting::EndIf:
            // The match is tested first, so close() runs only with a block on the stack and depth_
            // cannot drop below zero.
            return (top(Block::If) || top(Block::IfElse)) && close();
        case Nesting::OpenLoop:
            return open(Block::Loop);
        case Nesting::EndLoop:
            // Loops and repeats share a depth counter but not their end: an EndLoop on an open Rep
            // is refused.
            return top(Block::Loop) && close();
        case Nesting::OpenRep:
            return open(Block::Rep);
        case Nesting::EndRep:
            return top(Block::Rep) && close();
        case Nesting::OpenSwitch:
            return openSwitch(pInst);
        case Nesting::Case:
            // The switch must be the innermost block, so a case inside an if within the switch is
            // refused. Opcode 138 has the same rule but is not linked into the case list; only
            // kDx10Case is.
            return top(Block::Switch) && (pInst->opcode != kDx10Case || chainCase(pInst));
        case Nesting::EndSwitch:
            return top(Block::Switch) && close();
        case Nesting::Outermost:
            return closed();
        }
        return true;
    }

    bool open(Block block) {
        uint32_t& opened = opened_[kindOf(block)];
        // Tested before anything changes: the 64th open block of a kind is accepted, the 65th
        // refused.
        if (opened == kMaxDepth) {
            return false;
        }
        ++opened;
        blocks_[depth_++] = block;
        return true;
    }

    bool top(Block block) const { return depth_ != 0 && blocks_[depth_ - 1] == block; }

    // An if takes one else.
    bool enterElse() {
        if (!top(Block::If)) {
            return false;
        }
        // The changed entry no longer matches Block::If, which makes a second else fail, while
        // EndIf accepts either form.
        blocks_[depth_ - 1] = Block::IfElse;
        return true;
    }

    bool openSwitch(INSTR_DESCRIPTOR* pSwitch) {
        if (!open(Block::Switch)) {
            return false;
        }
        // open() has already counted this switch, so its slot is the count minus one: the
        // outermost switch uses slot 0. The null lastCase marks a switch without cases.
        switches_[opened_[2] - 1] = {pSwitch, nullptr};
        return true;
    }

    bool close() {
        // depth_ is lowered first, so that it indexes the block being closed, whose kind then
        // gives the counter to lower.
        --opened_[kindOf(blocks_[--depth_])];
        return true;
    }

    // A case joins the case list of the innermost open switch.
    bool chainCase(INSTR_DESCRIPTOR* pCase) {
        // After an inner switch closes, the count again points at the outer switch, whose list
        // goes on where it stopped. For cases A and B, the switch's firstCase is A, A's nextCase
        // is B and B's nextCase is null, in stream order.
        OpenSwitch& open = switches_[opened_[2] - 1];
        pCase->nextCase = nullptr;
        if (open.lastCase == nullptr) {
            open.instruction->firstCase = pCase;
        } else {
            open.lastCase->nextCase = pCase;
        }
        open.lastCase = pCase;
        return true;
    }

    struct OpenSwitch {
        INSTR_DESCRIPTOR* instruction;
        INSTR_DESCRIPTOR* lastCase;
    };

    // Three kinds of at most kMaxDepth blocks each bound depth_ at 192, so the per-kind test in
    // open() also keeps this array within its size.
    Block blocks_[3 * kMaxDepth] = {};
    uint32_t depth_ = 0;
    uint32_t opened_[3] = {};
    OpenSwitch switches_[kMaxDepth + 1] = {};
};

// ---- the HIR list under construction ---------------------------------------------------

class HirList {
public:
    // Clearing the head drops any list from an earlier walk and lets append() recognise the first
    // instruction.
    explicit HirList(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo) { pInfo->hirHead = nullptr; }

    // A new instruction appended to the list, or null when the pool cannot grow.
    INSTR_DESCRIPTOR* append(uint32_t opcode) {
        // The record is linked before its operands are decoded. Its predecessor is therefore
        // already reachable through prev, which splitCoissuedPair needs.
        INSTR_DESCRIPTOR* pInst = scmGetHirInstFromFree_exc(info_);
        if (pInst == nullptr || scmInsertHirInst_exc(&tail_, info_, pInst, 0) != SCM_STATUS_SUCCESS) {
            return nullptr;
        }
        if (info_->hirHead == nullptr) {
            info_->hirHead = pInst;
        }
        pInst->opcode = opcode;
        // The operand flags start empty because later code, such as readsRegister, takes a set bit
        // to mean that the operand was decoded.
        pInst->instFlags = 0;
        pInst->firstCase = nullptr;
        pInst->nextCase = nullptr;
        return pInst;
    }

    SCM_SHADER_INFO_EXC* info() const { return info_; }

private:
    SCM_SHADER_INFO_EXC* info_;
    INSTR_DESCRIPTOR* tail_ = nullptr;
};

// ---- D3D9-style ------------------------------------------------------------------------

bool isPixelShader1x(uint32_t version) {
    // The low 16 bits hold major and minor version: 1.4 is 0x104 and below 0x200, 2.0 is not.
    return scmShaderType(version) == SCM_SHADER_PIXEL && (version & 0xFFFF) < 0x200;
}

// Reads the sources of an instruction: `remaining` sources, or from version 2.0 on
// `remaining` tokens, of which an address token takes one. At most five sources fit.
bool decodeDx9Sources(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t remaining,
                      bool tokensCounted) {
    // With tokensCounted and remaining = 3, a relative source 0 takes its own token and an address
    // token, which leaves 1 token for source 1. Without it, remaining counts operands, and the
    // address token is read on top of them.
    for (uint32_t source = 0; remaining > 0; ++source) {
        uint32_t token = 0;
        uint32_t relative = 0;
        // The source limit is tested before the token is read, so no slot past the last source is
        // ever decoded.
        if (source == SCM_HIR_SRC_COUNT || !scmTakeToken(pCursor, &token) ||
            !scmDecodeDx9Src_exc(token, source, pInst, &relative)) {
            return false;
        }
        --remaining;
        if (relative) {
            // An address token needs one more counted token. If none is left the function fails at
            // once, so the wrapped counter is never used.
            if ((tokensCounted && remaining-- == 0) || !scmTakeToken(pCursor, &token) ||
                !scmDecodeDx9AddressToken_exc(token, pInst, scmHirIndexSlot(source))) {
                return false;
            }
        }
    }
    return true;
}

// Compares register type and number but not components. A pair that touches different components
// of one register therefore counts as dependent, which costs an extra mov but keeps the result.
bool readsRegister(const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& dst) {
    for (uint32_t source = 0; source < SCM_HIR_SRC_COUNT; ++source) {
        if ((pInst->instFlags & scmHirHasSrc(source)) && pInst->src[source].regType == dst.regType &&
            pInst->src[source].regNum == dst.regNum) {
            return true;
        }
    }
    return false;
}

// Pixel shaders 1.x: when the second of a co-issued pair reads what the first writes,
// the first writes a compiler temporary instead, and a mov after the pair brings the
// result to its destination, so that both read the old value. The result modifiers stay
// with the destination: applied once, by the mov.
bool splitCoissuedPair(HirList& list, INSTR_DESCRIPTOR* pSecond) {
    // Must run while the second instruction is the last on the list: prev is then the first of the
    // pair, and the appended mov lands after both.
    INSTR_DESCRIPTOR* pFirst = pSecond->prev;
    if (pFirst == nullptr || !(pFirst->instFlags & SCM_HIR_HAS_DST) || !readsRegister(pSecond, pFirst->dst[0])) {
        return true;
    }
    INSTR_DESCRIPTOR* pMov = list.append(kDx9Mov);
    if (pMov == nullptr) {
        return false;
    }
    const uint32_t temporary = scmNextTmpRegNo_exc(list.info());
    pMov->controls = 0;
    // The destination is copied whole, with its modifiers, before the first instruction is
    // redirected below; the other way round the mov would write the temporary itself.
    pMov->dst[0] = pFirst->dst[0];
    pMov->instFlags = SCM_HIR_HAS_DST | scmHirHasSrc(0);
    pMov->src[0] = {};
    pMov->src[0].regType = SCM_HIR_TEMP;
    pMov->src[0].regNum = temporary;
    // Identity swizzle: each component of the temporary goes back to the same component of the
    // destination.
    for (uint32_t c = 0; c < 4; ++c) {
        pMov->src[0].swizzle[c] = c;
    }
    // For a pair where the first writes r0 and the second reads r0, the first now writes the
    // temporary, the second still sees the old r0, and the mov then sets r0. Fields not assigned
    // here keep their decoded values.
    VSDESTINATION_tag& redirected = pFirst->dst[0];
    redirected.regType = SCM_HIR_TEMP;
    redirected.regNum = temporary;
    redirected.index0 = 0;
    redirected.dstModifier = 0;
    redirected.shiftScale = 0;
    redirected.relative = 0;
    return true;
}

// One instruction whose opcode token has been read; the cursor ends at the stream's end.
int decodeDx9Instruction(SCM_COMPILERINFO_EXC* pCompiler, HirList& list, BlockNesting& blocks,
                         SCM_TOKEN_CURSOR_EXC* pCursor, uint32_t token) {
    const uint32_t version = list.info()->shaderVersion;
    const bool lengthGiven = (version & 0xFFFF) >= 0x200;
    const DECODE_INSTR_EXC_tag* pRow = nullptr;
    // Looked up before anything is appended, so an unknown opcode adds no record.
    if (scmGetDecoderEntry_exc(&pRow, scmDx9Opcode(token)) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_INVALID;
    }
    // From version 2.0 on the instruction's own tokens are bounded by its length.
    SCM_TOKEN_CURSOR_EXC cursor = *pCursor;
    if (lengthGiven) {
        // The length is compared with the words left before the end pointer is formed from it, so
        // the narrowed cursor stays inside the stream.
        if (scmDx9Length(token) > static_cast<uint32_t>(pCursor->end - pCursor->pos)) {
            return SCM_STATUS_INVALID;
        }
        cursor.end = cursor.pos + scmDx9Length(token);
    }
    INSTR_DESCRIPTOR* pInst = list.append(scmDx9Opcode(token));
    if (pInst == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // Bits 16 to 23 of the opcode token are the controls; bit 30 marks the second instruction of a
    // co-issued pair.
    pInst->controls = (token >> 16) & 0xFF;
    pInst->hirFlags |= (token >> 30) & 1 ? SCM_HIRF_COISSUE : 0;
    uint32_t sourceAddress = 0;
    uint32_t destinationAddress = 0;
    if (!pRow->pfnDecodeHir(pCompiler, &cursor, pInst, &sourceAddress, &destinationAddress)) {
        return SCM_STATUS_INVALID;
    }
    const bool predicated = scmDx9IsPredicated(token);
    uint32_t predicate = 0;
    // The predicate token stands between the destination and the sources, so it must be read here.
    // Versions below 2.0 may not have one.
    if (predicated && (!lengthGiven || !scmTakeToken(&cursor, &predicate) || !scmDecodeDx9PredSrc_exc(predicate, pInst))) {
        return SCM_STATUS_INVALID;
    }
    // When the row names no sources, its decoder has to take all operands itself.
    if (pRow->srcCount != 0) {
        const uint32_t destinationTokens = (pInst->instFlags & SCM_HIR_HAS_DST ? 1 : 0) + destinationAddress;
        uint32_t sources = scmGetDx9SourceLength_exc(version, token, pRow->srcCount, destinationTokens);
        // The source count still includes the predicate token already read, so one is taken off; a
        // count of zero is refused before it could wrap into a huge number.
        if ((predicated && sources-- == 0) || !decodeDx9Sources(&cursor, pInst, sources, lengthGiven)) {
            return SCM_STATUS_INVALID;
        }
    }
    // From version 2.0 on the operands must use up the stated length exactly; a leftover token
    // makes the stream invalid.
    if ((lengthGiven && cursor.pos != cursor.end) || !blocks.apply(pInst)) {
        return SCM_STATUS_INVALID;
    }
    // The caller's cursor moves only now, past everything the local copy consumed.
    pCursor->pos = cursor.pos;
    const bool coissued = (pInst->hirFlags & SCM_HIRF_COISSUE) != 0;
    // The split can fail only when no record can be appended, hence the out-of-memory status.
    return !coissued || !isPixelShader1x(version) || splitCoissuedPair(list, pInst) ? SCM_STATUS_SUCCESS
                                                                                     : SCM_STATUS_OUT_OF_MEMORY;
}

// ---- D3D10/D3D11 -----------------------------------------------------------------------

bool hasDx10Row(uint32_t opcode) {
    // Run before scmGetDecoder, which returns a row without a status to check.
    const DECODE_INSTR_EXC_tag* pRow = nullptr;
    return scmGetDX10DecoderEntry_exc(&pRow, opcode) == SCM_STATUS_SUCCESS;
}

// Extended opcode tokens: texel offsets, the resource dimension, four return types.
bool readExtendedOpcodeTokens(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t token) {
    // Each extension token says itself whether another follows, so token is overwritten on every
    // turn. A type without a case is skipped, but the chain is still followed.
    while (scmDx10IsExtended(token)) {
        if (!scmTakeToken(pCursor, &token)) {
            return false;
        }
        switch (token & 0x3F) {
        case 1:
            // Twelve bits from bit 9 up: three 4-bit texel offsets, kept packed as they stand in
            // the token.
            pInst->dst[0].auxWord = (token >> 9) & 0xFFF;
            break;
        case 2:
            pInst->resourceDimension = static_cast<uint8_t>((token >> 6) & 0x1F);
            pInst->hirFlags |= SCM_HIRF_DIM_FROM_EXTENSION;
            break;
        case 3:
            // The cast keeps 16 bits from bit 6 up, four bits for each of the four return types.
            pInst->returnTypes = static_cast<uint16_t>(token >> 6);
            break;
        default:
            break;
        }
    }
    return true;
}

// A custom-data block at pos: an immediate constant buffer becomes a HIR instruction
// pointing at its data; other classes are passed over. Its length in words, or 0.
uint32_t decodeCustomData(HirList& list, const uint32_t* pTokens, uint32_t pos, uint32_t length, int* pStatus) {
    // The second word is the block's length, header included. If it lies past the end, 0 is used,
    // which the next test refuses.
    const uint32_t words = pos + 1 < length ? pTokens[pos + 1] : 0;
    // pos is below length here, so the subtraction cannot wrap. On this return the status is left
    // alone and the caller's SCM_STATUS_INVALID stands.
    if (words < SCM_DX10_HEADER_WORDS || words > length - pos) {
        return 0;
    }
    const uint32_t dataClass = scmDx10CustomDataClass(pTokens[pos]);
    if (dataClass != SCM_DX10_CUSTOM_DATA_ICB) {
        return words;
    }
    INSTR_DESCRIPTOR* pInst = list.append(kDx10CustomData);
    if (pInst == nullptr) {
        *pStatus = SCM_STATUS_OUT_OF_MEMORY;
        return 0;
    }
    pInst->controls = (pTokens[pos] >> 11) & 0x1FFF;
    pInst->customDataClass = dataClass;
    pInst->customDataWords = words - SCM_DX10_HEADER_WORDS;
    // Points into the token stream without copying, as does icbData, so the tokens must outlive
    // the HIR and the shader info's use of them.
    pInst->customDataPtr = pTokens + pos + SCM_DX10_HEADER_WORDS;
    list.info()->icbData = pInst->customDataPtr;
    // An entry is four words: 16 data words give 4 entries, and a remainder is not counted.
    list.info()->icbEntries = pInst->customDataWords / 4;
    return words;
}

// One instruction at pos; its length in words, or 0 with the status.
uint32_t decodeDx10Instruction(SCM_COMPILERINFO_EXC* pCompiler, HirList& list, BlockNesting& blocks,
                               const uint32_t* pTokens, uint32_t pos, uint32_t length, int* pStatus) {
    // The status is set to invalid up front, so the plain "return 0" exits below report a
    // malformed stream; only an allocation failure or success replaces it.
    const uint32_t token = pTokens[pos];
    const uint32_t opcode = scmDx10Opcode(token + SCM_DX10_OPCODE_BASE);
    *pStatus = SCM_STATUS_INVALID;
    if (!hasDx10Row(opcode)) {
        return 0;
    }
    // Handled before the ordinary length is read, because a custom-data block carries its length
    // in its second word.
    if (opcode == kDx10CustomData) {
        const uint32_t extent = decodeCustomData(list, pTokens, pos, length, pStatus);
        *pStatus = extent != 0 ? SCM_STATUS_SUCCESS : *pStatus;
        return extent;
    }
    const uint32_t words = scmDx10Length(token);
    // A length of zero would not move the walk forward, and 0 is also this function's failure
    // value.
    if (words == 0 || words > length - pos) {
        return 0;
    }
    INSTR_DESCRIPTOR* pInst = list.append(opcode);
    if (pInst == nullptr) {
        *pStatus = SCM_STATUS_OUT_OF_MEMORY;
        return 0;
    }
    pInst->controls = (token >> 11) & 0x1FFF;
    // The cursor ends with this instruction, so a decoder that asks for too many operands fails
    // and cannot read into the next one.
    SCM_TOKEN_CURSOR_EXC cursor{pTokens + pos + 1, pTokens + pos + words};
    if (!readExtendedOpcodeTokens(&cursor, pInst, token)) {
        return 0;
    }
    // The two lowest control bits, token bits 11 and 12, select the return type of these two
    // queries.
    if (opcode == kDx10Resinfo || opcode == kDx10Sampleinfo) {
        pInst->returnType = static_cast<uint8_t>(pInst->controls & 3);
    }
    const DECODE_INSTR_EXC_tag* pRow = scmGetDecoder(opcode);
    // Local copies, since the decoder receives the counts by address.
    uint32_t dstCount = pRow->dstCount;
    uint32_t srcCount = pRow->srcCount;
    // The length is the instruction's extent: words the operands leave (samplepos carries
    // one) are passed over.
    if (!pRow->pfnDecodeHir(pCompiler, &cursor, pInst, &dstCount, &srcCount) || !blocks.apply(pInst)) {
        return 0;
    }
    *pStatus = SCM_STATUS_SUCCESS;
    return words;
}

// Reads `count` value words into source 0's immediates.
bool readValues(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!scmTakeToken(pCursor, &pInst->src[0].srcValue[i])) {
            return false;
        }
    }
    return true;
}

// A destination without an address token.
bool readDx9Destination(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst) {
    // A relative destination would need an address token that the declaring instructions have no
    // place for, so it is refused.
    uint32_t token = 0;
    uint32_t relative = 0;
    return scmTakeToken(pCursor, &token) && scmDecodeDx9Dest_exc(token, pInst, &relative) && !relative;
}

}  // namespace

// ---- generic HIR decoders --------------------------------------------------------------

int scmHirPass_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR*, uint32_t*, uint32_t*) { return 1; }

// A row with this decoder makes its opcode invalid: the walk stops with SCM_STATUS_INVALID.
int scmHirFail_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR*, uint32_t*, uint32_t*) { return 0; }

// Consumes no token; any sources are then read by decodeDx9Instruction.
int scmHirNoDst_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR*, uint32_t*, uint32_t*) { return 1; }

// Leaves in *pDestAddress whether an address token followed the destination. decodeDx9Instruction
// adds that to the destination's token count when it works out how many sources remain.
int scmHirWithDst_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                      uint32_t* pDestAddress) {
    uint32_t token = 0;
    if (!scmTakeToken(pCursor, &token) || !scmDecodeDx9Dest_exc(token, pInst, pDestAddress)) {
        return 0;
    }
    return !*pDestAddress ||
           (scmTakeToken(pCursor, &token) && scmDecodeDx9AddressToken_exc(token, pInst, SCM_HIR_DST_INDEX_SLOT));
}

int scmDclHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                  uint32_t*) {
    // The usage token precedes the register here, whereas the def forms put the register first.
    if (!readValues(pCursor, pInst, 1) || !readDx9Destination(pCursor, pInst)) {
        return 0;
    }
    // A sampler declaration records its texture type (usage-token bits 27 to 30).
    if (pInst->dst[0].regType == SCM_HIR_SAMPLER) {
        // For a usage token of 0x90000000 the shift gives 0x12 and the mask drops bit 31, leaving
        // type 2, a 2D texture.
        pInst->owner->samplerTypes[pInst->dst[0].regNum] = (pInst->src[0].srcValue[0] >> 27) & 0xF;
    }
    return 1;
}

int scmDefHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                  uint32_t*) {
    // The four constant words are stored as raw bits in source 0's immediates.
    return readDx9Destination(pCursor, pInst) && readValues(pCursor, pInst, 4);
}

int scmDefbHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                   uint32_t*) {
    return readDx9Destination(pCursor, pInst) && readValues(pCursor, pInst, 1);
}

// Reads the destination, source 0 and then a word of lane controls, with an address token after
// either register that is relative.
int scmSwzHir_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                  uint32_t* pSourceAddress, uint32_t* pDestAddress) {
    uint32_t token = 0;
    if (!scmHirWithDst_exc(pCompiler, pCursor, pInst, pSourceAddress, pDestAddress) ||
        !scmTakeToken(pCursor, &token) || !scmDecodeDx9Src_exc(token, 0, pInst, pSourceAddress) ||
        (*pSourceAddress &&
         (!scmTakeToken(pCursor, &token) || !scmDecodeDx9AddressToken_exc(token, pInst, scmHirIndexSlot(0)))) ||
        !scmTakeToken(pCursor, &token)) {
        return 0;
    }
    // Four byte-sized lane controls: a component in the low four bits (4 zero, 5 one; 16
    // and up negated). The lowering reads them from the HIR word; source 0's selectors get
    // the component (0 for zero and one), so that every selector names one of four lanes.
    // A control whose low four bits name no lane is refused.
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t lane = (token >> (8 * c)) & 0xF;
        if (lane > kSwzOne) {
            return 0;
        }
        // For the word 0x05040100 the selectors become 0, 1, 0, 0; the last two lanes are the
        // constants 0 and 1, which only hirWord still tells apart from component 0.
        pInst->src[0].swizzle[c] = lane < kSwzZero ? lane : 0;
    }
    // Kept unmasked, since the negation bits are not carried over into the selectors.
    pInst->hirWord = token;
    return 1;
}

// Destinations are read before sources, in stream order, each decoder call moving the shared
// cursor. The counts come from the table row and are checked against the record's operand arrays
// first.
int scmDx10GenDestSrcHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                             uint32_t* pDstCount, uint32_t* pSrcCount) {
    if (*pDstCount > 2 || *pSrcCount > SCM_HIR_SRC_COUNT) {
        return 0;
    }
    for (uint32_t d = 0; d < *pDstCount; ++d) {
        if (!scmDecodeDX10Dest_exc(pCursor, pInst, &pInst->dst[d], pInst->controls)) {
            return 0;
        }
    }
    for (uint32_t s = 0; s < *pSrcCount; ++s) {
        if (!scmDecodeDX10Src_exc(pCursor, pInst, s)) {
            return 0;
        }
    }
    return 1;
}

// The named forms of the generic D3D10/D3D11 decoder.
#define SCM_GENERIC_DX10_HIR_DECODER(name)                                                                   \
    int name(SCM_COMPILERINFO_EXC* pCompiler, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,       \
             uint32_t* pDstCount, uint32_t* pSrcCount) {                                                    \
        return scmDx10GenDestSrcHir_exc(pCompiler, pCursor, pInst, pDstCount, pSrcCount);                    \
    }

// These behave alike. What resinfo and sampleinfo need beyond operands, their return type, has
// been set by decodeDx10Instruction before the decoder runs.
SCM_GENERIC_DX10_HIR_DECODER(scmDx10HirPass_exc)
SCM_GENERIC_DX10_HIR_DECODER(scmDx10ResinfoHir_exc)
SCM_GENERIC_DX10_HIR_DECODER(scmDx10SampleinfoHir_exc)
SCM_GENERIC_DX10_HIR_DECODER(scmDx10UmulHir_exc)
SCM_GENERIC_DX10_HIR_DECODER(scmDx10UdivHir_exc)

int scmSyncHirPass_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                       uint32_t* pDstCount, uint32_t* pSrcCount) {
    if (!scmDx10GenDestSrcHir_exc(pCompiler, pCursor, pInst, pDstCount, pSrcCount)) {
        return 0;
    }
    // The sync flags, token bits 11 to 14, go into the word that holds texel offsets for other
    // instructions. They are written after the operands, so they have the last word.
    pInst->dst[0].auxWord = pInst->controls & 0xF;
    return 1;
}

// ---- the walks -------------------------------------------------------------------------

int scmCodeGenHirForDx9_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens) {
    // Without a length from the caller the walk is bounded by SCM_MAX_TOKEN_WORDS, so the stream
    // has to carry its end token.
    return scmCodeGenHirForDx9_exc(pCompiler, pInfo, pTokens, SCM_MAX_TOKEN_WORDS);
}

int scmCodeGenHirForDx9_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens,
                            uint32_t words) {
    HirList list(pInfo);
    BlockNesting blocks;
    // Steps over the version token; the version used for decoding comes from the shader info. With
    // no words the cursor is empty and the first read fails.
    SCM_TOKEN_CURSOR_EXC cursor{pTokens + (words != 0 ? 1 : 0), pTokens + words};
    for (;;) {
        uint32_t token = 0;
        if (!scmTakeToken(&cursor, &token)) {
            return SCM_STATUS_INVALID;  // no end token
        }
        const uint32_t opcode = scmDx9Opcode(token);
        if (opcode == SCM_DX9_END) {
            return blocks.closed() ? SCM_STATUS_SUCCESS : SCM_STATUS_INVALID;
        }
        if (opcode == SCM_DX9_COMMENT) {
            // The comment's length is checked against the words left before the cursor jumps over
            // it.
            if (scmDx9CommentLength(token) > static_cast<uint32_t>(cursor.end - cursor.pos)) {
                return SCM_STATUS_INVALID;
            }
            cursor.pos += scmDx9CommentLength(token);
            continue;
        }
        // A phase marker has no operands and leaves no HIR record.
        if (opcode == SCM_DX9_PHASE) {
            continue;
        }
        const int status = decodeDx9Instruction(pCompiler, list, blocks, &cursor, token);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
}

int scmCodeGenHirForDX10_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens) {
    // The stream states its own length in its second word; this bound only caps what that word may
    // claim.
    return scmCodeGenHirForDX10_exc(pCompiler, pInfo, pTokens, SCM_MAX_TOKEN_WORDS);
}

int scmCodeGenHirForDX10_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pTokens,
                             uint32_t words) {
    HirList list(pInfo);
    // The header must be present before its length word can be read.
    if (words < SCM_DX10_HEADER_WORDS) {
        return SCM_STATUS_INVALID;
    }
    const uint32_t length = pTokens[1];
    if (length <= SCM_DX10_HEADER_WORDS) {
        // A stream with nothing after its header becomes a single ret, so the list is not empty on
        // success.
        return list.append(kDx10Ret) != nullptr ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
    }
    if (length > words) {
        return SCM_STATUS_INVALID;
    }
    BlockNesting blocks;
    // No end token is needed: each extent is at least 1 and at most length - pos, so pos grows
    // every turn and stops exactly at length.
    for (uint32_t pos = SCM_DX10_HEADER_WORDS; pos < length;) {
        int status = SCM_STATUS_SUCCESS;
        const uint32_t extent = decodeDx10Instruction(pCompiler, list, blocks, pTokens, pos, length, &status);
        if (extent == 0) {
            return status;
        }
        pos += extent;
    }
    // A program that ends inside an open block is invalid even though each instruction decoded.
    return blocks.closed() ? SCM_STATUS_SUCCESS : SCM_STATUS_INVALID;
}

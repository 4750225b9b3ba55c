#include "compiler/driver/input_patches.h"

#include <algorithm>
#include <bit>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/destination_patches.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/inputs.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/sampling_queries.h"

namespace {

constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t kNegate = 1;  // the source modifier code
constexpr uint32_t kSignBit = 0x40000000;  // what flips the front-face value's sense
constexpr uint32_t kVideoDeviceKind = 0x40000;
constexpr uint32_t kShadowSampleOpcode = 108;  // its source 1 is a texture register, no input
constexpr uint32_t kUsageSampleIndex = 35;
constexpr uint32_t kCoverageField = 3824;  // INTP_MOVMSK's field of the input coverage

// The vertex-indexed forms' group word.
constexpr uint32_t kVertexLoadMark = 0x10;
constexpr uint32_t kVertexGroupShift = 2;
// The domain point's conversion field.
constexpr uint32_t kDomainPointField = 1104;
// INTP_SAMP's sample field; INTP_MOVPOS's fields for x and y, their centroid forms and
// the sample mark.
constexpr uint32_t kSampleField = 255;
constexpr uint32_t kMovPosX = 0, kMovPosXCentroid = 512, kMovPosY = 256, kMovPosYCentroid = 768;
constexpr uint32_t kMovPosSample = 0x400;
// The constant buffer and element that hold the y transform of the video device.
constexpr uint32_t kYTransformBuffer = 19;
constexpr uint32_t kYTransformElement = 4;
constexpr uint32_t kYTransformBufferSize = 16;
// What entry 32 gains for the position's w: used, interpolated, perspective.
constexpr uint32_t kRhwEntryFlags = SCM_IO_USED | SCM_IO_KIND_MARK | SCM_IO_PERSPECTIVE;

uint32_t modelOf(const SCM_SHADER_INFO_EXC* pInfo) { return pInfo->shaderVersion & 0xFFFF; }
uint32_t stageOf(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderType(pInfo->shaderVersion); }

// Where the source is read from: its kind (input slot, system value or patch constant)
// and its entry in the input mapping tables.
struct InputRead {
    uint32_t kind;
    uint32_t entry;
};

bool inputType(const INSTR_DESCRIPTOR* pInst, uint32_t j) {
    const uint32_t type = pInst->src[j].regType;
    switch (type) {
    case SCM_HIR_TEXTURE: {
        const uint32_t model = modelOf(pInst->owner);
        return stageOf(pInst->owner) == SCM_SHADER_PIXEL && model >= 0x104 && model < 0x300 &&
               !(j == 1 && pInst->opcode == kShadowSampleOpcode);
    }
    case SCM_HIR_INPUT:
    case SCM_HIR_MISC_INPUT:
    case SCM_HIR_INTERNAL_INPUT:
    case SCM_HIR_TEXTURE_INPUT:
    case SCM_HIR_PRIMITIVE_ID:
    case SCM_HIR_INPUT_CONTROL_POINT:
    case SCM_HIR_OUTPUT_CONTROL_POINT:
    case SCM_HIR_PATCH_CONSTANT:
    case SCM_HIR_DOMAIN_POINT:
    case SCM_HIR_THREAD_ID:
    case SCM_HIR_THREAD_GROUP_ID:
    case SCM_HIR_THREAD_ID_IN_GROUP:
    case SCM_HIR_FLAT_THREAD_ID_IN_GROUP:
    case SCM_HIR_GS_INSTANCE_ID: return true;
    default: return false;
    }
}

// A D3D9 input read relative to the loop counter takes its entry from where the current
// loop starts, when the shader defines the loop's constant: the first register the loop
// reads.
uint32_t loopStartOffset(const INSTR_DESCRIPTOR* pInst, uint32_t j) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInst->owner->programInfo;
    const bool relative = (pInst->src[j].addrFlags & SCM_SRC_REL_INDEX) != 0;
    if (!relative || scmShaderMajor(pInst->owner->shaderVersion) > 3 || pProgram->loopDepth == 0 ||
        pInst->src[scmHirIndexSlot(j)].regType != SCM_HIR_LOOP_COUNTER) {
        return 0;
    }
    const uint32_t start = pProgram->loopStack[pProgram->loopDepth - 1].counterStart;
    return start != SCM_NONE ? start : 0;
}

// The entry is the slot the register mapping reads the input from: the declarations put
// each input there, and the loads must agree with them.
bool inputRead(const INSTR_DESCRIPTOR* pInst, uint32_t j, InputRead* pRead) {
    const VSSOURCE_tag& src = pInst->src[j];
    const RESOURCE_REQ_EXC request{src.regType, src.auxType, src.regNum, src.index0, 0};
    RESOURCE_EXC result{};
    if (!inputType(pInst, j) ||
        !scmResolveHirToMirMapping_exc(&request, &result, pInst->owner, pInst, nullptr, 0)) {
        return false;
    }
    if (result.kind != SCM_KIND_IO_SLOT && result.kind != SCM_KIND_SYSTEM_VALUE &&
        result.kind != SCM_KIND_PATCH_INPUT) {
        return false;
    }
    // A loop that starts below the first input names no entry of its own: the first.
    const uint32_t entry = result.regNo + loopStartOffset(pInst, j);
    *pRead = {result.kind, static_cast<int32_t>(entry) < 0 ? 0 : entry};
    return true;
}

// The table an entry lives in: hull and domain shaders read patch constants and output
// control points from tables of their own.
INPUT_MAPPING_EXC& tableOf(const INSTR_DESCRIPTOR* pInst, uint32_t j) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t stage = stageOf(pInfo);
    if (stage == SCM_SHADER_HULL || stage == SCM_SHADER_DOMAIN) {
        if (pInst->src[j].regType == SCM_HIR_PATCH_CONSTANT) {
            return pInfo->patchConstMap;
        }
        if (pInst->src[j].regType == SCM_HIR_OUTPUT_CONTROL_POINT) {
            return pInfo->outputMap;
        }
    }
    return pInfo->inputMap;
}

const IO_MAP_ENTRY_EXC* channelsOf(const INPUT_MAPPING_EXC& table, uint32_t entry) {
    return entry < SCM_IO_SLOTS ? table.entries[entry] : nullptr;
}

// The highest channel of the entry whose flags have one of `bits`; 3 when none has.
uint32_t repeatCount(const IO_MAP_ENTRY_EXC* pEntry, uint32_t bits) {
    for (uint32_t c = 4; pEntry != nullptr && c-- > 0;) {
        if (pEntry[c].laneFlags & bits) {
            return c;
        }
    }
    return 3;
}

// Whether any (or every) declared channel of the entry has the flag bits.
bool anyDeclared(const IO_MAP_ENTRY_EXC* pEntry, uint32_t bits, bool wanted) {
    for (uint32_t c = 0; pEntry != nullptr && c < 4; ++c) {
        if ((pEntry[c].laneFlags & SCM_IO_DECLARED) && ((pEntry[c].laneFlags & bits) != 0) == wanted) {
            return true;
        }
    }
    return false;
}

bool everyDeclared(const IO_MAP_ENTRY_EXC* pEntry, uint32_t bits) {
    bool declared = false;
    for (uint32_t c = 0; pEntry != nullptr && c < 4; ++c) {
        if (pEntry[c].laneFlags & SCM_IO_DECLARED) {
            declared = true;
            if (!(pEntry[c].laneFlags & bits)) {
                return false;
            }
        }
    }
    return declared;
}

bool entryHasUsage(const IO_MAP_ENTRY_EXC* pEntry, uint32_t usage, uint32_t usageIndex) {
    for (uint32_t c = 0; pEntry != nullptr && c < 4; ++c) {
        if ((pEntry[c].laneFlags & SCM_IO_DECLARED) && pEntry[c].usage == usage && pEntry[c].usageIndex == usageIndex) {
            return true;
        }
    }
    return false;
}

// Whether a channel the source reads has the usage.
bool readsUsage(const INSTR_DESCRIPTOR* pInst, uint32_t j, const InputRead& read, uint32_t usage) {
    const IO_MAP_ENTRY_EXC* pEntry = channelsOf(pInst->owner->inputMap, read.entry);
    for (uint32_t mask = scmGetActiveChannelMaskForHirSrc_exc(pInst, j); pEntry != nullptr && mask != 0;
         mask &= mask - 1) {
        if (pEntry[std::countr_zero(mask)].usage == usage) {
            return true;
        }
    }
    return false;
}

// ---- scratch instructions ------------------------------------------------------------------

// An unpredicated scratch copy of the instruction writing temporary t, channels `mask`.
INSTR_DESCRIPTOR scratchInto(const INSTR_DESCRIPTOR* pInst, uint32_t operands, uint32_t t, uint32_t mask) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    copy.pred2.flags = 0;
    scmDeriveOperands(&copy, operands);
    scmDeriveDstTemp(&copy, t, mask);
    copy.replicationCount = 0;
    return copy;
}

// Source 0 of the scratch := the input of source j, whole, unmodified.
void readInput(INSTR_DESCRIPTOR* pCopy, const INSTR_DESCRIPTOR* pInst, uint32_t j) {
    scmDeriveSrcHir(pCopy, 0, pInst, j);
    for (uint32_t c = 0; c < 4; ++c) {
        pCopy->src[0].swizzle[c] = c;
    }
    pCopy->src[0].srcModifier = 0;
}

// The instruction that a worker emitted first, for the fields the patch adds.
template <typename Emit>
MIR_INST_EXC* emitted(MIR_INST_EXC** ppCursor, Emit emit) {
    MIR_INST_EXC* pFirst = *ppCursor;
    return emit() ? pFirst : nullptr;
}

// t.c := a op b on the channels of `mask`, with one selector per source.
int twoSourceOp(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t mask,
                const VSSOURCE_tag& a, const VSSOURCE_tag& b,
                int (*worker)(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**), MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR op = scratchInto(pInst, SCM_OPERANDS_DS0S1, t, mask);
    op.src[0] = a;
    op.src[1] = b;
    return worker(pCompiler, &op, ppCursor);
}

VSSOURCE_tag tempSource(uint32_t t, uint32_t c) {
    VSSOURCE_tag src{};
    src.regType = SCM_HIR_TEMP;
    src.regNum = t;
    for (uint32_t& s : src.swizzle) {
        s = c;
    }
    return src;
}

VSSOURCE_tag tempSourceXyzw(uint32_t t) {
    VSSOURCE_tag src = tempSource(t, 0);
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = c;
    }
    return src;
}

VSSOURCE_tag immediateSource(uint32_t v) {
    VSSOURCE_tag src{};
    src.regType = SCM_HIR_IMMEDIATE;
    src.srcValue[0] = v;
    return src;
}

void moveImmediates(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t mask,
                    const uint32_t (&values)[4], MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR move = scratchInto(pInst, SCM_OPERANDS_DS0, t, mask);
    scmDeriveSrcRegister(&move, 0, SCM_HIR_IMMEDIATE, 0, SCM_SELECT_XYZW);
    std::copy(std::begin(values), std::end(values), move.src[0].srcValue);
    scmMovImmWorker_exc(pCompiler, &move, ppCursor);
}

// t.mask := a × b, the low half of the unsigned product.
int unsignedMultiply(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t mask,
                     const VSSOURCE_tag& a, const VSSOURCE_tag& b, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR mul = scratchInto(pInst, SCM_OPERANDS_DS0S1 | SCM_HIR_HAS_DST1, t, mask);
    mul.dst[1] = mul.dst[0];
    mul.dst[0].regType = SCM_HIR_NULL;  // the high half is not kept
    mul.dst[0].writeMask = 0;
    mul.src[0] = a;
    mul.src[1] = b;
    return scmUmulWorker_exc(pCompiler, &mul, ppCursor);
}

// ---- compute-shader identifiers --------------------------------------------------------------

// thread id = thread-group id × group dimensions + thread id in group (loaded in t).
int threadId(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t dims = scmNextTmpRegNo_exc(pInfo);
    const uint32_t group = scmNextTmpRegNo_exc(pInfo);
    const uint32_t (&size)[3] = pInfo->threadGroupSize;
    moveImmediates(pCompiler, pInst, dims, 0x7, {size[0], size[1], size[2], 0}, ppCursor);
    INSTR_DESCRIPTOR load = scratchInto(pInst, SCM_OPERANDS_DS0, group, 0x7);
    return scmThreadGrpIDPatch_exc(pCompiler, &load, ppCursor) &&
           unsignedMultiply(pCompiler, pInst, group, 0x7, tempSourceXyzw(group), tempSourceXyzw(dims), ppCursor) &&
           twoSourceOp(pCompiler, pInst, t, 0x7, tempSourceXyzw(group), tempSourceXyzw(t), scmIaddWorker_exc,
                       ppCursor);
}

// The flattened id in group x + y × X + z × X × Y, in t.x; unchanged when the group is
// one row.
int flattenedThreadId(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
                      MIR_INST_EXC** ppCursor) {
    const uint32_t (&size)[3] = pInst->owner->threadGroupSize;
    if (size[1] <= 1 && size[2] <= 1) {
        return 1;
    }
    const uint32_t strides[2] = {size[0], size[0] * size[1]};
    for (uint32_t c = 1; c < 3; ++c) {
        if (!unsignedMultiply(pCompiler, pInst, t, 1u << c, tempSource(t, c), immediateSource(strides[c - 1]),
                              ppCursor) ||
            !twoSourceOp(pCompiler, pInst, t, 0x1, tempSource(t, 0), tempSource(t, c), scmIaddWorker_exc, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

// t.z := 1 − x − y of the domain point in t.xy.
int domainPointZ(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
                 MIR_INST_EXC** ppCursor) {
    const uint32_t one = scmNextTmpRegNo_exc(pInst->owner);
    if (!twoSourceOp(pCompiler, pInst, t, 0x4, tempSource(t, 0), tempSource(t, 1), scmAddWorker_exc, ppCursor)) {
        return 0;
    }
    moveImmediates(pCompiler, pInst, one, 0x1, {kOne, 0, 0, 0}, ppCursor);
    VSSOURCE_tag sum = tempSource(t, 2);
    sum.srcModifier = kNegate;
    return twoSourceOp(pCompiler, pInst, t, 0x4, tempSource(one, 0), sum, scmAddWorker_exc, ppCursor);
}

// ---- loads of the other stages ----------------------------------------------------------------

uint32_t repeatOfSystemValue(const INSTR_DESCRIPTOR* pInst, uint32_t j) {
    switch (pInst->src[j].regType) {
    case SCM_HIR_PRIMITIVE_ID:
    case SCM_HIR_GS_INSTANCE_ID: return 0;
    case SCM_HIR_DOMAIN_POINT: return 1;
    case SCM_HIR_THREAD_ID:
    case SCM_HIR_THREAD_ID_IN_GROUP:
    case SCM_HIR_FLAT_THREAD_ID_IN_GROUP: return 2;
    default: {
        // The vertex and instance ids that the declarations put in an input register.
        const IO_MAP_ENTRY_EXC* pEntry = channelsOf(pInst->owner->inputMap, pInst->src[j].regNum);
        return repeatCount(pEntry, SCM_IO_USED | SCM_IO_DECLARED);
    }
    }
}

int loadSystemValue(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j, uint32_t t,
                    MIR_INST_EXC** ppCursor) {
    const uint32_t count = repeatOfSystemValue(pInst, j);
    INSTR_DESCRIPTOR load = scratchInto(pInst, SCM_OPERANDS_DS0, t, 0x1);
    readInput(&load, pInst, j);
    load.replicationCount = count;
    if (!scmIldSgvWorker_exc(pCompiler, &load, ppCursor)) {
        return 0;
    }
    switch (pInst->src[j].regType) {
    case SCM_HIR_DOMAIN_POINT: {
        INSTR_DESCRIPTOR convert = scratchInto(pInst, SCM_OPERANDS_DS0S1, t, 0x3);
        convert.src[0] = tempSourceXyzw(t);
        convert.src[1] = immediateSource(kDomainPointField);
        const bool readsZ = (scmGetActiveChannelMaskForHirSrc_exc(pInst, j) & 0x4) != 0;
        return scm2OP_ALU_exc(pCompiler, &convert, EU_FXTFL, ppCursor) &&
               (!readsZ || domainPointZ(pCompiler, pInst, t, ppCursor));
    }
    case SCM_HIR_THREAD_ID: return threadId(pCompiler, pInst, t, ppCursor);
    case SCM_HIR_FLAT_THREAD_ID_IN_GROUP: return flattenedThreadId(pCompiler, pInst, t, ppCursor);
    default: return 1;
    }
}

// The input group an ILD names: hull shaders read control points (group 2) and their own
// output control points (1); domain shaders read patch constants as group 1.
uint32_t inputGroup(const INSTR_DESCRIPTOR* pInst, uint32_t j) {
    const uint32_t type = pInst->src[j].regType;
    switch (stageOf(pInst->owner)) {
    case SCM_SHADER_HULL: return type == SCM_HIR_OUTPUT_CONTROL_POINT ? 1 : 2;
    case SCM_SHADER_DOMAIN: return type == SCM_HIR_PATCH_CONSTANT ? 1 : 0;
    default: return 0;
    }
}

bool twoDimensional(const SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t stage = stageOf(pInfo);
    return stage == SCM_SHADER_GEOMETRY || stage == SCM_SHADER_HULL || stage == SCM_SHADER_DOMAIN;
}

// t.x := the index in `indexSlot` (an x# index loaded first) + `base`.
uint32_t indexPlus(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t indexSlot, uint32_t base,
                   MIR_INST_EXC** ppCursor) {
    if (pInst->src[indexSlot].regType == SCM_HIR_INDEXABLE_TEMP) {
        scmMirSrcDX10xSharpPatch_exc(pCompiler, pInst, indexSlot, ppCursor);
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    VSSOURCE_tag index = pInst->src[indexSlot];
    const uint32_t c = index.swizzle[0];
    for (uint32_t& s : index.swizzle) {
        s = c;
    }
    twoSourceOp(pCompiler, pInst, t, 0x1, index, immediateSource(base), scmIaddWorker_exc, ppCursor);
    return t;
}

// The add that made an input index counts input registers from the one the source names;
// the inputs lie where the allocation places them, so the add joins the list of input
// index adds that back-patching rebases onto those locations.
void listInputIndexAdd(const INSTR_DESCRIPTOR* pInst, uint32_t j, MIR_INST_EXC* pAdd) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t stage = stageOf(pInfo);
    if ((stage != SCM_SHADER_VERTEX && stage != SCM_SHADER_GEOMETRY && stage != SCM_SHADER_PIXEL) ||
        &tableOf(pInst, j) != &pInfo->inputMap ||
        pAdd == nullptr || pAdd->opcodeWord != EU_IADDI) {
        return;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    pAdd->opcodeWord = EU_IADD_INDEX;
    scmSetMirFlag(pAdd, SCM_MIRF_INPUT_INDEX_ADD, true);
    pAdd->exitLink = pProgram->indexAddList;
    pProgram->indexAddList = pAdd;
}

int loadInput(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, const InputRead& read,
              uint32_t t, MIR_INST_EXC** ppCursor) {
    const VSSOURCE_tag& src = pInst->src[j];
    INPUT_MAPPING_EXC& table = tableOf(pInst, j);
    IO_MAP_ENTRY_EXC* pEntry = read.entry < SCM_IO_SLOTS ? table.entries[read.entry] : nullptr;
    if (stageOf(pInst->owner) == SCM_SHADER_VERTEX && pEntry != nullptr) {
        for (uint32_t mask = scmGetActiveChannelMaskForHirSrc_exc(pInst, j); mask != 0; mask &= mask - 1) {
            pEntry[std::countr_zero(mask)].laneFlags |= SCM_IO_USED;
        }
    }
    const uint32_t count = repeatCount(pEntry, SCM_IO_USED | SCM_IO_DECLARED);
    const uint32_t group = inputGroup(pInst, j);
    const bool twoDim = twoDimensional(pInst->owner);
    // The register index is relative in the D3D9 forms and where the last index of a D3D10
    // operand is; a relative first index alone indexes the vertex.
    const bool vertexIndexed = twoDim && (src.addrFlags & SCM_SRC_REL_FIRST) != 0;
    const bool indexed = (src.addrFlags & SCM_SRC_REL_INDEX) != 0 &&
                         ((src.addrFlags & SCM_SRC_REL_COMPANION) != 0 || !vertexIndexed);
    INSTR_DESCRIPTOR load = scratchInto(pInst, SCM_OPERANDS_DS0S1, t, 0x1);
    readInput(&load, pInst, j);
    load.src[0].addrFlags = static_cast<uint8_t>(load.src[0].addrFlags & ~SCM_SRC_REL_CLEARED);
    load.replicationCount = count;
    // A relative register index reaches the load in source 0 whether or not the vertex is
    // indexed too: without it every register of a doubly indexed read would be the first.
    if (indexed) {
        const uint32_t index = indexPlus(pCompiler, pInst, scmHirIndexSlot(j), src.regNum, ppCursor);
        listInputIndexAdd(pInst, j, (*ppCursor)->prevInst);
        load.src[0] = tempSource(index, 0);
    }
    EU_OPCODE_tag opcode = indexed ? EU_ILD_IO : EU_ILD;
    if (vertexIndexed) {
        const uint32_t vertex = indexPlus(pCompiler, pInst, scmHirFirstIndexSlot(j), src.index0, ppCursor);
        // The vertex is read from the register in source 1's field; the group word goes
        // where the word of source 2 goes.
        opcode = indexed ? EU_ILD_IVO : EU_ILD_IV;
        scmDeriveOperands(&load, SCM_OPERANDS_DS0S1S2);
        load.src[1] = tempSource(vertex, 0);
        scmDeriveSrcImmediate(&load, 2, group << kVertexGroupShift | kVertexLoadMark);
    } else {
        scmDeriveSrcImmediate(&load, 1, scmInputLoadWord(src.index0, group));
    }
    MIR_INST_EXC* pLoad = emitted(ppCursor, [&] {
        return opcode == EU_ILD || opcode == EU_ILD_IO ? scmDecodeHir_DS0S1_exc(&load, opcode, ppCursor)
                                                       : scmDecodeHir_DS0S1S2_exc(&load, opcode, ppCursor);
    });
    if (pLoad == nullptr) {
        return 0;
    }
    if (opcode == EU_ILD) {
        pLoad->outSlot = read.entry;
    }
    scmSetMirFlagField(pLoad, SCM_MIRF_INPUT_GROUP, 2, group);
    return 1;
}

int loadNonPixel(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, const InputRead& read,
                 uint32_t t, MIR_INST_EXC** ppCursor) {
    if (pInst->src[j].regType == SCM_HIR_THREAD_GROUP_ID) {
        INSTR_DESCRIPTOR load = scratchInto(pInst, SCM_OPERANDS_DS0, t, scmGetActiveChannelMaskForHirSrc_exc(pInst, j));
        return scmThreadGrpIDPatch_exc(pCompiler, &load, ppCursor);
    }
    if (read.kind == SCM_KIND_SYSTEM_VALUE) {
        return loadSystemValue(pCompiler, pInst, j, t, ppCursor);
    }
    return loadInput(pCompiler, pInst, j, read, t, ppCursor);
}

// ---- pixel shaders ----------------------------------------------------------------------------

// The interpolation the entry's declared channels ask for.
EU_OPCODE_tag interpolationOf(const IO_MAP_ENTRY_EXC* pEntry) {
    if (anyDeclared(pEntry, SCM_IO_SAMPLE, true)) {
        return EU_INTP_SAMP;
    }
    if (anyDeclared(pEntry, SCM_IO_KIND_MARK, false)) {
        return EU_INTP_CONST;
    }
    return everyDeclared(pEntry, SCM_IO_CENTROID) ? EU_INTP_CENTROID : EU_INTP_LINEAR;
}

// The interpolation of source j's input, or, with an index register, of the attribute the
// register names: its source 0 an indexed input read through the register, the entry it
// counts from beside it for the perspective correction.
int interpolateInto(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j, uint32_t t,
                    uint32_t mask, EU_OPCODE_tag opcode, MIR_INST_EXC** ppCursor, uint32_t index = SCM_NONE,
                    uint32_t entry = 0) {
    INSTR_DESCRIPTOR intp = scratchInto(pInst, SCM_OPERANDS_DS0, t, mask);
    readInput(&intp, pInst, j);
    if (index != SCM_NONE) {
        VSSOURCE_tag& src = intp.src[0];
        src.regType = SCM_HIR_RELATIVE_INPUT;
        src.auxType = SCM_HIR_TEMP;
        src.regNum = index;
        src.index0 = 0;
        src.addrFlags = static_cast<uint8_t>(src.addrFlags & ~SCM_SRC_REL_CLEARED);
        // Every channel's interpolation reads the index from the temporary's x; the start
        // channel picks the attribute's channel.
        for (uint32_t& c : src.swizzle) {
            c = 0;
        }
        intp.src[1].srcValue[0] = entry;
    }
    if (opcode == EU_INTP_SAMP) {
        scmDeriveOperands(&intp, SCM_OPERANDS_DS0S1);
        scmDeriveSrcImmediate(&intp, 1, kSampleField);
    }
    return scmIntpWorker_exc(pCompiler, &intp, ppCursor, mask, opcode);
}

uint32_t channelsUpTo(uint32_t count) { return (2u << count) - 1; }

// The front face arrives with the opposite sense of the one the shaders read: channel c of
// t is flipped in shaders up to model 3.
int flipFrontFace(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t c,
                  MIR_INST_EXC** ppCursor) {
    MIR_INST_EXC* pXor = emitted(ppCursor, [&] {
        return twoSourceOp(pCompiler, pInst, t, 1u << c, tempSource(t, c), immediateSource(kSignBit),
                           scmXorWorker_exc, ppCursor);
    });
    if (pXor != nullptr) {
        scmSetMirFlag(pXor, SCM_MIRF_NO_BLOCK_PRED, true);
    }
    return pXor != nullptr;
}

bool flipsFrontFace(const SCM_SHADER_INFO_EXC* pInfo, const IO_MAP_ENTRY_EXC* pEntry, EU_OPCODE_tag opcode) {
    return opcode == EU_INTP_CONST && pEntry != nullptr && pEntry[0].usage == SCM_USAGE_FRONT_FACE &&
           modelOf(pInfo) < 0x400;
}

// ---- system values sharing an entry ----------------------------------------------------------
//
// The rasterizer delivers the front face and the primitive id in channel 0 of an entry of
// their own. One declared beside other channels is moved there on its first read: to the
// first entry without a declared channel (the position's w and z entries excepted).

bool movableUsage(uint32_t usage) { return usage == SCM_USAGE_FRONT_FACE || usage == SCM_USAGE_PRIMITIVE_ID; }

bool sharesEntry(const IO_MAP_ENTRY_EXC* pEntry, uint32_t c) {
    for (uint32_t k = 0; k < 4; ++k) {
        if (k != c && (pEntry[k].laneFlags & SCM_IO_DECLARED)) {
            return true;
        }
    }
    return false;
}

// The first entry none of whose channels is declared; SCM_IO_SLOTS when every one is.
uint32_t freeEntry(const SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t e = 0; e < SCM_IO_SLOTS; ++e) {
        if (e != SCM_PS_INPUT_SLOT_W && e != SCM_PS_INPUT_SLOT_Z && !anyDeclared(pInfo->inputMap.entries[e], 0, false)) {
            return e;
        }
    }
    return SCM_IO_SLOTS;
}

SCM_MOVED_INPUT_EXC* findMoved(SCM_SHADER_INFO_EXC* pInfo, uint32_t entry, uint32_t c) {
    for (SCM_MOVED_INPUT_EXC& moved : pInfo->movedInputs) {
        if (moved.present && moved.entry == entry && moved.channel == c) {
            return &moved;
        }
    }
    return nullptr;
}

// Where channel c of the entry is read from when its value was moved (now, or by an
// earlier read); null when it stays in place.
const SCM_MOVED_INPUT_EXC* movedChannel(SCM_SHADER_INFO_EXC* pInfo, uint32_t entry, uint32_t c) {
    if (const SCM_MOVED_INPUT_EXC* pMoved = findMoved(pInfo, entry, c)) {
        return pMoved;
    }
    IO_MAP_ENTRY_EXC* pEntry = pInfo->inputMap.entries[entry];
    if (!(pEntry[c].laneFlags & SCM_IO_DECLARED) || !movableUsage(pEntry[c].usage) || !sharesEntry(pEntry, c)) {
        return nullptr;
    }
    const auto free = std::find_if(std::begin(pInfo->movedInputs), std::end(pInfo->movedInputs),
                                   [](const SCM_MOVED_INPUT_EXC& m) { return !m.present; });
    const uint32_t to = freeEntry(pInfo);
    if (free == std::end(pInfo->movedInputs) || to == SCM_IO_SLOTS) {
        // No entry of its own is left: a shared one would lose the value held there.
        return nullptr;
    }
    IO_MAP_ENTRY_EXC& target = pInfo->inputMap.entries[to][0];
    target = pEntry[c];
    target.laneFlags |= SCM_IO_USED;
    pEntry[c].laneFlags &= ~(SCM_IO_USED | SCM_IO_DECLARED);
    pEntry[c].usage = SCM_USAGE_NONE;
    pInfo->inputMap.highestSlot = std::max(pInfo->inputMap.highestSlot, to);
    *free = {1, static_cast<uint8_t>(entry), static_cast<uint8_t>(c), static_cast<uint8_t>(to)};
    return free;
}

// t.c := channel 0 of the entry the value was moved to.
int readMoved(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j,
              const SCM_MOVED_INPUT_EXC& moved, uint32_t t, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const IO_MAP_ENTRY_EXC* pEntry = pInfo->inputMap.entries[moved.movedTo];
    const EU_OPCODE_tag opcode = interpolationOf(pEntry);
    const uint32_t u = scmNextTmpRegNo_exc(pInfo);
    INSTR_DESCRIPTOR intp = scratchInto(pInst, SCM_OPERANDS_DS0, u, 0x1);
    readInput(&intp, pInst, j);
    intp.src[0].regNum = moved.movedTo;
    if (!scmIntpWorker_exc(pCompiler, &intp, ppCursor, 0x1, opcode) ||
        (flipsFrontFace(pInfo, pEntry, opcode) && !flipFrontFace(pCompiler, pInst, u, 0, ppCursor))) {
        return 0;
    }
    INSTR_DESCRIPTOR move = scratchInto(pInst, SCM_OPERANDS_DS0, t, 1u << moved.channel);
    move.src[0] = tempSource(u, 0);
    return scmMovWorker_exc(pCompiler, &move, ppCursor);
}

// The channels of `mask` whose values now live in an entry of their own.
uint32_t movedChannels(SCM_SHADER_INFO_EXC* pInfo, uint32_t entry, uint32_t mask) {
    uint32_t moved = 0;
    for (; entry < SCM_IO_SLOTS && mask != 0; mask &= mask - 1) {
        const auto c = static_cast<uint32_t>(std::countr_zero(mask));
        moved |= movedChannel(pInfo, entry, c) != nullptr ? 1u << c : 0;
    }
    return moved;
}

// An input read through an index register: index + the source's register into a
// temporary, an add that joins the input index adds, so that back-patching rebases it onto
// the attribute the entry is placed at; the interpolation of the entry's channels reads the
// attribute the temporary names.
int interpolateIndexed(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, const InputRead& read,
                       uint32_t t, MIR_INST_EXC** ppCursor) {
    const uint32_t index = indexPlus(pCompiler, pInst, scmHirIndexSlot(j), pInst->src[j].regNum, ppCursor);
    listInputIndexAdd(pInst, j, (*ppCursor)->prevInst);
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const IO_MAP_ENTRY_EXC* pEntry = channelsOf(pInfo->inputMap, read.entry);
    if (modelOf(pInfo) < 0x200) {
        return interpolateInto(pCompiler, pInst, j, t, 0xF, EU_INTP_LINEAR, ppCursor, index, read.entry);
    }
    const uint32_t count = repeatCount(pEntry, SCM_IO_USED | SCM_IO_DECLARED);
    const EU_OPCODE_tag opcode = interpolationOf(pEntry);
    const uint32_t reads = scmGetActiveChannelMaskForHirSrc_exc(pInst, j);
    const uint32_t mask = opcode == EU_INTP_CONST ? channelsUpTo(count) : reads & channelsUpTo(count);
    return interpolateInto(pCompiler, pInst, j, t, mask, opcode, ppCursor, index, read.entry);
}

int interpolateInput(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j,
                     const InputRead& read, uint32_t t, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    if (modelOf(pInfo) < 0x200) {
        return interpolateInto(pCompiler, pInst, j, t, 0xF, EU_INTP_LINEAR, ppCursor);
    }
    const uint32_t reads = scmGetActiveChannelMaskForHirSrc_exc(pInst, j);
    const uint32_t moved = movedChannels(pInfo, read.entry, reads);
    const IO_MAP_ENTRY_EXC* pEntry = channelsOf(pInfo->inputMap, read.entry);
    if ((reads & ~moved) != 0) {
        const uint32_t count = repeatCount(pEntry, SCM_IO_USED | SCM_IO_DECLARED);
        const EU_OPCODE_tag opcode = interpolationOf(pEntry);
        const uint32_t mask = opcode == EU_INTP_CONST ? channelsUpTo(count) : reads & channelsUpTo(count);
        if (!interpolateInto(pCompiler, pInst, j, t, mask, opcode, ppCursor) ||
            (flipsFrontFace(pInfo, pEntry, opcode) && !flipFrontFace(pCompiler, pInst, t, 0, ppCursor))) {
            return 0;
        }
    }
    for (uint32_t m = moved; m != 0; m &= m - 1) {
        const auto c = static_cast<uint32_t>(std::countr_zero(m));
        if (!readMoved(pCompiler, pInst, j, *findMoved(pInfo, read.entry, c), t, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

// The position's x or y by INTP_MOVPOS with its field.
int movePosition(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j,
                 IO_MAP_ENTRY_EXC* pEntry, uint32_t c, uint32_t t, MIR_INST_EXC** ppCursor) {
    const bool centroid = pEntry != nullptr && (pEntry[c].laneFlags & SCM_IO_CENTROID);
    const bool sample = pEntry != nullptr && (pEntry[c].laneFlags & SCM_IO_SAMPLE);
    uint32_t field = c == 0 ? (centroid ? kMovPosXCentroid : kMovPosX) : (centroid ? kMovPosYCentroid : kMovPosY);
    field |= sample ? kMovPosSample : 0;
    INSTR_DESCRIPTOR move = scratchInto(pInst, SCM_OPERANDS_DS0S1, t, 1u << c);
    readInput(&move, pInst, j);
    scmDeriveSrcImmediate(&move, 1, field);
    MIR_INST_EXC* pMove = emitted(ppCursor, [&] { return scmIntpMovPosWorker_exc(pCompiler, &move, ppCursor); });
    if (pMove == nullptr) {
        return 0;
    }
    scmSetMirFlagField(pMove, SCM_MIRF_INTERP_START, 2, c);
    if (pEntry != nullptr) {
        pEntry[c].laneFlags |= SCM_IO_USED;
    }
    return 1;
}

// y' = c.x × y + c.y, c the y transform the video device keeps in constant buffer 19.
int transformY(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
               MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    pInfo->resourceDecls[kYTransformBuffer].used = 1;
    pInfo->resourceDecls[kYTransformBuffer].constantCount = kYTransformBufferSize;
    INSTR_DESCRIPTOR mad = scratchInto(pInst, SCM_OPERANDS_DS0S1S2, t, 0x2);
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t pick[4] = {k, k, k, k};
        scmDeriveSrcRegister(&mad, k == 0 ? 0 : 2, SCM_HIR_CONST_BUFFER, kYTransformElement, pick);
        mad.src[k == 0 ? 0 : 2].index0 = kYTransformBuffer;
    }
    mad.src[1] = tempSource(t, 1);
    return scmMadWorker_exc(pCompiler, &mad, ppCursor);
}

// The position's z or w: interpolated into u, then moved (z) or inverted (w) into t.
// Channel x of the position's depth entry (33 z, 32 1/w) into u.x.
int interpolateDepth(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j, uint32_t entry,
                     uint32_t u, EU_OPCODE_tag opcode, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR intp = scratchInto(pInst, SCM_OPERANDS_DS0, u, 0x1);
    readInput(&intp, pInst, j);
    intp.src[0].regType = SCM_HIR_MISC_INPUT;
    intp.src[0].regNum = entry;
    intp.src[0].index0 = 0;
    intp.src[0].addrFlags = 0;
    if (opcode == EU_INTP_SAMP) {
        scmDeriveOperands(&intp, SCM_OPERANDS_DS0S1);
        scmDeriveSrcImmediate(&intp, 1, kSampleField);
    }
    return scmIntpWorker_exc(pCompiler, &intp, ppCursor, 0x1, opcode);
}

int positionDepth(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j,
                  const IO_MAP_ENTRY_EXC* pEntry, uint32_t c, uint32_t t, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const bool sample = pEntry != nullptr && (pEntry[c].laneFlags & SCM_IO_SAMPLE);
    const bool video = pCompiler->contextKind == kVideoDeviceKind;
    if (c == 3 && video) {
        return interpolateInto(pCompiler, pInst, j, t, 1u << c, EU_INTP_LINEAR, ppCursor);
    }
    // z and 1/w are interpolated from the entries the driver puts them in, 33 and 32 (the
    // latter the linear class's 1/w), channel x.
    const uint32_t u = scmNextTmpRegNo_exc(pInfo);
    if (!interpolateDepth(pCompiler, pInst, j, c == 2 ? SCM_PS_INPUT_SLOT_Z : SCM_PS_INPUT_SLOT_W, u,
                          sample ? EU_INTP_SAMP : EU_INTP_LINEAR, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR move = scratchInto(pInst, SCM_OPERANDS_DS0, t, 1u << c);
    move.src[0] = tempSource(u, 0);
    if (c == 2) {
        IO_MAP_ENTRY_EXC& z = pInfo->inputMap.entries[SCM_PS_INPUT_SLOT_Z][0];
        z.usage = SCM_USAGE_POSITION_Z;
        z.usageIndex = 0;
        z.laneFlags = (z.laneFlags & ~(SCM_IO_PERSPECTIVE | SCM_IO_CENTROID)) | SCM_IO_USED | SCM_IO_KIND_MARK |
                      (pEntry != nullptr ? pEntry[c].laneFlags & SCM_IO_CENTROID : 0);
        pInfo->headerFlags |= SCM_HDR_POSITION_DEPTH_INPUT;
        return scmMovWorker_exc(pCompiler, &move, ppCursor);
    }
    IO_MAP_ENTRY_EXC& w = pInfo->inputMap.entries[SCM_PS_INPUT_SLOT_W][0];
    w.usage = SCM_USAGE_POSITION_W;
    w.usageIndex = 0;
    w.laneFlags |= kRhwEntryFlags;
    MIR_INST_EXC* pRcp = emitted(ppCursor, [&] { return scmRcpWorker_exc(pCompiler, &move, ppCursor); });
    if (pRcp != nullptr) {
        scmSetMirFlag(pRcp, SCM_MIRF_NO_BLOCK_PRED, true);
    }
    return pRcp != nullptr;
}

int readPosition(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j,
                 const InputRead& read, uint32_t t, MIR_INST_EXC** ppCursor) {
    IO_MAP_ENTRY_EXC* pEntry = read.entry < SCM_IO_SLOTS ? pInst->owner->inputMap.entries[read.entry] : nullptr;
    for (uint32_t mask = scmGetActiveChannelMaskForHirSrc_exc(pInst, j); mask != 0; mask &= mask - 1) {
        const auto c = static_cast<uint32_t>(std::countr_zero(mask));
        int done = 0;
        if (c < 2) {
            done = movePosition(pCompiler, pInst, j, pEntry, c, t, ppCursor) &&
                   (c == 0 || pCompiler->contextKind != kVideoDeviceKind || transformY(pCompiler, pInst, t, ppCursor));
        } else {
            done = positionDepth(pCompiler, pInst, j, pEntry, c, t, ppCursor);
        }
        if (!done) {
            return 0;
        }
    }
    return 1;
}

// The window position is read through its own instructions: the vPos register of the
// D3D9 forms, or an entry the declarations gave the position's usage with index 0 (a
// position of another index is an attribute like any other).
bool readsPosition(const INSTR_DESCRIPTOR* pInst, uint32_t j, const InputRead& read) {
    const VSSOURCE_tag& src = pInst->src[j];
    if (src.regType == SCM_HIR_MISC_INPUT) {
        return src.regNum == 0;
    }
    return modelOf(pInst->owner) >= 0x300 && src.regType == SCM_HIR_INPUT &&
           entryHasUsage(channelsOf(pInst->owner->inputMap, read.entry), SCM_USAGE_POSITION, 0);
}

int loadPixel(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, const InputRead& read,
              uint32_t t, MIR_INST_EXC** ppCursor) {
    if (readsUsage(pInst, j, read, kUsageSampleIndex)) {
        INSTR_DESCRIPTOR move = scratchInto(pInst, SCM_OPERANDS_DS0, t, 0x1);
        readInput(&move, pInst, j);
        return scmMovSampleIdxWorker_exc(pCompiler, &move, ppCursor);
    }
    if (readsPosition(pInst, j, read)) {
        return readPosition(pCompiler, pInst, j, read, t, ppCursor);
    }
    if (pInst->src[j].addrFlags & SCM_SRC_REL_INDEX) {
        return interpolateIndexed(pCompiler, pInst, j, read, t, ppCursor);
    }
    return interpolateInput(pCompiler, pInst, j, read, t, ppCursor);
}

// The pixel's coverage mask by INTP_MOVMSK into t.x.
int readCoverage(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
                 MIR_INST_EXC** ppCursor) {
    pInst->owner->headerFlags |= SCM_HDR_COVERAGE_READ;
    INSTR_DESCRIPTOR move = scratchInto(pInst, SCM_OPERANDS_DS0S1, t, 0x1);
    scmDeriveSrcRegister(&move, 0, SCM_HIR_NULL, 0, SCM_SELECT_XYZW);
    scmDeriveSrcImmediate(&move, 1, kCoverageField);
    return scmIntpMovMskWorker_exc(pCompiler, &move, ppCursor);
}

// The source reads the loaded temporary, with its own selectors and modifier.
void redirect(VSSOURCE_tag& src, uint32_t t) {
    src.regType = SCM_HIR_TEMP;
    src.regNum = t;
    src.index0 = 0;
    src.addrFlags = static_cast<uint8_t>((src.addrFlags & ~SCM_SRC_REL_CLEARED) | SCM_SRC_LOADED);
}

}  // namespace

int scmMirInputPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                         MIR_INST_EXC** ppCursor) {
    if (pInst->src[source].regType == SCM_HIR_COVERAGE_INPUT && stageOf(pInst->owner) == SCM_SHADER_PIXEL) {
        const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
        if (!readCoverage(pCompiler, pInst, t, ppCursor)) {
            return 0;
        }
        redirect(pInst->src[source], t);
        return 1;
    }
    InputRead read{};
    if (!inputRead(pInst, source, &read)) {
        return 1;
    }
    const bool pixel = stageOf(pInst->owner) == SCM_SHADER_PIXEL;
    if (pixel && read.kind != SCM_KIND_IO_SLOT) {
        // System values are read in place.
        return 1;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    const int loaded = pixel ? loadPixel(pCompiler, pInst, source, read, t, ppCursor)
                             : loadNonPixel(pCompiler, pInst, source, read, t, ppCursor);
    if (!loaded) {
        return 0;
    }
    redirect(pInst->src[source], t);
    return 1;
}

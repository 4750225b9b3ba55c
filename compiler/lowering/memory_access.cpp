/*
 * Records the u#, t# and g# declarations and lowers typed, raw and structured loads and stores to
 * MIR. A declaration gives its resource a dense index, or its block a byte offset in shared
 * memory, and the driver layout and the accesses are worked out from those records. Validators
 * refuse operands the workers could not address, patches adjust immediates and write masks, and
 * workers emit the code. A worker chooses its path by register type: u# takes one repeated memory
 * instruction, t# the texture read, g# one access per word. Loads from u# and g# fill fresh
 * temporaries and reach the destination by a final move.
 */
#include "compiler/lowering/memory_access.h"

#include <algorithm>
#include <bit>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/inputs.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/sample_construction.h"

namespace {

// The layout flag bits set once the layout is computed.
constexpr uint8_t kLayoutComputed = 0x7;
// Sample positions kept per sample-information slot.
constexpr uint32_t kPositionsPerSlot = 8;
// The rasterizer's resource entry.
constexpr uint32_t kRasterizerEntry = 128;
// Declared t# numbers stop at 127, which keeps them off entry 128 of the same table, the
// rasterizer's.
constexpr uint32_t kDeclarableResources = 128;

// Lays the regions end to end, counted in elements: resources, UAVs, one sample-information
// element per slot, then eight positions per slot. The slots number `ms + 1` because the
// rasterizer has one too. With 3 resources, 2 UAVs and 1 multisampled resource, the UAVs start at
// 3, the sample information at 5 and the positions at 7, and the total is 5 + 9 * 2 = 23.
void computeLayout(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_DRIVER_CB_LAYOUT_EXC& layout = pInfo->driverCbLayout;
    const uint32_t resources = pInfo->resourceSlotCounter;
    const uint32_t uavs = pInfo->uavSlotCounter;
    const uint32_t ms = pInfo->msResourceCounter;
    layout.flags |= kLayoutComputed;
    // Slot 0 is the rasterizer's, so the slots handed to resources start at 1.
    layout.nextSampleInfoSlot = 1;
    layout.resourceBase = 0;
    layout.uavBase = resources;
    layout.sampleInfoBase = resources + uavs;
    layout.samplePositionBase = resources + uavs + ms + 1;
    layout.elementCount = resources + uavs + (kPositionsPerSlot + 1) * (ms + 1);
}

// The element that holds a resource's size: the dense index itself for a t#, as the resource
// region starts at 0, and the dense index past `uavBase` for the rest. SCM_NONE stands for a
// number out of range or a resource that was not declared.
uint32_t sizeElement(const SCM_SHADER_INFO_EXC* pInfo, uint32_t regType, uint32_t regNum) {
    if (regType == SCM_HIR_TEXTURE) {
        return regNum < kDeclarableResources ? pInfo->tDecls[regNum].denseIndex : SCM_NONE;
    }
    // The undeclared case is caught before the base is added, since SCM_NONE plus a base would
    // look like an ordinary index to the caller.
    if (regNum >= SCM_UDECLS || pInfo->uDecls[regNum].denseIndex == SCM_NONE) {
        return SCM_NONE;
    }
    return pInfo->uDecls[regNum].denseIndex + pInfo->driverCbLayout.uavBase;
}

// Slots are given on the first request and kept in the entry, so repeated queries of one t# agree.
// The result is a slot number; no region base is added to it.
uint32_t sampleInfoSlot(SCM_SHADER_INFO_EXC* pInfo, uint32_t regNum) {
    if (regNum >= kDeclarableResources) {
        return SCM_NONE;
    }
    SCM_TDECL_EXC& entry = pInfo->tDecls[regNum];
    if (entry.sampleInfoSlot == SCM_NONE) {
        entry.sampleInfoSlot = pInfo->driverCbLayout.nextSampleInfoSlot++;
        entry.descriptorCount = kPositionsPerSlot;
    }
    return entry.sampleInfoSlot;
}

// The memory opcodes the channel mask tells apart (internal numbering).
constexpr uint32_t kLdUavTyped = 291;
constexpr uint32_t kStoreUavTyped = 292;
constexpr uint32_t kStoreRaw = 294;
constexpr uint32_t kStoreStruct = 296;
// The first 24 bytes of shared memory hold the thread-group identifier until it moves into
// a register, which the compiler does once the blocks need more than 0x7FFF bytes.
constexpr uint64_t kIdentifierMoveAbove = 0x7FFF;
// Block offsets from here on take their high part in the address register: the offset
// immediate has 11 bits of words.
constexpr uint32_t kFarBlock = 8192;
// 0x7FF words is 2047, the word of byte 8188, so each block that starts below `kFarBlock` has an
// offset that fits these bits whole.
constexpr uint32_t kNearWordBits = 0x7FF;
// Lane c of an address adds c words.
constexpr uint32_t kLaneWords[4] = {0, 1, 2, 3};

SCM_SHADER_INFO_EXC* recordOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner; }

bool hasBit(uint32_t mask, uint32_t c) { return (mask >> c) & 1; }

// The mask of lanes x to n - 1.
uint32_t lanesBelow(uint32_t n) { return (1u << n) - 1; }

// The components the selectors pick for the channels of the mask: the lowest, the highest
// and the set of them.
struct PickedComponents {
    // The starting values cross (3 above 0) to mean that nothing has been picked yet. The first
    // pick uncrosses them, as it pulls both to the same component.
    uint32_t lowest = 3;
    uint32_t highest = 0;
    uint32_t set = 0;
    // The unbroken run from the lowest to the highest component. Picks of y and z give 0x7 & ~0x1
    // = 0x6, while picks of x and w give 0xF, with y and z included although no selector names
    // them.
    uint32_t lanes() const { return lowest > highest ? 0 : lanesBelow(highest + 1) & ~lanesBelow(lowest); }
};

// Looks only at selectors whose channel is in the mask. A source .zwxx under the mask xy picks z
// and w: lowest 2, highest 3, set 0xC; the two x selectors do not count.
PickedComponents picked(const VSSOURCE_tag& src, uint32_t mask) {
    PickedComponents p;
    for (uint32_t c = 0; c < 4; ++c) {
        if (hasBit(mask, c)) {
            const uint32_t s = src.swizzle[c] & 3;
            p.lowest = std::min(p.lowest, s);
            p.highest = std::max(p.highest, s);
            p.set |= 1u << s;
        }
    }
    if (p.lowest > p.highest) {  // an empty mask reads x
        p.lowest = p.highest = 0;
        p.set = 1;
    }
    return p;
}

// A copy on which the workers build: no replication or source-channel mask of its own.
INSTR_DESCRIPTOR derived(const INSTR_DESCRIPTOR* pInst) {
    INSTR_DESCRIPTOR copy = *pInst;
    copy.replicationCount = 0;
    copy.srcChannelMask = 0;
    return copy;
}

// A derived copy for work on temporaries: unpredicated, with the operands given.
INSTR_DESCRIPTOR temporaryWork(const INSTR_DESCRIPTOR* pInst, uint32_t operands) {
    // The predicate goes because temporaries hold intermediate values. moveResult builds on
    // `derived` instead, so the write to the real destination does not pass through this clearing.
    INSTR_DESCRIPTOR copy = derived(pInst);
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, operands);
    return copy;
}

bool append(INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmInsertMirInst_exc(ppCursor, pInst->owner, nullptr, 0) == SCM_STATUS_SUCCESS;
}

// ---- declarations ------------------------------------------------------------------------

bool uavDeclarable(uint32_t u) { return u < SCM_UAV_SLOTS; }

// Dense indices follow the order of first declaration, and a repeated declaration keeps the index
// it had. computeLayout takes the counter as the size of the UAV region, so it must grow once per
// distinct u#.
void denseUav(SCM_SHADER_INFO_EXC* pInfo, SCM_UDECL_EXC& entry) {
    if (entry.denseIndex == SCM_NONE) {
        entry.denseIndex = pInfo->uavSlotCounter++;
    }
}

// The u# number comes from destination 0. A number out of range returns 0 before the record is
// touched; a repeated declaration replaces the kind and the stride but not the dense index.
int declareUav(const INSTR_DESCRIPTOR* pInst, uint8_t kind, uint32_t stride) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t u = pInst->dst[0].regNum;
    if (!uavDeclarable(u)) {
        return 0;
    }
    SCM_UDECL_EXC& entry = pInfo->uDecls[u];
    entry.dimension = kind;
    entry.structureStride = stride;
    denseUav(pInfo, entry);
    return 1;
}

// The t# counterpart of declareUav, with its own counter, so that t# and u# indices each start at
// 0 and computeLayout can set the regions side by side.
int declareResource(const INSTR_DESCRIPTOR* pInst, uint8_t kind, uint32_t stride) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t t = pInst->dst[0].regNum;
    if (t >= kDeclarableResources) {
        return 0;
    }
    SCM_TDECL_EXC& entry = pInfo->tDecls[t];
    entry.dimension = kind;
    entry.structureStride = stride;
    if (entry.denseIndex == SCM_NONE) {
        entry.denseIndex = pInfo->resourceSlotCounter++;
    }
    return 1;
}

// A block of `bytes` at the running size word rounded up to a word; refused when the size
// word would leave 32 bits. Past 0x7FFF bytes the identifier moves into a register, once.
int declareBlock(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint8_t kind, uint32_t stride,
                 uint32_t countOrBytes, uint64_t bytes, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    const uint32_t g = pInst->dst[0].regNum;
    // The sum is taken in 64 bits so that an overflow shows. A running size of 0xFFFFFFF0 plus
    // 0x20 bytes gives 0x100000010 and is refused, where 32 bits would wrap to 0x10 and place
    // later blocks over earlier ones.
    const uint64_t total = uint64_t{pInfo->tgsmWord} + bytes;
    if (g >= pInfo->tgsmCapacity || total > UINT32_MAX) {
        return 0;
    }
    SCM_TGSM_DECL_EXC& entry = pInfo->tgsmDecls[g];
    entry.kind = kind;
    entry.structureStride = stride;
    entry.countOrBytes = countOrBytes;
    entry.byteOffset = (pInfo->tgsmWord + 3) & ~3u;
    pInfo->tgsmWord = static_cast<uint32_t>(total);
    // The test uses the size with this block included: 0x7FF0 bytes plus 0x20 is 0x8010, which
    // crosses the limit. The move emits MIR, so this declaration needs the cursor the others
    // ignore, and its failure becomes the declaration's result although the entry is already
    // written.
    if (total > kIdentifierMoveAbove && !pInfo->programInfo->threadGroupIdInRegister) {
        return scmLoadThreadGrpIDToCRF_exc(pCompiler, pInst, ppCursor);
    }
    return 1;
}

// ---- operands ----------------------------------------------------------------------------

bool isUav(const VSSOURCE_tag& src) { return src.regType == SCM_HIR_UAV; }

// A typed UAV the EU can name whose dimension is known: its address has 1 to 4 lanes.
bool typedUavDeclared(const INSTR_DESCRIPTOR* pInst, uint32_t u) {
    // The range test comes first, so the dimension is not looked up for a number outside the
    // table. The typed workers rely on a dimension of at least 1, because they compute n - 1.
    return uavDeclarable(u) && scmGetResourceDimension_exc(pInst, SCM_HIR_UAV, u) != 0;
}
bool isSharedMemory(uint32_t type) { return type == SCM_HIR_SHARED_MEMORY; }

// A u# the EU can name, or a declared g#.
bool addressable(const SCM_SHADER_INFO_EXC* pInfo, uint32_t type, uint32_t n) {
    // Only u# and g# are tested here; a t# passes whatever its number.
    if (type == SCM_HIR_UAV) {
        return uavDeclarable(n);
    }
    if (isSharedMemory(type)) {
        return scmSharedMemoryDecl(pInfo, n) != nullptr;
    }
    return true;
}

// One bit per u#: u3 sets 0x08. The cast keeps eight bits, so a number of 8 or more would leave no
// mark.
void markUavUsed(SCM_SHADER_INFO_EXC* pInfo, uint32_t u) { pInfo->uavUsageMask |= static_cast<uint8_t>(1u << u); }

// Destination 0 := t read with the buffer operand's selectors (source `buffer`).
int moveResult(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t buffer,
               MIR_INST_EXC** ppCursor) {
    // Component k of the buffer lies in t.k, so the buffer's selectors carry over to t unchanged:
    // for a destination .xy reading buffer.zw, x takes t.z and y takes t.w. The copy keeps the
    // instruction's own destination and write mask.
    INSTR_DESCRIPTOR copy = derived(pInst);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&copy, 0, t, SCM_SELECT_XYZW);
    for (uint32_t c = 0; c < 4; ++c) {
        copy.src[0].swizzle[c] = pInst->src[buffer].swizzle[c] & 3;
    }
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}

// One two-source memory operation into t.x, reading sources 0 and 1 of the copy.
MIR_INST_EXC* emitLoad(INSTR_DESCRIPTOR* pCopy, uint32_t opcodeWord, uint32_t t, MIR_INST_EXC** ppCursor) {
    // The destination mask names x alone; the repeat count that the caller sets covers the further
    // components.
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(pCopy, t, 0x1);
    scmDerivePredicateCleared(pCopy);
    // The cursor is read before the emitter moves it on, so the caller gets the record just
    // emitted and can still fill its memory fields. Null reports that the emitter failed.
    MIR_INST_EXC* pMir = *ppCursor;
    return scmDecodeHir_DS0S1_exc(pCopy, opcodeWord, ppCursor) ? pMir : nullptr;
}

// The immediate of a UAV load: the channel mask and the UAV number.
uint32_t uavImmediate(uint32_t mask, uint32_t u) { return (mask | u << 4) << 10; }

// A u# load of the components up to `highest` through `opcodeWord`; its address operand
// is source 0 of the copy.
int loadUav(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pCopy,
            uint32_t opcodeWord, uint32_t buffer, uint32_t repeat, uint32_t sourceChannels, MIR_INST_EXC** ppCursor) {
    // Shared by the raw and structured loads. The caller has already put the address in source 0
    // of the copy and passes the lanes it takes: 0x1 for a byte offset, 0x3 for a packed index and
    // offset.
    const uint32_t u = pInst->src[buffer].regNum;
    // The load fetches each component from x up to the highest one picked, even if the lower ones
    // are not wanted. A read of buffer.z alone therefore fetches x, y and z, and moveResult
    // selects z.
    const uint32_t highest = picked(pInst->src[buffer], pInst->dst[0].writeMask).highest;
    const uint32_t t = scmNextTmpRegNo_exc(recordOf(pInst));
    // For u2 read up to z, the mask is 0x7 and the immediate (0x7 | 0x20) << 10 = 0x9C00.
    scmDeriveSrcImmediate(pCopy, 1, uavImmediate(lanesBelow(highest + 1), u));
    pCopy->replicationCount = highest;
    MIR_INST_EXC* pMir = emitLoad(pCopy, opcodeWord, t, ppCursor);
    if (pMir == nullptr) {
        return 0;
    }
    // `repeat` comes from the caller because it can exceed `highest`: a structured load of x alone
    // still needs a second step for its two address lanes.
    scmSetMemoryFields(pMir, u | scmGetUavChMask(pInst) << 4, sourceChannels, repeat);
    if (!moveResult(pCompiler, pInst, t, buffer, ppCursor)) {
        return 0;
    }
    markUavUsed(recordOf(pInst), u);
    return 1;
}

// ---- shared-memory word addresses -------------------------------------------------------

// a (lanes) := a + (0, 1, 2, 3), into `target`.
int addLaneWords(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t target, uint32_t a,
                 uint32_t lanes, MIR_INST_EXC** ppCursor) {
    // Turns one word address held in the lanes into consecutive ones: 10 in each lane becomes 10,
    // 11, 12, 13. `target` may be `a` itself, as each lane reads only its own value.
    INSTR_DESCRIPTOR copy = temporaryWork(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, target, lanes);
    scmDeriveSrcTemp(&copy, 0, a, SCM_SELECT_XYZW);
    scmDeriveSrcRegister(&copy, 1, SCM_HIR_IMMEDIATE, 0, SCM_SELECT_XYZW);
    for (uint32_t c = 0; c < 4; ++c) {
        copy.src[1].srcValue[c] = kLaneWords[c];
    }
    return scmUaddWorker_exc(pCompiler, &copy, ppCursor);
}

// a (lanes) := source 0's component x >> 2: the byte offset in words.
int wordsOfByteOffset(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t a, uint32_t lanes,
                      MIR_INST_EXC** ppCursor) {
    // Each lane gets the same word, so byte offset 20 gives 5 throughout; addLaneWords then
    // spreads the lanes. The two low bits of the byte offset are lost in the shift.
    INSTR_DESCRIPTOR copy = temporaryWork(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, a, lanes);
    scmDeriveSrcComponent(&copy, 0, pInst, 0, 0);
    scmDeriveSrcImmediate(&copy, 1, 2);
    return scmUshrWorker_exc(pCompiler, &copy, ppCursor);
}

// The block's word offset: a far block first adds its high part to the address lanes.
// The packed immediate of the rest, or SCM_NONE when the add failed.
uint32_t blockOffset(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t g, uint32_t a,
                     uint32_t lanes, MIR_INST_EXC** ppCursor) {
    // The g# must be declared, which the validators ensure, because the record is read without a
    // null test.
    const uint32_t b = scmSharedMemoryDecl(recordOf(pInst), g)->byteOffset;
    const uint32_t w = b >> 2;
    if (b < kFarBlock) {
        return scmPackSharedMemoryOffset(w);
    }
    // The high part goes into the address and the low part into the immediate. A block at byte
    // 10000 starts at word 2500: 2048 is added to the lanes and 452 is left for the offset. The
    // add changes `a` in place, so it must come before the word accesses and run once per access
    // sequence.
    INSTR_DESCRIPTOR copy = temporaryWork(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, a, lanes);
    scmDeriveSrcTemp(&copy, 0, a, SCM_SELECT_XYZW);
    scmDeriveSrcImmediate(&copy, 1, w & ~kNearWordBits);
    // All four components hold the high part, so that each lane adds the same value whichever
    // component it reads.
    for (uint32_t& v : copy.src[1].srcValue) {
        v = w & ~kNearWordBits;
    }
    if (!scmUaddWorker_exc(pCompiler, &copy, ppCursor)) {
        return SCM_NONE;
    }
    return scmPackSharedMemoryOffset(w & kNearWordBits);
}

// One shared-memory word access of the copy, on the active lanes.
int wordAccess(INSTR_DESCRIPTOR* pCopy, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    // Taken before the emitter moves the cursor, because the repeat count and the predicate are
    // set on the finished record. A read has two sources and a write three, hence the two
    // emitters.
    MIR_INST_EXC* pMir = *ppCursor;
    const int emitted = opcodeWord == EU_SM_RD_IND ? scmDecodeHir_DS0S1_exc(pCopy, opcodeWord, ppCursor)
                                                   : scmDecodeHir_DS0S1S2_exc(pCopy, opcodeWord, ppCursor);
    if (emitted) {
        pMir->repeatNo = 0;
        pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    }
    return emitted;
}

// SM_RD_IND a.c := the word at a.c + offset, for the lanes.
int readWords(const INSTR_DESCRIPTOR* pInst, uint32_t a, uint32_t lanes, uint32_t offset, MIR_INST_EXC** ppCursor) {
    // Register `a` serves as address and as result: the read for lane c replaces the address in
    // a.c with the word found there. No lane needs another's address, so the reads do not disturb
    // one another, but the addresses are gone afterwards.
    for (uint32_t c = 0; c < 4; ++c) {
        INSTR_DESCRIPTOR read = temporaryWork(pInst, SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&read, a, 1u << c);
        scmDeriveSrcTemp(&read, 0, a, SCM_SELECT_XYZW);
        scmDeriveSrcImmediate(&read, 1, offset);
        if (hasBit(lanes, c) && !wordAccess(&read, EU_SM_RD_IND, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

// SM_WR_IND of v.c at a.c + offset, for lanes x to `highest`.
int writeWords(const INSTR_DESCRIPTOR* pInst, uint32_t v, uint32_t a, uint32_t highest, uint32_t offset,
               MIR_INST_EXC** ppCursor) {
    // Each lane from x to `highest` is written, with no regard to gaps in the write mask, so `v`
    // and `a` must both hold values in all of these lanes.
    for (uint32_t c = 0; c <= highest; ++c) {
        INSTR_DESCRIPTOR write = temporaryWork(pInst, SCM_OPERANDS_DS0S1S2);
        scmDeriveDstTemp(&write, 0, 1u << c);
        // A store has no result register. The destination is null and its mask only says which
        // lane this access works on.
        write.dst[0].regType = SCM_HIR_NULL;
        scmDeriveSrcTemp(&write, 0, v, SCM_SELECT_XYZW);
        scmDeriveSrcTemp(&write, 1, a, SCM_SELECT_XYZW);
        scmDeriveSrcImmediate(&write, 2, offset);
        if (!wordAccess(&write, EU_SM_WR_IND, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

// The read of the picked components of a g# into a, then destination 0 := a with the
// buffer's selectors.
int readBlock(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t buffer, uint32_t a,
              uint32_t lanes, MIR_INST_EXC** ppCursor) {
    const uint32_t g = pInst->src[buffer].regNum;
    // The offset comes first because a far block still has to change the addresses in `a`, and
    // readWords then overwrites them with the data. A block is marked as used only once its whole
    // sequence has been emitted.
    const uint32_t offset = blockOffset(pCompiler, pInst, g, a, lanes, ppCursor);
    if (offset == SCM_NONE || !readWords(pInst, a, lanes, offset, ppCursor) ||
        !moveResult(pCompiler, pInst, a, buffer, ppCursor)) {
        return 0;
    }
    scmMarkSharedMemoryUsed(recordOf(pInst), g);
    return 1;
}

// ---- store patches ----------------------------------------------------------------------

// The write mask grows to x up to its highest channel; an empty mask becomes x.
void widenWriteMask(INSTR_DESCRIPTOR* pInst) {
    // The mask is changed in the instruction itself, not in a copy, so the worker that runs later
    // sees the wider one. A mask of z alone (0x4) has a bit width of 3 and becomes 0x7.
    const uint32_t mask = pInst->dst[0].writeMask & 0xF;
    pInst->dst[0].writeMask = mask == 0 ? 1 : lanesBelow(static_cast<uint32_t>(std::bit_width(mask)));
}

// Setting the lowest bit makes an empty mask count as x, so the result is 0 and not a wrapped -1.
// A mask of 0x6 becomes 0x7 and gives 2.
uint32_t highestWritten(const INSTR_DESCRIPTOR* pInst) {
    return static_cast<uint32_t>(std::bit_width((pInst->dst[0].writeMask & 0xF) | 1u)) - 1;
}

// The store's value (source `value`) in a fresh temporary, the written channels.
uint32_t valueInTemp(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t value,
                     MIR_INST_EXC** ppCursor) {
    // The move applies the source's selectors, so that each value ends up in the lane of the
    // channel it is stored to, as the stores read v with xyzw. SCM_NONE reports that the move
    // failed.
    const uint32_t v = scmNextTmpRegNo_exc(recordOf(pInst));
    return scmMoveIntoTemp(pCompiler, pInst, v, pInst->dst[0].writeMask, value, ppCursor) ? v : SCM_NONE;
}

// A u# store of sources 0 and 1 of the copy, reading lane x of each.
int storeUav(INSTR_DESCRIPTOR* pCopy, uint32_t opcodeWord, uint32_t sourceChannels, uint32_t repeat,
             MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pCopy);
    const uint32_t u = pCopy->dst[0].regNum;
    // One instruction stores all the channels, so it can follow only one predicate selector; the
    // two low bits keep the first.
    pCopy->pred.swizzle &= 3;
    // The record at the cursor is filled in place and inserted last: opcode, two sources, memory
    // fields, then `append`. A source that fails returns before the insertion, and the u# is then
    // not marked as used.
    MIR_INST_EXC* pMir = *ppCursor;
    scmSetMirOpcodeAndPred_exc(pCopy, opcodeWord, ppCursor);
    if (!scmSetMirSource_exc(pCopy, 0, 0, 0, pCopy->pred, ppCursor, pInfo) ||
        !scmSetMirSource_exc(pCopy, 1, 0, 0, pCopy->pred, ppCursor, pInfo)) {
        return 0;
    }
    scmSetMemoryFields(pMir, u | (pCopy->dst[0].writeMask & 0xF) << 4, sourceChannels, repeat);
    if (!append(pCopy, ppCursor)) {
        return 0;
    }
    markUavUsed(pInfo, u);
    return 1;
}

// Source 0 of the copy := the packed (index, byte offset) coordinate, read as x, y.
bool readPackedCoordinate(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pCopy,
                          MIR_INST_EXC** ppCursor) {
    constexpr uint32_t kIndexAndOffset[4] = {0, 1, 0, 0};
    const uint32_t p = scmPackStructBufCoord_exc(pCompiler, pInst, ppCursor);
    // The source is set even when packing failed; the false result tells the caller to drop the
    // copy.
    scmDeriveSrcTemp(pCopy, 0, p, kIndexAndOffset);
    return p != SCM_NONE;
}

// A raw or structured t# read: the texture read of the request (source 0 the address,
// source 1 the resource) with SAMP_LDS, the resource's selectors as the result swizzle and
// no sampler (source 2 otherwise empty).
int readResource(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pRequest,
                 const VSSOURCE_tag& resource, MIR_INST_EXC** ppCursor) {
    pRequest->opcode = EU_SAMP_LDS;
    // Clearing the slot must come before the selectors are copied, since it resets the whole
    // operand. `resource` has to refer to the original instruction: in a structured load it is
    // source 2 there, and the same slot of the request is wiped here.
    pRequest->src[2] = VSSOURCE_tag{};
    std::copy_n(resource.swizzle, 4, pRequest->src[2].swizzle);
    scmTextureRead_exc(pCompiler, pRequest, pInst, ppCursor, 0);
    return 1;
}

}  // namespace

// Gives one of three indices: the size element of a resource when `direct` is set, which takes
// precedence, slot 0 for the rasterizer, or else the sample-information slot of a t#.
uint32_t GetCBIndexOfMSTSharp(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t regType, uint32_t regNum,
                              uint32_t direct, uint32_t rasterizer) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    // The first query fixes the layout from the counters as they stand, and later ones reuse it.
    // The declarations must therefore have been processed by then, as a resource counted
    // afterwards does not move the bases.
    if (!(pInfo->driverCbLayout.flags & 1)) {
        computeLayout(pInfo);
    }
    if (direct) {
        return sizeElement(pInfo, regType, regNum);
    }
    if (rasterizer) {
        pInfo->tDecls[kRasterizerEntry].descriptorCount = kPositionsPerSlot;
        pInfo->tDecls[kRasterizerEntry].sampleInfoSlot = 0;
        return 0;
    }
    return sampleInfoSlot(pInfo, regNum);
}

// ---- shared pieces ------------------------------------------------------------------------

const SCM_TGSM_DECL_EXC* scmSharedMemoryDecl(const SCM_SHADER_INFO_EXC* pInfo, uint32_t g) {
    // A kind of 0 marks a block that was not declared, so the test relies on declareBlock storing
    // a nonzero kind. Null also covers a missing table and a number past its capacity.
    if (pInfo->tgsmDecls == nullptr || g >= pInfo->tgsmCapacity || pInfo->tgsmDecls[g].kind == 0) {
        return nullptr;
    }
    return &pInfo->tgsmDecls[g];
}

void scmMarkSharedMemoryUsed(SCM_SHADER_INFO_EXC* pInfo, uint32_t g) {
    // The mask has 32 bits and a shift by 32 or more is undefined, so higher block numbers are
    // left unrecorded.
    if (g < 32) {
        pInfo->tgsmUsageMask |= 1u << g;
    }
}

// `uavByte` holds the u# number in its low four bits and the channel mask in its high four: u2
// with channels xyz is 0x72. `sourceChannels` is the set of address lanes the access takes. It is
// called on a record whose opcode and sources are already set.
void scmSetMemoryFields(MIR_INST_EXC* pMir, uint32_t uavByte, uint32_t sourceChannels, uint32_t repeat) {
    scmSetMirFlagField(pMir, SCM_MIRF_UAV_SLOT, 8, uavByte);
    for (uint32_t c = 0; c < 4; ++c) {
        scmSetMirFlag(pMir, SCM_MIRF_CHANNEL_MASK + c, hasBit(sourceChannels, c));
    }
    pMir->repeatNo = repeat;
    pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
}

// The source keeps its place in the instruction and is read through its own selectors, so channel
// c of the temporary gets what channel c of that operand would read.
int scmMoveIntoTemp(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t mask,
                    uint32_t source, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = temporaryWork(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, mask);
    scmDeriveSrcHir(&copy, 0, pInst, source);
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}

// Computes a := (stride / 4) * index + offset / 4, a word address that is the same in each lane of
// the mask when index and offset are scalars. Stride 32, index 5 and byte offset 12 give 8 * 5 + 3
// = 43. Temporary `b` holds the stride in words and must differ from the registers that the index
// and the offset use.
int scmStructuredWordAddress(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t b, uint32_t a,
                             uint32_t mask, uint32_t stride, const VSSOURCE_tag& index, const VSSOURCE_tag& offset,
                             MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR scale = temporaryWork(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&scale, b, 0x1);
    scmDeriveSrcImmediate(&scale, 0, stride >> 2);
    if (!scmMovImmWorker_exc(pCompiler, &scale, ppCursor)) {
        return 0;
    }
    // Built from `scale`, so it is unpredicated as well; only the operands are replaced.
    INSTR_DESCRIPTOR mad = scale;
    scmDeriveOperands(&mad, SCM_OPERANDS_DS0S1S2);
    scmDeriveDstTemp(&mad, a, mask);
    scmDeriveSrcTemp(&mad, 0, b, scmSelectAll(0).s);
    mad.src[1] = index;
    mad.src[2] = offset;
    // A constant offset is turned into words here, on the copy, which leaves the instruction's own
    // immediate in bytes. An offset in a register has to be scaled when the shader runs.
    if (offset.regType == SCM_HIR_IMMEDIATE) {
        for (uint32_t& v : mad.src[2].srcValue) {
            v /= 4;
        }
    } else {
        // The final add reads the offset shifted right by two: its words.
        mad.src[2].swapWord = static_cast<uint32_t>(-2);
    }
    return scmUmadWorker_exc(pCompiler, &mad, ppCursor);
}

// The channels a u# access touches, as they go into the upper half of the memory field. For a read
// of buffer.zw, a typed load gives exactly 0xC, while a raw or structured load gives 0xF, because
// it fetches from x up to the highest component. Stores give their write mask and other opcodes 0.
uint32_t scmGetUavChMask(const INSTR_DESCRIPTOR* pInst) {
    const uint32_t mask = pInst->dst[0].writeMask & 0xF;
    switch (pInst->opcode) {
    // The load writes only these: the channels beyond are not the destination's and may
    // hold live values.
    case kLdUavTyped: return picked(pInst->src[1], mask).set;
    case SCM_OP_DX10_LD_RAW: return lanesBelow(picked(pInst->src[1], mask).highest + 1);
    case SCM_OP_DX10_LD_STRUCT: return lanesBelow(picked(pInst->src[2], mask).highest + 1);
    case kStoreUavTyped:
    case kStoreRaw:
    case kStoreStruct: return mask;
    default: return 0;
    }
}

// Packs the element index into p.x and the byte offset into p.y, as the structured u# and t#
// accesses read both from one operand. The caller must test for SCM_NONE before it uses the
// register.
uint32_t scmPackStructBufCoord_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t p = scmNextTmpRegNo_exc(recordOf(pInst));
    if (!scmMoveIntoTemp(pCompiler, pInst, p, 0x1, 0, ppCursor)) {
        return SCM_NONE;
    }
    INSTR_DESCRIPTOR offset = derived(pInst);
    // Source 0 of the copy becomes the first component of source 1. Without this, the move into
    // channel y would go through the operand's y selector and could fetch something other than the
    // offset.
    scmDeriveSrcComponent(&offset, 0, pInst, 1, 0);
    return scmMoveIntoTemp(pCompiler, &offset, p, 0x2, 0, ppCursor) ? p : SCM_NONE;
}

// ---- declarations -------------------------------------------------------------------------

int scmDX11DclUAVTypedWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    // The dimension is the declaration's immediate, and the stride is 0 because a typed UAV has no
    // structure.
    return declareUav(pInst, static_cast<uint8_t>(pInst->src[0].srcValue[0]), 0);
}

int scmDX11DclRawUAVWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    return declareUav(pInst, SCM_RES_RAW, 0);
}

int scmDX11DclUAVStructWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    return declareUav(pInst, SCM_RES_STRUCTURED, pInst->src[0].srcValue[0]);
}

int scmDX11DclRawResourceWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    return declareResource(pInst, SCM_RES_RAW, 0);
}

int scmDX11DclStructResourceWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    return declareResource(pInst, SCM_RES_STRUCTURED, pInst->src[0].srcValue[0]);
}

int scmDX11DclRawSMWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t bytes = pInst->src[0].srcValue[0];
    // For a raw block the byte count serves twice, as the recorded size and as the space to
    // reserve.
    return declareBlock(pCompiler, pInst, SCM_RES_RAW, 0, bytes, bytes, ppCursor);
}

int scmDX11DclSMStructWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t stride = pInst->src[0].srcValue[0];
    const uint32_t count = pInst->src[1].srcValue[0];
    // One factor is widened before the multiplication. A stride of 65536 with 65536 elements gives
    // 2^32, which declareBlock refuses; a 32-bit product would be 0 and pass.
    return declareBlock(pCompiler, pInst, SCM_RES_STRUCTURED, stride, count, uint64_t{stride} * count, ppCursor);
}

// ---- validators ---------------------------------------------------------------------------

int scmLdUAVTyped_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    // The dimension test matters to the worker, which takes the number of address lanes from it.
    const VSSOURCE_tag& u = pInst->src[1];
    return isUav(u) && typedUavDeclared(pInst, u.regNum) ? 1 : 0;
}

int scmStUAVTyped_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    const VSDESTINATION_tag& u = pInst->dst[0];
    return u.regType == SCM_HIR_UAV && typedUavDeclared(pInst, u.regNum) ? 1 : 0;
}

// A raw load may read from u#, t# or g#. For a g# this check is also what allows blockOffset to
// use the declaration without a null test.
int scmLdRaw_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    const VSSOURCE_tag& b = pInst->src[1];
    return (isUav(b) || b.regType == SCM_HIR_TEXTURE || isSharedMemory(b.regType)) &&
                   addressable(recordOf(pInst), b.regType, b.regNum)
               ? 1
               : 0;
}

// Stores accept only u# and g#, since a t# can be read but not written.
int scmStRaw_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    const VSDESTINATION_tag& d = pInst->dst[0];
    return (d.regType == SCM_HIR_UAV || isSharedMemory(d.regType)) && addressable(recordOf(pInst), d.regType, d.regNum)
               ? 1
               : 0;
}

// The buffer is source 2 here, as sources 0 and 1 hold the element index and the byte offset.
int scmLdStruct_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    const VSSOURCE_tag& b = pInst->src[2];
    return (isUav(b) || b.regType == SCM_HIR_TEXTURE || isSharedMemory(b.regType)) &&
                   addressable(recordOf(pInst), b.regType, b.regNum)
               ? 1
               : 0;
}

int scmStStruct_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    // The destination rules are the same for both kinds of store, and the source operands are not
    // examined by either.
    return scmStRaw_exc(pCompiler, pInst);
}

// ---- patches ------------------------------------------------------------------------------

int scmLdUAVTypedPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t saved = pInst->dst[0].writeMask;
    // The immediate patch goes by the write mask, which in a load describes the data and not the
    // address. For the length of the call the mask is set to the address lanes, 0x3 for a
    // dimension of 2, and it is put back whether or not the patch succeeds.
    pInst->dst[0].writeMask = lanesBelow(scmGetResourceDimension_exc(pInst, SCM_HIR_UAV, pInst->src[1].regNum));
    const int patched = scmMirGenericImmPatch_exc(pCompiler, pInst, 0, ppCursor);
    pInst->dst[0].writeMask = saved;
    return patched;
}

int scmStUAVTypedPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    widenWriteMask(pInst);
    return 1;
}

int scmLdRawPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Covers the address and source 1, which is the buffer in a raw load, the value in a raw store
    // and the byte offset in a structured load; the other two patches reuse it for that reason.
    return scmMirGenericImmPatch_exc(pCompiler, pInst, 0, ppCursor) &&
           scmMirGenericImmPatch_exc(pCompiler, pInst, 1, ppCursor);
}

int scmStRawPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (!scmLdRawPatch_exc(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    // The mask grows only after the immediates are patched, so they are handled with the channels
    // the instruction really names.
    widenWriteMask(pInst);
    return 1;
}

int scmLdStructPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmLdRawPatch_exc(pCompiler, pInst, ppCursor);
}

int scmStStructPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Only the stored value, source 2, is patched; the index and the byte offset are left alone,
    // and the write mask is not widened.
    return scmMirGenericImmPatch_exc(pCompiler, pInst, 2, ppCursor);
}

// ---- loads and stores ---------------------------------------------------------------------

int scmLdUAVTypedWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t u = pInst->src[1].regNum;
    const uint32_t n = scmGetResourceDimension_exc(pInst, SCM_HIR_UAV, u);
    const uint32_t a = scmNextTmpRegNo_exc(recordOf(pInst));
    const uint32_t t = scmNextTmpRegNo_exc(recordOf(pInst));
    // The address is gathered in one temporary, one lane per dimension, so the load can step
    // through it from lane x.
    if (!scmMoveIntoTemp(pCompiler, pInst, a, lanesBelow(n), 0, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR copy = derived(pInst);
    scmDeriveSrcTemp(&copy, 0, a, scmSelectAll(0).s);
    scmDeriveSrcImmediate(&copy, 1, uavImmediate(scmSwizzleToWriteMask_exc(pInst->src[1].swizzle) & 0xF, u));
    // One step per address lane beyond the first.
    copy.replicationCount = n - 1;
    MIR_INST_EXC* pMir = emitLoad(&copy, EU_LDT_IND, t, ppCursor);
    if (pMir == nullptr) {
        return 0;
    }
    const uint32_t highest = picked(pInst->src[1], pInst->dst[0].writeMask).highest;
    // The single instruction has to step through the address lanes and through the data
    // components, so the larger count wins. Dimension 3 read for x alone gives max(0, 2) = 2, and
    // dimension 2 read up to w gives max(3, 1) = 3.
    scmSetMemoryFields(pMir, u | scmGetUavChMask(pInst) << 4, lanesBelow(n), std::max(highest, n - 1));
    if (!moveResult(pCompiler, pInst, t, 1, ppCursor)) {
        return 0;
    }
    markUavUsed(recordOf(pInst), u);
    return 1;
}

int scmStUAVTypedWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t n = scmGetResourceDimension_exc(pInst, SCM_HIR_UAV, pInst->dst[0].regNum);
    const uint32_t a = scmNextTmpRegNo_exc(recordOf(pInst));
    if (!scmMoveIntoTemp(pCompiler, pInst, a, lanesBelow(n), 0, ppCursor)) {
        return 0;
    }
    // Address and value each get their own temporary, so the store finds both in lanes that start
    // at x, whatever selectors the instruction used.
    const uint32_t v = valueInTemp(pCompiler, pInst, 1, ppCursor);
    if (v == SCM_NONE) {
        return 0;
    }
    INSTR_DESCRIPTOR copy = derived(pInst);
    scmDeriveSrcTemp(&copy, 0, a, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&copy, 1, v, SCM_SELECT_XYZW);
    // As in the typed load, the repeat count covers whichever is longer, the address or the data:
    // a store of x alone with dimension 2 still repeats once.
    return storeUav(&copy, EU_STT_IND, lanesBelow(n), std::max(highestWritten(pInst), n - 1), ppCursor);
}

int scmLdRawWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSSOURCE_tag& buffer = pInst->src[1];
    if (isUav(buffer)) {
        // Source 0 of the copy is still the byte offset, which a raw u# load takes as its address
        // with no conversion to words.
        INSTR_DESCRIPTOR copy = derived(pInst);
        const uint32_t f = picked(buffer, pInst->dst[0].writeMask).highest;
        return loadUav(pCompiler, pInst, &copy, EU_LDR_IND, 1, f, 0x1, ppCursor);
    }
    if (!isSharedMemory(buffer.regType)) {
        // Sources 0 and 1 are already the address and the resource in the order that readResource
        // expects, so the copy is passed on as it is.
        INSTR_DESCRIPTOR request = derived(pInst);
        return readResource(pCompiler, pInst, &request, buffer, ppCursor);
    }
    // Only the lanes between the lowest and the highest picked component get an address and a
    // read. For g#.zw at byte offset 16, the word is 4, the lanes are 0xC, and z and w read words
    // 6 and 7 of the block.
    const uint32_t lanes = picked(buffer, pInst->dst[0].writeMask).lanes();
    const uint32_t a = scmNextTmpRegNo_exc(recordOf(pInst));
    return wordsOfByteOffset(pCompiler, pInst, a, lanes, ppCursor) &&
           addLaneWords(pCompiler, pInst, a, a, lanes, ppCursor) &&
           readBlock(pCompiler, pInst, 1, a, lanes, ppCursor);
}

int scmStRawWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t h = highestWritten(pInst);
    if (dst.regType == SCM_HIR_UAV) {
        const uint32_t v = valueInTemp(pCompiler, pInst, 1, ppCursor);
        if (v == SCM_NONE) {
            return 0;
        }
        INSTR_DESCRIPTOR copy = derived(pInst);
        // Only the value is replaced. Source 0, the byte offset, stays as the instruction gave it,
        // and one address lane (0x1) is taken from it.
        scmDeriveSrcTemp(&copy, 1, v, SCM_SELECT_XYZW);
        return storeUav(&copy, EU_STR_IND, 0x1, h, ppCursor);
    }
    if (!isSharedMemory(dst.regType)) {
        return 0;
    }
    const uint32_t v = valueInTemp(pCompiler, pInst, 1, ppCursor);
    const uint32_t a = scmNextTmpRegNo_exc(recordOf(pInst));
    if (v == SCM_NONE || !wordsOfByteOffset(pCompiler, pInst, a, dst.writeMask, ppCursor) ||
        !addLaneWords(pCompiler, pInst, a, a, dst.writeMask, ppCursor)) {
        return 0;
    }
    // This follows addLaneWords because it may add the far part to the finished lane addresses;
    // the writes then share one immediate offset.
    const uint32_t offset = blockOffset(pCompiler, pInst, dst.regNum, a, dst.writeMask, ppCursor);
    if (offset == SCM_NONE || !writeWords(pInst, v, a, h, offset, ppCursor)) {
        return 0;
    }
    scmMarkSharedMemoryUsed(recordOf(pInst), dst.regNum);
    return 1;
}

int scmLdStructWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSSOURCE_tag& buffer = pInst->src[2];
    if (isUav(buffer)) {
        INSTR_DESCRIPTOR copy = derived(pInst);
        if (!readPackedCoordinate(pCompiler, pInst, &copy, ppCursor)) {
            return 0;
        }
        const uint32_t d = picked(buffer, pInst->dst[0].writeMask).highest;
        // The address takes two lanes, index and byte offset, so the count is at least 1 even when
        // only x is read.
        return loadUav(pCompiler, pInst, &copy, EU_LDS_IND, 2, d == 0 ? 1 : d, 0x3, ppCursor);
    }
    if (!isSharedMemory(buffer.regType)) {
        INSTR_DESCRIPTOR request = derived(pInst);
        if (!readPackedCoordinate(pCompiler, pInst, &request, ppCursor)) {
            return 0;
        }
        // Slot 1 held the byte offset, which is now part of the packed coordinate in source 0, so
        // the slot is free for the resource.
        request.src[1] = buffer;
        return readResource(pCompiler, pInst, &request, buffer, ppCursor);
    }
    const SCM_TGSM_DECL_EXC* pBlock = scmSharedMemoryDecl(recordOf(pInst), buffer.regNum);
    const uint32_t lanes = picked(buffer, pInst->dst[0].writeMask).lanes();
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    // Three temporaries: `b` for the stride in words, `a` for the word address shared by the
    // lanes, and `c` for the address of each lane, which readBlock later overwrites with the data.
    // Stride 16, index 2 and offset 4 give word 4 * 2 + 1 = 9, so x and y read words 9 and 10 of
    // the block.
    const uint32_t b = scmNextTmpRegNo_exc(pInfo);
    const uint32_t a = scmNextTmpRegNo_exc(pInfo);
    const uint32_t c = scmNextTmpRegNo_exc(pInfo);
    return scmStructuredWordAddress(pCompiler, pInst, b, a, lanes, pBlock->structureStride, pInst->src[0],
                                    pInst->src[1], ppCursor) &&
           addLaneWords(pCompiler, pInst, c, a, lanes, ppCursor) && readBlock(pCompiler, pInst, 2, c, lanes, ppCursor);
}

int scmStStructWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t h = highestWritten(pInst);
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    if (dst.regType == SCM_HIR_UAV) {
        INSTR_DESCRIPTOR copy = derived(pInst);
        if (!readPackedCoordinate(pCompiler, pInst, &copy, ppCursor)) {
            return 0;
        }
        // Slot 1 of the copy held the byte offset, now packed into source 0, and takes the stored
        // value instead.
        scmDeriveSrcHir(&copy, 1, pInst, 2);
        // The store reads lanes in place, so the value needs a temporary only when its selectors
        // do not already match the written channels.
        if (scmHirSrcNeedsSwizzle_exc(dst.writeMask, pInst->src[2].swizzle)) {
            const uint32_t v = valueInTemp(pCompiler, pInst, 2, ppCursor);
            if (v == SCM_NONE) {
                return 0;
            }
            scmDeriveSrcTemp(&copy, 1, v, SCM_SELECT_XYZW);
        }
        // The count is at least 1 for the same reason as in the structured load: the address has
        // two lanes even if only x is stored.
        return storeUav(&copy, EU_STS_IND, 0x3, h == 0 ? 1 : h, ppCursor);
    }
    if (!isSharedMemory(dst.regType)) {
        return 0;
    }
    const SCM_TGSM_DECL_EXC* pBlock = scmSharedMemoryDecl(pInfo, dst.regNum);
    // The block's declaration is read for its stride further down, which again depends on the
    // validator having accepted the g#.
    const uint32_t v = valueInTemp(pCompiler, pInst, 2, ppCursor);
    const uint32_t b = scmNextTmpRegNo_exc(pInfo);
    const uint32_t a = scmNextTmpRegNo_exc(pInfo);
    if (v == SCM_NONE || !scmStructuredWordAddress(pCompiler, pInst, b, a, dst.writeMask, pBlock->structureStride,
                                                   pInst->src[0], pInst->src[1], ppCursor)) {
        return 0;
    }
    // Lane x adds zero words, so it is left out, and a store of x alone emits no add at all. For a
    // mask of 0x7 the add runs on 0x6. The sum can go back into `a`, as the plain address is not
    // needed again.
    if ((dst.writeMask & ~1u & 0xF) != 0 && !addLaneWords(pCompiler, pInst, a, a, dst.writeMask & ~1u, ppCursor)) {
        return 0;
    }
    const uint32_t offset = blockOffset(pCompiler, pInst, dst.regNum, a, dst.writeMask, ppCursor);
    if (offset == SCM_NONE || !writeWords(pInst, v, a, h, offset, ppCursor)) {
        return 0;
    }
    scmMarkSharedMemoryUsed(pInfo, dst.regNum);
    return 1;
}

/*
 * Decodes shader declarations, and a few instructions with operand layouts of their own, by taking
 * words from a token cursor and storing them in the instruction's sources and destination. The
 * small helpers do the reading, and a decoder fails as soon as one of its required words, operands
 * or limits does. State that outlives the instruction goes through its owner into the compile
 * record or the program record. Order matters there: a hull-shader phase marker sets the phase
 * that later output declarations and instance counts belong to, and function bodies come before
 * the tables that list them, tables before interfaces.
 */
#include "compiler/driver/d3d10_declarations.h"

#include <algorithm>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_decoder.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"

namespace {

// These opcodes share a decoder with other declarations, and the decoder compares against them to
// pick the case that needs extra bookkeeping or a different bit field.
constexpr uint32_t kDx10DclOutput = 229;
constexpr uint32_t kDx10DclOutputSiv = 231;
constexpr uint32_t kDx11DclInputControlPoints = 275;

SCM_SHADER_INFO_EXC* recordOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner; }

SCM_PROGRAM_INFO_EXC* programOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->programInfo; }

// Source 0 takes the control field's low bits.
int keepControl(INSTR_DESCRIPTOR* pInst, uint32_t mask) {
    // Bits outside the mask are dropped: controls 0x35 with mask 0xF leaves 5. The constant result
    // lets decoders that need nothing but the control field return this call directly.
    pInst->src[0].srcValue[0] = pInst->controls & mask;
    return 1;
}

// Source 0 and the program record's fork or join instance count take the next word.
int keepInstanceCount(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t SCM_PROGRAM_INFO_EXC::*pCount) {
    // When the stream has no word left the program record's count stays as it was.
    if (!scmTakeToken(pCursor, &pInst->src[0].srcValue[0])) {
        return 0;
    }
    // The member pointer chooses the count, so fork and join share one reading path.
    programOf(pInst)->*pCount = pInst->src[0].srcValue[0];
    return 1;
}

// Sets source `source`'s first immediate word.
void setValue(INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t value) { pInst->src[source].srcValue[0] = value; }

// Reads one word into one immediate slot. Callers chain these calls with &&, so the order of the
// calls is the order of the words in the stream, and nothing more is read after a failure.
bool takeValue(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t word) {
    return scmTakeToken(pCursor, &pInst->src[source].srcValue[word]);
}

// The operand takes a varying number of tokens, so words that follow it in the stream can be read
// only after this call.
bool readDestination(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst) {
    return scmDecodeDX10Dest_exc(pCursor, pInst, &pInst->dst[0], 0) != 0;  // no result modifiers
}

// Hull-shader outputs: the current phase's highest output register (the control-point
// phase and the other phases apart).
void raiseHighestOutput(INSTR_DESCRIPTOR* pInst) {
    // The output opcodes occur in other shader types too, where there is no phase to account for.
    if (scmShaderType(recordOf(pInst)->shaderVersion) != SCM_SHADER_HULL) {
        return;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    // Slot 0 belongs to the control-point phase, slot 1 to whatever else hsPhase holds. The
    // register number must already be decoded, so callers run this after readDestination.
    uint32_t& highest = pProgram->hsOutputHighest[pProgram->hsPhase == SCM_HS_PHASE_CONTROL_POINT ? 0 : 1];
    // Taking the maximum makes the order of the output declarations irrelevant.
    highest = std::max(highest, pInst->dst[0].regNum);
}

// Grows the record's shared-memory declarations, 16 at a time, until they hold `index`.
bool holdSharedMemoryDecl(SCM_SHADER_INFO_EXC* pInfo, uint32_t index) {
    // An index already covered costs nothing, so declaring the same register again does not grow
    // the array.
    if (index < pInfo->tgsmCapacity) {
        return true;
    }
    if (index >= SCM_MAX_TGSM_DECLS) {
        return false;
    }
    // The shortfall is rounded up to whole steps. With capacity 16 and index 40, 25 entries are
    // lacking and 32 are added. The subtraction cannot wrap, because the index is at least the
    // capacity here.
    const uint32_t added = (index + 1 - pInfo->tgsmCapacity + SCM_TGSM_GROWTH - 1) / SCM_TGSM_GROWTH * SCM_TGSM_GROWTH;
    return scmReallocateCompilerMemory_exc(pInfo->compilerInfo, reinterpret_cast<void**>(&pInfo->tgsmDecls),
                                           &pInfo->tgsmCapacity, added,
                                           sizeof(SCM_TGSM_DECL_EXC)) == SCM_STATUS_SUCCESS;
}

// The stream operand of dcl_stream and emit_stream (m#), as an immediate source 0.
bool readStream(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst) {
    // The operand token is read only to step over it; the stream number is the word after it.
    uint32_t operand = 0;
    uint32_t stream = 0;
    if (!scmTakeToken(pCursor, &operand) || !scmTakeToken(pCursor, &stream)) {
        return false;
    }
    VSSOURCE_tag& src = pInst->src[0];
    // The source is cleared as a whole first, so no modifier or index from earlier use remains
    // beside the immediate.
    src = {};
    src.regType = SCM_HIR_IMMEDIATE;
    // An identity swizzle and the same number in each of the four components make the value
    // independent of the component that is read.
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = c;
        src.srcValue[c] = stream;
    }
    // The source was built by hand, so its presence flag has to be set here as well.
    pInst->instFlags |= scmHirHasSrc(0);
    return true;
}

// Entries the dispatch list grows by at least.
constexpr uint32_t kDispatchListGrowth = 16;

// Room for `count` more entries at the end of the dispatch list: the first one's position,
// or SCM_NONE when the list cannot grow.
uint32_t reserveDispatchList(SCM_SHADER_INFO_EXC* pInfo, uint32_t count) {
    const uint32_t start = pInfo->dispatchListCount;
    // Rejects a count whose sum with the start would wrap and slip past the capacity test below.
    if (count > UINT32_MAX - start) {
        return SCM_NONE;
    }
    // Growth is the shortfall or 16 entries, whichever is larger. With capacity 16 and 14 entries
    // used, 5 more lack 3 and add 16, while 40 more lack 38 and add 38.
    if (start + count > pInfo->dispatchListCapacity &&
        scmReallocateCompilerMemory_exc(pInfo->compilerInfo, reinterpret_cast<void**>(&pInfo->dispatchList),
                                        &pInfo->dispatchListCapacity,
                                        std::max(start + count - pInfo->dispatchListCapacity, kDispatchListGrowth),
                                        sizeof(uint32_t)) != SCM_STATUS_SUCCESS) {
        return SCM_NONE;
    }
    // The count moves only once there is room, so a failed growth leaves the list's length
    // unchanged. Callers get a position and not a pointer, since a later growth may move the list.
    pInfo->dispatchListCount += count;
    return start;
}

// The bodies of a function table or the tables of an interface, `count` indices that
// follow in the stream, each below `limit` (declared): read in order into a stretch of
// the dispatch list of their own, so that a body or table that stands in several lists
// keeps its place in each. *pFirst takes the first index (SCM_NONE when there is none),
// *pList the stretch's position.
bool readDispatchList(SCM_TOKEN_CURSOR_EXC* pCursor, SCM_SHADER_INFO_EXC* pInfo, uint32_t count, uint32_t limit,
                      uint32_t* pFirst, uint32_t* pList) {
    // Each index takes one word, so a count larger than the words left cannot be met. Testing it
    // first keeps a bad count from reserving a huge stretch.
    if (count > static_cast<uint32_t>(pCursor->end - pCursor->pos)) {
        return false;
    }
    const uint32_t start = reserveDispatchList(pInfo, count);
    if (start == SCM_NONE) {
        return false;
    }
    // An index at or above the limit fails the whole declaration, so entries of an accepted list
    // can be used to index the table they refer to.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = 0;
        if (!scmTakeToken(pCursor, &index) || index >= limit) {
            return false;
        }
        pInfo->dispatchList[start + i] = index;
    }
    *pFirst = count != 0 ? pInfo->dispatchList[start] : SCM_NONE;
    *pList = start;
    return true;
}

}  // namespace

int scmDx10DclResourceHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                              uint32_t*, uint32_t*) {
    // Source 0 is filled from two places: x and z come from the control field, y from the
    // return-type word that follows the operand.
    keepControl(pInst, 0xF);
    // The control field starts at token bit 11, so token bit 16 is its bit 5.
    pInst->src[0].srcValue[2] = (pInst->controls >> 5) & 0xFF;  // sample count, token bits 16 to 23
    return readDestination(pCursor, pInst) && takeValue(pCursor, pInst, 0, 1);
}

int scmDx10DclConstantBufferHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                    uint32_t*, uint32_t*) {
    keepControl(pInst, 1);
    return readDestination(pCursor, pInst);
}

int scmDx10DclSamplerHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                             uint32_t*) {
    keepControl(pInst, 0xF);
    return readDestination(pCursor, pInst);
}

int scmDx10DclIndexRangeHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                uint32_t*, uint32_t*) {
    // The register count follows the operand that names the first register.
    return readDestination(pCursor, pInst) && takeValue(pCursor, pInst, 0, 0);
}

int scmDx10DclGsHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*, uint32_t*) {
    // Everything needed is in the control field, so the cursor is not touched.
    return keepControl(pInst, 0x3F);
}

int scmDx10DclMaxTempHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                             uint32_t*) {
    return takeValue(pCursor, pInst, 0, 0);
}

int scmDx10DclInputOutputHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                 uint32_t*, uint32_t*) {
    keepControl(pInst, 0xF);
    if (!readDestination(pCursor, pInst)) {
        return 0;
    }
    // Input declarations come through here too, and their registers must not count as outputs.
    if (pInst->opcode == kDx10DclOutput) {
        raiseHighestOutput(pInst);
    }
    return 1;
}

int scmDx10DclSgvSivHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                            uint32_t*) {
    keepControl(pInst, 0xF);
    // The system-value name goes to y, because x already holds the control field.
    if (!readDestination(pCursor, pInst) || !takeValue(pCursor, pInst, 0, 1)) {
        return 0;
    }
    if (pInst->opcode == kDx10DclOutputSiv) {
        raiseHighestOutput(pInst);
    }
    return 1;
}

int scmDx10DclIndexableTempHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                   uint32_t*, uint32_t*) {
    uint32_t array = 0;
    uint32_t registers = 0;
    // Its read result is ignored below, so a declaration that ends after the register count still
    // decodes.
    uint32_t components = 0;
    // The array number must be below its limit, while the register count may equal its own.
    if (!scmTakeToken(pCursor, &array) || !scmTakeToken(pCursor, &registers) || array >= SCM_MAX_XSHARP_ARRAYS ||
        registers > SCM_MAX_XSHARP_ELEMENTS) {
        return 0;
    }
    // D3D11 adds the component count, which the x# record does not keep.
    scmTakeToken(pCursor, &components);
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    // This limits the number of records, which is separate from the array number tested above.
    // Nothing in the destination is set until the record exists.
    if (pProgram->xSharpCount >= SCM_MAX_XSHARP_ARRAYS || scmAddXSharpInfo_exc(recordOf(pInst)) != SCM_STATUS_SUCCESS) {
        return 0;
    }
    // The declaration carries plain words and no operand token, so the destination is put together
    // by hand. Its regNum holds the register count here, and index0 names the array.
    VSDESTINATION_tag& dst = pInst->dst[0];
    dst.regType = SCM_HIR_INDEXABLE_TEMP;
    dst.writeMask = 0xF;
    dst.index0 = array;
    dst.regNum = registers;
    pInst->instFlags |= SCM_HIR_HAS_DST;
    // The record just added is the last one, so it is reached through the raised count.
    XSHARP_INFO_EXC& record = pProgram->xSharp[pProgram->xSharpCount - 1];
    record.flags &= ~1u;
    // The key is the array number shifted by the program's base: array 2 with base 10 gives 12. A
    // search for the record has to add the same base.
    record.key = array + pProgram->xSharpKeyBase;
    record.elementCount = registers;
    return 1;
}

int scmDx11HsDclPhase_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*,
                          uint32_t*) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    // The declaration phase resets both instance counts, so neither carries over from earlier
    // phases.
    pProgram->hsPhase = SCM_HS_PHASE_DECLS;
    pProgram->forkInstances = 0;
    pProgram->joinInstances = 0;
    return 1;
}

int scmDx11HsCpPhase_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*, uint32_t*) {
    programOf(pInst)->hsPhase = SCM_HS_PHASE_CONTROL_POINT;
    return 1;
}

int scmDx11HsForkPhase_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*,
                           uint32_t*) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    pProgram->hsPhase = SCM_HS_PHASE_FORK;
    // Cleared at each fork phase, so that a phase without an instance-count declaration does not
    // inherit the previous one's count. The join count is left alone.
    pProgram->forkInstances = 0;
    return 1;
}

int scmDx11HsJoinPhase_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*,
                           uint32_t*) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    pProgram->hsPhase = SCM_HS_PHASE_JOIN;
    // The join counterpart of the fork reset, which also clears the phase word kept for join
    // phases.
    pProgram->joinInstances = 0;
    pProgram->joinPhaseWord = 0;
    return 1;
}

int scmDx11DclStreamHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                            uint32_t*) {
    return readStream(pCursor, pInst);
}

int scmDx11EmitStreamHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                             uint32_t*) {
    return readStream(pCursor, pInst);
}

int scmDx11DclFuncBodyHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                              uint32_t*, uint32_t*) {
    uint32_t body = 0;
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    // The bound is tested before the number is used to raise labelBase or to allocate.
    if (!scmTakeToken(pCursor, &body) || body >= SCM_MAX_FUNCTION_BODIES) {
        return 0;
    }
    setValue(pInst, 0, body);
    // Keeps labelBase above the highest body number seen: body 7 raises it to at least 8, and a
    // lower body declared later does not bring it back down.
    pInfo->labelBase = std::max(pInfo->labelBase, body + 1);
    return scmAllocFunctionBody_exc(pInfo, body);
}

int scmDx11DclFuncTableHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                               uint32_t*, uint32_t*) {
    uint32_t table = 0;
    uint32_t bodies = 0;
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    // Allocation stands last in the chain, so a table number out of range or a body count beyond
    // the remaining words fails before any entry is made.
    if (!scmTakeToken(pCursor, &table) || !scmTakeToken(pCursor, &bodies) || table >= SCM_MAX_FUNCTION_TABLES ||
        bodies > static_cast<uint32_t>(pCursor->end - pCursor->pos) || !scmAllocFunctionTableEntry_exc(pInfo, table)) {
        return 0;
    }
    setValue(pInst, 0, table);
    pInfo->functionTableBase = std::max(pInfo->functionTableBase, table + 1);
    // The reference is taken after the allocation, which may move the table array. Reading the
    // list below grows only the dispatch list, so the reference stays valid.
    FUNCTION_TABLE_EXC& entry = pInfo->functionTables[table];
    entry.bodyCount = bodies;
    // Body indices are checked against the current body capacity, which is why the bodies have to
    // be declared before a table lists them.
    return readDispatchList(pCursor, pInfo, bodies, pInfo->functionBodyCapacity, &entry.firstBody, &entry.bodyList);
}

int scmDx11DclInterfaceHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                               uint32_t*, uint32_t*) {
    uint32_t index = 0;
    uint32_t callSites = 0;
    uint32_t shape = 0;
    SCM_SHADER_INFO_EXC* pInfo = recordOf(pInst);
    if (!scmTakeToken(pCursor, &index) || !scmTakeToken(pCursor, &callSites) || !scmTakeToken(pCursor, &shape)) {
        return 0;
    }
    // The low half counts the tables and the high half the array elements: 0x00020003 means 3
    // tables for each of 2 interfaces.
    const uint32_t tables = shape & 0xFFFF;
    const uint32_t arrayLength = shape >> 16;
    uint32_t firstTable = SCM_NONE;
    uint32_t tableList = SCM_NONE;
    // The array must be non-empty and fit below the interface limit; comparing with the difference
    // avoids a wrapping sum. Allocation is asked for the last element's index, and the loop below
    // then fills the elements from the first up to it.
    if (arrayLength == 0 || index >= SCM_MAX_INTERFACES || arrayLength > SCM_MAX_INTERFACES - index ||
        !scmAllocInterfacesTableEntry_exc(pInfo, index + arrayLength - 1) ||
        !readDispatchList(pCursor, pInfo, tables, pInfo->functionTableCapacity, &firstTable, &tableList)) {
        return 0;
    }
    setValue(pInst, 0, index);
    pInfo->interfaceBase += arrayLength;
    // The elements share one stretch of the dispatch list but get call-site ranges of their own.
    // With 2 elements of 3 call sites and a running total of 4, the bases are 4 and 7 and the
    // total ends at 10.
    for (uint32_t i = 0; i < arrayLength; ++i) {
        INTERFACE_EXC& entry = pInfo->interfaces[index + i];
        entry.flags = (pInst->controls & 1 ? SCM_INTERFACE_DYNAMIC_INDEX : 0) |
                      (i == 0 ? SCM_INTERFACE_FIRST_OF_ARRAY : 0);
        entry.tableCount = tables;
        entry.callSiteCount = callSites;
        entry.callSiteBase = pInfo->interfaceCallSites;
        entry.firstTable = firstTable;
        entry.tableList = tableList;
        pInfo->interfaceCallSites += callSites;
    }
    return 1;
}

int scmDx11DclCPCountHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*,
                             uint32_t*) {
    const uint32_t count = pInst->controls & 0x3F;
    // The input count occupies bits 0 to 5 of the hull-shader word, the output count bits 6 to 11.
    const uint32_t shift = pInst->opcode == kDx11DclInputControlPoints ? 0 : 6;
    uint32_t& word = recordOf(pInst)->hsWord;
    setValue(pInst, 0, count);
    // Only the field's own six bits are replaced, so the two declarations may come in either
    // order. An input count of 3 and an output count of 4 give 3 + 256 = 259 in these bits.
    word = (word & ~(0x3Fu << shift)) | count << shift;
    return 1;
}

int scmDx11DclTessDomainHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*,
                                uint32_t*) {
    // The tessellation modes differ only in how many control bits they keep: two for the domain,
    // three for partitioning and for the output primitive.
    return keepControl(pInst, 3);
}

int scmDx11DclTessPartitionHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*,
                                   uint32_t*) {
    return keepControl(pInst, 7);
}

int scmDx11DclTessOutPrimHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t*,
                                 uint32_t*) {
    return keepControl(pInst, 7);
}

int scmDx11DclMaxTessFactorHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                   uint32_t*, uint32_t*) {
    // The factor's word is copied bit for bit, without conversion to a number.
    return takeValue(pCursor, pInst, 0, 0);
}

int scmDx11ForkInstanceCountHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                    uint32_t*, uint32_t*) {
    // This must follow the fork phase marker, which sets the count back to zero.
    return keepInstanceCount(pCursor, pInst, &SCM_PROGRAM_INFO_EXC::forkInstances);
}

int scmDx11JoinInstanceCountHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                    uint32_t*, uint32_t*) {
    // As with fork, the join phase marker has to come first.
    return keepInstanceCount(pCursor, pInst, &SCM_PROGRAM_INFO_EXC::joinInstances);
}

int scmDX11DclThreadGroupHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                 uint32_t*, uint32_t*) {
    // Each dimension goes into the first word of a source of its own, in stream order x, y, z.
    return takeValue(pCursor, pInst, 0, 0) && takeValue(pCursor, pInst, 1, 0) && takeValue(pCursor, pInst, 2, 0);
}

int scmDx11DclUAVTypedHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                              uint32_t*, uint32_t*) {
    keepControl(pInst, 0xF);
    if (!readDestination(pCursor, pInst) || !takeValue(pCursor, pInst, 0, 1)) {
        return 0;
    }
    // The return types are kept a second time in the instruction's own field, which takes the low
    // 16 bits of the word.
    pInst->returnTypes = static_cast<uint16_t>(pInst->src[0].srcValue[1]);
    return 1;
}

int scmDx11DclRawUAVHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                            uint32_t*) {
    return readDestination(pCursor, pInst);
}

int scmDx11DclRawResourceHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                 uint32_t*, uint32_t*) {
    return readDestination(pCursor, pInst);
}

int scmDx11DclUAVStructHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                               uint32_t*, uint32_t*) {
    // The structure stride follows the operand and goes to x.
    return readDestination(pCursor, pInst) && takeValue(pCursor, pInst, 0, 0);
}

int scmDx11DclStructResourceHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                    uint32_t*, uint32_t*) {
    return readDestination(pCursor, pInst) && takeValue(pCursor, pInst, 0, 0);
}

int scmDx11DclRawSMHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                           uint32_t*) {
    // The size is read before the register is checked, and the declaration array must reach that
    // register or decoding fails. The array is only made large enough here; its entry is not
    // filled in.
    return readDestination(pCursor, pInst) && takeValue(pCursor, pInst, 0, 0) &&
           holdSharedMemoryDecl(recordOf(pInst), pInst->dst[0].regNum);
}

int scmDx11DclSMStructHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                              uint32_t*) {
    // The stride goes to source 0 and the structure count after it to source 1; the array is then
    // grown as for raw memory.
    return readDestination(pCursor, pInst) && takeValue(pCursor, pInst, 0, 0) && takeValue(pCursor, pInst, 1, 0) &&
           holdSharedMemoryDecl(recordOf(pInst), pInst->dst[0].regNum);
}

int scmDx11DclGsInstanceHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst,
                                uint32_t*, uint32_t*) {
    if (!takeValue(pCursor, pInst, 0, 0)) {
        return 0;
    }
    // The count is also kept outside the instruction, and only after its word was read, so a
    // truncated stream leaves the record unchanged.
    recordOf(pInst)->gsInstanceCount = pInst->src[0].srcValue[0];
    return 1;
}

int scmDx11FCallHir_exc(SCM_COMPILERINFO_EXC*, SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t*,
                        uint32_t*) {
    // The call-site index stands before the interface operand in the stream, so it has to be taken
    // first.
    return takeValue(pCursor, pInst, 0, 0) && scmDecodeDX10Src_exc(pCursor, pInst, 0);
}

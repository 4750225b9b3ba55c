#include "compiler/driver/mir_dispatch.h"

#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/destination_patches.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/perspective_division.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/lowering/scm_instructions_exc.h"
#include "compiler/optimize/scm_optimize_exc.h"

namespace {

// Pass-enable bit of the D3D10 loop code generation.
constexpr uint64_t kDx10LoopPass = 1ull << 19;
// Pixel shaders 1.0 to 1.4 leave their colour in r0.
constexpr uint32_t kPs10 = 0xFFFF0100;
constexpr uint32_t kPs14 = 0xFFFF0104;
// The device kind whose shaders keep their whole input and output ranges, as shader model
// 3 does.
constexpr uint32_t kWholeRangeDeviceKind = 0x40000;

bool isDx10Class(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderMajor(pInfo->shaderVersion) > 3; }
uint32_t shaderTypeOf(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderType(pInfo->shaderVersion); }

bool validDestinationType(uint32_t type) {
    switch (type) {
    case SCM_HIR_INPUT:
    case SCM_HIR_FLOAT_CONST:
    case SCM_HIR_INT_CONST:
    case SCM_HIR_SAMPLER:
    case SCM_HIR_CONST2:
    case SCM_HIR_CONST2 + 1:
    case SCM_HIR_CONST4:
    case SCM_HIR_BOOL_CONST:
    case SCM_HIR_LABEL: return false;
    default: return true;
    }
}

bool validSourceType(uint32_t type) {
    return type != SCM_HIR_COLOR_OUTPUT && type != SCM_HIR_DEPTH_OUTPUT && type != SCM_HIR_SAMPLER;
}

// Destination 0 and the first `sources` sources, and destination 1 when asked.
int validOperands(const INSTR_DESCRIPTOR* pInst, uint32_t sources, bool secondDestination) {
    if (!scmValidate_Destination_exc(&pInst->dst[0])) {
        return 0;
    }
    for (uint32_t s = 0; s < sources; ++s) {
        if (!scmValidate_Source_exc(&pInst->src[s])) {
            return 0;
        }
    }
    return !secondDestination || scmValidate_Destination_exc(&pInst->dst[1]) ? 1 : 0;
}

// The end of the program: a JUMP of flow kind 21 with the immediate 0.
void makeEndJump(MIR_INST_EXC* pInst) {
    pInst->opcodeWord = EU_JUMP;
    pInst->flowKind = SCM_FLOW_END;
    pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
    pInst->src[0].regNo = 0;
}

// One run of the pass over a shader.
class MirGeneration {
public:
    MirGeneration(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo)
        : compiler_(pCompiler), info_(pInfo), program_(pInfo->programInfo) {}

    int run() {
        if (program_ == nullptr || program_->routines == nullptr || info_->routineCount == 0) {
            return SCM_STATUS_INVALID;  // no routines were set up
        }
        program_->hsPhase = SCM_HS_PHASE_DECLS;
        int status = start();
        for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < info_->routineCount; ++r) {
            status = lowerRoutine(r);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = finish();
        }
        return program_->mirPoolExhausted ? SCM_STATUS_OUT_OF_MEMORY : status;
    }

private:
    ROUTINE_EXC& routine(uint32_t r) { return program_->routines[r]; }

    // The cursor on the pool's first instruction, which heads routine 0, and the working copy.
    int start() {
        cursor_ = scmGetMirInstFromFree_exc(info_);
        void* pCopy = nullptr;
        if (cursor_ == nullptr || scmAllocMem_exc(compiler_, sizeof(INSTR_DESCRIPTOR), &pCopy) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        scmInitMirInst_exc(cursor_);
        work_ = static_cast<INSTR_DESCRIPTOR*>(pCopy);
        routine(0).firstMir = cursor_;
        return SCM_STATUS_SUCCESS;
    }

    int lowerRoutine(uint32_t r) {
        program_->currentRoutine = r;
        MIR_INST_EXC* pStart = cursor_;
        const INSTR_DESCRIPTOR* pEnd = routine(r).lastHir != nullptr ? routine(r).lastHir->next : nullptr;
        for (INSTR_DESCRIPTOR* pInst = routine(r).firstHir; pInst != nullptr && pInst != pEnd;) {
            INSTR_DESCRIPTOR* pGiven = pInst;
            if (takesDx10LoopRoad(pInst)) {
                const int status = scmDx10LoopCodeGenOpt_exc(info_, &pInst, &cursor_);
                if (status < 0) {
                    return status;
                }
                if (pInst != pGiven) {
                    continue;
                }
            }
            const int status = lowerInstruction(pInst);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
            lastHir_ = pInst;
            pInst = pInst->next;
        }
        return recordSubroutineEnds(r, pStart);
    }

    // A subroutine's stretch of the list, where its label and return workers have not
    // recorded its ends: from where its lowering began to the last instruction emitted. A
    // subroutine that emitted nothing (a label without a body or a return) has no
    // instruction a call could enter: it is refused.
    int recordSubroutineEnds(uint32_t r, MIR_INST_EXC* pStart) {
        if (r == 0) {
            return SCM_STATUS_SUCCESS;
        }
        if (cursor_ == pStart) {
            return routine(r).firstMir == cursor_ ? refuse() : SCM_STATUS_SUCCESS;
        }
        routine(r).firstMir = routine(r).firstMir != nullptr ? routine(r).firstMir : pStart;
        routine(r).lastMir = routine(r).lastMir != nullptr ? routine(r).lastMir : cursor_->prevInst;
        return SCM_STATUS_SUCCESS;
    }

    bool takesDx10LoopRoad(const INSTR_DESCRIPTOR* pInst) const {
        return isDx10Class(info_) && (info_->passMask & kDx10LoopPass) && pInst->opcode == SCM_OP_DX10_LOOP;
    }

    int lowerInstruction(INSTR_DESCRIPTOR* pInst) {
        pInst->firstMir = cursor_;
        scmCopyRecord(work_, pInst);
        const DECODE_INSTR_EXC_tag* pRow = nullptr;
        const int found = isDx10Class(info_) ? scmGetDX10DecoderEntry_exc(&pRow, pInst->opcode)
                                             : scmGetDecoderEntry_exc(&pRow, pInst->opcode);
        if (found != SCM_STATUS_SUCCESS || !pRow->pfnValidate(compiler_, work_) ||
            !pRow->pfnPatch(compiler_, work_, &cursor_)) {
            return SCM_STATUS_INVALID;
        }
        if (!runWorkerWithPatches(pRow)) {
            return refuse();
        }
        stamp(pInst);
        return SCM_STATUS_SUCCESS;
    }

    bool runWorkerWithPatches(const DECODE_INSTR_EXC_tag* pRow) {
        if (!scmMirSourcePatch_exc(compiler_, work_, &cursor_)) {
            return false;
        }
        redirected_[0] = 0;
        redirected_[1] = 0;
        if (!scmMirDestinationPrePatch_exc(compiler_, work_, saved_, redirected_, &cursor_)) {
            return false;
        }
        scmMirPredicatePatch_exc(compiler_, work_, &cursor_);
        return pRow->pfnWorker(compiler_, work_, &cursor_) &&
               scmMirDestinationPostPatch_exc(compiler_, work_, saved_, redirected_, &cursor_);
    }

    // A refusal after the row's own validator and patch.
    int refuse() {
        info_->loweringFailed = 1;
        return SCM_STATUS_INVALID;
    }

    void stamp(const INSTR_DESCRIPTOR* pInst) {
        for (MIR_INST_EXC* p = pInst->firstMir; p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            p->positionStamp = pInst->positionStamp;
        }
    }

    // The instruction the end of the program is lowered for: the last one lowered, or an
    // empty one of the shader when it has none.
    INSTR_DESCRIPTOR* endInstruction() {
        if (lastHir_ == nullptr) {
            empty_.owner = info_;
            empty_.shaderType = shaderTypeOf(info_);
            lastHir_ = &empty_;
        }
        return lastHir_;
    }

    int finish() {
        if (info_->shaderVersion >= kPs10 && info_->shaderVersion <= kPs14 &&
            !scmMovR0toOutput_exc(compiler_, endInstruction(), &cursor_)) {
            return refuse();
        }
        const int status = endProgram();
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        pointBranchesToTheEnd();
        if (shaderTypeOf(info_) == SCM_SHADER_PIXEL) {
            scmAddRhwDivCodeToPS_exc(compiler_, info_);
        }
        if (needsCallLink() && startCallLink() != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        widenInterfaceRanges();
        scmFreeMem_exc(compiler_, work_);
        return SCM_STATUS_SUCCESS;
    }

    // The end JUMP: the main routine's return rewritten, with the list cut behind the last
    // routine; else the outputs and a JUMP at the cursor.
    int endProgram() {
        if (MIR_INST_EXC* pReturn = routine(0).lastMir) {
            makeEndJump(pReturn);
            if (MIR_INST_EXC* pLast = routine(info_->routineCount - 1).lastMir) {
                pLast->nextInst = nullptr;
            }
            return SCM_STATUS_SUCCESS;
        }
        // A main program without a return of its own (empty, or running into the first
        // label) would end after the last subroutine, its stretch of the list covering
        // theirs: later passes would take their instructions for its own.
        if (info_->routineCount > 1) {
            return refuse();
        }
        const uint32_t type = shaderTypeOf(info_);
        if (type != SCM_SHADER_HULL && type != SCM_SHADER_GEOMETRY &&
            !scmEmitOutputsWorker_exc(compiler_, endInstruction(), &cursor_)) {
            return refuse();
        }
        makeEndJump(cursor_);
        scmSetMirFlag(cursor_, SCM_MIRF_NO_BLOCK_PRED, true);
        routine(0).lastMir = cursor_;
        return SCM_STATUS_SUCCESS;
    }

    void pointBranchesToTheEnd() {
        MIR_INST_EXC* pEnd = routine(0).lastMir;
        for (MIR_INST_EXC* p = program_->exitJumpList; p != nullptr; p = p->exitLink) {
            p->branchTarget = pEnd;
            scmSetMirFlag(pEnd, SCM_MIRF_BLOCK_START, true);
        }
    }

    bool needsCallLink() const {
        return (info_->compileFlags & SCM_COMPILE_MAKES_CALLS) || (program_->progFlags & SCM_PROG_MAKES_CALLS);
    }

    // MOVIMM 0 into the call-link register at the program's start.
    int startCallLink() {
        MIR_INST_EXC* pMove = routine(0).firstMir;
        const int status = scmInsertMirInst_exc(&pMove, info_, nullptr, 1);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        pMove->opcodeWord = EU_MOVIMM;
        pMove->dst.regNo = scmRegNo(program_->callLinkReg, 0);
        pMove->dst.regKind = SCM_KIND_GENERAL;
        pMove->dst.writeMask = 1;
        pMove->dst.modifier = 0;
        pMove->src[0].regKind = SCM_KIND_IMMEDIATE;
        pMove->src[0].regNo = 0;
        pMove->src[0].modifier = 0;
        routine(0).firstMir = pMove;
        if (info_->hirHead != nullptr) {
            info_->hirHead->firstMir = pMove;
        }
        return SCM_STATUS_SUCCESS;
    }

    // Shader model 3 and the device kind that works like it keep a relatively addressed
    // input or output range from slot 0 to the highest slot mapped.
    void widenInterfaceRanges() {
        const bool model3 = scmShaderMajor(info_->shaderVersion) == 3 || compiler_->contextKind == kWholeRangeDeviceKind;
        if (!model3 || !(info_->headerFlags & (SCM_HEADER_INDEXED_INPUTS | SCM_HEADER_INDEXED_OUTPUTS))) {
            return;
        }
        for (INPUT_MAPPING_EXC* pMap : {&info_->inputMap, &info_->outputMap}) {
            pMap->rangeLow = 0;
            pMap->rangeHigh = pMap->highestSlot;
        }
    }

    SCM_COMPILERINFO_EXC* compiler_;
    SCM_SHADER_INFO_EXC* info_;
    SCM_PROGRAM_INFO_EXC* program_;
    MIR_INST_EXC* cursor_ = nullptr;
    INSTR_DESCRIPTOR* work_ = nullptr;  // from the scratch heap: a refused compile leaves it to the heap
    INSTR_DESCRIPTOR* lastHir_ = nullptr;
    INSTR_DESCRIPTOR empty_ = {};
    VSDESTINATION_tag saved_[2] = {};  // the destination save area of the destination patches
    int redirected_[2] = {};
};

}  // namespace

int scmCodeGenMirFromHir_exc(SCM_COMPILERINFO_EXC* pCompiler, SCMARG_CREATESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo) {
    return MirGeneration(pCompiler, pInfo).run();
}

int scmPass_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

int scmNop_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

SCM_REFUSING_VALIDATOR(scmFail_exc)

int scmNopWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

SCM_REFUSING_WORKER(scmFailWorker_exc)

int scmValidate_Destination_exc(const VSDESTINATION_tag* pDst) { return validDestinationType(pDst->regType) ? 1 : 0; }

int scmValidate_Source_exc(const VSSOURCE_tag* pSrc) { return validSourceType(pSrc->regType) ? 1 : 0; }

int scmValidate_DS0_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return validOperands(pInst, 1, false); }

int scmValidate_DS0S1_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return validOperands(pInst, 2, false); }

int scmValidate_DS0S1S2_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return validOperands(pInst, 3, false); }

int scmValidate_DS0S1S2S3_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return validOperands(pInst, 4, false);
}

int scmValidate_D1S0_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return validOperands(pInst, 1, true); }

int scmValidate_D1S0S1_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return validOperands(pInst, 2, true); }

int scmValidate_D1S0S1S2_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return validOperands(pInst, 3, true);
}

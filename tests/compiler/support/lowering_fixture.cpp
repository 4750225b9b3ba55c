/*
 * Takes shader tokens through decoding, routine preparation and MIR generation, and renders the
 * result as text lines that tests can compare. prepare() has to run before generate() and before
 * the text views, which read from the decoding it creates. The golden test does the whole run
 * against a stored listing. WorkerTest skips the decoder: it sets up the record itself, hands a
 * worker a blank MIR instruction and prints what the worker made of it.
 */
#include "compiler/support/lowering_fixture.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/mir_printer.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/support/ir_builder.h"

namespace kqgtest {

// Joins the words with single spaces and drops blanks at both ends, so column padding in the
// printer does not affect comparisons.
std::string collapsedBlanks(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    std::string collapsed;
    while (words >> word) {
        collapsed += (collapsed.empty() ? "" : " ") + word;
    }
    return collapsed;
}

void LoweringTest::TearDown() {
    // The decoding was built on context_ and the record, so it goes before the base class tears
    // down.
    decoding_.reset();
    CompilerTest::TearDown();
}

int LoweringTest::prepare(const Words& tokens) {
    // Needed although the next line assigns: make_unique would otherwise build the new decoding on
    // the same context while the old one still exists.
    decoding_.reset();
    decoding_ = std::make_unique<kqgshader::HirDecoding>(&context_, info());
    const int status = decoding_->decode(tokens);
    return status != SCM_STATUS_SUCCESS ? status : kqgshader::prepareRoutines(&context_, info()).status;
}

int LoweringTest::generate() { return kqgshader::generateMir(&context_, info()).status; }

// Runs generation with at most `left` free instructions in the MIR pool, to see how the pass copes
// when they run out.
int LoweringTest::generateWithMirLeft(uint32_t left) {
    // Takes instructions and drops them until no more than `left` are free. With 64 allocated and
    // 10 in use, left = 4 takes 50. The loop stops before the pool is empty, so it never asks for
    // one that is not there.
    while (scmGetAllocatedElementCount_exc(&info()->mirPool) - scmGetElementCount_exc(&info()->mirPool) > left) {
        scmGetMirInstFromFree_exc(info());
    }
    // The pass keeps its working copy in the heap; the pool's growth sees none.
    SCM_COMPILERINFO_EXC pass = context_;
    context_.scratchHeap = nullptr;
    const int status = scmCodeGenMirFromHir_exc(&pass, nullptr, info());
    // Taken from the pass's copy rather than from a saved pointer, so a heap that the pass
    // replaced is kept.
    context_.scratchHeap = pass.scratchHeap;
    return status;
}

int LoweringTest::lower(const Words& tokens) {
    const int status = prepare(tokens);
    return status != SCM_STATUS_SUCCESS ? status : generate();
}

Lines LoweringTest::mir() const {
    Lines lines;
    for (const std::string& line : decoding_->mirLines()) {
        lines.push_back(collapsedBlanks(line));
    }
    return lines;
}

// Replaces the pool index in a branch's text by the target's position in the list, so the expected
// lines do not depend on how the pool hands out instructions. A branch to the third instruction
// reads "@2"; a target that is not on the list reads "@?".
Lines LoweringTest::mirWithBranchPositions() const {
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    std::map<uint32_t, size_t> position;
    for (size_t k = 0; k < list.size(); ++k) {
        position[scmGetMirIndex_exc(list[k])] = k;
    }
    static const std::regex kTarget("Loc=(\\d+), Delayed Slot=0");
    Lines lines;
    for (const std::string& line : mir()) {
        std::smatch m;
        if (!std::regex_search(line, m, kTarget)) {
            lines.push_back(line);
            continue;
        }
        const auto at = position.find(static_cast<uint32_t>(std::stoul(m[1])));
        const std::string target = at != position.end() ? "@" + std::to_string(at->second) : "@?";
        lines.push_back(m.prefix().str() + target + m.suffix().str());
    }
    return lines;
}

// Appends the resource word, offsets and repeat count to sample instructions. Line i is taken to
// describe instruction i.
Lines LoweringTest::mirWithSampleWords() const {
    constexpr uint32_t kSampleFamily = 0x80230000u, kSampleEx = 0x80260ff0u;
    Lines lines = mir();
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    for (size_t i = 0; i < list.size() && i < lines.size(); ++i) {
        const MIR_INST_EXC* m = list[i];
        // The family is compared without its low 12 bits, so 0x80230ff0 belongs to it; the other
        // opcode must match in full.
        if ((m->opcodeWord & 0xFFFFF000u) == kSampleFamily || m->opcodeWord == kSampleEx) {
            char extra[64];
            snprintf(extra, sizeof extra, " [%08x %08x r%u]", m->sampleResource, m->sampleOffsets, m->repeatNo);
            lines[i] += extra;
        }
    }
    // Drops the closing JUMP, if there is one, so that expected listings need not repeat it.
    if (!lines.empty() && lines.back().rfind("JUMP", 0) == 0) {
        lines.pop_back();
    }
    return lines;
}

// The lines from the first MIR instruction of the first HIR instruction with this opcode up to the
// first one of its successor in the list; empty when the opcode does not occur.
Lines LoweringTest::mirOfFirst(uint32_t hirOpcode) const {
    const std::vector<const INSTR_DESCRIPTOR*> hir = decoding_->instructions();
    const auto it = std::find_if(hir.begin(), hir.end(), [&](const INSTR_DESCRIPTOR* p) { return p->opcode == hirOpcode; });
    if (it == hir.end()) {
        return {};
    }
    // A null end matches no instruction, so the range then runs to the end of the list.
    const MIR_INST_EXC* pEnd = it + 1 != hir.end() ? (*(it + 1))->firstMir : nullptr;
    const Lines lines = mirWithSampleWords();
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    Lines own;
    bool inside = false;
    for (size_t i = 0; i < list.size() && i < lines.size(); ++i) {
        // Switches on at the start and off at pEnd. If both are the same instruction, nothing is
        // collected.
        inside = (inside || list[i] == (*it)->firstMir) && list[i] != pEnd;
        if (inside) {
            own.push_back(lines[i]);
        }
    }
    return own;
}

std::vector<MIR_INST_EXC*> LoweringTest::mirInstructions() const {
    std::vector<MIR_INST_EXC*> list;
    const SCM_PROGRAM_INFO_EXC* pProgram = info_->programInfo;
    for (MIR_INST_EXC* p = pProgram->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        // Instructions whose opcode word is still 0 have not been filled in and are left out.
        if (p->opcodeWord != 0) {
            list.push_back(p);
        }
    }
    return list;
}

void GoldenLoweringTest::expectGolden() {
    // Must be set before lower(), which runs the passes on this context.
    context_.passMask = GetParam().contextPassMask;
    ASSERT_EQ(lower(GetParam().tokens), SCM_STATUS_SUCCESS);
    Lines expected = GetParam().mir;
    // The cases are stored without the closing JUMP; mir() keeps it, so it is added here.
    expected.push_back("JUMP 0x00000000");
    EXPECT_EQ(mir(), expected);
}

std::string caseName(const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; }

// A failed ASSERT_EQ returns from this function only, so the calling test goes on unless it checks
// for a fatal failure.
void WorkerTest::setUpRecord(uint32_t version) {
    info_->shaderVersion = version;
    info_->hirEstimate = 16;
    info_->mirEstimate = 64;
    ASSERT_EQ(scmInitScratchBuffer_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmInitShader_exc(&context_, info()), SCM_STATUS_SUCCESS);
}

INSTR_DESCRIPTOR* WorkerTest::newInstruction(uint32_t opcode) {
    INSTR_DESCRIPTOR* pInst = scmGetHirInstFromFree_exc(info());
    pInst->opcode = opcode;
    HirList::dst(pInst, SCM_HIR_TEMP, 0);
    return pInst;
}

// Source s reads temporary s + 1, which keeps the sources apart from destination temporary 0: two
// sources read temporaries 1 and 2.
INSTR_DESCRIPTOR* WorkerTest::instruction(uint32_t opcode, uint32_t mask, uint32_t sources) {
    INSTR_DESCRIPTOR* pInst = newInstruction(opcode);
    pInst->dst[0].writeMask = mask;
    for (uint32_t s = 0; s < sources; ++s) {
        HirList::src(pInst, s, SCM_HIR_TEMP, s + 1);
    }
    return pInst;
}

// The worker receives the cursor by address and may move it, so first_ remembers where its output
// begins.
int WorkerTest::emit(const Worker& worker) {
    MIR_INST_EXC* pCursor = scmGetMirInstFromFree_exc(info());
    scmInitMirInst_exc(pCursor);
    first_ = pCursor;
    return worker(&context_, &pCursor);
}

// Stops at the first instruction without an opcode word, such as a cursor that the worker left
// unfilled.
Lines WorkerTest::emitted() const {
    Lines lines;
    for (const MIR_INST_EXC* p = first_; p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
        char text[SCM_MIR_TEXT_MAX];
        scmPrintMIRinst_exc(info_.get(), p, text, sizeof text);
        lines.push_back(collapsedBlanks(text));
    }
    return lines;
}

}  // namespace kqgtest

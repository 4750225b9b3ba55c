/*
 * Builds small MIR programs and data-flow tables for the tests, either through the compiler's own
 * passes or by hand. The steps depend on each other: emit instructions, finish the program, build
 * blocks and flow graphs, select a class, then make webs or add entries. The tables behind defs(),
 * uses() and webs() are those of the active class, so numbers obtained before another class is
 * selected do not carry over.
 */
#include "compiler/support/dataflow_fixture.h"

#include <sstream>

#include "compiler/driver/mir_printer.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/dataflow_reference.h"

namespace kqgtest {

void DataflowTablesTest::SetUp() { makeProgram(64, 2048); }

void DataflowTablesTest::TearDown() {
    // Set-up may have stopped before the heap or the program existed, and program() is
    // dereferenced to find the last lookaside list.
    if (context_.scratchHeap != nullptr && program() != nullptr) {
        scmDestroyLookasideList_exc(info(), &program()->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1]);
    }
    CompilerTest::TearDown();
}

std::string DataflowTablesTest::printedMir(uint32_t routine) {
    std::string all;
    const ROUTINE_EXC& r = program()->routines[routine];
    for (const MIR_INST_EXC* p = r.firstMir; p != nullptr; p = p->nextInst) {
        char text[SCM_MIR_TEXT_MAX];
        scmPrintMIRinst_exc(nullptr, p, text, sizeof text);
        std::istringstream words(text);
        std::string word, line;
        while (words >> word) {
            line += (line.empty() ? "" : " ") + word;
        }
        all += line + "\n";
        // The walk ends at lastMir as well as at null, so instructions linked after the routine's
        // last one are not printed.
        if (p == r.lastMir) {
            break;
        }
    }
    return all;
}

MIR_INST_EXC* DataflowTablesTest::emit(IrProgram& ir, uint32_t opcodeWord, MirOperand dst,
                                 std::initializer_list<MirOperand> srcs, uint32_t repeat, uint32_t routine) {
    MIR_INST_EXC* pInst = ir.mir(opcodeWord, routine);
    pInst->dst.regNo = dst.reg;
    pInst->dst.regKind = dst.kind;
    pInst->repeatNo = repeat;
    // 7 is compares::kAlways, so an emitted branch is unconditional until a test changes this
    // field.
    pInst->condCode = 7;
    uint32_t s = 0;
    for (const MirOperand& operand : srcs) {
        MIR_SRC_REG& src = pInst->src[s++];
        src.regNo = operand.reg;
        src.regKind = operand.kind;
        // The flag makes the source one channel wide whatever `repeat` says, as for a scalar
        // operand.
        src.chanSel = operand.noReplication ? SCM_SRC_NO_REPLICATION : 0;
        for (uint32_t c = 0; c < 4; ++c) {
            src.swizzle[c] = c;
        }
    }
    return pInst;
}

void DataflowTablesTest::predicate(MIR_INST_EXC* pInst, uint32_t reg, bool negate) {
    // Slot 3 is the one the reference analyses read as the guard of the whole instruction.
    pInst->pred[3] = {reg, 1, negate ? 1u : 0u};
}

void DataflowTablesTest::buildFlow() {
    for (uint32_t r = 0; r < info()->routineCount; ++r) {
        // The flow graph joins blocks, so they are built first. A failed ASSERT leaves this
        // function only; the calling test runs on.
        ASSERT_EQ(scmBuildBasicBlocks_exc(info(), r, 0), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmBuildFlowGraph_exc(info(), r), SCM_STATUS_SUCCESS);
    }
}

std::vector<uint32_t> DataflowTablesTest::opcodes(uint32_t routine) {
    std::vector<uint32_t> words;
    const ROUTINE_EXC& r = program()->routines[routine];
    for (const MIR_INST_EXC* p = r.firstMir; p != nullptr; p = p->nextInst) {
        words.push_back(p->opcodeWord);
        if (p == r.lastMir) {
            break;
        }
    }
    return words;
}

void DataflowTablesTest::selectClass(uint32_t registerClass) {
    scmSetRegisterAllocType_exc(info(), registerClass);
    scmAllocateWebsSpace_exc(info());
}

MIR_INST_EXC* DataflowTablesTest::looseInst(uint32_t opcodeWord) {
    MIR_INST_EXC* pInst = scmGetMirInstFromFree_exc(info());
    EXPECT_NE(pInst, nullptr);
    scmInitMirInst_exc(pInst);
    pInst->opcodeWord = opcodeWord;
    return pInst;
}

uint32_t DataflowTablesTest::addDefinition(uint32_t reg, MIR_INST_EXC* pInst, uint32_t attributes, uint16_t key) {
    DEFINITION_EXC* pDef = scmSpareDefinition(info());
    // Clearing alone is not enough: 0 is a valid index, so the web and chain links are set to
    // SCM_NONE below.
    EXPECT_NE(pDef, nullptr);
    *pDef = {};
    pDef->defReg = reg;
    pDef->defInst = pInst;
    pDef->defFlags = attributes;
    pDef->groupKey = key;
    pDef->defWeb = SCM_NONE;
    pDef->nextDefInWeb = SCM_NONE;
    pDef->firstUse = SCM_NONE;
    // The new entry's index is the count before scmAddDefToList_exc takes it into the table.
    const uint32_t d = defs().count;
    EXPECT_EQ(scmAddDefToList_exc(info()), 0);
    return d;
}

uint32_t DataflowTablesTest::addUsage(uint32_t d, MIR_INST_EXC* pInst, uint32_t source) {
    const uint32_t u = scmCreateUsage_exc(&uses(), pInst, source, 0);
    // SCM_NONE in place of a web puts the usage on the definition's chain alone.
    scmAddUsageToWeb_exc(info(), SCM_NONE, d, u);
    EXPECT_EQ(scmAddUseToList_exc(info()), 0);
    return u;
}

uint32_t DataflowTablesTest::addWeb(std::initializer_list<uint32_t> members) {
    WEB_EXC* pWeb = scmSpareWeb(info());
    EXPECT_NE(pWeb, nullptr);
    *pWeb = {};
    pWeb->firstDef = SCM_NONE;
    pWeb->firstDistinctUse = SCM_NONE;
    const uint32_t w = webs().count;
    EXPECT_EQ(scmAddWebToList_exc(info()), 0);
    // Members are attached by web index, so the web must be in the table first.
    for (uint32_t d : members) {
        scmAddDefToWeb_exc(info(), w, d);
    }
    return w;
}

void DataflowTablesTest::buildTables(IrProgram& ir, uint32_t registerClass) {
    ir.finish();
    buildFlow();
    selectClass(registerClass);
    ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
    // Checking here keeps a test of a later pass from starting on broken tables.
    EXPECT_TRUE(webTablesHold(info()));
}

std::set<uint32_t> DataflowTablesTest::defsOf(uint32_t reg, const MIR_INST_EXC* pInst) {
    std::set<uint32_t> out;
    for (uint32_t d = 0; d < defs().count; ++d) {
        if (def(d).defReg == reg && (pInst == nullptr || def(d).defInst == pInst)) {
            out.insert(d);
        }
    }
    return out;
}

std::set<uint32_t> DataflowTablesTest::readBy(const MIR_INST_EXC* pInst, uint32_t reg) {
    std::set<uint32_t> out;
    for (uint32_t d = 0; d < defs().count; ++d) {
        // A chain ends at the first index that is not below the count, which covers SCM_NONE.
        for (uint32_t u = def(d).firstUse; u < uses().count; u = uses().usages[u].nextUseOfDef) {
            if (def(d).defReg == reg && uses().usages[u].useInst == pInst) {
                out.insert(d);
            }
        }
    }
    return out;
}

uint32_t DataflowTablesTest::webOf(const MIR_INST_EXC* pInst, uint32_t reg) {
    const std::set<uint32_t> found = defsOf(reg, pInst);
    // With several matches the lowest definition number decides; with none the result is SCM_NONE.
    return found.empty() ? SCM_NONE : def(*found.begin()).defWeb;
}

}  // namespace kqgtest

// The general class's data-flow tables that one MIR pass leaves to the next: after every
// step of every corpus shader (every pass bit set, and with some sharing steps left out),
// tables that the pipeline passes on as current are those a build makes of the code as it
// then stands, and that build changes nothing in the code. A pass that edits code or tables
// without saying so fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/mir_pattern_rules.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace shared_webs_test {
namespace {

auto fieldsOf(const DEFINITION_EXC& d) {
    return std::tie(d.defReg, d.reserved0, d.channel, d.defFlags, d.groupKey, d.flags, d.reserved1, d.reserved2,
                    d.regKind, d.defInst, d.defWeb, d.nextInBucket, d.nextDefInWeb, d.firstUse, d.reserved3,
                    d.checkFlag, d.reserved4, d.partialOverwrites);
}
auto fieldsOf(const USAGE_EXC& u) {
    return std::tie(u.useInst, u.nextUseOfDef, u.nextDistinctUse, u.useSrcIndex, u.useLane);
}
auto fieldsOf(const WEB_EXC& w) {
    return std::tie(w.firstDef, w.liveRange, w.webWord2, w.firstDistinctUse, w.webNode, w.webColour,
                    w.checkAttribute);
}

// What a build of the general class makes: its three tables, field by field, and the group
// counter it leaves.
struct GeneralTables {
    std::vector<uint32_t> buckets;
    std::vector<DEFINITION_EXC> definitions;
    std::vector<USAGE_EXC> usages;
    std::vector<WEB_EXC> webs;
    std::vector<uint32_t> webCounts;
    uint32_t groupCount = 0;

    explicit GeneralTables(const SCM_PROGRAM_INFO_EXC* pProgram) {
        const DEFINITIONS_LIST_EXC& defs = pProgram->defs[SCM_CLASS_GENERAL];
        const USES_LIST_EXC& uses = pProgram->uses[SCM_CLASS_GENERAL];
        const WEBS_LIST_EXC& web = pProgram->webs[SCM_CLASS_GENERAL];
        buckets.assign(std::begin(defs.buckets), std::end(defs.buckets));
        definitions.assign(defs.definitions, defs.definitions + defs.count);
        usages.assign(uses.usages, uses.usages + uses.count);
        webs.assign(web.webs, web.webs + web.count);
        webCounts = {web.groupWebCount, web.fixedWebCount, web.arrayWebCount};
        groupCount = pProgram->groupCount;
    }
};

template <typename T>
bool sameRecords(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (fieldsOf(a[i]) != fieldsOf(b[i])) {
            return false;
        }
    }
    return true;
}

::testing::AssertionResult sameTables(const GeneralTables& taken, const GeneralTables& built) {
    if (taken.buckets != built.buckets || !sameRecords(taken.definitions, built.definitions)) {
        return ::testing::AssertionFailure() << "definitions differ (" << taken.definitions.size() << " taken, "
                                             << built.definitions.size() << " built)";
    }
    if (!sameRecords(taken.usages, built.usages)) {
        return ::testing::AssertionFailure() << "usages differ (" << taken.usages.size() << " taken, "
                                             << built.usages.size() << " built)";
    }
    if (!sameRecords(taken.webs, built.webs) || taken.webCounts != built.webCounts) {
        return ::testing::AssertionFailure() << "webs differ";
    }
    if (taken.groupCount != built.groupCount) {
        return ::testing::AssertionFailure() << "group counter " << taken.groupCount << " taken, " << built.groupCount
                                             << " built";
    }
    return ::testing::AssertionSuccess();
}

// Every MIR instruction of every routine, byte for byte, in list order.
std::vector<uint8_t> mirBytes(SCM_SHADER_INFO_EXC* pInfo) {
    std::vector<uint8_t> bytes;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (const MIR_INST_EXC* p = pRoutine->firstMir; p != nullptr; p = p == pRoutine->lastMir ? nullptr : p->nextInst) {
            const auto* pFirst = reinterpret_cast<const uint8_t*>(p);
            bytes.insert(bytes.end(), pFirst, pFirst + sizeof *p);
        }
    }
    return bytes;
}

class SharedWebsTest : public kqgtest::CompilerTest {
protected:
    // After a step: when the general tables are passed on as current, a build of them now
    // must give the same tables and leave the code as it is. The build's tables stay (they
    // are the same), and so does the mark.
    void expectSharedTablesCurrent(const char* step) {
        SCM_PROGRAM_INFO_EXC* pProgram = program();
        if (!scmSharedWebsCurrent(pProgram)) {
            return;
        }
        ++checked_;
        const GeneralTables taken(pProgram);
        const std::vector<uint8_t> code = mirBytes(info());
        const uint8_t state = pProgram->generalWebs;
        const uint8_t flags = pProgram->progFlags;
        const uint32_t active = pProgram->activeClass;
        scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);
        scmFreeWebsDefsUsesSpace(info());
        ASSERT_EQ(scmAllocateWebsSpace_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS) << "after " << step;
        scmFreeRoutineFlowSpace(info());
        scmSetRegisterAllocType_exc(info(), active);
        EXPECT_TRUE(sameTables(taken, GeneralTables(pProgram))) << "after " << step;
        EXPECT_TRUE(mirBytes(info()) == code) << "a build after " << step << " changed the code";
        EXPECT_EQ(pProgram->progFlags, flags) << "after " << step;
        pProgram->generalWebs = state;
    }

    // A build of the general class's tables from the code as it stands, the active class
    // kept.
    GeneralTables buildGeneralTables() {
        const uint32_t active = program()->activeClass;
        scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);
        scmFreeWebsDefsUsesSpace(info());
        EXPECT_EQ(scmAllocateWebsSpace_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
        scmFreeRoutineFlowSpace(info());
        scmSetRegisterAllocType_exc(info(), active);
        return GeneralTables(program());
    }

    uint32_t checked_ = 0;
};

// An instruction reading two different general registers through its first two sources.
MIR_INST_EXC* readerOfTwo(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (MIR_INST_EXC* p = pRoutine->firstMir; p != nullptr; p = p == pRoutine->lastMir ? nullptr : p->nextInst) {
            const MIR_SRC_REG* src = p->src;
            if (scmMirReadsSource(p, 0) && scmMirReadsSource(p, 1) && src[0].regKind == SCM_KIND_GENERAL &&
                src[1].regKind == SCM_KIND_GENERAL && src[0].regNo != src[1].regNo &&
                src[0].indexReg == SCM_NO_INDEX_REG && src[1].indexReg == SCM_NO_INDEX_REG) {
                return p;
            }
        }
    }
    return nullptr;
}

// Every pass bit, and every bit but some of the sharing steps', so that tables pass over
// the steps left out: renaming straight to FMAD forming, MUL/DP without renaming before it.
constexpr uint64_t bit(uint32_t n) { return 1ull << n; }
constexpr uint64_t kMasks[] = {~0ull, ~(bit(9) | bit(13) | bit(33) | bit(48)), ~(bit(2) | bit(34) | bit(43))};

TEST_F(SharedWebsTest, TablesPassedOnAreThoseABuildMakesAfterEveryStep) {
    for (const uint64_t mask : kMasks) {
        context_.passMask = mask;
        SCOPED_TRACE("pass mask " + std::to_string(mask));
        for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
            if (kqgtest::refusedShaders().count(shader.file) != 0) {
                continue;
            }
            SCOPED_TRACE(shader.file);
            std::vector<uint32_t> tokens;
            std::string reason;
            ASSERT_TRUE(
                kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
            kqgshader::HirDecoding decoding(&context_, info());
            ASSERT_EQ(decoding.compileToMir(tokens), SCM_STATUS_SUCCESS);
            const kqgshader::RoadEnd end = kqgshader::allocateRegisters(&context_, info(), [&](const char* step) {
                expectSharedTablesCurrent(step);
                return !HasFatalFailure();
            });
            ASSERT_EQ(end.status, SCM_STATUS_SUCCESS) << end.step;
            ASSERT_EQ(end.step, nullptr);
        }
    }
    EXPECT_NE(checked_, 0u) << "no step passed tables on";
}

// A pattern pass's rebuild point takes the tables the pipeline shares while they are
// current (a pass's start after a pass that left them so), and builds them again once a
// rewrite marked them stale: what it then holds is what a build of the rewritten code makes.
TEST_F(SharedWebsTest, ARebuildPointTakesSharedTablesOnlyWhileCurrent) {
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        if (kqgtest::refusedShaders().count(shader.file) != 0) {
            continue;
        }
        std::vector<uint32_t> tokens;
        std::string reason;
        ASSERT_TRUE(
            kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
        kqgshader::HirDecoding decoding(&context_, info());
        ASSERT_EQ(decoding.compileToMir(tokens), SCM_STATUS_SUCCESS);
        const kqgshader::RoadEnd end = kqgshader::allocateRegisters(
            &context_, info(), [](const char* step) { return std::strcmp(step, "register renaming") != 0; });
        ASSERT_EQ(end.status, SCM_STATUS_SUCCESS) << end.step;
        MIR_INST_EXC* pReader = readerOfTwo(info());
        if (pReader == nullptr) {
            continue;
        }
        SCOPED_TRACE(shader.file);
        program()->generalWebs = SCM_WEBS_SHARED;
        ASSERT_EQ(scmFreshGeneralWebs(info(), true), SCM_STATUS_SUCCESS);
        const GeneralTables built(program());
        info()->compileFlags |= SCM_COMPILE_CODE_CHANGED;  // as the end of a pattern pass leaves it
        ASSERT_EQ(scmFreshGeneralWebs(info(), false), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(sameTables(GeneralTables(program()), built));

        scmMarkWebsStale(info());
        pReader->src[0].regNo = pReader->src[1].regNo;
        ASSERT_EQ(scmFreshGeneralWebs(info(), false), SCM_STATUS_SUCCESS);
        const GeneralTables taken(program());
        EXPECT_FALSE(sameTables(taken, built)) << "the rewrite changes no table";
        EXPECT_TRUE(sameTables(taken, buildGeneralTables()));
        program()->generalWebs = 0;
        return;
    }
    FAIL() << "no corpus shader reads two general registers in one instruction";
}

}  // namespace
}  // namespace shared_webs_test

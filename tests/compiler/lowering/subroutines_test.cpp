// Subroutines through the road: ret in the main routine becomes the program's end; calls
// save and restore the return address by call depth or on the call stack, under the
// recursion guard where a routine has one.
#include "compiler/lowering/subroutines.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace subroutines_test {

namespace {

using kqgtest::Lines;

constexpr uint32_t kRet = 62;  // token opcode
constexpr uint32_t kMov = 54;
constexpr uint32_t kBlr = 0x82000ca5;
constexpr uint32_t kVariantSubroutines = 1u << 30;
enum : uint32_t { kPixel = 0, kVertex = 1, kGeometry = 2, kCompute = 5 };

class ReturnTest : public kqgtest::LoweringTest {
protected:
    // mov r0, r1 then ret.
    kqgtest::Words movThenRet(uint32_t type) {
        kqgtest::Dx10Program p(type, 0x40);
        p.add(kMov, {kqgtest::dx10Dst(0, 0, 0x1), kqgtest::dx10Src(0, 1)});
        p.add(kRet, {});
        return p.tokens();
    }
};

class MainReturnTest : public ReturnTest, public ::testing::WithParamInterface<uint32_t> {};

// The return is the routine's end: the end of the program jumps from there, nothing follows.
TEST_P(MainReturnTest, BecomesTheEnd) {
    ASSERT_EQ(lower(movThenRet(GetParam())), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(program()->routines[0].lastMir, list[1]);
    EXPECT_EQ(list[1]->flowKind, SCM_FLOW_END);
    EXPECT_EQ(mir().back(), "JUMP 0x00000000");
    EXPECT_EQ(info()->headerFlags & kVariantSubroutines, 0u);
}

std::string stageName(const ::testing::TestParamInfo<uint32_t>& info) {
    constexpr const char* kNames[] = {"Pixel", "Vertex", "Geometry", "Hull", "Domain", "Compute"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Stages, MainReturnTest, ::testing::Values(kPixel, kVertex, kGeometry, kCompute), stageName);

// A return inside an if is not the routine's end: its BLR stays, unpredicated, and the
// end of the program follows it.
TEST_F(ReturnTest, ReturnInsideAnIfStaysABranch) {
    ASSERT_EQ(prepare(movThenRet(kGeometry)), SCM_STATUS_SUCCESS);
    program()->ifDepth = 1;
    ASSERT_EQ(generate(), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]->opcodeWord, kBlr);
    EXPECT_EQ(list[1]->flowKind, SCM_FLOW_RETURN);
    EXPECT_TRUE(scmMirFlag(list[1], SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_EQ(list[2]->flowKind, SCM_FLOW_END);
}

TEST_F(ReturnTest, VariantContextsMarkTheHeader) {
    context_.variant = 0x2;
    ASSERT_EQ(lower(movThenRet(kVertex)), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->headerFlags & kVariantSubroutines, kVariantSubroutines);
}

}  // namespace

namespace {

using kqgtest::dx9Dst;
using kqgtest::dx9Src;

using kqgtest::kVs20;
using kqgtest::kPs20;
// D3D9 token opcodes and register types.
constexpr uint32_t kDx9Mov = 1, kDx9Call = 25, kDx9CallNz = 26, kDx9Ret = 28, kDx9Label = 30;
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kLabel;
using kqgtest::d3d9::kBool;
constexpr uint32_t kNot = 13;
constexpr uint32_t kIbl = 0x86061913;

class CallTest : public kqgtest::LoweringTest {
protected:
    // A zeroed record for the next program.
    void startOver() {
        decoding_.reset();
        releaseProgram();
        *info_ = SCM_SHADER_INFO_EXC{};
        info_->compilerInfo = &context_;
    }

    // The MIR of routine r, from its first instruction up to the next routine's.
    std::vector<MIR_INST_EXC*> routineMir(uint32_t r) const {
        std::vector<MIR_INST_EXC*> out;
        const ROUTINE_EXC& routine = program()->routines[r];
        for (MIR_INST_EXC* p = routine.firstMir; p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            out.push_back(p);
            if (p == routine.lastMir) {
                break;
            }
        }
        return out;
    }

    SCM_PROGRAM_INFO_EXC* program() const { return info_->programInfo; }

    static std::vector<uint32_t> opcodes(const std::vector<MIR_INST_EXC*>& list) {
        std::vector<uint32_t> out;
        for (const MIR_INST_EXC* p : list) {
            out.push_back(p->opcodeWord);
        }
        return out;
    }

    static MIR_INST_EXC* findCall(const std::vector<MIR_INST_EXC*>& list) {
        for (MIR_INST_EXC* p : list) {
            if (p->opcodeWord == kIbl) {
                return p;
            }
        }
        return nullptr;
    }
};

// main: call l1; ret. l1: mov r1, c1; call l2; ret. l2: mov r2, c2; ret.
kqgtest::Words chainOfCalls(uint32_t version) {
    kqgtest::Dx9Program p(version);
    p.add(kDx9Call, {dx9Src(kLabel, 1)});
    p.add(kDx9Ret, {});
    p.add(kDx9Label, {dx9Src(kLabel, 1)});
    p.add(kDx9Mov, {dx9Dst(kTemp, 1), dx9Src(kConst, 1)});
    p.add(kDx9Call, {dx9Src(kLabel, 2)});
    p.add(kDx9Ret, {});
    p.add(kDx9Label, {dx9Src(kLabel, 2)});
    p.add(kDx9Mov, {dx9Dst(kTemp, 2), dx9Src(kConst, 2)});
    p.add(kDx9Ret, {});
    return p.tokens();
}

// The main routine (return-address slot 0) calls without a save; a routine at call depth 1
// saves the return address in the register of slot 1 around its call.
TEST_F(CallTest, ReturnAddressSavedByCallDepth) {
    ASSERT_EQ(lower(chainOfCalls(kVs20)), SCM_STATUS_SUCCESS);
    ASSERT_EQ(info()->routineCount, 3u);
    EXPECT_EQ(program()->routines[0].returnAddrSlot, 0u);
    EXPECT_EQ(program()->routines[1].returnAddrSlot, 1u);

    const std::vector<MIR_INST_EXC*> main = routineMir(0);
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(main[0]->opcodeWord, kIbl);
    EXPECT_EQ(main[0]->condCode, 7u);
    EXPECT_EQ(main[0]->flowKind, SCM_FLOW_CALL);
    EXPECT_EQ(main[0]->callKeys[0], info()->interfaceBase + 1);
    EXPECT_TRUE(scmMirFlag(main[0], SCM_MIRF_NO_BLOCK_PRED));

    const std::vector<MIR_INST_EXC*> one = routineMir(1);
    MIR_INST_EXC* pCall = findCall(one);
    ASSERT_NE(pCall, nullptr);
    const MIR_INST_EXC* pSave = pCall->prevInst;
    const MIR_INST_EXC* pRestore = pCall->nextInst;
    constexpr uint32_t kSlot1 = (5472 + 1) * 4;
    EXPECT_EQ(pSave->dst.regNo, kSlot1);
    EXPECT_EQ(pSave->src[0].regKind, SCM_KIND_LINK);
    EXPECT_EQ(pRestore->dst.regKind, SCM_KIND_LINK);
    EXPECT_EQ(pRestore->src[0].regNo, kSlot1);
    EXPECT_EQ(pCall->callKeys[0], info()->interfaceBase + 2);
    EXPECT_EQ(program()->progFlags & SCM_PROG_BRANCHES, SCM_PROG_BRANCHES);
}

// callnz l1, b0 calls when b0 is not zero (kind 5), callnz l1, !b0 when it is (kind 2):
// the condition is copied by an FMOV and compared with 0.
TEST_F(CallTest, CallNzComparesTheConditionWithZero) {
    for (const uint32_t modifier : {0u, kNot}) {
        SCOPED_TRACE(modifier);
        startOver();
        kqgtest::Dx9Program p(kVs20);
        p.add(kDx9CallNz, {dx9Src(kLabel, 1), dx9Src(kBool, 0, 0xE4, modifier)});
        p.add(kDx9Ret, {});
        p.add(kDx9Label, {dx9Src(kLabel, 1)});
        p.add(kDx9Ret, {});
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
        const std::vector<MIR_INST_EXC*> main = routineMir(0);
        MIR_INST_EXC* pCall = findCall(main);
        ASSERT_NE(pCall, nullptr);
        EXPECT_EQ(pCall->condCode, modifier == kNot ? 2u : 5u);
        EXPECT_EQ(pCall->flowKind, SCM_FLOW_COND_CALL);
        EXPECT_EQ(pCall->src[1].regKind, SCM_KIND_IMMEDIATE);
        EXPECT_EQ(pCall->src[1].regNo, 0u);
        const MIR_INST_EXC* pCopy = pCall->prevInst;
        EXPECT_EQ(pCopy->opcodeWord, 0x80030c04u);  // FMOV
        EXPECT_EQ(pCopy->src[0].modifier, 0u);
        EXPECT_EQ(pCopy->dst.regNo, pCall->src[0].regNo);
        EXPECT_EQ(program()->hasCondFlow, 1u);
    }
}

// A guarded routine without the memory call stack counts the call-stack pointer up at its
// label and down at its return, and its calls branch only while the pointer is below 32.
TEST_F(CallTest, RecursionGuardCountsAndGuardsTheCalls) {
    ASSERT_EQ(prepare(chainOfCalls(kVs20)), SCM_STATUS_SUCCESS);
    program()->routines[1].flags |= SCM_ROUTINE_RECURSION;
    ASSERT_EQ(generate(), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> one = routineMir(1);
    ASSERT_GE(one.size(), 3u);
    const uint32_t sp = program()->callLinkReg * 4;
    ASSERT_NE(sp, 0u);
    EXPECT_EQ(one.front()->opcodeWord, 0x8c8b0c84u);  // IADDI sp, sp, 1
    EXPECT_EQ(one.front()->dst.regNo, sp);
    EXPECT_EQ(one.front()->src[1].regNo, 1u);
    MIR_INST_EXC* pCall = findCall(one);
    ASSERT_NE(pCall, nullptr);
    EXPECT_EQ(pCall->condCode, 4u);
    EXPECT_EQ(pCall->src[0].regNo, sp);
    EXPECT_EQ(pCall->src[1].regNo, 32u);
    const MIR_INST_EXC* pDown = one.back()->prevInst;
    EXPECT_EQ(pDown->opcodeWord, 0x8c8b0c86u);  // ISUBI sp, sp, 1
    EXPECT_EQ(pDown->dst.regNo, sp);
    EXPECT_EQ(program()->progFlags & SCM_PROG_MAKES_CALLS, SCM_PROG_MAKES_CALLS);
    // The main routine carries no guard: its call branches always.
    EXPECT_EQ(findCall(routineMir(0))->condCode, 7u);
}

// A recursive routine keeps return addresses on the call stack: the push stores at
// sp - (4N - 4) and counts sp up; the pop counts it down first and loads from the same
// formula; both accesses are on the call-stack list, without the live-lanes predicate.
TEST_F(CallTest, RecursiveRoutinePushesAndPopsTheReturnAddress) {
    kqgtest::Dx9Program p(kVs20);
    p.add(kDx9Call, {dx9Src(kLabel, 1)});
    p.add(kDx9Ret, {});
    p.add(kDx9Label, {dx9Src(kLabel, 1)});
    p.add(kDx9CallNz, {dx9Src(kLabel, 1), dx9Src(kBool, 0)});
    p.add(kDx9Ret, {});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    ASSERT_TRUE(program()->routines[1].flags & SCM_ROUTINE_SELF_CALL);
    const uint32_t n = info()->callDepth;
    ASSERT_EQ(n, 1u);
    const std::vector<MIR_INST_EXC*> one = routineMir(1);
    const uint32_t sp = program()->callLinkReg * 4;
    // SUBI c, sp, 0; MOV e, ra; ITMS [c], e; ADDI sp, sp, 1; FMOV t, b0; IBL;
    // SUBI sp, sp, 1; SUBI c, sp, 0; ITML d, [c]; MOV ra, d; BLR.
    const std::vector<uint32_t> expected = {0x8c8b0c86, 0x80030ca6, 0x84820e01, 0x8c8b0c84, 0x80030c04, kIbl,
                                            0x8c8b0c86, 0x8c8b0c86, 0x84830e00, 0x80030ca6, 0x82000ca5};
    ASSERT_EQ(opcodes(one), expected);
    EXPECT_EQ(one[0]->src[0].regNo, sp);
    EXPECT_EQ(one[0]->src[1].regNo, 4 * n - 4);
    EXPECT_EQ(one[3]->dst.regNo, sp);
    EXPECT_EQ(one[6]->dst.regNo, sp);
    EXPECT_EQ(one[7]->src[0].regNo, sp);
    EXPECT_EQ(one[2]->dst.regNo, one[0]->dst.regNo);  // the store's index
    EXPECT_EQ(one[8]->src[0].regNo, one[7]->dst.regNo);
    EXPECT_EQ(one[1]->src[0].regKind, SCM_KIND_LINK);
    EXPECT_EQ(one[9]->dst.regKind, SCM_KIND_LINK);
    for (const MIR_INST_EXC* pAccess : {one[2], one[8]}) {
        EXPECT_FALSE(pAccess->pred[0].present);
    }
    EXPECT_EQ(program()->callStackList, one[8]);
    EXPECT_EQ(one[8]->exitLink, one[2]);
    EXPECT_EQ(info()->compileFlags & SCM_COMPILE_MAKES_CALLS, SCM_COMPILE_MAKES_CALLS);
}

// A routine whose call depth varies saves into a private register, handed out once.
TEST_F(CallTest, PrivateReturnAddressRegisterIsHandedOutOnce) {
    ASSERT_EQ(prepare(chainOfCalls(kPs20)), SCM_STATUS_SUCCESS);
    program()->routines[1].returnAddrSlot = SCM_NONE;
    const uint32_t counter = program()->regBlockCounter;
    uint32_t type = 9;
    uint32_t reg = 0;
    EXPECT_EQ(scmGetRetAddrReg_exc(info(), 1, &type, &reg), 5536 + counter);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(reg, 5536 + counter);
    EXPECT_EQ(scmGetRetAddrReg_exc(info(), 1, &type, &reg), 5536 + counter);
    EXPECT_EQ(program()->regBlockCounter, counter + 1);
    EXPECT_EQ(scmGetRetAddrReg_exc(info(), 2, &type, &reg), 5472 + 2u);
}

// Every allocation of the lowering that fails, the dispatch entries of the calls among
// them, ends the compilation with 0x80000002 (a call is never left without its entry).
TEST_F(CallTest, EveryFailedAllocationFailsTheCompilation) {
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        startOver();
        ASSERT_EQ(prepare(chainOfCalls(kVs20)), SCM_STATUS_SUCCESS);
        allocator_.failAt(n);
        const int status = generate();
        const bool failed = allocator_.calls() >= n;
        allocator_.failAt(0);
        if (!failed) {
            EXPECT_EQ(status, SCM_STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(status, SCM_STATUS_OUT_OF_MEMORY);
    }
}

// ---- callc and retc ----------------------------------------------------------------------

// D3D10 token opcodes, the label operand type and the test-for-non-zero control bit.
enum : uint32_t { kCallc10 = 5, kEndIf10 = 21, kIf10 = 31, kLabel10 = 44, kRet10 = 62, kRetc10 = 63 };
constexpr uint32_t kLabelOperand = 10;
constexpr uint32_t kNonZero = 0x80;
constexpr uint32_t kIb = 0x86061912;

kqgtest::Words condition() { return {kqgtest::dx10Operand(0, 2, 2, 0, 1), 0}; }  // r0.x

// `body` inside `levels` nested ifs in the main routine, then ret; label l1; ret.
kqgtest::Words insideIfs(uint32_t type, uint32_t levels, uint32_t opcode, std::initializer_list<kqgtest::Words> ops) {
    kqgtest::Dx10Program p(type, 0x40);
    // Each if on its own register: one on the register an enclosing if tests would be
    // decided by it and go before lowering.
    for (uint32_t i = 0; i < levels; ++i) {
        p.add(kIf10, {kqgtest::Words{kqgtest::dx10Operand(0, 2, 2, 0, 1), 1 + i}}, kNonZero);
    }
    p.add(opcode, ops, kNonZero);
    for (uint32_t i = 0; i < levels; ++i) {
        p.add(kEndIf10, {});
    }
    p.add(kRet10, {});
    p.add(kLabel10, {kqgtest::dx10Declared(kLabelOperand, 1)});
    p.add(kRet10, {});
    return p.tokens();
}

// callc_nz r0.x, l1: an if skipping the call when r0.x is zero, the unconditional call,
// and the if lands right after the call.
TEST_F(CallTest, CallcCallsInsideAnIfOnItsCondition) {
    ASSERT_EQ(lower(insideIfs(kVertex, 0, kCallc10, {condition(), kqgtest::dx10Declared(kLabelOperand, 1)})),
              SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> main = routineMir(0);
    ASSERT_GE(main.size(), 3u);
    EXPECT_EQ(main[0]->opcodeWord, kIb);
    EXPECT_EQ(main[0]->condCode, 2u);  // taken when r0.x == 0
    EXPECT_EQ(main[0]->flowKind, SCM_FLOW_IF_COMPARE);
    EXPECT_EQ(main[1]->opcodeWord, kIbl);
    EXPECT_EQ(main[1]->condCode, 7u);
    EXPECT_EQ(main[1]->flowKind, SCM_FLOW_CALL);
    EXPECT_EQ(main[1]->callKeys[0], info()->interfaceBase + 1);
    EXPECT_EQ(main[0]->branchTarget, main[1]->nextInst);
    EXPECT_EQ(program()->hasCondFlow, 1u);
    EXPECT_EQ(program()->ifDepth, 0u);
}

// retc_nz r0.x: inside an if skipping it when r0.x is zero, a BLR; in the main routine it
// returns the live lanes only, in a subroutine it runs unpredicated.
TEST_F(CallTest, RetcReturnsInsideAnIfOnItsCondition) {
    for (const bool inMain : {true, false}) {
        SCOPED_TRACE(inMain);
        startOver();
        kqgtest::Dx10Program p(kPixel, 0x40);
        if (inMain) {
            p.add(kRetc10, {condition()}, kNonZero);
            p.add(kRet10, {});
        } else {
            p.add(kRet10, {});
            p.add(kLabel10, {kqgtest::dx10Declared(kLabelOperand, 1)});
            p.add(kRetc10, {condition()}, kNonZero);
            p.add(kRet10, {});
        }
        ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
        const std::vector<MIR_INST_EXC*> list = routineMir(inMain ? 0 : 1);
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(list[0]->opcodeWord, kIb);
        EXPECT_EQ(list[0]->condCode, 2u);
        EXPECT_EQ(list[1]->opcodeWord, kBlr);
        EXPECT_EQ(list[1]->flowKind, SCM_FLOW_RETURN);
        EXPECT_EQ(list[0]->branchTarget, list[1]->nextInst);
        EXPECT_EQ(scmMirFlag(list[1], SCM_MIRF_NO_BLOCK_PRED), !inMain);
        EXPECT_EQ(list[1]->pred[0].present != 0, inMain);
        if (inMain) {
            EXPECT_EQ(list[1]->pred[0].regNo, 6144u);
        }
        EXPECT_EQ(program()->hasCondFlow, 1u);
    }
}

// Their if past 64 open ones is refused, with nothing left behind (the fixture's teardown).
TEST_F(CallTest, CallcAndRetcInside64IfsAreRefused) {
    EXPECT_EQ(lower(insideIfs(kVertex, 64, kCallc10, {condition(), kqgtest::dx10Declared(kLabelOperand, 1)})),
              SCM_STATUS_INVALID);
    startOver();
    EXPECT_EQ(lower(insideIfs(kVertex, 64, kRetc10, {condition()})), SCM_STATUS_INVALID);
    startOver();
    EXPECT_EQ(lower(insideIfs(kVertex, 63, kRetc10, {condition()})), SCM_STATUS_SUCCESS);
}

}  // namespace

}  // namespace subroutines_test

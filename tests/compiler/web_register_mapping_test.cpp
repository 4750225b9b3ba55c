/*
 * Checks how registers of the intermediate program get their final file and number, and how the
 * tables behind that mapping are selected, emptied and rewritten. A typical test emits a few
 * instructions, builds webs from them, sets web colours by hand and then asks the resolver what a
 * register maps to from a given instruction. Fixed kinds and input slots skip those steps, because
 * their answers come from tables and shader state. The web tests share an active register class,
 * so definitions must be finished and the right class selected before a colour is set.
 */
#include <gtest/gtest.h>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/shader_versions.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

class WebRegisterTest : public DataflowTablesTest {
protected:
    void makeWebs(IrProgram& ir) {
        // The program must be finished and its flow built before webs are made for either class.
        ir.finish();
        buildFlow();
        // The general class comes last and so stays active on return; tests colour general
        // registers straight away and must select the predicate class themselves.
        for (uint32_t registerClass : {SCM_CLASS_PREDICATE, SCM_CLASS_GENERAL}) {
            selectClass(registerClass);
            ASSERT_EQ(scmMakeWebs_exc(info()), SCM_STATUS_SUCCESS);
        }
    }

    // Gives the web of the instruction's definition of the register (active class) a colour.
    void colour(const MIR_INST_EXC* pInst, uint32_t reg, uint32_t value) {
        // The lookup uses the active class, so a predicate register needs that class selected
        // first. Only the web's record changes here; the instruction's operands keep their
        // numbers, and later lookups still go by the original register.
        const uint32_t web = webOf(pInst, reg);
        ASSERT_NE(web, SCM_NONE);
        webs().webs[web].webColour = value;
    }

    // The LIR file and number of a MIR register, or (SCM_NONE, SCM_NONE) when not mapped.
    std::pair<uint32_t, uint32_t> lir(uint32_t kind, uint32_t reg, MIR_INST_EXC* pInst = nullptr, int isUse = 1) {
        const RESOURCE_REQ_EXC request{kind, 0, reg, 0, 0};
        // The flags start at 5 so that the zero check below proves a successful mapping wrote
        // them.
        RESOURCE_EXC result{SCM_NONE, SCM_NONE, 5, 0};
        if (!scmResolveMirToLirMapping_exc(info(), &request, pInst, isUse, &result)) {
            return {SCM_NONE, SCM_NONE};
        }
        EXPECT_EQ(result.flags, 0u);
        return {result.kind, result.regNo};
    }
};

TEST_F(WebRegisterTest, SelectingAClassMakesItsTablesAndFlowAreasActive) {
    IrProgram ir(info(), 2);
    for (uint32_t registerClass = 0; registerClass < SCM_CLASS_COUNT; ++registerClass) {
        // The return value matches the two routines the program was created with, whichever class
        // is chosen.
        EXPECT_EQ(scmSetRegisterAllocType_exc(info(), registerClass), 2u);
        EXPECT_EQ(program()->activeClass, registerClass);
        EXPECT_EQ(program()->activeDefs, &program()->defs[registerClass]);
        EXPECT_EQ(program()->activeUses, &program()->uses[registerClass]);
        EXPECT_EQ(program()->activeWebs, &program()->webs[registerClass]);
        for (uint32_t r = 0; r < 2; ++r) {
            // Class 0 has a flow area of its own, while all other classes share area 1. Selecting
            // a class must repoint every routine, not just the first.
            EXPECT_EQ(program()->routines[r].flowInfo, &program()->routines[r].flow[registerClass == 0 ? 0 : 1]);
        }
    }
    EXPECT_EQ(scmSetRegisterAllocTypeDefUseOnly_exc(info(), SCM_CLASS_GENERAL), 2u);
    EXPECT_EQ(program()->routines[0].flowInfo, &program()->routines[0].flow[1]);
    // Class 9 is recorded as the active number, yet the active tables remain those of the general
    // class selected just before. The number alone therefore does not tell which tables are in
    // use.
    EXPECT_EQ(scmSetRegisterAllocType_exc(info(), 9), 2u);
    EXPECT_EQ(program()->activeClass, 9u);
    EXPECT_EQ(program()->activeDefs, &program()->defs[SCM_CLASS_GENERAL]);
}

TEST_F(WebRegisterTest, WebsSpaceIsEmptiedWithoutReleasingThePools) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(1)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    makeWebs(ir);
    ASSERT_GT(webs().count, 0u);
    // Area and capacity are noted before the reset, to show that the same memory is kept for reuse
    // while the counts drop to zero.
    void* pArea = defs().pool.area;
    const uint32_t capacity = defs().pool.capacity;
    EXPECT_EQ(scmAllocateWebsSpace_exc(info()), 0);
    EXPECT_EQ(defs().count, 0u);
    EXPECT_EQ(uses().count, 0u);
    EXPECT_EQ(webs().count, 0u);
    // The bucket heads must be cleared along with the counts; otherwise a lookup of r1 could still
    // reach an entry that no longer counts.
    EXPECT_EQ(defs().buckets[r1], SCM_NONE);
    EXPECT_EQ(defs().definitions, pArea);
    EXPECT_EQ(defs().pool.capacity, capacity);
    EXPECT_EQ(webs().webs, webs().pool.area);
    EXPECT_EQ(scmFindMirRegNoDef_exc(info(), r1, nullptr, 0), SCM_NONE);
}

struct FixedCase {
    uint32_t kind;
    uint32_t reg;
    uint32_t file;
    uint32_t number;
};

TEST_F(WebRegisterTest, KindsWithoutWebsMapByTheirTables) {
    // Some kinds keep the register number and only gain a file, as kind 7 register 9 gives file 0
    // number 9. Others are renumbered, as kind 2 register 6144 gives file 2 number 7.
    const FixedCase cases[] = {
        {4, 3, 2, 64},   {5, 0, 2, 32},   {9, 0, 2, 240}, {10, 0, 2, 96},          {11, 0, 2, 36},
        {12, 0, 2, 37},  {13, 0, 2, 80},  {18, 0, 2, 47}, {36, 0, 2, 16},          {37, 0, 2, 17},
        {38, 0, 2, 18},  {39, 0, 2, 19},  {40, 0, 2, 20}, {7, 9, 0, 9},            {8, 12, 0, 12},
        {16, 33, 0, 33}, {35, 5, 1, 5},   {17, 6, 2, 6},  {19, 0x23, 2, 0x83},     {33, 6, 2, 0x7A},
        {34, 3, 2, 0x71}, {2, 6144, 2, 7}, {2, 5144, 2, 14}, {2, 5152, 2, 16},
    };
    for (const FixedCase& c : cases) {
        EXPECT_EQ(lir(c.kind, c.reg), std::make_pair(c.file, c.number)) << "kind " << c.kind << " register " << c.reg;
    }
    // These kinds have no mapping, so the resolver must report failure, even for a number as large
    // as 1000.
    for (uint32_t kind : {1u, 3u, 15u, 20u, 41u, 1000u}) {
        EXPECT_EQ(lir(kind, 4).first, SCM_NONE) << "kind " << kind;
    }
    // A constant keeps what the caller put in the result.
    const RESOURCE_REQ_EXC constant{SCM_KIND_CONSTANT, 0, 4, 0, 0};
    // The call reports success but leaves the result alone. It is made directly because the helper
    // insists on zero flags and would reject the 3 kept here.
    RESOURCE_EXC result{1, 2, 3, 4};
    EXPECT_EQ(scmResolveMirToLirMapping_exc(info(), &constant, nullptr, 1, &result), 1);
    EXPECT_EQ(result.kind, 1u);
    EXPECT_EQ(result.regNo, 2u);
    EXPECT_EQ(result.flags, 3u);
}

TEST_F(WebRegisterTest, InputSlotsMapToTheirLocationsOrStayAsSlots) {
    // Location 20 is divided by four to give register 5, which differs from slot 3, so each result
    // shows which of the two was used.
    info()->inputMap.entries[3][0].location = 4 * 5;
    struct Case {
        uint32_t version;
        uint32_t target;
        uint32_t number;
    };
    // The choice depends on shader version and target together: VS30 yields the location on target
    // 0 but keeps the slot on target 17.
    for (const Case& c : {Case{PS30, 0, 5}, Case{HS50, 0, 3}, Case{DS50, 0, 3},
                          Case{VS30, 17, 3}, Case{VS30, 0, 5}}) {
        info()->shaderVersion = c.version;
        context_.targetId = c.target;
        EXPECT_EQ(lir(SCM_KIND_IO_SLOT, 3), std::make_pair(0u, c.number)) << std::hex << c.version;
    }
    // PS30 is restored so that the failure comes from the slot number, not from the last case's
    // version.
    info()->shaderVersion = PS30;
    EXPECT_EQ(lir(SCM_KIND_IO_SLOT, SCM_IO_SLOTS).first, SCM_NONE);
}

TEST_F(WebRegisterTest, RegistersMapToTheColourOfTheirWeb) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* compare = emit(ir, EU_FCMP, pred(p0), {imm(1), imm(2)});
    MIR_INST_EXC* writer = emit(ir, EU_FMOV, gpr(r1), {imm(1)});
    MIR_INST_EXC* reader = emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    predicate(reader, p0);
    makeWebs(ir);
    // General colours are set while that class is still active from building the webs; the
    // predicate colour needs the switch that follows.
    colour(writer, r1, 40);
    colour(reader, r2, 52);
    scmSetRegisterAllocType_exc(info(), SCM_CLASS_PREDICATE);
    colour(compare, p0, 3);
    EXPECT_EQ(lir(SCM_KIND_PREDICATE, p0, reader), std::make_pair(2u, 3u));
    // A register that no definition reaches still resolves, to number 0 in its file, rather than
    // failing.
    EXPECT_EQ(lir(SCM_KIND_PREDICATE, p0 + 2, reader), std::make_pair(2u, 0u));
    EXPECT_EQ(program()->activeClass, SCM_CLASS_PREDICATE) << "the lookups keep the active class";
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r1, reader), std::make_pair(0u, 40u));
    // For a definition the final argument is 0, and the web is that of the writing instruction
    // itself.
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r1, writer, 0), std::make_pair(0u, 40u));
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r2, reader, 0), std::make_pair(0u, 52u));
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r3, reader), std::make_pair(0u, 0u)) << "no definition reaches";
}

TEST_F(WebRegisterTest, StoresBorrowANeighbouringChannelAndSamplesTheirWrittenOne) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* x = emit(ir, EU_FMOV, gpr(r3), {imm(1)});
    MIR_INST_EXC* store = emit(ir, EU_STT, gpr(0), {imm(0), gpr(r3)}, 3);
    // Only r3 is defined, so the store's other channels have no web. They are numbered from r3's
    // colour by distance: 40 gives 41 for r3 + 1 and 43 for r3 + 3. The add gets no such help and
    // yields 0.
    scmSetMirFlagField(store, SCM_MIRF_MEMORY_MASK, 4, 0b0001);
    MIR_INST_EXC* add = emit(ir, EU_FADD, gpr(r2), {gpr(r3), imm(0)});
    MIR_INST_EXC* sample = emit(ir, EU_SAMP, gpr(r4), {imm(0)}, 3);
    // Bits 1 and 3 are set, so the sample writes r4 + 1 and r4 + 3 only.
    sample->sampleMask = 0b1010;
    emit(ir, EU_FMOV, gpr(r1), {gpr(r4 + 1)}, 2);
    makeWebs(ir);
    colour(x, r3, 40);
    // With colours ten apart, the results reveal which neighbour was used: r4 takes 21 - 1 = 20
    // and r4 + 2 takes 31 - 1 = 30.
    colour(sample, r4 + 1, 21);
    colour(sample, r4 + 3, 31);
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r3 + 1, store), std::make_pair(0u, 41u));
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r3 + 3, store), std::make_pair(0u, 43u));
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r3 + 1, add), std::make_pair(0u, 0u));
    // A sample's write of an unwritten channel lands on the next written one.
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r4, sample, 0), std::make_pair(0u, 20u));
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r4 + 2, sample, 0), std::make_pair(0u, 30u));
    EXPECT_EQ(lir(SCM_KIND_GENERAL, r4 + 3, sample, 0), std::make_pair(0u, 31u));
}

TEST_F(WebRegisterTest, ColouringAWebRewritesItsRegisters) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* scalar = emit(ir, EU_FMOV, gpr(r1), {imm(1)});
    // Reading r1 twice checks that every use in the web is rewritten, not just the first operand.
    MIR_INST_EXC* scalarReader = emit(ir, EU_FADD, gpr(r2), {gpr(r1), gpr(r1)});
    MIR_INST_EXC* vector = emit(ir, EU_FMOV, gpr(r4), {imm(1)}, 1);
    MIR_INST_EXC* vectorReader = emit(ir, EU_FADD, gpr(r3), {gpr(r4), imm(1)}, 1);
    makeWebs(ir);
    scmAssignColorToWeb_exc(info(), webOf(scalar, r1), 41);
    EXPECT_EQ(scalar->dst.regNo, 41u);
    EXPECT_EQ(scalarReader->src[0].regNo, 41u);
    EXPECT_EQ(scalarReader->src[1].regNo, 41u);

    // The y channel's colour moves the whole vector; x's colour then finds it in place.
    scmAssignColorToWeb_exc(info(), webOf(vector, r4 + 1), 61);
    // The operand names the vector's first register, so the channel offset is taken off the
    // colour: 61 - 1 = 60.
    EXPECT_EQ(vector->dst.regNo, 60u);
    EXPECT_EQ(vectorReader->src[0].regNo, 60u);
    scmAssignColorToWeb_exc(info(), webOf(vector, r4), 60);
    EXPECT_EQ(vector->dst.regNo, 60u);
    EXPECT_EQ(vectorReader->src[0].regNo, 60u);
    EXPECT_EQ(vectorReader->dst.regNo, r3) << "another web";
}

}  // namespace

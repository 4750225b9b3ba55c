/*
 * Checks small questions that the compiler asks about operands: which channels a source reads, how
 * modifiers combine, which registers an instruction writes and whether an immediate fits. Most
 * tests walk a table of inputs and expected answers, building zeroed records on the stack, so a
 * field that a row does not set counts as 0. Masks hold one bit per channel with x in bit 0, and
 * swizzles name channels 0 to 3. Lookups that need a whole program use a fixture that makes one
 * first and then fills its definition table, X# records or MIR.
 */
#include "compiler/ir/operand_queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace {

using kqgtest::CompilerTest;

// Wrapping the array lets a swizzle be brace-initialised inside a table row and copied with it;
// the queries receive `s` as a plain pointer.
struct Swizzle {
    uint32_t s[4];
};

// A packed swizzle holds two bits per position, lowest position first. Mask 0x5 enables x and z,
// giving 0, 2, 2, 2, which packs to 0xA8. An empty mask packs to 0x00, the same as x alone.
TEST(OperandQueries, WriteMasksAndPackedSwizzles) {
    struct Case {
        uint32_t mask, packed;
    };
    // The enabled channels in order, the last one repeated.
    const Case cases[] = {{0x0, 0x00}, {0x1, 0x00}, {0x5, 0xA8}, {0xF, 0xE4}, {0xA, 0xFD}, {0x8, 0xFF}, {0x6, 0xA9}};
    for (const Case& c : cases) {
        EXPECT_EQ(scmWriteMaskToSwizzle_exc(c.mask), c.packed) << c.mask;
    }
    // The way back collects every channel named, in whatever order: 0xAF unpacks to 3, 3, 2, 2, so
    // w and z give 0xC. The forward function would pack 0xC as 0xFE instead, so the two are not
    // exact inverses on packed values.
    const Case reads[] = {{0xF, 0xE4}, {0x1, 0x00}, {0x5, 0xA8}, {0x8, 0xFF}, {0xC, 0xAF}};
    for (const Case& c : reads) {
        EXPECT_EQ(scmPackedSwizzleToWriteMask_exc(c.packed), c.mask) << c.packed;
    }
}

TEST(OperandQueries, SwizzleArrays) {
    struct Case {
        Swizzle swizzle;
        uint32_t mask, read, needsSwizzle;
    };
    // Only positions enabled in the mask count. With {3, 2, 1, 0} and mask 0x1, position 0 reads
    // w, so the read mask is 0x8. A swizzle is needed when an enabled position reads a channel
    // other than its own: {0, 3, 3, 3} under 0x1 needs none, because the odd entries are all
    // disabled.
    const Case cases[] = {
        {{0, 1, 2, 3}, 0xF, 0xF, 0}, {{3, 2, 1, 0}, 0xF, 0xF, 1}, {{3, 2, 1, 0}, 0x1, 0x8, 1},
        {{0, 0, 1, 1}, 0xC, 0x2, 1}, {{0, 3, 3, 3}, 0x1, 0x1, 0}, {{0, 3, 2, 3}, 0x5, 0x5, 0},
        {{2, 2, 2, 2}, 0x0, 0x0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmMaskedSwizzleToWriteMask_exc(c.swizzle.s, c.mask), c.read);
        EXPECT_EQ(scmHirSrcNeedsSwizzle_exc(c.mask, c.swizzle.s), static_cast<int>(c.needsSwizzle));
    }
    // Without a mask all four positions count: channels 1 and 3 are named, so bits 1 and 3 give
    // 0xA.
    EXPECT_EQ(scmSwizzleToWriteMask_exc(Swizzle{{1, 1, 3, 1}}.s), 0xAu);
}

TEST(OperandQueries, RepeatCountsAndMasks) {
    // The repeat is the index of the highest enabled channel, so gaps are covered: 0x5 gives 2,
    // and a lone w gives 3.
    const uint32_t repeats[][2] = {{0x1, 0}, {0x2, 1}, {0x3, 1}, {0x5, 2}, {0x8, 3}, {0xF, 3}};
    for (const auto& r : repeats) {
        EXPECT_EQ(scmMask2Repeat_exc(r[0]), r[1]) << r[0];
    }
    // A repeat of r stands for the r + 1 channels from x upward. The trip through both functions
    // can therefore widen a mask: 0x5 becomes repeat 2, which becomes 0x7.
    const uint32_t masks[] = {1, 3, 7, 15};
    for (uint32_t repeat = 0; repeat < 4; ++repeat) {
        EXPECT_EQ(scmRepeat2Mask_exc(repeat), masks[repeat]);
    }
}

// The write masks are stored even when there is no destination. The opcode 65 row below relies on
// this: its mask is 0xF, yet the absent flag makes the query read position x alone.
INSTR_DESCRIPTOR hirInstruction(uint32_t opcode, uint32_t mask0, uint32_t mask1 = 0, bool hasDestination = true) {
    INSTR_DESCRIPTOR inst{};
    inst.opcode = opcode;
    inst.instFlags = hasDestination ? SCM_HIR_HAS_DST : 0;
    inst.dst[0].writeMask = mask0;
    inst.dst[1].writeMask = mask1;
    return inst;
}

TEST(OperandQueries, ActiveChannelsOfAHirSource) {
    struct Case {
        const char* what;
        INSTR_DESCRIPTOR inst;
        uint32_t source;
        Swizzle swizzle;
        uint32_t expected;
    };
    // The opcode picks the positions that are read, and the swizzle then maps them to channels.
    // For dp3, positions 0 to 2 of {3, 2, 1, 0} are w, z and y, so 8 + 4 + 2 = 0xE whatever the
    // write mask. With two results the masks are joined first: sincos has 0x1 and 0x2, so
    // positions 0 and 1 of {1, 2, 3, 0} read y and z, 0x6.
    const Case cases[] = {
        {"dp3 reads xyz", hirInstruction(8, 0x1), 0, {{3, 2, 1, 0}}, 0xE},
        {"sincos: both results", hirInstruction(37, 0x1, 0x2), 0, {{1, 2, 3, 0}}, 0x6},
        {"udiv: both results", hirInstruction(206, 0x4, 0x1), 1, {{0, 1, 2, 3}}, 0x5},
        {"if: the condition", hirInstruction(40, 0, 0, false), 0, {{2, 0, 0, 0}}, 0x4},
        {"breakc: the condition", hirInstruction(45, 0, 0, false), 1, {{1, 0, 0, 0}}, 0x2},
        {"dp2add reads xy", hirInstruction(90, 0x8), 2, {{0, 1, 2, 3}}, 0x3},
        {"dph source 0 reads xyz", hirInstruction(102, 0x1), 0, {{0, 1, 2, 3}}, 0x7},
        {"dph source 1 reads all", hirInstruction(102, 0x1), 1, {{0, 1, 2, 3}}, 0xF},
        {"m4x3 reads all", hirInstruction(21, 0x7), 0, {{0, 1, 2, 3}}, 0xF},
        {"sample reads all positions", hirInstruction(197, 0x1), 0, {{0, 0, 0, 1}}, 0x3},
        {"no destination: x", hirInstruction(65, 0xF, 0, false), 0, {{1, 2, 3, 0}}, 0x2},
        {"otherwise the write mask", hirInstruction(2, 0x5), 1, {{3, 2, 1, 0}}, 0xA},
        {"an index slot", hirInstruction(2, 0x3), 5, {{2, 2, 2, 2}}, 0x4},
    };
    for (const Case& c : cases) {
        INSTR_DESCRIPTOR inst = c.inst;
        // The row is const, so the swizzle goes into a copy of its instruction, and only into the
        // source being asked about.
        std::memcpy(inst.src[c.source].swizzle, c.swizzle.s, sizeof c.swizzle.s);
        EXPECT_EQ(scmGetActiveChannelMaskForHirSrc_exc(&inst, c.source), c.expected) << c.what;
    }
}

TEST(OperandQueries, SampleInstructions) {
    for (uint32_t opcode : {66u, 70u, 72u, 95u, 115u, 173u, 197u, 202u, 236u, 240u, 256u, 657u, 659u}) {
        INSTR_DESCRIPTOR inst = hirInstruction(opcode, 0xF);
        EXPECT_EQ(scmIsSampleInstruction_exc(&inst), 1) << opcode;
    }
    // Several of these sit right beside opcodes that do sample (65 and 66, 71 between 70 and 72,
    // 202 and 203, 659 and 660), so a plain range test on the opcode would give wrong answers.
    for (uint32_t opcode : {65u, 71u, 75u, 203u, 238u, 291u, 660u}) {
        INSTR_DESCRIPTOR inst = hirInstruction(opcode, 0xF);
        EXPECT_EQ(scmIsSampleInstruction_exc(&inst), 0) << opcode;
    }
    // Raw and structured loads sample when they read a resource (register type 3).
    INSTR_DESCRIPTOR raw = hirInstruction(293, 0xF);
    raw.src[1].regType = SCM_HIR_TEXTURE;
    EXPECT_EQ(scmIsSampleInstruction_exc(&raw), 1);
    raw.src[1].regType = 77;
    EXPECT_EQ(scmIsSampleInstruction_exc(&raw), 0);
    // For opcode 295 the resource is looked for in source 2, not source 1 as for 293. The same
    // register type in source 1 alone must therefore give 0.
    INSTR_DESCRIPTOR structured = hirInstruction(295, 0xF);
    structured.src[1].regType = SCM_HIR_TEXTURE;
    EXPECT_EQ(scmIsSampleInstruction_exc(&structured), 0);
    structured.src[2].regType = SCM_HIR_TEXTURE;
    EXPECT_EQ(scmIsSampleInstruction_exc(&structured), 1);
}

TEST(OperandQueries, Modifiers) {
    // Modifiers that have a negated partner swap with it and the others map to themselves, so
    // negating twice gives back the starting value.
    const uint32_t negated[][2] = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {4, 5}, {5, 4}, {6, 6}, {7, 8},
                                   {8, 7}, {9, 9}, {10, 10}, {11, 12}, {12, 11}, {13, 13}, {14, 14}};
    for (const auto& n : negated) {
        EXPECT_EQ(scmNegateModifier_exc(n[0]), n[1]) << n[0];
    }
    // MIR: 0 none, 1 negate, 2 absolute, 3 negated absolute.
    struct Case {
        uint32_t before, negate, absolute, negatedAbsolute;
    };
    using Merge = std::pair<void (*)(MIR_INST_EXC*, uint32_t), uint32_t>;
    // The merged modifier acts on the value first and the one already present acts on the result.
    // Starting from negate, merging absolute gives -|x|, which is 3, and merging negated absolute
    // gives -(-|x|) = |x|, which is 2. An absolute already present swallows the sign of whatever
    // is merged, so rows 2 and 3 do not change.
    const Case merges[] = {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 2, 2, 2}, {3, 3, 3, 3}};
    for (const Case& c : merges) {
        MIR_INST_EXC inst{};
        for (auto [merge, expected] : {Merge{scmMergeNegateModifier, c.negate}, Merge{scmMergeAbsoluteModifier, c.absolute},
                                       Merge{scmMergeNegAbsoluteModifier, c.negatedAbsolute}}) {
            // Each merge edits the source in place, so the starting modifier has to be restored
            // before the next one runs.
            inst.src[2].modifier = c.before;
            merge(&inst, 2);
            EXPECT_EQ(inst.src[2].modifier, expected) << c.before;
        }
    }
}

TEST(OperandQueries, PredicateTypes) {
    // The rows sit on both sides of the two boundaries: type 1 starts at 4096 and type 2 at 8192.
    const uint32_t cases[][2] = {{0, 0}, {4095, 0}, {4096, 1}, {6144, 1}, {8191, 1}, {8192, 2}, {8192 + 300, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(scmGetPredicateType_exc(c[0]), c[1]) << c[0];
    }
}

TEST(OperandQueries, ConstantRegisterChannels) {
    auto info = std::make_unique<SCM_SHADER_INFO_EXC>();
    struct Case {
        uint32_t version, regNo, expected;
    };
    // Channels are numbered flat, four to a register: register 35, channel 2 is 4 * 35 + 2 = 142.
    // The fourth row uses that same register under a 4.0 version and gets SCM_NONE, so the version
    // decides before the register number is looked at.
    const Case cases[] = {
        {0xFFFE0300, scmD3D9ConstReg(35, 2), 4 * 35 + 2},
        {0xFFFF0200, scmD3D9ConstReg(0, 0), 0},
        {0xFFFE0101, scmD3D9ConstReg(511, 3), 4 * 511 + 3},
        {0xFFFE0400, scmD3D9ConstReg(35, 2), SCM_NONE},
        {0xFFFF0500, scmConstBufferReg(1, 2, 3), SCM_NONE},
    };
    for (const Case& c : cases) {
        info->shaderVersion = c.version;
        MIR_SRC_REG source{};
        source.regNo = c.regNo;
        EXPECT_EQ(scmGetConstRegChannel_exc(info.get(), &source), c.expected) << std::hex << c.version;
    }
}

TEST(OperandQueries, IndexRanges) {
    MIR_INST_EXC inputs{};
    MIR_INST_EXC outputs{};
    // This flag alone switches the instruction from the input range to the output range.
    scmSetMirFlag(&outputs, SCM_MIRF_INDEXES_OUTPUTS, true);
    const uint32_t cases[][3] = {
        // register, in the input range, in the output range
        {0xC5FFF, 0, 0}, {0xC6000, 1, 0}, {0xC6FFF, 1, 0}, {0xC7000, 0, 1}, {0xC9000, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scmIsMirRegInIndexRange_exc(&inputs, c[0]), static_cast<int>(c[1])) << std::hex << c[0];
        EXPECT_EQ(scmIsMirRegInIndexRange_exc(&outputs, c[0]), static_cast<int>(c[2])) << std::hex << c[0];
    }

    auto info = std::make_unique<SCM_SHADER_INFO_EXC>();
    // No slot is marked as used yet, and the search reports that as 0.
    EXPECT_EQ(scmFindMirRegInIndexRange_exc(info.get(), &inputs, 1), 0u);
    info->inputMap.entries[3][2].laneFlags = SCM_IO_USED;
    info->inputMap.entries[1][0].laneFlags = SCM_IO_DECLARED;  // declared, not used
    info->outputMap.entries[31][0].laneFlags = SCM_IO_USED;
    info->inputMap.entries[36][3].laneFlags = SCM_IO_USED;
    // The lowest used slot wins, so slot 3 comes before 36, and slot 1 is passed over. The last
    // argument sets the channel of the result: lane 2 is the one in use, but channel 1 was asked
    // for.
    EXPECT_EQ(scmFindMirRegInIndexRange_exc(info.get(), &inputs, 1), scmInputSlotReg(3, 1));
    EXPECT_EQ(scmFindMirRegInIndexRange_exc(info.get(), &outputs, 2), scmOutputSlotReg(31, 2));
    // With slot 3 cleared the search has to go on to slot 36.
    info->inputMap.entries[3][2].laneFlags = 0;
    EXPECT_EQ(scmFindMirRegInIndexRange_exc(info.get(), &inputs, 0), scmInputSlotReg(36, 0));
}

// The definition table holds raw pointers into `definitions_`, so that vector must stay unchanged
// for as long as the table is queried.
class RegisterLookupTest : public CompilerTest {
protected:
    void SetUp() override { makeProgram(); }

    // Links the definitions into the active class's table, each at the tail of its bucket.
    void defineAll(std::vector<DEFINITION_EXC> definitions) {
        // The vector is stored before any linking because the table keeps its data pointer; the
        // links themselves are indices into it.
        definitions_ = std::move(definitions);
        DEFINITIONS_LIST_EXC& defs = program()->defs[0];
        // All-ones bytes mark every bucket as empty before the chains are built.
        std::memset(defs.buckets, 0xFF, sizeof defs.buckets);
        std::vector<uint32_t> tails(SCM_DEF_BUCKETS, SCM_NONE);
        for (uint32_t d = 0; d < definitions_.size(); ++d) {
            DEFINITION_EXC& definition = definitions_[d];
            definition.nextInBucket = SCM_NONE;
            // The low eight bits choose the bucket, so 0x105 and 0x205 both land in bucket 5: the
            // first becomes its head and the second is linked behind it.
            const uint32_t bucket = definition.defReg & 0xFF;
            (tails[bucket] == SCM_NONE ? defs.buckets[bucket] : definitions_[tails[bucket]].nextInBucket) = d;
            tails[bucket] = d;
        }
        defs.definitions = definitions_.data();
        defs.count = static_cast<uint32_t>(definitions_.size());
        program()->activeDefs = &defs;
    }

    std::vector<DEFINITION_EXC> definitions_;
};

DEFINITION_EXC definition(uint32_t reg, uint32_t flags = 0, uint16_t array = 0) {
    DEFINITION_EXC d{};
    d.defReg = reg;
    d.defFlags = flags;
    d.groupKey = array;
    return d;
}

TEST_F(RegisterLookupTest, OnlyOneDefinitionOfTheRegister) {
    const uint32_t array2 = scmXSharpReg(2, 0, 0);
    // Registers 0x105 and 0x205 share a bucket so that the lookup must compare whole register
    // numbers: 0x105 still has one definition, and 0x005, which falls in the same bucket, has
    // none.
    defineAll({definition(0x105), definition(0x205), definition(0x106), definition(0x106),
               definition(array2, SCM_DEF_ARRAY, 2), definition(scmXSharpReg(2, 4, 3))});
    struct Case {
        uint32_t reg;
        int expected;
    };
    const Case cases[] = {
        {0x105, 1},
        {0x106, 0},  // two definitions
        {0x005, 0},  // none in its bucket
        {scmXSharpReg(2, 4, 3), 1},  // the array definition; the element's own lies in another bucket
        {scmXSharpReg(3, 0, 0), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmIfCurRegOnlyOneDef_exc(info(), c.reg), c.expected) << std::hex << c.reg;
    }
    // Without an active table the answer is 0, even for a register that had exactly one definition
    // a moment ago.
    program()->activeDefs = nullptr;
    EXPECT_EQ(scmIfCurRegOnlyOneDef_exc(info(), 0x105), 0);
}

TEST_F(RegisterLookupTest, XSharpRecordsByKey) {
    // The keys are neither sorted nor equal to their positions, so a record can be found only by
    // comparing keys: key 2 sits at index 1.
    for (uint32_t key : {7u, 2u, 9u}) {
        ASSERT_EQ(scmAddXSharpInfo_exc(info()), SCM_STATUS_SUCCESS);
        // Adding a record has already raised the count, so the new one is at count - 1.
        program()->xSharp[program()->xSharpCount - 1].key = key;
    }
    ASSERT_NE(scmGetXSharpInfo_exc(info(), 2), nullptr);
    EXPECT_EQ(scmGetXSharpInfo_exc(info(), 2), &program()->xSharp[1]);
    EXPECT_EQ(scmGetXSharpInfo_exc(info(), 9), &program()->xSharp[2]);
    EXPECT_EQ(scmGetXSharpInfo_exc(info(), 3), nullptr);
}

TEST_F(RegisterLookupTest, DefinitionsInAStretchOfMir) {
    kqgtest::IrProgram ir(info(), 1);
    auto write = [&](uint32_t opcodeWord, uint32_t reg, uint32_t repeat) {
        MIR_INST_EXC* p = ir.mir(opcodeWord);
        p->dst.regNo = reg;
        p->repeatNo = repeat;
        return p;
    };
    MIR_INST_EXC* pMov = write(EU_FMOV, 16, 2);
    MIR_INST_EXC* pFmac = write(EU_FMAC, 20, 3);
    MIR_INST_EXC* pImul = write(EU_IMUL32, 24, 3);
    MIR_INST_EXC* pLoad = write(EU_LDT, 32, 3);
    // Mask 0xA has bits 1 and 3, so only 33 and 35 count as written, although a repeat of 3 would
    // span 32 to 35.
    scmSetMirFlagField(pLoad, SCM_MIRF_MEMORY_MASK, 4, 0xA);
    MIR_INST_EXC* pSample = write(EU_SAMP, 40, 3);
    pSample->sampleMask = 0x4;
    // The branch carries register number 50 in its destination field, yet it must not count as
    // writing it.
    MIR_INST_EXC* pBranch = write(EU_B, 50, 0);
    MIR_INST_EXC* pPredicate = write(EU_FCMP, 60, 0);
    // Register numbers are separate for each kind: 60 is found when asked for as a predicate, but
    // not as kind 0.
    pPredicate->dst.regKind = SCM_KIND_PREDICATE;
    MIR_INST_EXC* pEnd = write(EU_FMOV, 70, 0);
    ir.finish();
    struct Case {
        uint32_t reg, kind;
        int expected;
    };
    const Case cases[] = {
        {16, 0, 1}, {18, 0, 1}, {19, 0, 0},   // channels base to base + repeat
        {20, 0, 1}, {21, 0, 0},               // FMAC: the first only
        {25, 0, 1}, {26, 0, 0},               // IMUL32: at most two
        {33, 0, 1}, {35, 0, 1}, {34, 0, 0},   // a masked load: its mask
        {42, 0, 1}, {40, 0, 0},               // a sample: its sample mask
        {50, 0, 0},                           // no destination
        {60, 0, 0}, {60, SCM_KIND_PREDICATE, 1},
        {70, 0, 0},                           // the end is not included
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmCheckDefExistInMir(pMov, pEnd, c.reg, c.kind), c.expected) << c.reg;
    }
    // The stretch holds just the FMAC, so the earlier write of 16 to 18 is out of reach.
    EXPECT_EQ(scmCheckDefExistInMir(pFmac, pImul, 16, 0), 0);
    // A null end lets the search run to the end of the list, so the last move, which is excluded
    // when it is itself the end, is now found.
    EXPECT_EQ(scmCheckDefExistInMir(pMov, nullptr, 70, 0), 1);
    (void)pBranch;
}

// Expansion writes channels one at a time from x to w, so a channel is in danger when it reads a
// lower channel of the same register that has already been overwritten. In the first row y reads x
// after x was written. Reading a higher channel, as x from w does, still sees the old value.
TEST(OperandQueries, InternalDependencyOfAPerChannelExpansion) {
    struct Case {
        const char* what;
        uint32_t mask;
        uint32_t srcReg;
        Swizzle swizzle;
        bool present;
        int expected;
    };
    const Case cases[] = {
        {"x read into y", 0x3, 0, {{0, 0, 2, 3}}, true, 1},
        {"another register", 0x3, 1, {{0, 0, 2, 3}}, true, 0},
        {"y not written", 0x1, 0, {{0, 0, 2, 3}}, true, 0},
        {"x into z while x is written", 0x5, 0, {{0, 1, 0, 3}}, true, 1},
        {"x into z, x not written", 0x4, 0, {{0, 1, 0, 3}}, true, 0},
        {"y into z while y is written", 0x6, 0, {{0, 1, 1, 3}}, true, 1},
        {"z into w while z is written", 0xD, 0, {{0, 0, 1, 2}}, true, 1},
        {"x into w while x is written", 0x9, 0, {{0, 1, 2, 0}}, true, 1},
        {"w into x: read before it is written", 0x9, 0, {{3, 1, 2, 3}}, true, 0},
        {"identity", 0xF, 0, {{0, 1, 2, 3}}, true, 0},
        {"source absent", 0x3, 0, {{0, 0, 2, 3}}, false, 0},
    };
    for (const Case& c : cases) {
        INSTR_DESCRIPTOR inst = hirInstruction(2, c.mask);
        inst.instFlags |= c.present ? scmHirHasSrc(1) : 0;
        // The destination keeps register number 0 from the zeroed record, so source register 0 is
        // the overlapping case and 1 the harmless one.
        inst.src[1].regNum = c.srcReg;
        std::memcpy(inst.src[1].swizzle, c.swizzle.s, sizeof c.swizzle.s);
        EXPECT_EQ(scmMirCheckInternalDependency_exc(nullptr, &inst, 0), c.expected) << c.what;
    }
    // The zeroed swizzle makes y read x of the same register, the overlap that gives 1 in the
    // first row. Only the register type differs, and it turns the answer to 0.
    INSTR_DESCRIPTOR output = hirInstruction(2, 0x3);
    output.dst[0].regType = 5;
    output.instFlags |= scmHirHasSrc(0);
    output.src[0].regType = 5;
    EXPECT_EQ(scmMirCheckInternalDependency_exc(nullptr, &output, 0), 0);  // temporaries only
}

TEST(OperandQueries, ShortImmediateRanges) {
    struct Case {
        uint32_t opcodeWord, value;
        bool signedForm;
        int expected;
    };
    // A result of 1 means the value does not fit. The limit depends on the opcode and, for some,
    // on the signed form: IADDI takes 600 unsigned but not signed, while ANDI takes 1023 even when
    // signed. ICMP reaches further, accepting 4096 unsigned and refusing 8192, and the shifts
    // accept 0xFFFF unsigned. For FADD, 0 fits and 1 does not.
    const Case cases[] = {
        {EU_IADDI, 600, true, 1},    {EU_IADDI, 600, false, 0},  {EU_IADDI, 1024, false, 1},
        {EU_IMUL16, 511, true, 0},   {EU_ANDI, 1023, true, 0},   {EU_OR, 1024, false, 1},
        {EU_INTP_PROG_LINEARI, 1023, true, 0},
        {EU_ICMP, 4096, true, 1},    {EU_ICMPI, 4096, false, 0}, {EU_ICMP, 8192, false, 1},
        {EU_SHL, 0xFFFF, false, 0},  {EU_SHRI, 0xFFFF, true, 1}, {EU_SHLI, 0x10000, false, 1},
        {EU_FADD, 0, false, 0},      {EU_FADD, 1, false, 1},     {EU_MOVIMM, 0x3F800000, false, 1},
    };
    for (const Case& c : cases) {
        MIR_INST_EXC inst{};
        inst.opcodeWord = c.opcodeWord;
        // The value sits in the register number field of source 1, the index passed to the query.
        inst.src[1].regNo = c.value;
        scmSetMirFlag(&inst, SCM_MIRF_SIGNED, c.signedForm);
        EXPECT_EQ(scmIsShortImmValueExceedRange_exc(&inst, 1), c.expected)
            << std::hex << c.opcodeWord << " " << c.value << " signed " << c.signedForm;
    }
}

}  // namespace

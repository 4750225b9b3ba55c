// Every corpus shader taken through the whole road to MIR (tools/shader_decode), under the
// sanitizers, with the HIR invariants checked after each step and the MIR invariants after
// the lowering: each shader lowers completely, but those the corpus list refuses for good,
// which stop at the instruction it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_printer.h"
#include "compiler/driver/lir_encoding.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/backend/scm_crf_spill_exc.h"
#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/backend/scm_resources_exc.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/allocation_reference.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/corpus_contexts.h"
#include "compiler/support/dataflow_reference.h"
#include "compiler/support/eu_line_parser.h"
#include "compiler/support/eu_word_reader.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

// Double-precision opcodes in the HIR numbering.
bool isDoublePrecision(uint32_t opcode) {
    return (opcode >= 319 && opcode <= 330) || (opcode >= 338 && opcode <= 340) || (opcode >= 342 && opcode <= 345);
}

// Whether the EU reads source s of the instruction: sources 0 and 1 by the opcode word's
// bits 17 and 18, source 2 in the three-source forms (opcodes below 0x400) and the indexed
// emits 0x180A to 0x180D.
bool readsSource(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t opcode = pInst->opcodeWord & 0xFFFF;
    switch (s) {
    case 0: return (pInst->opcodeWord & (1u << 17)) != 0;
    case 1: return (pInst->opcodeWord & (1u << 18)) != 0;
    default: return opcode < 0x400 || (opcode >= 0x180A && opcode <= 0x180D);
    }
}

// Failure messages take each value on its own: a number in hexadecimal.
std::string hexWord(uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// No source an instruction reads is still a constant register (kind 14).
::testing::AssertionResult noConstantOperands(SCM_SHADER_INFO_EXC* pInfo) {
    constexpr uint32_t kConstantKind = 14;
    for (const MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (p->opcodeWord != 0 && readsSource(p, s) && p->src[s].regKind == kConstantKind) {
                return ::testing::AssertionFailure() << "opcode word " << hexWord(p->opcodeWord) << " source " << s
                                                     << " reads constant " << hexWord(p->src[s].regNo);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The short immediates the EU encodes: the immediate forms' limits, unsigned and signed.
struct ImmediateLimit {
    uint32_t word;
    uint32_t unsignedLimit;
    uint32_t signedLimit;
};

constexpr ImmediateLimit kImmediateLimits[] = {
    {0x84830C80, 1024, 512},      {0x84830C81, 1024, 512},  {0x84830C82, 1024, 512},  {0x84830C83, 1024, 512},
    {0x8C8B0C84, 1024, 512},      {0x9C8B0C85, 1024, 512},  {0x8C8B0C86, 1024, 512},  {0x9C8B0C87, 1024, 512},
    {0x848B0C88, 1024, 512},      {0x848B0C89, 1024, 512},  {0x848B0C8B, 1024, 512},  {0x848B0C8E, 1024, 1024},
    {0x848B0C8F, 1024, 1024},     {0x848B0C90, 1024, 1024}, {0x848B0C91, 1024, 1024}, {0x84830C8A, 8192, 4096},
    {0x84830C8C, 0x10000, 0x8000}, {0x84830C8D, 0x10000, 0x8000}, {0x80830C94, 1, 1},
};

// After the constant post-pass every constant is one the EU encodes: no source the EU
// reads is an immediate (but those of the set-register forms with immediates, 0x0CAC to
// 0x0CAE), a predefined constant names one of the eight, an immediate form's immediate fits
// its field, and a load into the forwarding register stands right before its reader.
::testing::AssertionResult everyConstantIsEncodable(SCM_SHADER_INFO_EXC* pInfo) {
    constexpr uint32_t kImmediateKind = 3, kForwardKind = 18, kPredefinedKind = 19;
    for (const MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        const uint32_t opcode = p->opcodeWord & 0xFFFF;
        const bool setWithImmediates = opcode >= 0x0CAC && opcode <= 0x0CAE;
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = p->src[s];
            if (p->opcodeWord == 0 || !readsSource(p, s)) {
                continue;
            }
            if ((src.regKind == kImmediateKind && !setWithImmediates) || (src.regKind == kPredefinedKind && src.regNo >= 8)) {
                return ::testing::AssertionFailure() << "opcode word " << hexWord(p->opcodeWord) << " source " << s
                                                     << " kind " << src.regKind << " value " << hexWord(src.regNo);
            }
        }
        for (const ImmediateLimit& limit : kImmediateLimits) {
            const uint32_t n = (p->opcodeWord >> 17 & 1) + (p->opcodeWord >> 18 & 1);
            const uint32_t bound = (p->flags[0] & 0x08) ? limit.signedLimit : limit.unsignedLimit;
            if (p->opcodeWord == limit.word && p->src[n].regKind == kImmediateKind && p->src[n].regNo >= bound) {
                return ::testing::AssertionFailure() << "opcode word " << hexWord(p->opcodeWord) << " immediate "
                                                     << hexWord(p->src[n].regNo);
            }
        }
        if (p->dst.regKind == kForwardKind && p->partner != p->nextInst) {
            return ::testing::AssertionFailure() << "forwarded load " << p->poolIndex << " is apart from its reader";
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- what a shader computes, on the MIR interpreter -------------------------------------------

using RegisterKey = std::pair<uint32_t, uint32_t>;  // kind, register
using RegisterValues = std::map<RegisterKey, uint32_t>;

uint32_t channelOf(uint32_t reg, uint32_t i) { return (reg & ~3u) | ((reg + i) & 3); }

// Every register the shader reads before it writes it gets a value of its own: a float
// between 0.75 and 5.25, for predicates 0 or 1.
RegisterValues seedsOf(SCM_SHADER_INFO_EXC* pInfo) {
    constexpr uint32_t kImmediateKind = 3, kPredicateKind = 2, kForwardKind = 18, kPredefinedKind = 19;
    std::set<RegisterKey> written;
    RegisterValues seeds;
    auto seed = [&](uint32_t kind, uint32_t reg) {
        if (written.count({kind, reg}) == 0 && seeds.count({kind, reg}) == 0) {
            const uint32_t n = static_cast<uint32_t>(seeds.size());
            seeds[{kind, reg}] = kind == kPredicateKind ? (n & 1) : std::bit_cast<uint32_t>(0.75f + 0.125f * (n % 37));
        }
    };
    for (const MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        for (const MIR_PREDICATE& slot : p->pred) {
            if (p->opcodeWord != 0 && slot.present) {
                seed(kPredicateKind, slot.regNo);
            }
        }
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = p->src[s];
            const bool register_ = src.regKind != kImmediateKind && src.regKind != kForwardKind && src.regKind != kPredefinedKind;
            for (uint32_t i = 0; p->opcodeWord != 0 && readsSource(p, s) && register_ && i <= p->repeatNo; ++i) {
                seed(src.regKind, (src.chanSel & SCM_SRC_NO_REPLICATION) ? src.regNo : channelOf(src.regNo, i));
            }
        }
        for (uint32_t i = 0; (p->opcodeWord & (1u << 16)) && i <= p->repeatNo; ++i) {
            written.insert({p->dst.regKind, channelOf(p->dst.regNo, i)});
        }
    }
    return seeds;
}

// The values the instructions the interpreter knows leave in their destinations, run in
// list order from the seeds, under their merged predicates; an instruction outside the
// interpreter's subset is passed over with what it writes, and so is flow.
RegisterValues computedValues(SCM_SHADER_INFO_EXC* pInfo, const RegisterValues& seeds) {
    kqgtest::MirInterpreter run;
    run.gateByActivePredicate(true);
    for (const auto& [key, value] : seeds) {
        run.set(key.first, key.second, value);
    }
    RegisterValues values;
    // A branch is stepped over, not followed: every instruction runs once, in list order.
    for (const MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord == 0 || p->flowKind != SCM_FLOW_NONE || !run.run(p, p->nextInst)) {
            continue;
        }
        for (uint32_t i = 0; (p->opcodeWord & (1u << 16)) && i <= p->repeatNo; ++i) {
            const RegisterKey key{p->dst.regKind, channelOf(p->dst.regNo, i)};
            if (run.has(key.first, key.second)) {
                values[key] = run.get(key.first, key.second);
            }
        }
    }
    return values;
}

class ShaderCorpusLoweringTest : public kqgtest::CompilerTest {
protected:    MIR_INST_EXC* firstMir() { return info()->programInfo->routines[0].firstMir; }

    // Decodes (the decoding lives as long as the program), prepares and lowers the shader
    // to MIR: the status of the lowering.
    int lower(kqgshader::HirDecoding& decoding, const kqgtest::CorpusShader& shader) {
        std::vector<uint32_t> tokens;
        std::string reason;
        EXPECT_TRUE(
            kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
        EXPECT_EQ(decoding.decode(tokens), SCM_STATUS_SUCCESS);
        const kqgshader::RoadEnd prepared = kqgshader::prepareRoutines(&context_, info(), [](const char*) { return true; });
        EXPECT_EQ(prepared.status, SCM_STATUS_SUCCESS) << prepared.step;
        return kqgshader::generateMir(&context_, info()).status;
    }

    // Every general register the instruction names, through the allocation's mapping for
    // the virtual ones, lies below the budget.
    ::testing::AssertionResult registersBelow(MIR_INST_EXC* pInst, uint32_t budget) {
        const auto below = [&](uint32_t kind, uint32_t reg, bool read) {
            if (kind == SCM_KIND_HARDWARE) {
                return reg < budget;
            }
            if (kind != SCM_KIND_GENERAL) {
                return true;
            }
            const RESOURCE_REQ_EXC request{SCM_KIND_GENERAL, 0, reg, 0, 0};
            RESOURCE_EXC result{};
            return scmResolveMirToLirMapping_exc(info(), &request, pInst, read ? 1 : 0, &result) == 0 ||
                   result.regNo < budget;
        };
        for (uint32_t s = 0; s < 3; ++s) {
            if (readsSource(pInst, s) && !below(pInst->src[s].regKind, pInst->src[s].regNo, true)) {
                return ::testing::AssertionFailure() << "source " << s;
            }
        }
        if ((pInst->opcodeWord & EU_ATTR_DST) && !below(pInst->dst.regKind, pInst->dst.regNo, pInst->opcodeWord == EU_ITMS)) {
            return ::testing::AssertionFailure() << "destination";
        }
        return ::testing::AssertionSuccess();
    }

    // The encoder takes one predicate per instruction: each predicated one has it merged.
    ::testing::AssertionResult everyPredicatedInstructionIsMerged() {
        for (const MIR_INST_EXC* p = info()->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            const bool predicated = p->pred[0].present || p->pred[1].present || p->pred[2].present;
            if (predicated && !p->pred[3].present) {
                return ::testing::AssertionFailure() << "instruction " << p->poolIndex << " has no merged predicate";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // p1 to p15 (p7 the live lanes' own), none else.
    ::testing::AssertionResult everyPredicateWebHasAHardwareNumber() {
        const WEBS_LIST_EXC& webs = *info()->programInfo->activeWebs;
        for (uint32_t w = 0; w < webs.count; ++w) {
            if (webs.webs[w].webColour == 0 || webs.webs[w].webColour > 16) {
                return ::testing::AssertionFailure() << "predicate web " << w << " numbered " << webs.webs[w].webColour;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // A lowered shader goes on to its CRF registers: the interference graph holds what the
    // reference liveness finds live at once, and the registers keep those webs apart.
    void allocate() {
        RegisterValues seeds;
        RegisterValues before;
        const kqgshader::RoadEnd end = kqgshader::allocateRegisters(&context_, info(), [&](const char* step) {
            if (std::string(step) == "predicate merging after the MIR passes") {
                EXPECT_TRUE(everyPredicatedInstructionIsMerged());
            }
            if (std::string(step) == "predicate allocation") {
                EXPECT_TRUE(everyPredicateWebHasAHardwareNumber());
            }
            if (std::string(step) == "predicate merging after the MIR passes") {
                seeds = seedsOf(info());
                before = computedValues(info(), seeds);
            }
            if (std::string(step) == "constant immediates") {
                EXPECT_TRUE(everyConstantIsEncodable(info()));
                const RegisterValues after = computedValues(info(), seeds);
                for (const auto& [key, value] : before) {
                    const auto found = after.find(key);
                    EXPECT_TRUE(found != after.end() && found->second == value)
                        << "kind " << key.first << " register " << key.second << " was " << hexWord(value);
                }
                comparedValues_ += before.size();
            }
            if (std::string(step) == "constant loads") {
                EXPECT_TRUE(noConstantOperands(info()));
                EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
            }
            if (std::string(step) == "data flow") {
                EXPECT_TRUE(kqgtest::liveDefinitionsAgree(info()));
                kqgtest::ColouringRun run(info());
                EXPECT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
                EXPECT_TRUE(kqgtest::livePairsInterfere(info(), run.run()));
            }
            return true;
        });
        ASSERT_EQ(end.status, SCM_STATUS_SUCCESS) << end.step;
        ASSERT_EQ(scmLiveVarAnalysis_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::allocationHolds(info()));
        spillAboveReducedLimit();
    }

    // Whether an instruction names two register groups (a memory store's replicated address
    // and value, a sample's coordinates and result): below four registers there is a single
    // quad to reload or store a group through.
    bool namesTwoGroups(COLORING_INFO_EXC& coloring) {
        for (MIR_INST_EXC* p = firstMir(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            std::set<int32_t> groups;
            for (uint32_t k = 0; k < 3; ++k) {
                const int32_t group = scmGetSrcRangeNum(info(), &coloring, p, k);
                if (group >= 0) {
                    groups.insert(group);
                }
            }
            if (const int32_t group = destinationGroup(coloring, p); group >= 0) {
                groups.insert(group);
            }
            if (groups.size() > 1) {
                return true;
            }
        }
        return false;
    }

    int32_t destinationGroup(COLORING_INFO_EXC& coloring, MIR_INST_EXC* p) {
        if (p->dst.regKind != SCM_KIND_GENERAL) {
            return -1;
        }
        const uint32_t n = scmFindMirRegNoNode_exc(info(), p->dst.regNo, p, 0);
        if (n >= coloring.nodeCount) {
            return -1;
        }
        const ADJACENCY_INFO_EXC& node = coloring.nodes[n];
        const bool grouped = (node.defFlags & SCM_DEF_GROUPED) && !(node.defFlags & SCM_DEF_ARRAY);
        return grouped ? node.groupKey : -1;
    }

    // The allocation cut down to a few registers: every web coloured at or above the limit
    // is spilled. Webs placed by their maps (I/O registers, indexable arrays) cannot move
    // and refuse the shader; otherwise every register named lies below the spill
    // temporaries' end, and each instruction the spill code inserted is on the spill list.
    void spillAboveReducedLimit() {
        constexpr uint32_t kLimit = 4;
        std::set<const MIR_INST_EXC*> allocated;
        for (const MIR_INST_EXC* p = firstMir(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            allocated.insert(p);
        }
        kqgtest::ColouringRun run(info());
        bool placed = false;
        for (uint32_t n = 0; n < run.run().nodeCount; ++n) {
            ADJACENCY_INFO_EXC& node = run.run().nodes[n];
            node.colour = static_cast<int32_t>(info()->programInfo->activeWebs->webs[node.nodeWeb].webColour);
            placed = placed ||
                     (node.colour >= static_cast<int32_t>(kLimit) && (node.defFlags & (SCM_DEF_IO | SCM_DEF_ARRAY)));
        }
        const bool twoGroups = namesTwoGroups(run.run());
        const int status = scmNewCrfRegisterSpill_exc(info(), &run.run(), kLimit);
        if (placed) {
            EXPECT_EQ(status, SCM_STATUS_INVALID);
            return;
        }
        if (twoGroups && status == SCM_STATUS_INVALID) {
            return;
        }
        ASSERT_EQ(status, SCM_STATUS_SUCCESS);
        std::set<const MIR_INST_EXC*> spillCode;
        for (const MIR_INST_EXC* p = info()->programInfo->spillInstList; p != nullptr; p = p->exitLink) {
            spillCode.insert(p);
        }
        for (MIR_INST_EXC* p = firstMir(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
            EXPECT_EQ(spillCode.count(p), allocated.count(p) == 0 ? 1u : 0u);
            EXPECT_TRUE(registersBelow(p, kLimit + 4)) << "opcode word 0x" << std::hex << p->opcodeWord;
        }
    }

    // The allocated program encodes into words of known opcodes whose branches land inside
    // the program.
    void encode() {
        const kqgshader::RoadEnd end = kqgshader::encodeProgram(&context_, info());
        ASSERT_EQ(end.status, SCM_STATUS_SUCCESS) << end.step;
        const uint32_t count = info()->euInstCount;
        for (const MIR_INST_EXC* p = info()->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            if (p->opcodeWord == 0) {
                continue;
            }
            const uint32_t opcode = kqgtest::readEuWord(p->euWord).opcode();
            EXPECT_NE(scmGetEUOpcodeRow_exc(opcode), EU_OPCODE_SENTINEL_ROW) << std::hex << p->euWord;
            EXPECT_LT(p->euAddress, count);
            char text[SCM_EU_TEXT_MAX];
            scmPrintEUinst_exc(info(), p->euWord, text, sizeof text, p->euAddress, info()->shaderVersion);
            EXPECT_TRUE(kqgtest::euLineMatchesWord(text, p->euWord));
        }
        for (uint32_t b = 0; b < info()->branchCount; ++b) {
            const BRANCH_ENTRY_EXC& entry = static_cast<const BRANCH_ENTRY_EXC*>(info()->branchList)[b];
            EXPECT_LT(entry.address, count);
            EXPECT_LT(entry.target, count) << "branch at " << entry.address;
        }
    }

    // Values the interpreter computed before the constant post-pass and compared after it.
    size_t comparedValues_ = 0;
    // The allocated MIR goes through the fix-ups after allocation, each leaving the lists,
    // blocks and links whole.
    void fixUp() {
        std::string broken;
        const kqgshader::RoadEnd end = kqgshader::fixUpMir(&context_, info(), [&](const char* step) {
            const ::testing::AssertionResult invariants = kqgtest::mirInvariantsHold(info());
            broken = invariants ? "" : std::string("after ") + step + ": " + invariants.message();
            return broken.empty();
        });
        ASSERT_EQ(end.status, SCM_STATUS_SUCCESS) << end.step;
        EXPECT_EQ(broken, "");
    }
};

TEST_F(ShaderCorpusLoweringTest, EveryShaderLowersButTheRefusedOnes) {
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        const auto refused = kqgtest::refusedShaders().find(shader.file);
        if (refused != kqgtest::refusedShaders().end() && refused->second.at == kqgtest::RefusedAt::Decoding) {
            continue;
        }
        SCOPED_TRACE(shader.file);
        std::vector<uint32_t> tokens;
        std::string reason;
        ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
        kqgshader::HirDecoding decoding(&context_, info());
        ASSERT_EQ(decoding.decode(tokens), SCM_STATUS_SUCCESS);
        std::string broken;
        const kqgshader::RoadEnd prepared = kqgshader::prepareRoutines(&context_, info(), [&](const char* step) {
            const ::testing::AssertionResult invariants = kqgtest::hirInvariantsHold(info());
            broken = invariants ? "" : std::string("after ") + step + ": " + invariants.message();
            return broken.empty();
        });
        ASSERT_EQ(prepared.status, SCM_STATUS_SUCCESS) << prepared.step;
        ASSERT_EQ(broken, "");
        const int status = kqgshader::generateMir(&context_, info()).status;
        const std::vector<const INSTR_DESCRIPTOR*> hir = decoding.instructions();
        const INSTR_DESCRIPTOR* pStop = nullptr;
        bool doublePrecision = false;
        for (const INSTR_DESCRIPTOR* pInst : hir) {
            pStop = pInst->firstMir != nullptr ? pInst : pStop;
            doublePrecision = doublePrecision || isDoublePrecision(pInst->opcode);
        }
        const bool refusedForDoubles =
            refused != kqgtest::refusedShaders().end() && refused->second.opcode == kqgtest::kDoublePrecisionOpcode;
        EXPECT_EQ(doublePrecision, refusedForDoubles);
        if (refused != kqgtest::refusedShaders().end()) {
            EXPECT_EQ(status, SCM_STATUS_INVALID) << refused->second.reason;
            ASSERT_NE(pStop, nullptr);
            EXPECT_TRUE(refusedForDoubles ? isDoublePrecision(pStop->opcode) : pStop->opcode == refused->second.opcode)
                << "refused at opcode " << pStop->opcode << ", listed as " << refused->second.reason;
            continue;
        }
        ASSERT_EQ(status, SCM_STATUS_SUCCESS) << "refused at opcode " << (pStop ? pStop->opcode : 0);
        EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
        const MIR_INST_EXC* pEnd = info()->programInfo->routines[0].lastMir;
        ASSERT_NE(pEnd, nullptr);
        EXPECT_EQ(pEnd->flowKind, SCM_FLOW_END);
        for (const INSTR_DESCRIPTOR* pInst : hir) {
            EXPECT_NE(pInst->firstMir, nullptr) << "every instruction's lowering began";
        }
        allocate();
        fixUp();
        encode();
    }
    EXPECT_NE(comparedValues_, 0u) << "the constant post-pass was checked on no value";
}

// ---- Through the public entry --------------------------------------------------------------

// Usages of the D3D9 dcl tokens that the signatures report: colour 0 and 1 and the texture
// coordinates.
constexpr uint32_t kDx9UsageTexcoord = 5;
constexpr uint32_t kDx9UsageColor = 10;

// The colour and texture-coordinate usages that the shader's own dcl tokens give the
// inputs (register type 1) or the outputs (type 6) of a shader of version 3.0, read from
// the tokens on the test side.
DUZ2_SHADER_SIGNATURE dclSignature(const std::vector<uint32_t>& tokens, uint32_t regType) {
    constexpr uint32_t kDcl = 31, kComment = 0xFFFE, kEnd = 0x0000FFFF;
    DUZ2_SHADER_SIGNATURE signature{};
    for (size_t i = 1; i < tokens.size() && tokens[i] != kEnd;) {
        const uint32_t token = tokens[i];
        if ((token & 0xFFFF) == kComment) {
            i += 1 + ((token >> 16) & 0x7FFF);
            continue;
        }
        const size_t length = (token >> 24) & 0xF;
        if ((token & 0xFFFF) == kDcl && length == 2 && i + 2 < tokens.size()) {
            const uint32_t usage = tokens[i + 1] & 0x1F, index = (tokens[i + 1] >> 16) & 0xF;
            const uint32_t type = ((tokens[i + 2] >> 28) & 7) | ((tokens[i + 2] >> 8) & 0x18);
            if (type == regType && usage == kDx9UsageColor && index < 2) {
                signature.colorFlags |= static_cast<uint8_t>(1u << index);
            }
            if (type == regType && usage == kDx9UsageTexcoord) {
                signature.texCoordMask |= static_cast<uint16_t>(1u << index);
            }
        }
        i += 1 + length;
    }
    return signature;
}

std::vector<uint64_t> codeWords(const STM_SHADER_INSTANCE_EXC& instance) {
    const auto* pWords = static_cast<const uint64_t*>(instance.code);
    return {pWords, pWords + instance.codeLength / sizeof(uint64_t)};
}

class CorpusPublicEntryTest : public kqgtest::CompilerTest {
protected:
    // Compiles through the public entry with both signature targets: the status.
    int compile(const std::vector<uint32_t>& tokens) {
        instance_ = {};
        input_ = {};
        output_ = {};
        SCMARG_CREATESHADER_EXC argument{};
        argument.compilerInfo = &context_;
        argument.tokens = tokens.data();
        argument.instance = &instance_;
        argument.inputSignature = &input_;
        argument.outputSignature = &output_;
        return scmCreateShader_EXC(&argument, info());
    }
    void release() {
        kqgshader::releaseShader(&context_, info(), &instance_);
        info()->compilerInfo = &context_;
    }

    // Every word's opcode has a row and its printed line reads back to the word; every
    // branch of the branch list lies in the code and lands in it.
    void expectCodeReadsBack() {
        const std::vector<uint64_t> words = codeWords(instance_);
        kqgtest::expectEuCodeReadsBack(info(), words);
        for (uint32_t b = 0; b < info()->branchCount; ++b) {
            const BRANCH_ENTRY_EXC& entry = static_cast<const BRANCH_ENTRY_EXC*>(info()->branchList)[b];
            EXPECT_LT(entry.address, words.size());
            EXPECT_LT(entry.target, words.size()) << "branch at " << entry.address;
        }
    }

    // DXBC shaders name no colour or texture coordinate; D3D9 shaders of version 3.0 name
    // only those of their dcl tokens (the ones the code uses).
    void expectSignatures(const kqgtest::CorpusShader& shader, const std::vector<uint32_t>& tokens) {
        if (shader.kind == "dxbc") {
            EXPECT_EQ(input_.colorFlags | input_.texCoordMask | output_.colorFlags | output_.texCoordMask, 0);
            return;
        }
        constexpr uint32_t kInputType = 1, kOutputType = 6;
        if (shader.model == "ps_3_0") {
            const DUZ2_SHADER_SIGNATURE declared = dclSignature(tokens, kInputType);
            EXPECT_EQ(input_.colorFlags & ~declared.colorFlags, 0);
            EXPECT_EQ(input_.texCoordMask & ~declared.texCoordMask, 0);
        }
        if (shader.model == "vs_3_0") {
            const DUZ2_SHADER_SIGNATURE declared = dclSignature(tokens, kOutputType);
            EXPECT_EQ(output_.colorFlags & ~declared.colorFlags, 0);
            EXPECT_EQ(output_.texCoordMask & ~declared.texCoordMask, 0);
        }
    }

    STM_SHADER_INSTANCE_EXC instance_{};
    DUZ2_SHADER_SIGNATURE input_{};
    DUZ2_SHADER_SIGNATURE output_{};
};

// ---- The code words against a table of their hashes -----------------------------------------

// The table, one row per shader and corpus context (corpus_contexts.h) that compiles: file,
// context, word count and the words' FNV-1a hash (their bytes in little-endian order). Its
// README says how to write it anew when code generation changes on purpose.
const char* const kWordHashTable = "compiler/corpus_word_hashes.tsv";
const char* const kWordHashHeader = "file\tcontext\twords\tfnv1a64";
// Set, the test writes the table from what the compiler gives instead of comparing.
const char* const kWriteWordHashes = "KQG_WRITE_WORD_HASHES";

std::string wordHashRow(const std::string& file, const std::string& context, const std::vector<uint64_t>& words) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const uint64_t word : words) {
        for (uint32_t shift = 0; shift < 64; shift += 8) {
            hash = (hash ^ ((word >> shift) & 0xFF)) * 0x100000001b3ull;
        }
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return file + "\t" + context + "\t" + std::to_string(words.size()) + "\t" + hex;
}

// The rows against the table, or with KQG_WRITE_WORD_HASHES set the table written from them
// (the test then reports itself skipped, naming the file).
void expectWordHashTable(const std::vector<std::string>& rows) {
    const std::string path = kqgtest::testDataPath(kWordHashTable);
    if (std::getenv(kWriteWordHashes) != nullptr) {
        std::ofstream table(path, std::ios::trunc);
        table << kWordHashHeader << "\n";
        for (const std::string& row : rows) {
            table << row << "\n";
        }
        ASSERT_TRUE(table.good()) << path;
        GTEST_SKIP() << "wrote " << path;
    }
    std::stringstream table(kqgtest::readFileText(path));
    std::string line;
    ASSERT_TRUE(std::getline(table, line) && line == kWordHashHeader) << path;
    // Keyed by file and context, the row's first two fields.
    const auto key = [](const std::string& row) { return row.substr(0, row.find('\t', row.find('\t') + 1)); };
    std::map<std::string, std::string> expected;
    while (std::getline(table, line)) {
        expected[key(line)] = line;
    }
    EXPECT_EQ(expected.size(), rows.size()) << "rows in " << path;
    for (const std::string& row : rows) {
        EXPECT_EQ(expected[key(row)], row);
    }
}

// For each corpus context: each shader compiles (under those with pass bits a second time,
// to the same words) to the words whose hashes the table holds, and after its deletion
// nothing is held; the refused ones are refused as invalid. Changes that must not alter
// code generation keep the table.
TEST_F(CorpusPublicEntryTest, EveryShaderCompilesButTheRefusedOnes) {
    std::vector<std::string> rows;
    for (const kqgtest::CorpusContext& c : kqgtest::kCorpusContexts) {
        c.apply(&context_);
        SCOPED_TRACE(std::string("context ") + c.name);
        for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
            SCOPED_TRACE(shader.file);
            std::vector<uint32_t> tokens;
            std::string reason;
            ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
            const int status = compile(tokens);
            if (kqgtest::refusedShaders().count(shader.file) != 0) {
                EXPECT_EQ(status, SCM_STATUS_INVALID);
                release();
                continue;
            }
            ASSERT_EQ(status, SCM_STATUS_SUCCESS);
            expectCodeReadsBack();
            expectSignatures(shader, tokens);
            const std::vector<uint64_t> words = codeWords(instance_);
            rows.push_back(wordHashRow(shader.file, c.name, words));
            release();
            EXPECT_EQ(allocator_.liveBlocks(), 0u);
            if (c.passMask != 0) {
                ASSERT_EQ(compile(tokens), SCM_STATUS_SUCCESS);
                EXPECT_EQ(codeWords(instance_), words) << "a second compilation";
                release();
            }
        }
    }
    expectWordHashTable(rows);
}

// ---- Memory, atomics and hull-shader phases on sixteen lanes --------------------------------

// The operations of UAV, raw, structured and shared memory, of atomics and synchronisation,
// and the hull-shader phases, as prefixes of the corpus index's feature names.
constexpr const char* kMemoryOrPhaseFeatures[] = {"uav",          "dcl_uav_", "dcl_tgsm_", "dcl_resource_raw",
                                                  "dcl_resource_structured", "ld_raw", "ld_structured",
                                                  "ld_uav_typed", "store_",   "atomic",    "imm_atomic_",
                                                  "sync",         "hs_decls"};

bool usesMemoryOrPhases(const kqgtest::CorpusShader& shader) {
    std::stringstream features(shader.features);
    for (std::string feature; std::getline(features, feature, ',');) {
        for (const char* prefix : kMemoryOrPhaseFeatures) {
            if (feature.rfind(prefix, 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

uint32_t highestRegister(const std::vector<kqgtest::SignatureElement>& elements) {
    uint32_t highest = 0;
    for (const kqgtest::SignatureElement& e : elements) {
        highest = e.reg != 0xFFFFFFFF ? std::max(highest, e.reg) : highest;
    }
    return highest;
}

// The instances a thread runs side by side on 2^exponent lanes. A patch needs
// a = (P + 1) · ⌊(cp + 3) / 4⌋ + ⌊(Q + 4) / 4⌋ of a thread's 288 registers, P and Q the
// highest output and patch-constant registers: one instance per lane while ⌊288 / a⌋
// patches fill the lanes, four side by side while they fill a quarter, else sixteen, never
// more than the lanes. The generated pass-through works one instance at a time.
uint32_t instancesSideBySide(const kqgtest::HullPhases& phases, const kqgtest::ContainerSignatures& signatures,
                             uint32_t exponent) {
    const uint32_t lanes = 1u << exponent;
    const uint32_t need = (highestRegister(signatures.outputs) + 1) * ((phases.controlPoints + 3) / 4) +
                          (highestRegister(signatures.patchConstants) + 4) / 4;
    const uint32_t patches = 288 / need;
    if (!phases.controlPointPhase || patches >= lanes) {
        return 1;
    }
    const uint32_t factor = patches >= lanes / 4 ? 4 : 16;
    return factor <= lanes ? factor : 1;
}

// A JUMP; bit 32 of its word marks one made from a branch.
bool isJump(const kqgtest::EuWord& w) {
    constexpr uint32_t kJumpOpcode = 0x1F08;
    return (w.opcode() & ~1u) == kJumpOpcode;
}

// The end of a hull shader's code as its words show it, for a shader ending in a fork or
// join phase: when that phase runs in a loop, the last back branch before the program's end
// stays (a JUMP by a negative displacement, or a branch of the branch family, class 0x19,
// by one), and the patch-constant emits (group bit 18) follow it; the last emit carries the
// end bit (17), and the program's end (JUMP 0, behind which only the phases' routines
// follow) comes after it.
void expectHullEnding(const std::vector<uint64_t>& words, bool loops) {
    constexpr uint32_t kBranchClass = 0x19, kEmitOpcode = 0x1800;
    constexpr uint32_t kEndBit = 17, kPatchConstantGroupBit = 18;
    size_t end = words.size();
    for (size_t a = 0; a < words.size() && end == words.size(); ++a) {
        const kqgtest::EuWord w = kqgtest::readEuWord(words[a]);
        end = isJump(w) && w.imm32 == 0 ? a : end;
    }
    size_t backBranch = end;
    size_t lastEmit = words.size();
    for (size_t a = 0; a < words.size(); ++a) {
        const kqgtest::EuWord w = kqgtest::readEuWord(words[a]);
        const int64_t displacement = isJump(w)                       ? static_cast<int32_t>(w.imm32)
                                     : w.opcodeClass == kBranchClass ? w.branchDisplacement
                                                                     : 0;
        if (a < end && displacement < 0) {
            backBranch = a;
            EXPECT_GE(static_cast<int64_t>(a) + displacement, 0) << "back branch at " << a;
        }
        lastEmit = w.opcode() == kEmitOpcode ? a : lastEmit;
    }
    ASSERT_LT(lastEmit, words.size()) << "no emit";
    EXPECT_EQ(kqgtest::euBits(words[lastEmit], kEndBit, kEndBit), 1u) << "the last emit, at " << lastEmit;
    EXPECT_LT(lastEmit, end) << "the last emit behind the program's end";
    if (!loops) {
        return;
    }
    ASSERT_LT(backBranch, lastEmit) << "the last phase loop's back branch before its emits";
    for (size_t a = backBranch + 1; a <= lastEmit; ++a) {
        if (kqgtest::readEuWord(words[a]).opcode() == kEmitOpcode) {
            EXPECT_EQ(kqgtest::euBits(words[a], kPatchConstantGroupBit, kPatchConstantGroupBit), 1u) << "emit at " << a;
        }
    }
}

// On one lane and on sixteen (where folding can run), every shader of the corpus using these
// operations compiles through the public entry, its code reading back, nothing held after
// its deletion; each hull shader's code keeps the end of its last phase.
TEST_F(CorpusPublicEntryTest, MemoryAndPhaseShadersCompileOnOneAndSixteenLanes) {
    std::map<std::string, uint32_t> stages;
    for (const uint32_t exponent : {0u, 4u}) {
        context_.hsLimit = exponent;
        SCOPED_TRACE("lane exponent " + std::to_string(exponent));
        for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
            if (!usesMemoryOrPhases(shader)) {
                continue;
            }
            SCOPED_TRACE(shader.file);
            stages[shader.stage] += exponent == 0 ? 1 : 0;
            const std::vector<uint8_t> container = kqgtest::readFileBytes(kqgtest::corpusPath(shader.file));
            std::vector<uint32_t> tokens;
            std::string reason;
            ASSERT_TRUE(kqgshader::programTokens(container, &tokens, &reason));
            ASSERT_EQ(compile(tokens), SCM_STATUS_SUCCESS);
            expectCodeReadsBack();
            if (shader.stage == "hs") {
                kqgtest::ContainerSignatures signatures;
                ASSERT_TRUE(kqgtest::readSignatures(container, &signatures));
                kqgtest::HullPhases phases;
                ASSERT_TRUE(kqgtest::readHullPhases(tokens, &phases));
                ASSERT_TRUE(phases.endsInPatchConstantPhase);
                const uint32_t factor = instancesSideBySide(phases, signatures, exponent);
                // The header's folding mode: 0, 1 or 2 for one, four or sixteen instances.
                EXPECT_EQ(info()->hsWord >> 21 & 3, static_cast<uint32_t>(std::countr_zero(factor) / 2));
                expectHullEnding(codeWords(instance_), phases.lastInstances > factor);
            }
            release();
            EXPECT_EQ(allocator_.liveBlocks(), 0u);
        }
    }
    EXPECT_EQ(stages, (std::map<std::string, uint32_t>{{"cs", 30}, {"hs", 15}, {"ps", 27}, {"vs", 1}}));
}

// The corpus's patches are small enough for one patch a lane. Moved from o0 to o20, the
// control points of the fork-phase shader (4 of them, patch constants up to o5) need
// a = 21 · 1 + ⌊9 / 4⌋ = 23 registers: ⌊288 / 23⌋ = 12 patches fill a quarter of sixteen
// lanes but not all, so four instances run side by side. The first fork phase's four
// instances then need no loop; the shader compiles, its code reads back and ends in its emits.
TEST_F(CorpusPublicEntryTest, LargeControlPointsFoldFourInstancesOnSixteenLanes) {
    // The operand o# (one immediate index) and the phase tokens, which have no operands.
    constexpr uint32_t kOutputOperand = 0x001020F2, kMovedTo = 20;
    constexpr uint32_t kControlPointPhase = 0x01000072, kForkPhase = 0x01000073;
    std::vector<uint32_t> tokens;
    std::string reason;
    ASSERT_TRUE(kqgshader::programTokens(
        kqgtest::readFileBytes(kqgtest::corpusPath("dxbc/vkd3d-d3d12-test_hull_shader_fork_phase-hs_code.dxbc")),
        &tokens, &reason));
    bool controlPointPhase = false;
    uint32_t moved = 0;
    for (size_t i = 2; i + 1 < tokens.size(); ++i) {
        controlPointPhase = tokens[i] == kControlPointPhase || (controlPointPhase && tokens[i] != kForkPhase);
        if (controlPointPhase && tokens[i] == kOutputOperand && tokens[i + 1] == 0) {
            tokens[i + 1] = kMovedTo;
            ++moved;
        }
    }
    ASSERT_EQ(moved, 2u) << "dcl_output o0 and the add into o0";
    context_.hsLimit = 4;
    ASSERT_EQ(compile(tokens), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->hsWord >> 21 & 3, 1u);
    expectCodeReadsBack();
    expectHullEnding(codeWords(instance_), false);
    release();
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

}  // namespace

/*
 * Looks in the live blocks of one routine for a head instruction and up to three direct successors
 * that repeat its operation channel by channel. Every instruction is tried as a head, so the runs
 * examined may overlap. The sources of a follower are graded against the head's, and the grades
 * decide whether the run goes on, stops, or goes on but needs its values moved. Nothing changes
 * unless a run of the last kind turns up: then the webs are requested and the head and follower
 * count go to scmFixSrcForReplication_exc.
 */
#include "compiler/optimize/replication_preparation.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/copy_renaming.h"
#include "compiler/optimize/mir_pattern_rules.h"

namespace {

// With the head this makes four instructions, one for each channel of a register.
constexpr uint32_t kMaxFollowers = 3;
// comparedSources counts these two bits as operands as well; canHead turns away words that carry
// either, except EU_CLD_IO.
constexpr uint32_t kHeadRefusingBits = (1u << 22) | (1u << 23);
// The texture-coordinate usage of an output of the oldest pixel shaders.
constexpr uint32_t kTexcoordUsage = 5;
// Compared with the low 16 bits of the version word, and inclusive: 0x0103 still counts as old.
constexpr uint32_t kOldPixelShaderLast = 0x0103;
constexpr uint32_t kCldIoStep = 256;

bool writesTexcoordOfOldPixelShader(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    // The slot and channel bounds are tested here because both index the output map below.
    if (scmShaderType(pInfo->shaderVersion) != SCM_SHADER_PIXEL || (pInfo->shaderVersion & 0xFFFF) > kOldPixelShaderLast ||
        pInst->outSlot >= SCM_IO_SLOTS || pInst->outChannel >= 4) {
        return false;
    }
    return pInfo->outputMap.entries[pInst->outSlot][pInst->outChannel].usage == kTexcoordUsage;
}

// Applied to the head and to each follower, so the whole run obeys the same exclusions. An
// instruction that already has a repeat count is refused.
bool canHead(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    const bool refusedBits = (pInst->opcodeWord & kHeadRefusingBits) && pInst->opcodeWord != EU_CLD_IO;
    return !(scmIsSampleFamily(opcode) && pInst->opcodeWord != EU_SAMP_EX) && pInst->opcodeWord != EU_ITML &&
           !scmIsEmitWord(pInst->opcodeWord) && !scmIsMaskedMemoryLoad(opcode) && pInst->repeatNo == 0 &&
           pInst->opcodeWord != EU_FMOV && !refusedBits &&
           !writesTexcoordOfOldPixelShader(pInfo, pInst);
}

// Compares slot by slot: the same predicates held in different slots do not match, and the
// register of an absent slot is ignored.
bool samePredicate(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    for (uint32_t p = 0; p < 4; ++p) {
        const MIR_PREDICATE& a = pA->pred[p];
        const MIR_PREDICATE& b = pB->pred[p];
        if (a.present != b.present || (a.present && (a.regNo != b.regNo || a.negate != b.negate))) {
            return false;
        }
    }
    return true;
}

// Follower i writes the channel after the head's by i, of the same register, alike.
bool stepsDestination(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pFollower, uint32_t i) {
    // Looking at the head's word is enough, because runOf has already required the follower's word
    // to be equal.
    if (!(pHead->opcodeWord & EU_ATTR_DST)) {
        return true;
    }
    const MIR_DST_REG& a = pHead->dst;
    const MIR_DST_REG& b = pFollower->dst;
    return a.regKind == SCM_KIND_GENERAL && b.regKind == SCM_KIND_GENERAL && b.regNo == scmRegChannelOf(a.regNo, i) &&
           a.modifier == b.modifier && a.shift == b.shift && a.indexReg == SCM_NO_INDEX_REG &&
           b.indexReg == SCM_NO_INDEX_REG;
}

// Counts one operand for each set bit of 17, 18, 22 and 23, and one more for the listed opcode
// ranges. Bits 17 and 18 with an opcode up to 0x3FF give 3; larger sums are cut to 3.
uint32_t comparedSources(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t opcode = scmEUOpcode(word);
    uint32_t count = 0;
    for (const uint32_t bit : {17u, 18u, 22u, 23u}) {
        count += (word >> bit) & 1;
    }
    if (scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO) || opcode <= 0x3FF) {
        ++count;
    }
    return count < 3 ? count : 3;
}

// kNeedsFix keeps the follower in the run but marks the run for renaming; kEndsRun drops the
// follower and whatever comes after it.
enum class Source { kCompatible, kNeedsFix, kEndsRun };

// Covers the head up to, but not including, the follower. The follower must lie ahead on the
// nextInst chain, since the walk has no null test.
bool writtenInRun(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pFollower, const MIR_SRC_REG& src) {
    for (const MIR_INST_EXC* p = pHead; p != pFollower; p = p->nextInst) {
        if ((p->opcodeWord & EU_ATTR_DST) && p->dst.regKind == src.regKind && p->dst.regNo == src.regNo) {
            return true;
        }
    }
    return false;
}

// How follower i's source compares with the head's: the same value for all, the channel
// after by i, or a general register whose value a renaming can move there. Any other
// operand (an immediate or a constant that does not step) cannot be fixed.
Source compareSource(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pFollower, uint32_t i, uint32_t s) {
    const MIR_SRC_REG& a = pHead->src[s];
    const MIR_SRC_REG& b = pFollower->src[s];
    if (a.regKind != b.regKind || a.modifier != b.modifier || a.indexReg != SCM_NO_INDEX_REG ||
        b.indexReg != SCM_NO_INDEX_REG) {
        return Source::kEndsRun;
    }
    const bool general = a.regKind == SCM_KIND_GENERAL;
    // Source 0 of EU_CLD_IO steps by 256 in its number, not by channel: with 5 at the head,
    // follower 2 has to read 517.
    const uint32_t stepped = pHead->opcodeWord == EU_CLD_IO && s == 0 ? a.regNo + kCldIoStep * i
                                                                      : scmRegChannelOf(a.regNo, i);
    // Outside the general registers an equal number does not prove an equal value, so the lane
    // values must agree too.
    const bool repeats = b.regNo == a.regNo && (general || std::equal(std::begin(a.laneValues), std::end(a.laneValues),
                                                                      std::begin(b.laneValues)));
    const bool steps = b.regNo == stepped && (general || a.regKind == SCM_KIND_CONSTANT);
    if (!general) {
        return repeats || steps ? Source::kCompatible : Source::kEndsRun;
    }
    // A matching number is not enough when an earlier member of the run writes that register: the
    // follower then depends on a result of the run itself.
    return (repeats || steps) && !writtenInRun(pHead, pFollower, b) ? Source::kCompatible : Source::kNeedsFix;
}

// The followers of the head (0 when none), and whether one of them needs a fix.
uint32_t runOf(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pHead, bool* pNeedsFix) {
    *pNeedsFix = false;
    const uint32_t sources = comparedSources(pHead);
    uint32_t followers = 0;
    const MIR_INST_EXC* pFollower = pHead->nextInst;
    // The block number is checked because the nextInst chain can lead on into another block.
    for (uint32_t i = 1; i <= kMaxFollowers && pFollower != nullptr && pFollower->blockNo == pHead->blockNo;
         ++i, pFollower = pFollower->nextInst) {
        if (pFollower->opcodeWord != pHead->opcodeWord || pFollower->repeatNo != 0 || !samePredicate(pHead, pFollower) ||
            !stepsDestination(pHead, pFollower, i) || !canHead(pInfo, pFollower)) {
            break;
        }
        // Kept apart from *pNeedsFix until the follower is accepted, so that one which ends the
        // run cannot mark it for fixing.
        bool fix = false;
        bool ends = false;
        for (uint32_t s = 0; s < sources; ++s) {
            const Source compared = compareSource(pHead, pFollower, i, s);
            ends = ends || compared == Source::kEndsRun;
            fix = fix || compared == Source::kNeedsFix;
        }
        if (ends) {
            break;
        }
        *pNeedsFix = *pNeedsFix || fix;
        // Set only on acceptance: if followers 1 and 2 pass and 3 fails, the result is 2, a run of
        // three instructions.
        followers = i;
    }
    return followers;
}

}  // namespace

int scmTryMakeMoreReplication_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    bool websBuilt = false;
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
        const BASIC_BLOCK& block = pRoutine->blocks[b];
        if (block.removed || block.firstMir == nullptr) {
            continue;
        }
        for (MIR_INST_EXC* pHead = block.firstMir; pHead != nullptr; pHead = pHead->nextInst) {
            bool needsFix = false;
            // runOf checks canHead for the followers but not for the head, hence the test here.
            const uint32_t followers = canHead(pInfo, pHead) ? runOf(pInfo, pHead, &needsFix) : 0;
            if (followers != 0 && needsFix) {
                // The second argument is true until the first successful call and false for later
                // runs.
                if (scmFreshGeneralWebs(pInfo, !websBuilt) != SCM_STATUS_SUCCESS) {
                    return 0;
                }
                websBuilt = true;
                scmFixSrcForReplication_exc(pInfo, pHead, followers);
            }
            if (pHead == block.lastMir) {
                break;
            }
        }
    }
    return 0;
}

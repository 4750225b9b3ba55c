/*
 * Sets up the records a shader recompile works on and reads back the code it produced. The
 * constructor ties the context, states, keys and target instance into one argument; setProgram
 * then makes the given words the base instance and enters the compile record under its stage, and
 * addBranch and choosePatches add to that record before the recompile runs. The argument points
 * into the fixture's own members, so it is valid only as long as the fixture.
 */
#include "compiler/support/recompile_fixture.h"

#include "compiler/driver/lir_encoding.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/support/eu_word_reader.h"

namespace kqgtest {

void expectBranchesInside(const std::vector<uint64_t>& words) {
    constexpr uint32_t kB = 0x1900, kIfall = 0x1903;
    const auto size = static_cast<int64_t>(words.size());
    for (uint32_t address = 0; address < words.size(); ++address) {
        // Signed 64-bit, so that the -1 accepted below stays apart from real addresses.
        const int64_t target = euBranchTarget(words[address], address);
        EXPECT_TRUE(target == -1 || (target >= 0 && target < size)) << "the branch at " << address;
        const EuWord f = readEuWord(words[address]);
        if (f.opcode() >= kB && f.opcode() <= kIfall) {
            // The last delay slot must be a word of the program: a branch at 5 with two slots
            // reaches 7 and needs at least 8 words.
            EXPECT_LT(address + f.delaySlots, size) << "the delay window of the branch at " << address;
        }
    }
}

RecompileTest::RecompileTest()
    : base_(std::make_unique<STM_SHADER_INSTANCE_EXC>()), target_(std::make_unique<STM_SHADER_INSTANCE_EXC>()) {
    context_.targetId = 17;
    arg_.compilerInfo = &context_;
    // The info pointer of each stage stays null until setProgram fills in the one its shader type
    // selects.
    arg_.stages[SCM_RECOMPILE_VS] = {nullptr, &vsState_, &vsKey_};
    arg_.stages[SCM_RECOMPILE_GS] = {nullptr, &gsState_, &gsKey_};
    arg_.stages[SCM_RECOMPILE_PS] = {nullptr, &psState_, &psKey_};
    arg_.stages[SCM_RECOMPILE_HS] = {nullptr, &hsState_, &hsKey_};
    arg_.target = target_.get();
}

void RecompileTest::TearDown() {
    releaseTargetCode();
    scmFreeCompilerMemory_exc(&context_, info()->recompileScratch);
    info()->recompileScratch = nullptr;
    CompilerTest::TearDown();
}

// Clearing the pointer makes result() return an empty program afterwards and keeps TearDown from
// freeing the same block again when a test has already called this.
void RecompileTest::releaseTargetCode() {
    scmFreeCompilerMemory_exc(&context_, const_cast<void*>(target_->code));
    target_->code = nullptr;
}

void RecompileTest::setProgram(uint32_t version, const std::vector<uint64_t>& words, uint32_t routines,
                               uint32_t mainEnd) {
    // The base instance points into this copy, so the caller's vector may go away; a later call
    // can move the storage, which is why the pointer is set anew below.
    code_ = words;
    const auto count = static_cast<uint32_t>(words.size());
    info()->shaderVersion = version;
    info()->euInstCount = count;
    info()->routineCount = routines;
    // With the default end the program must have at least one word, since count - 1 would wrap.
    info()->mainEndAddress = mainEnd == UINT32_MAX ? count - 1 : mainEnd;
    base_->code = code_.data();
    base_->codeLength = count * 8;
    base_->pShaderInfo = info();
    info()->instance = base_.get();
    const uint32_t type = scmShaderType(version);
    const uint32_t stage = type == SCM_SHADER_VERTEX     ? SCM_RECOMPILE_VS
                           : type == SCM_SHADER_GEOMETRY ? SCM_RECOMPILE_GS
                                                         : SCM_RECOMPILE_PS;
    arg_.stages[stage].info = info();
}

// The branch list is made on first use. The entry's fourth value is the end of the delay window:
// address 10 with two slots gives 12.
void RecompileTest::addBranch(uint32_t address, uint32_t target, uint32_t delaySlots, bool longForm) {
    if (info()->branchList == nullptr) {
        ASSERT_EQ(scmInitBranchList(info()), 0);
    }
    BRANCH_ENTRY_EXC* pEntry = scmGetNewBranch(info());
    ASSERT_NE(pEntry, nullptr);
    *pEntry = {address, target, address, address + delaySlots, {0, 0, 0}, longForm ? 1u : 0u};
}

void RecompileTest::choosePatches(uint32_t mask, uint32_t estimate) {
    PATCH_INFO_EXC* pPatch = scmGetPatchInfo_exc(info());
    pPatch->patchMask = mask;
    pPatch->sizeEstimate = estimate;
}

std::vector<uint64_t> RecompileTest::result() const {
    const auto* pCode = static_cast<const uint64_t*>(target_->code);
    // codeLength is in bytes, eight to a word. The words are copied, so the result outlives the
    // target's code.
    return pCode == nullptr ? std::vector<uint64_t>{} : std::vector<uint64_t>(pCode, pCode + target_->codeLength / 8);
}

std::vector<EuCodeWord> RecompileTest::resultProgram() const {
    std::vector<EuCodeWord> program;
    for (uint64_t word : result()) {
        // The size before the push is the index of the word, which serves as its address.
        program.push_back({static_cast<uint32_t>(program.size()), word});
    }
    return program;
}

}  // namespace kqgtest

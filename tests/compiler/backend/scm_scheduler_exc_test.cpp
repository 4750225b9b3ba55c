#include "compiler/backend/scm_scheduler_exc.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "compiler/driver/eu_opcode_table.h"

namespace {

// The stage each named instruction may occupy, as the hardware's combination rules list
// them by mnemonic; every other mnemonic of the opcode table cannot be combined.
const std::map<std::string, uint32_t>& combinableByName() {
    static const std::map<std::string, uint32_t> names = [] {
        const std::map<uint32_t, std::set<std::string>> byClass = {
            {SCM_COMBINE_BYPMOV, {"CLD", "CLD_IO", "CLD_IC", "CLD_ICO", "MOV"}},
            {SCM_COMBINE_BYPBIT, {"BFREV", "BFE", "CBS", "FFB"}},
            {SCM_COMBINE_PREALU, {"MOVIMM", "DEALI", "REPL"}},
            {SCM_COMBINE_ALU, {"FMAD",     "FMAD2",   "IMUL32",   "FADD",    "FMUL",   "FMAC",     "IMUL24",
                               "IMUL16",   "IMAC24",  "IMAC16",   "IADD",    "IADDC",  "ISUB",     "ISUBC",
                               "SHL",      "SHR",     "AVE",      "FRC",     "ROUND",  "FMOV",     "ROUND_NE",
                               "ROUND_Z",  "ROUND_PI", "ROUND_NI", "IMUL24I", "IMUL16I", "IMAC24I", "IMAC16I",
                               "IADDI",    "IADDCI",  "ISUBI",    "ISUBCI",  "SHLI",   "SHRI",     "ENUM"}},
            {SCM_COMBINE_FMT, {"FFTP", "FPTF", "FLTFX", "FXTFL", "FLTFX_CC", "FX32TFL"}},
            {SCM_COMBINE_POST, {"CLAMP", "MAX",   "MIN",   "FCMP",    "IMAX",    "IMIN",    "ICMP",     "ICLAMP",
                                "NOR",   "AND",   "OR",    "XOR",     "LPCMP",   "PACKL",   "PACKH",    "BFI",
                                "IMAXI", "IMINI", "ICMPI", "ICLAMPI", "NORI",    "ANDI",    "ORI",      "XORI",
                                "LPCMPI", "UNPACKL", "UNPACKH", "CULLKILL", "SWAPIDX", "GBCSTAT", "TRIVKILL"}},
            {SCM_COMBINE_BR, {"SEL", "BLR", "B", "BL", "IFANY", "IFALL", "BR", "BRL", "IB", "IBL", "IBLPC", "BI",
                              "BLI", "IFANYI", "IFALLI"}},
        };
        std::map<std::string, uint32_t> flat;
        for (const auto& [combineClass, mnemonics] : byClass) {
            for (const std::string& name : mnemonics) {
                flat[name] = combineClass;
            }
        }
        return flat;
    }();
    return names;
}

TEST(StaticCombineTypeTest, EveryOpcodeRowTakesTheStageItsMnemonicIsListedFor) {
    for (uint32_t row = 0; row < EU_OPCODE_SENTINEL_ROW; ++row) {
        const EU_DISASM_ENTRY& entry = euDisAsmEntry[row];
        const auto found = combinableByName().find(entry.name);
        const uint32_t expected = found != combinableByName().end() ? found->second : SCM_COMBINE_NONE;
        EXPECT_EQ(scmStaticCombineType_exc(entry.opcodeWord), expected) << entry.name;
    }
}

struct WordCase {
    uint32_t word;
    uint32_t combineClass;
};

TEST(StaticCombineTypeTest, OnlyTheOpcodeNumberCounts) {
    const WordCase cases[] = {
        {0x80070200, SCM_COMBINE_BR},      // SEL, not ALU
        {0x80411f00, SCM_COMBINE_PREALU},  // MOVIMM
        {0x80030ca6, SCM_COMBINE_BYPMOV},  // MOV
        {0x80030c04, SCM_COMBINE_ALU},     // FMOV
        {0x00001000, SCM_COMBINE_BYPMOV},  // CLD without attribute bits
        {0xFFFF1005, SCM_COMBINE_BYPMOV},  // inside the CLD range, every attribute bit set
        {0x00000c0b, SCM_COMBINE_FMT},     // a number without mnemonic inside the FMT range
        {0x0000190a, SCM_COMBINE_BR},      // inside the branch range
        {0x00001915, SCM_COMBINE_NONE},    // just past it
        {0x8c8bfffe, SCM_COMBINE_NONE},    // IADD_INDEX
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(scmStaticCombineType_exc(c.word), c.combineClass) << std::hex << c.word;
    }
}

}  // namespace

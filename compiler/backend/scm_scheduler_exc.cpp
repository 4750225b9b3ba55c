#include "compiler/backend/scm_scheduler_exc.h"

#include <iterator>

namespace {

// An inclusive range of opcode numbers and its class. Numbers without a mnemonic inside a
// range take the range's class.
struct OpcodeRange {
    uint16_t first;
    uint16_t last;
    uint8_t combineClass;
};

constexpr OpcodeRange kRanges[] = {
    {0x1000, 0x1007, SCM_COMBINE_BYPMOV},  // CLD, CLD_IO, CLD_IC, CLD_ICO, ...
    {0x0CA6, 0x0CA6, SCM_COMBINE_BYPMOV},  // MOV
    {0x0CA8, 0x0CAB, SCM_COMBINE_BYPBIT},  // BFREV, BFE, CBS, FFB
    {0x1F00, 0x1F00, SCM_COMBINE_PREALU},  // MOVIMM
    {0x0CA0, 0x0CA0, SCM_COMBINE_PREALU},  // DEALI
    {0x0CA4, 0x0CA4, SCM_COMBINE_PREALU},  // REPL
    {0x0000, 0x0000, SCM_COMBINE_ALU},     // FMAD
    {0x0100, 0x0100, SCM_COMBINE_ALU},     // FMAD2
    {0x0400, 0x0400, SCM_COMBINE_ALU},     // IMUL32
    {0x0500, 0x0500, SCM_COMBINE_ALU},
    {0x0800, 0x0802, SCM_COMBINE_ALU},     // FADD, FMUL, FMAC
    {0x0880, 0x0887, SCM_COMBINE_ALU},     // IMUL24 ... ISUBC
    {0x088C, 0x088D, SCM_COMBINE_ALU},     // SHL, SHR
    {0x0892, 0x0892, SCM_COMBINE_ALU},     // AVE
    {0x0C00, 0x0C04, SCM_COMBINE_ALU},     // FRC, ROUND, ..., FMOV
    {0x0C10, 0x0C13, SCM_COMBINE_ALU},     // ROUND_NE, ROUND_Z, ROUND_PI, ROUND_NI
    {0x0C80, 0x0C87, SCM_COMBINE_ALU},     // IMUL24I ... ISUBCI
    {0x0C8C, 0x0C8D, SCM_COMBINE_ALU},     // SHLI, SHRI
    {0x1F20, 0x1F20, SCM_COMBINE_ALU},     // ENUM
    {0x0C05, 0x0C0B, SCM_COMBINE_FMT},     // FFTP, FPTF, FLTFX, FXTFL, FLTFX_CC, FX32TFL, ...
    {0x0803, 0x0806, SCM_COMBINE_POST},    // CLAMP, MAX, MIN, FCMP
    {0x0888, 0x088B, SCM_COMBINE_POST},    // IMAX, IMIN, ICMP, ICLAMP
    {0x088E, 0x0891, SCM_COMBINE_POST},    // NOR, AND, OR, XOR
    {0x0894, 0x0894, SCM_COMBINE_POST},    // LPCMP
    {0x08A1, 0x08A2, SCM_COMBINE_POST},    // PACKL, PACKH
    {0x08A4, 0x08A4, SCM_COMBINE_POST},    // BFI
    {0x0C88, 0x0C8B, SCM_COMBINE_POST},    // IMAXI, IMINI, ICMPI, ICLAMPI
    {0x0C8E, 0x0C94, SCM_COMBINE_POST},    // NORI ... LPCMPI
    {0x0CA1, 0x0CA2, SCM_COMBINE_POST},    // UNPACKL, UNPACKH
    {0x1803, 0x1804, SCM_COMBINE_POST},    // CULLKILL, SWAPIDX
    {0x1809, 0x1809, SCM_COMBINE_POST},    // GBCSTAT
    {0x180E, 0x180E, SCM_COMBINE_POST},    // TRIVKILL
    {0x0200, 0x0200, SCM_COMBINE_BR},      // SEL
    {0x0CA5, 0x0CA5, SCM_COMBINE_BR},      // BLR
    {0x1900, 0x1914, SCM_COMBINE_BR},      // B, BL, IFANY, IFALL, BR, BRL, ..., IBLPC
    {0x1920, 0x1923, SCM_COMBINE_BR},      // BI, BLI, IFANYI, IFALLI
};

}  // namespace

uint32_t scmStaticCombineType_exc(uint32_t opcodeWord) {
    const uint32_t opcode = opcodeWord & 0xFFFF;
    for (const OpcodeRange& range : kRanges) {
        if (opcode >= range.first && opcode <= range.last) {
            return range.combineClass;
        }
    }
    return SCM_COMBINE_NONE;
}

int scmFillBranchDelaySlots_exc(SCM_SHADER_INFO_EXC*) { return 0; }

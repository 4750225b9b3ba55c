#include "compiler/driver/pixel_patch_code.h"

const uint64_t TexColorKeyEuCode[9] = {
    0x2042240000413005ull,  // CLD.3 CC <- the key (address word 0x413005 + slot)
    0x2020040000624000ull,  // FADD.3 R4 = R0 - CC
    0x0022200000805804ull,  // FADD IFWD = |R4| + |R5|
    0x0020070000806220ull,  // FADD R7 = IFWD + |R6|
    0x007e2f003b000000ull,  // MOVIMM SFWD = 2^-9
    0x00222f000062f007ull,  // FADD SFWD = R7 - SFWD
    0x002220060628022full,  // FCMP_GE IFWD = SFWD >= PDC[0]
    0x0022078f00220207ull,  // AND P7 = P7 AND IFWD
    0x00300004002f0000ull,  // no-op: the kill emit's place
};

const uint64_t alphaTestEuCode_ogl[5] = {
    0x0042240000413000ull,  // CLD CC <- the alpha reference
    0x00322f04802f0000ull,  // FMOV_sat SFWD = alpha
    0x002220060022422full,  // FCMP IFWD = SFWD op CC
    0x0022078f00220207ull,  // AND P7 = P7 AND IFWD
    0x03e2f00580030207ull,  // (P7) EMITMSK P7
};

const uint64_t alphaTestEuCode_d3d[8] = {
    0x00300004802f0000ull,  // FMOV_sat R0 = alpha
    0x007e2f00437f0000ull,  // MOVIMM SFWD = 255.0
    0x002000010022f000ull,  // FMUL R0 = R0 x SFWD
    0x0042240000413000ull,  // CLD CC <- the alpha reference
    0x00322f01002f0000ull,  // ROUND SFWD = R0
    0x002220060022422full,  // FCMP IFWD = SFWD op CC
    0x0022078f00220207ull,  // AND P7 = P7 AND IFWD
    0x03e2f00580030207ull,  // (P7) EMITMSK P7
};

const uint32_t YUY2Constants[12] = {
    0x00000000, 0x3f95a025, 0x3fcd17b6, 0xbf5fcbbb,  // red: 0, 1.168950, 1.602286, -0.874202
    0xbec95e58, 0x3f95a025, 0xbf50ef9c, 0x3f081b5f,  // green: -0.393298, 1.168950, -0.816156, 0.531668
    0x40019bec, 0x3f95a025, 0x00000000, 0xbf8af5ee,  // blue: 2.025142, 1.168950, 0, -1.085630
};

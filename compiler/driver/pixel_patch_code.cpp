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

const uint64_t gammaCorrectionEuCode_PS[26] = {
    0x007c04003b4d2e1cull,  // MOVIMM R4 = 0.0031308
    0x007c0500414eb852ull,  // MOVIMM R5 = 12.92
    0x007c06003ed55555ull,  // MOVIMM R6 = 1 / 2.4
    0x007c07003f870a3dull,  // MOVIMM R7 = 1.055
    // red: P1 = c > threshold; where not, c × 12.92; where it is, 1.055 c^(1/2.4) − 0.055
    0x0022010602004000ull,  // FCMP_GT P1 = R0 > R4
    0x08a0000100005000ull,  // (!P1) FMUL R0 = R0 × R5
    0x00b62002002f0000ull,  // (P1) LOG IFWD = R0
    0x00a2200100006220ull,  // (P1) FMUL IFWD = IFWD × R6
    0x00b62003002f0220ull,  // (P1) EXP IFWD = IFWD
    0x00fe2f00bd6147aeull,  // (P1) MOVIMM SFWD = -0.055
    0x0080002f08007220ull,  // (P1) FMAD R0 = IFWD × R7 + SFWD
    // green, as red
    0x0022010602004001ull,  // FCMP_GT P1 = R1 > R4
    0x08a0010100005001ull,  // (!P1) FMUL R1 = R1 × R5
    0x00b62002002f0001ull,  // (P1) LOG IFWD = R1
    0x00a2200100006220ull,  // (P1) FMUL IFWD = IFWD × R6
    0x00b62003002f0220ull,  // (P1) EXP IFWD = IFWD
    0x00fe2f00bd6147aeull,  // (P1) MOVIMM SFWD = -0.055
    0x0080012f08007220ull,  // (P1) FMAD R1 = IFWD × R7 + SFWD
    // blue, as red
    0x0022010602004002ull,  // FCMP_GT P1 = R2 > R4
    0x08a0020100005002ull,  // (!P1) FMUL R2 = R2 × R5
    0x00b62002002f0002ull,  // (P1) LOG IFWD = R2
    0x00a2200100006220ull,  // (P1) FMUL IFWD = IFWD × R6
    0x00b62003002f0220ull,  // (P1) EXP IFWD = IFWD
    0x00fe2f00bd6147aeull,  // (P1) MOVIMM SFWD = -0.055
    0x0080022f08007220ull,  // (P1) FMAD R2 = IFWD × R7 + SFWD
    0x00300004002f0000ull,  // no-op
};

// The fog snippets: the factor into R4, then the blend and the emit.
const uint64_t vertexFogBlendingEUCode[11] = {
    0x00500401002f0000ull,  // INTP_LINEAR R4 <- the fog input
    0x00500501002f0000ull,  // INTP_LINEAR R5 <- slot 32's attribute
    0x00340500002f0005ull,  // RCP R5 = 1 / R5
    0x0022200100005004ull,  // FMUL IFWD = R4 x R5
    0x00300404802f0220ull,  // FMOV_sat R4 = IFWD
    0x2042240000413002ull,  // CLD.3 CC <- the fog colour
    0x20300804002f0224ull,  // FMOV.3 R8 = CC
    0x20322004802f0000ull,  // FMOV.3_sat IFWD = R0
    0x2020000000408220ull,  // FADD.3 R0 = IFWD - R8
    0x2000000800304000ull,  // FMAD.3 R0 = R0 x NR4 + R8
    0x33e2f00800011000ull,  // (P7) EMITCLR.4 R0, mask x
};

const uint64_t pixelZFogExpBlendingEUCode[10] = {
    0x00500401002f0000ull,  // INTP_LINEAR R4 <- z
    0x1040060000413001ull,  // CLD.2 R6 <- c
    0x0020040100006004ull,  // FMUL R4 = R4 x c.x
    0x00340403002f0004ull,  // EXP R4 = R4
    0x2042240000413002ull,  // CLD.3 CC <- the fog colour
    0x20300804002f0224ull,  // FMOV.3 R8 = CC
    0x20322004802f0000ull,  // FMOV.3_sat IFWD = R0
    0x2020000000408220ull,  // FADD.3 R0 = IFWD - R8
    0x2000000800304000ull,  // FMAD.3 R0 = R0 x NR4 + R8
    0x33e2f00800011000ull,  // (P7) EMITCLR.4 R0, mask x
};

const uint64_t pixelZFogExppBlendingEUCode[11] = {
    0x00500401002f0000ull,  // INTP_LINEAR R4 <- z
    0x1040060000413001ull,  // CLD.2 R6 <- c
    0x1020050100006304ull,  // FMUL.2 R5 = NR4 x c: R5 = R4 x c.x, R6 = R4 x c.y
    0x0020040100006005ull,  // FMUL R4 = R5 x R6
    0x00340403002f0004ull,  // EXP R4 = R4
    0x2042240000413002ull,  // CLD.3 CC <- the fog colour
    0x20300804002f0224ull,  // FMOV.3 R8 = CC
    0x20322004802f0000ull,  // FMOV.3_sat IFWD = R0
    0x2020000000408220ull,  // FADD.3 R0 = IFWD - R8
    0x2000000800304000ull,  // FMAD.3 R0 = R0 x NR4 + R8
    0x33e2f00800011000ull,  // (P7) EMITCLR.4 R0, mask x
};

const uint64_t pixelZFogLinearBlendingEUCode[10] = {
    0x00500401002f0000ull,  // INTP_LINEAR R4 <- z
    0x1040060000413001ull,  // CLD.2 R6 <- c
    0x0020040000404006ull,  // FADD R4 = c.x - R4
    0x0020040180007004ull,  // FMUL_sat R4 = R4 x c.y
    0x2042240000413002ull,  // CLD.3 CC <- the fog colour
    0x20300804002f0224ull,  // FMOV.3 R8 = CC
    0x20322004802f0000ull,  // FMOV.3_sat IFWD = R0
    0x2020000000408220ull,  // FADD.3 R0 = IFWD - R8
    0x2000000800304000ull,  // FMAD.3 R0 = R0 x NR4 + R8
    0x33e2f00800011000ull,  // (P7) EMITCLR.4 R0, mask x
};

const uint64_t pixelWFogExpBlendingEUCode[11] = {
    0x00500401002f0000ull,  // INTP_LINEAR R4 <- slot 32's attribute
    0x00340400002f0004ull,  // RCP R4 = 1 / R4: w
    0x1040060000413001ull,  // CLD.2 R6 <- c
    0x0020040100006004ull,  // FMUL R4 = R4 x c.x
    0x00340403002f0004ull,  // EXP R4 = R4
    0x2042240000413002ull,  // CLD.3 CC <- the fog colour
    0x20300804002f0224ull,  // FMOV.3 R8 = CC
    0x20322004802f0000ull,  // FMOV.3_sat IFWD = R0
    0x2020000000408220ull,  // FADD.3 R0 = IFWD - R8
    0x2000000800304000ull,  // FMAD.3 R0 = R0 x NR4 + R8
    0x33e2f00800011000ull,  // (P7) EMITCLR.4 R0, mask x
};

const uint64_t pixelWFogExppBlendingEUCode[12] = {
    0x00500401002f0000ull,  // INTP_LINEAR R4 <- slot 32's attribute
    0x00340400002f0004ull,  // RCP R4 = 1 / R4: w
    0x1040060000413001ull,  // CLD.2 R6 <- c
    0x1020050100006304ull,  // FMUL.2 R5 = NR4 x c: R5 = R4 x c.x, R6 = R4 x c.y
    0x0020040100006005ull,  // FMUL R4 = R5 x R6
    0x00340403002f0004ull,  // EXP R4 = R4
    0x2042240000413002ull,  // CLD.3 CC <- the fog colour
    0x20300804002f0224ull,  // FMOV.3 R8 = CC
    0x20322004802f0000ull,  // FMOV.3_sat IFWD = R0
    0x2020000000408220ull,  // FADD.3 R0 = IFWD - R8
    0x2000000800304000ull,  // FMAD.3 R0 = R0 x NR4 + R8
    0x33e2f00800011000ull,  // (P7) EMITCLR.4 R0, mask x
};

const uint64_t pixelWFogLinearBlendingEUCode[11] = {
    0x00500401002f0000ull,  // INTP_LINEAR R4 <- slot 32's attribute
    0x00340400002f0004ull,  // RCP R4 = 1 / R4: w
    0x1040060000413001ull,  // CLD.2 R6 <- c
    0x0020040000404006ull,  // FADD R4 = c.x - R4
    0x0020040180007004ull,  // FMUL_sat R4 = R4 x c.y
    0x2042240000413002ull,  // CLD.3 CC <- the fog colour
    0x20300804002f0224ull,  // FMOV.3 R8 = CC
    0x20322004802f0000ull,  // FMOV.3_sat IFWD = R0
    0x2020000000408220ull,  // FADD.3 R0 = IFWD - R8
    0x2000000800304000ull,  // FMAD.3 R0 = R0 x NR4 + R8
    0x33e2f00800011000ull,  // (P7) EMITCLR.4 R0, mask x
};

const uint64_t dx10aaLineE1EuCode[37] = {
    0x00501000002f0004ull,  // INTP_CONST R16 = w (attribute 4)
    0x207c010000000000ull,  // MOVIMM.3 R1-R3 = 0: the sum, the pass counter, the offset o
    0x0020110000410281ull,  // FADD R17 = 1 - w
    0x0020120100011010ull,  // FMUL R18 = w x R17
    0x0020120100285012ull,  // FMUL R18 = R18 x 2
    0x00341200002f0012ull,  // RCP R18 = u = 1 / (2w(1 - w))
    0x00341100002f0011ull,  // RCP R17 = s = 1 / (1 - w)
    0x0032018a06005002ull,  // ICMPI_GE P1 = counter >= 5 (the pass count)
    0x00e400000001b2f0ull,  // (P1) B 27: out of the loop
    0x00500401002f0000ull,  // INTP_LINEAR R4 = e0 (attribute 0)
    0x00500501002f0001ull,  // INTP_LINEAR R5 = e1
    0x00500601002f0002ull,  // INTP_LINEAR R6 = e2
    0x00500701002f0003ull,  // INTP_LINEAR R7 = e3
    0x0000008108285003ull,  // FMAD R0 = o x 2 + 1
    0x00340000002f0000ull,  // RCP R0 = 1 / R0
    0x3020040000303004ull,  // FADD.4 R4 = e + o
    0x3020040180300004ull,  // FMUL.4_sat R4 = R4 x R0: d
    0x3020080000404282ull,  // FADD.4 R8 = 0.5 - d
    0x3020080000c08282ull,  // FADD.4 R8 = 0.5 - |R8|: h
    0x30200c0500310008ull,  // MIN.4 R12 = min(h, w)
    0x30200c010000c00cull,  // FMUL.4 R12 = R12 x R12
    0x30200c018031200cull,  // FMUL.4_sat R12 = R12 x u
    0x3020080080710008ull,  // FADD.4_sat R8 = h - w
    0x3000080c80311008ull,  // FMAD.4_sat R8 = R8 x s + R12: q
    0x30200c0000408281ull,  // FADD.4 R12 = 1 - q
    0x3020040608004282ull,  // FCMP_LT.4 R4 = 0.5 < d
    0x300808040000c008ull,  // SEL.4 R8 = R4 ? q : 1 - q: g
    0x0020000080009008ull,  // FADD_sat R0 = g0 + g1
    0x002004008000b00aull,  // FADD_sat R4 = g2 + g3
    0x0020000000400281ull,  // FADD R0 = 1 - R0
    0x0020040000404281ull,  // FADD R4 = 1 - R4
    0x0000010100004000ull,  // FMAD R1 = R0 x R4 + R1: the sum
    0x0020030000287003ull,  // FADD R3 = o + 0.25
    0x0030028400001002ull,  // IADDI R2 = counter + 1
    0x006400003ffe52f0ull,  // B -27: back to the compare
    0x007e2f003e4ccccdull,  // MOVIMM SFWD = 0.2
    0x002000010000122full,  // FMUL R0 = SFWD x R1: the coverage
};

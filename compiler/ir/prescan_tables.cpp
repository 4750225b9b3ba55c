// The rows the pre-scan counts with. Destination, flow and source counts follow each
// opcode's operands; the MIR counts follow the instruction's lowering: one EU operation
// per enabled channel for the one-to-one operations, a fixed count for the expansions,
// none for declarations, labels, no-ops and the rows that fail validation. They only size
// the scratch heap, which grows when the estimate falls short.
#include "compiler/ir/token_prescan.h"

namespace {

struct RowShape {
    uint32_t dst, flow, src, hir, mir, perChannel;
};

constexpr PRE_DECODE_INSTR_EXC_tag row(uint32_t opcode, RowShape s) {
    return {opcode, s.dst, s.flow, s.src, s.hir, s.mir, s.perChannel};
}

// No EU code of its own.
constexpr RowShape nothing(uint32_t dst = 0, uint32_t src = 0) { return {dst, 0, src, 1, 0, 0}; }
// `mir` EU operations for every enabled destination channel.
constexpr RowShape perChannel(uint32_t src, uint32_t mir = 1, uint32_t dst = 1) { return {dst, 0, src, 1, mir, 1}; }
// An expansion of `mir` EU operations whatever the write mask.
constexpr RowShape expansion(uint32_t src, uint32_t mir, uint32_t dst = 1) { return {dst, 0, src, 1, mir, 0}; }
// Coordinate set-up and one sample or memory access.
constexpr RowShape texture(uint32_t src) { return expansion(src, 4); }
// Branches, loop heads and ends; their HIR estimate counts four times.
constexpr RowShape flow(uint32_t src, uint32_t mir) { return {0, 1, src, 1, mir, 0}; }
// Matrix macros: one dot product per row.
constexpr RowShape matrix(uint32_t hir, uint32_t rows) { return {1, 0, 2, hir, rows, 0}; }

}  // namespace

const PRE_DECODE_INSTR_EXC_tag PreDecode_EXC[SCM_PREDECODE_ROWS] = {
    row(0, nothing()),  // 0 nop
    row(1, perChannel(1)),  // 1 mov
    row(2, perChannel(2)),  // 2 add
    row(3, perChannel(2)),  // 3 sub
    row(4, perChannel(3)),  // 4 mad
    row(5, perChannel(2)),  // 5 mul
    row(6, perChannel(1)),  // 6 rcp
    row(7, perChannel(1)),  // 7 rsq
    row(8, expansion(2, 3)),  // 8 dp3
    row(9, expansion(2, 4)),  // 9 dp4
    row(10, perChannel(2)),  // 10 min
    row(11, perChannel(2)),  // 11 max
    row(12, perChannel(2, 2)),  // 12 slt
    row(13, perChannel(2, 2)),  // 13 sge
    row(14, perChannel(1)),  // 14 exp
    row(15, perChannel(1)),  // 15 log
    row(16, expansion(1, 10)),  // 16 lit
    row(17, perChannel(2)),  // 17 dst
    row(18, perChannel(3, 2)),  // 18 lrp
    row(19, perChannel(1)),  // 19 frc
    row(20, matrix(5, 4)),  // 20 m4x4
    row(21, matrix(4, 3)),  // 21 m4x3
    row(22, matrix(5, 4)),  // 22 m3x4
    row(23, matrix(3, 3)),  // 23 m3x3
    row(24, matrix(3, 2)),  // 24 m3x2
    row(25, flow(1, 2)),  // 25 call
    row(26, flow(2, 3)),  // 26 callnz
    row(27, flow(2, 4)),  // 27 loop
    row(28, flow(0, 1)),  // 28 ret
    row(29, flow(0, 3)),  // 29 endloop
    row(30, nothing(0, 1)),  // 30 label
    row(31, nothing()),  // 31 dcl
    row(32, expansion(2, 7)),  // 32 pow
    row(33, perChannel(2, 2)),  // 33 crs
    row(34, perChannel(3, 3)),  // 34 sgn
    row(35, perChannel(1)),  // 35 abs
    row(36, {1, 0, 1, 4, 4, 1}),  // 36 nrm
    row(37, expansion(3, 14)),  // 37 sincos
    row(38, flow(1, 3)),  // 38 rep
    row(39, flow(0, 3)),  // 39 endrep
    row(40, {0, 1, 1, 2, 3, 0}),  // 40 if
    row(41, flow(2, 3)),  // 41 ifc
    row(42, flow(0, 1)),  // 42 else
    row(43, flow(0, 1)),  // 43 endif
    row(44, flow(0, 1)),  // 44 break
    row(45, flow(2, 2)),  // 45 breakc
    row(46, perChannel(1)),  // 46 mova
    row(47, nothing()),  // 47 defb
    row(48, nothing()),  // 48 defi
    row(0, nothing()),  // 49 fails validation
    row(0, nothing()),  // 50 fails validation
    row(0, nothing()),  // 51 fails validation
    row(0, nothing()),  // 52 fails validation
    row(0, nothing()),  // 53 fails validation
    row(0, nothing()),  // 54 fails validation
    row(0, nothing()),  // 55 fails validation
    row(0, nothing()),  // 56 fails validation
    row(0, nothing()),  // 57 fails validation
    row(0, nothing()),  // 58 fails validation
    row(0, nothing()),  // 59 fails validation
    row(0, nothing()),  // 60 fails validation
    row(0, nothing()),  // 61 fails validation
    row(0, nothing()),  // 62 fails validation
    row(0, nothing()),  // 63 fails validation
    row(64, perChannel(1)),  // 64 texcoord
    row(65, perChannel(0, 2)),  // 65 texkill
    row(66, texture(1)),  // 66 tex
    row(67, expansion(1, 12)),  // 67 texbem
    row(68, expansion(1, 16)),  // 68 texbeml
    row(69, texture(1)),  // 69 texreg2ar
    row(70, texture(1)),  // 70 texreg2gb
    row(71, expansion(1, 3)),  // 71 texm3x2pad
    row(72, expansion(1, 7)),  // 72 texm3x2tex
    row(73, expansion(1, 3)),  // 73 texm3x3pad
    row(74, expansion(1, 7)),  // 74 texm3x3tex
    row(0, nothing()),  // 75 fails validation
    row(76, expansion(2, 14)),  // 76 texm3x3spec
    row(77, expansion(1, 14)),  // 77 texm3x3vspec
    row(78, perChannel(1, 2)),  // 78 expp
    row(79, perChannel(1, 2)),  // 79 logp
    row(80, perChannel(3, 2)),  // 80 cnd
    row(81, nothing()),  // 81 def
    row(82, texture(1)),  // 82 texreg2rgb
    row(83, expansion(1, 7)),  // 83 texdp3tex
    row(84, expansion(1, 8)),  // 84 texm3x2depth
    row(85, expansion(1, 3)),  // 85 texdp3
    row(86, expansion(1, 9)),  // 86 texm3x3
    row(87, expansion(0, 8)),  // 87 texdepth
    row(88, perChannel(3, 2)),  // 88 cmp
    row(89, expansion(2, 4)),  // 89 bem
    row(90, expansion(3, 2)),  // 90 dp2add
    row(91, perChannel(1)),  // 91 dsx
    row(92, perChannel(1)),  // 92 dsy
    row(93, texture(4)),  // 93 texldd
    row(94, perChannel(2)),  // 94 setp
    row(95, texture(2)),  // 95 texldl
    row(96, expansion(1, 2, 0)),  // 96 breakp
    row(0, nothing()),  // 97 fails validation
    row(0, nothing()),  // 98 fails validation
    row(0, nothing()),  // 99 fails validation
    row(0, nothing()),  // 100 fails validation
    row(101, perChannel(1)),  // 101 arl
    row(102, expansion(2, 4)),  // 102 dph
    row(103, perChannel(1)),  // 103 flr
    row(104, expansion(0, 4, 0)),  // 104 swz
    row(105, expansion(1, 7)),  // 105 sin
    row(106, expansion(1, 7)),  // 106 cos
    row(107, perChannel(1, 2)),  // 107 slt
    row(108, texture(3)),  // 108 sample_c
    row(109, expansion(1, 10)),  // 109 lit
    row(0, nothing()),  // 110 fails validation
    row(111, perChannel(2)),  // 111 and
    row(112, flow(0, 1)),  // 112 continue
    row(113, texture(1)),  // 113 texc
    row(114, texture(3)),  // 114 texldlc
    row(115, texture(3)),  // 115 filt4_po_w
    row(186, nothing()),  // 116 filler
    row(186, nothing()),  // 117 filler
    row(186, nothing()),  // 118 filler
    row(186, nothing()),  // 119 filler
    row(186, nothing()),  // 120 filler
    row(186, nothing()),  // 121 filler
    row(186, nothing()),  // 122 filler
    row(186, nothing()),  // 123 filler
    row(186, nothing()),  // 124 filler
    row(186, nothing()),  // 125 filler
    row(186, nothing()),  // 126 filler
    row(186, nothing()),  // 127 filler
    row(128, perChannel(2)),  // 128 add
    row(129, perChannel(2)),  // 129 and
    row(130, flow(0, 1)),  // 130 break
    row(131, flow(1, 2)),  // 131 breakc
    row(132, flow(1, 2)),  // 132 call
    row(133, flow(2, 3)),  // 133 callc
    row(134, flow(1, 2)),  // 134 case
    row(135, flow(0, 1)),  // 135 continue
    row(136, expansion(1, 2, 0)),  // 136 continuec
    row(137, expansion(0, 1, 0)),  // 137 cut
    row(138, flow(0, 1)),  // 138 default
    row(139, perChannel(1)),  // 139 deriv_rtx
    row(140, perChannel(1)),  // 140 deriv_rty
    row(141, expansion(1, 2, 0)),  // 141 discard
    row(142, perChannel(2, 2)),  // 142 div
    row(143, expansion(2, 2)),  // 143 dp2
    row(144, expansion(2, 3)),  // 144 dp3
    row(145, expansion(2, 4)),  // 145 dp4
    row(146, flow(0, 1)),  // 146 else
    row(147, expansion(0, 4, 0)),  // 147 emit
    row(148, expansion(0, 4, 0)),  // 148 emitthencut
    row(149, flow(0, 1)),  // 149 endif
    row(150, flow(0, 2)),  // 150 endloop
    row(151, flow(0, 1)),  // 151 endswitch
    row(152, perChannel(2, 2)),  // 152 eq
    row(153, perChannel(1)),  // 153 exp
    row(154, perChannel(1)),  // 154 frc
    row(155, perChannel(1)),  // 155 ftoi
    row(156, perChannel(1)),  // 156 ftou
    row(157, perChannel(2, 2)),  // 157 ge
    row(158, perChannel(2)),  // 158 iadd
    row(159, flow(1, 2)),  // 159 if
    row(160, perChannel(2, 2)),  // 160 ieq
    row(161, perChannel(2, 2)),  // 161 ige
    row(162, perChannel(2, 2)),  // 162 ilt
    row(163, perChannel(3, 2)),  // 163 imad
    row(164, perChannel(2)),  // 164 imax
    row(165, perChannel(2)),  // 165 imin
    row(166, perChannel(2, 3, 2)),  // 166 imul
    row(167, perChannel(2, 2)),  // 167 ine
    row(168, perChannel(1)),  // 168 ineg
    row(169, perChannel(2)),  // 169 ishl
    row(170, perChannel(2)),  // 170 ishr
    row(171, perChannel(1)),  // 171 itof
    row(172, nothing(0, 1)),  // 172 label
    row(173, texture(2)),  // 173 ld
    row(174, texture(3)),  // 174 ld_ms
    row(175, perChannel(1)),  // 175 log
    row(176, flow(0, 2)),  // 176 loop
    row(177, perChannel(2, 2)),  // 177 lt
    row(178, perChannel(3)),  // 178 mad
    row(179, perChannel(2)),  // 179 min
    row(180, perChannel(2)),  // 180 max
    row(181, nothing()),  // 181 customdata
    row(182, perChannel(1)),  // 182 mov
    row(183, perChannel(3, 2)),  // 183 movc
    row(184, perChannel(2)),  // 184 mul
    row(185, perChannel(2, 2)),  // 185 ne
    row(186, nothing()),  // 186 nop
    row(187, perChannel(1)),  // 187 not
    row(188, perChannel(2)),  // 188 or
    row(189, texture(2)),  // 189 resinfo
    row(190, flow(0, 1)),  // 190 ret
    row(191, flow(1, 2)),  // 191 retc
    row(192, perChannel(1)),  // 192 round_ne
    row(193, perChannel(1)),  // 193 round_ni
    row(194, perChannel(1)),  // 194 round_pi
    row(195, perChannel(1)),  // 195 round_z
    row(196, perChannel(1)),  // 196 rsq
    row(197, texture(3)),  // 197 sample
    row(198, texture(4)),  // 198 sample_c
    row(199, texture(4)),  // 199 sample_c_lz
    row(200, texture(4)),  // 200 sample_l
    row(201, texture(5)),  // 201 sample_d
    row(202, texture(4)),  // 202 sample_b
    row(203, perChannel(1, 2)),  // 203 sqrt
    row(204, flow(1, 2)),  // 204 switch
    row(205, expansion(1, 14, 2)),  // 205 sincos
    row(206, perChannel(2, 12, 2)),  // 206 udiv
    row(207, perChannel(2, 2)),  // 207 ult
    row(208, perChannel(2, 2)),  // 208 uge
    row(209, perChannel(2, 3, 2)),  // 209 umul
    row(210, perChannel(3, 2)),  // 210 umad
    row(211, perChannel(2)),  // 211 umax
    row(212, perChannel(2)),  // 212 umin
    row(213, perChannel(2)),  // 213 ushr
    row(214, perChannel(1)),  // 214 utof
    row(215, perChannel(2)),  // 215 xor
    row(216, nothing()),  // 216 dcl_resource
    row(217, nothing()),  // 217 dcl_constantbuffer
    row(218, nothing()),  // 218 dcl_sampler
    row(219, nothing()),  // 219 dcl_indexrange
    row(220, nothing()),  // 220 dcl_output_prim_topology
    row(221, nothing()),  // 221 dcl_input_prim_type
    row(222, nothing()),  // 222 dcl_max_output_vertices
    row(223, nothing()),  // 223 dcl_input
    row(224, nothing()),  // 224 dcl_input_sgv
    row(225, nothing()),  // 225 dcl_input_siv
    row(226, nothing()),  // 226 dcl_input_ps
    row(227, nothing()),  // 227 dcl_input_ps_sgv
    row(228, nothing()),  // 228 dcl_input_ps_siv
    row(229, nothing()),  // 229 dcl_output
    row(230, nothing()),  // 230 dcl_output_sgv
    row(231, nothing()),  // 231 dcl_output_siv
    row(232, nothing()),  // 232 dcl_temps
    row(233, nothing()),  // 233 dcl_indexableTemp
    row(234, nothing()),  // 234 dcl_global_flags
    row(235, nothing()),  // 235 reserved
    row(236, texture(3)),  // 236 lod
    row(237, texture(3)),  // 237 gather4
    row(238, perChannel(2, 2)),  // 238 samplepos
    row(239, perChannel(1)),  // 239 sampleinfo
    row(240, texture(3)),  // 240 filt4_po_w
    row(241, nothing()),  // 241 hs_decls
    row(242, nothing()),  // 242 hs_control_point_phase
    row(243, nothing()),  // 243 hs_fork_phase
    row(244, nothing()),  // 244 hs_join_phase
    row(245, expansion(1, 4, 0)),  // 245 emit_stream
    row(246, expansion(1, 1, 0)),  // 246 cut_stream
    row(247, expansion(1, 4, 0)),  // 247 emitthencut_stream
    row(248, expansion(1, 3, 0)),  // 248 fcall
    row(249, perChannel(1)),  // 249 bufinfo
    row(250, perChannel(1)),  // 250 rtx_coarse
    row(251, perChannel(1)),  // 251 rtx_fine
    row(252, perChannel(1)),  // 252 rty_coarse
    row(253, perChannel(1)),  // 253 rty_fine
    row(254, texture(4)),  // 254 gather4_c
    row(255, texture(4)),  // 255 gather4_po
    row(256, texture(5)),  // 256 gather4_po_c
    row(257, perChannel(1)),  // 257 rcp
    row(258, perChannel(1)),  // 258 f32tof16
    row(259, perChannel(1)),  // 259 f16tof32
    row(260, perChannel(2, 2, 2)),  // 260 uaddc
    row(261, perChannel(2, 2, 2)),  // 261 usubb
    row(262, perChannel(1)),  // 262 countbits
    row(263, perChannel(1)),  // 263 firstbit_hi
    row(264, perChannel(1)),  // 264 firstbit_lo
    row(265, perChannel(1)),  // 265 firstbit_shi
    row(266, perChannel(3)),  // 266 ubfe
    row(267, perChannel(3)),  // 267 ibfe
    row(268, perChannel(4)),  // 268 bfi
    row(269, perChannel(1)),  // 269 bfrev
    row(270, perChannel(3, 2, 2)),  // 270 swapc
    row(271, nothing()),  // 271 dcl_stream
    row(272, nothing()),  // 272 dcl_function_body
    row(273, nothing()),  // 273 dcl_function_table
    row(274, nothing()),  // 274 dcl_interface
    row(275, nothing()),  // 275 dcl_input_control_point_count
    row(276, nothing()),  // 276 dcl_output_control_point_count
    row(277, nothing()),  // 277 dcl_tessellator_domain
    row(278, nothing()),  // 278 dcl_tessellator_partitioning
    row(279, nothing()),  // 279 dcl_tessellator_output_primitive
    row(280, nothing()),  // 280 dcl_hs_max_tessfactor
    row(281, nothing()),  // 281 dcl_hs_fork_instances
    row(282, nothing()),  // 282 dcl_hs_join_instances
    row(283, nothing()),  // 283 dcl_thread_group
    row(284, nothing()),  // 284 dcl_uav_typed
    row(285, nothing()),  // 285 dcl_uav_raw
    row(286, nothing()),  // 286 dcl_uav_structured
    row(287, nothing()),  // 287 dcl_tgsm_raw
    row(288, nothing()),  // 288 dcl_tgsm_structured
    row(289, nothing()),  // 289 dcl_resource_raw
    row(290, nothing()),  // 290 dcl_resource_structured
    row(291, texture(2)),  // 291 ld_uav_typed
    row(292, texture(2)),  // 292 store_uav_typed
    row(293, texture(2)),  // 293 ld_raw
    row(294, texture(2)),  // 294 store_raw
    row(295, texture(3)),  // 295 ld_structured
    row(296, texture(3)),  // 296 store_structured
    row(297, expansion(2, 2)),  // 297 atomic_and
    row(298, expansion(2, 2)),  // 298 atomic_or
    row(299, expansion(2, 2)),  // 299 atomic_xor
    row(300, expansion(3, 2)),  // 300 atomic_cmp_store
    row(301, expansion(2, 2)),  // 301 atomic_iadd
    row(302, expansion(2, 2)),  // 302 atomic_imax
    row(303, expansion(2, 2)),  // 303 atomic_imin
    row(304, expansion(2, 2)),  // 304 atomic_umax
    row(305, expansion(2, 2)),  // 305 atomic_umin
    row(306, expansion(1, 2)),  // 306 imm_atomic_alloc
    row(307, expansion(1, 2)),  // 307 imm_atomic_consume
    row(308, expansion(2, 2, 2)),  // 308 imm_atomic_iadd
    row(309, expansion(2, 2, 2)),  // 309 imm_atomic_and
    row(310, expansion(2, 2, 2)),  // 310 imm_atomic_or
    row(311, expansion(2, 2, 2)),  // 311 imm_atomic_xor
    row(312, expansion(2, 2, 2)),  // 312 imm_atomic_exch
    row(313, expansion(3, 2, 2)),  // 313 imm_atomic_cmp_exch
    row(314, expansion(2, 2, 2)),  // 314 imm_atomic_imax
    row(315, expansion(2, 2, 2)),  // 315 imm_atomic_imin
    row(316, expansion(2, 2, 2)),  // 316 imm_atomic_umax
    row(317, expansion(2, 2, 2)),  // 317 imm_atomic_umin
    row(318, expansion(0, 1, 0)),  // 318 sync
    row(319, nothing(1, 2)),  // 319 dadd
    row(320, nothing(1, 2)),  // 320 dmax
    row(321, nothing(1, 2)),  // 321 dmin
    row(322, nothing(1, 2)),  // 322 dmul
    row(323, nothing(1, 2)),  // 323 deq
    row(324, nothing(1, 2)),  // 324 dge
    row(325, nothing(1, 2)),  // 325 dlt
    row(326, nothing(1, 2)),  // 326 dne
    row(327, nothing(1, 1)),  // 327 dmov
    row(328, nothing(1, 3)),  // 328 dmovc
    row(329, nothing(1, 1)),  // 329 dtof
    row(330, nothing(1, 1)),  // 330 ftod
    row(331, perChannel(2, 2)),  // 331 eval_snapped
    row(332, perChannel(2, 2)),  // 332 eval_sample_index
    row(333, perChannel(1)),  // 333 eval_centroid
    row(334, nothing()),  // 334 dcl_gs_instance_count
    row(335, nothing()),  // 335 no-op
    row(336, nothing()),  // 336 no-op
    row(337, nothing()),  // 337 no-op
    row(338, nothing(1, 2)),  // 338 ddiv
    row(339, nothing(1, 3)),  // 339 dfma
    row(340, nothing(1, 1)),  // 340 drcp
    row(341, expansion(3, 160)),  // 341 msad
    row(342, nothing(1, 1)),  // 342 dtoi
    row(343, nothing(1, 1)),  // 343 dtou
    row(344, nothing(1, 1)),  // 344 itod
    row(345, nothing(1, 1)),  // 345 utod
    row(346, nothing()),  // 346 no-op
    row(347, nothing()),  // 347 no-op
    row(678, nothing()),  // 348 placeholder
    row(679, nothing()),  // 349 placeholder
};

const PRE_DECODE_INSTR_EXC_tag PreDecodeOglExt_EXC[SCM_PREDECODE_EXT_ROWS] = {
    row(640, nothing(2, 1)),  // 640 asincos
    row(641, nothing(1, 1)),  // 641 atan
    row(642, expansion(2, 7)),  // 642 pow
    row(643, perChannel(1, 2)),  // 643 expe
    row(644, perChannel(1, 2)),  // 644 loge
    row(645, perChannel(1, 2)),  // 645 sign
    row(646, perChannel(2, 4)),  // 646 mod
    row(647, perChannel(3, 2)),  // 647 mix
    row(648, perChannel(2, 2)),  // 648 step
    row(649, perChannel(3, 6)),  // 649 sstep
    row(650, perChannel(2, 2)),  // 650 crs3
    row(651, expansion(1, 4)),  // 651 nrm2
    row(652, expansion(1, 5)),  // 652 nrm3
    row(653, expansion(1, 6)),  // 653 nrm4
    row(654, expansion(1, 4)),  // 654 any
    row(655, expansion(1, 4)),  // 655 all
    row(656, nothing(1, 1)),  // 656 noise
    row(657, texture(4)),  // 657 sample_c_l
    row(658, texture(4)),  // 658 sample_c_b
    row(659, texture(5)),  // 659 sample_c_d
    row(660, perChannel(2)),  // 660 deal
    row(661, nothing(1, 2)),  // 661 shuffle
    row(662, perChannel(3, 2)),  // 662 pack
    row(663, perChannel(2, 2)),  // 663 unpack
    row(664, nothing(1, 2)),  // 664 imul_pp
    row(665, nothing(1, 3)),  // 665 sad
    row(666, nothing(1, 2)),  // 666 dpn
    row(667, perChannel(2)),  // 667 ave
    row(668, perChannel(2)),  // 668 clamp
    row(669, perChannel(2)),  // 669 iclamp
    row(670, nothing(1, 1)),  // 670 load
    row(671, nothing(0, 2)),  // 671 store
    row(672, nothing()),  // 672 dcl_res_addr
    row(673, perChannel(2)),  // 673 nor
    row(674, nothing(1, 1)),  // 674 isum
    row(675, {1, 0, 4, 1, 7, 1}),  // 675 idiv
    row(676, perChannel(1, 2)),  // 676 isInf
    row(677, perChannel(1, 2)),  // 677 isNan
    row(678, nothing()),  // 678 reserved0
    row(679, nothing()),  // 679 num_opcodes
};

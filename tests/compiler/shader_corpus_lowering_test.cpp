// Every corpus shader taken through the whole road to MIR (tools/shader_decode), under the
// sanitizers, with the HIR invariants checked after each step and the MIR invariants after
// the lowering: each shader lowers completely, or stops where the table below says, at
// the first instruction whose lowering is not built yet. The table names, per shader, that
// instruction's opcode and the lowering it waits for; as the lowering grows, shaders leave
// it. The shaders refused for good (double precision) are the corpus list's.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/backend/scm_resources_exc.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/support/allocation_reference.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

// The lowering an instruction waits for.
constexpr const char* kTranscendental = "transcendental, division and rounding";
constexpr const char* kVectorConstruction = "vector construction";
constexpr const char* kBranches = "conditional branches";
constexpr const char* kLoops = "loops and repeats";
constexpr const char* kSubroutines = "subroutines and labels";
constexpr const char* kDiscard = "discard and texkill";
constexpr const char* kDeclarations = "declarations and constant definitions";
constexpr const char* kHullPhases = "hull-shader phases";
constexpr const char* kInterfaceDeclarations = "input and output declarations";
constexpr const char* kD3D10Sampling = "D3D10 sampling declarations";
constexpr const char* kD3D9Textures = "D3D9 texture operations";
constexpr const char* kDerivatives = "derivatives";

// Where lowering stops: the HIR opcode and the lowering it waits for.
struct Stop {
    uint32_t opcode;
    const char* waitsFor;
};

constexpr Stop kCall{25, kSubroutines};
constexpr Stop kCallnz{26, kSubroutines};
constexpr Stop kLoop{27, kLoops};
constexpr Stop kDcl{31, kInterfaceDeclarations};
constexpr Stop kPow{32, kTranscendental};
constexpr Stop kCrs{33, kVectorConstruction};
constexpr Stop kRep{38, kLoops};
constexpr Stop kIf{40, kBranches};
constexpr Stop kIfc{41, kBranches};
constexpr Stop kTexcoord{64, kD3D9Textures};
constexpr Stop kTexkill{65, kDiscard};
constexpr Stop kTex{66, kD3D9Textures};
constexpr Stop kTexbem{67, kD3D9Textures};
constexpr Stop kTexreg2ar{69, kD3D9Textures};
constexpr Stop kExpp{78, kTranscendental};
constexpr Stop kTexdepth{87, kD3D9Textures};
constexpr Stop kBem{89, kVectorConstruction};
constexpr Stop kDsx{91, kDerivatives};
constexpr Stop kDsy{92, kDerivatives};
constexpr Stop kTexldd{93, kD3D9Textures};
constexpr Stop kTexldl{95, kD3D9Textures};
constexpr Stop kDclConstantbuffer{217, kDeclarations};
constexpr Stop kDclSampler{218, kD3D10Sampling};
constexpr Stop kDclInput{223, kInterfaceDeclarations};
constexpr Stop kDclInputSiv{225, kInterfaceDeclarations};
constexpr Stop kDclInputPs{226, kInterfaceDeclarations};
constexpr Stop kDclInputPsSgv{227, kInterfaceDeclarations};
constexpr Stop kDclInputPsSiv{228, kInterfaceDeclarations};
constexpr Stop kDclOutput{229, kInterfaceDeclarations};
constexpr Stop kDclOutputSiv{231, kInterfaceDeclarations};
constexpr Stop kDclGlobalflags{234, kInterfaceDeclarations};
constexpr Stop kHsDecls{241, kHullPhases};

const std::map<std::string, Stop> kLoweringStops = {
    {"d3d9/vkd3d-vkd3d_shader_api-test_d3dbc-vs_dcl_def.bin", kDcl},
    {"d3d9/wine-d3d11-d3d11-test_create_shader-vs_2_0.bin", kDcl},
    {"d3d9/wine-d3d11-d3d11-test_create_shader-vs_3_0.bin", kDcl},
    {"d3d9/wine-d3d8-visual-resz_test-ps_code.bin", kTex},
    {"d3d9/wine-d3d8-visual-test_scalar_instructions-expp_test.bin", kExpp},
    {"d3d9/wine-d3d9-device-global-simple_ps.bin", kTex},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_11.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_11_coissue.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_11_coissue_2.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_12.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_12_coissue_2.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_13.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_13_coissue.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_13_coissue_2.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_14.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_14_coissue.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-fog_with_shader_test-pixel_shader_code2.bin", kDcl},
    {"d3d9/wine-d3d9-visual-fog_with_shader_test-vertex_shader_code2.bin", kDcl},
    {"d3d9/wine-d3d9-visual-fog_with_shader_test-vertex_shader_code3.bin", kDcl},
    {"d3d9/wine-d3d9-visual-fp_special_test-ps_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-loop_index_test-shader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-nested_loop_test-vshader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-binormal_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-blendindices_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-blendweight_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-color_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-depth_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-specular_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-tangent_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-texcoord1_alpha_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-pretransformed_varying_test-texcoord1_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-projected_textures_test-pixel_shader.bin", kTex},
    {"d3d9/wine-d3d9-visual-projected_textures_test-vertex_shader.bin", kDcl},
    {"d3d9/wine-d3d9-visual-resz_test-ps_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-sgn_test-shader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-sincos_test-cos_shader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_color_clamping-ps3_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_color_clamping-vs2_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_color_clamping-vs3_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_compare_instructions-shader_sge_scalar_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_compare_instructions-shader_slt_scalar_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_compare_instructions-shader_slt_vec_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_constant_clamp_vs-shader_code_11.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_constant_clamp_vs-shader_code_11_2.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_constant_clamp_vs-shader_code_20.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_constant_clamp_vs-shader_code_20_2.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_desktop_window-simple_vs.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fetch4-ps_code_3d.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fetch4-ps_code_swizzle.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fetch4-ps_code_texld.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fetch4-ps_code_texldb.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fetch4-ps_code_texldd.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fetch4-ps_code_texldl.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fetch4-ps_code_texldp.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fetch4-vs_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fragment_coords-shader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_fragment_coords-shader_frac_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_mova-mov_test.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_mova-mova_test.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_mvp_software_vertex_shaders-pure_sw_shader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_mvp_software_vertex_shaders-reladdr_shader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_pointsize-pshader2_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_pointsize-pshader2_zw_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_pointsize-pshader3_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_pointsize-pshader3_zw_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_pointsize-pshader_code.bin", kTex},
    {"d3d9/wine-d3d9-visual-test_pointsize-vshader3_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_pointsize-vshader3_psize_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_pointsize-vshader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_position_index-vs_code_2.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_sample_attached_rendertarget-pixel_shader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_shademode-vs2_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_shademode-vs3_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_signed_formats-shader_code_alpha.bin", kTex},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-ps1_texcoord_code.bin", kTexcoord},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-ps2_specular_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-ps2_texcoord_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-ps3_specular_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-vs1_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-vs1_partial_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-vs2_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-vs2_partial_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_uninitialized_varyings-vs3_partial_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_vertex_texture-vs_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_vshader_input-color_color_shader_code_3.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_vshader_input-swapped_shader_code_1.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_vshader_input-swapped_shader_code_2.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_vshader_input-swapped_shader_code_3.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_vshader_input-texcoord_color_shader_code_1.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_vshader_input-texcoord_color_shader_code_2.bin", kDcl},
    {"d3d9/wine-d3d9-visual-test_vshader_input-texcoord_color_shader_code_3.bin", kDcl},
    {"d3d9/wine-d3d9-visual-texbem_test-pixel_shader_code.bin", kTex},
    {"d3d9/wine-d3d9-visual-texkill_test-shader_code_20.bin", kDcl},
    {"d3d9/wine-d3d9-visual-unbound_sampler_test-ps_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-unbound_sampler_test-ps_code_cube.bin", kDcl},
    {"d3d9/wine-d3d9-visual-unbound_sampler_test-ps_code_volume.bin", kDcl},
    {"d3d9/wine-d3d9-visual-vface_register_test-shader_code.bin", kDcl},
    {"d3d9/wine-d3d9-visual-volume_v16u16_test-shader_code.bin", kTex},
    {"d3d9/wine-d3d9-visual-zenable_test-vs_code.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_1_test-tests_0_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_10_1.bin", kTexkill},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_11_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_13_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_14_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_15_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_16_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_17_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_18_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_19_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_20_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_21_1.bin", kTexcoord},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_30_1.bin", kTexcoord},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_32_1.bin", kTexreg2ar},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_33_1.bin", kTexbem},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_34_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_4_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_5_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_6_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_7_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_10_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_11_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_12_1.bin", kTex},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_14_1.bin", kTexdepth},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_18_1.bin", kTexdepth},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_19_1.bin", kBem},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_5_1.bin", kTexcoord},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_6_1.bin", kTexcoord},
    {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_7_1.bin", kTexcoord},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_0_test-tests_0_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_0_test-tests_10_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_0_test-tests_1_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_0_test-tests_5_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_0_test-tests_6_1.bin", kTexkill},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_10_1.bin", kIfc},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_11_1.bin", kRep},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_14_1.bin", kCall},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_15_1.bin", kRep},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_2_1.bin", kDsx},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_3_1.bin", kDsy},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_5_1.bin", kCall},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_6_1.bin", kCallnz},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_7_1.bin", kCallnz},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_8_1.bin", kIf},
    {"d3d9/wine-d3dcompiler_43-asm-ps_2_x_test-tests_9_1.bin", kRep},
    {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_10_1.bin", kTexkill},
    {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_12_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_13_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_14_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_1_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_5_1.bin", kLoop},
    {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_6_1.bin", kTexldl},
    {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_9_1.bin", kTexldd},
    {"d3d9/wine-d3dcompiler_43-asm-vs_1_1_test-tests_10_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-vs_1_1_test-tests_11_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-vs_1_1_test-tests_9_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_13_1.bin", kIf},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_14_1.bin", kLoop},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_16_1.bin", kCrs},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_19_1.bin", kPow},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_23_1.bin", kLoop},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_25_1.bin", kCallnz},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_26_1.bin", kCallnz},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_27_1.bin", kIf},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_28_1.bin", kCall},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_29_1.bin", kCall},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_x_test-tests_0_1.bin", kRep},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_x_test-tests_2_1.bin", kRep},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_x_test-tests_5_1.bin", kCall},
    {"d3d9/wine-d3dcompiler_43-asm-vs_2_x_test-tests_6_1.bin", kRep},
    {"d3d9/wine-d3dcompiler_43-asm-vs_3_0_test-tests_1_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-vs_3_0_test-tests_2_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-vs_3_0_test-tests_3_1.bin", kDcl},
    {"d3d9/wine-d3dcompiler_43-asm-vs_3_0_test-tests_4_1.bin", kTexldl},
    {"d3d9/wine-d3dx9_36-effect-global-test_effect_preshader_effect_blob_at11464.bin", kDcl},
    {"d3d9/wine-d3dx9_36-effect-global-test_effect_preshader_effect_blob_at5756.bin", kDcl},
    {"d3d9/wine-d3dx9_36-effect-global-test_effect_preshader_effect_blob_at8532.bin", kDcl},
    {"d3d9/wine-d3dx9_36-effect-global-test_effect_shared_parameters_blob_at680.bin", kDcl},
    {"d3d9/wine-d3dx9_36-effect-global-test_effect_skip_constants_blob_at532.bin", kDcl},
    {"d3d9/wine-d3dx9_36-effect-global-test_effect_unsupported_shader_blob_at324.bin", kDcl},
    {"d3d9/wine-d3dx9_36-effect-test_effect_clone-effect_code_at568.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-get_shader_samplers_blob.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_column.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_column_array.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_matrix_column_clamp.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_scalar.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_scalar_array.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_special_int.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_struct_array.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_struct_struct.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-registerset_blob_vector.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-global-test_get_shader_constant_variables_blob.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-test_shader_semantics-ps_1_1.bin", kTex},
    {"d3d9/wine-d3dx9_36-shader-test_shader_semantics-ps_2_0.bin", kDcl},
    {"d3d9/wine-d3dx9_36-shader-test_shader_semantics-vs_3_0.bin", kDcl},
    {"dxbc/vkd3d-d3d12-test_compute_shader_instructions-cs_atomic_iadd_const_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_compute_shader_instructions-cs_atomic_iadd_tgsm_raw_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_constant_buffer_relative_addressing-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_copy_descriptors-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_create_compute_pipeline_state-cs_with_rs.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_decrement_uav_counter-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_depth_clip-ps_depth_code.dxbc", kDclConstantbuffer},
    {"dxbc/vkd3d-d3d12-test_depth_clip-vs_code.dxbc", kDclInput},
    {"dxbc/vkd3d-d3d12-test_depth_load-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_depth_load-ps_code.dxbc", kDclInputPsSiv},
    {"dxbc/vkd3d-d3d12-test_depth_read_only_view-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_depth_stencil_sampling-ps_compare_code.dxbc", kDclConstantbuffer},
    {"dxbc/vkd3d-d3d12-test_depth_stencil_sampling-ps_stencil_code.dxbc", kDclInputPsSiv},
    {"dxbc/vkd3d-d3d12-test_descriptor_tables_overlapping_bindings-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_descriptors_visibility-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_descriptors_visibility-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_domain_shader_inputs-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_domain_shader_inputs-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_domain_shader_inputs-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_domain_shader_one_patch_constant_input-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_domain_shader_one_patch_constant_input-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_dual_source_blending-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_execute_indirect-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_gpu_virtual_address-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_graphics_uav_counters-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_control_point_phase-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_control_point_phase-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_hull_shader_control_point_phase-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_fork_phase-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_fork_phase-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_hull_shader_fork_phase-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_fork_phase-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_patch_constant_inputs-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_patch_constant_inputs-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_hull_shader_patch_constant_inputs-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_punned_array-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_punned_array-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_relative_addressing-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_hull_shader_relative_addressing-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_hull_shader_relative_addressing-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_instance_id-ps_code.dxbc", kDclInputPs},
    {"dxbc/vkd3d-d3d12-test_instance_id-vs_code.dxbc", kDclInput},
    {"dxbc/vkd3d-d3d12-test_layered_rendering-gs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_layered_rendering-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_line_tessellation-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_line_tessellation-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_line_tessellation-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_map_placed_resources-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-hs_index_range_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_null_srv-ps_buffer_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_null_srv-ps_ld_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_null_srv-ps_sample_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_null_uav-ps_ld_buffer_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_null_uav-ps_ld_texture_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_output_merger_logic_op-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_primitive_restart-vs_code.dxbc", kDclInput},
    {"dxbc/vkd3d-d3d12-test_render_a8-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_root_constants-ps_color_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_root_constants-ps_mix_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_root_constants-ps_uint_constant_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_root_constants-vs_mix_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_sample_c_lz-ps_array_offset_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_sample_c_lz-ps_cube_array_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_sample_instructions-ps_sample_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_sample_instructions-ps_sample_d_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_sample_mask-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_separate_bindings-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_eval_attribute-vs_eval_centroid_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_input_output_components-ps2_code.dxbc", kDclInputPs},
    {"dxbc/vkd3d-d3d12-test_shader_input_output_components-ps4_code.dxbc", kDclInputPsSiv},
    {"dxbc/vkd3d-d3d12-test_shader_input_output_components-ps5_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_input_output_components-vs1_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_input_output_components-vs2_code.dxbc", kDclInput},
    {"dxbc/vkd3d-d3d12-test_shader_input_output_components-vs5_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_bits_vector_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_continuec_nz_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dot2_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dot3_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_eq_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_exp_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_f32tof16_2_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_firstbit_raw_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_ftoi_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_ftou_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_icmp_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_if_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_if_return_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_imul_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_indexable_temp2_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_indexable_temp_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_ishl_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_ishr_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_log_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_loop_end_break_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_loop_ret_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_min_max_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_movc_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_ne_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_nested_if_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_nested_switch_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_rcp_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_rcp_vector_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_retc_nz_code.dxbc", kDclConstantbuffer},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_round_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_round_ne_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_sat_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_sincos_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_src_modifiers_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_switch_no_default_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_ucmp_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_udiv_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_umin_umax_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_ushr_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_shader_sample_position-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_srv_component_mapping-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_stencil_load-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_stencil_load-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_tessellation_dcl_index_range-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_tessellation_dcl_index_range-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_tessellation_primitive_id-ds_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_tessellation_primitive_id-hs_code.dxbc", kHsDecls},
    {"dxbc/vkd3d-d3d12-test_tessellation_primitive_id-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_texture_ld-ps_ld_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_typed_buffer_uav-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_typed_buffer_uav-cs_vec4_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_typed_buffer_uav-cs_vec4_load_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_unused_interpolated_input-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_update_compute_descriptor_tables-cs_buffer_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_update_compute_descriptor_tables-cs_texture_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-d3d12-test_vs_ps_relative_addressing-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-vkd3d_shader_api-test_emit_signature-dxbc_big.dxbc", kDclGlobalflags},
    {"dxbc/vkd3d-vkd3d_shader_api-test_emit_signature-dxbc_gs.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d10-effect-global-fx_local_shader_at1149.dxbc", kDclOutput},
    {"dxbc/wine-d3d10-effect-global-fx_local_shader_at1575.dxbc", kDclInputSiv},
    {"dxbc/wine-d3d10-effect-global-fx_local_shader_at291.dxbc", kDclInput},
    {"dxbc/wine-d3d10-effect-global-fx_local_shader_at719.dxbc", kDclInput},
    {"dxbc/wine-d3d10-effect-global-fx_test_pool_at408.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d10-effect-global-fx_test_pool_child_at229.dxbc", kDclOutput},
    {"dxbc/wine-d3d10-effect-global-fx_test_resource_variable2_at256.dxbc", kDclSampler},
    {"dxbc/wine-d3d10-effect-global-fx_test_resource_variable_at214.dxbc", kDclOutputSiv},
    {"dxbc/wine-d3d10-effect-global-fx_test_resource_variable_at662.dxbc", kDclOutput},
    {"dxbc/wine-d3d10core-d3d10core-draw_color_quad-ps_color_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d10core-d3d10core-test_cb_relative_addressing-vs_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d10core-d3d10core-test_create_shader-vs_4_0.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d10core-d3d10core-test_independent_blend-ps_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d10core-d3d10core-test_sample_c_lz-ps_cube_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d10core-d3d10core-test_stream_output_resume-gs_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-draw_color_quad-ps_color_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-draw_quad_vs-default_vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-draw_quad_z-vs_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_alpha_to_coverage-ps_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_atomic_instructions-cs_atomics_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_buffer_srv-ps_float4_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_buffer_srv-ps_structured_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_cb_relative_addressing-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_cb_relative_addressing-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_clip_distance-gs_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_clip_distance-vs_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_clip_distance-vs_multiple_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_color_mask-ps_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_combined_clip_and_cull_distances-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_conservative_depth_output-ps_depth_ge_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_conservative_depth_output-ps_depth_le_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_copy_subresource_region_3d-ps_code.dxbc", kDclSampler},
    {"dxbc/wine-d3d11-d3d11-test_create_input_layout-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_create_input_layout-ps_code.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_create_input_layout-vs2_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_create_input_layout-vs3_code.dxbc", kDclOutputSiv},
    {"dxbc/wine-d3d11-d3d11-test_create_shader-gs_4_1.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_create_shader-ps_4_0_level_9_0.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_create_shader-ps_4_0_level_9_1.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_create_shader-ps_4_0_level_9_3.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_create_shader-ps_4_1.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_create_shader-vs_4_1.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_cs_uav_store-cs_1_group_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_cs_uav_store-cs_1_store_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_cs_uav_store-cs_1_thread_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_cs_uav_store-cs_dispatch_id_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_cs_uav_store-cs_group_index_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_cube_maps-ps_cube_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_ddy-ps_code_ddy.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_ddy-ps_code_ddy_coarse.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_ddy-ps_code_ddy_fine.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_depth_stencil_sampling-ps_compare_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_depth_stencil_sampling-ps_depth_stencil_code.dxbc", kDclSampler},
    {"dxbc/wine-d3d11-d3d11-test_depth_stencil_sampling-ps_sample_code.dxbc", kDclSampler},
    {"dxbc/wine-d3d11-d3d11-test_depth_stencil_sampling-ps_stencil_code.dxbc", kDclInputPsSiv},
    {"dxbc/wine-d3d11-d3d11-test_device_context_state-simple_cs.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_device_context_state-simple_ds.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_device_context_state-simple_gs.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_device_context_state-simple_hs.dxbc", kHsDecls},
    {"dxbc/wine-d3d11-d3d11-test_device_context_state-simple_ps.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_device_context_state-simple_vs.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_dispatch_indirect-cs_append_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_dispatch_indirect-cs_stats_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_draw_depth_only-ps_color_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_draw_depth_only-ps_depth_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_draw_uav_only-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_dual_source_blend-ps_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_face_culling-ps_code.dxbc", kDclInputPsSgv},
    {"dxbc/wine-d3d11-d3d11-test_fl9_draw-ps_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_fractional_viewports-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_fragment_coords-ps_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_fragment_coords-ps_frac_code.dxbc", kDclInputPsSiv},
    {"dxbc/wine-d3d11-d3d11-test_gather-gather4_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_gather-gather4_offset_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_gather_c-gather4_c_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_geometry_shader-gs_5_0_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_geometry_shader-gs_code.dxbc", kDclInputSiv},
    {"dxbc/wine-d3d11-d3d11-test_il_append_aligned-ps_code.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_il_append_aligned-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_immediate_constant_buffer-ps_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_index_buffer_offset-gs_code.dxbc", kDclInputSiv},
    {"dxbc/wine-d3d11-d3d11-test_input_assembler-vs_sint_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_input_assembler-vs_uint_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_instanced_draw-ps_code.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_layered_rendering-gs_5_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_layered_rendering-ps_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_layered_rendering-vs_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_logic_op-ps_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_multiple_render_targets-ps_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_multiple_render_targets-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_multiple_viewports-gs_code.dxbc", kDclInputSiv},
    {"dxbc/wine-d3d11-d3d11-test_multiple_viewports-ps_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_pipeline_statistics_query-ps_code.dxbc", kDclInputPsSiv},
    {"dxbc/wine-d3d11-d3d11-test_primitive_restart-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_ps_cs_uav_binding-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_quad_tessellation-ds_quad_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_quad_tessellation-gs_code.dxbc", kDclInputSiv},
    {"dxbc/wine-d3d11-d3d11-test_quad_tessellation-hs_quad_ccw_code.dxbc", kHsDecls},
    {"dxbc/wine-d3d11-d3d11-test_quad_tessellation-hs_quad_cw_code.dxbc", kHsDecls},
    {"dxbc/wine-d3d11-d3d11-test_render_a8-ps_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_resinfo_instruction-ps_2d_array_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_resinfo_instruction-ps_2d_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_resinfo_instruction-ps_3d_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_resinfo_instruction-ps_cube_array_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_resinfo_instruction-ps_cube_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_sample_attached_rtv-ps_ld_code.dxbc", kDclInputPsSiv},
    {"dxbc/wine-d3d11-d3d11-test_sample_c_lz-ps_cube_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_mask-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_color_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_resolve_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_sample_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_sample_index_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_sampleinfo_rasterizer_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_samplepos_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_samplepos_indexed_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_samplepos_rasterizer_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sample_shading-ps_unused_sample_index_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sampleinfo_instruction-ps_rt_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sampleinfo_instruction-ps_uint_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_shader_input_registers_limits-ps_last_register_code.dxbc", kDclSampler},
    {"dxbc/wine-d3d11-d3d11-test_shader_interstage_interface-ps_partial_input_code.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_shader_interstage_interface-ps_single_input_code.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_shader_interstage_interface-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_shader_stage_input_output_matching-ps_code.dxbc", kDclInputPs},
    {"dxbc/wine-d3d11-d3d11-test_sm4_breakc_instruction-ps_breakc_nz_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_sm4_breakc_instruction-ps_breakc_z_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_sm4_continuec_instruction-ps_continuec_nz_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_sm4_continuec_instruction-ps_continuec_z_code.dxbc", kDclOutput},
    {"dxbc/wine-d3d11-d3d11-test_sm4_discard_instruction-ps_discard_nz_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_sm4_discard_instruction-ps_discard_z_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_sm4_if_instruction-ps_if_nz_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_sm4_ret_instruction-ps_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_sm5_bufinfo_instruction-ps_srv_structured_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_bufinfo_instruction-ps_srv_typed_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_bufinfo_instruction-ps_uav_raw_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_bufinfo_instruction-ps_uav_structured32_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_bufinfo_instruction-ps_uav_structured_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_bufinfo_instruction-ps_uav_typed_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_swapc_instruction-ps_swapc0_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_swapc_instruction-ps_swapc1_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_swapc_instruction-ps_swapc2_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_swapc_instruction-ps_swapc3_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_swapc_instruction-ps_swapc4_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_sm5_swapc_instruction-ps_swapc5_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_standard_pattern-ps_samplepos.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_stencil_export-ps_sample_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_stream_output-gs_code.dxbc", kDclInputSiv},
    {"dxbc/wine-d3d11-d3d11-test_stream_output-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_stream_output_components-gs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_stream_output_components-ps_code.dxbc", kDclInputPsSiv},
    {"dxbc/wine-d3d11-d3d11-test_stream_output_components-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_stream_output_vs-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_swapchain_flip-ps_code.dxbc", kDclSampler},
    {"dxbc/wine-d3d11-d3d11-test_texture-ps_ld_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_texture-ps_ld_sint8_code.dxbc", kDclInputPsSiv},
    {"dxbc/wine-d3d11-d3d11-test_texture-ps_sample_2d_array_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_texture-ps_sample_b_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_texture-ps_sample_code.dxbc", kDclSampler},
    {"dxbc/wine-d3d11-d3d11-test_texture-ps_sample_l_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_texture1d-ps_ld_array_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_texture1d-ps_ld_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_texture1d-ps_ld_sint8_code.dxbc", kDclInputPsSiv},
    {"dxbc/wine-d3d11-d3d11-test_texture1d-ps_ld_uint8_code.dxbc", kDclInputPsSiv},
    {"dxbc/wine-d3d11-d3d11-test_tgsm-structured_tgsm_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_tgsm-structured_tgsm_float_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uav_counters-cs_consumer_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uav_counters-cs_producer_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uav_load-ps_ld_2d_float_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uav_load-ps_ld_2d_int_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uav_load-ps_ld_2d_uint_arr_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uav_load-ps_ld_2d_uint_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uav_store_immediate_constant-cs_store_snorm_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uav_store_immediate_constant-cs_store_unorm_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_bfi2_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_bfi_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_bits_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_f16tof32_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_ftou_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_ibfe2_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_ubfe2_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_uint_shader_instructions-ps_ubfe_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_unaligned_raw_buffer_access-cs_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_unaligned_raw_buffer_access-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d11-d3d11-test_unbind_shader_resource_view-ps_code.dxbc", kDclSampler},
    {"dxbc/wine-d3d11-d3d11-test_unbound_multisample_texture-ps_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d11-d3d11-test_unbound_streams-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_vertex_id-vs_code.dxbc", kDclInput},
    {"dxbc/wine-d3d11-d3d11-test_vs_input_relative_addressing-vs_code.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3d12-d3d12-create_pipeline_state-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d12-d3d12-create_pipeline_state-vs_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d12-d3d12-test_swapchain_draw-ps_code.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3d9-device-test_unsupported_shaders-ps_4_0.dxbc", kDclInputPs},
    {"dxbc/wine-d3dcompiler_43-blob-global-test_blob_part.dxbc", kDclInput},
    {"dxbc/wine-d3dcompiler_43-blob-global-test_blob_part2.dxbc", kHsDecls},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_blob.dxbc", kDclInput},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_bound_resources_blob.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_constant_buffer_blob-L1639.dxbc", kDclConstantbuffer},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_constant_buffer_blob.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_desc_ps_blob.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_desc_ps_output_blob_0.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_desc_ps_output_blob_1.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_desc_ps_output_blob_2.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_desc_ps_output_blob_3.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_desc_ps_output_blob_4.dxbc", kDclOutput},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_desc_ps_output_blob_5.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3dcompiler_43-reflection-global-test_reflection_desc_vs_blob.dxbc", kDclGlobalflags},
    {"dxbc/wine-d3dcompiler_43-reflection-test_reflection_cs-test_blob_cs_4_0.dxbc", kDclGlobalflags},
};

// Double-precision opcodes in the HIR numbering.
bool isDoublePrecision(uint32_t opcode) {
    return (opcode >= 319 && opcode <= 330) || (opcode >= 338 && opcode <= 340) || (opcode >= 342 && opcode <= 345);
}

class ShaderCorpusLoweringTest : public kqgtest::CompilerTest {
protected:
    // A lowered shader goes on to its CRF registers: the interference graph holds what the
    // reference liveness finds live at once, and the registers keep those webs apart.
    void allocate() {
        const kqgshader::RoadEnd end = kqgshader::allocateRegisters(&context_, info(), [&](const char* step) {
            if (std::string(step) == "data flow") {
                kqgtest::ColouringRun run(info());
                EXPECT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
                EXPECT_TRUE(kqgtest::livePairsInterfere(info(), run.run()));
            }
            return true;
        });
        ASSERT_EQ(end.status, SCM_STATUS_SUCCESS) << end.step;
        ASSERT_EQ(scmLiveVarAnalysis_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::allocationHolds(info()));
    }
};

TEST_F(ShaderCorpusLoweringTest, EveryShaderLowersOrStopsWhereTheTableSays) {
    std::set<std::string> stopped;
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
        EXPECT_EQ(doublePrecision, refused != kqgtest::refusedShaders().end());
        if (refused != kqgtest::refusedShaders().end()) {
            EXPECT_EQ(status, SCM_STATUS_INVALID) << refused->second.reason;
            continue;
        }
        const auto expected = kLoweringStops.find(shader.file);
        if (status == SCM_STATUS_SUCCESS) {
            EXPECT_EQ(expected, kLoweringStops.end()) << "lowers completely: leaves the table";
            EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
            const MIR_INST_EXC* pEnd = info()->programInfo->routines[0].lastMir;
            ASSERT_NE(pEnd, nullptr);
            EXPECT_EQ(pEnd->flowKind, SCM_FLOW_END);
            for (const INSTR_DESCRIPTOR* pInst : hir) {
                EXPECT_NE(pInst->firstMir, nullptr) << "every instruction's lowering began";
            }
            allocate();
            continue;
        }
        EXPECT_EQ(status, SCM_STATUS_INVALID) << "refused";
        ASSERT_NE(expected, kLoweringStops.end()) << "stops at opcode " << (pStop ? pStop->opcode : 0);
        ASSERT_NE(pStop, nullptr);
        EXPECT_EQ(pStop->opcode, expected->second.opcode) << "waits for " << expected->second.waitsFor;
        stopped.insert(shader.file);
    }
    for (const auto& [file, stop] : kLoweringStops) {
        EXPECT_EQ(stopped.count(file), 1u) << file << " is in the table but does not stop there";
    }
}

}  // namespace

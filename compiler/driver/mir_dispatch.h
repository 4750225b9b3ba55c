// The lowering of HIR into MIR: one pass over every routine's HIR instructions that hands
// each, as a private working copy, to the handlers of its opcode-table row and to the
// operand patches around them, in a fixed order (the protocol every lowering handler of
// compiler/lowering keeps):
//
//   validate(ctx, copy)            0: refused, 0x80000003; nothing emitted
//   patch(ctx, copy, cursor)       0: refused, 0x80000003
//   source patch                   0: refused, 0x80000003, and the record's refusal flag set
//   destination pre-patch          as the source patch
//   predicate patch                result not read
//   worker(ctx, copy, cursor)      as the source patch
//   destination post-patch         as the source patch
//
// Handlers return non-zero to go on. The HIR instruction keeps its place and gets its MIR
// anchor (the cursor when its lowering began); every MIR instruction made for it carries
// its position stamp. The program ends in the end JUMP, which the branches to the end of
// the program (the program record's list) name as their target.
//
// When the MIR pool runs out the emitters fail; whatever a handler then reports, the pass
// ends with 0x80000002.
#pragma once

#include "compiler/driver/decode_tables.h"

struct SCMARG_CREATESHADER_EXC;
struct SCM_SHADER_INFO_EXC;
struct VSDESTINATION_tag;
struct VSSOURCE_tag;

// 0; 0x80000002 when the working copy cannot be had or the MIR pool ran out; 0x80000003
// when an instruction is refused or its opcode has no row; or the negative status of the
// D3D10 loop code generation. The argument block is not read.
KQG_EXPORT int scmCodeGenMirFromHir_exc(SCM_COMPILERINFO_EXC* pCompiler, SCMARG_CREATESHADER_EXC* pArgument,
                                        SCM_SHADER_INFO_EXC* pInfo);

// Default handlers of rows without a lowering of their own; each ignores its arguments.
SCM_DECLARE_PATCH(scmPass_exc)        // goes on
SCM_DECLARE_VALIDATOR(scmNop_exc)     // accepts
SCM_DECLARE_VALIDATOR(scmFail_exc)    // refuses
SCM_DECLARE_WORKER(scmNopWorker_exc)  // emits nothing and succeeds
SCM_DECLARE_WORKER(scmFailWorker_exc) // refuses

// Validators by operand shape; they read only register types. A destination may not be an
// input, a constant of any bank, a sampler or a label; a source may not be a colour or
// depth output or a sampler. 1 or 0.
KQG_EXPORT int scmValidate_Destination_exc(const VSDESTINATION_tag* pDst);
KQG_EXPORT int scmValidate_Source_exc(const VSSOURCE_tag* pSrc);
// Destination 0 with source 0, 0 and 1, 0 to 2 or 0 to 3; the D1 forms also destination 1.
SCM_DECLARE_VALIDATOR(scmValidate_DS0_exc)
SCM_DECLARE_VALIDATOR(scmValidate_DS0S1_exc)
SCM_DECLARE_VALIDATOR(scmValidate_DS0S1S2_exc)
SCM_DECLARE_VALIDATOR(scmValidate_DS0S1S2S3_exc)
SCM_DECLARE_VALIDATOR(scmValidate_D1S0_exc)
SCM_DECLARE_VALIDATOR(scmValidate_D1S0S1_exc)
SCM_DECLARE_VALIDATOR(scmValidate_D1S0S1S2_exc)

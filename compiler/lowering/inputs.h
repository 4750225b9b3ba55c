// Inputs and interpolation. Shader inputs reach the EU through load instructions of their
// own: pixel-shader attributes through the INTP forms, which interpolate across the
// primitive, system values through ILD_SGV and constants read through an address through
// the CLD forms. The operand patches choose the form; the emitters here write it. Also the
// D3D11 attribute evaluation at the centroid and at a pixel offset, and the move of a
// compute shader's thread-group identifier out of shared memory into a register.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"
#include "compiler/driver/eu_opcode_table.h"

// The interpolation `opcode` of the channels `mask` of the instruction's source 0 into its
// destination: one instruction per channel, x to w, or on target 17 one for all with a
// count. Every instruction runs unpredicated and records the HIR instruction. Source 0's
// register type is left 1 when the input was read through an index register, else 0.
KQG_EXPORT int scmIntpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                 unsigned int mask, EU_OPCODE_tag opcode);
// INTP_MOVMSK (the pixel's coverage) and INTP_MOVPOS (its position, the first instruction
// unpredicated), of sources 0 and 1; INTP_MOVIDX (the sample index) of source 0.
SCM_DECLARE_WORKER(scmIntpMovMskWorker_exc)
SCM_DECLARE_WORKER(scmIntpMovPosWorker_exc)
SCM_DECLARE_WORKER(scmIntpMovIdxWorker_exc)
// ILD_SGV of a system value, source 1 the immediate 4096; the first instruction
// unpredicated.
SCM_DECLARE_WORKER(scmIldSgvWorker_exc)
// Constant loads through an address, one per destination channel: CLD_IO folds the channel
// into source 1's immediate (channel << 8 | immediate), CLD_ICO into source 2's
// (channel << 9 | immediate), CLD_IC into source 2's (channel | immediate << 3). The
// address of CLD_IO and CLD_ICO is read as one register (no repetition).
SCM_DECLARE_WORKER(scmCldIOWorker_exc)
SCM_DECLARE_WORKER(scmCldICOWorker_exc)
SCM_DECLARE_WORKER(scmCldICWorker_exc)
// eval_centroid and eval_snapped: the input interpolated at the centroid, or at the pixel
// offset of source 1 (two signed 4-bit values), moved into the destination with the
// source's swizzle.
SCM_DECLARE_WORKER(scmEvalCentroidWorker_exc)
SCM_DECLARE_WORKER(scmEvalSnappedWorker_exc)
// The thread-group identifier's three words read from shared memory into x, y and z of
// the instruction's destination (their addresses moved there first); unpredicated when the
// instruction is. Only x, y and z are read: the w channel would hold no address.
KQG_EXPORT int scmReadThreadGrpIDWords_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst,
                                           MIR_INST_EXC** ppCursor);
// Moves a compute shader's thread-group identifier out of the first 24 bytes of shared
// memory into a temporary of its own (the program record's), giving the bytes back to the
// shared-memory blocks, and synchronises the group on the declaration.
SCM_DECLARE_WORKER(scmLoadThreadGrpIDToCRF_exc)

// UAV (u#), raw and structured buffer (t#) and thread-group shared memory (g#)
// declarations, loads and stores, and the driver constant buffer's layout of the
// per-resource words (sizes, sample counts, sample positions) that the resource queries
// read. Declarations only record the layout in the compile record: kind, stride and dense
// index of every u# and t#, kind, size and byte offset of every g#. A u# access is one EU
// global-memory operation whose immediate names the UAV and the channels; a t# read is a
// texture read (SAMP_LDS); shared memory is addressed in 32-bit words and read or written
// one channel at a time. The atomics
// (atomics.h) form their addresses with the pieces exported here.
//
// Refused (0x80000003): u8 to u15 (the EU's UAV masks and tables hold u0 to u7), a g#
// that was never declared, and a store into anything but a u# or a g#.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"
#include "compiler/ir/hir_records.h"
#include "platform/export.h"

struct SCM_TGSM_DECL_EXC;

// The element of the driver constant buffer (slot 17) that holds what the queries need of a
// t# (register type 3) or u# (type 77). The first call lays the buffer out from the
// declaration counters as they stand: R resource size elements, then U UAV size elements,
// then m + 1 sample-information elements (the rasterizer's first) and 8 sample-position
// elements for each of those. With `direct` the size element of the resource or UAV; with
// `rasterizer` the rasterizer's sample-information slot (0); otherwise the resource's
// sample-information slot, assigned on first use. SCM_NONE for an undeclared resource or
// UAV, or a register number beyond its table.
KQG_EXPORT uint32_t GetCBIndexOfMSTSharp(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t regType,
                                         uint32_t regNum, uint32_t direct, uint32_t rasterizer);

// The UAVs the EU can name.
constexpr uint32_t SCM_UAV_SLOTS = 8;

#define SCM_MEMORY_VALIDATORS(X) \
    X(scmLdUAVTyped_exc) X(scmStUAVTyped_exc) X(scmLdRaw_exc) X(scmStRaw_exc) X(scmLdStruct_exc) X(scmStStruct_exc)
SCM_MEMORY_VALIDATORS(SCM_DECLARE_VALIDATOR)

#define SCM_MEMORY_PATCHES(X)                                                                                     \
    X(scmLdUAVTypedPatch_exc) X(scmStUAVTypedPatch_exc) X(scmLdRawPatch_exc) X(scmStRawPatch_exc)                 \
    X(scmLdStructPatch_exc) X(scmStStructPatch_exc)
SCM_MEMORY_PATCHES(SCM_DECLARE_PATCH)

#define SCM_MEMORY_WORKERS(X)                                                                                     \
    X(scmDX11DclUAVTypedWorker_exc) X(scmDX11DclRawUAVWorker_exc) X(scmDX11DclUAVStructWorker_exc)                \
    X(scmDX11DclRawSMWorker_exc) X(scmDX11DclSMStructWorker_exc) X(scmDX11DclRawResourceWorker_exc)               \
    X(scmDX11DclStructResourceWorker_exc) X(scmLdUAVTypedWorker_exc) X(scmStUAVTypedWorker_exc)                   \
    X(scmLdRawWorker_exc) X(scmStRawWorker_exc) X(scmLdStructWorker_exc) X(scmStStructWorker_exc)
SCM_MEMORY_WORKERS(SCM_DECLARE_WORKER)

// The 4-bit channel mask of a memory instruction: the components a load's buffer operand
// picks for the enabled channels (ld_raw and ld_struct: x up to the highest of them), a
// store's write mask, 0 for other opcodes.
KQG_EXPORT uint32_t scmGetUavChMask(const INSTR_DESCRIPTOR* pInst);
// A fresh temporary p with p.x := source 0 (the structure index) and p.y := source 1 (the
// byte offset); its register number, or SCM_NONE when a move failed.
KQG_EXPORT uint32_t scmPackStructBufCoord_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                             MIR_INST_EXC** ppCursor);

// ---- shared with the atomics ------------------------------------------------------------

// The declaration of g# `g`, or null when it was never declared.
KQG_EXPORT const SCM_TGSM_DECL_EXC* scmSharedMemoryDecl(const SCM_SHADER_INFO_EXC* pInfo, uint32_t g);
// Marks g# `g` used; only g0 to g31 have a bit.
KQG_EXPORT void scmMarkSharedMemoryUsed(SCM_SHADER_INFO_EXC* pInfo, uint32_t g);
// The shared-memory offset immediate of a word offset of at most 11 bits.
constexpr uint32_t scmPackSharedMemoryOffset(uint32_t w) { return ((w << 8) & 0xFFF) | ((w >> 4) & 0xFF); }
// The memory operation's fields: UAV byte, source-channel mask, replication count and the
// active-lane predicate.
KQG_EXPORT void scmSetMemoryFields(MIR_INST_EXC* pMir, uint32_t uavByte, uint32_t sourceChannels, uint32_t repeat);
// t (mask) := source `source` of the instruction, an unpredicated move. 0 when it failed.
KQG_EXPORT int scmMoveIntoTemp(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
                               uint32_t mask, uint32_t source, MIR_INST_EXC** ppCursor);
// b.x := MOVIMM stride / 4, then UMAD a (mask) := b.x × index + byte offset / 4: an
// immediate offset divided here, a register offset read shifted right by two through its
// swap word. 0 when an emission failed.
KQG_EXPORT int scmStructuredWordAddress(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t b,
                                        uint32_t a, uint32_t mask, uint32_t stride, const VSSOURCE_tag& index,
                                        const VSSOURCE_tag& offset, MIR_INST_EXC** ppCursor);

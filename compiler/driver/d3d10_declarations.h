// The HIR decoders of the D3D10/D3D11 declarations and of the instructions with operand
// layouts of their own. Each consumes the instruction's tokens after the opcode token and
// keeps the declared values in the HIR instruction, mostly as immediates of source 0 (x,
// y and z its first three words), and in a few cases in the compile or program record;
// the declarations' effects on the maps and the hardware state are the lowering's. Each
// returns 1, or 0 when the instruction cannot be decoded or names more than its table can
// hold.
#pragma once

#include "compiler/driver/decode_tables.h"

// Resources, constant buffers, samplers, index ranges: the operand, and the mode, return
// types, count or sample count that go with it.
SCM_DECLARE_HIR_DECODER(scmDx10DclResourceHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10DclConstantBufferHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10DclSamplerHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10DclIndexRangeHir_exc)
// Geometry-shader topology and primitive; maximum output vertices and temporary count.
SCM_DECLARE_HIR_DECODER(scmDx10DclGsHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10DclMaxTempHir_exc)
// Inputs and outputs, with the system-value name of the _sgv and _siv forms; hull-shader
// outputs also raise the current phase's highest output register.
SCM_DECLARE_HIR_DECODER(scmDx10DclInputOutputHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx10DclSgvSivHir_exc)
// An x# array: its number and register count, and a new x# record.
SCM_DECLARE_HIR_DECODER(scmDx10DclIndexableTempHir_exc)
// Hull-shader phases: the program record's current phase and instance counts.
SCM_DECLARE_HIR_DECODER(scmDx11HsDclPhase_exc)
SCM_DECLARE_HIR_DECODER(scmDx11HsCpPhase_exc)
SCM_DECLARE_HIR_DECODER(scmDx11HsForkPhase_exc)
SCM_DECLARE_HIR_DECODER(scmDx11HsJoinPhase_exc)
// Streams: source 0 the immediate stream number.
SCM_DECLARE_HIR_DECODER(scmDx11DclStreamHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11EmitStreamHir_exc)
// Function bodies, function tables and interfaces: the compile record's tables.
SCM_DECLARE_HIR_DECODER(scmDx11DclFuncBodyHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclFuncTableHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclInterfaceHir_exc)
// Tessellation: control-point counts (also in the record's hull-shader word), domain,
// partitioning, output primitive, maximum factor, fork and join instance counts.
SCM_DECLARE_HIR_DECODER(scmDx11DclCPCountHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclTessDomainHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclTessPartitionHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclTessOutPrimHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclMaxTessFactorHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11ForkInstanceCountHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11JoinInstanceCountHir_exc)
// Compute: the thread-group size in sources 0, 1 and 2.
SCM_DECLARE_HIR_DECODER(scmDX11DclThreadGroupHir_exc)
// Unordered-access views, raw and structured resources, thread-group shared memory.
SCM_DECLARE_HIR_DECODER(scmDx11DclUAVTypedHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclRawUAVHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclRawResourceHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclUAVStructHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclStructResourceHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclRawSMHir_exc)
SCM_DECLARE_HIR_DECODER(scmDx11DclSMStructHir_exc)
// Geometry-shader instance count, kept in the compile record.
SCM_DECLARE_HIR_DECODER(scmDx11DclGsInstanceHir_exc)
// fcall: the call-site index and the interface operand in source 0.
SCM_DECLARE_HIR_DECODER(scmDx11FCallHir_exc)

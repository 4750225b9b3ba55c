// Dependent combining.
//
// An instruction (the producer) and one that reads its result (the consumer) are joined
// into one combine group, so that the consumer reads the value through a forwarding
// register type instead of the register file. It works per block on the block's DAG built
// for the combiner: static combining merges into one ALU combo through SFWD (chains of up
// to three merges), inter combining chains combos that forward through IFWD, OPB or CC.
// After each accepted merge the DAG nodes of the two become one node. When the consumer is
// the value's only reader, the producer stops writing its register.
#pragma once

#include <cstdint>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Block entry: m 0 static only, 1 inter only (then the FMAD resolution), 2 both, each as
// the pass mask allows. *pChanged (when given) is set to 1 when a merge or a split happened.
// 0, or the first failing status of the walks (0x80000002 when DAG nodes cannot be merged).
KQG_EXPORT int scmDoDependentInstructionCombine_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t m,
                                                    uint32_t* pChanged);
// The two walks over the block's nodes: 0, or 0x80000002 when merging DAG nodes fails.
KQG_EXPORT int scmFindDependentStaticCombine_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t* pChanged);
KQG_EXPORT int scmFindDependentInterCombine_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t* pChanged);

// A consumer of the attempt's producer that passes the limit checks: its DAG position in
// *pFound ((-1, -1) when none) and the accepted attempt in *pParam. `node` is the DAG node
// the walk stands at.
KQG_EXPORT void scmFindDependentInstructionToCombine_exc(DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam,
                                                         uint32_t node, NODE_INST_INDEX_tag* pFound);
// The same for the one register the attempt names (mode, fwdRegNo).
KQG_EXPORT void scmFindDependentInstructionToCombineInternal_exc(DAG_tag* pDag, COMBINE_CREATE_PARAM_tag* pParam,
                                                                 uint32_t node, NODE_INST_INDEX_tag* pFound);

// Whether the producer's value in reg (its channels up to the repeat count) has one reader:
// 0 when a channel has no definition at the producer; otherwise 1, *pSingleUse and, when
// single, the reader in *ppConsumer. The register class looked at (1 for mode 2, else 0) is
// stored in *pClass and left selected. A read at the end of the shader is one more use.
KQG_EXPORT int scmIsDstInstOnlyHasOneUsage_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pProducer, uint32_t spare,
                                               uint32_t mode, uint32_t reg, MIR_INST_EXC** ppConsumer,
                                               uint32_t* pSingleUse, uint32_t* pClass);
// Fills useSrcMask with the consumer's sources that read the forwarded value: 0 when it
// reads it through none, or when another member of its combo reads it in an inter attempt
// without single use; else 1.
KQG_EXPORT int scmFillUsageSrcIndexMask_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam);
// Commits the accepted layout of the attempt into the producer's group: its index, or -1.
KQG_EXPORT int32_t scmAddSrcCombineToDstCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam);
// Removes the consumer's usages of the forwarded definitions from their webs. Returns 1.
KQG_EXPORT int scmUpdateDUAfterCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam);

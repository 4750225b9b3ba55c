// Sample sinking: a texture sample whose every result is read only in one block that has
// a single predecessor (the then-part of an if, typically) moves to the start of that
// block, so that the threads that skip the block skip the sample too. Coordinates that are
// overwritten on the way are copied into an optimiser temporary first. Nothing moves into
// or out of loops, and a sample that a SAMP_EX extends stays with its extension. Works on
// the class-0 definitions and usages the dead-code elimination leaves.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Moves every sample of the program that qualifies.
KQG_EXPORT void scmSampleToBranch_exc(SCM_SHADER_INFO_EXC* pInfo);
// Whether every written channel of the sample is read, and only read, in one other block
// with a single predecessor (not the entry), by no sample; that block is stored.
KQG_EXPORT bool scmUsageInSameNoDefBlock(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample, uint32_t* pRoutine,
                                         uint32_t* pBlock);
// The same for one register the sample writes: its definition, the last of its web, is
// read, and only read, in one such block.
KQG_EXPORT bool scmUsageInSameOneNoDefBlock(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample, uint32_t* pRoutine,
                                            uint32_t* pBlock, uint32_t reg);

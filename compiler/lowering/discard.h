// Discard and texkill. A pixel shader has no kill instruction: it keeps an active-lane
// predicate, from which a kill clears the lanes that fail its test, and then reports the
// new mask to the pixel back end with EMITMSK.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The active-lane predicate, HIR predicate register 0x1200 channel x (MIR
// SCM_PRED_LIVE_LANES), which emits, memory stores and the main routine's return are
// predicated on.
constexpr uint32_t SCM_ACTIVE_LANES_HIR = 0x1200;

// texkill: accepted above ps_1_3, or on a texture register; marks the header.
SCM_DECLARE_VALIDATOR(scmTexkill_exc)
SCM_DECLARE_WORKER(scmTexkillWorker_exc)
// discard_z / discard_nz: always accepted.
SCM_DECLARE_VALIDATOR(scmDiscard_exc)
SCM_DECLARE_WORKER(scmDiscardWorker_exc)
// EMITMSK of the instruction's source 0 (the mask predicate) with control word 48; counts
// the emit in the shader record's emit-mask counter. 0 when the emitter fails.
SCM_DECLARE_WORKER(scmEmitMskWorker_exc)

// Loads and stores of the EU's temporary memory, where indexable temporaries (x# arrays)
// and the call stack live: one 32-bit word per lane, one operation per run of consecutive
// channels. The x# operand patches and the call lowering prepare the instruction: its
// destination receives the words (loads), source 0 is the index (loads) or the data
// (stores), source 1 the word address of the element's x component. They mark the current
// slot when the access may leave its array; on the variant targets such a load runs in two
// halves of the lanes.
#pragma once

#include "compiler/driver/decode_tables.h"

#define SCM_INDEXABLE_TEMP_WORKERS(X) X(scmITMLWorker_exc) X(scmITMSWorker_exc) X(scmITMLWorkerForD2ODI_exc)
SCM_INDEXABLE_TEMP_WORKERS(SCM_DECLARE_WORKER)

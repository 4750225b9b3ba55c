// The lowering handlers of the ALU, integer, flow-control, declaration, input, output,
// atomic, indexable-temporary and hull-shader phase instructions, under the names the
// opcode tables give them: the headers of their sources, one per kind of lowering.
#pragma once

#include "compiler/driver/decode_tables.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/atomics.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/comparisons.h"
#include "compiler/lowering/declarations.h"
#include "compiler/lowering/derivatives.h"
#include "compiler/lowering/discard.h"
#include "compiler/lowering/flow_control.h"
#include "compiler/lowering/hull_phases.h"
#include "compiler/lowering/float_expansions.h"
#include "compiler/lowering/indexable_temporaries.h"
#include "compiler/lowering/inputs.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/integer_division.h"
#include "compiler/lowering/integer_operand_patches.h"
#include "compiler/lowering/io_declarations.h"
#include "compiler/lowering/memory_access.h"
#include "compiler/lowering/outputs.h"
#include "compiler/lowering/sine_cosine.h"
#include "compiler/lowering/subroutines.h"
#include "compiler/lowering/transcendentals.h"
#include "compiler/lowering/vector_construction.h"

// MIR programs with long-latency producers whose registers the CRF allocator has
// coloured, for the DR definitions and their resolution.
//
//   IrProgram ir(info(), 1);
//   MIR_INST_EXC* s = sample(ir, r4, r1);
//   emit(ir, EU_FADD, gpr(r8), {gpr(r4), imm(1)});
//   allocate(ir);
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/backend/scm_resources_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/allocation_reference.h"

namespace kqgtest {

class LongLatencyTest : public AllocationTest {
protected:
    // A SAMP of the channels in the mask into the register from a coordinate register.
    MIR_INST_EXC* sample(IrProgram& ir, uint32_t dst, uint32_t coordinate, uint32_t mask = 0xF, uint32_t routine = 0) {
        MIR_INST_EXC* p = emit(ir, EU_SAMP, gpr(dst), {gpr(coordinate)}, 3, routine);
        p->sampleMask = static_cast<uint8_t>(mask);
        scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 0x3);
        return p;
    }
    // Finishes the program and colours it.
    void allocate(IrProgram& ir) {
        analyse(ir);
        ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    }
    // The instructions of routine 0, in list order.
    std::vector<MIR_INST_EXC*> listed() {
        std::vector<MIR_INST_EXC*> list;
        for (MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            list.push_back(p);
        }
        return list;
    }
    // A vector over the DR definitions.
    std::vector<uint32_t> vector() { return std::vector<uint32_t>(scmFlowWords(program()->drDefs.count) + 1, 0); }
};

}  // namespace kqgtest

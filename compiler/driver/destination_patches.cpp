#include "compiler/driver/destination_patches.h"

// Not built yet: no destination is redirected.

int scmMirDestinationPrePatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, VSDESTINATION_tag*, int*,
                                  MIR_INST_EXC**) {
    return 1;
}

int scmMirDestinationPostPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, VSDESTINATION_tag*, int*,
                                   MIR_INST_EXC**) {
    return 1;
}

#include "compiler/lowering/flow_control.h"

void scmSetVertReplFromSwizzle_exc(VSSOURCE_tag* pTo, const VSSOURCE_tag* pFrom, uint32_t lane) {
    const uint32_t component = pFrom->swizzle[lane & 3];
    for (uint32_t& s : pTo->swizzle) {
        s = component;
    }
}

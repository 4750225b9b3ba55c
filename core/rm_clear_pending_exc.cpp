// Stand-in for what the clears call of the sample-mode conversions before those are
// built: a weak definition that their own replaces at link time. It leaves the marks as
// they are. Delete this file once core/rm_msaa_exc.cpp defines the function.
#include "core/rm_msaa_exc.h"

__attribute__((weak)) void rmiClearDownSampledFlag_exc(RM_RENDERTARGET_VIEW_EXC *) {}

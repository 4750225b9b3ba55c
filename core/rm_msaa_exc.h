// Resource manager: multisampling.
#pragma once

#include "platform/export.h"

struct RM_RENDERTARGET_VIEW_EXC;

// Clears the resolved-for-access mark of the view's subresources.
KQG_EXPORT void rmiClearDownSampledFlag_exc(RM_RENDERTARGET_VIEW_EXC *pView);

/*
 * Records X errors in a global that callers zero before probing.
 */
#include "vdpau/x11_helpers.h"

int32_t x11_error_code = 0;
XErrorHandler old_error_handler = nullptr;

int error_handler(Display *, XErrorEvent *event)
{
    x11_error_code = event->error_code;
    return 0;
}

#include "platform/helper/x11_helpers.h"

#include <cstring>

int32_t x11_error_code = 0;
XErrorHandler old_error_handler = nullptr;

int error_handler(Display *, XErrorEvent *event)
{
    x11_error_code = event->error_code;
    return 0;
}

uint32_t x11_server_index(Display *display)
{
    const char *colon = std::strchr(XDisplayString(display), ':');
    return static_cast<uint32_t>(colon[1] - '0') + 1;
}

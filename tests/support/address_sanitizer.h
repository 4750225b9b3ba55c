// Whether the address sanitizer instruments this unit: gcc says so by a macro, clang by a
// feature. KQG_ADDRESS_SANITIZER is 1 or 0, for the preprocessor and for code alike.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KQG_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KQG_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KQG_ADDRESS_SANITIZER
#define KQG_ADDRESS_SANITIZER 0
#endif

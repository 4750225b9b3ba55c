// Operating-system services of the driver: debug print and the core's own text
// formatter, critical sections and mutexes, sleeping, and the timer, library and
// debugging entry points that the platform-neutral core expects.
#pragma once

#include <pthread.h>
#include <stdarg.h>

#include "platform/export.h"

extern "C" {

// Print switches, read at every call.
KQG_EXPORT extern int bPrintToFile;           // forward OS_PRINT to the log; 0 unless a host sets it
KQG_EXPORT extern unsigned int osm_filter;    // level mask of OS_PRINT
KQG_EXPORT extern int bFirstLog;              // non-zero until the log file has been started

KQG_EXPORT void osDebugPrintV(const char* format, va_list args);
KQG_EXPORT void osAssert(int condition, const char* expression, const char* fileName, int line);
KQG_EXPORT void osDebugBreak(void);

// Critical sections do nothing on this platform; their owners serialise access.
KQG_EXPORT int osInitCriticalSection(void** phSection);
KQG_EXPORT int osDeleteCriticalSection(void* hSection);
KQG_EXPORT void osEnterCriticalSection(void* hSection);
KQG_EXPORT void osLeaveCriticalSection(void* hSection);

// Lock and unlock a POSIX mutex that the caller owns and has initialised.
KQG_EXPORT int osAcquireMutex(pthread_mutex_t* pMutex);
KQG_EXPORT int osReleaseMutex(pthread_mutex_t* pMutex);

KQG_EXPORT int osUSleep(unsigned int microseconds);
KQG_EXPORT int osQueryPerformanceCounter(long long* pCounter);
KQG_EXPORT int osQueryPerformanceFrequency(long long* pFrequency);
KQG_EXPORT int osGetSystemTimes(long long* pIdle, long long* pKernel, long long* pUser);

KQG_EXPORT void* osLoadDLL(const char* name);
KQG_EXPORT void* osGetProcAddress(void* hModule, const char* name);

}  // extern "C"

// Debug print: forwarded when printing is on and the level shares a bit with
// (osm_filter | 1).
KQG_EXPORT void OS_PRINT(unsigned int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The formatter of the compiler's printers: only %d, %f, %s and %x, no widths. None
// checks the size of its output; the caller provides the room.
KQG_EXPORT int int_sprintf(char* buffer, const char* format, ...);
KQG_EXPORT int int_vsprintf(char* buffer, const char* format, va_list args);
KQG_EXPORT char* int_itoa(int value, char* out);
KQG_EXPORT char* int_ftoa(float value, char* out);
KQG_EXPORT char* int_utox(unsigned int value, char* out);
KQG_EXPORT void _ToFloatString(char* buffer, float value);

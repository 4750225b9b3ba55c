/*
 * Formats and routes debug text, supplies the small formatter behind int_sprintf, and maps mutexes
 * and sleeping onto POSIX calls. OS_PRINT filters by level and passes its arguments to
 * osDebugPrintV, which writes the message to stderr and, if switched on, to the log file; osAssert
 * reports through the same path. The int_ formatter works by cursor: its helpers write at the
 * pointer they get and return the position behind the last character, and int_vsprintf adds the
 * terminator at the end.
 */
#include "platform/OS/Linux/os_utility_icd.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/OS/Linux/os_file_icd.h"
#include "platform/OS/Linux/os_mem_icd.h"

int bPrintToFile = 0;
unsigned int osm_filter = 1;
int bFirstLog = 1;

namespace {

constexpr const char* kLogFile = "KQDriver.out";
constexpr size_t kMessageSize = 1024;
constexpr char kHexDigits[] = "0123456789ABCDEF";
// int_ftoa writes magnitudes from here on as "LARGE".
constexpr float kLargeFloat = 2000000000.0f;

// Digits come out lowest first, so they are collected and copied backwards. 20 places hold the
// largest 64-bit value, 18446744073709551615, and the do loop gives 0 its single digit.
char* writeUnsigned(unsigned long long value, char* out) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

char* writeText(const char* text, char* out) {
    while (*text) {
        *out++ = *text++;
    }
    return out;
}

// The fraction of int_ftoa: six digits with the trailing zeros removed, "0" for none.
char* writeMillionths(unsigned int fraction, char* out) {
    if (fraction == 0) {
        *out++ = '0';
        return out;
    }
    // All six places are filled so that leading zeros survive: 50000 becomes "050000" and, without
    // its trailing zeros, "05". The fraction is non-zero here, which stops the search for the last
    // digit.
    char digits[6];
    for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    int last = 5;
    while (digits[last] == '0') {
        --last;
    }
    memcpy(out, digits, static_cast<size_t>(last) + 1);
    return out + last + 1;
}

// "%f" hands over a double; one beyond single precision is infinite (and so "LARGE")
// instead of an undefined conversion.
float toSingle(double value) {
    if (value > 3.4028234663852886e38) {
        return INFINITY;
    }
    if (value < -3.4028234663852886e38) {
        return -INFINITY;
    }
    // A NaN fails both comparisons above and stays NaN, which int_ftoa also writes as "LARGE".
    return static_cast<float>(value);
}

}  // namespace

void OS_PRINT(unsigned int level, const char* format, ...) {
    // Bit 0 is added to the mask, so a level with that bit passes whatever osm_filter holds;
    // bPrintToFile at 0 still silences everything.
    if (!bPrintToFile || (level & (osm_filter | 1)) == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    osDebugPrintV(format, args);
    va_end(args);
}

void osDebugPrintV(const char* format, va_list args) {
    char message[kMessageSize];
    // A longer message is cut to the buffer.
    vsnprintf(message, sizeof message, format, args);
    fprintf(stderr, "%s", message);
    // Only the log depends on the switch: a direct caller gets its text on stderr even while
    // bPrintToFile is 0.
    if (!bPrintToFile) {
        return;
    }
    osDumpDataFile(kLogFile, message, 0, bFirstLog ? 0 : 1);
    bFirstLog = 0;
}

void osAssert(int condition, const char* expression, const char* fileName, int line) {
    if (condition) {
        return;
    }
    // Execution continues after the report, and the text appears only while bPrintToFile is set.
    OS_PRINT(1, "Assert Failed!\r\n");
    OS_PRINT(1, "%s(%d)\r\n", fileName, line);
    OS_PRINT(1, "Expression: %s\r\n", expression);
}

void osDebugBreak(void) {}

char* int_itoa(int value, char* out) {
    unsigned int magnitude = static_cast<unsigned int>(value);
    if (value < 0) {
        *out++ = '-';
        // Negating in unsigned arithmetic also covers the lowest int: -2147483648 has the
        // magnitude 2147483648, which no int can hold.
        magnitude = 0u - magnitude;
    }
    return writeUnsigned(magnitude, out);
}

char* int_ftoa(float value, char* out) {
    float magnitude = fabsf(value);
    // Tested before the sign is written, so a large negative value also gives plain "LARGE". The
    // limit keeps the whole part within an unsigned int for the conversion below.
    if (isnan(value) || magnitude >= kLargeFloat) {
        return writeText("LARGE", out);
    }
    if (value < 0.0f) {
        *out++ = '-';
    }
    float whole = truncf(magnitude);
    out = writeUnsigned(static_cast<unsigned int>(whole), out);
    *out++ = '.';
    // Digits beyond the sixth are cut, not rounded. For 2.75 the remainder 0.75 gives 750000,
    // written as "75".
    float millionths = (magnitude - whole) * 1000000.0f;
    return writeMillionths(static_cast<unsigned int>(millionths), out);
}

char* int_utox(unsigned int value, char* out) {
    for (int shift = 28; shift >= 0; shift -= 4) {
        *out++ = kHexDigits[(value >> shift) & 0xF];
    }
    return out;
}

int int_vsprintf(char* buffer, const char* format, va_list args) {
    char* out = buffer;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            *out++ = *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'd':
            out = int_itoa(va_arg(args, int), out);
            break;
        case 'f':
            out = int_ftoa(toSingle(va_arg(args, double)), out);
            break;
        case 's':
            out = writeText(va_arg(args, const char*), out);
            break;
        case 'x':
            out = int_utox(va_arg(args, unsigned int), out);
            break;
        // A format ending in '%' stops here; another round of the loop would step past its
        // terminator.
        case '\0':
            *out = '\0';
            return 0;
        // An unknown letter is copied without its '%' and takes no argument, so "%%" prints one
        // '%'.
        default:
            *out++ = *p;
            break;
        }
    }
    *out = '\0';
    return 0;
}

int int_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = int_vsprintf(buffer, format, args);
    va_end(args);
    return result;
}

void _ToFloatString(char* buffer, float value) {
    char* out = buffer;
    if (signbit(value)) {
        *out++ = '-';
    }
    float magnitude = fabsf(value);
    // Infinities and NaN have no integer part to print.
    if (!isfinite(magnitude)) {
        strcpy(out, isnan(magnitude) ? "nan" : "inf");
        return;
    }
    // "%.0f" prints an integral value exactly, also beyond the range of an int.
    float whole = truncf(magnitude);
    out += sprintf(out, "%.0f", static_cast<double>(whole));
    // Five digits, cut and zero-padded: 1.0625 leaves 6250, printed as ".06250".
    unsigned int fraction = static_cast<unsigned int>((magnitude - whole) * 100000.0f);
    sprintf(out, ".%05u", fraction);
}

int osInitCriticalSection(void** phSection) {
    // An existing handle is kept and reported as 1, so a second call allocates nothing.
    if (*phSection) {
        return 1;
    }
    int result = osAllocUserMem(sizeof(pthread_mutex_t), OS_TAG_DKQ, phSection);
    return (result != OS_MEM_OK || *phSection == nullptr) ? OS_MEM_OUT_OF_MEMORY : 0;
}

int osDeleteCriticalSection(void* hSection) { return osFreeUserMem(hSection); }

void osEnterCriticalSection(void*) {}

void osLeaveCriticalSection(void*) {}

int osAcquireMutex(pthread_mutex_t* pMutex) { return pthread_mutex_lock(pMutex); }

int osReleaseMutex(pthread_mutex_t* pMutex) { return pthread_mutex_unlock(pMutex); }

int osUSleep(unsigned int microseconds) {
    usleep(microseconds);
    return 0;
}

int osQueryPerformanceCounter(long long*) { return 0; }

int osQueryPerformanceFrequency(long long*) { return 0; }

int osGetSystemTimes(long long*, long long*, long long*) { return 0; }

void* osLoadDLL(const char*) { return nullptr; }

void* osGetProcAddress(void*, const char*) { return nullptr; }

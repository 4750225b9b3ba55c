// What the benches share: the time they measure and the load they report.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace bench {

// Processor time of this thread: a thread put aside by the scheduler is not counted.
inline double now()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The machine's load averages over 1, 5 and 15 minutes.
inline std::string load()
{
    char text[64] = "?";
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f))
            text[0] = 0;
        std::fclose(f);
    }
    const std::string s(text);
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

}  // namespace bench

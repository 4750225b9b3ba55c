// A reader of header traces kept with the test data: the text ffmpeg's trace_headers
// bitstream filter prints, reduced to one "name = value" line per syntax element under
// the lines that name each unit ("Sequence Parameter Set", "Slice Header", ...) and
// "Packet" where each packet of ffmpeg's demuxer begins (tests/data/h264/README.md says how a trace is
// made).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kqgtest {

struct TraceUnit {
    std::string kind;
    std::vector<std::pair<std::string, int64_t>> elements;
};

// The units of a trace file in order; empty when the file cannot be read.
std::vector<TraceUnit> readTraceHeaders(const std::string &path);

// The units of the kinds given, in order.
std::vector<TraceUnit> traceUnitsOf(const std::vector<TraceUnit> &units,
                                    const std::vector<std::string> &kinds);

// Where `parsed` (elements in parse order) disagrees with the trace unit: each parsed
// element must equal the next element of its name in the unit. Empty when they agree.
std::string traceMismatch(const TraceUnit &trace,
                          const std::vector<std::pair<std::string, int64_t>> &parsed);

}  // namespace kqgtest

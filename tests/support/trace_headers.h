// The syntax elements of a stream's headers as ffmpeg's trace_headers bitstream filter
// prints them (Debian's ffmpeg), for tests that compare what a driver hands on with an
// independent parse of the same stream.
//
//   const auto packets = kqgtest::TraceHeaders("stream.m2v", 1);
//   const kqgtest::TraceUnit *picture = packets[0].find("Picture Header");
//   int64_t type = picture->value("picture_coding_type");
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kqgtest {

// One element: its bit position within its unit, name, width in bits and value.
struct TraceField {
    uint64_t position;
    std::string name;
    uint32_t bits;
    int64_t value;
};

// One header as ffmpeg names it ("Picture Header", "Slice Header", ...).
struct TraceUnit {
    std::string name;
    std::vector<TraceField> fields;

    // The first element of that name, null when none.
    const TraceField *field(const std::string &name) const;
    // Its value; a test failure and -1 when there is none.
    int64_t value(const std::string &name) const;
    // Its value; `fallback` when there is none.
    int64_t valueOr(const std::string &name, int64_t fallback) const;
    // The bit right after the unit's last element.
    uint64_t end() const;
};

// The headers of one packet (one picture), or of the stream's extradata.
struct TracePacket {
    bool extradata = false;
    uint64_t bytes = 0;
    std::vector<TraceUnit> units;

    const TraceUnit *find(const std::string &name, size_t nth = 0) const;
    std::vector<const TraceUnit *> all(const std::string &name) const;
};

// The first packet that is not the extradata, null when none.
const TracePacket *FirstPacket(const std::vector<TracePacket> &packets);

// Runs ffmpeg over the first `packets` packets of a file (0: all of them); an empty list
// (with a test failure) when ffmpeg cannot be run.
std::vector<TracePacket> TraceHeaders(const std::string &path, int packets = 0);

// The same from trace_headers' printed lines.
std::vector<TracePacket> ParseTraceHeaders(const std::string &text);

// The units of the names given across the packets (the extradata left out), in stream
// order.
std::vector<const TraceUnit *> TraceUnitsOf(const std::vector<TracePacket> &packets,
                                            const std::vector<std::string> &names);

// Where another parse of a unit (elements in parse order, named as ffmpeg names them)
// disagrees with the trace: each parsed element must equal the next element of its name
// in the unit. Empty when they agree.
std::string TraceMismatch(const TraceUnit &trace,
                          const std::vector<std::pair<std::string, int64_t>> &parsed);

}  // namespace kqgtest

// What ffmpeg's trace_headers bitstream filter prints for a stream file: the syntax units
// of its headers in stream order, each with its fields and their values. Tests take it as
// an independent parse of a real stream, to compare with what a decoder handed on.
//
//   std::string error;
//   const std::vector<kqgtest::TraceUnit> units = kqgtest::TraceHeaders(file, &error);
//   for (const auto &unit : units)
//       if (unit.name == "Picture Header") unit.value("picture_coding_type");
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kqgtest {

// One unit: its name as printed ("Sequence Header", "Slice Header", ...; "Packet" for the
// line that opens each packet) and its fields in order, array elements named with their
// index ("intra_quantiser_matrix[3]").
struct TraceUnit {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> fields;

    bool has(const std::string &field) const;
    // The field's value, `fallback` when the unit has no such field.
    int64_t value(const std::string &field, int64_t fallback = 0) const;
};

// Runs ffmpeg (/usr/bin/ffmpeg) over the file, stream copy through trace_headers. Empty,
// with the reason, when ffmpeg fails.
std::vector<TraceUnit> TraceHeaders(const std::string &file, std::string *error);

}  // namespace kqgtest

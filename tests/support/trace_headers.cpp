/*
 * Runs ffmpeg's trace_headers filter over a stream and turns its log into packets, units and
 * fields that a test can search and compare. TraceHeaders captures the log and passes it to
 * ParseTraceHeaders, which adds each line to the last packet or last unit, so the order of the
 * lines decides what belongs where. The lookups return pointers into those vectors, so the packet
 * list must outlive them and stay unchanged.
 */
#include "trace_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

namespace kqgtest {

const TraceField *TraceUnit::field(const std::string &wanted) const
{
    for (const TraceField &f : fields)
        if (f.name == wanted)
            return &f;
    return nullptr;
}

int64_t TraceUnit::value(const std::string &wanted) const
{
    const TraceField *f = field(wanted);
    if (!f) {
        ADD_FAILURE() << name << " has no " << wanted;
        return -1;
    }
    return f->value;
}

int64_t TraceUnit::valueOr(const std::string &wanted, int64_t fallback) const
{
    const TraceField *f = field(wanted);
    return f ? f->value : fallback;
}

uint64_t TraceUnit::end() const
{
    // Fields are kept in printed order, so the last one ends the unit: position 30 with 3 bits
    // gives 33.
    return fields.empty() ? 0 : fields.back().position + fields.back().bits;
}

const TraceUnit *TracePacket::find(const std::string &wanted, size_t nth) const
{
    // The && lets nth count down on matching names alone: with nth 1 the first match lowers it to
    // 0 and the second is returned.
    for (const TraceUnit &unit : units)
        if (unit.name == wanted && nth-- == 0)
            return &unit;
    return nullptr;
}

std::vector<const TraceUnit *> TracePacket::all(const std::string &wanted) const
{
    std::vector<const TraceUnit *> found;
    for (const TraceUnit &unit : units)
        if (unit.name == wanted)
            found.push_back(&unit);
    return found;
}

const TracePacket *FirstPacket(const std::vector<TracePacket> &packets)
{
    for (const TracePacket &packet : packets)
        if (!packet.extradata)
            return &packet;
    return nullptr;
}

std::vector<TracePacket> ParseTraceHeaders(const std::string &text)
{
    static const std::regex prefix(R"(^\[trace_headers @ [^\]]*\] (.*)$)");
    // The width is the number of binary digits printed: "32 picture_coding_type 001 = 1" gives
    // position 32, 3 bits, value 1.
    static const std::regex element(R"(^(\d+)\s+(\S+)\s+([01]+) = (-?\d+)$)");
    static const std::regex packet(R"(^Packet: (\d+) bytes)");
    std::vector<TracePacket> packets;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, m, prefix))
            continue;
        // Copied out because the matches below overwrite m, and their results must point into a
        // string that stays alive.
        const std::string body = m[1];
        if (body == "Extradata") {
            packets.emplace_back().extradata = true;
        } else if (std::regex_search(body, m, packet)) {
            packets.emplace_back().bytes = std::stoull(m[1]);
        } else if (std::regex_match(body, m, element)) {
            // An element seen before a unit's name line has no unit to go to and is dropped.
            if (packets.empty() || packets.back().units.empty())
                continue;
            packets.back().units.back().fields.push_back(
                {std::stoull(m[1]), m[2], static_cast<uint32_t>(m[3].length()), std::stoll(m[4])});
        } else if (!body.empty() && !packets.empty()) {
            // Whatever is left counts as a unit's name, so this test must come after the element
            // test.
            packets.back().units.push_back({body, {}});
        }
    }
    return packets;
}

std::vector<TracePacket> TraceHeaders(const std::string &path, int packets)
{
    // The filter prints at the trace level; the driver's preloads stay out of ffmpeg, and so
    // does the progress line, which would run into the first packet's line.
    const std::string limit = packets > 0 ? " -frames:v " + std::to_string(packets) : "";
    // ffmpeg logs to stderr while popen reads stdout, hence the redirection. The stream is copied
    // to a null output, so nothing is decoded.
    const std::string command = "env -u LD_PRELOAD ffmpeg -nostdin -nostats -hide_banner -v trace -i '" + path +
                                "' -c copy -bsf:v trace_headers" + limit + " -f null - 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run ffmpeg";
        return {};
    }
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    // A failed run is recorded, but the text read so far is still parsed.
    if (pclose(pipe) != 0)
        ADD_FAILURE() << "ffmpeg failed on " << path;
    std::vector<TracePacket> parsed = ParseTraceHeaders(text);
    if (parsed.empty())
        ADD_FAILURE() << "no trace_headers output for " << path;
    return parsed;
}

std::vector<const TraceUnit *> TraceUnitsOf(const std::vector<TracePacket> &packets,
                                            const std::vector<std::string> &names)
{
    std::vector<const TraceUnit *> chosen;
    for (const TracePacket &packet : packets)
        for (const TraceUnit &unit : packet.units)
            if (!packet.extradata && std::find(names.begin(), names.end(), unit.name) != names.end())
                chosen.push_back(&unit);
    return chosen;
}

std::string TraceMismatch(const TraceUnit &trace, const std::vector<std::pair<std::string, int64_t>> &parsed)
{
    // The cursor moves forward only, so elements the parse leaves out are skipped. With a=1, b=2,
    // a=3 in the trace, a parse of a=1, a=3 matches fields 0 and 2.
    size_t cursor = 0;
    for (const auto &[name, value] : parsed) {
        while (cursor < trace.fields.size() && trace.fields[cursor].name != name)
            ++cursor;
        if (cursor == trace.fields.size())
            return trace.name + ": no " + name + " where the parse has one";
        if (trace.fields[cursor].value != value)
            return trace.name + ": " + name + " is " + std::to_string(trace.fields[cursor].value) +
                   ", the parse gives " + std::to_string(value);
        // Steps past the match, so that a repeated name is compared with its next occurrence.
        ++cursor;
    }
    return {};
}

}  // namespace kqgtest

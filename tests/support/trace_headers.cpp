#include "support/trace_headers.h"

#include <fstream>

namespace kqgtest {

std::vector<TraceUnit> readTraceHeaders(const std::string &path)
{
    std::vector<TraceUnit> units;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find(" = ");
        if (equals == std::string::npos) {
            units.push_back({line, {}});
            continue;
        }
        if (!units.empty())
            units.back().elements.emplace_back(line.substr(0, equals), std::stoll(line.substr(equals + 3)));
    }
    return units;
}

std::vector<TraceUnit> traceUnitsOf(const std::vector<TraceUnit> &units, const std::vector<std::string> &kinds)
{
    std::vector<TraceUnit> chosen;
    for (const TraceUnit &unit : units)
        for (const std::string &kind : kinds)
            if (unit.kind == kind)
                chosen.push_back(unit);
    return chosen;
}

std::string traceMismatch(const TraceUnit &trace, const std::vector<std::pair<std::string, int64_t>> &parsed)
{
    size_t cursor = 0;
    for (const auto &[name, value] : parsed) {
        while (cursor < trace.elements.size() && trace.elements[cursor].first != name)
            ++cursor;
        if (cursor == trace.elements.size())
            return trace.kind + ": no " + name + " where the parse has one";
        if (trace.elements[cursor].second != value)
            return trace.kind + ": " + name + " is " + std::to_string(trace.elements[cursor].second) +
                   ", the parse gives " + std::to_string(value);
        ++cursor;
    }
    return {};
}

}  // namespace kqgtest

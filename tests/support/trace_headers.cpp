#include "support/trace_headers.h"

#include <stdio.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kqgtest {

namespace {

constexpr const char kPrefix[] = "[trace_headers @ ";

// A field line: bit position, name, bits, "=", value.
bool parseField(const std::string &line, std::pair<std::string, int64_t> *field)
{
    std::istringstream in(line);
    long position;
    std::string name, bits, equals;
    long long value;
    if (!(in >> position >> name >> bits >> equals >> value) || equals != "=")
        return false;
    *field = {name, value};
    return true;
}

}  // namespace

bool TraceUnit::has(const std::string &field) const
{
    for (const auto &[name, value] : fields)
        if (name == field)
            return true;
    return false;
}

int64_t TraceUnit::value(const std::string &field, int64_t fallback) const
{
    for (const auto &[name, value] : fields)
        if (name == field)
            return value;
    return fallback;
}

std::vector<TraceUnit> TraceHeaders(const std::string &file, std::string *error)
{
    const std::string command = "env ASAN_OPTIONS=detect_leaks=0 /usr/bin/ffmpeg -nostdin "
                                "-hide_banner -i '" + file +
                                "' -c:v copy -bsf:v trace_headers -f null - 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *error = "cannot run ffmpeg";
        return {};
    }
    std::vector<TraceUnit> units;
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, got);
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "ffmpeg failed: " + text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
        return {};
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(kPrefix, 0) != 0)
            continue;
        const size_t close = line.find("] ");
        if (close == std::string::npos)
            continue;
        const std::string body = line.substr(close + 2);
        std::pair<std::string, int64_t> field;
        if (!body.empty() && std::isdigit(static_cast<unsigned char>(body[0])) &&
            parseField(body, &field)) {
            if (!units.empty())
                units.back().fields.push_back(field);
        } else {
            units.push_back({body.rfind("Packet:", 0) == 0 ? "Packet" : body, {}});
        }
    }
    return units;
}

}  // namespace kqgtest

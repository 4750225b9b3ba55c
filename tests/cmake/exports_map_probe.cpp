// A library with an export of each linkage beside code that instantiates standard-library
// templates, which the standard headers make visible by default. Linked with the
// drivers' export map it must export the two functions and nothing of the standard
// library; linked without the map it shows the instances the map keeps out.
#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/export.h"

extern "C" KQG_EXPORT int kqgMapProbe(int value)
{
    std::vector<int> values(static_cast<size_t>(value > 0 ? value : 1), value);
    std::sort(values.begin(), values.end());
    return values.front();
}

KQG_EXPORT std::string cmMapProbe(const std::map<std::string, int> &counts)
{
    auto text = std::make_shared<std::string>();
    for (const auto &[name, count] : counts)
        *text += name + std::to_string(count);
    if (text->empty())
        throw std::runtime_error("empty");
    return *text;
}

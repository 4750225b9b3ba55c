/*
 * Takes a snapshot of the process's resources by counting entries under /proc/self and asking the
 * emulated kernel for its allocation count.
 */
#include "support/process_resources.h"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

#include "emulator/kqg_emu.h"

namespace kqgtest {

namespace {

// Lines of /proc/self/maps with a path or a System V name in their sixth field.
size_t countNamedMappings()
{
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string field, name;
        for (int i = 0; i < 5; ++i)
            fields >> field;
        // Five fields precede the name. Bracketed names such as [heap] and [stack] are kernel
        // labels, not files, and are left out.
        if (fields >> name && name[0] != '[')
            ++count;
    }
    return count;
}

size_t countOpenDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    size_t count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1;  // the directory's own
}

}  // namespace

ProcessResources ProcessResources::Now()
{
    // Braces evaluate left to right, and the maps file is closed again before descriptors are
    // counted, so it does not add to them.
    return {countNamedMappings(), countOpenDescriptors(), kqg_emu_allocation_count()};
}

std::ostream &operator<<(std::ostream &out, const ProcessResources &r)
{
    return out << r.namedMappings << " named mappings, " << r.descriptors << " descriptors, "
               << r.kernelAllocations << " kernel allocations";
}

}  // namespace kqgtest

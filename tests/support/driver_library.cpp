/*
 * Loads a driver library and finds what it defines by adding the symbol values read from its file
 * to the address it was loaded at, so unexported names resolve too. Load has to succeed before
 * Address or Get is used, because it sets base_. A library that was already resident gets its
 * hooks called by name, through the same lookup.
 */
#include "support/driver_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <map>

#include "support/ipc_namespace.h"
#include "support/library_exports.h"

namespace kqgtest {

namespace {

// A demangled name up to its parameter list ("(anonymous namespace)::" is part of the name).
std::string withoutParameters(const std::string &demangled)
{
    static const std::string anonymous = "(anonymous namespace)";
    // For "(anonymous namespace)::f(int)" the parenthesis at 0 opens the namespace, so the search
    // resumes at 21 and cuts before "(int)". A variable has no parenthesis and keeps its whole
    // name.
    size_t end = demangled.find('(');
    while (end != std::string::npos && demangled.compare(end, anonymous.size(), anonymous) == 0)
        end = demangled.find('(', end + anonymous.size());
    return demangled.substr(0, end);
}

// The file's symbols by name: a C symbol by its plain name, a C++ one by its demangled
// name up to the parameter list.
std::map<std::string, uint64_t> symbolsByName(const std::string &path)
{
    std::map<std::string, uint64_t> byName;
    for (const DynamicSymbol &symbol : fileSymbols(path)) {
        const std::string name =
            symbol.demangled.empty() ? symbol.name : withoutParameters(symbol.demangled);
        // Overloads share a name once their parameters are cut; emplace keeps the first one met.
        byName.emplace(name, symbol.value);
    }
    return byName;
}

// Read once per file.
const std::map<std::string, uint64_t> &librarySymbols(const std::string &path)
{
    static std::map<std::string, std::map<std::string, uint64_t>> files;
    auto found = files.find(path);
    if (found == files.end())
        found = files.emplace(path, symbolsByName(path)).first;
    return found->second;
}

}  // namespace

bool DriverLibrary::Load(std::string *reason)
{
    // Must come before the real dlopen: RTLD_NOLOAD gives a handle only if the library is already
    // in the process. That handle is a reference of its own, given back at once.
    if (void *resident = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        resident_ = true;
        dlclose(resident);
    }
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        *reason = dlerror();
        return false;
    }
    link_map *map = nullptr;
    dlinfo(handle_, RTLD_DI_LINKMAP, &map);
    // l_addr is the offset between the file's addresses and those in memory, which is what a
    // symbol value needs added.
    base_ = map->l_addr;
    if (resident_)
        runHook(loadHook_);
    return true;
}

void DriverLibrary::Unload()
{
    if (!handle_)
        return;
    // The hook runs while handle_ still keeps the code mapped; the dlclose below will not run it
    // for a library that another loader holds.
    if (resident_)
        runHook(unloadHook_);
    dlclose(handle_);
    handle_ = nullptr;
    resident_ = false;
}

void DriverLibrary::runHook(const std::string &name) const
{
    if (!name.empty())
        Get<void()>(name)();
}

void *DriverLibrary::Address(const std::string &name) const
{
    const std::map<std::string, uint64_t> &symbols = librarySymbols(path_);
    auto found = symbols.find(name);
    if (found == symbols.end()) {
        ADD_FAILURE() << path_ << " defines no " << name;
        return nullptr;
    }
    return reinterpret_cast<void *>(base_ + found->second);
}

std::string EnterDriverNamespaces(PrivateMounts &mounts, const std::string &profile,
                                  std::string *reason)
{
    if (!mounts.Enter(reason) || !EnterPrivateIpcNamespace(reason))
        return "";
    mounts.Overlay("/etc/X11");
    mounts.Overlay("/usr/lib64/dri");
    const std::string lib = mounts.Overlay("/usr/lib/dri");
    const std::string built = ReadFile(profile);
    // An empty profile fails the test but does not stop it; the directory is still returned.
    EXPECT_FALSE(built.empty()) << "no profile file was built";
    WriteFile(lib + "/KQEApp.cfg", built);
    return lib;
}

}  // namespace kqgtest

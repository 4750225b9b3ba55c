// A driver library under test, loaded the way its loader loads it (dlopen, which runs its
// load hook; dlclose, which runs its unload hook), with every function and variable its
// file defines at hand, exported or not; and the namespaces in which a chip device may be
// created.
//
//   kqgtest::DriverLibrary library(KQG_VA_DRIVER);
//   ASSERT_TRUE(library.Load(&reason)) << reason;
//   auto *init = library.Get<VAStatus(VADriverContextP)>("__vaDriverInit_1_0");
#pragma once

#include <cstdint>
#include <string>

#include "support/mount_namespace.h"

namespace kqgtest {

class DriverLibrary {
public:
    // `loadHook` and `unloadHook` name the library's load and unload hooks. They run here
    // when another loader of the process keeps the library resident (libva never unloads
    // its drivers), so that Load and Unload still act as a fresh load and an unload.
    explicit DriverLibrary(std::string path, std::string loadHook = "", std::string unloadHook = "")
        : path_(std::move(path)), loadHook_(std::move(loadHook)), unloadHook_(std::move(unloadHook))
    {
    }
    ~DriverLibrary() { Unload(); }
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    // Loads the library; false, with the reason, when it cannot.
    bool Load(std::string *reason);
    void Unload();

    // What the library defines under a C name or a qualified C++ name
    // ("vdp_get_device_imp", "VdpDeviceImp::Create", "device_map"); a test failure and
    // null when nothing.
    void *Address(const std::string &name) const;
    template <typename T>
    T *Get(const std::string &name) const
    {
        return reinterpret_cast<T *>(Address(name));
    }

private:
    void runHook(const std::string &name) const;

    std::string path_;
    std::string loadHook_;
    std::string unloadHook_;
    bool resident_ = false;  // loaded before Load, and not unloaded by Unload
    void *handle_ = nullptr;
    uintptr_t base_ = 0;
};

// Moves the process into private mount and IPC namespaces in which the driver finds the
// profile file `profile` (the one the build made), in the directory it returns: what
// creating a chip device takes. Empty, with the reason, where that is not permitted.
std::string EnterDriverNamespaces(PrivateMounts &mounts, const std::string &profile,
                                  std::string *reason);

}  // namespace kqgtest

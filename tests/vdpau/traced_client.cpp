/*
 * Runs a client program with libvdpau's tracing switched on through environment variables and
 * searches the resulting text for calls and statuses. runTraced() changes this process's
 * environment before the client starts and undoes it afterwards, then returns the trace file's
 * content. When the caller wants engine pictures, it also preloads the recorder and parses the
 * records it wrote.
 */
#include "traced_client.h"

#include <cstdlib>
#include <regex>

#include "support/mount_namespace.h"

namespace vdputest {

size_t VdpauTrace::calls(const std::string &function) const
{
    // The parenthesis keeps a longer name that merely begins with this one from being counted.
    const std::string call = function + "(";
    size_t count = 0;
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + call.size()))
        ++count;
    return count;
}

std::vector<uint32_t> VdpauTrace::statuses() const
{
    std::vector<uint32_t> found;
    // Statuses are printed without leading zeros, so a 0 followed by digits is a status 0
    // with another call's arguments behind it.
    const std::regex answer("-> (0|[1-9][0-9]*)");
    // For "-> 01, 0" the first alternative matches the lone 0 and stops, giving status 0.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), answer); it != std::sregex_iterator(); ++it)
        found.push_back(static_cast<uint32_t>(std::stoul((*it)[1])));
    return found;
}

TracedVdpauClientTest::TracedVdpauClientTest(const std::string &program)
    : ClientProgramTest(program, "VDPAU_DRIVER=kqg VDPAU_DRIVER_PATH='" + kqgtest::DirectoryOf(KQG_VDPAU_DRIVER) + "'",
                        std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg")
{
}

VdpauTrace TracedVdpauClientTest::runTraced(int *status, std::string *output, const std::string &errors,
                                            const std::string &arguments, std::vector<kqgtest::VcpPicture> *engine)
{
    const std::string trace = scratch_.File("trace"), records = scratch_.File("engine");
    setenv("VDPAU_TRACE", "1", 1);
    setenv("VDPAU_TRACE_FILE", trace.c_str(), 1);
    // The recorder goes in front of the emulator, behind the sanitizers' runtime.
    const std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
    if (engine) {
        const size_t emulator = preload.find(KQG_EMULATOR);
        std::string recorded = preload;
        // The trailing colon separates the recorder from what follows: "runtime:emulator" becomes
        // "runtime:recorder:emulator". If the emulator is not listed, the recorder goes first.
        recorded.insert(emulator == std::string::npos ? 0 : emulator, std::string(KQG_ENGINE_RECORDER) + ":");
        setenv("LD_PRELOAD", recorded.c_str(), 1);
        setenv("KQG_TEST_ENGINE_RECORDS", records.c_str(), 1);
    }
    *output = runClient(status, errors, arguments);
    if (engine) {
        // `preload` was left unmodified for this, so later runs do not inherit the recorder.
        setenv("LD_PRELOAD", preload.c_str(), 1);
        unsetenv("KQG_TEST_ENGINE_RECORDS");
        *engine = kqgtest::RecordedVcpPictures(kqgtest::ReadFile(records));
    }
    unsetenv("VDPAU_TRACE");
    unsetenv("VDPAU_TRACE_FILE");
    return {kqgtest::ReadFile(trace)};
}

}  // namespace vdputest

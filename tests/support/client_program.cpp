/*
 * Runs an installed client program over the driver on an Xvfb server. SetUp skips or fails early,
 * and runClient relies on the server it started, passing the command to a shell and collecting
 * what the program prints.
 */
#include "support/client_program.h"

#include <stdio.h>
#include <unistd.h>

#include "support/driver_library.h"

namespace kqgtest {

void ClientProgramTest::SetUp()
{
    if (access(program_.c_str(), X_OK) != 0)
        GTEST_SKIP() << program_ << " is not installed";
    if (!XvfbServer::Installed())
        GTEST_SKIP() << "Xvfb is not installed";
    std::string reason;
    if (EnterDriverNamespaces(mounts_, profile_, &reason).empty())
        GTEST_SKIP() << reason;
    // With every prerequisite present, a server that does not start fails the test instead of
    // skipping it.
    ASSERT_TRUE(server_.Start({"640x480x24"}, false, &reason)) << reason;
}

std::string ClientProgramTest::runClient(int *status, const std::string &errors,
                                     const std::string &arguments)
{
    const std::string command = "env ASAN_OPTIONS=detect_leaks=0 " + driverVariables_ +
                                " DISPLAY=" + server_.name() + " " + program_ + " " + arguments +
                                " 2>'" + errors + "'";
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t got;
    // Reading to end of file before pclose keeps the client from blocking on a full pipe. If popen
    // fails, the output stays empty and the status is -1.
    while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    *status = pipe ? pclose(pipe) : -1;
    return output;
}

std::string DirectoryOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

}  // namespace kqgtest

// A minimal X server for tests of requests that no X server here knows. It listens on a
// free display number's Unix sockets and answers, in the client's own byte order (which
// must be the host's): the connection set-up (one 640x480 screen of depth 24),
// QueryExtension ("GLX" and "XINERAMA" are present when enabled), GetProperty (no
// property), GetInputFocus, the GLX vendor-private request with reply, whose bytes it
// keeps, and the Xinerama screen list. Other requests get no answer.
//
//   kqgtest::StandInXServer server;
//   ASSERT_TRUE(server.Start({}, &reason)) << reason;
//   Display* display = XOpenDisplay(server.name().c_str());
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kqgtest {

class StandInXServer {
public:
    static constexpr uint8_t kGlxOpcode = 0x9c, kXineramaOpcode = 0x9d;

    struct Screen {
        int16_t x, y;
        uint16_t width, height;
    };

    struct Options {
        bool glx = true;              // whether "GLX" is present
        bool refuseVendor = false;    // answer the vendor request with a BadRequest error
        uint32_t replyWord = 0;       // the word at +8 of the vendor request's reply
        std::vector<Screen> xinerama;  // the Xinerama screens; none: no "XINERAMA"
    };

    StandInXServer() = default;
    ~StandInXServer() { Stop(); }
    StandInXServer(const StandInXServer&) = delete;
    StandInXServer& operator=(const StandInXServer&) = delete;

    // Reserves a display number and starts serving. False, with the reason, when it
    // cannot.
    bool Start(const Options& options, std::string* reason);
    void Stop();

    // The display name, ":N".
    const std::string& name() const { return name_; }

    // Every GLX vendor-private request with reply received, each as it came on the wire.
    std::vector<std::vector<uint8_t>> VendorRequests() const;

private:
    void Serve();
    void ServeClient(int client);
    bool Answer(int client, uint16_t sequence, const std::vector<uint8_t>& request);

    Options options_;
    std::string name_;
    std::string lockPath_, socketPath_;
    int listeners_[2] = {-1, -1};  // abstract and file-system socket
    int stop_[2] = {-1, -1};       // a pipe: writing ends the serving thread
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> vendorRequests_;
};

}  // namespace kqgtest

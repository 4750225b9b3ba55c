// A real VDPAU client (Debian's ffmpeg or mpv) run over the built VDPAU library and the
// emulated kernel, under libvdpau's trace layer (VDPAU_TRACE, VDPAU_TRACE_FILE), for tests
// that count what the client asked of the library and what it answered.
//
//   class FfmpegTest : public vdputest::TracedVdpauClientTest {
//       FfmpegTest() : TracedVdpauClientTest("/usr/bin/ffmpeg") {}
//   };
//   const vdputest::VdpauTrace trace = runTraced(&status, &output, errors, "-hwaccel vdpau -i ...");
//   EXPECT_EQ(trace.calls("vdp_decoder_render"), 25u);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/client_program.h"
#include "support/vcp_picture.h"

namespace vdputest {

// libvdpau's trace of a run: each call's name and arguments, then a line of what it
// answered ("    -> status[, outputs]"). Clients with threads of their own may write two
// calls into one line, so calls are counted by their names, not by lines. The trace
// writes a call's name, its arguments and its answer each in one piece, and pieces of
// other threads' calls can come between them: "vdp_video_surface_create(    -> 01, 0, ..."
// is one call's status 0 in front of another's arguments.
struct VdpauTrace {
    std::string text;

    // How often the function was called.
    size_t calls(const std::string &function) const;
    // The statuses the calls answered, in the order of the trace.
    std::vector<uint32_t> statuses() const;
};

class TracedVdpauClientTest : public kqgtest::ClientProgramTest {
protected:
    explicit TracedVdpauClientTest(const std::string &program);

    // Runs the client with the arguments: its trace; its wait status in *status, its
    // standard output in *output and its standard error in the file `errors`. With
    // `engine`, the recorder of what the VCP engine is handed (support/engine_recorder)
    // runs in the client, and its pictures come back in *engine.
    VdpauTrace runTraced(int *status, std::string *output, const std::string &errors, const std::string &arguments,
                         std::vector<kqgtest::VcpPicture> *engine = nullptr);
};

}  // namespace vdputest

/*
 * Runs a minimal X server on a background thread, enough for a client to connect, query extensions
 * and send GLX vendor requests. Start claims a display number with a lock file and two sockets,
 * then launches Serve, which handles one client at a time: ServeClient performs the set-up,
 * numbers the requests and passes each to Answer. Every wait for input also watches a stop pipe,
 * so Stop can join the thread before it closes descriptors and removes files. mutex_ guards the
 * recorded vendor requests, which the thread appends and the test copies out.
 */
#include "support/stand_in_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kqgtest {
namespace {

constexpr int kFirstDisplay = 200, kLastDisplay = 999;
constexpr const char* kSocketDir = "/tmp/.X11-unix";

// Core requests carry their opcode in byte 0. Extension requests have the extension's major opcode
// there and their own minor opcode, such as the next two constants, in byte 1.
constexpr uint8_t kQueryExtension = 98, kGetProperty = 20, kGetInputFocus = 43;
constexpr uint8_t kVendorPrivateWithReply = 17;
constexpr uint8_t kXineramaQueryScreens = 5;
constexpr uint8_t kBadRequest = 1;

constexpr uint32_t kRootWindow = 0x100, kColormap = 0x20, kRootVisual = 0x21;

// Rounds up to the X protocol's 4-byte units: 5 becomes 8, while 8 and 0 stay as they are.
size_t Padded(size_t length) { return (length + 3) & ~size_t{3}; }

// Writes in host byte order, which is why Start insists on a little-endian machine. The vector
// must already reach past the offset; memcpy lets the offset be unaligned.
void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

uint16_t Get16(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint16_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

bool IsLittleEndian()
{
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The set-up answer: one screen with one depth-24 TrueColor visual.
std::vector<uint8_t> SetupReply()
{
    const std::string vendor = "stand-in";
    // The parts follow one another, so each offset builds on the last: with the 8-byte vendor
    // name, formats are at 40, the screen at 48, its depth at 88, its visual at 96, and the size
    // is 120.
    const size_t formatsAt = 32 + Padded(vendor.size()), screenAt = formatsAt + 8;
    const size_t depthAt = screenAt + 40, visualAt = depthAt + 8, size = visualAt + 24;
    std::vector<uint8_t> data(size, 0);
    Put32(data, 0, 1);            // release
    // Clients form their resource ids from this base and the mask below, so the root window,
    // colormap and visual ids stay outside the client's range.
    Put32(data, 4, 0x00200000);   // resource-id base
    Put32(data, 8, 0x001fffff);   // resource-id mask
    Put16(data, 16, static_cast<uint16_t>(vendor.size()));
    Put16(data, 18, 0xffff);      // maximum request length
    data[20] = 1;                 // screens
    data[21] = 1;                 // pixmap formats
    data[24] = 32;                // bitmap scan-line unit
    data[25] = 32;                // bitmap scan-line pad
    data[26] = 8;                 // minimum key code
    data[27] = 255;               // maximum key code
    std::memcpy(data.data() + 32, vendor.data(), vendor.size());
    // The one pixmap format: depth 24 stored in 32 bits per pixel, with scan lines padded to 32
    // bits.
    data[formatsAt] = 24;
    data[formatsAt + 1] = 32;
    data[formatsAt + 2] = 32;
    Put32(data, screenAt, kRootWindow);
    Put32(data, screenAt + 4, kColormap);
    Put32(data, screenAt + 8, 0xffffff);  // white pixel
    Put16(data, screenAt + 20, 640);
    Put16(data, screenAt + 22, 480);
    // The size in millimetres matches 640 by 480 pixels at about 96 dots per inch.
    Put16(data, screenAt + 24, 169);
    Put16(data, screenAt + 26, 127);
    Put16(data, screenAt + 28, 1);         // installed colormaps: minimum
    Put16(data, screenAt + 30, 1);         // and maximum
    Put32(data, screenAt + 32, kRootVisual);
    data[screenAt + 38] = 24;              // root depth
    data[screenAt + 39] = 1;               // depths
    data[depthAt] = 24;
    Put16(data, depthAt + 2, 1);           // visuals
    Put32(data, visualAt, kRootVisual);
    data[visualAt + 4] = 4;                // TrueColor
    data[visualAt + 5] = 8;                // bits per RGB value
    Put16(data, visualAt + 6, 256);
    Put32(data, visualAt + 8, 0xff0000);
    Put32(data, visualAt + 12, 0x00ff00);
    Put32(data, visualAt + 16, 0x0000ff);

    std::vector<uint8_t> reply(8, 0);
    reply[0] = 1;  // success
    // Protocol version 11, minor 0. The length below counts 4-byte units behind these 8 bytes: 120
    // / 4 = 30.
    Put16(reply, 2, 11);
    Put16(reply, 6, static_cast<uint16_t>(size / 4));
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

// A bare 32-byte reply. The zero length at offset 4 says that no further data follows; a caller
// that appends some must set it.
std::vector<uint8_t> Reply(uint16_t sequence)
{
    std::vector<uint8_t> reply(32, 0);
    reply[0] = 1;
    Put16(reply, 2, sequence);
    return reply;
}

std::vector<uint8_t> Error(uint16_t sequence, uint8_t code, uint8_t major, uint16_t minor)
{
    std::vector<uint8_t> error(32, 0);
    // Byte 0 stays 0, which marks the packet as an error rather than a reply.
    error[1] = code;
    Put16(error, 2, sequence);
    Put16(error, 8, minor);
    error[10] = major;
    return error;
}

// Each screen as origin and size, 8 bytes, after the reply's 32.
std::vector<uint8_t> XineramaScreens(uint16_t sequence,
                                     const std::vector<StandInXServer::Screen>& screens)
{
    std::vector<uint8_t> reply = Reply(sequence);
    // The length is in 4-byte units, two per screen: two screens give 4, for 48 bytes in all.
    Put32(reply, 4, static_cast<uint32_t>(screens.size() * 2));
    Put32(reply, 8, static_cast<uint32_t>(screens.size()));
    for (const StandInXServer::Screen& screen : screens) {
        const size_t at = reply.size();
        reply.resize(at + 8);
        Put16(reply, at, static_cast<uint16_t>(screen.x));
        Put16(reply, at + 2, static_cast<uint16_t>(screen.y));
        Put16(reply, at + 4, screen.width);
        Put16(reply, at + 6, screen.height);
    }
    return reply;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a client that has gone away into an error return; otherwise SIGPIPE
        // could end the whole test process. A short send continues from where it stopped.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes, unless the peer closes or `stop` becomes readable.
bool ReceiveAll(int fd, int stop, uint8_t* bytes, size_t size)
{
    size_t got = 0;
    while (got < size) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Stop is checked before the data, so a client that keeps sending cannot hold the thread.
        // The pipe's byte is left unread, which lets Serve see it too after the client loop has
        // ended.
        if (ready[1].revents)
            return false;
        const ssize_t n = recv(fd, bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means that the peer closed. A request for no bytes does not reach this point and
        // succeeds, as for an empty authorization.
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int Listen(const sockaddr_un& address, socklen_t length)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Listens on the abstract name "\0/tmp/.X11-unix/XN" that X clients try first.
int ListenAbstract(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    // An abstract name is delimited by its length, so trailing zeros would become part of it. For
    // "/tmp/.X11-unix/X200" the name takes the leading zero byte and 19 characters.
    return Listen(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()));
}

int ListenPath(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return Listen(address, sizeof address);
}

// The lock file every X server takes for its display number, holding its process id.
bool TakeLock(const std::string& path)
{
    // O_EXCL makes the claim atomic: of two processes after the same number, one creates the file
    // and the other moves on. An existing lock is respected without asking whether its owner still
    // runs.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0)
        return false;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written = write(fd, text, static_cast<size_t>(length)) == length;
    close(fd);
    // A lock without its full content is withdrawn, so that it does not block the number.
    if (!written)
        unlink(path.c_str());
    return written;
}

}  // namespace

bool StandInXServer::Start(const Options& options, std::string* reason)
{
    // Ends an earlier run first. This also clears name_, whose being empty after the loop means
    // that no display was claimed.
    Stop();
    if (!IsLittleEndian()) {
        *reason = "the stand-in X server speaks little-endian only";
        return false;
    }
    // Needs no lock: the server thread has been joined, and the next one starts after this write.
    options_ = options;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        vendorRequests_.clear();
    }
    // The result is ignored because the directory usually exists. If it is missing after all,
    // ListenPath fails below and each number is passed over.
    mkdir(kSocketDir, 01777);
    for (int display = kFirstDisplay; display <= kLastDisplay; ++display) {
        const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
        const std::string socketPath = std::string(kSocketDir) + "/X" + std::to_string(display);
        struct stat existing;
        // The socket is looked for before the lock is taken, so passing over a number here leaves
        // nothing to clean up.
        if (lstat(socketPath.c_str(), &existing) == 0 || !TakeLock(lock))
            continue;
        listeners_[0] = ListenAbstract(socketPath);
        listeners_[1] = listeners_[0] >= 0 ? ListenPath(socketPath) : -1;
        // Either socket failing gives the number up: the abstract listener is closed and the lock
        // removed before the next try.
        if (listeners_[1] < 0) {
            if (listeners_[0] >= 0)
                close(listeners_[0]);
            listeners_[0] = -1;
            unlink(lock.c_str());
            continue;
        }
        // Recorded once both sockets listen, so Stop removes files of this server and not those of
        // a display that was passed over.
        lockPath_ = lock;
        socketPath_ = socketPath;
        name_ = ":" + std::to_string(display);
        break;
    }
    if (name_.empty()) {
        *reason = "no free display number";
        return false;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        *reason = std::string("pipe: ") + std::strerror(errno);
        Stop();
        return false;
    }
    // Started last, when the listeners, the options and the stop pipe that the thread reads are in
    // place.
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void StandInXServer::Stop()
{
    if (thread_.joinable()) {
        // One byte makes the pipe readable and wakes whichever poll the thread is in.
        const char byte = 0;
        (void)!write(stop_[1], &byte, 1);
        thread_.join();
    }
    // Closed after the join, because the thread polls these descriptors. Resetting them to -1 lets
    // Stop run again without closing a number that has since been reused.
    for (int* fd : {&listeners_[0], &listeners_[1], &stop_[0], &stop_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (!socketPath_.empty())
        unlink(socketPath_.c_str());
    if (!lockPath_.empty())
        unlink(lockPath_.c_str());
    socketPath_.clear();
    lockPath_.clear();
    name_.clear();
}

std::vector<std::vector<uint8_t>> StandInXServer::VendorRequests() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return vendorRequests_;
}

void StandInXServer::Serve()
{
    for (;;) {
        pollfd ready[3] = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0},
                           {stop_[0], POLLIN, 0}};
        // An interrupted poll falls through: revents are still zero, so nothing is accepted and
        // the loop polls again.
        if (poll(ready, 3, -1) < 0 && errno != EINTR)
            return;
        if (ready[2].revents)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!ready[i].revents)
                continue;
            const int client = accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Runs until this client leaves or the server stops; other clients wait in the
                // listen backlog meanwhile.
                ServeClient(client);
                close(client);
            }
        }
    }
}

void StandInXServer::ServeClient(int client)
{
    std::vector<uint8_t> setup(12);
    // The first byte names the client's byte order, and 'l' is little-endian. A client with the
    // other order is dropped without an answer.
    if (!ReceiveAll(client, stop_[0], setup.data(), setup.size()) || setup[0] != 'l')
        return;
    // Authorization name and data are read just to get past them. An 18-byte name with 16 bytes of
    // data takes 20 + 16 = 36 bytes.
    std::vector<uint8_t> authorization(Padded(Get16(setup, 6)) + Padded(Get16(setup, 8)));
    if (!ReceiveAll(client, stop_[0], authorization.data(), authorization.size()) ||
        !SendAll(client, SetupReply()))
        return;
    // Clients match answers to requests by this number, so it advances for unanswered requests
    // too, and wraps at 16 bits as the protocol's field does.
    for (uint16_t sequence = 1;; ++sequence) {
        std::vector<uint8_t> request(4);
        if (!ReceiveAll(client, stop_[0], request.data(), 4))
            return;
        // The length counts 4-byte units and includes the 4 bytes already read.
        const size_t length = size_t{Get16(request, 2)} * 4;
        if (length < 4)
            return;  // a big request: the extension is not offered
        request.resize(length);
        if (!ReceiveAll(client, stop_[0], request.data() + 4, length - 4) ||
            !Answer(client, sequence, request))
            return;
    }
}

bool StandInXServer::Answer(int client, uint16_t sequence, const std::vector<uint8_t>& request)
{
    const uint8_t opcode = request[0];
    if (opcode == kQueryExtension) {
        const std::string name(request.begin() + 8, request.begin() + 8 + Get16(request, 4));
        // Left at zeros, the reply says that the extension is absent. Byte 8 marks it present and
        // byte 9 gives the major opcode that its later requests carry.
        std::vector<uint8_t> reply = Reply(sequence);
        if (options_.glx && name == "GLX") {
            reply[8] = 1;
            reply[9] = kGlxOpcode;
        } else if (!options_.xinerama.empty() && name == "XINERAMA") {
            reply[8] = 1;
            reply[9] = kXineramaOpcode;
        }
        return SendAll(client, reply);
    }
    if (opcode == kXineramaOpcode && !options_.xinerama.empty()) {
        if (request[1] != kXineramaQueryScreens)
            return SendAll(client, Error(sequence, kBadRequest, opcode, request[1]));
        return SendAll(client, XineramaScreens(sequence, options_.xinerama));
    }
    // To a client, a zeroed GetProperty reply means that the property does not exist.
    // GetInputFocus is the round trip that XSync waits for.
    if (opcode == kGetProperty || opcode == kGetInputFocus)
        return SendAll(client, Reply(sequence));
    if (opcode == kGlxOpcode && options_.glx) {
        if (request[1] != kVendorPrivateWithReply)
            return SendAll(client, Error(sequence, kBadRequest, opcode, request[1]));
        {
            // Recorded before the answer goes out, so a test whose call has returned finds the
            // request in VendorRequests, refused or not.
            std::lock_guard<std::mutex> guard(mutex_);
            vendorRequests_.push_back(request);
        }
        if (options_.refuseVendor)
            return SendAll(client, Error(sequence, kBadRequest, opcode, request[1]));
        std::vector<uint8_t> reply = Reply(sequence);
        // Offset 8 is the first word behind the reply's common header.
        Put32(reply, 8, options_.replyWord);
        return SendAll(client, reply);
    }
    // Other requests are taken without an answer, which keeps the connection open. One for which
    // the client awaits a reply needs a branch of its own above.
    return true;
}

}  // namespace kqgtest

#pragma once
// The line protocol of Qt's virtual CAN bus ("virtualcan") and its transport, as our relay and our client
// speak it. Every program on a machine that uses the virtual bus connects by TCP to one relay (127.0.0.1,
// port 35468 unless the interface names another), which hands each frame to every other program on the same
// channel. The lines are Qt's: "connect:can0" and "disconnect:can0" join and leave a channel,
// "can0:ID#FLAGS#HEX" sends a frame to the relay, "ID#FLAGS#HEX" comes from it (ID decimal, flags R for a
// remote request and X for an extended identifier, data in hex). Programs built on Qt's own plugin share the
// bus with ours.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "can/frame.h"

constexpr const char* kVirtualBusScheme = "virtualcan";
constexpr uint16_t kVirtualBusDefaultPort = 35468;

// Where an interface text points: "can0", "can1", "tcp://127.0.0.1:35468/can0". Raises Exception for a
// text that names no channel can0 or can1.
struct VirtualBusAddress {
    std::string Host = "127.0.0.1";
    uint16_t Port = kVirtualBusDefaultPort;
    int Channel = 0;
    // The relay runs on this machine's loopback address, where this process may host it.
    bool Hostable() const;
};
VirtualBusAddress ParseVirtualBusInterface(const std::string& interfaceText);

// A line as the relay passes it on ("ID#FLAGS#HEX", without the line end) as a frame; false for anything
// else, also for flexible-data-rate frames, which do not fit a classic frame.
bool ParseVirtualBusLine(const char* line, std::size_t size, tCanFrame& frame);

namespace virtualbus {

// The longest line that is taken: a frame's line has fewer than 200 characters, with the 64 data bytes of a
// flexible-data-rate frame. A longer one is read past, so that a peer that sends without line ends fills the
// memory of neither the relay nor a client.
constexpr std::size_t kLineLimit = 4096;

// The lines that join and leave channel N ("connect:canN", "disconnect:canN"), with their line end.
std::string JoinLine(int channel);
std::string LeaveLine(int channel);

// Room for the line of any classic frame.
constexpr std::size_t kFrameLineSize = 64;
// The line that sends frame on a channel ("can0:ID#FLAGS#HEX" and its line end; prefix is "can0:") into line,
// which has kFrameLineSize characters; its length.
std::size_t FrameLine(const std::string& prefix, const tCanFrame& frame, char* line);

// A line that a program sends to the relay, without its line end.
struct Request {
    enum class Kind { Join, Leave, Frame, Other };
    Kind What = Kind::Other;
    std::string_view Channel; // "can0"
    std::string_view Frame;   // a frame's line as the relay passes it on: "ID#FLAGS#HEX"
};
Request ParseRequest(std::string_view line);

// Splits what a connection delivers into lines, without their line end and the CRs and blanks before it.
class LineReader {
public:
    // Calls onLine(text, size) for each complete line in data. A line longer than kLineLimit is not kept: its
    // bytes are dropped up to its line end. Returns how many such lines began in data.
    template <typename OnLine> std::size_t Feed(const char* data, std::size_t size, OnLine&& onLine) {
        std::size_t overlong = 0;
        while (size > 0) {
            const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            const std::size_t part = newline != nullptr ? static_cast<std::size_t>(newline - data) : size;
            if (!skipping_ && partial_.size() + part > kLineLimit) {
                skipping_ = true;
                std::string().swap(partial_);
                ++overlong;
            }
            if (newline == nullptr) {
                if (!skipping_) partial_.append(data, part);
                break;
            }
            if (skipping_) {
                skipping_ = false;
            } else if (partial_.empty()) {
                Deliver(data, part, onLine);
            } else {
                partial_.append(data, part);
                Deliver(partial_.data(), partial_.size(), onLine);
                partial_.clear();
            }
            data = newline + 1;
            size -= part + 1;
        }
        return overlong;
    }

private:
    template <typename OnLine> static void Deliver(const char* line, std::size_t size, OnLine& onLine) {
        while (size > 0 && (line[size - 1] == '\r' || line[size - 1] == ' ')) --size;
        onLine(line, size);
    }

    std::string partial_;   // the start of a line whose end has not come yet
    bool skipping_ = false; // in a line that is too long
};

// Small writes go out at once on the connection (no waiting for delayed acknowledgements).
void SetNoDelay(int fd);

// Writes all of data; false when the connection is gone.
bool SendAll(int fd, const char* data, std::size_t size);

// A pipe that wakes a thread that polls its read end as well.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // False when the pipe could not be made: then nobody can be woken.
    bool Valid() const { return ends_[0] >= 0; }
    int ReadEnd() const { return ends_[0]; }
    void Wake() const;
    // Reads what woke the poller, so that the next poll waits again.
    void Drain() const;

private:
    int ends_[2] = {-1, -1};
};

} // namespace virtualbus

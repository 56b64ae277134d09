#pragma once
// The line protocol of Qt's virtual CAN bus ("virtualcan") and its transport, as our relay and our client
// speak it. Every program on a machine that uses the virtual bus connects by TCP to one relay (127.0.0.1,
// port 35468 unless the interface names another), which hands each frame to every other program on the same
// channel. The lines are Qt's: "connect:can0" and "disconnect:can0" join and leave a channel,
// "can0:ID#FLAGS#HEX" sends a frame to the relay, "ID#FLAGS#HEX" comes from it (ID decimal, flags R for a
// remote request and X for an extended identifier, data in hex). Programs built on Qt's own plugin share the
// bus with ours.
//
// Our programs add lines of their own, which Qt's plugin never sees or passes by. A program of ours states
// the bit rate it runs at ("bitrate:250000"), and the simulator, whose transmitters each have a controller of
// their own, that its waiting frames go in arbitration order ("order:identifier"); our relay answers a
// program that stated its rate, and only such a one, with the bus's rate
// ("bitrate:500000"), the state of its controller there ("state:0008:128:16": the status word in hex, the
// transmit and the receive error counter) whenever that changes, and each error frame that only it saw
// ("errorframe:128:24", with the counters after it). Qt's relay takes a line "NAME:TEXT" that is neither
// connect nor disconnect for a frame and passes TEXT to the programs that joined the channel NAME: nobody
// joins a channel "bitrate" or "order", so it drops our statements. Qt's client takes every line it gets for
// a frame, which is why our relay tells those lines only to the programs that stated their rate.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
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
    enum class Kind { Join, Leave, Frame, BitRate, ByIdentifier, Other };
    Kind What = Kind::Other;
    std::string_view Channel; // "can0"
    std::string_view Frame;   // a frame's line as the relay passes it on: "ID#FLAGS#HEX"
    uint32_t BitRate = 0;     // stated by the program (Kind::BitRate)
};
Request ParseRequest(std::string_view line);

// The line of a program of ours that states its bit rate, and the relay's that tells it the bus's: the same
// words, "bitrate:250000" and its line end.
std::string BitRateLine(uint32_t bitRate);
// "order:identifier" and its line end.
std::string ByIdentifierLine();

// What our relay tells a program of ours that stated its bit rate, besides frames.
struct Notice {
    enum class Kind { BusBitRate, State, ErrorFrame };
    Kind What = Kind::State;
    uint32_t BitRate = 0; // BusBitRate
    uint32_t Status = 0;  // State: the controller's status word
    int Transmit = 0;     // State and ErrorFrame: the error counters
    int Receive = 0;
};
// "state:0008:128:16" and "errorframe:128:24", with their line end.
std::string StateLine(uint32_t status, int transmit, int receive);
std::string ErrorFrameLine(int transmit, int receive);
// A line from the relay (without its line end) that is one of these; nullopt for anything else.
std::optional<Notice> ParseNotice(std::string_view line);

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

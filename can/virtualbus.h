#pragma once
// Qt's virtual CAN bus ("virtualcan"), spoken directly. Every program on a machine that uses the virtual bus
// connects by TCP to one relay, which the first of them hosts (127.0.0.1, port 35468 unless the interface
// names another), and which hands each frame to every other program on the same channel. The line protocol
// is Qt's: "connect:can0", "can0:ID#FLAGS#HEX" to the relay, "ID#FLAGS#HEX" from it (ID decimal, flags R
// for a remote request and X for an extended identifier, data in hex). Programs built on Qt's own plugin
// share the bus with ours.
//
// We speak it ourselves rather than through Qt's plugin because the plugin writes through a buffered socket
// on its own thread without TCP_NODELAY: every frame costs a thread hop each way, and with other traffic on
// the bus the relay's and the client's small writes wait for delayed acknowledgements (tens of
// milliseconds per SDO reply). Our client writes from the caller's thread with TCP_NODELAY, a thread that
// waits for a reply reads the socket itself (no hand-over between threads), and our relay sets TCP_NODELAY
// on every connection.
#include <memory>
#include <string>

#include "can/bus.h"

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

class VirtualBusBackend : public CanBackend {
public:
    // Connects (hosting the relay first when it runs on this machine and nobody hosts it yet). Raises an
    // Exception that names the bus setting when the relay cannot be reached.
    VirtualBusBackend(const std::string& busSpec, const std::string& interfaceText);
    ~VirtualBusBackend() override;
    VirtualBusBackend(const VirtualBusBackend&) = delete;
    VirtualBusBackend& operator=(const VirtualBusBackend&) = delete;

    uint32_t Init(uint16_t btr0btr1, int msgType, bool dongleForm, int hwType, uint32_t ioPort,
                  uint16_t irq) override;
    // Leaves the bus: tells the relay, which closes the connection once it has passed on everything sent
    // before (so no frame is lost by leaving).
    uint32_t Close() override;
    uint32_t Status() override;
    uint32_t Write(const tCanFrame& frame) override;
    uint32_t Read(tCanFrame& frame) override;
    uint32_t VersionInfo(char* text) override;
    bool Attach(BusSink* sink) override;
    bool CanPump() const override;
    bool Pump(Clock::TimePoint deadline, const std::function<bool()>& done) override;
    std::string Name() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A line as the relay passes it on ("ID#FLAGS#HEX", without the line end) as a frame; false for anything
// else, also for flexible-data-rate frames, which do not fit a classic frame.
bool ParseVirtualBusLine(const char* line, std::size_t size, tCanFrame& frame);

// Hosts the relay in this process on 127.0.0.1:port unless something listens there already. True when this
// process hosts it (now or before). Exposed for tests and for programs that must host before they connect.
bool HostVirtualBusRelay(uint16_t port);

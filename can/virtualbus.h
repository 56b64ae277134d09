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

#include "can/backend.h"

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

// The relays this program hosts, one per port, each on a thread of its own, for as long as the host lives.
class VirtualBusHost {
public:
    VirtualBusHost();
    // Stops every relay: the programs that joined them lose the bus.
    ~VirtualBusHost();
    VirtualBusHost(const VirtualBusHost&) = delete;
    VirtualBusHost& operator=(const VirtualBusHost&) = delete;
    // Hosts the relay on 127.0.0.1:port unless something listens there already. True when this host hosts it
    // (now or before).
    bool Host(uint16_t port);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class VirtualBusBackend : public BackendBase {
public:
    // Connects, hosting the relay in host first when it runs on this machine and nobody hosts it yet. Raises
    // an Exception that names the bus setting when the relay cannot be reached.
    VirtualBusBackend(const std::string& busSpec, const std::string& interfaceText, VirtualBusHost& host);
    ~VirtualBusBackend() override;
    VirtualBusBackend(const VirtualBusBackend&) = delete;
    VirtualBusBackend& operator=(const VirtualBusBackend&) = delete;

    // The virtual bus has no bit rate. After Close it joins the bus again.
    uint32_t Open(uint32_t bitRate, BusSink& sink) override;
    // Leaves the bus: tells the relay, which closes the connection once it has passed on everything sent
    // before (so no frame is lost by leaving).
    void Close() override;
    uint32_t Status() override;
    uint32_t Write(const tCanFrame& frame) override;
    std::string DriverText() override;
    bool Pump(Clock::TimePoint deadline, const std::function<bool()>& done) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A line as the relay passes it on ("ID#FLAGS#HEX", without the line end) as a frame; false for anything
// else, also for flexible-data-rate frames, which do not fit a classic frame.
bool ParseVirtualBusLine(const char* line, std::size_t size, tCanFrame& frame);

#pragma once
// The relay of the virtual bus (see can/virtualprotocol.h): the first program on a machine that joins the
// bus hosts it, and it hands each frame a program sends to every other program on the same channel. It sets
// TCP_NODELAY on every connection, so that small writes do not wait for delayed acknowledgements.
#include <cstdint>
#include <memory>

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

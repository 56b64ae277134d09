#pragma once
// The relay of the virtual bus (see can/virtualprotocol.h): a program that joins the bus on this machine
// hosts it when nobody does, and it hands each frame a program sends to every other program on the same
// channel. When the program that hosts it ends, one of the others hosts it anew and the rest join that one
// (see can/virtualbus.h). It sets TCP_NODELAY on every connection, so that small writes do not wait for
// delayed acknowledgements.
//
// The host's own buses are no connections but members of the relay in its process: a frame reaches them
// straight from the relay's thread, and what they send reaches the others at once. So the relay keeps no
// backlog for its own host, and never drops it for falling behind, however much the others send (the limit
// on a backlog is for the other programs).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "can/frame.h"

// A bus of the hosting program on its relay.
class VirtualBusMember {
public:
    // Leaves, as Leave does.
    virtual ~VirtualBusMember() = default;
    // Passes a frame's line ("ID#FLAGS#HEX") on to every other program on the channel, before it returns;
    // nothing once the member has left or the relay has stopped.
    virtual void Send(std::string_view frame) = 0;
    // Nothing is delivered any more once this returns (it waits for a delivery that runs on the relay's
    // thread, unless it runs in that delivery).
    virtual void Leave() = 0;
};

// The relays this program hosts, one per port, each on a thread of its own, for as long as the host lives.
class VirtualBusHost {
public:
    VirtualBusHost();
    // Stops every relay: the programs that joined them host the bus anew among themselves, and a member that
    // is still there hears ended.
    ~VirtualBusHost();
    VirtualBusHost(const VirtualBusHost&) = delete;
    VirtualBusHost& operator=(const VirtualBusHost&) = delete;

    // Hosts the relay on 127.0.0.1:port unless something holds that port already: of two programs that try
    // at once, one gets it and the other joins it. True when this host hosts it (now or before).
    bool Host(uint16_t port) { return Host(port, "127.0.0.1"); }
    // The same on another loopback address (127.0.0.2): a relay that stands for one on another machine,
    // which no program takes over when it ends (for tests of a bus that goes away).
    bool Host(uint16_t port, const std::string& address);

    // Joins the relay this host hosts on port, on a channel ("can0"): onFrame gets every frame of the
    // others there, on the relay's thread (it must be quick; it may send); ended runs once, on the relay's
    // thread, when the relay stops before the member leaves. Null when this host hosts no relay on port.
    std::unique_ptr<VirtualBusMember> Join(uint16_t port, const std::string& channel,
                                           std::function<void(const tCanFrame&)> onFrame,
                                           std::function<void()> ended);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

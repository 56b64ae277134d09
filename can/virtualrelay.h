#pragma once
// The relay of the virtual bus (see can/virtualprotocol.h): a program that joins the bus on this machine
// hosts it when nobody does, and it hands each frame a program sends to every other program on the same
// channel. When the program that hosts it ends, one of the others hosts it anew and the rest join that one
// (see can/virtualbus.h). It sets TCP_NODELAY on every connection, so that small writes do not wait for
// delayed acknowledgements.
//
// Each channel is a bus as the wire carries it (can/wire.h), on the host's clock: paced, one frame at a
// time, each held for its duration at the bus's bit rate, the frames that wait in arbitration order, every
// program with a transmit queue of an adapter's length (sent in the order given, or in arbitration order for
// a program that says so: the simulator, whose transmitters each have a controller of their own); unpaced,
// each frame goes on at once, as when the relay only passed lines on. The bus's bit rate is the host's
// (VirtualBusPace), or else that of the first program of ours on the channel that stated its rate, the host's
// own buses before the others. A program of ours at another rate receives nothing and sees error frames until
// its controller is error passive, as on a real bus; Qt's clients, which state no rate, run at whatever rate
// the bus has. A full queue is told to a program of ours (it refuses frames as an adapter does), and held
// against one of Qt's: the relay reads no more of it until its queue has room. A program that leaves is
// closed once its frames are on the bus.
//
// The host's own buses are no connections but members of the relay in its process: a frame reaches them
// straight from the relay (on the relay's thread, or the clock's thread that ends a frame's time), and what
// they send goes into their queue at once. So the relay keeps no backlog for its own host, and never drops
// it for falling behind, however much the others send (the limit on a backlog is for the other programs).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "can/backend.h"
#include "can/frame.h"
#include "can/wire.h"
#include "util/clock.h"

// How the relays of a host carry their frames.
struct VirtualBusPace {
    bool Paced = true;    // each frame for its time on the wire; false: at once
    uint32_t BitRate = 0; // the bus's bit rate; 0: the first stated by a program on the channel
};

// A bus of the hosting program on its relay.
class VirtualBusMember {
public:
    // What the relay hands a member, on the relay's thread or the thread that ends a frame's time on the
    // wire (quick; it may send).
    struct Handlers {
        std::function<void(const tCanFrame&)> Frame; // every frame of the others on the channel
        std::function<void()> ErrorFrame;            // an error frame its controller saw
        std::function<void()> Ended;                 // once, when the relay stops before the member leaves
    };

    // Leaves, as Leave does.
    virtual ~VirtualBusMember() = default;
    // Takes a frame for the others on the channel, as a controller takes it: CAN_ERR_OK (unpaced it has
    // gone to every other program when this returns), CAN_ERR_QXMTFULL while its transmit queue is full,
    // CAN_ERR_ILLCLIENT once the member has left or the relay has stopped.
    virtual uint32_t Send(const tCanFrame& frame) = 0;
    // The bit rate its program runs at (it states none until this is called), and how its waiting frames
    // leave its queue (in the order given until this is called).
    virtual void SetBitRate(uint32_t bitRate) = 0;
    virtual void SetTransmitOrder(TransmitOrder order) = 0;
    // Its controller's state (CAN_ERR_OK, _BUSLIGHT, _BUSHEAVY, with CAN_ERR_QXMTFULL while its queue is
    // full), its error counters, and the bus's bit rate.
    virtual uint32_t Status() const = 0;
    virtual ErrorCounters Counters() const = 0;
    virtual uint32_t BusBitRate() const = 0;
    // Waits until its frames have left its queue or deadline (on the machine's clock): true when they have.
    // At once false when it runs in a delivery of the relay.
    virtual bool Flush(std::chrono::steady_clock::time_point deadline) = 0;
    // Nothing is delivered any more once this returns (it waits for a delivery that runs on another thread,
    // unless it runs in that delivery); what waits in its queue is dropped.
    virtual void Leave() = 0;
};

// The relays this program hosts, one per port, each on a thread of its own, for as long as the host lives.
class VirtualBusHost {
public:
    // The relays' wires run on clock, and carry their frames as pace says (until SetPace).
    explicit VirtualBusHost(Clock& clock = SteadyClock(), VirtualBusPace pace = {});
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
    // How the relays hosted from now on carry their frames.
    void SetPace(VirtualBusPace pace);

    // Joins the relay this host hosts on port, on a channel ("can0"), with handlers for what the relay hands
    // the member. Null when this host hosts no relay on port.
    std::unique_ptr<VirtualBusMember> Join(uint16_t port, const std::string& channel,
                                           VirtualBusMember::Handlers handlers);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

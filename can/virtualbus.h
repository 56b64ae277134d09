#pragma once
// Our client of Qt's virtual CAN bus ("virtualcan"; the line protocol: can/virtualprotocol.h, the relay that
// a program on the bus hosts: can/virtualrelay.h).
//
// We speak it ourselves rather than through Qt's plugin because the plugin writes through a buffered socket
// on its own thread without TCP_NODELAY: every frame costs a thread hop each way, and with other traffic on
// the bus the relay's and the client's small writes wait for delayed acknowledgements (tens of
// milliseconds per SDO reply). Our client writes from the caller's thread with TCP_NODELAY, a thread that
// waits for a reply reads the socket itself (no hand-over between threads), and our relay sets TCP_NODELAY
// on every connection.
//
// On 127.0.0.1 the relay lives in one of the programs on the bus. A client hosts it itself when nobody does,
// and is then a member of its own relay rather than a connection. When its connection goes without a
// goodbye (the host ended), the client hosts the relay anew or joins the program that did so first, which
// takes milliseconds; frames sent meanwhile are lost, as on a bus while a node restarts, and none is
// delivered twice. A bus that is not back within 5 s is lost, and so is a relay at another address at once:
// it is not ours to take over.
//
// The client states the bit rate the program opens the bus at. A relay of ours answers with the bus's rate,
// and tells the state of this program's controller there (error passive at another rate than the bus's, a
// full transmit queue), its error counters and the error frames it sees; a relay of Qt's plugin tells
// nothing, and the bus then has no rate and no errors as far as the client knows.
#include <memory>
#include <string>

#include "can/backend.h"
#include "can/virtualprotocol.h"
#include "can/virtualrelay.h"

class VirtualBusBackend : public BackendBase {
public:
    // Connects, hosting the relay in host first when it runs on this machine and nobody hosts it yet. Raises
    // an Exception that names the bus setting when the relay cannot be reached. host outlives the backend.
    // order: how the frames that wait in this program's transmit queue on the relay leave it.
    VirtualBusBackend(const std::string& busSpec, const std::string& interfaceText, VirtualBusHost& host,
                      TransmitOrder order = TransmitOrder::AsGiven);
    ~VirtualBusBackend() override;
    VirtualBusBackend(const VirtualBusBackend&) = delete;
    VirtualBusBackend& operator=(const VirtualBusBackend&) = delete;

    // States the program's bit rate to the relay. After Close it joins the bus again.
    uint32_t Open(uint32_t bitRate, BusSink& sink) override;
    // Leaves the bus: tells the relay, which closes the connection once it has passed on everything sent
    // before (so no frame is lost by leaving).
    void Close() override;
    // The controller's state as the relay told it (with CAN_ERR_QXMTFULL while the relay holds its queue
    // full: Write refuses then), and its counters.
    uint32_t Status() override;
    std::optional<ErrorCounters> Counters() override;
    uint32_t BusBitRate() const override;
    // Waits until the frames that this program, a member of its own relay, sent have left its queue there.
    uint32_t Flush(Clock::TimePoint deadline) override;
    uint32_t Write(const tCanFrame& frame) override;
    std::string DriverText() override;
    bool Pump(Clock::TimePoint deadline, const std::function<bool()>& done) override;
    std::shared_ptr<void> WatchRejoin(std::function<void(bool rejoining)> fn) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

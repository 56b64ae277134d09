#pragma once
// The device session of every command that talks to the bus: the adapter as main chose it, and the node
// that the command addresses.
#include <cstdint>
#include <optional>
#include <string>

#include "can/open.h"
#include "canopen/sdo.h"
#include "cli/cli.h"
#include "device/transmitter.h"

namespace cli {

// Opens the adapter as the window does and addresses one node. Construct it only after every input has been
// checked: from here on frames may go out. Every frame sent has left before it goes, and the driver's call
// that did not return, if one did not, is noted in the program (Program::Unanswered).
class Session {
public:
    explicit Session(const Invocation& inv);
    // Opens another of the buses that main keeps (Program::Buses).
    Session(const Invocation& inv, BusConnection& connection);
    // Opens the adapter and addresses the target's transmitter (Connect).
    Session(const Invocation& inv, const Target& target);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Bus& GetBus() const { return *bus_; }
    // The bus's setting as people see it (an access code in it hidden).
    std::string BusName() const;
    // Sets the node from the target; with neither --node nor --sa discovery finds the transmitter
    // (Failure kExitNotFound when none claims in time, kExitDevice when the bus failed).
    void Connect(const Target& target);
    uint8_t NodeId() const { return node_; }
    void SetNode(uint8_t node) { node_ = node; }
    // The SDO client of the addressed node, or of another one, with the reply time-out of --sdo-timeout-ms.
    SdoClient Sdo() const { return SdoOf(node_); }
    SdoClient SdoOf(uint8_t node) const { return SdoClient(*bus_, node, timeoutMs_, retries_); }

    // Waits up to 1 s until the adapter has taken every frame sent; Failure kExitDevice when it has not.
    void Deliver();
    // Opens the node's service access. Failure: kExitNotFound "No pressure transmitter found!" when the node
    // does not answer, kExitDevice with the abort (a wrong access code) or the driver's text.
    void OpenServiceAccess();
    // Non-zero when the bus is gone (the status it went with), bus off or the adapter reports an error.
    uint32_t BusTrouble();
    // The failure after discovery heard no claim within waitMs: kExitDevice when the bus failed or the
    // request for claims was refused (requestStatus), else kExitNotFound.
    [[noreturn]] void NothingClaimed(uint32_t waitMs, uint32_t requestStatus);

    ServiceAccessCode Code{};
    std::optional<uint8_t> FoundSourceAddress; // set when discovery found the transmitter

private:
    Program& program_;
    BusConnection& connection_;
    Bus* bus_ = nullptr;
    uint8_t node_ = 0;
    uint16_t timeoutMs_ = kDefaultSdoTimeoutMs;
    uint8_t retries_ = 0;
};

} // namespace cli

#include "cli/session.h"

#include "app/texts.h"
#include "can/busspec.h"
#include "device/discovery.h"

namespace cli {

Session::Session(const Invocation& inv) : Session(inv, *inv.Context->Bus) {}

Session::Session(const Invocation& inv, BusConnection& connection)
    : Code(inv.Context->Settings.ServiceAccessCode), program_(*inv.Context), connection_(connection),
      timeoutMs_(inv.Global.SdoTimeoutMs), retries_(inv.Global.SdoRetries) {
    try {
        bus_ = &connection_.Open();
    } catch (const BusInitError& e) {
        throw Failure(kExitDevice, std::string(e.what()) + " (" + DriverStatusText(e.Status()) +
                                       (e.Unanswered().empty() ? "" : "; " + e.Unanswered()) + ")");
    } catch (const std::exception& e) {
        throw Failure(kExitDevice, e.what());
    }
}

Session::Session(const Invocation& inv, const Target& target) : Session(inv) {
    Connect(target);
}

Session::~Session() {
    try {
        // One session's call that did not return is not undone by another's bus that closes.
        if (std::string unanswered = bus_->Backend().UnansweredCall(); !unanswered.empty())
            program_.Unanswered = std::move(unanswered);
        program_.BitRateMismatch = bus_->BitRateMismatch();
        // Every frame sent has left before the adapter goes.
        bus_->Flush();
        connection_.Close();
    } catch (...) {}
}

std::string Session::BusName() const {
    return BusSpecForMessages(connection_.Setting());
}

void Session::Deliver() {
    const uint32_t status = GetBus().Flush(1000);
    if (status != CAN_ERR_OK)
        throw Failure(kExitDevice,
                      "The adapter did not send the frame within 1 s: " + DriverStatusText(status));
}

void Session::NothingClaimed(uint32_t waitMs, uint32_t requestStatus) {
    // Nobody claimed, or the bus failed under the request or the wait.
    if (const uint32_t trouble = BusTrouble()) throw Failure(kExitDevice, DriverStatusText(trouble));
    if (requestStatus != CAN_ERR_OK)
        throw Failure(kExitDevice,
                      "The request for address claims was not sent: " + DriverStatusText(requestStatus));
    throw Failure(kExitNotFound, GetText(kTextNoTransmitter) + " (no address claim within " +
                                     std::to_string(waitMs) + " ms)");
}

uint32_t Session::BusTrouble() {
    Bus& bus = GetBus();
    if (bus.Lost()) return bus.LostStatus();
    const uint32_t status = bus.Status();
    return (status & CAN_ERR_BUSOFF) != 0 || IsAdapterError(status) ? status : CAN_ERR_OK;
}

void Session::OpenServiceAccess() {
    const SdoResult r = ::OpenServiceAccess(Sdo(), Code);
    switch (r.Result) {
    case TransferResult::Ok:
        return;
    case TransferResult::Timeout:
        if (const uint32_t trouble = BusTrouble()) throw Failure(kExitDevice, DriverStatusText(trouble));
        throw Failure(kExitNotFound,
                      GetText(kTextNoTransmitter) + " (" + CheckTransferResult(r, NodeId()) + ")");
    case TransferResult::Abort:
        throw Failure(kExitDevice, ServiceAccessFailureText(r, NodeId()), r.AbortCode);
    default:
        throw Failure(kExitDevice, CheckTransferResult(r, NodeId()));
    }
}

void Session::Connect(const Target& target) {
    if (target.Node) {
        node_ = *target.Node;
        return;
    }
    if (target.SourceAddress) {
        node_ = NodeIdOfSourceAddress(*target.SourceAddress);
        return;
    }
    // A bus that is off or gone answers nothing: no use waiting.
    if (const uint32_t trouble = BusTrouble()) throw Failure(kExitDevice, DriverStatusText(trouble));
    uint32_t requestStatus = CAN_ERR_OK;
    const std::optional<uint8_t> sa =
        DiscoverSourceAddress(GetBus(), target.WaitMs, !target.ListenOnly, {}, &requestStatus);
    if (!sa) NothingClaimed(target.WaitMs, requestStatus);
    FoundSourceAddress = sa;
    node_ = NodeIdOfSourceAddress(*sa);
}

} // namespace cli

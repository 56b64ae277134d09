#include "ui/buskeeper.h"

#include <exception>

#include "can/busspec.h"
#include "canopen/sdo.h"
#include "ui/controls.h"
#include "ui/devicejobs.h"

namespace {

// The message of a bus that cannot be opened: a refusal of the adapter with the driver's text.
std::string OpenFailure(const std::exception& e) {
    if (const auto* refused = dynamic_cast<const BusInitError*>(&e))
        return std::string(e.what()) + ": " + DriverStatusText(refused->Status());
    return e.what();
}

} // namespace

BusKeeper::BusKeeper(BusConnection& connection, DeviceJobs& jobs, QObject* parent)
    : QObject(parent), connection_(connection), jobs_(jobs) {
    retry_.setSingleShot(true);
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (state_ != State::Lost) return;
        if (jobs_.Busy()) {
            retry_.start(); // after the job that runs
            return;
        }
        Try(false);
    });
    // A lost bus shows in its state at once.
    connect(&jobs_, &DeviceJobs::busState, this, [this](quint32, bool open) {
        if (!open && state_ == State::Open && jobs_.CurrentBus() != nullptr && jobs_.CurrentBus()->Lost()) {
            SetState(State::Lost);
            Settle();
        }
    });
    connect(&jobs_, &DeviceJobs::busyChanged, this, [this](bool busy) {
        if (!busy) Settle();
    });
}

QString BusKeeper::StateText(State state) {
    switch (state) {
    case State::Lost:
        return QStringLiteral("lost");
    case State::Reconnecting:
        return QStringLiteral("reconnecting");
    default:
        return QStringLiteral("not open");
    }
}

void BusKeeper::SetState(State state) {
    if (state == state_) return;
    state_ = state;
    const QString bus = ToQ(BusSpecForMessages(connection_.Setting()));
    if (state == State::Lost || state == State::Reconnecting)
        jobs_.SetNoBusText(QStringLiteral("The bus \"%1\" went away; the window opens it again every %2 s "
                                          "(Bus > Reconnect tries now)")
                               .arg(bus)
                               .arg(retry_.interval() / 1000.0));
    else
        jobs_.SetNoBusText({});
    emit stateChanged(state);
}

void BusKeeper::Settle() {
    if (state_ != State::Lost || jobs_.Busy() || jobs_.CurrentBus() == nullptr) return;
    // Whatever listens to the lost bus lets go of it; the bus itself goes with the next try.
    jobs_.SetBus(nullptr);
    retry_.start();
}

void BusKeeper::OpenNow() {
    jobs_.SetBus(nullptr);
    SetState(State::Closed);
    jobs_.SetBus(&connection_.Open());
    SetState(State::Open);
}

void BusKeeper::Connect(const BusChoice& choice) {
    jobs_.RequireIdle();
    retry_.stop();
    jobs_.SetBus(nullptr);
    SetState(State::Closed);
    connection_.Choose(choice);
    Try(true);
}

void BusKeeper::Disconnect() {
    jobs_.RequireIdle();
    retry_.stop();
    jobs_.SetBus(nullptr);
    SetState(State::Closed);
    jobs_.StartWithoutBus(
        QStringLiteral("Disconnecting"), [this](const JobControl&) { connection_.Close(); }, [] {});
}

void BusKeeper::Reconnect() {
    jobs_.RequireIdle();
    retry_.stop();
    if (jobs_.CurrentBus() != nullptr) jobs_.SetBus(nullptr);
    Try(false);
}

void BusKeeper::Try(bool chosen) {
    const State before = state_;
    if (!chosen) SetState(State::Reconnecting);
    jobs_.StartWithoutBus(
        chosen ? QStringLiteral("Connecting") : QStringLiteral("Reconnecting"),
        [this](const JobControl&) -> std::string {
            try {
                connection_.Open();
                return {};
            } catch (const std::exception& e) {
                return OpenFailure(e);
            }
        },
        [this, chosen, before](const std::string& error) {
            if (error.empty()) {
                jobs_.SetBus(connection_.Current());
                SetState(State::Open);
                if (!chosen) jobs_.Note(QStringLiteral("Reconnected"));
                emit connected(connection_.Choice());
                return;
            }
            if (chosen) {
                SetState(State::Closed);
                emit failed(ToQ(error));
                return;
            }
            // The lost bus is still away: the next try follows. A Reconnect of a bus that was closed leaves
            // it closed.
            SetState(before == State::Closed ? State::Closed : State::Lost);
            if (state_ == State::Lost) retry_.start();
            jobs_.Note(QStringLiteral("Reconnecting failed: %1").arg(ToQ(error)));
        });
}

#include "can/qtbus.h"

#include "can/adapters.h"
#include "can/busspec.h"
#include "can/log.h"
#include "util/errors.h"

#include <QCanBus>
#include <QCanBusDevice>
#include <QCanBusFrame>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLibrary>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

// How the device's errors and states become driver statuses:
// - device not connected (never connected, closed, or gone away): 0x1400 Illegal HW-handle; a device that
//   goes away while in use is reported to the bus as lost;
// - bus status BusOff, or an error frame "bus off": 0x0010 BUSOFF (writes send nothing then);
// - bus status Error, or an error frame "error passive": 0x0008 BUSHEAVY;
// - bus status Warning, or an error frame "warning level": 0x0004 BUSLIGHT;
// - an error frame "controller RX/TX overflow": 0x0002 CAN Overrun;
// - a write refused while connected, too many frames still waiting to go out, or a write error reported
//   later by the plugin: 0x0080 TX queue full.
// CAN_Status reports the OR of the current conditions; the bits learnt from error frames are cleared by
// reading them, except bus-off, which a controller restart clears. An error frame that reports a protocol
// violation or a bus error is an error frame on the bus for the bus object's count; one that carries the
// error counters (socketcan's CAN_ERR_CNT, which Qt passes on as UnknownError) gives them in bytes 6 and 7.
//
// Every backend has a CAN I/O thread of its own, where its device lives: frames are received there and
// handed to the bus there. Writes from other threads are checked at once against what the device would
// refuse, then carried out on the I/O thread without waiting for it; Flush waits until the device has
// written them.

namespace {

// Controller status bits in byte 1 of an error frame's payload.
constexpr uint8_t kCtrlRxOverflow = 0x01;
constexpr uint8_t kCtrlTxOverflow = 0x02;
constexpr uint8_t kCtrlRxWarning = 0x04;
constexpr uint8_t kCtrlTxWarning = 0x08;
constexpr uint8_t kCtrlRxPassive = 0x10;
constexpr uint8_t kCtrlTxPassive = 0x20;

// Frames handed to the device but not yet on the bus before CAN_Write answers "TX queue full".
constexpr qint64 kMaxPendingWrites = 256;
// How long connecting may take before opening the bus gives up.
constexpr int kConnectTimeoutMs = 3000;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
std::string S(const QString& text) {
    return text.toStdString();
}

std::string JoinNames(const QStringList& names) {
    return names.isEmpty() ? std::string("none") : S(names.join(QStringLiteral(", ")));
}

// The interfaces a plugin offers, for error messages; the plugin's own complaint only when it is news.
std::string AvailableInterfaces(const QString& plugin, const QString& knownError = QString()) {
    QString error;
    const QList<QCanBusDeviceInfo> devices = QCanBus::instance()->availableDevices(plugin, &error);
    QStringList names;
    for (const QCanBusDeviceInfo& info : devices) names << (plugin + QLatin1Char(':') + info.name());
    std::string text = "available interfaces: " + JoinNames(names);
    const bool news = knownError.isEmpty() || !(knownError.trimmed().contains(error.trimmed()) ||
                                                error.trimmed().contains(knownError.trimmed()));
    if (!error.isEmpty() && news) text += " (" + S(error.trimmed()) + ")";
    return text;
}

tCanFrame ToDriverFrame(const QCanBusFrame& in) {
    tCanFrame out;
    out.Id = in.frameId();
    out.MsgType = (in.hasExtendedFrameFormat() ? MSGTYPE_EXTENDED : 0) |
                  (in.frameType() == QCanBusFrame::RemoteRequestFrame ? MSGTYPE_RTR : 0);
    const QByteArray payload = in.payload();
    out.Len = uint8_t(std::min<qsizetype>(payload.size(), 8));
    std::memcpy(out.Data, payload.constData(), out.Len);
    return out;
}

} // namespace

// The thread in which one Qt CAN device lives, with an event loop: the device's signals are handled there.
class QtBusBackend::IoThread {
public:
    IoThread() {
        thread_.setObjectName(QStringLiteral("CAN I/O"));
        context_ = new QObject();
        context_->moveToThread(&thread_);
        thread_.start();
    }
    ~IoThread() {
        Run([this] {
            delete context_;
            context_ = nullptr;
        });
        thread_.quit();
        thread_.wait();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    bool OnThread() const { return QThread::currentThread() == &thread_; }

    // Runs f on the I/O thread later.
    template <typename F> void Post(F&& f) {
        QMetaObject::invokeMethod(context_, std::forward<F>(f), Qt::QueuedConnection);
    }

    // Runs f on the I/O thread and waits for it; runs it directly when already there.
    template <typename F> void Run(F&& f) {
        if (OnThread()) {
            f();
            return;
        }
        QMetaObject::invokeMethod(context_, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }

private:
    QThread thread_;
    QObject* context_ = nullptr;
};

struct QtBusBackend::Impl {
    QtBusBackend* owner = nullptr;
    std::string busSpec;
    std::string otherBuses; // the other kinds of bus, for the message about an unknown plugin
    QString plugin;
    QString interfaceName;
    QCanBusDevice* device = nullptr;     // owned; lives on the I/O thread
    std::atomic<uint32_t> errorBits{0};  // learnt from error frames
    std::atomic<bool> connected{false};  // mirrors the device state for writers on other threads
    std::atomic<int> posted{0};          // writes handed to the I/O thread and not yet done there
    bool closing = false;                // our own Close: not a lost bus
    std::atomic<bool> ownBitRate{false}; // the interface kept its own bit rate
    std::atomic<int> transmitErrors{-1}; // the controller's error counters, -1 until an error frame told them
    std::atomic<int> receiveErrors{-1};

    void Fault(uint32_t status, bool lost) { owner->Report(status, lost); }

    // All members below run on the I/O thread.

    void OnStateChanged(QCanBusDevice::CanBusDeviceState state) {
        const bool was = connected.exchange(state == QCanBusDevice::ConnectedState);
        if (was && state == QCanBusDevice::UnconnectedState && !closing) Fault(CAN_ERR_ILLHW, true);
    }

    void OnError(QCanBusDevice::CanBusError error) {
        // A write the plugin could not carry out after accepting it.
        if (error == QCanBusDevice::WriteError) Fault(CAN_ERR_QXMTFULL, false);
    }

    void OnFramesReceived() {
        for (const QCanBusFrame& frame : device->readAllFrames()) {
            switch (frame.frameType()) {
            case QCanBusFrame::DataFrame:
            case QCanBusFrame::RemoteRequestFrame:
                if (frame.payload().size() <= 8) owner->Deliver(ToDriverFrame(frame));
                break; // flexible-data-rate frames do not fit the driver's record
            case QCanBusFrame::ErrorFrame:
                OnErrorFrame(frame);
                break;
            default:
                break;
            }
        }
    }

    void OnErrorFrame(const QCanBusFrame& frame) {
        const QCanBusFrame::FrameErrors errors = frame.error();
        if (errors & (QCanBusFrame::ProtocolViolationError | QCanBusFrame::BusError))
            owner->ReportErrorFrame();
        if ((errors & QCanBusFrame::UnknownError) && frame.payload().size() >= 8) {
            transmitErrors = uint8_t(frame.payload().at(6));
            receiveErrors = uint8_t(frame.payload().at(7));
        }
        uint32_t bits = 0;
        if (errors & QCanBusFrame::BusOffError) bits |= CAN_ERR_BUSOFF;
        if (errors & QCanBusFrame::ControllerRestartError) errorBits &= ~CAN_ERR_BUSOFF;
        if ((errors & QCanBusFrame::ControllerError) && frame.payload().size() >= 2) {
            const uint8_t ctrl = uint8_t(frame.payload().at(1));
            if (ctrl & (kCtrlRxPassive | kCtrlTxPassive)) bits |= CAN_ERR_BUSHEAVY;
            if (ctrl & (kCtrlRxWarning | kCtrlTxWarning)) bits |= CAN_ERR_BUSLIGHT;
            if (ctrl & (kCtrlRxOverflow | kCtrlTxOverflow)) bits |= CAN_ERR_OVERRUN;
        }
        errorBits |= bits;
    }

    uint32_t BusStatusBits() const {
        if (device == nullptr || device->state() != QCanBusDevice::ConnectedState) return CAN_ERR_ILLHW;
        if (!device->hasBusStatus()) return CAN_ERR_OK;
        switch (device->busStatus()) {
        case QCanBusDevice::CanBusStatus::BusOff:
            return CAN_ERR_BUSOFF;
        case QCanBusDevice::CanBusStatus::Error:
            return CAN_ERR_BUSHEAVY;
        case QCanBusDevice::CanBusStatus::Warning:
            return CAN_ERR_BUSLIGHT;
        default:
            return CAN_ERR_OK;
        }
    }

    // Lets the I/O thread's events run while the device is in the passing state (connecting or
    // closing, which some plugins such as the TCP virtual bus go through asynchronously), for a bounded
    // time.
    void WaitWhile(QCanBusDevice::CanBusDeviceState passing) {
        if (device->state() != passing) return;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(device, &QCanBusDevice::stateChanged, &loop,
                         [&loop, passing](QCanBusDevice::CanBusDeviceState state) {
                             if (state != passing) loop.quit();
                         });
        timer.start(kConnectTimeoutMs);
        if (device->state() == passing) loop.exec();
    }

    void Disconnect() {
        closing = true;
        if (device->state() == QCanBusDevice::UnconnectedState) return;
        if (device->state() != QCanBusDevice::ClosingState) device->disconnectDevice();
        WaitWhile(QCanBusDevice::ClosingState);
    }

    // Connects and waits until the device is on the bus; an error text when it does not get there.
    std::string ConnectAndWait() {
        WaitWhile(QCanBusDevice::ClosingState);
        closing = false;
        if (device->state() == QCanBusDevice::ConnectedState) return {};
        if (device->state() == QCanBusDevice::UnconnectedState && !device->connectDevice()) {
            const QString error = device->errorString();
            return error.isEmpty() ? std::string("the device does not connect") : S(error);
        }
        WaitWhile(QCanBusDevice::ConnectingState);
        if (device->state() == QCanBusDevice::ConnectedState) return {};
        std::string error = S(device->errorString());
        if (device->state() == QCanBusDevice::ConnectingState)
            error = "no connection within " + std::to_string(kConnectTimeoutMs) + " ms";
        EndFailedConnect();
        return error.empty() ? std::string("the device does not connect") : error;
    }

    // A connect that the plugin took on and that failed later may leave a thread of the plugin's own
    // running: Qt's passthrucan plugin starts one in connectDevice and ends it only in its close, which it
    // runs when the device is disconnected while connecting or connected, not after it went back to
    // unconnected by itself. Deleting the device then ends the program ("QThread: Destroyed while thread is
    // still running"). Such a device is connected once more and disconnected at once, so that the plugin
    // ends its thread its own way; one still connecting is disconnected.
    void EndFailedConnect() {
        closing = true;
        if (device->state() == QCanBusDevice::UnconnectedState && !device->connectDevice()) return;
        Disconnect();
    }

    void Open() {
        QCanBus* bus = QCanBus::instance();
        const QStringList plugins = bus->plugins();
        const std::string head = "The CAN bus \"" + BusSpecForMessages(busSpec) + "\" cannot be opened: ";
        if (!plugins.contains(plugin))
            throw Exception(head + "there is no CAN plugin \"" + S(plugin) +
                            "\" (available plugins: " + JoinNames(plugins) + "; " + otherBuses + ")");
        if (interfaceName.isEmpty())
            throw Exception(head + "no interface given, write " + S(plugin) + ":INTERFACE (" +
                            AvailableInterfaces(plugin) + ")");
#ifndef _WIN32
        // Qt's passthrucan plugin takes the J2534 library as its interface ("LIBRARY" or "LIBRARY%DEVICE")
        // and loads it only on a thread of its own once it connects, where a library that does not load
        // leaves the thread behind. Such a library is named here, before the plugin starts anything.
        if (plugin == QLatin1String("passthrucan")) {
            QLibrary library(interfaceName.section(QLatin1Char('%'), 0, 0));
            if (!library.load()) {
                const std::string why = S(library.errorString());
                ReleaseLibraryLoadError();
                throw Exception(head + why);
            }
        }
#endif
        QString error;
        device = bus->createDevice(plugin, interfaceName, &error);
        if (device == nullptr) {
            throw Exception(head +
                            (error.isEmpty() ? std::string("the device cannot be created")
                                             : BusSpecForMessages(S(error))) +
                            " (" + AvailableInterfaces(plugin, error) + ")");
        }
        if (plugin == QLatin1String("socketcan"))
            device->setConfigurationParameter(
                QCanBusDevice::ErrorFilterKey,
                QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)));
        QObject::connect(device, &QCanBusDevice::framesReceived, device, [this] { OnFramesReceived(); });
        QObject::connect(device, &QCanBusDevice::stateChanged, device,
                         [this](QCanBusDevice::CanBusDeviceState state) { OnStateChanged(state); });
        QObject::connect(device, &QCanBusDevice::errorOccurred, device,
                         [this](QCanBusDevice::CanBusError kind) { OnError(kind); });
        const std::string failure = ConnectAndWait();
        if (!failure.empty()) {
            std::string message = head + failure;
            if (plugin != QLatin1String("virtualcan"))
                message += " (" + AvailableInterfaces(plugin, Q(failure)) + ")";
            Destroy();
            throw Exception(message);
        }
    }

    // The plugin ends the connection its own way before the device goes (as far as it does within the
    // bounded wait; a plugin still closing then waits for its own thread when it is deleted).
    void Destroy() {
        if (device == nullptr) return;
        Disconnect();
        delete device;
        device = nullptr;
    }

    // Whether the bit rate configuration that the plugin gives back after connecting is the rate the
    // interface runs at. Qt's socketcan plugin gives back whatever was set (500000 before anything is),
    // whether or not the interface took it: a SocketCAN interface runs at the rate the system gave it.
    bool ReportsBitRate() const {
        return plugin != QLatin1String("socketcan");
    }

    // The connected interface reports the rate as its own.
    bool Confirms(uint32_t rate) const {
        return ReportsBitRate() && device->state() == QCanBusDevice::ConnectedState &&
               device->configurationParameter(QCanBusDevice::BitRateKey).toUInt() == rate;
    }

    // Applies the bit rate where the plugin supports it; it counts as applied only when the connected
    // interface reports it. The virtual bus has none. A plugin that refuses a new rate while connected (or
    // does not report it then) is connected again with the rate set while unconnected; an interface that
    // then does not report it stays on the bus at a rate of its own, and one that does not connect at it is
    // connected again with the configuration it had.
    uint32_t ApplyBitRate(uint32_t rate) {
        if (device == nullptr) return CAN_ERR_ILLHW;
        if (device->state() != QCanBusDevice::ConnectedState && !ConnectAndWait().empty())
            return CAN_ERR_ILLHW;
        ownBitRate = false;
        if (rate == 0 || plugin == QLatin1String("virtualcan") || Confirms(rate)) return CAN_ERR_OK;

        const QVariant before = device->configurationParameter(QCanBusDevice::BitRateKey);
        bool refused = false;
        auto watch = QObject::connect(device, &QCanBusDevice::errorOccurred, device,
                                      [&refused](QCanBusDevice::CanBusError) { refused = true; });
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, rate);
        QObject::disconnect(watch);
        if (!refused && Confirms(rate)) return CAN_ERR_OK;

        Disconnect();
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, rate);
        if (ConnectAndWait().empty()) {
            if (Confirms(rate)) return CAN_ERR_OK;
        } else {
            device->setConfigurationParameter(QCanBusDevice::BitRateKey, before);
            if (!ConnectAndWait().empty()) return CAN_ERR_ILLHW;
        }
        if (ReportsBitRate())
            qCWarning(lcBus, "CAN bus %s: bit rate %u not applied, the interface keeps its own",
                      BusSpecForMessages(busSpec).c_str(), rate);
        else
            qCInfo(lcBus, "CAN bus %s: the plugin does not report the interface's bit rate; %u not confirmed",
                   BusSpecForMessages(busSpec).c_str(), rate);
        ownBitRate = true;
        return CAN_ERR_OK;
    }

    uint32_t Write(const tCanFrame& frame) {
        if (device == nullptr || device->state() != QCanBusDevice::ConnectedState) return CAN_ERR_ILLHW;
        // Bus-off as the error frames told it; the plugin's bus status is asked only by CAN_Status, since
        // some plugins ask the system for it, which is too slow for every frame.
        if (errorBits & CAN_ERR_BUSOFF) return CAN_ERR_BUSOFF;
        if (device->framesToWrite() >= kMaxPendingWrites) return CAN_ERR_QXMTFULL;
        QCanBusFrame out(frame.Id, QByteArray(reinterpret_cast<const char*>(frame.Data), frame.Len));
        out.setExtendedFrameFormat((frame.MsgType & MSGTYPE_EXTENDED) != 0);
        if (frame.MsgType & MSGTYPE_RTR) out.setFrameType(QCanBusFrame::RemoteRequestFrame);
        if (device->writeFrame(out)) return CAN_ERR_OK;
        return device->state() == QCanBusDevice::ConnectedState ? CAN_ERR_QXMTFULL : CAN_ERR_ILLHW;
    }
};

QtBusBackend::QtBusBackend(const std::string& busSpec, const std::string& plugin,
                           const std::string& interfaceName, const std::string& otherBuses)
    : BackendBase(busSpec), io_(std::make_unique<IoThread>()), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->busSpec = busSpec;
    impl_->otherBuses = otherBuses;
    impl_->plugin = Q(plugin);
    impl_->interfaceName = Q(interfaceName);
    std::string failure;
    io_->Run([impl = impl_.get(), &failure] {
        try {
            impl->Open();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!failure.empty()) throw Exception(failure);
}

QtBusBackend::~QtBusBackend() {
    io_->Run([impl = impl_.get()] { impl->Destroy(); });
    io_.reset(); // the thread ends before the device's state goes
}

uint32_t QtBusBackend::Open(uint32_t bitRate, BusSink& sink) {
    uint32_t status = CAN_ERR_ILLHW;
    io_->Run([impl = impl_.get(), bitRate, &status] { status = impl->ApplyBitRate(bitRate); });
    if (status == CAN_ERR_OK) Attach(sink);
    return status;
}

void QtBusBackend::Close() {
    io_->Run([impl = impl_.get()] {
        if (impl->device != nullptr) impl->Disconnect();
    });
    Detach();
}

uint32_t QtBusBackend::Status() {
    uint32_t status = CAN_ERR_ILLHW;
    io_->Run([impl = impl_.get(), &status] { status = impl->BusStatusBits(); });
    // Bus-off stays until the controller restarts; the other bits learnt from error frames are reported once.
    if (status != CAN_ERR_ILLHW) status |= impl_->errorBits.fetch_and(CAN_ERR_BUSOFF);
    return status;
}

uint32_t QtBusBackend::Write(const tCanFrame& frame) {
    Impl& d = *impl_;
    if (io_->OnThread()) return d.Write(frame);
    // What the device would refuse at once is refused here; the frame itself goes to the device's thread
    // without waiting for it there. A write that fails there is reported to the bus as a fault.
    if (!d.connected.load()) return CAN_ERR_ILLHW;
    if (d.errorBits.load() & CAN_ERR_BUSOFF) return CAN_ERR_BUSOFF;
    if (d.posted.load() >= kMaxPendingWrites) return CAN_ERR_QXMTFULL;
    ++d.posted;
    io_->Post([impl = impl_.get(), frame] {
        const uint32_t status = impl->Write(frame);
        --impl->posted;
        if (status != CAN_ERR_OK) impl->Fault(status, false);
    });
    return CAN_ERR_OK;
}

uint32_t QtBusBackend::Flush(Clock::TimePoint deadline) {
    for (;;) {
        qint64 waiting = -1;
        io_->Run([impl = impl_.get(), &waiting] {
            if (impl->device != nullptr && impl->device->state() == QCanBusDevice::ConnectedState)
                waiting = impl->device->framesToWrite();
        });
        if (waiting < 0) return CAN_ERR_ILLHW;
        if (waiting == 0 && impl_->posted.load() == 0) return CAN_ERR_OK;
        if (std::chrono::steady_clock::now() >= deadline) return CAN_ERR_QXMTFULL;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string QtBusBackend::DriverText() {
    return "Qt SerialBus CAN bus " + BusSpecForMessages(impl_->busSpec);
}

bool QtBusBackend::BitRateApplied() const {
    return !impl_->ownBitRate.load();
}

std::optional<ErrorCounters> QtBusBackend::Counters() {
    const int transmit = impl_->transmitErrors.load();
    if (transmit < 0) return std::nullopt;
    return ErrorCounters{transmit, impl_->receiveErrors.load()};
}

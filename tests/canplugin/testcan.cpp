// The CAN plugins of the tests (see testcan.h).
#include "testcan.h"

#include <QCanBusDevice>
#include <QCanBusFactory>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QVariant>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct InterfaceState {
    bool Unplugged = false;
    uint32_t BitRate = 0;
    int Opens = 0;
    int Written = 0;
    std::vector<QPointer<QCanBusDevice>> Open;
};

// The bit rate the adapter behind "ownrate" runs at, whatever it is asked for.
constexpr uint32_t kOwnRate = 125000;

std::mutex g_mutex;
std::atomic<int> g_driverThreads{0};
std::map<std::string, InterfaceState>& Interfaces() {
    static std::map<std::string, InterfaceState> interfaces;
    return interfaces;
}

class TestCanDevice : public QCanBusDevice {
public:
    explicit TestCanDevice(const QString& name) : name_(name.toStdString()) {}

    static QCanBusDeviceInfo Info(const QString& name, const QString& description) {
        return createDeviceInfo(QString::fromLatin1(kTestCanPluginKey), name, QString(), description,
                                QString(), 0, false, false);
    }

    bool writeFrame(const QCanBusFrame& frame) override {
        if (state() != ConnectedState || !frame.isValid()) return false;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            ++Interfaces()[name_].Written;
        }
        QMetaObject::invokeMethod(
            this, [this] { emit framesWritten(1); }, Qt::QueuedConnection);
        return true;
    }
    QString interpretErrorFrame(const QCanBusFrame&) override { return {}; }
    // Takes a bit rate at any time, as an adapter whose driver may change it does; "ownrate" only while
    // unconnected.
    void setConfigurationParameter(ConfigurationKey key, const QVariant& value) override {
        if (key == BitRateKey && OwnRate() && state() == ConnectedState) {
            setError(QStringLiteral("The bit rate of a connected adapter cannot change"), ConfigurationError);
            return;
        }
        QCanBusDevice::setConfigurationParameter(key, value);
        if (key != BitRateKey) return;
        std::lock_guard<std::mutex> lock(g_mutex);
        Interfaces()[name_].BitRate = value.toUInt();
    }

    // The adapter was pulled out: an error, then unconnected, as a real plugin reports it.
    void Lose() {
        setError(QStringLiteral("The adapter was unplugged"), ConnectionError);
        setState(UnconnectedState);
    }

protected:
    bool open() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        InterfaceState& s = Interfaces()[name_];
        if (s.Unplugged) {
            setError(QStringLiteral("No adapter at %1").arg(QString::fromStdString(name_)), ConnectionError);
            return false;
        }
        ++s.Opens;
        s.Open.push_back(this);
        // It reports the rate it runs at, not the one it was asked for.
        if (OwnRate()) QCanBusDevice::setConfigurationParameter(BitRateKey, kOwnRate);
        setState(ConnectedState);
        return true;
    }
    void close() override { setState(UnconnectedState); }

private:
    bool OwnRate() const { return name_ == "ownrate"; }

    std::string name_;
};

// The adapter behind "threaded": its driver works on a thread of its own, as Qt's passthrucan plugin's does.
// Connecting starts the thread, and the driver fails to open there; the device goes back to unconnected, but
// the thread ends only in close, which runs when the device is disconnected while connecting or connected.
// Deleting the device while the thread runs ends the process ("QThread: Destroyed while thread is still
// running").
class ThreadedCanDevice : public QCanBusDevice {
public:
    ThreadedCanDevice() : driver_(new QObject) {
        driver_->moveToThread(&thread_);
        QObject::connect(
            &thread_, &QThread::started, &thread_, [] { ++g_driverThreads; }, Qt::DirectConnection);
        QObject::connect(
            &thread_, &QThread::finished, &thread_, [] { --g_driverThreads; }, Qt::DirectConnection);
    }
    ~ThreadedCanDevice() override {
        if (!thread_.isRunning()) delete driver_;
    }

    bool writeFrame(const QCanBusFrame&) override { return false; }
    QString interpretErrorFrame(const QCanBusFrame&) override { return {}; }

protected:
    bool open() override {
        thread_.start();
        Answer([this] {
            setError(QStringLiteral("The driver did not open the adapter"), ConnectionError);
            if (state() == ConnectingState) setState(UnconnectedState);
        });
        return true;
    }
    void close() override {
        Answer([this] {
            thread_.quit();
            thread_.wait();
            setState(UnconnectedState);
        });
    }

private:
    // The driver's answer: answer runs on the device's thread once the driver's thread had its turn.
    template <class F> void Answer(F answer) {
        QMetaObject::invokeMethod(
            driver_, [this, answer] { QMetaObject::invokeMethod(this, answer, Qt::QueuedConnection); },
            Qt::QueuedConnection);
    }

    QThread thread_;
    QObject* driver_;
};

class TestCanPlugin : public QObject, public QCanBusFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "testcan.json")
    Q_INTERFACES(QCanBusFactory)

public:
    QList<QCanBusDeviceInfo> availableDevices(QString*) const override {
        return {TestCanDevice::Info(QStringLiteral("test0"), QStringLiteral("First test adapter")),
                TestCanDevice::Info(QStringLiteral("test1"), QStringLiteral("Second test adapter"))};
    }
    // Besides the two it lists, "ownrate" and "threaded" (see testcan.h).
    QCanBusDevice* createDevice(const QString& interfaceName, QString* errorMessage) const override {
        if (interfaceName == QLatin1String("threaded")) return new ThreadedCanDevice;
        if (interfaceName != QLatin1String("test0") && interfaceName != QLatin1String("test1") &&
            interfaceName != QLatin1String("ownrate")) {
            if (errorMessage) *errorMessage = QStringLiteral("No such test interface: %1").arg(interfaceName);
            return nullptr;
        }
        return new TestCanDevice(interfaceName);
    }
};

} // namespace

extern "C" {

Q_DECL_EXPORT uint32_t pelmora_testcan_bitrate(const char* interfaceName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Interfaces()[interfaceName].BitRate;
}

Q_DECL_EXPORT int pelmora_testcan_opens(const char* interfaceName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Interfaces()[interfaceName].Opens;
}

Q_DECL_EXPORT int pelmora_testcan_written(const char* interfaceName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Interfaces()[interfaceName].Written;
}

Q_DECL_EXPORT int pelmora_testcan_driver_threads() {
    return g_driverThreads.load();
}

Q_DECL_EXPORT void pelmora_testcan_plug(const char* interfaceName, int plugged) {
    std::vector<QPointer<QCanBusDevice>> open;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        InterfaceState& s = Interfaces()[interfaceName];
        s.Unplugged = plugged == 0;
        if (s.Unplugged) open.swap(s.Open);
    }
    // Each device learns it on its own thread.
    for (const QPointer<QCanBusDevice>& device : open)
        if (device)
            QMetaObject::invokeMethod(
                device, [device] { static_cast<TestCanDevice*>(device.data())->Lose(); },
                Qt::QueuedConnection);
}

} // extern "C"

#include "testcan.moc"

// The CAN plugins of the tests (see testcan.h).
#include "testcan.h"

#include <QCanBusDevice>
#include <QCanBusFactory>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVariant>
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

std::mutex g_mutex;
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
    // Takes a bit rate at any time, as an adapter whose driver may change it does.
    void setConfigurationParameter(ConfigurationKey key, const QVariant& value) override {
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
        setState(ConnectedState);
        return true;
    }
    void close() override { setState(UnconnectedState); }

private:
    std::string name_;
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
    QCanBusDevice* createDevice(const QString& interfaceName, QString* errorMessage) const override {
        if (interfaceName != QLatin1String("test0") && interfaceName != QLatin1String("test1")) {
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

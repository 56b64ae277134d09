#include "can/adapters.h"

#include <QCanBus>
#include <QLoggingCategory>
#include <QString>
#include <atomic>
#include <map>

#include "can/log.h"
#include "can/virtualprotocol.h"

namespace {

// What the plugins that come with Qt drive; a plugin we do not know is named by its key alone.
std::string PluginDescription(const std::string& key) {
    static const std::map<std::string, std::string> known = {
        {"socketcan", "Linux SocketCAN interfaces (can0, vcan0, ...)"},
        {"peakcan", "PEAK-System PCAN adapters, through PEAK's PCAN-Basic library"},
        {"passthrucan", "SAE J2534 Pass-Thru adapters, through the vendor's J2534 library"},
        {"tinycan", "MHS Elektronik Tiny-CAN adapters, through the vendor's library"},
        {"systeccan", "SYS TEC electronic USB-CANmodul adapters, through the vendor's library"},
        {"vectorcan", "Vector Informatik adapters, through Vector's XL library"},
        {"virtualcan", "Qt's virtual CAN bus"},
    };
    const auto found = known.find(key);
    return found != known.end() ? found->second : "Qt CAN plugin \"" + key + "\"";
}

std::string OneLine(const QString& text) {
    QString line = text.simplified();
    return line.toStdString();
}

QtMessageHandler g_previous = nullptr;

void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool pluginLoader =
        context.category != nullptr &&
        QLatin1String(context.category).startsWith(QLatin1String("qt.canbus.plugins")) &&
        message.contains(QLatin1String("Cannot load library"));
    if (pluginLoader && (type == QtWarningMsg || type == QtCriticalMsg)) {
        qCDebug(lcBus, "%s: %s", context.category, qPrintable(message));
        return;
    }
    if (g_previous != nullptr) g_previous(type, context, message);
}

} // namespace

std::vector<AdapterPlugin> ListAdapters() {
    std::vector<AdapterPlugin> plugins;
    QCanBus* bus = QCanBus::instance();
    for (const QString& key : bus->plugins()) {
        if (key == QLatin1String(kVirtualBusScheme)) continue;
        AdapterPlugin plugin;
        plugin.Name = key.toStdString();
        plugin.Description = PluginDescription(plugin.Name);
        QString error;
        const QList<QCanBusDeviceInfo> devices = bus->availableDevices(key, &error);
        plugin.Loads = error.isEmpty();
        plugin.Problem = OneLine(error);
        for (const QCanBusDeviceInfo& info : devices)
            plugin.Interfaces.push_back({info.name().toStdString(), OneLine(info.description()),
                                         plugin.Name + ":" + info.name().toStdString()});
        plugins.push_back(std::move(plugin));
    }
    return plugins;
}

void QuietCanPluginLoader() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    g_previous = qInstallMessageHandler(QuietHandler);
}

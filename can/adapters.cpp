#include "can/adapters.h"

#include <QCanBus>
#include <QLibrary>
#include <QLoggingCategory>
#include <QString>
#ifndef _WIN32
#include <dlfcn.h>
#endif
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

// Why none of a plugin's vendor libraries loads (QLibrary's own words for the first); empty when one does.
// A library that loads stays loaded: the plugin loads it again when it opens an interface.
QString VendorLibraryProblem(const std::vector<std::string>& names) {
    QString problem;
    for (const std::string& name : names) {
        QLibrary library(QString::fromStdString(name));
        if (library.load()) return {};
        if (problem.isEmpty()) problem = library.errorString();
        ReleaseLibraryLoadError();
    }
    return problem;
}

QtMessageHandler g_previous = nullptr;

void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool canBus =
        context.category != nullptr && QLatin1String(context.category).startsWith(QLatin1String("qt.canbus"));
    // The plugins' information (a server started, an optional library such as libsocketcan missing) and
    // their complaints about a vendor library they could not load. Their debug lines only come when
    // QT_LOGGING_RULES asks for them, and go where they went.
    const bool routed =
        canBus && (type == QtInfoMsg || ((type == QtWarningMsg || type == QtCriticalMsg) &&
                                         message.contains(QLatin1String("Cannot load library"))));
    if (g_previous == nullptr) return;
    if (!routed) {
        g_previous(type, context, message);
        return;
    }
    // Handed on as a line of the bus's debug log (a message logged inside a handler would bypass it).
    if (!lcBus().isDebugEnabled()) return;
    const QMessageLogContext bus(context.file, context.line, context.function, lcBus().categoryName());
    g_previous(QtDebugMsg, bus, QLatin1String(context.category) + QLatin1String(": ") + message);
}

} // namespace

const VendorLibraries& QtPluginVendorLibraries() {
    static const VendorLibraries libraries = {
        {"peakcan", {"pcanbasic"}},
        {"tinycan", {"mhstcan"}},
#if defined(__x86_64__) || defined(_M_X64)
        {"systeccan", {"usbcan64"}},
        {"vectorcan", {"vxlapi64"}},
#else
        {"systeccan", {"usbcan32"}},
        {"vectorcan", {"vxlapi"}},
#endif
    };
    return libraries;
}

std::vector<AdapterPlugin> ListAdapters(const VendorLibraries& vendorLibraries) {
    std::vector<AdapterPlugin> plugins;
    QCanBus* bus = QCanBus::instance();
    for (const QString& key : bus->plugins()) {
        if (key == QLatin1String(kVirtualBusScheme)) continue;
        AdapterPlugin plugin;
        plugin.Name = key.toStdString();
        plugin.Description = PluginDescription(plugin.Name);
        QString error;
        const QList<QCanBusDeviceInfo> devices = bus->availableDevices(key, &error);
        if (const auto vendor = vendorLibraries.find(plugin.Name);
            error.isEmpty() && vendor != vendorLibraries.end())
            error = VendorLibraryProblem(vendor->second);
        plugin.Loads = error.isEmpty();
        plugin.Problem = OneLine(error);
        // A plugin that cannot work here opens none of the interfaces it may list.
        if (plugin.Loads)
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

void ReleaseLibraryLoadError() {
#ifndef _WIN32
    while (dlerror() != nullptr) {}
#endif
}

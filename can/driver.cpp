#include "can/driver.h"

#include <QCanBus>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "app/paths.h"
#include "can/libbackend.h"
#include "can/qtbus.h"
#include "can/virtualbus.h"

namespace {

struct BindingState {
    std::mutex mutex;
    std::map<std::string, BackendFactory> factories;
    std::optional<std::string> explicitSpec;
    Clock* clock = nullptr;
    // DriverModule: set once something is loaded, even when its entries stay incomplete.
    std::unique_ptr<CanBackend> module;
    std::unique_ptr<Bus> bus;               // made once every entry is bound
    std::unique_ptr<Receiver> legacyReader; // what CAN_Read reads, made by its first call
    std::string boundSpec;
    std::string failure; // why the binding stayed incomplete
};

BindingState& State() {
    static BindingState state;
    return state;
}

// Non-null only while every entry is bound; the entries read it without taking the mutex.
std::atomic<Bus*> g_ready{nullptr};

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsPlainName(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

enum class BusKind { Registered, Library, VirtualBus, QtPlugin };

struct BusTarget {
    BusKind kind;
    std::string scheme; // registered scheme or Qt plugin
    std::string rest;   // options, library path or Qt interface
};

// scheme = the text before the first ':'. A registered scheme gets the rest as its options. A library
// is named by its file ending or by a path (a '/' or '\' before any ':', which also covers "C:\..."
// and "C:/..."). Everything else is PLUGIN:INTERFACE, split at the first ':' so that an interface such
// as "tcp://127.0.0.1:35468/can0" stays whole.
BusTarget ParseBusSpec(const std::string& busSpec, const std::map<std::string, BackendFactory>& factories) {
    const auto colon = busSpec.find(':');
    const std::string scheme = busSpec.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : busSpec.substr(colon + 1);
    if (factories.count(scheme) != 0) return {BusKind::Registered, scheme, rest};
    const bool libraryEnding = EndsWith(busSpec, ".so") || EndsWith(busSpec, ".dll") ||
                               EndsWith(busSpec, ".dylib") || busSpec.find(".so.") != std::string::npos;
    const bool driveLetter = scheme.size() == 1 && (rest.starts_with("\\") || rest.starts_with("/"));
    if (libraryEnding || driveLetter || !IsPlainName(scheme)) return {BusKind::Library, {}, busSpec};
    if (scheme == kVirtualBusScheme) return {BusKind::VirtualBus, scheme, rest};
    return {BusKind::QtPlugin, scheme, rest};
}

[[noreturn]] void RaiseNotOpen() {
    BindingState& s = State();
    std::string busSpec;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        busSpec = (s.module || s.bus) ? s.boundSpec : std::string();
        failure = s.failure;
    }
    if (busSpec.empty()) busSpec = CurrentBusSpec();
    std::string message = "The CAN adapter is not open (bus: " + BusSpecForMessages(busSpec) + ")";
    if (!failure.empty()) message += ": " + failure;
    throw Exception(message);
}

Bus& Ready() {
    Bus* bus = g_ready.load(std::memory_order_acquire);
    if (bus == nullptr) RaiseNotOpen();
    return *bus;
}

} // namespace

void RegisterBusBackend(const std::string& scheme, BackendFactory factory) {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.factories[scheme] = std::move(factory);
}

std::vector<std::string> RegisteredBusSchemes() {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> schemes;
    for (const auto& entry : s.factories) schemes.push_back(entry.first);
    return schemes;
}

void SetBusSpec(const std::string& busSpec) {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (busSpec.empty())
        s.explicitSpec.reset();
    else
        s.explicitSpec = busSpec;
}

std::string DefaultBusSpec() {
#ifdef _WIN32
    // The PCAN-Light libraries, chosen by the hardware type when the driver is loaded.
    return "pcan_usb.dll";
#else
    return "socketcan:can0";
#endif
}

namespace {

// The bus from --bus, else the settings file; empty when neither names one.
std::string ConfiguredBusSpec() {
    {
        BindingState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.explicitSpec) return *s.explicitSpec;
    }
    try {
        return ReadToolSettings().Bus;
    } catch (const std::exception&) {
        // An unreadable settings folder leaves the platform default.
        return {};
    }
}

} // namespace

void SetBusClock(Clock* clock) {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clock = clock;
}

std::string CurrentBusSpec() {
    std::string busSpec = ConfiguredBusSpec();
    return busSpec.empty() ? DefaultBusSpec() : busSpec;
}

void LoadCanDriver(uint8_t HwType) {
    BindingState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.module || s.bus) return;
    }
    std::string libraryName; // the PCAN file name by hardware type
    switch (HwType) {
    case 0:
        libraryName = "pcan_usb.dll";
        break;
    case 2:
    case 3:
    case 5:
    case 6:
        libraryName = "pcan_dng.dll";
        break;
    default:
        throw Exception("Unknown HW-Type!");
    }

    std::string busSpec = ConfiguredBusSpec();
#ifdef _WIN32
    if (busSpec.empty()) busSpec = libraryName;
#endif
    if (busSpec.empty()) busSpec = DefaultBusSpec();

    std::map<std::string, BackendFactory> factories;
    Clock* clock = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        factories = s.factories;
        clock = s.clock;
    }
    if (clock == nullptr) clock = &SteadyClock();
    const BusTarget target = ParseBusSpec(busSpec, factories);

    std::unique_ptr<CanBackend> backend;
    std::string failure;
    switch (target.kind) {
    case BusKind::Registered:
        try {
            backend = factories.at(target.scheme)(target.rest, *clock);
        } catch (const std::exception& e) {
            throw Exception("The bus \"" + BusSpecForMessages(busSpec) + "\" cannot be opened: " + e.what());
        }
        if (!backend) throw Exception("The bus \"" + BusSpecForMessages(busSpec) + "\" cannot be opened");
        break;
    case BusKind::VirtualBus:
        backend = std::make_unique<VirtualBusBackend>(busSpec, target.rest);
        break;
    case BusKind::QtPlugin:
        backend = std::make_unique<QtBusBackend>(busSpec, target.scheme, target.rest);
        break;
    case BusKind::Library: {
        auto library = std::make_unique<LibBackend>(target.rest); // raises "Can´t load driver dll!"
        try {
            library->ResolveEntries();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        backend = std::move(library);
        break;
    }
    }

    if (!failure.empty()) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.module = std::move(backend);
        s.boundSpec = busSpec;
        s.failure = failure;
        throw Exception(failure);
    }
    auto bus = std::make_unique<Bus>(std::move(backend), *clock);
    Bus* raw = bus.get();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.bus = std::move(bus);
        s.boundSpec = busSpec;
        s.failure.clear();
    }
    g_ready.store(raw, std::memory_order_release);
}

bool CanDriverBound() {
    return g_ready.load(std::memory_order_acquire) != nullptr;
}

void UnloadCanDriver() {
    BindingState& s = State();
    std::unique_ptr<Bus> oldBus;
    std::unique_ptr<Receiver> oldReader;
    std::unique_ptr<CanBackend> oldModule;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        g_ready.store(nullptr, std::memory_order_release);
        oldReader = std::move(s.legacyReader);
        oldBus = std::move(s.bus);
        oldModule = std::move(s.module);
        s.boundSpec.clear();
        s.failure.clear();
    }
    oldReader.reset(); // before its bus
    oldBus.reset();
    oldModule.reset();
}

Bus& TheBus() {
    return Ready();
}

Bus* CurrentBus() {
    return g_ready.load(std::memory_order_acquire);
}

namespace {

// Why a Bus value of the settings file names no bus this binding can reach, or empty. It judges the form
// only: whether the bus is there shows when it is opened.
std::string BusSpecProblem(const std::string& busSpec) {
    std::map<std::string, BackendFactory> factories;
    {
        BindingState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        factories = s.factories;
    }
    const BusTarget target = ParseBusSpec(busSpec, factories);
    switch (target.kind) {
    case BusKind::Registered:
        if (target.rest.find(';') != std::string::npos) return "its options hold a ';'";
        return {};
    case BusKind::Library:
        if (busSpec.find_first_of("/\\") != std::string::npos || busSpec.find(".so") != std::string::npos ||
            busSpec.find(".dll") != std::string::npos || busSpec.find(".dylib") != std::string::npos)
            return {};
        return "neither a bus of this program, nor PLUGIN:INTERFACE, nor the path of a driver library";
    case BusKind::VirtualBus:
        try {
            ParseVirtualBusInterface(target.rest);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    case BusKind::QtPlugin:
        break;
    }
    if (!QCanBus::instance()->plugins().contains(QString::fromStdString(target.scheme)))
        return "there is no CAN plugin \"" + target.scheme + "\"";
    if (target.rest.empty()) return "no interface given, write " + target.scheme + ":INTERFACE";
    for (char c : target.rest)
        if (static_cast<unsigned char>(c) <= ' ' || c == ';') return "the interface name holds blanks or ';'";
    return {};
}

// The settings reader asks the binding whether a Bus value names a bus.
[[maybe_unused]] const bool g_busValueCheckInstalled = (SetBusValueCheck(&BusSpecProblem), true);

} // namespace

CanBackend* CurrentBackend() {
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.bus) return &s.bus->Backend();
    return s.module.get();
}

namespace {

Receiver& LegacyReader() {
    Bus& bus = Ready();
    BindingState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.legacyReader) s.legacyReader = bus.Subscribe(CanFilter::All(), 32768);
    return *s.legacyReader;
}

} // namespace

uint32_t CAN_Init(uint16_t wBTR0BTR1, int CANMsgType) {
    return Ready().Backend().Init(wBTR0BTR1, CANMsgType, false, 0, 0, 0);
}

uint32_t CAN_Init(uint16_t wBTR0BTR1, int CANMsgType, int CANHwType, uint32_t IO_Port, uint16_t Interupt) {
    return Ready().Backend().Init(wBTR0BTR1, CANMsgType, true, CANHwType, IO_Port, Interupt);
}

uint32_t CAN_Close() {
    return Ready().Backend().Close();
}

uint32_t CAN_Status() {
    return Ready().Status();
}

uint32_t CAN_Write(tCanFrame* msg) {
    return Ready().Send(*msg);
}

uint32_t CAN_Read(tCanFrame* msg) {
    return LegacyReader().TryReceive(*msg);
}

uint32_t CAN_VersionInfo(char* textBuff) {
    return Ready().Backend().VersionInfo(textBuff);
}

void CAN_WaitForFrame(Clock::TimePoint deadline) {
    LegacyReader().Wait(deadline);
}

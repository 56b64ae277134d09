#include "can/open.h"

#include <QCanBus>

#include "can/busspec.h"
#include "can/libbackend.h"
#include "can/qtbus.h"
#include "can/virtualbus.h"

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test must come first, because the unsigned subtraction would wrap for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An empty text is not plain, so a spec that is empty or starts with ':' ends up as a library in
// ParseBusSpec unless that scheme is registered.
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

// scheme = the text before the first ':'. A registered scheme gets the rest as its options, and the name
// of a Qt CAN plugin followed by ':' is that plugin, whatever its interface looks like (Qt's passthrucan
// takes the path of a J2534 library as its interface: "passthrucan:/opt/j2534/libj2534.so"). Otherwise a
// library is named by its file ending or by a path (a '/' or '\' before any ':', which also covers
// "C:\..." and "C:/..."). Everything else is PLUGIN:INTERFACE, split at the first ':' so that an
// interface such as "tcp://127.0.0.1:35468/can0" stays whole.
template <typename Registered>
BusTarget ParseBusSpec(const std::string& busSpec, const Registered& registered) {
    const auto colon = busSpec.find(':');
    const std::string scheme = busSpec.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : busSpec.substr(colon + 1);
    if (registered.count(scheme) != 0) return {BusKind::Registered, scheme, rest};
    if (colon != std::string::npos && scheme != kVirtualBusScheme && IsPlainName(scheme) &&
        QCanBus::instance()->plugins().contains(QString::fromStdString(scheme)))
        return {BusKind::QtPlugin, scheme, rest};
    const bool libraryEnding = EndsWith(busSpec, ".so") || EndsWith(busSpec, ".dll") ||
                               EndsWith(busSpec, ".dylib") || busSpec.find(".so.") != std::string::npos;
    const bool driveLetter = scheme.size() == 1 && (rest.starts_with("\\") || rest.starts_with("/"));
    if (libraryEnding || driveLetter || !IsPlainName(scheme)) return {BusKind::Library, {}, busSpec};
    if (scheme == kVirtualBusScheme) return {BusKind::VirtualBus, scheme, rest};
    return {BusKind::QtPlugin, scheme, rest};
}

} // namespace

std::string DefaultBusSpec() {
#ifdef _WIN32
    return "pcan_usb.dll";
#else
    return "socketcan:can0";
#endif
}

BusFactory::BusFactory(Clock& clock) : clock_(clock), relays_(std::make_unique<VirtualBusHost>(clock)) {}

void BusFactory::SetVirtualBusUse(const VirtualBusUse& use) {
    VirtualBusPace pace;
    pace.Paced = use.PacedRelay;
    relays_->SetPace(pace);
    virtualBusOrder_ = use.Order;
}

BusFactory::~BusFactory() = default;

void BusFactory::Register(const std::string& scheme, Maker maker, OptionCheck check) {
    // Registering a scheme again replaces its earlier maker and check. The check may be empty;
    // CheckOptions then skips it.
    schemes_[scheme] = Scheme{std::move(maker), std::move(check)};
}

std::vector<std::string> BusFactory::Schemes() const {
    std::vector<std::string> names;
    for (const auto& entry : schemes_) names.push_back(entry.first);
    return names;
}

std::unique_ptr<Bus> BusFactory::Open(const BusChoice& choice) const {
    const std::string busSpec = choice.Bus.empty() ? DefaultBusSpec() : choice.Bus;
    const std::string shown = BusSpecForMessages(busSpec);
    const BusTarget target = ParseBusSpec(busSpec, schemes_);

    std::unique_ptr<CanBackend> backend;
    switch (target.kind) {
    case BusKind::Registered:
        try {
            backend = schemes_.at(target.scheme).Make(target.rest, clock_);
        } catch (const std::exception& e) {
            throw Exception("The bus \"" + shown + "\" cannot be opened: " + e.what());
        }
        if (!backend) throw Exception("The bus \"" + shown + "\" cannot be opened");
        break;
    case BusKind::VirtualBus:
        backend = std::make_unique<VirtualBusBackend>(busSpec, target.rest, *relays_, virtualBusOrder_);
        break;
    case BusKind::QtPlugin: {
        std::string others;
        for (const std::string& scheme : Schemes()) others += "\"" + scheme + "\", ";
        backend = std::make_unique<QtBusBackend>(busSpec, target.scheme, target.rest,
                                                 others + "or the path of a driver library");
        break;
    }
    case BusKind::Library:
        // Raises "Can´t load driver dll!" or the text of the first entry it lacks.
        backend = std::make_unique<LibBackend>(target.rest);
        break;
    }

    auto bus = std::make_unique<Bus>(std::move(backend), clock_);
    if (const uint32_t status = bus->Open(choice.BitRate))
        throw BusInitError(status, bus->Backend().UnansweredCall());
    return bus;
}

void BusFactory::CheckOptions(const std::string& spec) const {
    const BusTarget target = ParseBusSpec(spec, schemes_);
    if (target.kind != BusKind::Registered) return;
    if (const OptionCheck& check = schemes_.at(target.scheme).Check) check(target.rest);
}

// Returns an empty text when it finds nothing to object to. It judges the spec without creating a
// backend, so opening may still fail, for instance when a library file is missing.
std::string BusFactory::Problem(const std::string& busSpec) const {
    const BusTarget target = ParseBusSpec(busSpec, schemes_);
    switch (target.kind) {
    case BusKind::Registered:
        if (target.rest.find(';') != std::string::npos) return "its options hold a ';'";
        return {};
    case BusKind::Library:
        // ParseBusSpec also yields Library for a text whose scheme is not a plain name, such as
        // "my bus"; without a path separator or library ending that text is reported here.
        if (busSpec.find_first_of("/\\") != std::string::npos || busSpec.find(".so") != std::string::npos ||
            busSpec.find(".dll") != std::string::npos || busSpec.find(".dylib") != std::string::npos)
            return {};
        return "neither a bus of this program, nor PLUGIN:INTERFACE, nor the path of a driver library";
    case BusKind::VirtualBus:
        // Parsed only for its exception, whose text becomes the problem.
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
    // The cast keeps UTF-8 bytes above 0x7F from comparing as negative where char is signed, which
    // would count them as blanks.
    for (char c : target.rest)
        if (static_cast<unsigned char>(c) <= ' ' || c == ';') return "the interface name holds blanks or ';'";
    return {};
}

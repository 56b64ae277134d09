#pragma once
// Opening a bus from its setting. Each program's main makes one BusFactory, registers the schemes it
// brings (the simulated bus: sim/register.h) and hands the factory down; whoever opens a bus owns it.
//
// Bus settings:
//   sim[:options]          the built-in simulated bus (options are the simulator's, see sim/register.h)
//   virtualcan:INTERFACE   Qt's virtual CAN bus (can0, can1, tcp://HOST:PORT/can0), through our own
//                          client of its line protocol (see can/virtualbus.h)
//   PLUGIN:INTERFACE       a Qt SerialBus CAN plugin, for example socketcan:can0 or peakcan:usb0; split at
//                          the first ':'
//   a path to a library    a shared library that exports the driver's seven entries by name: a name
//                          ending in .so, .dll or .dylib, or a path with '/' or '\' before any ':'
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "can/bus.h"
#include "can/wire.h"
#include "util/bitrate.h"
#include "util/errors.h"

class VirtualBusHost;

// What to open.
struct BusChoice {
    std::string Bus; // the bus setting; empty: DefaultBusSpec()
    uint32_t BitRate = kDefaultBitRate;
};

// The adapter was there but refused to open (its driver's status); the text is the window's. Unanswered
// names the driver's call that did not return, when that was why (CanBackend::UnansweredCall).
class BusInitError : public Exception {
public:
    explicit BusInitError(uint32_t status, std::string unanswered = {})
        : Exception("Fehler beim der Initialisierung der Hardware"), status_(status),
          unanswered_(std::move(unanswered)) {}
    uint32_t Status() const { return status_; }
    const std::string& Unanswered() const { return unanswered_; }

private:
    uint32_t status_;
    std::string unanswered_;
};

// socketcan:can0, or the PCAN-Light USB library where that is the platform's adapter.
std::string DefaultBusSpec();

class BusFactory {
public:
    // Makes the backend of a registered scheme; options is the text after "scheme:" (may be empty). Raises
    // Exception when the options are bad or the bus cannot be reached.
    using Maker = std::function<std::unique_ptr<CanBackend>(const std::string& options, Clock& clock)>;
    // Raises Exception naming what is wrong with a scheme's options, without opening anything.
    using OptionCheck = std::function<void(const std::string& options)>;

    explicit BusFactory(Clock& clock);
    ~BusFactory();
    BusFactory(const BusFactory&) = delete;
    BusFactory& operator=(const BusFactory&) = delete;

    void Register(const std::string& scheme, Maker maker, OptionCheck check = {});
    // How this program is on the virtual bus: whether a relay that it comes to host holds each frame for its
    // time on the wire at the bus's bit rate (it does unless told otherwise) or passes it on at once, and
    // how the frames that wait in its transmit queue there leave it.
    struct VirtualBusUse {
        bool PacedRelay = true;
        TransmitOrder Order = TransmitOrder::AsGiven;
    };
    void SetVirtualBusUse(const VirtualBusUse& use);
    // The registered schemes, sorted (for messages that list what is available).
    std::vector<std::string> Schemes() const;
    Clock& GetClock() const { return clock_; }

    // Opens the bus. Raises BusInitError when the adapter refused to open, and Exception with a message
    // that names the bus setting when it cannot be reached ("Can´t load driver dll!", the missing-entry
    // text of a driver library, a plugin or relay that is not there).
    std::unique_ptr<Bus> Open(const BusChoice& choice) const;

    // Raises Exception when the setting names a registered scheme with options it does not take: bad input
    // that is found before anything opens.
    void CheckOptions(const std::string& spec) const;
    // Why a bus setting names no bus this program can reach, judged by its form only (whether the bus is
    // there shows when it is opened); empty when it may.
    std::string Problem(const std::string& spec) const;

private:
    struct Scheme {
        Maker Make;
        OptionCheck Check;
    };
    Clock& clock_;
    std::map<std::string, Scheme> schemes_;
    // The virtual bus relays this program hosts, on the factory's clock: they live as long as the factory.
    std::unique_ptr<VirtualBusHost> relays_;
    TransmitOrder virtualBusOrder_ = TransmitOrder::AsGiven;
};

// The bus a program works on: made by its main with the program's factory and the bus it is to open, handed
// down to whoever opens it (the window at start-up, a command's session) and kept by main, so that the bus
// outlives everything that uses it.
class BusConnection {
public:
    BusConnection(const BusFactory& buses, BusChoice choice) : buses_(buses), choice_(std::move(choice)) {}
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // Opens the chosen bus, closing the one that is open first. Raises as BusFactory::Open; no bus is open
    // then.
    Bus& Open() {
        bus_.reset();
        bus_ = buses_.Open(choice_);
        return *bus_;
    }
    // Chooses another bus; the open one stays until the next Open.
    void Choose(BusChoice choice) { choice_ = std::move(choice); }
    void Close() { bus_.reset(); }
    // Makes bus, opened for choice, the open one and choice the chosen; hands back the bus that was open,
    // for its owner to close where it may wait for it.
    std::unique_ptr<Bus> Adopt(BusChoice choice, std::unique_ptr<Bus> bus) {
        choice_ = std::move(choice);
        bus_.swap(bus);
        return bus;
    }
    // Lets go of the open bus, for its owner to close; the choice stays.
    std::unique_ptr<Bus> Release() { return std::move(bus_); }

    // The open bus, or null.
    Bus* Current() const { return bus_.get(); }
    const BusChoice& Choice() const { return choice_; }
    // The bus setting that Open uses: the choice, or the platform's default.
    std::string Setting() const { return choice_.Bus.empty() ? DefaultBusSpec() : choice_.Bus; }
    const BusFactory& Factory() const { return buses_; }

private:
    const BusFactory& buses_;
    BusChoice choice_;
    std::unique_ptr<Bus> bus_;
};

#include "production/station.h"

#include <QtEndian>
#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "device/devtools.h"
#include "device/discovery.h"

namespace production {

namespace {

// A device on the bus: the source addresses it claims or is to claim, and the identity numbers of its
// NAMEs (the NAME's lowest 21 bits), by which its claims are told from another device's.
struct Present {
    std::set<std::pair<uint8_t, uint32_t>> Claims;
    uint8_t Node = 0;
    bool Working = true;
    bool Heard = true; // it claimed in this round
    int Silent = 0;    // rounds without a claim since its work ended
    std::optional<DeviceResult> Result;
};

uint32_t IdentityBits(uint64_t name) {
    return static_cast<uint32_t>(name & 0x1FFFFF);
}

class Station {
public:
    Station(Bus& bus, uint16_t sdoTimeoutMs, const ProvisionOptions& options, const std::atomic<bool>* stop,
            const StationEvents& events)
        : bus_(bus), sdoTimeoutMs_(sdoTimeoutMs), options_(options), stop_(stop), events_(events) {}

    StationEnd Run() {
        bool waitingSaid = false;
        while (!Stopped()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (devices_.empty() && !waitingSaid && events_.Waiting) events_.Waiting();
                waitingSaid = waitingSaid || devices_.empty();
            }
            if (!Round(waitingSaid)) break;
            Reap();
            Deliver();
        }
        for (Worker& w : workers_) w.Thread.join();
        Deliver();
        return end_;
    }

private:
    bool Stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return (stop_ != nullptr && stop_->load()) || !end_.Error.empty();
    }

    void EndWith(const std::string& error, std::optional<int> exitCode = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!end_.Error.empty()) return;
        end_.Error = error;
        end_.ExitCode = exitCode;
    }

    // One request for claims and what comes within a round; false when the station is to end.
    bool Round(bool& waitingSaid) {
        const std::unique_ptr<Receiver> claims = bus_.Subscribe(AddressClaimFilter());
        const uint32_t sent = bus_.Send(RequestAddressClaimFrame());
        if (bus_.Lost()) {
            EndWith("The bus went away: " + DriverStatusText(bus_.LostStatus()), 1);
            return false;
        }
        if (sent != CAN_ERR_OK) {
            EndWith("The request for address claims was refused: " + DriverStatusText(sent), 1);
            return false;
        }
        CollectOptions collect;
        collect.Cancel = stop_;
        claims->Collect(
            bus_.GetClock().Now() + std::chrono::milliseconds(kStationRoundMs),
            [&](const TimedFrame& t) {
                if (!IsAddressClaimToGlobal(t.Frame)) return false;
                const uint64_t name = t.Frame.Len >= 8 ? qFromLittleEndian<uint64_t>(t.Frame.Data) : 0;
                if (Heard(static_cast<uint8_t>(std::min<uint32_t>(t.Frame.Id & 0xFF, kMaxSourceAddress)),
                          IdentityBits(name)))
                    waitingSaid = false;
                return false;
            },
            collect);
        if (bus_.Lost()) {
            EndWith("The bus went away: " + DriverStatusText(bus_.LostStatus()), 1);
            return false;
        }
        Gone();
        return true;
    }

    // A claim: of a device the station knows, or of a new one, which is provisioned at once; true for a new.
    bool Heard(uint8_t sa, uint32_t identity) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Present& d : devices_)
            if (d.Claims.count({sa, identity}) != 0) {
                d.Heard = true;
                return false;
            }
        if ((stop_ != nullptr && stop_->load()) || !end_.Error.empty()) return false;
        Present& d = devices_.emplace_back();
        d.Claims.insert({sa, identity});
        d.Node = NodeIdOfSourceAddress(sa);
        if (events_.Working) events_.Working(d.Node);
        Worker& w = workers_.emplace_back();
        w.Thread = std::thread([this, &d, &w] {
            Provision(d);
            w.Done = true;
        });
        return true;
    }

    void Provision(Present& d) {
        ProvisionOptions options = options_;
        if (options.Work == nullptr) options.Work = &work_;
        options.Claiming = [this, &d](uint8_t sa, uint64_t name) {
            std::lock_guard<std::mutex> lock(mutex_);
            d.Claims.insert({sa, IdentityBits(name)});
        };
        DeviceResult r =
            ProvisionDevice(SdoClient(bus_, d.Node, sdoTimeoutMs_, options_.SdoRetries), options);
        {
            std::lock_guard<std::mutex> lock(doneMutex_);
            if (events_.Done) events_.Done(r);
            if (events_.Leaving) events_.Leaving(r);
        }
        if (r.Record.Where == RecordStatus::Place::Lost)
            EndWith("The station stops: a record could be kept nowhere: " + r.Record.Error);
        std::lock_guard<std::mutex> lock(mutex_);
        (r.Passed() ? end_.Passed : r.Result == AttemptResult::Partial ? end_.Partial : end_.Failed) += 1;
        d.Working = false;
        d.Heard = true;
        d.Silent = 0;
        d.Result = std::move(r);
    }

    // The devices whose work ended and that claimed in none of the last two rounds have left. A round in
    // which other devices were still being written counts for none: their transfers come before an address
    // claim on the bus, which may not get through until they end.
    void Gone() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool busy =
            std::any_of(devices_.begin(), devices_.end(), [](const Present& d) { return d.Working; });
        for (auto it = devices_.begin(); it != devices_.end();) {
            Present& d = *it;
            if (d.Working) {
                ++it;
                continue;
            }
            d.Silent = d.Heard ? 0 : d.Silent + (busy ? 0 : 1);
            d.Heard = false;
            if (d.Silent < 2) {
                ++it;
                continue;
            }
            if (events_.Left) events_.Left(d.Node);
            it = devices_.erase(it);
        }
    }

    // Joins the threads of the devices whose work ended.
    void Reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (!it->Done) {
                ++it;
                continue;
            }
            it->Thread.join();
            it = workers_.erase(it);
        }
    }

    void Deliver() {
        if (options_.Log == nullptr || options_.DryRun) return;
        const std::size_t waiting = options_.Log->Deliver();
        if (waiting != waiting_ && events_.Records) events_.Records(waiting);
        waiting_ = waiting;
    }

    Bus& bus_;
    uint16_t sdoTimeoutMs_;
    const ProvisionOptions& options_;
    const std::atomic<bool>* stop_;
    const StationEvents& events_;
    std::mutex mutex_;     // the devices, the end
    std::mutex doneMutex_; // one Done at a time
    BusWork work_;
    std::list<Present> devices_;
    struct Worker {
        std::thread Thread;
        std::atomic<bool> Done{false};
    };
    std::list<Worker> workers_; // only the station's thread adds and removes

    StationEnd end_;
    std::size_t waiting_ = 0;
};

} // namespace

StationEnd RunStation(Bus& bus, uint16_t sdoTimeoutMs, const ProvisionOptions& options,
                      const std::atomic<bool>* stop, const StationEvents& events) {
    Station station(bus, sdoTimeoutMs, options, stop, events);
    return station.Run();
}

std::vector<StationEnd> RunStations(const std::vector<StationBus>& buses, uint16_t sdoTimeoutMs,
                                    const ProvisionOptions& options, const std::atomic<bool>* stop,
                                    const StationEventsOf& events,
                                    const std::function<void(std::size_t bus, const StationEnd&)>& ended) {
    std::mutex doneMutex; // one Done or Leaving at a time, whichever bus
    std::vector<StationEvents> each(buses.size());
    std::vector<ProvisionOptions> onBus(buses.size(), options);
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (events) each[i] = events(i);
        for (auto* handler : {&each[i].Done, &each[i].Leaving})
            if (*handler)
                *handler = [&doneMutex, handler = std::move(*handler)](const DeviceResult& r) {
                    std::lock_guard<std::mutex> lock(doneMutex);
                    handler(r);
                };
        onBus[i].Bus = buses[i].Name;
    }
    std::vector<StationEnd> ends(buses.size());
    std::vector<std::thread> threads;
    threads.reserve(buses.size());
    for (std::size_t i = 0; i < buses.size(); ++i)
        threads.emplace_back([&, i] {
            ends[i] = RunStation(*buses[i].On, sdoTimeoutMs, onBus[i], stop, each[i]);
            if (ended) ended(i, ends[i]);
        });
    for (std::thread& t : threads) t.join();
    return ends;
}

std::string CountsText(int passed, int partial, int failed) {
    return std::to_string(passed) + " passed, " + std::to_string(partial) + " partial, " +
           std::to_string(failed) + " failed";
}

} // namespace production

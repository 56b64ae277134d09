// Provisioning against simulated transmitters on a virtual clock: what is planned and written, what is
// recorded when, the image's own bytes, the station loop, and many devices at once.
#include <gtest/gtest.h>

#include <QtEndian>
#include <mutex>
#include <set>
#include <thread>

#include "device/eeprom.h"
#include "device/objectmap.h"
#include "production/discovery.h"
#include "production/provision.h"
#include "production/station.h"
#include "tests/sim_fixture.h"

using namespace production;

namespace {

Profile ProfileOf(const QByteArray& json) {
    return ParseProfile(json, ".", "test");
}

// The downloads the tool sent: subindex and value, in order.
std::vector<std::pair<int, uint32_t>> Downloads(SimBus& sim) {
    std::vector<std::pair<int, uint32_t>> out;
    for (const tCanFrame& f : sim.SentFrames())
        if ((f.Id & 0x780) == 0x600 && (f.Data[0] & 0xE0) == 0x20)
            out.emplace_back(f.Data[3], qFromLittleEndian<uint32_t>(&f.Data[4]));
    return out;
}

// Keeps the events the provisioning recorded, and when: how many downloads had gone out at each ("start 0",
// "identified 0", "written 68 1", "end pass").
class FakeLog : public AttemptLog {
public:
    explicit FakeLog(SimBus* sim) : sim_(sim) {}
    void Keep(AttemptEventKind kind, DeviceResult& a, const WriteStep* step) override {
        // Appended piece by piece: GCC's optimiser takes that without a false overlap warning.
        std::string call = EventKindName(kind);
        if (kind == AttemptEventKind::Written) call.append(" ").append(std::to_string(step->Subindex));
        call.append(" ").append(kind == AttemptEventKind::End ? std::string(ResultName(a.Result))
                                                              : std::to_string(Downloads(*sim_).size()));
        if (kind == AttemptEventKind::Identified) {
            EXPECT_TRUE(a.Before.Complete());
        }
        Calls.push_back(call);
        if (FailOn == kind) throw RecordError("disk full");
        a.Record.Where = RecordStatus::Place::Stored;
        a.Record.Events += 1;
    }
    std::optional<EarlierAttempt> Interrupted(const DeviceResult&) override { return std::nullopt; }
    std::vector<std::string> Calls;
    std::optional<AttemptEventKind> FailOn;

private:
    SimBus* sim_;
};

class Provisioning : public ::testing::Test, public SimOnBus {
protected:
    Provisioning() : SimOnBus("measure=0") {}
    DeviceResult Provision(const Profile& profile, AttemptLog* log = nullptr, bool dryRun = false,
                           uint8_t node = 0, bool reset = true) {
        ProvisionOptions o;
        o.UsedProfile = &profile;
        o.Code = kSimDefaultCode;
        o.Log = log;
        o.DryRun = dryRun;
        o.Reset = reset;
        return ProvisionDevice(SdoClient(*bus, node), o);
    }
};

TEST_F(Provisioning, WritesOnlyWhatDiffersAndRecordsBeforeTheFirstWrite) {
    struct Case {
        const char* Name;
        QByteArray Json;
        std::vector<std::pair<int, uint32_t>> Written; // subindex, value
        std::vector<std::string> Changes;              // profile keys
    };
    const std::vector<Case> cases = {
        {"nothing differs",
         R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 500, "priority": 6}})",
         {},
         {}},
        {"the rate",
         R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 200}})",
         {{68, 200}, {69, 0}},
         {"trr_ms"}},
        {"a NAME field and the source address",
         R"({"format": "pelmora-profile/1", "configuration": {"function": 9, "source_address": 133}})",
         {{6, 9}, {9, 133}},
         {"source_address", "function"}},
        // A new pair gets its own default rate, resolution, data length and start byte.
        {"another parameter",
         R"({"format": "pelmora-profile/1", "configuration": {"pgn": 65263, "spn": 94}})",
         {{15, 94}, {71, 0}},
         {"spn", "start_byte"}},
    };
    for (const Case& c : cases) {
        Start("measure=0");
        const auto own = Eeprom();
        FakeLog log(sim);
        const Profile profile = ProfileOf(c.Json);
        const DeviceResult r = Provision(profile, &log);
        EXPECT_TRUE(r.Passed()) << c.Name << ": " << r.Error;
        EXPECT_TRUE(r.Verified) << c.Name;
        EXPECT_EQ(Downloads(*sim), c.Written) << c.Name;
        std::vector<std::string> changes;
        for (const FieldChange& ch : r.Plan.Changes) changes.push_back(ch.Key);
        EXPECT_EQ(changes, c.Changes) << c.Name;
        // The start and the state before the first write, each confirmed write as it came, the end.
        std::vector<std::string> calls = {"start 0", "identified 0"};
        for (std::size_t k = 0; k < c.Written.size(); ++k)
            calls.push_back("written " + std::to_string(c.Written[k].first) + " " + std::to_string(k + 1));
        calls.push_back("end pass");
        EXPECT_EQ(log.Calls, calls) << c.Name;
        ASSERT_TRUE(r.After) << c.Name;
        EXPECT_TRUE(PlanDevice(profile, *r.After).NothingToWrite()) << c.Name;
        EXPECT_EQ(r.Before.Crc(), Crc8(&own[0x11], 0x33 - 0x11 + 1)) << c.Name;
    }
}

TEST_F(Provisioning, RefusedOrUnreadDevicesAreNotWritten) {
    struct Case {
        const char* Name;
        std::string Sim;
        QByteArray Json;
        const char* Error;
        AttemptResult Result;
    };
    const std::vector<Case> cases = {
        {"wrong product code", "measure=0",
         R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}, "checks": {"product_code": 4712}})",
         "Wrong variant: product code 4711 is not the profile's 4712", AttemptResult::Fail},
        {"wrong firmware and range", "measure=0",
         R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}, "checks": {"firmware_revision": ["2.0", "2.1"], "pressure_range_high": 400}})",
         "Wrong variant: firmware revision 1.2 is not the profile's 2.0 or 2.1; pressure range high 250 is "
         "not the profile's 400",
         AttemptResult::Fail},
        {"not in the plan", "measure=0",
         R"({"format": "pelmora-profile/1", "address_plan": [{"serial_number": 1, "source_address": 144}]})",
         "Not in the address plan: serial number 74565, identity number 74565, node 0", AttemptResult::Fail},
        {"wrong access code", "measure=0,code=11223344",
         R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})",
         "Service access to node ID 0 refused: SDO-Abort: ", AttemptResult::Fail},
        {"silent", "measure=0,silent", R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})",
         "Can not connect to node ID 0 !", AttemptResult::Fail},
    };
    for (const Case& c : cases) {
        Start(c.Sim);
        FakeLog log(sim);
        const DeviceResult r = Provision(ProfileOf(c.Json), &log);
        EXPECT_EQ(r.Result, c.Result) << c.Name;
        EXPECT_EQ(r.Error.rfind(c.Error, 0), 0u) << c.Name << ": " << r.Error;
        EXPECT_TRUE(Downloads(*sim).empty()) << c.Name;
        EXPECT_EQ(log.Calls.back(), "end fail") << c.Name;
        EXPECT_EQ(log.Calls.size(), 2u) << c.Name; // never identified for writing
    }
    // A record that cannot be begun: the device is not even asked.
    Start("measure=0");
    FakeLog failing(sim);
    failing.FailOn = AttemptEventKind::Start;
    const DeviceResult r = Provision(
        ProfileOf(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})"), &failing);
    EXPECT_EQ(r.Record.Where, RecordStatus::Place::Lost);
    EXPECT_EQ(r.Error, "The attempt could not be recorded: disk full");
    EXPECT_TRUE(sim->SentFrames().empty());
}

// An event that can be kept nowhere: before the first write the device stays untouched; at a write the
// writing stops there; at the end the device's result stands, and beside it that its record is not stored.
TEST_F(Provisioning, ARecordKeptNowhereIsSaidBesideTheResult) {
    struct Case {
        AttemptEventKind FailOn;
        AttemptResult Result;
        std::vector<std::pair<int, uint32_t>> Written;
        const char* Error; // the start of the result's error; empty: none
    };
    const std::vector<Case> cases = {
        {AttemptEventKind::Identified,
         AttemptResult::Fail,
         {},
         "The attempt could not be recorded: disk full"},
        {AttemptEventKind::Written,
         AttemptResult::Partial,
         {{68, 200}},
         "The write stopped: its record could not be kept: disk full"},
        {AttemptEventKind::End, AttemptResult::Pass, {{68, 200}, {69, 0}}, ""},
    };
    for (const Case& c : cases) {
        Start("measure=0");
        FakeLog log(sim);
        log.FailOn = c.FailOn;
        const DeviceResult r = Provision(
            ProfileOf(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 200}})"), &log);
        const std::string what = EventKindName(c.FailOn);
        EXPECT_EQ(r.Result, c.Result) << what;
        EXPECT_EQ(Downloads(*sim), c.Written) << what;
        EXPECT_EQ(r.Record.Where, RecordStatus::Place::Lost) << what;
        EXPECT_EQ(r.Record.Error, "disk full") << what;
        EXPECT_EQ(r.Error.rfind(c.Error, 0), 0u) << what << ": " << r.Error;
        if (*c.Error == '\0') {
            EXPECT_TRUE(r.Error.empty()) << what << ": " << r.Error;
        }
        EXPECT_NE(ResultLine(r).find(" [record not stored]"), std::string::npos) << ResultLine(r);
        EXPECT_EQ(log.Calls.back().rfind(what, 0), 0u) << what; // nothing kept after it
    }
}

TEST_F(Provisioning, ADryRunReadsOnlyAndRecordsNothing) {
    FakeLog log(sim);
    const DeviceResult r = Provision(
        ProfileOf(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100, "ecu_instance": 3}})"),
        &log, true);
    EXPECT_TRUE(r.DryRun);
    EXPECT_TRUE(log.Calls.empty());
    EXPECT_TRUE(Downloads(*sim).empty());
    ASSERT_EQ(r.Plan.Changes.size(), 2u);
    EXPECT_EQ(ChangeText(r.Plan.Changes[0]), "ECU Instance: 0 -> 3");
    EXPECT_EQ(ChangeText(r.Plan.Changes[1]), "TRR [ms]: 500 -> 100");
    EXPECT_EQ(r.Plan.Steps.Steps.size(), 3u); // NAME byte 4, the rate's two bytes
}

TEST_F(Provisioning, AMidWriteFaultIsPartialWithTheReport) {
    // The requests before the first write: the reads (no vendor id: no check needs it), the write's probe.
    constexpr uint64_t kBefore = 70;
    struct Case {
        const char* Name;
        QByteArray Json;
        std::vector<uint8_t> Written, NotConfirmed;
    };
    const std::vector<Case> cases = {
        {"silent after the first byte of the rate",
         R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})",
         {68},
         {69}},
        // A write that may have landed changed the device as far as anyone knows: not untouched.
        {"the only write unanswered",
         R"({"format": "pelmora-profile/1", "configuration": {"source_address": 144}})",
         {},
         {9}},
    };
    for (const Case& c : cases) {
        Start("measure=0");
        Fault([&](SimFaults& f) { f.SilentAfter = static_cast<uint32_t>(kBefore + c.Written.size()); });
        FakeLog log(sim);
        const DeviceResult r = Provision(ProfileOf(c.Json), &log);
        EXPECT_EQ(r.Result, AttemptResult::Partial) << c.Name;
        EXPECT_EQ(r.Report.Subindices(StepState::Written), c.Written) << c.Name;
        EXPECT_EQ(r.Report.Subindices(StepState::NotConfirmed), c.NotConfirmed) << c.Name;
        ASSERT_TRUE(r.Failure) << c.Name;
        EXPECT_EQ(r.Failure->Result, TransferResult::Timeout) << c.Name;
        EXPECT_FALSE(r.After) << c.Name; // the device does not answer any more
        EXPECT_EQ(r.Address, AddressState::Unchanged) << c.Name;
        EXPECT_EQ(log.Calls.back(), "end partial") << c.Name;
    }
}

// An image and a configuration that set the same bytes make one target: each byte is written once, with the
// configuration's value, the device then holds the target, and another run finds nothing to do. A byte of
// the image that does not take its value is named.
TEST_F(Provisioning, AnImageAndAConfigurationMakeOneTarget) {
    std::array<uint8_t, 256> image = SimTransmitter::DefaultContent(0x85);
    image[cfg::Trr] = 0xC8; // 200 ms
    image[cfg::Trr + 1] = 0;
    image[0x60] = 0x42;
    Profile profile = ProfileOf(
        R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100, "source_address": 144}})");
    profile.Image = image;
    const std::vector<std::pair<int, uint32_t>> once = {{9, 144}, {68, 100}, {69, 0}, {0x60, 0x42}};

    DeviceResult first = Provision(profile);
    ASSERT_TRUE(first.Passed()) << first.Error;
    EXPECT_EQ(Downloads(*sim), once);
    std::vector<int> imageBytes;
    for (const EepromChange& c : first.Plan.EepromChanges) imageBytes.push_back(c.Byte);
    EXPECT_EQ(imageBytes, (std::vector<int>{0x60})); // the others are the configuration's
    EXPECT_EQ(first.NodeAfter, 16);
    ASSERT_TRUE(first.After);
    EXPECT_TRUE(TargetDifferences(first.Plan, first.After->Bytes).empty());

    sim->ClearSentFrames();
    const DeviceResult again = Provision(profile, nullptr, false, 16);
    ASSERT_TRUE(again.Passed()) << again.Error;
    EXPECT_TRUE(Downloads(*sim).empty());
    const DeviceResult dry = Provision(profile, nullptr, true, 16);
    EXPECT_TRUE(dry.Plan.Changes.empty());
    EXPECT_TRUE(dry.Plan.EepromChanges.empty());
    EXPECT_TRUE(dry.Plan.NothingToWrite());

    // An image byte that the device confirms but keeps as it was.
    Start("measure=0");
    Fault([](SimFaults& f) { f.KeepOn = {0x60}; });
    const DeviceResult kept = Provision(profile);
    EXPECT_EQ(kept.Result, AttemptResult::Partial);
    ASSERT_EQ(kept.Mismatches.size(), 1u);
    EXPECT_EQ(kept.Mismatches[0], "byte 60 (row 6x, column x0): written 42, read FF");
    EXPECT_EQ(kept.Error, "1 value reads back differently");
}

// The vendor id (0x1018/1) is asked for only when a check wants it.
TEST_F(Provisioning, TheVendorIdIsReadOnlyForItsCheck) {
    for (const auto& [json, asked] :
         {std::pair{QByteArray(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 500}})"),
                    false},
          std::pair{QByteArray(R"({"format": "pelmora-profile/1", "checks": {"vendor_id": 291}})"), true}}) {
        Start("measure=0");
        const DeviceResult r = Provision(ProfileOf(json));
        EXPECT_TRUE(r.Passed()) << r.Error;
        const auto requests = Requests();
        const bool vendorId = std::find(requests.begin(), requests.end(),
                                        std::pair<uint16_t, uint8_t>{0x1018, 1}) != requests.end();
        EXPECT_EQ(vendorId, asked) << json.toStdString();
        EXPECT_EQ(r.Before.Identity.SerialNumber, 74565u);
    }
}

// A device whose source address changes is reset at the end and passes once it claims its new address,
// which it answers on then; without the reset it keeps the old one until its next.
TEST_F(Provisioning, ANewSourceAddressIsActiveBeforeThePass) {
    const Profile profile =
        ProfileOf(R"({"format": "pelmora-profile/1", "configuration": {"source_address": 144}})");
    for (const bool reset : {true, false}) {
        Start("measure=0");
        const DeviceResult r = Provision(profile, nullptr, false, 0, reset);
        ASSERT_TRUE(r.Passed()) << r.Error;
        EXPECT_EQ(r.SourceAddress(), 144);
        EXPECT_EQ(r.Before.SourceAddress(), 0x80);
        uint8_t claims = 0;
        sim->WithTransmitter(0, [&](SimTransmitter& tx) { claims = tx.SourceAddress(); });
        const std::vector<tCanFrame> sent = sim->SentFrames();
        const bool nmtSent = std::any_of(sent.begin(), sent.end(), [](const tCanFrame& f) {
            return f.Id == 0 && (f.MsgType & MSGTYPE_EXTENDED) == 0 && f.Data[0] == 0x81;
        });
        EXPECT_EQ(nmtSent, reset);
        if (reset) {
            EXPECT_EQ(r.Address, AddressState::Active);
            EXPECT_EQ(r.NodeAfter, 16);
            EXPECT_EQ(claims, 144);
            EXPECT_EQ(r.After->Identity.NodeId, 16); // read on its new node
        } else {
            EXPECT_EQ(r.Address, AddressState::AfterReset);
            EXPECT_FALSE(r.NodeAfter);
            EXPECT_EQ(claims, 0x80);
            const auto lines = ReportLines(r);
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Source address 144 active after reset"),
                      lines.end());
        }
    }
}

TEST_F(Provisioning, AnImageKeepsTheDevicesOwnBytes) {
    // The image of another device: other identity number and date, another rate and range.
    std::array<uint8_t, 256> image = SimTransmitter::DefaultContent(0x80);
    image[1] = 0x99;
    image[cfg::Day] = 1;
    image[cfg::Trr] = 0xC8;
    image[cfg::Trr + 1] = 0;
    image[0x60] = 0x42;
    Profile profile = ProfileOf(R"({"format": "pelmora-profile/1"})");
    profile.Image = image;
    const auto own = Eeprom();
    const DeviceResult r = Provision(profile);
    ASSERT_TRUE(r.Passed()) << r.Error;
    const auto held = Eeprom();
    EXPECT_EQ(held[1], own[1]);
    EXPECT_EQ(held[cfg::Day], own[cfg::Day]);
    EXPECT_EQ(held[cfg::Trr], 0xC8);
    EXPECT_EQ(held[0x60], 0x42);
    std::vector<int> changed;
    for (const EepromChange& c : r.Plan.EepromChanges) changed.push_back(c.Byte);
    EXPECT_EQ(changed, (std::vector<int>{cfg::Trr, cfg::Trr + 1, 0x60}));
    EXPECT_EQ(Downloads(*sim).size(), 3u); // and the configuration has nothing left to write
    ASSERT_TRUE(r.After);
    EXPECT_EQ(r.After->Crc(), Crc8(&held[0x11], 0x33 - 0x11 + 1));
}

// Discovery ends once the scan and the claims are complete (virtual clock): without a count at the end of the
// scan's reply window, with one as soon as that many devices both claimed and answered, and it waits for
// expected devices that do not come as long as it may. A device that claims but does not answer is found by
// its claim.
TEST(ProductionDiscovery, EndsWhenScanAndClaimsAreComplete) {
    using std::chrono::milliseconds;
    struct Case {
        const char* Name;
        std::string Sim;
        std::size_t Expected;
        std::vector<uint8_t> Nodes;
        milliseconds AtLeast, Below;
    };
    const std::vector<Case> cases = {
        {"any number",
         "measure=0,sa=0x80,sa=0x81,sa=0x82",
         0,
         {0, 1, 2},
         milliseconds(150),
         milliseconds(160)},
        {"as many as expected",
         "measure=0,sa=0x80,sa=0x81,sa=0x82",
         3,
         {0, 1, 2},
         milliseconds(0),
         milliseconds(10)},
        {"one expected is missing",
         "measure=0,sa=0x80,sa=0x81,sa=0x82",
         4,
         {0, 1, 2},
         milliseconds(1500),
         milliseconds(1510)},
        {"answering slowly",
         "measure=0,delay=40,sa=0x80,sa=0x81",
         2,
         {0, 1},
         milliseconds(40),
         milliseconds(50)},
        {"claims but answers nothing",
         "measure=0,silent,sa=0x90,sa=0x91",
         2,
         {16, 17},
         milliseconds(150),
         milliseconds(160)},
    };
    for (const Case& c : cases) {
        SimOnBus sim(c.Sim);
        DiscoveryOptions options;
        options.WaitMs = 1500;
        options.SdoTimeoutMs = 150;
        options.Expected = c.Expected;
        const auto start = sim.clock.Elapsed();
        const Discovery found = FindTransmitters(*sim.bus, options);
        const auto took = std::chrono::duration_cast<milliseconds>(sim.clock.Elapsed() - start);
        EXPECT_EQ(found.Nodes, c.Nodes) << c.Name;
        EXPECT_GE(took, c.AtLeast) << c.Name;
        EXPECT_LT(took, c.Below) << c.Name;
        EXPECT_EQ(found.DriverStatus, 0u) << c.Name;
    }
}

// Many devices at once, each on its own thread and SDO client on one bus (real time: the virtual clock
// moves for one waiter at a time).
TEST(ProductionParallel, EveryDeviceHoldsItsPlannedAddress) {
    Clock& clock = SteadyClock();
    auto owned = SimBus::FromOptions("measure=0,sa=0x80,sa=0x81,sa=0x82,sa=0x83,sa=0x84,sa=0x85", clock,
                                     kSimDefaultCode);
    SimBus* sim = owned.get();
    Bus bus(std::move(owned), clock);
    bus.Open(kDefaultBitRate);
    const Profile profile = ProfileOf(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 250},
        "address_plan": [{"node_id": 0, "source_address": 200}, {"node_id": 1, "source_address": 201},
                         {"node_id": 2, "source_address": 202}, {"node_id": 3, "source_address": 203},
                         {"node_id": 4, "source_address": 204}, {"node_id": 5, "source_address": 205}]})");
    ProvisionOptions o;
    o.UsedProfile = &profile;
    o.Code = kSimDefaultCode;
    std::vector<uint8_t> done;
    const std::vector<DeviceResult> results = ProvisionAll(
        bus, {0, 1, 2, 3, 4, 5}, 1000, o, [&](const DeviceResult& r) { done.push_back(r.Node); });
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(done.size(), 6u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i].Passed()) << i << ": " << results[i].Error;
        EXPECT_EQ(results[i].Node, i);
        const auto held = sim->Eeprom(i);
        EXPECT_EQ(held[cfg::SourceAddress], 200 + i);
        EXPECT_EQ(held[cfg::Trr], 250);
        // Reset (node 0 only once the others were done) and claimed: the new address is the one in use.
        EXPECT_EQ(results[i].Address, AddressState::Active) << i;
        EXPECT_EQ(results[i].NodeAfter, (200 + i) & 0x7F) << i;
        sim->WithTransmitter(i, [&](SimTransmitter& tx) { EXPECT_EQ(tx.SourceAddress(), 200 + i); });
    }
    // Discovery finds all six, on the nodes of their new addresses.
    DiscoveryOptions discovery;
    discovery.WaitMs = 300;
    discovery.SdoTimeoutMs = 200;
    EXPECT_EQ(FindTransmitters(bus, discovery).Nodes, (std::vector<uint8_t>{72, 73, 74, 75, 76, 77}));
}

// The station takes every device that claims, several at once, each once, and stops after the devices in
// work (real time, as above).
TEST(ProductionStation, TakesEveryDeviceOnceAndStopsAfterThoseInWork) {
    Clock& clock = SteadyClock();
    auto owned = SimBus::FromOptions("measure=0,sa=0x81,sa=0x82,sa=0x83", clock, kSimDefaultCode);
    SimBus* sim = owned.get();
    Bus bus(std::move(owned), clock);
    const Profile profile = ProfileOf(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})");
    ProvisionOptions o;
    o.UsedProfile = &profile;
    o.Code = kSimDefaultCode;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> events;
    int done = 0;
    StationEvents e;
    e.Waiting = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("waiting");
    };
    e.Working = [&](uint8_t node) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("working " + std::to_string(node));
    };
    e.Done = [&](const DeviceResult& r) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back((r.Passed() ? "pass " : "fail " + r.Error + " ") + std::to_string(r.Node));
        if (++done == 3) stop = true; // ends after these devices
    };
    bus.Open(kDefaultBitRate);
    const StationEnd end = RunStation(bus, kDefaultSdoTimeoutMs, o, &stop, e);
    EXPECT_EQ(end.Passed, 3);
    EXPECT_EQ(end.Failed, 0);
    EXPECT_TRUE(end.Error.empty()) << end.Error;
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0], "waiting");
    std::multiset<std::string> rest(events.begin() + 1, events.end());
    EXPECT_EQ(rest, (std::multiset<std::string>{"working 1", "working 2", "working 3", "pass 1", "pass 2",
                                                "pass 3"}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sim->Eeprom(i)[cfg::Trr], 100) << i;
}

} // namespace

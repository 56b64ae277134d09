// The node scan on the simulated bus with a virtual clock: every node of the range is asked at once and the
// replies are collected in one reply window, so a scan of 127 nodes costs one time-out; what the nodes that
// answered hold in 0x1018 is read; faults end or mark it as they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "can/bus.h"
#include "device/discovery.h"
#include "device/objectmap.h"
#include "device/scan.h"
#include "j1939/coding.h"
#include "tests/answering_backend.h"
#include "tests/sim_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kTimeoutMs = 150;

class Scan : public ::testing::Test, public SimOnBus {
protected:
    void Open(const std::string& options) { Start(options); }

    // Node ids of the upload requests of (index, subindex) that went out, in order.
    std::vector<int> RequestsFor(uint16_t index, uint8_t subindex) const {
        std::vector<int> nodes;
        for (const tCanFrame& f : sim->SentFrames())
            if ((f.Id & 0x780) == 0x600 && f.Data[0] == 0x40 && (f.Data[1] | f.Data[2] << 8) == index &&
                f.Data[3] == subindex)
                nodes.push_back(static_cast<int>(f.Id - 0x600));
        return nodes;
    }

    void Fault(const std::function<void(SimFaults&)>& change) {
        SimFaults faults = sim->Faults();
        change(faults);
        sim->SetFaults(faults);
    }
};

TEST_F(Scan, FindsEveryNodeOfTheRangeInOneReplyWindowAndReadsItsIdentity) {
    Open("sa=0x81,sa=0x85,sa=0x90,measure=0");
    const auto image = sim->Eeprom(1);
    const uint32_t product = image[cfg::ProductCode] | image[cfg::ProductCode + 1] << 8 |
                             image[cfg::ProductCode + 2] << 16 |
                             static_cast<uint32_t>(image[cfg::ProductCode + 3]) << 24;
    // Each transmitter's serial number is the identity number of its own NAME.
    std::map<int, uint32_t> serials;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto bytes = sim->Eeprom(i);
        tJ1939Name name;
        DecodeJ1939Name(J1939NameFromBytes(
                            {bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8]}),
                        name);
        serials[NodeIdOfSourceAddress(bytes[cfg::SourceAddress])] = name.IdentityNumber;
    }
    EXPECT_EQ(std::set<uint32_t>({serials[1], serials[5], serials[16]}).size(), 3u)
        << "one serial number each";

    const Clock::TimePoint start = clock.Now();
    const ScanResult r = ScanNodes(*bus, 1, 127, kTimeoutMs);
    EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(kTimeoutMs)); // one window, not 127
    EXPECT_EQ(r.Probed, 127);
    EXPECT_EQ(r.DriverStatus, CAN_ERR_OK);
    ASSERT_EQ(r.Nodes.size(), 3u);
    std::vector<int> ids;
    for (const ScannedNode& n : r.Nodes) {
        ids.push_back(n.NodeId);
        EXPECT_EQ(n.VendorId, 0x123u) << int(n.NodeId);
        EXPECT_EQ(n.ProductCode, product) << int(n.NodeId);
        EXPECT_EQ(n.Revision, 0x00010002u) << int(n.NodeId);
        EXPECT_EQ(n.SerialNumber, serials[n.NodeId]) << int(n.NodeId);
        EXPECT_TRUE(n.Error.empty()) << n.Error;
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 5, 16}));

    // Every node once for the vendor id, before anything else; then only those that answered.
    std::vector<int> all(127);
    for (int i = 0; i < 127; ++i) all[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(RequestsFor(kIdentityObject, 1), all);
    for (uint8_t sub : {2, 3, 4}) EXPECT_EQ(RequestsFor(kIdentityObject, sub), ids) << int(sub);

    // A range takes only its own nodes, also when a node outside it answers (a stray reply of node 20).
    sim->ClearSentFrames();
    tCanFrame stray;
    stray.Id = 0x580 + 20;
    stray.Len = 8;
    const uint8_t strayData[8] = {0x43, 0x18, 0x10, 0x01, 0x23, 0x01, 0x00, 0x00};
    std::copy(std::begin(strayData), std::end(strayData), stray.Data);
    clock.CallAt(clock.Now() + 10ms, [&] { sim->Inject(stray); });
    const ScanResult some = ScanNodes(*bus, 2, 10, kTimeoutMs);
    ASSERT_EQ(some.Nodes.size(), 1u);
    EXPECT_EQ(some.Nodes[0].NodeId, 5);
    EXPECT_EQ(some.Probed, 9);
    EXPECT_EQ(RequestsFor(kIdentityObject, 1).front(), 2);
}

// A node that answers with an abort is there all the same; one that falls silent after the probe costs one
// time-out, not three; a refused send or a lost bus ends the scan with the driver's status.
TEST_F(Scan, FaultsMarkOrEndTheScan) {
    Open("sa=0x85,measure=0");
    Fault([](SimFaults& f) { f.AbortOn[{kIdentityObject, 1}] = 0x06020000; });
    ScanResult r = ScanNodes(*bus, 1, 127, kTimeoutMs);
    ASSERT_EQ(r.Nodes.size(), 1u);
    EXPECT_FALSE(r.Nodes[0].VendorId.has_value());
    EXPECT_EQ(r.Nodes[0].AbortCode, 0x06020000u);
    EXPECT_EQ(r.Nodes[0].Error, "0x1018/1: SDO Abort: OBJECT_DOES_NOT_EXIST");
    EXPECT_EQ(r.Nodes[0].Revision, 0x00010002u); // the rest is still read

    sim->SetFaults({});
    Fault([&](SimFaults& f) { f.SilentAfter = sim->Scheduler().SdoRequests() + 1; });
    // Every node of the range answered at once, so the window does not wait; the silent read costs its
    // time-out.
    Clock::TimePoint start = clock.Now();
    r = ScanNodes(*bus, 5, 5, kTimeoutMs);
    EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(kTimeoutMs));
    ASSERT_EQ(r.Nodes.size(), 1u);
    EXPECT_EQ(r.Nodes[0].VendorId, 0x123u);
    EXPECT_FALSE(r.Nodes[0].ProductCode.has_value());
    EXPECT_FALSE(r.Nodes[0].SerialNumber.has_value());
    EXPECT_EQ(r.Nodes[0].Error, "0x1018/2: Can't connect to node with ID 5 !");

    sim->SetFaults({});
    Fault([](SimFaults& f) { f.BusOff = true; });
    r = ScanNodes(*bus, 1, 127, kTimeoutMs);
    EXPECT_EQ(r.DriverStatus, CAN_ERR_BUSOFF);
    EXPECT_EQ(r.Probed, 0);
    EXPECT_TRUE(r.Nodes.empty());

    sim->SetFaults({});
    clock.CallAt(clock.Now() + 50ms, [this] { bus->Fault(CAN_ERR_ILLHW, true); });
    r = ScanNodes(*bus, 1, 127, kTimeoutMs);
    EXPECT_EQ(r.DriverStatus, CAN_ERR_ILLHW);
}

// An adapter whose transmit queue is full for a moment refuses a probe: the scan lets the queue drain and
// sends it again, so that no node of the range goes unasked.
TEST(ScanQueue, AProbeRefusedForAFullQueueIsSentAgain) {
    class Busy : public AnsweringBackend {
    public:
        Busy() : AnsweringBackend("busy") {}
        std::vector<uint32_t> sent;

    protected:
        uint32_t Answer(const tCanFrame& frame, BusSink& sink) override {
            if (frame.Id == 0x605 && !refusedOnce_) {
                refusedOnce_ = true;
                return CAN_ERR_QXMTFULL;
            }
            sent.push_back(frame.Id);
            if (frame.Id == 0x605 && frame.Data[0] == 0x40) {
                tCanFrame reply = frame;
                reply.Id = 0x585;
                reply.Data[0] = 0x43;
                sink.OnFrame(reply);
            }
            return CAN_ERR_OK;
        }

    private:
        bool refusedOnce_ = false;
    };
    VirtualClock clock;
    auto owned = std::make_unique<Busy>();
    Busy* backend = owned.get();
    const auto bus = OpenedBus(std::move(owned), clock);
    const ScanResult r = ScanNodes(*bus, 1, 10, kTimeoutMs);
    EXPECT_EQ(r.DriverStatus, CAN_ERR_OK);
    EXPECT_EQ(r.Probed, 10);
    ASSERT_EQ(r.Nodes.size(), 1u);
    EXPECT_EQ(r.Nodes[0].NodeId, 5);
    EXPECT_EQ(std::count(backend->sent.begin(), backend->sent.end(), 0x605u), 4); // the probe, then 1018/2..4
}

TEST_F(Scan, StopsOnCancel) {
    Open("sa=0x85,measure=0");
    std::atomic<bool> cancel{false};
    JobControl job;
    job.Cancel = &cancel;
    int lastDone = -1;
    job.Progress = [&](int done, int) {
        lastDone = done;
        if (done == 10) cancel = true;
    };
    const ScanResult r = ScanNodes(*bus, 1, 127, kTimeoutMs, job);
    EXPECT_TRUE(r.Cancelled);
    EXPECT_EQ(r.Probed, 10);
    EXPECT_EQ(lastDone, 10);
    EXPECT_TRUE(r.Nodes.empty());
}

} // namespace

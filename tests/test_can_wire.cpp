// The wire of the simulated buses on a virtual clock: each frame holds it for its own bits, waiting frames go
// in arbitration order, queues are bounded and send as given or by identifier, a node at another bit rate
// sees only errors, a node that leaves takes its frames, and injected errors, bus-off and full queues do what
// a controller does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "can/frametiming.h"
#include "can/wire.h"

using namespace std::chrono_literals;

namespace {

tCanFrame Parsed(const char* text) {
    const std::optional<tCanFrame> frame = ParseCanSend(text);
    EXPECT_TRUE(frame.has_value()) << text;
    return frame.value_or(tCanFrame{});
}

WireFaults With(const std::function<void(WireFaults&)>& set) {
    WireFaults faults;
    set(faults);
    return faults;
}

std::chrono::nanoseconds Duration(const tCanFrame& frame, uint32_t bitRate = 250000) {
    return std::chrono::nanoseconds(FrameDurationNs(frame, bitRate));
}

// A wire on a virtual clock that records what it tells: every frame carried (its sender, the frame, the
// time), error frames and state changes.
class WireBench {
public:
    struct Carried {
        CanWire::NodeId From;
        tCanFrame Frame;
        Clock::Duration At; // since the bench was made
    };
    struct State {
        CanWire::NodeId Node;
        uint32_t Status;
        Clock::Duration At;
    };

    explicit WireBench(bool paced = true, uint32_t bitRate = 250000)
        : wire(clock, Listener(), bitRate, paced), start(clock.Now()) {}

    CanWire::Listener Listener() {
        CanWire::Listener listener;
        listener.Carried = [this](CanWire::NodeId from, const tCanFrame& frame) {
            carried.push_back({from, frame, clock.Now() - start});
            if (answer) answer(from, frame);
        };
        listener.ErrorFrame = [this](CanWire::NodeId) { ++errorFrames; };
        listener.StateChanged = [this](CanWire::NodeId node, uint32_t status) {
            states.push_back({node, status, clock.Now() - start});
        };
        listener.OwnErrorFrame = [this](CanWire::NodeId node) { ++ownErrorFrames[node]; };
        return listener;
    }
    std::vector<uint32_t> Ids() const {
        std::vector<uint32_t> ids;
        for (const Carried& c : carried) ids.push_back(c.Frame.Id);
        return ids;
    }

    VirtualClock clock;
    std::vector<Carried> carried;
    std::vector<State> states;
    int errorFrames = 0;
    std::map<CanWire::NodeId, int> ownErrorFrames;
    std::function<void(CanWire::NodeId, const tCanFrame&)> answer;
    CanWire wire;
    Clock::TimePoint start;
};

} // namespace

// Frames sent back to back follow each other without a gap, each for its own bits (stuff bits counted from
// the frame itself, interframe space included); a node that answers a frame when it has it makes an exchange
// of two frame times. At 125 kbit/s everything takes twice as long.
TEST(CanWire, EachFrameHoldsTheWireForItsOwnBits) {
    for (const uint32_t bitRate : {250000u, 125000u}) {
        WireBench bench(true, bitRate);
        const CanWire::NodeId a = bench.wire.Join(8);
        const CanWire::NodeId b = bench.wire.Join(8);
        const std::vector<tCanFrame> frames = {Parsed("000#0000000000000000"), Parsed("555#55"),
                                               Parsed("1FBFEF82#FFFFFFFFFFFFFFFF"), Parsed("605#R")};
        for (const tCanFrame& f : frames) ASSERT_EQ(bench.wire.Send(a, f), CAN_ERR_OK);
        EXPECT_EQ(bench.wire.Waiting(a), frames.size());
        EXPECT_TRUE(bench.carried.empty()) << "nothing is carried before its last bit";

        bench.clock.Advance(1s);
        ASSERT_EQ(bench.carried.size(), frames.size());
        Clock::Duration end{};
        uint64_t bits = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            end += Duration(frames[i], bitRate);
            bits += static_cast<uint64_t>(CountFrameBits(frames[i]).Total());
            EXPECT_EQ(bench.carried[i].At, end) << i << " at " << bitRate;
            EXPECT_EQ(bench.carried[i].From, a);
        }
        EXPECT_EQ(bench.wire.Waiting(a), 0u);
        EXPECT_EQ(bench.wire.Totals().Frames, frames.size());
        EXPECT_EQ(bench.wire.Totals().Bits, bits);

        // b answers a request as soon as it has it.
        const tCanFrame request = Parsed("605#4000200000000000");
        const tCanFrame reply = Parsed("585#4F00200012000000");
        bench.answer = [&](CanWire::NodeId from, const tCanFrame& f) {
            if (from == a && f.Id == request.Id) bench.wire.Send(b, reply);
        };
        bench.carried.clear();
        const Clock::Duration sent = bench.clock.Now() - bench.start;
        ASSERT_EQ(bench.wire.Send(a, request), CAN_ERR_OK);
        bench.clock.Advance(1s);
        ASSERT_EQ(bench.carried.size(), 2u);
        EXPECT_EQ(bench.carried[1].From, b);
        EXPECT_EQ(bench.carried[1].At - sent, Duration(request, bitRate) + Duration(reply, bitRate));
    }
}

// Whoever wins arbitration: the first dominant bit of the arbitration field where two frames differ.
TEST(CanWire, ArbitrationOrder) {
    const struct {
        const char* Winner;
        const char* Loser;
    } pairs[] = {
        {"100#", "200#"},            // the lower identifier
        {"7FE#", "7FF#"},            // the last bit decides
        {"300#11", "0C000000#11"},   // base identifier 0x300 against base 0x300 of an extended frame
        {"300#R", "0C000000#"},      // a standard remote frame still wins by IDE
        {"300#", "300#R"},           // the data frame against the remote request of the same identifier
        {"0C000000#", "0C000000#R"}, // the same in the extended format
        {"0CF00400#", "18FEEE00#"},  // priority 3 against priority 6
        {"18FEEE00#", "18FEEF80#"},  // the same priority: the PGN
        {"18EEFF80#", "18EEFF85#"},  // the same PGN: the source address
        {"0BFFFFFF#", "300#"},       // an extended frame with the lower base identifier wins
    };
    for (const auto& p : pairs) {
        EXPECT_TRUE(WinsArbitration(Parsed(p.Winner), Parsed(p.Loser))) << p.Winner << " over " << p.Loser;
        EXPECT_FALSE(WinsArbitration(Parsed(p.Loser), Parsed(p.Winner))) << p.Loser << " under " << p.Winner;
    }
}

// Three senders whose frames wait while another is on the wire go lowest identifier first; each node's own
// frames keep the order it gave them, whatever their identifiers.
TEST(CanWire, WaitingFramesGoInArbitrationOrderAndEachQueueInItsOwn) {
    WireBench bench;
    const CanWire::NodeId busy = bench.wire.Join(4);
    const CanWire::NodeId a = bench.wire.Join(4);
    const CanWire::NodeId b = bench.wire.Join(4);
    const CanWire::NodeId c = bench.wire.Join(4);
    ASSERT_EQ(bench.wire.Send(busy, Parsed("7FF#")), CAN_ERR_OK); // on the wire at once
    ASSERT_EQ(bench.wire.Send(a, Parsed("300#01")), CAN_ERR_OK);
    ASSERT_EQ(bench.wire.Send(a, Parsed("050#02")), CAN_ERR_OK); // behind a's first frame
    ASSERT_EQ(bench.wire.Send(b, Parsed("18EEFF80#03")), CAN_ERR_OK);
    ASSERT_EQ(bench.wire.Send(c, Parsed("100#04")), CAN_ERR_OK);
    bench.clock.Advance(100ms);
    EXPECT_EQ(bench.Ids(), (std::vector<uint32_t>{0x7FF, 0x100, 0x300, 0x050, 0x18EEFF80}));
    // Each one started where the one before it ended.
    Clock::Duration end{};
    for (const auto& carried : bench.carried) {
        end += Duration(carried.Frame);
        EXPECT_EQ(carried.At, end) << std::hex << carried.Frame.Id;
    }
}

// A node that sends its waiting frames by identifier sends the one that wins arbitration among them first,
// frames of one identifier in the order given; one that sends them as given keeps its order.
TEST(CanWire, ANodeSendsItsWaitingFramesAsGivenOrByIdentifier) {
    const struct {
        TransmitOrder Order;
        std::vector<uint32_t> Carried;
    } cases[] = {
        {TransmitOrder::AsGiven, {0x7FF, 0x18FEEF83, 0x583, 0x583, 0x100}},
        {TransmitOrder::ByIdentifier, {0x7FF, 0x100, 0x583, 0x583, 0x18FEEF83}},
    };
    for (const auto& c : cases) {
        WireBench bench;
        const CanWire::NodeId busy = bench.wire.Join(4);
        const CanWire::NodeId node = bench.wire.Join(8, c.Order);
        ASSERT_EQ(bench.wire.Send(busy, Parsed("7FF#")), CAN_ERR_OK); // on the wire at once
        for (const char* frame : {"18FEEF83#FFFFFF7DFFFFFFFF", "583#01", "583#02", "100#"})
            ASSERT_EQ(bench.wire.Send(node, Parsed(frame)), CAN_ERR_OK);
        bench.clock.Advance(100ms);
        EXPECT_EQ(bench.Ids(), c.Carried) << static_cast<int>(c.Order);
        EXPECT_EQ(bench.carried[2].Frame.Data[0], 0x01) << "one identifier, in the order given";
    }
}

// A node at another bit rate than the bus hears nothing: every frame on the bus is an error to it (+8 on
// its receive counter: warning after 12 frames, error passive after 16, and there it stays), and its own
// frames are never acknowledged: the first makes it send again and again up to error passive, 16 error
// frames that only it sees, and they wait for ever, until its queue is full. The others go on as if it were
// not there. Back at the bus's rate its controller restarts: empty queue, counters at zero.
TEST(CanWire, ANodeAtAnotherBitRateSeesErrorsAndIsErrorPassive) {
    WireBench bench;
    const CanWire::NodeId a = bench.wire.Join(8);
    const CanWire::NodeId b = bench.wire.Join(8);
    const CanWire::NodeId wrong = bench.wire.Join(4);
    bench.wire.SetNodeBitRate(wrong, 500000);
    EXPECT_TRUE(bench.wire.InStep(a));
    EXPECT_FALSE(bench.wire.InStep(wrong));

    const tCanFrame frame = Parsed("18FEEF80#FFFFFF7DFFFFFFFF");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(bench.wire.Send(a, frame), CAN_ERR_OK);
        bench.clock.Advance(1ms);
    }
    EXPECT_EQ(bench.carried.size(), 20u) << "the others' frames go on";
    EXPECT_EQ(bench.ownErrorFrames[wrong], 20);
    EXPECT_EQ(bench.ownErrorFrames.count(a) + bench.ownErrorFrames.count(b), 0u);
    EXPECT_EQ(bench.wire.Totals().ErrorFrames, 0u) << "nobody else saw them";
    EXPECT_EQ(bench.wire.Counters(wrong).Receive, 160);
    EXPECT_EQ(bench.wire.Status(wrong), CAN_ERR_BUSHEAVY);
    EXPECT_EQ(bench.wire.Status(b), CAN_ERR_OK);
    ASSERT_EQ(bench.states.size(), 2u);
    EXPECT_EQ(bench.states[0].Status, CAN_ERR_BUSLIGHT);
    EXPECT_EQ(bench.states[0].At, 11ms + Duration(frame));
    EXPECT_EQ(bench.states[1].Status, CAN_ERR_BUSHEAVY);
    EXPECT_EQ(bench.states[1].At, 15ms + Duration(frame));

    bench.carried.clear();
    bench.ownErrorFrames.clear();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bench.wire.Send(wrong, Parsed("605#40")), CAN_ERR_OK);
    EXPECT_EQ(bench.wire.Send(wrong, Parsed("605#40")), CAN_ERR_QXMTFULL) << "they wait for ever";
    bench.clock.Advance(100ms);
    EXPECT_TRUE(bench.carried.empty());
    EXPECT_EQ(bench.ownErrorFrames[wrong], 16 + 3) << "up to error passive, then one for each";
    EXPECT_EQ(bench.wire.Counters(wrong).Transmit, 128);
    EXPECT_EQ(bench.wire.Status(wrong), CAN_ERR_BUSHEAVY | CAN_ERR_QXMTFULL);

    // The bus comes to run at its rate: it restarts and is one of them.
    bench.wire.SetBitRate(500000);
    EXPECT_TRUE(bench.wire.InStep(wrong));
    EXPECT_EQ(bench.wire.Status(wrong), CAN_ERR_OK);
    EXPECT_EQ(bench.wire.Waiting(wrong), 0u);
    EXPECT_EQ(bench.wire.Counters(wrong).Transmit, 0);
    EXPECT_EQ(bench.wire.Counters(wrong).Receive, 0);
    EXPECT_EQ(bench.states.back().Node, wrong);
    EXPECT_EQ(bench.states.back().Status, CAN_ERR_OK);
    ASSERT_EQ(bench.wire.Send(wrong, Parsed("605#40")), CAN_ERR_OK);
    bench.clock.Advance(10ms);
    ASSERT_EQ(bench.carried.size(), 1u);
    EXPECT_EQ(bench.carried[0].From, wrong);
}

// A node that leaves takes its frames with it, the one on the wire too; the others' go on, and the next
// node to join takes its number.
TEST(CanWire, ANodeThatLeavesTakesItsFramesWithIt) {
    WireBench bench;
    const CanWire::NodeId a = bench.wire.Join(8);
    const CanWire::NodeId leaving = bench.wire.Join(8);
    ASSERT_EQ(bench.wire.Send(leaving, Parsed("100#01")), CAN_ERR_OK); // on the wire at once
    ASSERT_EQ(bench.wire.Send(leaving, Parsed("101#02")), CAN_ERR_OK);
    ASSERT_EQ(bench.wire.Send(a, Parsed("200#03")), CAN_ERR_OK);
    bench.wire.Leave(leaving);
    EXPECT_EQ(bench.wire.Send(leaving, Parsed("102#")), CAN_ERR_ILLCLIENT);
    bench.clock.Advance(10ms);
    EXPECT_EQ(bench.Ids(), std::vector<uint32_t>{0x200});
    EXPECT_EQ(bench.wire.Join(8), leaving);
    EXPECT_EQ(bench.wire.Waiting(leaving), 0u);
}

// A queue takes as many frames as it holds: the next is refused with "transmit queue full" (and the
// node's status says so) until one has left.
TEST(CanWire, AFullQueueRefusesUntilAFrameHasLeft) {
    WireBench bench;
    const CanWire::NodeId node = bench.wire.Join(2);
    const CanWire::NodeId other = bench.wire.Join(2);
    EXPECT_EQ(bench.wire.Send(node, Parsed("123#01")), CAN_ERR_OK);
    EXPECT_EQ(bench.wire.Send(node, Parsed("123#02")), CAN_ERR_OK);
    EXPECT_EQ(bench.wire.Send(node, Parsed("123#03")), CAN_ERR_QXMTFULL);
    EXPECT_EQ(bench.wire.Status(node), CAN_ERR_QXMTFULL);
    EXPECT_EQ(bench.wire.Status(other), CAN_ERR_OK);
    EXPECT_EQ(bench.wire.Send(other, Parsed("124#")), CAN_ERR_OK) << "another node's queue is its own";

    bench.clock.Advance(Duration(Parsed("123#01")));
    EXPECT_EQ(bench.wire.Status(node), CAN_ERR_OK);
    EXPECT_EQ(bench.wire.Send(node, Parsed("123#03")), CAN_ERR_OK);
    bench.clock.Advance(10ms);
    EXPECT_EQ(bench.Ids(), (std::vector<uint32_t>{0x123, 0x123, 0x123, 0x124}));
    EXPECT_TRUE(bench.wire.WaitSent(node, bench.clock.Now()));
}

// The faults as the nodes meet them, each on a fresh wire with a sender (node 0) and a receiver (node 1),
// the sender's frames sent at a steady pace: what the sends got, what was carried, the error frames, and
// the states each node went through and when.
TEST(CanWire, InjectedFaults) {
    const tCanFrame frame = Parsed("585#4F00200012000000");
    const auto destroyed = std::chrono::nanoseconds(BitsDurationNs(DestroyedFrameBits(frame), 250000));
    struct Step {
        CanWire::NodeId Node;
        uint32_t Status;
        Clock::Duration At;
    };
    const struct Case {
        const char* Name;
        WireFaults Faults;
        int Sends; // one every 2 ms from 0
        std::map<uint32_t, int> Answers;
        std::size_t Carried;
        std::optional<int> ErrorFrames; // none: some
        std::vector<Step> States;
    } cases[] = {
        {"no fault", With([](WireFaults&) {}), 60, {{CAN_ERR_OK, 60}}, 60, 0, {}},
        // Every attempt is destroyed: +8 on the sender's transmit counter each time, warning at 96 (12
        // errors), error passive at 128 (16), bus off at 256 (32), the restart 100 ms later; the receiver
        // counts one per error frame, below the warning.
        {"every frame destroyed",
         With([](WireFaults& f) { f.ErrorRate = 1; }),
         1,
         {{CAN_ERR_OK, 1}},
         0,
         32,
         {{0, CAN_ERR_BUSLIGHT, 12 * destroyed},
          {0, CAN_ERR_BUSHEAVY, 16 * destroyed},
          {0, CAN_ERR_BUSOFF, 32 * destroyed},
          {0, CAN_ERR_OK, 32 * destroyed + 100ms}}},
        // One in ten destroyed: every frame gets through in the end, the counters stay low.
        {"one in ten destroyed",
         With([](WireFaults& f) { f.ErrorRate = 0.1; }),
         60,
         {{CAN_ERR_OK, 60}},
         60,
         std::nullopt,
         {}},
        // The third frame (sent at 4 ms) meets a bus that goes bus off, every node for 30 ms: it is lost,
        // and the sends until the restart at 34 ms are refused.
        {"bus off after 2 frames",
         With([](WireFaults& f) {
             f.BusOffAfter = 2;
             f.BusOffMs = 30;
         }),
         60,
         {{CAN_ERR_OK, 3 + 43}, {CAN_ERR_BUSOFF, 14}},
         2 + 43,
         0,
         {{0, CAN_ERR_BUSOFF, 4ms}, {1, CAN_ERR_BUSOFF, 4ms}, {0, CAN_ERR_OK, 34ms}, {1, CAN_ERR_OK, 34ms}}},
        // After the second frame (carried at 2 ms and a frame time) the queues take nothing for 100 ms.
        {"queues full after 2 frames",
         With([](WireFaults& f) { f.TxFullAfter = 2; }),
         60,
         {{CAN_ERR_OK, 10}, {CAN_ERR_QXMTFULL, 50}},
         10,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WireBench bench;
        bench.wire.SetFaults(c.Faults);
        const CanWire::NodeId sender = bench.wire.Join(8);
        bench.wire.Join(8);
        std::map<uint32_t, int> answers;
        for (int i = 0; i < c.Sends; ++i) {
            ++answers[bench.wire.Send(sender, frame)];
            bench.clock.Advance(2ms);
        }
        bench.clock.Advance(200ms);
        EXPECT_EQ(answers, c.Answers);
        EXPECT_EQ(bench.carried.size(), c.Carried);
        if (c.ErrorFrames)
            EXPECT_EQ(bench.errorFrames, *c.ErrorFrames);
        else
            EXPECT_GT(bench.errorFrames, 0);
        EXPECT_EQ(bench.wire.Totals().ErrorFrames, static_cast<uint64_t>(bench.errorFrames));
        ASSERT_EQ(bench.states.size(), c.States.size());
        for (std::size_t i = 0; i < c.States.size(); ++i) {
            EXPECT_EQ(bench.states[i].Node, c.States[i].Node) << i;
            EXPECT_EQ(bench.states[i].Status, c.States[i].Status) << i;
            EXPECT_EQ(bench.states[i].At, c.States[i].At) << i;
        }
        EXPECT_EQ(bench.wire.Status(sender), CAN_ERR_OK) << "over at the end";
    }
}

// Unpaced, the wire carries a frame at once on the thread that sends it, answers included, and the clock
// stands still; the faults work the same.
TEST(CanWire, UnpacedCarriesAtOnce) {
    WireBench bench(false);
    const CanWire::NodeId a = bench.wire.Join(1);
    const CanWire::NodeId b = bench.wire.Join(1);
    bench.answer = [&](CanWire::NodeId from, const tCanFrame& f) {
        if (from == a) bench.wire.Send(b, Parsed("585#4F"));
        static_cast<void>(f);
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.wire.Send(a, Parsed("605#40")), CAN_ERR_OK);
    EXPECT_EQ(bench.Ids(), (std::vector<uint32_t>{0x605, 0x585, 0x605, 0x585, 0x605, 0x585}));
    for (const auto& c : bench.carried) EXPECT_EQ(c.At, Clock::Duration::zero());

    WireFaults faults;
    faults.BusOffAfter = 6;
    bench.wire.SetFaults(faults);
    EXPECT_EQ(bench.wire.Send(a, Parsed("605#40")), CAN_ERR_OK); // meets the bus off and is lost
    EXPECT_EQ(bench.wire.Send(a, Parsed("605#40")), CAN_ERR_BUSOFF);
    EXPECT_EQ(bench.carried.size(), 6u);
    bench.clock.Advance(100ms);
    EXPECT_EQ(bench.wire.Send(a, Parsed("605#40")), CAN_ERR_OK);
    EXPECT_EQ(bench.carried.size(), 8u);
}

// On the machine's clock a frame ends on the clock's thread: Stop returns only once what that timer tells
// has been told, so that the wire's owner may go as soon as Stop returns.
TEST(CanWire, StopWaitsForAFrameThatIsBeingTold) {
    std::mutex mutex;
    std::condition_variable changed;
    bool telling = false;
    bool release = false;
    bool told = false;
    CanWire::Listener listener;
    listener.Carried = [&](CanWire::NodeId, const tCanFrame&) {
        std::unique_lock<std::mutex> lock(mutex);
        telling = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        told = true;
    };
    CanWire wire(SteadyClock(), listener, 250000, true);
    const CanWire::NodeId node = wire.Join(4);
    wire.Join(4); // a receiver
    ASSERT_EQ(wire.Send(node, Parsed("123#00")), CAN_ERR_OK);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return telling; }));
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        wire.Stop();
        stopped = true;
    });
    std::this_thread::sleep_for(50ms); // room for a Stop that does not wait to return (the fault)
    EXPECT_FALSE(stopped.load()) << "Stop returned while the frame was still being told";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    stopper.join();
    EXPECT_TRUE(told);
    EXPECT_TRUE(stopped.load());
}

// The bus object and the CAN channel on a scripted backend and a virtual clock: frames byte-exact, reply
// matching and decoding, time-outs, refused sends, faults while waiting, and the message texts.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "can/bus.h"
#include "canopen/sdo.h"
#include "tests/answering_backend.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::array<uint8_t, 8>;

tCanFrame MakeFrame(uint32_t id, uint8_t msgType, const Bytes& data, uint8_t len = 8) {
    tCanFrame frame;
    frame.Id = id;
    frame.MsgType = msgType;
    frame.Len = len;
    for (int i = 0; i < 8; ++i) frame.Data[i] = data[i];
    return frame;
}

Bytes DataOf(const tCanFrame& frame) {
    Bytes bytes{};
    for (int i = 0; i < 8; ++i) bytes[i] = frame.Data[i];
    return bytes;
}

// A backend that records what is written and answers each write with the frames scripted for it.
class ScriptedBackend : public AnsweringBackend {
public:
    ScriptedBackend() : AnsweringBackend("scripted") {}
    std::vector<tCanFrame> sent;
    uint32_t writeStatus = CAN_ERR_OK;
    std::deque<std::vector<tCanFrame>> answers; // one entry per write

protected:
    uint32_t Answer(const tCanFrame& frame, BusSink& sink) override {
        if (writeStatus != CAN_ERR_OK) return writeStatus;
        sent.push_back(frame);
        if (!answers.empty()) {
            const std::vector<tCanFrame> now = answers.front();
            answers.pop_front();
            for (const tCanFrame& f : now) sink.OnFrame(f);
        }
        return CAN_ERR_OK;
    }
};

// An SDO reply of node 5 for index/subindex.
tCanFrame Reply(uint8_t command, uint16_t index, uint8_t subindex, const std::array<uint8_t, 4>& value,
                uint8_t len = 8) {
    return MakeFrame(
        0x585, MSGTYPE_STANDARD,
        {command, uint8_t(index), uint8_t(index >> 8), subindex, value[0], value[1], value[2], value[3]},
        len);
}

class Channel : public ::testing::Test {
protected:
    // The next request is answered with these frames.
    void Answer(std::vector<tCanFrame> frames) { backend->answers.push_back(std::move(frames)); }

    VirtualClock clock;
    ScriptedBackend* backend = nullptr;
    std::unique_ptr<Bus> bus = [this] {
        auto owned = std::make_unique<ScriptedBackend>();
        backend = owned.get();
        return OpenedBus(std::move(owned), clock);
    }();
    SdoClient sdo{*bus, 5};
};

TEST_F(Channel, RequestFramesAreByteExact) {
    struct Case {
        uint8_t size;
        uint8_t command;
    };
    for (const Case c : {Case{0, 0x22}, Case{1, 0x2F}, Case{2, 0x2B}, Case{3, 0x27}, Case{4, 0x23}}) {
        backend->sent.clear();
        Answer({Reply(0x60, 0x2345, 0x67, {0, 0, 0, 0})});
        const SdoResult r = sdo.Write(0x2345, 0x67, 0x12345678, c.size);
        EXPECT_EQ(r.Result, TransferResult::Ok);
        EXPECT_EQ(r.DriverStatus, 0u);
        ASSERT_EQ(backend->sent.size(), 1u);
        const tCanFrame& f = backend->sent[0];
        EXPECT_EQ(uint32_t(f.Id), 0x605u);
        EXPECT_EQ(f.MsgType, 0);
        EXPECT_EQ(f.Len, 8);
        EXPECT_EQ(DataOf(f), (Bytes{c.command, 0x45, 0x23, 0x67, 0x78, 0x56, 0x34, 0x12})) << int(c.size);
    }

    backend->sent.clear();
    Answer({Reply(0x4F, 0x1018, 3, {1, 0, 0, 0})});
    EXPECT_EQ(sdo.Read(0x1018, 3).Result, TransferResult::Ok);
    ASSERT_EQ(backend->sent.size(), 1u);
    EXPECT_EQ(uint32_t(backend->sent[0].Id), 0x605u);
    EXPECT_EQ(DataOf(backend->sent[0]), (Bytes{0x40, 0x18, 0x10, 0x03, 0, 0, 0, 0}));

    backend->sent.clear();
    Answer({Reply(0x60, 0x20FF, 3, {0, 0, 0, 0})});
    EXPECT_EQ(sdo.Write(0x20FF, 3, 0x5A).Result, TransferResult::Ok);
    ASSERT_EQ(backend->sent.size(), 1u);
    EXPECT_EQ(DataOf(backend->sent[0]), (Bytes{0x22, 0xFF, 0x20, 0x03, 0x5A, 0, 0, 0}));

    backend->sent.clear();
    EXPECT_EQ(sdo.ResetNode(), CAN_ERR_OK);
    ASSERT_EQ(backend->sent.size(), 1u);
    EXPECT_EQ(uint32_t(backend->sent[0].Id), 0u);
    EXPECT_EQ(backend->sent[0].MsgType, 0);
    EXPECT_EQ(backend->sent[0].Len, 2);
    EXPECT_EQ(backend->sent[0].Data[0], 0x81);
    EXPECT_EQ(backend->sent[0].Data[1], 0x05);
}

TEST_F(Channel, ADownloadSizeAboveFourRaisesBeforeSending) {
    EXPECT_THROW(sdo.Write(0x20FF, 0, 1, 5), eRangeError);
    EXPECT_TRUE(backend->sent.empty());
}

// A reply is decoded by its command byte as the answer to its kind of request: an upload takes the data of
// an expedited reply, a download the confirmation, both an abort's code. A reply that does not answer the
// request (a download's confirmation to an upload, a segmented start to an expedited upload, a command byte
// that means nothing) is no value: the client aborts the transfer with 0x05040001 and says which reply came.
TEST_F(Channel, RepliesAreDecodedAsTheAnswerToTheirKindOfRequest) {
    struct Case {
        bool upload;
        uint8_t command;
        TransferResult result;
        uint32_t value; // the data, or the abort code
    };
    const std::array<uint8_t, 4> raw{0x7F, 0x22, 0x33, 0x44};
    const Case cases[] = {
        {true, 0x4F, TransferResult::Ok, 0x7F},
        {true, 0x4B, TransferResult::Ok, 0x227F},
        {true, 0x47, TransferResult::Ok, 0x33227F},
        {true, 0x43, TransferResult::Ok, 0x4433227F},
        {true, 0x42, TransferResult::Ok, 0x4433227F},
        {true, 0x80, TransferResult::Abort, 0x4433227F},
        {true, 0x60, TransferResult::Abort, kSdoAbortCommand},
        {true, 0x41, TransferResult::Abort, kSdoAbortCommand},
        {true, 0x00, TransferResult::Abort, kSdoAbortCommand},
        {false, 0x60, TransferResult::Ok, 0x4433227F},
        {false, 0x80, TransferResult::Abort, 0x4433227F},
        {false, 0x4F, TransferResult::Abort, kSdoAbortCommand},
        {false, 0x43, TransferResult::Abort, kSdoAbortCommand},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::string(c.upload ? "upload" : "download") + ", reply " + HexText(c.command, 2);
        backend->sent.clear();
        Answer({Reply(c.command, 0x20FF, 7, raw)});
        const SdoResult r = c.upload ? sdo.Read(0x20FF, 7) : sdo.Write(0x20FF, 7, 1);
        EXPECT_EQ(r.Result, c.result) << name;
        EXPECT_EQ(r.Ok() ? r.Value : r.AbortCode, c.value) << name;
        EXPECT_EQ(r.DriverStatus, 0u) << name;
        const bool wrongKind = c.value == kSdoAbortCommand;
        EXPECT_EQ(r.UnexpectedCommand.has_value(), wrongKind) << name;
        EXPECT_EQ(r.AbortedByUs, wrongKind) << name;
        // The client's abort went out after the request, only for a reply of the wrong kind.
        ASSERT_EQ(backend->sent.size(), wrongKind ? 2u : 1u) << name;
        if (wrongKind) {
            EXPECT_EQ(DataOf(backend->sent[1]), (Bytes{0x80, 0xFF, 0x20, 7, 0x01, 0x00, 0x04, 0x05})) << name;
        }
    }
}

// A reply shorter than the bytes its command byte says it carries is no reply: it is skipped like any other
// frame, and the transfer waits on (here: until its time-out).
TEST_F(Channel, ShortRepliesAreNotTakenForSuccess) {
    struct Case {
        uint8_t command;
        uint8_t len;
        TransferResult result;
    };
    const Case cases[] = {
        {0x4F, 4, TransferResult::Timeout}, {0x4F, 5, TransferResult::Ok},
        {0x4B, 5, TransferResult::Timeout}, {0x4B, 6, TransferResult::Ok},
        {0x47, 6, TransferResult::Timeout}, {0x47, 7, TransferResult::Ok},
        {0x43, 7, TransferResult::Timeout}, {0x43, 8, TransferResult::Ok},
        {0x42, 7, TransferResult::Timeout}, {0x42, 8, TransferResult::Ok},
        {0x80, 7, TransferResult::Timeout}, {0x4F, 3, TransferResult::Timeout},
    };
    for (const Case& c : cases) {
        Answer({Reply(c.command, 0x20FF, 7, {1, 2, 3, 4}, c.len)});
        EXPECT_EQ(sdo.Read(0x20FF, 7).Result, c.result)
            << std::hex << int(c.command) << " with " << std::dec << int(c.len) << " bytes";
    }
}

TEST_F(Channel, SkipsFramesThatAreNoReply) {
    const std::array<uint8_t, 4> data{0x11, 0, 0, 0};
    Answer({
        Reply(0x4F, 0x1018, 4, data),                                             // other subindex
        Reply(0x4F, 0x1019, 3, data),                                             // other index, low
        Reply(0x4F, 0x1118, 3, data),                                             // other index, high
        MakeFrame(0x586, 0, {0x4F, 0x18, 0x10, 3, 0x11, 0, 0, 0}),                // other node
        MakeFrame(0x585, MSGTYPE_EXTENDED, {0x4F, 0x18, 0x10, 3, 0x11, 0, 0, 0}), // extended
        MakeFrame(0x585, MSGTYPE_RTR, {0x4F, 0x18, 0x10, 3, 0x11, 0, 0, 0}),      // remote
        MakeFrame(0x18EEFF85, MSGTYPE_EXTENDED, {1, 2, 3, 4, 5, 6, 7, 8}),        // J1939
        Reply(0x4F, 0x1018, 3, {0x42, 0, 0, 0}),
    });
    const SdoResult r = sdo.Read(0x1018, 3);
    EXPECT_EQ(r.Result, TransferResult::Ok);
    EXPECT_EQ(r.Value, 0x42u);
}

TEST_F(Channel, SilenceEndsInTimeoutAfterTheWindow) {
    Answer({Reply(0x4F, 0x1018, 4, {1, 0, 0, 0})}); // not the reply
    const Clock::TimePoint start = clock.Now();
    const SdoResult silent = sdo.Read(0x1018, 3);
    EXPECT_EQ(silent.Result, TransferResult::Timeout);
    EXPECT_TRUE(silent.RequestSent);
    EXPECT_EQ(clock.Now() - start, 150ms);
    EXPECT_EQ(silent.DriverStatus, 0u);

    EXPECT_EQ(sdo.WithTimeout(1000).Read(0x1018, 3).Result, TransferResult::Timeout);
    EXPECT_EQ(clock.Now() - start, 1150ms);
}

// With retries, a request that got no answer in time goes out again, the same bytes, each with a window of
// its own; an answer to any of them ends the transfer, and no answer at all is still a time-out.
TEST_F(Channel, RetriesSendTheRequestAgainAfterATimeOut) {
    const SdoClient twice = SdoClient(*bus, 5, 150, 2);
    Answer({});
    Answer({Reply(0x4B, 0x20FF, 68, {0xF4, 0x01, 0, 0})});
    Clock::TimePoint start = clock.Now();
    const SdoResult r = twice.Read(0x20FF, 68);
    EXPECT_EQ(r.Result, TransferResult::Ok);
    EXPECT_EQ(r.Value, 500u);
    EXPECT_EQ(clock.Now() - start, 150ms);
    ASSERT_EQ(backend->sent.size(), 2u);
    EXPECT_EQ(DataOf(backend->sent[0]), DataOf(backend->sent[1]));

    backend->sent.clear();
    start = clock.Now();
    EXPECT_EQ(twice.Write(0x20FF, 68, 200).Result, TransferResult::Timeout);
    EXPECT_EQ(backend->sent.size(), 3u);
    EXPECT_EQ(clock.Now() - start, 450ms);
    EXPECT_EQ(twice.WithTimeout(10).Retries(), 2u);
}

TEST_F(Channel, ReplyDuringTheWaitEndsItAtOnce) {
    const Clock::TimePoint start = clock.Now();
    clock.CallAt(start + 20ms, [&] { bus->Deliver(Reply(0x43, 0x1018, 3, {2, 0, 1, 0})); });
    const SdoResult r = sdo.Read(0x1018, 3);
    EXPECT_EQ(r.Result, TransferResult::Ok);
    EXPECT_EQ(r.Value, 0x00010002u);
    EXPECT_EQ(clock.Now() - start, 20ms);
}

TEST_F(Channel, EndlessTrafficStillTimesOut) {
    const Clock::TimePoint start = clock.Now();
    // Another node talks every millisecond, for longer than the window.
    for (int ms = 1; ms < 400; ++ms)
        clock.CallAt(start + std::chrono::milliseconds(ms), [&] {
            bus->Deliver(MakeFrame(0x585, 0, {0x4F, 0x00, 0x20, 0, 1, 0, 0, 0}));
        });
    EXPECT_EQ(sdo.Read(0x1018, 3).Result, TransferResult::Timeout);
    EXPECT_EQ(clock.Now() - start, 150ms);
}

TEST_F(Channel, RefusedSendReportsTheDriverStatus) {
    backend->writeStatus = CAN_ERR_QXMTFULL;
    const Clock::TimePoint start = clock.Now();
    const SdoResult refused = sdo.Read(0x1018, 3);
    EXPECT_EQ(refused.Result, TransferResult::DriverError);
    EXPECT_EQ(refused.DriverStatus, CAN_ERR_QXMTFULL);
    EXPECT_FALSE(refused.RequestSent);
    EXPECT_EQ(clock.Now(), start); // nothing waited for
    EXPECT_EQ(sdo.ResetNode(), CAN_ERR_QXMTFULL);
}

// A frame that the adapter took and then could not send, or a bus that goes away, ends the wait for the
// reply with that status: the request did not (or may not) reach the node, and nothing will answer.
TEST_F(Channel, FaultWhileWaitingEndsTheTransfer) {
    const Clock::TimePoint start = clock.Now();
    clock.CallAt(start + 10ms, [&] { bus->Fault(CAN_ERR_BUSOFF, false); });
    SdoResult r = sdo.Read(0x1018, 3);
    EXPECT_EQ(r.Result, TransferResult::DriverError);
    EXPECT_EQ(r.DriverStatus, CAN_ERR_BUSOFF);
    EXPECT_TRUE(r.RequestSent);
    EXPECT_EQ(clock.Now() - start, 10ms);
    EXPECT_FALSE(bus->Lost());

    // A fault before the request does not end the next transfer.
    Answer({Reply(0x4F, 0x1018, 3, {1, 0, 0, 0})});
    EXPECT_EQ(sdo.Read(0x1018, 3).Result, TransferResult::Ok);

    clock.CallAt(clock.Now() + 5ms, [&] { bus->Fault(CAN_ERR_ILLHW, true); });
    r = sdo.Read(0x1018, 3);
    EXPECT_EQ(r.Result, TransferResult::DriverError);
    EXPECT_EQ(r.DriverStatus, CAN_ERR_ILLHW);
    EXPECT_TRUE(r.RequestSent);
    EXPECT_TRUE(bus->Lost());
    // A lost bus refuses every send.
    const std::size_t sentBefore = backend->sent.size();
    r = sdo.Read(0x1018, 3);
    EXPECT_EQ(r.Result, TransferResult::DriverError);
    EXPECT_EQ(r.DriverStatus, CAN_ERR_ILLHW);
    EXPECT_FALSE(r.RequestSent);
    EXPECT_EQ(backend->sent.size(), sentBefore);
    EXPECT_EQ(bus->Status(), CAN_ERR_ILLHW);
}

// Every receiver gets its own copy of what its filter takes; what one reader takes is not lost for another.
TEST_F(Channel, ReceiversAreIndependentAndDropTheirOldestWhenFull) {
    const auto all = bus->Subscribe(CanFilter::All(), 3);
    const auto claims = bus->Subscribe(CanFilter::Extended(0x00EEFF00, 0x00FFFF00));
    int heard = 0;
    const Bus::Listener listener =
        bus->Listen(CanFilter::StandardData(0x585), [&](const TimedFrame&) { ++heard; });
    for (uint32_t id : {0x585u, 0x18EEFF80u, 0x18FEEF80u, 0x586u, 0x18EEFF85u}) {
        bus->Deliver(MakeFrame(id, id > 0x7FF ? MSGTYPE_EXTENDED : 0, {}));
    }
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(claims->Pending(), 2u);
    tCanFrame frame;
    EXPECT_EQ(all->TryReceive(frame), CAN_ERR_QOVERRUN); // two went; said once
    EXPECT_EQ(uint32_t(frame.Id), 0x18FEEF80u);
    EXPECT_EQ(all->TryReceive(frame), CAN_ERR_OK);
    EXPECT_EQ(uint32_t(frame.Id), 0x586u);
    EXPECT_EQ(all->TryReceive(frame), CAN_ERR_OK);
    EXPECT_EQ(all->TryReceive(frame), CAN_ERR_QRCVEMPTY);
    EXPECT_EQ(claims->TryReceive(frame), CAN_ERR_OK);
    EXPECT_EQ(uint32_t(frame.Id), 0x18EEFF80u);
}

// A receiver hands its frames out in the order they came however they come and go: while its queue wraps
// round and grows beyond the frames it keeps in itself, and when one made in place (as a transfer makes it)
// drops its oldest at its capacity.
TEST_F(Channel, AReceiverKeepsItsFramesInOrderAsItsQueueWrapsAndGrows) {
    const auto all = bus->Subscribe(CanFilter::All(), 100);
    uint32_t next = 1;
    uint32_t expected = 1;
    tCanFrame frame;
    bus->Deliver(MakeFrame(next++, 0, {})); // the ring's oldest frame is not at its start from here on
    ASSERT_EQ(all->TryReceive(frame), CAN_ERR_OK);
    ++expected;
    for (int round = 0; round < 60; ++round) { // three come, two are taken
        for (int k = 0; k < 3; ++k) bus->Deliver(MakeFrame(next++, 0, {}));
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(all->TryReceive(frame), CAN_ERR_OK);
            EXPECT_EQ(uint32_t(frame.Id), expected++);
        }
    }
    EXPECT_EQ(all->Pending(), 60u);
    while (all->TryReceive(frame) == CAN_ERR_OK) EXPECT_EQ(uint32_t(frame.Id), expected++);
    EXPECT_EQ(expected, next);

    Receiver inPlace(*bus, CanFilter::All(), 5);
    for (uint32_t id = 1; id <= 9; ++id) bus->Deliver(MakeFrame(id, 0, {}));
    EXPECT_EQ(inPlace.TryReceive(frame), CAN_ERR_QOVERRUN); // 1..4 went
    EXPECT_EQ(uint32_t(frame.Id), 5u);
    for (uint32_t id = 6; id <= 9; ++id) {
        ASSERT_EQ(inPlace.TryReceive(frame), CAN_ERR_OK);
        EXPECT_EQ(uint32_t(frame.Id), id);
    }
    EXPECT_EQ(inPlace.TryReceive(frame), CAN_ERR_QRCVEMPTY);
}

// A listener runs until its handle goes, also when the handle goes inside its own call.
TEST_F(Channel, ListenersStopWithTheirHandle) {
    int heard = 0;
    Bus::Listener handle = bus->Listen(CanFilter::All(), [&](const TimedFrame&) { ++heard; });
    Bus::Listener self;
    int selfHeard = 0;
    self = bus->Listen(CanFilter::All(), [&](const TimedFrame&) {
        ++selfHeard;
        self.reset();
    });
    bus->Deliver(MakeFrame(0x123, 0, {}));
    handle.reset();
    bus->Deliver(MakeFrame(0x123, 0, {}));
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(selfHeard, 1);
}

// A listener that asks for the frames sent gets each one the adapter accepted, marked, ahead of the reply
// that came while it was written; a refused one not. Other listeners and the receivers get only what came.
TEST_F(Channel, ListenersOfTheFramesSentSeeThemInWireOrder) {
    std::vector<std::pair<uint32_t, bool>> trace;
    std::vector<uint32_t> others;
    const Bus::Listener traceListener = bus->Listen(
        CanFilter::All(), [&](const TimedFrame& f) { trace.emplace_back(f.Frame.Id, f.Sent); }, true);
    const Bus::Listener plain =
        bus->Listen(CanFilter::All(), [&](const TimedFrame& f) { others.push_back(f.Frame.Id); });
    const auto receiver = bus->Subscribe(CanFilter::All());

    Answer({Reply(0x4B, 0x20FF, 9, {0x80, 0, 0, 0})});
    EXPECT_EQ(sdo.Read(0x20FF, 9).Result, TransferResult::Ok);
    backend->writeStatus = CAN_ERR_QXMTFULL;
    EXPECT_EQ(bus->Send(MakeFrame(0x123, 0, {})), CAN_ERR_QXMTFULL);
    backend->writeStatus = CAN_ERR_OK;
    bus->Deliver(MakeFrame(0x18FEEF80, MSGTYPE_EXTENDED, {}));

    const std::vector<std::pair<uint32_t, bool>> expected = {
        {0x605, true}, {0x585, false}, {0x18FEEF80, false}};
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(others, (std::vector<uint32_t>{0x585, 0x18FEEF80}));
    std::vector<uint32_t> received;
    tCanFrame frame;
    while (receiver->TryReceive(frame) == CAN_ERR_OK) received.push_back(frame.Id);
    EXPECT_EQ(received, others) << "a frame sent is no frame received";
}

// Uploads of any length: a segmented one against a scripted node, with the toggle bit and the last-segment
// flag; a wrong toggle bit and a silent node end it with the tool's own abort.
TEST_F(Channel, SegmentedUpload) {
    auto segment = [](uint8_t command, const std::string& bytes) {
        Bytes data{command};
        for (std::size_t i = 0; i < bytes.size(); ++i) data[1 + i] = static_cast<uint8_t>(bytes[i]);
        return MakeFrame(0x585, 0, data);
    };
    const std::string name = "Pressure sensor";
    Answer({Reply(0x41, 0x1008, 0, {15, 0, 0, 0})});
    Answer({segment(0x00, name.substr(0, 7))});
    Answer({segment(0x10, name.substr(7, 7))});
    Answer({segment(0x0D, name.substr(14))}); // 6 bytes unused, last
    SdoUploadResult up = sdo.ReadAny(0x1008, 0);
    EXPECT_EQ(up.Result, TransferResult::Ok);
    EXPECT_EQ(std::string(up.Data.begin(), up.Data.end()), name);
    ASSERT_EQ(backend->sent.size(), 4u);
    EXPECT_EQ(DataOf(backend->sent[0]), (Bytes{0x40, 0x08, 0x10, 0, 0, 0, 0, 0}));
    EXPECT_EQ(backend->sent[1].Data[0], 0x60);
    EXPECT_EQ(backend->sent[2].Data[0], 0x70);
    EXPECT_EQ(backend->sent[3].Data[0], 0x60);

    // Expedited answers come back whole.
    Answer({Reply(0x4B, 0x2080, 0, {0x34, 0x12, 0, 0})});
    up = sdo.ReadAny(0x2080, 0);
    EXPECT_EQ(up.Result, TransferResult::Ok);
    EXPECT_EQ(up.Data, (std::vector<uint8_t>{0x34, 0x12}));

    backend->sent.clear();
    Answer({Reply(0x41, 0x1008, 0, {15, 0, 0, 0})});
    Answer({segment(0x10, "abcdefg")}); // toggle 1 where 0 is due
    up = sdo.ReadAny(0x1008, 0);
    EXPECT_EQ(up.Result, TransferResult::Abort);
    EXPECT_EQ(up.AbortCode, kSdoAbortToggle);
    EXPECT_TRUE(up.AbortedByUs);
    ASSERT_EQ(backend->sent.size(), 3u);
    EXPECT_EQ(DataOf(backend->sent[2]), (Bytes{0x80, 0x08, 0x10, 0, 0x00, 0x00, 0x03, 0x05}));

    backend->sent.clear();
    Answer({Reply(0x41, 0x1008, 0, {15, 0, 0, 0})});
    up = sdo.ReadAny(0x1008, 0);
    EXPECT_EQ(up.Result, TransferResult::Abort);
    EXPECT_EQ(up.AbortCode, kSdoAbortTimeout);
    ASSERT_EQ(backend->sent.size(), 3u);
    EXPECT_EQ(DataOf(backend->sent[2]), (Bytes{0x80, 0x08, 0x10, 0, 0x00, 0x00, 0x04, 0x05}));

    Answer({Reply(0x80, 0x1008, 0, {0x11, 0x00, 0x09, 0x06})});
    up = sdo.ReadAny(0x1008, 0);
    EXPECT_EQ(up.Result, TransferResult::Abort);
    EXPECT_EQ(up.AbortCode, 0x06090011u);
    EXPECT_FALSE(up.AbortedByUs);

    // A value that ends before the size the node announced, or runs past it, is no value: its own abort
    // code; the client tells the node while the transfer runs, not after its last segment.
    struct SizeCase {
        const char* name;
        uint8_t announced;
        std::vector<tCanFrame> segments;
        uint32_t code;
        bool told;
    };
    const SizeCase sizes[] = {
        {"ends after 7 of 20", 20, {segment(0x01, "abcdefg")}, kSdoAbortTooShort, false},
        {"7 in the first of 6", 6, {segment(0x00, "abcdefg")}, kSdoAbortTooLong, true},
        {"14 in the last of 10",
         10,
         {segment(0x00, "abcdefg"), segment(0x11, "hijklmn")},
         kSdoAbortTooLong,
         false},
    };
    for (const SizeCase& c : sizes) {
        backend->sent.clear();
        Answer({Reply(0x41, 0x1008, 0, {c.announced, 0, 0, 0})});
        for (const tCanFrame& f : c.segments) Answer({f});
        up = sdo.ReadAny(0x1008, 0);
        EXPECT_EQ(up.Result, TransferResult::Abort) << c.name;
        EXPECT_EQ(up.AbortCode, c.code) << c.name;
        EXPECT_EQ(up.AbortedByUs, c.told) << c.name;
        EXPECT_EQ(backend->sent.back().Data[0] == 0x80, c.told) << c.name; // the abort, or the last request
    }

    // An expedited answer is taken once it carries the bytes its size says, not more; a download's
    // confirmation does not answer an upload.
    Answer({Reply(0x4F, 0x2080, 0, {0x34, 0, 0, 0}, 5)});
    up = sdo.ReadAny(0x2080, 0);
    EXPECT_EQ(up.Result, TransferResult::Ok);
    EXPECT_EQ(up.Data, std::vector<uint8_t>{0x34});
    Answer({Reply(0x4B, 0x2080, 0, {0x34, 0x12, 0, 0}, 5)});
    EXPECT_EQ(sdo.ReadAny(0x2080, 0).Result, TransferResult::Timeout);
    Answer({Reply(0x60, 0x2080, 0, {0, 0, 0, 0})});
    up = sdo.ReadAny(0x2080, 0);
    EXPECT_EQ(up.AbortCode, kSdoAbortCommand);
    EXPECT_EQ(up.UnexpectedCommand, 0x60);

    // The segments the same: one that carries the bytes its size bits say is taken however short its frame,
    // a shorter one is not, and a reply of another kind in the middle is named.
    const auto shortSegment = [](uint8_t command, const std::string& bytes) {
        Bytes data{command};
        for (std::size_t i = 0; i < bytes.size(); ++i) data[1 + i] = static_cast<uint8_t>(bytes[i]);
        return MakeFrame(0x585, 0, data, static_cast<uint8_t>(1 + bytes.size()));
    };
    Answer({Reply(0x41, 0x1008, 0, {9, 0, 0, 0})});
    Answer({segment(0x00, "abcdefg")});
    Answer({shortSegment(0x1B, "hi")}); // 5 unused, last, in a frame of 3 bytes
    up = sdo.ReadAny(0x1008, 0);
    EXPECT_EQ(up.Result, TransferResult::Ok);
    EXPECT_EQ(std::string(up.Data.begin(), up.Data.end()), "abcdefghi");
    Answer({Reply(0x41, 0x1008, 0, {9, 0, 0, 0})});
    Answer({shortSegment(0x00, "abc")}); // 7 bytes said, 3 carried
    up = sdo.ReadAny(0x1008, 0);
    EXPECT_EQ(up.AbortCode, kSdoAbortCommand);
    EXPECT_FALSE(up.UnexpectedCommand);
    Answer({Reply(0x41, 0x1008, 0, {9, 0, 0, 0})});
    Answer({Reply(0x60, 0x1008, 0, {0, 0, 0, 0})});
    up = sdo.ReadAny(0x1008, 0);
    EXPECT_EQ(up.AbortCode, kSdoAbortCommand);
    EXPECT_EQ(up.UnexpectedCommand, 0x60);
    EXPECT_TRUE(up.AbortedByUs);
}

TEST(Texts, SdoAbortCodes) {
    const std::pair<uint32_t, const char*> table[] = {
        {0x05040001, "COMMAND_SPECIFIER_NOT VALID"},
        {0x06010001, "ATTEMPT_TO_READ_A_WRITE_ONLY_OBJECT"},
        {0x06010002, "ATTEMPT_TO_WRITE_A_READ_ONLY_OBJECT"},
        {0x06020000, "OBJECT_DOES_NOT_EXIST"},
        {0x06040041, "OBJECT_CANNOT_BE_MAPPED"},
        {0x06060000, "ACCESS_FAILED_DUE_TO_HW_ERROR"},
        {0x06090011, "SUBINDEX_DOES_NOT_EXIST"},
        {0x06090030, "VALUE_RANGE_OF_PARAMETER_EXCEEDED"},
        {0x08000000, "GENERAL_ERROR"},
        {0x08000020, "DATA_CANNOT_BE_STORED"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(SdoAbortText(code), text);
    const uint32_t others[] = {0x05030000, 0x05040000, 0x05040002, 0x05040003, 0x05040004, 0x05040005,
                               0x06010000, 0x06040042, 0x06040043, 0x06040047, 0x06070010, 0x06070012,
                               0x06070013, 0x06090031, 0x06090032, 0x06090036, 0x060A0023, 0x08000021,
                               0x08000022, 0x08000023, 0x08000024};
    std::set<std::string> seen;
    for (uint32_t code : others) {
        const std::string text = SdoAbortText(code);
        EXPECT_NE(text, "NO_ERROR") << std::hex << code;
        EXPECT_FALSE(text.empty()) << std::hex << code;
        EXPECT_TRUE(seen.insert(text).second) << "text used twice: " << text;
    }
    for (uint32_t code : {0u, 0x4433227Fu, 0x06020001u, 0x08000025u})
        EXPECT_EQ(SdoAbortText(code), "NO_ERROR");
}

TEST(Texts, DriverStatuses) {
    EXPECT_EQ(CanErrorText(0x0000), "No error");
    EXPECT_EQ(CanErrorText(0x0020), "Receive Queue empty");
    EXPECT_EQ(CanErrorText(0x0040), "Receive Queue overrun");
    EXPECT_EQ(CanErrorText(0x0080), "TX queue full");
    EXPECT_EQ(CanErrorText(0x1400), "Illegal HW-handle");
    EXPECT_EQ(CanErrorText(0x8000), "Invalid parameter value");
    EXPECT_EQ(CanErrorText(0x0024), "");
    EXPECT_EQ(CanErrorText(0x0010), "BUSOFF");
    int known = 0;
    for (uint32_t bit = 0; bit < 16; ++bit) known += CanErrorText(1u << bit).empty() ? 0 : 1;
    for (uint32_t handle : {0x1400u, 0x1800u, 0x1C00u}) known += CanErrorText(handle).empty() ? 0 : 1;
    EXPECT_EQ(known + 1 /* 0x0000 */, 19);
    // Where the table has no text, the status itself is named: a message is never empty.
    EXPECT_EQ(DriverStatusText(0x0024), "CAN driver status 0024");
    EXPECT_EQ(DriverStatusText(0x0010), "BUSOFF");
}

} // namespace

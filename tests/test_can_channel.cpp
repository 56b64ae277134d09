// The CAN channel and the transmitter access object against a recording bus: frames byte-exact, reply
// matching and decoding, time-outs, refused sends, and the message texts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "can/canopen.h"
#include "can/driver.h"
#include "can/rxqueue.h"

namespace {

using Bytes = std::array<uint8_t, 8>;
using Clock = std::chrono::steady_clock;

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

// A bus that records what the channel writes and answers reads from a queue filled by the test.
class FakeBus : public CanBackend {
public:
    struct InitCall {
        uint16_t timing;
        int msgType;
        bool dongle;
        int hwType;
        uint32_t ioPort;
        uint16_t irq;
    };

    std::vector<InitCall> inits;
    std::vector<tCanFrame> sent;
    uint32_t writeStatus = CAN_ERR_OK;
    bool endlessTraffic = false; // every read returns a frame that is no reply
    std::atomic<int> reads{0};
    std::atomic<int> waits{0};

    void Receive(const tCanFrame& frame) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(frame);
        }
        arrived_.notify_all();
    }

    uint32_t Init(uint16_t timing, int msgType, bool dongle, int hwType, uint32_t ioPort,
                  uint16_t irq) override {
        inits.push_back({timing, msgType, dongle, hwType, ioPort, irq});
        return CAN_ERR_OK;
    }
    uint32_t Close() override { return CAN_ERR_OK; }
    uint32_t Status() override { return CAN_ERR_OK; }
    uint32_t Write(const tCanFrame& frame) override {
        if (writeStatus != CAN_ERR_OK) return writeStatus;
        sent.push_back(frame);
        return CAN_ERR_OK;
    }
    uint32_t Read(tCanFrame& frame) override {
        ++reads;
        if (endlessTraffic) {
            frame = MakeFrame(0x18FEF580, MSGTYPE_EXTENDED, {1, 2, 3, 4, 5, 6, 7, 8});
            return CAN_ERR_OK;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return CAN_ERR_QRCVEMPTY;
        frame = queue_.front();
        queue_.pop_front();
        return CAN_ERR_OK;
    }
    uint32_t VersionInfo(char* text) override {
        text[0] = '\0';
        return CAN_ERR_OK;
    }
    void WaitForFrame(Clock::time_point deadline) override {
        ++waits;
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_until(lock, deadline, [this] { return !queue_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<tCanFrame> queue_;
};

FakeBus* g_bus = nullptr;

class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        UnloadCanDriver();
        RegisterBusBackend("fake", [](const std::string&) {
            auto bus = std::make_unique<FakeBus>();
            g_bus = bus.get();
            return bus;
        });
        SetBusSpec("fake");
        ASSERT_EQ(peak.Init(3, 0, 0, 0), CAN_ERR_OK);
        ASSERT_NE(g_bus, nullptr);
        dmu.NodeId = 5;
    }
    void TearDown() override {
        UnloadCanDriver();
        g_bus = nullptr;
        SetBusSpec("");
    }

    // An SDO reply of node 5 for index/subindex.
    static tCanFrame Reply(uint8_t command, uint16_t index, uint8_t subindex, Bytes value) {
        return MakeFrame(
            0x585, MSGTYPE_STANDARD,
            {command, uint8_t(index), uint8_t(index >> 8), subindex, value[0], value[1], value[2], value[3]});
    }

    tCANopenPEAK peak;
    tCANopenDMU dmu;
};

TEST_F(Channel, InitPassesTimingWordAndFormByHardwareType) {
    ASSERT_EQ(g_bus->inits.size(), 1u);
    EXPECT_EQ(g_bus->inits[0].timing, 0x011C);
    EXPECT_EQ(g_bus->inits[0].msgType, 0);
    EXPECT_FALSE(g_bus->inits[0].dongle);

    EXPECT_EQ(peak.Init(9, 0, 0, 0), CAN_ERR_OK); // unknown codes run at 250 kbit/s
    EXPECT_EQ(g_bus->inits.back().timing, 0x011C);

    EXPECT_EQ(peak.Init(4, 2, 0x378, 7), CAN_ERR_OK);
    const FakeBus::InitCall& dongle = g_bus->inits.back();
    EXPECT_TRUE(dongle.dongle);
    EXPECT_EQ(dongle.timing, 0x031C);
    EXPECT_EQ(dongle.msgType, 0);
    EXPECT_EQ(dongle.hwType, 2);
    EXPECT_EQ(dongle.ioPort, 0x378u);
    EXPECT_EQ(dongle.irq, 7);
}

TEST(BitRate, TimingWordTable) {
    const uint16_t expected[] = {0x0014, 0x0016, 0x001C, 0x011C, 0x031C,
                                 0x432F, 0x472F, 0x532F, 0x011C, 0x011C};
    for (uint8_t code = 0; code < 10; ++code) EXPECT_EQ(BitRateTimingWord(code), expected[code]) << int(code);
    EXPECT_EQ(BitRateTimingWord(255), 0x011C);
}

TEST_F(Channel, RequestFramesAreByteExact) {
    struct Case {
        uint8_t size;
        uint8_t command;
    };
    for (const Case c : {Case{0, 0x22}, Case{1, 0x2F}, Case{2, 0x2B}, Case{3, 0x27}, Case{4, 0x23}}) {
        g_bus->sent.clear();
        g_bus->Receive(Reply(0x60, 0x2345, 0x67, {0, 0, 0, 0}));
        uint32_t value = 0x12345678;
        uint32_t status = 0xFFFF;
        EXPECT_EQ(dmu.SdoTransfer(0, 0x2345, 0x67, value, status, c.size), trSuccess);
        EXPECT_EQ(status, 0u);
        ASSERT_EQ(g_bus->sent.size(), 1u);
        const tCanFrame& f = g_bus->sent[0];
        EXPECT_EQ(uint32_t(f.Id), 0x605u);
        EXPECT_EQ(f.MsgType, 0);
        EXPECT_EQ(f.Len, 8);
        EXPECT_EQ(DataOf(f), (Bytes{c.command, 0x45, 0x23, 0x67, 0x78, 0x56, 0x34, 0x12})) << int(c.size);
    }

    g_bus->sent.clear();
    g_bus->Receive(Reply(0x4F, 0x1018, 3, {1, 0, 0, 0}));
    uint32_t value = 0xDEADBEEF;
    uint32_t status = 0;
    EXPECT_EQ(dmu.ReadObject(0x1018, 3, value, status), trSuccess);
    ASSERT_EQ(g_bus->sent.size(), 1u);
    EXPECT_EQ(uint32_t(g_bus->sent[0].Id), 0x605u);
    EXPECT_EQ(DataOf(g_bus->sent[0]), (Bytes{0x40, 0x18, 0x10, 0x03, 0, 0, 0, 0}));

    g_bus->sent.clear();
    g_bus->Receive(Reply(0x60, 0x20FF, 3, {0, 0, 0, 0}));
    value = 0x5A;
    EXPECT_EQ(dmu.WriteObject(0x20FF, 3, value, status, 1), trSuccess);
    ASSERT_EQ(g_bus->sent.size(), 1u);
    EXPECT_EQ(uint32_t(g_bus->sent[0].Id), 0x605u);
    EXPECT_EQ(g_bus->sent[0].MsgType, 0);
    EXPECT_EQ(DataOf(g_bus->sent[0]), (Bytes{0x22, 0xFF, 0x20, 0x03, 0x5A, 0, 0, 0}));

    g_bus->sent.clear();
    EXPECT_EQ(dmu.ResetNode(), CAN_ERR_OK);
    ASSERT_EQ(g_bus->sent.size(), 1u);
    EXPECT_EQ(uint32_t(g_bus->sent[0].Id), 0u);
    EXPECT_EQ(g_bus->sent[0].MsgType, 0);
    EXPECT_EQ(g_bus->sent[0].Len, 2);
    EXPECT_EQ(g_bus->sent[0].Data[0], 0x81);
    EXPECT_EQ(g_bus->sent[0].Data[1], 0x05);
}

TEST_F(Channel, BadArgumentsRaiseBeforeSending) {
    uint32_t value = 1;
    uint32_t status = 0;
    EXPECT_THROW(dmu.SdoTransfer(0, 0x20FF, 0, value, status, 5), eRangeError);
    EXPECT_THROW(dmu.SdoTransfer(2, 0x20FF, 0, value, status, 0), eRangeError);
    EXPECT_TRUE(g_bus->sent.empty());
    // Uploads ignore the size.
    g_bus->Receive(Reply(0x4F, 0x20FF, 0, {9, 0, 0, 0}));
    EXPECT_EQ(dmu.SdoTransfer(1, 0x20FF, 0, value, status, 9), trSuccess);
    EXPECT_EQ(value, 9u);
}

TEST_F(Channel, ReplyDecodedByCommandByteAlone) {
    struct Case {
        uint8_t command;
        TransferResult result;
        uint32_t value;
    };
    const Bytes raw{0x7F, 0x22, 0x33, 0x44};
    const Case cases[] = {
        {0x4F, trSuccess, 0x7F},       {0x4B, trSuccess, 0x227F},     {0x47, trSuccess, 0x33227F},
        {0x43, trSuccess, 0x4433227F}, {0x42, trSuccess, 0x4433227F}, {0x60, trSuccess, 0x4433227F},
        {0x80, trAbort, 0x4433227F},   {0x41, trAbort, 0x4433227F},   {0x00, trAbort, 0x4433227F},
    };
    for (const Case& c : cases) {
        g_bus->Receive(Reply(c.command, 0x20FF, 7, raw));
        uint32_t value = 0xAAAAAAAA;
        uint32_t status = 0xFFFF;
        EXPECT_EQ(dmu.ReadObject(0x20FF, 7, value, status), c.result) << std::hex << int(c.command);
        EXPECT_EQ(value, c.value) << std::hex << int(c.command);
        EXPECT_EQ(status, 0u);
    }

    // An abort answering a download: the code arrives in Value.
    g_bus->Receive(Reply(0x80, 0x2000, 1, {0x00, 0x00, 0x02, 0x06}));
    uint32_t value = 0x5A;
    uint32_t status = 0;
    EXPECT_EQ(dmu.WriteObject(0x2000, 1, value, status, 1), trAbort);
    EXPECT_EQ(value, 0x06020000u);
    EXPECT_EQ(SdoAbortText(value), "OBJECT_DOES_NOT_EXIST");
}

TEST_F(Channel, SkipsFramesThatAreNoReply) {
    const Bytes data{0x11, 0, 0, 0};
    g_bus->Receive(Reply(0x4F, 0x1018, 4, data));                              // other subindex
    g_bus->Receive(Reply(0x4F, 0x1019, 3, data));                              // other index, low
    g_bus->Receive(Reply(0x4F, 0x1118, 3, data));                              // other index, high
    g_bus->Receive(MakeFrame(0x586, 0, {0x4F, 0x18, 0x10, 3, 0x11, 0, 0, 0})); // other node
    g_bus->Receive(MakeFrame(0x585, MSGTYPE_EXTENDED, {0x4F, 0x18, 0x10, 3, 0x11, 0, 0, 0})); // extended
    g_bus->Receive(MakeFrame(0x585, MSGTYPE_RTR, {0x4F, 0x18, 0x10, 3, 0x11, 0, 0, 0}));      // remote
    g_bus->Receive(MakeFrame(0x18EEFF85, MSGTYPE_EXTENDED, {1, 2, 3, 4, 5, 6, 7, 8}));        // J1939
    g_bus->Receive(Reply(0x4F, 0x1018, 3, {0x42, 0, 0, 0}));
    uint32_t value = 0;
    uint32_t status = 0;
    EXPECT_EQ(dmu.ReadObject(0x1018, 3, value, status), trSuccess);
    EXPECT_EQ(value, 0x42u);
    EXPECT_EQ(g_bus->reads.load(), 8); // the skipped frames are consumed
}

TEST_F(Channel, SilenceEndsInTimeoutWithoutBurningTheProcessor) {
    g_bus->Receive(Reply(0x4F, 0x1018, 4, {1, 0, 0, 0})); // not the reply
    uint32_t value = 0x1234;
    uint32_t status = 0xFFFF;
    const auto start = Clock::now();
    EXPECT_EQ(dmu.ReadObject(0x1018, 3, value, status), trTimeout);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(status, 0u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // It slept on the queue instead of polling it.
    EXPECT_GE(g_bus->waits.load(), 1);
    EXPECT_LT(g_bus->reads.load(), 50);
}

TEST_F(Channel, ReplyDuringTheWaitEndsItAtOnce) {
    std::thread late([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_bus->Receive(Reply(0x43, 0x1018, 3, {2, 0, 1, 0}));
    });
    uint32_t value = 0;
    uint32_t status = 0;
    const auto start = Clock::now();
    const TransferResult result = dmu.ReadObject(0x1018, 3, value, status);
    const auto elapsed = Clock::now() - start;
    late.join();
    EXPECT_EQ(result, trSuccess);
    EXPECT_EQ(value, 0x00010002u);
    EXPECT_LT(elapsed, std::chrono::milliseconds(150));
}

TEST_F(Channel, EndlessTrafficStillTimesOut) {
    g_bus->endlessTraffic = true;
    uint32_t value = 0;
    uint32_t status = 0;
    const auto start = Clock::now();
    EXPECT_EQ(dmu.ReadObject(0x1018, 3, value, status), trTimeout);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(Channel, RefusedSendReportsTheDriverStatus) {
    g_bus->writeStatus = CAN_ERR_QXMTFULL;
    g_bus->Receive(Reply(0x4F, 0x1018, 3, {1, 0, 0, 0}));
    uint32_t value = 0x77;
    uint32_t status = 0;
    EXPECT_EQ(dmu.ReadObject(0x1018, 3, value, status), trSendError);
    EXPECT_EQ(status, CAN_ERR_QXMTFULL);
    EXPECT_EQ(value, 0x77u);
    EXPECT_EQ(g_bus->reads.load(), 0);
    EXPECT_EQ(dmu.ResetNode(), CAN_ERR_QXMTFULL);
}

TEST_F(Channel, TransmitterAccessObjectDoesNotOpenOrClose) {
    const size_t initsBefore = g_bus->inits.size();
    try {
        dmu.Init(3, 0, 0, 0);
        FAIL() << "Init did not raise";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "NOT implemented!");
    }
    try {
        dmu.Close();
        FAIL() << "Close did not raise";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "NOT implemented!");
    }
    EXPECT_EQ(g_bus->inits.size(), initsBefore);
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
    tCANopenPEAK channel;
    for (const auto& [code, text] : table) {
        EXPECT_EQ(SdoAbortText(code), text);
        std::string out = "x";
        channel.SdoAbortText(code, out);
        EXPECT_EQ(out, text);
    }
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
    for (uint32_t code : {0u, 0x4433227Fu, 0x06020001u, 0x08000025u}) {
        EXPECT_EQ(SdoAbortText(code), "NO_ERROR");
        std::string out = "x";
        channel.SdoAbortText(code, out);
        EXPECT_EQ(out, "NO_ERROR");
    }
}

TEST(Texts, DriverStatuses) {
    EXPECT_EQ(CanErrorText(0x0000), "No error");
    EXPECT_EQ(CanErrorText(0x0020), "Receive Queue empty");
    EXPECT_EQ(CanErrorText(0x0040), "Receive Queue overrun");
    EXPECT_EQ(CanErrorText(0x0080), "TX queue full");
    EXPECT_EQ(CanErrorText(0x1400), "Illegal HW-handle");
    EXPECT_EQ(CanErrorText(0x8000), "Invalid parameter value");
    EXPECT_EQ(CanErrorText(0x0024), "");
    tCANopenPEAK channel;
    std::string text = "kept";
    channel.CanErrorText(0x0024, text);
    EXPECT_EQ(text, "kept");
    channel.CanErrorText(0x0010, text);
    EXPECT_EQ(text, "BUSOFF");
    int known = 0;
    for (uint32_t bit = 0; bit < 16; ++bit) known += CanErrorText(1u << bit).empty() ? 0 : 1;
    for (uint32_t handle : {0x1400u, 0x1800u, 0x1C00u}) known += CanErrorText(handle).empty() ? 0 : 1;
    EXPECT_EQ(known + 1 /* 0x0000 */, 19);
}

TEST(RxQueueTest, OverflowDropsOldestAndReportsOnce) {
    RxQueue queue(3);
    for (uint32_t id = 1; id <= 5; ++id) queue.Push(MakeFrame(id, 0, {}));
    EXPECT_EQ(queue.Size(), 3u);
    tCanFrame frame;
    EXPECT_EQ(queue.Pop(frame), CAN_ERR_QOVERRUN);
    EXPECT_EQ(uint32_t(frame.Id), 3u); // frames 1 and 2 went
    EXPECT_EQ(queue.Pop(frame), CAN_ERR_OK);
    EXPECT_EQ(uint32_t(frame.Id), 4u);
    EXPECT_EQ(queue.Pop(frame), CAN_ERR_OK);
    EXPECT_EQ(uint32_t(frame.Id), 5u);
    EXPECT_EQ(queue.Pop(frame), CAN_ERR_QRCVEMPTY);
}

TEST(RxQueueTest, WaitWakesOnArrivalAndEndsAtDeadline) {
    RxQueue queue;
    auto start = Clock::now();
    queue.WaitUntil(start + std::chrono::milliseconds(30));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

    std::thread producer([&queue] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        queue.Push(MakeFrame(7, 0, {}));
    });
    start = Clock::now();
    queue.WaitUntil(start + std::chrono::seconds(10));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    producer.join();
    tCanFrame frame;
    EXPECT_EQ(queue.Pop(frame), CAN_ERR_OK);
    EXPECT_EQ(uint32_t(frame.Id), 7u);
}

} // namespace

// The one frame formatter of every tool, cansend's frame syntax and candump's log lines.
#include <gtest/gtest.h>

#include "can/candumplog.h"
#include "can/frame.h"

namespace {

tCanFrame Frame(uint32_t id, uint8_t type, std::initializer_list<uint8_t> data) {
    tCanFrame f;
    f.Id = id;
    f.MsgType = type;
    for (uint8_t b : data) f.Data[f.Len++] = b;
    return f;
}

} // namespace

TEST(FrameText, CanUtilsStyle) {
    const tCanFrame measurement =
        Frame(0x18FEEF80, MSGTYPE_EXTENDED, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    EXPECT_EQ(FormatFrame(measurement), "18FEEF80 [8] 11 22 33 44 55 66 77 88");
    EXPECT_EQ(FrameToCanSend(measurement), "18FEEF80#1122334455667788");
    EXPECT_EQ(CandumpLogLine(measurement, 1700000000123456, "can0"),
              "(1700000000.123456) can0 18FEEF80#1122334455667788");
    EXPECT_EQ(CandumpLogLine(measurement, 1700000000000007, "vcan1"),
              "(1700000000.000007) vcan1 18FEEF80#1122334455667788");

    const tCanFrame request = Frame(0x605, MSGTYPE_STANDARD, {0x40, 0x18, 0x10, 0x03, 0, 0, 0, 0});
    EXPECT_EQ(FormatFrame(request), "605 [8] 40 18 10 03 00 00 00 00");
    EXPECT_EQ(FrameToCanSend(request), "605#4018100300000000");
    const tCanFrame nmt = Frame(0x000, MSGTYPE_STANDARD, {0x81, 0x05});
    EXPECT_EQ(FormatFrame(nmt), "000 [2] 81 05");
    tCanFrame remote = Frame(0x123, MSGTYPE_RTR, {});
    EXPECT_EQ(FormatFrame(remote), "123 [0] remote request");
    EXPECT_EQ(FrameToCanSend(remote), "123#R");
    EXPECT_EQ(FormatFrame(Frame(0x7FF, 0, {})), "7FF [0]");
}

TEST(FrameText, CanSendSyntaxRoundTrips) {
    for (const char* text : {"18FEEF80#1122334455667788", "605#4018100300000000", "000#8105", "123#R",
                             "123#R3", "7FF#", "00000001#00"}) {
        const auto frame = ParseCanSend(text);
        ASSERT_TRUE(frame.has_value()) << text;
        EXPECT_EQ(FrameToCanSend(*frame), text);
    }
    const auto dotted = ParseCanSend("18eaff00#00.ee.00");
    ASSERT_TRUE(dotted.has_value());
    EXPECT_EQ(FormatFrame(*dotted), "18EAFF00 [3] 00 EE 00");
    EXPECT_EQ(ParseCanSend("123#R4")->Len, 4);

    for (const char* bad : {"", "605", "60#00", "6050#00", "800#00", "20000000#00", "605#0", "605#GG",
                            "605#112233445566778899", "605#R9", "X05#00"})
        EXPECT_FALSE(ParseCanSend(bad).has_value()) << bad;
}

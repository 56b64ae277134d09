// The simulated transmitter as a pure model: frames in, frames out, byte for byte.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <ostream>
#include <vector>

#include "sim/transmitter.h"

using namespace std::chrono_literals;

static bool operator==(const tCanFrame& a, const tCanFrame& b) {
    if (a.Id != b.Id || a.MsgType != b.MsgType || a.Len != b.Len) return false;
    for (int k = 0; k < a.Len && k < 8; ++k)
        if (a.Data[k] != b.Data[k]) return false;
    return true;
}

void PrintTo(const tCanFrame& f, std::ostream* os) {
    char text[80];
    std::snprintf(text, sizeof text, "%s %08X [%u]", (f.MsgType & MSGTYPE_EXTENDED) ? "ext" : "std", f.Id,
                  f.Len);
    *os << text;
    for (int k = 0; k < f.Len && k < 8; ++k) {
        std::snprintf(text, sizeof text, " %02X", f.Data[k]);
        *os << text;
    }
}

namespace {

constexpr std::array<uint8_t, 4> kCode = {0x12, 0x34, 0x56, 0x78};

tCanFrame Std(uint32_t id, std::initializer_list<uint8_t> data) {
    return MakeFrame(id, MSGTYPE_STANDARD, data);
}
tCanFrame Ext(uint32_t id, std::initializer_list<uint8_t> data) {
    return MakeFrame(id, MSGTYPE_EXTENDED, data);
}

// The time the transmitters of these tests are given where it does not matter.
constexpr SimTransmitter::TimePoint kNow{std::chrono::hours(24)};

SimTransmitterOptions Options(uint8_t sa = 0x85) {
    SimTransmitterOptions options;
    options.SourceAddress = sa;
    options.AccessCode = kCode;
    return options;
}

// One SDO request to the transmitter's node; returns what it answered.
std::vector<tCanFrame> Sdo(SimTransmitter& tx, uint8_t command, uint16_t index, uint8_t subindex,
                           uint32_t value = 0) {
    std::vector<tCanFrame> out;
    const tCanFrame request =
        Std(0x600u + tx.NodeId(), {command, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                                   subindex, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
    EXPECT_TRUE(tx.HandleFrame(request, out, kNow));
    return out;
}

tCanFrame Reply(const SimTransmitter& tx, uint8_t command, uint16_t index, uint8_t subindex, uint32_t value) {
    return Std(0x580u + tx.NodeId(), {command, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                                      subindex, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

void Unlock(SimTransmitter& tx) {
    for (uint8_t step : kCode) Sdo(tx, 0x40, 0x2000, step);
    ASSERT_TRUE(tx.ServiceAccessOpen());
}

void PutFloat(std::array<uint8_t, 256>& b, int at, float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(bits >> (8 * k));
}

} // namespace

TEST(SimTransmitter, PowerUpClaimsTheAddressFromByte9) {
    SimTransmitterOptions options = Options(0x85);
    std::array<uint8_t, 256> image = SimTransmitter::DefaultContent(0x85);
    image[9] = 0x92;
    options.Image = image;
    SimTransmitter tx(options);
    std::vector<tCanFrame> out;
    tx.PowerUp(out, kNow);
    ASSERT_EQ(out.size(), 1u);
    // The NAME stays that of the image (made for 0x85: identity number 0x1234A).
    EXPECT_EQ(out[0], Ext(0x18EEFF92, {0x4A, 0x23, 0x61, 0x24, 0x00, 0x80, 0x00, 0x80}));
    EXPECT_EQ(tx.SourceAddress(), 0x92);
    EXPECT_EQ(tx.NodeId(), 0x12);
}

TEST(SimTransmitter, AccessSequenceOpensServiceAccess) {
    SimTransmitter tx(Options());
    std::vector<tCanFrame> out;
    tx.PowerUp(out, kNow);
    ASSERT_EQ(tx.NodeId(), 5);
    EXPECT_EQ(Sdo(tx, 0x40, 0x2081, 0), std::vector{Reply(tx, 0x80, 0x2081, 0, 0x08000022)});
    EXPECT_EQ(Sdo(tx, 0x40, 0x20FF, 9), std::vector{Reply(tx, 0x80, 0x20FF, 9, 0x08000022)});
    // Wrong steps are answered like right ones; only the fourth upload in a row tells the outcome.
    for (uint8_t step : {0x99, 0x34, 0x56})
        EXPECT_EQ(Sdo(tx, 0x40, 0x2000, step), std::vector{Reply(tx, 0x4F, 0x2000, step, 0)});
    EXPECT_EQ(Sdo(tx, 0x40, 0x2000, 0x78), std::vector{Reply(tx, 0x80, 0x2000, 0x78, 0x08000022)});
    EXPECT_EQ(Sdo(tx, 0x40, 0x2081, 0), std::vector{Reply(tx, 0x80, 0x2081, 0, 0x08000022)});
    for (uint8_t step : kCode) {
        EXPECT_FALSE(tx.ServiceAccessOpen());
        EXPECT_EQ(Sdo(tx, 0x40, 0x2000, step), std::vector{Reply(tx, 0x4F, 0x2000, step, 0)});
    }
    EXPECT_TRUE(tx.ServiceAccessOpen());
    EXPECT_EQ(Sdo(tx, 0x40, 0x2081, 0), std::vector{Reply(tx, 0x4F, 0x2081, 0, 1)});
    EXPECT_EQ(Sdo(tx, 0x40, 0x20FF, 9), std::vector{Reply(tx, 0x4F, 0x20FF, 9, 0x85)});
}

TEST(SimTransmitter, AnyOtherAccessRestartsTheSequence) {
    struct Access {
        uint8_t Command;
        uint16_t Index;
        uint8_t Subindex;
    };
    auto code = [](int k) { return Access{0x40, 0x2000, kCode[k]}; };
    const Access wrongStep{0x40, 0x2000, 0x99};
    const Access otherObject{0x40, 0x1018, 3};
    const Access write2000{0x22, 0x2000, kCode[2]};
    const Access probe{0x40, 0x2081, 0};
    const struct {
        const char* Name;
        std::vector<Access> Accesses;
        bool Opens;
    } cases[] = {
        {"plain", {code(0), code(1), code(2), code(3)}, true},
        {"wrong step", {code(0), code(1), wrongStep, code(2), code(3)}, false},
        {"other object", {code(0), code(1), otherObject, code(2), code(3)}, false},
        {"download to 0x2000", {code(0), code(1), write2000, code(3)}, false},
        {"probe before last", {code(0), code(1), code(2), probe, code(3)}, false},
        {"wrong first, then complete", {wrongStep, code(0), code(1), code(2), code(3)}, true},
        {"repeated first step counts once", {code(0), code(0), code(1), code(2), code(3)}, true},
        {"interrupted, then complete",
         {code(0), code(1), otherObject, code(0), code(1), code(2), code(3)},
         true},
    };
    for (const auto& c : cases) {
        SimTransmitter tx(Options());
        for (const Access& a : c.Accesses) Sdo(tx, a.Command, a.Index, a.Subindex);
        EXPECT_EQ(tx.ServiceAccessOpen(), c.Opens) << c.Name;
    }
}

TEST(SimTransmitter, AnswersWithTheStandardAbortCodes) {
    const struct {
        const char* Name;
        bool Open;
        uint8_t Command;
        uint16_t Index;
        uint8_t Subindex;
        uint32_t Value;
        uint8_t ReplyCommand;
        uint32_t ReplyValue;
    } cases[] = {
        {"unknown object", true, 0x40, 0x3000, 0, 0, 0x80, 0x06020000},
        {"unknown subindex", true, 0x40, 0x1018, 5, 0, 0x80, 0x06090011},
        {"unknown subindex of the probe", true, 0x40, 0x2081, 1, 0, 0x80, 0x06090011},
        {"revision", false, 0x40, 0x1018, 3, 0, 0x43, 0x00010002},
        {"write revision", true, 0x22, 0x1018, 3, 7, 0x80, 0x06010002},
        {"write probe", true, 0x22, 0x2081, 0, 1, 0x80, 0x06010002},
        {"write access object", true, 0x22, 0x2000, 1, 0, 0x80, 0x06010002},
        {"closed write", false, 0x22, 0x20FF, 3, 0x5A, 0x80, 0x08000022},
        {"closed write out of range", false, 0x22, 0x20FF, 3, 0x100, 0x80, 0x08000022},
        {"byte entry 0x100", true, 0x22, 0x20FF, 3, 0x100, 0x80, 0x06090030},
        {"byte entry, high byte set", true, 0x22, 0x20FF, 3, 0x01000005, 0x80, 0x06090030},
        {"two stated bytes too large", true, 0x2B, 0x20FF, 3, 0x0100, 0x80, 0x06090030},
        {"segmented download", true, 0x21, 0x20FF, 3, 4, 0x80, 0x05040001},
        {"unknown command", true, 0x60, 0x20FF, 3, 0, 0x80, 0x05040001},
        {"size not stated", true, 0x22, 0x20FF, 3, 0x5A, 0x60, 0},
        {"one stated byte ignores the rest", true, 0x2F, 0x20FF, 3, 0x5634125A, 0x60, 0},
        {"two stated bytes that fit", true, 0x2B, 0x20FF, 3, 0x005A, 0x60, 0},
        {"four stated bytes that fit", true, 0x23, 0x20FF, 3, 0x5A, 0x60, 0},
    };
    for (const auto& c : cases) {
        SimTransmitter tx(Options());
        if (c.Open) Unlock(tx);
        EXPECT_EQ(Sdo(tx, c.Command, c.Index, c.Subindex, c.Value),
                  std::vector{Reply(tx, c.ReplyCommand, c.Index, c.Subindex, c.ReplyValue)})
            << c.Name;
        EXPECT_EQ(tx.Eeprom()[3], c.ReplyCommand == 0x60 ? 0x5A : 0x61) << c.Name;
    }
}

TEST(SimTransmitter, IgnoresFramesThatAreNoRequestToIt) {
    SimTransmitter tx(Options());
    Unlock(tx);
    std::vector<tCanFrame> out;
    EXPECT_FALSE(tx.HandleFrame(Std(0x606, {0x40, 0xFF, 0x20, 0, 0, 0, 0, 0}), out, kNow)); // another node
    EXPECT_FALSE(tx.HandleFrame(Ext(0x605, {0x40, 0xFF, 0x20, 0, 0, 0, 0, 0}), out, kNow)); // extended
    tCanFrame remote = Std(0x605, {});
    remote.MsgType = MSGTYPE_RTR;
    EXPECT_FALSE(tx.HandleFrame(remote, out, kNow));
    EXPECT_TRUE(tx.HandleFrame(Std(0x605, {0x80, 0xFF, 0x20, 0, 0, 0, 0, 0}), out, kNow)); // client abort
    EXPECT_TRUE(out.empty());
}

TEST(SimTransmitter, ResetNodeClosesAccessReloadsTheAddressAndClaims) {
    SimTransmitter tx(Options(0x85));
    std::vector<tCanFrame> out;
    tx.PowerUp(out, kNow);
    Unlock(tx);
    ASSERT_EQ(Sdo(tx, 0x22, 0x20FF, 9, 0x90), std::vector{Reply(tx, 0x60, 0x20FF, 9, 0)});
    EXPECT_EQ(tx.NodeId(), 5) << "the new address counts from the next reset";

    out.clear();
    EXPECT_FALSE(tx.HandleFrame(Std(0, {0x81, 0x06}), out, kNow)); // another node
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(tx.ServiceAccessOpen());

    tx.HandleFrame(Std(0, {0x81, 0x05}), out, kNow);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Ext(0x18EEFF90, {0x4A, 0x23, 0x61, 0x24, 0x00, 0x80, 0x00, 0x80}));
    EXPECT_FALSE(tx.ServiceAccessOpen());
    EXPECT_EQ(tx.NodeId(), 0x10);
    EXPECT_FALSE(tx.HandleFrame(Std(0x605, {0x40, 0x18, 0x10, 3, 0, 0, 0, 0}), out, kNow));
    EXPECT_EQ(Sdo(tx, 0x40, 0x1018, 3), std::vector{Reply(tx, 0x43, 0x1018, 3, 0x00010002)});

    // Reset to all nodes; the configuration stays.
    Unlock(tx);
    out.clear();
    tx.HandleFrame(Std(0, {0x81, 0x00}), out, kNow);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_FALSE(tx.ServiceAccessOpen());
    EXPECT_EQ(tx.Eeprom()[9], 0x90);
}

TEST(SimTransmitter, UnlockedTransmitterGrantsAccessAgainAfterReset) {
    SimTransmitterOptions options = Options();
    options.Locked = false;
    SimTransmitter tx(options);
    std::vector<tCanFrame> out;
    tx.PowerUp(out, kNow);
    EXPECT_EQ(Sdo(tx, 0x40, 0x2081, 0), std::vector{Reply(tx, 0x4F, 0x2081, 0, 1)});
    tx.HandleFrame(Std(0, {0x81, 0x00}), out, kNow);
    EXPECT_TRUE(tx.ServiceAccessOpen());
}

TEST(SimTransmitter, AnswersRequestsForTheAddressClaim) {
    SimTransmitter tx(Options(0x85));
    const tCanFrame claim = tx.AddressClaimFrame();
    const struct {
        const char* Name;
        tCanFrame Request;
        bool Answered;
    } cases[] = {
        {"global", Ext(0x18EAFFFE, {0x00, 0xEE, 0x00}), true},
        {"to its address", Ext(0x18EA85FE, {0x00, 0xEE, 0x00}), true},
        {"other priority", Ext(0x0CEAFF00, {0x00, 0xEE, 0x00}), true},
        {"to another address", Ext(0x18EA86FE, {0x00, 0xEE, 0x00}), false},
        {"other PGN", Ext(0x18EAFFFE, {0x00, 0xEF, 0x00}), false},
        {"data page 1", Ext(0x19EAFFFE, {0x00, 0xEE, 0x00}), false},
        {"too short", Ext(0x18EAFFFE, {0x00, 0xEE}), false},
        {"an address claim", Ext(0x18EEFF80, {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}), false},
    };
    for (const auto& c : cases) {
        std::vector<tCanFrame> out;
        EXPECT_FALSE(tx.HandleFrame(c.Request, out, kNow));
        EXPECT_EQ(out, c.Answered ? std::vector{claim} : std::vector<tCanFrame>{}) << c.Name;
    }
}

TEST(SimTransmitter, MeasurementCarriesTheScaledRawValue) {
    const struct {
        const char* Name;
        void (*Configure)(std::array<uint8_t, 256>&);
        double PressureBar;
        tCanFrame Expected;
    } cases[] = {
        {"default: SPN 100 at 0.04 bar", [](std::array<uint8_t, 256>&) {}, 5.0,
         Ext(0x18FEEF85, {0xFF, 0xFF, 0xFF, 0x7D, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"beyond the one-byte range", [](std::array<uint8_t, 256>&) {}, 20.0,
         Ext(0x18FEEF85, {0xFF, 0xFF, 0xFF, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"two bytes from byte 0",
         [](std::array<uint8_t, 256>& b) {
             b[10] = 0x03; // PGN 65283
             b[11] = 0xFF;
             PutFloat(b, 56, 40000.0f);
             b[70] = 2;
             b[71] = 0;
         },
         100.0, Ext(0x18FF0385, {0x80, 0x3E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"range in kPa",
         [](std::array<uint8_t, 256>& b) {
             PutFloat(b, 27, 25000.0f);
             b[31] = 200;
         },
         5.0, Ext(0x18FEEF85, {0xFF, 0xFF, 0xFF, 0x7D, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"priority 3, data page 1", [](std::array<uint8_t, 256>& b) { b[12] = 0x0D; }, 5.0,
         Ext(0x0DFEEF85, {0xFF, 0xFF, 0xFF, 0x7D, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"PDU1 goes to the global address",
         [](std::array<uint8_t, 256>& b) {
             b[10] = 0x12;
             b[11] = 0xEF;
         },
         5.0, Ext(0x18EFFF85, {0xFF, 0xFF, 0xFF, 0x7D, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"field beyond the frame is cut",
         [](std::array<uint8_t, 256>& b) {
             b[70] = 2;
             b[71] = 7;
             PutFloat(b, 56, 40000.0f);
         },
         100.0, Ext(0x18FEEF85, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80})},
        {"no range end: not available", [](std::array<uint8_t, 256>& b) { PutFloat(b, 27, 0.0f); }, 5.0,
         Ext(0x18FEEF85, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SimTransmitterOptions options = Options(0x85);
        std::array<uint8_t, 256> image = SimTransmitter::DefaultContent(0x85);
        c.Configure(image);
        options.Image = image;
        SimTransmitter tx(options);
        std::vector<tCanFrame> out;
        tx.PowerUp(out, kNow);
        EXPECT_EQ(tx.MeasurementFrame(c.PressureBar), c.Expected) << c.Name;
    }
}

TEST(SimTransmitter, MeasuresEveryRepetitionPeriod) {
    SimTransmitter tx(Options(0x85));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<tCanFrame> out;
    EXPECT_FALSE(tx.NextMeasurementDue()) << "nothing before power-up";
    tx.PowerUp(out, t0);
    out.clear();
    EXPECT_EQ(tx.NextMeasurementDue(), t0 + 500ms);
    for (auto at : {499ms, 500ms, 999ms, 1000ms, 1001ms}) tx.Tick(t0 + at, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], tx.MeasurementFrame(tx.PressureBar));

    // A rate of 0 stops the measurement; no measurement at all when switched off.
    tx.Eeprom()[68] = 0;
    tx.Eeprom()[69] = 0;
    out.clear();
    tx.Tick(t0 + 10s, out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(tx.NextMeasurementDue());

    SimTransmitterOptions options = Options(0x85);
    options.Measure = false;
    SimTransmitter quiet(options);
    quiet.PowerUp(out, t0);
    out.clear();
    quiet.Tick(t0 + 10s, out);
    EXPECT_TRUE(out.empty());
}

TEST(SimTransmitter, LogLinesNeverShowTheAccessCode) {
    SimTransmitterOptions options = Options();
    options.AccessCode = {0xA7, 0xB3, 0xC9, 0xD1};
    SimTransmitter tx(options);
    for (uint8_t step : options.AccessCode) {
        const tCanFrame request = Std(0x605, {0x40, 0x00, 0x20, step, 0, 0, 0, 0});
        std::vector<tCanFrame> out;
        tx.HandleFrame(request, out, kNow);
        ASSERT_EQ(out.size(), 1u);
        const std::string line = SdoLogLine(request, &out[0]);
        EXPECT_NE(line.find("2000"), std::string::npos) << line;
        for (uint8_t secret : options.AccessCode) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", secret);
            EXPECT_EQ(line.find(hex), std::string::npos) << line;
            EXPECT_EQ(line.find(std::to_string(secret)), std::string::npos) << line;
        }
    }
    std::vector<tCanFrame> out;
    const tCanFrame read = Std(0x605, {0x40, 0xFF, 0x20, 0x05, 0, 0, 0, 0});
    tx.HandleFrame(read, out, kNow);
    EXPECT_EQ(SdoLogLine(read, &out[0]), "node 5 upload 20FF/05 -> 4F value 00000000");
}

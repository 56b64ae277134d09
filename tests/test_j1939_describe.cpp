// The trace's J1939 descriptions against real frames: address claims and requests, the catalogue's PGNs with
// their values and J1939's indicators, PDU1 destinations, the transport protocol and acknowledgments.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <string>

#include "j1939/describe.h"
#include "j1939/pgnnames.h"

namespace {

struct Frame {
    uint32_t Id;
    uint8_t Len;
    std::array<uint8_t, 8> Data;

    std::span<const uint8_t> Bytes() const { return {Data.data(), Len}; }
};

// NAME 0x8000801128A12345 least significant byte first: arbitrary address capable, function 128, function
// instance 2, ECU instance 1, manufacturer 325, identity number 0x12345.
const std::array<uint8_t, 8> kName = {0x45, 0x23, 0xA1, 0x28, 0x11, 0x80, 0x00, 0x80};
const std::string kNameText = "NAME 8000801128A12345: Arbitrary Address Capable 1, Industry Group 0, Vehicle "
                              "System Instance 0, Vehicle System 0, Reserved 0, Function 128, Function "
                              "Instance 2, ECU Instance 1, Manufacturer Code 325, Identity Number 74565";

} // namespace

TEST(DescribeJ1939, RealFramesOnOneLine) {
    struct Case {
        const char* What;
        Frame In;
        std::string Text;
    };
    const Case cases[] = {
        {"address claim",
         {0x18EEFF80, 8, kName},
         "PGN 60928 Address Claimed, prio 6, SA 0x80, DA 0xFF: " + kNameText},
        {"cannot claim",
         {0x18EEFFFE, 8, kName},
         "PGN 60928 Address Claimed, prio 6, SA 0xFE, DA 0xFF: cannot claim an address, " + kNameText},
        {"address claim cut short",
         {0x18EEFF80, 3, {0x45, 0x23, 0xA1}},
         "PGN 60928 Address Claimed, prio 6, SA 0x80, DA 0xFF"},
        {"request for address claims",
         {0x18EAFFFE, 3, {0x00, 0xEE, 0x00}},
         "PGN 59904 Request, prio 6, SA 0xFE, DA 0xFF: PGN 60928 Address Claimed"},
        {"request to one node for a PGN without a name",
         {0x18EA80F9, 3, {0xE3, 0xFE, 0x00}},
         "PGN 59904 Request, prio 6, SA 0xF9, DA 0x80: PGN 65251"},
        {"request for a catalogue PGN",
         {0x18EA80F9, 3, {0xEF, 0xFE, 0x00}},
         "PGN 59904 Request, prio 6, SA 0xF9, DA 0x80: PGN 65263 Engine Fluid Level/Pressure 1"},
        {"oil pressure",
         {0x18FEEF80, 8, {0x32, 0xFF, 0xFF, 0x64, 0xFF, 0xFF, 0xFF, 0xFF}},
         "PGN 65263 Engine Fluid Level/Pressure 1, prio 6, SA 0x80, DA 0xFF: Engine Fuel Delivery Pressure = "
         "2 "
         "bar; Engine Oil Pressure = 4 bar"},
        {"error and not available",
         {0x18FEEF80, 8, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         "PGN 65263 Engine Fluid Level/Pressure 1, prio 6, SA 0x80, DA 0xFF: Engine Fuel Delivery Pressure = "
         "error; Engine Oil Pressure = not available"},
        {"highest valid and reserved byte",
         {0x18FEEF80, 8, {0xFA, 0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF}},
         "PGN 65263 Engine Fluid Level/Pressure 1, prio 6, SA 0x80, DA 0xFF: Engine Fuel Delivery Pressure = "
         "10 "
         "bar; Engine Oil Pressure = reserved (0xFB)"},
        {"frame ends before the oil pressure",
         {0x18FEEF80, 2, {0x32, 0xFF}},
         "PGN 65263 Engine Fluid Level/Pressure 1, prio 6, SA 0x80, DA 0xFF: Engine Fuel Delivery Pressure = "
         "2 "
         "bar; Engine Oil Pressure = not in the frame"},
        // Two bytes each, least significant first: 10000, not available, error, 0xFB00 reserved.
        {"two-byte parameters",
         {0x0CFEA680, 8, {0x10, 0x27, 0xFF, 0xFF, 0x00, 0xFE, 0x00, 0xFB}},
         "PGN 65190 Intake Manifold Information 1, prio 3, SA 0x80, DA 0xFF: Engine Turbocharger 1 Boost "
         "Pressure = 12.5 bar; Engine Turbocharger 2 Boost Pressure = not available; Engine Turbocharger 3 "
         "Boost Pressure = error; Engine Turbocharger 4 Boost Pressure = reserved (0xFB00)"},
        {"highest valid two-byte value",
         {0x18FF0280, 2, {0xFF, 0xFA}},
         "PGN 65282 Manufacturer specific - 160 bar, prio 6, SA 0x80, DA 0xFF: General purpose 160 bar = "
         "257.02 bar"},
        {"maker's full scale",
         {0x18FF0080, 8, {0x40, 0x9C, 0, 0, 0, 0, 0, 0}},
         "PGN 65280 Manufacturer specific - 60 bar, prio 6, SA 0x80, DA 0xFF: General purpose 60 bar = 60 "
         "bar"},
        {"PDU1 with its destination",
         {0x0C072580, 3, {0xFF, 0xFF, 0x64}},
         "PGN 1792 General Purpose Valve Pressure, prio 3, SA 0x80, DA 0x25: Valve Pilot Pressure = 16 bar"},
        {"TP.CM BAM",
         {0x1CECFF80, 8, {0x20, 0x14, 0x00, 0x03, 0xFF, 0xD8, 0xFE, 0x00}},
         "PGN 60416 TP.CM, prio 7, SA 0x80, DA 0xFF: BAM, 20 bytes, 3 packets, PGN 65240 Commanded Address"},
        {"TP.CM RTS",
         {0x1CEC2580, 8, {0x10, 0x0E, 0x00, 0x02, 0x01, 0x00, 0xEF, 0x00}},
         "PGN 60416 TP.CM, prio 7, SA 0x80, DA 0x25: RTS, 14 bytes, 2 packets, 1 per CTS, PGN 61184 "
         "Proprietary A"},
        {"TP.CM CTS",
         {0x1CEC8025, 8, {0x11, 0x01, 0x02, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
         "PGN 60416 TP.CM, prio 7, SA 0x25, DA 0x80: CTS, 1 packets from 2, PGN 61184 Proprietary A"},
        {"TP.CM end of message",
         {0x1CEC8025, 8, {0x13, 0x0E, 0x00, 0x02, 0xFF, 0x00, 0xEF, 0x00}},
         "PGN 60416 TP.CM, prio 7, SA 0x25, DA 0x80: EndOfMsgAck, 14 bytes, 2 packets, PGN 61184 Proprietary "
         "A"},
        {"TP.CM abort",
         {0x1CEC8025, 8, {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
         "PGN 60416 TP.CM, prio 7, SA 0x25, DA 0x80: Abort, reason 3, PGN 61184 Proprietary A"},
        {"TP.DT",
         {0x1CEBFF80, 8, {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
         "PGN 60160 TP.DT, prio 7, SA 0x80, DA 0xFF: sequence 1"},
        {"NACK",
         {0x18E8FF25, 8, {0x01, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0xEF, 0x00}},
         "PGN 59392 Acknowledgment, prio 6, SA 0x25, DA 0xFF: NACK, group function 255, address 0x80, PGN "
         "61184 "
         "Proprietary A"},
        {"proprietary B outside the catalogue",
         {0x18FF5080, 3, {1, 2, 3}},
         "PGN 65360 Proprietary B, prio 6, SA 0x80, DA 0xFF"},
        {"PGN without a name",
         {0x0CF00400, 8, {0xF0, 0x7D, 0x7D, 0, 0, 0, 0xF0, 0x7D}},
         "PGN 61444, prio 3, SA 0x00, DA 0xFF"},
        // Data page 1: another PGN than 65263, and not the catalogue's.
        {"data page 1", {0x19FEEF80, 4, {0x32, 0xFF, 0xFF, 0x64}}, "PGN 130799, prio 6, SA 0x80, DA 0xFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeJ1939Text(c.In.Id, true, c.In.Bytes()), c.Text) << c.What;
    }
}

TEST(DescribeJ1939, StandardFramesAreNoJ1939) {
    const uint8_t sdo[] = {0x40, 0xFF, 0x20, 0x00, 0, 0, 0, 0};
    EXPECT_FALSE(DescribeJ1939(0x605, false, sdo).has_value());
    // The identifier of an address claim in an 11-bit frame's place does not make it one.
    EXPECT_FALSE(DescribeJ1939(0x18EEFF80, false, kName).has_value());
    EXPECT_EQ(DescribeJ1939Text(0x605, false, sdo), "");
}

TEST(DescribeJ1939, StructuredFields) {
    const auto claim = DescribeJ1939(0x18EEFF80, true, kName);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim->Priority, 6);
    EXPECT_EQ(claim->Pgn, kPgnAddressClaimed);
    EXPECT_EQ(claim->SourceAddress, 0x80);
    EXPECT_EQ(claim->DestinationAddress, kJ1939GlobalAddress);
    EXPECT_STREQ(claim->PgnName, "Address Claimed");
    const auto* name = std::get_if<J1939AddressClaim>(&claim->Message);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Name, 0x8000801128A12345ull);
    EXPECT_FALSE(name->CannotClaim);
    EXPECT_EQ(name->Fields.ArbitraryAddressCapable, 1);
    EXPECT_EQ(name->Fields.Function, 128);
    EXPECT_EQ(name->Fields.FunctionInstance, 2);
    EXPECT_EQ(name->Fields.ECUInstance, 1);
    EXPECT_EQ(name->Fields.ManufacturerCode, 325);
    EXPECT_EQ(name->Fields.IdentityNumber, 0x12345u);
    EXPECT_TRUE(claim->Spns().empty());

    const uint8_t request[] = {0xEF, 0xFE, 0x00};
    const auto asked = DescribeJ1939(0x18EA80F9, true, request);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->DestinationAddress, 0x80);
    const auto* r = std::get_if<J1939Request>(&asked->Message);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Pgn, 65263u);
    EXPECT_STREQ(r->PgnName, "Engine Fluid Level/Pressure 1");

    const uint8_t fluid[] = {0x32, 0xFF, 0xFF, 0xFF};
    const auto values = DescribeJ1939(0x18FEEF80, true, fluid);
    ASSERT_TRUE(values.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(values->Message));
    ASSERT_EQ(values->Spns().size(), 2u);
    EXPECT_EQ(values->Spns()[0].Row->Spn, 94);
    EXPECT_EQ(values->Spns()[0].Reading.State, SpnState::Value);
    EXPECT_EQ(values->Spns()[0].Reading.Raw, 0x32u);
    EXPECT_DOUBLE_EQ(values->Spns()[0].Reading.Scaled, 2.0);
    EXPECT_EQ(values->Spns()[1].Row->Spn, 100);
    EXPECT_EQ(values->Spns()[1].Reading.State, SpnState::NotAvailable);
    EXPECT_EQ(values->Spns()[1].Reading.Raw, 0xFFu);

    const uint8_t bam[] = {0x20, 0x14, 0x00, 0x03, 0xFF, 0xD8, 0xFE, 0x00};
    const auto tp = DescribeJ1939(0x1CECFF80, true, bam);
    ASSERT_TRUE(tp.has_value());
    const auto* cm = std::get_if<J1939TpConnection>(&tp->Message);
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->Control, kTpBam);
    EXPECT_EQ(cm->Size, 20);
    EXPECT_EQ(cm->Packets, 3);
    EXPECT_EQ(cm->Pgn, kPgnCommandedAddress);
}

TEST(DescribeJ1939, EveryCatalogueRowGivesItsValue) {
    // The raw value 100 in each row's bytes, the other bytes not available.
    for (int i = 0; i < PgnSpnCatalogueCount; ++i) {
        const tPgnSpnEntry& row = PgnSpnCatalogue[i];
        SCOPED_TRACE(testing::Message() << "PGN " << row.Pgn << " SPN " << row.Spn);
        std::array<uint8_t, 8> data;
        data.fill(0xFF);
        for (int b = 0; b < row.DataLength; ++b) data[row.StartByte + b] = b == 0 ? 100 : 0;
        const uint32_t pdu = row.Pgn >= 0xF000 ? static_cast<uint32_t>(row.Pgn) : (row.Pgn | 0x25);
        const auto d = DescribeJ1939(0x18000000 | pdu << 8 | 0x80, true, data);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->Pgn, static_cast<uint32_t>(row.Pgn));
        EXPECT_STREQ(d->PgnName, row.PgnName);
        bool found = false;
        for (const J1939SpnValue& v : d->Spns()) {
            if (v.Row != &row) {
                EXPECT_EQ(v.Reading.State, SpnState::NotAvailable);
                continue;
            }
            found = true;
            EXPECT_EQ(v.Reading.State, SpnState::Value);
            EXPECT_EQ(v.Reading.Raw, 100u);
            EXPECT_NEAR(v.Reading.Scaled, 100 * static_cast<double>(row.Resolution), 1e-6);
        }
        EXPECT_TRUE(found);
    }
}

TEST(PgnNames, CatalogueBeforeNetworkAndPartsOfNames) {
    EXPECT_STREQ(PgnName(65263), "Engine Fluid Level/Pressure 1");
    EXPECT_STREQ(PgnName(60928), "Address Claimed");
    EXPECT_STREQ(PgnName(65280), "Manufacturer specific - 60 bar"); // the catalogue's, in Proprietary B
    EXPECT_STREQ(PgnName(65535), "Proprietary B");
    EXPECT_EQ(PgnName(61444), nullptr);
    EXPECT_EQ(PgnName(0), nullptr);

    const auto fluid = PgnsNamed("engine fluid");
    ASSERT_EQ(fluid.size(), 6u); // Engine Fluid Level/Pressure 1 and 5 to 9
    for (const PgnNameRange& r : fluid) {
        EXPECT_EQ(r.First, r.Last);
        EXPECT_NE(std::strstr(r.Name, "Engine Fluid"), nullptr) << r.Name;
    }
    const auto proprietary = PgnsNamed("Proprietary");
    ASSERT_EQ(proprietary.size(), 2u);
    EXPECT_EQ(proprietary[1].First, 65280u);
    EXPECT_EQ(proprietary[1].Last, 65535u);
    EXPECT_TRUE(PgnsNamed("").empty());
    EXPECT_TRUE(PgnsNamed("no such group").empty());
}

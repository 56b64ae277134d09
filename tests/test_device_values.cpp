// The device logic's pure parts: values written to the transmitter, texts shown for what it answered,
// the address-claim frames and the object-read lines.
#include <gtest/gtest.h>

#include <cstring>

#include "device/devtools.h"
#include "device/transmitter.h"
#include "device/writereport.h"
#include "j1939/catalogue.h"

namespace {

// Returns the first entry with this subindex. A missing one records a non-fatal failure and yields
// 0, so the caller's remaining checks still run, and an expected value of 0 cannot hide a missing
// entry.
uint32_t ValueAt(const std::vector<SubindexValue>& values, uint8_t subindex) {
    for (const auto& sv : values)
        if (sv.Subindex == subindex) return sv.Value;
    ADD_FAILURE() << "subindex " << int(subindex) << " not written";
    return 0;
}

} // namespace

// Field values are chosen so that a wrong shift or a swapped pair shows up in a byte. Fields
// sharing a byte are packed with shifts, and values wider than a byte are split low byte first.
TEST(ConfigWriteValues, PacksNameAndIdentifierFieldsInSubindexOrder) {
    TransmitterConfig req;
    req.ArbitraryAddressCapable = true;
    req.IndustryGroup = 2;
    req.VehicleSystemInstance = 5;
    req.VehicleSystem = 127;
    req.Function = 0x86;
    req.FunctionInstance = 31;
    req.ECUInstance = 3;
    req.Priority = 6;
    req.DataPage = 1;
    req.SourceAddress = 0x85;
    req.Pgn = 65263;
    req.Spn = 4087;
    const auto values = ConfigWriteValues(req);
    std::vector<uint8_t> order;
    for (const auto& sv : values) order.push_back(sv.Subindex);
    // Comparing the whole list pins the order and also catches an extra, duplicate or missing
    // subindex, which the lookups by subindex below would not all notice.
    EXPECT_EQ(order, (std::vector<uint8_t>{5, 6, 7, 8, 9, 10, 11, 12, 15, 16}));
    EXPECT_EQ(ValueAt(values, 5), 31u * 8 + 3);
    EXPECT_EQ(ValueAt(values, 6), 0x86u);
    EXPECT_EQ(ValueAt(values, 7), 254u); // reserved bit 0 stays clear
    // The capable flag is bit 7, the industry group bits 4 to 6 and the vehicle system instance
    // the low four bits: 0x80 + (2 << 4) + 5 = 0xA5.
    EXPECT_EQ(ValueAt(values, 8), 0xA5u);
    EXPECT_EQ(ValueAt(values, 9), 0x85u);
    // PGN 65263 is 0xFEEF, so its low byte EF goes to subindex 10 and its high byte FE to 11.
    EXPECT_EQ(ValueAt(values, 10), 0xEFu);
    EXPECT_EQ(ValueAt(values, 11), 0xFEu);
    // The priority sits above two low bits, with the data page in bit 0: (6 << 2) + 1 = 0x19.
    EXPECT_EQ(ValueAt(values, 12), 0x19u);
    EXPECT_EQ(ValueAt(values, 15), 4087u & 0xFF);
    EXPECT_EQ(ValueAt(values, 16), 4087u >> 8);
}

// The raw full-scale value travels as the four bytes of an IEEE float, lowest byte first in 56 to
// 59. For example, 40000 is 0x471C4000 and gives 00 40 1C 47.
TEST(ScalingWriteValues, FullScaleRawRateAndLayout) {
    struct Case {
        float rangeEndBar;
        int pgn, spn;
        uint8_t b56, b57, b58, b59, length, start;
    };
    const Case cases[] = {
        {250.0f, 65283, 4, 0x00, 0x40, 0x1C, 0x47, 2, 0},   // q = 40000
        {250.0f, 65263, 100, 0x00, 0x50, 0xC3, 0x45, 1, 3}, // q = 6250
        {10.0f, 65263, 100, 0x00, 0x00, 0x7A, 0x43, 1, 3},  // q = 250
    };
    for (const auto& c : cases) {
        const tPgnSpnEntry* row = FindCatalogueRow(c.pgn, c.spn);
        // This must be the aborting form, because the row is dereferenced on the next line.
        ASSERT_NE(row, nullptr);
        const float q = FullScaleRaw(c.rangeEndBar, row->Resolution);
        const auto values = ScalingWriteValues(q, 1000, row->DataLength, row->StartByte);
        EXPECT_EQ(ValueAt(values, 56), c.b56) << c.spn;
        EXPECT_EQ(ValueAt(values, 57), c.b57) << c.spn;
        EXPECT_EQ(ValueAt(values, 58), c.b58) << c.spn;
        EXPECT_EQ(ValueAt(values, 59), c.b59) << c.spn;
        // The rate 1000 is 0x03E8, sent low byte first, so E8 goes to 68 and 03 to 69.
        EXPECT_EQ(ValueAt(values, 68), 0xE8u);
        EXPECT_EQ(ValueAt(values, 69), 0x03u);
        EXPECT_EQ(ValueAt(values, 70), c.length);
        EXPECT_EQ(ValueAt(values, 71), c.start);
    }
}

TEST(ConfigTexts, RangeUnitDateRevision) {
    EXPECT_EQ(PressureRangeText(0.0f, 250.0f, 254, '.'), "0 ... 250 bar");
    // The float 1.6 is shown with 15 significant digits, so its rounding error becomes visible.
    // The last argument supplies the decimal separator.
    EXPECT_EQ(PressureRangeText(-1.0f, 1.6f, 30, ','), "-1 ... 1,60000002384186 psi");
    EXPECT_EQ(UnitText(200), "kPA");
    EXPECT_EQ(UnitText(31), "unknown unit");
    EXPECT_TRUE(IsValidDate(15, 6, 2021));
    EXPECT_TRUE(IsValidDate(29, 2, 2024));
    EXPECT_FALSE(IsValidDate(29, 2, 2023));
    EXPECT_FALSE(IsValidDate(0, 0, 2000));
    EXPECT_FALSE(IsValidDate(31, 4, 2021));
    EXPECT_FALSE(IsValidDate(1, 13, 2021));
    // The upper 16 bits give the number before the dot and the lower 16 bits the one after it.
    EXPECT_EQ(RevisionText(0x00010002), "1.2");
}

// Array positions equal the subindices, so the NAME starts at b[1] and b[0] stays unused here.
TEST(ConfigBlock, DecodesNameIdentifierAndIdentity) {
    ConfigBlock b{};
    // NAME 0x123456789ABCDEF0 least significant byte first in 1..8.
    const uint8_t name[8] = {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12};
    std::memcpy(&b[1], name, 8);
    b[9] = 0x80;
    b[10] = 0xEF;
    b[11] = 0xFE;
    b[12] = 0x19;
    b[15] = 100;
    b[17] = 0x01;
    // The product code is a signed 32-bit value in 17 to 20, low byte first. 0x01 in the first
    // byte and 0x80 in the last make 0x80000001, which must come out negative.
    b[20] = 0x80; // negative product code
    const float high = 250.0f;
    std::memcpy(&b[27], &high, 4);
    const TransmitterConfig c = DecodeConfigBlock(b, true);
    EXPECT_FALSE(c.ArbitraryAddressCapable);
    EXPECT_EQ(c.IndustryGroup, 1);
    EXPECT_EQ(c.VehicleSystemInstance, 2);
    // The byte is 0x34. Its lowest bit is the reserved one, so the field is 0x34 >> 1 = 26.
    EXPECT_EQ(c.VehicleSystem, 26);
    EXPECT_EQ(c.Function, 86);
    EXPECT_EQ(c.FunctionInstance, 15);
    EXPECT_EQ(c.ECUInstance, 0);
    // The low four NAME bytes form 0x9ABCDEF0. The top 11 bits are the manufacturer code,
    // 0x9ABCDEF0 >> 21 = 1237, and the remaining 21 bits are the identity number, 0x1CDEF0 =
    // 1892080.
    EXPECT_EQ(c.ManufacturerCode, 1237);
    EXPECT_EQ(c.IdentityNumber, 1892080u);
    EXPECT_EQ(c.Priority, 6);
    EXPECT_EQ(c.DataPage, 1);
    EXPECT_EQ(c.Pgn, 65263);
    EXPECT_EQ(c.SourceAddress, 0x80);
    EXPECT_EQ(c.Spn, 100);
    EXPECT_EQ(c.ProductCode, static_cast<int32_t>(0x80000001u));
    EXPECT_EQ(c.RangeHigh, 250.0f);

    // After a failed block read only the identity rows come from the bytes.
    const TransmitterConfig partial = DecodeConfigBlock(b, false);
    // The same non-zero bytes are passed again, so it is the flag and not the content that leaves
    // these fields at zero.
    EXPECT_EQ(partial.IdentityNumber, 0u);
    EXPECT_EQ(partial.Pgn, 0);
    EXPECT_EQ(partial.ProductCode, c.ProductCode);
}

TEST(TransferTexts, BothWordingsAndUnknownCodes) {
    const auto result = [](TransferResult r, uint32_t abortCode, uint32_t driverStatus) {
        SdoResult out;
        out.Result = r;
        out.AbortCode = abortCode;
        out.DriverStatus = driverStatus;
        return out;
    };
    // The two functions word the same outcome differently: "SDO-Abort:" here against "SDO Abort:"
    // below, and likewise for the timeout. The texts must not be merged.
    EXPECT_EQ(CheckTransferResult(result(TransferResult::Abort, 0x06020000, 0), 5),
              "SDO-Abort: OBJECT_DOES_NOT_EXIST");
    EXPECT_EQ(CheckTransferResult(result(TransferResult::DriverError, 0, 0x0010), 5), "BUSOFF");
    EXPECT_EQ(CheckTransferResult(result(TransferResult::Timeout, 0, 0), 5),
              "Can not connect to node ID 5 !");
    // A default-constructed result matches no known outcome, and both functions throw for it
    // instead of returning a text.
    EXPECT_THROW(CheckTransferResult(SdoResult{}, 5), Exception);

    const auto abort = ShowTransferErrorText(result(TransferResult::Abort, 0x06020000, 0), 5);
    EXPECT_TRUE(abort.Information);
    EXPECT_EQ(abort.Text, "SDO Abort: OBJECT_DOES_NOT_EXIST");
    const auto silent = ShowTransferErrorText(result(TransferResult::Timeout, 0, 0), 5);
    EXPECT_FALSE(silent.Information);
    EXPECT_EQ(silent.Text, "Can't connect to node with ID 5 !");
    EXPECT_EQ(ShowTransferErrorText(result(TransferResult::DriverError, 0, 0x0080), 5).Text, "TX queue full");
    // EXPECT_THROW cannot check the message, so the exception is caught by hand; FAIL is reached
    // when nothing was thrown.
    try {
        ShowTransferErrorText(SdoResult{}, 5);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unknown Errorcode!");
    }
}

TEST(AddressClaimFrame, JoinsIdentifierTextAndCutsNameByCharacterPosition) {
    const tCanFrame f = BuildAddressClaimFrame("18EEFF", "80", "123456789ABCDEF0");
    EXPECT_EQ(uint32_t(f.Id), 0x18EEFF80u);
    EXPECT_EQ(f.MsgType, MSGTYPE_EXTENDED);
    EXPECT_EQ(f.Len, 8);
    const uint8_t expected[8] = {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(std::memcmp(f.Data, expected, 8), 0);

    // The two texts are joined before conversion and the address is not padded: "18EEFF" and "5"
    // become 18EEFF5, which moves every digit one place down.
    EXPECT_EQ(BuildAddressClaimFrame("18EEFF", "5", "123456789ABCDEF0").Id, 0x018EEFF5u);
    // The name is cut into pairs from the left and the last pair goes to Data[0]. With 15
    // characters that pair is just "F", giving 0x0F, while the other bytes keep their values.
    const tCanFrame fifteen = BuildAddressClaimFrame("18EEFF", "80", "123456789ABCDEF");
    EXPECT_EQ(fifteen.Data[0], 0x0F);
    EXPECT_EQ(fifteen.Data[1], 0xDE);
    // Lower-case digits are accepted, and characters after the sixteenth are ignored even when
    // they are not hexadecimal.
    EXPECT_EQ(BuildAddressClaimFrame("18eeff", "80", "123456789abcdef0extra").Data[0], 0xF0);

    // With 14 characters the eighth pair is empty, which is a conversion error and not a zero
    // byte.
    EXPECT_THROW(BuildAddressClaimFrame("18EEFF", "80", "123456789ABCDE"), eConvertError);
    EXPECT_THROW(BuildAddressClaimFrame("18EEFF", "80", "12345678XABCDEF0"), eConvertError);
    EXPECT_THROW(BuildAddressClaimFrame("18EEFG", "80", "123456789ABCDEF0"), eConvertError);
    EXPECT_THROW(BuildAddressClaimFrame("FFFFFF", "FF", "123456789ABCDEF0"), eRangeError);
    EXPECT_THROW(BuildAddressClaimFrame("200000", "00", "123456789ABCDEF0"), eRangeError); // 30 bits
    // The largest identifier that fits in 29 bits is still accepted; 0x20000000 above is the first
    // one refused.
    EXPECT_EQ(BuildAddressClaimFrame("1FFFFF", "FF", "123456789ABCDEF0").Id, 0x1FFFFFFFu);

    const tCanFrame req = RequestAddressClaimFrame();
    // This is the J1939 request PGN at priority 6, sent to the global address FF from the null
    // address FE. The three data bytes name the wanted PGN low byte first: 00 EE 00 is 0xEE00,
    // address claimed.
    EXPECT_EQ(uint32_t(req.Id), 0x18EAFFFEu);
    EXPECT_EQ(req.MsgType, MSGTYPE_EXTENDED);
    EXPECT_EQ(req.Len, 3);
    EXPECT_EQ(req.Data[0], 0x00);
    EXPECT_EQ(req.Data[1], 0xEE);
    EXPECT_EQ(req.Data[2], 0x00);
}

TEST(ObjectRead, FiveLabelledLines) {
    // One 32-bit value is read five ways. The DOUBLE line reinterprets the bits as a 32-bit float,
    // and the string takes the bytes from the lowest up, so 44 43 42 41 reads DCBA.
    EXPECT_EQ(ObjectReadLines(0x41424344, '.'),
              (std::vector<std::string>{"HEX:    41424344", "UINT32: 1094861636", "INT32 : 1094861636",
                                        "DOUBLE: 12.1414222717285", "VisibleString: DCBA"}));
    const auto ones = ObjectReadLines(0xFFFFFFFF, '.');
    EXPECT_EQ(ones[1], "UINT32: 4294967295");
    EXPECT_EQ(ones[2], "INT32 : -1");
    EXPECT_EQ(ObjectReadLines(0x3F800000, ',')[3], "DOUBLE: 1");
    EXPECT_EQ(ObjectReadLines(0x3FC00000, ',')[3], "DOUBLE: 1,5");
    const std::string zeros = ObjectReadLines(0x00004100, '.')[4];
    // Zero bytes are kept in the text. The explicit length, 15 label characters plus 4 data bytes,
    // is needed because a plain literal would end at the first zero.
    EXPECT_EQ(zeros, std::string("VisibleString: \0A\0\0", 19));
    // A byte above 0x7F is taken as a Latin-1 character and written as UTF-8, so E4 becomes two
    // bytes. Position 15 skips the label.
    EXPECT_EQ(ObjectReadLines(0x000000E4, '.')[4].substr(15, 2), "\xC3\xA4"); // ä

    const ObjectAddress a = ParseObjectAddress("2080", "0");
    EXPECT_EQ(a.Index, 0x2080);
    EXPECT_EQ(a.Subindex, 0);
    EXPECT_EQ(ParseObjectAddress("20ff", "ff").Subindex, 0xFF);
    // Both parts are read as hexadecimal, so "100" is 256 and exceeds the one-byte subindex. In
    // the same way "10000" exceeds the 16-bit index.
    EXPECT_THROW(ParseObjectAddress("2080", "100"), eRangeError);
    EXPECT_THROW(ParseObjectAddress("10000", "0"), eRangeError);
    EXPECT_THROW(ParseObjectAddress("2080", "xyz"), eConvertError);
    EXPECT_THROW(ParseObjectAddress("", "0"), eConvertError);
}

TEST(ObjectMap, NamesSubindicesByWhatTheyHold) {
    EXPECT_EQ(SubindexText(9), "9 (source address)");
    EXPECT_EQ(SubindexText(10), "10 (PGN, low byte)");
    EXPECT_EQ(SubindexText(11), "11 (PGN, high byte)");
    EXPECT_EQ(SubindexText(58), "58 (full-scale raw value, byte 2)");
    EXPECT_EQ(SubindexText(70), "70 (data length)");
    EXPECT_EQ(SubindexText(5), "5 (NAME byte 4)");
    // A subindex without a known meaning comes back as its bare number; the loops below rely on
    // that to detect a missing name.
    EXPECT_EQ(SubindexText(40), "40");
    // Every value written by the configuration write has a name.
    for (const auto& sv : ConfigWriteValues({}))
        EXPECT_NE(SubindexText(sv.Subindex), std::to_string(sv.Subindex)) << int(sv.Subindex);
    for (const auto& sv : ScalingWriteValues(1, 1, 1, 1))
        EXPECT_NE(SubindexText(sv.Subindex), std::to_string(sv.Subindex)) << int(sv.Subindex);
}

// What a user is told after a write that did not complete: which values the device confirmed, which it
// refused, which may or may not have landed, which were never sent, and what the device holds.
TEST(WriteReports, SayWhatTheDeviceHolds) {
    WriteReport eeprom;
    for (int i = 1; i < 256; ++i) eeprom.Steps.push_back(PlannedStep(static_cast<uint8_t>(i), 0));
    for (int i = 1; i <= 0x64; ++i) eeprom.Steps[i - 1].State = StepState::Written;
    // Steps start at byte 1, so index 0x64 is byte 65 in hexadecimal. That gives 100 written, 1
    // not confirmed and 255 - 101 = 154 not attempted.
    eeprom.Steps[0x64].State = StepState::NotConfirmed;
    eeprom.Steps[0x64].Error = "Can not connect to node ID 5 !";
    eeprom.StopReason = eeprom.Steps[0x64].Error;
    EXPECT_EQ(HexRanges(eeprom.Subindices(StepState::Written)), "01..64");
    EXPECT_EQ(EepromWriteLines(eeprom),
              (std::vector<std::string>{
                  "100 of 255 bytes written, 0 failed, 1 not confirmed, 154 not attempted.",
                  "Not confirmed (no answer; the value may have landed or not): 65",
                  "First problem at byte 65: Can not connect to node ID 5 !",
                  "Stopped: Can not connect to node ID 5 !",
                  "The device holds bytes 01..64 of the image; 65 may hold it; 66..FF are unchanged.",
              }));

    WriteReport cancelled;
    for (int i = 1; i < 256; ++i) {
        cancelled.Steps.push_back(PlannedStep(static_cast<uint8_t>(i), 0));
        if (i <= 0x5C) cancelled.Steps.back().State = StepState::Written;
    }
    // This overrides a step the loop marked as written. The cancel line counts 92 bytes tried, the
    // refused one included, although 91 were written.
    cancelled.Steps[9].State = StepState::Failed; // byte 0A refused
    cancelled.Steps[9].Error = "SDO-Abort: VALUE_RANGE_OF_PARAMETER_EXCEEDED";
    cancelled.Cancelled = true;
    const auto lines = EepromWriteLines(cancelled);
    EXPECT_EQ(lines.front(), "Cancelled after 92 of 255 bytes: 01..09, 0B..5C written, 5D..FF not written");
    // A refused byte keeps its old content, so 0A is listed as unchanged together with the bytes
    // never sent.
    EXPECT_EQ(lines.back(), "The device holds bytes 01..09, 0B..5C of the image; 0A, 5D..FF are unchanged.");

    WriteReport config;
    // Subindex 68 keeps the state a new step starts with, which is reported as not attempted.
    for (uint8_t s : {5, 6, 10, 11, 68}) config.Steps.push_back(PlannedStep(s, 0));
    config.Steps[0].State = StepState::Written;
    config.Steps[1].State = StepState::Written;
    config.Steps[2].State = StepState::Written;
    config.Steps[3].State = StepState::NotConfirmed;
    config.Steps[3].Error = "Can not connect to node ID 0 !";
    config.StopReason = config.Steps[3].Error;
    EXPECT_EQ(
        ConfigWriteLines(config),
        (std::vector<std::string>{
            "Written: 5 (NAME byte 4), 6 (NAME byte 5), 10 (PGN, low byte)",
            "Not confirmed (no answer; the value may have landed or not): 11 (PGN, high byte)",
            "Not attempted: 68 (TRR, low byte)",
            "PGN (subindices 10..11): 10 written, 11 not confirmed; the device may hold a mix of the old "
            "and the new PGN.",
            "First problem at subindex 11: Can not connect to node ID 0 !",
            "Stopped: Can not connect to node ID 0 !",
        }));

    // A value of several bytes is named when its bytes ended differently: with a byte refused and none
    // unanswered the device holds the mix for certain; a value untouched or written whole is not named.
    WriteReport split;
    for (uint8_t s : {56, 57, 58, 59, 68, 69, 10, 11}) split.Steps.push_back(PlannedStep(s, 0));
    // These are positions in the list, not subindices: 0 and 1 are 56 and 57, while 4 and 5 are 68
    // and 69. Positions 3, 6 and 7 stay untouched.
    for (std::size_t k : {0, 1, 4, 5}) split.Steps[k].State = StepState::Written; // 56, 57, TRR whole
    split.Steps[2].State = StepState::Failed;                                     // 58 refused
    split.Steps[2].Error = "SDO-Abort: GENERAL_ERROR";
    const auto splitLines = ConfigWriteLines(split);
    // Skips the written, failed and not attempted lines in front and the first-problem line at the
    // end. No stop reason is set, so no "Stopped" line follows.
    const std::vector<std::string> named(splitLines.begin() + 3, splitLines.end() - 1);
    EXPECT_EQ(named,
              (std::vector<std::string>{
                  "full-scale raw value (subindices 56..59): 56 written, 57 written, 58 failed, 59 not "
                  "attempted; the device holds a mix of the old and the new full-scale raw value."}))
        << splitLines.size();

    // A value whose only touched byte went unanswered may be a mix as well.
    WriteReport unanswered;
    for (uint8_t s : {10, 11}) unanswered.Steps.push_back(PlannedStep(s, 0));
    unanswered.Steps[0].State = StepState::NotConfirmed;
    // The lines for the not confirmed and not attempted bytes come first, so the mix is the third.
    // If it were missing, at() would throw and fail the test.
    EXPECT_EQ(ConfigWriteLines(unanswered).at(2),
              "PGN (subindices 10..11): 10 not confirmed, 11 not attempted; "
              "the device may hold a mix of the old and the new PGN.");
}

// Every field of the table reaches its own member of the configuration, and a value is cut to the field's
// width as the NAME and identifier would cut it.
TEST(ConfigFields, EachFieldHasItsOwnMemberAndItsWidth) {
    for (const J1939FieldInfo& info : kJ1939Fields) {
        if (info.Field == J1939Field::Reserved) continue;
        // A fresh object for each field lets every other field be compared with its default, which
        // exposes two fields sharing one member.
        TransmitterConfig c;
        c.SetField(info.Field, info.Max);
        EXPECT_EQ(c.Field(info.Field), info.Max) << info.Key;
        for (const J1939FieldInfo& other : kJ1939Fields) {
            if (other.Field == info.Field || other.Field == J1939Field::Reserved) continue;
            EXPECT_EQ(c.Field(other.Field), TransmitterConfig{}.Field(other.Field))
                << info.Key << " touched " << other.Key;
        }
        // For a field of 3 bits this stores 8 + 1 = 9, and cutting to the width leaves 1. Clamping
        // to the maximum would give 7 instead.
        c.SetField(info.Field, (uint64_t{1} << info.Bits) + 1); // one above the width: the low bits stay
        EXPECT_EQ(c.Field(info.Field), 1u) << info.Key;
    }
    TransmitterConfig c;
    c.SetField(J1939Field::IndustryGroup, 2);
    c.SetField(J1939Field::ArbitraryAddressCapable, 1);
    // The top four NAME bits are the capable flag followed by the three-bit industry group: 1 and
    // 010 make 0xA.
    EXPECT_EQ(c.Name() >> 60, 0xAu);
}

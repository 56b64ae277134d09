// Identifier and NAME coding: field layout, composing, byte form.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "j1939/coding.h"
#include "j1939/fields.h"

namespace {

// The member order is the order of the columns in kNames, from the top bit of the NAME downwards;
// rows are filled by position, so the two must change together.
struct NameCase {
    uint64_t Name;
    // ArbitraryAddressCapable .. IdentityNumber
    uint8_t Aac, IndustryGroup, VehicleSystemInstance, VehicleSystem, Reserved, Function, FunctionInstance,
        EcuInstance;
    uint16_t Manufacturer;
    // 21 bits wide in the NAME, hence the 32-bit type; the manufacturer code with 11 bits needs
    // 16.
    uint32_t Identity;
};

// NAMEs worked out by hand from the J1939-81 field order (1, 3, 4, 7, 1, 8, 5, 3, 11, 21 bits from the top):
// every field alone at its maximum shows where its bits start and end.
const NameCase kNames[] = {
    {0x123456789ABCDEF0ull, 0, 1, 2, 26, 0, 86, 15, 0, 1237, 1892080},
    {0xFFFFFFFFFFFFFFFFull, 1, 7, 15, 127, 1, 255, 31, 7, 2047, 2097151},
    {0x0000000000000001ull, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {0x0000000000000000ull, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x8000801128A12345ull, 1, 0, 0, 0, 0, 128, 2, 1, 325, 0x12345},
    {0x25818100FFE00000ull, 0, 2, 5, 64, 1, 0x81, 0, 0, 2047, 0},
    {0x8000000000000000ull, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x7000000000000000ull, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x0F00000000000000ull, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0},
    {0x00FE000000000000ull, 0, 0, 0, 127, 0, 0, 0, 0, 0, 0},
    {0x0001000000000000ull, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {0x0000FF0000000000ull, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0},
    {0x000000F800000000ull, 0, 0, 0, 0, 0, 0, 31, 0, 0, 0},
    {0x0000000700000000ull, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0},
    {0x00000000FFE00000ull, 0, 0, 0, 0, 0, 0, 0, 0, 2047, 0},
    {0x00000000001FFFFFull, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2097151},
};

// Turns a table row into the program's struct. The result serves both as the expected outcome of
// decoding and as the input of composing.
tJ1939Name Fields(const NameCase& c) {
    tJ1939Name n;
    n.ArbitraryAddressCapable = c.Aac;
    n.IndustryGroup = c.IndustryGroup;
    n.VehicleSystemInstance = c.VehicleSystemInstance;
    n.VehicleSystem = c.VehicleSystem;
    n.Reserved = c.Reserved;
    n.Function = c.Function;
    n.FunctionInstance = c.FunctionInstance;
    n.ECUInstance = c.EcuInstance;
    n.ManufacturerCode = c.Manufacturer;
    n.IdentityNumber = c.Identity;
    return n;
}

// Compares field by field, so that a failure names the field whose bits are misplaced.
void ExpectSameFields(const tJ1939Name& a, const tJ1939Name& b) {
    EXPECT_EQ(a.ArbitraryAddressCapable, b.ArbitraryAddressCapable);
    EXPECT_EQ(a.IndustryGroup, b.IndustryGroup);
    EXPECT_EQ(a.VehicleSystemInstance, b.VehicleSystemInstance);
    EXPECT_EQ(a.VehicleSystem, b.VehicleSystem);
    EXPECT_EQ(a.Reserved, b.Reserved);
    EXPECT_EQ(a.Function, b.Function);
    EXPECT_EQ(a.FunctionInstance, b.FunctionInstance);
    EXPECT_EQ(a.ECUInstance, b.ECUInstance);
    EXPECT_EQ(a.ManufacturerCode, b.ManufacturerCode);
    EXPECT_EQ(a.IdentityNumber, b.IdentityNumber);
}

// Inputs for the round trips: edge values and alternating bits, each bit alone, then 2000 random
// values, 2073 in all.
std::vector<uint64_t> Patterns() {
    std::vector<uint64_t> values = {0,
                                    1,
                                    ~0ull,
                                    0x8000000000000000ull,
                                    0x7FFFFFFFFFFFFFFFull,
                                    0xAAAAAAAAAAAAAAAAull,
                                    0x5555555555555555ull,
                                    0x00000000FFFFFFFFull,
                                    0xFFFFFFFF00000000ull};
    // The ull suffix matters: shifting a plain int by 32 or more would be undefined.
    for (int bit = 0; bit < 64; ++bit) values.push_back(1ull << bit);
    // The fixed seed makes every run use the same values, so a failure can be repeated.
    std::mt19937_64 random(0x1939);
    for (int i = 0; i < 2000; ++i) values.push_back(random());
    return values;
}

} // namespace

// Checks both directions against the hand-made table. In 0x8000801128A12345 the byte 0x11 is 00010
// 001 in binary, giving function instance 2 and ECU instance 1, and the lowest 21 bits are
// 0x12345.
TEST(J1939Name, DecodesHandComputedNames) {
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Name);
        tJ1939Name decoded;
        DecodeJ1939Name(c.Name, decoded);
        ExpectSameFields(decoded, Fields(c));
        EXPECT_EQ(ComposeJ1939Name(Fields(c)), c.Name);
    }
}

// The target struct is reused, so a field that decoding skipped would keep its old maximum and
// fail the comparison.
TEST(J1939Name, DecodeOverwritesEveryField) {
    tJ1939Name n = Fields(kNames[1]); // all fields at their maximum
    DecodeJ1939Name(1, n);
    ExpectSameFields(n, Fields(kNames[2]));
}

// Overlong values are cut to the field's width and must not spill into the neighbouring field. The
// expected numbers also need a fresh tJ1939Name to have all its fields at zero.
TEST(J1939Name, ComposeLimitsEachFieldToItsWidth) {
    tJ1939Name n;
    n.Reserved = 0xFF;
    EXPECT_EQ(ComposeJ1939Name(n), 0x0001000000000000ull);
    // Clears the fields of the previous step, so each expected value shows only the fields set
    // after it.
    n = {};
    n.ArbitraryAddressCapable = 0xFF;
    n.IndustryGroup = 0xFF;
    EXPECT_EQ(ComposeJ1939Name(n), 0xF000000000000000ull);
    n = {};
    n.ECUInstance = 0xFF;
    n.ManufacturerCode = 0xFFFF;
    n.IdentityNumber = 0xFFFFFFFF;
    // Three neighbouring fields of 3, 11 and 21 bits fill the lowest 35 bits without a gap.
    EXPECT_EQ(ComposeJ1939Name(n), 0x00000007FFFFFFFFull);
    n = {};
    n.VehicleSystemInstance = 0xFF;
    n.VehicleSystem = 0xFF;
    n.FunctionInstance = 0xFF;
    // The zero bits in between are Reserved (bit 48), Function and ECUInstance, the neighbours
    // that an unmasked value would reach.
    EXPECT_EQ(ComposeJ1939Name(n), 0x0FFE00F800000000ull);
}

// Composing after decoding must restore all 64 bits, which also shows that no bit is lost between
// fields. The byte form is then checked against the value and against the fields.
TEST(J1939Name, RoundTripAndByteFormForManyPatterns) {
    for (uint64_t value : Patterns()) {
        SCOPED_TRACE(testing::Message() << std::hex << value);
        tJ1939Name n;
        DecodeJ1939Name(value, n);
        // Fatal, so that one wrong shift stops at the first pattern instead of reporting
        // thousands.
        ASSERT_EQ(ComposeJ1939Name(n), value);

        const std::array<uint8_t, 8> bytes = J1939NameBytes(value);
        // Byte k carries bits 8k to 8k + 7.
        for (int k = 0; k < 8; ++k)
            ASSERT_EQ(bytes[k], static_cast<uint8_t>(value >> (8 * k))) << "byte " << k;
        ASSERT_EQ(J1939NameFromBytes(bytes), value);

        // The byte table of the bus form, field by field.
        EXPECT_EQ(bytes[0], n.IdentityNumber & 0xFF);
        EXPECT_EQ(bytes[1], (n.IdentityNumber >> 8) & 0xFF);
        // This byte is shared: its low five bits are the top of the identity number, its high
        // three the bottom of the manufacturer code. For 0x123456789ABCDEF0 that is 0x1C | (5 <<
        // 5) = 0xBC.
        EXPECT_EQ(bytes[2], ((n.IdentityNumber >> 16) & 0x1F) | ((n.ManufacturerCode & 0x07) << 5));
        // The remaining eight of the eleven bits: 1237 >> 3 = 154 = 0x9A.
        EXPECT_EQ(bytes[3], n.ManufacturerCode >> 3);
        // Five bits of function instance above three of ECU instance; 15 and 0 give 0x78.
        EXPECT_EQ(bytes[4], (n.FunctionInstance << 3) | n.ECUInstance);
        EXPECT_EQ(bytes[5], n.Function);
        // Seven bits of vehicle system above the reserved bit; 26 and 0 give 0x34.
        EXPECT_EQ(bytes[6], (n.VehicleSystem << 1) | n.Reserved);
        EXPECT_EQ(bytes[7],
                  (n.ArbitraryAddressCapable << 7) | (n.IndustryGroup << 4) | n.VehicleSystemInstance);
    }
}

// Pins the byte order with literal bytes, independent of the shifts used in the pattern test.
TEST(J1939Name, ByteFormIsLeastSignificantFirst) {
    const std::array<uint8_t, 8> expected = {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(J1939NameBytes(0x123456789ABCDEF0ull), expected);
    EXPECT_EQ(J1939NameFromBytes(expected), 0x123456789ABCDEF0ull);
}

TEST(J1939Id, DecodesWorkedIdentifiers) {
    struct Case {
        uint32_t Id;
        uint8_t Priority, DataPage;
        uint16_t Pdu;
        uint8_t Source;
    };
    // The top byte holds the priority in bits 2 to 4 and the page in bits 0 and 1: 0x18 is 110 00
    // in binary, so priority 6 and page 0, while 0x01 is priority 0 and page 1. The values from
    // 0x7FFFFFFF upwards show that bits 29 to 31 have no influence on the fields.
    const Case cases[] = {
        {0x18EEFF80u, 6, 0, 0xEEFF, 128}, {0x018EEFF5u, 0, 1, 0x8EEF, 245}, {0x1FFFFFFFu, 7, 3, 0xFFFF, 255},
        {0x7FFFFFFFu, 7, 3, 0xFFFF, 255}, {0xFFFFFFFFu, 7, 3, 0xFFFF, 255}, {0xE0000000u, 0, 0, 0, 0},
        {0x0CF00400u, 3, 0, 0xF004, 0},   {0x02000000u, 0, 2, 0, 0},        {0x00000080u, 0, 0, 0, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Id);
        tJ1939Id id;
        id.Priority = 0xEE; // stale values must not survive
        id.DataPage = 0xEE;
        DecodeJ1939Id(c.Id, id);
        EXPECT_EQ(id.Priority, c.Priority);
        EXPECT_EQ(id.DataPage, c.DataPage);
        EXPECT_EQ(id.PDUFormatSpecific, c.Pdu);
        EXPECT_EQ(id.SourceAddress, c.Source);
        // Composing drops bits 29..31, which belong to no field.
        EXPECT_EQ(ComposeJ1939Id(id), c.Id & 0x1FFFFFFFu);
    }
}

TEST(J1939Id, ComposeLimitsFieldsAndTopByteMatchesStoredForm) {
    tJ1939Id id;
    id.Priority = 0xFF;
    id.DataPage = 0xFF;
    EXPECT_EQ(ComposeJ1939Id(id), 0x1F000000u);
    id.Priority = 6;
    id.DataPage = 0;
    id.PDUFormatSpecific = 0xEEFF;
    id.SourceAddress = 0x80;
    EXPECT_EQ(ComposeJ1939Id(id), 0x18EEFF80u);

    for (uint8_t priority = 0; priority < 8; ++priority)
        for (uint8_t page = 0; page < 4; ++page) {
            tJ1939Id f;
            f.Priority = priority;
            f.DataPage = page;
            const uint8_t byte = PriorityDataPageByte(priority, page);
            EXPECT_EQ(byte, ComposeJ1939Id(f) >> 24);
            // The way back, also with the three unused bits set.
            for (const uint8_t stored : {byte, static_cast<uint8_t>(byte | 0xE0)}) {
                const PriorityDataPage back = PriorityDataPageOf(stored);
                EXPECT_EQ(back.Priority, priority) << int(stored);
                EXPECT_EQ(back.DataPage, page) << int(stored);
            }
        }
    EXPECT_EQ(PriorityDataPageByte(6, 0), 0x18);
    EXPECT_EQ(PriorityDataPageByte(0, 1), 0x01);
    EXPECT_EQ(PriorityDataPageByte(0xFF, 0xFF), 0x1F);
}

TEST(J1939Id, RoundTripForManyPatterns) {
    for (uint64_t pattern : Patterns()) {
        // Keeps the low 32 bits. Patterns with bits only in the upper half become 0, which is
        // harmless repetition.
        const uint32_t value = static_cast<uint32_t>(pattern);
        tJ1939Id id;
        DecodeJ1939Id(value, id);
        ASSERT_EQ(ComposeJ1939Id(id), value & 0x1FFFFFFFu) << std::hex << value;
    }
}

// The parameter group of an identifier: in PDU1 (format below 240) the PDU specific is a destination and
// not part of it; data page and extended data page are.
TEST(PgnOf, DropsTheDestinationOfPdu1AndKeepsTheGroupExtensionOfPdu2) {
    // For 0x18EE0580 the format 0xEE is 238, below 240, so the destination 05 is cleared and
    // 0xEE00 = 60928 remains. For 0x19FEEF80 the format is 254, the low byte stays, and the page
    // adds 65536: 65263 + 65536 = 130799.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x18FEEF80, 65263},   // PDU2: engine fluid level/pressure 1
        {0x0CF00400, 61444},   // PDU2: EEC1
        {0x18EEFF80, 60928},   // PDU1 to global: address claim
        {0x18EE0580, 60928},   // PDU1 to node 5: the same group
        {0x1807FF85, 1792},    // PDU1: general purpose valve pressure, to global
        {0x18070085, 1792},    // the same to destination 0
        {0x18EAFFFE, 59904},   // request
        {0x19FEEF80, 130799},  // data page 1
        {0x1AFEEF80, 196335},  // extended data page
        {0x1FEFFFFF, 0x3EF00}, // PDU1 format 239 with both pages
    };
    for (const auto& [id, pgn] : cases) EXPECT_EQ(PgnOf(id), pgn) << std::hex << id;
}

// The field table places every NAME and identifier field without overlap, covering the 64 NAME bits and the
// 29 identifier bits exactly; the limits the tool accepts fit the fields.
TEST(FieldTable, FieldsTileTheNameAndTheIdentifier) {
    // Collects the bits already claimed by NAME fields; the variable after it does so for the
    // identifier. Both start empty.
    uint64_t name = 0;
    uint64_t id = 0;
    for (const J1939FieldInfo& f : kJ1939Fields) {
        // A reference, so that the update below reaches the chosen collector.
        uint64_t& word = f.InName ? name : id;
        // Must run before the mask is added, or every field would seem to overlap itself.
        EXPECT_EQ(word & f.Mask(), 0u) << f.Label;
        word |= f.Mask();
        // The limit may be tighter than the width, as for the source address, which ends at 253,
        // but never wider.
        EXPECT_LE(f.Max, (uint64_t{1} << f.Bits) - 1) << f.Label;
        // Comparing addresses shows that the lookup finds this very entry; a second entry for the
        // same field would fail here.
        EXPECT_EQ(&FieldInfo(f.Field), &f);
    }
    EXPECT_EQ(name, ~uint64_t{0});
    EXPECT_EQ(id, 0x1FFFFFFFu);
    EXPECT_EQ(FieldInfo(J1939Field::SourceAddress).Max, 253u);
}

// The PGN/SPN catalogue: table invariants, sample rows, default rates, list item texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "j1939/catalogue.h"

namespace {

// A second transcription of some rows, typed independently of the table in the program.
struct SampleRow {
    // Index into PgnSpnCatalogue, so inserting or removing a table row shifts the samples behind
    // it and their numbers must follow.
    int Row;
    tPgnSpnEntry Entry;
};
// Each initializer follows the member order of tPgnSpnEntry: PGN, SPN, default rate, Reserved,
// resolution, data length, start byte and the two names. Reordering that struct would silently mix
// up the numeric columns.
const SampleRow kSamples[] = {
    {0, {1792, 4087, 100, 0, 0.16f, 1, 2, "General Purpose Valve Pressure", "Valve Pilot Pressure"}},
    {1, {64817, 1707, 1000, 0, 0.005f, 2, 4, "Fan Drive 2", "Hydraulic Fan 2 Motor Pressure"}},
    {6,
     {64900, 3640, 500, 0, 0.001f, 2, 0, "Engine Fluid Level/Pressure 9",
      "Engine Intake Valve Actuation Oil Pressure for Cylinder #17"}},
    {37, {64998, 2580, 100, 0, 1.0f, 1, 0, "Hydraulic Braking System", "Hydraulic Brake Pressure Circuit 1"}},
    {46,
     {65145, 141, 1000, 0, 0.005f, 2, 0, "Tire Pressure Control Unit Target Pressures",
      "Trailer, Tag Or Push Channel Tire Pressure Target"}},
    {59,
     {65190, 1127, 500, 0, 0.00125f, 2, 0, "Intake Manifold Information 1",
      "Engine Turbocharger 1 Boost Pressure"}},
    {70,
     {65197, 1098, 100, 0, 0.05f, 1, 7, "Wheel Application Pressure High Range Information",
      "Brake Application Pressure High Range, Rear Axle #3, Right Wheel"}},
    {72, {65198, 1086, 1000, 0, 0.08f, 1, 1, "Air Supply Pressure", "Parking and/or Trailer Air Pressure"}},
    {81, {65263, 100, 500, 0, 0.04f, 1, 3, "Engine Fluid Level/Pressure 1", "Engine Oil Pressure"}},
    {82, {65268, 241, 10000, 0, 0.04f, 1, 1, "Tire Condition", "Tire Pressure"}},
    {92, {65277, 159, 500, 0, 0.005f, 2, 1, "Alternate Fluid 1", "Engine Gas Supply Pressure"}},
    {93, {65278, 73, 1000, 0, 0.16f, 1, 0, "Auxiliary Water Pump Pressure", "Auxiliary Pump Pressure"}},
    {94, {65280, 1, 100, 0, 0.0015f, 2, 0, "Manufacturer specific - 60 bar", "General purpose 60 bar"}},
    {101,
     {65287, 8, 100, 0, 0.0017236894f, 2, 0, "Manufacturer specific - 1000 psi", "General purpose 1000 psi"}},
    {106,
     {65292, 13, 100, 0, 0.017236894f, 2, 0, "Manufacturer specific - 10000 psi",
      "General purpose 10000 psi"}},
};

} // namespace

// Compares member by member instead of whole structs, so a failure names the column that differs,
// and the trace names the row.
TEST(Catalogue, SampleRowsMatchSecondTranscription) {
    for (const SampleRow& s : kSamples) {
        SCOPED_TRACE(testing::Message() << "row " << s.Row);
        const tPgnSpnEntry& row = PgnSpnCatalogue[s.Row];
        EXPECT_EQ(row.Pgn, s.Entry.Pgn);
        EXPECT_EQ(row.Spn, s.Entry.Spn);
        EXPECT_EQ(row.DefaultTrr, s.Entry.DefaultTrr);
        // Checked against the constant instead of the sample, because zero is the rule for the
        // whole table.
        EXPECT_EQ(row.Reserved, 0);
        EXPECT_EQ(row.Resolution, s.Entry.Resolution); // the same float literal gives the same bits
        EXPECT_EQ(row.DataLength, s.Entry.DataLength);
        EXPECT_EQ(row.StartByte, s.Entry.StartByte);
        // The two tables hold separate string literals, so the characters must be compared;
        // equality of the pointers would prove nothing.
        EXPECT_STREQ(row.PgnName, s.Entry.PgnName);
        EXPECT_STREQ(row.SpnName, s.Entry.SpnName);
    }
}

// Walks the table once and compares each row with its predecessor. A group is a run of
// neighbouring rows with the same PGN name, and its rows differ only in SPN, start byte and SPN
// name.
TEST(Catalogue, OrderGroupsAndUniqueness) {
    EXPECT_EQ(PgnSpnCatalogue[0].Pgn, 1792);
    // The three sets detect repeats: insert() returns false in .second when the value is already
    // there.
    std::set<int32_t> spns;
    std::set<std::string> groupNames;
    std::set<int32_t> groupPgns;
    for (int i = 0; i < PgnSpnCatalogueCount; ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i);
        const tPgnSpnEntry& row = PgnSpnCatalogue[i];
        EXPECT_GE(row.Pgn, 0);
        // PGNs stay within 16 bits, which is also the width the lookup cases further down use for
        // them.
        EXPECT_LE(row.Pgn, 65535);
        EXPECT_EQ(row.Reserved, 0);
        EXPECT_TRUE(row.DataLength == 1 || row.DataLength == 2);
        // The value must end within the eight data bytes of a frame. A one-byte value at start
        // byte 7 just fits (7 + 1 = 8); a two-byte value can start at 6 at the latest.
        EXPECT_LE(row.StartByte + row.DataLength, 8);
        EXPECT_GT(row.Resolution, 0.0f);
        EXPECT_TRUE(spns.insert(row.Spn).second) << "SPN " << row.Spn << " twice";
        if (i >= 2) {
            // Equal PGNs are allowed here because the rows of one group share theirs.
            EXPECT_GE(row.Pgn, PgnSpnCatalogue[i - 1].Pgn);
        }
        // The test for row 0 comes first and short-circuits, so index -1 is never read.
        const bool newGroup = i == 0 || std::strcmp(row.PgnName, PgnSpnCatalogue[i - 1].PgnName) != 0;
        if (newGroup) {
            // A name or PGN seen before means that a group is split into two runs or that two
            // groups share a key. Either would break the one group per PGN that PgnGroups() is
            // expected to return.
            EXPECT_TRUE(groupNames.insert(row.PgnName).second) << row.PgnName << " twice";
            EXPECT_TRUE(groupPgns.insert(row.Pgn).second) << "PGN " << row.Pgn << " in two groups";
        } else {
            const tPgnSpnEntry& prev = PgnSpnCatalogue[i - 1];
            EXPECT_EQ(row.Pgn, prev.Pgn);
            // Strictly rising SPNs and start bytes inside a group: two SPNs of one frame cannot
            // begin at the same byte.
            EXPECT_GT(row.Spn, prev.Spn);
            EXPECT_GT(row.StartByte, prev.StartByte);
            EXPECT_EQ(row.DefaultTrr, prev.DefaultTrr);
            EXPECT_EQ(row.Resolution, prev.Resolution);
            EXPECT_EQ(row.DataLength, prev.DataLength);
        }
    }
    // The same number of groups that PgnGroups() must return; a new group in the table changes
    // both expectations.
    EXPECT_EQ(groupNames.size(), 57u);
}

// Checks that the group list is a complete partition of the table: every row belongs to exactly
// one group, and groups follow in row order.
TEST(Catalogue, GroupsListOnePerPgnInRowOrder) {
    const std::vector<PgnGroup>& groups = PgnGroups();
    // Fatal on a wrong size, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(groups.size(), 57u);
    EXPECT_EQ(groups.front().Pgn, 1792);
    EXPECT_EQ(PgnItemText(PgnSpnCatalogue[groups.front().FirstRow]), "1792 - General Purpose Valve Pressure");
    EXPECT_EQ(PgnItemText(PgnSpnCatalogue[groups.back().FirstRow]),
              "65292 - Manufacturer specific - 10000 psi");
    // The row at which the next group has to start. Comparing it with FirstRow finds gaps and
    // overlaps, and its final value shows that the last group reaches the end of the table.
    int next = 0;
    for (const PgnGroup& g : groups) {
        EXPECT_EQ(g.FirstRow, next);
        EXPECT_GE(g.RowCount, 1);
        for (int r = g.FirstRow; r < g.FirstRow + g.RowCount; ++r) {
            EXPECT_EQ(PgnSpnCatalogue[r].Pgn, g.Pgn);
            EXPECT_STREQ(PgnSpnCatalogue[r].PgnName, g.PgnName);
        }
        next = g.FirstRow + g.RowCount;
    }
    EXPECT_EQ(next, PgnSpnCatalogueCount);

    // Two SPNs of PGN 65263, six of 65198, none of an unknown PGN.
    const auto fluid = SpnRowsOfPgn(65263);
    // Fatal, since the elements are indexed right after it.
    ASSERT_EQ(fluid.size(), 2u);
    EXPECT_EQ(fluid[0].Spn, 94);
    EXPECT_EQ(fluid[1].Spn, 100);
    EXPECT_EQ(SpnRowsOfPgn(65198).size(), 6u);
    // 65279 lies in the gap between row 93 (65278) and row 94 (65280), and 0 lies below every PGN
    // in the table; both give an empty list, not a neighbour's rows.
    EXPECT_TRUE(SpnRowsOfPgn(65279).empty());
    EXPECT_TRUE(SpnRowsOfPgn(0).empty());
}

// Rows 94 to 106 follow one scheme, so their numbers and names are computed from the index. A raw
// value of 40000 stands for the full range: 60 bar / 40000 = 0.0015 bar per bit, the resolution of
// row 94.
TEST(Catalogue, ManufacturerRowsScaleFullRangeTo40000) {
    // Bar per psi; 1000 psi are about 68.95 bar, which divided by 40000 gives the 0.00172369 of
    // row 101.
    const double psi = 0.068947572932;
    struct Range {
        int Value;
        const char* Unit;
        double Bar;
    };
    const Range ranges[13] = {
        {60, "bar", 60},
        {100, "bar", 100},
        {160, "bar", 160},
        {250, "bar", 250},
        {400, "bar", 400},
        {600, "bar", 600},
        {1000, "bar", 1000},
        {1000, "psi", 1000 * psi},
        {1500, "psi", 1500 * psi},
        {2000, "psi", 2000 * psi},
        {3000, "psi", 3000 * psi},
        {5000, "psi", 5000 * psi},
        {10000, "psi", 10000 * psi},
    };
    for (int i = 0; i < 13; ++i) {
        const tPgnSpnEntry& row = PgnSpnCatalogue[94 + i];
        SCOPED_TRACE(testing::Message() << "row " << 94 + i);
        const std::string range = std::to_string(ranges[i].Value) + " " + ranges[i].Unit;
        // 0xFF00 is 65280, so the thirteen rows run up to 65292.
        EXPECT_EQ(row.Pgn, 0xFF00 + i);
        EXPECT_EQ(row.Spn, 1 + i);
        EXPECT_EQ(std::string(row.PgnName), "Manufacturer specific - " + range);
        EXPECT_EQ(std::string(row.SpnName), "General purpose " + range);
        EXPECT_EQ(row.DefaultTrr, 100);
        EXPECT_EQ(row.DataLength, 2);
        EXPECT_EQ(row.StartByte, 0);
        // The tolerance is relative because the table stores floats, whose rounding error grows
        // with the value. For 60 bar it allows 0.000012 bar.
        EXPECT_NEAR(double(row.Resolution) * 40000.0, ranges[i].Bar, ranges[i].Bar * 2e-7);
    }
    // Rows 101 and 106 are 1000 and 10000 psi. The multiplication rounds, so the comparison allows
    // a few units in the last place.
    EXPECT_FLOAT_EQ(PgnSpnCatalogue[101].Resolution * 10.0f, PgnSpnCatalogue[106].Resolution);
}

TEST(Catalogue, LookupDefaultTrr) {
    struct Case {
        uint16_t Pgn, Spn, Trr;
    };
    // PGN and SPN must match in the same row. 65263 and 4087 both occur in the table but not
    // together, so that pair gets the fallback of 100, as do 0/0 and 65535/65535.
    const Case cases[] = {
        {1792, 4087, 100},  {65263, 100, 500},   {65268, 241, 10000}, {64817, 1707, 1000},
        {65263, 4087, 100}, {0, 0, 100},         {65292, 13, 100},    {65198, 46, 1000},
        {65263, 94, 500},   {65535, 65535, 100}, {64998, 2581, 100},  {65172, 1203, 500},
    };
    for (const Case& c : cases) EXPECT_EQ(LookupDefaultTrr(c.Pgn, c.Spn), c.Trr) << c.Pgn << "/" << c.Spn;

    // Compares addresses: the lookup returns a pointer to the table's own row, not to a copy, and
    // nullptr when the pair is not found.
    EXPECT_EQ(FindCatalogueRow(65263, 100), &PgnSpnCatalogue[81]);
    EXPECT_EQ(FindCatalogueRow(1792, 4087), &PgnSpnCatalogue[0]);
    EXPECT_EQ(FindCatalogueRow(65263, 4087), nullptr);
}

TEST(Catalogue, ItemTextsAndNumbers) {
    EXPECT_EQ(PgnItemText(PgnSpnCatalogue[80]), "65263 - Engine Fluid Level/Pressure 1");
    EXPECT_EQ(SpnItemText(PgnSpnCatalogue[81]), "100 - Engine Oil Pressure");
    EXPECT_EQ(SpnItemText(PgnSpnCatalogue[94]), "1 - General purpose 60 bar");

    // The number must start at the first character and end at the blank or at the end of the text.
    // A leading blank, letters or a decimal point directly after the digits, a lone minus sign and
    // values beyond 32 bits give no number; 0 and negative numbers are valid results.
    const std::pair<const char*, std::optional<int32_t>> cases[] = {
        {"65263 - Engine Fluid Level/Pressure 1", 65263},
        {"100 - Engine Oil Pressure", 100},
        {"1792", 1792},
        {"0 - x", 0},
        {"-5 - x", -5},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {" 100 - leading blank", std::nullopt},
        {"12ab - x", std::nullopt},
        {"1.5 - x", std::nullopt},
        {"-", std::nullopt},
        {"99999999999 - too big", std::nullopt},
    };
    for (const auto& [text, number] : cases) EXPECT_EQ(ItemNumber(text), number) << '"' << text << '"';

    // Every item's number is its row's number.
    for (const tPgnSpnEntry& row : PgnSpnCatalogue) {
        // Texts and parser must agree, as the number is recovered from the item text alone.
        EXPECT_EQ(ItemNumber(PgnItemText(row)), row.Pgn);
        EXPECT_EQ(ItemNumber(SpnItemText(row)), row.Spn);
    }
}

#include "device/config.h"

#include "util/units.h"

#include <QDate>
#include <QLocale>
#include <QtEndian>

#include "j1939/catalogue.h"
#include "j1939/coding.h"
#include "j1939/fields.h"
#include "util/text.h"

namespace {

// Calls fn with the member that holds a field (the reserved bit has none: fn gets a zero of its own).
template <typename Config, typename Fn> void WithField(Config& c, J1939Field field, Fn&& fn) {
    // One switch serves reading and writing: Config is deduced as const from Field and as
    // non-const from SetField. The members differ in type (bool and three integer widths), so fn
    // has to be a generic lambda.
    switch (field) {
    case J1939Field::ArbitraryAddressCapable:
        return fn(c.ArbitraryAddressCapable);
    case J1939Field::IndustryGroup:
        return fn(c.IndustryGroup);
    case J1939Field::VehicleSystemInstance:
        return fn(c.VehicleSystemInstance);
    case J1939Field::VehicleSystem:
        return fn(c.VehicleSystem);
    case J1939Field::Function:
        return fn(c.Function);
    case J1939Field::FunctionInstance:
        return fn(c.FunctionInstance);
    case J1939Field::ECUInstance:
        return fn(c.ECUInstance);
    case J1939Field::ManufacturerCode:
        return fn(c.ManufacturerCode);
    case J1939Field::IdentityNumber:
        return fn(c.IdentityNumber);
    case J1939Field::Priority:
        return fn(c.Priority);
    case J1939Field::DataPage:
        return fn(c.DataPage);
    case J1939Field::PDUFormatSpecific:
        return fn(c.Pgn);
    case J1939Field::SourceAddress:
        return fn(c.SourceAddress);
    case J1939Field::Reserved: {
        // A local takes the place of the missing member: reading gives 0, and a write is lost when
        // the function returns.
        uint8_t reserved = 0;
        return fn(reserved);
    }
    }
}

} // namespace

uint64_t TransmitterConfig::Field(J1939Field field) const {
    uint64_t value = 0;
    WithField(*this, field, [&](const auto& member) { value = static_cast<uint64_t>(member); });
    return value;
}

void TransmitterConfig::SetField(J1939Field field, uint64_t value) {
    // PlaceField cuts the value to the field's width at its place in the whole, and the shift
    // brings it back down. A field three bits wide given 9 (binary 1001) keeps 1. This keeps
    // neighbouring fields intact when ConfigWriteValues packs them unmasked.
    const uint64_t fitted = PlaceField(value, field) >> FieldInfo(field).Shift;
    WithField(*this, field,
              [&](auto& member) { member = static_cast<std::remove_reference_t<decltype(member)>>(fitted); });
}

uint64_t TransmitterConfig::Name() const {
    uint64_t name = 0;
    for (const J1939FieldInfo& info : kJ1939Fields)
        if (info.InName) name |= PlaceField(Field(info.Field), info.Field);
    return name;
}

void TransmitterConfig::SetName(uint64_t name) {
    for (const J1939FieldInfo& info : kJ1939Fields)
        if (info.InName) SetField(info.Field, FieldOf(name, info.Field));
}

TransmitterConfig DecodeConfigBlock(const ConfigBlock& b, bool nameAndId) {
    TransmitterConfig c;
    if (nameAndId) {
        std::array<uint8_t, 8> nameBytes{};
        std::copy_n(b.begin() + cfg::Name, 8, nameBytes.begin());
        c.SetName(J1939NameFromBytes(nameBytes));
        const PriorityDataPage idByte = PriorityDataPageOf(b[cfg::IdByte]);
        c.DataPage = idByte.DataPage;
        c.Priority = idByte.Priority;
        c.Pgn = qFromLittleEndian<uint16_t>(&b[cfg::Pgn]);
        c.SourceAddress = b[cfg::SourceAddress];
    }
    c.Spn = qFromLittleEndian<uint16_t>(&b[cfg::Spn]);
    c.ProductCode = qFromLittleEndian<int32_t>(&b[cfg::ProductCode]);
    c.RangeLow = FloatFromBytes(&b[cfg::RangeLow]);
    c.RangeHigh = FloatFromBytes(&b[cfg::RangeHigh]);
    c.UnitCode = b[cfg::Unit];
    c.Day = b[cfg::Day];
    c.Month = b[cfg::Month];
    c.Year = b[cfg::Year];
    return c;
}

std::vector<SubindexValue> ConfigWriteValues(const TransmitterConfig& c) {
    // Bytes 4..7 of the NAME are the changeable fields; the reserved bit goes out as 0.
    const std::array<uint8_t, 8> name = J1939NameBytes(c.Name());
    return {
        {cfg::Name + 4, name[4]},
        {cfg::Name + 5, name[5]},
        {cfg::Name + 6, name[6]},
        {cfg::Name + 7, name[7]},
        {cfg::SourceAddress, c.SourceAddress},
        {cfg::Pgn, static_cast<uint32_t>(c.Pgn & 0xFF)},
        {cfg::Pgn + 1, static_cast<uint32_t>(c.Pgn >> 8)},
        {cfg::IdByte, PriorityDataPageByte(c.Priority, c.DataPage)},
        {cfg::Spn, static_cast<uint32_t>(c.Spn & 0xFF)},
        {cfg::Spn + 1, static_cast<uint32_t>(c.Spn >> 8)},
    };
}

// Divides in double and rounds once to float: 250 bar at 0.5 bar per bit gives 500. The resolution
// must not be zero, or the quotient is infinite or NaN.
float FullScaleRaw(float rangeEndBar, float resolution) {
    return static_cast<float>(static_cast<double>(rangeEndBar) / static_cast<double>(resolution));
}

std::vector<SubindexValue> ScalingWriteValues(float q, uint16_t trr, uint8_t dataLength, uint8_t startByte) {
    uint8_t bytes[4];
    FloatToBytes(q, bytes);
    return {
        {cfg::FullScaleRaw, bytes[0]},
        {cfg::FullScaleRaw + 1, bytes[1]},
        {cfg::FullScaleRaw + 2, bytes[2]},
        {cfg::FullScaleRaw + 3, bytes[3]},
        {cfg::Trr, static_cast<uint32_t>(trr & 0xFF)},
        {cfg::Trr + 1, static_cast<uint32_t>((trr >> 8) & 0xFF)},
        {cfg::DataLength, dataLength},
        {cfg::StartByte, startByte},
    };
}

std::string UnitText(uint8_t unitCode) {
    const PressureUnitInfo* unit = UnitOfCode(unitCode);
    return unit != nullptr ? unit->Name : "unknown unit";
}

std::string PressureRangeText(float low, float high, uint8_t unitCode, char decimalSeparator) {
    return FormatFloat15(low, decimalSeparator) + " ... " + FormatFloat15(high, decimalSeparator) + " " +
           UnitText(unitCode);
}

bool IsValidDate(int day, int month, int year) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it indexes kDays.
    if (month < 1 || month > 12 || day < 1 || year < 1 || year > 9999) return false;
    // 2000 and 2024 are leap years, 2100 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= days;
}

std::string InvalidDateText(int day, int month, int year) {
    return "invalid date (day " + std::to_string(day) + ", month " + std::to_string(month) + ", year " +
           std::to_string(year) + ")";
}

std::string RevisionText(uint32_t revision) {
    return std::to_string(revision >> 16) + "." + std::to_string(revision & 0xFFFF);
}

// The result is a single char placed in UTF-8 text, so a separator that is longer or outside ASCII
// falls back to a point.
char DecimalSeparator() {
    const QString point = QLocale().decimalPoint();
    return point.size() == 1 && point[0].unicode() < 0x80 ? static_cast<char>(point[0].unicode()) : '.';
}

std::vector<DisplayLine> IdentityLines(const ReadOutcome& outcome) {
    const TransmitterConfig& c = outcome.Config;
    // The stored byte covers 2000 to 2255. The date is checked before QDate sees it, because an
    // invalid QDate would format as an empty string; day 0 and month 0 show as invalid date text
    // instead.
    const int year = 2000 + c.Year;
    std::string date;
    if (IsValidDate(c.Day, c.Month, year))
        date = QLocale().toString(QDate(year, c.Month, c.Day), QLocale::ShortFormat).toStdString();
    else
        date = InvalidDateText(c.Day, c.Month, year);
    // The order must match kIdentityCaptions and IdentityRow, as the loop below pairs values and
    // captions by index. A new caption without a value here would read past the array.
    const std::string values[] = {
        std::to_string(c.IdentityNumber),
        std::to_string(c.ManufacturerCode),
        std::to_string(c.ProductCode),
        PressureRangeText(c.RangeLow, c.RangeHigh, c.UnitCode, DecimalSeparator()),
        date,
        outcome.Revision ? RevisionText(*outcome.Revision) : std::string(),
    };
    std::vector<DisplayLine> lines;
    for (std::size_t row = 0; row < kIdentityCaptions.size(); ++row)
        lines.push_back({kIdentityCaptions[row], values[row], 0});
    return lines;
}

std::vector<DisplayLine> ConfigLines(const ReadOutcome& outcome) {
    const TransmitterConfig& c = outcome.Config;
    auto field = [&c](J1939Field f) {
        return DisplayLine{FieldInfo(f).Label, std::to_string(c.Field(f)), 1};
    };
    const auto rows = SpnRowsOfPgn(c.Pgn);
    // Needs PGN and SPN to match together, so the PGN row can show a catalogue name while the SPN
    // and default rows say the pair is missing.
    const tPgnSpnEntry* pair = FindCatalogueRow(c.Pgn, c.Spn);
    // The TRR row uses outcome.Rate, not Config.Trr, whose default of 100 would pass for a value
    // read from the device.
    std::vector<DisplayLine> lines = {
        {"J1939 Name", HexText(c.Name(), 16), 0},
        field(J1939Field::ArbitraryAddressCapable),
        field(J1939Field::IndustryGroup),
        field(J1939Field::VehicleSystemInstance),
        field(J1939Field::VehicleSystem),
        field(J1939Field::Function),
        field(J1939Field::FunctionInstance),
        field(J1939Field::ECUInstance),
        {"J1939 ID", "", 0},
        field(J1939Field::DataPage),
        field(J1939Field::Priority),
        {FieldInfo(J1939Field::PDUFormatSpecific).Label, HexText(c.Pgn, 4), 1},
        field(J1939Field::SourceAddress),
        {"PGN/SPN", "", 0},
        {"PGN", rows.empty() ? std::to_string(c.Pgn) + " (not in the catalogue)" : PgnItemText(rows.front()),
         1},
        {"SPN", pair ? SpnItemText(*pair) : std::to_string(c.Spn) + " (not in the catalogue)", 1},
        {"TRR [ms]", outcome.Rate ? std::to_string(*outcome.Rate) : std::string("(not read)"), 1},
        {"Default",
         pair ? std::to_string(pair->DefaultTrr) + "ms" : std::string("(pair not in the catalogue)"), 1},
    };
    for (DisplayLine& line : IdentityLines(outcome)) lines.push_back(std::move(line));
    return lines;
}

// Two blanks per level, which must not be negative. An empty value drops the colon too, as for
// group headings and an unread firmware revision.
std::string DisplayLineText(const DisplayLine& line) {
    const std::string indent(static_cast<std::size_t>(2 * line.Level), ' ');
    return line.Value.empty() ? indent + line.Caption : indent + line.Caption + ": " + line.Value;
}

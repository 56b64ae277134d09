/*
 * Turns one read of the transmitter into plain text lines or a JSON object, and checks PGN/SPN
 * pairs against the catalogue. The outcome of ReadTransmitter goes through MakeReport, which looks
 * up the catalogue rows and display texts. ReportLines then formats the outcome kept in the
 * report, while ReportJson also uses the looked-up fields. CheckCataloguePair needs no session and
 * reports a bad pair by throwing.
 */
#include "cli/config.h"

#include <QLocale>

#include "app/texts.h"
#include "j1939/coding.h"
#include "util/text.h"

namespace cli {

ReadOutcome ReadTransmitter(Session& session) {
    // The service access first on its own, so that a refusal or a failed bus is told as such.
    session.OpenServiceAccess();
    ReadOutcome outcome = ReadConfiguration(session.Sdo(), session.Code);
    // A nonzero trouble code wins over "not found", so a driver fault is not reported as a missing
    // node.
    if (!outcome.Unlocked) {
        if (const uint32_t trouble = session.BusTrouble())
            throw Failure(kExitDevice, DriverStatusText(trouble));
        throw Failure(kExitNotFound, GetText(kTextNoTransmitter));
    }
    // BlockError still reaches the user when no SDO result was recorded: value_or then supplies a
    // default one. Revision and rate errors do not throw here; MakeReport collects them.
    if (!outcome.BlockComplete()) throw FailureOf(outcome.Failure.value_or(SdoResult{}), outcome.BlockError);
    return outcome;
}

ConfigReport MakeReport(const ReadOutcome& outcome) {
    ConfigReport r;
    r.Outcome = outcome;
    const TransmitterConfig& c = outcome.Config;
    r.Name = c.Name();
    const auto rows = SpnRowsOfPgn(c.Pgn);
    // The pointer is kept after rows goes out of scope, so SpnRowsOfPgn must return a view of
    // lasting storage, not a container that owns its rows.
    if (!rows.empty()) r.PgnRow = &rows.front();
    r.PairRow = FindCatalogueRow(c.Pgn, c.Spn);
    const std::vector<DisplayLine> identity = IdentityLines(outcome);
    r.PressureRange = identity[kRowPressureRange].Value;
    r.DateText = identity[kRowDate].Value;
    // The year is an offset from 2000, so 24 gives 2024. An invalid date leaves Date empty, and
    // the JSON then has null beside the display text.
    if (IsValidDate(c.Day, c.Month, 2000 + c.Year)) r.Date = QDate(2000 + c.Year, c.Month, c.Day);
    if (outcome.Revision)
        r.Revision = identity[kRowRevision].Value;
    else if (!outcome.RevisionError.empty())
        r.Errors.push_back(outcome.RevisionError);
    for (const auto& e : outcome.RateErrors) r.Errors.push_back(e);
    return r;
}

std::vector<std::string> ReportLines(const ConfigReport& r) {
    std::vector<std::string> lines;
    for (const DisplayLine& line : ConfigLines(r.Outcome)) lines.push_back(DisplayLineText(line));
    return lines;
}

QJsonObject ReportJson(const ConfigReport& r) {
    const TransmitterConfig& c = r.Outcome.Config;
    auto orNull = [](const char* text) { return text ? QJsonValue(QString::fromUtf8(text)) : QJsonValue(); };
    QJsonObject document{
        {"name", Q(HexText(r.Name, 16))},
        {"pgn", c.Pgn},
        {"pf_ps_hex", Q(HexText(c.Pgn, 4))},
        {"pgn_name", orNull(r.PgnRow ? r.PgnRow->PgnName : nullptr)},
        {"spn", c.Spn},
        {"spn_name", orNull(r.PairRow ? r.PairRow->SpnName : nullptr)},
        {"trr_ms", r.Outcome.Rate ? QJsonValue(*r.Outcome.Rate) : QJsonValue()},
        {"default_trr_ms", r.PairRow ? QJsonValue(r.PairRow->DefaultTrr) : QJsonValue()},
        {"product_code", c.ProductCode},
        {"pressure_range_low", FloatJson(c.RangeLow)},
        {"pressure_range_high", FloatJson(c.RangeHigh)},
        {"pressure_unit_code", c.UnitCode},
        {"pressure_unit", Q(UnitText(c.UnitCode))},
        {"pressure_range", Q(r.PressureRange)},
        {"date_of_manufacture", r.Date ? QJsonValue(r.Date->toString(Qt::ISODate)) : QJsonValue()},
        {"date_of_manufacture_text", Q(r.DateText)},
        {"firmware_revision", r.Revision ? QJsonValue(Q(*r.Revision)) : QJsonValue()},
    };
    // The NAME's and the identifier's fields by their keys; the reserved bit is not shown, and the PDU
    // format and specific appear as the PGN above.
    for (const J1939FieldInfo& info : kJ1939Fields) {
        // The address-capable flag becomes a JSON boolean, the other fields become signed 64-bit
        // numbers.
        if (info.Field == J1939Field::Reserved || info.Field == J1939Field::PDUFormatSpecific) continue;
        const uint64_t value = c.Field(info.Field);
        document.insert(info.Key, info.Field == J1939Field::ArbitraryAddressCapable
                                      ? QJsonValue(value != 0)
                                      : QJsonValue(static_cast<qint64>(value)));
    }
    return document;
}

void CheckCataloguePair(const std::string& what, int32_t pgn, int32_t spn) {
    const auto rows = SpnRowsOfPgn(pgn);
    if (rows.empty())
        throw UsageError(what + ": PGN " + std::to_string(pgn) + " is not in the catalogue (see '" +
                         kProgramName + " catalogue')");
    // The group is known to be non-empty here, so the list in the message below has at least one
    // SPN.
    if (FindCatalogueRow(pgn, spn) != nullptr) return;
    std::string list;
    for (const auto& row : rows) list += (list.empty() ? "" : ", ") + SpnItemText(row);
    throw UsageError(what + ": SPN " + std::to_string(spn) + " is not an SPN of PGN " + std::to_string(pgn) +
                     "; its SPNs are: " + list);
}

} // namespace cli

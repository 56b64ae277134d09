#pragma once
// The transmitter's configuration as "J1939 Read" shows it, in text and JSON, shared by read, write and
// monitor.
#include <QDate>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/session.h"
#include "device/transmitter.h"
#include "j1939/catalogue.h"

namespace cli {

// ReadConfiguration on the session's node, after Session::OpenServiceAccess. Failure kExitNotFound with
// "No pressure transmitter found!" when the node does not answer, kExitDevice with the abort and its code
// or the driver's text; a block read that fails fails the same way.
ReadOutcome ReadTransmitter(Session& session);

struct ConfigReport {
    ReadOutcome Outcome;
    uint64_t Name = 0;
    const tPgnSpnEntry* PgnRow = nullptr; // first row of the PGN's group
    const tPgnSpnEntry* PairRow = nullptr;
    std::string PressureRange;
    std::optional<QDate> Date;
    std::string DateText;
    std::optional<std::string> Revision;
    std::vector<std::string> Errors; // failed revision or rate reads
};
ConfigReport MakeReport(const ReadOutcome& outcome);
std::vector<std::string> ReportLines(const ConfigReport& report);
QJsonObject ReportJson(const ConfigReport& report);

// UsageError naming what when the pair is not in the catalogue; the message lists the PGN's SPNs.
void CheckCataloguePair(const std::string& what, int32_t pgn, int32_t spn);

} // namespace cli

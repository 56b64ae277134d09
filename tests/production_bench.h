#pragma once
// The production bench of the command line's process tests: the process bench with a records database in
// its folder, simulators that log every request they answer (-v) and transmitters of an identity of their
// own, profiles, and what a simulator's log says it did, to compare the records with.
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/imagefile.h"
#include "j1939/coding.h"
#include "sim/transmitter.h"
#include "tests/process_bench.h"
#include "util/text.h"

// A production bench: the process bench with a records database in its folder, simulators that log every
// request they answer (-v), and profiles.
class Bench : public ProcessBench {
public:
    explicit Bench(Host host = Host::Test, VirtualBusPace pace = {}) : ProcessBench(host, pace) {
        db = "sqlite:" + dir.filePath("records.sqlite");
    }

    QProcess* StartSim(const QStringList& options, bool livelog = false) {
        return ProcessBench::StartSim(QStringList{"-v"} + options, livelog);
    }

    // A simulator whose transmitters have this identity number (and so serial number).
    QProcess* StartDevice(uint32_t identity, const QStringList& options = {}, bool livelog = false) {
        std::array<uint8_t, 256> bytes = SimTransmitter::DefaultContent(0x80);
        tJ1939Name name;
        DecodeJ1939Name(J1939NameFromBytes(
                            {bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8]}),
                        name);
        name.IdentityNumber = identity;
        const auto nameBytes = J1939NameBytes(ComposeJ1939Name(name));
        std::copy(nameBytes.begin(), nameBytes.end(), bytes.begin() + 1);
        EepromCells cells;
        for (std::size_t i = 0; i < 256; ++i) cells[i] = HexText(bytes[i], 2);
        const QString image = dir.filePath(QString("device-%1.mch").arg(identity));
        SaveImage(image.toStdString(), cells);
        return StartSim(QStringList{"--image", image} + options, livelog);
    }

    QString Profile(const QString& name, const QByteArray& json) const {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
        return path;
    }

    // The records as the command line lists them.
    std::vector<QJsonObject> Records() {
        const ProgramResult r = Run({"--json", "records", "--db", db});
        EXPECT_EQ(r.Code, 0) << r.Diagnostic();
        std::vector<QJsonObject> out;
        for (const QJsonValue& v : QJsonDocument::fromJson(r.Out).object()["records"].toArray())
            out.push_back(v.toObject());
        return out;
    }

    // The configuration of a node as read shows it.
    QJsonObject Read(int node) {
        const ProgramResult r = Run({"--json", "read", "--node", QString::number(node)});
        EXPECT_EQ(r.Code, 0) << r.Diagnostic();
        return QJsonDocument::fromJson(r.Out).object();
    }

    QString db;
};

// What a simulator's log says it did with each download of 0x20FF, by node: subindex -> outcome
// ("confirmed", "no reply", "abort 06090030").
inline std::map<int, std::map<int, QString>> DownloadsByNode(const QString& log) {
    static const QRegularExpression download(
        R"(node (\d+) download 20FF/([0-9A-F]{2}) value [0-9A-F]{8} -> (confirmed|no reply|abort [0-9A-F]{8}))");
    std::map<int, std::map<int, QString>> did;
    for (auto it = download.globalMatch(log); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        did[m.captured(1).toInt()][m.captured(2).toInt(nullptr, 16)] = m.captured(3);
    }
    return did;
}

// The same of a log with one node.
inline std::map<int, QString> Downloads(const QString& log) {
    std::map<int, QString> did;
    for (const auto& [node, downloads] : DownloadsByNode(log)) did.insert(downloads.begin(), downloads.end());
    return did;
}

inline std::set<int> Subindices(const QJsonObject& report, const char* key) {
    std::set<int> out;
    for (const QJsonValue& v : report[key].toArray()) out.insert(v.toObject()["subindex"].toInt());
    return out;
}

// The record's write report against what the simulator did: written is what it confirmed, failed what it
// refused, not confirmed got no reply, not attempted never reached it.
inline void ExpectReportMatches(const QJsonObject& report, const std::map<int, QString>& did,
                                const std::string& what) {
    std::set<int> confirmed, refused;
    for (const auto& [subindex, outcome] : did) {
        if (outcome == "confirmed") confirmed.insert(subindex);
        if (outcome.startsWith("abort")) refused.insert(subindex);
    }
    EXPECT_EQ(Subindices(report, "written"), confirmed) << what;
    EXPECT_EQ(Subindices(report, "failed"), refused) << what;
    for (int s : Subindices(report, "not_confirmed"))
        EXPECT_TRUE(did.count(s) == 0 || did.at(s) == "no reply") << what << ": " << s;
    for (int s : Subindices(report, "not_attempted"))
        EXPECT_EQ(did.count(s), 0u) << what << ": " << s << " was sent";
}

// Changes the function (NAME byte 5, subindex 6) and the source address (9), then the rate (68, 69).
inline const QByteArray kProfile = R"({"format": "pelmora-profile/1", "name": "oil 250 bar",
    "configuration": {"function": 7, "source_address": 144, "trr_ms": 200},
    "checks": {"product_code": 4711, "firmware_revision": "1.2", "vendor_id": 291,
               "pressure_range_low": 0, "pressure_range_high": 250, "pressure_unit_code": 254}})";

// The SDO requests before the first download of kProfile: identity 4 (the vendor id for its check), service
// access 5, block 35, revision 1, rate 2, the checksum's and scaling bytes 23, the write's service access
// probe 1. Then subindices 6, 9, 68 and 69, ascending.
constexpr int kRequestsBeforeFirstWrite = 71;

// Waits until a simulator's log file holds text count times (a simulator started without livelog); false
// when it does not within ms.
inline bool WaitForLog(const QProcess& sim, const QString& text, int count = 1, int ms = 30000) {
    const QString path = sim.property("log").toString();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()).count(text) >= count) return true;
        QThread::msleep(10);
    }
    return false;
}

// What a simulator's log file holds so far.
inline QString LogSoFar(const QProcess& sim) {
    QFile f(sim.property("log").toString());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Reads a running program's output until its standard output holds lines lines and its standard error
// errText errCount times, or ms passed; false then.
inline bool ReadUntil(QProcess& p, QByteArray& out, QByteArray& err, int lines,
                      const QByteArray& errText = {}, int errCount = 0, int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    const auto done = [&] {
        return out.count('\n') >= lines && (errText.isEmpty() || err.count(errText) >= errCount);
    };
    while (!done() && timer.elapsed() < ms) {
        p.waitForReadyRead(50);
        out += p.readAllStandardOutput();
        err += p.readAllStandardError();
    }
    return done();
}

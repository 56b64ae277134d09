// Output helpers, the progress display and the device session.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocale>
#include <charconv>
#include <cstdio>
#include <unistd.h>

#include "app/paths.h"
#include "app/texts.h"
#include "can/driver.h"
#include "cli/cli.h"
#include "device/discovery.h"

namespace cli {

void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintError(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void PrintJson(const QJsonObject& document) {
    const QByteArray text = QJsonDocument(document).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fflush(stdout);
}

char DecimalSeparator() {
    const QString point = QLocale::system().decimalPoint();
    if (point.size() == 1 && point[0].unicode() < 0x80) return static_cast<char>(point[0].unicode());
    return '.';
}

QJsonValue FloatJson(float value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    double shortest = 0;
    std::from_chars(buf, result.ptr, shortest);
    return QJsonValue(shortest);
}

QJsonValue OptionalJson(const std::optional<int64_t>& value) {
    return value ? QJsonValue(static_cast<qint64>(*value)) : QJsonValue(QJsonValue::Null);
}

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// ---- Progress ----

Progress::Progress(std::string label, int last)
    : label_(std::move(label)), last_(last), terminal_(isatty(fileno(stderr)) != 0) {}

Progress::~Progress() {
    Finish();
}

void Progress::Update(int index) {
    const std::string count = std::to_string(index) + "/" + std::to_string(last_);
    if (terminal_) {
        constexpr int kWidth = 32;
        const int filled = last_ > 0 ? index * kWidth / last_ : kWidth;
        const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                                std::string(static_cast<std::size_t>(kWidth - filled), '.');
        std::fprintf(stderr, "\r%s [%s] %s", label_.c_str(), bar.c_str(), count.c_str());
        std::fflush(stderr);
        open_ = true;
    } else if (!started_ || index % 32 == 0 || index == last_) {
        PrintError(label_ + " " + count);
    }
    started_ = true;
}

void Progress::Finish() {
    if (open_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
        open_ = false;
    }
}

int VerifyResult(const std::vector<std::string>& mismatches) {
    if (mismatches.empty()) return kExitOk;
    std::string text = "Verify failed:";
    for (const auto& m : mismatches) text += "\n  " + m;
    PrintError(text);
    return kExitDevice;
}

// ---- Session ----

Session::Session(const Invocation& inv) {
    // The window's settings file (folder and file named after the window, not after us), read only.
    const Settings settings = ReadToolSettings();
    Code = settings.ServiceAccessCode;
    // Without --bus the driver binding takes the settings file's bus itself.
    if (inv.Global.Bus) SetBusSpec(*inv.Global.Bus);

    uint32_t status = 0;
    try {
        status = peak_.Init(3, 0, 0, 0);
    } catch (const std::exception& e) {
        throw Failure(kExitDevice, e.what());
    }
    if (status != 0) {
        throw Failure(kExitDevice,
                      "Fehler beim der Initialisierung der Hardware (" + DriverStatusText(status) + ")");
    }
    Dmu.TimeoutMs = inv.Global.SdoTimeoutMs;
    peak_.TimeoutMs = inv.Global.SdoTimeoutMs;
}

Session::~Session() {
    try {
        // Every frame sent has left before the adapter goes.
        if (Bus* bus = CurrentBus()) bus->Flush();
        UnloadCanDriver();
    } catch (...) {}
}

void Session::Connect(const Target& target) {
    if (target.Node) {
        Dmu.NodeId = *target.Node;
        return;
    }
    if (target.SourceAddress) {
        Dmu.NodeId = NodeIdOfSourceAddress(*target.SourceAddress);
        return;
    }
    std::optional<uint8_t> sa;
    try {
        sa = DiscoverSourceAddress(TheBus(), target.WaitMs, !target.ListenOnly);
    } catch (const std::exception& e) {
        throw Failure(kExitDevice, e.what());
    }
    if (!sa)
        throw Failure(kExitNotFound, GetText(kTextNoTransmitter) + " (no address claim within " +
                                         std::to_string(target.WaitMs) + " ms)");
    FoundSourceAddress = sa;
    Dmu.NodeId = NodeIdOfSourceAddress(*sa);
}

} // namespace cli

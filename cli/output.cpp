// Output helpers, failures, interrupts and the progress display.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocale>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "app/settings.h"
#include "app/texts.h"
#include "cli/cli.h"
#include "util/text.h"

namespace cli {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_guards{0};
void (*g_previousInt)(int) = SIG_DFL;
void (*g_previousTerm)(int) = SIG_DFL;
// The signal handler writes a byte here, so that an output that waits for its reader wakes at once, whichever
// thread the signal reached.
int g_wake[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
    g_interrupted = true;
    if (g_wake[1] >= 0) {
        const int saved = errno;
        [[maybe_unused]] const ssize_t n = ::write(g_wake[1], "!", 1);
        errno = saved;
    }
}

// Writes text to stream. While a command runs until interrupted (monitor, dump), a reader that takes nothing
// does not hold the program: the write waits for room or a signal, whichever comes first, and once a
// signal came, what finds no room at once is dropped.
void Write(std::FILE* stream, const char* data, std::size_t size) {
    std::fflush(stream);
    const int fd = fileno(stream);
    const bool guarded = g_guards.load() > 0 && g_wake[0] >= 0;
    while (size > 0) {
        if (guarded) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {g_wake[0], POLLIN, 0}};
            const bool interrupted = g_interrupted.load();
            const int ready = ::poll(fds, interrupted ? 1 : 2, interrupted ? 0 : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return;
            // Room, or a reader gone, which the write reports as it always does.
            if (fds[0].revents == 0) {
                if (interrupted) return;
                continue; // woken by the signal: from now on only what finds room at once
            }
        }
        // Small pieces while guarded: room for one is room for all of it, so the write does not block.
        const ssize_t n = ::write(fd, data, guarded ? std::min<std::size_t>(size, 512) : size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Texts from image files and devices reach the terminal through here, so nothing in them can act on it.
void WriteLine(std::FILE* stream, const std::string& line) {
    const std::string text = EscapeControls(line) + "\n";
    Write(stream, text.data(), text.size());
}

} // namespace

void Print(const std::string& line) {
    WriteLine(stdout, line);
}

void PrintError(const std::string& line) {
    WriteLine(stderr, line);
}

bool ColourOnStdout() {
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || noColour[0] == '\0') &&
           (term == nullptr || std::string(term) != "dumb");
}

void PrintHighlighted(const std::string& sgr, const std::string& line) {
    if (!ColourOnStdout()) {
        Print(line);
        return;
    }
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space);
    const std::string text =
        "\033[" + sgr + "m" + EscapeControls(word) + "\033[0m" + EscapeControls(rest) + "\n";
    Write(stdout, text.data(), text.size());
}

namespace {

// JSON escapes the C0 controls but not the C1 ones (U+0080..U+009F), which a terminal may act on (U+009B
// starts a control sequence): they are written as \u escapes too, which every JSON reader takes.
QByteArray JsonText(const QJsonObject& object, QJsonDocument::JsonFormat format) {
    const QByteArray raw = QJsonDocument(object).toJson(format);
    QByteArray text;
    text.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        const auto next = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            text += "\\u00" + QByteArray::number(next, 16);
            ++i;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}

} // namespace

void PrintJson(const QJsonObject& document) {
    const QByteArray text = JsonText(document, QJsonDocument::Indented);
    Write(stdout, text.constData(), static_cast<std::size_t>(text.size()));
}

void PrintJsonLine(const QJsonObject& object) {
    const QByteArray text = JsonText(object, QJsonDocument::Compact) + '\n';
    Write(stdout, text.constData(), static_cast<std::size_t>(text.size()));
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// ---- Failures ----

int ExitCodeOf(TransferResult result) {
    return result == TransferResult::Timeout ? kExitNotFound : kExitDevice;
}

int ExitCodeOf(const SdoResult& result) {
    return ExitCodeOf(result.Result);
}

Failure FailureOf(const SdoResult& result, const std::string& message) {
    if (result.Result == TransferResult::Abort)
        return Failure(kExitDevice, WithAbortCode(message, result.AbortCode), result.AbortCode);
    return Failure(ExitCodeOf(result), message);
}

Failure WriteFailure(const WriteReport& report, const std::vector<std::string>& lines) {
    int code = kExitDevice;
    std::optional<uint32_t> abortCode;
    std::string cause = report.StopReason;
    if (const WriteStep* first = report.FirstProblem()) {
        // No answer is what stopped it unless a value was refused (or the bus failed) first.
        code = first->State == StepState::NotConfirmed && !first->BusFailed ? kExitNotFound : kExitDevice;
        abortCode = first->AbortCode;
        cause = abortCode ? WithAbortCode(first->Error, *abortCode) : first->Error;
    }
    std::vector<std::string> all{"The write did not complete" +
                                 (cause.empty() ? std::string(".") : ": " + cause)};
    all.insert(all.end(), lines.begin(), lines.end());
    return Failure(code, JoinLines(all), abortCode);
}

// ---- Interrupts ----

InterruptGuard::InterruptGuard() {
    if (g_guards > 0) {
        ++g_guards;
        return;
    }
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    char drain[64];
    while (g_wake[0] >= 0 && ::read(g_wake[0], drain, sizeof drain) > 0) {}
    g_interrupted = false;
    g_previousInt = std::signal(SIGINT, OnInterrupt);
    g_previousTerm = std::signal(SIGTERM, OnInterrupt);
    ++g_guards;
}

InterruptGuard::~InterruptGuard() {
    if (--g_guards > 0) return;
    std::signal(SIGINT, g_previousInt);
    std::signal(SIGTERM, g_previousTerm);
}

bool InterruptGuard::Interrupted() {
    return g_interrupted.load();
}

const std::atomic<bool>* InterruptGuard::Flag() {
    return &g_interrupted;
}

QJsonObject BusLoadJson(const Bus& bus) {
    const BusTraffic traffic = bus.Traffic();
    const std::optional<ErrorCounters> counters = bus.Counters();
    return QJsonObject{{"bus_load_percent", std::round(traffic.LoadPercent * 100) / 100},
                       {"frames_last_second", static_cast<qint64>(traffic.RecentFrames)},
                       {"bits_last_second", static_cast<qint64>(traffic.RecentBits)},
                       {"error_frames_last_second", static_cast<qint64>(traffic.RecentErrorFrames)},
                       {"error_counters", counters ? QJsonValue(QJsonObject{{"transmit", counters->Transmit},
                                                                            {"receive", counters->Receive}})
                                                   : QJsonValue()}};
}

std::vector<std::string> BusLoadLines(const Bus& bus) {
    std::vector<std::string> lines = {"Bus load: " + BusLoadText(bus.Traffic())};
    if (const std::optional<ErrorCounters> counters = bus.Counters())
        lines.push_back("Error counters: " + ErrorCountersText(*counters));
    return lines;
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

} // namespace cli

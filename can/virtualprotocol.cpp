#include "can/virtualprotocol.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "can/busspec.h"
#include "util/errors.h"
#include "util/text.h"

bool VirtualBusAddress::Hostable() const {
    return Host == "127.0.0.1";
}

VirtualBusAddress ParseVirtualBusInterface(const std::string& interfaceText) {
    const QUrl url(QString::fromStdString(interfaceText));
    VirtualBusAddress address;
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^can(\\d)$")).match(url.fileName());
    if (!match.hasMatch() || match.captured(1).toInt() > 1)
        throw Exception("the virtual bus has the interfaces can0 and can1, not \"" +
                        BusSpecForMessages(interfaceText) +
                        "\": write virtualcan:can0, virtualcan:can1 or virtualcan:tcp://HOST:PORT/can0");
    address.Channel = match.captured(1).toInt();
    if (!url.host().isEmpty()) {
        const QHostAddress host(url.host());
        if (host.isNull() || host.protocol() != QAbstractSocket::IPv4Protocol)
            throw Exception("the virtual bus needs an IPv4 address, not \"" +
                            BusSpecForMessages(url.host().toStdString()) + "\"");
        address.Host = url.host().toStdString();
    }
    address.Port = static_cast<uint16_t>(url.port(kVirtualBusDefaultPort));
    return address;
}

bool ParseVirtualBusLine(const char* line, std::size_t size, tCanFrame& frame) {
    std::size_t i = 0;
    uint64_t id = 0;
    if (i >= size || line[i] < '0' || line[i] > '9') return false;
    while (i < size && line[i] >= '0' && line[i] <= '9') {
        id = id * 10 + static_cast<uint64_t>(line[i] - '0');
        if (id > 0x1FFFFFFF) return false;
        ++i;
    }
    if (i >= size || line[i] != '#') return false;
    ++i;
    frame = tCanFrame{};
    frame.Id = static_cast<uint32_t>(id);
    for (; i < size && line[i] != '#'; ++i) {
        switch (line[i]) {
        case 'R':
            frame.MsgType |= MSGTYPE_RTR;
            break;
        case 'X':
            frame.MsgType |= MSGTYPE_EXTENDED;
            break;
        case 'F':
            return false;
        default:
            break; // bit-rate switch, error state, local echo: nothing for a classic frame
        }
    }
    if (i >= size) return false;
    ++i;
    const std::size_t hexDigits = size - i;
    if (hexDigits % 2 != 0 || hexDigits > 16) return false;
    for (std::size_t k = 0; k < hexDigits / 2; ++k) {
        const int high = HexDigitValue(line[i + 2 * k]);
        const int low = HexDigitValue(line[i + 2 * k + 1]);
        if (high < 0 || low < 0) return false;
        frame.Data[k] = static_cast<uint8_t>(high << 4 | low);
    }
    frame.Len = static_cast<uint8_t>(hexDigits / 2);
    if (!IsExtended(frame) && frame.Id > 0x7FF) return false;
    return true;
}

namespace virtualbus {

namespace {

constexpr std::string_view kJoin = "connect:";
constexpr std::string_view kLeave = "disconnect:";
constexpr std::string_view kBitRate = "bitrate:";
constexpr std::string_view kByIdentifier = "order:identifier";
constexpr std::string_view kState = "state:";
constexpr std::string_view kErrorFrame = "errorframe:";

// A decimal number of one to ten digits that fits 32 bits.
std::optional<uint32_t> DecimalField(std::string_view text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const uint64_t value = std::stoull(std::string(text));
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(value);
}

} // namespace

std::string JoinLine(int channel) {
    return std::string(kJoin) + "can" + std::to_string(channel) + "\n";
}

std::string LeaveLine(int channel) {
    return std::string(kLeave) + "can" + std::to_string(channel) + "\n";
}

std::size_t FrameLine(const std::string& prefix, const tCanFrame& frame, char* line) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t n = prefix.copy(line, prefix.size());
    n += static_cast<std::size_t>(std::snprintf(line + n, kFrameLineSize - n, "%u#", frame.Id));
    if (IsRemote(frame)) line[n++] = 'R';
    if (IsExtended(frame)) line[n++] = 'X';
    line[n++] = '#';
    for (int i = 0; i < frame.Len; ++i) {
        line[n++] = kHex[frame.Data[i] >> 4];
        line[n++] = kHex[frame.Data[i] & 0xF];
    }
    line[n++] = '\n';
    return n;
}

Request ParseRequest(std::string_view line) {
    if (line.starts_with(kJoin)) return {Request::Kind::Join, line.substr(kJoin.size()), {}};
    if (line.starts_with(kLeave)) return {Request::Kind::Leave, line.substr(kLeave.size()), {}};
    if (line.starts_with(kBitRate)) {
        const std::optional<uint32_t> rate = DecimalField(line.substr(kBitRate.size()));
        return rate && *rate > 0 ? Request{Request::Kind::BitRate, {}, {}, *rate} : Request{};
    }
    if (line == kByIdentifier) return {Request::Kind::ByIdentifier, {}, {}};
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
        return {Request::Kind::Frame, line.substr(0, colon), line.substr(colon + 1)};
    return {};
}

std::string BitRateLine(uint32_t bitRate) {
    return std::string(kBitRate) + std::to_string(bitRate) + "\n";
}

std::string ByIdentifierLine() {
    return std::string(kByIdentifier) + "\n";
}

std::string StateLine(uint32_t status, int transmit, int receive) {
    return std::string(kState) + HexText(status, 4) + ":" + std::to_string(transmit) + ":" +
           std::to_string(receive) + "\n";
}

std::string ErrorFrameLine(int transmit, int receive) {
    return std::string(kErrorFrame) + std::to_string(transmit) + ":" + std::to_string(receive) + "\n";
}

std::optional<Notice> ParseNotice(std::string_view line) {
    Notice notice;
    if (line.starts_with(kBitRate)) {
        notice.What = Notice::Kind::BusBitRate;
        const std::optional<uint32_t> rate = DecimalField(line.substr(kBitRate.size()));
        if (!rate) return std::nullopt;
        notice.BitRate = *rate;
        return notice;
    }
    std::string_view counters;
    if (line.starts_with(kState)) {
        notice.What = Notice::Kind::State;
        const std::string_view rest = line.substr(kState.size());
        const std::size_t colon = rest.find(':');
        if (colon != 4 || rest.substr(0, 4).find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        notice.Status = static_cast<uint32_t>(ParseHex(std::string(rest.substr(0, 4))));
        counters = rest.substr(colon + 1);
    } else if (line.starts_with(kErrorFrame)) {
        notice.What = Notice::Kind::ErrorFrame;
        counters = line.substr(kErrorFrame.size());
    } else {
        return std::nullopt;
    }
    const std::size_t colon = counters.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<uint32_t> transmit = DecimalField(counters.substr(0, colon));
    const std::optional<uint32_t> receive = DecimalField(counters.substr(colon + 1));
    if (!transmit || !receive || *transmit > 511 || *receive > 511) return std::nullopt;
    notice.Transmit = static_cast<int>(*transmit);
    notice.Receive = static_cast<int>(*receive);
    return notice;
}

void SetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

WakePipe::WakePipe() {
    if (::pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) ends_[0] = ends_[1] = -1;
}

WakePipe::~WakePipe() {
    for (int end : ends_)
        if (end >= 0) ::close(end);
}

void WakePipe::Wake() const {
    if (ends_[1] < 0) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(ends_[1], &byte, 1);
}

void WakePipe::Drain() const {
    char drain[64];
    while (::read(ends_[0], drain, sizeof drain) > 0) {}
}

} // namespace virtualbus

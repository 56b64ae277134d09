// Single instance per user session.
//
// The first instance takes an exclusive lock (flock) on "<identifier>.lock" in the user's runtime folder
// and listens on the local socket "<identifier>" next to it. The kernel drops the lock when the process
// ends in any way, so a crashed instance never blocks later starts; its leftover socket file is removed
// by the next first instance. A later start finds the lock taken, connects to the socket, writes the
// activation record and ends without waiting for an answer.
#include "app/singleinstance.h"

#include <QtEndian>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// How long a second start keeps trying to reach a first instance that is still starting up.
constexpr int kConnectTotalMs = 500;
constexpr int kConnectAttemptMs = 100;

// A folder that only this user can use: exists (created with mode 0700 when missing), is a real folder
// owned by this user and not open to others.
bool PrivateDir(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        // A missing parent (for example a runtime folder set by a test): create the levels above.
        if (errno != ENOENT || !QDir().mkpath(QFileInfo(path).absolutePath())) return false;
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

void PutWord(char* out, uint32_t v) {
    qToLittleEndian(v, out);
}

uint32_t GetWord(const char* in) {
    return qFromLittleEndian<uint32_t>(in);
}

} // namespace

bool IsValidIdentifier(const QString& identifier) {
    if (identifier.isEmpty()) return false;
    const QList<uint> code = identifier.toUcs4();
    for (qsizetype i = 0; i < code.size(); ++i) {
        const uint c = code[i];
        const bool ok = c == '_' || QChar::isLetter(c) || (i > 0 && QChar::isDigit(c));
        if (!ok) return false;
    }
    return true;
}

QString InvalidIdentifierMessage(const QString& identifier) {
    return QString("Der Bezeichner \"%1\" verstößt gegen die Namenskonventionen für Typen.\n"
                   "Das Programm wird jetzt beendet.\n"
                   "Bitte wenden Sie sich an den Entwickler.")
        .arg(identifier);
}

QString UserRuntimeDir() {
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) {
        const QString dir = QDir::cleanPath(xdg);
        if (PrivateDir(dir)) return dir;
    }
    // No usable runtime folder: a private folder of this user under the temporary folder. Should someone
    // else hold the name, try a few others.
    const QString base = QDir::tempPath() + QString("/pelmora-j1939-%1").arg(::getuid());
    for (int n = 0; n < 10; ++n) {
        const QString dir = n == 0 ? base : base + QString("-%1").arg(n);
        if (PrivateDir(dir)) return dir;
    }
    throw eAppUtils("Kein privates Laufzeitverzeichnis für " + base.toStdString());
}

tSingleInstance::tSingleInstance(QObject* parent) : QObject(parent) {}

tSingleInstance::~tSingleInstance() {
    if (server_) {
        server_->close(); // removes the socket file
        delete server_;
        server_ = nullptr;
    }
    if (lockFd_ >= 0) ::close(lockFd_); // releases the lock
}

tSingleInstance::Result tSingleInstance::Check(const QString& identifier, const QString& runtimeDir) {
    if (!IsValidIdentifier(identifier)) return Result::InvalidIdentifier;
    if (IsFirst()) return Result::First;

    const QString dir = runtimeDir.isEmpty() ? UserRuntimeDir() : runtimeDir;
    socketPath_ = dir + "/" + identifier;
    const QByteArray lockPath = QFile::encodeName(dir + "/" + identifier + ".lock");

    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lockFd_ = fd;
        // Whatever socket is there belongs to an instance that has ended.
        QLocalServer::removeServer(socketPath_);
        server_ = new QLocalServer;
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, &tSingleInstance::OnNewConnection);
        if (!server_->listen(socketPath_))
            std::fprintf(stderr, "pelmora-j1939: Aktivierung nicht möglich: %s\n",
                         qPrintable(server_->errorString()));
        return Result::First;
    }
    const bool lockHeld = fd >= 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    if (!lockHeld) {
        // The lock file cannot be used at all: run without the guard rather than never start.
        std::fprintf(stderr, "pelmora-j1939: Sperrdatei %s nicht nutzbar\n", lockPath.constData());
        return Result::First;
    }
    SendActivation(socketPath_);
    return Result::Second;
}

bool tSingleInstance::SendActivation(const QString& socketPath, uint32_t message, uint32_t wParam,
                                     uint32_t lParam) {
    char record[kActivationRecordSize];
    PutWord(record, message);
    PutWord(record + 4, wParam);
    PutWord(record + 8, lParam);

    // The first instance may hold the lock but not listen yet; give it a short moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTotalMs);
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(socketPath, QIODevice::WriteOnly);
        if (socket.waitForConnected(kConnectAttemptMs)) {
            const bool written =
                socket.write(record, sizeof record) == sizeof record &&
                (socket.bytesToWrite() == 0 || socket.waitForBytesWritten(kConnectAttemptMs));
            socket.disconnectFromServer();
            return written;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void tSingleInstance::OnNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        OnReadyRead(socket); // the record may be there already
    }
}

void tSingleInstance::OnReadyRead(QLocalSocket* socket) {
    while (socket->bytesAvailable() >= kActivationRecordSize) {
        char record[kActivationRecordSize];
        if (socket->read(record, sizeof record) != sizeof record) break;
        if (GetWord(record) == kActivationMessage && GetWord(record + 4) == kActivationRestore)
            emit restoreRequested();
    }
    // Nobody has more to say than a few records.
    if (socket->bytesAvailable() > 64 * kActivationRecordSize) socket->abort();
}

namespace {

// The lines of /proc/self/status (its files report size 0, so they are read to the end in one go).
QList<QByteArray> ProcStatus() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return {};
    return status.readAll().split('\n');
}

} // namespace

bool TracerAttached() {
    for (const QByteArray& line : ProcStatus())
        if (line.startsWith("TracerPid:")) return line.mid(10).trimmed().toLongLong() != 0;
    return false;
}

std::string MemoryUsageReport() {
    QByteArray peak = "?", current = "?";
    for (const QByteArray& line : ProcStatus()) {
        if (line.startsWith("VmHWM:")) peak = line.mid(6).simplified();
        if (line.startsWith("VmRSS:")) current = line.mid(6).simplified();
    }
    return "Speicherbericht: belegt " + current.toStdString() + ", Spitze " + peak.toStdString();
}

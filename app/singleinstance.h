#pragma once
// One running instance per user session. The first instance holds a lock file and listens on a local
// socket in the user's runtime folder; a later start sends it the activation message and ends.
#include <QObject>
#include <QString>
#include <cstdint>
#include <string>

#include "util/errors.h"

class QLocalServer;
class QLocalSocket;

class eAppUtils : public Exception {
public:
    using Exception::Exception;
};

// Number and first parameter of the activation message (restore command); second parameter 0.
constexpr uint32_t kActivationMessage = 0x0463;
constexpr uint32_t kActivationRestore = 0xF120;
// The single-instance identifier and the application title.
constexpr const char* kInstanceIdentifier = "PelmoraJ1939";
constexpr const char* kApplicationTitle = "Pelmora J1939";

// The activation message on the wire: three 32-bit words, least significant byte first.
constexpr int kActivationRecordSize = 12;

// Not empty, starts with a letter or "_", continues with letters, digits or "_" (Unicode letters and
// digits; no ".").
bool IsValidIdentifier(const QString& identifier);

// The German error text for an identifier that breaks the naming rules.
QString InvalidIdentifierMessage(const QString& identifier);

// The user's runtime folder: $XDG_RUNTIME_DIR (created with mode 0700 when missing), else a private
// folder of this user under the temporary folder. Raises eAppUtils when no private folder can be had.
QString UserRuntimeDir();

class tSingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Result { First, Second, InvalidIdentifier };

    explicit tSingleInstance(QObject* parent = nullptr);
    ~tSingleInstance() override; // stops listening and releases the lock: the next start is a first one

    // First: this object now holds the instance and will emit restoreRequested on activation. Second:
    // another instance holds it and was sent the activation message. InvalidIdentifier: nothing done.
    // runtimeDir empty: UserRuntimeDir().
    Result Check(const QString& identifier, const QString& runtimeDir = QString());

    bool IsFirst() const { return lockFd_ >= 0; }
    // Full path of the local socket, once Check has run.
    const QString& SocketPath() const { return socketPath_; }

    // Sends one activation record to the instance listening on socketPath; true when it was written.
    static bool SendActivation(const QString& socketPath, uint32_t message = kActivationMessage,
                               uint32_t wParam = kActivationRestore, uint32_t lParam = 0);

signals:
    // A valid activation message (0x0463, 0xF120) arrived.
    void restoreRequested();

private:
    void OnNewConnection();
    void OnReadyRead(QLocalSocket* socket);

    int lockFd_ = -1;
    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

// Whether a tracer (debugger) is attached to this process: a non-zero "TracerPid:" in /proc/self/status.
bool TracerAttached();

// One line with the process's memory use (peak and current resident size), for the exit report.
std::string MemoryUsageReport();

#pragma once
// A PostgreSQL server of a test's own, that the test may stop and start (the shared one of
// scripts/with-postgres.sh serves tests running at the same time): initdb into a folder of the test, the
// server listening only on a socket there, run as the unprivileged user nobody when the test runs as root
// (initdb refuses root). The server's programs are found as with-postgres.sh finds them; without them
// Available() is false and the test skips.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

class PrivatePostgres {
public:
    PrivatePostgres() {
        const QStringList versions =
            QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& v : versions)
            if (QFileInfo(QString("/usr/lib/postgresql/%1/bin/initdb").arg(v)).isExecutable())
                bin_ = QString("/usr/lib/postgresql/%1/bin").arg(v);
        if (bin_.isEmpty()) return;
        // The socket's path must stay short: a folder of its own in /tmp.
        folder_ = std::make_unique<QTemporaryDir>("/tmp/pelmora-pg-XXXXXX");
        // As root the server runs as nobody, who must own its folder; without that initdb fails below.
        if (::getuid() == 0 &&
            (::chmod(folder_->path().toUtf8().constData(), 0755) != 0 ||
             ::chown(folder_->path().toUtf8().constData(), Nobody(), static_cast<gid_t>(-1)) != 0)) {
            bin_.clear();
            return;
        }
        if (!Run("initdb", {"-D", Data(), "-U", "pelmora", "-A", "trust", "-E", "UTF8", "--locale=C.UTF-8",
                            "--no-sync"}))
            bin_.clear();
    }
    ~PrivatePostgres() {
        if (running_) Stop();
    }
    PrivatePostgres(const PrivatePostgres&) = delete;
    PrivatePostgres& operator=(const PrivatePostgres&) = delete;

    bool Available() const { return !bin_.isEmpty(); }
    QString Url() const { return "postgresql://pelmora@/postgres?host=" + folder_->path(); }

    bool Start() {
        running_ = Run("pg_ctl", {"-D", Data(), "-l", folder_->filePath("server.log"), "-w", "-t", "60", "-o",
                                  "-c listen_addresses='' -k " + folder_->path() + " -c fsync=off", "start"});
        return running_;
    }
    // Stops the server at once: its connections break as they do when a server goes down.
    bool Stop() {
        running_ = false;
        return Run("pg_ctl", {"-D", Data(), "-m", "immediate", "-w", "stop"});
    }

private:
    static uid_t Nobody() { return 65534; }
    QString Data() const { return folder_->filePath("data"); }

    bool Run(const QString& program, const QStringList& args) {
        QProcess p;
        QString exe = bin_ + "/" + program;
        QStringList all = args;
        if (::getuid() == 0) {
            all = QStringList{"-u", "nobody", "--", exe} + args;
            exe = "runuser";
        }
        p.start(exe, all);
        const bool ok =
            p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok)
            ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString()
                          << p.readAllStandardOutput().toStdString();
        return ok;
    }

    QString bin_;
    std::unique_ptr<QTemporaryDir> folder_;
    bool running_ = false;
};

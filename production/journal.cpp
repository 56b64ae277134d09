#include "production/journal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace production {

namespace {

std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

[[noreturn]] void Raise(const std::string& what, const std::string& path) {
    throw RecordError("The journal " + path + " " + what + ": " + std::strerror(errno));
}

// Writes a folder's entries (a new or renamed file) to the disk.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void WriteAll(int fd, const QByteArray& bytes, const std::string& path) {
    const char* p = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Raise("cannot be written", path);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A line that a program left unfinished (it ended while it wrote, before the line was written to the disk
// and so before anything relied on it) goes, so that the next line stands alone.
void DropUnfinishedLine(int fd, const std::string& path) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    if (size <= 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n') return;
    off_t keep = size - 1;
    while (keep > 0 && ::pread(fd, &last, 1, keep - 1) == 1 && last != '\n') --keep;
    if (::ftruncate(fd, keep) != 0) {
        ::close(fd);
        Raise("cannot be mended", path);
    }
}

// Writes bytes to the open file, then to the disk, and closes it whatever happens.
void WriteSynced(int fd, const QByteArray& bytes, const std::string& path) {
    try {
        WriteAll(fd, bytes, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        Raise("cannot be written to the disk", path);
    }
    ::close(fd);
}

// The journal's lock: held while it is written or read, by every program of the station.
class JournalLock {
public:
    JournalLock(const std::string& path, int how)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) Raise("cannot be locked", path);
        while (::flock(fd_, how) != 0)
            if (errno != EINTR) {
                ::close(fd_);
                Raise("cannot be locked", path);
            }
    }
    ~JournalLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

private:
    int fd_;
};

// The journal's complete lines; a last line without its end (a program that ended while it wrote) is no
// line.
std::vector<QByteArray> Lines(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.exists()) return {};
    if (!f.open(QIODevice::ReadOnly)) throw RecordError("The journal " + path + " cannot be read");
    QByteArray all = f.readAll();
    const qsizetype end = all.lastIndexOf('\n');
    all.truncate(end + 1);
    std::vector<QByteArray> lines;
    for (const QByteArray& line : all.split('\n'))
        if (!line.trimmed().isEmpty()) lines.push_back(line);
    return lines;
}

AttemptEvent EventOfLine(const QByteArray& line, const std::string& path) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw RecordError("The journal " + path +
                          " holds a line that is no JSON: " + error.errorString().toStdString());
    try {
        return EventOfJson(doc.object());
    } catch (const RecordError& e) {
        throw RecordError("The journal " + path + ": " + e.what());
    }
}

// Replaces the journal with lines (none: it goes), written to the disk first.
void Rewrite(const std::string& path, const std::vector<QByteArray>& lines) {
    if (lines.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) Raise("cannot be removed", path);
        SyncFolder(Folder(path));
        return;
    }
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Raise("cannot be rewritten", path);
    QByteArray bytes;
    for (const QByteArray& line : lines) bytes += line + '\n';
    WriteSynced(fd, bytes, path);
    if (::rename(temporary.c_str(), path.c_str()) != 0) Raise("cannot be rewritten", path);
    SyncFolder(Folder(path));
}

// The database as the journal names it: the URL for people, a SQLite file by its absolute path.
std::string DatabaseName(const DatabaseUrl& url) {
    if (url.Type != DatabaseUrl::Kind::Sqlite) return UrlForPeople(url);
    return "sqlite:" + QFileInfo(QString::fromStdString(url.Path)).absoluteFilePath().toStdString();
}

// "line 3" -> "line_3": the station's name as a part of a file name.
std::string FileNamePart(const std::string& station) {
    std::string part;
    for (char c : station.substr(0, 48))
        part += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.') ? c : '_';
    return part;
}

} // namespace

Journal::Journal(std::string path, const DatabaseUrl& url)
    : path_(std::move(path)), database_(DatabaseName(url)) {}

Journal Journal::For(const std::string& station, const DatabaseUrl& url) {
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(station + "\n" + DatabaseName(url)),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(10);
    return Journal(DataFolder() + "/journal-" + FileNamePart(station) + "-" + hash.toStdString() + ".jsonl",
                   url);
}

void Journal::Append(const AttemptEvent& event) {
    MakePrivateFolders(Folder(path_));
    const JournalLock lock(path_, LOCK_EX);
    const bool created = ::access(path_.c_str(), F_OK) != 0;
    const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) Raise("cannot be opened", path_);
    QJsonObject line = EventJson(event);
    line.insert("database", QString::fromStdString(database_));
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    DropUnfinishedLine(fd, path_);
    WriteSynced(fd, bytes, path_);
    if (created) SyncFolder(Folder(path_));
}

void Journal::Deliver(const std::function<bool(const AttemptEvent&)>& deliver) {
    if (::access(path_.c_str(), F_OK) != 0) return;
    const JournalLock lock(path_, LOCK_EX);
    const std::vector<QByteArray> lines = Lines(path_);
    std::size_t taken = 0;
    const auto keepRest = [&] {
        if (taken > 0) Rewrite(path_, {lines.begin() + static_cast<std::ptrdiff_t>(taken), lines.end()});
    };
    try {
        while (taken < lines.size() && deliver(EventOfLine(lines[taken], path_))) ++taken;
    } catch (...) {
        keepRest();
        throw;
    }
    if (taken == lines.size())
        Rewrite(path_, {});
    else
        keepRest();
}

std::vector<AttemptEvent> Journal::Events() const {
    if (::access(path_.c_str(), F_OK) != 0) return {};
    const JournalLock lock(path_, LOCK_SH);
    std::vector<AttemptEvent> events;
    for (const QByteArray& line : Lines(path_)) events.push_back(EventOfLine(line, path_));
    return events;
}

std::size_t Journal::Waiting() const {
    std::set<std::string> attempts;
    for (const AttemptEvent& e : Events()) attempts.insert(e.Attempt);
    return attempts.size();
}

bool Journal::Empty() const {
    return Waiting() == 0;
}

std::vector<std::pair<std::string, std::size_t>> WaitingJournals(const DatabaseUrl& url) {
    std::vector<std::pair<std::string, std::size_t>> out;
    const std::string database = DatabaseName(url);
    const QDir folder(QString::fromStdString(DataFolder()));
    for (const QFileInfo& file :
         folder.entryInfoList({QStringLiteral("journal-*.jsonl")}, QDir::Files, QDir::Name)) {
        const std::string path = file.absoluteFilePath().toStdString();
        std::set<std::string> attempts;
        try {
            const JournalLock lock(path, LOCK_SH);
            for (const QByteArray& line : Lines(path)) {
                const QJsonObject json = QJsonDocument::fromJson(line).object();
                if (json["database"].toString().toStdString() == database)
                    attempts.insert(json["attempt"].toString().toStdString());
            }
        } catch (const RecordError&) {
            continue; // a journal of another user's or one that cannot be read: not ours to count
        }
        if (!attempts.empty()) out.emplace_back(path, attempts.size());
    }
    return out;
}

} // namespace production

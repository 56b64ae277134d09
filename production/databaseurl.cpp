#include "production/databaseurl.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace production {

namespace {

const char* const kPostgresOptions[] = {"host",    "sslmode", "connect_timeout", "application_name",
                                        "sslcert", "sslkey",  "sslrootcert",     "sslcrl"};

bool KnownPostgresOption(const std::string& key) {
    for (const char* k : kPostgresOptions)
        if (key == k) return true;
    return false;
}

} // namespace

DatabaseUrl ParseDatabaseUrl(const std::string& text) {
    DatabaseUrl url;
    const auto startsWith = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    if (text.empty()) throw RecordError("the database URL is empty");
    if (startsWith("postgresql://") || startsWith("postgres://")) {
        const QUrl q(QString::fromStdString(text), QUrl::StrictMode);
        if (!q.isValid())
            throw RecordError("not a PostgreSQL URL (postgresql://USER:PASSWORD@HOST:PORT/DATABASE)");
        url.Type = DatabaseUrl::Kind::Postgres;
        url.Host = q.host().toStdString();
        url.Port = q.port(-1);
        url.User = q.userName(QUrl::FullyDecoded).toStdString();
        url.Password = q.password(QUrl::FullyDecoded).toStdString();
        url.Database = q.path(QUrl::FullyDecoded).mid(1).toStdString();
        if (url.Database.empty()) throw RecordError("the PostgreSQL URL names no database (.../DATABASE)");
        for (const auto& [key, value] : QUrlQuery(q).queryItems(QUrl::FullyDecoded)) {
            const std::string k = key.toStdString();
            const std::string v = value.toStdString();
            if (!KnownPostgresOption(k))
                throw RecordError("the PostgreSQL URL's option " + k +
                                  " is not taken (known: host, sslmode, "
                                  "connect_timeout, application_name, sslcert, sslkey, sslrootcert, sslcrl)");
            if (v.empty() || v.find_first_of(" ;'\\\t\n") != std::string::npos)
                throw RecordError("the PostgreSQL URL's option " + k + " has a value that is not taken");
            if (k == "host")
                url.Host = v;
            else
                url.Options.emplace_back(k, v);
        }
        return url;
    }
    if (text.find("://") != std::string::npos && !startsWith("sqlite:"))
        throw RecordError("not a database URL: give sqlite:PATH or postgresql://...");
    url.Type = DatabaseUrl::Kind::Sqlite;
    url.Path = startsWith("sqlite://") ? text.substr(9) : startsWith("sqlite:") ? text.substr(7) : text;
    if (url.Path.empty()) throw RecordError("the SQLite URL names no file (sqlite:PATH)");
    return url;
}

std::string UrlForPeople(const DatabaseUrl& url) {
    if (url.Type == DatabaseUrl::Kind::Sqlite) return "sqlite:" + url.Path;
    std::string text = "postgresql://";
    if (!url.User.empty() || !url.Password.empty()) {
        text += QString::fromStdString(url.User).toUtf8().toPercentEncoding().toStdString();
        if (!url.Password.empty()) text += ":(hidden)";
        text += "@";
    }
    const bool socketFolder = !url.Host.empty() && url.Host.front() == '/';
    if (!socketFolder) text += url.Host;
    if (url.Port >= 0) text.append(":").append(std::to_string(url.Port));
    text += "/" + url.Database;
    std::string query;
    if (socketFolder) query += "host=" + url.Host;
    for (const auto& [k, v] : url.Options) query += (query.empty() ? "" : "&") + k + "=" + v;
    if (!query.empty()) text += "?" + query;
    return text;
}

std::string DefaultDatabasePath() {
    return DataFolder() + "/records.sqlite";
}

std::string DataFolder() {
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        base = data;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        base = std::string(home) + "/.local/share";
    else
        base = "/tmp";
    return base + "/Vexlor/pelmora-j1939";
}

void MakePrivateFolders(const std::string& folder) {
    std::size_t start = 0;
    while (start <= folder.size()) {
        const std::size_t slash = folder.find('/', start);
        const std::string part = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
        start = slash == std::string::npos ? folder.size() + 1 : slash + 1;
        if (part.empty()) continue;
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw RecordError(part + " is not a folder");
            continue;
        }
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw RecordError("the folder " + part + " cannot be created: " + std::strerror(errno));
        ::chmod(part.c_str(), 0700);
    }
}

} // namespace production

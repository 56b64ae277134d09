#pragma once
// Where the traceability records go: SQLite (the default, one file per user) or PostgreSQL (one database
// that many stations of a plant write to), named by a URL.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "production/record.h"

namespace production {

// "sqlite:PATH" (or a plain path), "postgresql://USER:PASSWORD@HOST:PORT/DATABASE?sslmode=...".
struct DatabaseUrl {
    enum class Kind : uint8_t { Sqlite, Postgres };
    Kind Type = Kind::Sqlite;
    std::string Path; // SQLite
    std::string Host, User, Password, Database;
    int Port = -1;                                            // -1: the driver's default
    std::vector<std::pair<std::string, std::string>> Options; // sslmode, connect_timeout, ...
};
// Raises RecordError naming what is wrong (never showing a password).
DatabaseUrl ParseDatabaseUrl(const std::string& url);
// The URL for people: a password reads "(hidden)".
std::string UrlForPeople(const DatabaseUrl& url);
// $XDG_DATA_HOME/Vexlor/pelmora-j1939/records.sqlite ($HOME/.local/share without XDG_DATA_HOME).
std::string DefaultDatabasePath();
// The folder of the user's data that holds it (and the stations' journals).
std::string DataFolder();
// Creates each missing folder of path with mode 0700, whatever the umask; RecordError when one cannot be
// made or a part of the path is no folder.
void MakePrivateFolders(const std::string& folder);

} // namespace production

#include "TarnwickServer/Sessions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Network.h"

namespace TarnwickServer {

namespace {

const std::string kCreateTable =
    "CREATE TABLE IF NOT EXISTS sessionmap(sessionid TEXT, timestamp TEXT, serverurl TEXT, "
    "charactername TEXT, PRIMARY KEY(sessionid));";

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The UTC time in a form that sorts and suits a file name: 20260130T101500Z.
std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Moves the damaged file aside; gives where it went. (Opening it has
// already rolled a journal it had back into it.)
std::string moveAside(const std::string& path) {
    const std::string stamp = utcStamp();
    std::string aside = path + ".damaged-" + stamp;
    for (int n = 2; exists(aside); ++n) aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
    if (std::rename(path.c_str(), aside.c_str()) != 0)
        throw KoL::IOError("cannot move the damaged session database " + path + " to " + aside + ": " +
                           std::strerror(errno));
    return aside;
}

// What is wrong with the opened file, or nothing when it is a whole
// database with the table (made when missing).
std::optional<std::string> damageOrTable(KoL::Util::Database& db) {
    try {
        if (auto damage = KoL::Sqlite::damageOf(db)) return damage;
        KoL::Util::queryDb(db, kCreateTable, {});
        return std::nullopt;
    } catch (const KoL::Sqlite::SqliteError& e) {
        if (!e.damagedFile()) throw;
        return std::string(e.what());
    }
}

}  // namespace

KoL::ServerSessionType SessionMap::entry(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
    KoL::ServerSessionType session;
    session.mainConnection = KoL::Network::connchan(key.second, bounds_);
    session.chatConnection = KoL::Network::connchan(key.second, bounds_);
    session.serverSessionData = std::make_shared<KoL::SessionDataType>();
    entries_.emplace(key, session);
    return session;
}

void SessionMap::stopRefreshers() {
    std::lock_guard lock(mutex_);
    for (auto& [key, session] : entries_) session.serverSessionData->statusRefresher.stop();
}

SessionDatabase::SessionDatabase() : path_(KoL::Util::dataDirectoryPath("state") + "sessionmap.sqlite3") {
    std::lock_guard lock(dbMutex_);
    openFile();
}

void SessionDatabase::openFile() {
    db_ = KoL::Util::openDb("state", "sessionmap.sqlite3");
    if (auto damage = damageOrTable(*db_)) {
        beginAfresh(*damage);
        return;
    }
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) file_ = {info.st_dev, info.st_ino};
}

void SessionDatabase::beginAfresh(const std::string& damage) {
    db_.reset();  // closed before its file moves
    std::string aside = moveAside(path_);
    KoL::Console::line("The session database " + path_ + " is damaged (" + damage + "): it was moved to " + aside +
                       " and a new one begun; the sessions are found again as characters log in.");
    openFile();
}

SessionDatabase::FileAtPath SessionDatabase::fileAtPath() const {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FileAtPath::Removed : FileAtPath::Open;
    return std::pair{info.st_dev, info.st_ino} == file_ ? FileAtPath::Open : FileAtPath::Replaced;
}

// A file put in the database's place is the one to use. Rows a login wrote
// into a removed file would be gone at the next start, so the login makes
// it again; a lookup meanwhile still reads the removed one, whose rows hold
// for this run.
void SessionDatabase::followTheFile(bool remakeRemoved) {
    if (!db_) {  // a new file could not be begun before
        openFile();
        return;
    }
    FileAtPath now = fileAtPath();
    if (now == FileAtPath::Open || (now == FileAtPath::Removed && !remakeRemoved)) return;
    KoL::Console::line("The session database " + path_ +
                       (now == FileAtPath::Removed ? " was removed: a new one is begun."
                                                   : " was replaced by another file: that one is used from now on."));
    db_.reset();
    openFile();
}

KoL::Util::DbRows SessionDatabase::run(const std::string& sql, const std::vector<KoL::Util::DbCell>& values,
                                       bool remakeRemoved) {
    std::lock_guard lock(dbMutex_);
    followTheFile(remakeRemoved);
    std::optional<std::string> damage;
    try {
        return KoL::Util::queryDb(*db_, sql, values);
    } catch (const KoL::Sqlite::SqliteError& e) {
        // Not a full disk, a lock or a refused row: those say nothing of
        // the file, and fail as they are.
        if (!e.damagedFile()) throw;
        damage = e.what();
    }
    // The page in hand is served by the new database.
    beginAfresh(*damage);
    return KoL::Util::queryDb(*db_, sql, values);
}

// The stored value of a session: exactly one row of one column, else absent.
std::optional<std::string> SessionDatabase::storedValue(const std::string& sql, const std::string& sessionId) {
    auto key = std::make_pair(sql, sessionId);
    {
        std::lock_guard lock(foundMutex_);
        auto it = found_.find(key);
        if (it != found_.end()) return it->second;
    }
    auto rows = run(sql, {sessionId}, false);
    if (rows.size() != 1 || rows[0].size() != 1) return std::nullopt;
    std::lock_guard lock(foundMutex_);
    found_.emplace(std::move(key), rows[0][0]);
    return rows[0][0];
}

StoredSession SessionDatabase::stored() {
    return {[this](const std::string& id) {
                return storedValue("SELECT charactername FROM sessionmap WHERE sessionid = ?;", id);
            },
            [this](const std::string& id) {
                return storedValue("SELECT serverurl FROM sessionmap WHERE sessionid = ?;", id);
            }};
}

void SessionDatabase::recordLogin(const std::optional<std::string>& sessionId, const KoL::Uri& server,
                                  const std::string& name) {
    run("INSERT INTO sessionmap (sessionid, timestamp, serverurl, charactername) VALUES(?, datetime('now'), ?, ?);",
        {sessionId, KoL::Printed::show(server), name}, true);
}

}  // namespace TarnwickServer

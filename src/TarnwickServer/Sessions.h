// The server's sessions: the entries by (session id, game server), each with
// its connection channels and session data, and the session database
// (sessionmap.sqlite3) that remembers a session's character and server. The
// Runtime owns one of each.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Uri.h"
#include "KoL/HttpLowlevel.h"
#include "KoL/Util.h"
#include "KoL/UtilTypes.h"
#include "TarnwickServer/Route.h"

namespace TarnwickServer {

// Session entries by (session id, game server URL), created on first use and
// kept until the server stops. The entries' connection channels get the
// map's wait bounds (the Runtime's time-outs and interrupt).
class SessionMap {
public:
    using Key = std::pair<std::optional<std::string>, std::string>;
    explicit SessionMap(KoL::HttpLowlevel::WaitBounds bounds) : bounds_(std::move(bounds)) {}
    KoL::ServerSessionType entry(const Key& key);
    // How many entries have been made.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // Stops every entry's status refresher; the entries stay.
    void stopRefreshers();

private:
    const KoL::HttpLowlevel::WaitBounds bounds_;
    std::mutex mutex_;
    std::map<Key, KoL::ServerSessionType> entries_;
};

// The session database (sessionmap.sqlite3) with the stored values already
// found. A session's row is only ever inserted, never changed (the session
// id is its primary key), so a value once found is kept in memory: every
// request of a logged-in browser asks, and the query costs more than the rest
// of the connection's set-up. Sessions without a row are asked again.
//
// The map only spares the browser a look-up: it is rebuilt as characters log
// in. So a file that is no database, or whose pages are damaged, is moved
// aside (to its name with ".damaged-" and the UTC time) and a new one begun:
// at start when its quick check finds faults, and while the server runs when
// a statement reads it as damaged, which is then run again on the new one.
// The file at the path is the database: one put in its place while the
// server runs (a backup restored) is used from then on, and one removed is
// made again at the next login.
class SessionDatabase {
public:
    SessionDatabase();  // opens the file and creates the table when missing
    StoredSession stored();
    void recordLogin(const std::optional<std::string>& sessionId, const KoL::Uri& server, const std::string& name);

private:
    enum class FileAtPath { Open, Removed, Replaced };
    // Runs the statement on the database at the path (a login's insert also
    // makes a removed file again), under dbMutex_.
    KoL::Util::DbRows run(const std::string& sql, const std::vector<KoL::Util::DbCell>& values, bool remakeRemoved);
    // With dbMutex_ held: opens the file (a damaged one moved aside first).
    void openFile();
    // With dbMutex_ held: moves the damaged file aside and begins a new one.
    void beginAfresh(const std::string& damage);
    void followTheFile(bool remakeRemoved);
    FileAtPath fileAtPath() const;
    std::optional<std::string> storedValue(const std::string& sql, const std::string& sessionId);

    const std::string path_;
    std::mutex dbMutex_;  // guards db_ and its file's identity, and every statement run on it
    std::shared_ptr<KoL::Util::Database> db_;
    std::pair<dev_t, ino_t> file_{};
    std::mutex foundMutex_;
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> found_;
};

}  // namespace TarnwickServer

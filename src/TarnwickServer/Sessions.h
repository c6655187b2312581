// The server's sessions: the entries by (session id, game server), each with
// its connection channels and session data, and the session database
// (sessionmap.sqlite3) that remembers a session's character and server. The
// Runtime owns one of each.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
class SessionDatabase {
public:
    SessionDatabase();  // opens the file and creates the table when missing
    StoredSession stored();
    void recordLogin(const std::optional<std::string>& sessionId, const KoL::Uri& server, const std::string& name);

private:
    std::optional<std::string> storedValue(const std::string& sql, const std::string& sessionId);

    std::shared_ptr<KoL::Util::Database> db_;
    std::mutex foundMutex_;
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> found_;
};

}  // namespace TarnwickServer

#include "TarnwickServer/Sessions.h"

#include "Core/Printed.h"
#include "KoL/Network.h"

namespace TarnwickServer {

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

SessionDatabase::SessionDatabase() : db_(KoL::Util::openDb("state", "sessionmap.sqlite3")) {
    KoL::Util::queryDb(*db_,
                       "CREATE TABLE IF NOT EXISTS sessionmap(sessionid TEXT, timestamp TEXT, serverurl TEXT, "
                       "charactername TEXT, PRIMARY KEY(sessionid));",
                       {});
}

// The stored value of a session: exactly one row of one column, else absent.
std::optional<std::string> SessionDatabase::storedValue(const std::string& sql, const std::string& sessionId) {
    auto key = std::make_pair(sql, sessionId);
    {
        std::lock_guard lock(foundMutex_);
        auto it = found_.find(key);
        if (it != found_.end()) return it->second;
    }
    auto rows = KoL::Util::queryDb(*db_, sql, {sessionId});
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
    KoL::Util::execDb(*db_,
                      "INSERT INTO sessionmap (sessionid, timestamp, serverurl, charactername) "
                      "VALUES(?, datetime('now'), ?, ?);",
                      {sessionId, KoL::Printed::show(server), name});
}

}  // namespace TarnwickServer

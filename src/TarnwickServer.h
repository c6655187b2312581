// The local server the browser talks to: the builders of every response the
// proxy gives the browser (pages, the login redirect, chat), the choice of a
// request's route (session, character, game server, page or chat), the
// connection handler that reads a request and answers it, and the server
// itself, owned by the Runtime (src/Runtime.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "KoL/HttpLowlevel.h"
#include "KoL/Sync.h"
#include "KoL/Threads.h"
#include "KoL/Uri.h"
#include "KoL/Util.h"
#include "KoL/UtilTypes.h"

namespace TarnwickServer {

using Response = KoL::HttpLowlevel::Response;

// 200, empty reason, the extra headers and then "Content-Type" (HTML, UTF-8)
// and "Cache-Control" (no-cache). The page URI is accepted and not used.
Response htmlResponse(std::string body, const KoL::Uri& pageUri, const KoL::HeaderPairs& extraHeaders);
// The same with 302.
Response redirectResponse(std::string body, const KoL::Uri& pageUri, const KoL::HeaderPairs& extraHeaders);
// 200, empty reason, the extra headers only.
Response plainResponse(std::string body, const KoL::Uri& pageUri, const KoL::HeaderPairs& extraHeaders);
// Any code, empty reason, the headers as given.
Response makeResponse(KoL::HttpLowlevel::StatusCode code, const KoL::HeaderPairs& headers, std::string body);

// ---------------------------------------------------------------------------
// Route choice: which session entry, character and game server a request
// belongs to, and whether it is chat. Pure, given the stored values.

inline const std::string mainServerUrl = "http://www.kingdomofloathing.com/";
inline const std::string devServerUrl = "http://dev.kingdomofloathing.com/";

// What the route depends on, read off the request.
struct RouteRequest {
    std::string path;                   // the request URI's path
    std::optional<std::string> cookie;  // the first "Cookie" header
    KoL::FormFields form;               // the decoded body, absent when empty
};

// The values stored for a session id (its sessionmap row): either may be absent.
struct StoredSession {
    std::function<std::optional<std::string>(const std::string& sessionId)> characterName;
    std::function<std::optional<std::string>(const std::string& sessionId)> serverUrl;
};

struct Route {
    std::optional<std::string> sessionId;  // md5 of the PHPSESSID cookie value
    std::optional<std::string> characterName;
    std::string serverUrl;
    bool chat = false;
};

// The character is the posted "loginname" of a login POST, else the stored
// one; the server is `fixedServer` (TARNWICK_SERVER) when given, else (but
// for a login POST) the stored one, else the development server for the
// development characters, else the main server.
Route chooseRoute(const RouteRequest& request, const StoredSession& stored,
                  const std::optional<std::string>& fixedServer);
// Whether the name is one of Brindle1 to Brindle10, without regard to case.
bool isDevelopmentName(const std::string& name);

// ---------------------------------------------------------------------------
// What a handler gets besides the request itself.

// Work a handler starts and does not wait for, done in order on one thread
// of the server's own: the game-data check of every page request and the
// compression of old logs after a login.
class BackgroundWork {
public:
    // Runs the check unless one is already waiting to run.
    void checkGameData(std::function<void()> check);
    void post(std::function<void()> job) { worker_.post(std::move(job)); }
    void stop() { worker_.stop(); }

private:
    std::atomic<bool> checkWaiting_{false};
    KoL::SerialWorker worker_{"background work error: "};
};

struct HandlerContext {
    KoL::ConnectionType connection;
    KoL::SessionData sessionData;
    std::shared_ptr<KoL::LogChannel> logChannel;
    BackgroundWork* background = nullptr;  // the server's; absent outside a server
};

using Handler = std::function<Response(const KoL::Uri& requestUri, const KoL::FormFields& form,
                                       const HandlerContext& context)>;

// Session entries by (session id, game server URL), created on first use and
// kept until the server stops.
class SessionMap {
public:
    using Key = std::pair<std::optional<std::string>, std::string>;
    KoL::ServerSessionType entry(const Key& key);
    // Stops every entry's status refresher; the entries stay.
    void stopRefreshers();

private:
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

// What a connection needs of the server it came to.
struct ServerParts {
    SessionDatabase& database;
    SessionMap& sessions;
    KoL::Sync::Turn& pageTurn;
    KoL::Sync::Turn& chatTurn;
    const Handler& pageHandler;
    const Handler& chatHandler;
    const std::shared_ptr<KoL::LogChannel>& logChannel;
    BackgroundWork& background;
};

// Reads one browser request, chooses its route, runs its handler in the page
// or the chat turn and writes the answer back.
void handleConnection(const ServerParts& server, KoL::HttpLowlevel::Stream& browser);

// The failure that ends the server when the terminal interrupts it.
class InterruptedError : public std::runtime_error {
public:
    InterruptedError() : std::runtime_error("user interrupt (SIGINT)") {}
};

// Runs the server on the port that `portText` names (18481 when absent) until
// it fails or is interrupted (InterruptedError); everything it started is
// stopped and joined before the failure reaches the caller.
[[noreturn]] void runproxyserver(const Handler& pageHandler, const Handler& chatHandler,
                                 const std::optional<std::string>& portText);
std::uint16_t parsePort(const std::optional<std::string>& portText);

// Makes SIGINT stop the running server with an InterruptedError.
void installInterruptHandler();

}  // namespace TarnwickServer

/*
 * Carries a browser's request from socket to answer. handleConnection reads it, has chooseRoute
 * pick session, character and game server, fetches the matching session entry and runs the page or
 * chat handler while holding that kind's turn. The entries, the login database and the background
 * worker are shared between connections, so the first two lock around their maps and the worker
 * takes its jobs in order. runproxyserver owns the Runtime behind all this and publishes its
 * address to the SIGINT handler, so the address has to be withdrawn before the Runtime goes away.
 */
#include "TarnwickServer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "HardcodedGameStuff.h"
#include "KoL/Console.h"
#include "KoL/Errors.h"
#include "KoL/Network.h"
#include "KoL/Printed.h"
#include "LogWriter.h"
#include "Platform.h"
#include "Runtime.h"

namespace TarnwickServer {

namespace {

KoL::HttpLowlevel::Headers toHeaders(const KoL::HeaderPairs& pairs) {
    KoL::HttpLowlevel::Headers headers;
    // The two spare places are for the headers pageResponse appends, which then need no second
    // allocation.
    headers.reserve(pairs.size() + 2);
    // The caller's names go out exactly as given.
    for (const auto& [name, value] : pairs) headers.push_back({name, value});
    return headers;
}

// The caller's headers come first and the two fixed ones are appended without a look at what is
// there: a caller that passes its own Content-Type sends that header twice.
Response pageResponse(KoL::HttpLowlevel::StatusCode code, std::string body, const KoL::HeaderPairs& extraHeaders) {
    Response response = makeResponse(code, extraHeaders, std::move(body));
    response.headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
    response.headers.push_back({"Cache-Control", "no-cache"});
    return response;
}

}  // namespace

Response htmlResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return pageResponse({2, 0, 0}, std::move(body), extraHeaders);
}

// Nothing here adds a Location header; the caller has to pass it in extraHeaders for the browser
// to have somewhere to go.
Response redirectResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return pageResponse({3, 0, 2}, std::move(body), extraHeaders);
}

Response plainResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return makeResponse({2, 0, 0}, extraHeaders, std::move(body));
}

Response makeResponse(KoL::HttpLowlevel::StatusCode code, const KoL::HeaderPairs& headers, std::string body) {
    Response response;
    response.code = code;
    response.reason = "";
    response.headers = toHeaders(headers);
    response.body = std::move(body);
    return response;
}

// ---------------------------------------------------------------------------
// Route choice

namespace {

using KoL::Printed::show;

// Compared with the whole path, without the query. The icon counts as chat, so fetching it waits
// in the chat line and never behind a slow page.
const std::vector<std::string> kChatPaths{"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"};

// The first field of that name wins. A value that is present but empty is still returned, as an
// empty name rather than an absent one.
std::optional<std::string> loginName(const KoL::Params& form) {
    for (const auto& [name, value] : form)
        if (name == "loginname") return value;
    return std::nullopt;
}

}  // namespace

bool isDevelopmentName(const std::string& name) {
    for (int i = 1; i <= 10; ++i) {
        std::string candidate = "brindle" + std::to_string(i);
        // The sizes are compared first because std::equal reads as many characters from candidate
        // as name has. It also keeps "brindle1" from matching as the start of "brindle10". Only
        // name is lower-cased, since candidate already is.
        if (name.size() == candidate.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
    }
    return false;
}

Route chooseRoute(const RouteRequest& request, const StoredSession& stored,
                  const std::optional<std::string>& fixedServer) {
    Route route;
    route.sessionId = KoL::Util::sessionIdFromCookie(request.cookie);
    route.chat = std::find(kChatPaths.begin(), kChatPaths.end(), request.path) != kChatPaths.end();
    // The path alone is not enough: the form is absent when the body is empty, so opening the
    // login page counts as an ordinary request and uses the stored values.
    bool loginPost = request.path == "/login.php" && request.form.has_value();
    if (loginPost)
        route.characterName = loginName(*request.form);
    else if (route.sessionId)
        route.characterName = stored.characterName(*route.sessionId);

    std::optional<std::string> storedServer;
    // The database is asked only when its answer can matter. With a fixed server the value would
    // be ignored, and a login may be for another character than the one stored under the old
    // cookie. Example: a login POST as "Brindle3" with an old session id skips the stored server
    // and goes to the development server.
    if (!fixedServer && !loginPost && route.sessionId) storedServer = stored.serverUrl(*route.sessionId);
    if (fixedServer)
        route.serverUrl = *fixedServer;
    else if (storedServer)
        route.serverUrl = *storedServer;
    else if (route.characterName && isDevelopmentName(*route.characterName))
        route.serverUrl = devServerUrl;
    else
        route.serverUrl = mainServerUrl;
    return route;
}

// ---------------------------------------------------------------------------
// Sessions and the session database

KoL::ServerSessionType SessionMap::entry(const Key& key) {
    // Held through the creation too, so two first requests with the same key cannot each make an
    // entry and end up with different session data.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
    KoL::ServerSessionType session;
    session.mainConnection = KoL::Network::connchan(key.second);
    session.chatConnection = KoL::Network::connchan(key.second);
    session.serverSessionData = std::make_shared<KoL::SessionDataType>();
    entries_.emplace(key, session);
    // The caller gets a copy, but its serverSessionData pointer leads to the same object as the
    // one in the map, so what one request stores there the next one sees.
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
    // The query text is part of the key because the character name and the server URL of one
    // session are cached side by side in the same map.
    auto key = std::make_pair(sql, sessionId);
    {
        // The lock ends with this block and is not held during the query. Two threads may
        // therefore both miss and both query; emplace then keeps the value that came first.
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
    // Both functions capture this, so the returned StoredSession must not outlive the database
    // object.
    return {[this](const std::string& id) {
                return storedValue("SELECT charactername FROM sessionmap WHERE sessionid = ?;", id);
            },
            [this](const std::string& id) {
                return storedValue("SELECT serverurl FROM sessionmap WHERE sessionid = ?;", id);
            }};
}

void SessionDatabase::recordLogin(const std::optional<std::string>& sessionId, const KoL::Uri& server,
                                  const std::string& name) {
    // The server is written in its printed form, which chooseRoute later takes as the route's
    // serverUrl. found_ needs no update, because an id without a row was never cached. As a plain
    // INSERT, a second login under an id that already has a row breaks the primary key and leaves
    // the old row in place.
    KoL::Util::execDb(*db_,
                      "INSERT INTO sessionmap (sessionid, timestamp, serverurl, charactername) "
                      "VALUES(?, datetime('now'), ?, ?);",
                      {sessionId, show(server), name});
}

void BackgroundWork::checkGameData(std::function<void()> check) {
    // exchange sets the flag and tells its old value in one step, so of several requests arriving
    // together just one posts a check.
    if (checkWaiting_.exchange(true)) return;
    worker_.post([this, check = std::move(check)] {
        // A request that comes while this check runs asks for the next one.
        checkWaiting_ = false;
        // The flag has to be cleared before this call. Cleared afterwards, a request arriving
        // during the check would be dropped although the check may already have passed the point
        // it cares about.
        check();
    });
}

// ---------------------------------------------------------------------------
// One browser connection

namespace {

// How long a request waits for its turn; the handlers before it are bounded
// by their own time-outs, this only bounds a line that stopped moving.
constexpr auto kTurnWait = std::chrono::minutes(10);

// A short answer for a browser whose request failed, so it never waits for a
// page that will not come.
Response failurePage(const std::exception_ptr& error) {
    // The error text can quote parts of the request, so it is escaped before it becomes part of
    // the page.
    std::string text = "<html><body><pre>tarnwick could not answer this request: " +
                       KoL::Util::htmlEscape(KoL::describe(error)) + "</pre></body></html>";
    return makeResponse({5, 0, 2}, {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                        text);
}

// Answers a request whose handler never started, because its turn did not come within kTurnWait.
Response tooLongPage() {
    return makeResponse({5, 0, 4}, {{"Content-Type", "text/html; charset=UTF-8"}},
                        "<html><body>tarnwick: the request took too long.</body></html>");
}

// What the page worker did for each job: the download and timing lines
// around the handler; a failure is printed and answered with an error page.
Response runPageHandler(const Handler& handler, const KoL::Uri& requestUri, const KoL::FormFields& form,
                        const HandlerContext& context) {
    // The log calls are inside the try as well, so a log that cannot be written also ends in an
    // error page. When the handler throws, the line with the total time is not written.
    try {
        KoL::RefType log = KoL::RefType::logOnly(context.logChannel);
        // The form passes through redactCredentials first, as a login POST carries the player's
        // credentials.
        LogWriter::log_file_download(log, "proxy:" + show(requestUri), KoL::Util::redactCredentials(form));
        HardcodedGameStuff::logtimeUrl(log, "request", requestUri);
        auto t0 = KoL::UtcTime::now();
        Response response = handler(requestUri, form, context);
        auto t1 = KoL::UtcTime::now();
        HardcodedGameStuff::logtimeInterval(log, "** total to create response: " + show(requestUri), t1, t0);
        return response;
    } catch (...) {
        auto error = std::current_exception();
        KoL::Console::line("mseq Some: " + KoL::describe(error));
        return failurePage(error);
    }
}

Response runChatHandler(const Handler& handler, const KoL::Uri& requestUri, const KoL::FormFields& form,
                        const HandlerContext& context) {
    try {
        return handler(requestUri, form, context);
    } catch (...) {
        auto error = std::current_exception();
        KoL::Console::line("msw Some: " + KoL::describe(error));
        return failurePage(error);
    }
}

// The browser's request, or why it could not be read: a read that waited
// too long, or a head that did not arrive in time, is a failed read like a
// malformed one.
KoL::HttpLowlevel::Result<KoL::HttpLowlevel::Request> readBrowserRequest(KoL::HttpLowlevel::Stream& browser) {
    // Fixed once before reading starts, so a browser that sends its head in small pieces does not
    // gain time with each piece.
    auto headDeadline = std::chrono::steady_clock::now() + KoL::HttpLowlevel::networkTimeouts().browserHead;
    try {
        // Only IOError is turned into a read error; other exceptions pass on to the caller.
        return KoL::HttpLowlevel::receiveHTTP(browser, headDeadline);
    } catch (const KoL::IOError& e) {
        return KoL::HttpLowlevel::ReadError::misc(KoL::describe(e));
    }
}

KoL::Uri requestUriOf(const KoL::HttpLowlevel::Request& request) {
    // A reference that begins with "//" names a host, so "//main.php" would parse as host
    // "main.php" with an empty path. Removing one slash at a time turns "///login.php" into
    // "/login.php".
    std::string target = request.uri.rawText();
    while (target.rfind("//", 0) == 0) target.erase(0, 1);
    auto requestUri = KoL::Uri::parseReference(target);
    if (!requestUri)
        throw KoL::UserError("request target does not read as a URI reference: " + show(KoL::Util::excerpt(target)));
    return *requestUri;
}

std::string userAgentOf(const KoL::HttpLowlevel::Request& request) {
    std::string userAgent = KoL::Util::identString + " (" + Platform::platformName + ")";
    // The browser's own agent is appended after the proxy's name and platform; without that header
    // the text ends at the closing bracket.
    if (auto browserAgent = KoL::HttpLowlevel::findHeader(request.headers, "User-Agent"))
        userAgent += " " + *browserAgent;
    return userAgent;
}

}  // namespace

void handleConnection(const ServerParts& server, KoL::HttpLowlevel::Stream& browser) {
    auto received = readBrowserRequest(browser);
    if (!received) {
        // No answer is written here, since there is no readable request to answer; the connection
        // is just closed.
        KoL::Console::line("recverror " + show(received.error()));
        KoL::HttpLowlevel::closeConnection(browser);
        return;
    }
    const KoL::HttpLowlevel::Request& request = received.value();

    RouteRequest facts;
    facts.cookie = KoL::HttpLowlevel::findHeader(request.headers, "Cookie");
    KoL::Uri requestUri = requestUriOf(request);
    facts.path = requestUri.path;
    if (!request.body.empty()) facts.form = KoL::Util::decodeFormData(request.body);
    Route route = chooseRoute(facts, server.database.stored(), KoL::Util::lookupEnvVar("TARNWICK_SERVER"));

    // Requests without a session id share one entry per game server, because an absent id is a key
    // like any other.
    KoL::ServerSessionType entry = server.sessions.entry({route.sessionId, route.serverUrl});
    KoL::ConnectionType connection;
    connection.cookieHeader = facts.cookie;
    connection.userAgent = userAgentOf(request);
    connection.serverUrl = route.serverUrl;
    connection.serverConnection = route.chat ? entry.chatConnection : entry.mainConnection;
    connection.requestCharName = route.characterName;
    SessionDatabase& database = server.database;
    // The database is captured by reference, so this function must not be called after the
    // server's parts are gone.
    connection.recordLogin = [&database](const std::optional<std::string>& id, const KoL::Uri& serverUri,
                                         const std::string& name) { database.recordLogin(id, serverUri, name); };
    HandlerContext context{connection, entry.serverSessionData, server.logChannel, &server.background};

    // Page requests run one at a time in the order they arrived, chat
    // requests likewise beside them, each on the thread that read it.
    Response response;
    KoL::Sync::Turn& turn = route.chat ? server.chatTurn : server.pageTurn;
    try {
        // The turn is given back at the end of the try block, before the answer is sent, so a
        // browser that reads slowly does not hold up the line. Both run functions catch what their
        // handler throws, so a TimeoutError from inside a handler becomes its failure page and the
        // catch below sees just the wait for the turn.
        KoL::Sync::Turn::Holder held(turn, kTurnWait);
        response = route.chat ? runChatHandler(server.chatHandler, requestUri, facts.form, context)
                              : runPageHandler(server.pageHandler, requestUri, facts.form, context);
    } catch (const KoL::Sync::TimeoutError&) {
        response = tooLongPage();
    }
    KoL::HttpLowlevel::sendResponse(browser, response);
    KoL::HttpLowlevel::closeConnection(browser);
}

// ---------------------------------------------------------------------------
// The server

namespace {

std::atomic<Runtime*> interruptTarget{nullptr};
// Remembers an interrupt that came while no Runtime was published, for runproxyserver to act on.
std::atomic<bool> interruptPending{false};

// Runs in signal context, where locks and allocation are forbidden. requestStop must stay within
// what a signal handler may do.
void onInterrupt(int) {
    if (Runtime* runtime = interruptTarget.load())
        runtime->requestStop();
    else
        interruptPending = true;
}

}  // namespace

std::uint16_t parsePort(const std::optional<std::string>& portText) {
    if (!portText) return 18481;
    // Read as a wide integer so that 70000 arrives intact and fails the range test instead of
    // wrapping to 4464. Port 0 passes the test.
    auto port = KoL::Util::readExact<long long>(*portText);
    if (!port) throw KoL::UserError("TARNWICK_PORT is not a whole number: " + show(*portText));
    if (*port < 0 || *port > 65535) throw KoL::UserError("TARNWICK_PORT is not a TCP port: " + show(*portText));
    return static_cast<std::uint16_t>(*port);
}

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    // No signals are blocked besides SIGINT itself, and the flags stay zero: without SA_RESTART an
    // interrupted blocking call can return with EINTR.
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

void runproxyserver(const Handler& pageHandler, const Handler& chatHandler, const std::optional<std::string>& portText) {
    Runtime runtime(pageHandler, chatHandler);
    // The address is published before the pending flag is read. A signal before this line has set
    // the flag, and one after it reaches the Runtime directly, so neither order loses the
    // interrupt.
    interruptTarget = &runtime;
    if (interruptPending) runtime.requestStop();
    try {
        runtime.serve(parsePort(portText));
    } catch (...) {
        // Withdrawn before stop and before the Runtime is destroyed, so a later signal finds null
        // and merely sets the flag.
        interruptTarget = nullptr;
        runtime.stop();
        throw;
    }
    interruptTarget = nullptr;
    runtime.stop();
    // serve returning without an exception counts as an interrupt; failures leave through the
    // catch above.
    throw InterruptedError();
}

}  // namespace TarnwickServer

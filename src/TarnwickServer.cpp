#include "TarnwickServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "HardcodedGameStuff.h"
#include "KoL/Console.h"
#include "KoL/Errors.h"
#include "KoL/Network.h"
#include "KoL/Printed.h"
#include "LogWriter.h"
#include "Platform.h"

namespace TarnwickServer {

namespace {

KoL::HttpLowlevel::Headers toHeaders(const KoL::HeaderPairs& pairs) {
    KoL::HttpLowlevel::Headers headers;
    headers.reserve(pairs.size() + 2);
    // The caller's names go out exactly as given.
    for (const auto& [name, value] : pairs) headers.push_back({name, value});
    return headers;
}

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
// The local server

namespace {

using KoL::Printed::show;

// How long a connection thread waits for its worker's answer; the workers
// always answer (an error page when the handler fails), this only bounds a
// handler that hangs.
constexpr auto kReplyWait = std::chrono::minutes(10);
// How long a browser may keep each read of its request waiting; the whole
// head has its own bound besides (Timeouts::browserHead).
constexpr auto kBrowserReadTimeout = std::chrono::seconds(30);
constexpr auto kBrowserWriteTimeout = std::chrono::seconds(60);

int interruptPipe[2] = {-1, -1};

void onInterrupt(int) {
    char byte = 1;
    if (interruptPipe[1] >= 0) {
        ssize_t ignored = ::write(interruptPipe[1], &byte, 1);
        (void)ignored;
    }
}

const std::vector<std::string> kChatPaths{"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"};

bool isDevelopmentName(const std::string& name) {
    for (int i = 1; i <= 10; ++i) {
        std::string candidate = "brindle" + std::to_string(i);
        if (name.size() == candidate.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
    }
    return false;
}

// The stored value of a session: exactly one row of one column, else absent.
// A session's row is only ever inserted, never changed (the session id is its
// primary key), so a row once found is kept in memory: every request of a
// logged-in browser asks, and the query costs more than the rest of the
// connection's set-up. Sessions without a row are asked again each time.
std::optional<std::string> storedValue(KoL::Util::Database& db, const std::string& sql,
                                       const std::optional<std::string>& sessionId) {
    if (!sessionId) return std::nullopt;
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::optional<std::string>> found;
    auto key = std::make_pair(sql, *sessionId);
    {
        std::lock_guard lock(mutex);
        auto it = found.find(key);
        if (it != found.end()) return it->second;
    }
    auto rows = KoL::Util::queryDb(db, sql, {sessionId});
    if (rows.size() != 1 || rows[0].size() != 1) return std::nullopt;
    std::lock_guard lock(mutex);
    found.emplace(std::move(key), rows[0][0]);
    return rows[0][0];
}

// A short answer for a browser whose request failed, so it never waits for a
// page that will not come.
Response failurePage(const std::exception_ptr& error) {
    std::string text = "<html><body><pre>tarnwick could not answer this request: " +
                       KoL::Util::htmlEscape(KoL::describe(error)) + "</pre></body></html>";
    return makeResponse({5, 0, 2}, {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                        text);
}

// The browser's request, or why it could not be read: a read that waited
// too long, or a head that did not arrive in time, is a failed read like a
// malformed one.
KoL::HttpLowlevel::Result<KoL::HttpLowlevel::Request> readBrowserRequest(KoL::HttpLowlevel::Stream& browser) {
    auto headDeadline = std::chrono::steady_clock::now() + KoL::HttpLowlevel::networkTimeouts().browserHead;
    try {
        return KoL::HttpLowlevel::receiveHTTP(browser, headDeadline);
    } catch (const KoL::IOError& e) {
        return KoL::HttpLowlevel::ReadError::misc(KoL::describe(e));
    }
}

void pageWorker(JobQueue& queue, const Handler& handler) {
    for (;;) {
        RequestJob job = queue.take();
        try {
            KoL::RefType log = KoL::RefType::logOnly(job.context.logChannel);
            LogWriter::log_file_download(log, "proxy:" + show(job.requestUri),
                                         KoL::Util::redactCredentials(job.form));
            HardcodedGameStuff::logtimeUrl(log, "request", job.requestUri);
            auto t0 = KoL::UtcTime::now();
            Response response = handler(job.requestUri, job.form, job.context);
            auto t1 = KoL::UtcTime::now();
            HardcodedGameStuff::logtimeInterval(log, "** total to create response: " + show(job.requestUri), t1, t0);
            job.reply->put(std::move(response));
        } catch (...) {
            auto error = std::current_exception();
            KoL::Console::line("mseq Some: " + KoL::describe(error));
            job.reply->put(failurePage(error));
        }
    }
}

void chatWorker(JobQueue& queue, const Handler& handler) {
    for (;;) {
        RequestJob job = queue.take();
        try {
            job.reply->put(handler(job.requestUri, job.form, job.context));
        } catch (...) {
            auto error = std::current_exception();
            KoL::Console::line("msw Some: " + KoL::describe(error));
            job.reply->put(failurePage(error));
        }
    }
}

// Starts a worker thread that lives as long as the process.
template <class F>
void startWorker(F body) {
    std::thread([body = std::move(body)] {
        try {
            body();
        } catch (...) {
            KoL::Console::line("worker ended: " + KoL::describe(std::current_exception()));
        }
    }).detach();
}

std::uint16_t parsePort(const std::optional<std::string>& portText) {
    if (!portText) return 18481;
    auto port = KoL::Util::readExact<long long>(*portText);
    if (!port) throw KoL::UserError("TARNWICK_PORT is not a whole number: " + show(*portText));
    if (*port < 0 || *port > 65535) throw KoL::UserError("TARNWICK_PORT is not a TCP port: " + show(*portText));
    return static_cast<std::uint16_t>(*port);
}

KoL::HttpLowlevel::Socket listenOn(std::uint16_t port) {
    KoL::HttpLowlevel::Socket socket = KoL::Network::newTcpSocket();
    int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw KoL::IOError(std::string("setsockopt SO_REUSEADDR: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw KoL::IOError("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    if (::listen(socket.fd(), 128) != 0) throw KoL::IOError(std::string("listen: ") + std::strerror(errno));
    return socket;
}

}  // namespace

KoL::ServerSessionType SessionMap::entry(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
    KoL::ServerSessionType session;
    session.mainConnection = KoL::Network::connchan(key.second);
    session.chatConnection = KoL::Network::connchan(key.second);
    session.serverSessionData = std::make_shared<KoL::SessionDataType>();
    entries_.emplace(key, session);
    return session;
}

void installInterruptHandler() {
    if (interruptPipe[0] < 0 && ::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw KoL::IOError(std::string("pipe: ") + std::strerror(errno));
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

void handleConnection(KoL::Util::Database& db, SessionMap& sessions, JobQueue& pageQueue, JobQueue& chatQueue,
                      KoL::HttpLowlevel::Stream& browser, const std::shared_ptr<KoL::LogChannel>& logChannel) {
    auto received = readBrowserRequest(browser);
    if (!received) {
        KoL::Console::line("recverror " + show(received.error()));
        KoL::HttpLowlevel::closeConnection(browser);
        return;
    }
    const KoL::HttpLowlevel::Request& request = received.value();

    std::optional<std::string> cookie = KoL::HttpLowlevel::findHeader(request.headers, "Cookie");
    std::string target = request.uri.rawText();
    while (target.rfind("//", 0) == 0) target.erase(0, 1);
    auto requestUri = KoL::Uri::parseReference(target);
    if (!requestUri)
        throw KoL::UserError("request target does not read as a URI reference: " + show(KoL::Util::excerpt(target)));
    KoL::FormFields form;
    if (!request.body.empty()) form = KoL::Util::decodeFormData(request.body);
    std::string userAgent = KoL::Util::identString + " (" + Platform::platformName + ")";
    if (auto browserAgent = KoL::HttpLowlevel::findHeader(request.headers, "User-Agent"))
        userAgent += " " + *browserAgent;

    bool loginPost = requestUri->path == "/login.php" && form.has_value();
    auto sessionId = KoL::Util::sessionIdFromCookie(cookie);
    std::optional<std::string> charName;
    if (loginPost) {
        for (const auto& [name, value] : *form)
            if (name == "loginname") {
                charName = value;
                break;
            }
    } else {
        charName = storedValue(db, "SELECT charactername FROM sessionmap WHERE sessionid = ?;", sessionId);
    }

    std::string server;
    if (auto fixed = KoL::Util::lookupEnvVar("TARNWICK_SERVER")) {
        server = *fixed;
    } else if (auto stored = loginPost ? std::nullopt
                                       : storedValue(db, "SELECT serverurl FROM sessionmap WHERE sessionid = ?;",
                                                     sessionId)) {
        server = *stored;
    } else if (charName && isDevelopmentName(*charName)) {
        server = devServerUrl;
    } else {
        server = mainServerUrl;
    }

    KoL::ServerSessionType entry = sessions.entry({sessionId, server});
    bool chat = std::find(kChatPaths.begin(), kChatPaths.end(), requestUri->path) != kChatPaths.end();
    KoL::ConnectionType connection;
    connection.cookieHeader = cookie;
    connection.userAgent = userAgent;
    connection.serverUrl = server;
    connection.serverConnection = chat ? entry.chatConnection : entry.mainConnection;
    connection.requestCharName = charName;
    connection.recordLogin = [&db](const std::optional<std::string>& id, const KoL::Uri& serverUri,
                                   const std::string& name) {
        KoL::Util::execDb(db,
                          "INSERT INTO sessionmap (sessionid, timestamp, serverurl, charactername) "
                          "VALUES(?, datetime('now'), ?, ?);",
                          {id, show(serverUri), name});
    };

    auto reply = std::make_shared<KoL::Sync::HandOff<Response>>();
    RequestJob job{*requestUri, form, {connection, entry.serverSessionData, logChannel}, reply};
    (chat ? chatQueue : pageQueue).put(std::move(job));
    Response response;
    try {
        response = reply->takeFor(kReplyWait);
    } catch (const KoL::Sync::TimeoutError&) {
        response = makeResponse({5, 0, 4}, {{"Content-Type", "text/html; charset=UTF-8"}},
                                "<html><body>tarnwick: the request took too long.</body></html>");
    }
    KoL::HttpLowlevel::sendResponse(browser, response);
    KoL::HttpLowlevel::closeConnection(browser);
}

void runproxyserver(const Handler& pageHandler, const Handler& chatHandler, const std::optional<std::string>& portText) {
    auto logChannel = std::make_shared<KoL::LogChannel>();
    LogWriter::startLogWriter(logChannel);
    KoL::RefType log = KoL::RefType::logOnly(logChannel);
    try {
        LogWriter::log_debug_msg(log, "runproxyserver");
        KoL::HttpLowlevel::Socket listener = listenOn(parsePort(portText));
        Platform::platformServerHook();

        // Workers and the session map live as long as the process: they are
        // deliberately never destroyed, since detached threads use them.
        auto* pageQueue = new JobQueue;
        auto* chatQueue = new JobQueue;
        auto* sessions = new SessionMap;
        startWorker([pageQueue, pageHandler] { pageWorker(*pageQueue, pageHandler); });
        startWorker([chatQueue, chatHandler] { chatWorker(*chatQueue, chatHandler); });
        std::shared_ptr<KoL::Util::Database> db = KoL::Util::openDb("state", "sessionmap.sqlite3");
        KoL::Util::queryDb(*db,
                           "CREATE TABLE IF NOT EXISTS sessionmap(sessionid TEXT, timestamp TEXT, serverurl TEXT, "
                           "charactername TEXT, PRIMARY KEY(sessionid));",
                           {});
        auto* database = new std::shared_ptr<KoL::Util::Database>(db);

        for (;;) {
            pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {interruptPipe[0], POLLIN, 0}};
            int ready = ::poll(fds, interruptPipe[0] >= 0 ? 2 : 1, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw KoL::IOError(std::string("poll: ") + std::strerror(errno));
            }
            if (interruptPipe[0] >= 0 && (fds[1].revents & POLLIN)) throw InterruptedError();
            if (!(fds[0].revents & POLLIN)) continue;
            int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                throw KoL::IOError(std::string("accept: ") + std::strerror(errno));
            }
            KoL::HttpLowlevel::Socket accepted(fd);
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread([socket = std::move(accepted), database, sessions, pageQueue, chatQueue,
                         logChannel]() mutable {
                KoL::HttpLowlevel::Stream browser(std::move(socket), kBrowserReadTimeout, kBrowserWriteTimeout);
                try {
                    handleConnection(**database, *sessions, *pageQueue, *chatQueue, browser, logChannel);
                } catch (const KoL::IOError& e) {
                    KoL::Console::line("proxyError IO: " + KoL::describe(e));
                } catch (...) {
                    std::string description = KoL::describe(std::current_exception());
                    KoL::Console::line("proxyError Some: " + description);
                    KoL::Console::errorLine("tarnwick: " + description);
                }
            }).detach();
        }
    } catch (...) {
        // The process ends after this failure: write what is queued first.
        LogWriter::drainLogChannel(logChannel, std::chrono::seconds(2));
        throw;
    }
}

}  // namespace TarnwickServer

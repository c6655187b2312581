// A scripted stand-in for a game server on 127.0.0.1 (a free port), for the
// tests of the network layers and the proxy end to end. Each connection
// carries one request; every request is recorded; a route table maps a path
// to the bytes of the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KoL/UtilTypes.h"

namespace TestSupport {

struct RecordedRequest {
    std::string method;
    std::string target;   // as sent: path and query
    std::string version;  // "HTTP/1.1"
    KoL::HeaderPairs headers;  // names as sent, in order
    std::string body;
    std::string rawHead;  // the head bytes up to and including the blank line
    int connection = 0;   // 1 for the first accepted connection, and so on

    std::string path() const;   // the target up to "?"
    std::string query() const;  // after "?", or ""
    // The first header of that name (compared without case).
    std::optional<std::string> header(const std::string& name) const;
};

// A reply built from parts. With `contentLength` a "Content-Length" header is
// added after the given headers.
struct Reply {
    int status = 200;
    std::string reason = "OK";
    KoL::HeaderPairs headers;
    std::string body;
    bool contentLength = true;

    std::string bytes() const;
};

// What a route does with a request: the bytes to write (then the connection
// is closed), or nothing: hold the connection open without answering until
// the client gives up or the server stops.
using Handler = std::function<std::optional<std::string>(const RecordedRequest&)>;

class FakeGameServer {
public:
    FakeGameServer();
    ~FakeGameServer();  // stops accepting, ends held connections, joins
    FakeGameServer(const FakeGameServer&) = delete;
    FakeGameServer& operator=(const FakeGameServer&) = delete;

    int port() const { return port_; }
    std::string host() const;  // "127.0.0.1:<port>"
    std::string url() const;   // "http://127.0.0.1:<port>/"

    // Routes by path (the target without its query). Unrouted paths get a 404.
    void route(const std::string& path, Handler handler);
    void route(const std::string& path, const Reply& reply);
    void route(const std::string& path, const std::string& bytes);  // the reply's exact bytes
    void routeRaw(const std::string& path, const std::string& bytes);
    void setFallback(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits (polling, at most `limit`) until `count` requests have arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void clearRequests();

    // After a reply, keep the connection open until the client closes it
    // (as a server with keep-alive would), instead of closing it first.
    void keepConnectionsOpen(bool keep) { keepOpen_ = keep; }
    // Connections that the client closed while the server still held them.
    std::size_t closedByClient() const { return closedByClient_; }
    bool waitForClosedByClient(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Common replies.
    static std::string html(const std::string& body, KoL::HeaderPairs extra = {});
    static std::string json(const std::string& body);
    static std::string redirect(const std::string& location, KoL::HeaderPairs extra = {}, int status = 302);
    static std::string redirectWithoutLocation(int status = 302);
    // The answer to a successful login: 302, Set-Cookie PHPSESSID=<id>; path=/, Location.
    static std::string loginRedirect(const std::string& sessionId, const std::string& location = "/main.php");
    static std::string chunked(const std::vector<std::string>& chunks, KoL::HeaderPairs extra = {}, int status = 200);
    // No length and no chunking: the body ends where the connection closes.
    static std::string closeDelimited(const std::string& body, KoL::HeaderPairs extra = {}, int status = 200);
    // Announces more body than it sends.
    static std::string truncated(const std::string& body, std::size_t announced);
    static std::string garbage();
    static Handler hold();

private:
    void acceptLoop();
    void serve(int fd, int connection);
    std::optional<RecordedRequest> readRequest(int fd, int connection);
    Handler handlerFor(const std::string& path) const;

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> keepOpen_{false};
    std::atomic<std::size_t> closedByClient_{0};
    mutable std::mutex mutex_;  // routes_, fallback_, requests_, workers_
    std::map<std::string, Handler> routes_;
    Handler fallback_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
    int connections_ = 0;
};

}  // namespace TestSupport

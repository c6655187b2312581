/*
 * Runs a small HTTP server on the loopback address whose answers the tests choose byte by byte.
 * One thread accepts connections and gives each its own thread, which reads a single request,
 * records it, asks the handler for its path and writes the returned bytes. A handler that returns
 * nothing leaves the client waiting on an open connection. A mutex guards the routes, the recorded
 * requests and the thread list, and a stop flag ends the waits for incoming data. The builders at
 * the end make complete replies, among them deliberately malformed ones.
 */
#include "support/FakeGameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace TestSupport {

namespace {

// Waits are cut into steps of this length, so a stopping server or a passed deadline is noticed
// within about 20 ms.
constexpr int pollStepMs = 20;
constexpr auto requestReadLimit = std::chrono::seconds(10);  // a client that sends too little
constexpr auto holdLimit = std::chrono::seconds(30);          // a held connection at the latest
// Checked before each read, so the data may exceed this 1 MiB by up to one buffer.
constexpr std::size_t maxHead = 1 << 20;
// A request that announces more than these 64 MiB is dropped without an answer.
constexpr std::size_t maxBody = 64 << 20;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Cuts blanks and tabs at both ends: "  a b " becomes "a b", and text of blanks alone becomes
// empty.
std::string trim(const std::string& text) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// Chunk sizes are written in hexadecimal without a prefix: 26 gives "1a".
std::string hex(std::size_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", n);
    return buffer;
}

// Waits for the socket to be readable, at most until `deadline`, giving up
// early when the server stops.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stopping) {
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, pollStepMs);
        // A closed or broken connection counts as readable too; the recv that follows then reports
        // it.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// Sends until all is written, the client is gone or 10 seconds have passed. The stop flag is not
// consulted, so a reply under way can still be finished at shutdown.
void writeAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, pollStepMs) <= 0) continue;
        // MSG_NOSIGNAL keeps a vanished client from killing the test program with SIGPIPE.
        // MSG_DONTWAIT keeps a large reply from blocking past the deadline; send may take just a
        // part, hence the offset.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;  // the client went away
        }
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Without a question mark find gives npos and substr returns the whole target; "/a?b=1" gives
// "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
    std::size_t mark = target.find('?');
    return mark == std::string::npos ? "" : target.substr(mark + 1);
}

// Names are compared without regard to case and the first match wins. An absent header gives
// nullopt, which differs from a header with an empty value.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (equalsNoCase(n, name)) return v;
    return std::nullopt;
}

// Writes everything as given, without checks. Builders that frame the body in another way turn
// contentLength off, or a second, contradicting length would be sent.
std::string Reply::bytes() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (contentLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

FakeGameServer::FakeGameServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("FakeGameServer: socket failed");
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(listenFd_, 128) < 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        ::close(listenFd_);
        // The socket is closed before the throw, because no destructor runs for an object whose
        // constructor failed.
        throw std::runtime_error("FakeGameServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses the listening socket at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so no new worker can appear while the others are collected.
FakeGameServer::~FakeGameServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock; a worker may still need the mutex
        // to finish, and joining under it would deadlock.
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
}

std::string FakeGameServer::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string FakeGameServer::url() const { return "http://" + host() + "/"; }

// Replaces an earlier handler for the path, also while the server runs. A request that has already
// looked up its handler keeps the old one.
void FakeGameServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void FakeGameServer::route(const std::string& path, const Reply& reply) { routeRaw(path, reply.bytes()); }

void FakeGameServer::route(const std::string& path, const std::string& bytes) { routeRaw(path, bytes); }

void FakeGameServer::routeRaw(const std::string& path, const std::string& bytes) {
    route(path, [bytes](const RecordedRequest&) -> std::optional<std::string> { return bytes; });
}

void FakeGameServer::setFallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<RecordedRequest> FakeGameServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeGameServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Counts from the last clearRequests() and is content with more than count. The lock is held just
// for each look, so workers can go on recording.
bool FakeGameServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (requestCount() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Counts clients that hung up on a held connection; a close after an ordinary reply is not
// included, and clearRequests() does not reset the number.
bool FakeGameServer::waitForClosedByClient(std::size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (closedByClient_ < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeGameServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Looks for the exact path, then the fallback, then answers 404. The handler is returned as a copy
// and runs without the lock, so a blocking one does not hold up other requests.
Handler FakeGameServer::handlerFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(path);
    if (it != routes_.end()) return it->second;
    if (fallback_) return fallback_;
    return [](const RecordedRequest&) -> std::optional<std::string> {
        return Reply{404, "Not Found", {{"Content-Type", "text/html"}}, "not found"}.bytes();
    };
}

void FakeGameServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // Polling first keeps accept from blocking, which would stop the loop from seeing the stop
        // flag.
        if (::poll(&p, 1, pollStepMs) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        int connection = ++connections_;
        // If no thread can be started, just this connection is closed. Finished threads stay in
        // the list until the destructor joins them.
        try {
            workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
        } catch (...) {
            ::close(fd);
        }
    }
}

// Handles one connection from its request to its close. Exceptions end here, because one that left
// a thread function would terminate the whole test program.
void FakeGameServer::serve(int fd, int connection) {
    try {
        auto request = readRequest(fd, connection);
        if (request) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the handler runs, so a test can see a request whose answer is
                // still held back.
                requests_.push_back(*request);
            }
            Handler handler = handlerFor(request->path());
            std::optional<std::string> reply = handler(*request);
            if (reply) writeAll(fd, *reply);
            if (!reply || keepOpen_) {
                // Say nothing more until the client closes or the test ends.
                auto deadline = std::chrono::steady_clock::now() + holdLimit;
                char buffer[4096];
                while (waitReadable(fd, deadline, stopping_)) {
                    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    // Zero means that the client closed, a negative value that the connection
                    // broke; both count. Further bytes from the client are read and dropped.
                    if (n <= 0) {
                        ++closedByClient_;
                        break;
                    }
                }
            }
        }
    } catch (...) {
    }
    ::close(fd);
}

// Gives nullopt when the head is incomplete or too large or the length is unusable; serve() then
// closes without recording anything. One 10 second deadline covers head and body together.
std::optional<RecordedRequest> FakeGameServer::readRequest(int fd, int connection) {
    auto deadline = std::chrono::steady_clock::now() + requestReadLimit;
    std::string data;
    char buffer[16384];
    auto readMore = [&]() -> bool {
        if (!waitReadable(fd, deadline, stopping_)) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    };

    std::size_t headEnd;
    // Searches all the data again after each read, so an end mark split over two reads is found.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > maxHead || !readMore()) return std::nullopt;
    }
    RecordedRequest request;
    request.connection = connection;
    request.rawHead = data.substr(0, headEnd + 4);

    std::vector<std::string> lines;
    std::size_t start = 0;
    // Every line up to headEnd ends in a line break, so the find cannot fail here.
    while (start < headEnd) {
        std::size_t end = data.find("\r\n", start);
        lines.push_back(data.substr(start, end - start));
        start = end + 2;
    }
    if (lines.empty()) return std::nullopt;
    const std::string& first = lines[0];
    std::size_t blank1 = first.find(' ');
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from
    // position 4. Without a second blank the rest of the line is the target and the version stays
    // empty.
    std::size_t blank2 = blank1 == std::string::npos ? std::string::npos : first.find(' ', blank1 + 1);
    request.method = first.substr(0, blank1);
    if (blank1 != std::string::npos) request.target = first.substr(blank1 + 1, blank2 - blank1 - 1);
    if (blank2 != std::string::npos) request.version = first.substr(blank2 + 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        // Lines without a colon are skipped. Repeated headers are all kept, in order of arrival.
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(lines[i].substr(0, colon), trim(lines[i].substr(colon + 1)));
    }

    std::size_t length = 0;
    if (auto value = request.header("Content-Length")) {
        try {
            length = std::stoull(*value);
        } catch (...) {
            // stoull throws for text that is no number and for one too large.
            return std::nullopt;
        }
        if (length > maxBody) return std::nullopt;
    }
    std::size_t bodyStart = headEnd + 4;
    while (data.size() - bodyStart < length) {
        // A body that breaks off is accepted as far as it came, and the request is still recorded.
        if (!readMore()) break;
    }
    request.body = data.substr(bodyStart, length);
    return request;
}

// ---------------------------------------------------------------------------

std::string FakeGameServer::html(const std::string& body, KoL::HeaderPairs extra) {
    KoL::HeaderPairs headers{{"Content-Type", "text/html; charset=UTF-8"}};
    // Extra headers are appended, not merged, so a second Content-Type goes out as a second line.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return Reply{200, "OK", headers, body}.bytes();
}

std::string FakeGameServer::json(const std::string& body) {
    return Reply{200, "OK", {{"Content-Type", "application/json; charset=UTF-8"}}, body}.bytes();
}

// The reason stays "Found" whatever the status.
std::string FakeGameServer::redirect(const std::string& location, KoL::HeaderPairs extra, int status) {
    KoL::HeaderPairs headers{{"Location", location}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return Reply{status, "Found", headers, ""}.bytes();
}

std::string FakeGameServer::redirectWithoutLocation(int status) {
    return Reply{status, "Found", {{"Content-Type", "text/html"}}, "moved somewhere"}.bytes();
}

std::string FakeGameServer::loginRedirect(const std::string& sessionId, const std::string& location) {
    return Reply{302, "Found", {{"Set-Cookie", "PHPSESSID=" + sessionId + "; path=/"}, {"Location", location}}, ""}
        .bytes();
}

// The chunks "abc", "" and "de" give the sizes 3 and 2, then the closing 0. The chunks mark the
// end of the body, so no Content-Length is added.
std::string FakeGameServer::chunked(const std::vector<std::string>& chunks, KoL::HeaderPairs extra, int status) {
    KoL::HeaderPairs headers = extra;
    headers.emplace_back("Transfer-Encoding", "chunked");
    std::string body;
    for (const auto& chunk : chunks) {
        if (chunk.empty()) continue;  // an empty chunk would end the body
        body += hex(chunk.size()) + "\r\n" + chunk + "\r\n";
    }
    body += "0\r\n\r\n";
    return Reply{status, "OK", headers, body, false}.bytes();
}

// Nothing announces the length, so the body ends where serve() closes the connection.
std::string FakeGameServer::closeDelimited(const std::string& body, KoL::HeaderPairs extra, int status) {
    return Reply{status, "OK", extra, body, false}.bytes();
}

// With a body of 3 bytes and 10 announced, the client is still missing 7 when the connection
// closes.
std::string FakeGameServer::truncated(const std::string& body, std::size_t announced) {
    return Reply{200, "OK", {{"Content-Length", std::to_string(announced)}}, body, false}.bytes();
}

// Has the blank line that ends a head but no status line, so an HTTP client cannot parse it.
std::string FakeGameServer::garbage() { return "GARBAGE\r\n\r\n"; }

// The missing reply makes serve() keep the connection until the client closes, 30 seconds pass or
// the server stops.
Handler FakeGameServer::hold() {
    return [](const RecordedRequest&) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace TestSupport

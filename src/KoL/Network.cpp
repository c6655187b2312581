/*
 * Carries requests to the game servers, each over its own TCP connection: openTCPConnection
 * resolves and connects, exchangeOn writes the request and reads the reply, and finish closes the
 * socket or parks it for later. A ConnectionChannel serves its items one at a time by turns,
 * either in the caller's thread (exchange) or as a posted task that answers through callbacks
 * (put); sendSingle does one exchange outside any channel. A bad reply becomes a UserError, and a
 * failed or timed-out socket operation an IOError. The caller's WaitBounds limit the connect and
 * the stream's reads and writes.
 */
#include "KoL/Network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Settings.h"
#include "KoL/Util.h"

namespace KoL::Network {

using HttpLowlevel::Request;
using HttpLowlevel::Socket;
using HttpLowlevel::Stream;

namespace {

// A test knob: slows every channel reply down by TARNWICK_FAKE_LATENCY ms.
void fakeLatency() {
    auto ms = configuredFakeLatency();
    if (!ms) return;
    Console::line("TESTING: Adding fake network latency (" + std::to_string(ms->count()) + " ms).");
    // A setting of 0 still prints the line above but does not sleep; only an absent setting is
    // silent.
    if (ms->count() > 0) std::this_thread::sleep_for(*ms);
}

// The connections this thread is done with, while a DeferredCloses lives.
thread_local std::vector<HttpLowlevel::Socket>* deferredCloses = nullptr;
// Bounds the open descriptors a DeferredCloses can pile up: with four parked, the next connection
// is closed on the spot.
constexpr std::size_t kMostDeferredCloses = 4;

// The list belongs to the thread, so an exchange run on another thread closes its own socket.
// Detaching drops unflushed output, so the request must have been flushed before this.
void finish(Stream& conn) {
    if (deferredCloses != nullptr && deferredCloses->size() < kMostDeferredCloses)
        deferredCloses->push_back(conn.detach());
    else
        conn.close();
}

// One HTTP exchange on a fresh connection, written once for the channels
// and the one-shot client: the request goes out whole, the reply comes back
// read according to the request, and the connection is closed (or kept for
// a DeferredCloses to close). What the peer does wrong comes back as the
// failed result; each road reports it with its own line.
HttpLowlevel::Result<HttpLowlevel::Response> exchangeOn(Stream& conn, const Request& request) {
    conn.write(HttpLowlevel::requestHeadText(request));
    conn.write(request.body);
    conn.flush();
    auto head = HttpLowlevel::readReplyHead(conn);
    // The `true` says that the body has already gone out with the head. A failed head is passed on
    // as it is, and its failure comes back in the result.
    auto result = HttpLowlevel::switchResponse(conn, true, std::move(head), request);
    // Runs for a failed result too. When an IOError is thrown further up, this is skipped and the
    // stream's destructor closes the socket.
    finish(conn);
    return result;
}

// Both callers hold the channel's turn around this call, so everything in it, the fake latency
// included, also delays the items behind.
RawResponse serveItem(const std::string& url, const WaitBounds& bounds, const ChannelRequest& item) {
    Stream conn = openTCPConnection(url, bounds);
    auto result = exchangeOn(conn, item.request);
    if (!result) {
        std::string line = "getresp: " + HttpLowlevel::printedFailure(result.error());
        Console::line(line);
        throw UserError(line);
    }
    fakeLatency();
    const HttpLowlevel::Response& response = result.value();
    return RawResponse{item.requestUri, response.body, HttpLowlevel::headerPairs(response.headers), response.code,
                       response};
}

}  // namespace

namespace {

// A channel's items wait for the ones before them, each bounded by its own
// connect and read time-outs; this only bounds a line that stopped moving.
constexpr auto kTurnWait = std::chrono::minutes(10);

}  // namespace

std::optional<std::chrono::milliseconds> configuredFakeLatency() {
    auto value = Settings::given(Util::lookupEnvVar(fakeLatencyVariable));
    if (!value) return std::nullopt;
    return std::chrono::milliseconds(Settings::wholeNumber(fakeLatencyVariable, value, 0, 0, 60000, "milliseconds"));
}

// From here on finish hands this thread's sockets to sockets_, so the object has to live on the
// thread whose exchanges it is meant for.
DeferredCloses::DeferredCloses() : scope_(deferredCloses, &sockets_) {}

// Nothing is connected or checked yet; a bad URL shows up as the failure of each item served.
ConnectionChannel::ConnectionChannel(std::string url, WaitBounds bounds)
    : url_(std::move(url)), bounds_(std::move(bounds)) {}

ConnectionChannel::~ConnectionChannel() = default;

RawResponse ConnectionChannel::exchange(const std::pair<Uri, Request>& request) {
    ChannelRequest item{request.first, request.second, nullptr, nullptr};
    // Taken outside runReported, unlike in put, so whatever the wait for the turn raises goes to
    // the caller without the channel's error line.
    Sync::Turn::Holder turn(turn_, kTurnWait);
    std::optional<RawResponse> reply;
    if (std::exception_ptr failure = runReported("connchan error: ", [&] { reply = serveItem(url_, bounds_, item); }))
        std::rethrow_exception(failure);
    // No failure means that the lambda ran to its end, so the reply is set.
    return std::move(*reply);
}

void ConnectionChannel::put(ChannelRequest item) {
    // Drawn in the caller's thread before the task is posted, so items are served in the order of
    // the put calls, whichever task starts first. The task refers to the channel by a bare `this`
    // and needs it alive until it is done.
    Sync::Turn::Ticket ticket = turn_.ticket();
    queued_.post([this, ticket, item = std::move(item)] {
        std::optional<RawResponse> reply;
        // The turn is held only inside this lambda and is given back before a callback runs, so a
        // callback may use the channel again without waiting for its own item.
        std::exception_ptr failure = runReported("connchan error: ", [&] {
            Sync::Turn::Holder turn(turn_, ticket, kTurnWait);
            reply = serveItem(url_, bounds_, item);
        });
        // The requester is waiting for this item; hand it the failure.
        if (failure) {
            if (item.fail) item.fail(failure);
            return;
        }
        // An item gets either its reply or its failure, never both, and a callback left empty is
        // skipped.
        if (item.reply) item.reply(std::move(*reply));
    });
}

std::shared_ptr<ConnectionChannel> connchan(const std::string& url, const WaitBounds& bounds) {
    return std::make_shared<ConnectionChannel>(url, bounds);
}

// Without a channel the defaults apply: 30 seconds to connect, 60 for each read or write wait, and
// no interrupt.
WaitBounds boundsOf(const std::shared_ptr<ConnectionChannel>& channel) {
    return channel ? channel->bounds() : WaitBounds{};
}

RawResponse sendPipe(const std::shared_ptr<ConnectionChannel>& channel, const std::pair<Uri, Request>& request) {
    if (!channel) throw UserError("sendPipe: no connection channel");
    return channel->exchange(request);
}

namespace {

// The head as printed in the failure line: cookie values are credentials,
// so only their names are shown.
std::string maskedHeadText(Request request) {
    // The request came in by value, so the masking touches a copy and not what was sent.
    for (auto& header : request.headers) {
        if (header.name != "Cookie") continue;
        std::string masked;
        std::size_t start = 0;
        const std::string& value = header.value;
        // For "a=1; b=2" the first pass takes "a=1", the second " b=2" with its blank trimmed, and
        // the result is "a=...; b=...". The last pass sets start to size + 1, which ends the loop.
        while (start <= value.size()) {
            std::size_t end = value.find(';', start);
            if (end == std::string::npos) end = value.size();
            std::string entry = value.substr(start, end - start);
            std::size_t first = entry.find_first_not_of(' ');
            entry = first == std::string::npos ? "" : entry.substr(first);
            if (!entry.empty()) {
                if (!masked.empty()) masked += "; ";
                masked += entry.substr(0, entry.find('=')) + "=...";
            }
            start = end + 1;
        }
        // Assigned only after the loop, because `value` refers to this very string.
        header.value = masked;
    }
    return HttpLowlevel::requestHeadText(request);
}

}  // namespace

RawResponse sendSingle(const std::pair<Uri, Request>& request, const WaitBounds& bounds) {
    Request sent = request.second;
    // The connection goes to the host named here, with its port if it has one, since buildRequest
    // cuts the request's own target down to path, query and fragment.
    auto host = HttpLowlevel::findHeader(sent.headers, "Host");
    if (!host || host->empty()) throw UserError("simpleHTTP: the request names no host");
    // Dropping the old headers first leaves a single Connection header, which asks the server to
    // end the connection after its reply.
    std::erase_if(sent.headers, [](const HttpLowlevel::Header& h) { return h.name == "Connection"; });
    sent.headers.insert(sent.headers.begin(), HttpLowlevel::Header{"Connection", "close"});

    Stream conn = openTCPConnection("http://" + *host + "/", bounds);
    auto result = exchangeOn(conn, sent);
    if (!result) {
        std::string failure = HttpLowlevel::printedFailure(result.error());
        Console::line("simpleHTTP: " + failure + " while downloading " + Printed::show(maskedHeadText(sent)));
        throw UserError("simpleHTTP [" + failure + "]");
    }
    const HttpLowlevel::Response& response = result.value();
    return RawResponse{request.first, response.body, HttpLowlevel::headerPairs(response.headers), response.code,
                       std::nullopt};
}

namespace {

unsigned short portOf(const Uri& uri, const std::string& url) {
    if (!uri.port || uri.port->empty()) return 80;
    const std::string& digits = *uri.port;
    long value = 0;
    for (char c : digits) {
        // Testing the value before it grows keeps it from overflowing however many digits come:
        // for 99999999 the sixth digit finds 99999 and stops. Five digits such as 70000 get
        // through the loop and are refused below, as is 0.
        if (c < '0' || c > '9' || value > 65535) {
            value = -1;
            break;
        }
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 65535) throw UserError("openTCPConnection: bad port in " + Printed::show(url));
    return static_cast<unsigned short>(value);
}

void connectWithin(const Socket& socket, const sockaddr_in& address, const WaitBounds& bounds,
                   const std::string& target) {
    const std::chrono::milliseconds limit = bounds.timeouts.connect;
    int fd = socket.fd();
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The socket does not block, so EINPROGRESS is the usual answer. After EINTR the attempt goes
    // on in the background as well, and calling connect again would be wrong; both are waited for
    // below.
    if (rc < 0 && errno != EINPROGRESS && errno != EINTR)
        throw IOError("openTCPConnection: connect to " + target + ": " + std::strerror(errno));
    if (rc < 0) {
        int ready = HttpLowlevel::waitReady(fd, POLLOUT, std::chrono::steady_clock::now() + limit, bounds.interrupt.get());
        if (ready == 0)
            throw IOError("openTCPConnection: connect to " + target + ": timed out after " +
                          std::to_string(limit.count()) + " ms");
        // Also the way out when the owner's interrupt is set, with errno ECANCELED.
        if (ready < 0) throw IOError(std::string("openTCPConnection: poll: ") + std::strerror(errno));
        // A writable socket only says that the attempt is over. SO_ERROR tells whether it
        // succeeded, and a failing getsockopt counts as a failed connect.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
        if (error != 0) throw IOError("openTCPConnection: connect to " + target + ": " + std::strerror(error));
    }
}

}  // namespace

Stream openTCPConnection(const std::string& url, const WaitBounds& bounds) {
    auto uri = Uri::parseAbsolute(url);
    if (!uri || !uri->hasAuthority || uri->host.empty())
        throw UserError("openTCPConnection: not an absolute URL with a host: " + Printed::show(url));
    unsigned short port = portOf(*uri, url);
    Socket socket = newTcpSocket();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // A dotted IPv4 address is used as it stands; anything else goes through the resolver, asked
    // for IPv4 only to match the socket.
    if (::inet_pton(AF_INET, uri->host.c_str(), &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(uri->host.c_str(), nullptr, &hints, &found);
        if (rc != 0) {
            socket.reset();
            // These two codes mean that the name has no usable address, which is reported apart
            // from a lookup that failed.
            if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
                throw UserError("openTCPConnection: no addresses in host entry for " + Printed::show(uri->host));
            throw UserError("openTCPConnection: host lookup failure for " + Printed::show(uri->host));
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
        if (!found || !found->ai_addr) {
            socket.reset();
            throw UserError("openTCPConnection: no addresses in host entry for " + Printed::show(uri->host));
        }
        // Only the address of the first entry is taken, so the port set above stays. It is copied
        // out because the list is freed at the end of this block.
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    }

    connectWithin(socket, address, bounds, uri->host + ":" + std::to_string(port));
    return Stream(std::move(socket), bounds.timeouts.read, bounds.timeouts.write, bounds.interrupt);
}

// Non-blocking, so that every wait can go through waitReady with its deadline and interrupt;
// close-on-exec, so that a program started from this process does not inherit the connection.
Socket newTcpSocket() {
    // TCP's protocol number is fixed; looking it up would read /etc/protocols
    // on every connect.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket.valid()) throw IOError(std::string("newTcpSocket: socket: ") + std::strerror(errno));
    int on = 1;
    // Keep-alive is required and its failure raises, while the result of setting TCP_NODELAY below
    // is ignored: without it the connection still works.
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        throw IOError(std::string("newTcpSocket: setsockopt SO_KEEPALIVE: ") + std::strerror(errno));
    // Every message is written whole and flushed once, so nothing is gained by
    // holding small segments back.
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

}  // namespace KoL::Network

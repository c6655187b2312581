// The two roads to a game server: connection channels (a FIFO of requests
// served one at a time by one worker, a new TCP connection each), used by the
// page client, and the one-shot client for the login and downloads.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Sync.h"
#include "Core/Threads.h"
#include "Core/Uri.h"
#include "Core/Values.h"
#include "KoL/HttpLowlevel.h"

namespace KoL::Network {

using HttpLowlevel::Timeouts;
using HttpLowlevel::WaitBounds;

// While one lives on a thread, the game connections that thread's exchanges
// are done with are closed when it ends (at most a handful; past that at
// once): a browser connection's thread closes them after its answer has
// gone, not on the page road. Nothing is sent on them after their reply.
class DeferredCloses {
public:
    DeferredCloses();

private:
    std::vector<HttpLowlevel::Socket> sockets_;  // closed after the scope ends
    ThreadScope<std::vector<HttpLowlevel::Socket>> scope_;
};

// TARNWICK_FAKE_LATENCY, a test knob: milliseconds (0 to 60000) added after
// every reply that comes through a channel; nothing when unset or empty, and
// a failure naming the variable for any other value.
inline constexpr const char* fakeLatencyVariable = "TARNWICK_FAKE_LATENCY";
std::optional<std::chrono::milliseconds> configuredFakeLatency();

struct RawResponse {
    Uri requestUri;
    std::string body;
    HeaderPairs headers;
    std::array<int, 3> status{0, 0, 0};
    std::optional<HttpLowlevel::Response> response;  // present only in replies from a channel
};

// One queued request. The worker calls exactly one of reply and fail.
struct ChannelRequest {
    Uri requestUri;
    HttpLowlevel::Request request;
    std::function<void(RawResponse)> reply;
    std::function<void(std::exception_ptr)> fail;
};

// A FIFO of requests to one game server, served strictly one at a time in
// the order they were queued, each on a new connection. The thread that
// waits for a reply (sendPipe) does the exchange itself once its turn comes;
// an item queued by put() without a waiting thread is done by the channel's
// own worker, started for the first such item, in its turn all the same. A
// failed item gets its failure and the next one is served. Dropping the
// channel lets the worker finish what is queued and joins it. Every
// connection the channel opens has the channel's wait bounds, given by its
// maker (the session map, which has them from the Runtime).
class ConnectionChannel {
public:
    ConnectionChannel(std::string url, WaitBounds bounds);
    ~ConnectionChannel();
    ConnectionChannel(const ConnectionChannel&) = delete;
    ConnectionChannel& operator=(const ConnectionChannel&) = delete;

    const std::string& url() const { return url_; }
    // Also the bounds of the one-shot connections of a fetch that began on
    // the channel (a redirect to another host).
    const WaitBounds& bounds() const { return bounds_; }
    void put(ChannelRequest item);

    // Queues the request and does the exchange on the calling thread in its
    // turn; the item's failure is raised here.
    RawResponse exchange(const std::pair<Uri, HttpLowlevel::Request>& request);

private:
    std::string url_;
    WaitBounds bounds_;
    Sync::Turn turn_;
    SerialWorker queued_{"connchan error: "};
};

std::shared_ptr<ConnectionChannel> connchan(const std::string& url, const WaitBounds& bounds);
// The bounds of the channel, or (without one) the default time-outs and no
// interrupt.
WaitBounds boundsOf(const std::shared_ptr<ConnectionChannel>& channel);

// Queues the request on the channel and waits for its reply; the failure of
// the item is raised here.
RawResponse sendPipe(const std::shared_ptr<ConnectionChannel>& channel, const std::pair<Uri, HttpLowlevel::Request>& request);
// Its own connection to the request's "Host", with "Connection: close";
// the connect and every wait bounded as given.
RawResponse sendSingle(const std::pair<Uri, HttpLowlevel::Request>& request, const WaitBounds& bounds);

// A connected stream to the URL's host and port (80 by default), whose
// connect and waits are bounded as given.
HttpLowlevel::Stream openTCPConnection(const std::string& url, const WaitBounds& bounds);
// An IPv4 TCP socket with keep-alive on; the streams of this layer never
// block on it, so it is made non-blocking from the start.
HttpLowlevel::Socket newTcpSocket();

}  // namespace KoL::Network

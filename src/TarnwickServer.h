// The local server the browser talks to: the builders of every response the
// proxy gives the browser (pages, the login redirect, chat), then the server
// itself (listening socket, connection threads, workers, session map).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "KoL/HttpLowlevel.h"
#include "KoL/Uri.h"
#include "KoL/Sync.h"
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
// The local server: the listening socket on 127.0.0.1, one thread per browser
// connection, the page worker and the chat worker, the session map and the
// session database.

// What a connection thread hands a worker besides the request itself.
struct HandlerContext {
    KoL::ConnectionType connection;
    KoL::SessionData sessionData;
    std::shared_ptr<KoL::LogChannel> logChannel;
};

using Handler = std::function<Response(const KoL::Uri& requestUri, const KoL::FormFields& form,
                                       const HandlerContext& context)>;

struct RequestJob {
    KoL::Uri requestUri;
    KoL::FormFields form;
    HandlerContext context;
    std::shared_ptr<KoL::Sync::HandOff<Response>> reply;
};
using JobQueue = KoL::Sync::HandOff<RequestJob>;

// Session entries by (session id, game server URL), created on first use and
// kept for the life of the process.
class SessionMap {
public:
    using Key = std::pair<std::optional<std::string>, std::string>;
    KoL::ServerSessionType entry(const Key& key);

private:
    std::mutex mutex_;
    std::map<Key, KoL::ServerSessionType> entries_;
};

inline const std::string mainServerUrl = "http://www.kingdomofloathing.com/";
inline const std::string devServerUrl = "http://dev.kingdomofloathing.com/";

// Runs the server on the port that `portText` names (18481 when absent). It
// returns only by a failure: a port that is not a number or cannot be bound,
// the session database, the accept loop, or an interrupt (InterruptedError).
[[noreturn]] void runproxyserver(const Handler& pageHandler, const Handler& chatHandler,
                                 const std::optional<std::string>& portText);

// Reads one browser request, queues its job and writes the answer back.
void handleConnection(KoL::Util::Database& db, SessionMap& sessions, JobQueue& pageQueue, JobQueue& chatQueue,
                      KoL::HttpLowlevel::Stream& browser, const std::shared_ptr<KoL::LogChannel>& logChannel);

// The failure that ends the server when the terminal interrupts it.
class InterruptedError : public std::runtime_error {
public:
    InterruptedError() : std::runtime_error("user interrupt (SIGINT)") {}
};
// Makes SIGINT end the accept loop with an InterruptedError.
void installInterruptHandler();

}  // namespace TarnwickServer

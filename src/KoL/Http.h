// The game-server page client: sends a GET or a POST for a game page with the
// request's cookie and User-Agent, follows the game's redirects carrying a
// cookie set on the way, and hands back the final page. Called by the login
// forwarding and the page fetches of KoL/Connection, and by the game-data
// updater (downloadUrl).
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "Core/Uri.h"
#include "KoL/HttpLowlevel.h"
#include "KoL/UtilTypes.h"

namespace KoL::Http {

// How one page request reaches the game.
struct RequestContext {
    // The whole "Cookie" header to send: the browser's as received, or one
    // name=value pair after a redirect set a new one. Absent: no "Cookie".
    std::optional<std::string> cookie;
    std::string userAgent;
    // The game server (scheme, host, path "/"); every request URI is resolved
    // against it.
    Uri serverUri;
    // The channel requestPipe sends through; requestSingle ignores it.
    ChannelRef connection;
    // What bounds the waits of requestSingle's connections (the channel's
    // own bound those of requestPipe).
    HttpLowlevel::WaitBounds bounds;
};

// A server that keeps redirecting is given up on after this many redirects
// in a row, so the requesting thread is never held forever.
inline constexpr int maxRedirects = 20;

// Sends on a connection of its own. With `keep` the first reply comes back
// as it is, redirect or not; without it redirects are followed.
PageResult requestSingle(const Uri& uri, const FormFields& fields, const RequestContext& context, bool keep);
// Sends over the context's connection channel and follows redirects: relative
// ones on the same channel, absolute ones on connections of their own.
PageResult requestPipe(const Uri& uri, const FormFields& fields, const RequestContext& context);
// A plain download: a GET with no cookie on a connection of its own,
// redirects not followed. Downloads wait for a connect and for each read at
// most downloadTimeouts(), far less than a game page may take: nobody is
// served while one waits (start-up, a script's page). The interrupt, when
// given, is that of the server the download works for.
struct Download {
    std::array<int, 3> status{0, 0, 0};
    std::string body;
};
Download download(const Uri& uri, std::shared_ptr<const HttpLowlevel::WaitInterrupt> interrupt);
// The body of a download whatever its status.
std::string downloadUrl(const Uri& uri, std::shared_ptr<const HttpLowlevel::WaitInterrupt> interrupt);
// TARNWICK_DOWNLOAD_TIMEOUT (milliseconds, 1 to 600000), else 10 s, for
// connect, read and write alike; any other value fails, naming the variable.
inline constexpr const char* downloadTimeoutVariable = "TARNWICK_DOWNLOAD_TIMEOUT";
HttpLowlevel::Timeouts downloadTimeouts();

// The first "Set-Cookie" value of a reply's headers, whole (attributes
// included), or nothing: every reader of a new cookie starts here.
std::optional<std::string> firstSetCookie(const HeaderPairs& headers);
// The pairs of `headers` whose name is one of `names`, in their order.
HeaderPairs pairsNamed(const HeaderPairs& headers, std::initializer_list<const char*> names);

// Whether a cookie of the game server `gameHost` may be sent to `host`: the
// same host, or a host of the game's own domain (www.game.com shares its
// cookie with game.com and dev.game.com, never with other.com).
bool cookieMayGoTo(const std::string& host, const std::string& gameHost);

}  // namespace KoL::Http

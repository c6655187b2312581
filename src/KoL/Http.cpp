/*
 * Sends page requests and follows redirects by recursion, one call per hop. requestSingle and
 * requestPipe start single and pipe with a count of 0. Each hop resolves its URI against the game
 * server, sends, notes a new cookie and either returns the page or calls itself with a copied
 * context. pipe stays on its channel for relative targets and hands over to single at the first
 * absolute one. The downloads skip all this and send one request without a cookie.
 */
#include "KoL/Http.h"

#include <algorithm>
#include <cctype>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Settings.h"
#include "KoL/HttpLowlevel.h"
#include "KoL/Network.h"
#include "KoL/Util.h"

namespace KoL::Http {

namespace {

std::string lowered(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 7F may have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Uri resolve(const Uri& uri, const Uri& server) {
    if (auto resolved = uri.resolvedAgainst(server)) return *resolved;
    throw UserError("cannot resolve " + Printed::show(uri) + " against the game server " + Printed::show(server));
}

// The new cookie a reply sets: the first "Set-Cookie" value up to its first
// ";". Only the cookie's name goes to the console: its value is the session.
std::optional<std::string> cookieFromReply(const HeaderPairs& headers, const char* label) {
    auto value = firstSetCookie(headers);
    if (!value) return std::nullopt;
    // With no ";" find gives npos and substr takes the whole value. For example, "sid=abc; path=/"
    // gives "sid=abc", the form in which the cookie is sent back.
    std::string cookie = value->substr(0, value->find(';'));
    Console::line(label + cookie.substr(0, cookie.find('=')));
    return cookie;
}

std::optional<std::string> firstLocation(const HeaderPairs& headers) {
    for (const auto& [name, value] : headers)
        if (name == "Location") return value;
    return std::nullopt;
}

// The game sometimes writes blanks into a Location; read those as "+".
Uri readRedirectTarget(const std::string& loc) {
    // The target is tried as it stands first, and blanks are replaced only when both readings
    // fail: "/a.php?x=b c" is then read as "/a.php?x=b+c".
    if (auto absolute = Uri::parseAbsolute(loc)) return *absolute;
    if (auto reference = Uri::parseReference(loc)) return *reference;
    Console::line("parseuriref fail: " + Printed::show(Util::excerpt(loc)));
    std::string plussed = loc;
    std::replace(plussed.begin(), plussed.end(), ' ', '+');
    if (auto reference = Uri::parseReference(plussed)) return *reference;
    throw UserError("cannot read the redirect target " + Printed::show(Util::excerpt(loc)));
}

// Only plain http is spoken here; anything else would go out unreadable.
void checkFollowable(const Uri& target) {
    if (lowered(target.scheme) != "http")
        throw UserError("cannot follow a redirect to " + Util::excerpt(Printed::show(target)) + ": not an http URI");
}

void checkRedirectCount(int followed, const Uri& at) {
    // The count is tested before a redirect is followed, so the first request may lead to 20 more;
    // a redirect in the reply to the last of those raises the error.
    if (followed >= maxRedirects)
        throw UserError("gave up after " + std::to_string(maxRedirects) + " redirects in a row, at " +
                        Util::excerpt(Printed::show(at)));
}

PageResult withKeptPairs(PageResult result, const HeaderPairs& kept) {
    // The pairs of this hop go in front of those from later hops, so the final headers list the
    // hops in order, and firstSetCookie on the result finds the earliest cookie.
    result.headers.insert(result.headers.begin(), kept.begin(), kept.end());
    return result;
}

// A colon or bracket marks an IPv6 address; digits and dots alone are taken as IPv4. cookieMayGoTo
// needs this because an address has no parent domain.
bool isIpLiteral(const std::string& host) {
    if (host.find(':') != std::string::npos || host.find('[') != std::string::npos) return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return c == '.' || std::isdigit(static_cast<unsigned char>(c));
    });
}

// `followed` counts the redirects already followed in this fetch. The first
// request carries the cookie it was given; a redirect follow-up to another
// host carries none and takes no cookie from that host.
PageResult single(const Uri& uri, const FormFields& fields, const RequestContext& context, bool keep,
                  int followed) {
    Uri resolved = resolve(uri, context.serverUri);
    // The first request counts as the game's whatever its host is; from the first redirect on, the
    // host decides. The flag governs both sending the cookie and accepting a new one.
    bool gameHost = followed == 0 || cookieMayGoTo(resolved.host, context.serverUri.host);
    auto reply = Network::sendSingle(
        HttpLowlevel::buildRequest(context.userAgent, gameHost ? context.cookie : std::nullopt, resolved, fields),
        context.bounds);
    auto newCookie = cookieFromReply(reply.headers, "set-cookie_single: ");

    std::optional<std::string> location;
    // The status is held as three digits, so a first digit of 3 covers every 3xx reply. With keep
    // set, location stays empty and the reply is returned below.
    if (!keep && reply.status[0] == 3) location = firstLocation(reply.headers);
    // A redirect that names no target cannot be followed: it is the page.
    if (!location) return {std::move(reply.body), resolved, std::move(reply.headers)};

    checkRedirectCount(followed, resolved);
    Uri target = readRedirectTarget(*location);
    // A relative target needs no check here, as it takes its scheme from the server URI in the
    // next call.
    if (target.isAbsolute()) checkFollowable(target);
    RequestContext next = context;
    // The new cookie replaces the old one whole; the two are not merged. The change is made in the
    // copy, so the caller's context stays as it was.
    if (newCookie && gameHost) next.cookie = newCookie;
    // The follow-up has no form fields, even after a POST. Set-Cookie pairs of this reply are
    // carried along, since otherwise only the last page's headers would reach the caller.
    return withKeptPairs(single(target, std::nullopt, next, false, followed + 1),
                         pairsNamed(reply.headers, {"Set-Cookie"}));
}

PageResult pipe(const Uri& uri, const FormFields& fields, const RequestContext& context, int followed) {
    if (!context.connection) throw UserError("requestPipe needs a connection channel");
    // Relative targets resolve against the game server, so every request on
    // the channel goes to the game and carries the cookie.
    Uri resolved = resolve(uri, context.serverUri);
    auto reply = Network::sendPipe(context.connection,
                                   HttpLowlevel::buildRequest(context.userAgent, context.cookie, resolved, fields));
    auto newCookie = cookieFromReply(reply.headers, "set-cookie_pipe: ");

    std::optional<std::string> location;
    if (reply.status[0] == 3) location = firstLocation(reply.headers);
    if (!location) return {std::move(reply.body), resolved, std::move(reply.headers)};

    checkRedirectCount(followed, resolved);
    Uri target = readRedirectTarget(*location);
    RequestContext next = context;
    // pipe takes a new cookie without a host check, because an absolute target leaves for single
    // before another request is sent here.
    if (newCookie) next.cookie = newCookie;
    if (target.isAbsolute()) {
        checkFollowable(target);
        Console::line("==> remote redirected " + Printed::show(resolved) + " -> " + Printed::show(target));
        next.connection = nullptr;
        // The raised count does two things: the limit covers the whole chain across both
        // functions, and single sees a follow-up, so it checks the host before it sends the
        // cookie.
        return single(target, std::nullopt, next, false, followed + 1);
    }
    // Unlike single, this also keeps the Location pairs, so the caller can see which relative
    // redirects were followed.
    return withKeptPairs(pipe(target, std::nullopt, next, followed + 1),
                         pairsNamed(reply.headers, {"Location", "Set-Cookie"}));
}

}  // namespace

std::optional<std::string> firstSetCookie(const HeaderPairs& headers) {
    // Names are compared exactly, case included, here as well as in firstLocation and pairsNamed.
    for (const auto& [name, value] : headers)
        if (name == "Set-Cookie") return value;
    return std::nullopt;
}

HeaderPairs pairsNamed(const HeaderPairs& headers, std::initializer_list<const char*> names) {
    HeaderPairs kept;
    for (const auto& pair : headers)
        if (std::any_of(names.begin(), names.end(), [&](const char* n) { return pair.first == n; }))
            kept.push_back(pair);
    return kept;
}

bool cookieMayGoTo(const std::string& host, const std::string& gameHost) {
    std::string target = lowered(host), game = lowered(gameHost);
    if (target == game) return true;
    if (target.empty() || isIpLiteral(target) || isIpLiteral(game)) return false;
    // The game's domain: its host without the first label when at least two
    // labels remain (www.game.com -> game.com), else the host itself.
    std::string domain = game;
    auto firstDot = game.find('.');
    if (firstDot != std::string::npos && game.find('.', firstDot + 1) != std::string::npos)
        domain = game.substr(firstDot + 1);
    if (target == domain) return true;
    // The character before the matching end must be a dot: dev.game.com passes, but mygame.com
    // does not, although it ends with game.com. The size test comes first so that the index cannot
    // fall below zero.
    return target.size() > domain.size() && target.ends_with(domain) &&
           target[target.size() - domain.size() - 1] == '.';
}

PageResult requestSingle(const Uri& uri, const FormFields& fields, const RequestContext& context, bool keep) {
    return single(uri, fields, context, keep, 0);
}

PageResult requestPipe(const Uri& uri, const FormFields& fields, const RequestContext& context) {
    return pipe(uri, fields, context, 0);
}

HttpLowlevel::Timeouts downloadTimeouts() {
    // One limit serves for connect, read and write. It is looked up on each call, and a bad
    // setting makes the download fail before anything is sent.
    std::chrono::milliseconds limit{Settings::wholeNumber(downloadTimeoutVariable,
                                                          Util::lookupEnvVar(downloadTimeoutVariable), 10000, 1,
                                                          600000, "milliseconds")};
    return {limit, limit, limit};
}

Download download(const Uri& uri, std::shared_ptr<const HttpLowlevel::WaitInterrupt> interrupt) {
    // The URI is used as given, with no server to resolve it against. A redirect comes back as an
    // ordinary reply with its status, so the caller has to look at that.
    auto reply = Network::sendSingle(HttpLowlevel::buildRequest(Util::identString, std::nullopt, uri, std::nullopt),
                                     {downloadTimeouts(), std::move(interrupt)});
    return {reply.status, std::move(reply.body)};
}

std::string downloadUrl(const Uri& uri, std::shared_ptr<const HttpLowlevel::WaitInterrupt> interrupt) {
    // The status is dropped, so an error page's body looks like any other; a caller that must tell
    // them apart needs download.
    return download(uri, std::move(interrupt)).body;
}

}  // namespace KoL::Http

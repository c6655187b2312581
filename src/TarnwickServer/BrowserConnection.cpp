#include "TarnwickServer/BrowserConnection.h"

#include <sys/socket.h>

#include <chrono>
#include <exception>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Threads.h"
#include "HardcodedGameStuff.h"
#include "KoL/Util.h"
#include "LogWriter.h"
#include "Platform.h"
#include "TarnwickServer/Route.h"

namespace TarnwickServer {

namespace {

using KoL::Printed::show;

// How long a request waits for its turn; the handlers before it are bounded
// by their own time-outs, this only bounds a line that stopped moving.
constexpr auto kTurnWait = std::chrono::minutes(10);

// A short answer for a browser whose request failed, so it never waits for a
// page that will not come; the console line before it has the detail.
Response failurePage(const std::exception_ptr& error) { return errorPage({5, 0, 2}, adviceFor(error)); }

// The browser would show an empty page for a head it is not told about.
Response headTooLargePage() {
    return errorPage({4, 3, 1}, "The request head is too large: tarnwick reads at most " +
                                    std::to_string(KoL::HttpLowlevel::maxHeadBytes / 1024) + " KiB and " +
                                    std::to_string(KoL::HttpLowlevel::maxHeadLines) + " lines of it.");
}

// How long, and for how many bytes, the rest of a refused head is read and
// dropped after its answer.
constexpr auto kRefusedHeadDrainTime = std::chrono::seconds(2);
constexpr std::size_t kRefusedHeadDrainBytes = 4 * 1024 * 1024;

// The answer to a head past the limits. The browser may still be sending the
// rest of it, and a close with its bytes unread would reset the connection,
// which can cost the browser the answer: so the answer goes first, then our
// side is shut and what still comes is dropped until the browser closes
// (within a bound).
void refuseHeadTooLarge(KoL::HttpLowlevel::Stream& browser) {
    KoL::HttpLowlevel::sendResponse(browser, headTooLargePage());
    if (!browser.isOpen() || ::shutdown(browser.fd(), SHUT_WR) != 0) return;
    browser.setReadDeadline(std::chrono::steady_clock::now() + kRefusedHeadDrainTime);
    try {
        for (std::size_t drained = 0; drained < kRefusedHeadDrainBytes;) {
            std::string block = browser.readBlock(64 * 1024);
            if (block.empty()) break;
            drained += block.size();
        }
    } catch (const KoL::IOError&) {
        // the bound ran out, or the browser reset the connection itself
    }
    browser.setReadDeadline(std::nullopt);
}

Response tooLongPage() {
    return errorPage({5, 0, 4}, "tarnwick was still busy with earlier pages after ten minutes and gave up on this "
                                "one; reload it to try again.");
}

// What the page worker did for each job: the download and timing lines
// around the handler; a failure is printed and answered with an error page.
Response runPageHandler(const Handler& handler, const KoL::Uri& requestUri, const KoL::FormFields& form,
                        const HandlerContext& context) {
    Response response;
    std::exception_ptr failure = KoL::runReported("mseq Some: ", [&] {
        KoL::RefType log = KoL::RefType::logOnly(context.logChannel);
        LogWriter::log_file_download(log, "proxy:" + show(requestUri), KoL::Util::redactCredentials(form));
        HardcodedGameStuff::logtimeUrl(log, "request", requestUri);
        auto t0 = KoL::UtcTime::now();
        response = handler(requestUri, form, context);
        auto t1 = KoL::UtcTime::now();
        HardcodedGameStuff::logtimeInterval(log, "** total to create response: " + show(requestUri), t1, t0);
    });
    return failure ? failurePage(failure) : response;
}

Response runChatHandler(const Handler& handler, const KoL::Uri& requestUri, const KoL::FormFields& form,
                        const HandlerContext& context) {
    Response response;
    std::exception_ptr failure =
        KoL::runReported("msw Some: ", [&] { response = handler(requestUri, form, context); });
    return failure ? failurePage(failure) : response;
}

// The browser's request, or why it could not be read: a read that waited
// too long, or a head that did not arrive in time, is a failed read like a
// malformed one.
KoL::HttpLowlevel::Result<KoL::HttpLowlevel::Request> readBrowserRequest(KoL::HttpLowlevel::Stream& browser,
                                                                         std::chrono::milliseconds headTime) {
    auto headDeadline = std::chrono::steady_clock::now() + headTime;
    try {
        return KoL::HttpLowlevel::receiveHTTP(browser, headDeadline);
    } catch (const KoL::IOError& e) {
        return KoL::HttpLowlevel::ReadError::misc(KoL::describe(e));
    }
}

KoL::Uri requestUriOf(const KoL::HttpLowlevel::Request& request) {
    std::string target = request.uri.rawText();
    while (target.rfind("//", 0) == 0) target.erase(0, 1);
    auto requestUri = KoL::Uri::parseReference(target);
    if (!requestUri)
        throw KoL::UserError("request target does not read as a URI reference: " + show(KoL::Util::excerpt(target)));
    return *requestUri;
}

std::string userAgentOf(const KoL::HttpLowlevel::Request& request) {
    std::string userAgent = KoL::Util::identString + " (" + Platform::platformName + ")";
    if (auto browserAgent = KoL::HttpLowlevel::findHeader(request.headers, "User-Agent"))
        userAgent += " " + *browserAgent;
    return userAgent;
}

}  // namespace

void reportUnreadRequest(const KoL::HttpLowlevel::ReadError& error) { KoL::Console::line("recverror " + show(error)); }

std::string_view connectionFailureLabel(const std::exception_ptr& failure) {
    return KoL::failureIs<KoL::IOError>(failure) ? "proxyError IO: " : "proxyError Some: ";
}

void handleConnection(const ServerParts& server, KoL::HttpLowlevel::Stream& browser) {
    auto received = readBrowserRequest(browser, server.timeouts.browserHead);
    if (!received) {
        // A port probe or a browser's speculative connection asked for
        // nothing: no error to tell.
        bool asked = browser.bytesReceived() > 0 || received.error().kind != KoL::HttpLowlevel::ReadError::Kind::Closed;
        if (asked) reportUnreadRequest(received.error());
        if (received.error() == KoL::HttpLowlevel::requestHeadTooLarge()) refuseHeadTooLarge(browser);
        KoL::HttpLowlevel::closeConnection(browser);
        return;
    }
    const KoL::HttpLowlevel::Request& request = received.value();

    RouteRequest facts;
    facts.cookie = KoL::HttpLowlevel::findHeader(request.headers, "Cookie");
    KoL::Uri requestUri = requestUriOf(request);
    facts.path = requestUri.path;
    if (!request.body.empty()) facts.form = KoL::Util::decodeFormData(request.body);
    Route route = chooseRoute(facts, server.database.stored(), configuredServer());

    KoL::ServerSessionType entry = server.sessions.entry({route.sessionId, route.serverUrl});
    KoL::ConnectionType connection;
    connection.cookieHeader = facts.cookie;
    connection.userAgent = userAgentOf(request);
    connection.serverUrl = route.serverUrl;
    connection.serverConnection = route.chat ? entry.chatConnection : entry.mainConnection;
    connection.requestCharName = route.characterName;
    SessionDatabase& database = server.database;
    connection.recordLogin = [&database](const std::optional<std::string>& id, const KoL::Uri& serverUri,
                                         const std::string& name) { database.recordLogin(id, serverUri, name); };
    HandlerContext context{connection, entry.serverSessionData, server.logChannel, &server.background, server.scripts};

    // Page requests run one at a time in the order they arrived, chat
    // requests likewise beside them, each on the thread that read it.
    Response response;
    KoL::Sync::Turn& turn = route.chat ? server.chatTurn : server.pageTurn;
    try {
        KoL::Sync::Turn::Holder held(turn, kTurnWait);
        response = route.chat ? runChatHandler(server.chatHandler, requestUri, facts.form, context)
                              : runPageHandler(server.pageHandler, requestUri, facts.form, context);
    } catch (const KoL::Sync::TimeoutError&) {
        response = tooLongPage();
    }
    KoL::HttpLowlevel::sendResponse(browser, response);
    KoL::HttpLowlevel::closeConnection(browser);
}

}  // namespace TarnwickServer

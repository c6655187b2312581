// The road of one page (GET /main.php of a logged-in browser, state
// readable, automation on), step by step, with the function that does it and
// the file it is in:
//
//  1. The event loop of the ConnectionPool (TarnwickServer/
//     ConnectionPool.cpp), run by the idle connection threads, accepts the
//     connection and gathers its request head (one that the browser ends
//     before it is whole is dropped there); the thread that finds it whole
//     serves it (Runtime::serveConnection, TarnwickServer/Runtime.cpp).
//  2. handleConnection (TarnwickServer/BrowserConnection.cpp):
//     readBrowserRequest reads the whole request (one cut short, or a head
//     past the limits, which gets 431, ends here), chooseRoute (TarnwickServer/
//     Route.cpp) picks session, character, server and queue,
//     SessionMap::entry (TarnwickServer/Sessions.cpp) gives the session
//     entry; in the page turn, runPageHandler writes the request's log lines
//     and calls (a failure is printed as "mseq Some: " through
//     KoL::runReported, Core/Threads.h, and answered with an error page)
//  3. proxyHandler (here): BackgroundWork::checkGameData (unless the stamp
//     is known fresh), pageRecord (the RefType; its processPage carries the
//     server's script context, HandlerContext::scripts), readstatus (api.php,
//     cached per session), State::ensureState (State/SessionState.cpp; a
//     state file that cannot be read or a daymap that cannot be written is
//     kept for step 7), then the dispatch on the path to
//  4. scriptRoad: Lua::runInterceptScript (Lua.cpp), given the script
//     context as every script run is; the page is fetched when
//     the script calls submit_page (Lua::submitPage, Lua/Api.cpp), which
//     reaches the record's processPage through Connection::getProcessedPage
//     (KoL/Connection.cpp):
//  5. doProcessPage (Proxy/PageAnswer.cpp): setupTurnLogData, the record's
//     rawRetrievePage (empties the status cache; nochangeRawRetrievePage ->
//     log_retrieval -> pipeRetrievePage -> Http::requestPipe ->
//     Network::sendPipe, which does the exchange in the channel's turn on a
//     connection bounded by the channel's time-outs and the Runtime's wait
//     interrupt (redirects elsewhere: Http::requestSingle, the same); then
//     the session's statusRefresher is asked for a new status), logTurnData,
//     Lua::runProcessPageScript and State::saveState (through
//     saveKeepingThePage: a save that fails is kept for step 7).
//  6. Lua::runAutomateScript on the page the intercept script gave back.
//  7. handlereq (Proxy/PageAnswer.cpp): State::saveState,
//     Lua::runPrinterScript, State::saveState, TarnwickServer::htmlResponse
//     (TarnwickServer/Responses.cpp), with a red box in front when the
//     request's state could not be saved or read.
//  8. Back in handleConnection: sendResponse and closeConnection; then the
//     interpreter preparation (Lua/Interpreters.cpp) is woken and the game
//     connections closed.
//
// Chat paths take chatHandler in the chat turn instead, beside the pages.

#include "Proxy/ProxyHandler.h"

#include <functional>
#include <mutex>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Threads.h"
#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "KoL/Api.h"
#include "KoL/Connection.h"
#include "KoL/Http.h"
#include "KoL/Info.h"
#include "KoL/Network.h"
#include "KoL/Util.h"
#include "LogParser.h"
#include "LogWriter.h"
#include "Lua.h"
#include "Proxy/SettingsPages.h"
#include "State.h"
#include "State/SessionState.h"

namespace Proxy {

using KoL::Printed::show;
using KoL::Util::redactCredentials;

namespace {

const HeaderPairs kHtmlContentType{{"Content-Type", "text/html; charset=UTF-8"}};

// Background work that prints its own failures under its label.
template <class F>
std::function<void()> labelled(const char* label, F body) {
    return [label, body = std::move(body)]() mutable { KoL::runReported(label, body); };
}

// The status refresher's failures: the game answering with another page (or
// no JSON), or anything else.
std::string_view statusFailureLabel(const std::exception_ptr& failure) {
    return KoL::failureIs<KoL::ConnectionException>(failure) ? "status retrieval connection error: "
                                                              : "status retrieval error: ";
}

bool automationOff(const RefType& ref) {
    auto value = State::lookupState(ref.state(), "character", "run automation scripts");
    return value && *value == "no";
}

// ---------------------------------------------------------------------------
// The record's page and status functions

KoL::PageResult nochangeRawRetrievePage(const RefType& ref, const Uri& uri, const FormFields& form) {
    std::string description = show(uri);
    if (form) description += " " + printedForm(form);
    return LogWriter::log_retrieval(ref, description, ref.sessionData()->lastRetrieval,
                                    [&] { return pipeRetrievePage(ref, uri, form); });
}

std::string readstatus(const RefType& ref) {
    auto& session = *ref.sessionData();
    std::lock_guard lock(session.statusLock);
    KoL::StatusCache::Snapshot cached = session.statusCache.get();
    if (cached.text) return *cached.text;
    std::string text = KoL::Api::loadApiStatus(ref);
    // A page fetch that emptied the cache while this load ran makes this
    // text older than the game's state: hand it to this reader, keep it out
    // of the cache.
    session.statusCache.storeIfCurrent(cached.generation, text);
    return text;
}

void refreshstatus(const RefType& ref) { ref.readstatus()(ref); }

KoL::PageResult rawRetrievePage(const RefType& ref, const Uri& uri, const FormFields& form) {
    auto& session = *ref.sessionData();
    session.statusCache.invalidate();
    KoL::PageResult page = ref.nochangeRawRetrievePage()(ref, uri, form);
    // A load that reached the game while the fetch was on its way may hold
    // the status from before it: emptied once more, it is not kept.
    session.statusCache.invalidate();
    session.statusRefresher.post(
        [copy = ref] { KoL::runReported(statusFailureLabel, [&] { copy.refreshstatus()(copy); }); });
    return page;
}

// The page function carries the server's script context to process-page.lua.
RefType pageRecord(const TarnwickServer::HandlerContext& context, KoL::StateCell cell) {
    auto processPage = [scripts = context.scripts](const RefType& ref, const Uri& uri, const FormFields& form) {
        return doProcessPage(ref, uri, form, scripts);
    };
    return RefType(processPage, rawRetrievePage, nochangeRawRetrievePage, readstatus, refreshstatus,
                   context.connection, std::move(cell), context.sessionData, context.logChannel);
}

// ---------------------------------------------------------------------------
// Page roads

struct RoadResult {
    std::string text;
    Uri uri;
    HeaderPairs headers;
};

RoadResult directRoad(const Uri& requestUri, const FormFields& form, const RefType& ref) {
    KoL::ProcessedPage page = ref.processPage()(ref, requestUri, form);
    std::string text = page.ok ? page.text : "<pre>" + page.text + "</pre>";
    LogWriter::log_debug_msg(ref, "return page: " + show(requestUri) + " [" + printedForm(form) + "]");
    return {std::move(text), page.uri, kHtmlContentType};
}

Response unreadableStateRoad(const Uri& requestUri, const FormFields& form, const RefType& ref,
                             const Lua::ScriptContext& scripts) {
    RoadResult page = directRoad(requestUri, form, ref);
    if (page.uri.path == "/fight.php" || page.uri.path == "/choice.php")
        return TarnwickServer::htmlResponse(
            withStateFailure(ref, HardcodedGameStuff::addErrorMessage("Error: tarnwick can't read state!", page.text)),
            page.uri, {});
    return handlereq(ref, requestUri, page.uri, page.headers, form, page.text, scripts);
}

Response scriptRoad(const Uri& requestUri, const FormFields& form, const RefType& ref, const Params& allparams,
                    bool readable, const Lua::ScriptContext& scripts) {
    if (!readable) {
        KoL::Console::line("meh, nolog handle");
        return unreadableStateRoad(requestUri, form, ref, scripts);
    }
    std::string logged = show(requestUri) + " [" + show(redactCredentials(allparams)) + "]";
    RoadResult result;
    if (automationOff(ref)) {
        result = directRoad(requestUri, form, ref);
    } else {
        LogWriter::log_debug_msg(ref, "run-intercept: " + logged);
        auto intercepted = Lua::runInterceptScript(ref, requestUri, allparams, form ? "POST" : "GET", scripts);
        LogWriter::log_debug_msg(ref, "ran-intercept: " + logged);
        if (auto* failure = std::get_if<Lua::ScriptFailure>(&intercepted)) {
            std::string shown = scriptFailureText("intercept.lua error: ", *failure);
            KoL::Console::line(shown);
            result = {HardcodedGameStuff::addErrorMessage(shown, "{No page loaded.}"), KoL::Connection::mkuri("/error"),
                      {}};
        } else {
            auto& [text, url] = std::get<0>(intercepted);
            LogWriter::log_debug_msg(ref, "run-automate: " + logged);
            auto automated = Lua::runAutomateScript(ref, requestUri, url, text, allparams, scripts);
            LogWriter::log_debug_msg(ref, "ran-automate: " + logged);
            if (auto* failure = std::get_if<Lua::ScriptFailure>(&automated)) {
                std::string shown = scriptFailureText("automate.lua error: ", *failure);
                KoL::Console::line(shown);
                result = {HardcodedGameStuff::addErrorMessage(shown, text), url, {}};
            } else {
                result = {std::get<0>(automated), url, {}};
            }
        }
    }
    LogWriter::log_debug_msg(ref, "handling: " + show(result.uri) + "  <- " + logged);
    return handlereq(ref, requestUri, result.uri, result.headers, form, result.text, scripts);
}

Response afterlifeRoad(const Uri& requestUri, const FormFields& form, const RefType& ref,
                       const Lua::ScriptContext& scripts) {
    RoadResult page = directRoad(requestUri, form, ref);
    saveKeepingThePage(ref, State::clearSessionState);
    return handlereq(ref, requestUri, page.uri, page.headers, form, page.text, scripts);
}

// ---------------------------------------------------------------------------
// Login

Response loginHandler(const Uri& requestUri, const Params& form, const RefType& ref, const Params& allparams,
                      const TarnwickServer::HandlerContext& context) {
    auto password = std::find_if(form.begin(), form.end(), [](const auto& p) { return p.first == "password"; });
    if (password == form.end() || !password->second.empty())
        return TarnwickServer::htmlResponse(
            "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really bad idea, "
            "especially for proxy connections. Enable javascript to use KoL's safer hash-based login system!",
            KoL::Connection::mkuri("/login-denied"), {});

    KoL::Console::line("Logging in...");
    const KoL::ConnectionType& connection = ref.connection();
    auto answer = KoL::Connection::postLogin(requestUri, form, ref, connection.userAgent, connection.serverUri());
    KoL::Console::line("Login fetch " + show(requestUri.path) + ", gave " + show(answer.finalUri.path));
    LogWriter::log_debug_msg(ref, "tarnwick:login.php (handling request, logging in)");

    std::optional<std::string> newCookie = KoL::Http::firstSetCookie(answer.headers);
    KoL::Console::line("new_cookie: " +
                       (newCookie ? "Just " + newCookie->substr(0, newCookie->find('=')) : std::string("Nothing")));

    if (!newCookie) {
        KoL::Console::line("wtf, no cookie!");
        KoL::Console::line("headers: " + show(answer.headers));
        KoL::Console::line("effuri: " + show(answer.finalUri));
        KoL::Console::line("pt: " + answer.body);
        return handlereq(ref, requestUri, answer.finalUri, answer.headers, form, answer.body, context.scripts);
    }

    try {
        KoL::ConnectionType loginConnection = connection;
        loginConnection.cookieHeader = newCookie;
        RefType login = ref.withConnection(loginConnection);
        KoL::Console::line("login.php getting state");
        auto pane = KoL::Info::getCharpaneInfo(login);
        auto sessionId = KoL::Util::sessionIdFromCookie(newCookie);
        KoL::Console::line("Registering new login: " +
                           show(std::make_tuple(sessionId, connection.serverUri(), pane.charName())));
        // SQLite would take any number of rows without a session id.
        if (!sessionId) throw KoL::UserError("the game's cookie holds no PHPSESSID");
        connection.recordLogin(sessionId, connection.serverUri(), pane.charName());
        State::clearSessionState(login);
        login.state()->set(State::ensureState(login));
        State::saveState(login);
        auto character = State::lookupState(login.state(), "session", "character");
        if (!character) throw KoL::UserError("the state holds no character");
        auto ascension = State::lookupState(login.state(), "session", "ascension number");
        if (!ascension) throw KoL::UserError("the state holds no ascension number");
        KoL::Console::line("Logging in as " + *character + " (ascension " + *ascension + ")");
        if (!automationOff(login)) {
            auto automated = Lua::runAutomateScript(login, requestUri, answer.finalUri, "tarnwick login redirect",
                                                    allparams, context.scripts);
            if (auto* failure = std::get_if<Lua::ScriptFailure>(&automated))
                KoL::Console::line(scriptFailureText("automate.lua login error: ", *failure));
            State::saveState(login);
        }
        if (auto number = KoL::Util::readExact<long long>(*ascension)) {
            std::string name = *character;
            long long current = *number;
            auto compress = labelled("compressOldLogs error: ", [name, current] { LogParser::compressOldLogs(name, current); });
            if (context.background)
                context.background->post(std::move(compress));
            else
                compress();
        }
        KoL::Console::line("login.php redirect");
    } catch (const std::exception& e) {
        KoL::Console::line("Error: Failed to read state. This can happen if you try to log in for the first time in a "
                           "day while in combat, in a choice adventure or in valhalla.");
        KoL::Console::line("Login error: " + KoL::describe(e));
    }
    return TarnwickServer::redirectResponse(answer.body, answer.finalUri, answer.headers);
}

}  // namespace

// ---------------------------------------------------------------------------

KoL::PageResult pipeRetrievePage(const RefType& ref, const Uri& uri, const FormFields& form) {
    const KoL::ConnectionType& connection = ref.connection();
    KoL::Http::RequestContext context{connection.cookieHeader, connection.userAgent, connection.serverUri(),
                                      connection.serverConnection,
                                      KoL::Network::boundsOf(connection.serverConnection)};
    return KoL::Connection::retrievePipe(uri, form, context);
}

Response proxyHandler(const Uri& requestUri, const FormFields& form, const TarnwickServer::HandlerContext& context) {
    LogWriter::log_debug_msg(RefType::logOnly(context.logChannel),
                             "proxy handler: " + show(requestUri) + " [" + printedForm(form) + "]");
    // Most of the time the stamp is known fresh, and no thread needs waking.
    if (context.background && !HardcodedGameStuff::updateKnownFresh())
        context.background->checkGameData(labelled(
            "updateDataFiles error: ",
            [interrupt = KoL::Network::boundsOf(context.connection.serverConnection).interrupt] {
                HardcodedGameStuff::updateDataFiles(interrupt);
            }));
    auto t0 = KoL::UtcTime::now();
    auto cell = std::make_shared<KoL::Sync::Cell<std::optional<KoL::StateType>>>();
    RefType ref = pageRecord(context, cell);

    std::optional<KoL::StateType> loaded;
    KoL::runReported("loadstate exception: ", [&] {
        ref.readstatus()(ref);
        loaded = State::ensureState(ref);
    });
    cell->set(std::move(loaded));
    HardcodedGameStuff::logtimeInterval(ref, "loadstate: " + show(requestUri), KoL::UtcTime::now(), t0);
    bool readable = KoL::canReadState(ref);
    Params allparams = concatParams({KoL::Util::getQueryParams(requestUri), form});
    LogWriter::log_debug_msg(ref, std::string("proxy handler: state{") + (readable ? "True" : "False") +
                                      "}, allparams [" + show(redactCredentials(allparams)) + "]");

    const std::string& path = requestUri.path;
    const Lua::ScriptContext& scripts = context.scripts;
    if (path == "/afterlife.php") return afterlifeRoad(requestUri, form, ref, scripts);
    if (path == "/login.php" && form) return loginHandler(requestUri, *form, ref, allparams, context);
    if (SettingsPages::isOwnPage(path)) {
        if (readable) return SettingsPages::handle(requestUri, form, ref, allparams, scripts);
        KoL::Console::line("Error: Can't read state! Don't log in for the first time in a day while in a fight or "
                           "choice noncombat, and don't log in while in valhalla!");
        return unreadableStateRoad(requestUri, form, ref, scripts);
    }
    LogWriter::log_debug_msg(ref, "page not specifically handled: " + show(requestUri));
    return scriptRoad(requestUri, form, ref, allparams, readable, scripts);
}

// ---------------------------------------------------------------------------
// Chat

namespace {

KoL::ProcessedPage plainProcessPage(const RefType& ref, const Uri& uri, const FormFields& form) {
    KoL::PageResult page = ref.rawRetrievePage()(ref, uri, form);
    return {true, std::move(page.body), page.finalUri};
}

}  // namespace

Response chatHandler(const Uri& requestUri, const FormFields& form, const TarnwickServer::HandlerContext& context) {
    auto cell = std::make_shared<KoL::Sync::Cell<std::optional<KoL::StateType>>>();
    RefType ref(
        plainProcessPage, pipeRetrievePage, pipeRetrievePage, [](const RefType& r) { return KoL::Api::loadApiStatus(r); },
        [](const RefType& r) { KoL::Api::loadApiStatus(r); }, context.connection, cell, context.sessionData,
        context.logChannel);
    KoL::ProcessedPage page = ref.processPage()(ref, requestUri, form);
    std::string text = std::move(page.text);
    if (requestUri.path == "/newchatmessages.php") {
        Params params =
            concatParams({KoL::Util::getQueryParams(requestUri), KoL::Util::getQueryParams(page.uri), form});
        auto result = Lua::runChatScript(ref, requestUri, page.uri, text, params, context.scripts);
        if (auto* failure = std::get_if<Lua::ScriptFailure>(&result))
            KoL::Console::line(scriptFailureText("chat error: ", *failure));
        else
            text = std::move(std::get<0>(result));
    }
    return TarnwickServer::plainResponse(text, page.uri, {});
}

}  // namespace Proxy

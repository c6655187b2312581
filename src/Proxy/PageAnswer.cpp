/*
 * Fetches a page from the game, runs the page scripts over it and builds the browser's answer, so
 * that a script or a save that fails still leaves a page to show. doProcessPage hands its text and
 * final address back to its caller, and handlereq later takes a page's text and address as
 * arguments. What the two share travels in the request record: a save that fails in either is kept
 * there, and withStateFailure reads it once the body is ready.
 */
#include "Proxy/PageAnswer.h"

#include <optional>
#include <utility>
#include <variant>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "HardcodedGameStuff.h"
#include "KoL/Util.h"
#include "LogWriter.h"
#include "Lua.h"
#include "State/SessionState.h"
#include "TarnwickServer/Responses.h"

namespace Proxy {

using KoL::Printed::show;
using KoL::Util::redactCredentials;

std::string printedForm(const FormFields& form) { return show(redactCredentials(form)); }

// Absent parts are skipped and repeated names are kept: a query a=1 joined with a form a=2 gives
// both pairs, the query's first.
Params concatParams(std::initializer_list<std::optional<Params>> parts) {
    Params all;
    for (const auto& part : parts)
        if (part) all.insert(all.end(), part->begin(), part->end());
    return all;
}

std::string scriptFailureText(const std::string& prefix, const Lua::ScriptFailure& failure) {
    return prefix + failure.message + "\n" + failure.detail;
}

void saveKeepingThePage(const RefType& ref, void (*save)(const RefType&)) {
    try {
        save(ref);
    } catch (const std::exception& e) {
        // Nothing is rethrown, so the caller goes on with the page it holds.
        State::keepSaveFailure(ref, KoL::describe(e));
    }
}

std::string withStateFailure(const RefType& ref, std::string body) {
    std::optional<RefType::StateFailure> failure = ref.stateFailure().get();
    if (!failure) return body;
    // The reason is exception text, so it is escaped before it goes into the page's HTML.
    return HardcodedGameStuff::addErrorMessage(std::string(failure->reading ? "tarnwick could not read its state: "
                                                                            : "tarnwick could not save its state: ") +
                                                   KoL::Util::htmlEscape(failure->why, false),
                                               body);
}

KoL::ProcessedPage doProcessPage(const RefType& ref, const Uri& uri, const FormFields& form,
                                 const Lua::ScriptContext& scripts) {
    std::string logged = show(uri) + " [" + printedForm(form) + "]";
    LogWriter::log_debug_msg(ref, "process page: " + logged);
    std::optional<KoL::LogPre> turnLog;
    try {
        // Runs before the fetch. A connection error here costs only the turn-log entry: turnLog
        // stays empty and the page is still fetched. Other exceptions end the request.
        turnLog = HardcodedGameStuff::setupTurnLogData(ref);
    } catch (const KoL::ConnectionException& e) {
        KoL::Console::line("setup logdata connection error: " + e.printed());
    }
    auto t0 = KoL::UtcTime::now();
    LogWriter::log_file_download(ref, uri, redactCredentials(form));
    // The game gets the form as it came; only the logged copies are blanked.
    KoL::PageResult page = ref.rawRetrievePage()(ref, uri, form);
    HardcodedGameStuff::logtimeInterval(ref, "fetchpage: " + show(uri), KoL::UtcTime::now(), t0);
    // Takes the body as the game sent it, before process-page.lua can change it.
    if (turnLog) HardcodedGameStuff::logTurnData(std::move(*turnLog), uri, page.finalUri, form, page.body, ref);

    // After a redirect the scripts see the parameters of both addresses, then the form's.
    Params params = concatParams({KoL::Util::getQueryParams(uri), KoL::Util::getQueryParams(page.finalUri), form});
    auto t2 = KoL::UtcTime::now();
    auto processed = Lua::runProcessPageScript(ref, uri, page.finalUri, page.body, params, scripts);
    HardcodedGameStuff::logtimeInterval(ref, "processed: " + show(uri), KoL::UtcTime::now(), t2);
    std::string text;
    if (auto* failure = std::get_if<Lua::ScriptFailure>(&processed)) {
        KoL::Console::line(scriptFailureText("Error processing page: ", *failure));
        // The game has already acted on the request, so its unprocessed page is kept under the
        // error message.
        text = HardcodedGameStuff::addErrorMessage(scriptFailureText("process-page.lua error: ", *failure), page.body);
    } else {
        text = std::move(std::get<0>(processed));
    }
    LogWriter::log_debug_msg(ref, "process-savestate: " + logged);
    // Also reached after a script failure.
    saveKeepingThePage(ref, State::saveState);
    LogWriter::log_debug_msg(ref, "processed: " + logged);
    // The flag is true even when the script failed, since the text is still a page; directRoad
    // would wrap it in a pre element otherwise.
    return {true, std::move(text), page.finalUri};
}

Response handlereq(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const HeaderPairs& extraHeaders,
                   const FormFields& form, const std::string& pageText, const Lua::ScriptContext& scripts) {
    LogWriter::log_debug_msg(ref, "handlereq: got uri: " + pageUri.path + " | " + pageUri.queryText() + " (from " +
                                      show(requestUri) + "), size " + std::to_string(pageText.size()) +
                                      ", params: " + printedForm(form));
    // Asked once, before the printer script, and decides both saves.
    bool readable = KoL::canReadState(ref);
    if (readable) {
        LogWriter::log_debug_msg(ref, "handlereq: saving state");
        saveKeepingThePage(ref, State::saveState);
    } else {
        LogWriter::log_debug_msg(ref, "handlereq: no state yet");
    }
    Params params = concatParams({KoL::Util::getQueryParams(requestUri), KoL::Util::getQueryParams(pageUri), form});
    auto t0 = KoL::UtcTime::now();
    auto printed = Lua::runPrinterScript(ref, requestUri, pageUri, pageText, params, scripts);
    HardcodedGameStuff::logtimeInterval(ref, "printing: " + show(requestUri), KoL::UtcTime::now(), t0);
    // Saves again for what the printer script may have changed in the state.
    if (readable) saveKeepingThePage(ref, State::saveState);
    std::string body;
    if (auto* failure = std::get_if<Lua::ScriptFailure>(&printed))
        body = HardcodedGameStuff::addErrorMessage(scriptFailureText("printer.lua error: ", *failure), pageText);
    else
        body = std::move(std::get<0>(printed));
    // Comes after the last save, so that a failure there still shows in this answer.
    return TarnwickServer::htmlResponse(withStateFailure(ref, std::move(body)), pageUri, extraHeaders);
}

}  // namespace Proxy

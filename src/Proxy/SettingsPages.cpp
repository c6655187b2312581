#include "Proxy/SettingsPages.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Json.h"
#include "Core/Printed.h"
#include "KoL/Connection.h"
#include "KoL/Info.h"
#include "KoL/Util.h"
#include "LogParser.h"
#include "Lua.h"
#include "Proxy/PageAnswer.h"
#include "State.h"
#include "State/SessionState.h"
#include "TarnwickServer/Responses.h"

namespace SettingsPages {

namespace {

using KoL::Json;
using KoL::Params;
using KoL::RefType;
using KoL::Uri;
using KoL::Printed::show;
using Response = KoL::HttpLowlevel::Response;

const std::string settingsMember = "tarnwick state";
const std::string actionBarFetch =
    "/actionbar.php?action=fetch&for=tarnwick+" + KoL::Util::versionString + "+by+Velmoor&format=json";
const std::string emptyPage = "Empty page.";

std::optional<std::string> lookup(const Params& params, const std::string& name) {
    for (const auto& [key, value] : params)
        if (key == name) return value;
    return std::nullopt;
}

Response textAnswer(const std::string& text, const Uri& requestUri) {
    return TarnwickServer::htmlResponse(text, requestUri, {});
}

// The player's action-bar object, decoded. Should a member name occur twice,
// the game's first one counts. Both settings pages decode it before they
// post or change anything, so a game answer that does not read changes
// nothing.
Json decodeActionBar(const std::string& text) {
    const std::string advice = "The game's answer for your stored settings was not in a form tarnwick can read, "
                               "so nothing was stored or loaded; reload the page to try again.";
    Json bar;
    try {
        bar = KoL::parseJson(text, KoL::RepeatedMember::firstValue);
    } catch (const std::exception& e) {
        throw KoL::AdvisedError("the action bar from the game does not read as JSON: " + KoL::describe(e), advice);
    }
    if (!bar.is_object()) throw KoL::AdvisedError("the action bar from the game is not a JSON object", advice);
    return bar;
}

Response storeSettings(const Uri& requestUri, const RefType& ref) {
    std::string fetched = KoL::Connection::rawGetPage(actionBarFetch, ref);
    Json settings = State::stateToJSON(ref.state());
    Json bar = decodeActionBar(fetched);
    // The game's members stay as they are; ours goes last, replacing an older one.
    Json stored = Json::object();
    for (const auto& [name, value] : bar.items())
        if (name != settingsMember) stored[name] = value;
    stored[settingsMember] = std::move(settings);
    std::string barText = stored.dump();
    KoL::Connection::postpage("/actionbar.php",
                              {{"action", "set"},
                               {"for", "tarnwick " + KoL::Util::versionString + " by Velmoor"},
                               {"format", "json"},
                               {"bar", barText}},
                              ref);
    return textAnswer("Stored " + std::to_string(barText.size()) + " bytes...", requestUri);
}

Response loadSettings(const Uri& requestUri, const RefType& ref) {
    Json bar = decodeActionBar(KoL::Connection::rawGetPage(actionBarFetch, ref));
    auto member = bar.find(settingsMember);
    if (member == bar.end()) return textAnswer("Error: No tarnwick settings stored on server.", requestUri);
    std::vector<std::string> labels = State::loadStateFromJSON(ref.state(), *member);
    State::saveState(ref);
    std::string joined;
    for (const auto& label : labels) joined += (joined.empty() ? "" : ", ") + label;
    return textAnswer("Loaded settings (" + joined + ")...", requestUri);
}

Response customSettings(const Uri& requestUri, const KoL::FormFields& form, const RefType& ref,
                        const Params& allparams, const Lua::ScriptContext& scripts) {
    auto action = lookup(allparams, "action");
    if (action && *action == "set state") {
        auto scope = lookup(allparams, "stateset");
        auto name = lookup(allparams, "name");
        auto value = lookup(allparams, "value");
        if (scope && name && value) {
            try {
                if (value->empty())
                    State::deleteState(ref.state(), *scope, *name);
                else
                    State::insertState(ref.state(), *scope, *name, *value);
            } catch (const KoL::DataError& e) {
                throw KoL::AdvisedError(e.what(), "The settings link names the stateset \"" + *scope +
                                                      "\", which is none of request, session, character, "
                                                      "ascension and day, so nothing was changed.");
            }
        }
    } else if (action) {
        KoL::Console::line("Custom settings action not recognized: " + show(action));
    }
    return Proxy::handlereq(ref, requestUri, requestUri, {}, form, emptyPage, scripts);
}

Response automatePage(const Uri& requestUri, const RefType& ref, const Params& allparams,
                      const Lua::ScriptContext& scripts) {
    auto result = Lua::runAutomateScript(ref, requestUri, requestUri, emptyPage, allparams, scripts);
    if (auto* failure = std::get_if<Lua::ScriptFailure>(&result)) {
        std::string printed = show(std::make_pair(failure->message, failure->detail));
        KoL::Console::line("automate.lua error: " + printed);
        return textAnswer("Error: " + printed, requestUri);
    }
    return textAnswer("OK.", requestUri);
}

// The log name of the query: the pattern takes it from the query as it came,
// up to the first "." (and on past a "&"). The list page's links hold the
// names as they are, and a browser sends a link's blank, quote or byte
// outside ASCII as "%XX": those are decoded here. A "+" stays a "+", as the
// browser sends a name's own "+" unchanged; the form decoding of the query's
// fields (allparams) would read it as a blank and miss that log. A decoded
// name that reaches outside the turn-log folder is refused by the page.
struct LogName {
    std::string asSent;   // as the query holds it
    std::string decoded;  // the name of the log
};
std::optional<LogName> logNameOf(const Uri& requestUri) {
    auto matches = KoL::Util::getMatches("which=([^.]+)", requestUri.queryText());
    if (matches.size() != 1 || matches[0].size() != 1) return std::nullopt;
    return LogName{matches[0][0], KoL::Util::percentDecode(matches[0][0])};
}

Response logsPage(const Uri& requestUri) {
    std::optional<LogName> name = logNameOf(requestUri);
    std::optional<std::string> logName;
    if (name) logName = name->decoded;
    std::string page;
    try {
        page = LogParser::customLogsPage(logName);
    } catch (const std::exception& e) {
        if (!logName)
            throw KoL::AdvisedError(KoL::describe(e), "tarnwick could not read its folder of turn logs; see "
                                                      "tarnwick's console for the reason.");
        // A refused name (a "/" or a NUL byte decoded) is told as it was sent.
        const std::string& told = KoL::Util::isPlainFileName(name->decoded) ? name->decoded : name->asSent;
        throw KoL::AdvisedError(KoL::describe(e), "tarnwick has no turn log named \"" + told +
                                                      "\" that it can read; the list of your turn logs is at "
                                                      "/custom-logs.");
    }
    return textAnswer(page, requestUri);
}

}  // namespace

bool isOwnPage(const std::string& path) {
    return path == "/custom-store-settings" || path == "/custom-load-settings" || path == "/custom-settings" ||
           path == "/custom-automate-page" || path == "/custom-logs";
}

bool checkPwd(const Params& allparams, const RefType& ref) {
    std::string hash = KoL::Info::getPwdHash(ref);
    if (hash.empty() || hash == "?") return false;
    auto pwd = lookup(allparams, "pwd");
    return pwd && *pwd == hash;
}

Response handle(const Uri& requestUri, const KoL::FormFields& form, const RefType& ref, const Params& allparams,
                const Lua::ScriptContext& scripts) {
    const std::string& path = requestUri.path;
    if (path == "/custom-logs") return logsPage(requestUri);
    if (!isOwnPage(path)) throw KoL::UserError("not a page of the proxy: " + show(path));
    if (!checkPwd(allparams, ref)) return textAnswer("Invalid pwd field", requestUri);
    if (path == "/custom-store-settings") return storeSettings(requestUri, ref);
    if (path == "/custom-load-settings") return loadSettings(requestUri, ref);
    if (path == "/custom-settings") return customSettings(requestUri, form, ref, allparams, scripts);
    return automatePage(requestUri, ref, allparams, scripts);
}

}  // namespace SettingsPages

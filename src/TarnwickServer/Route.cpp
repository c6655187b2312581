/*
 * Works out a request's route and keeps nothing between calls. chooseRoute settles the session id
 * first, then the character, then the server, because each later choice may need the earlier ones.
 * Stored values are reached only through the callbacks in StoredSession.
 */
#include "TarnwickServer/Route.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "Core/Settings.h"
#include "KoL/Util.h"

namespace TarnwickServer {

namespace {

const std::vector<std::string> kChatPaths{"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"};

// With repeated fields the first one wins, and an empty value still counts as a name.
std::optional<std::string> loginName(const KoL::Params& form) {
    for (const auto& [name, value] : form)
        if (name == "loginname") return value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> configuredServer() {
    return KoL::Settings::httpUrl(fixedServerVariable, KoL::Util::lookupEnvVar(fixedServerVariable));
}

bool isDevelopmentName(const std::string& name) {
    for (int i = 1; i <= 10; ++i) {
        std::string candidate = "brindle" + std::to_string(i);
        // The sizes must agree before std::equal runs, as it reads as many characters of the
        // candidate as the name has. "Brindle10" (9) so fails against "brindle1" (8) and matches
        // at i = 10; "Brindle01" never matches.
        if (name.size() == candidate.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
    }
    return false;
}

Route chooseRoute(const RouteRequest& request, const StoredSession& stored,
                  const std::optional<std::string>& fixedServer) {
    Route route;
    route.sessionId = KoL::Util::sessionIdFromCookie(request.cookie);
    route.chat = std::find(kChatPaths.begin(), kChatPaths.end(), request.path) != kChatPaths.end();
    bool loginPost = request.path == "/login.php" && request.form.has_value();
    if (loginPost)
        route.characterName = loginName(*request.form);
    else if (route.sessionId)
        route.characterName = stored.characterName(*route.sessionId);

    std::optional<std::string> storedServer;
    // A login POST skips the stored server, so the posted name decides: "Brindle3" goes to
    // devServerUrl whatever its cookie's session has stored.
    if (!fixedServer && !loginPost && route.sessionId) storedServer = stored.serverUrl(*route.sessionId);
    if (fixedServer)
        route.serverUrl = *fixedServer;
    else if (storedServer)
        route.serverUrl = *storedServer;
    else if (route.characterName && isDevelopmentName(*route.characterName))
        route.serverUrl = devServerUrl;
    else
        route.serverUrl = mainServerUrl;
    return route;
}

}  // namespace TarnwickServer

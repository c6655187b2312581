// The choice of a request's route: which session entry, character and game
// server it belongs to, and whether it is chat. Pure, given the stored values
// and the fixed server (configuredServer, below); the browser connection
// (BrowserConnection.h) asks it for every request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Core/Values.h"

namespace TarnwickServer {

inline const std::string mainServerUrl = "http://www.kingdomofloathing.com/";
inline const std::string devServerUrl = "http://dev.kingdomofloathing.com/";

// What the route depends on, read off the request.
struct RouteRequest {
    std::string path;                   // the request URI's path
    std::optional<std::string> cookie;  // the first "Cookie" header
    KoL::FormFields form;               // the decoded body, absent when empty
};

// The values stored for a session id (its sessionmap row): either may be absent.
struct StoredSession {
    std::function<std::optional<std::string>(const std::string& sessionId)> characterName;
    std::function<std::optional<std::string>(const std::string& sessionId)> serverUrl;
};

struct Route {
    std::optional<std::string> sessionId;  // md5 of the PHPSESSID cookie value
    std::optional<std::string> characterName;
    std::string serverUrl;
    bool chat = false;
};

// The character is the posted "loginname" of a login POST, else the stored
// one; the server is `fixedServer` (TARNWICK_SERVER) when given, else (but
// for a login POST) the stored one, else the development server for the
// development characters, else the main server.
Route chooseRoute(const RouteRequest& request, const StoredSession& stored,
                  const std::optional<std::string>& fixedServer);
// TARNWICK_SERVER, the game server for every session: an absolute http URL,
// or nothing when unset or empty; any other value fails, naming the variable.
// Reads the environment.
inline constexpr const char* fixedServerVariable = "TARNWICK_SERVER";
std::optional<std::string> configuredServer();
// Whether the name is one of Brindle1 to Brindle10, without regard to case.
bool isDevelopmentName(const std::string& name);

}  // namespace TarnwickServer

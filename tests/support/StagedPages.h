// What the end-to-end tests do to the staged program over the playable game
// (support/PlayableGame.h) and read back from it: log in as its character,
// send the browser's cookie of that login, read the session map the login
// leaves in the data directory.
#pragma once

#include <string>
#include <vector>

#include "support/PlayableGame.h"
#include "support/StagedProxy.h"

namespace TestSupport {

// The cookie a browser sends after login(): the session the game handed out.
inline const std::string& kSessionCookie = kPlayableCookie;

// The browser's login form, posted as the game's own login page sends it.
HttpReply login(const StagedProxy& proxy);

// The rows of the session map in a data directory (session id, server URL,
// character name; NULL as "NULL"); none when there is no map.
std::vector<std::vector<std::string>> sessionRows(const std::string& dataDir);

}  // namespace TestSupport

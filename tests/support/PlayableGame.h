// A fake game with one character to play through the proxy end to end:
// Hero, in ascension 7 on day 3, with a login form, the status, the character
// pane and sheet, a main page and chat.
#pragma once

#include <string>

#include "support/FakeGameServer.h"

namespace TestSupport {

// The session id the game hands out at login, and the browser's cookie for it.
inline const std::string kPlayableSessionId = "abc123def";
inline const std::string kPlayableCookie = "PHPSESSID=abc123def";

void servePlayableGame(FakeGameServer& game);

}  // namespace TestSupport

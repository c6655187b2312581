// A fake game with one character to play through the proxy end to end:
// Hero, in ascension 7 on day 3, with a login form, the status, the character
// pane and sheet, a main page and chat. The character can go on to a new
// run or a new day (servePlayableProgress).
#pragma once

#include <string>

#include "support/FakeGameServer.h"

namespace TestSupport {

// The session id the game hands out at login, and the browser's cookie for it.
inline const std::string kPlayableSessionId = "abc123def";
inline const std::string kPlayableCookie = "PHPSESSID=abc123def";

void servePlayableGame(FakeGameServer& game);

// Where the character stands, as its pane and sheet show it: the default is
// ascension 7 (6 done) on day 3, at 1,234 turns, 34 of them this run.
struct PlayableProgress {
    int ascensionsDone = 6;
    int turnsPlayed = 1234;
    int turnsThisRun = 34;
    long long rollover = 1700000000;
    int dayThisRun = 3;

    // The first day of the next run, one turn later.
    PlayableProgress nextRun() const;
    // The next day of this run.
    PlayableProgress nextDay() const;
};

// Serves the character pane and sheet of that progress in place of the ones
// served so far.
void servePlayableProgress(FakeGameServer& game, const PlayableProgress& progress);

// Makes each login hand out a session of its own, as the game does: the
// first login's cookie is playableCookieOfLogin(1), the next one's (2), ...
void serveNewSessionPerLogin(FakeGameServer& game);
std::string playableCookieOfLogin(int login);

}  // namespace TestSupport

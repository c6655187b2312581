/*
 * Scripts a fake game server so that a proxy can log in and play one character through it.
 * servePlayableGame sets up the login, status, main page and chat routes and leaves the pane and
 * sheet to servePlayableProgress, which builds both from one PlayableProgress. A test moves the
 * character on by serving the result of nextRun or nextDay. serveNewSessionPerLogin takes over the
 * login route, so it has to come after servePlayableGame.
 */
#include "support/PlayableGame.h"

#include <atomic>
#include <memory>
#include <string>

namespace TestSupport {

void servePlayableGame(FakeGameServer& game) {
    game.route("/login.php", [](const RecordedRequest& request) -> std::optional<std::string> {
        // A POST logs in whatever name and password it carries; other methods get the form.
        if (request.method == "POST") return FakeGameServer::loginRedirect(kPlayableSessionId, "/main.php");
        return FakeGameServer::html(
            "<html><body><form method=post action=\"login.php\"><input name=loginname>"
            "<input type=hidden name=password value=\"\"><input type=hidden name=secure value=1>"
            "<input type=submit value=Login></form></body></html>");
    });
    // These turns match the default progress and stay at 34 when another progress is served later.
    game.route("/api.php", Reply{200, "OK", {{"Content-Type", "application/json"}},
                                 R"({"status":{"turnsthisrun":"34","name":"Hero"},"inventory":{"1":"2","25":3}})"});
    servePlayableProgress(game, PlayableProgress{});
    game.route("/main.php", Reply{200, "OK", {{"Content-Type", "text/html"}},
                                  "<html><body><div style='overflow: auto'><center><table>the main "
                                  "page</table></center></div></body></html>"});
    game.route("/newchatmessages.php", Reply{200, "OK", {}, "chat text"});
}

namespace {
// A number as the game prints it, with thousands separators: 1,234.
std::string withSeparators(long long number) {
    const std::string digits = std::to_string(number);
    std::string shown;
    // A comma goes in where a multiple of three digits is left: 1234 has three left at i = 1 and
    // gives "1,234". The test for i > 0 keeps 123456 from starting with a comma.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) shown += ',';
        shown += digits[i];
    }
    return shown;
}
}  // namespace

// Works on a copy. From the defaults: 7 ascensions done, 1235 turns played, 0 this run, day 1,
// with the rollover unchanged.
PlayableProgress PlayableProgress::nextRun() const {
    PlayableProgress next = *this;
    ++next.ascensionsDone;
    ++next.turnsPlayed;
    next.turnsThisRun = 0;
    next.dayThisRun = 1;
    return next;
}

// Moves the rollover on by 86400 seconds, from 1700000000 to 1700086400, and leaves the turn
// counts alone.
PlayableProgress PlayableProgress::nextDay() const {
    PlayableProgress next = *this;
    next.rollover += 86400;
    ++next.dayThisRun;
    return next;
}

void servePlayableProgress(FakeGameServer& game, const PlayableProgress& progress) {
    // The two turn counters carry separators, while the rollover is written as plain digits.
    game.route("/charpane.php",
               Reply{200, "OK", {{"Content-Type", "text/html"}},
                     "<html><a target=mainpane href=\"charsheet.php\"><b>Hero</b></a>"
                     "<script>var turnsplayed = " + withSeparators(progress.turnsPlayed) +
                         ";\nvar turnsthisrun = " + withSeparators(progress.turnsThisRun) +
                         ";\nvar rollover = " + std::to_string(progress.rollover) +
                         ";\nvar pwdhash = \"0123abcd\";</script></html>"});
    game.route("/charsheet.php",
               Reply{200, "OK", {{"Content-Type", "text/html"}},
                     "<table><tr><td align=right><a href=x>Ascensions:</a></td><td><b>" +
                         std::to_string(progress.ascensionsDone) +
                         "</b></td></tr>"
                         "<tr><td align=right>Days Played (this run):</td><td><b>" +
                         std::to_string(progress.dayThisRun) +
                         "</b></td></tr>"
                         "<tr><td align=right>Days Played (total):</td><td><b>900</b></td></tr>"
                         "<tr><td align=right>Sign:</td><td><b>Wallaby</b></td></tr></table>"});
}


void serveNewSessionPerLogin(FakeGameServer& game) {
    // The handler outlives this call and may be copied, so the count is shared by pointer; it is
    // atomic because requests may be answered on several threads.
    auto logins = std::make_shared<std::atomic<int>>(0);
    game.route("/login.php", [logins](const RecordedRequest&) -> std::optional<std::string> {
        return FakeGameServer::loginRedirect("sess" + std::to_string(++*logins), "/main.php");
    });
}

// Has to build the same id as the handler above, whose count is raised before use and so starts at
// 1.
std::string playableCookieOfLogin(int login) { return "PHPSESSID=sess" + std::to_string(login); }

}  // namespace TestSupport

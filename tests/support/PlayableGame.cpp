/*
 * Gives a server the fixed routes of one playable character. The replies ignore cookies and
 * queries, and only the login route looks at the request at all. Values shown on several pages,
 * such as the name and the 34 turns this run, must be changed together.
 */
#include "support/PlayableGame.h"

namespace TestSupport {

void servePlayableGame(FakeGameServer& game) {
    // A POST succeeds whatever name or password it carries; other methods get the form.
    game.route("/login.php", [](const RecordedRequest& request) -> std::optional<std::string> {
        if (request.method == "POST") return FakeGameServer::loginRedirect(kPlayableSessionId, "/main.php");
        return FakeGameServer::html(
            "<html><body><form method=post action=\"login.php\"><input name=loginname>"
            "<input type=hidden name=password value=\"\"><input type=hidden name=secure value=1>"
            "<input type=submit value=Login></form></body></html>");
    });
    // The inventory counts mix a string ("2") and a number (3), so a reader meets both forms.
    game.route("/api.php", Reply{200, "OK", {{"Content-Type", "application/json"}},
                                 R"({"status":{"turnsthisrun":"34","name":"Hero"},"inventory":{"1":"2","25":3}})"});
    game.route("/charpane.php",
               Reply{200, "OK", {{"Content-Type", "text/html"}},
                     "<html><a target=mainpane href=\"charsheet.php\"><b>Hero</b></a>"
                     "<script>var turnsplayed = 1,234;\nvar turnsthisrun = 34;\nvar rollover = 1700000000;\n"
                     "var pwdhash = \"0123abcd\";</script></html>"});
    // Six ascensions are behind the character, so the current one is 6 + 1 = 7. The run's 3 days
    // and the total of 900 differ, so mixing up the rows shows.
    game.route("/charsheet.php",
               Reply{200, "OK", {{"Content-Type", "text/html"}},
                     "<table><tr><td align=right><a href=x>Ascensions:</a></td><td><b>6</b></td></tr>"
                     "<tr><td align=right>Days Played (this run):</td><td><b>3</b></td></tr>"
                     "<tr><td align=right>Days Played (total):</td><td><b>900</b></td></tr>"
                     "<tr><td align=right>Sign:</td><td><b>Wallaby</b></td></tr></table>"});
    game.route("/main.php", Reply{200, "OK", {{"Content-Type", "text/html"}},
                                  "<html><body><div style='overflow: auto'><center><table>the main "
                                  "page</table></center></div></body></html>"});
    game.route("/newchatmessages.php", Reply{200, "OK", {}, "chat text"});
}

}  // namespace TestSupport

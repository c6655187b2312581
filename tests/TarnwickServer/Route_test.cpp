/*
 * Checks how chooseRoute turns a request's path, cookie and login form into a character, a server,
 * a session id and a chat flag. The session store is replaced by a pair of lookup functions,
 * backed by a map in one test and by a counter in another. Together the cases fix the order of
 * precedence for the server: a fixed one first, then for a login post the one its name calls for,
 * then the stored one, and the main server when nothing else decides.
 */
#include "TarnwickServer/Route.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KoL/Util.h"

using namespace TarnwickServer;

namespace {

// A sessionmap as the route choice sees it: session id -> (character, server).
TarnwickServer::StoredSession storedRows(std::map<std::string, std::pair<std::string, std::string>> rows) {
    // Both lookups share ownership of one map, so it lives as long as either of them, well past
    // the end of this function.
    auto shared = std::make_shared<decltype(rows)>(std::move(rows));
    // The order matters: the character lookup comes first, the server lookup second. Both return
    // strings, so swapping them would still compile.
    return {[shared](const std::string& id) -> std::optional<std::string> {
                auto it = shared->find(id);
                if (it == shared->end()) return std::nullopt;
                return it->second.first;
            },
            [shared](const std::string& id) -> std::optional<std::string> {
                auto it = shared->find(id);
                if (it == shared->end()) return std::nullopt;
                return it->second.second;
            }};
}

}  // namespace

TEST(RouteChoice, FindsCharacterServerAndQueue) {
    const std::string cookie = "PHPSESSID=abc";
    // Rows are keyed by the MD5 of the cookie's value, not by the value itself. PHPSESSID=abc
    // finds Hero only through this key, while PHPSESSID=zzz hashes to a key without a row.
    const std::string id = KoL::Util::md5hex("abc");
    const auto stored = storedRows({{id, {"Hero", "http://stored.test/"}}});
    const KoL::Params login{{"loginname", "brindle7"}, {"password", ""}};
    struct Case {
        const char* name;
        RouteRequest request;
        std::optional<std::string> fixed;
        std::optional<std::string> character;
        std::string server;
        bool chat;
    };
    // For a login post the form decides, although the cookie still leads to Hero: brindle7 goes to
    // the development server, Brindle11 is past the range and goes to the main one. Without a form
    // the same path is routed like any other page.
    const std::vector<Case> cases = {
        {"stored session", {"/main.php", cookie, std::nullopt}, std::nullopt, "Hero", "http://stored.test/", false},
        {"fixed server wins", {"/main.php", cookie, std::nullopt}, "http://fixed.test/", "Hero", "http://fixed.test/",
         false},
        {"no cookie", {"/main.php", std::nullopt, std::nullopt}, std::nullopt, std::nullopt, mainServerUrl, false},
        {"unknown session", {"/main.php", "PHPSESSID=zzz", std::nullopt}, std::nullopt, std::nullopt, mainServerUrl,
         false},
        {"login post ignores the stored server", {"/login.php", cookie, login}, std::nullopt, "brindle7", devServerUrl,
         false},
        {"login post of another name", {"/login.php", cookie, KoL::Params{{"loginname", "Brindle11"}}}, std::nullopt,
         "Brindle11", mainServerUrl, false},
        {"login get uses the stored values", {"/login.php", cookie, std::nullopt}, std::nullopt, "Hero",
         "http://stored.test/", false},
        {"chat path", {"/newchatmessages.php", cookie, std::nullopt}, std::nullopt, "Hero", "http://stored.test/",
         true},
        {"chat paths keep their case", {"/NewChatMessages.php", cookie, std::nullopt}, std::nullopt, "Hero",
         "http://stored.test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Route route = chooseRoute(c.request, stored, c.fixed);
        EXPECT_EQ(route.characterName, c.character);
        EXPECT_EQ(route.serverUrl, c.server);
        EXPECT_EQ(route.chat, c.chat);
        // The id is expected even where no row matches or a login post ignores the row; it is
        // absent only without a cookie.
        EXPECT_EQ(route.sessionId, c.request.cookie ? KoL::Util::sessionIdFromCookie(c.request.cookie) : std::nullopt);
    }
}

TEST(RouteChoice, DevelopmentNamesAreBrindleOneToTenInAnyCase) {
    for (const char* name : {"Brindle1", "brindle3", "BRINDLE10", "bRiNdLe5"}) EXPECT_TRUE(isDevelopmentName(name)) << name;
    // Just outside the rule on each side: 0 and 11 miss the range, 01 has a leading zero, and the
    // others lack a number or have a character too many before or after the name.
    for (const char* name : {"Brindle0", "Brindle11", "Brindle01", "Brindle", "xBrindle1", "Brindle1 "})
        EXPECT_FALSE(isDevelopmentName(name)) << name;
}

TEST(RouteChoice, AStoredServerIsAskedForOnlyWhenItCanDecide) {
    int serverLookups = 0;
    // The character lookup succeeds for any id, so a count of zero cannot come from the session
    // being unknown.
    TarnwickServer::StoredSession counting{[](const std::string&) { return std::optional<std::string>("Hero"); },
                                           [&](const std::string&) {
                                               ++serverLookups;
                                               return std::optional<std::string>("http://stored.test/");
                                           }};
    // Three requests where a stored server could change nothing: a fixed server is given, a login
    // post is made (even with an empty form), or there is no cookie to look up.
    chooseRoute({"/main.php", "PHPSESSID=abc", std::nullopt}, counting, "http://fixed.test/");
    chooseRoute({"/login.php", "PHPSESSID=abc", KoL::Params{}}, counting, std::nullopt);
    chooseRoute({"/main.php", std::nullopt, std::nullopt}, counting, std::nullopt);
    EXPECT_EQ(serverLookups, 0);
    // The counterpart that gives the zero its meaning: with a cookie, no form and no fixed server
    // the lookup does run, and just once.
    chooseRoute({"/main.php", "PHPSESSID=abc", std::nullopt}, counting, std::nullopt);
    EXPECT_EQ(serverLookups, 1);
}

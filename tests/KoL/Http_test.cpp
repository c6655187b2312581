#include "KoL/Http.h"

#include <gtest/gtest.h>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Network.h"
#include "support/FakeGameServer.h"

using namespace KoL;
using TestSupport::FakeGameServer;
using TestSupport::RecordedRequest;
using TestSupport::Reply;

namespace {

// The parse result is dereferenced unchecked, so the text must be known to parse as an absolute
// URI.
Uri absolute(const std::string& text) { return *Uri::parseAbsolute(text); }
Uri reference(const std::string& text) { return *Uri::parseReference(text); }

// Holds two pairs so that a replaced cookie can be told from an extended one: once a redirect sets
// a new session, theme=dark must be gone too.
const std::string browserCookie = "PHPSESSID=browsersession; theme=dark";

// A 302 that sets two cookies around its Location.
Reply twoCookieRedirect(const std::string& location) {
    // The second cookie is there to be passed over: the next request carries PHPSESSID alone,
    // while both pairs can still turn up in the page's headers.
    return Reply{302, "Found",
                 {{"Set-Cookie", "PHPSESSID=fresh123; path=/"},
                  {"Location", location},
                  {"Set-Cookie", "appserver=www7; path=/"}},
                 "moved"};
}

class HttpTest : public testing::Test {
protected:
    Http::RequestContext context(std::optional<std::string> cookie = browserCookie) {
        return {std::move(cookie), "test-agent/1", absolute(game.url()), channel, {}};
    }
    // Channel requests go out as built; the one-shot client adds "Connection: close".
    static bool onChannel(const RecordedRequest& request) { return !request.header("Connection"); }

    FakeGameServer game;
    ChannelRef channel = Network::connchan(game.url(), {});
};

TEST_F(HttpTest, RelativeUrisResolveAgainstTheGameServer) {
    game.route("/main.php", FakeGameServer::html("main page"));
    // One path with a leading slash, one without, and one with a query. The first two must reach
    // the server as the same target, and the third is answered by the route registered without its
    // query.
    const std::string uris[] = {"/main.php", "main.php", "/main.php?which=1"};
    for (bool pipe : {true, false}) {
        for (const auto& text : uris) {
            SCOPED_TRACE(text + (pipe ? " pipe" : " single"));
            // Without this the count of 1 and the index 0 below would hold for the first pass
            // alone.
            game.clearRequests();
            Uri uri = reference(text);
            PageResult page = pipe ? Http::requestPipe(uri, std::nullopt, context())
                                   : Http::requestSingle(uri, std::nullopt, context(), false);
            EXPECT_EQ(page.body, "main page");
            EXPECT_EQ(page.finalUri, *uri.resolvedAgainst(absolute(game.url())));
            // The server's URL already ends in a slash, so a leading one is cut from the text:
            // "/main.php?which=1" gives the URL followed by "main.php?which=1".
            EXPECT_EQ(page.finalUri.toString(), game.url() + text.substr(text[0] == '/' ? 1 : 0));
            // An ASSERT, because the next line indexes the list and must not run on an empty one.
            ASSERT_EQ(game.requestCount(), 1u);
            auto request = game.requests()[0];
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.target, text[0] == '/' ? text : "/" + text);
            EXPECT_EQ(request.header("Host"), game.host());
            EXPECT_EQ(request.header("Cookie"), browserCookie);
            EXPECT_EQ(request.header("User-Agent"), "test-agent/1");
            EXPECT_EQ(onChannel(request), pipe);
            ASSERT_FALSE(page.headers.empty());
            EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string>("Content-Type", "text/html; charset=UTF-8")));
        }
    }
}

// A POST answered by a 302 is followed by a GET without body or Content-Type. Both requests stay
// on the channel, since the Location has no host of its own.
TEST_F(HttpTest, PipePostRedirectedFollowsWithGetOnTheChannelAndTheNewCookie) {
    game.route("/login.php", twoCookieRedirect("/main.php"));
    game.route("/main.php", FakeGameServer::html("welcome", {{"Set-Cookie", "late=1"}}));
    testing::internal::CaptureStdout();
    PageResult page = Http::requestPipe(reference("/login.php"), Params{{"loginname", "Someone"}}, context());
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(page.body, "welcome");
    EXPECT_EQ(page.finalUri.toString(), game.url() + "main.php");
    // The redirect's pairs come first and in their order, Location included, then those of the
    // final page. The one Content-Length is that of "welcome", 7 bytes; the redirect's own is left
    // out.
    HeaderPairs expected{{"Set-Cookie", "PHPSESSID=fresh123; path=/"},
                         {"Location", "/main.php"},
                         {"Set-Cookie", "appserver=www7; path=/"},
                         {"Content-Type", "text/html; charset=UTF-8"},
                         {"Set-Cookie", "late=1"},
                         {"Content-Length", "7"}};
    EXPECT_EQ(page.headers, expected);

    auto requests = game.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "loginname=Someone");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/main.php");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].header("Content-Type"));
    // The new cookie replaces the browser's whole string instead of being merged into it. Its
    // attributes are cut at the semicolon, and appserver, the second Set-Cookie, is not sent.
    EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=fresh123");
    EXPECT_TRUE(onChannel(requests[0]) && onChannel(requests[1]));
    // The cookie's value is a session credential: only its name is shown.
    EXPECT_EQ(out, "set-cookie_pipe: PHPSESSID\nset-cookie_pipe: late\n");
}

// Same exchange as on the pipe, but the single way drops the redirect's Location and keeps just
// its two Set-Cookie pairs ahead of the final page's headers.
TEST_F(HttpTest, SingleKeepsOnlySetCookiePairsOfRedirects) {
    game.route("/login.php", twoCookieRedirect("/main.php"));
    game.route("/main.php", FakeGameServer::html("welcome"));
    testing::internal::CaptureStdout();
    PageResult page = Http::requestSingle(reference("/login.php"), Params{{"a", "1"}}, context(), false);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(page.body, "welcome");
    HeaderPairs expected{{"Set-Cookie", "PHPSESSID=fresh123; path=/"},
                         {"Set-Cookie", "appserver=www7; path=/"},
                         {"Content-Type", "text/html; charset=UTF-8"},
                         {"Content-Length", "7"}};
    EXPECT_EQ(page.headers, expected);
    auto requests = game.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=fresh123");
    // The request after the redirect is again made by the one-shot client, not moved to the
    // channel.
    EXPECT_EQ(requests[1].header("Connection"), "close");
    EXPECT_EQ(out, "set-cookie_single: PHPSESSID\n");
}

// With the last argument true the 302 is handed back as the page: its body, its full headers and
// the address first asked for. Its cookie is still reported on stdout, although no further request
// uses it.
TEST_F(HttpTest, SingleWithKeepReturnsTheRedirectItself) {
    game.route("/login.php", twoCookieRedirect("/main.php"));
    testing::internal::CaptureStdout();
    PageResult page = Http::requestSingle(reference("/login.php"), Params{}, context(std::nullopt), true);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(page.body, "moved");
    EXPECT_EQ(page.finalUri.toString(), game.url() + "login.php");
    EXPECT_EQ(page.headers.size(), 4u);  // the three given and Content-Length
    EXPECT_EQ(game.requestCount(), 1u);
    EXPECT_FALSE(game.requests()[0].header("Cookie"));
    EXPECT_EQ(out, "set-cookie_single: PHPSESSID\n");
}

// A relative Location is joined to the server's address, not to the redirecting page's.
// "sub2/other.php" sent by /sub1/page.php therefore means /sub2/other.php; resolving it by the
// page would ask for /sub1/sub2/other.php, which has no route here.
TEST_F(HttpTest, RedirectTargetsResolveAgainstTheServerNotThePage) {
    game.route("/sub1/page.php", FakeGameServer::redirect("sub2/other.php"));
    game.route("/sub2/other.php", FakeGameServer::html("other"));
    for (bool pipe : {true, false}) {
        game.clearRequests();
        PageResult page = pipe ? Http::requestPipe(reference("/sub1/page.php"), std::nullopt, context())
                               : Http::requestSingle(reference("/sub1/page.php"), std::nullopt, context(), false);
        EXPECT_EQ(page.body, "other");
        EXPECT_EQ(page.finalUri.toString(), game.url() + "sub2/other.php");
        // Index 1 is the request that followed the redirect; at() throws if that request was not
        // made.
        EXPECT_EQ(game.requests().at(1).target, "/sub2/other.php");
    }
}

// A Location with blanks does not parse as it stands. The failure is printed with the text as
// received, then the text is read again with a plus for each blank, in path and query alike:
// "/show player.php?who=a b" becomes "/show+player.php?who=a+b".
TEST_F(HttpTest, BlanksInLocationAreReadAsPlus) {
    game.route("/go.php", FakeGameServer::redirect("/show player.php?who=a b"));
    // Routed with the plus because the server sees it literally in the path.
    game.route("/show+player.php", FakeGameServer::html("found"));
    for (bool pipe : {true, false}) {
        game.clearRequests();
        testing::internal::CaptureStdout();
        PageResult page = pipe ? Http::requestPipe(reference("/go.php"), std::nullopt, context())
                               : Http::requestSingle(reference("/go.php"), std::nullopt, context(), false);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "parseuriref fail: \"/show player.php?who=a b\"\n");
        EXPECT_EQ(page.body, "found");
        EXPECT_EQ(game.requests().at(1).target, "/show+player.php?who=a+b");
    }
}

// "%zz" is no valid percent escape, and there is no blank whose replacement could mend it, so the
// request ends in a UserError. The parse failure is printed once, not a second time for the
// repaired reading.
TEST_F(HttpTest, UnreadableLocationFails) {
    game.route("/go.php", FakeGameServer::redirect("/bad%zzpath"));
    testing::internal::CaptureStdout();
    EXPECT_THROW(Http::requestPipe(reference("/go.php"), std::nullopt, context()), UserError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "parseuriref fail: \"/bad%zzpath\"\n");
}

// A 302 with no Location leaves nothing to follow. It counts as the final page, with its own body,
// headers and address, and is not an error.
TEST_F(HttpTest, RedirectWithoutLocationIsTheFinalPage) {
    game.routeRaw("/odd.php", FakeGameServer::redirectWithoutLocation(302));
    for (bool pipe : {true, false}) {
        game.clearRequests();
        PageResult page = pipe ? Http::requestPipe(reference("/odd.php"), std::nullopt, context())
                               : Http::requestSingle(reference("/odd.php"), std::nullopt, context(), false);
        EXPECT_EQ(page.body, "moved somewhere");
        EXPECT_EQ(page.finalUri.toString(), game.url() + "odd.php");
        EXPECT_EQ(page.headers.at(0), (std::pair<std::string, std::string>("Content-Type", "text/html")));
        EXPECT_EQ(game.requestCount(), 1u);
    }
}

// The number of redirects alone ends a loop; a repeated address is not recognised as one. Giving
// up means a UserError, not the last redirect returned as a page.
TEST_F(HttpTest, RedirectLoopsAreGivenUp) {
    game.route("/loop.php", FakeGameServer::redirect("/loop.php"));
    for (bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "pipe" : "single");
        game.clearRequests();
        EXPECT_THROW(pipe ? Http::requestPipe(reference("/loop.php"), std::nullopt, context())
                          : Http::requestSingle(reference("/loop.php"), std::nullopt, context(), false),
                     UserError);
        // The first request and the 20 redirects followed.
        EXPECT_EQ(game.requestCount(), static_cast<std::size_t>(Http::maxRedirects + 1));
    }
}

TEST_F(HttpTest, TwentyRedirectsInARowAreStillFollowed) {
    for (int i = 0; i < Http::maxRedirects; ++i)
        game.route("/r" + std::to_string(i) + ".php", FakeGameServer::redirect("/r" + std::to_string(i + 1) + ".php"));
    game.route("/r" + std::to_string(Http::maxRedirects) + ".php", FakeGameServer::html("end"));
    EXPECT_EQ(Http::requestPipe(reference("/r0.php"), std::nullopt, context()).body, "end");
}

// Adds a second server on a port of its own, as the target of absolute redirects. Its loop page
// names itself by absolute address, so that all hops after the first stay on that server.
class RemoteRedirectTest : public HttpTest {
protected:
    void SetUp() override {
        other.route("/land.php", FakeGameServer::html("landed"));
        other.route("/loop.php", FakeGameServer::redirect(other.url() + "loop.php"));
    }
    FakeGameServer other;
};

// An absolute Location takes the pipe request off the channel: the rest is fetched by the one-shot
// client, which is why the landing request carries "Connection: close" and the second server's
// Host.
TEST_F(RemoteRedirectTest, AbsoluteRedirectOnThePipeContinuesOnItsOwnConnection) {
    std::string target = other.url() + "land.php";
    game.route("/away.php", FakeGameServer::redirect(target, {{"Set-Cookie", "PHPSESSID=fresh123; path=/"}}));
    testing::internal::CaptureStdout();
    PageResult page = Http::requestPipe(reference("/away.php"), std::nullopt, context());
    std::string out = testing::internal::GetCapturedStdout();

    // The cookie is reported before the move is announced, so it has already been taken from the
    // 302 when the new connection is made.
    EXPECT_EQ(out, "set-cookie_pipe: PHPSESSID\n==> remote redirected " + game.url() + "away.php -> " + target + "\n");
    EXPECT_EQ(page.body, "landed");
    EXPECT_EQ(page.finalUri.toString(), target);
    // Differs from a redirect within the channel, where the 302's pairs stay in front of the final
    // page's. The length 6 is that of "landed".
    HeaderPairs landing{{"Content-Type", "text/html; charset=UTF-8"}, {"Content-Length", "6"}};
    EXPECT_EQ(page.headers, landing);  // the 302's pairs are not kept
    ASSERT_EQ(other.requestCount(), 1u);
    auto request = other.requests()[0];
    EXPECT_EQ(request.header("Connection"), "close");
    EXPECT_EQ(request.header("Host"), other.host());
    // The same host as the game server: the new cookie goes along.
    EXPECT_EQ(request.header("Cookie"), "PHPSESSID=fresh123");
}

// The page is still fetched from the foreign host, but without any Cookie header. Hosts are
// compared by name, so it does not help that both names reach the same machine.
TEST_F(RemoteRedirectTest, CookieStaysWithTheGameServersHost) {
    // 127.0.0.1 and localhost are different hosts to a cookie.
    std::string foreign = "http://localhost:" + std::to_string(other.port()) + "/land.php";
    game.route("/away.php", FakeGameServer::redirect(foreign));
    for (bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "pipe" : "single");
        other.clearRequests();
        testing::internal::CaptureStdout();
        PageResult page = pipe ? Http::requestPipe(reference("/away.php"), std::nullopt, context())
                               : Http::requestSingle(reference("/away.php"), std::nullopt, context(), false);
        // Ends the capture and drops the text, which keeps the redirect notices out of the test's
        // output.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(page.body, "landed");
        ASSERT_EQ(other.requestCount(), 1u);
        EXPECT_FALSE(other.requests()[0].header("Cookie"));
    }
}

// One request goes to the game server and 20 to the other, 21 in all. If the count began anew on
// leaving the channel, the other server alone would get 21 and the sum would be 22.
TEST_F(RemoteRedirectTest, RedirectCountCarriesOverToTheOwnConnections) {
    game.route("/away.php", FakeGameServer::redirect(other.url() + "loop.php"));
    testing::internal::CaptureStdout();
    EXPECT_THROW(Http::requestPipe(reference("/away.php"), std::nullopt, context()), UserError);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(game.requestCount() + other.requestCount(), static_cast<std::size_t>(Http::maxRedirects + 1));
}

// The https target names the second server's real port and a page it does serve, so the scheme is
// what rules it out. Both ways of fetching throw, and no request arrives there.
TEST_F(RemoteRedirectTest, OnlyHttpTargetsAreFollowed) {
    for (std::string target : {"https://127.0.0.1:" + std::to_string(other.port()) + "/land.php",
                               std::string("ftp://127.0.0.1/land.php")}) {
        game.route("/away.php", FakeGameServer::redirect(target));
        for (bool pipe : {true, false}) {
            SCOPED_TRACE(target + (pipe ? " pipe" : " single"));
            EXPECT_THROW(pipe ? Http::requestPipe(reference("/away.php"), std::nullopt, context())
                              : Http::requestSingle(reference("/away.php"), std::nullopt, context(), false),
                         UserError);
        }
    }
    EXPECT_EQ(other.requestCount(), 0u);
}

TEST(CookieMayGoTo, SameHostOrTheGamesDomain) {
    struct Case {
        std::string host, gameHost;
        bool allowed;
    };
    const Case cases[] = {
        {"www.game.com", "www.game.com", true},
        {"WWW.Game.COM", "www.game.com", true},
        {"game.com", "www.game.com", true},
        {"dev.game.com", "www.game.com", true},
        {"a.b.game.com", "www.game.com", true},
        {"evilgame.com", "www.game.com", false},
        {"game.com.evil.org", "www.game.com", false},
        {"other.com", "www.game.com", false},
        {"com", "www.game.com", false},
        {"dev.game.com", "game.com", true},
        {"other.com", "game.com", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"localhost", "127.0.0.1", false},
        {"", "www.game.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Http::cookieMayGoTo(c.host, c.gameHost), c.allowed) << c.host << " from " << c.gameHost;
}

// Relative request URIs need an absolute base. Both ways check this before sending: the channel in
// the copied context is still the fixture's own, yet the server records no request.
TEST_F(HttpTest, ServerUriMustBeAbsolute) {
    Http::RequestContext relative = context();
    relative.serverUri = reference("/");
    EXPECT_THROW(Http::requestSingle(reference("/main.php"), std::nullopt, relative, false), UserError);
    EXPECT_THROW(Http::requestPipe(reference("/main.php"), std::nullopt, relative), UserError);
    EXPECT_EQ(game.requestCount(), 0u);
}

TEST_F(HttpTest, DownloadReturnsTheBodyWhateverTheStatus) {
    game.route("/moved.txt", Reply{302, "Found", {{"Location", "/elsewhere.txt"}}, "moved body"});
    game.route("/missing.txt", Reply{404, "Not Found", {}, "no such file"});
    EXPECT_EQ(Http::downloadUrl(absolute(game.url() + "missing.txt"), nullptr), "no such file");
    EXPECT_EQ(Http::downloadUrl(absolute(game.url() + "moved.txt"), nullptr), "moved body");
    for (const auto& request : game.requests()) {
        EXPECT_FALSE(request.header("Cookie"));
        EXPECT_EQ(request.header("User-Agent"), "tarnwick/2.17b-vostel");
    }
    EXPECT_EQ(game.requestCount(), 2u);
}

}  // namespace

TEST(FirstSetCookie, TheFirstValueWholeOrNothing) {
    struct Case {
        HeaderPairs headers;
        std::optional<std::string> cookie;
    };
    // The value comes back whole, with attributes such as "; path=/" still on it. An empty first
    // value counts as found: the result is "" and not std::nullopt, and the search does not go on
    // to second=2.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"Location", "/x"}, {"Content-Type", "text/html"}}, std::nullopt},
        {{{"Location", "/x"}, {"Set-Cookie", "PHPSESSID=a1; path=/"}}, "PHPSESSID=a1; path=/"},
        {{{"Set-Cookie", "first=1"}, {"Set-Cookie", "second=2"}}, "first=1"},
        {{{"Set-Cookie", ""}, {"Set-Cookie", "second=2"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Http::firstSetCookie(c.headers), c.cookie) << Printed::show(c.headers);
}

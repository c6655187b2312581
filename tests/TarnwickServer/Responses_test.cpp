/*
 * Compares what the response builders and the error pages produce with exact expected bytes and
 * header pairs. A response goes through onTheWire, which sends it over a socket pair and returns
 * what the other end received, so status line, header order and body are checked together. The
 * remaining tests look at the record itself, or at the advice text chosen for a failure.
 */
#include "TarnwickServer/Responses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Errors.h"
#include "support/SocketPair.h"

using namespace TarnwickServer;
using KoL::HeaderPairs;
using KoL::HttpLowlevel::headerPairs;

namespace {

// Parsed before any test runs and dereferenced unchecked, so the text has to stay a valid absolute
// address. It appears in none of the expected bytes below: the redirect's Location, for one, stays
// /main.php as given.
const KoL::Uri page = *KoL::Uri::parseAbsolute("http://www.game.test/main.php");

// The bytes the browser receives for a response.
std::string onTheWire(const Response& response) {
    TestSupport::SocketPair pair;
    KoL::HttpLowlevel::sendResponse(pair.stream(), response);
    // Closed before the bytes are read back, so anything the closing might add to the response
    // would show in the comparison too.
    KoL::HttpLowlevel::closeConnection(pair.stream());
    return pair.written();
}

}  // namespace

TEST(ResponseBuilders, BuildTheRecordsTheHandlersAnswerWith) {
    struct Case {
        const char* name;
        Response response;
        std::string wire;
    };
    // The two headers that the html and redirect builders append after the caller's own;
    // plainResponse and makeResponse add none. No Content-Length is expected anywhere, so it is
    // the close that ends the body for the browser.
    const std::string standard = "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n";
    // A caller's Content-Type does not replace the builder's: for "x" with text/plain both lines
    // go out, text/plain first.
    const std::vector<Case> cases = {
        {"html page", htmlResponse("abc", page, {}), "HTTP/1.1 200 \r\n" + standard + "\r\nabc"},
        {"login redirect", redirectResponse("", page, {{"Set-Cookie", "PHPSESSID=1"}, {"Location", "/main.php"}}),
         "HTTP/1.1 302 \r\nSet-Cookie: PHPSESSID=1\r\nLocation: /main.php\r\n" + standard + "\r\n"},
        {"chat answer", plainResponse("chat text", page, {}), "HTTP/1.1 200 \r\n\r\nchat text"},
        {"extra content type comes first",
         htmlResponse("x", page, {{"Content-Type", "text/plain"}}),
         "HTTP/1.1 200 \r\nContent-Type: text/plain\r\n" + standard + "\r\nx"},
        {"names as given", plainResponse("", page, {{"x-lower", "v"}}), "HTTP/1.1 200 \r\nx-lower: v\r\n\r\n"},
        {"general builder", makeResponse({4, 0, 4}, {{"Server", "t"}}, "no"), "HTTP/1.1 404 \r\nServer: t\r\n\r\nno"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty reason is why each expected status line has a space right before its line end,
        // as in "HTTP/1.1 200 ".
        EXPECT_EQ(c.response.reason, "");
        EXPECT_EQ(onTheWire(c.response), c.wire);
    }
}

TEST(ResponseBuilders, KeepTheBodyAndTheHeaderOrderUnchanged) {
    // The length 4 is needed: without it the string would end at the leading NUL and be empty, and
    // the test would no longer cover NUL, line ends and a byte that is not UTF-8.
    const std::string body = std::string("\0\r\n\xff", 4) + "</html>";
    Response html = htmlResponse(body, page, {{"A", "1"}, {"B", "2"}});
    EXPECT_EQ(html.code, (KoL::HttpLowlevel::StatusCode{2, 0, 0}));
    EXPECT_EQ(html.body, body);
    HeaderPairs expected{{"A", "1"},
                         {"B", "2"},
                         {"Content-Type", "text/html; charset=UTF-8"},
                         {"Cache-Control", "no-cache"}};
    EXPECT_EQ(headerPairs(html.headers), expected);
    EXPECT_EQ(redirectResponse("", page, {}).code, (KoL::HttpLowlevel::StatusCode{3, 0, 2}));
    EXPECT_TRUE(plainResponse("", page, {}).headers.empty());
}

TEST(ErrorPages, OnePlainSentenceEscapedAndWrapped) {
    // The quotes, angle brackets and ampersand must each be escaped exactly once. Were & replaced
    // after <, the "&lt;" already made would turn into "&amp;lt;".
    Response response = errorPage({5, 0, 2}, "No log named \"<b>\" & co; see /custom-logs.");
    EXPECT_EQ(onTheWire(response),
              "HTTP/1.1 502 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
              "<html><head><title>tarnwick</title></head><body>"
              "<p style=\"white-space: pre-wrap; overflow-wrap: anywhere\">"
              "No log named &quot;&lt;b&gt;&quot; &amp; co; see /custom-logs.</p></body></html>");
}

// What the player reads for each kind of failure: never the developer's
// text, which stays on the console.
TEST(ErrorPages, TheAdviceFollowsTheKindOfFailure) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string begins;
    };
    // Where the constructor takes a text, it is "detail x1", so one search finds a leak from any
    // kind. The last three share one general sentence; the 42 checks that a thrown value outside
    // std::exception still gets advice.
    const std::vector<Case> cases{
        {"advised", std::make_exception_ptr(KoL::AdvisedError("detail x1", "Do this.")), "Do this."},
        {"logged out", std::make_exception_ptr(KoL::ConnectionException::notLoggedIn()),
         "The game says this browser session is not logged in"},
        {"another page", std::make_exception_ptr(KoL::ConnectionException::getMismatch("detail x1")),
         "The game answered with another page"},
        {"not JSON", std::make_exception_ptr(KoL::ConnectionException::pageError("detail x1")),
         "The game's answer was not in a form tarnwick can read"},
        {"connection or file", std::make_exception_ptr(KoL::IOError("detail x1")), "tarnwick could not reach the game"},
        {"refused", std::make_exception_ptr(KoL::UserError("detail x1")), "Something went wrong inside tarnwick"},
        {"bug", std::make_exception_ptr(std::logic_error("detail x1")), "Something went wrong inside tarnwick"},
        {"not an exception", std::make_exception_ptr(42), "Something went wrong inside tarnwick"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string advice = adviceFor(c.error);
        // rfind from position 0 can match only at the very start, so this is a prefix test; the
        // rest of the sentence may change freely.
        EXPECT_EQ(advice.rfind(c.begins, 0), 0u) << advice;
        EXPECT_EQ(advice.find("detail x1"), std::string::npos) << advice;
        EXPECT_EQ(advice.find('\n'), std::string::npos) << advice;
    }
}

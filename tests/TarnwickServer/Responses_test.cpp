#include "TarnwickServer/Responses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SocketPair.h"

using namespace TarnwickServer;
using KoL::HeaderPairs;
using KoL::HttpLowlevel::headerPairs;

namespace {

const KoL::Uri page = *KoL::Uri::parseAbsolute("http://www.game.test/main.php");

// The bytes the browser receives for a response.
std::string onTheWire(const Response& response) {
    TestSupport::SocketPair pair;
    KoL::HttpLowlevel::sendResponse(pair.stream(), response);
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
    const std::string standard = "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n";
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
        EXPECT_EQ(c.response.reason, "");
        EXPECT_EQ(onTheWire(c.response), c.wire);
    }
}

TEST(ResponseBuilders, KeepTheBodyAndTheHeaderOrderUnchanged) {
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

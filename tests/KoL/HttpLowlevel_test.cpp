#include "KoL/HttpLowlevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketPair.h"
#include "support/Watchdog.h"

using namespace KoL;
using namespace KoL::HttpLowlevel;
using TestSupport::SocketPair;

namespace {

// A text that does not parse is recorded as a test failure, and the empty Uri lets the test go on
// without dereferencing a missing value.
Uri uri(const std::string& text) {
    auto parsed = Uri::parseReference(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Uri{});
}

// buildRequest() returns the URI together with the request; the tests that use this helper need
// the request alone. Having no form makes it a GET without a body.
Request getRequest() { return buildRequest("ua", std::nullopt, uri("http://game.test/main.php"), std::nullopt).second; }

// bodySent tells switchResponse() whether the request's body has already gone out, which decides
// what a 100 reply triggers. The head is passed on even when reading it failed, and its error then
// comes back as the result.
Result<Response> readReply(SocketPair& pair, bool bodySent = true, const Request& request = getRequest()) {
    auto head = readReplyHead(pair.stream());
    return switchResponse(pair.stream(), bodySent, head, request);
}

// An unexpected success turns into a text that matches no expected failure, so a comparison fails
// with a readable message and error() is not called on a good result.
std::string failureOf(const Result<Response>& result) {
    return result.ok() ? "(no failure)" : printedFailure(result.error());
}

const std::string chunk26 = "abcdefghijklmnopqrstuvwxyz";

// Small chunks, each far under any bound, that add up to `total` bytes.
std::string smallChunks(std::size_t total, std::size_t chunk) {
    // The last chunk holds the remainder: a total of 1001 in chunks of 10 gives a hundred chunks
    // with size line "a" and one with size line "1". No closing zero chunk is written, so a caller
    // that wants a complete body has to add it.
    std::string wire;
    for (std::size_t sent = 0; sent < total; sent += chunk) {
        // Chunk sizes are hexadecimal without a prefix. A 64-bit size takes at most 16 digits, so
        // the buffer has room to spare.
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx", std::min(chunk, total - sent));
        wire += hex;
        wire += "\r\n" + std::string(std::min(chunk, total - sent), 'c') + "\r\n";
    }
    return wire;
}

}  // namespace

// ---------------------------------------------------------------------------
// Replies from a game server

struct ReplyCase {
    const char* name;
    std::string wire;
    std::string code;  // "" when the read fails
    // Compared only when the read succeeds.
    std::string body;
    std::string failure;  // the printed failed result
};

// The cases fix the order in which a body's end is decided. 100 and 102 are skipped and the next
// head is read; 101, 204, 205, 304 and 305 have no body even if a Content-Length promises one.
// Otherwise a chunked coding wins over Content-Length, a Content-Length wins over the end of the
// stream, and without either the body runs to that end.
TEST(HttpLowlevelReply, ReadsEachKindOfReply) {
    // Some results are easy to misjudge. "1A;name=value" is a chunk of 26 bytes, the extension
    // being ignored. A size line of " 5" counts as 0, which ends the body at once. Seventeen size
    // digits are refused although the value is just 1. In the bare LF case a head line ends only
    // at CRLF, so "\nabc" is read as one more head line and the body is "xyz". A length such as
    // "12abc" is refused whole, not read as 12.
    const std::vector<ReplyCase> cases = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "200", "hello", ""},
        {"100 continue is skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "200", "ok", ""},
        {"102 is interim too", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 404 NF\r\nContent-Length: 1\r\n\r\nx", "404", "x", ""},
        {"101 has no body", "HTTP/1.1 101 Switching\r\nContent-Length: 3\r\n\r\nabc", "101", "", ""},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", "204", "", ""},
        {"205 has no body", "HTTP/1.1 205 Reset\r\nContent-Length: 3\r\n\r\nabc", "205", "", ""},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\nabc", "304", "", ""},
        {"305 has no body", "HTTP/1.1 305 Use Proxy\r\nContent-Length: 3\r\n\r\nabc", "305", "", ""},
        {"302 body is read", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 4\r\n\r\nmove", "302", "move", ""},
        {"code 600 is invalid", "HTTP/1.1 600 Odd\r\n\r\n", "", "",
         "Left (ErrorParse \"Invalid response: Response code 600 not recognised\")"},
        {"code with a letter is invalid", "HTTP/1.1 2x0 Odd\r\n\r\n", "", "",
         "Left (ErrorParse \"Invalid response: Response code 2x0 not recognised\")"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "200",
         "hello world", ""},
        {"Chunked with capitals and blanks", "HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "200", "ok", ""},
        {"gzip before chunked is refused",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "", "",
         "Left (ErrorParse \"switchResponse Unknown Transfer-Encoding\")"},
        {"chunk size with extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;name=value\r\n" + chunk26 + "\r\n0\r\n\r\n", "200",
         chunk26, ""},
        {"lower-case hex size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + chunk26 + "\r\n0\r\n\r\n",
         "200", chunk26, ""},
        {"size line with a leading blank is 0",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", "200", "", ""},
        {"trailers are dropped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: t\r\n\r\nafter", "200", "ok", ""},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "200", "ok", ""},
        {"chunk size of 17 digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\nx\r\n0\r\n\r\n",
         "", "", "Left (ErrorParse \"readChunkedBody Chunk size too large: 00000000000000001\")"},
        {"chunk larger than a reply may be",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nx\r\n0\r\n\r\n", "", "",
         "Left (ErrorParse \"readChunkedBody Body too large\")"},
        {"length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc", "", "",
         "Left (ErrorParse \"unrecognized content-length value 12abc\")"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", "", "",
         "Left (ErrorParse \"unrecognized content-length value -5\")"},
        {"absurd length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc", "", "",
         "Left (ErrorParse \"switchResponse Content-Length too large: 99999999999\")"},
        {"no length reads to the end", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nall\r\nof it", "200",
         "all\r\nof it", ""},
        {"bare LF does not end the head", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\nabc\r\n\r\nxyz", "200", "xyz", ""},
        {"one-word status line", "GARBAGE\r\n\r\n", "", "",
         "Left (ErrorParse \"parseResponseHead Response status line parse failure: GARBAGE\")"},
        // A body cut short is no body: the stream ends before what the head promised.
        {"content length short at the end", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", "", "",
         "Left (ErrorParse \"switchResponse Body ended after 5 of 50 bytes\")"},
        {"chunked ends inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "", "",
         "Left (ErrorParse \"readChunkedBody Stream ended before the last chunk\")"},
        {"chunked ends after a chunk's data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello", "",
         "", "Left (ErrorParse \"readChunkedBody Stream ended before the last chunk\")"},
        {"chunked ends before the next size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "", "",
         "Left (ErrorParse \"readChunkedBody Stream ended before the last chunk\")"},
        {"chunked ends inside the trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: t\r\n", "", "",
         "Left (ErrorParse \"readChunkedBody Stream ended before the last chunk\")"},
        {"over-long line after chunk data",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok" + std::string(70 * 1024, 'x') + "\r\n0\r\n\r\n",
         "", "", "Left (ErrorParse \"readChunkedBody Line after chunk data too long\")"},
        {"over-long chunk size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(70 * 1024, 'x') + "\r\nok\r\n0\r\n\r\n",
         "", "", "Left (ErrorParse \"readChunkedBody Chunk size line too long\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair(c.wire);
        // Replies without a Content-Length print a warning. It is discarded here and checked in a
        // test of its own.
        testing::internal::CaptureStdout();
        auto result = readReply(pair);
        testing::internal::GetCapturedStdout();
        if (c.code.empty()) {
            EXPECT_EQ(failureOf(result), c.failure);
            continue;
        }
        ASSERT_TRUE(result.ok()) << failureOf(result);
        const Response& r = result.value();
        // The status code is kept as three separate digits, which are joined here to compare with
        // a text such as "404".
        EXPECT_EQ(std::to_string(r.code[0]) + std::to_string(r.code[1]) + std::to_string(r.code[2]), c.code);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(HttpLowlevelReply, WarnsOnceWhenTheReplyHasNoLength) {
    SocketPair pair("HTTP/1.1 200 OK\r\n\r\nbody");
    testing::internal::CaptureStdout();
    auto result = readReply(pair);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(out, "WARNING! No content-length header!\n");

    // A Content-Length of 0 is still a length: the warning depends on the header being there, not
    // on its value.
    SocketPair withLength("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    testing::internal::CaptureStdout();
    readReply(withLength);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(HttpLowlevelReply, HeadLinesKeepTheirEndingsAndNamesBecomeCanonical) {
    SocketPair pair(
        "HTTP/1.0 302 Moved For Now\r\nset-cookie: a=1; path=/\r\nLOCATION: /x\r\nX-Odd: one\r\n two\r\n"
        "no colon here\r\ncontent-length: 0\r\n\r\n");
    auto lines = readHeadLines(pair.stream());
    ASSERT_TRUE(lines.ok());
    // The eight lines include the folded " two" and the closing blank line. Joining folded lines
    // is left to parseReplyHead().
    ASSERT_EQ(lines.value().size(), 8u);
    EXPECT_EQ(lines.value().front(), "HTTP/1.0 302 Moved For Now\r\n");
    EXPECT_EQ(lines.value().back(), "\r\n");

    auto head = parseReplyHead(lines.value());
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head.value().code, (StatusCode{3, 0, 2}));
    EXPECT_EQ(head.value().reason, "Moved For Now");
    // An HTTP/1.0 status line is recorded as a leading X-HTTP-Version entry, and the line without
    // a colon is dropped. The folded value has three blanks between its words, as many characters
    // as the line ending and the blank after it took up.
    HeaderPairs expected{{"X-HTTP-Version", "HTTP/1.0"},
                         {"Set-Cookie", "a=1; path=/"},
                         {"Location", "/x"},
                         {"X-Odd", "one   two"},
                         {"Content-Length", "0"}};
    EXPECT_EQ(headerPairs(head.value().headers), expected);
}

TEST(HttpLowlevelReply, EndOfStreamInsideTheHeadIsAClosedRead) {
    // The second input has two complete lines but lacks the blank line that ends a head, so it
    // counts as closed just like an empty stream, not as a parse error.
    for (const char* bytes : {"", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"}) {
        SocketPair pair(bytes);
        auto head = readReplyHead(pair.stream());
        ASSERT_FALSE(head.ok()) << bytes;
        EXPECT_EQ(head.error(), ReadError::closed()) << bytes;
    }
}

TEST(HttpLowlevelReply, OversizedHeadsFail) {
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    // These 120 lines come to less than 2 KB, so it is their number that breaks the limit. The
    // second half of the test does the reverse, with one header line of 70 KB.
    for (int i = 0; i < 120; ++i) manyLines += "X-Line: " + std::to_string(i) + "\r\n";
    manyLines += "\r\n";
    SocketPair lines(manyLines);
    EXPECT_EQ(failureOf(readReply(lines)), "Left (ErrorParse \"readHeadLines Head too large\")");

    std::string longLine = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    SocketPair bytes(longLine);
    EXPECT_EQ(failureOf(readReply(bytes)), "Left (ErrorParse \"readHeadLines Head too large\")");
}

TEST(HttpLowlevelReply, EndlessInterimRepliesEndInAFailure) {
    std::string wire;
    for (int i = 0; i < 30; ++i) wire += "HTTP/1.1 100 Continue\r\n\r\n";
    // A good reply follows the interim ones, so a reader without a limit would succeed here and
    // the test would notice.
    wire += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    SocketPair pair(wire);
    EXPECT_EQ(failureOf(readReply(pair)), "Left (ErrorParse \"switchResponse Too many interim replies\")");
}

TEST(HttpLowlevelReply, ContinueSendsAnUnsentBodyOnce) {
    auto request = buildRequest("ua", std::nullopt, uri("http://game.test/p.php"), Params{{"a", "1"}}).second;
    // The body has not been sent yet, so the first 100 asks for it. The second 100 must not send
    // it again, or the game would get "a=1" twice.
    SocketPair pair("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto result = readReply(pair, false, request);
    ASSERT_TRUE(result.ok()) << failureOf(result);
    EXPECT_EQ(pair.writtenSoFar(), "a=1");
}

TEST(HttpLowlevelReply, ExpectationFailedSendsTheRequestAgain) {
    auto request = buildRequest("ua", std::nullopt, uri("http://game.test/p.php"), Params{{"a", "1"}}).second;
    // The body counts as sent, yet a 417 makes the whole request, head and body, go out again on
    // the same stream before the next reply is read.
    SocketPair pair("HTTP/1.1 417 Expectation Failed\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto result = readReply(pair, true, request);
    ASSERT_TRUE(result.ok()) << failureOf(result);
    EXPECT_EQ(result.value().body, "ok");
    EXPECT_EQ(pair.writtenSoFar(), requestHeadText(request) + "a=1");
}

TEST(HttpLowlevelReply, ChunksStopAtTheTotalBound) {
    // The stream never ends: a reader that kept going past the bound would
    // wait for more chunks until its time-out instead of failing at once.
    struct Case {
        const char* name;
        std::size_t total;
        std::string failure;  // "" when the body is read
    };
    const std::vector<Case> cases = {
        {"exactly the bound", 1000, ""},
        {"one byte past the bound", 1001, "Left (ErrorParse \"readChunkedBody Body too large\")"},
        {"far past the bound", 100000, "Left (ErrorParse \"readChunkedBody Body too large\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten-byte chunks keep every single size far below the bound, so only a running total can
        // find the excess. With 1001 bytes it is the last chunk, of one byte, that goes over.
        std::string wire = smallChunks(c.total, 10);
        // Only the body that should be read gets its closing chunk; the others have to fail before
        // one is needed.
        if (c.failure.empty()) wire += "0\r\n\r\n";
        SocketPair pair(wire, false, std::chrono::seconds(2));
        // The bound is inclusive: 1000 bytes are accepted and 1001 are not.
        auto body = readChunkedBody(pair.stream(), 1000);
        if (!c.failure.empty()) {
            ASSERT_FALSE(body.ok());
            EXPECT_EQ(printedFailure(body.error()), c.failure);
            continue;
        }
        ASSERT_TRUE(body.ok()) << printedFailure(body.error());
        EXPECT_EQ(body.value(), std::string(c.total, 'c'));
    }
}

TEST(HttpLowlevelReply, ReadToEndIsBounded) {
    // One byte more than a reply body may hold.
    SocketPair pair(std::string(maxReplyBody + 1, 'x'));
    auto result = readToEnd(pair.stream());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(printedFailure(result.error()), "Left (ErrorParse \"readToEnd Reply body too large\")");
}

TEST(HttpLowlevelReply, AReadOrWriteThatWaitsTooLongFails) {
    TestSupport::Watchdog watchdog("a read or write to a silent peer");
    // The status line arrives but the head is not finished and the input stays open, so the reader
    // has to wait and runs into the 100 ms limit.
    SocketPair pair("HTTP/1.1 200 OK\r\n", false, std::chrono::milliseconds(100));
    EXPECT_THROW(readReplyHead(pair.stream()), IOError);

    // A peer that never reads: the socket buffers fill and the write gives up.
    SocketPair deaf("", false, std::chrono::milliseconds(100));
    EXPECT_THROW(writeText(deaf.stream(), std::string(16 << 20, 'x')), IOError);
}

// Reads and writes that need no wait skip it, but not while waits are
// interrupted: the stopping server is not to be held by a peer that keeps
// sending, nor by one that keeps reading.
TEST(HttpLowlevelReply, InterruptedWaitsFailEvenWithBytesWaiting) {
    TestSupport::Watchdog watchdog("reads and writes with waits interrupted");
    auto interrupt = std::make_shared<WaitInterrupt>();
    SocketPair pair("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, std::chrono::seconds(5), interrupt);
    pair.finishInput();
    interrupt->interrupt();
    EXPECT_THROW(readReplyHead(pair.stream()), IOError);
    pair.stream().write("GET / HTTP/1.1\r\n\r\n");
    EXPECT_THROW(pair.stream().flush(), IOError);
    interrupt->resume();

    auto result = readReply(pair);
    ASSERT_TRUE(result.ok()) << failureOf(result);
    EXPECT_EQ(result.value().body, "ok");
}

// ---------------------------------------------------------------------------
// Building requests

TEST(HttpLowlevelBuild, GetCarriesHostCookieAndAgentInOrder) {
    Uri target = uri("http://www.game.test:8080/main.php?which=1#top");
    auto [given, request] = buildRequest("tarnwick/x", std::string("PHPSESSID=abc; other=1"), target, std::nullopt);
    // The URI comes back unchanged next to the request built from it.
    EXPECT_EQ(given, target);
    EXPECT_EQ(request.method.word(), "GET");
    EXPECT_EQ(request.body, "");
    // The whole text is compared, so the order of the headers counts. The port stays in Host, and
    // the fragment "#top" stays in the request line.
    EXPECT_EQ(requestHeadText(request),
              "GET /main.php?which=1#top HTTP/1.1\r\n"
              "Host: www.game.test:8080\r\n"
              "Cookie: PHPSESSID=abc; other=1\r\n"
              "User-Agent: tarnwick/x\r\n"
              "\r\n");
}

TEST(HttpLowlevelBuild, PostCarriesTheEncodedForm) {
    auto request = buildRequest("ua", std::nullopt, uri("http://game.test/login.php"),
                                Params{{"a", "1"}, {"b", "x y"}}).second;
    EXPECT_EQ(request.method.word(), "POST");
    // The blank becomes "+", which gives nine bytes: three for "a=1", one for "&" and five for
    // "b=x+y". That is the Content-Length expected below.
    EXPECT_EQ(request.body, "a=1&b=x+y");
    EXPECT_EQ(requestHeadText(request),
              "POST /login.php HTTP/1.1\r\n"
              "Host: game.test\r\n"
              "User-Agent: ua\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 9\r\n"
              "\r\n");

    // The separators inside a value are escaped; sent bare, they would split it into two fields at
    // the other end.
    auto escaped = buildRequest("ua", std::nullopt, uri("http://game.test/"), Params{{"v", "a&b=c+d"}}).second;
    EXPECT_EQ(escaped.body, "v=a%26b%3Dc%2Bd");

    // An empty form is not the same as no form: it still makes a POST, and its Content-Length of 0
    // says that the body is empty.
    auto empty = buildRequest("ua", std::nullopt, uri("http://game.test/"), Params{}).second;
    EXPECT_EQ(empty.method.word(), "POST");
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(findHeader(empty.headers, "Content-Length"), "0");
}

TEST(HttpLowlevelBuild, ARelativeUriGetsNoHostAndAnEmptyPathBecomesSlash) {
    // A relative URI names no server, so there is nothing to put in a Host header. Its path still
    // gets the leading slash that the request line needs.
    auto relative = buildRequest("ua", std::nullopt, uri("main.php"), std::nullopt).second;
    EXPECT_FALSE(findHeader(relative.headers, "Host"));
    // 24 is the length of the request line including its CRLF; the 16 further down is counted in
    // the same way.
    EXPECT_EQ(requestHeadText(relative).substr(0, 24), "GET /main.php HTTP/1.1\r\n");

    auto bare = buildRequest("ua", std::nullopt, uri("http://game.test"), std::nullopt).second;
    EXPECT_EQ(requestHeadText(bare).substr(0, 16), "GET / HTTP/1.1\r\n");
}

// ---------------------------------------------------------------------------
// Requests from the browser

struct BrowserCase {
    const char* name;
    std::string wire;
    std::string failure;  // "" when the request is read
    // A method outside the known ones is written with the prefix "custom:", as in "custom:get".
    std::string method;
    std::string target;
    // In the order received, with known names in their canonical spelling.
    HeaderPairs headers;
    std::string body;
};

namespace {
// The printed failure of a request the browser did not send whole.
std::string cutShort(const std::string& what) {
    return "Left (ErrorMisc \"the browser closed the connection before its request was whole: " + what + "\")";
}
}  // namespace

// Every request must be whole to be read: a head cut short by the end of the
// stream, or a body shorter than its length or without its last chunk, is a
// failure, never a request.
TEST(HttpLowlevelBrowser, ReadsOneRequest) {
    const std::string cutCookieHead = "GET /main.php HTTP/1.1\r\nHost: h\r\nCookie: PHPSESSID=ab";
    const std::vector<BrowserCase> cases = {
        {"plain get", "GET /main.php HTTP/1.1\r\nHost: localhost\r\ncookie: PHPSESSID=1\r\n\r\n", "", "GET", "/main.php",
         {{"Host", "localhost"}, {"Cookie", "PHPSESSID=1"}}, ""},
        {"brackets in the query", "GET /x.php?a[1]=2 HTTP/1.1\r\n\r\n", "", "GET", "/x.php?a%5B1%5D=2", {}, ""},
        {"HTTP/1.0 is recorded", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", "", "GET", "/",
         {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "h"}}, ""},
        {"two words", "GET /\r\nHost: h\r\n\r\n", "", "GET", "/", {{"Host", "h"}}, ""},
        {"lower-case method is custom", "get / HTTP/1.1\r\n\r\n", "", "custom:get", "/", {}, ""},
        {"leading blank lines are skipped", "\r\n\r\nHEAD / HTTP/1.1\r\n\r\n", "", "HEAD", "/", {}, ""},
        {"bare LF lines", "GET / HTTP/1.1\nHost: h\n\nignored", "", "GET", "/", {{"Host", "h"}}, ""},
        {"post with length", "POST /login.php HTTP/1.1\r\nContent-Length: 9\r\n\r\na=1&b=x+ymore", "", "POST",
         "/login.php", {{"Content-Length", "9"}}, "a=1&b=x+y"},
        {"length with trailing letters", "POST / HTTP/1.1\r\nContent-Length: 3abc\r\n\r\nxyzw", "", "POST", "/",
         {{"Content-Length", "3abc"}}, "xyz"},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding:  CHUNKED \r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "",
         "POST", "/", {{"Transfer-Encoding", "CHUNKED"}}, "abcde"},
        {"no body without length", "POST / HTTP/1.1\r\n\r\nstray", "", "POST", "/", {}, ""},
        {"chunked body cut short", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         cutShort("its chunked body stopped before the last chunk"), "", "", {}, ""},
        {"chunked body cut inside a chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         cutShort("its chunked body stopped before the last chunk"), "", "", {}, ""},
        {"body cut short", "POST /a.php HTTP/1.1\r\nContent-Length: 1527\r\n\r\n" + std::string(1467, 'q'),
         cutShort("its body stopped after 1467 of 1527 bytes"), "", "", {}, ""},
        {"head cut inside the cookie", cutCookieHead, cutShort("its head stopped after " + std::to_string(cutCookieHead.size()) + " bytes"),
         "", "", {}, ""},
        {"head without its empty line", "GET / HTTP/1.1\r\nHost: h\r\n", cutShort("its head stopped after 25 bytes"),
         "", "", {}, ""},
        {"empty lines only", "\r\n\n", cutShort("its head stopped after 3 bytes"), "", "", {}, ""},
        {"over-long line after chunk data",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc" + std::string(70 * 1024, 'x') + "\r\n0\r\n\r\n",
         "Left (ErrorParse \"readChunkedBody Line after chunk data too long\")", "", "", {}, ""},
        {"length that is no number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
         "Left (ErrorParse \"unrecognized Content-Length value abc\")", "", "", {}, ""},
        {"other transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "Left (ErrorParse \"receiveHTTP Unknown Transfer-Encoding\")", "", "", {}, ""},
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 20000000\r\n\r\nabc",
         "Left (ErrorParse \"receiveHTTP Request body too large: 20000000\")", "", "", {}, ""},
        {"nothing at all", "", "Left ErrorClosed", "", "", {}, ""},
        {"one word", "GARBAGE\r\n\r\n",
         "Left (ErrorParse \"parseRequestHead Request command line parse failure: GARBAGE\")", "", "", {}, ""},
        {"target that is no URI", "GET /a%zz HTTP/1.1\r\n\r\n",
         "Left (ErrorParse \"parseRequestHead Request command line parse failure: GET /a%zz HTTP/1.1\")", "", "", {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair(c.wire);
        auto result = receiveHTTP(pair.stream());
        if (!c.failure.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(printedFailure(result.error()), c.failure);
            continue;
        }
        ASSERT_TRUE(result.ok()) << printedFailure(result.error());
        const Request& r = result.value();
        std::string method = r.method.kind == Method::Kind::Custom ? "custom:" + r.method.word() : r.method.word();
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(r.uri.requestTarget(), c.target);
        EXPECT_EQ(headerPairs(r.headers), c.headers);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(HttpLowlevelBrowser, OversizedHeadsFail) {
    std::string many = "GET / HTTP/1.1\r\n";
    // 120 lines of 11 bytes stay far below any size limit seen here, so the number of lines is
    // what fails. The second request breaks the size limit instead, with a single long request
    // line.
    for (int i = 0; i < 120; ++i) many += "X-Line: 1\r\n";
    SocketPair lines(many + "\r\n");
    auto result = receiveHTTP(lines.stream());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(printedFailure(result.error()), "Left (ErrorParse \"receiveHTTP Request head too large\")");

    SocketPair bytes("GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n");
    result = receiveHTTP(bytes.stream());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(printedFailure(result.error()), "Left (ErrorParse \"receiveHTTP Request head too large\")");
}

namespace {
// A head of `lines` lines (the first one included, the empty last one not);
// with `bytes`, its last header is padded so that the head, its empty line
// included, is that long.
std::string headOf(const std::string& firstLine, std::size_t lines, std::size_t bytes = 0) {
    std::string head = firstLine;
    for (std::size_t i = 1; i < lines; ++i) head += "X-Line-" + std::to_string(i) + ": 1\r\n";
    if (bytes > 0) head.insert(head.size() - 2, std::string(bytes - head.size() - 2, 'p'));
    return head + "\r\n";
}
}  // namespace

// A head may have as many lines and bytes as the limits say, and not one
// more, from the browser and from the game alike. The peer never ends its
// side: deciding must not wait for more.
TEST(HttpLowlevelBrowser, HeadLimitsHoldAsTheyAreNamed) {
    struct Case {
        const char* name;
        std::size_t lines, bytes;
        bool read;
    };
    const Case cases[] = {
        {"as many lines as the limit", maxHeadLines, 0, true},
        {"one line more", maxHeadLines + 1, 0, false},
        {"as many bytes as the limit", 3, maxHeadBytes, true},
        {"one byte more", 3, maxHeadBytes + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = headOf("GET /main.php HTTP/1.1\r\n", c.lines, c.bytes);
        if (c.bytes > 0) {
            ASSERT_EQ(request.size(), c.bytes);
        }
        EXPECT_TRUE(requestHeadComplete(request));
        SocketPair browser(request, false, std::chrono::milliseconds(500));
        auto received = receiveHTTP(browser.stream());
        if (c.read) {
            ASSERT_TRUE(received.ok()) << printedFailure(received.error());
            EXPECT_EQ(received.value().headers.size(), c.lines - 1);
        } else {
            ASSERT_FALSE(received.ok());
            EXPECT_EQ(received.error(), requestHeadTooLarge());
        }

        SocketPair game(headOf("HTTP/1.1 200 OK\r\n", c.lines, c.bytes), false, std::chrono::milliseconds(500));
        auto head = readReplyHead(game.stream());
        if (c.read) {
            ASSERT_TRUE(head.ok()) << printedFailure(head.error());
            EXPECT_EQ(head.value().headers.size(), c.lines - 1);
        } else {
            ASSERT_FALSE(head.ok());
            EXPECT_EQ(printedFailure(head.error()), "Left (ErrorParse \"readHeadLines Head too large\")");
        }
    }
}

// The head-gathering loop hands a connection on once these bytes are enough
// for receiveHTTP: then the head is read, or fails, without a wait.
TEST(HttpLowlevelBrowser, AHeadIsCompleteOnceReceiveHttpNeedsNoMoreOfIt) {
    const std::string longLine(maxHeadBytes, 'x');
    std::string manyLines = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 1; i < maxHeadLines; ++i) manyLines += "X-A: 1\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool complete;
    };
    const Case cases[] = {
        {"nothing", "", false},
        {"request line only", "GET / HTTP/1.1\r\n", false},
        {"head without its empty line", "GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"bare line ends", "GET / HTTP/1.1\nHost: x\n\n", true},
        {"body behind it", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\na=", true},
        {"empty lines only", "\r\n\n\r\n", false},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", true},
        {"a line at the limit", longLine, false},
        {"a line past the limit", longLine + "x", true},
        {"lines to the limit", manyLines, false},
        {"lines to the limit and the empty line", manyLines + "\r\n", true},
        {"lines to the limit and half the empty line", manyLines + "\r", false},
        {"a line begun past the limit", manyLines + "X-A", true},
        {"one line short of it", manyLines.substr(0, manyLines.size() - 8), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requestHeadComplete(c.bytes), c.complete);
        if (!c.complete) continue;
        // A peer that sends nothing more: a wait would run out and throw.
        SocketPair pair("", false, std::chrono::milliseconds(500));
        pair.stream().preload(c.bytes, false);
        EXPECT_NO_THROW(receiveHTTP(pair.stream()));
    }
}

TEST(HttpLowlevelBrowser, AFailureQuotesOnlyTheStartOfALongLine) {
    // 60 KB stays below the head limit, which a line of 70 KB exceeds, so the line gets as far as
    // the parser and it is the parse failure that has to be shortened.
    SocketPair pair("GET" + std::string(60 * 1024, 'x') + "\r\n\r\n");
    auto result = receiveHTTP(pair.stream());
    ASSERT_FALSE(result.ok());
    std::string printed = printedFailure(result.error());
    EXPECT_LT(printed.size(), 300u);
    EXPECT_NE(printed.find("Request command line parse failure: GETxxx"), std::string::npos) << printed;
    // The quoted part ends in three dots, which shows that the line was cut.
    EXPECT_NE(printed.find("x...\""), std::string::npos) << printed;
}

// A chunked request announces no total, so unlike a Content-Length it cannot be refused up front;
// the bound has to be checked while the chunks arrive.
TEST(HttpLowlevelBrowser, AChunkedBodyStopsAtTheRequestBound) {
    // Chunks of 4 KB that never end; the read fails once they pass the bound.
    SocketPair pair("POST /p.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        smallChunks(maxRequestBody + 4096, 4096),
                    false, std::chrono::seconds(2));
    auto result = receiveHTTP(pair.stream());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(printedFailure(result.error()), "Left (ErrorParse \"readChunkedBody Body too large\")");
}

TEST(HttpLowlevelBrowser, ASilentOrHalfSentRequestTimesOut) {
    TestSupport::Watchdog watchdog("reading a silent browser");
    // The input stays open in both cases. If it were closed, the silent browser would give a
    // failed result and not a time-out.
    SocketPair silent("", false, std::chrono::milliseconds(100));
    EXPECT_THROW(receiveHTTP(silent.stream()), IOError);

    SocketPair half("GET /main.php HTTP/1.1\r\nHost: loc", false, std::chrono::milliseconds(100));
    EXPECT_THROW(receiveHTTP(half.stream()), IOError);
}

// The deadline covers the head as a whole, so a browser cannot stretch it by sending a little at a
// time. The body has to be exempt, as a slow upload may well take longer than a head should.
TEST(HttpLowlevelBrowser, TheHeadDeadlineBoundsTheHeadAndNotTheBody) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::string head, body;  // the body is sent once the deadline has passed
        bool read;
    };
    const std::vector<Case> cases = {
        {"a body after the deadline", "POST /a.php HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "a=1", true},
        {"a head finished after the deadline", "GET /a.php HTTP/1.1\r\n", "\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare socket pair is used because the bytes have to be sent in two parts at set times.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The stream's own time-outs of 5 seconds are far longer than the deadline, so a failure
        // within this test comes from the deadline and not from them.
        Stream conn(Socket(fds[0]), 5s, 5s);
        Socket peer(fds[1]);
        auto deadline = std::chrono::steady_clock::now() + 200ms;
        std::thread browser([&] {
            ::send(peer.fd(), c.head.data(), c.head.size(), MSG_NOSIGNAL);
            // The second part leaves about 400 ms after the start, 200 ms past the deadline, which
            // gives a slow machine some slack.
            std::this_thread::sleep_until(deadline + 200ms);
            ::send(peer.fd(), c.body.data(), c.body.size(), MSG_NOSIGNAL);
        });
        if (c.read) {
            auto result = receiveHTTP(conn, deadline);
            ASSERT_TRUE(result.ok()) << printedFailure(result.error());
            EXPECT_EQ(result.value().body, c.body);
        } else {
            EXPECT_THROW(receiveHTTP(conn, deadline), IOError);
        }
        // The thread uses peer, deadline and c by reference, so it has to be finished before this
        // round of the loop ends.
        browser.join();
    }
}

TEST(HttpLowlevelBrowser, SendResponseWritesTheRecordAsItIs) {
    SocketPair pair;
    Response response;
    response.code = {4, 0, 4};
    response.reason = "Not Found";
    // X-HTTP-Version is not sent as a header: its value becomes the version in the status line.
    // The other name keeps its lower-case spelling, and no Content-Length is added.
    response.headers = {{"X-HTTP-Version", "HTTP/1.0"}, {"content-type", "text/plain"}};
    response.body = "gone\r\n";
    sendResponse(pair.stream(), response);
    closeConnection(pair.stream());
    EXPECT_FALSE(pair.stream().isOpen());
    EXPECT_EQ(pair.written(), "HTTP/1.0 404 Not Found\r\ncontent-type: text/plain\r\n\r\ngone\r\n");
}

TEST(HttpLowlevelBrowser, SendResponseToAGoneBrowserDoesNotFail) {
    auto pair = std::make_unique<SocketPair>();
    Stream& stream = pair->stream();
    // Moving the stream out keeps this end open when the pair is destroyed, so that only the
    // browser's end goes away.
    Stream kept = std::move(stream);
    pair.reset();  // the browser's end is gone
    Response response;
    // One MiB makes sure there is plenty to write to the closed peer. A browser may leave at any
    // time, so the failed write must not surface as an exception.
    response.body = std::string(1 << 20, 'x');
    EXPECT_NO_THROW(sendResponse(kept, response));
    EXPECT_NO_THROW(closeConnection(kept));
}

// ---------------------------------------------------------------------------
// Printed forms and names

TEST(HttpLowlevelPrinted, FailuresPrintAsTaggedAlternatives) {
    // show() gives the bare failure, while printedFailure() puts it behind "Left" and adds
    // parentheses only when the failure carries a message. parse() joins its two texts with a
    // blank, and quotes inside them are escaped.
    EXPECT_EQ(Printed::show(ReadError::closed()), "ErrorClosed");
    EXPECT_EQ(Printed::show(ReadError::parse("where", "what \"it\" was")), "ErrorParse \"where what \\\"it\\\" was\"");
    EXPECT_EQ(printedFailure(ReadError::closed()), "Left ErrorClosed");
    EXPECT_EQ(printedFailure(ReadError::parse("a", "b")), "Left (ErrorParse \"a b\")");
    EXPECT_EQ(printedFailure(ReadError{ReadError::Kind::Misc, "m"}), "Left (ErrorMisc \"m\")");
    EXPECT_EQ(printedFailure(ReadError{ReadError::Kind::Reset, ""}), "Left ErrorReset");
}

TEST(HttpLowlevelPrinted, KnownHeaderNamesAreCanonicalAndLookupsIgnoreCase) {
    EXPECT_EQ(canonicalHeaderName("set-cookie"), "Set-Cookie");
    EXPECT_EQ(canonicalHeaderName("CONTENT-LENGTH"), "Content-Length");
    EXPECT_EQ(canonicalHeaderName("www-authenticate"), "WWW-Authenticate");
    // An unknown name keeps its spelling exactly, capitals included.
    EXPECT_EQ(canonicalHeaderName("x-custom-Thing"), "x-custom-Thing");
    Headers headers{{"Location", "/a"}, {"x-custom", "1"}, {"Location", "/b"}};
    // With two Location headers the first one is returned.
    EXPECT_EQ(findHeader(headers, "location"), "/a");
    EXPECT_EQ(findHeader(headers, "X-Custom"), "1");
    EXPECT_FALSE(findHeader(headers, "Host"));
}

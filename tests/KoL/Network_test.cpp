/*
 * Exercises the network layer against a fake server on the local machine: the queueing channel,
 * the one-shot client and the plain TCP connection below them. A channel test queues a request,
 * the channel connects to its own server, and the reply or the exception comes back to the
 * requester. The test then compares what came back with the requests the server recorded. Many
 * failures are checked both in the exception's message and in the line printed on stdout, so the
 * capture has to surround the call.
 */
#include "KoL/Network.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "Core/Errors.h"
#include "Core/Sync.h"
#include "support/FakeGameServer.h"
#include "support/Watchdog.h"

using namespace KoL;
using namespace KoL::Network;
using TestSupport::FakeGameServer;
using TestSupport::RecordedRequest;

namespace {

// A bad address is recorded as a test failure and an empty Uri is handed back, so the test runs
// on. ASSERT_TRUE cannot be used here, because it returns without a value.
Uri uri(const std::string& text) {
    auto parsed = Uri::parseAbsolute(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Uri{});
}

// The empty last argument stands for no form parameters, which makes the request a GET. The fixed
// agent name turns up again in the exact request heads compared below.
std::pair<Uri, HttpLowlevel::Request> get(const std::string& url, std::optional<std::string> cookie = std::nullopt) {
    return HttpLowlevel::buildRequest("tarnwick-test", cookie, uri(url), std::nullopt);
}

// A route answering with its own path, so each requester can tell its reply.
std::optional<std::string> echoPath(const RecordedRequest& request) {
    return FakeGameServer::html("page " + request.path());
}

// A port on 127.0.0.1 where nobody listens.
int closedPort() {
    HttpLowlevel::Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
    // The zeroed port asks the kernel to pick a free one, and getsockname reads the choice back.
    // Since listen is not called, a connection to that port is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int openDescriptors() {
    int count = 0;
    // The count includes "." and ".." and the descriptor of the directory being read, so it is
    // good for comparing two moments and not as an absolute number. Without /proc it is 0.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// gtest builds a new fixture object for each test, so a test may change its bounds without
// affecting the others. The latency variable belongs to the whole process, which is why it is
// cleared both before and after each test.
class NetworkTest : public testing::Test {
protected:
    void SetUp() override { ::unsetenv("TARNWICK_FAKE_LATENCY"); }
    void TearDown() override { ::unsetenv("TARNWICK_FAKE_LATENCY"); }
    // Short reads, so that a silent server is given up on soon.
    WaitBounds bounds{{std::chrono::seconds(5), std::chrono::milliseconds(300), std::chrono::seconds(5)}, nullptr};
};

}  // namespace

TEST_F(NetworkTest, ChannelSendsToItsServerAndHandsBackTheReply) {
    FakeGameServer game;
    game.route("/main.php", FakeGameServer::html("welcome", {{"set-cookie", "a=1"}}));
    auto channel = connchan(game.url(), bounds);
    auto request = get(game.url() + "main.php?which=2", std::string("PHPSESSID=abc"));
    RawResponse reply = sendPipe(channel, request);

    EXPECT_EQ(reply.requestUri, request.first);
    EXPECT_EQ(reply.body, "welcome");
    EXPECT_EQ(reply.status, (std::array<int, 3>{2, 0, 0}));
    // The route names its header "set-cookie" and the reply is expected to show "Set-Cookie". The
    // length 7 is that of "welcome".
    HeaderPairs expected{{"Content-Type", "text/html; charset=UTF-8"}, {"Set-Cookie", "a=1"}, {"Content-Length", "7"}};
    EXPECT_EQ(reply.headers, expected);
    // Stops the test on an empty response, because the next line dereferences it.
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->body, "welcome");

    auto seen = game.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Comparing the whole head fixes the order of the headers and shows that the channel sends no
    // "Connection: close", which the one-shot client does send.
    EXPECT_EQ(seen[0].rawHead,
              "GET /main.php?which=2 HTTP/1.1\r\nHost: " + game.host() +
                  "\r\nCookie: PHPSESSID=abc\r\nUser-Agent: tarnwick-test\r\n\r\n");
}

TEST_F(NetworkTest, ChannelPostsTheBody) {
    FakeGameServer game;
    game.route("/login.php", FakeGameServer::loginRedirect("s3cret"));
    auto channel = connchan(game.url(), bounds);
    // Passing form parameters turns the request into a POST. The empty password must still be sent
    // as "password=".
    auto request = HttpLowlevel::buildRequest("ua", std::nullopt, uri(game.url() + "login.php"),
                                              Params{{"loginname", "Brindle1"}, {"password", ""}});
    RawResponse reply = sendPipe(channel, request);
    EXPECT_EQ(reply.status, (std::array<int, 3>{3, 0, 2}));
    auto seen = game.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "loginname=Brindle1&password=");
    // "loginname=" is 10 bytes, "Brindle1" 8, the ampersand 1 and "password=" 9, which makes 28.
    EXPECT_EQ(seen[0].header("Content-Length"), "28");
}

TEST_F(NetworkTest, ItemsFromTwoThreadsAreServedInOrderOnNewConnections) {
    FakeGameServer game;
    // The first request waits until the test has queued the others behind it.
    auto release = std::make_shared<Sync::HandOff<int>>();
    // The handler holds back its reply until the test puts a value, or gives up after ten seconds.
    // It shares ownership of the hand-off because it is called outside the test's own thread.
    game.route("/first.php", [release](const RecordedRequest& r) -> std::optional<std::string> {
        release->takeFor(std::chrono::seconds(10));
        return echoPath(r);
    });
    game.setFallback(echoPath);
    auto channel = connchan(game.url(), bounds);

    std::string firstBody, secondBody;
    std::thread first([&] { firstBody = sendPipe(channel, get(game.url() + "first.php")).body; });
    // Once the server has seen the first request, the channel is busy with it, and whatever is
    // queued from now on has to wait behind it.
    ASSERT_TRUE(game.waitForRequests(1));

    // The second thread queues its item directly, so the test knows it is in
    // the channel before the third one.
    auto secondSlot = std::make_shared<Sync::HandOff<RawResponse>>();
    auto queued = std::make_shared<Sync::HandOff<int>>();
    std::thread second([&] {
        auto request = get(game.url() + "second.php");
        // Does by hand what the other requests do through sendPipe. The reply and the failure go
        // to the same slot, so the wait below ends either way, and queued is signalled after the
        // item is in.
        channel->put(ChannelRequest{request.first, request.second,
                                    [secondSlot](RawResponse r) { secondSlot->put(std::move(r)); },
                                    [secondSlot](std::exception_ptr e) { secondSlot->fail(e); }});
        queued->put(1);
        secondBody = secondSlot->takeFor(std::chrono::seconds(10)).body;
    });
    queued->takeFor(std::chrono::seconds(10));
    std::string thirdBody;
    std::thread thirdThread([&] { thirdBody = sendPipe(channel, get(game.url() + "third.php")).body; });

    // The third item may still be on its way into the channel. It cannot pass the second, which is
    // already there, so the expected order holds in either case.
    release->put(1);
    first.join();
    second.join();
    thirdThread.join();

    // The bodies are written by other threads, so they are read here, after the joins.
    EXPECT_EQ(firstBody, "page /first.php");
    EXPECT_EQ(secondBody, "page /second.php");
    EXPECT_EQ(thirdBody, "page /third.php");
    auto seen = game.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path(), "/first.php");
    EXPECT_EQ(seen[1].path(), "/second.php");
    EXPECT_EQ(seen[2].path(), "/third.php");
    EXPECT_NE(seen[0].connection, seen[1].connection);
    EXPECT_NE(seen[1].connection, seen[2].connection);
}

TEST_F(NetworkTest, ARequestForAnotherHostStillGoesToTheChannelsServer) {
    FakeGameServer game;
    game.setFallback(echoPath);
    auto channel = connchan(game.url(), bounds);
    // Names under .invalid do not resolve, so getting a reply at all shows that this host was not
    // used for connecting. The channel's own address decides that, while the Host header and the
    // reply's address keep the requested name.
    RawResponse reply = sendPipe(channel, get("http://www.elsewhere.invalid/game.php?x=1"));
    EXPECT_EQ(reply.body, "page /game.php");
    EXPECT_EQ(reply.requestUri.host, "www.elsewhere.invalid");
    auto seen = game.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/game.php?x=1");
    EXPECT_EQ(seen[0].header("Host"), "www.elsewhere.invalid");
}

TEST_F(NetworkTest, RepliesOfEachShapeArriveWhole) {
    FakeGameServer game;
    game.route("/chunked.php", FakeGameServer::chunked({"hel", "lo"}));
    game.route("/closed.php", FakeGameServer::closeDelimited("to the end"));
    game.route("/empty.php", FakeGameServer::redirectWithoutLocation(204));
    auto channel = connchan(game.url(), bounds);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendPipe(channel, get(game.url() + "chunked.php")).body, "hello");
    EXPECT_EQ(sendPipe(channel, get(game.url() + "closed.php")).body, "to the end");
    EXPECT_EQ(sendPipe(channel, get(game.url() + "empty.php")).body, "");
    // One warning for three replies: a chunked body ends with its last chunk and a 204 has no
    // body, so the close-delimited reply is the one whose end is known just from the connection
    // closing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING! No content-length header!\n");
}

TEST_F(NetworkTest, SmallChunksPastTheReplyBoundFailOnBothRoads) {
    // Each chunk is far under the bound; only their sum is past it.
    const std::size_t chunk = 4096;
    FakeGameServer game;
    // The division rounds down, so the extra chunk takes the sum past the bound whatever its
    // value. For a bound of 67108864 bytes that is 16384 + 1 chunks, 4096 bytes too many.
    game.route("/endless.php", FakeGameServer::chunked(std::vector<std::string>(
                                   HttpLowlevel::maxReplyBody / chunk + 1, std::string(chunk, 'c'))));
    // Both roads report this same text and differ in the wrapping: "getresp: " before it on the
    // channel, "simpleHTTP [...]" around it in the one-shot client.
    const std::string failure = "Left (ErrorParse \"readChunkedBody Body too large\")";
    // Copying the 64 MB reply can keep a slow build's server silent past the
    // fixture's short read time-out; this case is about the size bound only.
    bounds.timeouts = {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)};

    auto channel = connchan(game.url(), bounds);
    testing::internal::CaptureStdout();
    // Stays empty if nothing is thrown, so a reply that is accepted by mistake fails the
    // comparison below.
    std::string piped;
    try {
        sendPipe(channel, get(game.url() + "endless.php"));
    } catch (const UserError& e) {
        piped = e.message();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(piped, "getresp: " + failure);

    testing::internal::CaptureStdout();
    std::string single;
    try {
        sendSingle(get(game.url() + "endless.php"), bounds);
    } catch (const UserError& e) {
        single = e.message();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(single, "simpleHTTP [" + failure + "]");
}

TEST_F(NetworkTest, AGarbageReplyFailsItsItemAndTheNextIsServed) {
    FakeGameServer game;
    game.route("/bad.php", FakeGameServer::garbage());
    game.setFallback(echoPath);
    auto channel = connchan(game.url(), bounds);

    testing::internal::CaptureStdout();
    std::string failure;
    try {
        sendPipe(channel, get(game.url() + "bad.php"));
    } catch (const UserError& e) {
        failure = e.message();
    }
    // The capture ends before the comparisons, because gtest reports failures on stdout and they
    // would otherwise vanish into the captured text.
    std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        "getresp: Left (ErrorParse \"parseResponseHead Response status line parse failure: GARBAGE\")";
    EXPECT_EQ(failure, line);
    // The failure is printed twice, first bare and then inside "connchan error: user error (...)",
    // while the exception carries the bare line.
    EXPECT_EQ(out, line + "\nconnchan error: user error (" + line + ")\n");

    // The failed item must not end the channel: the next request on it is answered as usual.
    EXPECT_EQ(sendPipe(channel, get(game.url() + "good.php")).body, "page /good.php");
}

// Replies that end before their head or body does, or break the chunk framing.
struct BrokenReply {
    const char* name;
    std::string bytes;
    // Kept without a prefix, since the channel test and the one-shot test each add their own
    // wrapping.
    std::string printed;  // the printed failed result
};

// The blank line that closes the head divides the cases. A stream that ends before it gives
// ErrorClosed; a fault after it gives ErrorParse with the name of the step that noticed.
std::vector<BrokenReply> brokenReplies() {
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string cutChunks = "Left (ErrorParse \"readChunkedBody Stream ended before the last chunk\")";
    // "only this" is 9 bytes against a declared 1009. The chunk size "9" promises nine bytes but
    // "only" brings four. In the last case 70 * 1024 = 71680 letters stand where the line break
    // after the four data bytes belongs, which must be refused as too long.
    return {
        {"nothing at all", "", "Left ErrorClosed"},
        {"ends inside the status line", "HTTP/1.1 200", "Left ErrorClosed"},
        {"ends inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "Left ErrorClosed"},
        {"shorter than its length", FakeGameServer::truncated("only this", 1009),
         "Left (ErrorParse \"switchResponse Body ended after 9 of 1009 bytes\")"},
        {"chunks cut inside the data", chunkedHead + "9\r\nonly", cutChunks},
        {"chunks without the last chunk", chunkedHead + "4\r\nonly\r\n", cutChunks},
        {"over-long line after chunk data", chunkedHead + "4\r\nonly" + std::string(70 * 1024, 'x') + "\r\n0\r\n\r\n",
         "Left (ErrorParse \"readChunkedBody Line after chunk data too long\")"},
    };
}

TEST_F(NetworkTest, AReplyCutShortFailsOnTheChannelWithItsLine) {
    FakeGameServer game;
    game.setFallback(echoPath);
    // One channel serves all the cases, so a broken reply that left it stuck would show up in the
    // request that follows.
    auto channel = connchan(game.url(), bounds);
    for (const auto& c : brokenReplies()) {
        SCOPED_TRACE(c.name);
        game.routeRaw("/broken.php", c.bytes);
        testing::internal::CaptureStdout();
        std::string failure;
        try {
            sendPipe(channel, get(game.url() + "broken.php"));
        } catch (const UserError& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            // Any other standard exception is turned into text too, so the comparison shows what
            // it was and the remaining cases still run.
            failure = std::string("unexpected: ") + e.what();
        }
        std::string out = testing::internal::GetCapturedStdout();
        const std::string line = "getresp: " + c.printed;
        EXPECT_EQ(failure, line);
        EXPECT_EQ(out, line + "\nconnchan error: user error (" + line + ")\n");
        EXPECT_EQ(sendPipe(channel, get(game.url() + "next.php")).body, "page /next.php");
    }
}

TEST_F(NetworkTest, AReplyCutShortFailsTheOneShotClient) {
    FakeGameServer game;
    for (const auto& c : brokenReplies()) {
        SCOPED_TRACE(c.name);
        game.routeRaw("/broken.php", c.bytes);
        testing::internal::CaptureStdout();
        std::string failure;
        try {
            sendSingle(get(game.url() + "broken.php"), bounds);
        } catch (const UserError& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = std::string("unexpected: ") + e.what();
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, "simpleHTTP [" + c.printed + "]");
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this tests for a prefix. It stops after the request line; the rest of the printed head
        // is compared in full in the test about cookie values.
        EXPECT_EQ(out.rfind("simpleHTTP: " + c.printed + " while downloading \"GET /broken.php HTTP/1.1", 0), 0u) << out;
    }
}

TEST_F(NetworkTest, ConnectionFailuresReachTheRequester) {
    auto channel = connchan("http://127.0.0.1:" + std::to_string(closedPort()) + "/", bounds);
    testing::internal::CaptureStdout();
    EXPECT_THROW(sendPipe(channel, get("http://127.0.0.1/main.php")), IOError);
    std::string out = testing::internal::GetCapturedStdout();
    // The rest of the line begins with the port, which differs from run to run, so it is left out
    // of the comparison.
    EXPECT_EQ(out.rfind("connchan error: openTCPConnection: connect to 127.0.0.1:", 0), 0u) << out;

    // A malformed address does not fail here but at the first request, and as a UserError, where a
    // refused connection is an IOError.
    auto noUrl = connchan("not a url", bounds);
    testing::internal::CaptureStdout();
    EXPECT_THROW(sendPipe(noUrl, get("http://127.0.0.1/main.php")), UserError);
    testing::internal::GetCapturedStdout();
}

TEST_F(NetworkTest, ASilentServerTimesOutAndTheChannelGoesOn) {
    TestSupport::Watchdog watchdog("a channel reading a silent server");
    FakeGameServer game;
    game.route("/silent.php", FakeGameServer::hold());
    game.setFallback(echoPath);
    auto channel = connchan(game.url(), bounds);
    testing::internal::CaptureStdout();
    EXPECT_THROW(sendPipe(channel, get(game.url() + "silent.php")), IOError);
    std::string out = testing::internal::GetCapturedStdout();
    // The 300 ms is the fixture's read bound, so the item was given up by the read and not by one
    // of the five-second bounds.
    EXPECT_NE(out.find("connchan error: timed out after 300 ms"), std::string::npos) << out;
    EXPECT_EQ(sendPipe(channel, get(game.url() + "next.php")).body, "page /next.php");
}

TEST_F(NetworkTest, FakeLatencyIsAnnouncedAndABadValueFailsTheItem) {
    FakeGameServer game;
    game.setFallback(echoPath);
    auto channel = connchan(game.url(), bounds);

    ::setenv("TARNWICK_FAKE_LATENCY", "1", 1);
    // The channel existed before the variable was set, so this and the later changes show that the
    // value is looked up as items are served and not once at the start.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendPipe(channel, get(game.url() + "a.php")).body, "page /a.php");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TESTING: Adding fake network latency (1 ms).\n");

    ::setenv("TARNWICK_FAKE_LATENCY", "soon", 1);
    testing::internal::CaptureStdout();
    // A value that is not a number fails the item instead of being taken as no delay. Clearing the
    // variable is enough for the next item to succeed on the same channel.
    EXPECT_THROW(sendPipe(channel, get(game.url() + "b.php")), UserError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("connchan error: ", 0), 0u) << out;

    ::unsetenv("TARNWICK_FAKE_LATENCY");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendPipe(channel, get(game.url() + "c.php")).body, "page /c.php");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(NetworkTest, ConnectionsAreClosedAfterTheirReplies) {
    {
        // The process-wide descriptors that the first exchange opens (the
        // waits' interruption) are no connection's.
        FakeGameServer warmUp;
        warmUp.setFallback(echoPath);
        sendSingle(get(warmUp.url() + "p.php"), bounds);
    }
    // Taken after the warm-up server has gone out of scope, so its descriptors are not part of the
    // baseline.
    int before = openDescriptors();
    {
        FakeGameServer game;
        game.setFallback(echoPath);
        game.route("/bad.php", FakeGameServer::garbage());
        auto channel = connchan(game.url(), bounds);
        testing::internal::CaptureStdout();
        // Each round makes a channel exchange, a one-shot exchange and a failing one. If one kind
        // left its connection open, ten rounds would leave ten descriptors and not a single stray
        // one.
        for (int i = 0; i < 10; ++i) {
            sendPipe(channel, get(game.url() + "p.php"));
            sendSingle(get(game.url() + "p.php"), bounds);
            EXPECT_ANY_THROW(sendPipe(channel, get(game.url() + "bad.php")));
        }
        testing::internal::GetCapturedStdout();
    }
    // Counted outside the block, once its server and channel have been destroyed; inside it their
    // own descriptors would spoil the comparison.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(NetworkTest, TheClientClosesAConnectionThatTheServerKeepsOpen) {
    FakeGameServer game;
    game.setFallback(echoPath);
    game.keepConnectionsOpen(true);
    auto channel = connchan(game.url(), bounds);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sendPipe(channel, get(game.url() + "p.php")).body, "page /p.php");
    EXPECT_EQ(sendSingle(get(game.url() + "q.php"), bounds).body, "page /q.php");
    // Three channel requests and one single request make four. The server leaves its side open, so
    // these closes have to come from the client.
    EXPECT_TRUE(game.waitForClosedByClient(4));
}

// A browser connection's thread keeps its finished game connections until
// its scope ends (at most four), then closes every one.
TEST_F(NetworkTest, DeferredClosesComeWhenTheScopeEnds) {
    FakeGameServer game;
    game.setFallback(echoPath);
    game.keepConnectionsOpen(true);
    auto channel = connchan(game.url(), bounds);
    // Waits a little before counting, so that a close which should not have happened yet has time
    // to show. Waiting for a given count could not prove that nothing more was closed.
    auto settled = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return game.closedByClient();
    };
    {
        Network::DeferredCloses closes;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sendPipe(channel, get(game.url() + "p.php")).body, "page /p.php");
        EXPECT_EQ(settled(), 0u);
        for (int i = 0; i < 10; ++i) sendPipe(channel, get(game.url() + "p.php"));
        // By now 3 + 10 = 13 connections have finished. Four may be held back, so the other 9 must
        // already be closed.
        EXPECT_EQ(settled(), 9u) << "at most four wait for the scope";
    }
    // The end of the scope closes the last four, which brings the 9 up to 13.
    EXPECT_TRUE(game.waitForClosedByClient(13));
    // Outside a scope each closes after its reply, as before.
    sendPipe(channel, get(game.url() + "p.php"));
    EXPECT_TRUE(game.waitForClosedByClient(14));
}

// ---------------------------------------------------------------------------
// The one-shot client

TEST_F(NetworkTest, SendSingleClosesTheConnectionAndHasNoRecord) {
    FakeGameServer game;
    game.route("/login.php", FakeGameServer::loginRedirect("abc", "/main.php"));
    auto request = HttpLowlevel::buildRequest("ua", std::string("PHPSESSID=old"), uri(game.url() + "login.php"),
                                              Params{{"loginname", "x"}});
    RawResponse reply = sendSingle(request, bounds);
    EXPECT_EQ(reply.requestUri, request.first);
    EXPECT_EQ(reply.status, (std::array<int, 3>{3, 0, 2}));
    // The redirect is handed back with its Location and is not followed, which is also why the
    // server sees a single request.
    HeaderPairs expected{{"Set-Cookie", "PHPSESSID=abc; path=/"}, {"Location", "/main.php"}, {"Content-Length", "0"}};
    EXPECT_EQ(reply.headers, expected);
    // The channel fills this member in; the one-shot client leaves it empty, so code that handles
    // both kinds of reply must test it before use.
    EXPECT_FALSE(reply.response);

    auto seen = game.requests();
    ASSERT_EQ(seen.size(), 1u);
    // "Connection: close" comes first, ahead of Host, and is the difference from the channel's
    // head. The length 11 is that of "loginname=x".
    EXPECT_EQ(seen[0].rawHead, "POST /login.php HTTP/1.1\r\nConnection: close\r\nHost: " + game.host() +
                                   "\r\nCookie: PHPSESSID=old\r\nUser-Agent: ua\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\n");
    EXPECT_EQ(seen[0].body, "loginname=x");
}

TEST_F(NetworkTest, SendSingleFailureNamesTheRequestWithoutCookieValues) {
    FakeGameServer game;
    game.route("/bad.php", FakeGameServer::garbage());
    auto request = get(game.url() + "bad.php", std::string("PHPSESSID=topsecret; chat=hidden"));
    testing::internal::CaptureStdout();
    std::string failure;
    try {
        sendSingle(request, bounds);
    } catch (const UserError& e) {
        failure = e.message();
    }
    std::string out = testing::internal::GetCapturedStdout();
    const std::string printed =
        "Left (ErrorParse \"parseResponseHead Response status line parse failure: GARBAGE\")";
    EXPECT_EQ(failure, "simpleHTTP [" + printed + "]");
    // The failed request is printed as a quoted string with its line breaks escaped. Cookie names
    // stay readable, but each value is replaced by "...", so the session id does not reach the
    // output.
    EXPECT_EQ(out, "simpleHTTP: " + printed + " while downloading \"GET /bad.php HTTP/1.1\\r\\nConnection: close\\r\\nHost: " +
                       game.host() + "\\r\\nCookie: PHPSESSID=...; chat=...\\r\\nUser-Agent: tarnwick-test\\r\\n\\r\\n\"\n");
    // Holds the rule by itself, even if the exact wording compared above is changed some day.
    EXPECT_EQ(out.find("topsecret"), std::string::npos);
}

TEST_F(NetworkTest, SendSingleGivesUpOnASilentServer) {
    TestSupport::Watchdog watchdog("the one-shot client reading a silent server");
    FakeGameServer game;
    game.route("/silent.php", FakeGameServer::hold());
    EXPECT_THROW(sendSingle(get(game.url() + "silent.php"), bounds), IOError);
}

TEST_F(NetworkTest, SendSingleReportsAServerThatClosesEarly) {
    FakeGameServer game;
    // The bytes stop in the middle of a header name, so the head has no closing blank line and the
    // result is ErrorClosed, although the status line was complete.
    game.routeRaw("/cut.php", "HTTP/1.1 200 OK\r\nContent-Le");
    testing::internal::CaptureStdout();
    EXPECT_THROW(sendSingle(get(game.url() + "cut.php"), bounds), UserError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("simpleHTTP: Left ErrorClosed while downloading ", 0), 0u) << out;
}

// ---------------------------------------------------------------------------
// TCP connections

TEST_F(NetworkTest, OpenTcpConnectionNeedsAnAbsoluteUrlWithAHost) {
    // In order: a relative path, an absolute path without a host, an address form that has no
    // host, and a port above the highest possible one, 65535.
    for (std::string url : {"main.php", "/main.php", "mailto:someone", "http://127.0.0.1:99999/"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(openTCPConnection(url, bounds), UserError);
    }
}

TEST_F(NetworkTest, OpenTcpConnectionReachesANumericAddressAndALocalName) {
    FakeGameServer game;
    game.setFallback(echoPath);
    // The numeric address needs no lookup, while the name has to go through the resolver first.
    for (std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto conn = openTCPConnection("http://" + host + ":" + std::to_string(game.port()) + "/", bounds);
        // Written by hand, without the request builder. The empty line at the end matters: it
        // closes the head, and a server would go on waiting without it.
        HttpLowlevel::writeText(conn, "GET /x.php HTTP/1.1\r\nHost: h\r\n\r\n");
        auto head = HttpLowlevel::readReplyHead(conn);
        ASSERT_TRUE(head.ok());
        EXPECT_EQ(head.value().code, (HttpLowlevel::StatusCode{2, 0, 0}));
    }
}

TEST_F(NetworkTest, NewTcpSocketHasKeepAliveOn) {
    HttpLowlevel::Socket socket = newTcpSocket();
    ASSERT_TRUE(socket.valid());
    // Starts at 0, so the 1 checked below must have been written by getsockopt.
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
}

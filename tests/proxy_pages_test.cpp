// The staged program end to end, on the pages a player fetches: a page
// through the five scripts and the logs it leaves, the roads that skip the
// scripts, chat beside a slow page, connections that ask for nothing, a
// burst past the descriptor limit, the proxy's own settings and error pages,
// the README's example script, and the status that pages read while fetches
// overtake it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KoL/Util.h"
#include "support/FakeGameServer.h"
#include "support/GamePages.h"
#include "support/PlayableGame.h"
#include "support/StagedPages.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

std::size_t countLines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(ProxyPages, PageRunsThroughTheScriptsAndIsLogged) {
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.scripts["printer.lua"] = "return text .. '<!-- printed -->'";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    game.clearRequests();
    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    ASSERT_EQ(page.status, 200) << page.raw << proxy.output();
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(page.headerCount("Content-Type"), 1);
    EXPECT_EQ(page.header("Cache-Control").value_or(""), "no-cache");
    EXPECT_NE(page.body.find("the main page"), std::string::npos);
    EXPECT_NE(page.body.find("<!-- printed -->"), std::string::npos);

    int mainFetches = 0;
    for (const auto& request : game.requests()) {
        if (request.path() == "/main.php") {
            ++mainFetches;
            EXPECT_EQ(request.header("Cookie").value_or(""), kSessionCookie);
        }
    }
    EXPECT_EQ(mainFetches, 1);

    std::string detailed = proxy.dataDir() + "/logs/detailed/Hero-7-detailed.txt";
    for (int i = 0; i < 200 && countLines(readFile(detailed)) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string log = readFile(detailed);
    EXPECT_EQ(countLines(log), 1u);
    EXPECT_NE(log.find("(\"type\",\"\\\"page load\\\"\")"), std::string::npos) << log.substr(0, 300);
    EXPECT_EQ(fs::status(detailed).permissions() & fs::perms::group_read, fs::perms::none);
    for (const char* file : {"debug-log.txt", "timing-log.txt", "http-log.txt", "files-downloaded.txt"})
        EXPECT_FALSE(readFile(proxy.resources() + "/" + file).empty()) << file;
    EXPECT_NE(readFile(proxy.resources() + "/timing-log.txt").find("** total to create response: "),
              std::string::npos);
}

TEST(ProxyPages, AutomationOffSkipsTheScriptsAndAfterlifeClearsTheSession) {
    FakeGameServer game;
    servePlayableGame(game);
    game.route("/afterlife.php", Reply{200, "OK", {}, "<html>valhalla</html>"});
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    std::ofstream(proxy.dataDir() + "/state/char-Hero.state") << "fromList [(\"run automation scripts\",\"no\")]\n";

    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    ASSERT_EQ(page.status, 200);
    // The direct road adds its own Content-Type before the standard one.
    EXPECT_EQ(page.headerCount("Content-Type"), 2);

    HttpReply afterlife = httpRequest(proxy.port(), "GET", "/afterlife.php", {{"Cookie", kSessionCookie}});
    EXPECT_EQ(afterlife.status, 200);
    EXPECT_NE(afterlife.body.find("valhalla"), std::string::npos);
}

// The chat answer must come while the slow page still waits on the game: a
// chat that only came once the slow page let go would be no answer beside it.
TEST(ProxyPages, ChatIsAnsweredWhileASlowPageHoldsThePageWorker) {
    FakeGameServer game;
    servePlayableGame(game);
    std::promise<void> chatDone;
    auto chatDoneFuture = chatDone.get_future().share();
    std::atomic<bool> slowAnswered{false};
    game.route("/slow.php", [chatDoneFuture, &slowAnswered](const RecordedRequest&) -> std::optional<std::string> {
        chatDoneFuture.wait_for(std::chrono::seconds(25));
        slowAnswered = true;
        return FakeGameServer::html("<html>slow page</html>");
    });
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    auto slow = std::async(std::launch::async, [&] {
        return httpRequest(proxy.port(), "GET", "/slow.php", {{"Cookie", kSessionCookie}});
    });
    ASSERT_TRUE(game.waitForRequests(1));
    for (int i = 0; i < 500; ++i) {
        bool seen = false;
        for (const auto& r : game.requests()) seen |= r.path() == "/slow.php";
        if (seen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HttpReply chat = httpRequest(proxy.port(), "GET", "/newchatmessages.php?lasttime=1", {{"Cookie", kSessionCookie}},
                                 "", std::chrono::seconds(10));
    EXPECT_FALSE(slowAnswered);
    chatDone.set_value();
    EXPECT_EQ(chat.status, 200);
    EXPECT_TRUE(chat.headers.empty());
    EXPECT_EQ(chat.body, "chat text");
    EXPECT_NE(slow.get().body.find("slow page"), std::string::npos);
}

// Port probes and a browser's speculative connections close before their
// first byte: no line for them. A request that does not read keeps its line.
TEST(ProxyPages, AConnectionThatAsksForNothingLeavesNoLine) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    for (int i = 0; i < 3; ++i) ::close(connectTo(proxy.port()));
    int garbled = connectTo(proxy.port());
    ASSERT_GE(garbled, 0);
    ASSERT_EQ(::send(garbled, "GARBAGE\r\n\r\n", 11, MSG_NOSIGNAL), 11);
    char byte;
    EXPECT_EQ(::recv(garbled, &byte, 1, 0), 0);  // closed without an answer
    ::close(garbled);
    EXPECT_EQ(login(proxy).status, 302);
    const std::string parseLine =
        "recverror ErrorParse \"parseRequestHead Request command line parse failure: GARBAGE\"\n";
    EXPECT_TRUE(proxy.waitForOutput(parseLine));
    std::string out = proxy.output();
    EXPECT_EQ(out.find("ErrorClosed"), std::string::npos) << out;
    EXPECT_EQ(out.find("recverror"), out.rfind("recverror")) << out;
}

// Out of descriptors, a burst of requests costs those requests at most: the
// proxy waits to accept, says so once, answers every connection it took, and
// serves as before once the burst is over.
TEST(ProxyResources, ABurstPastTheDescriptorLimitFailsOnlyItsOwnRequests) {
#if defined(__SANITIZE_ADDRESS__)
    // Out of descriptors, the sanitizers' own type checks, which probe memory
    // through a pipe, report every failure object as invalid and end the
    // program; the pool's own test covers the accept there.
    GTEST_SKIP() << "a sanitized program cannot run out of descriptors";
#endif
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.openFileLimit = 40;
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    // All connected before any is sent on, so that they come as one burst.
    constexpr int kBurst = 48;
    std::vector<int> browsers;
    for (int i = 0; i < kBurst; ++i) browsers.push_back(connectTo(proxy.port()));
    const std::string request = "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + kSessionCookie + "\r\n\r\n";
    std::vector<std::string> answers(kBurst);
    std::vector<std::thread> readers;
    for (int i = 0; i < kBurst; ++i)
        readers.emplace_back([&, i] {
            int fd = browsers[i];
            if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return;
            char buffer[65536];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 40000) > 0) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                answers[i].append(buffer, static_cast<std::size_t>(n));
            }
        });
    for (auto& reader : readers) reader.join();
    for (int fd : browsers)
        if (fd >= 0) ::close(fd);
    for (int i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].rfind("HTTP/1.1 ", 0), 0u) << answers[i].substr(0, 200);
    }

    HttpReply after = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("the main page"), std::string::npos) << after.body.substr(0, 300);
    std::string out = proxy.output();
    EXPECT_EQ(out.find("mainError"), std::string::npos) << out;
    std::size_t told = 0;
    for (std::size_t at = out.find("accept: Too many open files"); at != std::string::npos;
         at = out.find("accept: Too many open files", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << out;
    EXPECT_TRUE(proxy.running());
}

TEST(ProxyPages, FailingRequestGetsAnErrorPageAtOnce) {
    FakeGameServer game;
    servePlayableGame(game);
    game.routeRaw("/broken.php", FakeGameServer::garbage());
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    // Inside intercept.lua a failed fetch is the script's error, shown in the
    // page; on the direct road it fails the handler.
    std::ofstream(proxy.dataDir() + "/state/char-Hero.state") << "fromList [(\"run automation scripts\",\"no\")]\n";
    HttpReply reply = httpRequest(proxy.port(), "GET", "/broken.php", {{"Cookie", kSessionCookie}});
    EXPECT_GE(reply.status, 500) << reply.raw;
    EXPECT_NE(proxy.output().find("mseq Some: "), std::string::npos);
    // The worker goes on with the next request.
    EXPECT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
}

TEST(ProxyPages, OwnSettingsPagesNeedTheStateAndThePwd) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    HttpReply refused = httpRequest(proxy.port(), "GET", "/custom-settings?action=set+state&stateset=character&name=x&value=1",
                                    {{"Cookie", kSessionCookie}});
    EXPECT_EQ(refused.body, "Invalid pwd field");

    HttpReply set = httpRequest(proxy.port(), "GET",
                                "/custom-settings?action=set+state&stateset=character&name=run+automation+scripts"
                                "&value=no&pwd=0123abcd",
                                {{"Cookie", kSessionCookie}});
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "Empty page.");
    EXPECT_EQ(readFile(proxy.dataDir() + "/state/char-Hero.state"),
              "fromList [(\"run automation scripts\",\"no\")]\n");

    // Without a readable state the page is not served; the game is asked instead.
    HttpReply unreadable = httpRequest(proxy.port(), "GET", "/custom-settings?pwd=0123abcd");
    EXPECT_EQ(unreadable.status, 200);
    EXPECT_NE(proxy.output().find("Error: Can't read state! Don't log in for the first time in a day while in a fight "
                                  "or choice noncombat, and don't log in while in valhalla!"),
              std::string::npos);
    bool askedTheGame = false;
    for (const auto& request : game.requests()) askedTheGame |= request.path() == "/custom-settings";
    EXPECT_TRUE(askedTheGame);
}

// A failure of the proxy's own pages is told in one plain sentence, escaped;
// the console line keeps the developer's detail.
TEST(ProxyPages, OwnPagesThatFailSayPlainlyWhatWentWrong) {
    FakeGameServer game;
    servePlayableGame(game);
    game.route("/actionbar.php", Reply{200, "OK", {{"Content-Type", "text/html"}}, "<html>maintenance</html>"});
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);
    struct Case {
        std::string target, sentence, console;
    };
    const std::vector<Case> cases{
        {"/custom-logs?which=Nobody-99",
         "tarnwick has no turn log named &quot;Nobody-99&quot; that it can read; the list of your turn logs is at "
         "/custom-logs.",
         "mseq Some: user error (customLogsPage: no turn log \"Nobody-99\")"},
        {"/custom-logs?which=it's&x=1", "named &quot;it&#39;s&amp;x=1&quot;",
         "mseq Some: user error (customLogsPage: "},
        {"/custom-store-settings?pwd=0123abcd",
         "The game&#39;s answer for your stored settings was not in a form tarnwick can read, so nothing was stored "
         "or loaded; reload the page to try again.",
         "mseq Some: the action bar from the game does not read as JSON: [json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = httpRequest(proxy.port(), "GET", c.target, {{"Cookie", kSessionCookie}});
        EXPECT_EQ(reply.status, 502);
        EXPECT_NE(reply.body.find(c.sentence), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("white-space: pre-wrap; overflow-wrap: anywhere"), std::string::npos);
        for (const char* developerText : {"user error", "json.exception", "customLogsPage", "<pre"})
            EXPECT_EQ(reply.body.find(developerText), std::string::npos) << developerText << ": " << reply.body;
        EXPECT_TRUE(proxy.waitForOutput(c.console)) << proxy.output();
    }
}

// The README's example script, as a player would copy it: the first block of
// indented lines after the text that introduces it.
std::string readmeExample(const std::string& introduction) {
    std::istringstream readme(readFile(std::string(TARNWICK_SOURCE_DIR) + "/README.md"));
    std::string line, code;
    bool found = false;
    while (std::getline(readme, line)) {
        bool indented = line.rfind("    ", 0) == 0;
        if (!found) {
            found = line.find(introduction) != std::string::npos;
        } else if (indented) {
            code += line.substr(4) + "\n";
        } else if (!code.empty() && !line.empty()) {
            break;
        }
    }
    return code;
}

// The link that the README shows a script how to make reaches the settings
// page with the session's pwd, and the page acts on it.
TEST(ProxyPages, TheReadmeScriptLinksToASettingsPage) {
    std::string printer = readmeExample("For example, a printer.lua");
    ASSERT_NE(printer.find("make_href"), std::string::npos) << printer;
    FakeGameServer game;
    servePlayableGame(game);
    ProxyOptions options;
    options.scripts["printer.lua"] = printer;
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}});
    ASSERT_EQ(page.status, 200) << proxy.output();
    auto links = KoL::Util::getMatches("<a href=\"([^\"]*)\">scripts off</a></body>", page.body);
    ASSERT_EQ(links.size(), 1u) << page.body;
    const std::string& link = links[0][0];
    EXPECT_NE(link.find("pwd=0123abcd"), std::string::npos) << link;

    HttpReply set = httpRequest(proxy.port(), "GET", link, {{"Cookie", kSessionCookie}});
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(readFile(proxy.dataDir() + "/state/char-Hero.state"), "fromList [(\"run automation scripts\",\"no\")]\n");
}

TEST(ProxyPages, TheStatusIsFetchedOncePerPageFetch) {
    FakeGameServer game;
    servePlayableGame(game);
    StagedProxy proxy(game.url());
    ASSERT_TRUE(proxy.waitUntilListening());
    ASSERT_EQ(login(proxy).status, 302);

    // Waits until the game has seen the status fetch that follows the last page fetch.
    auto refreshed = [&game] {
        for (int i = 0; i < 500; ++i) {
            auto requests = game.requests();
            auto page = std::find_if(requests.rbegin(), requests.rend(),
                                     [](const RecordedRequest& r) { return r.path() != "/api.php"; });
            if (page != requests.rbegin()) return true;  // an api.php request came after it
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
    ASSERT_TRUE(refreshed());
    game.clearRequests();

    ASSERT_EQ(httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", kSessionCookie}}).status, 200);
    ASSERT_TRUE(refreshed());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int statusFetches = 0, pageFetches = 0;
    for (const auto& request : game.requests()) {
        statusFetches += request.path() == "/api.php";
        pageFetches += request.path() == "/main.php";
    }
    EXPECT_EQ(pageFetches, 1);
    EXPECT_EQ(statusFetches, 1);
}

TEST(ProxyPages, AStatusLoadThatAPageFetchOvertookIsNotKept) {
    // A second browser session of the character loads its session from the
    // character pane: three pane fetches in a row, with the status loads that
    // follow each fetch running beside them. Every pane fetch moves the game
    // on. The first load to reach the game after a pane fetch answers slowly,
    // so the page's next fetch has begun before that answer is back: the
    // answer is older than the game by then. The page's status read after
    // the last fetch must see the game as it is.
    const std::string cookie = "PHPSESSID=second";
    std::atomic<int> panes{0};
    std::atomic<bool> slowed{false};
    auto ofSecond = [cookie](const RecordedRequest& r) { return r.header("Cookie") == cookie; };

    FakeGameServer game;
    servePlayableGame(game);
    game.route("/api.php", [&](const RecordedRequest& r) -> std::optional<std::string> {
        int seen = panes;  // the game as it was when the load reached it
        if (ofSecond(r) && seen >= 1 && !slowed.exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return FakeGameServer::json(R"({"status":{"panes":")" + std::to_string(seen) + R"("},"inventory":{}})");
    });
    const std::string pane = GamePages::standardCharpane("Hero", "1,234", "34", "1700000000", "0123abcd");
    game.route("/charpane.php", [&, pane](const RecordedRequest& r) -> std::optional<std::string> {
        if (ofSecond(r)) ++panes;
        return Reply{200, "OK", {{"Content-Type", "text/html"}}, pane}.bytes();
    });
    ProxyOptions options;
    options.scripts["intercept.lua"] = "return '<html>status after ' .. get_status_info().panes .. ' panes</html>', path";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening());
    // The first login leaves the day's daymap, so the second session needs no sheet.
    ASSERT_EQ(login(proxy).status, 302);

    HttpReply page = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", cookie}});
    ASSERT_EQ(page.status, 200) << page.raw << proxy.output();
    ASSERT_EQ(panes, 3);
    EXPECT_NE(page.body.find("status after 3 panes"), std::string::npos) << page.body;
    HttpReply next = httpRequest(proxy.port(), "GET", "/main.php", {{"Cookie", cookie}});
    EXPECT_NE(next.body.find("status after 3 panes"), std::string::npos) << next.body;
}

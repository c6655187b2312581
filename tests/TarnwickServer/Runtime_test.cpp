// The server run in-process against the fake game: it serves a login and a
// page through the whole road, and a stop ends every thread it started, with
// the log lines queued so far written.
#include "TarnwickServer/Runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "Core/Errors.h"
#include "KoL/Network.h"
#include "LogWriter.h"
#include "Proxy/ProxyHandler.h"
#include "support/FakeGameServer.h"
#include "support/PlayableGame.h"
#include "support/StagedProxy.h"
#include "support/TempDir.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The working directory of a running program: a copy of the bundle's
// Resources, made current while the object lives.
class ResourcesCopy {
public:
    explicit ResourcesCopy(const std::string& root) : previous_(fs::current_path()) {
        fs::copy(std::string(TARNWICK_BUNDLE_DIR) + "/Resources", root + "/Resources", fs::copy_options::recursive);
        fs::current_path(root + "/Resources");
    }
    ~ResourcesCopy() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// Sets an environment variable while the object lives.
class EnvSetting {
public:
    EnvSetting(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~EnvSetting() { unsetenv(name_); }

private:
    const char* name_;
};

// A runtime against the playable fake game, in a data folder and a copy of
// the bundle's Resources of its own, with nothing to download.
class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest() : resources(data.path()), server("TARNWICK_SERVER", game.url()) { servePlayableGame(game); }
    ~RuntimeTest() override {
        if (serving.joinable()) stopServing();
    }

    // Starts serving and logs Hero in.
    void startLoggedIn() {
        runtime.emplace(Proxy::proxyHandler, Proxy::chatHandler, KoL::HttpLowlevel::Timeouts{});
        serving = std::thread([this] { runtime->serve(static_cast<std::uint16_t>(port)); });
        HttpReply loggedIn;
        for (int attempt = 0; attempt < 200 && loggedIn.status == 0; ++attempt) {
            try {
                loggedIn = httpRequest(port, "POST", "/login.php", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       "loginname=Hero&password=&secure=1&loggingin=Yup.", std::chrono::seconds(10));
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not listening yet
            }
        }
        ASSERT_EQ(loggedIn.status, 302) << loggedIn.raw;
    }
    void stopServing() {
        runtime->requestStop();
        serving.join();
    }
    HttpReply page(const std::string& path) { return httpRequest(port, "GET", path, {{"Cookie", kPlayableCookie}}); }

    FakeGameServer game;
    TempDir data;
    ResourcesCopy resources;
    EnvSetting server;
    EnvSetting updates{"TARNWICK_UPDATE_SERVER", "http://127.0.0.1:9/"};
    EnvSetting dataFallback{"TARNWICK_DATA_FALLBACK_SERVER", "http://127.0.0.1:9/"};
    EnvSetting scriptFallback{"TARNWICK_SCRIPT_FALLBACK_SERVER", "http://127.0.0.1:9/"};
    const int port = freePort();
    std::optional<TarnwickServer::Runtime> runtime;
    std::thread serving;
};

}  // namespace

TEST_F(RuntimeTest, ServesAPageAndStopsEveryThreadItStarted) {
    const std::size_t before = threadCount();
    startLoggedIn();
    HttpReply served = page("/main.php");
    EXPECT_EQ(served.status, 200) << served.raw;
    EXPECT_GT(threadCount(), before);

    stopServing();
    runtime->stop();
    // Written before the stop returned, not dropped with the process.
    EXPECT_NE(readFile("timing-log.txt").find("** total to create response: /main.php"), std::string::npos);
    runtime.reset();

    // The fake game's own threads end as its connections close.
    for (int i = 0; i < 200 && threadCount() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadCount(), before);
}

// A request still in its handler when the stop comes ends before the log
// channel is drained: its last lines are written before the stop returns.
TEST_F(RuntimeTest, TheLastRequestsLogLinesAreWrittenAtTheStop) {
    game.route("/held.php", FakeGameServer::hold());
    TarnwickServer::Handler heldPage = [this](const KoL::Uri&, const KoL::FormFields&,
                                              const TarnwickServer::HandlerContext& context) {
        try {
            KoL::Network::sendPipe(context.connection.serverConnection,
                                   KoL::HttpLowlevel::buildRequest("agent", std::nullopt,
                                                                   *KoL::Uri::parseAbsolute(game.url() + "held.php"),
                                                                   std::nullopt));
        } catch (const std::exception&) {
            // the stop ended the wait on the game
        }
        // What the page still does once the game gave up takes a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        LogWriter::log_debug_msg(KoL::RefType::logOnly(context.logChannel), "the held page's last words");
        return TarnwickServer::plainResponse("held", *KoL::Uri::parseReference("/held.php"), {});
    };
    runtime.emplace(heldPage, Proxy::chatHandler, KoL::HttpLowlevel::Timeouts{});
    serving = std::thread([this] { runtime->serve(static_cast<std::uint16_t>(port)); });
    std::thread browser([this] {
        for (int attempt = 0; attempt < 200; ++attempt) {
            try {
                httpRequest(port, "GET", "/held.php");
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not listening yet
            }
        }
    });
    for (int i = 0; i < 500 && game.requestCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(game.requestCount(), 1u);
    stopServing();
    runtime->stop();
    EXPECT_NE(readFile("debug-log.txt").find("the held page's last words"), std::string::npos);
    browser.join();
}

// Connections that come together are each served by a thread of its own
// (more are started as the idle ones take theirs) and all answered.
TEST_F(RuntimeTest, BrowserConnectionsThatComeTogetherAreAllAnswered) {
    startLoggedIn();
    constexpr int kBrowsers = 12;
    std::vector<int> statuses(kBrowsers, 0);
    std::vector<std::thread> browsers;
    for (int i = 0; i < kBrowsers; ++i)
        browsers.emplace_back([&, i] {
            try {
                statuses[i] = page(i % 2 ? "/main.php" : "/game.php").status;
            } catch (const std::exception&) {
                statuses[i] = -1;
            }
        });
    for (auto& browser : browsers) browser.join();
    EXPECT_EQ(statuses, std::vector<int>(kBrowsers, 200));
    stopServing();
}

TEST_F(RuntimeTest, AScriptLoadedAheadRunsAsWhenItIsCompiledAndAnEditTakesEffect) {
    auto writeScript = [](const std::string& text) {
        std::ofstream("scripts/printer.lua", std::ios::binary | std::ios::trunc) << text;
    };
    // A failure shows the chunk's name and lines in its message and traceback.
    writeScript("local function fail(p)\n  error('boom at ' .. p)\nend\n"
                "if path == '/main.php' then fail(path) end\nreturn text .. '[printed]'\n");
    startLoggedIn();
    auto body = [&](const std::string& path) { return page(path).body; };

    const std::string compiled = body("/main.php");
    EXPECT_NE(compiled.find("printer.lua error: error running code (scripts/printer.lua):"), std::string::npos)
        << compiled;
    EXPECT_NE(compiled.find("boom at /main.php"), std::string::npos) << compiled;
    // Settled scripts are kept compiled and then loaded ahead of their runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(body("/main.php"), compiled);
        EXPECT_NE(body("/game.php").find("[printed]"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    writeScript("return text .. '[edited]'\n");
    EXPECT_NE(body("/main.php").find("[edited]"), std::string::npos);
}

// An accept that fails ends the serving: the pool asks for the stop and keeps
// the failure for the server to throw, rather than leaving no thread to
// accept. A pipe stands in for a listener that cannot accept.
TEST(ConnectionPool, AFailingAcceptEndsTheServingWithItsFailure) {
    int notListening[2], stop[2];
    ASSERT_EQ(::pipe(notListening), 0);
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::write(notListening[1], "x", 1), 1);  // ready, as a connection would be
    std::atomic<int> stopsAsked{0};
    {
        TarnwickServer::ConnectionPool pool([](TarnwickServer::ArrivedConnection) { ADD_FAILURE() << "nothing was accepted"; },
                                            TarnwickServer::PoolLimits{});
        pool.start(notListening[0], stop[0], [&] { ++stopsAsked; });
        for (int i = 0; i < 500 && stopsAsked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(stopsAsked, 1);
        EXPECT_TRUE(pool.failure());
        if (pool.failure()) {
            try {
                std::rethrow_exception(pool.failure());
            } catch (const KoL::IOError& e) {
                EXPECT_NE(std::string(e.what()).find("accept: "), std::string::npos) << e.what();
            }
        }
        // The stop ends the threads whatever happened above.
        EXPECT_EQ(::write(stop[1], "x", 1), 1);
        pool.stop();
    }
    for (int fd : {notListening[0], notListening[1], stop[0], stop[1]}) ::close(fd);
}

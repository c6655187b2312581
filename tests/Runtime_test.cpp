// The server run in-process against the fake game: it serves a login and a
// page through the whole road, and a stop ends every thread it started, with
// the log lines queued so far written.
#include "Runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ProxyHandler.h"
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

}  // namespace

TEST(Runtime, ServesAPageAndStopsEveryThreadItStarted) {
    FakeGameServer game;
    servePlayableGame(game);
    TempDir data;
    ResourcesCopy resources(data.path());
    EnvSetting server("TARNWICK_SERVER", game.url());
    EnvSetting updates("TARNWICK_UPDATE_SERVER", "http://127.0.0.1:9/");
    EnvSetting dataFallback("TARNWICK_DATA_FALLBACK_SERVER", "http://127.0.0.1:9/");
    EnvSetting scriptFallback("TARNWICK_SCRIPT_FALLBACK_SERVER", "http://127.0.0.1:9/");
    const std::size_t before = threadCount();
    const int port = freePort();

    {
        TarnwickServer::Runtime runtime(Proxy::proxyHandler, Proxy::chatHandler);
        std::thread serving([&] { runtime.serve(static_cast<std::uint16_t>(port)); });
        HttpReply loggedIn;
        for (int attempt = 0; attempt < 200 && loggedIn.status == 0; ++attempt) {
            try {
                loggedIn = httpRequest(port, "POST", "/login.php", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       "loginname=Hero&password=&secure=1&loggingin=Yup.", std::chrono::seconds(10));
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not listening yet
            }
        }
        EXPECT_EQ(loggedIn.status, 302) << loggedIn.raw;
        HttpReply page = httpRequest(port, "GET", "/main.php", {{"Cookie", kPlayableCookie}});
        EXPECT_EQ(page.status, 200) << page.raw;
        EXPECT_GT(threadCount(), before);

        runtime.requestStop();
        serving.join();
        runtime.stop();
        // Written before the stop returned, not dropped with the process.
        EXPECT_NE(readFile("timing-log.txt").find("** total to create response: /main.php"), std::string::npos);
    }

    // The fake game's own threads end as its connections close.
    for (int i = 0; i < 200 && threadCount() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadCount(), before);
}

TEST(Runtime, AScriptLoadedAheadRunsAsWhenItIsCompiledAndAnEditTakesEffect) {
    FakeGameServer game;
    servePlayableGame(game);
    TempDir data;
    ResourcesCopy resources(data.path());
    EnvSetting server("TARNWICK_SERVER", game.url());
    EnvSetting updates("TARNWICK_UPDATE_SERVER", "http://127.0.0.1:9/");
    EnvSetting dataFallback("TARNWICK_DATA_FALLBACK_SERVER", "http://127.0.0.1:9/");
    EnvSetting scriptFallback("TARNWICK_SCRIPT_FALLBACK_SERVER", "http://127.0.0.1:9/");
    auto writeScript = [](const std::string& text) {
        std::ofstream("scripts/printer.lua", std::ios::binary | std::ios::trunc) << text;
    };
    // A failure shows the chunk's name and lines in its message and traceback.
    writeScript("local function fail(p)\n  error('boom at ' .. p)\nend\n"
                "if path == '/main.php' then fail(path) end\nreturn text .. '[printed]'\n");
    const int port = freePort();
    TarnwickServer::Runtime runtime(Proxy::proxyHandler, Proxy::chatHandler);
    std::thread serving([&] { runtime.serve(static_cast<std::uint16_t>(port)); });
    HttpReply loggedIn;
    for (int attempt = 0; attempt < 200 && loggedIn.status == 0; ++attempt) {
        try {
            loggedIn = httpRequest(port, "POST", "/login.php", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   "loginname=Hero&password=&secure=1&loggingin=Yup.", std::chrono::seconds(10));
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_EQ(loggedIn.status, 302) << loggedIn.raw;
    auto page = [&](const std::string& path) { return httpRequest(port, "GET", path, {{"Cookie", kPlayableCookie}}).body; };

    const std::string compiled = page("/main.php");
    EXPECT_NE(compiled.find("printer.lua error: error running code (scripts/printer.lua):"), std::string::npos)
        << compiled;
    EXPECT_NE(compiled.find("boom at /main.php"), std::string::npos) << compiled;
    // Settled scripts are kept compiled and then loaded ahead of their runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(page("/main.php"), compiled);
        EXPECT_NE(page("/game.php").find("[printed]"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    writeScript("return text .. '[edited]'\n");
    EXPECT_NE(page("/main.php").find("[edited]"), std::string::npos);

    runtime.requestStop();
    serving.join();
}

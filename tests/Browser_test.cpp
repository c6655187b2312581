// A real browser through the proxy: Debian's Chromium, driven by
// playwright-core, opens the game's login page through tarnwick, submits the
// hashed-login form and lands on main.php with the page the scripts made;
// an own page that fails shows a sentence that fits the window.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/FakeGameServer.h"
#include "support/PlayableGame.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

std::string findChromium() {
    if (const char* set = std::getenv("TARNWICK_CHROMIUM")) return set;
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(path)) return path;
    return "";
}

// Runs a command and gives its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"", -1};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

TEST(Browser, LogsInThroughTheProxyAndSeesTheScriptedPage) {
    std::string chromium = findChromium();
    std::string browserDir = std::string(TARNWICK_SOURCE_DIR) + "/tests/browser";
    if (chromium.empty() || !fs::exists(browserDir + "/node_modules/playwright-core")) {
        const std::string missing = "Chromium or playwright-core is not installed (tools/test installs both)";
        // On the build server the install step put both there; without them
        // that step broke, and a skipped test would let the run pass.
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << missing;
        GTEST_SKIP() << missing;
    }

    FakeGameServer game;
    servePlayableGame(game);
    game.route("/main.php", Reply{200, "OK", {}, "<html><body><p>Welcome to the game</p></body></html>"});

    ProxyOptions options;
    options.scripts["printer.lua"] =
        "return (text:gsub('</body>', '<p>printed by tarnwick</p></body>'))";
    StagedProxy proxy(game.url(), options);
    ASSERT_TRUE(proxy.waitUntilListening()) << proxy.output();

    std::string command = "cd '" + browserDir + "' && node login.mjs http://127.0.0.1:" +
                          std::to_string(proxy.port()) + " '" + chromium + "' 2>&1";
    auto [output, status] = run(command);
    ASSERT_EQ(status, 0) << output << "\n--- proxy ---\n" << proxy.output();
    EXPECT_NE(output.find("URL http://127.0.0.1:" + std::to_string(proxy.port()) + "/main.php"), std::string::npos)
        << output;
    EXPECT_NE(output.find("COOKIES PHPSESSID"), std::string::npos) << output;
    EXPECT_NE(output.find("Welcome to the game"), std::string::npos) << output;
    EXPECT_NE(output.find("printed by tarnwick"), std::string::npos) << output;
    EXPECT_NE(proxy.output().find("Logging in as Hero (ascension 7)"), std::string::npos) << proxy.output();
    // The error page of a log that is not there: a plain sentence that fits
    // the window, however long the name.
    EXPECT_NE(output.find("ERROR_PAGE 502 fits tarnwick has no turn log named \"NobodyNobody"), std::string::npos)
        << output;
}

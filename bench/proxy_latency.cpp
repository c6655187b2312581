// What tarnwick adds to a page: the same page fetched straight from the fake
// game server and through the staged program's main road (state loaded and
// saved, the five shipped scripts, the turn log), sequentially, in one run.
// Prints the median latency of each road, the added latency, and pages per
// second. Usage: bench_proxy_latency [pages]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/FakeGameServer.h"
#include "support/PlayableGame.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPage(20000, 'x');

struct Figures {
    double medianMs;
    double pagesPerSecond;
};

Figures measure(int port, const std::string& cookie, int pages) {
    std::vector<double> latencies;
    auto start = Clock::now();
    for (int i = 0; i < pages; ++i) {
        auto t0 = Clock::now();
        HttpReply reply = httpRequest(port, "GET", "/main.php", {{"Cookie", cookie}});
        auto t1 = Clock::now();
        if (reply.status != 200) {
            std::fprintf(stderr, "page %d failed: %s\n", i, reply.statusLine.c_str());
            std::exit(1);
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2], pages / seconds};
}

}  // namespace

int main(int argc, char** argv) {
    int pages = argc > 1 ? std::atoi(argv[1]) : 300;
    FakeGameServer game;
    servePlayableGame(game);
    game.route("/main.php", Reply{200, "OK", {}, "<html><body>" + kPage + "</body></html>"});
    StagedProxy proxy(game.url());
    if (!proxy.waitUntilListening()) {
        std::fprintf(stderr, "the staged program did not start:\n%s\n", proxy.output().c_str());
        return 1;
    }
    httpRequest(proxy.port(), "POST", "/login.php", {}, "loginname=Hero&password=&secure=1");
    const std::string& cookie = kPlayableCookie;
    // Warm both roads up: the first page loads the status and the daymap.
    measure(game.port(), cookie, 20);
    measure(proxy.port(), cookie, 20);

    Figures direct = measure(game.port(), cookie, pages);
    Figures proxied = measure(proxy.port(), cookie, pages);
    std::printf("pages per road:           %d (20 KB page)\n", pages);
    std::printf("direct median latency:    %.3f ms  (%.0f pages/s)\n", direct.medianMs, direct.pagesPerSecond);
    std::printf("tarnwick median latency:  %.3f ms  (%.0f pages/s)\n", proxied.medianMs, proxied.pagesPerSecond);
    std::printf("added latency per page:   %.3f ms\n", proxied.medianMs - direct.medianMs);
    std::printf("throughput ratio:         %.2f (tarnwick / direct)\n", proxied.pagesPerSecond / direct.pagesPerSecond);
    return 0;
}

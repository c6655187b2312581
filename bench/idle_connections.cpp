// The player's page beside connections that send nothing (a misbehaving local
// program, a browser's speculative connections): the staged program serves
// the page with and without 1,000 idle connections open to it, in interleaved
// rounds of one run, and the memory the idle connections cost it is read
// from its resident size. Prints the median latency of each, their ratio (at
// most 2 is the goal) and the bytes per idle connection (at most 8 KB).
// Usage: bench_idle_connections [idle connections] [rounds] [pages per round]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "support/FakeGameServer.h"
#include "support/PlayableGame.h"
#include "support/StagedProxy.h"

using namespace TestSupport;
using Bench::say;

namespace {

// The program's resident memory in bytes (VmRSS).
long long residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long long kb = 0;
            status >> kb;
            return kb * 1024;
        }
    return 0;
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

double medianPageMs(int port, int pages) {
    std::vector<double> ms;
    for (int i = 0; i < pages; ++i) ms.push_back(Bench::timedFetchMs(port, "/main.php", kPlayableCookie));
    return Bench::median(ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int idleCount = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int pages = argc > 3 ? std::atoi(argv[3]) : 40;
    // Both ends of every idle connection live on this machine: the program
    // and this one each need a descriptor per connection.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(idleCount) * 2 + 512);
    setrlimit(RLIMIT_NOFILE, &limit);

    try {
        FakeGameServer game;
        servePlayableGame(game);
        StagedProxy proxy(game.url());
        if (!proxy.waitUntilListening()) throw std::runtime_error("the staged program did not start");
        Bench::logIn(proxy.port(), "/login.php", "Hero");
        medianPageMs(proxy.port(), 20);  // the status, the daymap and the scripts settle

        std::vector<double> alone, beside, perConnection;
        for (int round = 0; round < rounds; ++round) {
            alone.push_back(medianPageMs(proxy.port(), pages));
            const std::size_t before = openDescriptors(proxy.pid());
            const long long residentBefore = residentBytes(proxy.pid());
            std::vector<int> idle;
            for (int i = 0; i < idleCount; ++i) {
                int fd = connectTo(proxy.port());
                if (fd < 0) throw std::runtime_error("cannot open idle connection " + std::to_string(i));
                idle.push_back(fd);
            }
            // Taken by the program, not waiting in its listen backlog.
            for (int i = 0; i < 500 && openDescriptors(proxy.pid()) < before + idleCount; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            perConnection.push_back(static_cast<double>(residentBytes(proxy.pid()) - residentBefore) / idleCount);
            beside.push_back(medianPageMs(proxy.port(), pages));
            for (int fd : idle) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        double a = Bench::median(alone), b = Bench::median(beside);
        say("rounds: %d, %d pages each way, %d idle connections", rounds, pages, idleCount);
        say("page alone:                 %.3f ms (median of the rounds' medians)", a);
        say("page beside idle:           %.3f ms", b);
        say("ratio beside / alone:       %.2f (goal: at most 2)", b / a);
        // The first round's figure is the one without memory freed by an
        // earlier round to reuse.
        say("memory per idle connection: %.0f bytes in the first round, %.0f the median (goal: at most 8192)",
            perConnection.front(), Bench::median(perConnection));
    } catch (const std::exception& e) {
        say("bench_idle_connections: %s", e.what());
        return 1;
    }
    return 0;
}

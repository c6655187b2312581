// The page road against three nginx roads to one origin, in one run: the
// origin directly, an nginx reverse proxy, nginx with a Lua body filter, and a
// running tarnwick. One request per connection, sequential, timed from the
// connect to the server's close; the roads take turns in rounds so that a
// busy moment of the machine falls on all of them. Then the CPU time the
// tarnwick process spends per page, all its threads together, and, given the
// nginx workers, what nginx + Lua spends per page over what the origin alone
// spends (the same workers serve both), and, given a running
// bench_socket_floor, what its bare socket work costs per page: the three
// connections a page needs, on one thread, with nothing else.
//
// bench/road/run.sh sets the servers up and calls this:
//   bench_road_latency ORIGIN NGINX_PROXY NGINX_LUA TARNWICK TARNWICK_PID [rounds] [pages per round] [cpu pages]
//                      [NGINX_WORKER_PID,...] [FLOOR FLOOR_PID]
// (the first four are ports on 127.0.0.1). Ends with the ratio of tarnwick's
// added latency to that of nginx with Lua.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

using namespace Bench;

namespace {

const std::string kPage = "/main.php";
const std::string kCookie = "PHPSESSID=abc123def";

struct Road {
    const char* name;
    int port;
    std::string mark;  // in the page only when the road did its work
    std::vector<double> ms;
};

// utime + stime of every thread of the process, dead ones included, in ms.
double processCpuMs(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: count fields after it.
    auto close = text.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void latencies(std::vector<Road>& roads, int rounds, int perRound) {
    for (auto& road : roads) {  // warm-up: the first pages load the status and the day map
        for (int i = 0; i < 20; ++i) timedFetchMs(road.port, kPage, kCookie);
        say("  %-22s gives a page of %zu bytes", road.name, checkedPageBytes(road.port, kPage, kCookie, road.mark));
    }
    for (int round = 0; round < rounds; ++round)
        for (auto& road : roads)
            for (int i = 0; i < perRound; ++i) road.ms.push_back(timedFetchMs(road.port, kPage, kCookie));

    say("%d rounds of %d pages per road, one request per connection, sequential (median, microseconds)", rounds,
        perRound);
    double direct = median(roads[0].ms);
    for (const auto& road : roads) {
        double m = median(road.ms);
        if (&road == &roads[0])
            say("  %-22s %8.0f us", road.name, 1000 * m);
        else
            say("  %-22s %8.0f us   added %+7.3f ms", road.name, 1000 * m, m - direct);
    }
}

double processesCpuMs(const std::vector<int>& pids) {
    double sum = 0;
    for (int pid : pids) sum += processCpuMs(pid);
    return sum;
}

// CPU milliseconds the processes spend per page fetched through the port.
double cpuPerPage(int port, const std::vector<int>& pids, int pages) {
    // The status refresh after a page runs on after the answer: let it end
    // before each reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double before = processesCpuMs(pids);
    for (int i = 0; i < pages; ++i) timedFetchMs(port, kPage, kCookie);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return (processesCpuMs(pids) - before) / pages;
}

std::vector<int> pidList(const std::string& text) {
    std::vector<int> pids;
    std::istringstream in(text);
    for (std::string pid; std::getline(in, pid, ',');)
        if (!pid.empty()) pids.push_back(std::stoi(pid));
    return pids;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 6) {
            KoL::Console::errorLine(
                "usage: bench_road_latency ORIGIN NGINX_PROXY NGINX_LUA TARNWICK TARNWICK_PID [rounds] [pages per "
                "round] [cpu pages]");
            return 2;
        }
        int rounds = argc > 6 ? std::atoi(argv[6]) : 5;
        int perRound = argc > 7 ? std::atoi(argv[7]) : 60;
        int cpuPages = argc > 8 ? std::atoi(argv[8]) : 500;
        const std::string page = "The Haunted Pantry";
        std::vector<Road> roads = {{"direct to the origin", std::atoi(argv[1]), page, {}},
                                   {"nginx reverse proxy", std::atoi(argv[2]), page, {}},
                                   {"nginx + Lua filter", std::atoi(argv[3]), "<!-- filtered --></body>", {}},
                                   {"tarnwick", std::atoi(argv[4]), page, {}}};
        int pid = std::atoi(argv[5]);
        std::vector<int> nginx = argc > 9 ? pidList(argv[9]) : std::vector<int>{};

        logIn(roads[3].port, "/login.php", "Hero");
        latencies(roads, rounds, perRound);
        double ours = cpuPerPage(roads[3].port, {pid}, cpuPages);
        say("tarnwick CPU over %d pages, all threads: %.0f ms, %.3f ms per page", cpuPages, ours * cpuPages, ours);
        if (!nginx.empty()) {
            double origin = cpuPerPage(roads[0].port, nginx, cpuPages);
            double withLua = cpuPerPage(roads[2].port, nginx, cpuPages);
            say("nginx + Lua CPU per page over the origin's own %.3f ms: %.3f ms (tarnwick / nginx+Lua: %.1f)", origin,
                withLua - origin, ours / (withLua - origin));
        }
        if (argc > 11) {
            double floor = cpuPerPage(std::atoi(argv[10]), {std::atoi(argv[11])}, cpuPages);
            say("the socket work alone (a bare proxy on one thread, three connections per page): %.3f ms per page",
                floor);
        }

        double direct = median(roads[0].ms);
        say("tarnwick added / nginx+Lua added: %.2f", (median(roads[3].ms) - direct) / (median(roads[2].ms) - direct));
        return 0;
    } catch (const std::exception& e) {
        KoL::Console::errorLine(std::string("bench_road_latency: ") + e.what());
        return 1;
    }
}

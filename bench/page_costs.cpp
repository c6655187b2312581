// What a page through tarnwick costs when the scripts or the state are big but
// unchanged, and what many sessions at once give, each measured side by side
// in one run against one origin: staged copies of the program, started like
// the end-to-end tests start them, take turns in rounds.
//
//   scripts   the shipped scripts against the same scripts carrying about 1 MB
//             of code that never runs between them: shared out evenly, then
//             all of it in printer.lua
//   state     a plain state against one whose day file holds an 8 MB value,
//             written before the pages and never changed by them
//   sessions  pages/s of one browser session against 16 side by side
//
// bench/road/run.sh starts the origin and calls this:
//   bench_page_costs ORIGIN_URL [scripts|state|sessions|all|smoke] [pages per round]
// smoke: every figure once at its smallest (one round, one page, small
// values, two sessions for a moment), for the tests that keep the command
// working; its figures mean nothing.
// The origin answers the hashed login and the pages of tests/support's
// playable game; a login posted to /login.php?bench=N gets the session
// benchN of the character HeroN.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "support/StagedProxy.h"

using namespace Bench;
using TestSupport::ProxyOptions;
using TestSupport::StagedProxy;
namespace fs = std::filesystem;

namespace {

const std::string kPage = "/main.php";
const std::string kCookie = "PHPSESSID=abc123def";
const std::string kPageMark = "The Haunted Pantry";

// How much each figure does.
struct Scale {
    int rounds;
    int pages;                     // per round and side
    std::size_t scriptBytes;       // the dead code
    std::size_t dayBytes;          // the unchanged day value
    int sessions;                  // side by side
    std::chrono::milliseconds span;  // of each sessions round
};
const Scale kFull{3, 10, 1 << 20, 8 << 20, 16, std::chrono::seconds(3)};
const Scale kSmoke{1, 1, 64 << 10, 64 << 10, 2, std::chrono::milliseconds(300)};

// The scripts the staged copies start with.
const std::string kShippedScripts = std::string(TARNWICK_BUNDLE_DIR) + "/Resources/scripts";

// A staged program against the origin with nothing that leaves the machine,
// logged in as Hero and past the first pages, which load the status and
// the day map.
std::unique_ptr<StagedProxy> startProxy(const std::string& origin, ProxyOptions options = {}) {
    for (const char* name : {"TARNWICK_DATA_FALLBACK_SERVER", "TARNWICK_SCRIPT_FALLBACK_SERVER"})
        options.env[name] = "http://127.0.0.1:9/";
    auto proxy = std::make_unique<StagedProxy>(origin, options);
    if (!proxy->waitUntilListening()) throw std::runtime_error("the staged program did not start:\n" + proxy->output());
    logIn(proxy->port(), "/login.php", "Hero");
    for (int i = 0; i < 5; ++i) timedFetchMs(proxy->port(), kPage, kCookie);
    checkedPageBytes(proxy->port(), kPage, kCookie, kPageMark);
    return proxy;
}

struct Side {
    const char* name;
    int port;
    std::vector<double> ms;
};

// The two sides take turns, `pages` each per round; gives the medians.
std::pair<double, double> sideBySide(Side& a, Side& b, const Scale& scale) {
    for (int round = 0; round < scale.rounds; ++round)
        for (Side* side : {&a, &b})
            for (int i = 0; i < scale.pages; ++i) side->ms.push_back(timedFetchMs(side->port, kPage, kCookie));
    double ma = median(a.ms), mb = median(b.ms);
    say("  %-34s median %9.3f ms per page", a.name, ma);
    say("  %-34s median %9.3f ms per page", b.name, mb);
    return {ma, mb};
}

// About `bytes` of Lua in blocks of functions that nothing calls: the
// compiler sees all of it, the run none. Distinct strings, so the constants
// are not shared.
std::string deadCode(std::size_t bytes) {
    std::string code = "-- weight for the compiler: nothing below is ever called\n";
    for (int block = 0; code.size() < bytes; ++block) {
        std::string n = std::to_string(block);
        code += "do\n  local function unused_" + n + "(k)\n    local t = {\n";
        for (int i = 0; i < 100; ++i)
            code += "      \"entry " + n + "." + std::to_string(i) +
                    " of a table that only the compiler reads, long enough to weigh\",\n";
        code += "    }\n    local s = 0\n    for i = 1, #t do s = s + #t[i] * k end\n    return t, s\n  end\nend\n";
    }
    return code;
}

// The shipped scripts against the same ones with `bytes` of dead code in
// front: shared out over all of them, or all of it in one.
void scriptsFigure(const std::string& origin, const Scale& scale, const std::string& onlyIn = "") {
    std::size_t bytes = scale.scriptBytes;
    std::vector<fs::path> scripts;
    for (const auto& entry : fs::directory_iterator(kShippedScripts))
        if (entry.path().extension() == ".lua") scripts.push_back(entry.path());
    if (scripts.empty()) throw std::runtime_error("no scripts in " + kShippedScripts);
    ProxyOptions padded;
    for (const fs::path& script : scripts) {
        std::size_t weight = onlyIn.empty() ? bytes / scripts.size() : script.filename() == onlyIn ? bytes : 0;
        padded.scripts[script.filename()] = (weight > 0 ? deadCode(weight) : "") + TestSupport::readFile(script);
    }
    auto shipped = startProxy(origin);
    auto heavy = startProxy(origin, padded);
    // Unchanged scripts, as a player's are: files written a moment ago are
    // read and compiled again on every run until they have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (onlyIn.empty())
        say("scripts: %d rounds of %d pages, the %zu scripts %zu KB bigger in all with code that never runs",
            scale.rounds, scale.pages, scripts.size(), bytes / 1024);
    else
        say("scripts: %d rounds of %d pages, %s %zu KB bigger with code that never runs", scale.rounds, scale.pages,
            onlyIn.c_str(), bytes / 1024);
    Side a{"shipped scripts", shipped->port(), {}}, b{"scripts with dead code", heavy->port(), {}};
    auto [plain, big] = sideBySide(a, b, scale);
    say("  added by the unchanged big scripts: %.3f ms per page", big - plain);
}

// Puts a value of `bytes` into the day state file, whole, as an edit made
// while the program is idle would.
void addDayValue(const StagedProxy& proxy, std::size_t bytes) {
    fs::path dayFile;
    for (const auto& entry : fs::directory_iterator(proxy.dataDir() + "/state"))
        if (entry.path().filename().string().rfind("day-Hero-", 0) == 0) dayFile = entry.path();
    if (dayFile.empty()) throw std::runtime_error("the login left no day state file");
    std::string text = TestSupport::readFile(dayFile);
    const std::string head = "fromList [";
    if (text.rfind(head, 0) != 0) throw std::runtime_error("unexpected day state: " + text.substr(0, 80));
    std::string rest = text.substr(head.size());
    std::string entry = "(\"bench ballast\",\"" + std::string(bytes, 'x') + "\")";
    text = head + entry + (rest.rfind("]", 0) == 0 ? "" : ",") + rest;
    fs::path temporary = dayFile.string() + ".bench";
    std::ofstream(temporary, std::ios::binary) << text;
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(temporary, dayFile);
}

void stateFigure(const std::string& origin, const Scale& scale) {
    auto plain = startProxy(origin);
    auto heavy = startProxy(origin);
    addDayValue(*heavy, scale.dayBytes);
    for (int i = 0; i < 2; ++i) timedFetchMs(heavy->port(), kPage, kCookie);
    std::size_t kb = scale.dayBytes / 1024;
    say("state: %d rounds of %d pages, one day value of %zu KB present and unchanged", scale.rounds, scale.pages, kb);
    Side a{"plain state", plain->port(), {}}, b{"state with a big day value", heavy->port(), {}};
    auto [small, big] = sideBySide(a, b, scale);
    say("  %zu KB state page / plain page: %.2f", kb, big / small);
}

// Pages/s of `sessions` browser sessions that each fetch pages one after
// another for `span`; a failed page is counted, not timed.
double pagesPerSecond(int port, int sessions, std::chrono::milliseconds span, std::atomic<int>& failures) {
    std::atomic<int> served{0};
    auto deadline = Clock::now() + span;
    auto start = Clock::now();
    std::vector<std::thread> browsers;
    for (int s = 1; s <= sessions; ++s)
        browsers.emplace_back([&, s] {
            std::string cookie = "PHPSESSID=bench" + std::to_string(s);
            while (Clock::now() < deadline) {
                try {
                    timedFetchMs(port, kPage, cookie);
                    ++served;
                } catch (...) {
                    ++failures;
                }
            }
        });
    for (auto& browser : browsers) browser.join();
    return served / (elapsedMs(start) / 1000);
}

void sessionsFigure(const std::string& origin, const Scale& scale) {
    const int kSessions = scale.sessions;
    auto proxy = startProxy(origin);
    for (int s = 1; s <= kSessions; ++s) {
        logIn(proxy->port(), "/login.php?bench=" + std::to_string(s), "Hero" + std::to_string(s));
        checkedPageBytes(proxy->port(), kPage, "PHPSESSID=bench" + std::to_string(s), kPageMark);
    }
    std::atomic<int> failures{0};
    std::vector<double> one, many;
    for (int round = 0; round < scale.rounds; ++round) {
        one.push_back(pagesPerSecond(proxy->port(), 1, scale.span, failures));
        many.push_back(pagesPerSecond(proxy->port(), kSessions, scale.span, failures));
    }
    say("sessions: %d rounds of %.1f s each, every session fetching pages one after another", scale.rounds,
        scale.span.count() / 1000.0);
    say("  1 session:   %8.1f pages/s (median of the rounds)", median(one));
    say("  %d sessions: %8.1f pages/s", kSessions, median(many));
    if (failures) say("  failed pages: %d", failures.load());
    say("  %d sessions / 1 session: %.2f", kSessions, median(many) / median(one));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) {
            KoL::Console::errorLine(
                "usage: bench_page_costs ORIGIN_URL [scripts|state|sessions|all|smoke] [pages per round]");
            return 2;
        }
        std::string origin = argv[1];
        std::string which = argc > 2 ? argv[2] : "all";
        Scale scale = which == "smoke" ? kSmoke : kFull;
        if (argc > 3) scale.pages = std::max(1, std::atoi(argv[3]));
        const std::map<std::string, std::function<void()>> figures = {
            {"scripts",
             [&] {
                 scriptsFigure(origin, scale);
                 scriptsFigure(origin, scale, "printer.lua");
             }},
            {"state", [&] { stateFigure(origin, scale); }},
            {"sessions", [&] { sessionsFigure(origin, scale); }},
        };
        if (which == "all" || which == "smoke") {
            for (const char* name : {"scripts", "state", "sessions"}) figures.at(name)();
            return 0;
        }
        auto figure = figures.find(which);
        if (figure == figures.end()) throw std::runtime_error("no figure named " + which);
        figure->second();
        return 0;
    } catch (const std::exception& e) {
        KoL::Console::errorLine(std::string("bench_page_costs: ") + e.what());
        return 1;
    }
}

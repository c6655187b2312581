// What the string patterns scripts get cost against the Lua library's own, on
// a 40 KB game page: the searches, scrapes and rewrites that scripts make on
// every page, each run in both interpreters in interleaved rounds (ours under
// a script's bounds, as scripts run). Prints microseconds per operation for
// each and their ratio, and last the geometric mean of the ratios.
//
//   bench_lua_patterns [rounds]

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Scripting/LuaModded.h"

namespace LM = Scripting::LuaModded;

namespace {

// A fight page as the game sends it, about 40 KB: the scripts' usual prey.
std::string fightPage() {
    std::string page = "<html><head><title>Combat</title></head><body><table>";
    for (int i = 0; page.size() < 40 * 1024; ++i) {
        std::string n = std::to_string(i);
        page += "<tr><td class=small>Round " + n + ": the monster hits you for " + std::to_string(i % 17 + 3) +
                " damage.</td></tr>\n<tr><td><a href=\"inv_use.php?pwd=0123abcd&which=3&whichitem=" +
                std::to_string(1000 + i) + "\">item number " + n + "</a> (" + std::to_string(i % 5 + 1) +
                ")</td><td><b>" + std::to_string(i * 7 % 100) + " Meat</b></td></tr>\n";
    }
    page += "<tr><td>Your HP: 87 / 120</td></tr><tr><td>You win the fight!</td></tr></table></body></html>";
    return page;
}

struct Operation {
    const char* name;
    const char* code;  // on the global `page`; leaves its result in `r`
};

const Operation operations[] = {
    {"find, plain", "r = page:find('You win the fight!', 1, true)"},
    {"find, pattern", "r = page:find('You (%a+) the fight')"},
    {"match, scrape", "r = page:match('Your HP: (%d+) / (%d+)')"},
    {"match, lazy", "r = page:match('<td>(.-)</td>.-<b>(.-)</b>')"},
    {"gmatch, items", "local n = 0 for id, name in page:gmatch('whichitem=(%d+)\">([^<]+)</a>') do n = n + 1 end r = n"},
    {"gsub, text", "r = page:gsub('(%d+) Meat', '<b>%1 Meat</b>')"},
    {"gsub, function", "r = page:gsub('href=\"([^\"]+)\"', function(h) return 'href=\"' .. h .. '#x\"' end)"},
    {"gsub, spaces", "r = page:gsub('%s+', ' ')"},
};

// Microseconds per run of the operation, the best of a few batches.
double microsPerRun(LM::LuaState L, const Operation& op, int runs, bool bounded) {
    std::string chunk = std::string("for i = 1, ") + std::to_string(runs) + " do " + op.code + " end";
    if (LM::loadstring(L, chunk) != 0) throw std::runtime_error(LM::tostring(L, -1));
    if (bounded) LM::armBounds(L, {30, 1024});
    auto start = Bench::Clock::now();
    int status = LM::pcall(L, 0, 0, 0);
    double ms = Bench::elapsedMs(start);
    if (bounded) LM::disarmBounds(L);
    if (status != 0) throw std::runtime_error(op.name + std::string(": ") + LM::tostring(L, -1));
    return ms * 1000 / runs;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
        std::string page = fightPage();
        LM::LuaStateOwner library, ours;
        LM::openlibs(library);
        LM::openBoundedLibs(ours);
        for (LM::LuaState L : {library.get(), ours.get()}) {
            LM::pushstring(L, page);
            LM::setglobal(L, "page");
        }
        Bench::say("string patterns on a %zu-byte page, median of %d interleaved rounds (microseconds per operation)",
                   page.size(), rounds);
        Bench::say("  %-16s %10s %10s %7s", "operation", "library", "tarnwick", "ratio");
        double logRatios = 0;
        for (const Operation& op : operations) {
            // Enough runs for a few milliseconds a batch.
            int runs = std::max(1, static_cast<int>(3000 / std::max(1.0, microsPerRun(library, op, 3, false))));
            std::vector<double> theirs, mine;
            for (int round = 0; round < rounds; ++round) {
                theirs.push_back(microsPerRun(library, op, runs, false));
                mine.push_back(microsPerRun(ours, op, runs, true));
            }
            double a = Bench::median(theirs), b = Bench::median(mine);
            logRatios += std::log(b / a);
            Bench::say("  %-16s %10.1f %10.1f %7.2f", op.name, a, b, b / a);
        }
        Bench::say("tarnwick's patterns take %.2f times the library's time (geometric mean)",
                   std::exp(logRatios / static_cast<double>(std::size(operations))));
        return 0;
    } catch (const std::exception& e) {
        Bench::say("bench_lua_patterns: %s", e.what());
        return 1;
    }
}

// How long one script run takes, for each of the five kinds with the shipped
// scripts on a 50 KB page: interpreter set-up, registration of the script
// functions, globals, the run itself (intercept.lua's page fetch answers at
// once) and closing. Prints the median and the 90th percentile per kind, for
// runs spaced as on the page road and for runs back to back, and for the
// four runs of one page together. Last, one page with an unchanged 1 MB
// printer.lua against one with the shipped scripts, interleaved in rounds,
// with the server's interpreter preparation; the last line gives what the
// large script adds per page.
//
//   bench_lua_scripts [scripts directory] [runs per kind]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Printed.h"
#include "Core/Uri.h"
#include "KoL/UtilTypes.h"
#include "Lua.h"
#include "Lua/Interpreters.h"

namespace {

#ifdef TARNWICK_SOURCE_DIR
const std::string defaultScripts = std::string(TARNWICK_SOURCE_DIR) + "/scripts";
#else
const std::string defaultScripts = "scripts";
#endif

std::string fiftyKilobytePage() {
    std::string page = "<html><head><title>Main Map</title></head><body>";
    while (page.size() < 50 * 1024 - 20)
        page += "<tr><td><a href=\"adventure.php?snarfblat=23\">The Haunted Pantry</a> - 12 turns</td></tr>\n";
    page += "</body></html>";
    return page;
}

// With `processing` the page function runs process-page.lua over the page,
// as the page road's does, inside intercept.lua's submit_page.
KoL::RefType benchRecord(const std::string& page, bool processing = false, Lua::ScriptContext scripts = {}) {
    KoL::ConnectionType connection;
    connection.userAgent = "tarnwick-bench";
    connection.serverUrl = "http://127.0.0.1:1/";
    connection.requestCharName = "Bencher";
    auto state = std::make_shared<KoL::Sync::Cell<std::optional<KoL::StateType>>>(KoL::StateType{});
    auto canned = [page](const KoL::RefType&, const KoL::Uri& uri, const KoL::FormFields&) {
        return KoL::PageResult{page, uri, {}};
    };
    return KoL::RefType(
        [page, processing, scripts](const KoL::RefType& ref, const KoL::Uri& uri, const KoL::FormFields&) {
            if (!processing) return KoL::ProcessedPage{true, page, uri};
            auto processed = Lua::runProcessPageScript(ref, uri, uri, page, {}, scripts);
            if (processed.index() != 0) throw std::runtime_error("process-page.lua failed");
            return KoL::ProcessedPage{true, std::get<std::string>(processed), uri};
        },
        canned, canned, [](const KoL::RefType&) { return std::string("{}"); }, [](const KoL::RefType&) {},
        connection, state, std::make_shared<KoL::SessionDataType>(), std::make_shared<KoL::LogChannel>());
}

void discardQueuedLogLines(const KoL::RefType& ref) {
    while (ref.logChannel()->takeFor(std::chrono::milliseconds(0))) {
    }
}

// A printer.lua of at least 1 MB: the shipped one after helper functions
// that a large script defines at its start (each run makes the closures; the
// page never calls them).
std::string megabytePrinter(const std::string& shipped) {
    std::string source = "local helpers = {}\n";
    for (int i = 0; source.size() < 1024 * 1024; ++i) {
        std::string n = std::to_string(i);
        source += "helpers[" + n + "] = function(text, limit)\n  local count = 0\n"
                  "  for word in text:gmatch(\"%a+\") do count = count + #word end\n"
                  "  if count > (limit or " + n + ") then return (text:gsub(\"item" + n +
                  "\", \"<b>%0</b>\")), count end\n  return text, count\nend\n";
    }
    return source + shipped;
}

struct Figures {
    double median, p90;
};

// `pause` between runs, untimed: on the page road the runs of one page are
// spaced by its fetch, and the interpreters are prepared in that time.
Figures measure(const KoL::RefType& ref, int runs, std::chrono::microseconds pause, const std::function<bool()>& run) {
    runs = std::max(runs, 1);  // the parts that take a share of the runs get one at least
    std::vector<double> micros;
    micros.reserve(runs);
    for (int i = 0; i < runs + runs / 10; ++i) {
        auto start = std::chrono::steady_clock::now();
        bool ok = run();
        auto end = std::chrono::steady_clock::now();
        if (!ok) throw std::runtime_error("a script run failed");
        discardQueuedLogLines(ref);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        if (i >= runs / 10) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 9 / 10]};
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// printer.lua's run as runPrinterScript makes it, from another file.
bool printerRun(const KoL::RefType& ref, const std::string& path, const KoL::Uri& requestUri,
                const KoL::Uri& pageUri, const std::string& text, const KoL::Params& params,
                const Lua::ScriptContext& scripts) {
    std::string query = pageUri.queryText(), printedParams = KoL::Printed::show(params),
                requestQuery = requestUri.queryText();
    Lua::Globals globals = {
        {"path", pageUri.path},         {"query", query},           {"params", printedParams},
        {"requestpath", requestUri.path}, {"requestquery", requestQuery}, {"text", text},
    };
    auto result = Lua::run_lua_code("printer", path, ref, globals, scripts);
    auto* values = std::get_if<Lua::ReturnedValues>(&result);
    return values && values->size() == 1 && (*values)[0];
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string scripts = std::filesystem::absolute(argc > 1 && *argv[1] ? argv[1] : defaultScripts);
        int runs = argc > 2 ? std::atoi(argv[2]) : 2000;
        // The runner reads scripts/ of the working directory: work in a
        // temporary one holding a copy of the shipped scripts.
        std::string work = "/tmp/tarnwick-bench-XXXXXX";
        if (!mkdtemp(work.data())) throw std::runtime_error("cannot make a temporary directory");
        std::filesystem::copy(scripts, work + "/scripts");
        std::filesystem::create_directories(work + "/cache/data");
        std::filesystem::current_path(work);

        std::string page = fiftyKilobytePage();
        KoL::RefType ref = benchRecord(page);
        KoL::Uri request = *KoL::Uri::parseReference("/main.php?which=2");
        KoL::Uri pageUri = *KoL::Uri::parseReference("http://www.kingdomofloathing.com/main.php?which=2");
        KoL::Params params = {{"which", "2"}};
        auto text = [](const Lua::TextResult& r) { return r.index() == 0; };

        struct Kind {
            const char* name;
            std::function<bool()> run;
        };
        const Kind kinds[] = {
            {"intercept", [&] { return Lua::runInterceptScript(ref, request, params, "GET").index() == 0; }},
            {"process", [&] { return text(Lua::runProcessPageScript(ref, request, pageUri, page, params)); }},
            {"automate", [&] { return text(Lua::runAutomateScript(ref, request, pageUri, page, params)); }},
            {"printer", [&] { return text(Lua::runPrinterScript(ref, request, pageUri, page, params)); }},
            {"chat", [&] { return text(Lua::runChatScript(ref, request, pageUri, page, params)); }},
        };
        std::printf("one script run on a %zu-byte page, %d runs per kind (microseconds)\n", page.size(), runs);
        for (auto pause : {std::chrono::microseconds(1000), std::chrono::microseconds(0)}) {
            std::printf(pause.count() ? " runs 1 ms apart:\n" : " runs back to back:\n");
            for (const auto& kind : kinds) {
                Figures f = measure(ref, runs, pause, kind.run);
                std::printf("  %-10s median %7.1f   p90 %7.1f\n", kind.name, f.median, f.p90);
            }
        }

        // One page as the page road runs it: intercept.lua (whose fetch runs
        // process-page.lua), automate.lua, printer.lua; pages 2 ms apart.
        KoL::RefType pageRef = benchRecord(page, true);
        Figures f = measure(pageRef, runs / 4, std::chrono::microseconds(2000), [&] {
            auto intercepted = Lua::runInterceptScript(pageRef, request, params, "GET");
            if (intercepted.index() != 0) return false;
            const auto& [fetched, finalUri] = std::get<0>(intercepted);
            auto automated = Lua::runAutomateScript(pageRef, request, finalUri, fetched, params);
            if (automated.index() != 0) return false;
            return text(Lua::runPrinterScript(pageRef, request, finalUri, std::get<std::string>(automated), params));
        });
        std::printf(" the four runs of one page, pages 2 ms apart:\n  %-10s median %7.1f   p90 %7.1f\n", "page",
                    f.median, f.p90);

        // The same page with the 1 MB printer.lua beside the shipped one,
        // both unchanged for longer than the text cache's settling time,
        // with interpreters prepared ahead as the server has them.
        Lua::InterpreterPreparation preparation;
        std::filesystem::copy_file("scripts/printer.lua", "scripts/printer-shipped.lua");
        std::ofstream("scripts/printer-1mb.lua", std::ios::binary) << megabytePrinter(readWhole("scripts/printer.lua"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        Lua::ScriptContext prepared{&preparation};
        KoL::RefType preparedRef = benchRecord(page, true, prepared);
        auto pageWith = [&](const std::string& printer) {
            return [&, printer] {
                auto intercepted = Lua::runInterceptScript(preparedRef, request, params, "GET", prepared);
                if (intercepted.index() != 0) return false;
                const auto& [fetched, finalUri] = std::get<0>(intercepted);
                auto automated = Lua::runAutomateScript(preparedRef, request, finalUri, fetched, params, prepared);
                if (automated.index() != 0) return false;
                return printerRun(preparedRef, printer, request, finalUri, std::get<std::string>(automated), params,
                                  prepared);
            };
        };
        std::vector<double> shipped, large;
        for (int round = 0; round < 5; ++round) {
            shipped.push_back(measure(preparedRef, runs / 20, std::chrono::microseconds(2000),
                                      pageWith("scripts/printer-shipped.lua")).median);
            large.push_back(measure(preparedRef, runs / 20, std::chrono::microseconds(2000),
                                    pageWith("scripts/printer-1mb.lua")).median);
        }
        std::sort(shipped.begin(), shipped.end());
        std::sort(large.begin(), large.end());
        double shippedPage = shipped[shipped.size() / 2], largePage = large[large.size() / 2];
        std::printf(" one page with the shipped scripts and with an unchanged %zu-byte printer.lua,\n"
                    " 5 interleaved rounds, median of the round medians:\n"
                    "  shipped    %7.1f\n  1 MB       %7.1f\n",
                    std::filesystem::file_size("scripts/printer-1mb.lua"), shippedPage, largePage);
        std::printf("1 MB printer.lua adds %.2f ms per page (ratio %.2f to the shipped scripts)\n",
                    (largePage - shippedPage) / 1000, largePage / shippedPage);

        std::filesystem::current_path("/");
        std::filesystem::remove_all(work);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_lua_scripts: %s\n", e.what());
        return 1;
    }
}

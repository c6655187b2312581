// The summary page of a detailed turn log, beside the tools that only read
// the same file: `wc -l` for a plain log and `bzip2 -dc` for a compressed
// one, timed in the same run (medians of 3, the files in the page cache).
// Then the peak memory of a process that serves one summary page, for a
// small log, a 200 MB one and a large one, to show that it does not follow
// the log's size. The logs are generated in a temporary data directory in
// the writer's layout (lines of 30 to 100 KB: a page, a status, the state
// twice) and removed at the end.
//
//   bench_turn_log_summary [plain MB] [compressed MB] [large MB]
//   bench_turn_log_summary --serve NAME FILE   (one summary page, its peak memory into FILE;
//                                              used by the memory runs)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <bzlib.h>
#include <nlohmann/json.hpp>

#include "Core/Console.h"
#include "Core/Printed.h"
#include "KoL/Util.h"
#include "LogParser.h"
#include "Platform.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using KoL::Printed::show;
using Clock = std::chrono::steady_clock;

// A small fixed generator, so that every run writes the same logs.
struct Random {
    unsigned long long state = 0x9e3779b97f4a7c15ULL;
    unsigned next(unsigned below) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<unsigned>(state % below);
    }
};

// A game page of about `size` bytes: markup with quoted attributes, line
// breaks, tabs and a few characters above 127, as the game sends them.
std::string gamePage(Random& random, std::size_t size) {
    static const std::vector<std::string> pieces{
        "<tr><td class=\"small\" valign=\"top\"><a href=\"inv_use.php?which=3&whichitem=1234\">use</a></td>",
        "<td><img src=\"http://images.game.test/itemimages/hat.gif\" width=30 height=30 alt=\"a hat\"></td>\n",
        "You acquire an item: <b>dusty bottle of Marsala</b>\n",
        "<center><table><tr><td><center><b>The Haunted Pantry</b></center></td></tr></table></center>\n",
        "\t<script language=\"Javascript\">var pwd = \"0123456789abcdef\"; function go() { return 1; }</script>\n",
        "Caf\xe9 \xbb next \xab and it's done.<br>",
        "<font color=blue><b>You gain 12 Muscleboundness.</b></font><br>\n",
        "<div style=\"display: none\" id=\"x\">\\ back\\slashes \\ too</div>",
    };
    static const std::vector<std::string> words{"spooky", "forest", "vampire", "pantry", "meat", "bottle", "hat",
                                                "knob", "goblin", "cobb", "sleazy", "alley", "moxie", "muscle",
                                                "skeleton", "cellar", "wine", "tavern", "rat", "chef"};
    std::string page = "<html><head><title>The Kingdom</title></head><body>\n";
    // Names and numbers vary from piece to piece, so that a log compresses
    // about as well as the game's pages do.
    while (page.size() < size) {
        page += pieces[random.next(static_cast<unsigned>(pieces.size()))];
        page += "<a href=\"desc_item.php?whichitem=" + std::to_string(random.next(1000000)) + "\">" +
                words[random.next(static_cast<unsigned>(words.size()))] + " " +
                words[random.next(static_cast<unsigned>(words.size()))] + "</a> (" + std::to_string(random.next(5000)) +
                ")\n";
    }
    if (random.next(4) == 0) page += ">You're fighting <span id='monname'>a spooky vampire</span><";
    return page + "</body></html>";
}

// The api.php answer as it is logged: about 3 KB.
std::string statusText(Random& random, long long turns, const std::string& place, const std::string& link) {
    nlohmann::json status{{"playerid", "1234567"},  {"name", "Hero"},          {"hardcore", "0"},
                          {"ascensions", "7"},      {"path", "None"},          {"sign", "Wallaby"},
                          {"roninleft", "0"},       {"drunk", "3"},            {"full", "12"},
                          {"turnsplayed", "41000"}, {"turnsthisrun", turns},   {"hp", "120"},
                          {"mp", "80"},             {"meat", "123456"},        {"adventures", "40"},
                          {"level", "13"},          {"rawmuscle", "40000"},    {"rawmysticality", "30000"},
                          {"rawmoxie", "20000"},    {"pwd", "0123456789abcdef0123456789abcdef"}};
    status["lastadv"] = {{"id", "15"}, {"name", place}, {"link", link}, {"container", ""}};
    nlohmann::json equipment, effects;
    for (const char* slot : {"hat", "shirt", "pants", "weapon", "offhand", "acc1", "acc2", "acc3", "container", "familiarequip"})
        equipment[slot] = std::to_string(1000 + random.next(9000));
    status["equipment"] = equipment;
    for (int i = 0; i < 24; ++i)
        effects[KoL::Util::md5hex(std::to_string(i))] = {"Effect number " + std::to_string(i), 1 + random.next(50),
                                                         "effimg" + std::to_string(i) + ".gif", "cast 1 thing", i};
    status["effects"] = effects;
    return nlohmann::json{{"status", status}}.dump();
}

using Scope = std::map<std::string, std::string>;

// The state store as the writer prints it: five scopes, about 2 KB.
std::string stateText() {
    Scope session{{"character", "Hero"}, {"ascension number", "7"}, {"pwd", "0123456789abcdef0123456789abcdef"}};
    Scope character, ascension, day;
    for (int i = 0; i < 30; ++i) character["setting " + std::to_string(i)] = "value \"" + std::to_string(i) + "\"";
    for (int i = 0; i < 15; ++i) ascension["quest " + std::to_string(i)] = std::to_string(i * 7);
    for (int i = 0; i < 15; ++i) day["used " + std::to_string(i)] = "yes";
    return show(std::optional(std::make_tuple(Scope{}, session, character, ascension, day)));
}

// Writes a log of about `megabytes` MB through `write`, line by line: a
// few turns a place, each turn a few page loads.
void generateLog(std::size_t megabytes, const std::function<void(const std::string&)>& write) {
    static const std::vector<std::pair<std::string, std::string>> places{
        {"The Spooky Forest", "adventure.php?snarfblat=15"}, {"The Haunted Pantry", "adventure.php?snarfblat=113"},
        {"The Sleazy Back Alley", "adventure.php?snarfblat=112"}, {"The Outskirts of Cobb's Knob", "adventure.php?snarfblat=114"},
        {"The Hidden Park", "adventure.php?snarfblat=343"}};
    static const std::vector<std::string> others{"/fight.php?action=attack", "/choice.php", "/charpane.php",
                                                 "/inventory.php?which=1", "/main.php"};
    Random random;
    std::string state = stateText();
    std::string session = show(std::make_pair(std::optional<std::string>("0123456789abcdef0123456789abcdef"),
                                              *KoL::Printed::readExact<std::optional<std::tuple<Scope, Scope, Scope, Scope, Scope>>>(state)));
    // A pool of printed page pairs; printing every page afresh would make the
    // generator, not the summary, the slow part.
    std::vector<std::string> pages;
    for (int i = 0; i < 48; ++i)
        pages.push_back(show(std::make_pair(std::string("page text"), show(gamePage(random, 30000 + random.next(70000))))));
    std::string fixed = show(std::make_pair(std::string("state"), state)) + "," +
                        show(std::make_pair(std::string("session id"), show(session)));
    std::size_t written = 0;
    long long turns = 0;
    for (std::size_t lineNumber = 0; written < megabytes * 1000000; ++lineNumber) {
        const auto& [place, link] = places[(turns / 7) % places.size()];
        std::string requested = random.next(3) ? "/" + link : others[random.next(static_cast<unsigned>(others.size()))];
        std::string line = "[" + show(std::make_pair(std::string("time"), std::string("2010-06-14 22:31:06.5 CEST"))) +
                           "," + show(std::make_pair(std::string("type"), show(std::string("page load")))) + "," +
                           show(std::make_pair(std::string("status"), show(statusText(random, turns, place, link)))) +
                           "," + fixed + "," + show(std::make_pair(std::string("requested url"), requested)) + "," +
                           show(std::make_pair(std::string("parameters"), std::string("Nothing"))) + "," +
                           show(std::make_pair(std::string("retrieved url"), "http://www.game.test" + requested)) +
                           "," + pages[lineNumber % pages.size()] + "]\n";
        write(line);
        written += line.size();
        if (random.next(3) == 0) ++turns;
    }
}

void writePlainLog(const std::string& path, std::size_t megabytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot create " + path);
    generateLog(megabytes, [out](const std::string& line) { std::fwrite(line.data(), 1, line.size(), out); });
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);
}

// Compressed as it is generated, so that no whole log is ever in memory.
void writeCompressedLog(const std::string& path, std::size_t megabytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot create " + path);
    bz_stream stream{};
    if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init failed");
    std::vector<char> buffer(1 << 20);
    auto step = [&](const char* data, std::size_t size, int action) {
        stream.next_in = const_cast<char*>(data);
        stream.avail_in = static_cast<unsigned>(size);
        int rc;
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<unsigned>(buffer.size());
            rc = BZ2_bzCompress(&stream, action);
            std::fwrite(buffer.data(), 1, buffer.size() - stream.avail_out, out);
        } while (action == BZ_FINISH ? rc != BZ_STREAM_END : stream.avail_in > 0);
    };
    generateLog(megabytes, [&](const std::string& line) { step(line.data(), line.size(), BZ_RUN); });
    step(nullptr, 0, BZ_FINISH);
    BZ2_bzCompressEnd(&stream);
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);
}

struct Run {
    double seconds;
};

// Runs a program with its output thrown away; its time.
Run runProgram(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return {std::chrono::duration<double>(Clock::now() - start).count()};
}

// One summary page in this process, its console lines thrown away.
double servePage(const std::string& name) {
    std::fflush(stdout);
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    auto start = Clock::now();
    std::string page = LogParser::customLogsPage(name);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::dup2(saved, 1);
    ::close(saved);
    if (page.find("<pre>[") == std::string::npos) throw std::runtime_error("the summary of " + name + " is empty");
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string figure(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The summary beside the tool, three times each, alternating.
// `megabytes`: the size of the log text (of a compressed log, decompressed).
void compare(const std::string& name, double megabytes, const std::vector<std::string>& tool) {
    runProgram(tool);  // into the page cache
    std::vector<double> summary, reading;
    for (int i = 0; i < 3; ++i) {
        reading.push_back(runProgram(tool).seconds);
        summary.push_back(servePage(name));
    }
    double s = median(summary), t = median(reading);
    KoL::Console::line("  " + name + " (" + figure(megabytes, "%.0f") + " MB of log text): summary " +
                       figure(s, "%.3f") + " s, `" + tool[0] + " " + tool[1] + "` " + figure(t, "%.3f") +
                       " s, ratio " + figure(s / t, "%.2f") + ", summary " + figure(megabytes / s, "%.0f") + " MB/s");
}

// The peak resident memory of this process's own address space (a spawned
// process's rusage would count the spawning one's, whose memory it shared
// until it ran its program).
std::string peakResidentKilobytes() {
    std::string status = Platform::readWholeFile("/proc/self/status");
    auto at = status.find("VmHWM:");
    if (at == std::string::npos) throw std::runtime_error("no VmHWM in /proc/self/status");
    return std::to_string(std::strtol(status.c_str() + at + 6, nullptr, 10));
}

void memoryRun(const std::string& self, const std::string& folder, const std::string& name, const std::string& path) {
    double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::string figures = folder + "peak";
    Run run = runProgram({self, "--serve", name, figures});
    double peak = std::strtod(Platform::readWholeFile(figures).c_str(), nullptr) / 1024;
    std::filesystem::remove(figures);
    KoL::Console::line("  " + name + " (" + figure(megabytes, "%.0f") + " MB file): peak RSS " +
                       figure(peak, "%.1f") + " MB, " + figure(run.seconds, "%.2f") + " s");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--serve") {
            servePage(argv[2]);
            Platform::writeWholeFile(argv[3], peakResidentKilobytes());
            return 0;
        }
        std::size_t plainMegabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
        std::size_t compressedMegabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
        std::size_t largeMegabytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1500;
        std::string self = std::filesystem::canonical("/proc/self/exe");
        TestSupport::TempDir dir;  // the data directory of this run and of the --serve runs
        std::string folder = KoL::Util::dataDirectory("detailed log");
        auto path = [&folder](const std::string& name) { return folder + name; };

        KoL::Console::line("generating the logs in " + folder);
        writePlainLog(path("Small-1-detailed.txt"), 1);
        writePlainLog(path("Hero-1-detailed.txt"), plainMegabytes);
        writeCompressedLog(path("Hero-2-detailed.txt.bz2"), compressedMegabytes);

        KoL::Console::line("time, medians of 3:");
        compare("Hero-1", static_cast<double>(std::filesystem::file_size(path("Hero-1-detailed.txt"))) / 1e6,
                {"wc", "-l", path("Hero-1-detailed.txt")});
        compare("Hero-2", static_cast<double>(compressedMegabytes),
                {"bzip2", "-dc", path("Hero-2-detailed.txt.bz2")});

        KoL::Console::line("peak memory of a process serving one summary page:");
        memoryRun(self, folder, "Small-1", path("Small-1-detailed.txt"));
        memoryRun(self, folder, "Hero-1", path("Hero-1-detailed.txt"));
        memoryRun(self, folder, "Hero-2", path("Hero-2-detailed.txt.bz2"));
        std::filesystem::remove(path("Hero-1-detailed.txt"));
        writePlainLog(path("Large-1-detailed.txt"), largeMegabytes);
        memoryRun(self, folder, "Large-1", path("Large-1-detailed.txt"));
        return 0;
    } catch (const std::exception& e) {
        KoL::Console::errorLine(std::string("bench_turn_log_summary: ") + e.what());
        return 1;
    }
}

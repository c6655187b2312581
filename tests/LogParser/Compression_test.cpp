// The compression of old turn logs, on small logs in a temporary data
// directory: the log under way is left plain; a compression killed at any
// step, one that finds a compressed log beside its plain log, one whose log
// changes meanwhile and one on a full disk lose no line, and the next run
// finishes the work.
#include "LogParser/Compression.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Util.h"
#include "LogParser.h"
#include "Platform.h"
#include "support/ScopedEnv.h"
#include "support/SmallDisk.h"
#include "support/TurnLogs.h"

namespace {

namespace fs = std::filesystem;
using KoL::Printed::show;
using TestSupport::joinLines;
using TestSupport::Line;
using TestSupport::LogPagesTest;
using TestSupport::stdoutOf;
using TestSupport::turnLine;

// The log of the ascension under way is still being written: only the
// earlier ones are compressed, and it stays plain and whole.
TEST_F(LogPagesTest, CompressionLeavesTheCurrentLogAlone) {
    const std::string place = "The Current Place";
    const std::string current = joinLines({turnLine(0, "/adventure.php?snarfblat=15", place),
                                           turnLine(1, "/adventure.php?snarfblat=15", place), turnLine(2, "/main.php", place)});
    write("Hero-1-detailed.txt", smallLog("The First Place"));
    write("Hero-2-detailed.txt", smallLog("The Second Place"));
    write("Hero-3-detailed.txt", current);
    std::string console = stdoutOf([] { LogParser::compressOldLogs("Hero", 3); });
    EXPECT_EQ(console.find("Hero-3"), std::string::npos) << console;
    for (const char* old : {"Hero-1", "Hero-2"}) {
        EXPECT_FALSE(fs::exists(folder() + old + "-detailed.txt")) << old;
        EXPECT_TRUE(fs::exists(folder() + old + "-detailed.txt.bz2")) << old;
    }
    EXPECT_FALSE(fs::exists(folder() + "Hero-3-detailed.txt.bz2"));
    EXPECT_EQ(Platform::readWholeFile(folder() + "Hero-3-detailed.txt"), current);
    EXPECT_EQ(page("Hero-3"), "<html><pre>[1-2] The Current Place</pre></html>");
    EXPECT_EQ(page("Hero-2"), "<html><pre>[1] The Second Place</pre></html>");
}

// ---------------------------------------------------------------------------
// Compression of old logs, interrupted

// The files of the folder, by name.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A child process runs the compression and is killed with SIGKILL at the
// step; the test waits for it a bounded time.
void compressKilledAt(LogParser::CompressionStep step) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        try {
            LogParser::compressOldLogs("Hero", 2, [step](LogParser::CompressionStep reached) {
                if (reached == step) ::kill(::getpid(), SIGKILL);
            });
        } catch (...) {
        }
        std::_Exit(3);  // the step was never reached
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the compression did not end";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// Killed at any moment, the compression leaves one whole copy of the log
// under its own name: the log page reads it, and the next run (the next
// login) finishes the work without an "already exists" line.
TEST_F(LogPagesTest, ACompressionKilledAtAnyStepLosesNothing) {
    using Step = LogParser::CompressionStep;
    struct Case {
        const char* name;
        Step step;
        bool tornTemporary;  // killed while the temporary file was written
        std::vector<std::string> nextRun;  // the console lines of the next run, without their paths
    };
    const std::vector<Case> cases{
        {"while writing", Step::BeforeRename, true, {"compressing ", "compressed ", "compression ok, removing file "}},
        {"before the rename", Step::BeforeRename, false,
         {"compressing ", "compressed ", "compression ok, removing file "}},
        {"after the rename", Step::AfterRename, false, {"compression ok, removing file "}},
        {"before the removal", Step::BeforeRemoval, false, {"compression ok, removing file "}},
    };
    // Enough turns that the compressed log is more than a few bytes.
    std::vector<Line> lines;
    for (int turn = 0; turn < 200; ++turn) lines.push_back(turnLine(turn, "/adventure.php?snarfblat=15"));
    lines.push_back(turnLine(200, "/main.php"));
    const std::string log = joinLines(lines);
    const std::string expected = "<html><pre>[1-200] The Spooky Forest</pre></html>";
    const std::string plain = folder() + "Hero-1-detailed.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        write("Hero-1-detailed.txt", log);
        compressKilledAt(c.step);
        if (c.tornTemporary) fs::resize_file(LogParser::compressionTemporary(plain), 100);
        EXPECT_EQ(page("Hero-1"), expected);

        std::string console = stdoutOf([] { LogParser::compressOldLogs("Hero", 2); });
        std::vector<std::string> printed;
        for (const auto& line : KoL::Util::splitLines(console)) printed.push_back(line.substr(0, line.find(folder())));
        EXPECT_EQ(printed, c.nextRun) << console;
        EXPECT_EQ(filesIn(folder()), std::set<std::string>{"Hero-1-detailed.txt.bz2"});
        EXPECT_EQ(LogParser::bzip2Decompress(Platform::readWholeFile(plain + ".bz2")), log);
        EXPECT_EQ(page("Hero-1"), expected);
        EXPECT_EQ(stdoutOf([] { LogParser::compressOldLogs("Hero", 2); }), "");
    }
}

// A compressed log beside its plain log is what an interrupted run (or an
// earlier version, which wrote it in place) left: one that does not
// decompress whole is made again, one that restores the plain log lets it
// go, and only a whole one that differs is left to the player.
TEST_F(LogPagesTest, ACompressedLogFoundBesideItsPlainLog) {
    const std::string log = smallLog("The Plain Place");
    const std::string packed = LogParser::bzip2Compress(log);
    const std::string other = LogParser::bzip2Compress(smallLog("Another Place"));
    const std::string plain = folder() + "Hero-1-detailed.txt";
    struct Case {
        const char* name;
        std::string found;
        std::string firstLine;     // what the run prints first, without the path
        std::set<std::string> after;
        std::string compressed;    // the compressed file afterwards
    };
    const std::string both = folder() + "Hero-1-detailed.txt.bz2 lacks the lines added to " + plain;
    const std::string longer = LogParser::bzip2Compress(log + smallLog("A Later Place"));
    const std::string sameStart = LogParser::bzip2Compress(log.substr(0, log.size() - 1) + "!");
    const std::set<std::string> bothFiles{"Hero-1-detailed.txt", "Hero-1-detailed.txt.bz2"};
    const std::vector<Case> cases{
        {"cut short", packed.substr(0, packed.size() / 2), "Removing ", {"Hero-1-detailed.txt.bz2"}, packed},
        {"empty", "", "Removing ", {"Hero-1-detailed.txt.bz2"}, packed},
        {"whole and the same", packed, "compression ok, removing file ", {"Hero-1-detailed.txt.bz2"}, packed},
        // Lines were appended to the plain log after it was packed: packed again.
        {"whole and the start of the log", LogParser::bzip2Compress(log.substr(0, log.find('\n') + 1)), both,
         {"Hero-1-detailed.txt.bz2"}, packed},
        {"whole and empty", LogParser::bzip2Compress(""), both, {"Hero-1-detailed.txt.bz2"}, packed},
        {"whole and different", other, "Error: \"", bothFiles, other},
        {"whole and longer than the log", longer, "Error: \"", bothFiles, longer},
        {"whole, the same start, then different", sameStart, "Error: \"", bothFiles, sameStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        write("Hero-1-detailed.txt", log);
        write("Hero-1-detailed.txt.bz2", c.found);
        std::string console = stdoutOf([] { LogParser::compressOldLogs("Hero", 2); });
        EXPECT_EQ(console.rfind(c.firstLine, 0), 0u) << console;
        if (c.firstLine == "Removing ") {
            EXPECT_NE(console.find("it does not decompress whole"), std::string::npos) << console;
        }
        if (c.firstLine == "Error: \"") {
            EXPECT_EQ(console, "Error: " + show(plain + ".bz2") + " already exists.\n");
        }
        if (c.firstLine == both) {
            EXPECT_EQ(console, both + " since it was made; compressing again\ncompressing " + plain + "\ncompressed " +
                                   plain + "\ncompression ok, removing file " + plain + "\n");
        }
        EXPECT_EQ(filesIn(folder()), c.after);
        EXPECT_EQ(Platform::readWholeFile(plain + ".bz2"), c.compressed);
    }
    // A temporary file whose plain log is gone goes too.
    fs::remove_all(folder());
    write("Hero-1-detailed.txt.bz2.tmp", packed.substr(0, 10));
    EXPECT_EQ(stdoutOf([] { LogParser::compressOldLogs("Hero", 2); }), "");
    EXPECT_TRUE(filesIn(folder()).empty());
}

// A line appended to an old log while it is compressed (a page of the
// ascension before, written late) is kept: the plain log stays in place with
// it beside the compressed copy, and the log page shows its turn. The next
// login finds the compressed copy older than the plain log and packs the
// whole log again; then the plain log goes.
TEST_F(LogPagesTest, ALogThatChangesWhileItIsCompressedKeepsEveryLine) {
    using Step = LogParser::CompressionStep;
    const std::string pantry = "The Haunted Pantry";
    const std::string log = joinLines({turnLine(0, "/adventure.php?snarfblat=15"),
                                       turnLine(1, "/adventure.php?snarfblat=113", pantry, "adventure.php?snarfblat=113")});
    const std::string appended = joinLines({turnLine(2, "/main.php", pantry, "adventure.php?snarfblat=113")});
    const std::string plain = folder() + "Hero-1-detailed.txt";
    const std::string before = "<html><pre>[1] The Spooky Forest</pre></html>";
    const std::string after = "<html><pre>[1] The Spooky Forest\n[2] The Haunted Pantry</pre></html>";
    for (Step step : {Step::BeforeRename, Step::AfterRename, Step::BeforeRemoval}) {
        SCOPED_TRACE(static_cast<int>(step));
        fs::remove_all(folder());
        write("Hero-1-detailed.txt", log);
        EXPECT_EQ(page("Hero-1"), before);
        std::string console = stdoutOf([&] {
            LogParser::compressOldLogs("Hero", 2, [&](Step reached) {
                if (reached == step) std::ofstream(plain, std::ios::binary | std::ios::app) << appended;
            });
        });
        EXPECT_NE(console.find("Error: " + plain + " changed while it was compressed; it stays beside " + plain + ".bz2"),
                  std::string::npos)
            << console;
        EXPECT_EQ(console.find("removing file"), std::string::npos) << console;
        EXPECT_EQ(filesIn(folder()), (std::set<std::string>{"Hero-1-detailed.txt", "Hero-1-detailed.txt.bz2"}));
        EXPECT_EQ(Platform::readWholeFile(plain), log + appended);
        EXPECT_EQ(page("Hero-1"), after);

        // The next login.
        console = stdoutOf([] { LogParser::compressOldLogs("Hero", 2); });
        EXPECT_EQ(console.find("already exists"), std::string::npos) << console;
        EXPECT_NE(console.find("compression ok, removing file " + plain), std::string::npos) << console;
        EXPECT_EQ(filesIn(folder()), std::set<std::string>{"Hero-1-detailed.txt.bz2"});
        EXPECT_EQ(LogParser::bzip2Decompress(Platform::readWholeFile(plain + ".bz2")), log + appended);
        EXPECT_EQ(page("Hero-1"), after);
        EXPECT_EQ(stdoutOf([] { LogParser::compressOldLogs("Hero", 2); }), "");
    }
}

// A disk that fills while the compressed log is written costs nothing: the
// plain log stays whole, no compressed or temporary file is left, and the
// next run, with room again, does the work.
TEST_F(LogPagesTest, ACompressionOnAFullDiskLeavesThePlainLogAndIsTriedAgain) {
    TestSupport::SmallDisk disk(512 << 10);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    TestSupport::ScopedEnv env;
    env.set("TARNWICK_DIRECTORY", disk.path());
    std::string log = smallLog();
    std::string plain = folder() + "Hero-1-detailed.txt";
    write("Hero-1-detailed.txt", log);
    disk.fill();
    std::string console;
    try {
        console = stdoutOf([] { LogParser::compressOldLogs("Hero", 2); });
        ADD_FAILURE() << "compressed onto a full disk";
    } catch (const KoL::IOError& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    EXPECT_EQ(filesIn(folder()), std::set<std::string>{"Hero-1-detailed.txt"});
    EXPECT_EQ(Platform::readWholeFile(plain), log);

    disk.makeRoom();
    stdoutOf([] { LogParser::compressOldLogs("Hero", 2); });
    EXPECT_EQ(filesIn(folder()), std::set<std::string>{"Hero-1-detailed.txt.bz2"});
    EXPECT_EQ(page("Hero-1"), "<html><pre>[1] The Spooky Forest</pre></html>");
}

}  // namespace

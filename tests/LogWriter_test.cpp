#include "LogWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Sync.h"
#include "KoL/Util.h"
#include "support/LogWorkDir.h"
#include "support/ScopedEnv.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using KoL::RefType;
using KoL::UtcTime;
namespace fs = std::filesystem;
using TestSupport::readLines;


// The message part of a debug line "[time] message".
std::string debugMessage(const std::string& line) {
    // The first "] " closes the time field. A message that holds brackets itself, such as a
    // repeated lua-log line, therefore stays whole.
    auto end = line.find("] ");
    // A line without the separator comes back marked as malformed, so the comparison fails with
    // the offending line in its output.
    return end == std::string::npos ? "<malformed: " + line + ">" : line.substr(end + 2);
}

std::vector<std::string> debugMessages(const std::string& path) {
    std::vector<std::string> messages;
    for (const auto& line : readLines(path)) messages.push_back(debugMessage(line));
    return messages;
}

std::vector<std::string> consoleLinesStartingWith(const std::string& console, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// Accepts exactly eight characters that strtod reads to the end, with the point second from last.
// "    12.5" passes; "   12.50" fails because its point is one place too early. A time of
// 1000000.0 ms or more would need nine characters and not fit.
bool isMilliseconds(const std::string& field) {
    if (field.size() != 8 || field.find_first_not_of(' ') == std::string::npos) return false;
    char* end = nullptr;
    std::strtod(field.c_str(), &end);
    return *end == '\0' && field[field.size() - 2] == '.';
}

// Each test runs in a fresh working directory that is also the data
// directory, with its own channel and writer.
class LogWriterTest : public TestSupport::LogWorkDirTest {
protected:
    // The base class is constructed first, so channel_ is ready when this initialiser uses it.
    RefType ref_ = RefType::logOnly(channel_);
};

TEST_F(LogWriterTest, DebugLineHoldsPrintedTimeInA35CharacterFieldAndTheWholeMessage) {
    // Forty characters are more than the 35 of the time field, so a message cut to that width
    // would be noticed.
    const std::string message(40, 'm');
    LogWriter::log_debug_msg(ref_, message);
    LogWriter::log_debug_msg(ref_, "second");
    drain();
    auto lines = readLines(file("debug-log.txt"));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& [line, expected] : {std::pair{lines[0], message}, std::pair{lines[1], std::string("second")}}) {
        ASSERT_EQ(line.front(), '[');
        auto close = line.find("] ");
        ASSERT_NE(close, std::string::npos);
        EXPECT_EQ(line.substr(close + 2), expected);
        std::string field = line.substr(1, close - 1);
        // The time is padded on the right; the blanks have to go before readExact parses it.
        std::string time = field.substr(0, field.find_last_not_of(' ') + 1);
        // 35 is a minimum width: a longer time widens the field instead of being cut.
        EXPECT_EQ(field.size(), std::max<std::size_t>(35, time.size())) << line;
        EXPECT_TRUE(KoL::Printed::readExact<UtcTime>(time).has_value()) << time;
    }
}

TEST_F(LogWriterTest, LineFormatsOfThePlainFiles) {
    // The operation's result is handed back to the caller; the next call covers an operation that
    // returns void.
    EXPECT_EQ(LogWriter::lua_log_line(ref_, "load item data", [] { return 42; }), 42);
    LogWriter::lua_log_line(ref_, "nothing to return", [] {});
    LogWriter::log_timing(ref_, "a debug text", "  [   12.5ms] a timing line");
    LogWriter::log_file_download(ref_, std::string("proxy:/main.php"), KoL::FormFields{});
    // The quotes in this address show that it is printed with escapes, and the parameters give the
    // "Just" form where the empty FormFields above gives "Nothing".
    LogWriter::log_file_download(ref_, std::string("proxy:/a \"b\""), KoL::FormFields{KoL::Params{{"k", "v"}}});
    LogWriter::append_log_line(ref_, "other.txt", "plain line");
    drain();

    auto lua = readLines(file("lua-log.txt"));
    ASSERT_EQ(lua.size(), 2u);
    const std::vector<std::string> luaMessages{"load item data", "nothing to return"};
    for (std::size_t i = 0; i < lua.size(); ++i) {
        EXPECT_EQ(lua[i].substr(0, 1), "[");
        EXPECT_TRUE(isMilliseconds(lua[i].substr(1, 8))) << lua[i];
        // One bracket and eight characters of number come first, so the fixed text starts at
        // offset 9.
        EXPECT_EQ(lua[i].substr(9), "ms] " + luaMessages[i]);
    }
    EXPECT_EQ(readLines(file("timing-log.txt")), std::vector<std::string>{"  [   12.5ms] a timing line"});
    EXPECT_EQ(readLines(file("files-downloaded.txt")),
              (std::vector<std::string>{"\"proxy:/main.php\"  Nothing",
                                        "\"proxy:/a \\\"b\\\"\"  Just [(\"k\",\"v\")]"}));
    EXPECT_EQ(readLines(file("other.txt")), std::vector<std::string>{"plain line"});
    // The order follows the calls. A lua line is repeated whole, brackets included, a download
    // leaves only its address without the form fields, and append_log_line adds no debug line.
    EXPECT_EQ(debugMessages(file("debug-log.txt")),
              (std::vector<std::string>{"lua-log: " + lua[0], "lua-log: " + lua[1], "a debug text",
                                        "retrieve file: \"proxy:/main.php\"",
                                        "retrieve file: \"proxy:/a \\\"b\\\"\""}));
}

TEST_F(LogWriterTest, FailingLuaOperationLogsNothingAndPassesItsFailureOn) {
    EXPECT_THROW(LogWriter::lua_log_line(ref_, "x", []() -> int { throw std::runtime_error("script broke"); }),
                 std::runtime_error);
    drain();
    // Neither file exists after the drain, so a failed operation leaves no trace in the lua log or
    // in the debug log.
    EXPECT_FALSE(fs::exists(file("lua-log.txt")));
    EXPECT_FALSE(fs::exists(file("debug-log.txt")));
}

TEST_F(LogWriterTest, WriteLogFileAppendsToOwnerOnlyFilesInTheDataDirectory) {
    LogWriter::write_log_file(ref_, true, "Hero-7-detailed.txt", "entry one");
    LogWriter::write_log_file(ref_, true, "Hero-7-detailed.txt", "entry \"two\"");
    LogWriter::write_log_file(ref_, false, "plain.txt", "elsewhere");
    drain();
    // The flag picks the folder: true writes below logs/detailed, false directly in logs.
    std::string detailed = file("logs/detailed/Hero-7-detailed.txt");
    EXPECT_EQ(readLines(detailed), (std::vector<std::string>{"entry one", "entry \"two\""}));
    EXPECT_EQ(readLines(file("logs/plain.txt")), std::vector<std::string>{"elsewhere"});
    struct stat info {};
    ASSERT_EQ(::stat(detailed.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions, which must be read
    // and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(debugMessages(file("debug-log.txt")),
              (std::vector<std::string>{"writing log: Hero-7-detailed.txt", "writing log: Hero-7-detailed.txt",
                                        "writing log: plain.txt"}));
}

TEST_F(LogWriterTest, WriteLogFileRefusesNamesThatLeaveTheFolder) {
    // The explicit length 3 keeps the embedded NUL; without it the string would end after "x" and
    // be an ordinary name.
    const std::vector<std::string> names{"../escape.txt", "a/b.txt", ".", "..", "", std::string("x\0y", 3)};
    for (const auto& name : names) {
        EXPECT_THROW(LogWriter::write_log_file(ref_, true, name, "text"), KoL::UserError) << name;
    }
    drain();
    // The refusal comes before any folder is created. The next check names the place where
    // "../escape.txt" would land when resolved from logs/detailed.
    EXPECT_FALSE(fs::exists(file("logs")));
    EXPECT_FALSE(fs::exists(file("logs/escape.txt")));
}

TEST_F(LogWriterTest, UncreatableDataDirectoryFailsTheCallerAndQueuesNothingForTheFile) {
    std::ofstream(file("not-a-directory")) << "x";
    // A plain file stands where the data directory should be, so no directory can be created at
    // that path.
    setenv("TARNWICK_DIRECTORY", file("not-a-directory").c_str(), 1);
    EXPECT_ANY_THROW(LogWriter::write_log_file(ref_, true, "Hero-1-detailed.txt", "lost"));
    drain();
    // The debug line is queued before the directory is needed, so it survives although the call
    // itself throws.
    EXPECT_EQ(debugMessages(file("debug-log.txt")), std::vector<std::string>{"writing log: Hero-1-detailed.txt"});
}

TEST_F(LogWriterTest, LinesFromSeveralThreadsKeepEachThreadsOrder) {
    const int threads = 4, perThread = 300;
    std::vector<std::thread> writers;
    // Each thread takes its own copy of t because the loop goes on changing it. The other captures
    // are references, which is fine as the threads are joined within this test.
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                LogWriter::append_log_line(ref_, "order.txt", std::to_string(t) + " " + std::to_string(i));
        });
    // Joining before draining ensures that all 1200 lines have been queued when the drain starts.
    for (auto& w : writers) w.join();
    drain();
    auto lines = readLines(file("order.txt"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    // Holds the number expected next from each thread. Lines "2 0", "0 0", "2 1" pass, while "2
    // 0", "2 2" fails. Together with the line count this also rules out lost and doubled lines.
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        int t = std::stoi(line.substr(0, line.find(' ')));
        int i = std::stoi(line.substr(line.find(' ') + 1));
        ASSERT_EQ(i, next[t]) << line;
        ++next[t];
    }
}

// A failing action is printed with the writer's label. A file that cannot
// be opened (a folder stands in its place) loses its lines: the console says
// so once for each such file, not once per line or wake-up, and the writer
// goes on with the other files.
TEST_F(LogWriterTest, FailuresArePrintedAndTheWriterGoesOn) {
    fs::create_directory(file("blocked.txt"));    // a write to it cannot open the file
    fs::create_directory(file("debug-log.txt"));  // nor can the debug lines
    fs::create_directory(file("lua-log.txt"));
    testing::internal::CaptureStdout();
    LogWriter::enqueue_log(ref_, [] { throw std::runtime_error("boom"); });
    LogWriter::enqueue_log(ref_, [] { throw 7; });
    for (int round = 0; round < 3; ++round) {
        LogWriter::append_log_line(ref_, "blocked.txt", "lost");
        LogWriter::log_debug_msg(ref_, "lost too");
        LogWriter::lua_log_line(ref_, "timed", [] {});
        LogWriter::append_log_line(ref_, "after.txt", "still written");
        drain();  // a wake-up of its own each
    }
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("writelog error: boom\n"), std::string::npos) << out;
    EXPECT_NE(out.find("writelog error: unknown failure\n"), std::string::npos) << out;
    for (const char* name : {"blocked.txt", "debug-log.txt", "lua-log.txt"}) {
        auto lost = consoleLinesStartingWith(out, std::string("Log lines are being lost: ") + name + ": ");
        ASSERT_EQ(lost.size(), 1u) << name << ": " << out;
        EXPECT_EQ(lost[0], std::string("Log lines are being lost: ") + name +
                               ": cannot open for appending: " + std::strerror(EISDIR));
    }
    EXPECT_EQ(KoL::Util::splitLines(out).size(), 5u) << out;
    EXPECT_EQ(readLines(file("after.txt")), std::vector<std::string>(3, "still written"));
}

TEST_F(LogWriterTest, ALogFileRemovedOrRenamedWhileRunningIsOpenedAgain) {
    LogWriter::log_debug_msg(ref_, "first");
    // The first line must be on disk before the file is removed; otherwise it could turn up in the
    // new file.
    drain();
    std::filesystem::remove(file("debug-log.txt"));
    LogWriter::log_debug_msg(ref_, "after removing");
    drain();
    EXPECT_EQ(debugMessages(file("debug-log.txt")), std::vector<std::string>{"after removing"});

    std::filesystem::rename(file("debug-log.txt"), file("debug-log.old"));
    LogWriter::log_debug_msg(ref_, "after renaming");
    drain();
    // On POSIX an open file stays writable under its new name, so a writer that kept its old
    // handle would add the later line here.
    EXPECT_EQ(debugMessages(file("debug-log.old")), std::vector<std::string>{"after removing"});
    EXPECT_EQ(debugMessages(file("debug-log.txt")), std::vector<std::string>{"after renaming"});
}

// Holds the writer inside a queued action until it is opened, so that what
// is queued meanwhile reaches the writer in one wake-up.
class WriterGate {
public:
    explicit WriterGate(const RefType& ref) {
        LogWriter::enqueue_log(ref, [open = open_] { open->takeFor(std::chrono::seconds(10)); });
    }
    ~WriterGate() { release(); }
    void release() {
        if (!released_) open_->put(true);
        released_ = true;
    }

private:
    std::shared_ptr<KoL::Sync::HandOff<bool>> open_ = std::make_shared<KoL::Sync::HandOff<bool>>();
    bool released_ = false;
};

// Waits until the writer has taken all but `left` of the queued actions.
void waitUntilQueued(const std::shared_ptr<KoL::LogChannel>& channel, std::size_t left) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (channel->size() != left && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(channel->size(), left);
}

// A drain that returns while its lines still wait in the writer's batch
// would let a caller (the end of the program) miss them. The writer is kept
// inside the batch after the drain's marker: the lines must be in the file
// all the same.
TEST_F(LogWriterTest, ADrainReturnsOnlyWhenItsLinesAreInTheFile) {
    TestSupport::Watchdog watchdog("a drain held up by the writer");
    auto first = std::make_unique<WriterGate>(ref_);
    waitUntilQueued(channel_, 0);
    for (const char* text : {"one", "two", "three"}) LogWriter::append_log_line(ref_, "drained.txt", text);
    bool drained = false;
    std::thread drainer([&] { drained = LogWriter::drainLogChannel(channel_, std::chrono::seconds(10)); });
    waitUntilQueued(channel_, 4);
    WriterGate afterTheMarker(ref_);
    first->release();
    drainer.join();
    EXPECT_TRUE(drained);
    EXPECT_EQ(readLines(file("drained.txt")), (std::vector<std::string>{"one", "two", "three"}));
}

// A file removed while its lines gather in the writer's batch gets them, as
// a new file, beside the lines of the other files of that batch.
TEST_F(LogWriterTest, LinesGatheredWhileTheirFileIsRemovedGoToTheNewFile) {
    LogWriter::append_log_line(ref_, "a.txt", "a0");
    LogWriter::append_log_line(ref_, "b.txt", "b0");
    drain();
    auto before = std::make_unique<WriterGate>(ref_);
    waitUntilQueued(channel_, 0);
    LogWriter::append_log_line(ref_, "a.txt", "a1");
    LogWriter::append_log_line(ref_, "b.txt", "b1");
    WriterGate midBatch(ref_);
    before->release();
    waitUntilQueued(channel_, 0);  // a1 and b1 are gathered; the writer waits in the batch
    fs::remove(file("a.txt"));
    LogWriter::append_log_line(ref_, "a.txt", "a2");
    LogWriter::append_log_line(ref_, "b.txt", "b2");
    midBatch.release();
    drain();
    EXPECT_EQ(readLines(file("a.txt")), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(readLines(file("b.txt")), (std::vector<std::string>{"b0", "b1", "b2"}));
}

TEST_F(LogWriterTest, DrainGivesUpWhenNoWriterRuns) {
    TestSupport::Watchdog watchdog("draining a log channel that no writer serves");
    auto orphan = std::make_shared<KoL::LogChannel>();
    // Nothing is queued on this channel, yet the result is false: it tells that no writer answered
    // within 20 ms, not that entries are left over.
    EXPECT_FALSE(LogWriter::drainLogChannel(orphan, std::chrono::milliseconds(20)));
}

// A working directory and data directory of the test's own (a small disk,
// say), with a channel and writer started there.
class LogsIn {
public:
    explicit LogsIn(const std::string& folder) : oldCwd_(fs::current_path()) {
        fs::current_path(folder);
        env_.set("TARNWICK_DIRECTORY", folder);
        LogWriter::startLogWriter(channel_);
    }
    ~LogsIn() {
        LogWriter::drainLogChannel(channel_, std::chrono::seconds(10));
        fs::current_path(oldCwd_);
    }
    const RefType& ref() const { return ref_; }
    void drain() { EXPECT_TRUE(LogWriter::drainLogChannel(channel_, std::chrono::seconds(10))); }

private:
    fs::path oldCwd_;
    TestSupport::ScopedEnv env_;
    std::shared_ptr<KoL::LogChannel> channel_ = std::make_shared<KoL::LogChannel>();
    RefType ref_ = RefType::logOnly(channel_);
};

// On a full disk a line goes out whole or not at all: what a short write
// left is cut off again, so the first line written once there is room again
// starts a line of its own, in the turn log and in the plain logs alike. The
// console says once that lines are being lost, and why, and once that they
// are written again.
TEST(LogWriterFullDisk, ALineIsWrittenWholeOrNotAtAll) {
    TestSupport::SmallDisk disk(1 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    std::set<std::string> turnLines, debugMessagesSent{"writing log: Hero-1-detailed.txt"};
    auto text = [](const std::string& tag, int i) { return tag + std::to_string(i) + ":" + std::string(9000, 'x'); };
    testing::internal::CaptureStdout();
    {
        LogsIn logs(disk.path());
        auto writeBoth = [&](int i) {
            turnLines.insert(text("turn", i));
            LogWriter::write_log_file(logs.ref(), true, "Hero-1-detailed.txt", text("turn", i));
            debugMessagesSent.insert(text("debug", i));
            LogWriter::log_debug_msg(logs.ref(), text("debug", i));
        };
        writeBoth(0);
        logs.drain();
        disk.fill();
        for (int i = 1; i <= 6; ++i) {
            writeBoth(i);
            logs.drain();  // one wake-up each: every one meets the full disk
        }
        disk.makeRoom();
        writeBoth(7);
        logs.drain();
        writeBoth(8);
        logs.drain();
    }
    std::string console = testing::internal::GetCapturedStdout();

    auto turnLog = readLines(disk.path() + "/logs/detailed/Hero-1-detailed.txt");
    auto debugLog = readLines(disk.path() + "/debug-log.txt");
    for (const auto& line : turnLog) EXPECT_TRUE(turnLines.count(line)) << line.substr(0, 40);
    for (const auto& line : debugLog) EXPECT_TRUE(debugMessagesSent.count(debugMessage(line))) << line.substr(0, 80);
    for (const std::string& after : {text("turn", 7), text("turn", 8)})
        EXPECT_NE(std::find(turnLog.begin(), turnLog.end(), after), turnLog.end()) << after.substr(0, 6);
    EXPECT_LT(turnLog.size(), 9u);  // the full disk took some
    auto lost = consoleLinesStartingWith(console, "Log lines are being lost: ");
    ASSERT_EQ(lost.size(), 1u) << console;
    EXPECT_NE(lost[0].find("No space left on device"), std::string::npos) << lost[0];
    EXPECT_EQ(consoleLinesStartingWith(console, "Log lines are written again: ").size(), 1u) << console;
    EXPECT_EQ(console.find("writelog error"), std::string::npos) << console;
}

// Log files that cannot be created (no inode left, a read-only folder) lose
// their lines: the console says so once, for all the files that disk cannot
// make and not once per file or wake-up, and once that they are written again
// when they can be created. A file that stays open goes on taking its lines
// meanwhile.
TEST(LogWriterFullDisk, AFileThatCannotBeCreatedIsToldOnceAndOnceWhenItIsWrittenAgain) {
    enum class Outage { NoInodes, ReadOnly };
    for (Outage outage : {Outage::NoInodes, Outage::ReadOnly}) {
        SCOPED_TRACE(outage == Outage::NoInodes ? "no inode left" : "a read-only folder");
        TestSupport::SmallDisk disk(4 << 20, 64);
        if (!disk.available()) GTEST_SKIP() << disk.why();
        fs::create_directories(disk.path() + "/logs/detailed");
        const std::string debugLog = "debug-log.txt";
        const std::string newLog = "logs/detailed/Hero-2-detailed.txt";
        testing::internal::CaptureStdout();
        {
            LogsIn logs(disk.path());
            auto writeAll = [&](const std::string& tag) {
                LogWriter::log_debug_msg(logs.ref(), tag);
                LogWriter::write_log_file(logs.ref(), true, "Hero-2-detailed.txt", tag);
                if (outage == Outage::NoInodes) LogWriter::write_log_file(logs.ref(), true, "Hero-1-detailed.txt", tag);
                logs.drain();  // one wake-up each
            };
            if (outage == Outage::NoInodes) {
                // The debug log and an older turn log are open; the player
                // clears the debug log, and the disk has no inode left.
                LogWriter::log_debug_msg(logs.ref(), "before");
                LogWriter::write_log_file(logs.ref(), true, "Hero-1-detailed.txt", "before");
                logs.drain();
                fs::remove(disk.path() + "/" + debugLog);
                disk.useUpInodes();
            } else {
                disk.setReadOnly(true);
            }
            writeAll("lost 0");
            // The cleared debug log's inode is given back once the writer lets
            // go of the file; it is taken again, so the disk stays without one.
            if (outage == Outage::NoInodes) disk.useUpInodes();
            for (int i = 1; i < 20; ++i) writeAll("lost " + std::to_string(i));
            if (outage == Outage::NoInodes)
                disk.makeRoom();
            else
                disk.setReadOnly(false);
            writeAll("again 1");
            writeAll("again 2");
        }
        std::string console = testing::internal::GetCapturedStdout();

        // Two lines, and nothing else: the disk cannot make either file, and
        // one line says so for both; then one says they are written again.
        const std::string why = std::strerror(outage == Outage::NoInodes ? ENOSPC : EROFS);
        const std::set<std::string> paths{debugLog, disk.path() + "/" + newLog};
        std::vector<std::string> printed = KoL::Util::splitLines(console);
        ASSERT_EQ(printed.size(), 2u) << console;
        const std::string lost = "Log lines are being lost: ", again = "Log lines are written again: ";
        const std::string ending = ": cannot open for appending: " + why;
        ASSERT_EQ(printed[0].rfind(lost, 0), 0u) << console;
        ASSERT_GT(printed[0].size(), lost.size() + ending.size());
        EXPECT_EQ(printed[0].substr(printed[0].size() - ending.size()), ending);
        EXPECT_EQ(paths.count(printed[0].substr(lost.size(), printed[0].size() - lost.size() - ending.size())), 1u)
            << console;
        ASSERT_EQ(printed[1].rfind(again, 0), 0u) << console;
        EXPECT_EQ(paths.count(printed[1].substr(again.size())), 1u) << console;
        auto debugLines = debugMessages(disk.path() + "/" + debugLog);
        EXPECT_EQ(std::count(debugLines.begin(), debugLines.end(), "again 2"), 1);
        EXPECT_EQ(std::count(debugLines.begin(), debugLines.end(), "lost 19"), 0);
        EXPECT_EQ(readLines(disk.path() + "/" + newLog), (std::vector<std::string>{"again 1", "again 2"}));
        if (outage == Outage::NoInodes) {
            auto older = readLines(disk.path() + "/logs/detailed/Hero-1-detailed.txt");
            ASSERT_EQ(older.size(), 23u);
            EXPECT_EQ(older[20], "lost 19");
        }
    }
}

// Every plain log is bounded by TARNWICK_LOG_LIMIT (LogWriter/LogFiles_test
// shows how): one that holds the limit already is renamed to NAME.1 at its
// next line. A turn log is the player's record and is never cut.
TEST(LogWriterLimit, EveryPlainLogIsBoundedAndTurnLogsNever) {
    TestSupport::TempDir dir;
    TestSupport::ScopedEnv env;
    env.set("TARNWICK_LOG_LIMIT", "1");
    const std::string full = std::string((1 << 20) - 1, 'o') + "\n";
    LogWriter::RetrievalCell cell;
    const std::vector<std::pair<std::string, std::function<void(const RefType&)>>> writers{
        {"debug-log.txt", [](const RefType& ref) { LogWriter::log_debug_msg(ref, "next"); }},
        {"lua-log.txt", [](const RefType& ref) { LogWriter::lua_log_line(ref, "next", [] {}); }},
        {"http-log.txt", [&](const RefType& ref) { LogWriter::log_retrieval(ref, "next", cell, [] {}); }},
        {"timing-log.txt", [](const RefType& ref) { LogWriter::log_timing(ref, "next", "next"); }},
        {"files-downloaded.txt",
         [](const RefType& ref) { LogWriter::log_file_download(ref, std::string("next"), KoL::FormFields{}); }},
        {"logs/detailed/Hero-1-detailed.txt",
         [](const RefType& ref) { LogWriter::write_log_file(ref, true, "Hero-1-detailed.txt", "next"); }},
    };
    fs::create_directories(dir.path() + "/logs/detailed");
    for (const auto& writer : writers) std::ofstream(dir.path() + "/" + writer.first, std::ios::binary) << full;
    {
        LogsIn logs(dir.path());
        for (const auto& writer : writers) writer.second(logs.ref());
        logs.drain();
    }
    for (const auto& [name, writer] : writers) {
        SCOPED_TRACE(name);
        std::string path = dir.path() + "/" + name;
        if (name.find("detailed") != std::string::npos) {
            EXPECT_FALSE(fs::exists(path + ".1"));
            EXPECT_GT(fs::file_size(path), full.size());
        } else {
            ASSERT_TRUE(fs::exists(path + ".1"));
            EXPECT_EQ(fs::file_size(path + ".1"), full.size());
            auto lines = readLines(path);
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.find("next") != std::string::npos; }));
        }
    }
}

// TARNWICK_LOG_LIMIT counts MiB (2^20 bytes): a plain log a few KiB under
// the limit takes a short line and stays, and the line that would take it
// past the limit begins a new one.
TEST(LogWriterLimit, TheLimitCountsMiB) {
    for (long long mib : {1, 3}) {
        SCOPED_TRACE(mib);
        TestSupport::TempDir dir;
        TestSupport::ScopedEnv env;
        env.set("TARNWICK_LOG_LIMIT", std::to_string(mib));
        const std::uint64_t limit = static_cast<std::uint64_t>(mib) << 20;
        const std::string path = dir.path() + "/debug-log.txt";
        const std::string old = std::string(limit - 4096 - 1, 'o') + "\n";
        std::ofstream(path, std::ios::binary) << old;
        const std::string passing(8192, 'p');
        {
            LogsIn logs(dir.path());
            LogWriter::log_debug_msg(logs.ref(), "short");
            logs.drain();
            EXPECT_FALSE(fs::exists(path + ".1"));
            auto lines = readLines(path);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(debugMessage(lines[1]), "short");
            EXPECT_LT(fs::file_size(path), limit);

            LogWriter::log_debug_msg(logs.ref(), passing);
            logs.drain();
        }
        ASSERT_TRUE(fs::exists(path + ".1"));
        auto older = readLines(path + ".1");
        ASSERT_EQ(older.size(), 2u);
        EXPECT_EQ(older[0] + "\n", old);
        EXPECT_EQ(debugMessage(older[1]), "short");
        auto newer = readLines(path);
        ASSERT_EQ(newer.size(), 1u);
        EXPECT_EQ(debugMessage(newer[0]), passing);
    }
}

TEST(LogWriterLimit, TheSettingIsAWholeNumberOfMiB) {
    TestSupport::ScopedEnv env;
    const std::vector<std::pair<std::string, long long>> good{{"", 64}, {"1", 1}, {"64", 64}, {"1048576", 1048576}};
    for (const auto& [value, mib] : good) {
        env.set("TARNWICK_LOG_LIMIT", value);
        EXPECT_EQ(LogWriter::logLimitMiB(), mib) << value;
    }
    unsetenv("TARNWICK_LOG_LIMIT");
    EXPECT_EQ(LogWriter::logLimitMiB(), 64);
    for (const std::string value : {"abc", "0", "-1", "1.5", "64 ", "+64", "1048577", "99999999999999999999", "6e1"}) {
        env.set("TARNWICK_LOG_LIMIT", value);
        try {
            LogWriter::logLimitMiB();
            ADD_FAILURE() << "accepted " << value;
        } catch (const KoL::UserError& e) {
            EXPECT_EQ(e.message(), "TARNWICK_LOG_LIMIT must be a whole number of MiB from 1 to 1048576, not " +
                                       KoL::Printed::show(value));
        }
        // The writer does not start with a bound nobody chose.
        EXPECT_THROW(LogWriter::startLogWriter(std::make_shared<KoL::LogChannel>()), KoL::UserError) << value;
    }
}

// log_retrieval: start or wait line, the operation, the load line.
class LogRetrievalTest : public LogWriterTest {
protected:
    // Empty until a retrieval succeeds, then holds a time from which the next one measures its
    // wait. GoogleTest builds a new fixture for each test, so it starts empty.
    LogWriter::RetrievalCell cell_;
};

TEST_F(LogRetrievalTest, FirstRetrievalWritesStartAndLoadLines) {
    std::string result = LogWriter::log_retrieval(ref_, "GET /main.php", cell_, [&] {
        LogWriter::log_debug_msg(ref_, "inside");
        return std::string("page");
    });
    EXPECT_EQ(result, "page");
    // The cell is already set when the call returns, so this check needs no drain.
    ASSERT_TRUE(cell_.get().has_value());
    drain();

    auto http = readLines(file("http-log.txt"));
    ASSERT_EQ(http.size(), 2u);
    EXPECT_EQ(http[0], "[          start]   ... doing GET /main.php");
    EXPECT_EQ(http[1].substr(0, 1), "[");
    EXPECT_TRUE(isMilliseconds(http[1].substr(1, 8))) << http[1];
    EXPECT_EQ(http[1].substr(9), "ms load] GET /main.php");

    auto lua = readLines(file("lua-log.txt"));
    ASSERT_EQ(lua.size(), 2u);
    // Skips the lua log's own prefix: a bracket, eight characters of number and "ms] " make 13.
    EXPECT_EQ(lua[0].substr(13), http[0]);
    EXPECT_EQ(lua[1].substr(13), http[1]);

    // Fixes the whole sequence: the start line is logged before the operation runs, so "inside"
    // falls between it and the load line.
    EXPECT_EQ(debugMessages(file("debug-log.txt")),
              (std::vector<std::string>{"log-retrieval/start: GET /main.php", "lua-log: " + lua[0],
                                        "log-retrieval/action: " + http[0], "inside", "lua-log: " + lua[1],
                                        "log-retrieval/done: " + http[1]}));
}

TEST_F(LogRetrievalTest, LaterRetrievalMeasuresItsWaitFromThePreviousEnd) {
    UtcTime earlier = UtcTime::now();
    // 500 seconds back gives a wait of at least 500000.0 ms, which just fills the eight characters
    // and leaves room up to 999999.9.
    earlier.seconds -= 500;
    cell_.set(earlier);
    LogWriter::log_retrieval(ref_, "GET /charpane.php", cell_, [] {});
    drain();
    auto http = readLines(file("http-log.txt"));
    ASSERT_EQ(http.size(), 2u);
    std::string number = http[0].substr(1, 8);
    EXPECT_TRUE(isMilliseconds(number)) << http[0];
    EXPECT_GE(std::stod(number), 500000.0);
    EXPECT_EQ(http[0].substr(9), "ms wait]   ... doing GET /charpane.php");
    EXPECT_EQ(http[1].substr(9), "ms load] GET /charpane.php");
    // A successful retrieval must move the cell on, or the next wait would be counted from the old
    // time.
    EXPECT_NE(cell_.get(), std::optional<UtcTime>(earlier));
}

TEST_F(LogRetrievalTest, FailedRetrievalLeavesOnlyTheStartLineAndKeepsTheCell) {
    // Runs once with an empty cell and once with an end three seconds ago, as the two take
    // different first lines.
    for (bool first : {true, false}) {
        std::optional<UtcTime> before;
        if (!first) before = UtcTime{UtcTime::now().seconds - 3, 0};
        cell_.set(before);
        // Clears the line of the round before so that the count below is 1 again; in the first
        // round there is no file and remove just returns false.
        fs::remove(file("http-log.txt"));
        EXPECT_THROW(LogWriter::log_retrieval(ref_, "GET /fight.php", cell_,
                                              []() -> int { throw std::runtime_error("connection reset"); }),
                     std::runtime_error);
        EXPECT_EQ(cell_.get(), before);
        drain();
        auto http = readLines(file("http-log.txt"));
        ASSERT_EQ(http.size(), 1u);
        // Both prefixes are 17 characters long. For the wait form the first nine are taken from
        // the line itself, so only the label is checked, not the number.
        EXPECT_EQ(http[0].substr(0, 17), first ? "[          start]" : http[0].substr(0, 9) + "ms wait]");
        EXPECT_EQ(http[0].substr(17), "   ... doing GET /fight.php");
    }
}

TEST(FormatMilliseconds, FixedPointRightAligned) {
    // The last case needs 11 characters for a width of 7 and must come out whole.
    const std::vector<std::tuple<double, int, std::string>> cases{
        {0.0, 8, "     0.0"}, {1500.0, 8, "  1500.0"}, {12.34, 7, "   12.3"},
        {-2.5, 8, "    -2.5"}, {123456789.0, 7, "123456789.0"},
    };
    for (const auto& [value, width, expected] : cases)
        EXPECT_EQ(LogWriter::formatMilliseconds(value, width), expected) << value;
}

// The text must stay what "%*.1f" printed: the exact value rounded, ties to
// even, a minus on negative zero, the width a minimum.
TEST(FormatMilliseconds, SameTextAsPrintf) {
    auto printed = [](double value, int width) {
        // The longest finite double has 309 digits before the point, so sign, point, decimal and
        // terminator still fit.
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, "%*.1f", width, value);
        return std::string(buffer);
    };
    // 0.25 is an exact tie and gives 0.2, while 2.75 gives 2.8. The double nearest 0.05 lies
    // slightly above it and gives 0.1; its neighbour 0.049999999999999996 gives 0.0.
    // 4503599627370495.5 is the largest double that still has a fraction.
    std::vector<double> values{0.05, 0.15, 0.25, 0.35, 0.45, 2.25, 2.75, -0.04, -0.0, -0.05, 9.95, 99.95,
                               0.049999999999999996, 1e15 - 0.05, 1e15, 1e300, 1e-300, 4503599627370495.5,
                               std::numeric_limits<double>::infinity(), std::nan("")};
    // The fixed seed repeats the same values on each run with the same library, so a failure can
    // be reproduced.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::uniform_int_distribution<int> digits(0, 12);
        double scale = std::pow(10.0, digits(random));
        double value = std::uniform_real_distribution<double>(-scale, scale)(random);
        values.push_back(value);
        // Rounds to a multiple of 0.05, where odd multiples sit midway between two tenths: 3.1416
        // becomes 63 / 20 = 3.15.
        values.push_back(std::round(value * 20) / 20);  // on or near a tie
    }
    // Comparing text instead of numbers lets NaN match itself and tells -0.0 from 0.0. Width 0
    // shows the text without padding.
    for (double value : values)
        for (int width : {0, 7, 8})
            ASSERT_EQ(LogWriter::formatMilliseconds(value, width), printed(value, width)) << value;
}

}  // namespace

// The log writer's files: a bounded file begun anew past its limit keeps its
// newest lines, whole and in order, in it and NAME.1; an unbounded one is
// never cut.
#include "LogWriter/LogFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/LogWorkDir.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::readLines;

// Line i: its number, then filler up to about `width` bytes.
std::string numbered(int i, std::size_t width) {
    std::string line = std::to_string(i) + " ";
    line.resize(width, 'x');
    return line;
}

// The numbers of a file's lines, in file order.
std::vector<int> numbersIn(const std::string& path) {
    std::vector<int> numbers;
    for (const auto& line : readLines(path)) numbers.push_back(std::stoi(line));
    return numbers;
}

TEST(LogFiles, ABoundedFileBeginsAnewPastItsLimitAndKeepsItsNewestLines) {
    constexpr std::uint64_t limit = 64 << 10;
    // Written a line at a time, in batches, and in batches larger than the limit.
    for (int batch : {1, 7, 300, 1200}) {
        SCOPED_TRACE(batch);
        TestSupport::TempDir dir;
        const std::string path = dir.path() + "/debug-log.txt";
        const int lines = 2000;
        {
            LogWriter::LogFiles files(limit);
            for (int i = 0; i < lines; ++i) {
                files.append(path, numbered(i, 100 + i % 150), true);
                if ((i + 1) % batch == 0) files.flush();
            }
        }
        EXPECT_LE(fs::file_size(path), limit);
        EXPECT_LE(fs::file_size(path + ".1"), limit);
        EXPECT_GT(fs::file_size(path) + fs::file_size(path + ".1"), limit);
        EXPECT_FALSE(fs::exists(path + ".1.1"));
        std::vector<int> kept = numbersIn(path + ".1");
        std::vector<int> newer = numbersIn(path);
        ASSERT_FALSE(newer.empty());
        kept.insert(kept.end(), newer.begin(), newer.end());
        EXPECT_EQ(kept.back(), lines - 1);
        for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << i;
        for (const auto& line : readLines(path)) ASSERT_EQ(line, numbered(std::stoi(line), line.size()));
    }
}

TEST(LogFiles, ALineLongerThanTheLimitIsWrittenWholeAndTurnLogsAreNeverCut) {
    TestSupport::TempDir dir;
    constexpr std::uint64_t limit = 4096;
    const std::string plain = dir.path() + "/timing-log.txt", turnLog = dir.path() + "/Hero-1-detailed.txt";
    {
        LogWriter::LogFiles files(limit);
        files.append(plain, numbered(0, 100), true);
        files.flush();
        files.append(plain, numbered(1, 10000), true);
        files.append(plain, numbered(2, 100), true);
        for (int i = 0; i < 100; ++i) files.append(turnLog, numbered(i, 1000), false);
        files.flush();
    }
    // The long line has a file of its own, which the next line then finds full.
    EXPECT_EQ(readLines(plain + ".1"), std::vector<std::string>{numbered(1, 10000)});
    EXPECT_EQ(readLines(plain), std::vector<std::string>{numbered(2, 100)});
    EXPECT_EQ(numbersIn(turnLog).size(), 100u);
    EXPECT_FALSE(fs::exists(turnLog + ".1"));
}

// A plain log that passes its limit while its disk has no inode left is
// renamed to NAME.1, but no new one can be made: its lines go on into NAME.1,
// and the console says so once, not once per wake-up. Once there is an inode
// again, NAME is begun anew. A log the player renamed meanwhile is the same.
TEST(LogFiles, ALogThatCannotBeBegunAnewGoesOnIntoItsOldFileAndSaysSoOnce) {
    TestSupport::SmallDisk disk(4 << 20, 64);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    constexpr std::uint64_t limit = 4096;
    const std::string path = disk.path() + "/timing-log.txt", older = path + ".1";
    for (bool renamedByThePlayer : {false, true}) {
        SCOPED_TRACE(renamedByThePlayer ? "renamed by the player" : "past its limit");
        disk.makeRoom();
        fs::remove(path);
        fs::remove(older);
        testing::internal::CaptureStdout();
        {
            LogWriter::LogFiles files(limit);
            int next = 0;
            auto writeBatch = [&] {
                for (int i = 0; i < 5; ++i) files.append(path, numbered(next++, 100), true);
                files.flush();
            };
            writeBatch();  // 0-4: NAME is open
            disk.useUpInodes();
            if (renamedByThePlayer) fs::rename(path, older);
            while (next < 200) writeBatch();  // far past the limit
            disk.makeRoom();
            writeBatch();  // 200-204
        }
        std::string console = testing::internal::GetCapturedStdout();
        const std::string why = std::strerror(ENOSPC);
        std::string told = renamedByThePlayer ? "; its lines go on into the file it was renamed to"
                                              : "; its lines go on into " + older;
        EXPECT_EQ(console, "cannot begin a new " + path + ": " + path + ": cannot open for appending: " + why + told +
                               "\n");
        std::vector<int> kept = numbersIn(older);
        std::vector<int> newer = numbersIn(path);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.front(), 0);
        EXPECT_EQ(kept.back(), 199);
        EXPECT_EQ(kept.size(), 200u);
        EXPECT_EQ(newer, (std::vector<int>{200, 201, 202, 203, 204}));
    }
}

}  // namespace

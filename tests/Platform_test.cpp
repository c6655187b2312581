#include "Platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KoL/Errors.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writePlainFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWriteFile, WritesTheTextAndOneNewline) {
    TestSupport::TempDir temp;
    struct Case {
        std::string text, content;
    };
    const Case cases[] = {
        {"abc", "abc\n"},
        {"", "\n"},
        {"two\nlines", "two\nlines\n"},
        {std::string("nul\0byte", 8), std::string("nul\0byte\n", 9)},
    };
    mode_t previous = umask(022);
    for (const auto& c : cases) {
        std::string target = temp.path() + "/target";
        Platform::atomicWriteFile(target, temp.path(), c.text);
        EXPECT_EQ(readFile(target), c.content);
        struct stat info {};
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(folderEntries(temp.path()), std::vector<std::string>{"target"});  // no temporary file left
    }
    umask(previous);
}

TEST(AtomicWriteFile, ReplacesAnExistingFileAndItsMode) {
    TestSupport::TempDir temp;
    std::string target = temp.path() + "/target";
    writePlainFile(target, "old content that is longer\n");
    chmod(target.c_str(), 0644);
    Platform::atomicWriteFile(target, temp.path() + "/", "new");
    EXPECT_EQ(readFile(target), "new\n");
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AtomicWriteFile, PassesOverATemporaryNameThatIsTaken) {
    TestSupport::TempDir temp;
    std::string taken = temp.path() + "/temp-file0.tmp";
    writePlainFile(taken, "someone else's");
    Platform::atomicWriteFile(temp.path() + "/target", temp.path(), "mine");
    EXPECT_EQ(readFile(temp.path() + "/target"), "mine\n");
    EXPECT_EQ(readFile(taken), "someone else's");
    EXPECT_EQ(folderEntries(temp.path()), (std::vector<std::string>{"target", "temp-file0.tmp"}));
}

TEST(AtomicWriteFile, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
    TestSupport::TempDir temp;
    // A directory with something in it cannot be replaced by a file.
    std::string target = temp.path() + "/target";
    fs::create_directory(target);
    writePlainFile(target + "/inside", "kept");
    EXPECT_THROW(Platform::atomicWriteFile(target, temp.path(), "text"), KoL::IOError);
    EXPECT_EQ(readFile(target + "/inside"), "kept");
    EXPECT_EQ(folderEntries(temp.path()), std::vector<std::string>{"target"});
}

TEST(AtomicWriteFile, FailsWhenTheFolderIsMissing) {
    TestSupport::TempDir temp;
    EXPECT_THROW(Platform::atomicWriteFile(temp.path() + "/none/target", temp.path() + "/none", "text"),
                 KoL::IOError);
    EXPECT_FALSE(fs::exists(temp.path() + "/none"));
}

// platformStartup works from the executable's own place, so the check runs in
// a copy of this test program placed in a bundle made for the test.
const char* const childVariable = "TARNWICK_PLATFORM_STARTUP_CHILD";

TEST(PlatformStartup, ChildSide) {
    const char* expectation = std::getenv(childVariable);
    if (!expectation) GTEST_SKIP() << "runs only inside a staged copy";
    if (std::string(expectation) == "missing") {
        EXPECT_THROW(Platform::platformStartup(), KoL::IOError);
        return;
    }
    fs::path started = fs::current_path();
    Platform::platformStartup();
    EXPECT_TRUE(fs::exists("scripts/process-page.lua")) << "working directory " << fs::current_path();
    EXPECT_NE(fs::current_path(), started);
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
}

int runStagedCopy(const std::string& bundle, const std::string& expectation) {
    fs::create_directories(bundle + "/bin");
    std::string program = bundle + "/bin/Platform_test";
    fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all);
    pid_t child = fork();
    if (child == 0) {
        setenv(childVariable, expectation.c_str(), 1);
        // Start from somewhere else, so a relative lookup only works after the change.
        if (chdir("/") != 0) _exit(3);
        execl(program.c_str(), program.c_str(), "--gtest_filter=PlatformStartup.ChildSide", (char*)nullptr);
        _exit(2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformStartup, MovesIntoTheBundlesResourcesFolder) {
    TestSupport::TempDir temp;
    std::string bundle = temp.path() + "/bundle";
    fs::create_directories(bundle + "/Resources/scripts");
    writePlainFile(bundle + "/Resources/scripts/process-page.lua", "-- empty\n");
    EXPECT_EQ(runStagedCopy(bundle, "present"), 0);
}

TEST(PlatformStartup, FailsWithoutAResourcesFolder) {
    TestSupport::TempDir temp;
    EXPECT_EQ(runStagedCopy(temp.path() + "/bundle", "missing"), 0);
}

}  // namespace

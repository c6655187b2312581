/*
 * Tests the platform layer's file writing, its clean-up of temporary files and its start-up
 * against a real file system, with a fresh temporary folder for each test that needs one. The file
 * tests call the function in this process and compare contents, modes and the sorted folder
 * listing. Start-up changes process-wide state, so runStagedCopy copies the running executable
 * into a made-up bundle, then forks and executes it with a filter for ChildSide alone. An
 * environment variable tells that child which outcome to expect, and its exit status carries the
 * verdict back. In an ordinary run the variable is unset and ChildSide skips itself.
 */
#include "Platform.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Errors.h"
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

// Lists direct children only, without descending. Directory order is unspecified, so the names are
// sorted, and an expected list must be sorted too before it is compared.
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
    // The last case gives explicit lengths because a string built from a bare literal would stop
    // at the embedded nul: 8 bytes go in, and 9 are expected once the newline is added.
    const Case cases[] = {
        {"abc", "abc\n"},
        {"", "\n"},
        {"two\nlines", "two\nlines\n"},
        {std::string("nul\0byte", 8), std::string("nul\0byte\n", 9)},
    };
    // Under this mask a file created with the usual 0666 would come out as 0644, so the 0600
    // expected below cannot come from such a default. The mask belongs to the whole process, hence
    // the restore at the end.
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
    // The old text is longer than the new, so overwriting in place without truncating would leave
    // a visible tail.
    writePlainFile(target, "old content that is longer\n");
    chmod(target.c_str(), 0644);
    // The folder is passed with a trailing slash here and without one in the other tests; both
    // forms have to work.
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

TEST(AtomicWriteFile, TakesANameWithoutSearchingThroughLeftovers) {
    TestSupport::TempDir temp;
    // What runs killed while saving leave: the first names of a search.
    constexpr int leftovers = 1000;
    for (int n = 0; n < leftovers; ++n) writePlainFile(temp.path() + "/temp-file" + std::to_string(n) + ".tmp", "old");
    // Non-blocking, so the read loop below ends with an error once the queue is drained instead of
    // waiting for more events.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the leftovers exist, so their creation is not counted. It asks for
    // creations only: renaming the temporary file onto the target is reported as a move, which
    // leaves one event for a single temporary file.
    ASSERT_GE(inotify_add_watch(watch, temp.path().c_str(), IN_CREATE), 0);

    Platform::atomicWriteFile(temp.path() + "/target", temp.path(), "mine");
    std::vector<std::string> created;
    alignas(inotify_event) char buffer[4096];
    // One read can return several events of varying size. Each is a header followed by len bytes
    // of nul-padded name, so the step to the next is the header size plus len.
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len > 0) created.push_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(Platform::isAtomicWriteTemporary(created[0])) << created[0];
    // Counting up from 0 past the 1000 leftovers would end at temp-file1000.tmp, so getting that
    // name would betray a search.
    EXPECT_NE(created[0], "temp-file" + std::to_string(leftovers) + ".tmp");
    EXPECT_EQ(readFile(temp.path() + "/target"), "mine\n");
    EXPECT_EQ(folderEntries(temp.path()).size(), leftovers + 1u);
}

TEST(RemoveFilesNamed, RemovesOnlyTheMatchingRegularFiles) {
    TestSupport::TempDir temp;
    const std::vector<std::string> removed = {"temp-file0.tmp", "temp-file18446744073709551615.tmp"};
    // Near misses of the pattern: no number, a letter for the number, something after the suffix,
    // something before the prefix, and a minus sign. The last two are unrelated names.
    std::vector<std::string> kept = {"temp-file.tmp", "temp-fileX.tmp", "temp-file1.tmp.bak", "xtemp-file1.tmp",
                                     "temp-file-1.tmp", "char-Hero.state", "sessionmap.sqlite3"};
    for (const auto& name : removed) writePlainFile(temp.path() + "/" + name, "copy of a state");
    for (const auto& name : kept) writePlainFile(temp.path() + "/" + name, "kept");
    // A folder or a link of a matching name is nobody's temporary file.
    fs::create_directory(temp.path() + "/temp-file7.tmp");
    // This name matches but lies one level down, so its survival shows that the removal does not
    // descend.
    writePlainFile(temp.path() + "/temp-file7.tmp/temp-file1.tmp", "below");
    // The link points at a regular file, so a type check that followed links would take it for
    // one.
    fs::create_symlink(temp.path() + "/char-Hero.state", temp.path() + "/temp-file8.tmp");
    kept.insert(kept.end(), {"temp-file7.tmp", "temp-file8.tmp"});
    std::sort(kept.begin(), kept.end());

    EXPECT_EQ(Platform::removeFilesNamed(temp.path(), Platform::isAtomicWriteTemporary), 2);
    EXPECT_EQ(folderEntries(temp.path()), kept);
    EXPECT_EQ(readFile(temp.path() + "/temp-file7.tmp/temp-file1.tmp"), "below");
    EXPECT_EQ(readFile(temp.path() + "/char-Hero.state"), "kept");
    // A folder that does not exist counts as nothing removed, not as an error.
    EXPECT_EQ(Platform::removeFilesNamed(temp.path() + "/missing", Platform::isAtomicWriteTemporary), 0);
}

TEST(AtomicWriteFile, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
    TestSupport::TempDir temp;
    // A directory with something in it cannot be replaced by a file.
    std::string target = temp.path() + "/target";
    fs::create_directory(target);
    writePlainFile(target + "/inside", "kept");
    EXPECT_THROW(Platform::atomicWriteFile(target, temp.path(), "text"), KoL::IOError);
    EXPECT_EQ(readFile(target + "/inside"), "kept");
    // The temporary file has to be removed on the failure path as well, leaving the target as the
    // sole entry.
    EXPECT_EQ(folderEntries(temp.path()), std::vector<std::string>{"target"});
}

TEST(AtomicWriteFile, FailsWhenTheFolderIsMissing) {
    TestSupport::TempDir temp;
    EXPECT_THROW(Platform::atomicWriteFile(temp.path() + "/none/target", temp.path() + "/none", "text"),
                 KoL::IOError);
    // The missing folder must not be created as a side effect.
    EXPECT_FALSE(fs::exists(temp.path() + "/none"));
}

// platformStartup works from the executable's own place, so the check runs in
// a copy of this test program placed in a bundle made for the test.
const char* const childVariable = "TARNWICK_PLATFORM_STARTUP_CHILD";

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// How many heaps the process's allocator keeps once `count` threads, all
// alive at once, have each allocated a block (the sanitizers have allocators
// of their own).
int heapsOnceThreadsAllocate(int count) {
    std::atomic<int> allocated{0};
    std::atomic<bool> done{false};
    // Declared after the two atomics so that it is destroyed first: the threads are joined while
    // the variables they refer to still exist.
    std::vector<std::jthread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&] {
            void* volatile block = std::malloc(64);  // volatile: a block never read is not elided
            // Counted after the allocation, so once the total reaches count every thread holds its
            // block. They keep holding it until the report is taken, since a finished thread's
            // heap could be reused by another and lower the result.
            ++allocated;
            while (!done) std::this_thread::yield();
            std::free(block);
        });
    while (allocated < count) std::this_thread::yield();
    char* text = nullptr;
    std::size_t size = 0;
    // The stream sets text and size; they are dependable once it is closed, and the buffer is then
    // the caller's to free.
    FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    std::fclose(out);
    std::string info(text, size);
    std::free(text);
    // Must be set before returning, or joining the threads would wait forever.
    done = true;
    int heaps = 0;
    for (auto at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++heaps;
    return heaps;
}
#endif

TEST(PlatformStartup, ChildSide) {
    const char* expectation = std::getenv(childVariable);
    if (!expectation) GTEST_SKIP() << "runs only inside a staged copy";
    if (std::string(expectation) == "missing") {
        EXPECT_THROW(Platform::platformStartup(), KoL::IOError);
        return;
    }
    // Taken before start-up, to prove that the working directory really moved; runStagedCopy
    // starts the child in the root folder.
    fs::path started = fs::current_path();
    Platform::platformStartup();
    EXPECT_TRUE(fs::exists("scripts/process-page.lua")) << "working directory " << fs::current_path();
    EXPECT_NE(fs::current_path(), started);
    struct sigaction action {};
    // A null new action only reads the current one.
    sigaction(SIGPIPE, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Threads share a few heaps, each of which holds its address space for
    // good, rather than one each.
    EXPECT_LE(heapsOnceThreadsAllocate(12), 4);
#endif
}

// Returns the child's exit status: 0 when its test passed, 2 when the program could not be
// executed, 3 when the directory change failed, and -1 when a signal ended it.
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
        // _exit skips the exit handlers and stream buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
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
    // ChildSide looks for this file by relative path, so it is found only from inside Resources.
    writePlainFile(bundle + "/Resources/scripts/process-page.lua", "-- empty\n");
    EXPECT_EQ(runStagedCopy(bundle, "present"), 0);
}

TEST(PlatformStartup, FailsWithoutAResourcesFolder) {
    TestSupport::TempDir temp;
    // runStagedCopy creates just the bin folder, so this bundle has no Resources and the child
    // expects start-up to throw.
    EXPECT_EQ(runStagedCopy(temp.path() + "/bundle", "missing"), 0);
}

}  // namespace

#include "Core/Console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Everything written to one of the process's own descriptors (1 or 2) while
// the object lives, read through a pipe by a thread of its own, so writers
// never block on a full pipe.
class CapturedFd {
public:
    explicit CapturedFd(int fd) : fd_(fd) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        saved_ = ::dup(fd_);
        ::dup2(ends[1], fd_);
        ::close(ends[1]);
        reader_ = std::thread([this, in = ends[0]] {
            char buffer[65536];
            for (;;) {
                ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n <= 0) break;
                text_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(in);
        });
    }
    // Gives the descriptor back and returns what was written to it.
    std::string finish() {
        ::dup2(saved_, fd_);
        ::close(saved_);
        reader_.join();
        return text_;
    }

private:
    int fd_, saved_;
    std::thread reader_;
    std::string text_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(Console, LinesPrintedTogetherFromManyThreadsComeOutWhole) {
    constexpr int threads = 8, perThread = 200;
    CapturedFd out(STDOUT_FILENO);
    std::vector<std::thread> printers;
    for (int t = 0; t < threads; ++t)
        printers.emplace_back([t] {
            // Long enough that one write of a line may not fit a pipe's buffer at once.
            const std::string body(3000 + 97 * t, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; ++i) KoL::Console::line(std::to_string(t) + ":" + body);
        });
    for (auto& printer : printers) printer.join();
    std::vector<std::string> lines = linesOf(out.finish());

    ASSERT_EQ(lines.size(), std::size_t(threads * perThread));
    std::map<int, int> counts;
    for (const auto& line : lines) {
        int t = line[0] - '0';
        ASSERT_EQ(line, std::to_string(t) + ":" + std::string(3000 + 97 * t, static_cast<char>('a' + t)));
        ++counts[t];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(counts[t], perThread);
}

TEST(Console, BlanksCredentialsAndKeepsEachStream) {
    CapturedFd out(STDOUT_FILENO), err(STDERR_FILENO);
    KoL::Console::line("proxy handler: /login.php?loginname=Hero&password=hunter2&secure=0");
    KoL::Console::line("two\nlines");
    KoL::Console::errorLine("login /login.php?response=abc&x=1 failed");
    std::string errText = err.finish(), outText = out.finish();
    EXPECT_EQ(outText, "proxy handler: /login.php?loginname=Hero&password=&secure=0\ntwo\nlines\n");
    EXPECT_EQ(errText, "login /login.php?response=&x=1 failed\n");
}

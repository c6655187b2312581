#include "Core/Console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "Core/Redaction.h"

namespace KoL::Console {

namespace {

std::mutex writeLock;

// A console that went away (a closed terminal, a full pipe that failed) has
// nobody left to tell; the line is dropped. Console lines print request URIs
// as the log lines do, so a password in a query is blanked here too.
void writeWhole(int fd, std::string_view text) noexcept {
    std::string bytes;
    try {
        bytes.reserve(text.size() + 1);
        bytes.append(text);
        bytes = Redaction::redactUriCredentials(std::move(bytes));
        bytes += '\n';
    } catch (...) {
        return;
    }
    std::lock_guard lock(writeLock);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void line(std::string_view text) { writeWhole(STDOUT_FILENO, text); }

void errorLine(std::string_view text) { writeWhole(STDERR_FILENO, text); }

}  // namespace KoL::Console

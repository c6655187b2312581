#include "LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Threads.h"
#include "KoL/Util.h"

namespace LogWriter {

using KoL::UtcTime;

namespace {

const std::string debugLogFile = "debug-log.txt";
const std::string luaLogFile = "lua-log.txt";
const std::string httpLogFile = "http-log.txt";
const std::string timingLogFile = "timing-log.txt";
const std::string downloadLogFile = "files-downloaded.txt";

std::string systemError(const std::string& path, const char* what, int error) {
    return path + ": " + what + ": " + std::strerror(error);
}

int openForAppending(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw KoL::IOError(systemError(path, "cannot open for appending", errno));
    return fd;
}

// Whole lines in one write call where the system allows it, so that they
// land in one piece.
void writeAll(const std::string& path, int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw KoL::IOError(systemError(path, "cannot write", errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

// An open file descriptor, closed when it goes out of scope.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // Closes now and reports whether the close succeeded.
    int release() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// The files the log writer appends to, kept open between its lines. The
// lines of one wake-up are gathered per file and written in one go at its
// end (one write per file keeps the lines whole). A file that was removed or
// renamed since it was opened, so that its path no longer names the open
// file, is opened again: a player who clears a log sees the new lines.
class OpenLogFiles {
public:
    OpenLogFiles() = default;
    OpenLogFiles(const OpenLogFiles&) = delete;
    OpenLogFiles& operator=(const OpenLogFiles&) = delete;
    ~OpenLogFiles() {
        flush();
        for (auto& [path, file] : files_) ::close(file.fd);
    }

    // Opening fails here, with the line's own failure; writing at flush.
    void append(const std::string& path, const std::string& text) {
        File& file = current(path);
        file.pending.append(text);
        file.pending += '\n';
        ++pendingLines_;
    }

    void flush() noexcept {
        for (auto& [path, file] : files_) {
            file.checked = false;
            if (file.pending.empty()) continue;
            KoL::runReported("writelog error: ", [&] { writeAll(path, file.fd, file.pending); });
            file.pending.clear();
        }
        pendingLines_ = 0;
    }

    std::size_t pendingLines() const { return pendingLines_; }

private:
    struct File {
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
        bool checked = false;  // looked at since the last flush
        std::string pending;
    };
    static constexpr std::size_t maxOpen = 32;

    File& current(const std::string& path) {
        auto it = files_.find(path);
        if (it != files_.end() && it->second.checked) return it->second;
        if (it != files_.end()) {
            struct stat now {};
            if (::stat(path.c_str(), &now) == 0 && now.st_dev == it->second.device && now.st_ino == it->second.inode) {
                it->second.checked = true;
                return it->second;
            }
            flush();  // what was gathered belongs to the old file
            ::close(it->second.fd);
            files_.erase(it);
        }
        if (files_.size() >= maxOpen) closeAll();
        File file;
        file.fd = openForAppending(path);
        struct stat opened {};
        if (::fstat(file.fd, &opened) == 0) {
            file.device = opened.st_dev;
            file.inode = opened.st_ino;
        }
        file.checked = true;
        return files_.emplace(path, std::move(file)).first->second;
    }

    void closeAll() {
        flush();
        for (auto& [path, file] : files_) ::close(file.fd);
        files_.clear();
    }

    std::map<std::string, File> files_;
    std::size_t pendingLines_ = 0;
};

// The log writer's open files, on the writer thread only.
thread_local OpenLogFiles* writerFiles = nullptr;

// Every line of the plain log files leaves through here. Request URIs reach
// these lines from many places; a password or challenge response in a query
// is blanked here, on the writer thread, once for all of them.
void appendPlainLogLine(const std::string& path, std::string line) {
    appendLineToFile(path, KoL::Util::redactUriCredentials(std::move(line)));
}

// Runs a line write whose failure is reported on the console under its own
// label instead of reaching the writer.
void guardedAppend(const std::string& label, const std::string& path, std::string line) {
    KoL::runReported(label, [&] { appendPlainLogLine(path, std::move(line)); });
}

void queueAppend(const RefType& ref, std::string path, std::string line) {
    enqueue_log(ref, [path = std::move(path), line = std::move(line)]() mutable {
        appendPlainLogLine(path, std::move(line));
    });
}

// A turn-log name is a plain file name: it must not reach outside its folder.
void checkLogFileName(const std::string& name) {
    if (!KoL::Util::isPlainFileName(name))
        throw KoL::UserError("write_log_file: not a plain file name: " + KoL::Printed::show(name));
}

}  // namespace

void appendLineToFile(const std::string& path, const std::string& text) {
    if (path.find('\0') != std::string::npos)
        throw KoL::IOError("appendLineToFile: path contains a NUL character: " + KoL::Printed::show(path));
    if (writerFiles) {
        writerFiles->append(path, text);
        return;
    }
    FileHandle file(openForAppending(path));
    writeAll(path, file.fd(), text + "\n");
    if (file.release() != 0) throw KoL::IOError(systemError(path, "cannot close", errno));
}

void startLogWriter(const std::shared_ptr<LogChannel>& channel) {
    // The writer holds the channel by address: the channel owns the writer
    // and joins it when it goes.
    LogChannel* actions = channel.get();
    channel->attachWriter(KoL::spawn("writelog error: ", [actions] {
        OpenLogFiles files;
        writerFiles = &files;
        auto run = [](const LogAction& action) { KoL::runReported("writelog error: ", action); };
        // The lines of a page come in a burst: the writer lets them gather
        // for a moment and writes everything queued by then in one go.
        constexpr std::size_t maxBatch = 4096;
        constexpr auto gatherTime = std::chrono::milliseconds(2);
        while (auto action = actions->next()) {
            run(*action);
            std::this_thread::sleep_for(gatherTime);
            while (files.pendingLines() < maxBatch)
                if (auto more = actions->takeFor(std::chrono::milliseconds(0)))
                    run(*more);
                else
                    break;
            files.flush();
        }
        writerFiles = nullptr;
    }));
}

bool drainLogChannel(const std::shared_ptr<LogChannel>& channel, std::chrono::milliseconds limit) {
    // The writer runs actions in order, so once this marker has run, every
    // action queued before it has run too.
    auto done = std::make_shared<KoL::Sync::HandOff<bool>>();
    channel->put([done] {
        if (writerFiles) writerFiles->flush();
        done->put(true);
    });
    try {
        return done->takeFor(limit);
    } catch (const KoL::Sync::TimeoutError&) {
        return false;
    }
}

void enqueue_log(const RefType& ref, LogAction action) { ref.logChannel()->put(std::move(action)); }

void log_debug_msg(const RefType& ref, const std::string& message) {
    // The time is taken here and printed by the writer, off the page road.
    enqueue_log(ref, [at = UtcTime::now(), message]() mutable {
        std::string line = "[" + KoL::Printed::show(at);
        if (line.size() < 36) line.append(36 - line.size(), ' ');
        line += "] ";
        line += message;
        guardedAppend("log_debug_msg error:", debugLogFile, std::move(line));
    });
}

namespace {
// "%.1f" without the formatting call, for the values a log line shows. Ten
// times a double is exact in a long double (53 + 3 bits of mantissa), and
// rounding that to a whole number to nearest, ties to even, is how printf
// rounds the exact value to one decimal. Anything else gives no answer.
std::optional<std::string> tenthsText(double value, int width) {
    static_assert(std::numeric_limits<long double>::digits >= 57);
    if (!std::isfinite(value) || std::fabs(value) >= 1e15) return std::nullopt;
    long double tenths = std::rintl(std::fabs(static_cast<long double>(value)) * 10);
    auto whole = static_cast<std::uint64_t>(tenths);
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, whole / 10).ptr;
    *end++ = '.';
    *end++ = static_cast<char>('0' + whole % 10);
    std::size_t length = static_cast<std::size_t>(end - digits) + (std::signbit(value) ? 1 : 0);
    std::string text(width > 0 && length < static_cast<std::size_t>(width) ? width - length : 0, ' ');
    if (std::signbit(value)) text += '-';
    return text.append(digits, end);
}
}  // namespace

std::string formatMilliseconds(double milliseconds, int width) {
    if (auto text = tenthsText(milliseconds, width)) return std::move(*text);
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%*.1f", width, milliseconds);
    if (n < 0) return "?";
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
    // A value too wide for the buffer (only absurd intervals are).
    std::string wide(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(wide.data(), wide.size(), "%*.1f", width, milliseconds);
    wide.resize(static_cast<std::size_t>(n));
    return wide;
}

void log_timing(const RefType& ref, const std::string& debugText, const std::string& timingLine) {
    log_debug_msg(ref, debugText);
    queueAppend(ref, timingLogFile, timingLine);
}

void write_log_file(const RefType& ref, bool detailed, const std::string& name, const std::string& text) {
    write_log_file_deferred(ref, detailed, name, [text] { return text; });
}

void write_log_file_deferred(const RefType& ref, bool detailed, const std::string& name,
                             std::function<std::string()> makeText) {
    log_debug_msg(ref, "writing log: " + name);
    checkLogFileName(name);
    // The directory is made here, on the calling thread, so that a data
    // directory that cannot be created fails the caller, not the writer.
    std::string path = KoL::Util::dataFilePath(detailed ? "detailed log" : "log", name);
    enqueue_log(ref, [path = std::move(path), makeText = std::move(makeText)] { appendLineToFile(path, makeText()); });
}

void append_log_line(const RefType& ref, const std::string& name, const std::string& text) {
    queueAppend(ref, name, text);
}

namespace detail {

void queueLuaLogLine(const RefType& ref, const std::string& message, const UtcTime& start, const UtcTime& end) {
    std::string line = "[" + formatMilliseconds(KoL::millisecondsBetween(end, start)) + "ms] " + message;
    enqueue_log(ref, [line]() mutable { guardedAppend("lua_log_line error:", luaLogFile, std::move(line)); });
    log_debug_msg(ref, "lua-log: " + line);
}

UtcTime beginRetrieval(const RefType& ref, const std::string& description, RetrievalCell& cell) {
    log_debug_msg(ref, "log-retrieval/start: " + description);
    UtcTime start = UtcTime::now();
    std::optional<UtcTime> previous = cell.get();
    std::string line = previous ? "[" + formatMilliseconds(KoL::millisecondsBetween(start, *previous)) +
                                      "ms wait]   ... doing " + description
                                : "[          start]   ... doing " + description;
    queueAppend(ref, httpLogFile, line);
    lua_log_line(ref, line, [] {});
    log_debug_msg(ref, "log-retrieval/action: " + line);
    return start;
}

void endRetrieval(const RefType& ref, const std::string& description, RetrievalCell& cell, const UtcTime& start) {
    UtcTime end = UtcTime::now();
    cell.set(end);
    std::string line = "[" + formatMilliseconds(KoL::millisecondsBetween(end, start)) + "ms load] " + description;
    queueAppend(ref, httpLogFile, line);
    lua_log_line(ref, line, [] {});
    log_debug_msg(ref, "log-retrieval/done: " + line);
}

void queueFileDownload(const RefType& ref, const std::string& printedA, const std::string& printedB) {
    log_debug_msg(ref, "retrieve file: " + printedA);
    queueAppend(ref, downloadLogFile, printedA + "  " + printedB);
}

}  // namespace detail

}  // namespace LogWriter

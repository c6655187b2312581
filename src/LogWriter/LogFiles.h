// The files the log writer appends to: kept open between its lines, the
// lines of one wake-up gathered per file and written in one go, each line
// whole or not at all, the plain logs begun anew past their limit, and the
// console told once when log lines start being lost (a file that cannot be
// written, or cannot be created or opened) and once when they are written
// again. The log writer (LogWriter.cpp) owns one, on its own thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace LogWriter {

// The MiB a plain log (debug-log.txt, lua-log.txt, http-log.txt,
// timing-log.txt, files-downloaded.txt) may grow to before it is renamed to
// NAME.1 and a new one is begun (TARNWICK_LOG_LIMIT, LogWriter::logLimitMiB).
inline constexpr long long defaultLogLimitMiB = 64;
inline constexpr long long maxLogLimitMiB = 1LL << 20;

// Writes `data` (whole lines) at the end of a file open for appending.
// Whatever a failed or short write left of a line that did not go out whole
// is cut off again, so the next line written starts a line of its own.
struct AppendResult {
    int error = 0;             // 0, or the errno of the failed write
    std::size_t written = 0;   // the bytes that stayed: whole lines only
    bool tornEnd = false;      // the cut failed too: the file ends inside a line
};
AppendResult appendWholeLines(int fd, std::string_view data);

class LogFiles {
public:
    // `limitBytes`: how long a bounded file may grow.
    explicit LogFiles(std::uint64_t limitBytes) : limitBytes_(limitBytes) {}
    LogFiles(const LogFiles&) = delete;
    LogFiles& operator=(const LogFiles&) = delete;
    ~LogFiles();

    // Gathers the text and a newline for the file.
    // `bounded`: a plain log, begun anew past the limit (a turn log never is).
    void append(const std::string& path, const std::string& text, bool bounded);
    // Writes what was gathered, each file's lines to the file its path names
    // now, opened (created owner-only) when it is not open yet. A file that
    // cannot be opened loses its lines, and a write that fails is cut back:
    // both are told on the console once per outage of the file system (or of
    // the file, when only it cannot be opened), never raised.
    void flush() noexcept;
    std::size_t pendingLines() const { return pendingLines_; }

private:
    struct File {
        int fd = -1;  // -1: not open (yet, or since the file was lost)
        dev_t device = 0;
        ino_t inode = 0;
        bool bounded = false;
        bool tornEnd = false;  // a cut back failed: the file may end inside a line
        bool renameReported = false;
        bool openLost = false;  // the path could not be opened, its lines are lost: the console was told
        std::optional<dev_t> lostOn;  // for openLost: the file system that could not make it, if the cause was its
        bool strayed = false;   // the open file was renamed and its path could not be opened again: told
        std::string pending;
    };
    static constexpr std::size_t maxOpen = 32;

    File& current(const std::string& path, bool bounded);
    static bool namesOpenFile(const std::string& path, const File& file);
    bool settleOpenFile(const std::string& path, File& file);
    void openFailed(const std::string& path, File& file, int error);
    static void adopt(File& file, int fd);
    void write(const std::string& path, File& file);
    std::size_t linesThatFit(const std::string& path, File& file, std::string_view lines);
    bool beginAnew(const std::string& path, File& file);
    // False when the write failed (told on the console).
    bool writeChunk(const std::string& path, File& file, std::string_view lines);
    void closeAll();

    std::uint64_t limitBytes_;
    std::map<std::string, File> files_;
    std::size_t pendingLines_ = 0;
    // The file systems on which a write failed and none has worked since.
    std::set<dev_t> losing_;
    // The file systems that could not make or open a file (no room, no inode,
    // read-only) and on which none of those files has been written since.
    std::set<dev_t> cannotOpen_;
};

}  // namespace LogWriter

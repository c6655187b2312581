#include "LogWriter/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "Core/Console.h"
#include "Core/Threads.h"

namespace LogWriter {

namespace {

std::string systemError(const std::string& path, const char* what, int error) {
    return path + ": " + what + ": " + std::strerror(error);
}

// The file's descriptor, or -1 with errno set.
int openForAppending(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether an open file still has a name somewhere (it was renamed, not removed).
bool stillNamed(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// The file system of the folder a path lies in, when a failure to open the
// path is that file system's (no room, no inode left, read-only): then every
// new file there fails alike, while the files open there may go on.
std::optional<dev_t> failingFileSystem(const std::string& path, int error) {
    if (error != ENOSPC && error != EDQUOT && error != EROFS) return std::nullopt;
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

}  // namespace

AppendResult appendWholeLines(int fd, std::string_view data) {
    AppendResult result;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            result.error = n < 0 ? errno : EIO;
            break;
        }
    }
    result.written = done;
    if (result.error == 0) return result;
    // A full disk takes part of a write and refuses the rest: the lines that
    // went out whole stay, the piece of the next one goes again. Left there,
    // the first line written once there is room would be glued to it.
    std::size_t lastNewline = done == 0 ? std::string_view::npos : data.rfind('\n', done - 1);
    std::size_t keep = lastNewline == std::string_view::npos ? 0 : lastNewline + 1;
    if (done > keep) {
        struct stat status {};
        off_t piece = static_cast<off_t>(done - keep);
        if (::fstat(fd, &status) != 0 || status.st_size < piece || ::ftruncate(fd, status.st_size - piece) != 0)
            result.tornEnd = true;
    }
    result.written = keep;
    return result;
}

LogFiles::~LogFiles() {
    flush();
    for (auto& [path, file] : files_)
        if (file.fd >= 0) ::close(file.fd);
}

void LogFiles::append(const std::string& path, const std::string& text, bool bounded) {
    File& file = current(path, bounded);
    file.pending.append(text);
    file.pending += '\n';
    ++pendingLines_;
}

void LogFiles::flush() noexcept {
    for (auto& entry : files_) {
        const std::string& path = entry.first;
        File& file = entry.second;
        if (file.pending.empty()) continue;
        KoL::runReported("writelog error: ", [&] {
            if (settleOpenFile(path, file)) write(path, file);
        });
        file.pending.clear();
    }
    pendingLines_ = 0;
}

bool LogFiles::namesOpenFile(const std::string& path, const File& file) {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == file.device && now.st_ino == file.inode;
}

// Whether the lines gathered for the path have a file to go to. That is the
// file the path names now: opened when it is not open yet, and opened again
// when the open one was removed or renamed since (a player who clears a log,
// say). When the path cannot be opened (a disk without room or inodes, a
// folder turned read-only), the lines go on into the open file if it was
// renamed, and are lost otherwise. The console says so once, not once per
// wake-up: the file is tried again at every one, silently until it opens.
bool LogFiles::settleOpenFile(const std::string& path, File& file) {
    if (file.fd >= 0 && namesOpenFile(path, file)) return true;
    int fd = openForAppending(path);
    if (fd >= 0) {
        if (file.fd >= 0) ::close(file.fd);
        adopt(file, fd);
        return true;
    }
    int error = errno;
    if (file.fd >= 0 && stillNamed(file.fd)) {
        if (!std::exchange(file.strayed, true))
            KoL::Console::line("cannot begin a new " + path + ": " + systemError(path, "cannot open for appending", error) +
                               "; its lines go on into the file it was renamed to");
        return true;
    }
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    openFailed(path, file, error);
    return false;
}

// One line when a file's lines start being lost because it cannot be opened:
// for a file system that cannot make files, one for all the files it fails,
// until one of them is written again.
void LogFiles::openFailed(const std::string& path, File& file, int error) {
    if (std::exchange(file.openLost, true)) return;
    file.lostOn = failingFileSystem(path, error);
    if (!file.lostOn || cannotOpen_.insert(*file.lostOn).second)
        KoL::Console::line("Log lines are being lost: " + systemError(path, "cannot open for appending", error));
}

void LogFiles::adopt(File& file, int fd) {
    file.fd = fd;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0) {
        file.device = opened.st_dev;
        file.inode = opened.st_ino;
    }
    file.tornEnd = false;
    file.strayed = false;
}

// The file's entry; it is opened when its lines are written.
LogFiles::File& LogFiles::current(const std::string& path, bool bounded) {
    auto it = files_.find(path);
    if (it != files_.end()) return it->second;
    if (files_.size() >= maxOpen) closeAll();
    File file;
    file.bounded = bounded;
    return files_.emplace(path, std::move(file)).first->second;
}

void LogFiles::write(const std::string& path, File& file) {
    if (file.tornEnd && !writeChunk(path, file, "\n")) return;  // the broken piece ends a line of its own
    std::string_view rest = file.pending;
    while (!rest.empty()) {
        std::size_t now = file.bounded ? linesThatFit(path, file, rest) : rest.size();
        if (!writeChunk(path, file, rest.substr(0, now))) return;
        rest.remove_prefix(now);
    }
}

// A plain log that the lines would take past the limit gets the whole lines
// that still fit; then it is renamed to NAME.1 (in place of an older one) and
// a new one begun, so the two together hold at most twice the limit (only a
// single line longer than the limit makes a file longer). One that cannot be
// renamed goes on growing; the console says so once.
std::size_t LogFiles::linesThatFit(const std::string& path, File& file, std::string_view lines) {
    // A file that strayed from its path has no path to be renamed from.
    struct stat status {};
    if (file.strayed || ::fstat(file.fd, &status) != 0) return lines.size();
    auto size = static_cast<std::uint64_t>(status.st_size);
    if (size + lines.size() <= limitBytes_) return lines.size();
    if (size > 0) {
        std::size_t room = size < limitBytes_ ? static_cast<std::size_t>(limitBytes_ - size) : 0;
        std::size_t end = room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
        if (end != std::string_view::npos) return end + 1;
        if (!beginAnew(path, file)) return lines.size();
    }
    std::size_t end = lines.rfind('\n', static_cast<std::size_t>(limitBytes_ - 1));
    if (end == std::string_view::npos) end = lines.find('\n');
    return end + 1;
}

bool LogFiles::beginAnew(const std::string& path, File& file) {
    std::string older = path + ".1";
    if (::rename(path.c_str(), older.c_str()) != 0) {
        if (!std::exchange(file.renameReported, true))
            KoL::Console::line("cannot begin a new " + path + ": " + systemError(older, "cannot rename onto", errno));
        return false;
    }
    file.renameReported = false;
    int fd = openForAppending(path);
    if (fd < 0) {
        int error = errno;
        // The lines go on into the old file, under its new name, until the
        // path can be opened again (settleOpenFile).
        file.strayed = true;
        KoL::Console::line("cannot begin a new " + path + ": " + systemError(path, "cannot open for appending", error) +
                           "; its lines go on into " + older);
        return false;
    }
    ::close(file.fd);
    adopt(file, fd);
    return true;
}

bool LogFiles::writeChunk(const std::string& path, File& file, std::string_view lines) {
    AppendResult result = appendWholeLines(file.fd, lines);
    if (result.error == 0) {
        file.tornEnd = false;
        bool told = losing_.erase(file.device) > 0;
        if (std::exchange(file.openLost, false)) told = !file.lostOn || cannotOpen_.erase(*file.lostOn) > 0 || told;
        if (told) KoL::Console::line("Log lines are written again: " + path);
        return true;
    }
    file.tornEnd = result.tornEnd || (file.tornEnd && result.written == 0);
    // One line for the outage of a file system, not one for every line lost
    // (nor a second one for a file already told as lost).
    if (losing_.insert(file.device).second && !file.openLost)
        KoL::Console::line("Log lines are being lost: " + systemError(path, "cannot write", result.error));
    return false;
}

void LogFiles::closeAll() {
    flush();
    for (auto& [path, file] : files_)
        if (file.fd >= 0) ::close(file.fd);
    files_.clear();
}

}  // namespace LogWriter

#include "Platform.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <type_traits>

#include "Core/Errors.h"

namespace Platform {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
}

std::optional<std::string> readFileIfExists(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw KoL::IOError("cannot read " + path + ": " + std::strerror(errno));
    }
    FileDescriptor file(fd);
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw KoL::IOError("cannot read " + path + ": " + std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw KoL::IOError("cannot look at " + path + ": " + std::strerror(errno));
    }
    return FileIdentity{status.st_dev,         status.st_ino,          status.st_size,       status.st_mtim.tv_sec,
                        status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

std::string readWholeFile(const std::string& path) {
    auto text = readFileIfExists(path);
    if (!text) throw KoL::IOError("cannot read " + path + ": " + std::strerror(ENOENT));
    return std::move(*text);
}

void writeWholeFile(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw KoL::IOError("cannot create " + path + ": " + std::strerror(errno));
    FileDescriptor file(fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw KoL::IOError("cannot write " + path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    if (file.close() != 0) throw KoL::IOError("cannot write " + path + ": " + std::strerror(errno));
}

namespace {
std::string errnoText(int code) { return std::strerror(code); }

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

[[noreturn]] void writeFailure(const std::string& what, const std::string& path, int code) {
    throw KoL::IOError("atomicWriteFile: " + what + " " + path + ": " + errnoText(code));
}

const std::string temporaryPrefix = "temp-file";
const std::string temporarySuffix = ".tmp";

// A new file "temp-file<N>.tmp" in the folder, made exclusively (O_EXCL keeps
// two writers off one name), its path in `path`. N is drawn at random: the
// leftovers of killed runs and the files of other writers are then met only
// by chance, never searched through.
int createTemporaryFile(const std::string& folder, std::string& path) {
    // Plain state, no destructor: nothing is registered with the C library
    // when a thread first draws.
    thread_local std::mt19937_64 numbers{std::random_device{}()};
    static_assert(std::is_trivially_destructible_v<std::mt19937_64>);
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        path = folder + temporaryPrefix + std::to_string(numbers()) + temporarySuffix;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) writeFailure("cannot create", path, errno);
    }
    writeFailure("found no free temporary name in", folder, EEXIST);
}
}  // namespace

bool isAtomicWriteTemporary(std::string_view name) {
    if (name.size() <= temporaryPrefix.size() + temporarySuffix.size()) return false;
    if (name.substr(0, temporaryPrefix.size()) != temporaryPrefix) return false;
    if (name.substr(name.size() - temporarySuffix.size()) != temporarySuffix) return false;
    std::string_view number =
        name.substr(temporaryPrefix.size(), name.size() - temporaryPrefix.size() - temporarySuffix.size());
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int removeFilesNamed(const std::string& directory, bool (*matches)(std::string_view name)) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error == std::errc::no_such_file_or_directory) return 0;
    if (error) throw KoL::IOError("cannot list " + directory + ": " + error.message());
    int removed = 0;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        // symlink_status: a link is not followed, and not removed either.
        if (!matches(name) || !std::filesystem::is_regular_file(entry.symlink_status())) continue;
        if (::unlink(entry.path().c_str()) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            throw KoL::IOError("cannot remove " + entry.path().string() + ": " + errnoText(errno));
        }
    }
    return removed;
}

void platformStartup() {
    std::signal(SIGPIPE, SIG_IGN);

    // Every page allocates and frees the same few megabytes on several
    // threads (page texts, interpreters, log lines). By default the
    // allocator hands the top of each thread's heap back to the system after
    // every page and takes it again on the next, at the cost of page faults
    // and of the processor-wide flushes that unmapping takes. Memory is kept
    // for reuse up to a bound instead, and blocks below 16 MB come from the
    // heaps. Done before any thread starts.
    ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
    ::mallopt(M_TOP_PAD, 4 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
    // By default each new thread, up to eight per processor, gets a heap of
    // its own, which holds 64 MiB of address space from its first block on
    // (and 128 MiB while it is made), for good. Connection threads come by
    // the dozen and are kept: under a limit on the address space their heaps
    // would take what a script run and new threads need. Few threads
    // allocate at once (pages are served one at a time; the scripts'
    // interpreters have memory of their own), so four heaps serve them all.
    ::mallopt(M_ARENA_MAX, 4);

    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw KoL::IOError("platformStartup: cannot find the program's own file: " + error.message());
    std::string resources = executable.parent_path().string() + "/../Resources";
    if (::chdir(resources.c_str()) != 0)
        throw KoL::IOError("platformStartup: cannot change to the Resources folder " + resources + ": " +
                           errnoText(errno));
}

void platformServerHook() {}

namespace {

std::string folderOf(const std::string& directory) {
    std::string folder = directory.empty() ? "." : directory;
    if (folder.back() != '/') folder += '/';
    return folder;
}

// The text and a newline in a new temporary file of the folder, synced to
// disk and closed; removed again unless kept.
std::unique_ptr<TemporaryFile> writeTemporary(const std::string& folder, const std::string& text) {
    std::string tempPath;
    FileDescriptor file(createTemporaryFile(folder, tempPath));
    auto temporary = std::make_unique<TemporaryFile>(tempPath);
    // The mode given to open is narrowed by the umask; the file must end 0600.
    if (::fchmod(file.get(), 0600) != 0) writeFailure("cannot set the mode of", tempPath, errno);

    std::string content = text + "\n";
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeFailure("cannot write", tempPath, errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) writeFailure("cannot sync", tempPath, errno);
    if (file.close() != 0) writeFailure("cannot close", tempPath, errno);
    return temporary;
}

// Makes the renames themselves last across a crash.
void syncFolder(const std::string& folder) {
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) writeFailure("cannot open the folder", folder, errno);
    FileDescriptor dir(dirFd);
    if (::fsync(dir.get()) != 0) writeFailure("cannot sync the folder", folder, errno);
}

}  // namespace

void atomicWriteFile(const std::string& target, const std::string& directory, const std::string& text) {
    atomicWriteFiles(directory, {{target, text}});
}

void atomicWriteFiles(const std::string& directory, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string folder = folderOf(directory);
    std::vector<std::unique_ptr<TemporaryFile>> temporaries;
    temporaries.reserve(files.size());
    for (const auto& [target, text] : files) temporaries.push_back(writeTemporary(folder, text));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& target = files[i].first;
        if (::rename(temporaries[i]->path().c_str(), target.c_str()) != 0)
            writeFailure("cannot rename onto", target, errno);
        temporaries[i]->keep();
    }
    syncFolder(folder);
}

// ---------------------------------------------------------------------------
// Folder watch

FolderWatch::~FolderWatch() { end(); }

void FolderWatch::end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = watch_ = -1;
    folder_.clear();
}

bool FolderWatch::watch(const std::string& folder) {
    if (fd_ >= 0 && watch_ >= 0 && folder == folder_) return true;
    end();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    constexpr std::uint32_t events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    watch_ = ::inotify_add_watch(fd_, folder.c_str(), events | IN_ONLYDIR);
    if (watch_ < 0) {
        end();
        return false;
    }
    folder_ = folder;
    return true;
}

void FolderWatch::takeChangedNames() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing more (EAGAIN)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                names_.assign(1, "");
                end();
                return;
            }
            if (event->len > 0) names_.emplace_back(event->name);
        }
    }
}

}  // namespace Platform

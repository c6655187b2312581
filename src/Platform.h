// What depends on the operating system and the application bundle: the
// platform word of the User-Agent, the start-up action of the main program,
// the local server's hook, and the atomic file write used for state files.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform {

// An open file descriptor, closed on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now and reports the failure of close itself.
    int close();

private:
    int fd_;
};

// The whole file as bytes, or nothing when it does not exist; any other
// failure is an IOError naming the path.
std::optional<std::string> readFileIfExists(const std::string& path);
// The same, a missing file included in the failures.
std::string readWholeFile(const std::string& path);
// Creates or empties the file (owner-only when created) and writes the bytes.
void writeWholeFile(const std::string& path, const std::string& bytes);

// What tells one state of a file from another without reading it: the same
// file (device and inode), the same size and the same modification and
// status-change times. Every cache that keeps something read from a file
// compares these; the status-change time moves on every write and rename and
// cannot be set back by hand, so an edit that restores the old modification
// time is still seen.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::time_t modified = 0;
    long modifiedNanos = 0;
    std::time_t changed = 0;
    long changedNanos = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of the file now, or nothing when it does not exist; any other
// failure is an IOError naming the path.
std::optional<FileIdentity> fileIdentity(const std::string& path);

inline const std::string platformName = "macosx";

// Ignores SIGPIPE, sets how the allocator keeps freed memory and how many
// heaps its threads share, and makes the bundle's Resources folder (the
// executable's directory followed by "/../Resources") the working directory.
void platformStartup();

// Run by the local server once its socket listens; nothing to do here.
void platformServerHook();

// Replaces `target` in one step by the text and one newline, through a
// temporary file "temp-file<N>.tmp" (mode 0600) made in `directory`, which
// must be on the target's file system. Synced to disk before and after the
// rename, so a crash leaves the old or the new content, never a torn file.
// N is a random number, so a folder full of leftovers costs no search for a
// free name.
void atomicWriteFile(const std::string& target, const std::string& directory, const std::string& text);
// The same for several (target, text) files of one folder at once: every
// temporary file written and synced first, then all renamed, then the folder
// synced once. A failure leaves the targets not yet renamed as they were.
void atomicWriteFiles(const std::string& directory, const std::vector<std::pair<std::string, std::string>>& files);

// Whether a file name is one of atomicWriteFile's temporary names.
bool isAtomicWriteTemporary(std::string_view name);

// Removes the regular files directly in `directory` whose names `matches`
// accepts (nothing else: no folder, no link, nothing below), and gives how
// many it removed. A missing folder holds none. Used at start-up for the
// temporary files of writes that a killed process never finished.
int removeFilesNamed(const std::string& directory, bool (*matches)(std::string_view name));

// Tells which files of one folder may have changed since it was last asked:
// created, written, renamed, removed or given other times (inotify). Changes
// made through a path outside the folder (another hard link) or on another
// machine (a network file system) go unseen, so this only ever spares a
// look that would most likely find nothing; it never stands in for reading a
// file.
class FolderWatch {
public:
    FolderWatch() = default;
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches `folder` (ending in "/") from now on, unless it does already;
    // false when it cannot be watched.
    bool watch(const std::string& folder);
    // The folder watched, or "" while none is (never, or the watch ended).
    const std::string& folder() const { return folder_; }
    // Takes the changes seen since the last call: `changed` gets the name of
    // each file, or "" when the watch can no longer tell which (too many, or
    // the folder itself went), after which watch must be called again.
    template <class F>
    void takeChanges(F changed) {
        takeChangedNames();
        for (const std::string& name : names_) changed(name);
        names_.clear();
    }

private:
    void takeChangedNames();
    void end();

    int fd_ = -1;
    int watch_ = -1;
    std::string folder_;
    std::vector<std::string> names_;
};

}  // namespace Platform

#include "LogParser/Compression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Util.h"
#include "LogParser.h"
#include "LogParser/LogStream.h"
#include "Platform.h"
#include "State/SessionState.h"

namespace LogParser {

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

[[noreturn]] void fileFailure(const std::string& what, const std::string& path, int error) {
    throw KoL::IOError("compressOldLogs: " + what + " " + path + ": " + std::strerror(error));
}

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fileFailure("cannot remove", path, errno);
}

// Two logins of one character in quick succession must not compress the same
// logs at once: one run per character at a time.
std::mutex& characterLock(const std::string& character) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& entry = locks[character];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

void syncFile(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) fileFailure("cannot open", path, errno);
    Platform::FileDescriptor file(fd);
    if (::fsync(file.get()) != 0) fileFailure("cannot sync", path, errno);
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The compressed file being written, removed unless it was renamed into place.
class Temporary {
public:
    explicit Temporary(std::string path) : path_(std::move(path)) {}
    ~Temporary() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    void write(const std::string& bytes) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fileFailure("cannot create", path_, errno);
        Platform::FileDescriptor file(fd);
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fileFailure("cannot write", path_, n < 0 ? errno : EIO);
            done += static_cast<std::size_t>(n);
        }
        if (file.close() != 0) fileFailure("cannot write", path_, errno);
    }
    void renameOnto(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) fileFailure("cannot rename onto", target, errno);
        path_.clear();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The bytes of a file; a failure to read them is told apart from a damaged
// stream, which the decompression reports as an IOError too.
class CheckedFile : public ByteSource {
public:
    explicit CheckedFile(const std::string& path) : file_(openFile(path), "compressOldLogs: cannot read " + path) {}
    std::size_t read(char* into, std::size_t room) override {
        try {
            return file_.read(into, room);
        } catch (...) {
            failed_ = true;
            throw;
        }
    }
    bool failed() const { return failed_; }

private:
    static int openFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fileFailure("cannot read", path, errno);
        return fd;
    }
    FileBytes file_;
    bool failed_ = false;
};

// What a compressed file holds, against the plain log's bytes.
struct CompressedCheck {
    enum Outcome {
        Same,
        Older,      // whole, and the start of the plain log: lines were appended since it was made
        Different,  // whole, and another text
        Damaged,
    } outcome = Same;
    std::string damage;  // for Damaged: what went wrong
};

CompressedCheck checkCompressed(const std::string& path, const std::string& expected) {
    CheckedFile file(path);
    Bzip2Bytes text(file);
    std::vector<char> buffer(1 << 16);
    std::size_t at = 0;
    bool same = true;
    try {
        // Read to the end even past a difference: a stream that stops early
        // is damaged, whatever it held before.
        while (std::size_t n = text.read(buffer.data(), buffer.size())) {
            same = same && n <= expected.size() - at && std::memcmp(buffer.data(), expected.data() + at, n) == 0;
            at += same ? n : 0;
        }
    } catch (const KoL::IOError& e) {
        if (file.failed()) throw;
        return {CompressedCheck::Damaged, e.what()};
    }
    if (!same) return {CompressedCheck::Different, ""};
    return {at == expected.size() ? CompressedCheck::Same : CompressedCheck::Older, ""};
}

void removePlainLog(const std::string& plain) {
    KoL::Console::line("compression ok, removing file " + plain);
    if (::unlink(plain.c_str()) != 0) fileFailure("cannot remove", plain, errno);
}

// A compressed log found beside its plain log: the run that made it ended
// before the plain log went, or found the plain log changed (a line
// appended while it compressed) and kept both. Whether the compression is
// still to be done: it is, from the plain log, when the compressed log is
// damaged or holds only the start of the plain log; it is done already when
// the two hold the same. One that differs otherwise is left to the player.
bool settleFoundCompression(const std::string& plain, const std::string& compressed) {
    CompressedCheck check = checkCompressed(compressed, Platform::readWholeFile(plain));
    if (check.outcome == CompressedCheck::Older) {
        // Made again under the temporary name and renamed over it: a whole
        // copy of every line stays on the disk throughout.
        KoL::Console::line(compressed + " lacks the lines added to " + plain + " since it was made; compressing again");
        return true;
    }
    if (check.outcome == CompressedCheck::Different) {
        KoL::Console::line("Error: " + KoL::Printed::show(compressed) + " already exists.");
        return false;
    }
    if (check.outcome == CompressedCheck::Same) {
        // The run may have ended before the rename reached the disk.
        syncFile(compressed, O_RDONLY);
        syncFile(folderOf(compressed), O_RDONLY | O_DIRECTORY);
        removePlainLog(plain);
        return false;
    }
    KoL::Console::line("Removing " + compressed + ": it does not decompress whole (" + check.damage +
                       "); compressing again");
    removeFile(compressed);
    return true;
}

void reach(const CompressionSteps& reached, CompressionStep step) {
    if (reached) reached(step);
}

// Written under a temporary name, checked, synced, renamed into place with
// the folder synced, and only then the plain log removed: at every moment
// one whole copy of the log is on the disk under its own name.
void compressLog(const std::string& plain, const CompressionSteps& reached) {
    const std::string compressed = plain + ".bz2";
    if (exists(compressed) && !settleFoundCompression(plain, compressed)) return;

    KoL::Console::line("compressing " + plain);
    std::optional<Platform::FileIdentity> before = Platform::fileIdentity(plain);
    std::string original = Platform::readWholeFile(plain);
    Temporary temporary(compressionTemporary(plain));
    temporary.write(bzip2Compress(original));
    KoL::Console::line("compressed " + plain);
    if (checkCompressed(temporary.path(), original).outcome != CompressedCheck::Same) {
        // No copy is kept that does not restore the log; the next run tries again.
        KoL::Console::line("Error: compressed file is different from the original.");
        return;
    }
    syncFile(temporary.path(), O_RDONLY);
    reach(reached, CompressionStep::BeforeRename);
    temporary.renameOnto(compressed);
    reach(reached, CompressionStep::AfterRename);
    syncFile(folderOf(compressed), O_RDONLY | O_DIRECTORY);
    reach(reached, CompressionStep::BeforeRemoval);
    if (Platform::fileIdentity(plain) != before) {
        KoL::Console::line("Error: " + plain + " changed while it was compressed; it stays beside " + compressed +
                           " until the next login compresses it again");
        return;
    }
    removePlainLog(plain);
}

}  // namespace

std::string compressionTemporary(const std::string& plain) { return plain + ".bz2.tmp"; }

bool isCompressionTemporary(std::string_view name) {
    constexpr std::string_view ending = "-detailed.txt.bz2.tmp";
    return name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending;
}

void compressOldLogs(const std::string& character, long long current) { compressOldLogs(character, current, {}); }

void compressOldLogs(const std::string& character, long long current, const CompressionSteps& reached) {
    State::checkFileNamePart(character, "character name");
    std::lock_guard lock(characterLock(character));
    for (long long k = 1; k < current; ++k) {
        std::string plain =
            KoL::Util::dataFilePath("detailed log", character + "-" + std::to_string(k) + "-detailed.txt");
        // What a run that was killed while writing left behind.
        removeFile(compressionTemporary(plain));
        if (exists(plain)) compressLog(plain, reached);
    }
}

}  // namespace LogParser

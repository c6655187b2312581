/*
 * Mounts a size-limited tmpfs on a fresh folder under /tmp and brings about full-disk,
 * out-of-inodes and read-only conditions on it. A failed mount does not throw: it leaves mounted_
 * false and the reason in why_. The filling methods do not check this, so a caller asks
 * available() first; without the mount, path_ is an ordinary folder on the disk below. makeRoom
 * undoes both kinds of filling.
 */
#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace TestSupport {

namespace {
const char* const fillerName = "/.filler";
const char* const inodeFillers = "/.inodes";

std::string mountOptions(std::size_t bytes, std::size_t inodes) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    // With 0 the option is left out, and tmpfs applies its own default limit.
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    return options;
}
}  // namespace

SmallDisk::SmallDisk(std::size_t bytes, std::size_t inodes) : options_(mountOptions(bytes, inodes)) {
    std::string pattern = "/tmp/tarnwick-disk-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("SmallDisk: mkdtemp failed");
    path_ = pattern;
    const std::string& options = options_;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_ = std::string("cannot mount a small tmpfs to fill (this needs root): ") + std::strerror(errno);
    }
}

SmallDisk::~SmallDisk() {
    // A detaching unmount succeeds even while a file on the disk is still open. It comes first, so
    // that what remains to remove is the folder.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void SmallDisk::fill() {
    int fd = ::open((path_ + fillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("SmallDisk: cannot create the filler: " + std::string(std::strerror(errno)));
    // Large pieces first, then single bytes into the last page the filler holds.
    std::vector<char> block(1 << 16, 'f');
    // A short write counts as progress; each size repeats until write fails, then the next smaller
    // one takes what is left.
    for (std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}})
        while (::write(fd, block.data(), size) > 0) {
        }
    ::close(fd);
}

void SmallDisk::useUpInodes() {
    // A folder of its own, made first, holds the fillers: it takes one inode.
    std::string folder = path_ + inodeFillers;
    // A folder left by an earlier call is used again.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("SmallDisk: cannot make the inode fillers' folder: " + std::string(std::strerror(errno)));
    for (int i = 0;; ++i) {
        int fd = ::open((folder + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Numbering restarts at 0 in each call, so names taken by an earlier call are skipped.
            // ENOSPC is the goal and the normal way out.
            if (errno == EEXIST) continue;
            if (errno == ENOSPC) return;
            throw std::runtime_error("SmallDisk: cannot make an inode filler: " + std::string(std::strerror(errno)));
        }
        ::close(fd);
    }
}

void SmallDisk::makeRoom() {
    ::unlink((path_ + fillerName).c_str());
    // Errors are ignored here, so it does no harm if one of the fillers was never made.
    std::error_code ignored;
    std::filesystem::remove_all(path_ + inodeFillers, ignored);
}

void SmallDisk::setReadOnly(bool readOnly) {
    // A remount replaces the flags, so the first mount's are repeated; leaving out MS_RDONLY makes
    // the disk writable again.
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options_.c_str()) != 0)
        throw std::runtime_error("SmallDisk: cannot remount " + std::string(readOnly ? "read-only" : "writable") + ": " +
                                 std::strerror(errno));
}

}  // namespace TestSupport

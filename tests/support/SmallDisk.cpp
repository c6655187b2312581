#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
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
}

SmallDisk::SmallDisk(std::size_t bytes) {
    std::string pattern = "/tmp/tarnwick-disk-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("SmallDisk: mkdtemp failed");
    path_ = pattern;
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_ = std::string("cannot mount a small tmpfs to fill (this needs root): ") + std::strerror(errno);
    }
}

SmallDisk::~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void SmallDisk::fill() {
    int fd = ::open((path_ + fillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("SmallDisk: cannot create the filler: " + std::string(std::strerror(errno)));
    // Large pieces first, then single bytes into the last page the filler holds.
    std::vector<char> block(1 << 16, 'f');
    for (std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}})
        while (::write(fd, block.data(), size) > 0) {
        }
    ::close(fd);
}

void SmallDisk::makeRoom() { ::unlink((path_ + fillerName).c_str()); }

bool SmallDisk::makeReadOnly() {
    return mounted_ &&
           ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace TestSupport

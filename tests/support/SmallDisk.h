// A full disk on demand, for the tests of what tarnwick does when one fills:
// a small tmpfs of the test's own, mounted on a fresh folder and unmounted
// (with everything on it) when the object goes. Mounting needs root; where it
// cannot be done, available() is false and why() says why, for GTEST_SKIP.
#pragma once

#include <cstddef>
#include <string>

namespace TestSupport {

class SmallDisk {
public:
    // `inodes`: how many files and folders it can hold (0: the default).
    explicit SmallDisk(std::size_t bytes, std::size_t inodes = 0);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool available() const { return mounted_; }
    const std::string& why() const { return why_; }
    // The folder the disk is mounted on, without a trailing "/".
    const std::string& path() const { return path_; }

    // Fills every byte that is left with a file of its own, so that the next
    // write that needs room fails with "No space left on device".
    void fill();
    // Takes every inode that is left with empty files, so that the next file
    // created fails with "No space left on device".
    void useUpInodes();
    // Removes those files again: there is room once more.
    void makeRoom();
    // Mounts the disk read-only, or writable again. Going read-only fails
    // while a file on it is open for writing.
    void setReadOnly(bool readOnly);

private:
    std::string options_;
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace TestSupport

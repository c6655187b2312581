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
    explicit SmallDisk(std::size_t bytes);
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
    // Removes that file again: there is room once more.
    void makeRoom();
    // Mounts the disk again read-only: every write on it fails with
    // "Read-only file system", root's too. Gives whether it could.
    bool makeReadOnly();

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace TestSupport

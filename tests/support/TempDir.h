// A temporary data directory for one test: a fresh folder under /tmp that
// TARNWICK_DIRECTORY and HOME point at while the object lives; on
// destruction the two variables get their old values back and the folder
// is removed with everything in it.
#pragma once

#include <optional>
#include <string>

namespace TestSupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, without a trailing "/".
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> oldDirectory_, oldHome_;
};

}  // namespace TestSupport

/*
 * Saves two process-wide environment variables, points both at a fresh folder and restores them on
 * destruction, so objects with overlapping lives must end in reverse order of creation.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace TestSupport {

namespace {
std::optional<std::string> currentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// An empty optional means the variable was unset, so it is removed rather than set to "".
void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}
}  // namespace

// The old values are read in the initialiser list, before the body overwrites them.
TempDir::TempDir() : oldDirectory_(currentValue("TARNWICK_DIRECTORY")), oldHome_(currentValue("HOME")) {
    std::string pattern = "/tmp/tarnwick-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("TempDir: mkdtemp failed");
    path_ = pattern;
    setenv("TARNWICK_DIRECTORY", path_.c_str(), 1);
    setenv("HOME", path_.c_str(), 1);
}

TempDir::~TempDir() {
    restore("TARNWICK_DIRECTORY", oldDirectory_);
    restore("HOME", oldHome_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace TestSupport

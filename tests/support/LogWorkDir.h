// A test that writes log files: a fresh temporary folder that is both the
// working directory (the plain logs) and the data directory (the turn logs),
// with a log channel and its writer of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KoL/UtilTypes.h"
#include "LogWriter.h"
#include "support/TempDir.h"

namespace TestSupport {

// The lines of a log file, without their newlines.
inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

class LogWorkDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        LogWriter::startLogWriter(channel_);
    }
    void TearDown() override {
        LogWriter::drainLogChannel(channel_, std::chrono::seconds(10));
        std::filesystem::current_path(oldCwd_);
    }
    // Waits until everything queued so far is written.
    void drain() { ASSERT_TRUE(LogWriter::drainLogChannel(channel_, std::chrono::seconds(10))); }
    std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

    TempDir dir_;
    std::filesystem::path oldCwd_;
    std::shared_ptr<KoL::LogChannel> channel_ = std::make_shared<KoL::LogChannel>();
};

}  // namespace TestSupport

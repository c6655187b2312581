// Small turn logs for the tests that read them back: lines in the turn-log
// writer's layout, and a fixture of a fresh data directory whose turn-log
// folder the log pages (LogParser::customLogsPage) are read from, their
// console lines kept off the test's output.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Core/Printed.h"
#include "KoL/Util.h"
#include "LogParser.h"
#include "support/TempDir.h"

namespace TestSupport {

// The time of every line, as the writer prints it.
inline const std::string kTime = "2010-06-14 22:31:06.5 CEST";

// The api.php answer as the turn log keeps it.
std::string statusText(long long turns, const std::string& place = "The Spooky Forest",
                       const std::string& link = "adventure.php?snarfblat=15");

// One log line in the writer's layout; each value is the printed text of its
// value, as the writer stores it.
struct Line {
    std::optional<std::string> status = statusText(0);  // the raw status text; absent: no "status" pair
    std::string requested = "/adventure.php?snarfblat=15";
    std::string parameters = "Nothing";
    std::string retrieved = "http://www.game.test/adventure.php?snarfblat=15";
    std::string page = "<html>page</html>";
    std::optional<std::string> time = kTime;

    std::string text() const { return KoL::Printed::show(pairs()); }
    LogParser::EntryPairs pairs() const {
        using KoL::Printed::show;
        LogParser::EntryPairs pairs;
        if (time) pairs.emplace_back("time", *time);
        pairs.emplace_back("type", show(std::string("page load")));
        if (status) pairs.emplace_back("status", show(*status));
        pairs.emplace_back("state", "Nothing");
        pairs.emplace_back("session id", "(Nothing,Nothing)");
        pairs.emplace_back("requested url", requested);
        pairs.emplace_back("parameters", parameters);
        pairs.emplace_back("retrieved url", retrieved);
        pairs.emplace_back("page text", show(page));
        return pairs;
    }
};

// The line of a page load at `turns` turns this run, the status naming the
// place and its link.
Line turnLine(long long turns, const std::string& requested, const std::string& place = "The Spooky Forest",
              const std::string& link = "adventure.php?snarfblat=15", const std::string& parameters = "Nothing");

// The lines as a log: each with its newline.
std::string joinLines(const std::vector<Line>& lines);

// What the action printed on standard output; it is captured even when the
// action throws.
template <class F>
std::string stdoutOf(F&& action) {
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

class LogPagesTest : public ::testing::Test {
protected:
    std::string folder() const { return KoL::Util::dataDirectory("detailed log"); }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(folder() + name, std::ios::binary) << bytes;
    }
    std::string page(const std::optional<std::string>& name) const {
        std::string text;
        stdoutOf([&] { text = LogParser::customLogsPage(name); });
        return text;
    }
    // A log whose summary is the one line "[1] The Spooky Forest" (or of the place given).
    static std::string smallLog(const std::string& place = "The Spooky Forest") {
        return joinLines({turnLine(0, "/adventure.php?snarfblat=15", place), turnLine(1, "/main.php", place)});
    }

    TestSupport::TempDir dir_;
};

}  // namespace TestSupport

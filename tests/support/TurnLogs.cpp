/*
 * Makes turn-log lines with matching values: the turn count and place go into a JSON status, and
 * the requested path also forms the retrieved URL.
 */
#include "support/TurnLogs.h"

#include <nlohmann/json.hpp>

namespace TestSupport {

std::string statusText(long long turns, const std::string& place, const std::string& link) {
    // For 3 turns: {"status":{"lastadv":{"link":...,"name":...},"turnsthisrun":3}}.
    nlohmann::json status{{"status", {{"turnsthisrun", turns}, {"lastadv", {{"name", place}, {"link", link}}}}}};
    return status.dump();
}

Line turnLine(long long turns, const std::string& requested, const std::string& place, const std::string& link,
              const std::string& parameters) {
    Line line;
    line.status = statusText(turns, place, link);
    line.requested = requested;
    line.parameters = parameters;
    // The path is appended as it is, so it must begin with "/".
    line.retrieved = "http://www.game.test" + requested;
    return line;
}

std::string joinLines(const std::vector<Line>& lines) {
    std::string text;
    for (const auto& line : lines) text += line.text() + "\n";
    return text;
}

}  // namespace TestSupport

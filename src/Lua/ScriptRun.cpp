/*
 * Holds one script run's log allowance and its undo record, reached through a thread-local pointer
 * to the current run. Log lines pass admitLogLine before they reach LogWriter. noteStateChange has
 * to run before the state is altered, because it reads the old value that undoStateChanges later
 * puts back.
 */
#include "Lua/ScriptRun.h"

#include <functional>

#include "State.h"

namespace Lua {

namespace {

thread_local ScriptRun* runningScript = nullptr;

// What a state entry costs beside its texts: the map node and the strings'
// own parts.
constexpr std::size_t kEntryOverhead = 96;

std::size_t entryBytes(const std::string& key, const std::optional<std::string>& value) {
    return value ? key.size() + value->size() + kEntryOverhead : 0;
}

// None stands for an absent key, so a deletion matches only a key that is still absent.
std::optional<std::size_t> hashOf(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::hash<std::string>{}(*value);
}

}  // namespace

ScriptRun::ScriptRun(std::string path) : path_(std::move(path)), scope_(runningScript, this) {}

ScriptRun* ScriptRun::current() { return runningScript; }

bool ScriptRun::admitLogLine(const KoL::RefType& ref, std::size_t bytes) {
    if (dropped_) return false;
    // bytes_ never exceeds mostBytes, so the subtraction cannot wrap around.
    if (lines_ < mostLines && bytes <= mostBytes - bytes_) {
        ++lines_;
        bytes_ += bytes;
        return true;
    }
    // Stays set: later lines are refused even if they would fit, and the notice below, itself
    // uncounted, is written once.
    dropped_ = true;
    LogWriter::lua_log_line(ref,
                            path_ + ": the rest of this run's output is dropped (more than " +
                                std::to_string(mostLines) + " lines or " + std::to_string(mostBytes >> 20) +
                                " MiB written)",
                            [] {});
    return false;
}

void ScriptRun::noteStateChange(const KoL::RefType& ref, const std::string& scope, const std::string& key,
                                const std::optional<std::string>& value) {
    std::optional<std::string> now = State::lookupState(ref.state(), scope, key);
    auto place = std::make_pair(scope, key);
    auto kept = changes_.find(place);
    // With key "ab" going from "xyz" to "12345" the state grows by 103 - 101 = 2 bytes; a first
    // change adds 101 for the kept old value, 103 in all.
    std::ptrdiff_t added = static_cast<std::ptrdiff_t>(entryBytes(key, value)) -
                           static_cast<std::ptrdiff_t>(entryBytes(key, now));
    // The first change of a key keeps what it replaced.
    if (kept == changes_.end()) added += static_cast<std::ptrdiff_t>(entryBytes(key, now));
    // Charged before changes_ is touched, so a failure here records no change for a value that was
    // never set.
    if (interpreter_ != nullptr) Scripting::LuaModded::chargeHostMemory(interpreter_, added);
    if (kept == changes_.end())
        changes_.emplace(std::move(place), Change{std::move(now), hashOf(value)});
    else
        kept->second.afterHash = hashOf(value);
}

void ScriptRun::undoStateChanges(const KoL::RefType& ref) {
    for (const auto& [place, change] : changes_) {
        const auto& [scope, key] = place;
        if (hashOf(State::lookupState(ref.state(), scope, key)) != change.afterHash) continue;
        if (change.before)
            State::insertState(ref.state(), scope, key, *change.before);
        else
            State::deleteState(ref.state(), scope, key);
    }
    changes_.clear();
}

void scriptLogLine(const KoL::RefType& ref, const std::string& message) {
    ScriptRun* run = ScriptRun::current();
    // Outside a run no bound applies.
    if (run != nullptr && !run->admitLogLine(ref, message.size())) return;
    LogWriter::lua_log_line(ref, message, [] {});
}

}  // namespace Lua

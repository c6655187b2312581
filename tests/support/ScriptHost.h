// For the tests of the scripting host: a temporary working directory with
// scripts/ and cache/data/ (and a temporary data directory), the process
// made to work in it while the object lives; a request record whose page
// function records its calls; and the lines the record queued for lua-log.txt.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KoL/UtilTypes.h"
#include "support/TempDir.h"
#include "support/TestRecords.h"

namespace TestSupport {

// A URI reference the test knows to be well formed.
inline KoL::Uri uri(const std::string& text) { return *KoL::Uri::parseReference(text); }

class ScriptWorkDir {
public:
    ScriptWorkDir() : previous_(std::filesystem::current_path()) {
        work_ = data_.path() + "/work";
        std::filesystem::create_directories(work_ + "/scripts");
        std::filesystem::create_directories(work_ + "/cache/data");
        std::filesystem::current_path(work_);
    }
    ~ScriptWorkDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    ScriptWorkDir(const ScriptWorkDir&) = delete;
    ScriptWorkDir& operator=(const ScriptWorkDir&) = delete;

    const std::string& path() const { return work_; }
    const std::string& dataPath() const { return data_.path(); }

    // scripts/<name>, e.g. "automate.lua".
    void writeScript(const std::string& name, const std::string& source) const { write("scripts/" + name, source); }
    // cache/data/<name>, e.g. "items".
    void writeCache(const std::string& name, const std::string& text) const { write("cache/data/" + name, text); }
    void removeCache(const std::string& name) const { std::filesystem::remove(work_ + "/cache/data/" + name); }
    // Copies a file of tests/fixtures/lua/ into scripts/ under another name.
    void installFixture(const std::string& fixture, const std::string& scriptName) const {
        writeScript(scriptName, readFile(std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/lua/" + fixture));
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void write(const std::string& relative, const std::string& text) const {
        std::ofstream out(work_ + "/" + relative, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + relative);
    }

    TempDir data_;
    std::filesystem::path previous_;
    std::string work_;
};

// One call of the record's page function.
struct PageCall {
    std::string uri;  // as the page function received it
    KoL::FormFields fields;
};

// A record for script runs: no network; every page fetch answers with
// `pageText` at the URI asked for (or at `finalUri` when given) and is
// written to `calls`; readstatus answers `status`; the state store is loaded
// (empty) unless `loadedState` is false; the character name is "Tester".
struct ScriptRecord {
    std::shared_ptr<std::vector<PageCall>> calls = std::make_shared<std::vector<PageCall>>();
    RecordParts parts;

    explicit ScriptRecord(std::string pageText = "<html>page</html>", std::string status = "{}",
                          bool loadedState = true, std::optional<std::string> finalUri = std::nullopt)
        : parts(cannedParts(KoL::PageResult{}, std::move(status))) {
        auto log = calls;
        parts.processPage = [log, pageText, finalUri](const KoL::RefType&, const KoL::Uri& uri,
                                                      const KoL::FormFields& fields) {
            log->push_back({uri.toString(), fields});
            KoL::Uri answered = finalUri ? *KoL::Uri::parseReference(*finalUri) : uri;
            return KoL::ProcessedPage{true, pageText, answered};
        };
        if (loadedState) parts.state->set(KoL::StateType{});
        parts.connection.requestCharName = "Tester";
    }

    KoL::RefType build() const { return parts.build(); }

    // Runs what the record queued on its log channel (the lines go to the
    // working directory's log files) and gives the messages of the new
    // lua-log.txt lines, without their time stamps.
    std::vector<std::string> luaLogMessages() const {
        while (auto action = parts.logChannel->takeFor(std::chrono::milliseconds(0))) (*action)();
        std::vector<std::string> messages;
        std::ifstream in("lua-log.txt");
        std::string line;
        while (std::getline(in, line)) {
            auto cut = line.find("ms] ");
            messages.push_back(cut == std::string::npos ? line : line.substr(cut + 4));
        }
        std::filesystem::remove("lua-log.txt");
        return messages;
    }
};

}  // namespace TestSupport

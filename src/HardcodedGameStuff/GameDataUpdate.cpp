#include "HardcodedGameStuff/GameDataUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Settings.h"
#include "Core/Threads.h"
#include "Core/Time.h"
#include "KoL/Connection.h"
#include "KoL/Http.h"
#include "KoL/Util.h"
#include "Platform.h"

namespace HardcodedGameStuff {

using KoL::Printed::show;

namespace {

std::string configuredUrl(const char* variable, const std::string& fallback) {
    return KoL::Settings::httpUrl(variable, KoL::Util::lookupEnvVar(variable)).value_or(fallback);
}

std::string systemError(const std::string& what, const std::string& path, int error) {
    return what + ": " + path + ": " + std::strerror(error);
}

// The temporary name of a cache file: "." + its name + ".tmp-" + six letters
// or digits that mkstemp fills in.
const std::string tempMarker = ".tmp-";
const std::string tempTemplate = tempMarker + "XXXXXX";

bool isCacheTemporary(std::string_view name) {
    constexpr std::size_t randomPart = 6;
    if (name.size() < 2 + tempMarker.size() + randomPart || name.front() != '.') return false;
    std::size_t marker = name.size() - randomPart - tempMarker.size();
    if (name.substr(marker, tempMarker.size()) != tempMarker) return false;
    return std::all_of(name.end() - randomPart, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A temporary file beside a target, removed unless it was renamed onto it.
class TempFile {
public:
    explicit TempFile(const std::string& target) {
        auto slash = target.rfind('/');
        std::string directory = slash == std::string::npos ? "." : target.substr(0, slash);
        std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        path_ = directory + "/." + name + tempTemplate;
        fd_ = ::mkstemp(path_.data());
        if (fd_ < 0) throw KoL::IOError(systemError("writeCacheFile", target, errno));
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write(const std::string& text) {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t written = ::write(fd_, data, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw KoL::IOError(systemError("writeCacheFile", path_, errno));
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

    void renameOnto(const std::string& target) {
        // mkstemp makes the file private; the cache is as readable as any file.
        ::fchmod(fd_, 0644);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw KoL::IOError(systemError("writeCacheFile", path_, errno));
        if (::rename(path_.c_str(), target.c_str()) != 0)
            throw KoL::IOError(systemError("writeCacheFile", target, errno));
        renamed_ = true;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool renamed_ = false;
};

// A stamp of the update: the identification of the program that wrote it and
// when its update began.
using Stamp = std::pair<std::string, KoL::UtcTime>;

// The page handler starts a check for every page; one update at a time is
// enough, and two would write the same files.
std::atomic<bool> updateRunning{false};

class UpdateFlag {
public:
    UpdateFlag() : acquired_(!updateRunning.exchange(true)) {}
    ~UpdateFlag() {
        if (acquired_) updateRunning.store(false);
    }
    UpdateFlag(const UpdateFlag&) = delete;
    UpdateFlag& operator=(const UpdateFlag&) = delete;
    bool acquired() const { return acquired_; }

private:
    bool acquired_;
};

// Set on the thread of an update that its waiter may give up on (the
// start-up deadline). Once given up, the update downloads and writes nothing
// more: its outcome is already recorded, and the files are no longer its own.
thread_local const std::atomic<bool>* givenUp = nullptr;

// Set on the thread of an update that works for a server: the server's
// interrupt, which ends the update's downloads when it stops.
thread_local std::shared_ptr<const KoL::HttpLowlevel::WaitInterrupt>* downloadInterrupt = nullptr;

void stopIfGivenUp(const std::string& before) {
    if (givenUp && givenUp->load()) throw KoL::UserError("the update was given up before " + before);
}

// One source's text. An answer that is no file, an error page or an empty
// body, fails like no answer at all: taken as data it would replace a good
// cache file with nothing.
std::string fetchSource(const std::string& url) {
    stopIfGivenUp(url);
    KoL::Http::Download reply =
        KoL::Http::download(KoL::Connection::mkuri(url), downloadInterrupt ? *downloadInterrupt : nullptr);
    if (reply.status[0] != 2) {
        std::string status;
        for (int digit : reply.status) status += std::to_string(digit);
        throw KoL::UserError("load_data_file: " + url + " answered with status " + status);
    }
    if (reply.body.empty()) throw KoL::UserError("load_data_file: " + url + " answered with an empty body");
    return reply.body;
}

std::string userScriptUrl(const std::string& fileName) {
    return urlOnServer(scriptFallbackServerUrl(), userScriptPath + fileName);
}
std::string mirrorUrl(const std::string& fileName) { return urlOnServer(updateServerUrl(), mirrorPath + fileName); }

// Whether a stamp of that age (in picoseconds) is still fresh.
bool youngerThan(__int128 agePicos, long long limitSeconds) {
    return agePicos < static_cast<__int128>(limitSeconds) * 1000000000000LL;
}

}  // namespace

StampJudgement judgeStamp(const std::optional<std::string>& stampText, const KoL::UtcTime& now,
                          long long limitSeconds) {
    if (!stampText) return {};
    auto stamp = KoL::Util::readExact<Stamp>(*stampText);
    if (!stamp) return {};
    KoL::Duration age = KoL::Duration::between(now, stamp->second);
    return {stamp->first == KoL::Util::identString && youngerThan(age.picos, limitSeconds), age};
}

std::string updateServerUrl() { return configuredUrl(updateServerVariable, "http://tarnwick.velmoor.net/"); }
std::string dataFallbackServerUrl() {
    return configuredUrl(dataFallbackServerVariable, "http://kolmafia.svn.sourceforge.net/");
}
std::string scriptFallbackServerUrl() {
    return configuredUrl(scriptFallbackServerVariable, "http://userscripts.org/");
}

std::string urlOnServer(const std::string& base, const std::string& path) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (path.empty() || path.front() != '/') url += '/';
    return url + path;
}

std::string load_data_file(const std::string& fallbackUrl, const std::string& primaryUrl) {
    std::string text;
    if (!KoL::runReported("load_data_file exception: ", [&] { text = fetchSource(primaryUrl); })) return text;
    return fetchSource(fallbackUrl);
}

void writeCacheFile(const std::string& path, const std::string& text) {
    stopIfGivenUp(path);
    TempFile temp(path);
    temp.write(text);
    temp.renameOnto(path);
}

int removeLeftoverCacheFiles() { return Platform::removeFilesNamed(cacheFolder, isCacheTemporary); }

void writeItemsFile(const std::vector<ItemDescRow>& descriptions, const std::vector<ItemCountRow>& fullness,
                    const std::vector<ItemCountRow>& spleen) {
    auto items = buildItemRecords(descriptions, fullness, spleen);
    std::string text = show(items);
    for (const auto& record : items)
        if (record.front().second == itemCheckName) {
            writeCacheFile(itemsFile, text);
            return;
        }
    KoL::Console::line("  ---   \nError parsing item names!\n  ---   \n  " + std::to_string(items.size()) +
                " items, data:\n      " + text + "\n  ---   \nError parsing item names!\n  ---   ");
}

void updateRecipes() {
    auto recipes = loadTabDataFile("concoctions.txt", parseRecipeRow);
    writeCacheFile(recipesFile, show(recipes));
    updateSemirares();
}

void updateSemirares() {
    std::string text = load_data_file(urlOnServer(dataFallbackServerUrl(), repositoryMainSourcePath),
                                      mirrorUrl("KoLmafia.java"));
    auto names = extractSemirares(text);
    bool checked = false;
    for (const auto& name : names) checked = checked || name == semirareCheckName;
    if (checked)
        writeCacheFile(semiraresFile, show(names));
    else
        KoL::Console::line("Error parsing semirares!");
    updateChoiceSpoilers();
}

void updateChoiceSpoilers() {
    std::string text = load_data_file(userScriptUrl("68727.user.js"), mirrorUrl("68727.user.js"));
    writeCacheFile(choiceSpoilersFile, show(extractChoiceSpoilers(text)));
    updatePulverizeGroups();
}

void updatePulverizeGroups() {
    std::string text = load_data_file(userScriptUrl("67792.user.js"), mirrorUrl("67792.user.js"));
    // Parsed whole before the file is touched: a source that does not parse
    // leaves the previous groups in place.
    writeCacheFile(pulverizeGroupsFile, show(extractPulverizeGroups(text)));
}

void runDataUpdate() {
    auto descriptions = loadTabDataFile("itemdescs.txt", parseItemDescRow);
    auto fullness = loadTabDataFile("fullness.txt", parseItemCountRow);
    auto spleen = loadTabDataFile("spleenhit.txt", parseItemCountRow);
    updateRecipes();  // and, in a chain, semi-rares, choice spoilers, pulverize groups
    writeItemsFile(descriptions, fullness, spleen);
}

namespace {

// What an update run by updateDataFilesWithin shares with its waiter. The
// outcome (stamp and console line) is recorded by whichever of the two gets
// there first: the update when it ends in time, the waiter at the deadline.
struct UpdateRun {
    std::mutex mutex;      // orders the update's start and outcome against the waiter giving up
    bool started = false;  // the update has begun: its first line is printed
    std::atomic<bool> givenUp{false};
    KoL::Sync::HandOff<std::exception_ptr> finished;  // what escaped the update, once it ends
};

// Whether the update may begin: not when its waiter has given up already.
bool markStarted(UpdateRun* run) {
    if (!run) return true;
    std::lock_guard lock(run->mutex);
    run->started = !run->givenUp;
    return run->started;
}

// Records the outcome unless the waiter has already recorded a failure.
template <class Record>
void recordOutcome(UpdateRun* run, Record record) {
    if (!run) return record();
    std::lock_guard lock(run->mutex);
    if (!run->givenUp) record();
}

std::optional<Platform::FileIdentity> stampIdentity() {
    try {
        return Platform::fileIdentity(lastUpdateFile);
    } catch (...) {
        return std::nullopt;  // the check itself reads the stamp and says what fails
    }
}

// What the last check found fresh: the update stamp's file identity, and the
// stamp's age at the time of that check.
struct KnownFresh {
    Platform::FileIdentity identity;
    KoL::UtcTime checkedAt;
    KoL::Duration age;
};
std::mutex knownFreshMutex;
std::optional<KnownFresh> knownFresh;

// An attempt whose stamp could not be written (its disk is full), kept here
// in its place, so that the check of every page does not download the game
// data again before the attempt limit has passed, as a written stamp would
// have it. It holds while the update stamp is the one the attempt left.
struct UnrecordedAttempt {
    std::optional<Platform::FileIdentity> updateStamp;
    KoL::UtcTime at;
};
std::mutex unrecordedAttemptMutex;
std::optional<UnrecordedAttempt> unrecordedAttempt;

bool attemptedWithoutStamp(const KoL::UtcTime& now) {
    std::optional<Platform::FileIdentity> identity = stampIdentity();
    std::lock_guard lock(unrecordedAttemptMutex);
    return unrecordedAttempt && unrecordedAttempt->updateStamp == identity &&
           youngerThan(KoL::Duration::between(now, unrecordedAttempt->at).picos, attemptLimitSeconds);
}

// A failed update's outcome: its console line, and "failed" in the update
// stamp. A stamp that cannot be written (the disk that failed the update is
// full) leaves the old one, and says so: the cache the update did not
// replace stays in use, and start-up goes on with it.
void recordFailure(const std::string& failure) {
    KoL::Console::line("Failed to update data files: " + failure);
    KoL::runReported("cannot record the failed update: ", [] { writeCacheFile(lastUpdateFile, "failed"); });
}

void checkAndUpdate(UpdateRun* run) {
    UpdateFlag flag;
    if (!flag.acquired()) return;

    const KoL::UtcTime now = KoL::UtcTime::now();
    // The identity is taken before the stamp is read: a change in between
    // gives the next look another identity.
    std::optional<Platform::FileIdentity> identity = stampIdentity();
    StampJudgement update = judgeStamp(Platform::readFileIfExists(lastUpdateFile), now, updateLimitSeconds);
    {
        std::lock_guard lock(knownFreshMutex);
        if (update.fresh && identity && update.age)
            knownFresh = KnownFresh{*identity, now, *update.age};
        else
            knownFresh.reset();
    }
    if (update.fresh) return;
    if (judgeStamp(Platform::readFileIfExists(lastAttemptFile), now, attemptLimitSeconds).fresh) return;
    if (attemptedWithoutStamp(now)) return;

    if (!markStarted(run)) return;

    KoL::Console::line("Updating data files... [" + show(update.age) + "]");
    const std::string stamp = show(Stamp(KoL::Util::identString, now));
    bool attemptUnrecorded = false;
    // Only the stamps' reading above fails the call: from here on every
    // failure, a stamp that cannot be written among them, is the update's.
    try {
        // A fresh installation, or a folder removed by hand: the cache is
        // made again rather than the program refusing to start.
        std::filesystem::create_directories(std::filesystem::path(lastAttemptFile).parent_path());
        try {
            writeCacheFile(lastAttemptFile, stamp);
        } catch (...) {
            attemptUnrecorded = true;
            throw;
        }
        runDataUpdate();
        recordOutcome(run, [&] {
            writeCacheFile(lastUpdateFile, stamp);
            KoL::Console::line("Data files updated.");
        });
    } catch (...) {
        std::string failure = KoL::describe(std::current_exception());
        recordOutcome(run, [&] { recordFailure(failure); });
    }
    if (attemptUnrecorded) {
        std::optional<Platform::FileIdentity> updateStamp = stampIdentity();
        std::lock_guard lock(unrecordedAttemptMutex);
        unrecordedAttempt = UnrecordedAttempt{updateStamp, now};
    }
}

}  // namespace

void updateDataFiles(std::shared_ptr<const KoL::HttpLowlevel::WaitInterrupt> interrupt) {
    KoL::ThreadScope scope(downloadInterrupt, &interrupt);
    checkAndUpdate(nullptr);
}

bool updateKnownFresh() {
    std::optional<Platform::FileIdentity> identity = stampIdentity();
    const KoL::UtcTime now = KoL::UtcTime::now();
    std::lock_guard lock(knownFreshMutex);
    if (!identity || !knownFresh || knownFresh->identity != *identity) return false;
    return youngerThan(KoL::Duration::between(now, knownFresh->checkedAt).picos + knownFresh->age.picos,
                       updateLimitSeconds);
}

std::jthread updateDataFilesWithin(std::chrono::milliseconds limit) {
    auto run = std::make_shared<UpdateRun>();
    std::jthread update = KoL::spawn("updateDataFiles error: ", [run] {
        givenUp = &run->givenUp;
        std::exception_ptr failure;
        try {
            checkAndUpdate(run.get());
        } catch (...) {
            failure = std::current_exception();
        }
        run->finished.put(failure);
    });
    try {
        if (std::exception_ptr failure = run->finished.takeFor(limit)) std::rethrow_exception(failure);
        return update;
    } catch (const KoL::Sync::TimeoutError&) {
    }
    // The update goes on alone until its download in progress times out; it
    // records nothing more, and a check after the attempt limit tries again.
    bool started;
    {
        std::lock_guard lock(run->mutex);
        run->givenUp = true;
        started = run->started;
    }
    if (!started) return update;
    recordFailure("not finished within " + std::to_string(limit.count()) + " ms");
    return update;
}

std::chrono::milliseconds startupUpdateDeadline() {
    return std::chrono::milliseconds(KoL::Settings::wholeNumber(
        updateDeadlineVariable, KoL::Util::lookupEnvVar(updateDeadlineVariable), 30000, 1, 600000, "milliseconds"));
}

}  // namespace HardcodedGameStuff

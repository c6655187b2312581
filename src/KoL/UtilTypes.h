// The shared request records that every page, state, script and log operation
// takes: RefType (one browser request), ConnectionType (how to reach the game
// for it), SessionDataType and ServerSessionType (one per browser session and
// game server), the state store's value and the turn-log snapshot.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Sync.h"
#include "Core/Threads.h"
#include "Core/Time.h"
#include "Core/Uri.h"
#include "Core/Values.h"

namespace KoL::Network {
class ConnectionChannel;  // a FIFO of requests to one game server with one worker
}

namespace KoL {


// One scope of the state store. A copy shares the map with the original and
// the first change through either gives that one a map of its own, so the
// copies a page takes of its state (for the turn log, for the state-file
// cache) cost nothing however big a value is. Reading goes through the const
// members or the map itself; operator[], erase and clear change it.
class ScopeMap {
public:
    ScopeMap() : map_(std::make_shared<StringMap>()) {}
    ScopeMap(StringMap map) : map_(std::make_shared<StringMap>(std::move(map))) {}  // NOLINT: a map is a scope
    ScopeMap(std::initializer_list<StringMap::value_type> pairs) : ScopeMap(StringMap(pairs)) {}

    operator const StringMap&() const { return *map_; }  // NOLINT: reads take the map as it is
    const StringMap& operator*() const { return *map_; }
    const StringMap* operator->() const { return map_.get(); }

    // The map to change, no longer shared with any copy.
    StringMap& edit() {
        if (map_.use_count() != 1) map_ = std::make_shared<StringMap>(*map_);
        return *map_;
    }
    std::string& operator[](const std::string& key) { return edit()[key]; }
    std::size_t erase(const std::string& key) { return edit().erase(key); }
    void clear() { map_ = std::make_shared<StringMap>(); }

    StringMap::const_iterator find(const std::string& key) const { return map_->find(key); }
    StringMap::const_iterator end() const { return map_->end(); }

    friend bool operator==(const ScopeMap& a, const ScopeMap& b) { return a.map_ == b.map_ || *a.map_ == *b.map_; }
    // The very same map, not a copy that was changed since.
    bool sameAs(const ScopeMap& other) const { return map_ == other.map_; }

private:
    // Shared between threads only for reading: a change first makes its own.
    std::shared_ptr<StringMap> map_;
};

// The state store's value: five maps in the order request, session,
// character, ascension, day.
struct StateType {
    ScopeMap request, session, character, ascension, day;
    friend bool operator==(const StateType&, const StateType&) = default;
};
using StateCell = std::shared_ptr<Sync::Cell<std::optional<StateType>>>;

// What a page fetch gives: body, final URI, header pairs (redirects' kept
// pairs first).
struct PageResult {
    std::string body;
    Uri finalUri;
    HeaderPairs headers;
};

// What processPage gives: a page (text, final URI), or a failure (text, URI).
struct ProcessedPage {
    bool ok = true;
    std::string text;
    Uri uri;
};

using LogAction = std::function<void()>;

// The queue of log actions, and the one writer thread that runs them in
// order once it is attached (LogWriter::startLogWriter). Dropping the channel
// closes it and joins its writer.
class LogChannel : public Sync::Channel<LogAction> {
public:
    LogChannel() = default;
    ~LogChannel();
    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

    void attachWriter(std::jthread writer);

private:
    std::jthread writer_;
};

// The turn-log snapshot taken just before a page fetch.
struct LogPre {
    ZonedTime logTime;
    std::string logStatus;
    std::optional<StateType> logState;
};

// The api.php status of a session as last loaded. Every page fetch empties
// it; a load that began before the latest emptying is older than the game's
// state and must not be stored.
class StatusCache {
public:
    struct Snapshot {
        std::optional<std::string> text;
        unsigned long long generation = 0;
    };
    Snapshot get() const;
    // A page fetch happened: the status the cache holds is out of date.
    void invalidate();
    // Keeps the text unless the cache was emptied after `generation` was read.
    void storeIfCurrent(unsigned long long generation, std::string text);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    unsigned long long generation_ = 0;
};

// What the scripting host keeps of the game's items for one session entry;
// only the host knows its shape (its item lookups by id and by name).
struct ItemDataCache {
    virtual ~ItemDataCache() = default;
};

struct SessionDataType {
    StatusCache statusCache;
    std::mutex statusLock;  // held while a status load runs
    Sync::Cell<std::optional<UtcTime>> lastRetrieval;
    Sync::Cell<std::shared_ptr<const ItemDataCache>> itemDataCache;
    // Loads the status again after each page fetch, off the page road.
    SerialWorker statusRefresher{"status retrieval error: "};
};
using SessionData = std::shared_ptr<SessionDataType>;
using ChannelRef = std::shared_ptr<Network::ConnectionChannel>;

struct ConnectionType {
    std::optional<std::string> cookieHeader;
    std::string userAgent;
    std::string serverUrl;  // the chosen game server's URL text
    ChannelRef serverConnection;
    std::optional<std::string> requestCharName;
    std::function<void(const std::optional<std::string>& sessionId, const Uri& server, const std::string& name)>
        recordLogin;

    // The server URL as an absolute URI; fails (UserError) when it is not one.
    Uri serverUri() const;
};

struct ServerSessionType {
    ChannelRef chatConnection;
    ChannelRef mainConnection;
    SessionData serverSessionData;
};

class RefType;
using ProcessPageFn = std::function<ProcessedPage(const RefType&, const Uri&, const FormFields&)>;
using RetrievePageFn = std::function<PageResult(const RefType&, const Uri&, const FormFields&)>;
using ReadStatusFn = std::function<std::string(const RefType&)>;
using RefreshStatusFn = std::function<void(const RefType&)>;

// The per-request record. Its function fields take the record they were
// reached through first (ref.readstatus()(ref)), so a copy with one field
// replaced works with the replaced field. A log-only record has only its log
// channel; reading any other field fails with an error naming the field.
class RefType {
public:
    RefType(ProcessPageFn processPage, RetrievePageFn rawRetrievePage, RetrievePageFn nochangeRawRetrievePage,
            ReadStatusFn readstatus, RefreshStatusFn refreshstatus, ConnectionType connection, StateCell state,
            SessionData sessionData, std::shared_ptr<LogChannel> logChannel);
    static RefType logOnly(std::shared_ptr<LogChannel> logChannel);

    const ProcessPageFn& processPage() const;
    const RetrievePageFn& rawRetrievePage() const;
    const RetrievePageFn& nochangeRawRetrievePage() const;
    const ReadStatusFn& readstatus() const;
    const RefreshStatusFn& refreshstatus() const;
    const ConnectionType& connection() const;
    const StateCell& state() const;
    const SessionData& sessionData() const;
    const std::shared_ptr<LogChannel>& logChannel() const { return logChannel_; }

    // The login copy: the same record with another connection record.
    RefType withConnection(ConnectionType connection) const;

    // Why this request's state could not be read or saved, when it could
    // not (the first such failure); shared by the record's copies. The page
    // is still answered, with a red box that says so (Proxy/PageAnswer.cpp).
    struct StateFailure {
        bool reading = false;  // the state could not be read (else saved)
        std::string why;
    };
    using StateFailureCell = Sync::Cell<std::optional<StateFailure>>;
    StateFailureCell& stateFailure() const;

private:
    RefType() = default;
    bool complete_ = false;
    ProcessPageFn processPage_;
    RetrievePageFn rawRetrievePage_;
    RetrievePageFn nochangeRawRetrievePage_;
    ReadStatusFn readstatus_;
    RefreshStatusFn refreshstatus_;
    std::optional<ConnectionType> connection_;
    StateCell state_;
    SessionData sessionData_;
    std::shared_ptr<LogChannel> logChannel_;
    std::shared_ptr<StateFailureCell> stateFailure_;
};

// Whether the record's state cell holds a state store.
bool canReadState(const RefType& ref);

}  // namespace KoL

/*
 * Implements the shared state behind a browser request: shutting down the log writer, keeping
 * stale statuses out of the cache, and handing out a record's fields. A status load takes a
 * snapshot first and gives its generation back when storing, so a page fetch in between makes the
 * store do nothing. Record copies share state, session data and log channel through pointers, and
 * one flag set at construction decides whether the getters answer or throw.
 */
#include "KoL/UtilTypes.h"

#include <stdexcept>

#include "Core/Errors.h"
#include "Core/Printed.h"

namespace KoL {

LogChannel::~LogChannel() {
    // Closing comes before the join, which waits until the writer's function returns.
    close();
    if (!writer_.joinable()) return;
    // The last owner may be an action running on the writer itself.
    if (writer_.get_id() == std::this_thread::get_id())
        writer_.detach();
    else
        writer_.join();
}

// Assigning over a writer that is still joinable requests its stop and joins it first, so a second
// call can block.
void LogChannel::attachWriter(std::jthread writer) { writer_ = std::move(writer); }

StatusCache::Snapshot StatusCache::get() const {
    // Text and generation are read under one lock, so they belong together.
    std::lock_guard lock(mutex_);
    return {text_, generation_};
}

void StatusCache::invalidate() {
    std::lock_guard lock(mutex_);
    // Counts up even when the cache is already empty: a load that took generation 4 finds 5 when
    // it stores, and its text is dropped.
    ++generation_;
    text_.reset();
}

void StatusCache::storeIfCurrent(unsigned long long generation, std::string text) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) text_ = std::move(text);
}

Uri ConnectionType::serverUri() const {
    auto uri = Uri::parseAbsolute(serverUrl);
    if (!uri) throw UserError("game server URL is not an absolute URI: " + Printed::show(serverUrl));
    return *uri;
}

RefType::RefType(ProcessPageFn processPage, RetrievePageFn rawRetrievePage, RetrievePageFn nochangeRawRetrievePage,
                 ReadStatusFn readstatus, RefreshStatusFn refreshstatus, ConnectionType connection, StateCell state,
                 SessionData sessionData, std::shared_ptr<LogChannel> logChannel)
    : complete_(true),
      processPage_(std::move(processPage)),
      rawRetrievePage_(std::move(rawRetrievePage)),
      nochangeRawRetrievePage_(std::move(nochangeRawRetrievePage)),
      readstatus_(std::move(readstatus)),
      refreshstatus_(std::move(refreshstatus)),
      connection_(std::move(connection)),
      state_(std::move(state)),
      sessionData_(std::move(sessionData)),
      logChannel_(std::move(logChannel)),
      stateFailure_(std::make_shared<StateFailureCell>()) {}

RefType RefType::logOnly(std::shared_ptr<LogChannel> logChannel) {
    // The private default constructor leaves complete_ false and connection_ empty, so the check
    // in connection() also keeps an empty optional from being dereferenced.
    RefType ref;
    ref.logChannel_ = std::move(logChannel);
    return ref;
}

namespace {
[[noreturn]] void unset(const char* field) {
    throw std::logic_error(std::string("RefType field ") + field + " read from a log-only record");
}
}  // namespace

const ProcessPageFn& RefType::processPage() const {
    if (!complete_) unset("processPage");
    return processPage_;
}
const RetrievePageFn& RefType::rawRetrievePage() const {
    if (!complete_) unset("rawRetrievePage");
    return rawRetrievePage_;
}
const RetrievePageFn& RefType::nochangeRawRetrievePage() const {
    if (!complete_) unset("nochangeRawRetrievePage");
    return nochangeRawRetrievePage_;
}
const ReadStatusFn& RefType::readstatus() const {
    if (!complete_) unset("readstatus");
    return readstatus_;
}
const RefreshStatusFn& RefType::refreshstatus() const {
    if (!complete_) unset("refreshstatus");
    return refreshstatus_;
}
const ConnectionType& RefType::connection() const {
    if (!complete_) unset("connection");
    return *connection_;
}
const StateCell& RefType::state() const {
    if (!complete_) unset("state");
    return state_;
}
const SessionData& RefType::sessionData() const {
    if (!complete_) unset("sessionData");
    return sessionData_;
}

RefType::StateFailureCell& RefType::stateFailure() const {
    if (!complete_) unset("stateFailure");
    return *stateFailure_;
}

RefType RefType::withConnection(ConnectionType connection) const {
    // Copies complete_ too, so a log-only record given a connection still throws when it is read.
    RefType copy = *this;
    copy.connection_ = std::move(connection);
    return copy;
}

// Throws std::logic_error for a log-only record instead of returning false, because state() checks
// first.
bool canReadState(const RefType& ref) {
    // Without copying the store: it can hold big values.
    return ref.state()->modify([](const std::optional<StateType>& state) { return state.has_value(); });
}

}  // namespace KoL

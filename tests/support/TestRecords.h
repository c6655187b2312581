// Request records for tests: a RefType whose page functions reach a fake
// game server over a connection channel of their own, without the proxy
// handler's status cache, logs or scripts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KoL/Http.h"
#include "KoL/UtilTypes.h"

namespace TestSupport {

// The parts a test record is built from; change any before `build`.
struct RecordParts {
    KoL::ProcessPageFn processPage;
    KoL::RetrievePageFn rawRetrievePage;
    KoL::RetrievePageFn nochangeRawRetrievePage;
    KoL::ReadStatusFn readstatus;
    KoL::RefreshStatusFn refreshstatus;
    KoL::ConnectionType connection;
    KoL::StateCell state;
    KoL::SessionData sessionData;
    std::shared_ptr<KoL::LogChannel> logChannel;

    KoL::RefType build() const;
};

// The request context of the record's connection, as the proxy handler
// makes it for its page fetches.
KoL::Http::RequestContext contextOf(const KoL::RefType& ref);
// A plain fetch through requestPipe with the record's context.
KoL::PageResult pipeFetch(const KoL::RefType& ref, const KoL::Uri& uri, const KoL::FormFields& fields);

// Parts wired to the game server at `serverUrl` (a connection channel of
// their own): both raw fetches are pipeFetch, processPage is pipeFetch
// reported as a page, readstatus is loadApiStatus (no cache), refreshstatus
// does nothing; the state is empty, the user agent "tarnwick-test".
RecordParts pipeParts(const std::string& serverUrl, std::optional<std::string> cookie = std::nullopt);
KoL::RefType pipeRecord(const std::string& serverUrl, std::optional<std::string> cookie = std::nullopt);

// Parts whose fetches all end on the one page given (no network); readstatus
// returns `status`.
RecordParts cannedParts(KoL::PageResult page, std::string status = "{}");

}  // namespace TestSupport

/*
 * Assembles request records that work without the proxy handler. emptyParts gives the shared cells
 * and a do-nothing refresh but no page functions; pipeParts and cannedParts then fill those in,
 * with real fetches or with a fixed page. The fetching functions take the connection from the
 * record passed at each call, so changes made to the parts before build take effect.
 */
#include "support/TestRecords.h"

#include "KoL/Api.h"
#include "KoL/Connection.h"
#include "KoL/Network.h"

namespace TestSupport {

KoL::RefType RecordParts::build() const {
    return KoL::RefType(processPage, rawRetrievePage, nochangeRawRetrievePage, readstatus, refreshstatus, connection,
                        state, sessionData, logChannel);
}

// The wait bounds are read back from the channel, so they are those it was opened with.
KoL::Http::RequestContext contextOf(const KoL::RefType& ref) {
    const auto& connection = ref.connection();
    return {connection.cookieHeader, connection.userAgent, connection.serverUri(), connection.serverConnection,
            KoL::Network::boundsOf(connection.serverConnection)};
}

KoL::PageResult pipeFetch(const KoL::RefType& ref, const KoL::Uri& uri, const KoL::FormFields& fields) {
    return KoL::Connection::retrievePipe(uri, fields, contextOf(ref));
}

namespace {

// Each call makes new shared objects, so separately made parts share no state; records built from
// the same parts do.
RecordParts emptyParts() {
    RecordParts parts;
    parts.refreshstatus = [](const KoL::RefType&) {};
    parts.state = std::make_shared<KoL::Sync::Cell<std::optional<KoL::StateType>>>();
    parts.sessionData = std::make_shared<KoL::SessionDataType>();
    parts.logChannel = std::make_shared<KoL::LogChannel>();
    parts.connection.userAgent = "tarnwick-test";
    return parts;
}

}  // namespace

RecordParts pipeParts(const std::string& serverUrl, std::optional<std::string> cookie) {
    RecordParts parts = emptyParts();
    parts.rawRetrievePage = pipeFetch;
    parts.nochangeRawRetrievePage = pipeFetch;
    parts.processPage = [](const KoL::RefType& ref, const KoL::Uri& uri, const KoL::FormFields& fields) {
        auto page = pipeFetch(ref, uri, fields);
        return KoL::ProcessedPage{true, page.body, page.finalUri};
    };
    parts.readstatus = [](const KoL::RefType& ref) { return KoL::Api::loadApiStatus(ref); };
    parts.connection.cookieHeader = std::move(cookie);
    parts.connection.serverUrl = serverUrl;
    // The channel is opened for this URL. Changing connection.serverUrl afterwards does not move
    // it, so serverConnection must be replaced as well.
    parts.connection.serverConnection = KoL::Network::connchan(serverUrl, KoL::HttpLowlevel::WaitBounds{});
    return parts;
}

KoL::RefType pipeRecord(const std::string& serverUrl, std::optional<std::string> cookie) {
    return pipeParts(serverUrl, std::move(cookie)).build();
}

RecordParts cannedParts(KoL::PageResult page, std::string status) {
    RecordParts parts = emptyParts();
    // The page is captured by value: every fetch returns its own copy, whatever the URI or fields.
    auto fetch = [page](const KoL::RefType&, const KoL::Uri&, const KoL::FormFields&) { return page; };
    parts.rawRetrievePage = fetch;
    parts.nochangeRawRetrievePage = fetch;
    parts.processPage = [page](const KoL::RefType&, const KoL::Uri&, const KoL::FormFields&) {
        return KoL::ProcessedPage{true, page.body, page.finalUri};
    };
    parts.readstatus = [status](const KoL::RefType&) { return status; };
    parts.connection.serverUrl = "http://127.0.0.1:1/";
    return parts;
}

}  // namespace TestSupport

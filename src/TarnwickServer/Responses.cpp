/*
 * Builds responses in memory and turns a handler's failure into a sentence for the player. Every
 * builder ends in makeResponse, which copies the caller's headers in their order; the page
 * builders append two more afterwards, while errorPage passes the same two as its whole list.
 * adviceFor returns plain text and errorPage does the escaping, so a sentence must not arrive
 * already escaped. No state is kept between calls.
 */
#include "TarnwickServer/Responses.h"

#include <utility>

#include "Core/Errors.h"
#include "KoL/Util.h"

namespace TarnwickServer {

namespace {

KoL::HttpLowlevel::Headers toHeaders(const KoL::HeaderPairs& pairs) {
    KoL::HttpLowlevel::Headers headers;
    // The two spare places are for the headers pageResponse appends, which then need no second
    // allocation.
    headers.reserve(pairs.size() + 2);
    // The caller's names go out exactly as given.
    for (const auto& [name, value] : pairs) headers.push_back({name, value});
    return headers;
}

Response pageResponse(KoL::HttpLowlevel::StatusCode code, std::string body, const KoL::HeaderPairs& extraHeaders) {
    Response response = makeResponse(code, extraHeaders, std::move(body));
    // Appended without a search for the same name: a Content-Type among the extra headers would
    // stand beside this one, not be replaced by it.
    response.headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
    response.headers.push_back({"Cache-Control", "no-cache"});
    return response;
}

}  // namespace

Response htmlResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return pageResponse({2, 0, 0}, std::move(body), extraHeaders);
}

// The target is not added here: the caller has to pass the Location header in extraHeaders.
Response redirectResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return pageResponse({3, 0, 2}, std::move(body), extraHeaders);
}

Response plainResponse(std::string body, const KoL::Uri&, const KoL::HeaderPairs& extraHeaders) {
    return makeResponse({2, 0, 0}, extraHeaders, std::move(body));
}

Response makeResponse(KoL::HttpLowlevel::StatusCode code, const KoL::HeaderPairs& headers, std::string body) {
    Response response;
    response.code = code;
    response.reason = "";
    response.headers = toHeaders(headers);
    response.body = std::move(body);
    return response;
}

Response errorPage(KoL::HttpLowlevel::StatusCode code, const std::string& sentence) {
    // pre-wrap keeps the sentence's own line breaks; anywhere breaks a long
    // name or address that has no blank to break at.
    std::string body = "<html><head><title>tarnwick</title></head><body>"
                       "<p style=\"white-space: pre-wrap; overflow-wrap: anywhere\">" +
                       KoL::Util::htmlEscape(sentence) + "</p></body></html>";
    return makeResponse(code, {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                        std::move(body));
}

// Rethrowing lets the catch clauses pick the sentence by type, tried from top to bottom, so a
// clause for a derived type has to stand before one for its base. The pointer must not be null, as
// std::rethrow_exception requires an exception to throw.
std::string adviceFor(const std::exception_ptr& error) {
    // Starts in lower case because it is joined on after a semicolon.
    const std::string consoleHint = "reload it, and see tarnwick's console for the details.";
    try {
        std::rethrow_exception(error);
    } catch (const KoL::AdvisedError& e) {
        return e.advice();
    } catch (const KoL::ConnectionException& e) {
        switch (e.kind()) {
        case KoL::ConnectionException::Kind::NotLoggedIn:
            return "The game says this browser session is not logged in, so tarnwick could not answer this page; "
                   "log in again through tarnwick, then reload it.";
        case KoL::ConnectionException::Kind::GetMismatch:
            return "The game answered with another page than the one tarnwick asked for, so this page did "
                   "nothing; reload it, and log in again if it keeps happening.";
        // Leaves the switch for the return below it, which also catches any kind that has no case
        // of its own.
        case KoL::ConnectionException::Kind::PageError:
            break;
        }
        return "The game's answer was not in a form tarnwick can read, so this page did nothing; reload it in a "
               "moment.";
    } catch (const KoL::IOError&) {
        return "tarnwick could not reach the game or use one of its own files, so this page could not be "
               "answered; " + consoleHint;
    } catch (...) {
    }
    // Reached only through the empty catch-all, since the other clauses all return; an unknown
    // type so still yields a sentence.
    return "Something went wrong inside tarnwick while it answered this page; " + consoleHint;
}

}  // namespace TarnwickServer

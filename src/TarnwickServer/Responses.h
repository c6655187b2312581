// The builders of every response the proxy gives the browser: game pages and
// the proxy's own pages, the login redirect, chat answers and error pages.
#pragma once

#include <exception>
#include <string>

#include "Core/Uri.h"
#include "Core/Values.h"
#include "KoL/HttpLowlevel.h"

namespace TarnwickServer {

using Response = KoL::HttpLowlevel::Response;

// 200, empty reason, the extra headers and then "Content-Type" (HTML, UTF-8)
// and "Cache-Control" (no-cache). The page URI is accepted and not used.
Response htmlResponse(std::string body, const KoL::Uri& pageUri, const KoL::HeaderPairs& extraHeaders);
// The same with 302.
Response redirectResponse(std::string body, const KoL::Uri& pageUri, const KoL::HeaderPairs& extraHeaders);
// 200, empty reason, the extra headers only.
Response plainResponse(std::string body, const KoL::Uri& pageUri, const KoL::HeaderPairs& extraHeaders);
// Any code, empty reason, the headers as given.
Response makeResponse(KoL::HttpLowlevel::StatusCode code, const KoL::HeaderPairs& headers, std::string body);

// A page of tarnwick's own that tells the player one plain sentence, HTML-
// escaped and wrapped to the window however long it is, with the code given.
Response errorPage(KoL::HttpLowlevel::StatusCode code, const std::string& sentence);
// The sentence for a failure that ended a handler: its own advice when it
// has one (AdvisedError), else what a player can do about its kind. The
// detail is for the console line, never for the page.
std::string adviceFor(const std::exception_ptr& error);

}  // namespace TarnwickServer

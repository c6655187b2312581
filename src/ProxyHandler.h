// The per-request proxy handler and everything a page request runs through:
// the record's page and status functions, the dispatch to the proxy's own
// handlers, the page roads (scripts around the page, the direct fetch, the
// unreadable-state road, the afterlife), page processing and the answer, the
// login handler and the chat handler. The page worker runs proxyHandler, the
// chat worker chatHandler.
#pragma once

#include <string>

#include "KoL/HttpLowlevel.h"
#include "KoL/UtilTypes.h"
#include "TarnwickServer.h"

namespace Proxy {

using KoL::FormFields;
using KoL::HeaderPairs;
using KoL::Params;
using KoL::RefType;
using KoL::Uri;
using Response = KoL::HttpLowlevel::Response;

Response proxyHandler(const Uri& requestUri, const FormFields& form, const TarnwickServer::HandlerContext& context);
Response chatHandler(const Uri& requestUri, const FormFields& form, const TarnwickServer::HandlerContext& context);

// One fetch over the record's connection channel, redirects followed.
KoL::PageResult pipeRetrievePage(const RefType& ref, const Uri& uri, const FormFields& form);

// Fetch, turn-log entry, process-page.lua, state save.
KoL::ProcessedPage doProcessPage(const RefType& ref, const Uri& uri, const FormFields& form);
// State save, printer.lua, state save, the 200 answer.
Response handlereq(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const HeaderPairs& extraHeaders,
                   const FormFields& form, const std::string& pageText);

}  // namespace Proxy

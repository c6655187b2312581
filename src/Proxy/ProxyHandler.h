// The per-request proxy handler and everything a page request runs through:
// the record's page and status functions, the dispatch to the proxy's own
// handlers, the page roads (scripts around the page, the direct fetch, the
// unreadable-state road, the afterlife), the login handler and the chat
// handler; page processing and the answer are in PageAnswer.h. A connection
// thread runs proxyHandler in the page turn, chatHandler in the chat turn.
#pragma once

#include <string>

#include "KoL/UtilTypes.h"
#include "Proxy/PageAnswer.h"
#include "TarnwickServer/Handler.h"

namespace Proxy {

Response proxyHandler(const Uri& requestUri, const FormFields& form, const TarnwickServer::HandlerContext& context);
Response chatHandler(const Uri& requestUri, const FormFields& form, const TarnwickServer::HandlerContext& context);

// One fetch over the record's connection channel, redirects followed.
KoL::PageResult pipeRetrievePage(const RefType& ref, const Uri& uri, const FormFields& form);

}  // namespace Proxy

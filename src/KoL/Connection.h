// Game pages named by path: mkuri, the two request operations under the names
// the proxy handler uses, the forwarded login, and the proxy's own fetches
// that check they ended on the page they asked for. Called by the proxy
// handler, the login handler, the settings pages, the character facts, the
// api.php status and the scripts' page submission.
#pragma once

#include <optional>
#include <string>

#include "Core/Uri.h"
#include "KoL/Http.h"
#include "KoL/UtilTypes.h"

namespace KoL::Connection {

// A path text such as "/charpane.php" (or any URI reference) as a URI; fails
// (UserError) when the text is not a URI reference.
Uri mkuri(const std::string& text);

// requestPipe under the name the proxy handler fetches every game page with.
PageResult retrievePipe(const Uri& uri, const FormFields& fields, const Http::RequestContext& context);
// requestSingle following redirects.
PageResult retrieveSingle(const Uri& uri, const FormFields& fields, const Http::RequestContext& context);

// Forwards the browser's login form: posted on a connection of its own with
// no cookie, the redirect not followed; of the answer's headers only the
// "Set-Cookie" and "Location" pairs remain. The record is not used.
PageResult postLogin(const Uri& uri, const Params& fields, const RefType& ref, const std::string& userAgent,
                     const Uri& server);
// A login by challenge and response; the first "Set-Cookie" value of the
// answer, whole, or nothing.
std::optional<std::string> challengeLogin(const std::string& userAgent, const Uri& server, const std::string& name,
                                          const std::string& credential);

// The page fetches below take a path text (through mkuri) and the request
// record. The processed ones run the record's page pipeline and check
// nothing; the others compare the path of the page they ended on with the
// path asked for (the query takes no part) and raise ConnectionException
// (getPage, rawGetPage, nochangeRawGetPage) or IOError (postpage) after
// their console line.
std::pair<std::string, Uri> getProcessedPage(const std::string& path, const RefType& ref);
std::pair<std::string, Uri> postProcessedPage(const std::string& path, const Params& fields, const RefType& ref);
std::string getPage(const std::string& path, const RefType& ref);
std::string rawGetPage(const std::string& path, const RefType& ref);
std::string nochangeRawGetPage(const std::string& path, const RefType& ref);
std::string postpage(const std::string& path, const Params& fields, const RefType& ref);

}  // namespace KoL::Connection

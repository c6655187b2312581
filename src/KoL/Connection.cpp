/*
 * Fetches and posts game pages by path and guards against landing on a different page. Each path
 * text becomes a Uri through mkuri. The raw fetches then go through checkedRawGet with a retrieve
 * function taken from the record, while the processed ones go through the record's page pipeline.
 * The two logins bypass both and talk to the server on connections of their own, without a cookie.
 */
#include "KoL/Connection.h"


#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Network.h"
#include "KoL/Util.h"

namespace KoL::Connection {

namespace {

// The two empty members are the cookie and the channel: nothing of an existing session is sent,
// and the context suits requestSingle only, since requestPipe refuses a null channel.
Http::RequestContext ownConnection(const std::string& userAgent, const Uri& server,
                                   const HttpLowlevel::WaitBounds& bounds) {
    return Http::RequestContext{std::nullopt, userAgent, server, nullptr, bounds};
}

// The raw fetches: the page asked for, or the console line and the exception
// that says where the game sent us instead.
std::string checkedRawGet(const std::string& path, const RefType& ref, const RetrievePageFn& retrieve) {
    // Parsed before the fetch, so a malformed path fails without a request being sent.
    Uri asked = mkuri(path);
    PageResult page = retrieve(ref, asked, std::nullopt);
    // Only paths are compared: a request for /api.php?what=status passes when it ends on /api.php,
    // whatever the final query is.
    if (page.finalUri.path == asked.path) return std::move(page.body);
    std::string where = "got uri: " + Printed::show(page.finalUri) + " when raw-getting " + path;
    // Landing on the login page gets an exception kind of its own, so callers can tell a lost
    // session from another mismatch. A fetch that asked for /login.php has already returned above.
    if (page.finalUri.path == "/login.php") {
        Console::line("not logged in, " + where);
        throw ConnectionException::notLoggedIn();
    }
    Console::line(where);
    throw ConnectionException::getMismatch(where);
}

std::pair<std::string, Uri> processed(const std::string& path, const FormFields& fields, const RefType& ref) {
    ProcessedPage page = ref.processPage()(ref, mkuri(path), fields);
    if (page.ok) return {std::move(page.text), std::move(page.uri)};
    // A result that is not ok is still returned as a page, its text shown preformatted, and not
    // thrown. getPage and postpage therefore hand such a text on when the path matches.
    return {"<pre>" + page.text + "</pre>", std::move(page.uri)};
}

}  // namespace

Uri mkuri(const std::string& text) {
    if (auto uri = Uri::parseReference(text)) return *uri;
    throw UserError("mkuri: not a URI reference: " + Printed::show(Util::excerpt(text)));
}

PageResult retrievePipe(const Uri& uri, const FormFields& fields, const Http::RequestContext& context) {
    return Http::requestPipe(uri, fields, context);
}

PageResult retrieveSingle(const Uri& uri, const FormFields& fields, const Http::RequestContext& context) {
    // The false means that redirects are followed and not handed back.
    return Http::requestSingle(uri, fields, context, false);
}

PageResult postLogin(const Uri& uri, const Params& fields, const RefType& ref, const std::string& userAgent,
                     const Uri& server) {
    Console::line("posting login!");
    // On a connection of its own, bounded as the session's channels are.
    auto bounds = Network::boundsOf(ref.connection().serverConnection);
    // The true keeps the first reply as it is, so that its redirect and new cookies can be passed
    // on instead of being used up here.
    PageResult reply = Http::requestSingle(uri, fields, ownConnection(userAgent, server, bounds), true);
    reply.headers = Http::pairsNamed(reply.headers, {"Set-Cookie", "Location"});
    return reply;
}

std::optional<std::string> challengeLogin(const std::string& userAgent, const Uri& server, const std::string& name,
                                          const std::string& credential) {
    // Made by no server: the default time-outs and no interrupt.
    auto context = ownConnection(userAgent, server, HttpLowlevel::WaitBounds{});
    // The front page must be loaded first: the login form has to carry the challenge found in it.
    PageResult front = Http::requestSingle(mkuri("/"), std::nullopt, context, false);
    auto matches = Util::getMatches("<input type=hidden name=challenge value=\"([0-9a-f]*)\">", front.body);
    // With none or several fields it is unclear which challenge to answer, so no login is posted.
    if (matches.size() != 1)
        throw UserError("challengeLogin: the front page holds " + std::to_string(matches.size()) +
                        " challenge fields, not one");
    const std::string& challenge = matches[0][0];
    // The form carries a hash in place of the credential: for challenge ab12 the hashed text is
    // the credential followed by ":ab12". Both must use the same challenge, the one just read.
    Params form{{"loginname", name},
                {"challenge", challenge},
                {"response", Util::md5hex(credential + ":" + challenge)},
                {"secure", "1"},
                {"loggingin", "Yup."}};
    // The redirect is kept, not followed, so the headers read below are those of the login reply
    // itself.
    PageResult reply = Http::requestSingle(mkuri("/login.php"), form, context, true);
    Console::line("Logged in " + name + "...");
    return Http::firstSetCookie(reply.headers);
}

std::pair<std::string, Uri> getProcessedPage(const std::string& path, const RefType& ref) {
    return processed(path, std::nullopt, ref);
}

std::pair<std::string, Uri> postProcessedPage(const std::string& path, const Params& fields, const RefType& ref) {
    return processed(path, fields, ref);
}

std::string getPage(const std::string& path, const RefType& ref) {
    Uri asked = mkuri(path);
    auto [text, finalUri] = getProcessedPage(path, ref);
    // As in checkedRawGet, the query is ignored. The console line shows just the paths, while the
    // exception carries the full final URI, shortened.
    if (finalUri.path == asked.path) return text;
    Console::line("got uri: " + finalUri.path + " when getting " + asked.path);
    throw ConnectionException::getMismatch("got uri: " + Util::excerpt(Printed::show(finalUri)) + " when raw-getting " +
                                           Util::excerpt(path));
}

std::string rawGetPage(const std::string& path, const RefType& ref) {
    return checkedRawGet(path, ref, ref.rawRetrievePage());
}

std::string nochangeRawGetPage(const std::string& path, const RefType& ref) {
    return checkedRawGet(path, ref, ref.nochangeRawRetrievePage());
}

std::string postpage(const std::string& path, const Params& fields, const RefType& ref) {
    Uri asked = mkuri(path);
    auto [text, finalUri] = postProcessedPage(path, fields, ref);
    if (finalUri.path == asked.path) return text;
    Console::line("got uri: " + finalUri.path + " when posting " + asked.path);
    // IOError is not a ConnectionException, so a handler for the fetch failures above does not
    // catch this one.
    throw IOError("postpage name mismatch");
}

}  // namespace KoL::Connection

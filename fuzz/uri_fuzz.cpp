// URI references from any text. A reference keeps its parts as written, so
// its text is the text it was read from and reads back to an equal reference;
// the printed text (a password hidden) reads as well; resolution gives an
// absolute URI whose text reads back equal; the request target carries the
// path, query and fragment to the server.
#include "Core/Uri.h"
#include "FuzzSupport.h"

using KoL::Uri;

namespace {

void checkReadsBack(const Uri& uri) {
    auto again = Uri::parseReference(uri.rawText());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == uri);
}

void checkResolved(const Uri& reference, const Uri& base) {
    auto resolved = reference.resolvedAgainst(base);
    if (!resolved) return;
    FUZZ_CHECK(resolved->isAbsolute());
    checkReadsBack(*resolved);
}

}  // namespace

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = Fuzz::bytesOf(data, size);
    auto uri = Uri::parseReference(text);
    auto absolute = Uri::parseAbsolute(text);
    FUZZ_CHECK(absolute.has_value() == (uri && uri->isAbsolute()));
    if (!uri) return 0;
    if (absolute) FUZZ_CHECK(*absolute == *uri);

    FUZZ_CHECK(uri->rawText() == text);
    checkReadsBack(*uri);
    auto printed = Uri::parseReference(uri->toString());
    FUZZ_CHECK(printed.has_value());
    if (uri->toString() == uri->rawText()) FUZZ_CHECK(*printed == *uri);
    // The request target is what a server puts after its own scheme and host.
    auto onServer = Uri::parseAbsolute("http://host.test" + uri->requestTarget());
    FUZZ_CHECK(onServer.has_value());
    FUZZ_CHECK(onServer->path == (uri->path.rfind('/', 0) == 0 ? uri->path : "/" + uri->path));
    FUZZ_CHECK(onServer->query == uri->query && onServer->fragment == uri->fragment);

    static const Uri game = *Uri::parseAbsolute("http://www.game.test/dir/page.php?x=1#top");
    checkResolved(*uri, game);
    if (uri->isAbsolute()) checkResolved(*Uri::parseReference("../a/./b?q#f"), *uri);
    return 0;
}

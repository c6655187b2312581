// URI parsing and resolution through uriparser, and the printed URI text.
#include "Core/Uri.h"

#include <uriparser/Uri.h>

#include <vector>

namespace KoL {

namespace {

// Owns the members uriparser allocates for one parsed URI.
class ParsedUri {
public:
    ParsedUri() = default;
    // A copy would hold the same allocations and free them a second time.
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;
    ~ParsedUri() {
        if (filled_) uriFreeUriMembersA(&uri_);
    }
    // Strict RFC 3986: anything outside the grammar (a blank, a bad
    // percent escape) fails.
    bool parse(const std::string& text) {
        const char* errorPos = nullptr;
        // uriparser stores pointers into the text instead of copying it, so the string passed in
        // must outlive this object. That is why callers keep it in a named local.
        if (uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) != URI_SUCCESS)
            return false;
        filled_ = true;
        return true;
    }
    UriUriA* get() { return &uri_; }
    void markFilled() { filled_ = true; }

private:
    UriUriA uri_{};
    bool filled_ = false;
};

// Splits a URI reference that uriparser has accepted into its parts (the
// decomposition of RFC 3986 appendix B, exact for every valid reference).
// The parts are kept as written, so the printed text is the parsed text.
Uri split(const std::string& text, bool hasScheme) {
    Uri uri;
    std::size_t pos = 0;
    if (hasScheme) {
        std::size_t colon = text.find(':');
        uri.scheme = text.substr(0, colon);
        pos = colon + 1;
    }
    if (text.compare(pos, 2, "//") == 0) {
        uri.hasAuthority = true;
        pos += 2;
        std::size_t end = text.find_first_of("/?#", pos);
        if (end == std::string::npos) end = text.size();
        std::string authority = text.substr(pos, end - pos);
        pos = end;
        // Neither the user information nor the host may hold an "@".
        std::size_t at = authority.find('@');
        std::size_t hostStart = 0;
        // The user information is set even when it is empty, so "@host" and "host" stay different
        // and print back as written.
        if (at != std::string::npos) {
            uri.userInfo = authority.substr(0, at);
            hostStart = at + 1;
        }
        std::size_t portColon;
        // A bracketed IP literal has colons of its own, so the port is looked for only behind the
        // "]". For "[::1]:80" the bracket closes at 4, the host is "[::1]" and the port "80".
        if (hostStart < authority.size() && authority[hostStart] == '[') {
            std::size_t close = authority.find(']', hostStart);
            uri.host = authority.substr(hostStart, close + 1 - hostStart);
            portColon = close + 1 < authority.size() ? close + 1 : std::string::npos;
        } else {
            portColon = authority.find(':', hostStart);
            uri.host = authority.substr(hostStart, portColon == std::string::npos ? std::string::npos : portColon - hostStart);
        }
        // "host:" gives a port that is present but empty, and assemble writes its colon back.
        if (portColon != std::string::npos) uri.port = authority.substr(portColon + 1);
    }
    std::size_t pathEnd = text.find_first_of("?#", pos);
    if (pathEnd == std::string::npos) pathEnd = text.size();
    uri.path = text.substr(pos, pathEnd - pos);
    pos = pathEnd;
    if (pos < text.size() && text[pos] == '?') {
        // Only "#" ends the query; a further "?" belongs to it.
        std::size_t end = text.find('#', pos);
        if (end == std::string::npos) end = text.size();
        uri.query = text.substr(pos + 1, end - pos - 1);
        pos = end;
    }
    if (pos < text.size() && text[pos] == '#') uri.fragment = text.substr(pos + 1);
    return uri;
}

std::optional<Uri> parseText(std::string_view text, bool needScheme) {
    // One owned copy serves both steps: the parsed structure points into it, and split cuts the
    // same text.
    std::string owned(text);
    ParsedUri parsed;
    if (!parsed.parse(owned)) return std::nullopt;
    bool hasScheme = parsed.get()->scheme.first != nullptr;
    if (needScheme && !hasScheme) return std::nullopt;
    return split(owned, hasScheme);
}

std::string assemble(const Uri& uri, bool hidePassword) {
    std::string out;
    if (!uri.scheme.empty()) {
        out += uri.scheme;
        out += ':';
    }
    if (uri.hasAuthority) {
        out += "//";
        if (uri.userInfo) {
            const std::string& info = *uri.userInfo;
            // The first colon separates user and password, so a password with colons is hidden
            // whole: "bob:a:b" prints as "bob:...@".
            std::size_t colon = info.find(':');
            // "user@" and "user:@" carry no password and print unchanged;
            // anything after the colon is a password and is never shown.
            if (!hidePassword || colon == std::string::npos || colon + 1 == info.size()) {
                out += info;
                out += '@';
            } else {
                out += info.substr(0, colon);
                out += ":...@";
            }
        }
        out += uri.host;
        if (uri.port) {
            out += ':';
            out += *uri.port;
        }
    }
    out += uri.path;
    out += uri.queryText();
    if (uri.fragment) {
        out += '#';
        out += *uri.fragment;
    }
    return out;
}

}  // namespace

std::optional<Uri> Uri::parseAbsolute(std::string_view text) { return parseText(text, true); }

std::optional<Uri> Uri::parseReference(std::string_view text) { return parseText(text, false); }

std::string Uri::queryText() const { return query ? "?" + *query : std::string(); }

std::string Uri::toString() const { return assemble(*this, true); }

std::string Uri::rawText() const { return assemble(*this, false); }

// An empty path with the query "a=1" gives "/?a=1". A fragment, when there is one, is kept in the
// result.
std::string Uri::requestTarget() const {
    std::string out;
    if (path.empty() || path[0] != '/') out += '/';
    out += path;
    out += queryText();
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::optional<Uri> Uri::resolvedAgainst(const Uri& base) const {
    if (!base.isAbsolute()) return std::nullopt;
    std::string baseText = base.rawText();
    std::string refText = rawText();
    ParsedUri parsedBase, parsedRef, resolved;
    if (!parsedBase.parse(baseText) || !parsedRef.parse(refText)) return std::nullopt;
    // Strict resolution takes a reference with a scheme of its own as absolute, even when that
    // scheme equals the base's.
    if (uriAddBaseUriExA(resolved.get(), parsedRef.get(), parsedBase.get(), URI_RESOLVE_STRICTLY) != URI_SUCCESS)
        return std::nullopt;
    // This object was filled by the resolution and not by parse, so the flag is set by hand;
    // without it the destructor would not free the members.
    resolved.markFilled();
    int needed = 0;
    if (uriToStringCharsRequiredA(resolved.get(), &needed) != URI_SUCCESS) return std::nullopt;
    // The required count leaves out the terminating null, hence the extra character here and in
    // the limit below.
    std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
    if (uriToStringA(buffer.data(), resolved.get(), needed + 1, nullptr) != URI_SUCCESS) return std::nullopt;
    // Parsing the printed text again gives a result that owns its strings, independent of the
    // buffer and the three structures that end with this call.
    return parseReference(std::string_view(buffer.data()));
}

}  // namespace KoL

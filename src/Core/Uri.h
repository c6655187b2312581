// URIs and URI references (strict RFC 3986, through uriparser): parsing,
// reference resolution and the printed text that hides a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace KoL {

class Uri {
public:
    std::string scheme;                   // without ':'; empty for a relative reference
    bool hasAuthority = false;
    std::optional<std::string> userInfo;  // without '@'
    std::string host;
    std::optional<std::string> port;      // digits as written, without ':'
    std::string path;
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    // An absolute URI: a scheme is required. Empty when the text is not one.
    static std::optional<Uri> parseAbsolute(std::string_view text);
    // Any URI reference, absolute or relative. Empty when the text is not one.
    static std::optional<Uri> parseReference(std::string_view text);

    bool isAbsolute() const { return !scheme.empty(); }
    // "?" and the query, or "" when there is none.
    std::string queryText() const;
    // The text of the URI in its parts, with a password shown as ":...@".
    std::string toString() const;
    // The same without hiding anything; for the wire.
    std::string rawText() const;
    // Path (a "/" put in front when it is empty or relative), query, fragment.
    std::string requestTarget() const;
    // RFC 3986 section 5.2 resolution of this reference against `base`, which
    // must be absolute; empty when it is not.
    std::optional<Uri> resolvedAgainst(const Uri& base) const;

    friend bool operator==(const Uri&, const Uri&) = default;
};

}  // namespace KoL

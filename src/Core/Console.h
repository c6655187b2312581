// The one writer of console lines. Every line for standard output or standard
// error leaves through here, whole, in one write under one lock, so lines that
// threads print at the same time never run into each other.
#pragma once

#include <string_view>

namespace KoL::Console {

// The text and a newline on standard output (a text of several lines, as a
// dump of a page, goes out in the same single write). A password or challenge
// response in a URI of the text is blanked (Util::redactUriCredentials).
void line(std::string_view text);
// The same on standard error.
void errorLine(std::string_view text);

}  // namespace KoL::Console

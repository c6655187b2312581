// The blanking of passwords and challenge responses in what tarnwick logs or
// prints: parameter lists and texts that may hold URIs. The console writer
// and every log line go through here, so no login reaches a file or a screen.
#pragma once

#include <string>

#include "Core/Values.h"

namespace KoL::Redaction {

// The printed parameters with every "password" value (and the challenge
// login's "response") blanked, for log and console lines.
Params redactCredentials(const Params& params);
FormFields redactCredentials(const FormFields& params);
// The same parameters inside a text that may hold URIs (a log or console
// line): the value after "password=" or "response=" is blanked where the name
// starts the text or follows "?", "&" or "#"; the value ends at "&", "#", a
// quote, a blank or a control character. Names that only end in one of them
// ("newpassword=") are other parameters and stay. A text holding neither name
// costs two searches and comes back unchanged.
std::string redactUriCredentials(std::string text);

}  // namespace KoL::Redaction

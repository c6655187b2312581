// The plain value types that cross every layer: parameter and header pairs,
// form fields and text maps. The low modules (the HTTP layer, the utilities,
// the log parser) need these and nothing of the request records, which live
// in KoL/UtilTypes.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KoL {

using Params = std::vector<std::pair<std::string, std::string>>;
// Form fields: absent for a request without a body, present (maybe empty) for a post.
using FormFields = std::optional<Params>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
using StringMap = std::map<std::string, std::string>;

}  // namespace KoL

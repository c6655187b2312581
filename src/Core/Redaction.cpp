#include "Core/Redaction.h"

#include <string_view>

namespace KoL::Redaction {

namespace {
bool isCredential(const std::string& name) { return name == "password" || name == "response"; }
}  // namespace

Params redactCredentials(const Params& params) {
    Params out = params;
    for (auto& [name, value] : out)
        if (isCredential(name)) value.clear();
    return out;
}

FormFields redactCredentials(const FormFields& params) {
    if (!params) return std::nullopt;
    return redactCredentials(*params);
}

namespace {
// The credential names as they appear in a query, each with its "=".
constexpr std::string_view credentialAssignments[] = {"password=", "response="};

bool startsParameter(const std::string& text, std::size_t at) {
    if (at == 0) return true;
    char before = text[at - 1];
    return before == '?' || before == '&' || before == '#';
}

// A value in a URI text never holds these raw; around a URI in a log line
// they are the text that follows it.
bool endsUriValue(char c) {
    auto byte = static_cast<unsigned char>(c);
    return c == '&' || c == '#' || c == '"' || byte <= 0x20 || byte == 0x7f;
}
}  // namespace

std::string redactUriCredentials(std::string text) {
    for (std::string_view name : credentialAssignments) {
        std::size_t at = text.find(name);
        for (; at != std::string::npos; at = text.find(name, at + name.size())) {
            if (!startsParameter(text, at)) continue;
            std::size_t value = at + name.size();
            std::size_t end = value;
            while (end < text.size() && !endsUriValue(text[end])) ++end;
            text.erase(value, end - value);
        }
    }
    return text;
}

}  // namespace KoL::Redaction

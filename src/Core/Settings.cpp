#include "Core/Settings.h"

#include <cctype>
#include <charconv>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Uri.h"

namespace KoL::Settings {

namespace {

// A value pasted by mistake can be long; the line that refuses it stays short.
constexpr std::size_t kShownValue = 200;

std::string shownValue(std::string_view value) {
    if (value.size() <= kShownValue) return Printed::showText(value);
    return Printed::showText(value.substr(0, kShownValue)) + "...";
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Digits with at most one "." among them, before or after them too (".5",
// "5."): the README's "written with digits and at most one point".
bool isPlainDecimal(std::string_view text) {
    auto point = text.find('.');
    if (point == std::string_view::npos) return allDigits(text);
    std::string_view before = text.substr(0, point), after = text.substr(point + 1);
    return (!before.empty() || !after.empty()) && (before.empty() || allDigits(before)) &&
           (after.empty() || allDigits(after));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<std::string> given(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void refuse(std::string_view name, std::string_view value, std::string_view what, std::string_view why) {
    throw UserError(std::string(name) + " must be " + std::string(what) + ", not " + shownValue(value) +
                    (why.empty() ? "" : ": " + std::string(why)));
}

long long wholeNumber(std::string_view name, const std::optional<std::string>& value, long long fallback,
                      long long least, long long most, std::string_view unit) {
    auto text = given(value);
    if (!text) return fallback;
    // Digits only, the one rule of every number setting: the printed-value
    // reader would also take a blank before them, "0x5ba1" or "0o777", none
    // of which a player means as a port or a count of milliseconds.
    long long number = 0;
    bool reads = allDigits(*text) &&
                 std::from_chars(text->data(), text->data() + text->size(), number).ec == std::errc();
    if (!reads || number < least || number > most)
        refuse(name, *text,
               "a whole number " + (unit.empty() ? std::string() : "of " + std::string(unit) + " ") + "from " +
                   std::to_string(least) + " to " + std::to_string(most));
    return number;
}

double decimalAbove0(std::string_view name, const std::optional<std::string>& value, double fallback, double most,
                     std::string_view unit) {
    auto text = given(value);
    if (!text) return fallback;
    double number = 0;
    bool reads = isPlainDecimal(*text) &&
                 std::from_chars(text->data(), text->data() + text->size(), number).ec == std::errc();
    if (!reads || !(number > 0) || number > most)
        refuse(name, *text,
               "a number of " + std::string(unit) + " above 0 (such as 0.5 or 30) up to " +
                   std::to_string(static_cast<long long>(most)));
    return number;
}

std::optional<std::string> httpUrl(std::string_view name, const std::optional<std::string>& value) {
    auto text = given(value);
    if (!text) return std::nullopt;
    auto uri = Uri::parseAbsolute(*text);
    bool fits = uri && equalsIgnoringCase(uri->scheme, "http") && uri->hasAuthority && !uri->host.empty();
    if (fits && uri->port && !uri->port->empty()) {
        // As the connection reads it: digits, leading zeros allowed.
        long port = 0;
        for (char c : *uri->port) port = port > 65535 ? port : port * 10 + (c - '0');
        fits = allDigits(*uri->port) && port >= 1 && port <= 65535;
    }
    if (!fits)
        refuse(name, *text,
               "an absolute http:// URL with a host, such as http://127.0.0.1:8080/ (tarnwick speaks plain HTTP "
               "only)");
    return text;
}

}  // namespace KoL::Settings

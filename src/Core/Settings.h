// Reading the values of tarnwick's environment settings. Each setting has one
// reader in the module that uses it, built on these; the main program calls
// every reader once at start, so a value that does not read stops the start
// instead of failing the first page, and later uses call the same reader and
// get the same value. Unset and empty both mean the setting's default. Every
// number is written with decimal digits only (and one point where a fraction
// is allowed): no blank, sign, exponent or "0x".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace KoL::Settings {

// The value a setting was given: nothing when it is unset or empty.
std::optional<std::string> given(const std::optional<std::string>& value);

// The failure of a value that does not read: a UserError whose message is
// "NAME must be WHAT, not VALUE" (the value quoted as printed text), followed
// by ": WHY" when a reason is given.
[[noreturn]] void refuse(std::string_view name, std::string_view value, std::string_view what,
                         std::string_view why = "");

// A whole number, decimal digits alone, from `least` to `most`;
// `fallback` when not given. `unit` names what it counts ("milliseconds"),
// or is empty.
long long wholeNumber(std::string_view name, const std::optional<std::string>& value, long long fallback,
                      long long least, long long most, std::string_view unit = "");

// A plain decimal number ("30", "0.5", ".5") above 0 and at most `most`;
// `fallback` when not given. No sign, exponent or blank: a value such as
// "1e3" or "inf" is a typing slip more likely than a wish.
double decimalAbove0(std::string_view name, const std::optional<std::string>& value, double fallback, double most,
                     std::string_view unit);

// An absolute http URL with a host (and a port from 1 to 65535 when it names
// one), as given; nothing when not given. tarnwick speaks plain HTTP only, so
// an https URL is refused rather than sent unencrypted to port 80.
std::optional<std::string> httpUrl(std::string_view name, const std::optional<std::string>& value);

}  // namespace KoL::Settings

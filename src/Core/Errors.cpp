/*
 * Builds the printed text of each failure once, at construction, and hands it to
 * std::runtime_error, so what() already holds it. The bare message or advice stays in a member
 * beside it. Both describe overloads end in that text.
 */
#include "Core/Errors.h"

#include "Core/Printed.h"

namespace KoL {

// The base is initialised before message_, so the text is joined before the move empties the
// parameter: "x" gives what() "user error (x)" and message() "x".
UserError::UserError(std::string message)
    : std::runtime_error("user error (" + message + ")"), message_(std::move(message)) {}

AdvisedError::AdvisedError(const std::string& detail, std::string advice)
    : std::runtime_error(detail), advice_(std::move(advice)) {}

namespace {
std::string printedException(ConnectionException::Kind kind, const std::string& message) {
    switch (kind) {
    case ConnectionException::Kind::NotLoggedIn:
        return "NotLoggedInException";
    case ConnectionException::Kind::GetMismatch:
        return "GetMismatchException " + Printed::show(message);
    case ConnectionException::Kind::PageError:
        return "PageErrorException " + Printed::show(message);
    }
    // Reached only by a value outside the enumerators.
    return "ConnectionException";
}
}  // namespace

ConnectionException::ConnectionException(Kind kind, std::string message)
    : std::runtime_error(printedException(kind, message)), kind_(kind), message_(std::move(message)) {}

ConnectionException ConnectionException::getMismatch(std::string message) {
    return ConnectionException(Kind::GetMismatch, std::move(message));
}
ConnectionException ConnectionException::notLoggedIn() { return ConnectionException(Kind::NotLoggedIn, ""); }
ConnectionException ConnectionException::pageError(std::string message) {
    return ConnectionException(Kind::PageError, std::move(message));
}

// NotLoggedIn is a single word and stays bare even as an argument.
std::string ConnectionException::printed(bool inArgument) const {
    std::string text = what();
    return inArgument && kind_ != Kind::NotLoggedIn ? "(" + text + ")" : text;
}

std::string describe(const std::exception& error) {
    if (auto* c = dynamic_cast<const ConnectionException*>(&error)) return c->printed();
    return error.what();
}

// The pointer must not be null; rethrowing recovers the failure's type.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace KoL

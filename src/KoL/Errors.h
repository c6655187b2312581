// The failures that tarnwick raises and prints by name: the user error of a
// host operation, input/output failures, and the verified-fetch family.
// Every thread prints a caught failure through `describe`.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace KoL {

// A failure with a message of its own; printed as "user error (m)".
class UserError : public std::runtime_error {
public:
    explicit UserError(std::string message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// An input/output failure (a connection, a file); the connection threads
// print these as "proxyError IO: ".
class IOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure of a fetch that verifies the page it ended on.
class ConnectionException : public std::runtime_error {
public:
    enum class Kind { GetMismatch, NotLoggedIn, PageError };

    static ConnectionException getMismatch(std::string message);
    static ConnectionException notLoggedIn();
    static ConnectionException pageError(std::string message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The printed form: `GetMismatchException "..."`, `NotLoggedInException`, ...
    // `inArgument` wraps the cases that carry a message in parentheses.
    std::string printed(bool inArgument = false) const;

private:
    ConnectionException(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
};

// The description printed after a thread's label ("mseq Some: ", ...).
std::string describe(const std::exception& error);
std::string describe(const std::exception_ptr& error);

}  // namespace KoL

// The failures that tarnwick raises and prints by name. Every thread prints a
// caught failure through `describe`. Failures go by what they mean:
// - Peer and data failures: what the game, the browser, a script, a file or
//   a downloaded source sent does not read or does not fit. DataError, the
//   UserError of a host operation that refuses its arguments, the
//   ConnectionException family of the verified fetches, and the failed
//   results (ReadError) of the HTTP layer, which reports everything a peer
//   can cause, the end of the stream included, the same way.
// - Input/output failures: IOError (connections, files, time-outs).
// - Bugs: std::logic_error and its kin. Nothing a peer sends raises one.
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

// Content from a peer or a file that does not read or does not fit (a game
// page without the row it must have, a number that is none).
class DataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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

// A failure that a player reads about: the error page shows `advice()`, one
// plain sentence of what went wrong and what the player can do, while the
// console line keeps the detail, `what()`, as the cause described it.
class AdvisedError : public std::runtime_error {
public:
    AdvisedError(const std::string& detail, std::string advice);
    const std::string& advice() const { return advice_; }

private:
    std::string advice_;
};

// The description printed after a thread's label ("mseq Some: ", ...).
std::string describe(const std::exception& error);
std::string describe(const std::exception_ptr& error);

// Whether the failure is an E (or derived from one).
template <class E>
bool failureIs(const std::exception_ptr& failure) noexcept {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace KoL

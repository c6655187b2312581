// A connected pair of local sockets for the message-layer tests: the test
// feeds raw bytes in at one end and reads what the code under test wrote
// through a KoL::HttpLowlevel::Stream at the other.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "KoL/HttpLowlevel.h"

namespace TestSupport {

class SocketPair {
public:
    // `input` is written from the peer's end (on a thread of its own, so it
    // may exceed the socket buffer); with `endInput` the peer then shuts its
    // sending side, and the stream sees the end of the stream after it. The
    // interrupt, when given, is the stream's.
    explicit SocketPair(std::string input = "", bool endInput = true,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                        std::shared_ptr<const KoL::HttpLowlevel::WaitInterrupt> interrupt = nullptr) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
            throw std::runtime_error("socketpair failed");
        stream_ = KoL::HttpLowlevel::Stream(KoL::HttpLowlevel::Socket(fds[0]), timeout, timeout, std::move(interrupt));
        peer_ = KoL::HttpLowlevel::Socket(fds[1]);
        writer_ = std::thread([this, input = std::move(input), endInput] {
            std::size_t sent = 0;
            while (sent < input.size()) {
                ssize_t n = ::send(peer_.fd(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
            if (endInput) ::shutdown(peer_.fd(), SHUT_WR);
        });
    }
    ~SocketPair() {
        if (writer_.joinable()) {
            // A reader that stopped early must not leave the writer blocked.
            ::shutdown(peer_.fd(), SHUT_RDWR);
            writer_.join();
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    KoL::HttpLowlevel::Stream& stream() { return stream_; }

    // Waits for the input to be written completely.
    void finishInput() {
        if (writer_.joinable()) writer_.join();
    }

    // What the stream's side wrote, up to its end of stream (or 5 s of silence).
    std::string written() {
        std::string out;
        char buffer[4096];
        for (;;) {
            pollfd p{peer_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t n = ::recv(peer_.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // What the stream's side wrote so far, without waiting.
    std::string writtenSoFar() {
        std::string out;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(peer_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    KoL::HttpLowlevel::Stream stream_{KoL::HttpLowlevel::Socket(), std::chrono::seconds(5), std::chrono::seconds(5)};
    KoL::HttpLowlevel::Socket peer_;
    std::thread writer_;
};

}  // namespace TestSupport

#include "TarnwickServer/Runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Threads.h"
#include "KoL/Network.h"
#include "LogWriter.h"
#include "Platform.h"
#include "TarnwickServer/BrowserConnection.h"

namespace TarnwickServer {

namespace {

// How long a browser may keep each read of its request waiting (the whole
// head has its own bound besides, Timeouts::browserHead), and each write.
constexpr auto kBrowserReadTimeout = std::chrono::seconds(30);
constexpr auto kBrowserWriteTimeout = std::chrono::seconds(60);
// At the end the log lines queued so far get this long to be written.
constexpr auto kLogDrainWait = std::chrono::seconds(2);

KoL::HttpLowlevel::Socket listenOn(std::uint16_t port) {
    KoL::HttpLowlevel::Socket socket = KoL::Network::newTcpSocket();
    int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw KoL::IOError(std::string("setsockopt SO_REUSEADDR: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw KoL::IOError("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    if (::listen(socket.fd(), 128) != 0) throw KoL::IOError(std::string("listen: ") + std::strerror(errno));
    // The head-gathering loop accepts until nothing is left, so accept must
    // not block (the socket is made non-blocking).
    return socket;
}

// The port the socket listens on: the one asked for, or the one the system
// chose for port 0.
std::uint16_t listeningPort(const KoL::HttpLowlevel::Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw KoL::IOError(std::string("getsockname: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

}  // namespace

Runtime::Runtime(Handler pageHandler, Handler chatHandler, KoL::HttpLowlevel::Timeouts timeouts)
    : pageHandler_(std::move(pageHandler)),
      chatHandler_(std::move(chatHandler)),
      timeouts_(timeouts),
      waitInterrupt_(std::make_shared<KoL::HttpLowlevel::WaitInterrupt>()),
      logChannel_(std::make_shared<KoL::LogChannel>()),
      sessions_(KoL::HttpLowlevel::WaitBounds{timeouts_, waitInterrupt_}),
      pool_([this](ArrivedConnection connection) { serveConnection(std::move(connection)); },
            PoolLimits{64, timeouts_.browserHead}) {
    LogWriter::startLogWriter(logChannel_);
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw KoL::IOError(std::string("pipe: ") + std::strerror(errno));
    LogWriter::log_debug_msg(KoL::RefType::logOnly(logChannel_), "runproxyserver");
}

Runtime::~Runtime() {
    stop();
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

void Runtime::requestStop() noexcept {
    stopRequested_ = true;
    char byte = 1;
    ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
    (void)ignored;
}

void Runtime::serve(std::uint16_t port) {
    listener_ = listenOn(port);
    Platform::platformServerHook();
    database_ = std::make_unique<SessionDatabase>();
    pool_.start(listener_.fd(), wakePipe_[0], [this] { requestStop(); });
    // Said once the browser can connect, so the player knows where to go.
    KoL::Console::line("Point your browser at http://127.0.0.1:" + std::to_string(listeningPort(listener_)) + "/");
    // The connection threads serve; this one waits for the stop, which a
    // failing accept asks for too.
    while (!stopRequested_) {
        pollfd stop{wakePipe_[0], POLLIN, 0};
        int ready = ::poll(&stop, 1, -1);
        if (ready < 0 && errno != EINTR) throw KoL::IOError(std::string("poll: ") + std::strerror(errno));
        if (ready > 0) break;
    }
    if (std::exception_ptr failure = pool_.failure()) std::rethrow_exception(failure);
}

void Runtime::serveConnection(ArrivedConnection connection) {
    // Once the browser connection is closed, the interpreters the request's
    // runs took are made again, then its game connections are closed.
    KoL::Network::DeferredCloses closedAfter;
    Lua::InterpreterPreparation::DeferredWakes preparedAfter(interpreters_);
    KoL::HttpLowlevel::Stream browser(std::move(connection.socket), kBrowserReadTimeout, kBrowserWriteTimeout,
                                      waitInterrupt_);
    browser.preload(std::move(connection.bytes), false);
    ServerParts parts{*database_,   sessions_,   pageTurn_,   chatTurn_, pageHandler_,
                      chatHandler_, logChannel_, background_, timeouts_, {&interpreters_, &stopRequested_}};
    std::exception_ptr failure = KoL::runReported(connectionFailureLabel, [&] { handleConnection(parts, browser); });
    // What is no input/output failure is reported on standard error as well.
    if (failure && !KoL::failureIs<KoL::IOError>(failure))
        KoL::Console::errorLine("tarnwick: " + KoL::describe(failure));
    // A connection thread that failed must not leave its browser waiting.
    KoL::HttpLowlevel::closeConnection(browser);
}

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Whatever waits on a peer now gives up at once, so every thread comes
    // to its end promptly; then the threads are joined, the last log lines
    // written and the log writer joined with the channel.
    waitInterrupt_->interrupt();
    requestStop();  // the connection threads end on it
    pool_.stop();
    background_.stop();
    sessions_.stopRefreshers();
    LogWriter::drainLogChannel(logChannel_, kLogDrainWait);
    waitInterrupt_->resume();
}

}  // namespace TarnwickServer

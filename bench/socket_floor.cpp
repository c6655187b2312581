// The socket work of the page road and nothing else, for the road bench's CPU
// reading: on one thread, each browser connection is read, its request goes
// to the origin on a new connection, the status is fetched on a third one,
// and the origin's answer goes back to the browser as it came. No scripts,
// state, logs or parsing beyond finding the end of the request.
//
//   bench_socket_floor PORT ORIGIN_PORT
//
// It serves until it is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Core/Console.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The head and, after it, as many bytes as its Content-Length says; empty
// when the peer closes before a whole head.
std::string readRequest(int fd) {
    std::string request;
    char buffer[65536];
    std::size_t headEnd;
    while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        request.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = request.find("\r\nContent-Length: "); at != std::string::npos && at < headEnd)
        length = std::strtoul(request.c_str() + at + 18, nullptr, 10);
    while (request.size() < headEnd + 4 + length) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

std::string exchange(int originPort, std::string_view request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(originPort);
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        sendAll(fd, request);
        char buffer[65536];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0) close(fd);
    return reply;
}

std::string headerLine(const std::string& request, std::string_view name) {
    std::size_t at = request.find(std::string("\r\n").append(name));
    if (at == std::string::npos) return {};
    return request.substr(at + 2, request.find("\r\n", at + 2) - at);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        KoL::Console::errorLine("usage: bench_socket_floor PORT ORIGIN_PORT");
        return 2;
    }
    int originPort = std::atoi(argv[2]);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(std::atoi(argv[1]));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0) {
        KoL::Console::errorLine("bench_socket_floor: cannot listen on port " + std::string(argv[1]));
        return 1;
    }
    for (;;) {
        int browser = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (browser < 0) continue;
        std::string request = readRequest(browser);
        if (!request.empty()) {
            std::string page = exchange(originPort, request);
            exchange(originPort, "GET /api.php?what=status,inventory&for=bench HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                     headerLine(request, "Cookie:") + "Connection: close\r\n\r\n");
            sendAll(browser, page);
        }
        close(browser);
    }
}

/*
 * Turns paths and bodies into routes on a FakeGameServer, which does the listening and recording,
 * and reads that server's record back as bare paths. Plain files go through serveFile, so their
 * status, reason and headers are set in one place. RefusingPort stands apart: it owns one socket
 * from constructor to destructor.
 */
#include "support/FakeUpdateServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace TestSupport {

namespace {
const char* reasonFor(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}
}  // namespace

void FakeUpdateServer::serveFile(const std::string& path, const std::string& body, int status) {
    Reply reply;
    reply.status = status;
    reply.reason = reasonFor(status);
    reply.headers = {{"Content-Type", "text/plain"}};
    reply.body = body;
    server_.route(path, reply);
}

void FakeUpdateServer::serveFiles(const std::map<std::string, std::string>& bodies) {
    for (const auto& [path, body] : bodies) serveFile(path, body);
}

void FakeUpdateServer::serveGarbage(const std::string& path) { server_.routeRaw(path, FakeGameServer::garbage()); }

void FakeUpdateServer::serveHandler(const std::string& path, Handler handler) {
    server_.route(path, std::move(handler));
}

// The query is dropped, so "/a?x=1" is listed as "/a", and a path asked for twice appears twice.
std::vector<std::string> FakeUpdateServer::requestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path());
    return paths;
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("RefusingPort: socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then writes the chosen one back into
    // the address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first because close may change errno. The close is needed here, since a
        // constructor that throws never gets its destructor run.
        int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("RefusingPort: bind: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace TestSupport

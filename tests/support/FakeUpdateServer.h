// A stand-in for the update server and the two fallback sources of the
// game-data update, on 127.0.0.1: files served by path (200, or a chosen
// status), a 404 for every other path, replies that are no HTTP at all, and
// an address where nothing answers. Built on the fake game server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/FakeGameServer.h"

namespace TestSupport {

class FakeUpdateServer {
public:
    FakeUpdateServer() = default;

    std::string url() const { return server_.url(); }

    void serveFile(const std::string& path, const std::string& body, int status = 200);
    void serveFiles(const std::map<std::string, std::string>& bodies);
    // Answers with bytes that are no HTTP reply, so the download gets no response.
    void serveGarbage(const std::string& path);
    void serveHandler(const std::string& path, Handler handler);

    // The paths asked for, in arrival order.
    std::vector<std::string> requestedPaths() const;
    void clearRequests() { server_.clearRequests(); }
    FakeGameServer& server() { return server_; }

private:
    FakeGameServer server_;
};

// A port on 127.0.0.1 that is bound but never listens: every connection to it
// is refused, for as long as the object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>/"

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace TestSupport

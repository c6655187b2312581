// The staged program run as a player runs it, for end-to-end tests: a copy of
// the bundle (bin/tarnwick beside Resources/) in a temporary folder, started
// with its environment pointed at fake servers on 127.0.0.1, and a small
// HTTP client that talks to it like a browser.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

#include "KoL/UtilTypes.h"

namespace TestSupport {

struct ProxyOptions {
    // Extra or replaced environment variables.
    std::map<std::string, std::string> env;
    // Scripts written over the shipped ones (name -> text), e.g. "printer.lua".
    std::map<std::string, std::string> scripts;
    // Files written before the program starts (path below the bundle copy,
    // e.g. "data/state/x.state" -> text); their folders are made.
    std::map<std::string, std::string> files;
    // Symbolic links made last, in place of whatever is there (path below
    // the bundle copy -> target), e.g. "Resources/cache" -> a small disk.
    std::map<std::string, std::string> links;
    // Leave out scripts/process-page.lua.
    bool withoutProcessPage = false;
    // The folder below the bundle copy (made) that the program is started
    // from, as a player's shell stands somewhere; empty: the test's own
    // directory. The program changes into its Resources/ itself.
    std::string startFolder;
    // Port to listen on; 0 picks a free one.
    int port = 0;
    // The most descriptors the program may hold open (RLIMIT_NOFILE); 0
    // leaves the limit as it is.
    int openFileLimit = 0;
    // The game-data cache as start-up finds it: stamped fresh (no download),
    // without stamps (start-up runs the update), or without its folder.
    enum class GameDataCache { Fresh, Unstamped, Missing };
    GameDataCache gameDataCache = GameDataCache::Fresh;
};

class StagedProxy {
public:
    StagedProxy(const std::string& gameServerUrl, ProxyOptions options = {});
    ~StagedProxy();  // interrupts the program, then kills it if it lingers
    StagedProxy(const StagedProxy&) = delete;
    StagedProxy& operator=(const StagedProxy&) = delete;

    int port() const { return port_; }
    const std::string& root() const { return root_; }            // the bundle copy
    std::string resources() const { return root_ + "/Resources"; }  // its working directory
    std::string dataDir() const { return root_ + "/data"; }        // TARNWICK_DIRECTORY
    std::string output() const;                                    // standard output so far
    std::string errors() const;                                    // standard error so far
    // Polls the output until it holds the text (at most `limit`).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Whether the program accepts connections (polls at most `limit`).
    bool waitUntilListening(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // SIGINT, then waits (at most `limit`) and gives the exit status; -1 when it had to be killed.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the program to exit by itself; the exit status, or nullopt on time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The whole of a file, or "" when it cannot be read.
std::string readFile(const std::string& path);

// A free TCP port on 127.0.0.1 at the moment of asking.
int freePort();
// A connection to 127.0.0.1 on the port (its descriptor, the caller's to
// close), or -1.
int connectTo(int port);

struct HttpReply {
    std::string raw;                 // every byte the server sent
    std::string statusLine;          // without CR LF
    int status = 0;
    KoL::HeaderPairs headers;        // in order, names as sent
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    int headerCount(const std::string& name) const;
};

// One request on a new connection, read until the server closes it.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const KoL::HeaderPairs& headers = {}, const std::string& body = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace TestSupport

/*
 * Builds a throwaway bundle in a temporary folder, runs the program from it as a child process and
 * talks to it over loopback TCP. The constructor lays out the files, composes the environment and
 * then spawns, since the child may read all of it as soon as it starts. Spawning does not mean
 * listening, so a test calls waitUntilListening before httpRequest. pid_ carries the child's
 * state: positive until waitForExit or stop has reaped it, then -1. The output goes to files in
 * root_, readable until the destructor removes the folder.
 */
#include "support/StagedProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace TestSupport {

namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

int connectTo(int port) {
    // SOCK_CLOEXEC keeps the descriptor out of programs spawned while it is open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The zeroed address asks for port 0, so the kernel picks a port and getsockname reads it back.
// The socket is closed again so that the program can bind the port itself.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

StagedProxy::StagedProxy(const std::string& gameServerUrl, ProxyOptions options) {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/tarnwick-proxy-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::path bundle = TARNWICK_BUNDLE_DIR;
    fs::create_directories(root_ + "/bin");
    fs::create_directories(resources() + "/cache/data");
    fs::create_directories(dataDir());
    // A copy, not a link: the program finds Resources/ beside its own binary.
    fs::copy_file(bundle / "bin/tarnwick", root_ + "/bin/tarnwick");
    fs::copy(bundle / "Resources/scripts", resources() + "/scripts", fs::copy_options::recursive);
    // Removed before the test's scripts are written, so options.scripts can still supply its own
    // process-page.lua.
    if (options.withoutProcessPage) fs::remove(resources() + "/scripts/process-page.lua");
    for (const auto& [name, text] : options.scripts) writeFile(resources() + "/scripts/" + name, text);
    for (const auto& [path, text] : options.files) {
        fs::create_directories(fs::path(root_ + "/" + path).parent_path());
        writeFile(root_ + "/" + path, text);
    }
    // A stamp from the future counts as fresh: no game-data download at start-up.
    using Cache = ProxyOptions::GameDataCache;
    if (options.gameDataCache == Cache::Fresh)
        writeFile(resources() + "/cache/data/last_update", "(\"tarnwick/2.17b-vostel\",2099-01-01 00:00:00 UTC)");
    // This runs after options.files, so files a test placed below Resources/cache go too.
    if (options.gameDataCache == Cache::Missing) fs::remove_all(resources() + "/cache");
    for (const auto& [path, target] : options.links) {
        // create_symlink fails on an existing path, so a file or a whole folder there is cleared
        // first.
        fs::remove_all(root_ + "/" + path);
        fs::create_symlink(target, root_ + "/" + path);
    }

    port_ = options.port ? options.port : freePort();
    // A map keeps each name once, so the settings below replace inherited values instead of
    // standing beside them.
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        // Splits at the first "=" only: "A=b=c" becomes A with the value "b=c".
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    env["TARNWICK_PORT"] = std::to_string(port_);
    env["TARNWICK_SERVER"] = gameServerUrl;
    env["TARNWICK_DIRECTORY"] = dataDir();
    env["HOME"] = root_;
    // Nothing the update asks for leaves the machine: all three sources are local.
    env["TARNWICK_UPDATE_SERVER"] = "http://127.0.0.1:9/";
    env["TARNWICK_DATA_FALLBACK_SERVER"] = "http://127.0.0.1:9/";
    env["TARNWICK_SCRIPT_FALLBACK_SERVER"] = "http://127.0.0.1:9/";
    env.erase("TARNWICK_FAKE_LATENCY");
    // Applied last, so a test's values win over all of the above. port_ does not follow a
    // TARNWICK_PORT set here; choose the port through options.port.
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    // These pointers lead into envText, which must stay unchanged until the spawn; the null ends
    // the list.
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = root_ + "/stdout.txt", err = root_ + "/stderr.txt";
    // Files rather than pipes: the program never blocks on a full pipe, and a test can read
    // everything from the start again and again.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string startDirectory = root_ + "/" + options.startFolder;
    if (!options.startFolder.empty()) {
        fs::create_directories(startDirectory);
        posix_spawn_file_actions_addchdir_np(&actions, startDirectory.c_str());
    }
    std::string program = root_ + "/bin/tarnwick";
    std::vector<std::string> args{program};
    // The shell lowers the limit and becomes the program, so the pid is the
    // program's all the same.
    if (options.openFileLimit > 0)
        args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(options.openFileLimit) + " && exec \"$0\"", program};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message comes from rc and not from
    // errno.
    if (rc != 0) throw std::runtime_error("cannot start the staged program: " + std::string(std::strerror(rc)));
}

// The program is stopped before its folder is removed, so it cannot write there meanwhile. The
// error code keeps remove_all from throwing out of a destructor. Setting TARNWICK_KEEP_STAGED,
// even to nothing, leaves the folder for inspection.
StagedProxy::~StagedProxy() {
    if (pid_ > 0) stop();
    std::error_code ignored;
    if (!std::getenv("TARNWICK_KEEP_STAGED")) fs::remove_all(root_, ignored);
}

std::string StagedProxy::output() const { return readFile(root_ + "/stdout.txt"); }
std::string StagedProxy::errors() const { return readFile(root_ + "/stderr.txt"); }

bool StagedProxy::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches text that came during the final sleep, and makes a limit of 0 a single
    // check.
    return output().find(text) != std::string::npos;
}

bool StagedProxy::waitUntilListening(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each probe is a real connection, closed without a request, so the program sees one empty
        // connection before the test's own.
        int fd = connectTo(port_);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls without blocking, and at least once even with a limit of 0. A program ended by a signal
// gives -1; nullopt means still running at the limit, or already reaped earlier.
std::optional<int> StagedProxy::waitForExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the pid may be given to another process, so it is forgotten and no
            // later signal can hit a stranger.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Also gives -1 when the program was already reaped or died of the SIGINT itself instead of
// exiting.
int StagedProxy::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    if (auto status = waitForExit(limit)) return *status;
    ::kill(pid_, SIGKILL);
    // This wait has no limit because SIGKILL cannot be caught or ignored.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

// Names compare without regard to case, and the first match wins; headerCount shows whether a
// header was repeated.
std::optional<std::string> HttpReply::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

int HttpReply::headerCount(const std::string& name) const {
    int count = 0;
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) ++count;
    return count;
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const KoL::HeaderPairs& headers, const std::string& body, std::chrono::milliseconds limit) {
    int fd = connectTo(port);
    if (fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // A request without a body carries no Content-Length, even a POST.
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a connection closed by the program into an error instead of a SIGPIPE
        // that would end the test. Reading still follows, so a reply sent before the close can be
        // seen.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    HttpReply reply;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        // The limit covers the whole reply, not each read, so every round waits only for what is
        // left. On time-out the bytes received so far are parsed as the reply.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto headEnd = reply.raw.find("\r\n\r\n");
    // Without a blank line headEnd is npos, and everything received counts as head with an empty
    // body.
    std::string head = reply.raw.substr(0, headEnd);
    reply.body = headEnd == std::string::npos ? "" : reply.raw.substr(headEnd + 4);
    std::istringstream lines(head);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            reply.statusLine = line;
            // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11, so 12 characters are
            // needed; a shorter line leaves the status 0.
            if (line.size() >= 12) reply.status = std::atoi(line.substr(9, 3).c_str());
            first = false;
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Drops just the one space after the colon; further spaces stay in the value.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    return reply;
}

}  // namespace TestSupport

/*
 * Reads and writes HTTP/1.1 messages over raw sockets, both towards the game servers and towards a
 * browser. Stream buffers both directions and bounds its waits through waitReady, which a
 * WaitInterrupt can end early. Above it, one set of functions cuts the input into head lines and
 * bodies within fixed size limits, and another turns those lines into request and reply structures
 * and back into text. Malformed, oversized or cut-off messages come back as ReadError values,
 * while timeouts, interrupts and socket errors are thrown as IOError. Output stays in the Stream
 * until it is flushed, so whoever writes must flush before waiting for an answer.
 */
#include "KoL/HttpLowlevel.h"

#include <atomic>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Core/Console.h"
#include "KoL/Util.h"

namespace KoL::HttpLowlevel {

namespace {

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Folds ASCII letters alone; bytes above 0x7F are compared as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string trim(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end && isSpace(text[start])) ++start;
    while (end > start && isSpace(text[end - 1])) --end;
    return std::string(text.substr(start, end - start));
}

// Splits at runs of white space, with the line ending counted as white space: "HTTP/1.1 200
// OK\r\n" gives three words, and a blank line gives none.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        // Trailing blanks leave start at the end of the line; the test keeps them from adding an
        // empty word.
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

// A line without its "\n" or "\r\n" ending, for failure texts.
std::string withoutEnding(std::string_view line) {
    // The "\n" has to go first, because the "\r" is at the back only once it is gone.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

// Reads errno, so it has to run before another call can overwrite the value.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The standard header names, in the form they are sent and handed up in.
const char* const knownHeaderNames[] = {
    "Cache-Control", "Connection", "Date", "Pragma", "Transfer-Encoding", "Upgrade", "Via", "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host",
    "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Range", "Referer", "User-Agent", "Age", "Location", "Proxy-Authenticate", "Public",
    "Retry-After", "Server", "Set-Cookie", "TE", "Trailer", "Vary", "Warning", "WWW-Authenticate", "Allow",
    "Content-Base", "Content-Encoding", "Content-Language", "Content-Length", "Content-Location", "Content-MD5",
    "Content-Range", "Content-Type", "ETag", "Expires", "Last-Modified", "Content-Transfer-Encoding", "Keep-Alive",
};

// How long the next line of a head may be, given the lines (not counting
// the empty ones) and the bytes read so far; 0 once no line fits. With
// maxHeadLines lines in, only the empty line that ends the head may follow,
// so a longer one is past the limits as soon as its third byte is in.
std::size_t nextHeadLineLimit(std::size_t lines, std::size_t total) {
    // The total can be one past maxHeadBytes, since readHeadLinesFor adds a "\n" to an unfinished
    // last line. Testing before subtracting keeps the unsigned difference from wrapping round.
    if (total >= maxHeadBytes) return 0;
    std::size_t left = maxHeadBytes - total;
    return lines < maxHeadLines ? left : std::min<std::size_t>(left, 2);
}

// Lines of a head until the "\r\n" line (kept), within the head limits. The
// end of the stream before that line is ErrorClosed: a peer that hangs up
// mid-head fails like any other malformed reply.
Result<std::vector<std::string>> readHeadLinesFor(Stream& conn, std::string_view where) {
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (;;) {
        std::size_t limit = nextHeadLineLimit(lines.size(), total);
        if (limit == 0) return ReadError::parse(where, "Head too large");
        std::optional<std::string> line;
        try {
            line = conn.readLine(limit);
        } catch (const TooLarge&) {
            return ReadError::parse(where, "Head too large");
        }
        // No line at all means the stream ended with nothing unread. An unfinished last line still
        // arrives as a line and is completed below.
        if (!line) return ReadError::closed();
        // The stream ended inside this line. With the "\n" added, a lone "\r" at the end of the
        // stream becomes "\r\n" and so ends the head.
        if (line->empty() || line->back() != '\n') *line += '\n';
        total += line->size();
        // A bare "\n" does not end the head here; it is kept and counted as an ordinary line.
        // readRequestHeadLines accepts both forms.
        bool last = *line == "\r\n";
        // The two-byte limit still lets through a line such as "a\n", so the line count needs its
        // own test.
        if (!last && lines.size() == maxHeadLines) return ReadError::parse(where, "Head too large");
        lines.push_back(std::move(*line));
        if (last) return lines;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

WaitInterrupt::WaitInterrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The counter starts at zero, which means not readable. Being non-blocking, it lets resume()
    // return at once when there is nothing to read. If this throws, the destructor does not run,
    // so no invalid descriptor is closed.
    if (fd_ < 0) throw IOError(errnoText("eventfd"));
}

WaitInterrupt::~WaitInterrupt() { ::close(fd_); }

// Wakes a thread inside waitReady and keeps later waits from starting: waitReady polls the counter
// without reading it, so it stays readable until resume().
void WaitInterrupt::interrupt() noexcept {
    interrupted_.store(true, std::memory_order_relaxed);
    std::uint64_t one = 1;
    // The write can fail because the counter is full, but then the descriptor is readable already,
    // which is all that the waits look at.
    ssize_t ignored = ::write(fd_, &one, sizeof one);
    (void)ignored;
}

void WaitInterrupt::resume() noexcept {
    std::uint64_t count = 0;
    // One read takes the whole count, so a single resume() undoes several interrupt() calls. With
    // the count at zero it fails at once and changes nothing.
    ssize_t ignored = ::read(fd_, &count, sizeof count);
    (void)ignored;
    interrupted_.store(false, std::memory_order_relaxed);
}

// Returns 1 when the descriptor has something to report, 0 when the deadline passed, and -1 with
// errno set on failure. An interrupt is a failure with ECANCELED, so callers can build their
// message from errno in either case.
int waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, const WaitInterrupt* interrupt) {
    // Spurious wake-ups do not extend the wait.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast cuts towards zero, so a deadline missed by less than a millisecond still gets
        // one short poll. One missed by more returns here without looking at either descriptor.
        if (left.count() < 0) return 0;
        // poll skips entries with a negative descriptor. The zero in revents matters too: without
        // an interrupt the second entry is not passed on, yet it is tested below.
        pollfd p[2] = {{fd, events, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
        // Rounds the wait up: with 1.7 ms left the cast gives 1 and poll gets 2. Without the
        // addition the last fraction would be spent in polls of zero length.
        int ready = ::poll(p, interrupt ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        // Tested before the result for fd, so an interrupt wins when both are ready.
        if (ready > 0 && (p[1].revents & POLLIN)) {
            errno = ECANCELED;
            return -1;
        }
        if (ready == 0 && std::chrono::steady_clock::now() < deadline) continue;
        // An error or hang-up on fd also counts as ready; the recv or send that follows then
        // reports what happened.
        return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
    }
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Hands the descriptor to the caller, who must close it from then on; the -1 left behind keeps
// reset() from closing it as well.
int Socket::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Socket::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(Socket socket, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout,
               std::shared_ptr<const WaitInterrupt> interrupt)
    : socket_(std::move(socket)),
      readTimeout_(readTimeout),
      writeTimeout_(writeTimeout),
      interrupt_(std::move(interrupt)) {}

// A stream without an interrupt object is never interrupted.
bool Stream::interrupted() const { return interrupt_ && interrupt_->interrupted(); }

// Puts bytes read elsewhere in front of the unread ones, as if they had just arrived, and counts
// them as received. With ended set, later reads use up the buffer and then report the end without
// touching the socket.
void Stream::preload(std::string bytes, bool ended) {
    received_ += bytes.size();
    // The used-up front must go first so that the insertion lands right before the unread bytes:
    // "abcdef" with four bytes used and "XY" preloaded becomes "XYef".
    in_.erase(0, inPos_);
    inPos_ = 0;
    in_.insert(0, bytes);
    eof_ = eof_ || ended;
}

void Stream::setTimeouts(std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout) {
    readTimeout_ = readTimeout;
    writeTimeout_ = writeTimeout;
}

void Stream::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // A fixed point in time that holds for all reads until it is replaced, unlike readTimeout_,
    // which starts anew with each fill(). An empty value removes it.
    readDeadline_ = deadline;
}

// Adds the bytes of one recv to in_ and returns true, or returns false at the end of the stream.
// Timeouts, interrupts and socket errors throw. It may shift the unread bytes, so an offset into
// in_ held across the call has to be adjusted.
bool Stream::fill() {
    if (eof_) return false;
    if (!socket_.valid()) throw IOError("read from a closed connection");
    // Shifts once at least half of the buffer is used up. That way no more bytes are moved than
    // were consumed, and many short lines do not each cost a move of the whole buffer.
    if (inPos_ > 0 && inPos_ * 2 >= in_.size()) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    auto now = std::chrono::steady_clock::now();
    auto deadline = now + readTimeout_;
    // The earlier of the two limits applies, and cutShort remembers which one it was for the
    // failure text. With a 30 s timeout and a read deadline 5 s away, the wait ends after 5 s.
    bool cutShort = readDeadline_ && *readDeadline_ < deadline;
    if (cutShort) deadline = *readDeadline_;
    // Bytes already there are taken without a wait; the wait comes when
    // there are none (and always once the time is up or waits are
    // interrupted, which then fails as before).
    bool wait = deadline <= now || interrupted();
    for (;; wait = true) {
        if (wait) {
            int ready = waitReady(socket_.fd(), POLLIN, deadline, interrupt_.get());
            if (ready < 0) throw IOError(errnoText("poll"));
            if (ready == 0 && cutShort) throw IOError("the time allowed for reading from the connection ran out");
            if (ready == 0)
                throw IOError("timed out after " + std::to_string(readTimeout_.count()) +
                              " ms waiting to read from the connection");
        }
        char buffer[16384];
        // MSG_DONTWAIT keeps recv from blocking past the deadline, even when poll reported data
        // that is no longer there.
        ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            // Nothing was read; the loop header turns wait on, and the deadline stays where it
            // was.
            if (errno == EINTR || errno == EAGAIN) continue;
            throw IOError(errnoText("recv"));
        }
        if (n == 0) {
            // Remembered, so later calls report the end without another recv.
            eof_ = true;
            return false;
        }
        in_.append(buffer, static_cast<std::size_t>(n));
        received_ += static_cast<std::size_t>(n);
        return true;
    }
}

// Returns the next line with its "\n". At the end of the stream it returns what is left without
// one, then nullopt. TooLarge leaves the unread bytes in place.
std::optional<std::string> Stream::readLine(std::size_t limit) {
    std::size_t searched = inPos_;
    for (;;) {
        std::size_t newline = in_.find('\n', searched);
        if (newline != std::string::npos) {
            // The limit includes the "\n": a limit of 2 accepts "a\n" and refuses "ab\n".
            if (newline + 1 - inPos_ > limit) throw TooLarge("line too long");
            std::string line = in_.substr(inPos_, newline + 1 - inPos_);
            inPos_ = newline + 1;
            return line;
        }
        // Refuses an unfinished line as soon as it passes the limit, so a peer that sends no "\n"
        // cannot grow the buffer without end.
        if (in_.size() - inPos_ > limit) throw TooLarge("line too long");
        // What is buffered holds no "\n", so the next search starts behind it instead of scanning
        // it again.
        searched = in_.size();
        // Needed to see how far fill() shifted the buffer. With 100 bytes buffered and 60 used, it
        // erases 60 and inPos_ drops to 0; searched goes from 100 to 40, again the end of the old
        // bytes.
        std::size_t before = inPos_;
        if (!fill()) {
            if (inPos_ >= in_.size()) return std::nullopt;
            std::string rest = in_.substr(inPos_);
            inPos_ = in_.size();
            return rest;
        }
        // fill() may have moved the unread bytes to the front.
        searched -= before - inPos_;
    }
}

// Returns fewer than count bytes only when the stream ended first, so callers compare the size to
// notice a cut-off body. The whole block is held in memory; callers here check count against their
// limit beforehand.
std::string Stream::readBlock(std::size_t count) {
    while (in_.size() - inPos_ < count && fill()) {
    }
    std::size_t take = std::min(count, in_.size() - inPos_);
    std::string block = in_.substr(inPos_, take);
    inPos_ += take;
    return block;
}

std::string Stream::readAll(std::size_t limit) {
    for (;;) {
        // Tested before each further read, so an oversized stream is given up soon after it passes
        // the limit; exactly limit bytes are still accepted.
        if (in_.size() - inPos_ > limit) throw TooLarge("more than " + std::to_string(limit) + " bytes");
        if (!fill()) break;
    }
    std::string rest = in_.substr(inPos_);
    inPos_ = in_.size();
    return rest;
}

void Stream::write(std::string_view bytes) {
    out_.append(bytes);
    // Large output leaves in portions while it is being written, so write() can wait and throw
    // just as flush() does. Smaller output stays here until flush().
    if (out_.size() >= 65536) flush();
}

void Stream::flush() {
    std::size_t sent = 0;
    // The time allowed is for a stretch without progress, not for the whole buffer, as each
    // successful send restarts it.
    auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    // A socket with room takes the bytes without a wait; after a short
    // write, or with waits interrupted, the wait comes first.
    bool wait = interrupted();
    for (; sent < out_.size(); wait = true) {
        if (!socket_.valid()) throw IOError("write to a closed connection");
        if (wait) {
            int ready = waitReady(socket_.fd(), POLLOUT, deadline, interrupt_.get());
            if (ready < 0) {
                // Part of the buffer may be sent already. Left in place, it would go out again
                // from the start at the next flush, for example in closeConnection.
                out_.clear();
                throw IOError(errnoText("poll"));
            }
            if (ready == 0) {
                out_.clear();
                throw IOError("timed out after " + std::to_string(writeTimeout_.count()) +
                              " ms waiting to write to the connection");
            }
        }
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        ssize_t n = ::send(socket_.fd(), out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            out_.clear();
            throw IOError(errnoText("send"));
        }
        sent += static_cast<std::size_t>(n);
        deadline = std::chrono::steady_clock::now() + writeTimeout_;  // the peer is reading
    }
    out_.clear();
}

void Stream::close() {
    // Unsent output is dropped, not sent; closeConnection flushes first for that reason.
    out_.clear();
    socket_.reset();
}

Socket Stream::detach() {
    out_.clear();
    // A member is not moved implicitly on return, so the std::move is needed to pass on ownership
    // of the descriptor.
    return std::move(socket_);
}

// ---------------------------------------------------------------------------
// Messages

std::string canonicalHeaderName(std::string_view name) {
    // Gives known names their standard spelling, so "content-length" becomes "Content-Length";
    // other names stay as they came.
    for (const char* known : knownHeaderNames)
        if (equalsNoCase(name, known)) return known;
    return std::string(name);
}

// The first match wins when a header is repeated. A header with an empty value is found, which
// differs from nullopt.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& header : headers)
        if (equalsNoCase(header.name, name)) return header.value;
    return std::nullopt;
}

namespace {
const std::pair<const char*, Method::Kind> methodWords[] = {
    {"HEAD", Method::Kind::HEAD},       {"PUT", Method::Kind::PUT},         {"GET", Method::Kind::GET},
    {"POST", Method::Kind::POST},       {"DELETE", Method::Kind::DELETE},   {"OPTIONS", Method::Kind::OPTIONS},
    {"TRACE", Method::Kind::TRACE},     {"CONNECT", Method::Kind::CONNECT},
};
}  // namespace

// The comparison respects case: "GET" is a known method, while "get" becomes a Custom one that
// keeps its spelling, so word() gives back the same text.
Method Method::fromWord(std::string_view word) {
    for (const auto& [text, kind] : methodWords)
        if (word == text) return Method{kind, {}};
    return Method{Kind::Custom, std::string(word)};
}

std::string Method::word() const {
    for (const auto& [text, k] : methodWords)
        if (k == kind) return text;
    return custom;
}

// Joins both parts with a blank. Only detail goes through Util::excerpt, so text that came from
// the peer belongs there and not in where.
ReadError ReadError::parse(std::string_view where, std::string_view detail) {
    std::string text(where);
    text += ' ';
    text += Util::excerpt(detail);
    return {Kind::Parse, std::move(text)};
}

std::string printedFailure(const ReadError& error) { return "Left " + Printed::showArg(error); }

HeaderPairs headerPairs(const Headers& headers) {
    HeaderPairs pairs;
    pairs.reserve(headers.size());
    for (const auto& header : headers) pairs.emplace_back(header.name, header.value);
    return pairs;
}

Headers parseHeaderLines(const std::vector<std::string>& lines) {
    // A line that starts with a blank or a tab continues the one before it.
    std::vector<std::string> joined;
    std::string current;
    for (const auto& line : lines) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // One blank replaces the leading one. "A: b\r\n" followed by " c\r\n" joins to "A:
            // b\r\n c\r\n", and the value ends up as "b", three blanks and "c".
            current += ' ';
            current.append(line, 1, std::string::npos);
        } else {
            // The first round pushes the still empty start value; it has no colon and is dropped
            // below.
            joined.push_back(std::move(current));
            current = line;
        }
    }
    // The last header is still in current, because a line is pushed only when the next one begins.
    joined.push_back(std::move(current));

    Headers headers;
    for (auto& line : joined) {
        // Line endings become blanks, so those at the end are trimmed away and none remains inside
        // a name or value that may be sent on.
        for (char& c : line)
            if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        std::size_t colon = line.find(':');
        // Lines without a colon are dropped, among them the "\r\n" that readHeadLines leaves at
        // the end. Splitting at the first colon keeps a value such as "host:80" whole.
        if (colon == std::string::npos) continue;
        headers.push_back({canonicalHeaderName(std::string_view(line).substr(0, colon)),
                           trim(std::string_view(line).substr(colon + 1))});
    }
    return headers;
}

// ---------------------------------------------------------------------------
// Towards the game servers

std::pair<Uri, Request> buildRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                                     const Uri& uri, const FormFields& fields) {
    // Form fields decide the method: present, even if empty, they make a POST, otherwise a GET. A
    // GET with a cookie, for a URI with an authority, gets Host, Cookie and User-Agent in that
    // order.
    Request request;
    if (cookie) request.headers.push_back({"Cookie", *cookie});
    request.headers.push_back({"User-Agent", userAgent});
    if (fields) {
        request.method = Method{Method::Kind::POST, {}};
        request.body = Util::encodeFormData(*fields);
        request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        // Counts the encoded body, so it has to come after the encoding.
        request.headers.push_back({"Content-Length", std::to_string(request.body.size())});
    } else {
        request.method = Method{Method::Kind::GET, {}};
    }

    // The server needs the host in a header once the target loses it.
    Uri target;
    target.path = uri.path;
    target.query = uri.query;
    target.fragment = uri.fragment;
    if (uri.hasAuthority) {
        std::string host = uri.host;
        if (uri.port) host += ":" + *uri.port;
        // Leaves exactly one Host header, the one built from the URI.
        std::erase_if(request.headers, [](const Header& h) { return h.name == "Host"; });
        request.headers.insert(request.headers.begin(), Header{"Host", host});
        request.uri = target;
    } else {
        request.uri = uri;
    }
    // The first part is the full URI, which still names the host that the request's own target has
    // lost.
    return {uri, std::move(request)};
}

// Ends with the empty line and leaves the body out; the caller writes that straight after.
std::string requestHeadText(const Request& request) {
    std::string text = request.method.word();
    text += ' ';
    text += request.uri.requestTarget();
    text += " HTTP/1.1\r\n";
    for (const auto& header : request.headers) {
        text += header.name;
        text += ": ";
        text += header.value;
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

Result<std::string> readReplyLine(Stream& conn) {
    std::optional<std::string> line;
    try {
        line = conn.readLine(maxHeadBytes);
    } catch (const TooLarge&) {
        return ReadError::parse("readReplyLine", "Line too long");
    }
    if (!line) return ReadError::closed();
    // A last line cut off by the end of the stream is treated as complete; ErrorClosed means that
    // nothing at all was left.
    if (line->empty() || line->back() != '\n') *line += '\n';
    return *line;
}

std::string readReplyBlock(Stream& conn, std::size_t count) { return conn.readBlock(count); }

Result<std::vector<std::string>> readHeadLines(Stream& conn) { return readHeadLinesFor(conn, "readHeadLines"); }

Result<ReplyHead> parseReplyHead(const std::vector<std::string>& lines) {
    if (lines.empty()) return ReadError::closed();
    std::vector<std::string> status = words(lines[0]);
    // The reason may be missing: "HTTP/1.1 200" is enough.
    if (status.size() < 2)
        return ReadError::parse("parseResponseHead", "Response status line parse failure: " + withoutEnding(lines[0]));
    ReplyHead head;
    head.codeText = status[1];
    // A bad code is no failure yet. It is kept in codeText, and switchResponse refuses it with
    // that text in the message.
    head.codeValid = head.codeText.size() == 3 &&
                     std::all_of(head.codeText.begin(), head.codeText.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The digits are stored one by one, so "404" becomes 4, 0, 4.
    if (head.codeValid)
        for (int i = 0; i < 3; ++i) head.code[i] = head.codeText[i] - '0';
    for (std::size_t i = 2; i < status.size(); ++i) {
        // Runs of blanks between the words of the reason shrink to one.
        if (i > 2) head.reason += ' ';
        head.reason += status[i];
    }
    head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
    // A version other than HTTP/1.1 travels as a made-up first header; sendResponse turns it back
    // into the status line's version.
    if (status[0] != "HTTP/1.1") head.headers.insert(head.headers.begin(), Header{"X-HTTP-Version", status[0]});
    return head;
}

Result<ReplyHead> readReplyHead(Stream& conn) {
    auto lines = readHeadLines(conn);
    if (!lines) return lines.error();
    return parseReplyHead(lines.value());
}

// For bodies whose end is marked only by the server closing the connection; until then the read
// goes on or times out.
Result<std::string> readToEnd(Stream& conn) {
    try {
        return conn.readAll(maxReplyBody);
    } catch (const TooLarge&) {
        return ReadError::parse("readToEnd", "Reply body too large");
    }
}

namespace {
// A body that stops before its last chunk is no whole body: the failure goes
// back as a read result like every other malformed message.
ReadError chunksCutShort() { return ReadError::parse("readChunkedBody", "Stream ended before the last chunk"); }
}  // namespace

Result<std::string> readChunkedBody(Stream& conn, std::size_t limit) {
    // Tells a stream that ended from a line over the limit, the two ways in which readReplyLine
    // fails.
    const auto lineFailure = [&](const ReadError& error, std::string_view tooLong) {
        return error.kind == ReadError::Kind::Closed ? chunksCutShort() : ReadError::parse("readChunkedBody", tooLong);
    };
    std::string body;
    for (;;) {
        auto line = readReplyLine(conn);
        if (!line) return lineFailure(line.error(), "Chunk size line too long");
        const std::string& sizeLine = line.value();
        // The size is the hex digits at the very start; extensions after
        // them are ignored, and a line that starts otherwise counts as 0.
        std::size_t digits = 0;
        while (digits < sizeLine.size() && Util::hexValue(sizeLine[digits]) >= 0) ++digits;
        // Checked before the value is built, since each hex digit adds four bits and too many
        // would overflow it. Leading zeros count as digits here.
        if (digits > maxChunkSizeDigits)
            return ReadError::parse("readChunkedBody", "Chunk size too large: " + withoutEnding(sizeLine));
        unsigned long long size = 0;
        // "1a;x" has two digits: 1, then 1 * 16 + 10 = 26.
        for (std::size_t i = 0; i < digits; ++i) size = size * 16 + static_cast<unsigned>(Util::hexValue(sizeLine[i]));
        if (size == 0) {
            // The trailers are read up to their empty line and dropped; left unread, they would be
            // taken for the start of the next message.
            auto trailers = readHeadLinesFor(conn, "readChunkedBody");
            if (!trailers) return trailers.error().kind == ReadError::Kind::Closed ? chunksCutShort() : trailers.error();
            return body;
        }
        // Testing size alone first keeps the sum from wrapping round, as body never exceeds limit.
        // With a limit of 100 and 60 bytes in, a chunk of 50 is refused.
        if (size > limit || body.size() + size > limit) return ReadError::parse("readChunkedBody", "Body too large");
        std::string chunk = conn.readBlock(static_cast<std::size_t>(size));
        if (chunk.size() < size) return chunksCutShort();
        body += chunk;
        // Left unread, this line would be taken as the next size line, count as 0 and end the body
        // early.
        auto ending = readReplyLine(conn);  // the CR LF after the data
        if (!ending) return lineFailure(ending.error(), "Line after chunk data too long");
    }
}

namespace {

// What switchResponse does after a reply head: read on after an interim reply, send the request
// again, return with or without a body, or fail.
enum class NextStep { Continue, NoBody, SendAgain, Body, Invalid };

NextStep nextStep(const ReplyHead& head) {
    // The digits are filled in only for a valid code, so this test must come first.
    if (!head.codeValid) return NextStep::Invalid;
    const StatusCode& c = head.code;
    int code = c[0] * 100 + c[1] * 10 + c[2];
    // Has to precede the test for the 1xx class, which would otherwise wait for another reply. The
    // codes without a body likewise come before the general 2xx to 5xx case.
    if (code == 101) return NextStep::NoBody;
    if (c[0] == 1) return NextStep::Continue;
    if (code == 204 || code == 205 || code == 304 || code == 305) return NextStep::NoBody;
    if (code == 417) return NextStep::SendAgain;
    if (c[0] >= 2 && c[0] <= 5) return NextStep::Body;
    return NextStep::Invalid;
}

Result<std::string> readReplyBody(Stream& conn, const ReplyHead& head) {
    // Transfer-Encoding is looked at before Content-Length and decides alone when both are
    // present.
    if (auto encoding = findHeader(head.headers, "Transfer-Encoding")) {
        std::string letters;
        for (char c : *encoding)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters += lower(c);
        if (letters != "chunked") return ReadError::parse("switchResponse", "Unknown Transfer-Encoding");
        return readChunkedBody(conn, maxReplyBody);
    }
    if (auto length = findHeader(head.headers, "Content-Length")) {
        auto count = Printed::readExact<long long>(*length);
        if (!count || *count < 0) return ReadError::parse("unrecognized content-length value", *length);
        // Compared before the conversion to size_t and before any byte of the body is read.
        if (static_cast<unsigned long long>(*count) > maxReplyBody)
            return ReadError::parse("switchResponse", "Content-Length too large: " + *length);
        std::string body = conn.readBlock(static_cast<std::size_t>(*count));
        // Fewer bytes than announced: the server went away in the middle.
        if (body.size() < static_cast<std::size_t>(*count))
            return ReadError::parse("switchResponse", "Body ended after " + std::to_string(body.size()) + " of " +
                                                          std::to_string(*count) + " bytes");
        return body;
    }
    // With neither header, only the end of the connection marks the end of the body.
    Console::line("WARNING! No content-length header!");
    return readToEnd(conn);
}

}  // namespace

// Takes the first reply head, or the failure to read it, and returns the final response. bodySent
// says whether the request body has gone out already; if not, the first interim reply triggers it,
// and further ones are merely read past.
Result<Response> switchResponse(Stream& conn, bool bodySent, Result<ReplyHead> head, const Request& request) {
    int interim = 0;
    for (;;) {
        if (!head) return head.error();
        const ReplyHead& h = head.value();
        NextStep step = nextStep(h);
        if (step == NextStep::Continue || step == NextStep::SendAgain) {
            // A server that keeps answering with interim replies must not keep us here.
            if (++interim > maxInterimReplies)
                return ReadError::parse("switchResponse", "Too many interim replies");
            if (step == NextStep::Continue) {
                if (!bodySent) {
                    conn.write(request.body);
                    conn.flush();
                    bodySent = true;
                }
            } else {
                // After a 417 the whole request goes out again, head and body; these rounds count
                // towards the same limit as interim replies.
                conn.write(requestHeadText(request));
                conn.write(request.body);
                conn.flush();
            }
            // Replaces the value that h refers to, so h must not be used after this; the next
            // round binds it anew.
            head = readReplyHead(conn);
            continue;
        }
        if (step == NextStep::Invalid)
            return ReadError::parse("Invalid response:", "Response code " + h.codeText + " not recognised");
        Response response;
        response.code = h.code;
        response.reason = h.reason;
        response.headers = h.headers;
        if (step == NextStep::Body) {
            auto body = readReplyBody(conn, h);
            if (!body) return body.error();
            response.body = std::move(body).value();
        }
        return response;
    }
}

// ---------------------------------------------------------------------------
// Towards the browser

Result<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
    if (lines.empty() || withoutEnding(lines[0]).empty()) return ReadError::closed();
    std::vector<std::string> command = words(lines[0]);
    auto failure = [&] {
        return ReadError::parse("parseRequestHead", "Request command line parse failure: " + withoutEnding(lines[0]));
    };
    // The version may be missing: "GET /x" is accepted, and no version header is added then.
    if (command.size() < 2) return failure();
    // Browsers send brackets unescaped in queries; the URI parser refuses them.
    auto uri = Uri::parseReference(Util::escapeBrackets(command[1]));
    if (!uri) return failure();
    RequestHead head;
    head.method = Method::fromWord(command[0]);
    head.uri = std::move(*uri);
    head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
    if (command.size() >= 3 && command[2] != "HTTP/1.1")
        head.headers.insert(head.headers.begin(), Header{"X-HTTP-Version", command[2]});
    return head;
}

namespace {
// The stream's read deadline for one stretch of reading, lifted on every way out.
class ReadDeadline {
public:
    ReadDeadline(Stream& conn, std::optional<std::chrono::steady_clock::time_point> deadline) : conn_(conn) {
        conn_.setReadDeadline(deadline);
    }
    ~ReadDeadline() { conn_.setReadDeadline(std::nullopt); }
    // A copy would lift the deadline when it is destroyed, while the original still relies on it.
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

private:
    Stream& conn_;
};

// The request line and header lines up to the first empty line, empty lines
// before the request line skipped. A browser that ends its side before that
// line sent no whole request: what came of it is not taken as one.
Result<std::vector<std::string>> readRequestHeadLines(Stream& conn) {
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (;;) {
        // Skipped empty lines add to total without adding to lines, so an endless run of them
        // still meets the byte limit.
        std::size_t limit = nextHeadLineLimit(lines.size(), total);
        if (limit == 0) return requestHeadTooLarge();
        std::optional<std::string> line;
        try {
            line = conn.readLine(limit);
        } catch (const TooLarge&) {
            return requestHeadTooLarge();
        }
        // Unlike the reading of replies, an unfinished line is not completed here, because a
        // cut-off request must not be carried out.
        if (!line || line->back() != '\n') {
            // Counts the finished lines and the unfinished rest: 20 bytes of lines and 5 more are
            // reported as 25.
            std::size_t came = total + (line ? line->size() : 0);
            if (came == 0) return ReadError::closed();  // it asked for nothing
            return requestCutShort("its head stopped after " + std::to_string(came) + " bytes");
        }
        total += line->size();
        bool empty = *line == "\n" || *line == "\r\n";
        if (empty) {
            if (lines.empty()) continue;
            return lines;
        }
        // Catches a two-byte line such as "a\n", which still fits the limit after maxHeadLines
        // lines.
        if (lines.size() == maxHeadLines) return requestHeadTooLarge();
        lines.push_back(std::move(*line));
    }
}

// The body as long as the head says, or why it is not there whole.
Result<std::string> readRequestBody(Stream& conn, const Headers& headers) {
    if (auto encoding = findHeader(headers, "Transfer-Encoding")) {
        std::string value = trim(*encoding);
        std::transform(value.begin(), value.end(), value.begin(), lower);
        if (value != "chunked") return ReadError::parse("receiveHTTP", "Unknown Transfer-Encoding");
        auto body = readChunkedBody(conn, maxRequestBody);
        // Compares with the same error readChunkedBody returns, since both come from
        // chunksCutShort(), and rewords it as a browser that hung up. Other failures pass
        // unchanged.
        if (!body && body.error() == chunksCutShort())
            return requestCutShort("its chunked body stopped before the last chunk");
        return body;
    }
    auto length = findHeader(headers, "Content-Length");
    // Without a length there is no body. Reading to the end instead would wait on a browser that
    // keeps the connection open for its answer.
    if (!length) return std::string();
    std::size_t digits = 0;
    while (digits < length->size() && (*length)[digits] >= '0' && (*length)[digits] <= '9') ++digits;
    if (digits == 0) return ReadError::parse("unrecognized Content-Length value", *length);
    std::size_t count = 0;
    bool tooLarge = false;
    // Stops at the first digit that takes count past maxRequestBody, so a long row of digits
    // cannot overflow it. "123" builds up as 1, 12, 123.
    for (std::size_t i = 0; i < digits && !tooLarge; ++i) {
        count = count * 10 + static_cast<std::size_t>((*length)[i] - '0');
        tooLarge = count > maxRequestBody;
    }
    if (tooLarge) return ReadError::parse("receiveHTTP", "Request body too large: " + *length);
    std::string body = conn.readBlock(count);
    if (body.size() < count)
        return requestCutShort("its body stopped after " + std::to_string(body.size()) + " of " +
                               std::to_string(count) + " bytes");
    return body;
}
}  // namespace

ReadError requestCutShort(std::string_view what) {
    // Uses the Misc kind, which keeps a browser that went away apart from a malformed request.
    return ReadError::misc("the browser closed the connection before its request was whole: " + std::string(what));
}

ReadError requestHeadTooLarge() { return ReadError::parse("receiveHTTP", "Request head too large"); }

// The same steps as readRequestHeadLines, over bytes that are all there.
bool requestHeadComplete(std::string_view bytes) {
    // True means that reading the head needs no further bytes, either because it is whole or
    // because it already breaks a limit; false means more must come. "\r\nGET / HTTP/1.1\r\n\r\n"
    // skips 2 bytes, counts a line of 16 and ends at the last empty line. A change to the limits
    // or line rules of readRequestHeadLines has to be made here too.
    std::size_t lines = 0, total = 0, pos = 0;
    for (;;) {
        std::size_t limit = nextHeadLineLimit(lines, total);
        if (limit == 0) return true;
        std::size_t newline = bytes.find('\n', pos);
        // An unfinished line settles the matter only once it is longer than allowed, the point at
        // which readLine would throw TooLarge.
        if (newline == std::string_view::npos) return bytes.size() - pos > limit;
        std::size_t length = newline + 1 - pos;
        if (length > limit) return true;
        std::string_view line = bytes.substr(pos, length);
        total += length;
        pos = newline + 1;
        if (line == "\n" || line == "\r\n") {
            if (lines == 0) continue;
            return true;
        }
        if (lines == maxHeadLines) return true;
        ++lines;
    }
}

Result<Request> receiveHTTP(Stream& conn, std::optional<std::chrono::steady_clock::time_point> headDeadline) {
    Result<std::vector<std::string>> lines = [&] {
        // Lives only inside the lambda, so the deadline is lifted before the body is read; there
        // just the stream's own read timeout applies.
        ReadDeadline headOnly(conn, headDeadline);
        return readRequestHeadLines(conn);
    }();
    if (!lines) return lines.error();

    auto head = parseRequestHead(lines.value());
    if (!head) return head.error();
    Request request;
    request.uri = std::move(head.value().uri);
    request.method = std::move(head.value().method);
    request.headers = std::move(head.value().headers);

    auto body = readRequestBody(conn, request.headers);
    if (!body) return body.error();
    request.body = std::move(body).value();
    return request;
}

void sendResponse(Stream& conn, const Response& response) {
    // Takes back the version that parseReplyHead stored as a header. The loop below leaves that
    // header out, as it is not meant for the wire.
    std::string head = findHeader(response.headers, "X-HTTP-Version").value_or("HTTP/1.1");
    head += ' ';
    // Digit by digit, so 4, 0, 4 gives "404".
    for (int digit : response.code) head += std::to_string(digit);
    head += ' ';
    head += response.reason;
    head += "\r\n";
    for (const auto& header : response.headers) {
        if (equalsNoCase(header.name, "X-HTTP-Version")) continue;
        head += header.name;
        head += ": ";
        head += header.value;
        head += "\r\n";
    }
    head += "\r\n";
    // The browser may have gone away; there is nobody left to tell.
    // Head and body leave in one flush: a second small segment would wait
    // for the browser's delayed acknowledgement of the first.
    try {
        conn.write(head);
        conn.write(response.body);
        conn.flush();
    } catch (...) {
    }
}

// Sends what is still buffered if possible; a failure there must not keep the socket from being
// closed.
void closeConnection(Stream& conn) {
    try {
        conn.flush();
    } catch (...) {
    }
    conn.close();
}

// Sends at once and lets IOError through, whereas sendResponse swallows it.
void writeText(Stream& conn, std::string_view text) {
    conn.write(text);
    conn.flush();
}

}  // namespace KoL::HttpLowlevel

namespace KoL::Printed {

void Printer<HttpLowlevel::ReadError>::print(std::string& out, const HttpLowlevel::ReadError& v, Pos pos) {
    using Kind = HttpLowlevel::ReadError::Kind;
    // Closed and Reset print as bare names, Parse and Misc with their text as argument. A new kind
    // needs its own case, or it prints nothing.
    switch (v.kind) {
    case Kind::Closed:
        printAlternative(out, pos, "ErrorClosed", {});
        return;
    case Kind::Reset:
        printAlternative(out, pos, "ErrorReset", {});
        return;
    case Kind::Parse:
        printAlternative(out, pos, "ErrorParse", {showArg(v.text)});
        return;
    case Kind::Misc:
        printAlternative(out, pos, "ErrorMisc", {showArg(v.text)});
        return;
    }
}

}  // namespace KoL::Printed

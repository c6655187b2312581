// HTTP/1.1 on the wire, both directions: requests to the game servers and
// their replies (used by KoL/Network), and the one request and response of a
// browser connection (used by the local server). Written byte for byte.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Errors.h"
#include "Core/Printed.h"
#include "Core/Uri.h"
#include "Core/Values.h"

namespace KoL::HttpLowlevel {

// ---------------------------------------------------------------------------
// Limits on what a peer can make us buffer or wait for.

// A head holds at most maxHeadBytes bytes, its empty last line included, and
// at most maxHeadLines lines besides that one (the request or status line and
// the header lines).
inline constexpr std::size_t maxHeadBytes = 64 * 1024;             // a request or reply head
inline constexpr std::size_t maxHeadLines = 100;
inline constexpr std::size_t maxRequestBody = 16 * 1024 * 1024;    // from the browser
inline constexpr std::size_t maxReplyBody = 64 * 1024 * 1024;      // from a game server
inline constexpr std::size_t maxChunkSizeDigits = 16;
inline constexpr int maxInterimReplies = 20;                       // 1xx and 417 in a row

// How long one connect, one read wait or one write wait may take. There are
// no process-wide values: whoever makes a connection says how long its waits
// may take (the Runtime for the browser's and the game's, the game-data
// update for its downloads, a test for its own).
struct Timeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds read{60000};
    std::chrono::milliseconds write{60000};
    // How long a browser may take over its whole request head, counted from
    // the start of its connection: the read time-out alone lets a browser
    // that trickles a byte now and then hold its connection for ever.
    std::chrono::milliseconds browserHead{30000};
};

// Ends, at once, every wait of the connections that hold it, now and until
// resume: its owner (the Runtime) is stopping and nobody is to be held by a
// peer. Each wait polls its descriptor beside the socket's.
class WaitInterrupt {
public:
    WaitInterrupt();  // an IOError when no descriptor can be had
    ~WaitInterrupt();
    WaitInterrupt(const WaitInterrupt&) = delete;
    WaitInterrupt& operator=(const WaitInterrupt&) = delete;

    void interrupt() noexcept;
    void resume() noexcept;
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_relaxed); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> interrupted_{false};
};

// What bounds the waits of one connection: its time-outs, and the interrupt
// of its owner (none: its waits end by time only).
struct WaitBounds {
    Timeouts timeouts;
    std::shared_ptr<const WaitInterrupt> interrupt;
};

// Waits until the socket is ready for `events` (poll's) or the deadline
// passes: 1 ready, 0 timed out, -1 failed (errno set; ECANCELED once the
// interrupt, when there is one, is set). Every wait of this layer and of the
// connections goes through here.
int waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, const WaitInterrupt* interrupt);

// ---------------------------------------------------------------------------
// Sockets and byte streams

// Owns one file descriptor and closes it.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// A line or a read to the end grew past the limit its reader allowed.
class TooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A buffered read-write byte stream over a connected socket. Every wait for
// the peer is bounded by the stream's time-outs (an IOError when they run
// out); a failed write is an IOError too.
class Stream {
public:
    // The interrupt, when given, ends the stream's waits at once while set.
    Stream(Socket socket, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout,
           std::shared_ptr<const WaitInterrupt> interrupt = nullptr);
    ~Stream() = default;
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;

    // Bytes up to and including the next "\n". At the end of the stream the
    // bytes read so far (without "\n"), or nothing when there were none. More
    // than `limit` bytes without a "\n" raise TooLarge.
    std::optional<std::string> readLine(std::size_t limit);
    // Exactly `count` bytes, fewer only at the end of the stream.
    std::string readBlock(std::size_t count);
    // Everything up to the end of the stream; more than `limit` bytes raise
    // TooLarge (nothing past the limit is buffered).
    std::string readAll(std::size_t limit);

    void write(std::string_view bytes);
    void flush();
    void close();
    // The socket, taken out of the stream, which is then closed; what was
    // not flushed is dropped.
    Socket detach();
    bool isOpen() const { return socket_.valid(); }
    int fd() const { return socket_.fd(); }

    // Bytes already taken from the socket by whoever waited for them (the
    // server's head-gathering loop), to be read before anything else; with
    // `ended` the peer's end of the stream came right after them.
    void preload(std::string bytes, bool ended);
    // How many bytes have come in from the peer, preloaded ones included.
    std::size_t bytesReceived() const { return received_; }

    void setTimeouts(std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout);
    // Every wait to read ends by this time too, however the bytes trickle in
    // (no such bound when empty).
    void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    bool fill();  // false at the end of the stream
    bool interrupted() const;

    Socket socket_;
    std::chrono::milliseconds readTimeout_;
    std::chrono::milliseconds writeTimeout_;
    std::shared_ptr<const WaitInterrupt> interrupt_;
    std::optional<std::chrono::steady_clock::time_point> readDeadline_;
    std::string in_;
    std::size_t inPos_ = 0;
    std::string out_;
    bool eof_ = false;
    std::size_t received_ = 0;
};

// ---------------------------------------------------------------------------
// Messages

// One header: a known name in its canonical form ("Content-Length"), or a
// custom name as received.
struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The canonical form of a known header name (matched without regard to
// case); any other name unchanged.
std::string canonicalHeaderName(std::string_view name);
// The value of the first header of that name (compared without case).
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

struct Method {
    enum class Kind { HEAD, PUT, GET, POST, DELETE, OPTIONS, TRACE, CONNECT, Custom };
    Kind kind = Kind::GET;
    std::string custom;  // the request-line word of a custom method

    static Method fromWord(std::string_view word);  // exact, case-sensitive
    std::string word() const;
    friend bool operator==(const Method&, const Method&) = default;
};

struct Request {
    Uri uri;
    Method method;
    Headers headers;
    std::string body;
};

using StatusCode = std::array<int, 3>;

struct Response {
    StatusCode code{2, 0, 0};
    std::string reason;
    Headers headers;
    std::string body;
};

// The failures of reading a message.
struct ReadError {
    enum class Kind { Closed, Parse, Reset, Misc };
    Kind kind = Kind::Closed;
    std::string text;  // Parse and Misc only

    static ReadError closed() { return {Kind::Closed, {}}; }
    static ReadError misc(std::string_view text) { return {Kind::Misc, std::string(text)}; }
    // "<where> <detail>", as the failures of this layer read.
    static ReadError parse(std::string_view where, std::string_view detail);
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The browser ended its side of the connection before its request was whole;
// `what` says how far it came. Nothing of such a request is carried out.
ReadError requestCutShort(std::string_view what);
// A browser's head past maxHeadBytes or maxHeadLines; the server answers it
// with 431.
ReadError requestHeadTooLarge();

// A value read, or the failure. Printed (when failed) as a `Left`.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<1>, std::move(value)) {}
    Result(ReadError error) : v_(std::in_place_index<0>, std::move(error)) {}

    bool ok() const { return v_.index() == 1; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<1>(v_); }
    T& value() & { return std::get<1>(v_); }
    T&& value() && { return std::get<1>(std::move(v_)); }
    const ReadError& error() const { return std::get<0>(v_); }

private:
    std::variant<ReadError, T> v_;
};

// `Left (ErrorParse "...")`, `Left ErrorClosed`: the printed form of a failed result.
std::string printedFailure(const ReadError& error);

// The parsed head of a reply.
struct ReplyHead {
    StatusCode code{0, 0, 0};
    std::string codeText;  // the code word as received
    bool codeValid = false;
    std::string reason;
    Headers headers;
};

// ---------------------------------------------------------------------------
// Towards the game servers

// GET without fields, a form POST with them; normalised: a "Host" header in
// front, the target cut down to path, query and fragment. The URI as passed
// in comes back first.
std::pair<Uri, Request> buildRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                                     const Uri& uri, const FormFields& fields);
// The request line and headers, ending with the blank line.
std::string requestHeadText(const Request& request);

// One line with "\n" as its ending; ErrorClosed when nothing is left, a
// parse failure past the head size limit.
Result<std::string> readReplyLine(Stream& conn);
std::string readReplyBlock(Stream& conn, std::size_t count);
// The head's lines up to and including the "\r\n" line; ErrorClosed when the
// stream ends first. A head past the size limits is a parse failure.
Result<std::vector<std::string>> readHeadLines(Stream& conn);
Result<ReplyHead> parseReplyHead(const std::vector<std::string>& lines);
Result<ReplyHead> readReplyHead(Stream& conn);
// Up to the end of the stream, bounded by the reply body limit.
Result<std::string> readToEnd(Stream& conn);
// The rest of the reply after its head, as its code and headers require.
Result<Response> switchResponse(Stream& conn, bool bodySent, Result<ReplyHead> head, const Request& request);
// A chunked body, the trailers dropped; `limit` bounds the joined chunks.
Result<std::string> readChunkedBody(Stream& conn, std::size_t limit = maxReplyBody);

HeaderPairs headerPairs(const Headers& headers);

// ---------------------------------------------------------------------------
// Towards the browser

// Header lines (with their endings) to headers: continuation lines joined,
// lines without ":" dropped, values trimmed, known names canonical.
Headers parseHeaderLines(const std::vector<std::string>& lines);

struct RequestHead {
    Method method;
    Uri uri;
    Headers headers;
};
Result<RequestHead> parseRequestHead(const std::vector<std::string>& lines);
// Whether receiveHTTP, given these first bytes of a browser connection, reads
// its head (or fails on it) without waiting for more: the empty line that
// ends the head is in, or the head is already past the size limits. The
// server's head-gathering loop asks after every read.
bool requestHeadComplete(std::string_view bytes);
// One request from the browser, whole: its head up to the empty line and its
// body as long as its Content-Length says (or up to its last chunk). The end
// of the stream before that is requestCutShort, or ErrorClosed when not a
// byte came. The time-outs of the stream bound each wait. The head (request
// line and headers) must be in by `headDeadline` as well, when one is given;
// the body's reads have the stream's time-outs only. A wait that runs out is
// an IOError.
Result<Request> receiveHTTP(Stream& conn,
                            std::optional<std::chrono::steady_clock::time_point> headDeadline = std::nullopt);
// Writes the response as it is: nothing is added; write failures are ignored.
void sendResponse(Stream& conn, const Response& response);
void closeConnection(Stream& conn);
void writeText(Stream& conn, std::string_view text);

}  // namespace KoL::HttpLowlevel

namespace KoL::Printed {
template <>
struct Printer<HttpLowlevel::ReadError> {
    static void print(std::string& out, const HttpLowlevel::ReadError& v, Pos pos);
};
}  // namespace KoL::Printed

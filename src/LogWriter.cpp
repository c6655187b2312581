#include "LogWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Settings.h"
#include "Core/Threads.h"
#include "KoL/Util.h"
#include "LogWriter/LogFiles.h"

namespace LogWriter {

using KoL::UtcTime;

namespace {

const std::string debugLogFile = "debug-log.txt";
const std::string luaLogFile = "lua-log.txt";
const std::string httpLogFile = "http-log.txt";
const std::string timingLogFile = "timing-log.txt";
const std::string downloadLogFile = "files-downloaded.txt";

// The log writer's open files, on the writer thread only.
thread_local LogFiles* writerFiles = nullptr;

// On the writer thread a line joins the lines of its wake-up; off it (a
// direct call) it is written at once.
void appendLine(const std::string& path, const std::string& text, bool bounded) {
    if (path.find('\0') != std::string::npos)
        throw KoL::IOError("appendLineToFile: path contains a NUL character: " + KoL::Printed::show(path));
    if (writerFiles) return writerFiles->append(path, text, bounded);
    LogFiles once(std::numeric_limits<std::uint64_t>::max());
    once.append(path, text, false);
}

// Every line of the plain log files leaves through here. Request URIs reach
// these lines from many places; a password or challenge response in a query
// is blanked here, on the writer thread, once for all of them.
void appendPlainLogLine(const std::string& path, std::string line) {
    appendLine(path, KoL::Util::redactUriCredentials(std::move(line)), true);
}

// Runs a line write whose failure is reported on the console under its own
// label instead of reaching the writer.
void guardedAppend(const std::string& label, const std::string& path, std::string line) {
    KoL::runReported(label, [&] { appendPlainLogLine(path, std::move(line)); });
}

void queueAppend(const RefType& ref, std::string path, std::string line) {
    enqueue_log(ref, [path = std::move(path), line = std::move(line)]() mutable {
        appendPlainLogLine(path, std::move(line));
    });
}

// A turn-log name is a plain file name: it must not reach outside its folder.
void checkLogFileName(const std::string& name) {
    if (!KoL::Util::isPlainFileName(name))
        throw KoL::UserError("write_log_file: not a plain file name: " + KoL::Printed::show(name));
}

}  // namespace

void appendLineToFile(const std::string& path, const std::string& text) { appendLine(path, text, false); }

long long logLimitMiB() {
    return KoL::Settings::wholeNumber("TARNWICK_LOG_LIMIT", KoL::Util::lookupEnvVar("TARNWICK_LOG_LIMIT"),
                                      defaultLogLimitMiB, 1, maxLogLimitMiB, "MiB");
}

void startLogWriter(const std::shared_ptr<LogChannel>& channel) {
    // The writer holds the channel by address: the channel owns the writer
    // and joins it when it goes.
    LogChannel* actions = channel.get();
    const std::uint64_t limitBytes = static_cast<std::uint64_t>(logLimitMiB()) << 20;
    channel->attachWriter(KoL::spawn("writelog error: ", [actions, limitBytes] {
        LogFiles files(limitBytes);
        writerFiles = &files;
        auto run = [](const LogAction& action) { KoL::runReported("writelog error: ", action); };
        // The lines of a page come in a burst: the writer lets them gather
        // for a moment and writes everything queued by then in one go.
        constexpr std::size_t maxBatch = 4096;
        constexpr auto gatherTime = std::chrono::milliseconds(2);
        while (auto action = actions->next()) {
            run(*action);
            std::this_thread::sleep_for(gatherTime);
            while (files.pendingLines() < maxBatch)
                if (auto more = actions->takeFor(std::chrono::milliseconds(0)))
                    run(*more);
                else
                    break;
            files.flush();
        }
        writerFiles = nullptr;
    }));
}

bool drainLogChannel(const std::shared_ptr<LogChannel>& channel, std::chrono::milliseconds limit) {
    // The writer runs actions in order, so once this marker has run, every
    // action queued before it has run too.
    auto done = std::make_shared<KoL::Sync::HandOff<bool>>();
    channel->put([done] {
        if (writerFiles) writerFiles->flush();
        done->put(true);
    });
    try {
        return done->takeFor(limit);
    } catch (const KoL::Sync::TimeoutError&) {
        return false;
    }
}

void enqueue_log(const RefType& ref, LogAction action) { ref.logChannel()->put(std::move(action)); }

void log_debug_msg(const RefType& ref, const std::string& message) {
    // The time is taken here and printed by the writer, off the page road.
    enqueue_log(ref, [at = UtcTime::now(), message]() mutable {
        std::string line = "[" + KoL::Printed::show(at);
        if (line.size() < 36) line.append(36 - line.size(), ' ');
        line += "] ";
        line += message;
        guardedAppend("log_debug_msg error:", debugLogFile, std::move(line));
    });
}

namespace {
// "%.1f" without the formatting call, for the values a log line shows. Ten
// times a double is exact in a long double (53 + 3 bits of mantissa), and
// rounding that to a whole number to nearest, ties to even, is how printf
// rounds the exact value to one decimal. Anything else gives no answer.
std::optional<std::string> tenthsText(double value, int width) {
    static_assert(std::numeric_limits<long double>::digits >= 57);
    if (!std::isfinite(value) || std::fabs(value) >= 1e15) return std::nullopt;
    long double tenths = std::rintl(std::fabs(static_cast<long double>(value)) * 10);
    auto whole = static_cast<std::uint64_t>(tenths);
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, whole / 10).ptr;
    *end++ = '.';
    *end++ = static_cast<char>('0' + whole % 10);
    std::size_t length = static_cast<std::size_t>(end - digits) + (std::signbit(value) ? 1 : 0);
    std::string text(width > 0 && length < static_cast<std::size_t>(width) ? width - length : 0, ' ');
    if (std::signbit(value)) text += '-';
    return text.append(digits, end);
}
}  // namespace

std::string formatMilliseconds(double milliseconds, int width) {
    if (auto text = tenthsText(milliseconds, width)) return std::move(*text);
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%*.1f", width, milliseconds);
    if (n < 0) return "?";
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
    // A value too wide for the buffer (only absurd intervals are).
    std::string wide(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(wide.data(), wide.size(), "%*.1f", width, milliseconds);
    wide.resize(static_cast<std::size_t>(n));
    return wide;
}

void log_timing(const RefType& ref, const std::string& debugText, const std::string& timingLine) {
    log_debug_msg(ref, debugText);
    queueAppend(ref, timingLogFile, timingLine);
}

void write_log_file(const RefType& ref, bool detailed, const std::string& name, const std::string& text) {
    write_log_file_deferred(ref, detailed, name, [text] { return text; });
}

void write_log_file_deferred(const RefType& ref, bool detailed, const std::string& name,
                             std::function<std::string()> makeText) {
    log_debug_msg(ref, "writing log: " + name);
    checkLogFileName(name);
    // The directory is made here, on the calling thread, so that a data
    // directory that cannot be created fails the caller, not the writer.
    std::string path = KoL::Util::dataFilePath(detailed ? "detailed log" : "log", name);
    enqueue_log(ref, [path = std::move(path), makeText = std::move(makeText)] { appendLineToFile(path, makeText()); });
}

void append_log_line(const RefType& ref, const std::string& name, const std::string& text) {
    queueAppend(ref, name, text);
}

namespace detail {

void queueLuaLogLine(const RefType& ref, const std::string& message, const UtcTime& start, const UtcTime& end) {
    std::string line = "[" + formatMilliseconds(KoL::millisecondsBetween(end, start)) + "ms] " + message;
    enqueue_log(ref, [line]() mutable { guardedAppend("lua_log_line error:", luaLogFile, std::move(line)); });
    log_debug_msg(ref, "lua-log: " + line);
}

UtcTime beginRetrieval(const RefType& ref, const std::string& description, RetrievalCell& cell) {
    log_debug_msg(ref, "log-retrieval/start: " + description);
    UtcTime start = UtcTime::now();
    std::optional<UtcTime> previous = cell.get();
    std::string line = previous ? "[" + formatMilliseconds(KoL::millisecondsBetween(start, *previous)) +
                                      "ms wait]   ... doing " + description
                                : "[          start]   ... doing " + description;
    queueAppend(ref, httpLogFile, line);
    lua_log_line(ref, line, [] {});
    log_debug_msg(ref, "log-retrieval/action: " + line);
    return start;
}

void endRetrieval(const RefType& ref, const std::string& description, RetrievalCell& cell, const UtcTime& start) {
    UtcTime end = UtcTime::now();
    cell.set(end);
    std::string line = "[" + formatMilliseconds(KoL::millisecondsBetween(end, start)) + "ms load] " + description;
    queueAppend(ref, httpLogFile, line);
    lua_log_line(ref, line, [] {});
    log_debug_msg(ref, "log-retrieval/done: " + line);
}

void queueFileDownload(const RefType& ref, const std::string& printedA, const std::string& printedB) {
    log_debug_msg(ref, "retrieve file: " + printedA);
    queueAppend(ref, downloadLogFile, printedA + "  " + printedB);
}

}  // namespace detail

}  // namespace LogWriter

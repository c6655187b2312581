// The log channel's writer thread and the log operations that queue lines on
// it (debug, script, http, timing, download and turn-log files). Every part of
// the proxy that logs calls these; none of them writes a file itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Core/Printed.h"
#include "Core/Sync.h"
#include "Core/Time.h"
#include "KoL/UtilTypes.h"

namespace LogWriter {

using KoL::LogAction;
using KoL::LogChannel;
using KoL::RefType;
using RetrievalCell = KoL::Sync::Cell<std::optional<KoL::UtcTime>>;

// Starts the one writer thread of a channel, owned by the channel. It runs
// every queued action in order until the channel goes; a failing action
// prints "writelog error: " and its description, and the writer goes on.
// Fails (UserError) when TARNWICK_LOG_LIMIT does not read.
void startLogWriter(const std::shared_ptr<LogChannel>& channel);

// Waits at most `limit` until every action queued before the call has run.
// True when they all ran in time. Only the writer of the channel runs them.
bool drainLogChannel(const std::shared_ptr<LogChannel>& channel, std::chrono::milliseconds limit);

// Appends the text and a newline to the file (created owner-only when
// missing), whole or not at all; on the writer thread with the lines of its
// wake-up, elsewhere at once. A file that cannot be opened or written loses
// the line, and the console is told once (LogWriter/LogFiles.h).
void appendLineToFile(const std::string& path, const std::string& text);

// TARNWICK_LOG_LIMIT, the MiB past which a plain log begins anew
// (LogWriter/LogFiles.h): 64 when unset or empty. A value that is not a whole
// number from 1 to 1048576 fails with a UserError naming the variable, the
// value and what it must be. The writer reads it once, when it starts.
long long logLimitMiB();

void enqueue_log(const RefType& ref, LogAction action);
void log_debug_msg(const RefType& ref, const std::string& message);
void log_timing(const RefType& ref, const std::string& debugText, const std::string& timingLine);
void write_log_file(const RefType& ref, bool detailed, const std::string& name, const std::string& text);
// The same, with the text made on the writer thread: a turn-log line prints a
// whole page and two copies of the state, work the page road need not wait for.
void write_log_file_deferred(const RefType& ref, bool detailed, const std::string& name,
                             std::function<std::string()> makeText);
void append_log_line(const RefType& ref, const std::string& name, const std::string& text);

// A milliseconds value with one digit after the point, right-aligned in
// `width` characters ("%8.1f" in the log lines, "%7.1f" in the timing lines).
std::string formatMilliseconds(double milliseconds, int width = 8);

namespace detail {
void queueLuaLogLine(const RefType& ref, const std::string& message, const KoL::UtcTime& start,
                     const KoL::UtcTime& end);
KoL::UtcTime beginRetrieval(const RefType& ref, const std::string& description, RetrievalCell& cell);
void endRetrieval(const RefType& ref, const std::string& description, RetrievalCell& cell,
                  const KoL::UtcTime& start);
void queueFileDownload(const RefType& ref, const std::string& printedA, const std::string& printedB);
}  // namespace detail

// Runs the operation and logs how long it took to "lua-log.txt" (and the
// debug log). A failing operation logs nothing and its failure passes on.
template <class F>
auto lua_log_line(const RefType& ref, const std::string& message, F&& operation) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    KoL::UtcTime start = KoL::UtcTime::now();
    if constexpr (std::is_void_v<Result>) {
        operation();
        detail::queueLuaLogLine(ref, message, start, KoL::UtcTime::now());
    } else {
        Result result = operation();
        detail::queueLuaLogLine(ref, message, start, KoL::UtcTime::now());
        return result;
    }
}

// Runs a page retrieval between a start (or wait) line and a load line of
// "http-log.txt". The cell holds the end of the session's previous retrieval;
// a failing operation leaves it alone and writes no load line.
template <class F>
auto log_retrieval(const RefType& ref, const std::string& description, RetrievalCell& cell, F&& operation)
    -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    KoL::UtcTime start = detail::beginRetrieval(ref, description, cell);
    if constexpr (std::is_void_v<Result>) {
        operation();
        detail::endRetrieval(ref, description, cell, start);
    } else {
        Result result = operation();
        detail::endRetrieval(ref, description, cell, start);
        return result;
    }
}

// "files-downloaded.txt": the printed a, two blanks, the printed b.
template <class A, class B>
void log_file_download(const RefType& ref, const A& a, const B& b) {
    detail::queueFileDownload(ref, KoL::Printed::show(a), KoL::Printed::show(b));
}

}  // namespace LogWriter

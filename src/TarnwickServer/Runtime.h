// The one owner of everything that lives as long as the server: the log
// channel and its writer, the session database and the session map with the
// sessions' connection channels and status refreshers, the page and chat
// turns, the connection threads and the background work. runproxyserver
// makes one; the end-to-end tests make their own.
//
// Concurrency model
// -----------------
// Threads, each started through KoL::spawn by the object that owns it and
// joined when the runtime stops. What fails in a thread's body, a request's
// handler or a queued job is printed under that thread's or request's label
// through one catch-and-print path (KoL::runReported, Core/Threads.h):
// "proxyError IO: " / "proxyError Some: ", "mseq Some: ", "msw Some: ",
// "connchan error: ", "writelog error: ", "status retrieval error: ", ...
// - The main thread: start-up, then Runtime::serve, which opens the
//   listening socket (the runtime owns it), starts the connection pool and
//   waits for the stop.
// - Connection threads (ConnectionPool.h, up to 64, started as the loop runs
//   out of idle ones and kept for later ones). The idle ones wait together
//   in the pool's one event loop (epoll, edge-triggered, its state under the
//   loop's lock): the kernel wakes one per event, which accepts, reads what
//   came of a head, gives up on a head past its deadline, closes a
//   connection that asked for nothing or ended before its head was whole,
//   wakes one more idle thread while whole heads are left for the taking,
//   and waits a moment before accepting again when descriptors or memory
//   ran out. An idle browser connection so holds no thread. The thread that
//   finds a whole head leaves the loop and serves that one browser
//   connection, from its head to closing it. It
//   runs the page handler (or the chat handler) itself once the page turn
//   (the chat turn) is its own, and its channel exchanges itself once the
//   channel's turn is its own. It
//   owns everything of its request: the RefType, the state cell, the Lua
//   interpreters, the browser stream and the game connections (those it is
//   done with are closed after the browser connection).
// - The log writer (owned by the LogChannel): the only thread that writes
//   the log files (and begins a plain log anew past its limit); it runs the
//   queued log actions in order.
// - One status refresher per session entry (SessionDataType, started with
//   the entry's first page fetch): loads the api.php status after each fetch.
// - The background worker (BackgroundWork): the game-data check of each page
//   request, and the compression of old logs after a login.
// - The interpreter preparation threads of the scripting host, three side by
//   side (woken for the runs of a connection once the connection is closed,
//   or sooner when few fresh interpreters are left), and a connection
//   channel's own worker for items queued without a waiting thread (tests
//   only). The runtime owns the preparation and lends it to the handlers
//   (HandlerContext::scripts), which pass it to every script run; the
//   request record's page function carries it to process-page.lua. The
//   same context carries the stop that requestStop sets (an atomic flag, set
//   from the signal handler too): a running script reads it at its next
//   instructions, host calls and pattern steps, and ends. The flag outlives
//   the preparation, whose threads still read it while they close the
//   interpreters of finished runs. While a script runs, or its interpreter
//   closes, its thread has a timer whose signal reaches only that thread and
//   its interpreter (the hook gate, Scripting/LuaHookGate.cpp).
//
// Where data crosses threads, and who guards it:
// - The pool's event loop (HeadGathering: the connections whose heads are
//   coming, their deadlines, the whole heads not yet taken): its lock, held
//   by the idle connection thread the kernel woke while it does the loop's
//   work, never while it serves.
// - The page turn and the chat turn (Sync::Turn): page requests run one at a
//   time in arrival order; chat requests likewise, beside them.
// - Each connection channel's turn: its exchanges one at a time, in the order
//   they were queued.
// - The session map (its mutex): connection threads look up or create
//   entries. The session database (one connection; its lock is held for
//   every statement and for the swap of the connection): route lookups on
//   connection threads, the login's insert on the page handler. Either may
//   open the file anew (one put in its place; for the login, one removed)
//   or set a damaged one aside and begin a new one, so no statement ever
//   runs on a connection being closed.
// - Per session entry (SessionDataType): the status cache (its own lock),
//   statusLock (held by whoever loads the status: the page handler or the
//   refresher), lastRetrieval and itemDataCache (cells).
// - The log channel: many writers, one reader.
// - The time-outs and the wait interrupt (KoL::HttpLowlevel::WaitInterrupt),
//   the runtime's own and passed down, never reached through a global: to
//   the browser streams it makes, to the session map and so to every
//   connection channel and what the channels and the requests' one-shot
//   connections open, and to the game-data check's downloads. The stop sets
//   the interrupt (an atomic and an eventfd) from the stopping thread; every
//   thread's waits read it. Code outside a runtime (the start-up update,
//   tests) passes its own time-outs and no interrupt.
// - Process-wide, the exceptions to everything long-lived hanging off the
//   runtime, each guarding itself: the compiled patterns, the script texts
//   with their compiled chunks and each script kind's host-function names
//   (runs without a runtime, the tests', share them), the state files last
//   written, the game-data update's memory of its stamps (the update stamp
//   last found fresh, an attempt whose stamp a full disk refused), the Lua
//   binding's fixed pool of C entries, the hook gate's
//   signal handler and its check of the Lua library, each made once, and
//   the store of spare pools that the interpreters' own heaps take from and
//   give back to (Scripting/RegionHeap.cpp, its lock).
// - Memory: each interpreter takes its blocks from a heap of its own, mapped
//   for it and unmapped whole when it closes, so a script's memory (up to
//   its bound) goes back however the threads' shared heaps stand; the
//   threads share four of those (Platform::platformStartup), as each heap
//   holds its address space for good. A run stopped for memory is closed on
//   its own thread at once, before its page's answer is made.
// - Thread-locals, each a plain value or a pointer: a thread-local with a
//   destructor is registered with the C library at its first touch in each
//   thread, and when memory is short that registration ends the process.
//   The scopes a thread's work sets up (KoL::ThreadScope, or set and reset
//   around it): `runningScript` (the thread's script run, Lua/ScriptRun.cpp),
//   `deferringWakes` (the preparation whose wakes the thread holds back,
//   Lua/Interpreters.cpp), `deferredCloses` (the game connections a browser
//   connection closes at its end, KoL/Network.cpp), `recordingNames` (the
//   host-function names a registration records, Scripting/
//   LuaHostFunctions.cpp), `writerFiles` (the log writer's open files, on its
//   own thread, LogWriter.cpp), and `givenUp` and `downloadInterrupt` (the
//   game-data update's give-up flag and its server's interrupt,
//   HardcodedGameStuff/GameDataUpdate.cpp). Beside them: `watched` (the
//   interpreter that the hook gate's signal handler reads) and `threadTimer`
//   (the thread's timer for it, deleted as the thread ends by a key of the
//   threads library, whose first slots need no memory), in Scripting/
//   LuaHookGate.cpp; `lastSessionId` (the thread's last Cookie header and its
//   session id, in a fixed slot, KoL/Util.cpp); and `numbers` (the draws of
//   temporary file names, Platform.cpp).
// Nothing else is shared: records are copied, not shared, between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Sync.h"
#include "KoL/HttpLowlevel.h"
#include "Lua/Interpreters.h"
#include "TarnwickServer/BackgroundWork.h"
#include "TarnwickServer/ConnectionPool.h"
#include "TarnwickServer/Handler.h"
#include "TarnwickServer/Sessions.h"

namespace TarnwickServer {

class Runtime {
public:
    // Starts the log writer and queues the "runproxyserver" debug line. The
    // time-outs bound every wait on the game's connections and the browser's
    // head.
    Runtime(Handler pageHandler, Handler chatHandler, KoL::HttpLowlevel::Timeouts timeouts);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Listens on 127.0.0.1 and serves until a stop is asked for, then stops
    // everything and returns. A socket that cannot listen, or a session
    // database that cannot be opened, fails here.
    void serve(std::uint16_t port);
    // Asks serve to end; safe from any thread and from a signal handler.
    void requestStop() noexcept;
    // Stops and joins every thread the runtime started; the log lines
    // queued so far are written first (within a bounded wait).
    void stop();

    const std::shared_ptr<KoL::LogChannel>& logChannel() const { return logChannel_; }

private:
    void serveConnection(ArrivedConnection connection);

    Handler pageHandler_, chatHandler_;
    const KoL::HttpLowlevel::Timeouts timeouts_;
    // Set at the stop: every wait on a peer (browser, game, download) of the
    // runtime's threads then fails at once.
    const std::shared_ptr<KoL::HttpLowlevel::WaitInterrupt> waitInterrupt_;
    std::shared_ptr<KoL::LogChannel> logChannel_;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopRequested_{false};
    KoL::HttpLowlevel::Socket listener_;
    std::unique_ptr<SessionDatabase> database_;
    SessionMap sessions_;
    KoL::Sync::Turn pageTurn_, chatTurn_;
    BackgroundWork background_;
    Lua::InterpreterPreparation interpreters_;
    ConnectionPool pool_;
    bool stopped_ = false;
};

}  // namespace TarnwickServer

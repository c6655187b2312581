#include "Lua/Interpreters.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/Errors.h"
#include "Core/Threads.h"

namespace Lua {

namespace LM = Scripting::LuaModded;

namespace {

// Keeps a traceback of the failing script in a global; the error itself
// passes through unchanged.
const char* const messageHandlerSource =
    "local dtb = debug.traceback; return function(e) tarnwick_debug_traceback = dtb(\"\", 2) return e end";

// A fresh interpreter with the standard libraries and, at stack index 1, the
// message handler. Made ahead of the page road, what the host then puts in
// before the script runs (the script functions, the globals, a page text) is
// never garbage, so the collector's first cycle is set to start only well
// above that; from then on the collector runs with its usual pause. That
// takes a full cycle, worth it only off the page road.
LM::LuaStateOwner openedInterpreter(bool ahead) {
    // Ten times what the libraries, the message handler and the host entries
    // hold (27.5 KB).
    constexpr int firstCycleBytes = 280 * 1024;
    LM::LuaStateOwner owner;
    if (ahead) {
        // The cycle runs before the libraries are opened, while next to
        // nothing is live: it is then short, and opening them makes no
        // collector steps either.
        int live = LM::gc(owner, LM::GCCONTROL::GCCOUNT, 0) * 1024 + LM::gc(owner, LM::GCCONTROL::GCCOUNTB, 0);
        int usualPause = LM::gc(owner, LM::GCCONTROL::GCSETPAUSE, firstCycleBytes / std::max(live, 1024) * 100);
        LM::gc(owner, LM::GCCONTROL::GCCOLLECT, 0);
        LM::gc(owner, LM::GCCONTROL::GCSETPAUSE, usualPause);
    }
    LM::openBoundedLibs(owner);
    LM::loadstring(owner, messageHandlerSource);
    LM::pcall(owner, 0, 1, 0);
    if (ahead) LM::prepareHostFunctions(owner);
    return owner;
}

}  // namespace

LM::LuaStateOwner freshInterpreter(InterpreterPreparation* prepared) {
    if (prepared) return prepared->take();
    return openedInterpreter(false);
}

// Closing an interpreter frees everything its run made (a big script's
// functions among it); with a preparation at hand that is done on its threads.
void retireInterpreter(InterpreterPreparation* prepared, LM::LuaStateOwner& owner) noexcept {
    if (!prepared || !owner.get()) return;
    LM::retireHostFunctions(owner.get());
    prepared->retire(std::move(owner));
}

ScriptSource ScriptTexts::read(const std::string& path) {
    std::optional<Platform::FileIdentity> identity = Platform::fileIdentity(path);
    if (!identity) throw KoL::IOError(path + ": cannot open script (" + std::strerror(ENOENT) + ")");
    const Platform::FileIdentity& stamp = *identity;
    {
        std::lock_guard lock(mutex_);
        auto it = texts_.find(path);
        if (it != texts_.end() && it->second.stamp == stamp) return {it->second.text, it->second.chunk, stamp};
    }
    auto text = std::make_shared<const std::string>(Platform::readWholeFile(path));
    if (std::time(nullptr) - stamp.changed >= settledSeconds && static_cast<std::size_t>(stamp.size) == text->size()) {
        std::lock_guard lock(mutex_);
        texts_[path] = Entry{stamp, text, nullptr};
        return {text, nullptr, stamp};
    }
    return {text, nullptr, std::nullopt};
}

void ScriptTexts::keepChunk(const std::string& path, const Platform::FileIdentity& stamp, std::string chunk) {
    std::lock_guard lock(mutex_);
    auto it = texts_.find(path);
    if (it != texts_.end() && it->second.stamp == stamp && !it->second.chunk)
        it->second.chunk = std::make_shared<const std::string>(std::move(chunk));
}

ScriptTexts& scriptTexts() {
    static ScriptTexts* texts = new ScriptTexts;  // lives as long as the process
    return *texts;
}

KindHostNames& kindHostNames() {
    static KindHostNames* names = new KindHostNames;  // lives as long as the process
    return *names;
}

InterpreterPreparation::InterpreterPreparation() {
    for (int i = 0; i < interpretersAhead; ++i) wanted_.put(true);
    try {
        threads_.reserve(preparationThreads);
        for (int i = 0; i < preparationThreads; ++i)
            threads_.push_back(KoL::spawn("interpreter preparation error: ", [this] { prepareLoop(); }));
    } catch (...) {
        wanted_.close();  // the threads already started end, and are joined
        threads_.clear();
        throw;
    }
}

InterpreterPreparation::~InterpreterPreparation() {
    wanted_.close();
    threads_.clear();  // joins
}

void InterpreterPreparation::retire(Scripting::LuaModded::LuaStateOwner used) { retired_.put(std::move(used)); }

namespace {
// The preparation whose wakes this thread defers, if any.
thread_local InterpreterPreparation* deferringWakes = nullptr;
}  // namespace

InterpreterPreparation::DeferredWakes::DeferredWakes(InterpreterPreparation& preparation)
    : preparation_(preparation), scope_(deferringWakes, &preparation) {}

// The outermost scope of the preparation wakes it.
InterpreterPreparation::DeferredWakes::~DeferredWakes() {
    if (scope_.outer() != &preparation_) preparation_.wanted_.wakeReader();
}

void InterpreterPreparation::want(bool fresh) {
    if (deferringWakes == this && ready_.size() >= 2)
        wanted_.putQuietly(fresh);
    else
        wanted_.put(fresh);
}

Scripting::LuaModded::LuaStateOwner InterpreterPreparation::take() {
    if (auto ready = ready_.takeFor(std::chrono::milliseconds(0))) {
        want(true);
        return std::move(*ready);
    }
    return openedInterpreter(false);
}

std::optional<Scripting::LuaModded::LuaStateOwner> InterpreterPreparation::takeLoaded(
    const std::string& path, const std::shared_ptr<const std::string>& chunk,
    const std::shared_ptr<const std::vector<std::string>>& hostNames) {
    std::optional<LM::LuaStateOwner> taken;
    std::deque<LM::LuaStateOwner> stale;
    {
        auto loaded = loaded_.lock();
        LoadedAhead& ahead = (*loaded)[path];
        if (ahead.chunk != chunk) {
            // Loads of the old chunk still under way are dropped as they end.
            stale.swap(ahead.ready);
            ahead.chunk = chunk;
            ahead.loading = 0;
            ahead.depth = 1;
        } else {
            // The chunk is on its way already: it comes sooner than a load
            // started now would.
            bool waited = ahead.ready.empty() && ahead.loading > 0;
            if (waited)
                loaded.waitFor(loadingWait, [&](const LoadedScripts&) {
                    return !ahead.ready.empty() || ahead.loading == 0 || ahead.chunk != chunk;
                });
            if (ahead.chunk == chunk && !ahead.ready.empty()) {
                taken = std::move(ahead.ready.front());
                ahead.ready.pop_front();
            }
            // This script's runs come faster than one load: its next ones
            // are loaded side by side.
            if (waited || !taken) ahead.depth = std::min(ahead.depth + 1, mostLoadedAhead);
        }
        ahead.hostNames = hostNames;
        ahead.wanted = true;
        ahead.wantedAt = ++wantCount_;
        loadWanted_ = true;
    }
    for (LM::LuaStateOwner& used : stale) retire(std::move(used));
    want(false);
    return taken;
}

bool InterpreterPreparation::anyLoadWanted(const LoadedScripts& loaded) {
    for (const auto& [name, ahead] : loaded)
        if (ahead.wantsLoad()) return true;
    return false;
}

// Loads the chunk wanted longest into a fresh interpreter, outside the lock:
// a big chunk takes milliseconds. Another thread is then woken for the next
// load wanted meanwhile.
void InterpreterPreparation::loadOneAhead() {
    std::string path;
    std::shared_ptr<const std::string> chunk;
    std::shared_ptr<const std::vector<std::string>> hostNames;
    bool more;
    {
        auto loaded = loaded_.lock();
        LoadedAhead* first = nullptr;
        for (auto& [name, ahead] : *loaded)
            if (ahead.wantsLoad() && (!first || ahead.wantedAt < first->wantedAt)) {
                first = &ahead;
                path = name;
            }
        if (first) {
            chunk = first->chunk;
            hostNames = first->hostNames;
            ++first->loading;
        }
        more = anyLoadWanted(*loaded);
        loadWanted_ = more;
    }
    if (!chunk) return;
    // A small chunk loads in less time than waking another thread takes.
    if (more && chunk->size() >= bigChunkBytes) wanted_.put(false);
    std::optional<LM::LuaStateOwner> owner;
    try {
        owner = openedInterpreter(true);
        if (LM::load(*owner, *chunk, path) != 0)
            owner.reset();
        else if (hostNames)
            LM::declareHostFunctions(*owner, *hostNames);
    } catch (...) {
        owner.reset();
    }
    {
        auto loaded = loaded_.lock();
        LoadedAhead& ahead = (*loaded)[path];
        if (ahead.chunk == chunk) {
            --ahead.loading;
            bool kept = false;
            try {
                if (owner) ahead.ready.push_back(std::move(*owner));
                kept = owner.has_value();
            } catch (const std::bad_alloc&) {
                // closed below, outside the lock
            }
            if (!kept) ahead.wanted = false;  // asked for again by the next run
        }
        loadWanted_ = anyLoadWanted(*loaded);
    }
    loaded_.notifyAll();
}

// Interpreters are opened, and chunks loaded, as soon as the runs take
// theirs: each interpreter allocates from blocks of its own, so the work
// beside the runs costs them little, while a run that finds nothing ready
// does that work on the page road. A wanted chunk comes first, since loading
// a big one takes longest; used interpreters are closed in between.
void InterpreterPreparation::prepareLoop() {
    int owed = 0;
    while (!wanted_.closed()) {
        try {
            if (owed == 0 && !loadWanted_) {
                std::optional<bool> token = wanted_.next();
                if (!token) return;
                owed += *token ? 1 : 0;
            }
            while (auto token = wanted_.takeFor(std::chrono::microseconds(0))) owed += *token ? 1 : 0;
            // Closed on every turn, loads or not: while pages keep coming
            // there is always a chunk wanted, and the used interpreters would
            // pile up.
            while (auto used = retired_.takeFor(std::chrono::microseconds(0))) used->reset();
            if (loadWanted_) {
                loadOneAhead();
                continue;
            }
            if (owed > 0) {
                ready_.put(openedInterpreter(true));
                --owed;
            }
        } catch (...) {
            // Out of memory: the runs open their own until this recovers.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace Lua

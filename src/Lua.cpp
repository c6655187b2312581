#include "Lua.h"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "KoL/Console.h"
#include "KoL/Errors.h"
#include "KoL/Printed.h"
#include "KoL/Sync.h"
#include "KoL/Threads.h"
#include "KoL/Util.h"
#include "LogWriter.h"
#include "Platform.h"
#include "LuaApi.h"
#include "LuaGameData.h"
#include "Scripting/LuaModded.h"

namespace Lua {

namespace LM = Scripting::LuaModded;
using KoL::RefType;
using KoL::Uri;
using KoL::Printed::show;

namespace {

// ---------------------------------------------------------------------------
// The function sets of the kinds

using Registration = void (*)(LuaState, const RefType&);
using FunctionSet = std::vector<Registration>;

// Every kind gets these first.
const FunctionSet commonFunctions = {
    register_make_href,
    register_get_semirare_encounters,
    register_get_inventory_counts,
    register_get_status_info,
    register_get_item_data_by_id,
    register_get_item_data_by_name,
    register_get_fallback_choicespoilers,
    register_get_pulverize_groups,
    register_get_current_tarnwick_version,
    register_get_latest_tarnwick_version,
};

// Only intercept and automate fetch pages; the printer kind cannot write
// state; the chat kind has no page state at all and keeps its own.
const FunctionSet pageFetchingFunctions = {
    register_set_state,   register_get_state,          register_can_read_state,
    register_submit_page, register_parse_table_string, register_get_recipes,
};
const FunctionSet printerFunctions = {
    register_get_state,      register_reset_fight_state,  register_get_recipes,
    register_can_read_state, register_parse_table_string,
};
const FunctionSet processFunctions = {
    register_set_state,   register_get_state,      register_reset_fight_state,
    register_get_recipes, register_can_read_state, register_parse_table_string,
};
const FunctionSet chatFunctions = {
    register_get_character_name, register_get_player_id,      register_set_chat_state,
    register_get_chat_state,     register_parse_table_string,
};

const FunctionSet& functionsOf(const std::string& kind) {
    if (kind == "intercept" || kind == "automate") return pageFetchingFunctions;
    if (kind == "printer") return printerFunctions;
    if (kind == "process") return processFunctions;
    if (kind == "whenever") return chatFunctions;
    throw std::invalid_argument("unknown script kind " + show(kind));
}

// ---------------------------------------------------------------------------
// The runner

// Keeps a traceback of the failing script in a global; the error itself
// passes through unchanged.
const char* const messageHandlerSource =
    "local dtb = debug.traceback; return function(e) tarnwick_debug_traceback = dtb(\"\", 2) return e end";

const std::string_view* lookupGlobal(const Globals& globals, const std::string& name) {
    for (const auto& [n, v] : globals)
        if (n == name) return &v;
    return nullptr;
}

std::string runLogMessage(const std::string& path, const Globals& globals) {
    const std::string_view* pathGlobal = lookupGlobal(globals, "path");
    const std::string_view* params = lookupGlobal(globals, "params");
    const std::string_view* text = lookupGlobal(globals, "text");
    std::string message = "run_lua_code:" + path + " [" +
                          show(pathGlobal ? std::optional<std::string>(*pathGlobal) : std::nullopt) +
                          ", param length " + std::to_string(params ? params->size() : 0);
    message += text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]";
    return message;
}

// A script as the runner loads it: its text and, once that text compiled
// while the file stood settled, the compiled chunk.
struct ScriptSource {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::string> chunk;  // null: compile the text
    // The identity under which a chunk compiled from this text may be kept;
    // nothing while the file may still be changing.
    std::optional<Platform::FileIdentity> settled;
};

// Script files are read again whenever they may have changed. A file's
// status-change time moves on every write and cannot be set back, so a text
// read when that time lay well in the past stays good while the file keeps
// the same identity, size and times; a file changed in the last two seconds
// is read anew on every run, so no edit within the clock's resolution is
// missed. Beside each kept text goes its compiled chunk, so that an
// unchanged script is compiled once and not on every run.
class ScriptTexts {
public:
    ScriptSource read(const std::string& path) {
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

    // Keeps the chunk compiled from the text read under that identity, unless
    // the file was read anew meanwhile.
    void keepChunk(const std::string& path, const Platform::FileIdentity& stamp, std::string chunk) {
        std::lock_guard lock(mutex_);
        auto it = texts_.find(path);
        if (it != texts_.end() && it->second.stamp == stamp && !it->second.chunk)
            it->second.chunk = std::make_shared<const std::string>(std::move(chunk));
    }

private:
    static constexpr std::time_t settledSeconds = 2;

    struct Entry {
        Platform::FileIdentity stamp;
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const std::string> chunk;
    };

    std::mutex mutex_;
    std::map<std::string, Entry> texts_;
};

ScriptTexts& scriptTexts() {
    static ScriptTexts* texts = new ScriptTexts;  // lives as long as the process
    return *texts;
}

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
    LM::openlibs(owner);
    LM::loadstring(owner, messageHandlerSource);
    LM::pcall(owner, 0, 1, 0);
    if (ahead) LM::prepareHostFunctions(owner);
    return owner;
}

// The preparation the runs take their interpreters from, while one exists.
std::atomic<InterpreterPreparation*> activePreparation{nullptr};

LM::LuaStateOwner freshInterpreter() {
    if (InterpreterPreparation* prepared = activePreparation.load()) return prepared->take();
    return openedInterpreter(false);
}

// Closing an interpreter frees everything its run made (a big script's
// functions among it); with a preparation at hand that is done on its threads.
void retireInterpreter(LM::LuaStateOwner& owner) noexcept {
    InterpreterPreparation* prepared = activePreparation.load();
    if (!prepared || !owner.get()) return;
    LM::retireHostFunctions(owner.get());
    prepared->retire(std::move(owner));
}

struct RetiredAtExit {
    LM::LuaStateOwner& owner;
    ~RetiredAtExit() { retireInterpreter(owner); }
};

// The names of each kind's host functions in the order its runs register
// them, as the first run of the kind registered them; the interpreters made
// ahead for a script of the kind have their globals ready.
class KindHostNames {
public:
    std::shared_ptr<const std::vector<std::string>> of(const std::string& kind) {
        std::lock_guard lock(mutex_);
        auto found = names_.find(kind);
        return found == names_.end() ? nullptr : found->second;
    }
    void keep(const std::string& kind, const std::vector<std::string>& names) {
        std::lock_guard lock(mutex_);
        names_.try_emplace(kind, std::make_shared<const std::vector<std::string>>(names));
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::vector<std::string>>> names_;
};

KindHostNames& kindHostNames() {
    static KindHostNames* names = new KindHostNames;  // lives as long as the process
    return *names;
}

}  // namespace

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
    activePreparation = this;
}

InterpreterPreparation::~InterpreterPreparation() {
    InterpreterPreparation* self = this;
    activePreparation.compare_exchange_strong(self, nullptr);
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
        std::unique_lock lock(loadedMutex_);
        LoadedAhead& ahead = loaded_[path];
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
                loadedChanged_.wait_for(lock, loadingWait, [&] {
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

bool InterpreterPreparation::anyLoadWanted() const {
    for (const auto& [name, ahead] : loaded_)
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
        std::lock_guard lock(loadedMutex_);
        LoadedAhead* first = nullptr;
        for (auto& [name, ahead] : loaded_)
            if (ahead.wantsLoad() && (!first || ahead.wantedAt < first->wantedAt)) {
                first = &ahead;
                path = name;
            }
        if (first) {
            chunk = first->chunk;
            hostNames = first->hostNames;
            ++first->loading;
        }
        more = anyLoadWanted();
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
        std::lock_guard lock(loadedMutex_);
        LoadedAhead& ahead = loaded_[path];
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
        loadWanted_ = anyLoadWanted();
    }
    loadedChanged_.notify_all();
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

namespace {
// The bounds of a run, read from the environment on every run; unset or
// empty means the default. A value that does not read fails the run, naming
// the variable, rather than letting scripts run with a bound nobody chose.
std::variant<LM::ScriptBounds, std::string> configuredBounds() {
    LM::ScriptBounds bounds;
    auto setting = [](const char* name) {
        auto value = KoL::Util::lookupEnvVar(name);
        return value && !value->empty() ? value : std::nullopt;
    };
    if (auto text = setting("TARNWICK_SCRIPT_TIME_LIMIT")) {
        char* end = nullptr;
        double seconds = std::strtod(text->c_str(), &end);
        if (end == text->c_str() || *end != '\0' || !(seconds > 0) || seconds > 1e9)
            return "TARNWICK_SCRIPT_TIME_LIMIT is not a number of seconds above 0: " + show(*text);
        bounds.ownCodeSeconds = seconds;
    }
    if (auto text = setting("TARNWICK_SCRIPT_MEMORY_LIMIT")) {
        auto mib = KoL::Printed::readExact<long long>(*text);
        if (!mib || *mib <= 0 || *mib > (1LL << 30))
            return "TARNWICK_SCRIPT_MEMORY_LIMIT is not a whole number of MiB above 0: " + show(*text);
        bounds.memoryMiB = static_cast<std::size_t>(*mib);
    }
    return bounds;
}

// Loads the script as the chunk named after its own text (the name every
// message and traceback of the script cites). A compiled chunk carries that
// name and its line information, so loading it gives the same function as
// compiling the text, messages included; a text that does not compile is
// never kept and fails the same way on every run.
int loadScript(LuaState L, const std::string& path, const ScriptSource& script) {
    if (script.chunk) return LM::load(L, *script.chunk, path);
    int status = LM::loadstring(L, *script.text);
    if (status == 0 && script.settled) scriptTexts().keepChunk(path, *script.settled, LM::dump(L));
    return status;
}

// The text of an error value; a script may raise a value that has none.
std::string errorText(LuaState L, int index) {
    if (LM::isstring(L, index)) return LM::tostring(L, index);
    return "(error object is a " + LM::luaTypename(L, LM::luaTypeAt(L, index)) + " value)";
}

}  // namespace

RunResult run_lua_code(const std::string& kind, const std::string& path, const RefType& ref,
                       const Globals& globals) {
    const FunctionSet& kindFunctions = functionsOf(kind);
    try {
        LogWriter::lua_log_line(ref, runLogMessage(path, globals), [] {});
    } catch (...) {
        KoL::Console::line("run_lua_code error: " + KoL::describe(std::current_exception()));
    }

    auto bounds = configuredBounds();
    if (auto* problem = std::get_if<std::string>(&bounds)) {
        KoL::Console::line("run_lua_code error: " + *problem);
        return ScriptFailure{*problem, ""};
    }

    ScriptSource script = scriptTexts().read(path);

    // The interpreter comes with the standard libraries and the message
    // handler at index 1; it is closed on every way out, failures included.
    // A big script is loaded ahead of its run, off the page road.
    LM::LuaStateOwner owner(nullptr);
    bool loaded = false;
    std::shared_ptr<const std::vector<std::string>> hostNames = kindHostNames().of(kind);
    if (InterpreterPreparation* prepared = activePreparation.load(); prepared && script.chunk)
        if (auto ahead = prepared->takeLoaded(path, script.chunk, hostNames)) {
            owner = std::move(*ahead);
            loaded = true;
        }
    if (!owner.get()) owner = freshInterpreter();
    RetiredAtExit retired{owner};
    LuaState L = owner.get();
    auto registerKind = [&] {
        for (Registration reg : commonFunctions) reg(L, ref);
        for (Registration reg : kindFunctions) reg(L, ref);
    };
    if (!hostNames) {
        LM::HostFunctionNames registered;
        registerKind();
        kindHostNames().keep(kind, registered.names());
    } else {
        registerKind();
        if (!LM::declaredHostFunctionsBound(L)) {
            // Made ahead with globals this run does not make: the run gets
            // a fresh interpreter instead.
            retireInterpreter(owner);
            owner = freshInterpreter();
            loaded = false;
            L = owner.get();
            registerKind();
        }
    }
    for (const auto& [name, value] : globals) {
        LM::pushstring(L, value);
        LM::setglobal(L, name);
    }
    register_tarnwick_debug_print(L, ref);

    int status = loaded ? 0 : loadScript(L, path, script);
    if (status != 0) {
        std::string message = errorText(L, -1);
        KoL::Console::line("luaload error!");
        KoL::Console::line("luaload error, top = " + std::to_string(LM::gettop(L)));
        KoL::Console::line("luaload error: " + message);
        return ScriptFailure{"error " + std::to_string(status) + " loading code (" + path + "):\n" + message, ""};
    }

    // Only the script's own run is bounded: the host's set-up before it and
    // its reading of the results after it never fail on a script's bound.
    LM::armBounds(L, std::get<LM::ScriptBounds>(bounds));
    status = LM::pcall(L, 0, LM::multret, 1);
    std::optional<std::string> stopped = LM::disarmBounds(L);
    if (stopped && status == 0) {
        // It caught the failure and returned before its next instruction.
        LM::settop(L, 1);
        LM::pushstring(L, *stopped);
    }
    if (status != 0 || stopped) {
        std::string message = stopped ? *stopped : errorText(L, -1);
        KoL::Console::line("lua error!");
        KoL::Console::line("lua error, top = " + std::to_string(LM::gettop(L)));
        KoL::Console::line("lua error: " + message);
        LM::getglobal(L, "tarnwick_debug_traceback");
        std::string traceback = LM::tostring(L, 3);  // "" when the handler never ran
        KoL::Console::line("traceback: " + traceback);
        return ScriptFailure{"error running code (" + path + "):\n" + message, traceback};
    }

    ReturnedValues values;
    int top = LM::gettop(L);
    for (int i = 2; i <= top; ++i) {
        if (LM::isstring(L, i))
            values.emplace_back(LM::tostring(L, i));
        else
            values.emplace_back(std::nullopt);
    }
    return values;
}

// ---------------------------------------------------------------------------
// The kinds

namespace {

ScriptFailure wrongValues(const std::string& prefix, const ReturnedValues& values) {
    return ScriptFailure{prefix + show(values), ""};
}

TextResult runTextScript(const std::string& kind, const std::string& path, const std::string& failurePrefix,
                         const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                         const KoL::Params& params) {
    std::string query = pageUri.queryText(), printedParams = show(params), requestQuery = requestUri.queryText();
    Globals globals = {
        {"path", pageUri.path},          {"query", query},
        {"params", printedParams},       {"requestpath", requestUri.path},
        {"requestquery", requestQuery},  {"text", text},
    };
    RunResult result = run_lua_code(kind, path, ref, globals);
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return *failure;
    auto& values = std::get<ReturnedValues>(result);
    if (values.size() == 1 && values[0]) return std::move(*values[0]);
    return wrongValues(failurePrefix, values);
}

}  // namespace

InterceptResult runInterceptScript(const RefType& ref, const Uri& requestUri, const KoL::Params& params,
                                   const std::string& requestType) {
    std::string query = requestUri.queryText(), printedParams = show(params);
    Globals globals = {
        {"path", requestUri.path},
        {"query", query},
        {"params", printedParams},
        {"request_type", requestType},
    };
    RunResult result = run_lua_code("intercept", "scripts/intercept.lua", ref, globals);
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return *failure;
    auto& values = std::get<ReturnedValues>(result);
    const std::string prefix = "Lua intercept call error, return values = ";
    if (values.size() != 2 || !values[0] || !values[1]) return wrongValues(prefix, values);
    auto pageUri = Uri::parseReference(*values[1]);
    if (!pageUri) return wrongValues(prefix, values);
    return std::make_pair(std::move(*values[0]), std::move(*pageUri));
}

TextResult runAutomateScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                             const KoL::Params& params) {
    return runTextScript("automate", "scripts/automate.lua", "Lua automate call error, return values = ", ref,
                         requestUri, pageUri, text, params);
}

TextResult runProcessPageScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                const std::string& text, const KoL::Params& params) {
    return runTextScript("process", "scripts/process-page.lua", "Lua call error, return values = ", ref, requestUri,
                         pageUri, text, params);
}

TextResult runPrinterScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                            const KoL::Params& params) {
    return runTextScript("printer", "scripts/printer.lua", "Lua call error, return values = ", ref, requestUri,
                         pageUri, text, params);
}

TextResult runChatScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const std::string& text,
                         const KoL::Params& params) {
    return runTextScript("whenever", "scripts/chat.lua", "Lua chat call error, return values = ", ref, requestUri,
                         pageUri, text, params);
}

}  // namespace Lua

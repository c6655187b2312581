#include "proxy.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Threads.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "KoL/Http.h"
#include "KoL/Network.h"
#include "KoL/Util.h"
#include "LogParser/Compression.h"
#include "LogWriter.h"
#include "Lua.h"
#include "Platform.h"
#include "Proxy/ProxyHandler.h"
#include "TarnwickServer.h"
#include "TarnwickServer/Route.h"

namespace {

bool fileExists(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0;
}

// The temporary files of writes that a killed run never finished: whole
// copies of state files (the pwd among them), of cache files and of
// compressed turn logs. Nothing can still be writing them at start-up. A
// failure here only costs the clean-up.
void removeLeftoverTemporaryFiles() {
    KoL::runReported("cannot remove leftover temporary files: ", [] {
        Platform::removeFilesNamed(KoL::Util::dataDirectory("state"), Platform::isAtomicWriteTemporary);
        HardcodedGameStuff::removeLeftoverCacheFiles();
        Platform::removeFilesNamed(KoL::Util::dataDirectory("detailed log"), LogParser::isCompressionTemporary);
    });
}

// Every setting, read and checked once before anything is written (the data
// directory, the game-data cache, any log): a value that does not read stops
// the start here, named with what it must be, instead of failing pages later.
// Each reader is the one its module uses at run time, so both see one value.
// A relative TARNWICK_DIRECTORY is settled first, against the directory
// tarnwick was started from, and the folder it names is looked at (not yet
// made): one that could not be used stops the start here too, named, rather
// than with the first write that fails in it.
void checkSettings(const std::string& startDirectory, const std::optional<std::string>& port) {
    KoL::Util::settleDataDirectory(startDirectory);  // TARNWICK_DIRECTORY, HOME
    KoL::Util::checkDataDirectory();
    TarnwickServer::parsePort(port);                 // TARNWICK_PORT
    TarnwickServer::configuredServer();              // TARNWICK_SERVER
    KoL::Network::configuredFakeLatency();           // TARNWICK_FAKE_LATENCY
    KoL::Http::downloadTimeouts();                   // TARNWICK_DOWNLOAD_TIMEOUT
    HardcodedGameStuff::startupUpdateDeadline();     // TARNWICK_UPDATE_DEADLINE
    HardcodedGameStuff::updateServerUrl();           // TARNWICK_UPDATE_SERVER
    HardcodedGameStuff::dataFallbackServerUrl();     // TARNWICK_DATA_FALLBACK_SERVER
    HardcodedGameStuff::scriptFallbackServerUrl();   // TARNWICK_SCRIPT_FALLBACK_SERVER
    Lua::checkScriptLimits();                        // TARNWICK_SCRIPT_TIME_LIMIT, TARNWICK_SCRIPT_MEMORY_LIMIT
    LogWriter::logLimitMiB();                        // TARNWICK_LOG_LIMIT
}

// The directory tarnwick was started from, or "" when it cannot be found
// (removed while the shell stood in it).
std::string currentDirectory() {
    std::error_code error;
    std::filesystem::path here = std::filesystem::current_path(error);
    return error ? std::string() : here.string();
}

}  // namespace

int proxyMain() {
    std::optional<std::string> port;
    // A start-up update given up on ends on its own time-outs; joined last.
    std::jthread startupUpdate;
    try {
        std::string startDirectory = currentDirectory();
        Platform::platformStartup();
        if (fileExists("scripts/process-page.lua")) {
            KoL::Console::line("Starting...");
        } else {
            KoL::Console::line("WARNING: Trying to start without required files in the \"scripts\" directory.");
            KoL::Console::line("         Did you unzip the files correctly?");
        }
        port = KoL::Util::lookupEnvVar(TarnwickServer::portVariable);
        try {
            checkSettings(startDirectory, port);
        } catch (const std::exception& e) {
            auto* refused = dynamic_cast<const KoL::UserError*>(&e);
            KoL::Console::line("mainError: " + (refused ? refused->message() : KoL::describe(e)));
            KoL::Console::line("Done! (main finished)");
            return 1;
        }
        removeLeftoverTemporaryFiles();
        // A failed update, a full disk's included, leaves the old cache in
        // use and the start goes on; only stamps that cannot be read (a cache
        // that cannot be read at all) end it here.
        startupUpdate = HardcodedGameStuff::updateDataFilesWithin(HardcodedGameStuff::startupUpdateDeadline());
        TarnwickServer::installInterruptHandler();
    } catch (const std::exception& e) {
        KoL::Console::errorLine("tarnwick: " + KoL::describe(e));
        return 1;
    }

    std::exception_ptr failure = KoL::runReported(
        "mainError: ", [&] { TarnwickServer::runproxyserver(Proxy::proxyHandler, Proxy::chatHandler, port); });
    // A launcher must see that the server could not start or stopped, unless
    // the terminal stopped it.
    int status = KoL::failureIs<TarnwickServer::InterruptedError>(failure) ? 0 : 1;
    // The server has stopped and joined every thread it started.
    KoL::Console::line("Done! (main finished)");
    return status;
}

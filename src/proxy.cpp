#include "proxy.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Threads.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "KoL/Util.h"
#include "Platform.h"
#include "Proxy/ProxyHandler.h"
#include "TarnwickServer.h"

namespace {

bool fileExists(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0;
}

// The temporary files of writes that a killed run never finished: whole
// copies of state files (the pwd among them) and of cache files. Nothing can
// still be writing them at start-up. A failure here only costs the clean-up.
void removeLeftoverTemporaryFiles() {
    KoL::runReported("cannot remove leftover temporary files: ", [] {
        Platform::removeFilesNamed(KoL::Util::dataDirectory("state"), Platform::isAtomicWriteTemporary);
        HardcodedGameStuff::removeLeftoverCacheFiles();
    });
}

}  // namespace

int proxyMain() {
    std::optional<std::string> port;
    // A start-up update given up on ends on its own time-outs; joined last.
    std::jthread startupUpdate;
    try {
        Platform::platformStartup();
        if (fileExists("scripts/process-page.lua")) {
            KoL::Console::line("Starting...");
        } else {
            KoL::Console::line("WARNING: Trying to start without required files in the \"scripts\" directory.");
            KoL::Console::line("         Did you unzip the files correctly?");
        }
        port = KoL::Util::lookupEnvVar("TARNWICK_PORT");
        removeLeftoverTemporaryFiles();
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

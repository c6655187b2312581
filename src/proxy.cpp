#include "proxy.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "KoL/Util.h"
#include "LogParser/Compression.h"
#include "Platform.h"
#include "Proxy/ProxyHandler.h"
#include "TarnwickServer.h"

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
    try {
        Platform::removeFilesNamed(KoL::Util::dataDirectory("state"), Platform::isAtomicWriteTemporary);
        HardcodedGameStuff::removeLeftoverCacheFiles();
        Platform::removeFilesNamed(KoL::Util::dataDirectory("detailed log"), LogParser::isCompressionTemporary);
    } catch (const std::exception& e) {
        KoL::Console::line("cannot remove leftover temporary files: " + KoL::describe(e));
    }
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

    int status = 0;
    try {
        TarnwickServer::runproxyserver(Proxy::proxyHandler, Proxy::chatHandler, port);
    } catch (const TarnwickServer::InterruptedError& e) {
        KoL::Console::line("mainError: " + KoL::describe(e));
    } catch (const std::exception& e) {
        // A launcher must see that the server could not start or stopped.
        KoL::Console::line("mainError: " + KoL::describe(e));
        status = 1;
    }
    // The server has stopped and joined every thread it started.
    KoL::Console::line("Done! (main finished)");
    return status;
}

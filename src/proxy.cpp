#include "proxy.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "GameDataUpdate.h"
#include "KoL/Errors.h"
#include "KoL/Util.h"
#include "Platform.h"
#include "ProxyHandler.h"
#include "TarnwickServer.h"

namespace {

bool fileExists(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0;
}

// Ends the process at once: the workers, connection threads and channel
// workers are still running and must not see the program's statics torn down.
[[noreturn]] void finish(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

int proxyMain() {
    std::optional<std::string> port;
    try {
        Platform::platformStartup();
        if (fileExists("scripts/process-page.lua")) {
            std::cout << "Starting..." << std::endl;
        } else {
            std::cout << "WARNING: Trying to start without required files in the \"scripts\" directory." << std::endl;
            std::cout << "         Did you unzip the files correctly?" << std::endl;
        }
        port = KoL::Util::lookupEnvVar("TARNWICK_PORT");
        HardcodedGameStuff::updateDataFiles();
        TarnwickServer::installInterruptHandler();
    } catch (const std::exception& e) {
        std::cerr << "tarnwick: " << KoL::describe(e) << std::endl;
        finish(1);
    }

    int status = 0;
    try {
        TarnwickServer::runproxyserver(Proxy::proxyHandler, Proxy::chatHandler, port);
    } catch (const TarnwickServer::InterruptedError& e) {
        std::cout << "mainError: " << KoL::describe(e) << std::endl;
    } catch (const std::exception& e) {
        // A launcher must see that the server could not start or stopped.
        std::cout << "mainError: " << KoL::describe(e) << std::endl;
        status = 1;
    }
    std::cout << "Done! (main finished)" << std::endl;
    finish(status);
}

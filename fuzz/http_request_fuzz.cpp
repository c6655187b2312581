// Requests from the browser, byte for byte from a connection that then ends.
// The reader gives a request or a read failure (a failure of the connection
// itself is an IOError, which the server reports as well); a request's
// target reads back from its text, also in the form the server looks it up
// in, and its body stays inside the limit.
#include "Core/Errors.h"
#include "FuzzSupport.h"
#include "KoL/HttpLowlevel.h"
#include "support/SocketPair.h"

using namespace KoL::HttpLowlevel;

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TestSupport::SocketPair pair(std::string(Fuzz::bytesOf(data, size)), true, std::chrono::seconds(2));
    try {
        auto received = receiveHTTP(pair.stream());
        if (!received) return 0;
        const Request& request = received.value();
        FUZZ_CHECK(request.body.size() <= maxRequestBody);
        std::string target = request.uri.rawText();
        FUZZ_CHECK(KoL::Uri::parseReference(target) == request.uri);
        while (target.rfind("//", 0) == 0) target.erase(0, 1);
        FUZZ_CHECK(KoL::Uri::parseReference(target).has_value());
    } catch (const KoL::IOError&) {
    }
    return 0;
}

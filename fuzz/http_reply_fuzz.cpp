// Replies from a game server, byte for byte from a connection that then
// ends. The first byte picks the reader: a whole reply (head, interim
// replies, body as the head says) or a chunked body on its own. Each gives a
// value or a read failure (or an IOError from the connection itself), and a
// body stays inside its limit.
#include "Core/Errors.h"
#include "FuzzSupport.h"
#include "KoL/HttpLowlevel.h"
#include "support/SocketPair.h"

using namespace KoL::HttpLowlevel;

namespace {

const Request& postRequest() {
    static const Request request =
        buildRequest("fuzz", std::nullopt, *KoL::Uri::parseAbsolute("http://www.game.test/fight.php"),
                     KoL::Params{{"action", "attack"}})
            .second;
    return request;
}

void readReply(Stream& conn, bool bodySent) {
    auto response = switchResponse(conn, bodySent, readReplyHead(conn), postRequest());
    if (!response) return;
    FUZZ_CHECK(response.value().body.size() <= maxReplyBody);
}

void readChunks(Stream& conn, std::size_t limit) {
    auto body = readChunkedBody(conn, limit);
    if (!body) return;
    FUZZ_CHECK(body.value().size() <= limit);
}

}  // namespace

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    TestSupport::SocketPair pair(std::string(Fuzz::bytesOf(data + 1, size - 1)), true, std::chrono::seconds(2));
    try {
        switch (data[0] % 3) {
        case 0: readReply(pair.stream(), true); break;
        case 1: readReply(pair.stream(), false); break;
        default: readChunks(pair.stream(), 64); break;
        }
    } catch (const KoL::IOError&) {
    }
    return 0;
}

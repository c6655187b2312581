// Turn logs as they may be found on disk, fed to the turn summary: a damaged
// line fails the summary with an exception the log page reports, never
// anything worse; each line that decodes on its own reads its addresses back;
// and a last line without its newline (as a crash leaves it) is used as the
// same line with its newline when it reads, else passed over.
#include <stdexcept>

#include "FuzzSupport.h"
#include "KoL/Util.h"
#include "LogParser.h"

namespace {

std::optional<std::vector<std::string>> summary(const std::string& text) {
    try {
        return LogParser::summarizeLog(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void checkLine(long long number, const std::string& line) {
    std::optional<LogParser::DecodedEntry> entry;
    try {
        entry = LogParser::decodeLogLine(number, line);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!entry) return;
    FUZZ_CHECK(KoL::Uri::parseReference(entry->requestedUrl.rawText()) == entry->requestedUrl);
    FUZZ_CHECK(KoL::Uri::parseReference(entry->retrievedUrl.rawText()) == entry->retrievedUrl);
}

}  // namespace

FUZZ_QUIET_CONSOLE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(Fuzz::bytesOf(data, size));
    auto lines = KoL::Util::splitLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) checkLine(static_cast<long long>(i + 1), lines[i]);
    auto plain = summary(text);
    if (!text.empty() && text.back() != '\n') {
        if (auto whole = summary(text + "\n"))
            FUZZ_CHECK(plain == whole);
        else
            FUZZ_CHECK(!plain || plain == summary(text.substr(0, text.rfind('\n') + 1)));
    }
    return 0;
}

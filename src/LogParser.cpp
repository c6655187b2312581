#include "LogParser.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "KoL/Console.h"
#include "KoL/Errors.h"
#include "KoL/Printed.h"
#include "KoL/Util.h"
#include "Platform.h"
#include "SessionState.h"

namespace LogParser {

namespace {

bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Two logins of one character in quick succession must not compress the same
// logs at once: one run per character at a time.
std::mutex& characterLock(const std::string& character) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& entry = locks[character];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

[[noreturn]] void bzipFailure(const char* what, int code) {
    throw KoL::IOError(std::string("bzip2 ") + what + " failed (" + std::to_string(code) + ")");
}

}  // namespace

std::string bzip2Compress(const std::string& bytes) {
    bz_stream stream{};
    int rc = BZ2_bzCompressInit(&stream, 9, 0, 0);
    if (rc != BZ_OK) bzipFailure("compress init", rc);
    std::string out;
    std::string buffer(1 << 16, '\0');
    stream.next_in = const_cast<char*>(bytes.data());
    stream.avail_in = static_cast<unsigned>(bytes.size());
    do {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<unsigned>(buffer.size());
        rc = BZ2_bzCompress(&stream, BZ_FINISH);
        if (rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
            BZ2_bzCompressEnd(&stream);
            bzipFailure("compress", rc);
        }
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (rc != BZ_STREAM_END);
    BZ2_bzCompressEnd(&stream);
    return out;
}

std::string bzip2Decompress(const std::string& bytes) {
    bz_stream stream{};
    int rc = BZ2_bzDecompressInit(&stream, 0, 0);
    if (rc != BZ_OK) bzipFailure("decompress init", rc);
    std::string out;
    std::string buffer(1 << 16, '\0');
    stream.next_in = const_cast<char*>(bytes.data());
    stream.avail_in = static_cast<unsigned>(bytes.size());
    for (;;) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<unsigned>(buffer.size());
        rc = BZ2_bzDecompress(&stream);
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&stream);
            bzipFailure("decompress", rc);
        }
        out.append(buffer.data(), buffer.size() - stream.avail_out);
        if (rc == BZ_STREAM_END) break;
        if (stream.avail_in == 0 && stream.avail_out != 0) {
            BZ2_bzDecompressEnd(&stream);
            throw KoL::IOError("bzip2 stream ends early");
        }
    }
    BZ2_bzDecompressEnd(&stream);
    return out;
}

// ---------------------------------------------------------------------------
// Reading turn-log entries

const std::vector<std::string> nonTurnPaths{"/store.php",  "/inv_equip.php", "/skills.php", "/actionbar.php",
                                            "/choice.php", "/fight.php",     "/api.php",    "/charpane.php"};

namespace {

using Json = nlohmann::json;
using KoL::Params;
using KoL::Uri;
using KoL::Printed::show;

// Failures name the line only: the error can end up on a page, and log
// texts hold whatever the game and the browser sent.
[[noreturn]] void lineFailure(long long lineNumber, const std::string& what) {
    throw std::runtime_error("turn log line " + std::to_string(lineNumber) + ": " + what);
}

const std::string* firstValue(const EntryPairs& pairs, const std::string& key) {
    for (const auto& [name, value] : pairs)
        if (name == key) return &value;
    return nullptr;
}

template <class T>
std::optional<T> readPair(const EntryPairs& pairs, const std::string& key) {
    const std::string* value = firstValue(pairs, key);
    if (!value) return std::nullopt;
    return KoL::Util::readExact<T>(*value);
}

std::optional<Uri> uriPair(const EntryPairs& pairs, const std::string& key) {
    const std::string* value = firstValue(pairs, key);
    if (!value) return std::nullopt;
    return Uri::parseReference(*value);
}

// The "status" object of the api.php answer logged before the fetch.
Json statusObject(long long lineNumber, const std::string& statusText) {
    Json answer;
    try {
        answer = Json::parse(statusText);
    } catch (const Json::exception&) {
        lineFailure(lineNumber, "the logged status is not JSON");
    }
    if (!answer.is_object()) lineFailure(lineNumber, "the logged status is not a JSON object");
    auto status = answer.find("status");
    if (status == answer.end() || !status->is_object())
        lineFailure(lineNumber, "the logged status has no object \"status\"");
    return *status;
}

long long turnsThisRun(long long lineNumber, const Json& status) {
    auto turns = status.find("turnsthisrun");
    if (turns != status.end()) {
        if (turns->is_number_integer()) return turns->get<long long>();
        if (turns->is_number_float()) {
            // Converting a number beyond long long (or not a number) is undefined.
            double value = turns->get<double>();
            if (value >= -9.2e18 && value <= 9.2e18) return static_cast<long long>(value);
        }
        if (turns->is_string())
            if (auto number = KoL::Util::readExact<long long>(turns->get_ref<const std::string&>())) return *number;
    }
    lineFailure(lineNumber, "the logged status has no whole number \"turnsthisrun\"");
}

std::pair<std::string, std::string> lastAdventure(long long lineNumber, const Json& status) {
    auto lastadv = status.find("lastadv");
    if (lastadv != status.end() && lastadv->is_object()) {
        auto name = lastadv->find("name");
        auto link = lastadv->find("link");
        if (name != lastadv->end() && name->is_string() && link != lastadv->end() && link->is_string())
            return {name->get<std::string>(), link->get<std::string>()};
    }
    lineFailure(lineNumber, "the logged status has no \"lastadv\" with a \"name\" and a \"link\"");
}

// The single group of the pattern's only match in the text.
std::optional<std::string> onlyMatch(const std::string& pattern, const std::string& text) {
    auto matches = KoL::Util::getMatches(pattern, text);
    if (matches.size() == 1 && matches[0].size() == 1) return matches[0][0];
    return std::nullopt;
}

}  // namespace

EntryPairs parseLogLine(const std::string& line) {
    if (auto pairs = KoL::Util::readExact<EntryPairs>(line)) return std::move(*pairs);
    throw std::runtime_error("not a printed list of text pairs");
}

std::optional<DecodedEntry> decodeLogLine(long long lineNumber, const std::string& line) {
    EntryPairs pairs;
    try {
        pairs = parseLogLine(line);
    } catch (const std::runtime_error& e) {
        lineFailure(lineNumber, e.what());
    }

    // The status decides the turn count, so a damaged one fails the line even
    // when the entry would be dropped; its "lastadv" is needed only by a kept entry.
    std::optional<Json> status;
    std::optional<long long> turnCount;
    if (auto statusText = readPair<std::string>(pairs, "status")) {
        status = statusObject(lineNumber, *statusText);
        turnCount = turnsThisRun(lineNumber, *status);
    }
    auto pageText = readPair<std::string>(pairs, "page text");
    auto parameters = readPair<std::optional<Params>>(pairs, "parameters");
    auto requested = uriPair(pairs, "requested url");
    auto retrieved = uriPair(pairs, "retrieved url");
    auto time = readPair<KoL::ZonedTime>(pairs, "time");

    KoL::Console::line(show(std::make_tuple(lineNumber, turnCount, requested, time)));

    if (pageText && *pageText == "no|in a fight") return std::nullopt;
    if (!turnCount || !requested || !parameters || !retrieved || !pageText) return std::nullopt;
    return DecodedEntry{*turnCount,           std::move(*requested),   std::move(*parameters),
                        std::move(*retrieved), encounterName(*pageText), lastAdventure(lineNumber, *status)};
}

std::optional<std::string> encounterName(const std::string& pageText) {
    static const std::string monster = ">You're fighting <span id='monname'>([^<]*)</span><";
    static const std::string adventureResults =
        "<td style=\"color: white;\" align=center bgcolor=blue><b>Adventure Results:</b></td></tr><tr><td "
        "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>([^<]*)</b>";
    static const std::string titleBox = "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>";
    if (auto name = onlyMatch(monster, pageText)) return name;
    if (auto name = onlyMatch(adventureResults, pageText)) return name;
    if (auto title = onlyMatch(titleBox, pageText))
        if (*title != "Results:") return title;
    return std::nullopt;
}

std::optional<TurnPage> firstTurnPage(const std::vector<DecodedEntry>& entries) {
    for (const auto& entry : entries) {
        const std::string& path = entry.requestedUrl.path;
        if (std::find(nonTurnPaths.begin(), nonTurnPaths.end(), path) != nonTurnPaths.end()) continue;
        return TurnPage{entry.turnCount, entry.requestedUrl, entry.parameters, entry.encounter, entries};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Turn summary

namespace {


// The game's "lastadv" links are relative ("adventure.php?snarfblat=113"):
// resolved against the root they become the paths that pages are requested at.
Uri resolvedFromRoot(const Uri& link) {
    static const Uri stand_in = *Uri::parseAbsolute("http://root.invalid/");
    std::optional<Uri> resolved = link.resolvedAgainst(stand_in);
    if (!resolved) return link;
    if (!link.isAbsolute()) {
        resolved->scheme.clear();
        if (!link.hasAuthority) {
            resolved->hasAuthority = false;
            resolved->userInfo.reset();
            resolved->host.clear();
            resolved->port.reset();
        }
    }
    return *resolved;
}

const std::string* firstParam(const Params& params, const std::string& name) {
    for (const auto& [key, value] : params)
        if (key == name) return &value;
    return nullptr;
}

bool rowMatches(const Uri& row, const Uri& requested, const std::optional<Params>& parameters) {
    if (requested.path == "/adventure.php") {
        if (row.path != requested.path) return false;
        auto id = adventureId(requested, parameters.value_or(Params{}));
        if (!id) return false;
        return adventureId(row, {}) == id;
    }
    if (requested.path == "/main.php") return false;
    return row.path == requested.path;
}

}  // namespace

std::optional<long long> adventureId(const Uri& uri, const Params& extra) {
    Params params = KoL::Util::getQueryParams(uri).value_or(Params{});
    params.insert(params.end(), extra.begin(), extra.end());
    if (params.empty()) return std::nullopt;
    const std::string* value = firstParam(params, "snarfblat");
    if (!value) value = firstParam(params, "adv");
    if (!value) return std::nullopt;
    auto leading = KoL::Printed::readLeading<long long>(*value);
    if (!leading) return std::nullopt;
    return leading->first;
}

Location locateEntry(const LocationTable& table, const Uri& requested, const std::optional<Params>& parameters) {
    for (const auto& [row, name] : table)
        if (rowMatches(row, requested, parameters)) return {true, name};
    return {false, show(requested) + " ???    " + show(parameters)};
}

std::vector<std::string> summarizeLog(const std::string& logText) {
    std::vector<std::string> lines = KoL::Util::splitLines(logText);
    std::vector<DecodedEntry> entries;
    std::vector<long long> lineOf;  // the log line of each kept entry
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto lineNumber = static_cast<long long>(i + 1);
        if (auto entry = decodeLogLine(lineNumber, lines[i])) {
            entries.push_back(std::move(*entry));
            lineOf.push_back(lineNumber);
        }
    }
    KoL::Console::line("parsed length OK: " + std::to_string(entries.size()));

    KoL::Console::line("lastadvstuff:");
    LocationTable table;
    auto addRow = [&table](std::pair<Uri, std::string> row) {
        KoL::Console::line("  " + show(row));
        table.push_back(std::move(row));
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [name, link] = entries[i].lastAdventure;
        auto parsed = Uri::parseReference(link);
        if (!parsed) lineFailure(lineOf[i], "the last adventure's link is not a URI reference");
        std::pair<Uri, std::string> row{resolvedFromRoot(*parsed), name};
        if (std::find(table.begin(), table.end(), row) == table.end()) addRow(std::move(row));
    }
    addRow({*Uri::parseReference("/hiddencity.php"), "The Hidden City"});

    // Turn groups, less the last: the turn still under way when the log ended.
    std::vector<TurnPage> pages;
    std::size_t start = 0;
    while (start < entries.size()) {
        std::size_t end = start;
        while (end < entries.size() && entries[end].turnCount == entries[start].turnCount) ++end;
        if (end == entries.size()) break;
        std::vector<DecodedEntry> group(entries.rbegin() + static_cast<std::ptrdiff_t>(entries.size() - end),
                                        entries.rbegin() + static_cast<std::ptrdiff_t>(entries.size() - start));
        if (auto page = firstTurnPage(group)) pages.push_back(std::move(*page));
        start = end;
    }

    std::vector<Location> places;
    for (const auto& page : pages) places.push_back(locateEntry(table, page.requestedUrl, page.parameters));

    std::vector<std::string> summary;
    for (std::size_t first = 0; first < pages.size();) {
        std::size_t last = first;
        while (last + 1 < pages.size() && places[last + 1] == places[first]) ++last;
        std::string turns = std::to_string(pages[first].turnCount + 1);
        if (last > first) turns += "-" + std::to_string(pages[last].turnCount + 1);
        const Location& place = places[first];
        summary.push_back("[" + turns + "] " + place.text + (place.found ? "" : " -- ???"));
        first = last + 1;
    }
    return summary;
}

// ---------------------------------------------------------------------------
// Log pages

namespace {

// A log name inside an error text: the error page shows it, so it carries no markup either.
std::string quotedName(const std::string& name) { return KoL::Util::htmlEscape(show(name), false); }

std::vector<std::string> listDetailedLogs() {
    std::string folder = KoL::Util::dataDirectory("detailed log");
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    if (error) throw KoL::IOError("cannot list the turn-log folder " + folder + ": " + error.message());
    return names;
}

struct LogItem {
    std::string character;
    long long ascension = 0;
    bool compressed = false;
};

std::optional<LogItem> logItem(const std::string& fileName) {
    auto matches = KoL::Util::getMatches("^(.+)-([0-9]+)-detailed(.txt|.txt.bz2)$", fileName);
    if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
    const auto& groups = matches[0];
    if (groups[2] != ".txt" && groups[2] != ".txt.bz2") return std::nullopt;
    auto ascension = KoL::Util::readExact<long long>(groups[1]);
    if (!ascension) return std::nullopt;
    return LogItem{groups[0], *ascension, groups[2] == ".txt.bz2"};
}

std::string listPage() {
    std::vector<LogItem> items;
    for (const auto& name : listDetailedLogs())
        if (auto item = logItem(name)) items.push_back(std::move(*item));
    std::stable_sort(items.begin(), items.end(), [](const LogItem& a, const LogItem& b) {
        if (a.character != b.character) return a.character < b.character;
        return a.ascension > b.ascension;
    });
    std::string page = "<html><table>\n";
    for (std::size_t first = 0; first < items.size();) {
        std::size_t end = first;
        std::string character = KoL::Util::htmlEscape(items[first].character);
        std::string links;
        for (; end < items.size() && items[end].character == items[first].character; ++end) {
            std::string number = std::to_string(items[end].ascension);
            std::string link = "<a href=\"custom-logs?which=" + character + "-" + number + "\">" + number + "</a>";
            if (items[end].compressed) link = "<small>" + link + "</small>";
            links += (links.empty() ? "" : ", ") + link;
        }
        page += "<tr><td>" + character + "</td><td>" + links + "</td></tr>\n";
        first = end;
    }
    return page + "</table></html>";
}

// The selection comes from the browser's query: it names a file only when it
// cannot leave the folder and the folder's listing holds that file.
std::string readSelectedLog(const std::string& selection) {
    if (!KoL::Util::isPlainFileName(selection))
        throw KoL::UserError("customLogsPage: refused log name " + quotedName(selection));
    std::vector<std::string> names = listDetailedLogs();
    auto listed = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // A folder of that name would read as an empty log.
    auto readLog = [](const std::string& name) {
        std::string path = KoL::Util::dataFilePath("detailed log", name);
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            throw KoL::IOError("customLogsPage: " + quotedName(name) + " is not a readable file");
        try {
            return Platform::readWholeFile(path);
        } catch (const KoL::IOError&) {
            throw KoL::IOError("customLogsPage: cannot read " + quotedName(name));
        }
    };
    std::string compressed = selection + "-detailed.txt.bz2";
    std::string plain = selection + "-detailed.txt";
    if (listed(compressed)) {
        std::string bytes = readLog(compressed);
        try {
            return bzip2Decompress(bytes);
        } catch (const KoL::IOError& e) {
            throw KoL::IOError("customLogsPage: " + quotedName(compressed) + " does not decompress: " + e.what());
        }
    }
    if (listed(plain)) return readLog(plain);
    throw KoL::UserError("customLogsPage: no turn log " + quotedName(selection));
}

std::string summaryPage(const std::string& selection) {
    std::vector<std::string> lines = summarizeLog(readSelectedLog(selection));
    std::string page = "<html><pre>";
    for (std::size_t i = 0; i < lines.size(); ++i) page += (i ? "\n" : "") + KoL::Util::htmlEscape(lines[i]);
    return page + "</pre></html>";
}

}  // namespace

std::string customLogsPage(const std::optional<std::string>& logName) {
    return logName ? summaryPage(*logName) : listPage();
}

// ---------------------------------------------------------------------------
// Compression of old logs

void compressOldLogs(const std::string& character, long long current) {
    State::checkFileNamePart(character, "character name");
    std::lock_guard lock(characterLock(character));
    for (long long k = 1; k < current; ++k) {
        std::string plain = KoL::Util::dataFilePath("detailed log", character + "-" + std::to_string(k) + "-detailed.txt");
        if (!fileExists(plain)) continue;
        std::string compressed = plain + ".bz2";
        if (fileExists(compressed)) {
            KoL::Console::line("Error: " + KoL::Printed::show(compressed) + " already exists.");
            continue;
        }
        KoL::Console::line("compressing " + plain);
        Platform::writeWholeFile(compressed, bzip2Compress(Platform::readWholeFile(plain)));
        KoL::Console::line("compressed " + plain);
        std::string original = Platform::readWholeFile(plain);
        if (bzip2Decompress(Platform::readWholeFile(compressed)) == original) {
            KoL::Console::line("compression ok, removing file " + plain);
            if (std::remove(plain.c_str()) != 0) throw KoL::IOError("cannot remove " + plain);
        } else {
            KoL::Console::line("Error: compressed file is different from the original.");
        }
    }
}

}  // namespace LogParser

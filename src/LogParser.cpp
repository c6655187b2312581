#include "LogParser.h"

#include <bzlib.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Printed.h"
#include "KoL/Util.h"
#include "LogParser/LogStream.h"

namespace LogParser {

namespace {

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
    TextBytes compressed(bytes);
    Bzip2Bytes stream(compressed);
    std::string out;
    std::string buffer(1 << 16, '\0');
    while (std::size_t count = stream.read(buffer.data(), buffer.size())) out.append(buffer.data(), count);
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

// The page text that stands for a fight page.
const std::string inAFight = "no|in a fight";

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

// Where the console lines of a decoding go: to the console at once, or held
// until released. A compressed log holds them until its stream has checked
// out, so that a damaged file prints none of its lines, as it did when it
// was decompressed whole before it was read.
class ConsoleLines {
public:
    explicit ConsoleLines(bool hold) : hold_(hold) {}
    void line(std::string_view text) {
        if (!hold_) return KoL::Console::line(text);
        held_.append(text);
        held_ += '\n';
    }
    // Prints the held lines in order; later lines go out at once.
    void release() {
        std::string_view rest(held_);
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
            KoL::Console::line(rest.substr(0, end));
        held_.clear();
        hold_ = false;
    }

private:
    bool hold_;
    std::string held_;
};

// The values of one line that decoding looks at: the value of the first pair
// of each key, each still a printed value text.
struct LineValues {
    std::optional<std::string> time, status, requested, parameters, retrieved;
};

// What decoding needs of the page text: whether it reads, whether it is the
// fight page's stand-in, and the text itself when the encounter is wanted.
struct PageFacts {
    bool reads = false;
    bool inAFight = false;
    std::optional<std::string> text;
};

PageFacts pageFacts(std::optional<std::string> pageText) {
    PageFacts facts;
    if (!pageText) return facts;
    facts.reads = true;
    facts.inAFight = *pageText == inAFight;
    facts.text = std::move(pageText);
    return facts;
}

// The way every line can be read: the whole line as one printed list.
void readWholeLine(long long lineNumber, std::string_view line, LineValues& values, PageFacts& page) {
    EntryPairs pairs;
    try {
        pairs = parseLogLine(line);
    } catch (const std::runtime_error& e) {
        lineFailure(lineNumber, e.what());
    }
    auto take = [&pairs](const std::string& key, std::optional<std::string>& into) {
        if (const std::string* value = firstValue(pairs, key)) into = *value;
    };
    take("time", values.time);
    take("status", values.status);
    take("requested url", values.requested);
    take("parameters", values.parameters);
    take("retrieved url", values.retrieved);
    if (const std::string* value = firstValue(pairs, "page text"))
        page = pageFacts(KoL::Util::readExact<std::string>(*value));
}

// The page text's value, when the line is scanned: settled without building
// it when it is the printer's layout and cannot be the fight stand-in.
bool scanPageText(KoL::Printed::Reader& r, PageFacts& page) {
    std::size_t start = r.position();
    std::size_t length = 0;
    if (r.skipTextHoldingText(length) && length != inAFight.size()) {
        page.reads = true;
        return true;
    }
    r.seek(start);
    std::string value;
    if (!r.text(value)) return false;
    page = pageFacts(KoL::Util::readExact<std::string>(value));
    page.text.reset();
    return true;
}

// The line read pair by pair with the reader's own tokens, in the order in
// which reading the whole list takes them, so that a line read here reads the
// same as a whole; the values that decoding does not look at (the state
// twice over, and for the summary the page text) are passed over, not built.
// False, with nothing decided, for a line in another layout (wrapping
// parentheses, a damaged text): the caller reads that line whole.
bool scanLine(std::string_view line, LineValues& values, PageFacts& page) {
    KoL::Printed::Reader r(line);
    if (!r.literal('[')) return false;
    bool pageSeen = false;
    if (!r.literal(']')) {
        std::string key;
        do {
            if (!r.literal('(') || !r.text(key) || !r.literal(',')) return false;
            std::optional<std::string>* wanted = key == "time"            ? &values.time
                                                 : key == "status"        ? &values.status
                                                 : key == "requested url" ? &values.requested
                                                 : key == "parameters"    ? &values.parameters
                                                 : key == "retrieved url" ? &values.retrieved
                                                                          : nullptr;
            bool read = false;
            if (wanted && !*wanted)
                read = r.text(wanted->emplace());
            else if (key == "page text" && !pageSeen)
                read = pageSeen = scanPageText(r, page);
            else
                read = r.skipText();
            if (!read || !r.literal(')')) return false;
        } while (r.literal(','));
        if (!r.literal(']')) return false;
    }
    return r.atEnd();
}

// The members of the logged api.php answer that decoding uses, gathered as
// the JSON parser reads the answer, without building the document: the whole
// text is read and checked as a parse would, but only "status",
// "status.turnsthisrun" and "status.lastadv" with its "name" and "link" are
// kept. Where a key comes twice the later member counts, as in a parsed
// document.
class StatusMembers {
public:
    using Number = Json::number_integer_t;
    using Unsigned = Json::number_unsigned_t;
    using Float = Json::number_float_t;

    bool rootIsObject = false;
    bool statusIsObject = false;
    std::variant<std::monostate, Number, Unsigned, Float, std::string> turns;  // monostate: absent or another kind
    bool lastadvIsObject = false;
    std::optional<std::string> name, link;  // absent or not strings

    bool null() { return value(Kind::Other); }
    bool boolean(bool) { return value(Kind::Other); }
    bool number_integer(Number number) { return value(Kind::Other, number); }
    bool number_unsigned(Unsigned number) { return value(Kind::Other, number); }
    bool number_float(Float number, const std::string&) { return value(Kind::Other, number); }
    bool string(std::string& text) { return value(Kind::Other, std::move(text)); }
    bool binary(Json::binary_t&) { return value(Kind::Other); }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& text) {
        key_ = std::move(text);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Kind { Object, Array, Other };
    // The containers open now: which of them matters, if any.
    enum class Place { Root, Status, Lastadv, Elsewhere };

    using Scalar = std::variant<std::monostate, Number, Unsigned, Float, std::string>;

    // A value at the current place under the current key.
    bool value(Kind kind, Scalar scalar = {}) {
        if (places_.empty()) {
            rootIsObject = kind == Kind::Object;
            return true;
        }
        Place place = places_.back();
        if (place == Place::Root && key_ == "status") {
            statusIsObject = kind == Kind::Object;
            turns = std::monostate{};
            lastadvIsObject = false;
            name.reset();
            link.reset();
        } else if (place == Place::Status && key_ == "turnsthisrun") {
            turns = std::move(scalar);
        } else if (place == Place::Status && key_ == "lastadv") {
            lastadvIsObject = kind == Kind::Object;
            name.reset();
            link.reset();
        } else if (place == Place::Lastadv && (key_ == "name" || key_ == "link")) {
            auto* text = std::get_if<std::string>(&scalar);
            (key_ == "name" ? name : link) = text ? std::optional(std::move(*text)) : std::nullopt;
        }
        return true;
    }

    bool open(Kind kind) {
        Place inner = Place::Elsewhere;
        if (kind == Kind::Object) {
            if (places_.empty()) inner = Place::Root;
            else if (places_.back() == Place::Root && key_ == "status") inner = Place::Status;
            else if (places_.back() == Place::Status && key_ == "lastadv") inner = Place::Lastadv;
        }
        value(kind);
        places_.push_back(inner);
        return true;
    }

    bool close() {
        places_.pop_back();
        return true;
    }

    std::vector<Place> places_;
    std::string key_;
};

// The members of the status text; fails the line where the parsed answer
// would not be an object with an object "status".
StatusMembers statusMembers(long long lineNumber, const std::string& statusText) {
    StatusMembers members;
    if (!Json::sax_parse(statusText, &members)) lineFailure(lineNumber, "the logged status is not JSON");
    if (!members.rootIsObject) lineFailure(lineNumber, "the logged status is not a JSON object");
    if (!members.statusIsObject) lineFailure(lineNumber, "the logged status has no object \"status\"");
    return members;
}

long long turnsThisRun(long long lineNumber, const StatusMembers& status) {
    if (auto* number = std::get_if<StatusMembers::Number>(&status.turns)) return static_cast<long long>(*number);
    if (auto* number = std::get_if<StatusMembers::Unsigned>(&status.turns)) return static_cast<long long>(*number);
    if (auto* number = std::get_if<StatusMembers::Float>(&status.turns))
        // Converting a number beyond long long (or not a number) is undefined.
        if (*number >= -9.2e18 && *number <= 9.2e18) return static_cast<long long>(*number);
    if (auto* text = std::get_if<std::string>(&status.turns))
        if (auto number = KoL::Util::readExact<long long>(*text)) return *number;
    lineFailure(lineNumber, "the logged status has no whole number \"turnsthisrun\"");
}

std::pair<std::string, std::string> lastAdventure(long long lineNumber, StatusMembers& status) {
    if (status.lastadvIsObject && status.name && status.link) return {std::move(*status.name), std::move(*status.link)};
    lineFailure(lineNumber, "the logged status has no \"lastadv\" with a \"name\" and a \"link\"");
}

std::optional<Uri> uriValue(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return Uri::parseReference(*value);
}

// The entry that the values stand for, and the line's console line.
std::optional<DecodedEntry> decodeValues(long long lineNumber, const LineValues& values, const PageFacts& page,
                                         ConsoleLines& console) {
    // The status decides the turn count, so a damaged one fails the line even
    // when the entry would be dropped; its "lastadv" is needed only by a kept entry.
    std::optional<StatusMembers> status;
    std::optional<long long> turnCount;
    if (values.status)
        if (auto statusText = KoL::Util::readExact<std::string>(*values.status)) {
            status = statusMembers(lineNumber, *statusText);
            turnCount = turnsThisRun(lineNumber, *status);
        }
    std::optional<std::optional<Params>> parameters;
    if (values.parameters) parameters = KoL::Util::readExact<std::optional<Params>>(*values.parameters);
    auto requested = uriValue(values.requested);
    auto retrieved = uriValue(values.retrieved);
    std::optional<KoL::ZonedTime> time;
    if (values.time) time = KoL::Util::readExact<KoL::ZonedTime>(*values.time);

    console.line(show(std::make_tuple(lineNumber, turnCount, requested, time)));

    if (page.inAFight) return std::nullopt;
    if (!turnCount || !requested || !parameters || !retrieved || !page.reads) return std::nullopt;
    return DecodedEntry{*turnCount,
                        std::move(*requested),
                        std::move(*parameters),
                        std::move(*retrieved),
                        page.text ? encounterName(*page.text) : std::nullopt,
                        lastAdventure(lineNumber, *status)};
}

// The single group of the pattern's only match in the text.
std::optional<std::string> onlyMatch(const std::string& pattern, const std::string& text) {
    auto matches = KoL::Util::getMatches(pattern, text);
    if (matches.size() == 1 && matches[0].size() == 1) return matches[0][0];
    return std::nullopt;
}

}  // namespace

EntryPairs parseLogLine(std::string_view line) {
    if (auto pairs = KoL::Util::readExact<EntryPairs>(line)) return std::move(*pairs);
    throw std::runtime_error("not a printed list of text pairs");
}

std::optional<DecodedEntry> decodeLogLine(long long lineNumber, const std::string& line) {
    LineValues values;
    PageFacts page;
    readWholeLine(lineNumber, line, values, page);
    ConsoleLines console(false);
    return decodeValues(lineNumber, values, page, console);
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

namespace {

bool isNonTurnPath(const std::string& path) {
    return std::find(nonTurnPaths.begin(), nonTurnPaths.end(), path) != nonTurnPaths.end();
}

}  // namespace

std::optional<TurnPage> firstTurnPage(const std::vector<DecodedEntry>& entries) {
    for (const auto& entry : entries) {
        if (isNonTurnPath(entry.requestedUrl.path)) continue;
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

// A location table made ready for many lookups: each row's path and
// adventure id are worked out once, not once per turn.
class PreparedTable {
public:
    explicit PreparedTable(const LocationTable& table) {
        rows_.reserve(table.size());
        for (const auto& [uri, name] : table) rows_.push_back({&uri.path, adventureId(uri, {}), &name});
    }

    // A row matches an /adventure.php page by path and adventure id, no row
    // matches /main.php, and a row matches any other page by path.
    Location locate(const Uri& requested, const std::optional<Params>& parameters) const {
        const std::string& path = requested.path;
        if (path != "/main.php") {
            std::optional<long long> id;
            bool byId = path == "/adventure.php";
            if (byId) id = adventureId(requested, parameters.value_or(Params{}));
            if (!byId || id)
                for (const Row& row : rows_)
                    if (*row.path == path && (!byId || row.id == id)) return {true, *row.name};
        }
        return {false, show(requested) + " ???    " + show(parameters)};
    }

private:
    struct Row {
        const std::string* path;
        std::optional<long long> id;
        const std::string* name;
    };
    std::vector<Row> rows_;
};

// The page that stands for one turn, as far as the summary looks at it.
struct PageOfTurn {
    long long turnCount = 0;
    Uri requested;
    std::optional<Params> parameters;
};

// The summary of a log fed line by line. It keeps only what the summary and
// its console lines need (the rows of the location table and one page per
// turn), so a long log costs the memory of its turns and places, not of its
// lines.
class TurnSummary {
public:
    explicit TurnSummary(ConsoleLines& console) : console_(console) {}

    // `cutShort`: the log's last line, without its newline. One that does not
    // read is the piece a crash or a full disk left of the line being
    // written: it is passed over, not a fault of the whole log.
    void addLine(std::string_view line, bool cutShort) {
        ++lineNumber_;
        LineValues values;
        PageFacts page;
        if (!scanLine(line, values, page)) {
            values = {};
            page = {};
            if (cutShort && !KoL::Util::readExact<EntryPairs>(line)) {
                console_.line("turn log line " + std::to_string(lineNumber_) +
                              " ends without a newline and does not read: passed over");
                return;
            }
            readWholeLine(lineNumber_, line, values, page);
        }
        if (auto entry = decodeValues(lineNumber_, values, page, console_)) addEntry(std::move(*entry));
    }

    // The summary lines, after the last line of the log.
    std::vector<std::string> finish() {
        console_.release();
        console_.line("parsed length OK: " + std::to_string(kept_));
        console_.line("lastadvstuff:");
        for (const auto& row : rows_) console_.line("  " + show(row));
        if (badLinkLine_) lineFailure(*badLinkLine_, "the last adventure's link is not a URI reference");
        std::pair<Uri, std::string> hiddenCity{*Uri::parseReference("/hiddencity.php"), "The Hidden City"};
        console_.line("  " + show(hiddenCity));
        rows_.push_back(std::move(hiddenCity));
        // The turn still under way when the log ended (the group open now) has no line.
        return summaryLines(PreparedTable(rows_));
    }

private:
    void addEntry(DecodedEntry entry) {
        ++kept_;
        addRow(entry.lastAdventure);
        if (entry.turnCount != groupTurn_) {
            if (groupPage_) closeGroup(std::move(*groupPage_));
            groupPage_.reset();
            groupTurn_ = entry.turnCount;
        }
        // The group's last page outside the non-turn paths stands for the turn.
        if (!isNonTurnPath(entry.requestedUrl.path))
            groupPage_ = PageOfTurn{entry.turnCount, std::move(entry.requestedUrl), std::move(entry.parameters)};
    }

    // Rows in the order of their first entry, each once, up to the first
    // entry whose link is no URI reference: the summary fails there.
    void addRow(const std::pair<std::string, std::string>& lastAdventure) {
        if (badLinkLine_ || !seenAdventures_.insert(lastAdventure).second) return;
        const auto& [name, link] = lastAdventure;
        auto parsed = Uri::parseReference(link);
        if (!parsed) {
            badLinkLine_ = lineNumber_;
            return;
        }
        std::pair<Uri, std::string> row{resolvedFromRoot(*parsed), name};
        if (std::find(rows_.begin(), rows_.end(), row) == rows_.end()) rows_.push_back(std::move(row));
    }

    // A turn's page joins the list of the turns; the same page (the same
    // request and fields) met again is kept once and located once.
    void closeGroup(PageOfTurn page) {
        std::string key = show(page.requested) + " " + show(page.parameters);
        auto [from, to] = pageIndex_.equal_range(key);
        auto same = std::find_if(from, to, [&](const auto& indexed) {
            const PageOfTurn& known = distinctPages_[indexed.second];
            return known.requested == page.requested && known.parameters == page.parameters;
        });
        std::size_t index = distinctPages_.size();
        if (same != to) {
            index = same->second;
        } else {
            pageIndex_.emplace(std::move(key), index);
            distinctPages_.push_back(page);
        }
        turns_.emplace_back(page.turnCount, index);
    }

    // One line per run of turns in one place.
    std::vector<std::string> summaryLines(const PreparedTable& table) const {
        std::vector<Location> distinctPlaces;
        distinctPlaces.reserve(distinctPages_.size());
        for (const auto& page : distinctPages_) distinctPlaces.push_back(table.locate(page.requested, page.parameters));
        auto placeOf = [&](std::size_t turn) -> const Location& { return distinctPlaces[turns_[turn].second]; };
        std::vector<std::string> summary;
        for (std::size_t first = 0; first < turns_.size();) {
            std::size_t last = first;
            while (last + 1 < turns_.size() && placeOf(last + 1) == placeOf(first)) ++last;
            std::string turns = std::to_string(turns_[first].first + 1);
            if (last > first) turns += "-" + std::to_string(turns_[last].first + 1);
            const Location& place = placeOf(first);
            summary.push_back("[" + turns + "] " + place.text + (place.found ? "" : " -- ???"));
            first = last + 1;
        }
        return summary;
    }

    ConsoleLines& console_;
    long long lineNumber_ = 0;
    long long kept_ = 0;
    LocationTable rows_;
    std::set<std::pair<std::string, std::string>> seenAdventures_;  // (name, link) already made a row
    std::optional<long long> badLinkLine_;
    std::optional<long long> groupTurn_;    // the turn count of the group open now
    std::optional<PageOfTurn> groupPage_;   // its turn page so far
    // The closed groups with a turn page: (turn count, its page in distinctPages_).
    std::vector<std::pair<long long, std::size_t>> turns_;
    std::vector<PageOfTurn> distinctPages_;
    std::unordered_multimap<std::string, std::size_t> pageIndex_;  // printed page -> distinctPages_
};

// The summary of the lines of a source. `checkedAtEnd`: the source's faults
// show only at its end (a bzip2 stream), and they come before the faults of
// its lines, as when the whole log was decompressed before it was read.
std::vector<std::string> summarizeSource(ByteSource& source, bool checkedAtEnd) {
    ConsoleLines console(checkedAtEnd);
    TurnSummary summary(console);
    LineStream lines(source);
    std::exception_ptr lineFault;
    while (auto line = lines.next()) {
        try {
            summary.addLine(*line, lines.lastWithoutNewline());
        } catch (...) {
            lineFault = std::current_exception();
            break;
        }
    }
    if (lineFault) {
        if (checkedAtEnd) drain(source);
        console.release();
        std::rethrow_exception(lineFault);
    }
    return summary.finish();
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
    return PreparedTable(table).locate(requested, parameters);
}

std::vector<std::string> summarizeLog(const std::string& logText) {
    TextBytes bytes(logText);
    return summarizeSource(bytes, false);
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
    std::string ascension;  // decimal digits without leading zeros, of any length
    bool compressed = false;
};

// The number of a file name in decimal: the digits read as an integer, which
// has no width limit, so it stays a digit string.
std::string ascensionNumber(const std::string& digits) {
    std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// Numeric order of two such digit strings.
bool numberBefore(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::optional<LogItem> logItem(const std::string& fileName) {
    auto matches = KoL::Util::getMatches("^(.+)-([0-9]+)-detailed(.txt|.txt.bz2)$", fileName);
    if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
    const auto& groups = matches[0];
    if (groups[2] != ".txt" && groups[2] != ".txt.bz2") return std::nullopt;
    return LogItem{groups[0], ascensionNumber(groups[1]), groups[2] == ".txt.bz2"};
}

std::string listPage() {
    std::vector<LogItem> items;
    for (const auto& name : listDetailedLogs())
        if (auto item = logItem(name)) items.push_back(std::move(*item));
    std::stable_sort(items.begin(), items.end(), [](const LogItem& a, const LogItem& b) {
        if (a.character != b.character) return a.character < b.character;
        return numberBefore(b.ascension, a.ascension);
    });
    std::string page = "<html><table>\n";
    for (std::size_t first = 0; first < items.size();) {
        std::size_t end = first;
        std::string character = KoL::Util::htmlEscape(items[first].character);
        std::string links;
        for (; end < items.size() && items[end].character == items[first].character; ++end) {
            const std::string& number = items[end].ascension;
            std::string link = "<a href=\"custom-logs?which=" + character + "-" + number + "\">" + number + "</a>";
            if (items[end].compressed) link = "<small>" + link + "</small>";
            links += (links.empty() ? "" : ", ") + link;
        }
        page += "<tr><td>" + character + "</td><td>" + links + "</td></tr>\n";
        first = end;
    }
    return page + "</table></html>";
}

// The log file's descriptor, for reading; none when there is no such file
// (any more).
std::optional<int> openLog(const std::string& name) {
    std::string path = KoL::Util::dataFilePath("detailed log", name);
    // A folder of that name would read as an empty log.
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    if (!std::filesystem::is_regular_file(status))
        throw KoL::IOError("customLogsPage: " + quotedName(name) + " is not a readable file");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) throw KoL::IOError("customLogsPage: cannot read " + quotedName(name));
    return fd;
}

// The selection comes from the browser's query: it names a file only when it
// cannot leave the folder and the folder's listing holds that file. The log
// is summarised as it is read, so its size does not matter.
//
// The plain log is read when there is one: it is the file the writer
// appends to, and a compressed copy beside it holds at most its lines (the
// compression keeps both when the plain log changed while it was packed,
// until the next login packs it again). One that the compression removed
// since the listing is read compressed.
std::vector<std::string> summarizeSelectedLog(const std::string& selection) {
    if (!KoL::Util::isPlainFileName(selection))
        throw KoL::UserError("customLogsPage: refused log name " + quotedName(selection));
    std::vector<std::string> names = listDetailedLogs();
    auto listed = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::string compressed = selection + "-detailed.txt.bz2";
    std::string plain = selection + "-detailed.txt";
    bool plainListed = listed(plain);
    if (plainListed) {
        if (std::optional<int> fd = openLog(plain)) {
            FileBytes text(*fd, "customLogsPage: cannot read " + quotedName(plain));
            return summarizeSource(text, false);
        }
    }
    if (plainListed || listed(compressed)) {
        if (std::optional<int> fd = openLog(compressed)) {
            FileBytes file(*fd, "customLogsPage: cannot read " + quotedName(compressed));
            Bzip2Bytes text(file, "customLogsPage: " + quotedName(compressed) + " does not decompress: ");
            return summarizeSource(text, true);
        }
    }
    throw KoL::UserError("customLogsPage: no turn log " + quotedName(selection));
}

std::string summaryPage(const std::string& selection) {
    std::vector<std::string> lines = summarizeSelectedLog(selection);
    std::string page = "<html><pre>";
    for (std::size_t i = 0; i < lines.size(); ++i) page += (i ? "\n" : "") + KoL::Util::htmlEscape(lines[i]);
    return page + "</pre></html>";
}

}  // namespace

std::string customLogsPage(const std::optional<std::string>& logName) {
    return logName ? summaryPage(*logName) : listPage();
}

}  // namespace LogParser

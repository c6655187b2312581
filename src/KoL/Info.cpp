/*
 * Fetches the character pane or sheet and reads facts out of its HTML with regular expressions.
 * The fromPage functions match nothing themselves: they put the text into one shared string and
 * give each field a closure that holds it, so a pattern runs when its field is first read. A fetch
 * that fails therefore raises in the get function, while a page that does not fit raises later, in
 * the accessor of the field concerned. The pwd hash is the exception, matched right after its
 * fetch. Printing a record reads every field and so forces all the matching.
 */
#include "KoL/Info.h"

#include <stdexcept>

#include "Core/Errors.h"
#include "KoL/Connection.h"
#include "KoL/Util.h"

namespace KoL::Info {

namespace {

using Page = std::shared_ptr<const std::string>;

// The patterns the game's pane and sheet are read with.
const std::string plainNameLink = "<a [^>]*href=\"charsheet.php\">([^<]+)</a>";
// Never matches the same link as the plain pattern: there the name must follow the link tag
// directly and cannot begin with "<", which is what "<b>" begins with.
const std::string boldNameLink = "<a [^>]*href=\"charsheet.php\"><b>([^<]+)</b></a>";
// The group takes digits and commas, so a number shown as 1,234 is captured whole and reaches
// Util::readNumber with its comma.
const std::string turnsplayedLine = "var turnsplayed = ([0-9,]+);";
const std::string turnsthisrunLine = "var turnsthisrun = ([0-9,]+);";
const std::string rolloverLine = "var rollover = ([0-9,]+);";
const std::string pwdhashLine = "var pwdhash = \"([0-9a-f]+)\";";
const std::string ascensionsRow = ">Ascensions:</a></td><td><b>([0-9,]+)</b></td></tr>";
// The colon right after "Played" keeps this from matching the "(this run)" and "(total)" rows,
// which daysOf counts separately.
const std::string singleDaysRow = "<tr><td align=right>Days Played:</td><td><b>([0-9,]+)</b></td></tr>";
const std::string daysThisRunRow =
    "<tr><td align=right>Days Played \\(this run\\):</td><td><b>([0-9,]+)</b></td></tr>";
const std::string daysTotalRow = "<tr><td align=right>Days Played \\(total\\):</td><td><b>([0-9,]+)</b></td></tr>";
const std::string signRow = "<tr><td align=right>Sign:</td><td><b>([^<]+)</b></td></tr>";
const std::string pathRow = "<tr><td align=right>Path:</td><td><b>([^<]+)</b></td></tr>";

std::string charNameOf(const std::string& page) {
    // The plain link wins whenever it is the only one; a pane that shows the
    // name in bold (or twice) is read through the bold link.
    if (Util::getMatches(plainNameLink, page).size() == 1) return Util::getMatchStr(plainNameLink, page);
    // Reached with no plain link as well as with several. As for the pwd hash, anything but
    // exactly one match gives "?".
    return Util::getMatchStr(boldNameLink, page);
}

// The closure shares ownership of the page but holds the pattern by reference, so the pattern must
// outlive the field. The constants above do; a temporary string would dangle by the time the field
// is read.
Deferred<long long> numberField(Page page, const std::string& pattern) {
    return Deferred<long long>(
        std::function<long long()>([page, &pattern] { return Util::readNumber(Util::getMatchStr(pattern, *page)); }));
}

// The sheet counts the ascensions already made, and the result is the number of the current run: a
// row showing 7 gives 8, and a sheet without the row gives 1. Several rows are an error rather
// than a guess at the first.
long long ascensionNumberOf(const std::string& page) {
    auto rows = Util::getMatches(ascensionsRow, page);
    if (rows.size() > 1) throw DataError("character sheet has " + std::to_string(rows.size()) +
                                                " Ascensions: rows");
    return (rows.empty() ? 0 : Util::readNumber(rows[0][0])) + 1;
}

// (total, this run).
std::pair<long long, long long> daysOf(const std::string& page) {
    // All three kinds are counted before one is chosen, so a mixture, such as a single row beside
    // a total row, ends in the DataError with its counts.
    auto single = Util::getMatches(singleDaysRow, page);
    auto thisRun = Util::getMatches(daysThisRunRow, page);
    auto total = Util::getMatches(daysTotalRow, page);
    // With only "Days Played: 12" the run is the whole history, and the answer is (12, 12).
    if (single.size() == 1 && thisRun.empty() && total.empty()) {
        long long days = Util::readNumber(single[0][0]);
        return {days, days};
    }
    // With 5 days this run and 340 in total the answer is (340, 5); the accessors rely on the
    // total coming first.
    if (single.empty() && thisRun.size() == 1 && total.size() == 1)
        return {Util::readNumber(total[0][0]), Util::readNumber(thisRun[0][0])};
    throw DataError("character sheet days rows do not fit: " + std::to_string(single.size()) +
                           " single, " + std::to_string(thisRun.size()) + " this run, " +
                           std::to_string(total.size()) + " total");
}

// A missing row and a repeated row both read as no value, where ascensionNumberOf raises on a
// repeat. The pattern is held by reference here too.
Deferred<std::optional<std::string>> rowText(Page page, const std::string& pattern) {
    return Deferred<std::optional<std::string>>(std::function<std::optional<std::string>()>(
        [page, &pattern]() -> std::optional<std::string> {
            auto rows = Util::getMatches(pattern, *page);
            if (rows.size() == 1) return rows[0][0];
            return std::nullopt;
        }));
}

}  // namespace

CharpaneInfo::CharpaneInfo(std::string charName, long long turnsplayed, long long turnsthisrun, long long rollover)
    : charName_(std::move(charName)),
      turnsplayed_(turnsplayed),
      turnsthisrun_(turnsthisrun),
      rollover_(rollover) {}

// Copies of the record share the state of each field, so a value or failure worked out through one
// copy is there for the others.
CharpaneInfo::CharpaneInfo(Deferred<std::string> charName, Deferred<long long> turnsplayed,
                           Deferred<long long> turnsthisrun, Deferred<long long> rollover)
    : charName_(std::move(charName)),
      turnsplayed_(std::move(turnsplayed)),
      turnsthisrun_(std::move(turnsthisrun)),
      rollover_(std::move(rollover)) {}

CharpaneInfo CharpaneInfo::fromPage(std::string text) {
    Page page = std::make_shared<const std::string>(std::move(text));
    return CharpaneInfo(Deferred<std::string>(std::function<std::string()>([page] { return charNameOf(*page); })),
                        numberField(page, turnsplayedLine), numberField(page, turnsthisrunLine),
                        numberField(page, rolloverLine));
}

CharsheetInfo::CharsheetInfo(long long ascensionNumber, long long dayTotal, long long dayThisRun,
                             std::optional<std::string> moonSign, std::optional<std::string> path)
    : ascensionNumber_(ascensionNumber),
      days_(std::make_pair(dayTotal, dayThisRun)),
      moonSign_(std::move(moonSign)),
      path_(std::move(path)) {}

CharsheetInfo::CharsheetInfo(Deferred<long long> ascensionNumber, Deferred<std::pair<long long, long long>> days,
                             Deferred<std::optional<std::string>> moonSign, Deferred<std::optional<std::string>> path)
    : ascensionNumber_(std::move(ascensionNumber)),
      days_(std::move(days)),
      moonSign_(std::move(moonSign)),
      path_(std::move(path)) {}

// Both day counts hang on one field, so day rows that do not fit make dayTotal and dayThisRun
// raise alike, while the other facts stay readable.
CharsheetInfo CharsheetInfo::fromPage(std::string text) {
    Page page = std::make_shared<const std::string>(std::move(text));
    return CharsheetInfo(
        Deferred<long long>(std::function<long long()>([page] { return ascensionNumberOf(*page); })),
        Deferred<std::pair<long long, long long>>(
            std::function<std::pair<long long, long long>()>([page] { return daysOf(*page); })),
        rowText(page, signRow), rowText(page, pathRow));
}

CharpaneInfo getCharpaneInfo(const RefType& ref) {
    return CharpaneInfo::fromPage(Connection::rawGetPage("/charpane.php", ref));
}

// Makes its own fetch, so the hash may come from a later pane than a CharpaneInfo the caller
// already holds.
std::string getPwdHash(const RefType& ref) {
    return Util::getMatchStr(pwdhashLine, Connection::rawGetPage("/charpane.php", ref));
}

CharsheetInfo getCharsheetInfo(const RefType& ref) {
    return CharsheetInfo::fromPage(Connection::rawGetPage("/charsheet.php", ref));
}

}  // namespace KoL::Info

namespace KoL::Printed {

// The fields are read while the arguments are built, so one that fails raises before printRecord
// is entered and leaves the output as it was.
void Printer<Info::CharpaneInfo>::print(std::string& out, const Info::CharpaneInfo& v, Pos pos) {
    printRecord(out, pos, "ChrpInf",
                {{"charName", show(v.charName())},
                 {"turnsplayed", show(v.turnsplayed())},
                 {"turnsthisrun", show(v.turnsthisrun())},
                 {"rollover", show(v.rollover())}});
}

void Printer<Info::CharsheetInfo>::print(std::string& out, const Info::CharsheetInfo& v, Pos pos) {
    printRecord(out, pos, "ChrsInf",
                {{"ascensionNumber", show(v.ascensionNumber())},
                 {"dayTotal", show(v.dayTotal())},
                 {"dayThisRun", show(v.dayThisRun())},
                 {"moonSign", show(v.moonSign())},
                 {"path", show(v.path())}});
}

}  // namespace KoL::Printed

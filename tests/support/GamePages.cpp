/*
 * Builds page text by plain concatenation: small functions return fragments, and charpane and
 * charsheet wrap a list of them, in the order given, into a whole page. Nothing is escaped, so
 * names and values reach the page exactly as passed.
 */
#include "support/GamePages.h"

namespace TestSupport::GamePages {

std::string nameLink(const std::string& name) {
    return "<a class=nounder target=mainpane href=\"charsheet.php\">" + name + "</a>";
}

std::string boldNameLink(const std::string& name) {
    return "<a class=nounder target=mainpane href=\"charsheet.php\"><b>" + name + "</b></a>";
}

// The value goes in without quotes: "1,234" gives var turnsplayed = 1,234; with the comma kept.
std::string paneVar(const std::string& var, const std::string& value) {
    return "var " + var + " = " + value + ";\n";
}

std::string pwdHashVar(const std::string& hash) { return "var pwdhash = \"" + hash + "\";\n"; }

// Each piece, a name link too, lands inside the script element; the table cell in the body stays
// empty.
std::string charpane(const std::vector<std::string>& pieces) {
    std::string page = "<html><head>\n<script language=Javascript>\n";
    for (const auto& piece : pieces) page += piece + "\n";
    page += "</script></head><body bgcolor=white><center><table><tr><td>\n</td></tr></table></center></body></html>\n";
    return page;
}

// Rollover comes first on the page but fourth in the parameters. All are strings, so swapped
// arguments still compile.
std::string standardCharpane(const std::string& name, const std::string& turnsplayed, const std::string& turnsthisrun,
                             const std::string& rollover, const std::string& pwdhash) {
    return charpane({paneVar("rollover", rollover), paneVar("turnsplayed", turnsplayed),
                     paneVar("turnsthisrun", turnsthisrun), pwdHashVar(pwdhash), boldNameLink(name)});
}

// Separate from sheetRow because here the label and its colon sit inside a link.
std::string ascensionsRow(const std::string& count) {
    return "<tr><td align=right><a class=nounder href=\"ascensionhistory.php?who=1234\">Ascensions:</a></td><td><b>" +
           count + "</b></td></tr>";
}

// The colon is added here, so pass "Sign", not "Sign:".
std::string sheetRow(const std::string& label, const std::string& value) {
    return "<tr><td align=right>" + label + ":</td><td><b>" + value + "</b></td></tr>";
}

std::string charsheet(const std::vector<std::string>& rows) {
    std::string page = "<html><body><center><table>\n";
    for (const auto& row : rows) page += row + "\n";
    page += "</table></center></body></html>\n";
    return page;
}

std::string whoisAnswer(const std::string& name, const std::string& id) {
    return "<a target=mainpane href=\"showplayer.php?who=" + id + "\"><b style=\"color: black;\">" + name +
           "</b></a> (#" + id + "), the Level 13 Seal Clubber<br>";
}

}  // namespace TestSupport::GamePages

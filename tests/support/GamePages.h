// Small game pages for tests: character panes and character sheets put
// together from the pieces the proxy reads out of them.
#pragma once

#include <string>
#include <vector>

namespace TestSupport::GamePages {

// Pane pieces.
std::string nameLink(const std::string& name);      // <a ... href="charsheet.php">name</a>
std::string boldNameLink(const std::string& name);  // <a ... href="charsheet.php"><b>name</b></a>
std::string paneVar(const std::string& var, const std::string& value);  // var <var> = <value>;
std::string pwdHashVar(const std::string& hash);    // var pwdhash = "<hash>";
// The pieces inside a pane's html.
std::string charpane(const std::vector<std::string>& pieces);
// A full pane: bold name, the three counters and a pwd hash.
std::string standardCharpane(const std::string& name, const std::string& turnsplayed = "1,234",
                             const std::string& turnsthisrun = "56", const std::string& rollover = "1300000000",
                             const std::string& pwdhash = "0123456789abcdef0123456789abcdef");

// Sheet pieces.
std::string ascensionsRow(const std::string& count);
std::string sheetRow(const std::string& label, const std::string& value);  // "Days Played", "Sign", ...
std::string charsheet(const std::vector<std::string>& rows);

// Chat answers.
std::string whoisAnswer(const std::string& name, const std::string& id);

}  // namespace TestSupport::GamePages

// Small shared operations: version texts, MD5, the POSIX regular-expression
// helpers every page is picked apart with, session ids, exact reading of
// printed values, the environment, the data directory and SQLite access.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KoL/Printed.h"
#include "KoL/Values.h"

struct sqlite3;

namespace KoL::Util {

inline const std::string versionString = "2.17b-vostel";
inline const std::string identPrefix = "tarnwick/";
inline const std::string identString = identPrefix + versionString;

std::string md5hex(std::string_view text);

// Every non-overlapping match, left to right, each as its group texts.
// POSIX ERE, leftmost-longest, newline an ordinary character.
std::vector<std::vector<std::string>> getMatches(const std::string& pattern, std::string_view text);
// The group of the single match, or "?" (with "getMatchStr error: " and the
// pattern on standard error).
std::string getMatchStr(const std::string& pattern, std::string_view text);
std::pair<std::string, std::string> getTwoMatchStr(const std::string& pattern, std::string_view text);

std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie);

using Printed::readExact;
// Removes every "," and reads the rest as an integer; fails when it cannot.
long long readNumber(std::string_view text);
// readExact or fail with "read_e error: for type <name>: <printed (text,Nothing)>";
// typeName names the optional result's type as the message shows it ("Maybe Integer").
template <class T>
T read_e(std::string_view text, std::string_view typeName);

std::optional<std::string> lookupEnvVar(const std::string& name);

// kind is "state", "log" or "detailed log"; the directory is created, and
// its folders are the owner's only (0700).
std::string dataDirectory(const std::string& kind);
// The same directory's path, without looking at the file system.
std::string dataDirectoryPath(const std::string& kind);
std::string dataFilePath(const std::string& kind, const std::string& name);

using Printed::hexValue;

// Form data decoding ("+" a blank, "%XX" a byte), pairs in order.
Params decodeFormData(std::string_view text);
// Form encoding: blank as "+", "&", "=", "+" and everything outside the
// RFC 3986 unreserved/reserved set as %XX (upper-case hex). "#" is escaped
// too: reserved, but in a query it would cut the URL short.
std::string encodeFormData(const Params& fields);
std::optional<Params> getQueryParams(const Uri& uri);
// "[" as "%5B" and "]" as "%5D", every other byte as it is: browsers and
// scripts write brackets unescaped in queries, and the URI parser refuses them.
std::string escapeBrackets(std::string_view text);

// The text cut at every "\n"; a non-empty rest after the last "\n" is a last
// line, so a final newline starts no further line.
std::vector<std::string> splitLines(const std::string& text);

// Whether a text can be a file name (or the part of one built from a game
// text) inside one folder: not empty, not "." or "..", no "/" and no NUL.
bool isPlainFileName(std::string_view name);

// Text for an HTML page: "&", "<", ">" (and, with quotes, '"' and "'") as
// entities, so a name, a logged parameter or an error holding markup stays text.
std::string htmlEscape(const std::string& text, bool quotes = true);

// The printed parameters with every "password" value (and the challenge
// login's "response") blanked, for log and console lines.
Params redactCredentials(const Params& params);
FormFields redactCredentials(const FormFields& params);
// The same parameters inside a text that may hold URIs (a log or console
// line): the value after "password=" or "response=" is blanked where the name
// starts the text or follows "?", "&" or "#"; the value ends at "&", "#", a
// quote, a blank or a control character. Names that only end in one of them
// ("newpassword=") are other parameters and stay. A text holding neither name
// costs two searches and comes back unchanged.
std::string redactUriCredentials(std::string text);

// At most the first 200 bytes of a text, and "..." when there was more: what
// a failure quotes of its input, so a damaged file or a hostile peer cannot
// make an error line as long as itself.
inline constexpr std::size_t excerptLimit = 200;
std::string excerpt(std::string_view text);

// One SQLite connection; every call on it is serialised by the connection's
// own lock (the library's per-connection mutex would only lock twice). The
// database file (and so its journal) is the owner's only (0600).
class Database;
using DbCell = std::optional<std::string>;
using DbRows = std::vector<std::vector<DbCell>>;
std::shared_ptr<Database> openDb(const std::string& kind, const std::string& name);
DbRows queryDb(Database& db, const std::string& sql, const std::vector<DbCell>& values);
void execDb(Database& db, const std::string& sql, const std::vector<DbCell>& values);

}  // namespace KoL::Util

#include "KoL/Util.inl"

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

#include "Core/Printed.h"
#include "Core/Redaction.h"
#include "Core/Sqlite.h"
#include "Core/Values.h"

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

// The data directory's base: TARNWICK_DIRECTORY when it is given (an empty
// value means the default, as unset does), else HOME followed by "/.tarnwick".
inline constexpr const char* dataDirectoryVariable = "TARNWICK_DIRECTORY";
// Run once by the main program before it changes into Resources/ and before
// any thread starts: makes a relative TARNWICK_DIRECTORY absolute against
// `startDirectory` (the directory tarnwick was started from) in the
// environment, so every later reader finds that same folder. Fails when there
// is no data directory to be had (UserError, IOError); creates nothing.
void settleDataDirectory(const std::string& startDirectory);
// Run by the main program once the directory is settled, before anything is
// written: fails with a UserError that names TARNWICK_DIRECTORY, the path and
// why, when the data directory's folders could not be made or written in (a
// file in the way, no right to write, a disk with less than 64 KiB or no
// inode left). Looks only; creates nothing.
void checkDataDirectory();
// kind is "state", "log" or "detailed log"; the directory is created, and
// its folders are the owner's only (0700).
std::string dataDirectory(const std::string& kind);
// The same directory's path, without looking at the file system.
std::string dataDirectoryPath(const std::string& kind);
std::string dataFilePath(const std::string& kind, const std::string& name);

using Printed::hexValue;

// "%XX" as its byte; everything else, "+" included, as it is (RFC 3986
// percent-decoding, as a browser's escaping of a link is undone).
std::string percentDecode(std::string_view text);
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

// The credential redaction (Core/Redaction.h), by the names the callers know.
using Redaction::redactCredentials;
using Redaction::redactUriCredentials;

// At most the first 200 bytes of a text, and "..." when there was more: what
// a failure quotes of its input, so a damaged file or a hostile peer cannot
// make an error line as long as itself.
inline constexpr std::size_t excerptLimit = 200;
std::string excerpt(std::string_view text);

// The SQLite helpers (Core/Sqlite.h), on files of the data directory.
using Sqlite::Database;
using Sqlite::DbCell;
using Sqlite::DbRows;
using Sqlite::execDb;
using Sqlite::queryDb;
std::shared_ptr<Database> openDb(const std::string& kind, const std::string& name);

}  // namespace KoL::Util

#include "KoL/Util.inl"

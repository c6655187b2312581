#include "KoL/Util.h"

#include <fcntl.h>
#include <regex.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "KoL/Console.h"
#include "KoL/Errors.h"

extern char** environ;

namespace KoL::Util {

// ---------------------------------------------------------------------------
// MD5

namespace {
struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext() = default;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
};

// The digest is looked up among the library's providers once: a lookup on
// every use costs more than hashing a session id.
const EVP_MD* md5Digest() {
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "MD5", nullptr);  // lives as long as the process
    return digest;
}
}  // namespace

std::string md5hex(std::string_view text) {
    DigestContext digest;
    const EVP_MD* md5 = md5Digest();
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!digest.ctx || !md5 || EVP_DigestInit_ex(digest.ctx, md5, nullptr) != 1 ||
        EVP_DigestUpdate(digest.ctx, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(digest.ctx, bytes, &length) != 1)
        throw std::runtime_error("md5hex: the MD5 digest failed");
    static const char hexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += hexDigits[bytes[i] >> 4];
        out += hexDigits[bytes[i] & 0x0f];
    }
    return out;
}

// ---------------------------------------------------------------------------
// Regular expressions

namespace {
// A compiled pattern, freed with its owner. glibc's regexec takes the
// pattern's own lock, so one compiled pattern serves several threads.
class CompiledPattern {
public:
    explicit CompiledPattern(const std::string& pattern) {
        int code = regcomp(&regex_, pattern.c_str(), REG_EXTENDED);
        if (code != 0) {
            char message[256];
            regerror(code, &regex_, message, sizeof message);
            throw std::logic_error("regular expression does not compile: " + pattern + ": " + message);
        }
    }
    ~CompiledPattern() { regfree(&regex_); }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    const regex_t* get() const { return &regex_; }
    std::size_t groups() const { return regex_.re_nsub; }

private:
    regex_t regex_;
};

// The program's patterns are fixed texts, used again and again (every line
// of a data file, every cookie): each is compiled once and kept. The number
// kept is bounded, so a caller that made up patterns could not grow the
// cache without end; past the bound a pattern is compiled for its call only.
class PatternCache {
public:
    std::shared_ptr<const CompiledPattern> get(const std::string& pattern) {
        {
            std::shared_lock lock(mutex_);
            if (auto it = patterns_.find(pattern); it != patterns_.end()) return it->second;
        }
        // Compiled outside the lock; a pattern that does not compile is not kept.
        auto compiled = std::make_shared<const CompiledPattern>(pattern);
        std::unique_lock lock(mutex_);
        if (patterns_.size() >= maxPatterns) return compiled;
        return patterns_.emplace(pattern, std::move(compiled)).first->second;
    }

private:
    static constexpr std::size_t maxPatterns = 1024;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const CompiledPattern>> patterns_;
};

PatternCache& patternCache() {
    static PatternCache* cache = new PatternCache;  // never destroyed: threads may match during exit
    return *cache;
}
}  // namespace

std::vector<std::vector<std::string>> getMatches(const std::string& pattern, std::string_view text) {
    std::shared_ptr<const CompiledPattern> compiled = patternCache().get(pattern);
    const CompiledPattern& regex = *compiled;
    std::vector<regmatch_t> found(regex.groups() + 1);
    std::vector<std::vector<std::string>> matches;
    // REG_STARTEND lets the text hold NUL bytes and keeps "^" tied to the
    // start of the whole text when a later search starts inside it.
    std::size_t start = 0;
    while (start <= text.size()) {
        found[0].rm_so = static_cast<regoff_t>(start);
        found[0].rm_eo = static_cast<regoff_t>(text.size());
        if (regexec(regex.get(), text.data(), found.size(), found.data(), REG_STARTEND) != 0) break;
        std::vector<std::string> groups;
        groups.reserve(regex.groups());
        for (std::size_t g = 1; g < found.size(); ++g) {
            if (found[g].rm_so < 0 || found[g].rm_eo < found[g].rm_so)
                groups.emplace_back();  // the group took no part in the match
            else
                groups.emplace_back(text.substr(found[g].rm_so, found[g].rm_eo - found[g].rm_so));
        }
        matches.push_back(std::move(groups));
        auto matchStart = static_cast<std::size_t>(found[0].rm_so);
        auto matchEnd = static_cast<std::size_t>(found[0].rm_eo);
        // An empty match would be found again at the same place forever;
        // step over one character instead.
        start = matchEnd > matchStart ? matchEnd : matchEnd + 1;
    }
    return matches;
}

namespace {
void matchError(const char* label, const std::string& pattern) { Console::errorLine(label + pattern); }
}  // namespace

std::string getMatchStr(const std::string& pattern, std::string_view text) {
    auto matches = getMatches(pattern, text);
    if (matches.size() == 1 && matches[0].size() == 1) return matches[0][0];
    matchError("getMatchStr error: ", pattern);
    return "?";
}

std::pair<std::string, std::string> getTwoMatchStr(const std::string& pattern, std::string_view text) {
    auto matches = getMatches(pattern, text);
    if (matches.size() == 1 && matches[0].size() == 2) return {matches[0][0], matches[0][1]};
    matchError("getTwoMatchStr error: ", pattern);
    return {"?", "?"};
}

std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie) {
    if (!cookie) return std::nullopt;
    // A request asks for its session id several times over one header; the
    // thread keeps its last answer.
    thread_local std::optional<std::pair<std::string, std::optional<std::string>>> last;
    if (last && last->first == *cookie) return last->second;
    std::optional<std::string> id;
    auto matches = getMatches("PHPSESSID=([0-9a-z]+)", *cookie);
    if (matches.size() == 1 && matches[0].size() == 1) id = md5hex(matches[0][0]);
    last.emplace(*cookie, id);
    return id;
}

// ---------------------------------------------------------------------------
// Reading numbers

long long readNumber(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (c != ',') digits += c;
    if (auto value = readExact<long long>(digits)) return *value;
    throw DataError("readNumber: not a whole number: " + Printed::show(excerpt(text)));
}

// ---------------------------------------------------------------------------
// Environment and data directory

std::optional<std::string> lookupEnvVar(const std::string& name) {
    // A name ends at the first "=" of its entry, so one holding "=" is never
    // found. Only each entry's start is compared: a page looks up settings
    // many times, and values (PATH and the like) can be long.
    if (name.find('=') != std::string::npos) return std::nullopt;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* text = *entry;
        if (std::strncmp(text, name.c_str(), name.size()) == 0 && text[name.size()] == '=')
            return std::string(text + name.size() + 1);
    }
    return std::nullopt;
}

namespace {
// The data directory holds the pwd (in the state files), the session map and
// the turn logs, so its folders are the owner's alone: a folder made here is
// 0700 whatever the umask, and the program's own folders (state/, logs/,
// logs/detailed/) are narrowed to 0700 when an earlier run left them wider.
// A folder that cannot be narrowed (another user's) is used as it is.
bool isPrivateFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 07777) == 0700;
}

void makeFolder(const std::string& path, bool own) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        ::chmod(path.c_str(), 0700);
        return;
    }
    int error = errno;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw IOError("dataDirectory: cannot create " + path + ": " +
                      std::strerror(error == EEXIST ? ENOTDIR : error));
    if (own && (info.st_mode & 07777) != 0700) ::chmod(path.c_str(), 0700);
}

// `directory` is `base` (ending in "/") followed by the kind's folders.
void makePrivateDirectory(const std::string& base, const std::string& directory) {
    bool ready = true;
    for (std::size_t slash = directory.find('/', base.size()); slash != std::string::npos && ready;
         slash = directory.find('/', slash + 1))
        ready = isPrivateFolder(directory.substr(0, slash));
    if (ready) return;
    for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
         slash = directory.find('/', slash + 1)) {
        if (directory[slash - 1] == '/') continue;
        makeFolder(directory.substr(0, slash), slash >= base.size());
    }
}
}  // namespace

namespace {
std::string_view subdirectoryOf(const std::string& kind) {
    if (kind == "state") return "state/";
    if (kind == "log") return "logs/";
    if (kind == "detailed log") return "logs/detailed/";
    throw std::logic_error("dataDirectory: unknown kind " + Printed::show(kind));
}
}  // namespace

std::string dataDirectoryPath(const std::string& kind) {
    std::string_view subdirectory = subdirectoryOf(kind);
    std::string base;
    if (auto configured = lookupEnvVar("TARNWICK_DIRECTORY")) {
        base = *configured;
    } else if (auto home = lookupEnvVar("HOME")) {
        base = *home + "/.tarnwick";
    } else {
        throw IOError("dataDirectory: neither TARNWICK_DIRECTORY nor HOME is set, so there is no data directory");
    }
    if (base.empty() || base.back() != '/') base += '/';
    return base.append(subdirectory);
}

std::string dataDirectory(const std::string& kind) {
    std::string directory = dataDirectoryPath(kind);
    makePrivateDirectory(directory.substr(0, directory.size() - subdirectoryOf(kind).size()), directory);
    return directory;
}

std::string dataFilePath(const std::string& kind, const std::string& name) { return dataDirectory(kind) + name; }

// ---------------------------------------------------------------------------
// Form data

namespace {
std::string formDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Characters that stay as they are: RFC 3986's unreserved and reserved sets,
// minus the three that carry meaning in form data ("&", "=", "+") and minus
// "#", which would cut a URL short when the encoded text becomes a query.
bool keepsItself(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~':                      // unreserved
    case ':': case '/': case '?': case '[': case ']': case '@':  // gen-delims (without "#")
    case '!': case '$': case '\'': case '(': case ')': case '*':
    case ',': case ';':                                          // sub-delims (without "&", "+", "=")
        return true;
    default:
        return false;
    }
}

void formEncodeInto(std::string& out, std::string_view text) {
    static const char hexDigits[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '+';
        } else if (keepsItself(c)) {
            out += ch;
        } else {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0x0f];
        }
    }
}
}  // namespace

Params decodeFormData(std::string_view text) {
    Params pairs;
    if (text.empty()) return pairs;
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = text.find('&', start);
        std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos)
            pairs.emplace_back(formDecode(piece), "");
        else
            pairs.emplace_back(formDecode(piece.substr(0, equals)), formDecode(piece.substr(equals + 1)));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return pairs;
}

std::string escapeBrackets(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '[')
            escaped += "%5B";
        else if (c == ']')
            escaped += "%5D";
        else
            escaped += c;
    }
    return escaped;
}

std::string encodeFormData(const Params& fields) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) out += '&';
        first = false;
        formEncodeInto(out, name);
        out += '=';
        formEncodeInto(out, value);
    }
    return out;
}

std::optional<Params> getQueryParams(const Uri& uri) {
    if (!uri.query) return std::nullopt;
    return decodeFormData(*uri.query);
}

// ---------------------------------------------------------------------------
// Credentials

namespace {
bool isCredential(const std::string& name) { return name == "password" || name == "response"; }
}  // namespace

Params redactCredentials(const Params& params) {
    Params out = params;
    for (auto& [name, value] : out)
        if (isCredential(name)) value.clear();
    return out;
}

FormFields redactCredentials(const FormFields& params) {
    if (!params) return std::nullopt;
    return redactCredentials(*params);
}

namespace {
// The credential names as they appear in a query, each with its "=".
constexpr std::string_view credentialAssignments[] = {"password=", "response="};

bool startsParameter(const std::string& text, std::size_t at) {
    if (at == 0) return true;
    char before = text[at - 1];
    return before == '?' || before == '&' || before == '#';
}

// A value in a URI text never holds these raw; around a URI in a log line
// they are the text that follows it.
bool endsUriValue(char c) {
    auto byte = static_cast<unsigned char>(c);
    return c == '&' || c == '#' || c == '"' || byte <= 0x20 || byte == 0x7f;
}
}  // namespace

std::string redactUriCredentials(std::string text) {
    for (std::string_view name : credentialAssignments) {
        std::size_t at = text.find(name);
        for (; at != std::string::npos; at = text.find(name, at + name.size())) {
            if (!startsParameter(text, at)) continue;
            std::size_t value = at + name.size();
            std::size_t end = value;
            while (end < text.size() && !endsUriValue(text[end])) ++end;
            text.erase(value, end - value);
        }
    }
    return text;
}

std::string excerpt(std::string_view text) {
    if (text.size() <= excerptLimit) return std::string(text);
    std::string cut(text.substr(0, excerptLimit));
    cut += "...";
    return cut;
}

// ---------------------------------------------------------------------------
// SQLite

class Database {
public:
    explicit Database(sqlite3* handle) : handle_(handle) {}
    ~Database() { sqlite3_close_v2(handle_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return handle_; }
    std::mutex& lock() { return lock_; }

private:
    sqlite3* handle_;
    std::mutex lock_;
};

namespace {
[[noreturn]] void sqliteFailure(sqlite3* db, const std::string& operation, int code) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw std::runtime_error("SQLite " + operation + " failed with result code " + std::to_string(code) + ": " +
                             message);
}

// A prepared statement, finalized on every path out.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        int code = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (code != SQLITE_OK) sqliteFailure(db, "prepare", code);
    }
    ~Statement() {
        if (stmt_) sqlite3_finalize(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    void finalize() {
        int code = sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        if (code != SQLITE_OK) sqliteFailure(db_, "finalize", code);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

const char* columnTypeName(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_BLOB: return "blob";
    default: return "unknown";
    }
}
}  // namespace

namespace {
// The session database ties browser sessions to characters: the owner's
// alone, whatever the umask, also when an earlier run made it wider. SQLite
// gives its journal files the mode of the database file, so they follow.
void makePrivateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw IOError("openDb: cannot open " + path + ": " + std::strerror(errno));
    int result = ::fchmod(fd, 0600);
    int error = errno;
    ::close(fd);
    if (result != 0) throw IOError("openDb: cannot make " + path + " private: " + std::strerror(error));
}
}  // namespace

std::shared_ptr<Database> openDb(const std::string& kind, const std::string& name) {
    std::string path = dataFilePath(kind, name);
    makePrivateFile(path);
    sqlite3* handle = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &handle,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
        sqlite3_close_v2(handle);
        throw std::runtime_error("SQLite open of " + path + " failed with result code " + std::to_string(code) +
                                 ": " + message);
    }
    return std::make_shared<Database>(handle);
}

DbRows queryDb(Database& db, const std::string& sql, const std::vector<DbCell>& values) {
    std::lock_guard guard(db.lock());
    sqlite3* handle = db.handle();
    Statement statement(handle, sql);
    DbRows rows;
    if (!statement.get()) return rows;  // the text held no statement (only blanks or a comment)

    for (std::size_t i = 0; i < values.size(); ++i) {
        int index = static_cast<int>(i + 1);
        int code = values[i] ? sqlite3_bind_text(statement.get(), index, values[i]->data(),
                                                 static_cast<int>(values[i]->size()), SQLITE_TRANSIENT)
                             : sqlite3_bind_null(statement.get(), index);
        if (code != SQLITE_OK) sqliteFailure(handle, "bind of parameter " + std::to_string(index), code);
    }

    for (;;) {
        int code = sqlite3_step(statement.get());
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_ROW) sqliteFailure(handle, "step", code);
        int columns = sqlite3_column_count(statement.get());
        std::vector<DbCell> row;
        row.reserve(columns);
        for (int c = 0; c < columns; ++c) {
            int type = sqlite3_column_type(statement.get(), c);
            if (type == SQLITE_NULL) {
                row.emplace_back(std::nullopt);
            } else if (type == SQLITE_TEXT) {
                auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c));
                row.emplace_back(std::string(text, sqlite3_column_bytes(statement.get(), c)));
            } else {
                throw std::runtime_error("SQLite column " + std::to_string(c) + " of " + Printed::show(sql) +
                                         " holds a value of type " + columnTypeName(type) + ", not text");
            }
        }
        rows.push_back(std::move(row));
    }
    statement.finalize();
    return rows;
}

void execDb(Database& db, const std::string& sql, const std::vector<DbCell>& values) { queryDb(db, sql, values); }

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string htmlEscape(const std::string& text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (quotes && c == '"')
            out += "&quot;";
        else if (quotes && c == '\'')
            out += "&#39;";
        else
            out += c;
    }
    return out;
}

}  // namespace KoL::Util

#include "KoL/Util.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include "Core/Console.h"
#include "Core/Errors.h"
#include "Core/Settings.h"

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

namespace {
// A request asks for its session id several times over one header; the
// thread keeps its last answer, for a header that fits. The slot is plain
// bytes: a thread-local with a destructor is registered with the C library
// at its first touch in each thread, which fails when memory is short.
struct LastSessionId {
    bool kept;
    bool found;
    std::size_t cookieLength;
    char cookie[1024];
    char id[32];  // the MD5 digest in hex
};
static_assert(std::is_trivially_destructible_v<LastSessionId>);
thread_local LastSessionId lastSessionId;
}  // namespace

std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie) {
    if (!cookie) return std::nullopt;
    LastSessionId& last = lastSessionId;
    if (last.kept && std::string_view(last.cookie, last.cookieLength) == *cookie)
        return last.found ? std::optional<std::string>(std::string(last.id, sizeof last.id)) : std::nullopt;
    std::optional<std::string> id;
    auto matches = getMatches("PHPSESSID=([0-9a-z]+)", *cookie);
    if (matches.size() == 1 && matches[0].size() == 1) id = md5hex(matches[0][0]);
    last.kept = cookie->size() <= sizeof last.cookie && (!id || id->size() == sizeof last.id);
    if (last.kept) {
        last.found = id.has_value();
        last.cookieLength = cookie->size();
        std::memcpy(last.cookie, cookie->data(), cookie->size());
        if (id) std::memcpy(last.id, id->data(), sizeof last.id);
    }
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
    if (auto configured = Settings::given(lookupEnvVar(dataDirectoryVariable))) {
        base = *configured;
    } else if (auto home = lookupEnvVar("HOME")) {
        base = *home + "/.tarnwick";
    } else {
        throw IOError("dataDirectory: neither TARNWICK_DIRECTORY nor HOME is set, so there is no data directory");
    }
    if (base.empty() || base.back() != '/') base += '/';
    return base.append(subdirectory);
}

void settleDataDirectory(const std::string& startDirectory) {
    auto configured = Settings::given(lookupEnvVar(dataDirectoryVariable));
    if (configured && configured->front() != '/') {
        if (startDirectory.empty())
            Settings::refuse(dataDirectoryVariable, *configured,
                             "an absolute path, since the directory tarnwick was started from cannot be found");
        std::string absolute = (std::filesystem::path(startDirectory) / *configured).string();
        ::setenv(dataDirectoryVariable, absolute.c_str(), 1);
    }
    dataDirectoryPath("state");
}

namespace {
// Less room than this is a full disk: the session database with its journal
// and the first state files need about as much.
constexpr unsigned long long kLeastFreeBytes = 64 * 1024;

std::string parentFolder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the folder (without a trailing "/") could not be made or written in,
// found without writing anything; nothing when it can. The folder, or the
// first of its parents that exists, is looked at as dataDirectory would
// meet it: a file in the way, no right to write, a full disk.
std::optional<std::string> folderProblem(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string existing = folder, missing;
    struct stat info {};
    while (::stat(existing.c_str(), &info) != 0) {
        int error = errno;
        if ((error != ENOENT && error != ENOTDIR) || parentFolder(existing) == existing)
            return "cannot look at " + Printed::showText(existing) + ": " + std::strerror(error);
        missing = existing;
        existing = parentFolder(existing);
    }
    if (!S_ISDIR(info.st_mode))
        return Printed::showText(existing) + (S_ISREG(info.st_mode) ? " is a file" : " is not a folder");
    if (::faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return (missing.empty() ? "cannot write in " + Printed::showText(existing)
                                : "cannot create " + Printed::showText(missing)) +
               ": " + std::strerror(errno);
    struct statvfs disk {};
    if (::statvfs(existing.c_str(), &disk) != 0) return std::nullopt;  // the writes themselves will say
    bool privileged = ::geteuid() == 0;  // root may use the blocks kept back for it
    unsigned long long room =
        static_cast<unsigned long long>(privileged ? disk.f_bfree : disk.f_bavail) * disk.f_frsize;
    if (room < kLeastFreeBytes)
        return "the disk that holds " + Printed::showText(existing) + " is full (" + std::to_string(room / 1024) +
               " KiB free)";
    if (disk.f_files > 0 && (privileged ? disk.f_ffree : disk.f_favail) == 0)
        return "the disk that holds " + Printed::showText(existing) + " has no room for another file (no free inodes)";
    return std::nullopt;
}
}  // namespace

void checkDataDirectory() {
    for (const char* kind : {"state", "detailed log"}) {
        std::string folder = dataDirectoryPath(kind);
        auto problem = folderProblem(folder);
        if (!problem) continue;
        const std::string what = "a folder tarnwick can write in";
        if (auto configured = Settings::given(lookupEnvVar(dataDirectoryVariable)))
            Settings::refuse(dataDirectoryVariable, *configured, what, *problem);
        std::string base = folder.substr(0, folder.size() - subdirectoryOf(kind).size());
        if (base.size() > 1) base.pop_back();
        throw UserError(std::string(dataDirectoryVariable) + " must be set to " + what + ", since its default " +
                        Printed::showText(base) + " cannot be used: " + *problem);
    }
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
// "%XX" as its byte (a "%" without two hex digits after it stays as it is),
// and "+" as a blank when `plusIsBlank`.
std::string decodeEscapes(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plusIsBlank) {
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

std::string formDecode(std::string_view text) { return decodeEscapes(text, true); }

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

std::string percentDecode(std::string_view text) { return decodeEscapes(text, false); }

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

std::string excerpt(std::string_view text) {
    if (text.size() <= excerptLimit) return std::string(text);
    std::string cut(text.substr(0, excerptLimit));
    cut += "...";
    return cut;
}

// ---------------------------------------------------------------------------
// SQLite

std::shared_ptr<Database> openDb(const std::string& kind, const std::string& name) {
    return Sqlite::openDatabase(dataFilePath(kind, name));
}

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

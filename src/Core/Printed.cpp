// The printed form: printing of the primitive kinds and the reader's tokens.
#include "Core/Printed.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KoL::Printed {

namespace {

// The names of the control codes 0 to 31, as printed and read.
const char* const controlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
                                      "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The first double quote or backslash at or after `from` (the text's size
// when there is none): the only characters that end a run of plain text.
// Turn-log lines hold texts of many kilobytes, so several bytes are tested at
// a time: sixteen with SSE2, else eight in a word (where the lowest flagged
// byte of the zero-byte test is always a true hit).
std::size_t findQuoteOrBackslash(std::string_view text, std::size_t from) {
    const char* data = text.data();
    std::size_t size = text.size();
    std::size_t p = from;
#if defined(__SSE2__)
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i backslashes = _mm_set1_epi8('\\');
    for (; p + 16 <= size; p += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(chunk, quotes), _mm_cmpeq_epi8(chunk, backslashes));
        if (int mask = _mm_movemask_epi8(hits)) return p + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highBits = 0x8080808080808080ULL;
        constexpr std::uint64_t quotes = ones * '"';
        constexpr std::uint64_t backslashes = ones * '\\';
        for (; p + 8 <= size; p += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + p, 8);
            std::uint64_t q = word ^ quotes;
            std::uint64_t b = word ^ backslashes;
            std::uint64_t hits = (((q - ones) & ~q) | ((b - ones) & ~b)) & highBits;
            if (hits) return p + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        }
    }
#endif
    while (p < size && data[p] != '"' && data[p] != '\\') ++p;
    return p;
}

// An escaped quote and an escaped backslash, each escaped once more, as four
// bytes read from a text.
constexpr std::uint32_t escapedQuote = std::bit_cast<std::uint32_t>(std::array<char, 4>{'\\', '\\', '\\', '"'});
constexpr std::uint32_t escapedBackslash = std::bit_cast<std::uint32_t>(std::array<char, 4>{'\\', '\\', '\\', '\\'});

// The one-letter escapes and their codes (0 for any other character).
int letterEscapeCode(char c) {
    switch (c) {
        case 'a': return 7;
        case 'b': return 8;
        case 'f': return 12;
        case 'n': return 10;
        case 'r': return 13;
        case 't': return 9;
        case 'v': return 11;
        default: return 0;
    }
}

// Text is bytes, so of the Unicode space characters only the no-break
// space (160) exists as a single character.
bool isSpace(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= 9 && u <= 13) || u == 160;
}

// At least `width` digits, zeros in front. Time stamps are printed on every
// log line: no formatting call for them.
void appendDigits(std::string& out, std::uint64_t v, int width) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (; n < width; ++n) digits[n] = '0';
    while (n > 0) out += digits[--n];
}

void appendTwo(std::string& out, int v) {
    out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}

// Seconds as "SS" or "SS.fff" with up to twelve fraction digits, trailing
// zeros dropped and no point for a whole second.
void appendFraction(std::string& out, std::int64_t picos) {
    if (picos <= 0) return;
    std::string digits;
    appendDigits(digits, static_cast<std::uint64_t>(picos % 1000000000000LL), 12);
    std::size_t len = digits.find_last_not_of('0') + 1;
    out += '.';
    out.append(digits, 0, len);
}

void appendDate(std::string& out, std::int64_t year, int month, int day) {
    if (year < 0) {
        out += '-';
        year = -year;
    }
    appendDigits(out, static_cast<std::uint64_t>(year), 4);
    out += '-';
    appendTwo(out, month);
    out += '-';
    appendTwo(out, day);
}

void appendClock(std::string& out, int hour, int minute, int second, std::int64_t picos) {
    appendTwo(out, hour);
    out += ':';
    appendTwo(out, minute);
    out += ':';
    appendTwo(out, second);
    appendFraction(out, picos);
}

void appendOffset(std::string& out, int offsetMinutes) {
    out += offsetMinutes < 0 ? '-' : '+';
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    appendTwo(out, offsetMinutes / 60);
    appendTwo(out, offsetMinutes % 60);
}

}  // namespace

// ---------------------------------------------------------------------------
// Printing

namespace {
// The bytes a text prints as they are: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> printsAsItIs = [] {
    std::array<bool, 256> plain{};
    for (int c = 32; c <= 126; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// The end of the run of such bytes from `from`, sixteen at a time with SSE2.
std::size_t plainRunEnd(std::string_view text, std::size_t from) {
    const char* data = text.data();
    std::size_t size = text.size();
    std::size_t p = from;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(32), above = _mm_set1_epi8(126);
    const __m128i quotes = _mm_set1_epi8('"'), backslashes = _mm_set1_epi8('\\');
    for (; p + 16 <= size; p += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
        // Signed bytes: those from 128 up are below 32 too.
        __m128i other = _mm_or_si128(_mm_cmplt_epi8(chunk, below), _mm_cmpgt_epi8(chunk, above));
        other = _mm_or_si128(other, _mm_or_si128(_mm_cmpeq_epi8(chunk, quotes), _mm_cmpeq_epi8(chunk, backslashes)));
        if (int mask = _mm_movemask_epi8(other)) return p + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#endif
    while (p < size && printsAsItIs[static_cast<unsigned char>(data[p])]) ++p;
    return p;
}
}  // namespace

void printText(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Most of a page is printable as it is: copy such runs whole.
        std::size_t run = plainRunEnd(text, i);
        if (run > i) {
            out.append(text, i, run - i);
            i = run - 1;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        bool hasNext = i + 1 < text.size();
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 32 && c <= 126) {
            out += static_cast<char>(c);
        } else if (c == 127) {
            out += "\\DEL";
        } else if (c > 127) {
            out += '\\';
            out += std::to_string(c);
            // "\&" ends the code so that a following digit is not read into it.
            if (hasNext && isDigit(next)) out += "\\&";
        } else if (c >= 7 && c <= 13) {
            static const char letters[] = "abtnvfr";
            out += '\\';
            out += letters[c - 7];
        } else if (c == 14) {
            out += "\\SO";
            // Without "\&", "\SOH" would read back as the single code 1.
            if (hasNext && next == 'H') out += "\\&";
        } else {
            out += '\\';
            out += controlNames[c];
        }
    }
    out += '"';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string showText(std::string_view text) {
    std::string out;
    printText(out, text);
    return out;
}

void printInteger(std::string& out, long long value, Pos pos) {
    if (value < 0 && pos == Pos::Arg) {
        out += '(';
        out += std::to_string(value);
        out += ')';
        return;
    }
    out += std::to_string(value);
}

void printUnsigned(std::string& out, unsigned long long value) { out += std::to_string(value); }

void printUtcTime(std::string& out, const UtcTime& time) {
    std::int64_t days = time.seconds / 86400;
    std::int64_t secs = time.seconds % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    std::int64_t year = 0;
    int month = 1, day = 1;
    civilFromDays(days, year, month, day);
    appendDate(out, year, month, day);
    out += ' ';
    appendClock(out, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                time.picos);
    out += " UTC";
}

void printZonedTime(std::string& out, const ZonedTime& time) {
    appendDate(out, time.year, time.month, time.day);
    out += ' ';
    appendClock(out, time.hour, time.minute, time.second, time.picos);
    out += ' ';
    if (time.zone.empty())
        appendOffset(out, time.offsetMinutes);
    else
        out += time.zone;
}

void printDuration(std::string& out, const Duration& duration) {
    __int128 picos = duration.picos;
    if (picos < 0) {
        out += '-';
        picos = -picos;
    }
    const __int128 perSecond = 1000000000000LL;
    __int128 whole = picos / perSecond;
    // __int128 has no to_string; the whole seconds are printed digit by digit.
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(whole % 10));
        whole /= 10;
    } while (whole > 0);
    out.append(digits.rbegin(), digits.rend());
    appendFraction(out, static_cast<std::int64_t>(picos % perSecond));
    out += 's';
}

void printRecord(std::string& out, Pos pos, std::string_view name,
                 const std::vector<std::pair<std::string_view, std::string>>& fields) {
    if (pos == Pos::Arg) out += '(';
    out += name;
    out += " {";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fields[i].first;
        out += " = ";
        out += fields[i].second;
    }
    out += '}';
    if (pos == Pos::Arg) out += ')';
}

void printAlternative(std::string& out, Pos pos, std::string_view name, const std::vector<std::string>& args) {
    bool wrap = pos == Pos::Arg && !args.empty();
    if (wrap) out += '(';
    out += name;
    for (const auto& arg : args) {
        out += ' ';
        out += arg;
    }
    if (wrap) out += ')';
}

// ---------------------------------------------------------------------------
// Reading

void Reader::skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

bool Reader::peek(char c) {
    skipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
}

bool Reader::literal(char c) {
    std::size_t start = pos_;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
        ++pos_;
        return true;
    }
    pos_ = start;
    return false;
}

bool Reader::word(std::string_view w) {
    std::size_t start = pos_;
    skipSpace();
    if (text_.substr(pos_, w.size()) == w) {
        std::size_t end = pos_ + w.size();
        if (end >= text_.size() || !(isLetter(text_[end]) || isDigit(text_[end]))) {
            pos_ = end;
            return true;
        }
    }
    pos_ = start;
    return false;
}

// One escape after a backslash, at text_[pos_]. Gives the code it stands
// for, or -1 for the empty escapes ("\&" and a gap). An escape with a code
// above 255 is refused: the texts are byte strings and cannot hold it.
bool Reader::escape(int& code) {
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (int letterCode = letterEscapeCode(c)) {
        ++pos_;
        code = letterCode;
        return true;
    }
    if (c == '\\' || c == '"' || c == '\'') {
        ++pos_;
        code = static_cast<unsigned char>(c);
        return true;
    }
    if (c == '&') {
        ++pos_;
        code = -1;
        return true;
    }
    if (isSpace(c)) {
        std::size_t p = pos_;
        while (p < text_.size() && isSpace(text_[p])) ++p;
        if (p >= text_.size() || text_[p] != '\\') return false;
        pos_ = p + 1;
        code = -1;
        return true;
    }
    if (c == '^') {
        if (pos_ + 1 >= text_.size()) return false;
        char d = text_[pos_ + 1];
        if (d < '@' || d > '_') return false;
        pos_ += 2;
        code = d - '@';
        return true;
    }
    int base = 10;
    std::size_t p = pos_;
    if (c == 'o' || c == 'O') {
        base = 8;
        ++p;
    } else if (c == 'x' || c == 'X') {
        base = 16;
        ++p;
    }
    if (base != 10 || isDigit(c)) {
        long long value = 0;
        std::size_t digitsStart = p;
        while (p < text_.size() && (base == 8 ? isOctal(text_[p]) : base == 16 ? isHex(text_[p]) : isDigit(text_[p]))) {
            value = value * base + hexValue(text_[p]);
            if (value > 1114111) return false;  // no character has a larger code
            ++p;
        }
        if (p == digitsStart) return false;
        if (value > 255) return false;  // not a byte: refused rather than cut down
        pos_ = p;
        code = static_cast<int>(value);
        return true;
    }
    // A name; the longest one wins, so "SOH" is code 1, not "SO" and "H".
    std::string_view here = text_.substr(pos_);
    std::size_t bestLength = 0;
    int bestCode = -1;
    auto consider = [&](std::string_view name, int value) {
        if (name.size() > bestLength && here.substr(0, name.size()) == name) {
            bestLength = name.size();
            bestCode = value;
        }
    };
    for (int i = 0; i < 32; ++i) consider(controlNames[i], i);
    consider("SP", 32);
    consider("DEL", 127);
    if (bestLength == 0) return false;
    pos_ += bestLength;
    code = bestCode;
    return true;
}

bool Reader::quotedText(std::string& out) {
    // pos_ is at the opening double quote.
    std::size_t p = pos_ + 1;
    std::string value;
    for (;;) {
        std::size_t special = findQuoteOrBackslash(text_, p);
        value.append(text_.data() + p, special - p);
        p = special;
        if (p >= text_.size()) return false;
        if (text_[p] == '"') break;
        // The escaped quote and backslash, the most frequent escapes of texts
        // printed inside texts; escape() reads them the same way.
        if (p + 1 < text_.size() && (text_[p + 1] == '"' || text_[p + 1] == '\\')) {
            value += text_[p + 1];
            p += 2;
            continue;
        }
        pos_ = p + 1;
        int code = 0;
        if (!escape(code)) return false;
        p = pos_;
        if (code >= 0) value += static_cast<char>(code);
    }
    pos_ = p + 1;
    out = std::move(value);
    return true;
}

bool Reader::skipQuotedText() {
    // pos_ is at the opening double quote.
    std::size_t p = pos_ + 1;
    for (;;) {
        p = findQuoteOrBackslash(text_, p);
        if (p >= text_.size()) return false;
        if (text_[p] == '"') break;
        // As in quotedText.
        if (p + 1 < text_.size() && (text_[p + 1] == '"' || text_[p + 1] == '\\')) {
            p += 2;
            continue;
        }
        pos_ = p + 1;
        int code = 0;
        if (!escape(code)) return false;
        p = pos_;
    }
    pos_ = p + 1;
    return true;
}

bool Reader::skipText() {
    std::size_t start = pos_;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '"') {
        if (skipQuotedText()) return true;
        pos_ = start;
        return false;
    }
    // A list of quoted characters is short; text() reads it.
    pos_ = start;
    std::string ignored;
    return text(ignored);
}

// One escape of the inner text of skipTextHoldingText, at text_[p] right
// after the inner backslash. The inner quote and backslash come escaped once
// more; every other escape is made of characters that the outer text holds
// as themselves, so it reads the same at both levels. Only a caret or a gap
// can take an escaped character as their own next one: those stay unsettled.
bool Reader::innerEscape(std::size_t& p, std::size_t& innerLength) {
    if (p >= text_.size()) return false;
    char c = text_[p];
    if (c == '\\') {
        if (p + 1 >= text_.size() || (text_[p + 1] != '"' && text_[p + 1] != '\\')) return false;
        p += 2;
        ++innerLength;
        return true;
    }
    // The escapes of line breaks, tabs and the empty escape, frequent in pages.
    if (letterEscapeCode(c) || c == '&' || c == '\'') {
        ++p;
        innerLength += c != '&';
        return true;
    }
    if (c == '"' || c == '^' || isSpace(c)) return false;
    std::size_t saved = pos_;
    pos_ = p;
    int code = 0;
    bool read = escape(code);
    p = pos_;
    pos_ = saved;
    if (!read) return false;
    if (code >= 0) ++innerLength;
    return true;
}

// One special character of the outer text of skipTextHoldingText, at
// text_[p]: passes it and the escape it begins.
Reader::InnerStep Reader::innerStep(std::size_t& p, std::size_t& innerLength) {
    // The inner quote or backslash escaped once more: four characters, the
    // most frequent escape of pages, taken in one comparison.
    if (p + 4 <= text_.size()) {
        std::uint32_t four = 0;
        std::memcpy(&four, text_.data() + p, 4);
        if (four == escapedQuote || four == escapedBackslash) {
            p += 4;
            ++innerLength;
            return InnerStep::Passed;
        }
    }
    // An outer quote here ends the outer text inside the inner one.
    if (p + 1 >= text_.size() || text_[p] != '\\') return InnerStep::Unsettled;
    char next = text_[p + 1];
    if (next == '"') {
        // The inner text closes; the outer one must close right after it.
        if (p + 2 >= text_.size() || text_[p + 2] != '"') return InnerStep::Unsettled;
        p += 3;
        return InnerStep::Closed;
    }
    if (next != '\\') return InnerStep::Unsettled;  // an outer escape the printer does not write here
    p += 2;
    return innerEscape(p, innerLength) ? InnerStep::Passed : InnerStep::Unsettled;
}

bool Reader::skipTextHoldingText(std::size_t& innerLength) {
    std::size_t start = pos_;
    skipSpace();
    // The outer text opens and the inner one opens at once (an escaped quote).
    if (text_.substr(pos_, 3) != "\"\\\"") {
        pos_ = start;
        return false;
    }
    std::size_t p = pos_ + 3;
    std::size_t length = 0;
    InnerStep step = InnerStep::Passed;
    while (step == InnerStep::Passed) {
        std::size_t special = findQuoteOrBackslash(text_, p);
        length += special - p;
        p = special;
        step = innerStep(p, length);
    }
    if (step == InnerStep::Unsettled) {
        pos_ = start;
        return false;
    }
    pos_ = p;
    innerLength = length;
    return true;
}

bool Reader::quotedChar(char& out) {
    // pos_ is at the opening single quote; one character, no empty escapes.
    std::size_t p = pos_ + 1;
    if (p >= text_.size()) return false;
    char c = text_[p];
    if (c == '\'') return false;
    if (c == '\\') {
        pos_ = p + 1;
        int code = 0;
        if (!escape(code) || code < 0) return false;
        p = pos_;
        c = static_cast<char>(code);
    } else {
        ++p;
    }
    if (p >= text_.size() || text_[p] != '\'') return false;
    pos_ = p + 1;
    out = c;
    return true;
}

bool Reader::text(std::string& out) {
    std::size_t start = pos_;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '"') {
        if (quotedText(out)) return true;
        pos_ = start;
        return false;
    }
    // A text written as a list of characters: ['a','b'], or [] for the empty text.
    if (literal('[')) {
        std::string value;
        if (literal(']')) {
            out.clear();
            return true;
        }
        for (;;) {
            skipSpace();
            char c = 0;
            if (pos_ >= text_.size() || text_[pos_] != '\'' || !quotedChar(c)) break;
            value += c;
            if (literal(']')) {
                out = std::move(value);
                return true;
            }
            if (!literal(',')) break;
        }
    }
    pos_ = start;
    return false;
}

bool Reader::integer(long long& out) {
    std::size_t start = pos_;
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!integerParts(negative, magnitude)) return false;
    const unsigned long long largest = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // A number beyond the range of long long is refused, not wrapped around.
    if (magnitude > largest + (negative ? 1 : 0)) {
        pos_ = start;
        return false;
    }
    if (negative)
        out = magnitude == largest + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    else
        out = static_cast<long long>(magnitude);
    return true;
}

bool Reader::integerParts(bool& negative, unsigned long long& magnitude) {
    std::size_t start = pos_;
    auto fail = [&] {
        pos_ = start;
        return false;
    };
    bool minus = literal('-');
    skipSpace();
    std::size_t p = pos_;
    if (p >= text_.size() || !isDigit(text_[p])) return fail();
    unsigned base = 10;
    if (text_[p] == '0' && p + 2 < text_.size()) {
        char marker = text_[p + 1];
        bool hex = (marker == 'x' || marker == 'X') && isHex(text_[p + 2]);
        bool oct = (marker == 'o' || marker == 'O') && isOctal(text_[p + 2]);
        if (hex) base = 16;
        if (oct) base = 8;
        if (hex || oct) p += 2;
    }
    const unsigned long long limit = std::numeric_limits<unsigned long long>::max();
    unsigned long long value = 0;
    bool overflow = false;
    while (p < text_.size() && (base == 16 ? isHex(text_[p]) : base == 8 ? isOctal(text_[p]) : isDigit(text_[p]))) {
        unsigned long long digit = static_cast<unsigned long long>(hexValue(text_[p]));
        if (value > (limit - digit) / base) overflow = true;
        if (!overflow) value = value * base + digit;
        ++p;
    }
    if (overflow) return fail();
    if (base == 10 && p < text_.size()) {
        // 1.0 and 1e3 are fractional numbers, not whole ones.
        char c = text_[p];
        if (c == '.' && p + 1 < text_.size() && isDigit(text_[p + 1])) return fail();
        if (c == 'e' || c == 'E') {
            std::size_t q = p + 1;
            if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
            if (q < text_.size() && isDigit(text_[q])) return fail();
        }
    }
    pos_ = p;
    negative = minus;
    magnitude = value;
    return true;
}

namespace {

// Zone abbreviations whose offset is known; a zoned time with another
// abbreviation keeps its name with offset 0.
struct KnownZone {
    const char* name;
    int offsetMinutes;
};
const KnownZone knownZones[] = {{"UTC", 0},     {"UT", 0},      {"GMT", 0},     {"Z", 0},       {"EST", -300},
                                {"EDT", -240},  {"CST", -360},  {"CDT", -300},  {"MST", -420},  {"MDT", -360},
                                {"PST", -480},  {"PDT", -420},  {"WET", 0},     {"WEST", 60},   {"CET", 60},
                                {"CEST", 120},  {"EET", 120},   {"EEST", 180}};

std::optional<int> knownOffset(std::string_view name) {
    for (const auto& zone : knownZones)
        if (name == zone.name) return zone.offsetMinutes;
    return std::nullopt;
}

}  // namespace

bool Reader::fixedDigits(int count, int& out) {
    if (pos_ + static_cast<std::size_t>(count) > text_.size()) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        char c = text_[pos_ + i];
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
}

// Date, time of day and zone; the zone's offset is set when it is a
// "+HHMM" offset or a known abbreviation.
bool Reader::timeParts(ZonedTime& out, bool& offsetKnown) {
    std::size_t start = pos_;
    auto fail = [&] {
        pos_ = start;
        return false;
    };
    skipSpace();
    ZonedTime t;
    std::size_t p = pos_;
    long long year = 0;
    while (p < text_.size() && isDigit(text_[p])) {
        year = year * 10 + (text_[p] - '0');
        if (year > 99999999) return fail();
        ++p;
    }
    if (p == pos_) return fail();
    pos_ = p;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!(pos_ < text_.size() && text_[pos_] == '-')) return fail();
    ++pos_;
    if (!fixedDigits(2, month)) return fail();
    if (!(pos_ < text_.size() && text_[pos_] == '-')) return fail();
    ++pos_;
    if (!fixedDigits(2, day)) return fail();
    skipSpace();
    if (!fixedDigits(2, hour)) return fail();
    if (!(pos_ < text_.size() && text_[pos_] == ':')) return fail();
    ++pos_;
    if (!fixedDigits(2, minute)) return fail();
    if (!(pos_ < text_.size() && text_[pos_] == ':')) return fail();
    ++pos_;
    if (!fixedDigits(2, second)) return fail();
    std::int64_t picos = 0;
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && isDigit(text_[pos_ + 1])) {
        ++pos_;
        int digits = 0;
        while (pos_ < text_.size() && isDigit(text_[pos_])) {
            if (++digits > 12) return fail();  // finer than a picosecond cannot be held
            picos = picos * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        for (int i = digits; i < 12; ++i) picos *= 10;
    }
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return fail();
    skipSpace();
    std::size_t zoneStart = pos_;
    offsetKnown = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        bool west = text_[pos_] == '-';
        ++pos_;
        int hh = 0, mm = 0;
        if (!fixedDigits(2, hh) || !fixedDigits(2, mm) || mm > 59) return fail();
        t.offsetMinutes = (west ? -1 : 1) * (hh * 60 + mm);
        offsetKnown = true;
    } else {
        while (pos_ < text_.size() && isLetter(text_[pos_])) ++pos_;
        if (pos_ == zoneStart) return fail();
        if (auto offset = knownOffset(text_.substr(zoneStart, pos_ - zoneStart))) {
            t.offsetMinutes = *offset;
            offsetKnown = true;
        }
    }
    // The zone is a whole token.
    if (pos_ < text_.size() && (isLetter(text_[pos_]) || isDigit(text_[pos_]))) return fail();
    t.zone = std::string(text_.substr(zoneStart, pos_ - zoneStart));
    t.year = static_cast<int>(year);
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.picos = picos;
    out = std::move(t);
    return true;
}

bool Reader::utcTime(UtcTime& out) {
    std::size_t start = pos_;
    ZonedTime t;
    bool offsetKnown = false;
    if (!timeParts(t, offsetKnown)) return false;
    // A zone whose offset is unknown cannot be converted; guessing one would
    // shift the time.
    if (!offsetKnown) {
        pos_ = start;
        return false;
    }
    std::int64_t days = daysFromCivil(t.year, t.month, t.day);
    out.seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.offsetMinutes * 60LL;
    out.picos = t.picos;
    return true;
}

bool Reader::zonedTime(ZonedTime& out) {
    bool offsetKnown = false;
    return timeParts(out, offsetKnown);
}

}  // namespace KoL::Printed

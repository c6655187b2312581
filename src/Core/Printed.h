// The printed form: tarnwick's one text notation for values, written into
// state files, log lines, cache files and console lines, and read back.
// Printing is `show(value)`; reading is `readExact<T>(text)` (the whole text
// must be one value) or `readLeading<T>(text)` (a value and the rest).
//
// New kinds join by specialising Printer<T> (and ReaderOf<T> when they are
// read back); records and tagged alternatives use printRecord/printAlternative.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/Time.h"
#include "Core/Uri.h"

namespace KoL::Printed {

// Where a value stands: alone (or inside a list, tuple or record field), or
// as the argument of Just or of a tagged alternative.
enum class Pos { Top, Arg };

template <class T, class Enable = void>
struct Printer;  // static void print(std::string& out, const T& value, Pos pos);

template <class T>
void printInto(std::string& out, const T& value, Pos pos = Pos::Top) {
    Printer<std::decay_t<T>>::print(out, value, pos);
}

template <class T>
std::string show(const T& value) {
    std::string out;
    printInto(out, value, Pos::Top);
    return out;
}

// Primitive printers.
void printText(std::string& out, std::string_view text);
void printInteger(std::string& out, long long value, Pos pos);
void printUnsigned(std::string& out, unsigned long long value);
void printUtcTime(std::string& out, const UtcTime& time);
void printZonedTime(std::string& out, const ZonedTime& time);
void printDuration(std::string& out, const Duration& duration);
// The printed text, quotes and escapes included.
std::string showText(std::string_view text);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
// The one such helper: the readers of escapes, of chunk sizes and of form
// data all use it.
int hexValue(char c);

// A record `Name {field = value, ...}`; the field texts are printed at top level.
void printRecord(std::string& out, Pos pos, std::string_view name,
                 const std::vector<std::pair<std::string_view, std::string>>& fields);
// A tagged alternative `Name arg1 arg2`; the argument texts must already be
// printed in argument position (use showArg).
void printAlternative(std::string& out, Pos pos, std::string_view name, const std::vector<std::string>& args);

template <class T>
std::string showArg(const T& value) {
    std::string out;
    printInto(out, value, Pos::Arg);
    return out;
}

template <>
struct Printer<std::string> {
    static void print(std::string& out, const std::string& v, Pos) { printText(out, v); }
};
template <>
struct Printer<std::string_view> {
    static void print(std::string& out, std::string_view v, Pos) { printText(out, v); }
};
template <>
struct Printer<const char*> {
    static void print(std::string& out, const char* v, Pos) { printText(out, v); }
};
template <>
struct Printer<char*> {
    static void print(std::string& out, const char* v, Pos) { printText(out, v); }
};
template <std::size_t N>
struct Printer<char[N]> {
    static void print(std::string& out, const char (&v)[N], Pos) { printText(out, std::string_view(v)); }
};
template <>
struct Printer<bool> {
    static void print(std::string& out, bool v, Pos) { out += v ? "True" : "False"; }
};
template <class T>
struct Printer<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
    static void print(std::string& out, T v, Pos pos) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(long long))
            printUnsigned(out, static_cast<unsigned long long>(v));
        else
            printInteger(out, static_cast<long long>(v), pos);
    }
};
template <>
struct Printer<UtcTime> {
    static void print(std::string& out, const UtcTime& v, Pos) { printUtcTime(out, v); }
};
template <>
struct Printer<ZonedTime> {
    static void print(std::string& out, const ZonedTime& v, Pos) { printZonedTime(out, v); }
};
template <>
struct Printer<Duration> {
    static void print(std::string& out, const Duration& v, Pos) { printDuration(out, v); }
};
template <>
struct Printer<Uri> {
    static void print(std::string& out, const Uri& v, Pos) { out += v.toString(); }
};

template <class T>
struct Printer<std::vector<T>> {
    static void print(std::string& out, const std::vector<T>& v, Pos) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            printInto(out, v[i], Pos::Top);
        }
        out += ']';
    }
};

template <class A, class B>
struct Printer<std::pair<A, B>> {
    static void print(std::string& out, const std::pair<A, B>& v, Pos) {
        out += '(';
        printInto(out, v.first, Pos::Top);
        out += ',';
        printInto(out, v.second, Pos::Top);
        out += ')';
    }
};

template <class... Ts>
struct Printer<std::tuple<Ts...>> {
    static void print(std::string& out, const std::tuple<Ts...>& v, Pos) {
        out += '(';
        std::apply(
            [&](const auto&... members) {
                bool first = true;
                ((out += first ? "" : ",", first = false, printInto(out, members, Pos::Top)), ...);
            },
            v);
        out += ')';
    }
};

template <class T>
struct Printer<std::optional<T>> {
    static void print(std::string& out, const std::optional<T>& v, Pos pos) {
        if (!v) {
            out += "Nothing";
            return;
        }
        if (pos == Pos::Arg) out += '(';
        out += "Just ";
        printInto(out, *v, Pos::Arg);
        if (pos == Pos::Arg) out += ')';
    }
};

template <class K, class V>
struct Printer<std::map<K, V>> {
    static void print(std::string& out, const std::map<K, V>& v, Pos pos) {
        if (pos == Pos::Arg) out += '(';
        out += "fromList [";
        bool first = true;
        for (const auto& [key, value] : v) {
            if (!first) out += ',';
            first = false;
            out += '(';
            printInto(out, key, Pos::Top);
            out += ',';
            printInto(out, value, Pos::Top);
            out += ')';
        }
        out += ']';
        if (pos == Pos::Arg) out += ')';
    }
};

// ---------------------------------------------------------------------------
// Reading

// A cursor over a text. Every read skips white space first; a failed read
// leaves the cursor where it was.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void skipSpace();
    bool peek(char c);                  // skips white space; is c next?
    bool atEnd() const { return pos_ >= text_.size(); }
    std::size_t position() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    std::string_view rest() const { return text_.substr(pos_ < text_.size() ? pos_ : text_.size()); }

    bool literal(char c);               // one punctuation token
    bool word(std::string_view w);      // a whole word (not followed by a letter or digit)
    bool text(std::string& out);        // a quoted text, or a list of quoted characters
    // A text read as text() reads it, but nothing is built: for readers that
    // pass over long texts they do not look at.
    bool skipText();
    // A text whose characters are themselves the printed form of one text (a
    // printed value stored as a text, as the turn log keeps its page texts).
    // Settles the printer's own layout without building either text: when the
    // outer text is a quoted text holding exactly one quoted text, the cursor
    // passes the outer text and innerLength is the inner text's length in
    // characters. Anything else gives false with the cursor unmoved, and the
    // caller reads both texts the ordinary way.
    bool skipTextHoldingText(std::size_t& innerLength);
    bool integer(long long& out);       // decimal, 0x.., 0o.., optional minus token
    // The same token as sign and magnitude, for the full range of unsigned long long.
    bool integerParts(bool& negative, unsigned long long& magnitude);
    bool utcTime(UtcTime& out);
    bool zonedTime(ZonedTime& out);

    // Values nest at most this deep, so that a text of many thousand
    // opening brackets fails instead of exhausting the stack.
    static constexpr int maxNesting = 1000;
    bool enterNesting() { return ++depth_ <= maxNesting; }
    void leaveNesting() { --depth_; }

private:
    bool escape(int& code);
    bool quotedText(std::string& out);
    bool skipQuotedText();
    enum class InnerStep { Passed, Closed, Unsettled };
    InnerStep innerStep(std::size_t& p, std::size_t& innerLength);
    bool innerEscape(std::size_t& p, std::size_t& innerLength);
    bool quotedChar(char& out);
    bool fixedDigits(int count, int& out);
    bool timeParts(ZonedTime& out, bool& offsetKnown);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

template <class T, class Enable = void>
struct ReaderOf;  // static bool read(Reader& r, T& out);  the bare form, without wrapping parentheses

// Reads one value of T, accepting any number of wrapping parentheses.
template <class T>
bool readValue(Reader& r, T& out) {
    struct Nesting {
        Reader& r;
        ~Nesting() { r.leaveNesting(); }
    } nesting{r};
    if (!r.enterNesting()) return false;
    std::size_t start = r.position();
    if (ReaderOf<T>::read(r, out)) return true;
    r.seek(start);
    if (r.literal('(')) {
        if (readValue(r, out) && r.literal(')')) return true;
    }
    r.seek(start);
    return false;
}

// The whole text must be exactly one value; white space may precede it,
// nothing may follow it.
template <class T>
std::optional<T> readExact(std::string_view text) {
    Reader r(text);
    T value{};
    if (!readValue(r, value)) return std::nullopt;
    if (!r.atEnd()) return std::nullopt;
    return value;
}

// A value at the start of the text and the unread rest (white space after the
// value stays in the rest).
template <class T>
std::optional<std::pair<T, std::string_view>> readLeading(std::string_view text) {
    Reader r(text);
    T value{};
    if (!readValue(r, value)) return std::nullopt;
    return std::make_pair(std::move(value), r.rest());
}

// Reads a value in argument position (after Just or a tagged alternative's
// name): kinds that the printer wraps there must come in parentheses, so
// "Just -3", "Just Just 1" and "Just fromList []" do not read.
template <class T, class Enable = void>
struct ArgReaderOf {
    static bool read(Reader& r, T& out) { return readValue(r, out); }
};
template <class T>
bool readArg(Reader& r, T& out) {
    return ArgReaderOf<T>::read(r, out);
}
// For kinds that are always wrapped in argument position (maps, records,
// alternatives with arguments): a record type specialises ArgReaderOf with
// readWrapped.
template <class T>
bool readWrapped(Reader& r, T& out) {
    return r.peek('(') && readValue(r, out);
}

// A record `Name {field = value, ...}` with every field, in order:
//   readRecord(r, "ChrpInf", field("charName", v.charName), field("turnsplayed", v.turnsplayed))
template <class T>
struct FieldRef {
    std::string_view name;
    T& value;
};
template <class T>
FieldRef<T> field(std::string_view name, T& value) {
    return {name, value};
}
template <class... Ts>
bool readRecord(Reader& r, std::string_view name, FieldRef<Ts>... fields) {
    std::size_t start = r.position();
    bool ok = r.word(name) && r.literal('{');
    std::size_t index = 0;
    ((ok = ok && (index++ == 0 || r.literal(',')) && r.word(fields.name) && r.literal('=') &&
           readValue(r, fields.value)),
     ...);
    if (ok && r.literal('}')) return true;
    r.seek(start);
    return false;
}

// A tagged alternative `Name arg1 arg2`, each argument in argument position.
template <class... Ts>
bool readAlternative(Reader& r, std::string_view name, Ts&... args) {
    std::size_t start = r.position();
    if (r.word(name) && (readArg(r, args) && ...)) return true;
    r.seek(start);
    return false;
}

template <>
struct ReaderOf<std::string> {
    static bool read(Reader& r, std::string& out) { return r.text(out); }
};
template <>
struct ReaderOf<bool> {
    static bool read(Reader& r, bool& out) {
        if (r.word("True")) return out = true, true;
        if (r.word("False")) return out = false, true;
        return false;
    }
};
template <class T>
struct ReaderOf<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
    static bool read(Reader& r, T& out) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(long long)) {
            std::size_t start = r.position();
            bool negative = false;
            unsigned long long magnitude = 0;
            if (!r.integerParts(negative, magnitude)) return false;
            if (negative && magnitude != 0) {
                r.seek(start);
                return false;
            }
            out = static_cast<T>(magnitude);
            return true;
        }
        long long v = 0;
        std::size_t start = r.position();
        if (!r.integer(v)) return false;
        if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<T>::max()))) {
            r.seek(start);
            return false;
        }
        out = static_cast<T>(v);
        return true;
    }
};
template <class T>
struct ArgReaderOf<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
    static bool read(Reader& r, T& out) { return !r.peek('-') && readValue(r, out); }
};
template <>
struct ReaderOf<UtcTime> {
    static bool read(Reader& r, UtcTime& out) { return r.utcTime(out); }
};
template <>
struct ReaderOf<ZonedTime> {
    static bool read(Reader& r, ZonedTime& out) { return r.zonedTime(out); }
};

template <class T>
struct ReaderOf<std::vector<T>> {
    static bool read(Reader& r, std::vector<T>& out) {
        std::size_t start = r.position();
        out.clear();
        if (!r.literal('[')) return false;
        if (r.literal(']')) return true;
        for (;;) {
            T item{};
            if (!readValue(r, item)) break;
            out.push_back(std::move(item));
            if (r.literal(']')) return true;
            if (!r.literal(',')) break;
        }
        r.seek(start);
        return false;
    }
};

template <class A, class B>
struct ReaderOf<std::pair<A, B>> {
    static bool read(Reader& r, std::pair<A, B>& out) {
        std::size_t start = r.position();
        if (r.literal('(') && readValue(r, out.first) && r.literal(',') && readValue(r, out.second) && r.literal(')'))
            return true;
        r.seek(start);
        return false;
    }
};

template <class... Ts>
struct ReaderOf<std::tuple<Ts...>> {
    static bool read(Reader& r, std::tuple<Ts...>& out) {
        std::size_t start = r.position();
        bool ok = r.literal('(');
        std::size_t index = 0;
        std::apply(
            [&](auto&... members) {
                ((ok = ok && (index++ == 0 || r.literal(',')) && readValue(r, members)), ...);
            },
            out);
        if (ok && r.literal(')')) return true;
        r.seek(start);
        return false;
    }
};

template <class T>
struct ReaderOf<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        std::size_t start = r.position();
        if (r.word("Nothing")) {
            out.reset();
            return true;
        }
        if (r.word("Just")) {
            T value{};
            if (readArg(r, value)) {
                out = std::move(value);
                return true;
            }
        }
        r.seek(start);
        return false;
    }
};

template <class T>
struct ArgReaderOf<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        if (r.word("Nothing")) {
            out.reset();
            return true;
        }
        return readWrapped(r, out);
    }
};

template <class K, class V>
struct ReaderOf<std::map<K, V>> {
    static bool read(Reader& r, std::map<K, V>& out) {
        std::size_t start = r.position();
        std::vector<std::pair<K, V>> pairs;
        if (r.word("fromList") && readValue(r, pairs)) {
            out.clear();
            for (auto& [k, v] : pairs) out[std::move(k)] = std::move(v);  // later pairs win
            return true;
        }
        r.seek(start);
        return false;
    }
};

template <class K, class V>
struct ArgReaderOf<std::map<K, V>> {
    static bool read(Reader& r, std::map<K, V>& out) { return readWrapped(r, out); }
};

}  // namespace KoL::Printed

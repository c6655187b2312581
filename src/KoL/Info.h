// Character facts read from the game's character pane and character sheet:
// the name, the turn counters and rollover, the ascension, the days, the moon
// sign and path, and the pwd hash. Called by the session-state bootstrap,
// the login handler, the settings pages and the chat commands.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Core/Printed.h"
#include "KoL/UtilTypes.h"

namespace KoL::Info {

// A field worked out the first time it is read and kept from then on. A
// failure is kept too and raised again at every later read; one failing
// field never spoils another. Read by one thread only.
template <class T>
class Deferred {
public:
    explicit Deferred(std::function<T()> derive) : state_(std::make_shared<State>(std::move(derive))) {}
    explicit Deferred(T value) : state_(std::make_shared<State>(nullptr)) { state_->value = std::move(value); }

    const T& get() const {
        State& s = *state_;
        if (!s.value && !s.failure) {
            try {
                s.value = s.derive();
            } catch (...) {
                s.failure = std::current_exception();
            }
            s.derive = nullptr;
        }
        if (s.failure) std::rethrow_exception(s.failure);
        return *s.value;
    }

private:
    struct State {
        explicit State(std::function<T()> d) : derive(std::move(d)) {}
        std::function<T()> derive;
        std::optional<T> value;
        std::exception_ptr failure;
    };
    std::shared_ptr<State> state_;
};

// The facts of the character pane.
class CharpaneInfo {
public:
    // ChrpInf: a record of known values.
    CharpaneInfo(std::string charName, long long turnsplayed, long long turnsthisrun, long long rollover);
    // The facts of a pane page, each read out of the page when first asked for.
    static CharpaneInfo fromPage(std::string page);

    const std::string& charName() const { return charName_.get(); }
    long long turnsplayed() const { return turnsplayed_.get(); }
    long long turnsthisrun() const { return turnsthisrun_.get(); }
    long long rollover() const { return rollover_.get(); }

private:
    CharpaneInfo(Deferred<std::string> charName, Deferred<long long> turnsplayed, Deferred<long long> turnsthisrun,
                 Deferred<long long> rollover);
    Deferred<std::string> charName_;
    Deferred<long long> turnsplayed_, turnsthisrun_, rollover_;
};

// The facts of the character sheet.
class CharsheetInfo {
public:
    // ChrsInf: a record of known values.
    CharsheetInfo(long long ascensionNumber, long long dayTotal, long long dayThisRun,
                  std::optional<std::string> moonSign, std::optional<std::string> path);
    static CharsheetInfo fromPage(std::string page);

    long long ascensionNumber() const { return ascensionNumber_.get(); }
    long long dayTotal() const { return days_.get().first; }
    long long dayThisRun() const { return days_.get().second; }
    const std::optional<std::string>& moonSign() const { return moonSign_.get(); }
    const std::optional<std::string>& path() const { return path_.get(); }

private:
    CharsheetInfo(Deferred<long long> ascensionNumber, Deferred<std::pair<long long, long long>> days,
                  Deferred<std::optional<std::string>> moonSign, Deferred<std::optional<std::string>> path);
    Deferred<long long> ascensionNumber_;
    Deferred<std::pair<long long, long long>> days_;  // (total, this run), derived together
    Deferred<std::optional<std::string>> moonSign_, path_;
};

// One fetch of "/charpane.php" each.
CharpaneInfo getCharpaneInfo(const RefType& ref);
// The pane's pwd hash (lower-case hex digits), or "?" when the pane does not
// hold exactly one.
std::string getPwdHash(const RefType& ref);
// One fetch of "/charsheet.php".
CharsheetInfo getCharsheetInfo(const RefType& ref);

}  // namespace KoL::Info

namespace KoL::Printed {
template <>
struct Printer<Info::CharpaneInfo> {
    static void print(std::string& out, const Info::CharpaneInfo& v, Pos pos);
};
template <>
struct Printer<Info::CharsheetInfo> {
    static void print(std::string& out, const Info::CharsheetInfo& v, Pos pos);
};
}  // namespace KoL::Printed

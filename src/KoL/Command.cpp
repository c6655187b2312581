/*
 * Asks the game questions by sending chat lines and picking the answer out of the returned HTML
 * with patterns. Each look-up goes through chatCommand, which gets the pwd hash and fetches the
 * chat path, except getWabbitWord, which reads a fixed page. The numeric look-ups share
 * singleNumber.
 */
#include "KoL/Command.h"


#include "Core/Console.h"
#include "Core/Printed.h"
#include "KoL/Connection.h"
#include "KoL/Info.h"
#include "KoL/Util.h"

namespace KoL::Command {

namespace {

// The group of the pattern's one match in the answer, or nothing.
std::optional<long long> singleNumber(const std::string& pattern, const std::string& answer) {
    auto matches = Util::getMatches(pattern, answer);
    // Several matches are treated like none, so an ambiguous answer never yields a guessed number.
    if (matches.size() != 1) return std::nullopt;
    return Util::readNumber(matches[0][0]);
}

}  // namespace

std::string chatLinePath(const std::string& pwdHash, const std::string& command) {
    return "/submitnewchat.php?" + Util::encodeFormData({{"pwd", pwdHash}, {"graf", command}});
}

std::string chatCommand(const std::string& command, const RefType& ref) {
    std::string hash = Info::getPwdHash(ref);
    return Connection::rawGetPage(chatLinePath(hash, command), ref);
}

std::optional<long long> getPlayerId(const std::string& name, const RefType& ref) {
    return singleNumber("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", chatCommand("/whois " + name, ref));
}

std::optional<long long> getOutfitId(const std::string& name, const RefType& ref) {
    std::string answer = chatCommand("/outfit " + name, ref);
    Console::line("outfit text: " + Printed::show(answer));
    // The minus sign is inside the group, so whichoutfit=-12 reads as -12.
    return singleNumber("dojax\\('inv_equip.php\\?action=outfit&whichoutfit=(\\-[0-9]+)&ajax=1'\\)", answer);
}

long long getCount(const std::string& text, const RefType& ref) {
    // A result of 0 can also mean that the answer had no single match.
    return singleNumber("You have ([0-9]+)", chatCommand("/count " + text, ref)).value_or(0);
}

std::string getWabbitWord(const RefType& ref) {
    std::string answer = Connection::rawGetPage("/desc_effect.php?whicheffect=91635be2834f8a07c8ff9e3b47d2e43a", ref);
    return Util::getMatchStr("And by \"wabbit\" I mean \"([^\"]+)\\.", answer);
}

}  // namespace KoL::Command

// Look-ups through the game's chat commands (a player's id by name, an
// outfit's id, a count) and one word from a fixed effect description.
// Called by the scripts' get_player_id.
#pragma once

#include <optional>
#include <string>

#include "KoL/UtilTypes.h"

namespace KoL::Command {

// The path of one chat line: "/submitnewchat.php?pwd=<hash>&graf=<command>",
// form-encoded, so the command never gains a field.
std::string chatLinePath(const std::string& pwdHash, const std::string& command);

// Sends one chat line (the pane's pwd hash first, then the line) and returns
// the game's answer.
std::string chatCommand(const std::string& command, const RefType& ref);

// "/whois <name>": the id of the one showplayer link of the answer.
std::optional<long long> getPlayerId(const std::string& name, const RefType& ref);
// "/outfit <name>": the (negative) id of the one outfit link; prints the
// answer as "outfit text: ...".
std::optional<long long> getOutfitId(const std::string& name, const RefType& ref);
// "/count <text>": the one "You have N" of the answer, or 0.
long long getCount(const std::string& text, const RefType& ref);
// The quoted word of the wabbit effect's description, or "?".
std::string getWabbitWord(const RefType& ref);

}  // namespace KoL::Command

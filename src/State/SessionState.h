// Loading and saving a request's state around every page: which state files
// belong to the request (session, character, ascension, day), the session
// bootstrap from the character pane, and the daymap that lets the character
// sheet be read once per game day. Called by the proxy handler, the login
// handler, the page pipeline and the settings pages.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "KoL/UtilTypes.h"

namespace State {

// The request's session id and the current content of its state cell.
std::pair<std::optional<std::string>, std::optional<KoL::StateType>> getStateRef(const KoL::RefType& ref);

// Reads the request's five maps from the state files, fetching what the
// session file lacks from the game. Does not store them in the cell.
KoL::StateType ensureState(const KoL::RefType& ref);

// Writes the four lasting maps back; does nothing without a session id or a
// loaded state.
void saveState(const KoL::RefType& ref);

// Empties the session file of the request's browser session.
void clearSessionState(const KoL::RefType& ref);

// The character name the local server found for the request.
std::string getCharacterName(const KoL::RefType& ref);

// A text that becomes part of a state or log file name: refused (UserError)
// when it could leave its folder.
const std::string& checkFileNamePart(const std::string& part, const char* what);

}  // namespace State

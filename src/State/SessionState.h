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
// session file lacks from the game. Does not store them in the cell. A
// state file that cannot be read (not a missing one: that is the empty
// map) is kept as the request's read failure before it ends the load. A
// daymap that cannot be written is kept as a save failure, and the sheet's
// facts serve the request as they are: the state of a new run or day is
// still built on a full disk, and the next request reads the sheet again.
KoL::StateType ensureState(const KoL::RefType& ref);

// Writes the four lasting maps back; does nothing without a session id or a
// loaded state.
void saveState(const KoL::RefType& ref);

// Empties the session file of the request's browser session.
void clearSessionState(const KoL::RefType& ref);

// A state file of the request that could not be written (a full disk, a
// folder gone read-only): the request's first such failure is printed
// ("savestate error: ") and kept, and the page is answered with a red box
// in front that says the state could not be saved and why
// (Proxy/PageAnswer.cpp). The same for one that could not be read, which
// the load's own failure line has printed.
void keepSaveFailure(const KoL::RefType& ref, const std::string& why);
void keepReadFailure(const KoL::RefType& ref, const std::string& why);

// The character name the local server found for the request.
std::string getCharacterName(const KoL::RefType& ref);

// A text that becomes part of a state or log file name: refused (UserError)
// when it could leave its folder.
const std::string& checkFileNamePart(const std::string& part, const char* what);

}  // namespace State

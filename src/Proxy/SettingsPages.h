// The proxy's own pages: storing and loading the settings on the game server,
// setting one state variable, running automate.lua on demand, and the turn-log
// pages. The proxy handler's dispatch calls these once the request's state loaded.
#pragma once

#include <string>

#include "Core/Uri.h"
#include "KoL/HttpLowlevel.h"
#include "KoL/UtilTypes.h"
#include "Lua.h"

namespace SettingsPages {

// "/custom-store-settings", "/custom-load-settings", "/custom-settings",
// "/custom-automate-page" and "/custom-logs", compared exactly.
bool isOwnPage(const std::string& path);

// Answers one of those pages; `allparams` is the query's fields followed by
// the form's. All but "/custom-logs" refuse to act without the session's pwd.
KoL::HttpLowlevel::Response handle(const KoL::Uri& requestUri, const KoL::FormFields& form, const KoL::RefType& ref,
                                   const KoL::Params& allparams, const Lua::ScriptContext& scripts = {});

// Whether the first "pwd" field equals the pwd hash of a fresh character
// pane; a pane without a single hash never matches.
bool checkPwd(const KoL::Params& allparams, const KoL::RefType& ref);

}  // namespace SettingsPages

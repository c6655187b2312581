// The two operations that finish every page the proxy handler serves:
// doProcessPage, the request record's page function (fetch, turn-log entry,
// process-page.lua, state save), and handlereq, which turns a finished page
// into the browser's answer (state save, printer.lua, state save, the 200
// answer). The page roads, the login handler and the settings pages end in
// them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "Core/Uri.h"
#include "Core/Values.h"
#include "KoL/UtilTypes.h"
#include "Lua.h"
#include "TarnwickServer/Responses.h"

namespace Proxy {

using KoL::FormFields;
using KoL::HeaderPairs;
using KoL::Params;
using KoL::RefType;
using KoL::Uri;
using TarnwickServer::Response;

// Fetch, turn-log entry, process-page.lua, state save. The record's page
// function (built by the proxy handler) calls it with the server's script
// context.
KoL::ProcessedPage doProcessPage(const RefType& ref, const Uri& uri, const FormFields& form,
                                 const Lua::ScriptContext& scripts = {});
// State save, printer.lua, state save, the 200 answer.
Response handlereq(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const HeaderPairs& extraHeaders,
                   const FormFields& form, const std::string& pageText, const Lua::ScriptContext& scripts = {});

// Runs a save of the request's state (saveState, clearSessionState). When it
// fails (a full disk, a folder gone read-only) the game has served the page
// already: the first failure of the request is printed ("savestate error: ")
// and kept, and handlereq answers the page as processed so far with a red
// box in front that says the state could not be saved and why, instead of
// an error page whose reload would repeat the action. The state files keep
// what they held: each is replaced in one step or not at all.
void saveKeepingThePage(const RefType& ref, void (*save)(const RefType&));
// The answer's body with that red box in front, when the request's state
// could not be saved, or read (State::ensureState keeps that failure too):
// "tarnwick could not save its state: " or "tarnwick could not read its
// state: " and why.
std::string withStateFailure(const RefType& ref, std::string body);

// What the page roads share with these: the printed form of the form
// fields with the credentials blanked, parameter lists joined in order, and
// the text of a script failure ("prefix" + message + "\n" + detail).
std::string printedForm(const FormFields& form);
Params concatParams(std::initializer_list<std::optional<Params>> parts);
std::string scriptFailureText(const std::string& prefix, const Lua::ScriptFailure& failure);

}  // namespace Proxy

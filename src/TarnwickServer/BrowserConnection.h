// One browser connection: read its request, choose its route, run its handler
// in the page or the chat turn and write the answer back. A connection thread
// of the Runtime calls handleConnection for every connection it accepts.
#pragma once

#include <exception>
#include <string_view>

#include "Core/Sync.h"
#include "KoL/HttpLowlevel.h"
#include "TarnwickServer/BackgroundWork.h"
#include "TarnwickServer/Handler.h"
#include "TarnwickServer/Sessions.h"

namespace TarnwickServer {

// What a connection needs of the server it came to.
struct ServerParts {
    SessionDatabase& database;
    SessionMap& sessions;
    KoL::Sync::Turn& pageTurn;
    KoL::Sync::Turn& chatTurn;
    const Handler& pageHandler;
    const Handler& chatHandler;
    const std::shared_ptr<KoL::LogChannel>& logChannel;
    BackgroundWork& background;
    const KoL::HttpLowlevel::Timeouts& timeouts;  // the browser's head deadline among them
    Lua::ScriptContext scripts{};
};

// Reads the request (its head usually already in the stream), runs its
// handler in its turn and writes the answer; the connection is closed at the
// end. A connection closed before its first byte is closed without a word.
void handleConnection(const ServerParts& server, KoL::HttpLowlevel::Stream& browser);

// The "recverror " line of a request that could not be read.
void reportUnreadRequest(const KoL::HttpLowlevel::ReadError& error);
// The label of a connection's failures: "proxyError IO: " for the browser's
// or the game's connection failing, "proxyError Some: " for anything else.
std::string_view connectionFailureLabel(const std::exception_ptr& failure);

}  // namespace TarnwickServer

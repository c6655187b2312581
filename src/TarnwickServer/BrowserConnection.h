// One browser connection: read its request, choose its route, run its handler
// in the page or the chat turn and write the answer back. A connection thread
// of the Runtime calls handleConnection for every connection it accepts.
#pragma once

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
    Lua::ScriptContext scripts{};
};

void handleConnection(const ServerParts& server, KoL::HttpLowlevel::Stream& browser);

}  // namespace TarnwickServer

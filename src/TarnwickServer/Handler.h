// What the server hands a request's handler (the proxy handler or the chat
// handler): the request itself and the context below, and what it gives back.
#pragma once

#include <functional>
#include <memory>

#include "Core/Uri.h"
#include "Core/Values.h"
#include "KoL/UtilTypes.h"
#include "Lua.h"
#include "TarnwickServer/BackgroundWork.h"
#include "TarnwickServer/Responses.h"

namespace TarnwickServer {

struct HandlerContext {
    KoL::ConnectionType connection;
    KoL::SessionData sessionData;
    std::shared_ptr<KoL::LogChannel> logChannel;
    BackgroundWork* background = nullptr;  // the server's; absent outside a server
    Lua::ScriptContext scripts{};          // what the server lends the script runs
};

using Handler = std::function<Response(const KoL::Uri& requestUri, const KoL::FormFields& form,
                                       const HandlerContext& context)>;

}  // namespace TarnwickServer

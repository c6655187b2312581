#include "TarnwickServer/BackgroundWork.h"

namespace TarnwickServer {

void BackgroundWork::checkGameData(std::function<void()> check) {
    if (checkWaiting_.exchange(true)) return;
    worker_.post([this, check = std::move(check)] {
        // A request that comes while this check runs asks for the next one.
        checkWaiting_ = false;
        check();
    });
}

}  // namespace TarnwickServer

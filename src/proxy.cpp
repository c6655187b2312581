#include "proxy.h"

#include <iostream>

int proxyMain() {
    std::cout << "Starting..." << std::endl;
    std::cout << "Done! (main finished)" << std::endl;
    return 0;
}

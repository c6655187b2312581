// tarnwick's entry point: platform start-up, then the main program.
#include "proxy.h"

int main() { return proxyMain(); }

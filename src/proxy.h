// The main program and the per-request proxy handler.
#pragma once

int proxyMain();

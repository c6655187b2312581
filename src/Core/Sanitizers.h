// Whether this build runs under the address sanitizer, for the code that
// must then leave blocks to the sanitizer's allocator: g++ says so with
// __SANITIZE_ADDRESS__, clang (the fuzz targets' compiler) through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_ADDRESS_SANITIZER 1
#endif
#endif

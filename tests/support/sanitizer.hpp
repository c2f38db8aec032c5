// ELM_UNDER_ASAN is defined when AddressSanitizer instruments the build
// (GCC or clang): its allocator aborts instead of returning null, and its
// shadow memory defeats an address-space limit.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ELM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ELM_UNDER_ASAN 1
#endif
#endif

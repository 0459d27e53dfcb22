// Whether this build runs under AddressSanitizer or ThreadSanitizer, the same
// with GCC (which predefines __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__) and
// clang (which answers __has_feature instead). For the few places, mostly
// tests, whose behaviour the sanitizers' runtimes change: their address-space
// reservations, or a library that must be preloaded before them.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VORLAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLAP_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VORLAP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLAP_TSAN 1
#endif
#endif

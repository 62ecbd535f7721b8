// Whether this build has the address sanitizer: its heap replaces the
// server's own block caches, and its frames are several times larger.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BWK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BWK_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef BWK_ADDRESS_SANITIZER
#define BWK_ADDRESS_SANITIZER 0
#endif

inline constexpr bool AddressSanitized = BWK_ADDRESS_SANITIZER;

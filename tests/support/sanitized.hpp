#pragma once

// Whether this test program is built with AddressSanitizer, which keeps what a program frees in
// its quarantine (256 MB unless told otherwise): a bound on a process's memory allows for it.
namespace corvane::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

// What AddressSanitizer's quarantine may hold on top of a process's own memory.
inline constexpr unsigned long long kSanitizerQuarantineBytes = kAddressSanitized ? (256ull << 20) : 0;

}  // namespace corvane::test

// The factor by which a test's time bounds grow in the sanitizer builds.
//
// Sanitizer builds (Debug, instrumented) run our code several times slower than the
// optimized build that millisecond bounds are stated for; there the bounds are scaled by
// what those builds typically cost. Ratios are not scaled.
#pragma once

#if defined(__SANITIZE_THREAD__)
inline constexpr int kMsScale = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kMsScale = 4;
#else
inline constexpr int kMsScale = 1;
#endif

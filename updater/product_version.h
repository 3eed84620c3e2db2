// Product versions and their order: the one comparison of "Version" in
// update-policy.ini with the version an update archive carries.
//
// A version is one or more dot-separated components of decimal digits; the
// last component may carry a pre-release suffix of ASCII letters followed by
// digits ("3.0a1", "128.0b12", "2rc1"). At most kMaxProductVersionLength
// bytes. Everything else (empty text, an empty component, a sign, blanks,
// letters without a number, a suffix before the last component) is
// malformed.
//
// Order: components compare as numbers (leading zeros do not count, and
// there is no limit on the digits), component by component from the left;
// a missing component counts as 0, so "2.0" equals "2.0.0". When the
// components are equal, a pre-release sorts before the release it leads to
// ("3.0a1" < "3.0"); two pre-releases compare by their letters (ASCII,
// ignoring case; a prefix first: "a" < "alpha" < "b") and then by their
// number. docs/update-policy.md has examples. Pure functions: no state, no
// allocation, safe from any thread.
#ifndef VLM_UPDATER_PRODUCT_VERSION_H_
#define VLM_UPDATER_PRODUCT_VERSION_H_

#include <cstddef>

// The longest version the archive's product-information block can hold.
inline constexpr size_t kMaxProductVersionLength = 31;

// Whether `text` (NUL-terminated) is a well-formed version.
[[nodiscard]] bool IsProductVersion(const char* text);

// Compares two versions: false when either is malformed; otherwise true with
// *order negative, zero or positive as `a` sorts before, equal to or after
// `b`.
[[nodiscard]] bool CompareProductVersions(const char* a, const char* b, int* order);

#endif  // VLM_UPDATER_PRODUCT_VERSION_H_

// Product versions: parsing into spans of the text, and their order.
#include "updater/product_version.h"

#include <cstring>

namespace {

// A run of digits with its leading zeros dropped: zero is the empty run.
struct Number {
  const char* digits = "";
  size_t length = 0;
};

// A version in pieces; every span points into the parsed text. A version
// of 31 bytes has at most 16 components.
struct ParsedVersion {
  Number components[(kMaxProductVersionLength + 1) / 2];
  size_t count = 0;
  bool prerelease = false;
  const char* letters = nullptr;
  size_t letters_length = 0;
  Number prerelease_number;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the digits at *p (at least one) into *number and moves past them.
bool ReadNumber(const char** p, Number* number) {
  const char* start = *p;
  while (IsDigit(**p)) {
    ++*p;
  }
  if (*p == start) {
    return false;
  }
  while (start < *p && *start == '0') {
    ++start;
  }
  number->digits = start;
  number->length = static_cast<size_t>(*p - start);
  return true;
}

bool Parse(const char* text, ParsedVersion* version) {
  size_t length = strnlen(text, kMaxProductVersionLength + 1);
  if (length == 0 || length > kMaxProductVersionLength) {
    return false;
  }
  const char* p = text;
  for (;;) {
    if (!ReadNumber(&p, &version->components[version->count++])) {
      return false;
    }
    if (*p == '.') {
      ++p;
      continue;
    }
    break;
  }
  if (IsLetter(*p)) {
    // The suffix ends the version: letters, then a number.
    version->prerelease = true;
    version->letters = p;
    while (IsLetter(*p)) {
      ++p;
    }
    version->letters_length = static_cast<size_t>(p - version->letters);
    if (!ReadNumber(&p, &version->prerelease_number)) {
      return false;
    }
  }
  return *p == '\0';
}

int CompareNumbers(const Number& a, const Number& b) {
  if (a.length != b.length) {
    return a.length < b.length ? -1 : 1;
  }
  int order = memcmp(a.digits, b.digits, a.length);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int CompareLetters(const ParsedVersion& a, const ParsedVersion& b) {
  size_t common = a.letters_length < b.letters_length ? a.letters_length : b.letters_length;
  for (size_t i = 0; i < common; ++i) {
    char x = Lower(a.letters[i]);
    char y = Lower(b.letters[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.letters_length != b.letters_length) {
    return a.letters_length < b.letters_length ? -1 : 1;
  }
  return 0;
}

}  // namespace

bool IsProductVersion(const char* text) {
  ParsedVersion version;
  return Parse(text, &version);
}

bool CompareProductVersions(const char* a, const char* b, int* order) {
  ParsedVersion x;
  ParsedVersion y;
  if (!Parse(a, &x) || !Parse(b, &y)) {
    return false;
  }
  const Number zero;
  size_t count = x.count > y.count ? x.count : y.count;
  for (size_t i = 0; i < count; ++i) {
    int c =
        CompareNumbers(i < x.count ? x.components[i] : zero, i < y.count ? y.components[i] : zero);
    if (c != 0) {
      *order = c;
      return true;
    }
  }
  if (x.prerelease != y.prerelease) {
    *order = x.prerelease ? -1 : 1;  // the pre-release comes first
    return true;
  }
  *order = 0;
  if (x.prerelease) {
    *order = CompareLetters(x, y);
    if (*order == 0) {
      *order = CompareNumbers(x.prerelease_number, y.prerelease_number);
    }
  }
  return true;
}

// Product versions: the input is two texts separated by the first NUL byte
// (the whole input and "1" when there is none). Beyond not crashing, the
// order must be an order: both directions agree on whether the texts are
// well formed and are opposite, and a version equals itself.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "updater/product_version.h"

namespace {

int Sign(int order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string a = input.substr(0, split);
  std::string b = split == std::string::npos ? "1" : input.substr(split + 1);
  b = b.substr(0, b.find('\0'));

  int ab = 0;
  int ba = 0;
  bool forward = CompareProductVersions(a.c_str(), b.c_str(), &ab);
  bool backward = CompareProductVersions(b.c_str(), a.c_str(), &ba);
  bool both_valid = IsProductVersion(a.c_str()) && IsProductVersion(b.c_str());
  if (forward != backward || forward != both_valid || (forward && Sign(ab) != -Sign(ba))) {
    abort();
  }
  int self = 1;
  if (IsProductVersion(a.c_str()) &&
      (!CompareProductVersions(a.c_str(), a.c_str(), &self) || self != 0)) {
    abort();
  }
  return 0;
}

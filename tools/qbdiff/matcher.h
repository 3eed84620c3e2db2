// Finding the new file's bytes in the old file, for the differ (diff.cc).
//
// Matcher looks up the longest match of a string in the old file through
// its suffix array (sorted by the caller with libdivsufsort) and a sampled
// index of 8-byte keys over it; GramFilter tells, from a bitmap, that a short
// run of bytes occurs nowhere in the old file. Both only read the old file
// and the suffix array, which the caller keeps alive and unchanged; neither
// is thread-safe while being built. Allocation happens only in Init/Build,
// which report failure instead of throwing.
//
// Memory: the Matcher's keys take 8 bytes per kSampleStep old bytes plus a
// fixed 512 KiB; the filter half a byte to 1 byte per old byte (at least
// 8 KiB).
#ifndef VLM_TOOLS_QBDIFF_MATCHER_H_
#define VLM_TOOLS_QBDIFF_MATCHER_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace qbdiff {

// Of the suffixes that share the longest match, this many on each side of
// the one found are looked at for a position near the preferred one;
// matches this long or longer are taken as found (their seek hardly counts).
constexpr int64_t kNearbyCandidates = 8;
constexpr int64_t kNearbyMaxLength = 1 << 16;

// Every kSampleStep-th suffix in sorted order has its key in a compact
// array, which a search goes through first: a deep step of a binary search
// over the suffix array misses the cache twice (the suffix array, then the
// old file), a step over the keys once.
constexpr int64_t kSampleStep = 16;

// Length of the common prefix of a and b, at most `limit` bytes.
inline int64_t CommonPrefix(const unsigned char* a, const unsigned char* b, int64_t limit) {
  int64_t i = 0;
  while (i + 8 <= limit) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) {
      return i + __builtin_ctzll(x ^ y) / 8;  // little-endian: lowest byte first
    }
    i += 8;
  }
  while (i < limit && a[i] == b[i]) {
    ++i;
  }
  return i;
}

// The first 8 bytes of p[0, avail) as a big-endian number, zero-padded. Of
// two strings, the one with the smaller key sorts first; equal keys say
// nothing, since padding cannot be told from zero bytes.
inline uint64_t PrefixKey(const unsigned char* p, int64_t avail) {
  if (avail >= 8) {
    uint64_t x;
    memcpy(&x, p, 8);
    return __builtin_bswap64(x);
  }
  uint64_t x = 0;
  for (int64_t i = 0; i < avail; ++i) x |= static_cast<uint64_t>(p[i]) << (56 - 8 * i);
  return x;
}

// Index is saidx_t or saidx64_t, the suffix array's element type.
template <typename Index>
class Matcher {
 public:
  Matcher(const unsigned char* old, int64_t oldSize, const Index* suffixes)
      : old_(old), oldSize_(oldSize), suffixes_(suffixes) {}

  // Builds the sampled keys; false when out of memory.
  bool Init() {
    const int64_t samples = (oldSize_ + kSampleStep - 1) / kSampleStep;
    keys_.reset(new (std::nothrow) uint64_t[samples > 0 ? samples : 1]);
    buckets_.reset(new (std::nothrow) int64_t[kBuckets + 1]);
    if (!keys_ || !buckets_) return false;
    for (int64_t j = 0; j < samples; ++j) {
      const int64_t start = suffixes_[j * kSampleStep];
      keys_[j] = PrefixKey(old_ + start, oldSize_ - start);
    }
    // buckets_[v]: the first sample whose key's top 16 bits are v or more.
    int64_t j = 0;
    for (int64_t v = 0; v <= kBuckets; ++v) {
      while (j < samples && static_cast<int64_t>(keys_[j] >> 48) < v) ++j;
      buckets_[v] = j;
    }
    return true;
  }

  // Length of the longest prefix of target[0, length) (length > 0) that
  // occurs in the old file. *rank gets a suffix that shares it, of the two
  // either side of the place where the target sorts (-1 for an empty old
  // file); Nearest() then picks the old position.
  int64_t Search(const unsigned char* target, int64_t length, int64_t* rank) const {
    if (oldSize_ == 0) {
      *rank = -1;
      return 0;
    }
    if (oldSize_ == 1) {
      *rank = 0;
      return Common(0, target, length, 0);
    }
    // The two suffixes either side of the place where the target sorts (the
    // first two or the last two at the ends); the one sharing more wins, the
    // lower one on a tie.
    int64_t lcpBelow, lcpAt;
    const int64_t bound = LowerBound(target, length, &lcpBelow, &lcpAt);
    const int64_t lo = std::clamp<int64_t>(bound - 1, 0, oldSize_ - 2);
    if (lo != bound - 1) lcpBelow = Common(lo, target, length, 0);
    if (lo + 1 != bound) lcpAt = Common(lo + 1, target, length, 0);
    *rank = lcpBelow >= lcpAt ? lo : lo + 1;
    return std::max(lcpBelow, lcpAt);
  }

  // The old position of the match of `best` bytes that Search found at
  // `rank` for the same target: of the suffixes that share the whole match,
  // which sit next to each other in the sorted order, the one nearest
  // `preferred` among those within reach.
  int64_t Nearest(const unsigned char* target, int64_t length, int64_t rank, int64_t best,
                  int64_t preferred) const {
    if (rank < 0) return 0;
    int64_t position = suffixes_[rank];
    if (best > 0 && best < kNearbyMaxLength) {
      int64_t nearest = std::abs(position - preferred);
      for (int64_t direction : {-1, 1}) {
        for (int64_t r = rank + direction, k = 0; r >= 0 && r < oldSize_ && k < kNearbyCandidates;
             r += direction, ++k) {
          if (Common(r, target, length, 0) < best) break;
          const int64_t distance = std::abs(suffixes_[r] - preferred);
          if (distance < nearest) {
            nearest = distance;
            position = suffixes_[r];
          }
        }
      }
    }
    return position;
  }

 private:
  static constexpr int64_t kBuckets = 1 << 16;

  // Common length of the target and the suffix at `rank`, known to share
  // the first `known` bytes.
  int64_t Common(int64_t rank, const unsigned char* target, int64_t length, int64_t known) const {
    const int64_t start = suffixes_[rank];
    const int64_t limit = std::min(oldSize_ - start, length);
    return known + CommonPrefix(old_ + start + known, target + known, limit - known);
  }

  // The first rank whose suffix does not sort below the target (oldSize_ if
  // all do); a suffix sorts below when it is smaller or a proper prefix of
  // the target. *lcpBelow and *lcpAt get the common lengths of the target
  // with the suffixes at that rank - 1 and that rank, where those exist.
  int64_t LowerBound(const unsigned char* target, int64_t length, int64_t* lcpBelow,
                     int64_t* lcpAt) const {
    // The samples narrow the range: a sample with a smaller key sorts
    // below, one with a larger key does not.
    const uint64_t key = PrefixKey(target, length);
    const uint64_t* keys = keys_.get();
    const uint64_t* first = keys + buckets_[key >> 48];
    const uint64_t* last = keys + buckets_[(key >> 48) + 1];
    const uint64_t* equal = std::lower_bound(first, last, key);
    const uint64_t* greater = std::upper_bound(equal, last, key);
    int64_t lo = equal == keys ? -1 : (equal - keys - 1) * kSampleStep;
    int64_t hi = std::min(oldSize_, (greater - keys) * kSampleStep);
    *lcpBelow = lo < 0 ? 0 : Common(lo, target, length, 0);
    *lcpAt = hi == oldSize_ ? 0 : Common(hi, target, length, 0);
    // Every suffix sorted between lo and hi shares min(lcpBelow, lcpAt)
    // bytes with the target, so comparisons start there.
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      const int64_t lcp = Common(mid, target, length, std::min(*lcpBelow, *lcpAt));
      const int64_t start = suffixes_[mid];
      if (lcp < length && (start + lcp == oldSize_ || old_[start + lcp] < target[lcp])) {
        lo = mid;
        *lcpBelow = lcp;
      } else {
        hi = mid;
        *lcpAt = lcp;
      }
    }
    return hi;
  }

  const unsigned char* old_;
  int64_t oldSize_;
  const Index* suffixes_;
  std::unique_ptr<uint64_t[]> keys_;
  std::unique_ptr<int64_t[]> buckets_;
};

// Which runs of `width` bytes (2 to 8) occur in the old file, as a bitmap of
// their hashes: a clear bit proves that a run occurs nowhere, so a match
// that starts with it is shorter than `width`. Where new and old differ,
// most positions are like that, and a probe of one bit replaces a search.
// With 4 to 8 bits per old byte, a run that does not occur finds its bit
// set by another about one time in eight to five.
class GramFilter {
 public:
  // False when out of memory.
  bool Build(const unsigned char* old, int64_t n, int width) {
    width_ = width;
    mask_ = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
    int bits = 16;
    while ((int64_t{1} << (bits + 1)) <= 8 * n) ++bits;
    shift_ = 64 - bits;
    bits_.reset(new (std::nothrow) uint64_t[(uint64_t{1} << bits) / 64]());
    if (!bits_) return false;
    for (int64_t i = 0; i + width <= n; ++i) {
      const uint64_t h = Hash(Load(old + i, n - i));
      bits_[h / 64] |= uint64_t{1} << (h % 64);
    }
    return true;
  }

  bool built() const { return bits_ != nullptr; }
  int width() const { return width_; }

  // False when p[0, width) occurs nowhere in the old file; p[0, avail) is
  // readable, avail >= width.
  bool MayOccur(const unsigned char* p, int64_t avail) const {
    const uint64_t h = Hash(Load(p, avail));
    return (bits_[h / 64] >> (h % 64)) & 1;
  }

 private:
  // Up to 8 bytes, little-endian, zero where p ends.
  static uint64_t Load(const unsigned char* p, int64_t avail) {
    uint64_t x = 0;
    if (avail >= 8) {
      memcpy(&x, p, 8);
    } else {
      for (int64_t i = 0; i < avail; ++i) x |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return x;
  }

  uint64_t Hash(uint64_t x) const { return ((x & mask_) * 0x9E3779B97F4A7C15ull) >> shift_; }

  std::unique_ptr<uint64_t[]> bits_;
  uint64_t mask_ = 0;
  int width_ = 8;
  int shift_ = 48;
};

}  // namespace qbdiff

#endif  // VLM_TOOLS_QBDIFF_MATCHER_H_

// The differ's match search against brute force, and the filter of byte
// runs: neither may ever miss what the old file holds. A search that lands
// one place off in the suffix array still finds a match, only a shorter one,
// and a filter that drops a run makes the scan pass over a real match; both
// would go unnoticed in round trips, as bigger patches.
#include "tools/qbdiff/matcher.h"

#include <divsufsort.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using qbdiff::GramFilter;
using qbdiff::Matcher;

using Bytes = std::string;

const unsigned char* U(const Bytes& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

int64_t LongestAt(const Bytes& old, int64_t at, const Bytes& target) {
  int64_t i = 0;
  while (at + i < static_cast<int64_t>(old.size()) && i < static_cast<int64_t>(target.size()) &&
         old[at + i] == target[i]) {
    ++i;
  }
  return i;
}

Bytes RandomOver(std::mt19937_64& rng, size_t size, int alphabet) {
  Bytes bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() % alphabet);
  return bytes;
}

// Olds that stress the sampled keys: many suffixes with equal first 8 bytes
// (runs of one byte, two letters), suffixes shorter than 8 bytes that sort
// among zero bytes, and sizes around the sampling step.
TEST(MatcherTest, SearchFindsTheLongestMatchAndNearestFindsTheNearestPlace) {
  std::mt19937_64 rng(11);
  const Bytes random = RandomOver(rng, 3000, 256);
  struct Case {
    int line;
    Bytes old;
  } cases[] = {
      {__LINE__, "a"},
      {__LINE__, "ab"},
      {__LINE__, Bytes("\0\0\0\1\0\0", 6)},
      {__LINE__, RandomOver(rng, 15, 2)},
      {__LINE__, RandomOver(rng, 17, 3)},
      {__LINE__, RandomOver(rng, 2000, 2)},
      {__LINE__, Bytes(1000, '\0') + "x" + Bytes(1000, '\0')},  // one key over most samples
      {__LINE__, random},
      {__LINE__, random.substr(0, 700) + Bytes(300, '\0') + random.substr(0, 700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int64_t n = static_cast<int64_t>(c.old.size());
    std::vector<saidx_t> suffixes(c.old.size());
    ASSERT_EQ(divsufsort(U(c.old), suffixes.data(), static_cast<saidx_t>(n)), 0);
    Matcher<saidx_t> matcher(U(c.old), n, suffixes.data());
    ASSERT_TRUE(matcher.Init());

    for (int round = 0; round < 400; ++round) {
      // Pieces of the old file (its end included) with bytes changed or
      // appended, zero bytes, and unrelated bytes.
      Bytes target;
      const int64_t at = static_cast<int64_t>(rng() % c.old.size());
      switch (round % 4) {
        case 0:
          target = c.old.substr(at, 1 + rng() % 40);
          break;
        case 1:
          target = c.old.substr(at) + Bytes(1 + rng() % 3, static_cast<char>(rng() % 3));
          break;
        case 2:
          target = c.old.substr(at, 1 + rng() % 20);
          target[rng() % target.size()] ^= 1;
          break;
        case 3:
          target = RandomOver(rng, 1 + rng() % 12, round % 8 == 3 ? 1 : 256);
          break;
      }
      SCOPED_TRACE(round);
      int64_t longest = 0;
      int64_t distance = INT64_MAX;
      const int64_t preferred = static_cast<int64_t>(rng() % (c.old.size() + 1));
      for (int64_t i = 0; i < n; ++i) longest = std::max(longest, LongestAt(c.old, i, target));
      int64_t places = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (LongestAt(c.old, i, target) == longest) {
          ++places;
          distance = std::min(distance, std::abs(i - preferred));
        }
      }

      int64_t rank;
      const int64_t found = matcher.Search(U(target), static_cast<int64_t>(target.size()), &rank);
      ASSERT_EQ(found, longest);
      const int64_t position =
          matcher.Nearest(U(target), static_cast<int64_t>(target.size()), rank, found, preferred);
      EXPECT_EQ(LongestAt(c.old, position, target), longest);
      // With few places to choose from, all are within reach.
      if (longest > 0 && places <= qbdiff::kNearbyCandidates + 1) {
        EXPECT_EQ(std::abs(position - preferred), distance);
      }
    }
  }
}

TEST(MatcherTest, EmptyOldFileMatchesNothing) {
  Matcher<saidx_t> matcher(nullptr, 0, nullptr);
  ASSERT_TRUE(matcher.Init());
  int64_t rank;
  EXPECT_EQ(matcher.Search(U("abc"), 3, &rank), 0);
  EXPECT_EQ(matcher.Nearest(U("abc"), 3, rank, 0, 5), 0);
}

TEST(GramFilterTest, EveryRunOfTheOldFileMayOccurAndMostOthersDoNot) {
  std::mt19937_64 rng(5);
  for (int width : {2, 7, 8}) {
    for (size_t size : {size_t{9}, size_t{5000}, size_t{100000}}) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", size " << size);
      const Bytes old = RandomOver(rng, size, 256);
      GramFilter filter;
      ASSERT_TRUE(filter.Build(U(old), static_cast<int64_t>(old.size()), width));
      // Every run, the last one read to the very end of the buffer (in a
      // copy of its own, so that a read past the end shows under ASan).
      for (size_t i = 0; i + width <= old.size(); ++i) {
        const std::vector<unsigned char> run(old.begin() + i, old.begin() + i + width);
        ASSERT_TRUE(filter.MayOccur(run.data(), width)) << i;
        ASSERT_TRUE(filter.MayOccur(U(old) + i, static_cast<int64_t>(old.size() - i))) << i;
      }
      if (width == 2) continue;  // 100000 random bytes hold most pairs of bytes
      int passed = 0;
      for (int i = 0; i < 10000; ++i) {
        const Bytes other = RandomOver(rng, 8, 256);  // as good as never in `old`
        passed += filter.MayOccur(U(other), 8);
      }
      if (size == 100000) {
        EXPECT_LT(passed, 10000 / 4);  // about 1 in 6 at 5 bits a byte
      }
    }
  }
}

}  // namespace

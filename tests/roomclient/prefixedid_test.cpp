// Client identifiers.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/base/prefixed_id.h"

namespace tavrin::roomclient {
namespace {

// Checks the random client identifiers: a caller's prefix followed by twelve characters from
// kIDAlphabet. The tests go from the shape of one identifier, through the byte-to-character step
// with fixed input, to statistics over many identifiers and calls from several threads at once.
bool InAlphabet(char c) {
  return kIDAlphabet.find(c) != std::string_view::npos;
}

TEST(PrefixedIDTest, ShapeAndAlphabet) {
  EXPECT_EQ(kIDAlphabet.size(), 57u);
  for (std::string_view bad : {"0", "1", "I", "O", "l"}) {
    EXPECT_EQ(kIDAlphabet.find(bad), std::string_view::npos) << bad;
  }
  for (std::string_view prefix : {"TR_", "ST_", ""}) {
    auto id = NewPrefixedID(prefix);
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_EQ(id->size(), prefix.size() + 12);
    EXPECT_TRUE(id->starts_with(prefix));
    for (char c : id->substr(prefix.size())) EXPECT_TRUE(InAlphabet(c)) << *id;
  }
}

// Each byte's low six bits pick a character; values 57 to 63 are skipped rather than folded
// back with a modulo, which would make the first seven characters twice as likely.
TEST(PrefixedIDTest, BytesSelectCharactersAndSkipTheRest) {
  std::string id = "TR_";
  // With the low six bits taken, 0, 56, 65 and 130 give indexes 0, 56, 1 and 2, hence "2z34"; 57,
  // 63 and 0xff are skipped. Four of twelve characters is not enough, so the call returns false
  // and keeps what it appended.
  const std::vector<uint8_t> first = {0, 56, 57, 63, 64 + 1, 128 + 2, 0xff};
  EXPECT_FALSE(AppendIDCharacters(first, 3, id));
  EXPECT_EQ(id, "TR_2z34");
  const std::vector<uint8_t> more(20, 9);
  EXPECT_TRUE(AppendIDCharacters(more, 3, id));
  EXPECT_EQ(id, "TR_2z34BBBBBBBB") << "stops at twelve characters";
}

// Drawn from the real generator, every character is about equally likely.
TEST(PrefixedIDTest, CharactersRoughlyUniform) {
  std::map<char, int> counts;
  constexpr int kIDs = 20000;
  for (int i = 0; i < kIDs; ++i) {
    auto id = NewPrefixedID("TR_");
    ASSERT_TRUE(id.ok());
    for (char c : id->substr(3)) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 57u);
  // About 4210 per character, so the limits are roughly 3579 and 4842. The standard deviation is
  // near 64, which makes a chance failure at 15% negligible.
  const double expected = kIDs * 12.0 / 57.0;
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, expected * 0.85) << c;
    EXPECT_LT(n, expected * 1.15) << c;
  }
}

TEST(PrefixedIDTest, ConcurrentCallersGetDistinctIDs) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, so no lock is needed; t is copied because the
    // loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = NewPrefixedID("ST_");
        if (id.ok()) ids[t].push_back(*id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) {
    EXPECT_EQ(v.size(), static_cast<size_t>(kEach));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tavrin::roomclient

// Client identifiers and the ChaCha generator behind them.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/prefixedid.h"

namespace tavrin::roomclient {
namespace {

// RFC 8439 section 2.3.2: the block function with 20 rounds. The generator runs the same code
// with 8 rounds.
TEST(ChaChaTest, BlockFunctionMatchesRfc8439) {
  std::array<uint32_t, 8> key{};
  for (int i = 0; i < 8; ++i) {
    const uint32_t b = 4 * i;
    key[i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  const std::array<uint32_t, 3> nonce{0x09000000, 0x4a000000, 0x00000000};
  std::array<uint32_t, 16> out{};
  ChaChaBlock(key, 1, nonce, 20, out);
  const std::array<uint32_t, 16> want{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                      0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, want);

  // Fewer rounds give a different keystream from the same input.
  std::array<uint32_t, 16> eight{};
  ChaChaBlock(key, 1, nonce, 8, eight);
  EXPECT_NE(eight, out);
}

TEST(ChaChaTest, SameSeedSameStreamAcrossBlocks) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  ChaCha8 a(seed), b(seed);
  std::set<uint64_t> seen;
  for (int i = 0; i < 40; ++i) {  // five blocks
    uint64_t v = a.Uint64();
    EXPECT_EQ(v, b.Uint64());
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 40u);
}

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

// Every character is about equally likely. Drawing with a modulo instead of skipping chunks
// >= 57 would make the first seven characters twice as likely as the others.
TEST(PrefixedIDTest, CharactersRoughlyUniform) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 37 + 1);
  ChaCha8 rng(seed);
  std::map<char, int> counts;
  constexpr int kIDs = 20000;
  for (int i = 0; i < kIDs; ++i) {
    std::string id = DrawPrefixedID("TR_", rng);
    ASSERT_EQ(id.size(), 15u);
    for (char c : id.substr(3)) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 57u);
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

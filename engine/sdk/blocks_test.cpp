#include "sdk/blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace sdk {
namespace {

// Live blocks are aligned and never overlap: each keeps the bytes written into it while others
// of every size come and go around it.
TEST(SmallBlocks, LiveBlocksAreAlignedAndApart) {
  SmallBlocks blocks;
  struct Live {
    unsigned char* p;
    size_t n;
    unsigned char fill;
  };
  std::vector<Live> live;
  uint32_t seed = 1;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1103515245 + 12345;
    if (!live.empty() && seed % 3 == 0) {
      const size_t k = (seed >> 8) % live.size();
      blocks.Release(live[k].p);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    const size_t n = (seed >> 4) % 700;  // small and large
    auto* p = static_cast<unsigned char*>(blocks.Allocate(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % SmallBlocks::kAlign, 0u) << n;
    const auto fill = static_cast<unsigned char>(i);
    std::memset(p, fill, n);
    live.push_back({p, n, fill});
  }
  for (const Live& l : live) {
    for (size_t j = 0; j < l.n; ++j) ASSERT_EQ(l.p[j], l.fill);
    blocks.Release(l.p);
  }
}

TEST(SmallBlocks, ReusesReleasedBlocksOfTheirSize) {
  SmallBlocks blocks;
  void* a = blocks.Allocate(20);
  void* b = blocks.Allocate(20);
  blocks.Release(a);
  // Another size class does not take it; the same class does.
  void* c = blocks.Allocate(40);
  EXPECT_NE(c, a);
  EXPECT_EQ(blocks.Allocate(17), a);
  blocks.Release(nullptr);
  // A steady round of allocations and releases takes no further chunks.
  const size_t chunks = blocks.Chunks();
  for (int i = 0; i < 100000; ++i) blocks.Release(blocks.Allocate(static_cast<size_t>(i % SmallBlocks::kMaxSmall)));
  EXPECT_EQ(blocks.Chunks(), chunks);
  // Large blocks come from the C library and go back to it.
  void* big = blocks.Allocate(SmallBlocks::kChunk * 2);
  ASSERT_NE(big, nullptr);
  std::memset(big, 1, SmallBlocks::kChunk * 2);
  blocks.Release(big);
  EXPECT_EQ(blocks.Chunks(), chunks);
  blocks.Release(b);
  blocks.Release(c);
}

// A chunk taken ahead serves the first blocks, and only once: a second Reserve takes none.
TEST(SmallBlocks, AReservedChunkServesTheFirstBlocks) {
  SmallBlocks blocks;
  blocks.Reserve();
  blocks.Reserve();
  EXPECT_EQ(blocks.Chunks(), 1u);
  std::vector<void*> taken;
  for (size_t used = 0; used + 64 <= SmallBlocks::kChunk; used += 64) taken.push_back(blocks.Allocate(48));
  EXPECT_EQ(blocks.Chunks(), 1u);
  taken.push_back(blocks.Allocate(48));
  EXPECT_EQ(blocks.Chunks(), 2u);
  for (void* p : taken) blocks.Release(p);
}

}  // namespace
}  // namespace sdk

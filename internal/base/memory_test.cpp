#include "base/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <string>

#include "base/file.h"

namespace base {
namespace {

constexpr std::array<unsigned char, 5 * 4096> kCarried = [] {
  std::array<unsigned char, 5 * 4096> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i * 7 + 3);
  return a;
}();
// Made read-only only after relocation: dropping these pages would lose the relocated pointers.
const char* const kRelocated[512] = {"one", "two"};
unsigned char writable[3 * 4096] = {1, 2, 3};

std::string_view View(const void* p, size_t n) { return {static_cast<const char*>(p), n}; }

uint64_t Sum(std::string_view s) {
  return std::accumulate(s.begin(), s.end(), uint64_t{0}, [](uint64_t a, char c) { return a * 31 + static_cast<unsigned char>(c); });
}

// Whether the page holding p is present in this process's page table.
bool Resident(const void* p) {
  Fd fd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!fd) return true;
  uint64_t entry = 0;
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / ::sysconf(_SC_PAGESIZE) * sizeof entry);
  if (::pread(fd.get(), &entry, sizeof entry, at) != sizeof entry) return true;
  return entry >> 63;
}

TEST(DropCarriedPages, DropsWholePagesOfReadOnlyDataAndKeepsItsContent) {
  const std::string_view data = View(kCarried.data(), kCarried.size());
  const uint64_t before = Sum(data);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto inner = reinterpret_cast<const unsigned char*>((reinterpret_cast<uintptr_t>(data.data()) + page) & ~(page - 1));
  ASSERT_TRUE(Resident(inner));
  EXPECT_TRUE(DropCarriedPages(data));
  EXPECT_FALSE(Resident(inner));
  EXPECT_EQ(Sum(data), before);
  EXPECT_TRUE(Resident(inner));
}

TEST(DropCarriedPages, RefusesMemoryThatIsOrWasWritten) {
  std::string heap(4 * 4096, 'x');
  writable[4096] = 9;
  const char* relocated = kRelocated[1];
  EXPECT_FALSE(DropCarriedPages(heap));
  EXPECT_FALSE(DropCarriedPages(View(writable, sizeof writable)));
  EXPECT_FALSE(DropCarriedPages(View(kRelocated, sizeof kRelocated)));
  EXPECT_FALSE(DropCarriedPages({}));
  EXPECT_EQ(heap, std::string(4 * 4096, 'x'));
  EXPECT_EQ(writable[4096], 9);
  EXPECT_EQ(kRelocated[1], relocated);
  EXPECT_STREQ(kRelocated[0], "one");
}

}  // namespace
}  // namespace base

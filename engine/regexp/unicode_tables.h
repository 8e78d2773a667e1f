// Unicode data for \p{...} classes and case-insensitive matching, carried as tables because the
// engines cannot reach a Unicode library. unicode_tables.cpp is generated (gen/).
#pragma once

#include <cstdint>

namespace regexp::unicode {

struct Range {
  uint32_t lo, hi;
};

struct Range16 {
  uint16_t lo, hi;
};

// Ranges within the Basic Multilingual Plane take half the space.
struct Group {
  const char* name;
  const Range16* ranges16;
  int size16;
  const Range* ranges32;
  int size32;
};

// Runes lo..hi step through their case-folding orbit by adding delta, or, for the two special
// deltas, by alternating pairs that start on an even (kEvenOdd) or an odd (kOddEven) rune.
struct Fold {
  uint32_t lo, hi;
  int32_t delta;
};
inline constexpr int32_t kEvenOdd = 1 << 30;
inline constexpr int32_t kOddEven = (1 << 30) + 1;

// General categories (one- and two-letter names, and "Any") and scripts, sorted by name.
extern const Group kCategories[];
extern const int kNumCategories;
extern const Group kScripts[];
extern const int kNumScripts;
// Sorted by lo; runes outside every entry fold to themselves.
extern const Fold kFolds[];
extern const int kNumFolds;

}  // namespace regexp::unicode

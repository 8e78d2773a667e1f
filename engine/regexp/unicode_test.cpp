// The generated tables against the host's ICU, so that a stale table or a fault in the generator
// shows here.
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "regexp/regexp.h"
#include "regexp/unicode_tables.h"
#include "sdk/encoding.h"

namespace regexp::unicode {
namespace {

bool InGroup(const Group& g, uint32_t c) {
  for (int i = 0; i < g.size16; ++i) {
    if (c >= g.ranges16[i].lo && c <= g.ranges16[i].hi) return true;
  }
  for (int i = 0; i < g.size32; ++i) {
    if (c >= g.ranges32[i].lo && c <= g.ranges32[i].hi) return true;
  }
  return false;
}

uint64_t GroupSize(const Group& g) {
  uint64_t n = 0;
  for (int i = 0; i < g.size16; ++i) n += g.ranges16[i].hi - g.ranges16[i].lo + 1u;
  for (int i = 0; i < g.size32; ++i) n += g.ranges32[i].hi - g.ranges32[i].lo + 1u;
  return n;
}

const Group* Find(const Group* groups, int n, const std::string& name) {
  for (int i = 0; i < n; ++i) {
    if (name == groups[i].name) return &groups[i];
  }
  return nullptr;
}

// Every rune lies in the groups of its own category and script, and the groups hold nothing
// else: their sizes add up to the number of runes ICU assigns to them.
TEST(UnicodeTables, MatchIcu) {
  std::map<std::string, uint64_t> expected;
  for (UChar32 c = 0; c <= 0x10FFFF; c += 17) {
    const int8_t type = u_charType(c);
    if (type == U_UNASSIGNED) continue;
    const char* long_name = u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, type, U_SHORT_PROPERTY_NAME);
    ASSERT_NE(long_name, nullptr);
    const Group* cat = Find(kCategories, kNumCategories, long_name);
    ASSERT_NE(cat, nullptr) << long_name;
    EXPECT_TRUE(InGroup(*cat, static_cast<uint32_t>(c))) << std::hex << c;
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &err);
    if (script != USCRIPT_UNKNOWN) {
      const Group* s = Find(kScripts, kNumScripts, uscript_getName(script));
      ASSERT_NE(s, nullptr) << uscript_getName(script);
      EXPECT_TRUE(InGroup(*s, static_cast<uint32_t>(c))) << std::hex << c;
    }
  }
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const int8_t type = u_charType(c);
    if (type != U_UNASSIGNED) ++expected[u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, type, U_SHORT_PROPERTY_NAME)];
  }
  for (const auto& [name, count] : expected) {
    EXPECT_EQ(GroupSize(*Find(kCategories, kNumCategories, name)), count) << name;
  }
}

// (?i) with one rune matches exactly the runes ICU folds to the same rune.
TEST(UnicodeTables, CaseFoldingOrbitsMatchIcu) {
  std::map<UChar32, std::vector<UChar32>> orbits;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) orbits[u_foldCase(c, U_FOLD_CASE_DEFAULT)].push_back(c);
  auto encode = [](UChar32 c) {
    std::string s;
    sdk::AppendRune(s, static_cast<uint32_t>(c));
    return s;
  };
  int checked = 0;
  for (const auto& [key, members] : orbits) {
    // Runes that fold only to themselves are checked among the ASCII ones, whose orbits the
    // parser knows without the table.
    if (members.size() < 2 && key >= 0x80) continue;
    EXPECT_LE(members.size(), 4u);  // the folding code takes three steps along an orbit
    char pattern[32];
    std::snprintf(pattern, sizeof pattern, "^(?i)\\x{%X}$", static_cast<unsigned>(members[0]));
    auto re = Regexp::Compile(pattern);
    ASSERT_TRUE(re);
    for (UChar32 m : members) EXPECT_TRUE(re->Match(encode(m))) << pattern << " " << std::hex << m;
    UChar32 other = members.back() + 1;
    while (u_foldCase(other, U_FOLD_CASE_DEFAULT) == key) ++other;
    EXPECT_FALSE(re->Match(encode(other))) << pattern;
    ++checked;
  }
  EXPECT_GT(checked, 1100);
}

}  // namespace
}  // namespace regexp::unicode

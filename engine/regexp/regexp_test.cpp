#include "regexp/regexp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace regexp {
namespace {

TEST(Regexp, RefusalsSayWhatIsWrong) {
  struct Case {
    std::string pattern;
    std::string message;
  };
  const Case cases[] = {
      {"(", "missing closing ): `(`"},
      {"a)", "unexpected ): `a)`"},
      {"[a", "missing closing ]: `[a`"},
      {"[z-a]", "invalid character class range: `z-a`"},
      {"[[:foo:]]", "invalid character class range: `[:foo:]`"},
      {"\\p{Foo}", "invalid character class range: `\\p{Foo}`"},
      {"*a", "missing argument to repetition operator: `*`"},
      {"a**", "invalid nested repetition operator: `a**`"},
      {"a{1001}", "invalid repeat count: `{1001}`"},
      {"a{3,2}", "invalid repeat count: `{3,2}`"},
      {"(a{100}){100}", "invalid repeat count: nested counted repetitions exceed 1000"},
      {"(a)\\1", "backreferences are not supported: `\\1`"},
      {"(?=a)", "lookahead and lookbehind are not supported: `(?=`"},
      {"(?<!a)", "lookahead and lookbehind are not supported: `(?<!`"},
      {"(?>a)", "invalid or unsupported Perl syntax: `(?>`"},
      {"(?P<a-b>x)", "invalid named capture: `(?P<a-b>`"},
      {"(?P<n>a)(?P<n>b)", "duplicate capture group name: `n`"},
      {"\\Z", "invalid escape sequence: `\\Z`"},
      {"\\x{110000}", "invalid escape sequence: `\\x{110000`"},
      {"a\\", "trailing backslash at end of expression"},
      {"\xC3(", "invalid UTF-8: `\xC3(`"},
      {std::string(kMaxPatternBytes + 1, 'a'), "expression too large"},
      {"\\pL{20}", "expression too large"},
      {std::string(kMaxNesting + 1, '(') + std::string(kMaxNesting + 1, ')'), "expression nests too deeply"},
  };
  for (const Case& c : cases) {
    auto re = Regexp::Compile(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error(), c.message) << c.pattern;
  }
  EXPECT_TRUE(Regexp::Compile(std::string(kMaxNesting, '(') + std::string(kMaxNesting, ')')));
  EXPECT_TRUE(Regexp::Compile(std::string(kMaxPatternBytes, 'a')));
}

TEST(Regexp, GroupsAndNames) {
  auto re = Regexp::Compile("(?P<user>\\w+)@(\\w+)(?<tld>\\.\\w+)?");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->NumGroups(), 3);
  EXPECT_EQ(re->GroupNames(), (std::vector<std::string>{"", "user", "", "tld"}));
  EXPECT_EQ(re->Search("mail bob@host now"),
            (std::vector<Span>{{5, 13}, {5, 8}, {9, 13}, {-1, -1}}));
  EXPECT_TRUE(re->Search("nothing here").empty());
}

// A pattern whose DFA has more states than the cache holds must still answer exactly as the
// Pike VM does while the cache starts over.
TEST(Regexp, DfaStartsOverWhenItsCacheFills) {
  auto re = Regexp::Compile("[ab]*a[ab]{14}c");
  ASSERT_TRUE(re);
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "ab"[rng() % 2];
  EXPECT_FALSE(re->Match(text));
  EXPECT_GT(re->DfaResets(), 0);
  text.insert(150000, "abbbbbbbbbbbbbbc");
  EXPECT_EQ(re->Match(text), !re->Search(text).empty());
  EXPECT_TRUE(re->Match(text));
}

// States built ahead, whole or as far as a budget allows, answer as the ones matching builds.
TEST(Regexp, StatesBuiltAheadAnswerAsMatchingWould) {
  const std::string patterns[] = {"^/onvif(?:/|$)", "(?i)\\bunion(?:\\s|/\\*.*?\\*/)+select\\b", "(?m)^b$", "\\Bz\\b",
                                  "a[^\\n]*b$", "é", "^$"};
  const std::string alphabet[] = {"a", "b", "z", " ", "\n", "/", "é", "\xff", "union select", "/onvif", "/*x*/"};
  std::mt19937 rng(11);
  for (const std::string& p : patterns) {
    auto whole = Regexp::Compile(p), part = Regexp::Compile(p);
    ASSERT_TRUE(whole && part);
    EXPECT_TRUE(whole->BuildStates()) << p;
    part->BuildStates(1024);
    for (int i = 0; i < 500; ++i) {
      std::string text;
      for (int j = static_cast<int>(rng() % 8); j > 0; --j) text += alphabet[rng() % std::size(alphabet)];
      const bool want = !whole->Search(text).empty();
      ASSERT_EQ(whole->Match(text), want) << p << " on " << ::testing::PrintToString(text);
      ASSERT_EQ(part->Match(text), want) << p << " on " << ::testing::PrintToString(text);
    }
  }
  auto large = Regexp::Compile("[ab]*a[ab]{14}c");
  ASSERT_TRUE(large);
  EXPECT_FALSE(large->BuildStates());
  EXPECT_EQ(large->DfaResets(), 0);  // the budget stops it before the cache has to start over
}

TEST(Regexp, MovedRegexpKeepsWorking) {
  auto re = Regexp::Compile("b+");
  ASSERT_TRUE(re);
  Regexp moved = std::move(*re);
  EXPECT_TRUE(moved.Match("abba"));
  EXPECT_EQ(moved.Search("abba")[0], (Span{1, 3}));
}

}  // namespace
}  // namespace regexp

namespace regexp {
namespace {

// A Set answers for each expression what that expression alone answers, on every text.
TEST(RegexpSet, AgreesWithEachExpressionAlone) {
  const std::vector<std::string> patterns = {
      "(?i)\\bunion(?:\\s|/\\*.*?\\*/)+(?:all\\s+)?select\\b", "^/api/", "a$", "(?m)^b", "\\bword\\b", "x*",
      "[^\\x00-\\x7F]", "é", "(a|b)*c", "\\Bz", "$", "^$"};
  auto set = Set::Compile(patterns);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), patterns.size());
  EXPECT_FALSE(set->BuildStates(8192));  // some states ahead, the rest as texts need them
  std::vector<Regexp> alone;
  for (const std::string& p : patterns) alone.push_back(std::move(*Regexp::Compile(p)));
  std::mt19937 rng(3);
  const std::string alphabet[] = {"a", "b", "c", "z", " ", "\n", "/", "é", "word", "union select", "/api/"};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 8);
    for (int j = 0; j < len; ++j) text += alphabet[rng() % std::size(alphabet)];
    std::vector<bool> got(patterns.size());
    set->Match(text, got);
    for (size_t k = 0; k < patterns.size(); ++k) {
      ASSERT_EQ(got[k], alone[k].Match(text)) << patterns[k] << " on " << ::testing::PrintToString(text);
    }
  }
  std::vector<bool> kept(patterns.size());
  kept[0] = true;
  set->Match("", kept);
  EXPECT_TRUE(kept[0]);  // entries already set stay set
  EXPECT_EQ(Set::Compile({"a", "("}).error(), "missing closing ): `(`");
}

}  // namespace
}  // namespace regexp

// Regular expressions in RE2 syntax, matched in time linear in the input: no backtracking, so no
// pattern can make a match take exponential time. Text is UTF-8; matching is leftmost-first, as
// in Perl, and submatch positions are reported as byte offsets.
//
// Supported: literals and escapes (\a \f \t \n \r \v, octal \123, \x7F, \x{10FFFF}, \Q...\E, any
// escaped punctuation), . and \C (any byte), classes [...] with ranges, negation, Perl classes
// \d \s \w \D \S \W, ASCII classes [[:alpha:]] and [[:^alpha:]], Unicode classes \pL, \p{Greek},
// \PL, \p{^Greek}; alternation, groups (re), (?P<name>re), (?<name>re), (?:re); repetition
// * + ? {n} {n,} {n,m} and their lazy forms; anchors ^ $ \A \z \b \B; flags (?imsU) and
// (?-imsU), alone or scoped as (?i:re).
// Refused with a message: backreferences, lookahead and lookbehind, atomic groups, possessive
// and nested repetition, \Z \G and other Perl-only escapes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/expected.h"

namespace regexp {

// Bounds on what Compile accepts.
inline constexpr size_t kMaxPatternBytes = 8192;
inline constexpr int kMaxRepeat = 1000;        // each count in {n,m}, and their product when nested
inline constexpr int kMaxNesting = 64;         // groups inside groups (compiling recurses)
inline constexpr int kMaxProgramSize = 10000;  // compiled instructions
// Memory the DFA of one Regexp may hold before it starts over.
inline constexpr size_t kDfaBudgetBytes = 256 * 1024;

// Byte offsets of a match or a group in the searched text; -1 for a group that took no part.
struct Span {
  std::ptrdiff_t begin = -1;
  std::ptrdiff_t end = -1;
  bool operator==(const Span&) const = default;
};

class Regexp {
 public:
  // The error text says what is wrong and quotes the offending part of the pattern.
  static sdk::expected<Regexp, std::string> Compile(std::string_view pattern);

  Regexp(Regexp&&) noexcept;
  Regexp& operator=(Regexp&&) noexcept;
  ~Regexp();

  // Whether the expression matches somewhere in text. Builds and keeps DFA states, so a Regexp
  // serves one thread at a time.
  bool Match(std::string_view text);

  // Builds ahead the DFA states Match can reach, while they fit in max_bytes (at most the DFA's
  // budget), so that matching later only follows transitions. Returns whether it built them all.
  bool BuildStates(size_t max_bytes = kDfaBudgetBytes / 2);

  // The leftmost-first match: element 0 is the whole match, element i group i. Empty when the
  // expression does not match.
  std::vector<Span> Search(std::string_view text) const;

  // The number of capture groups, and their names ("" when unnamed; element 0 for the whole
  // match).
  int NumGroups() const;
  const std::vector<std::string>& GroupNames() const;
  // The number of compiled instructions.
  int ProgramSize() const;
  // How often the DFA cache filled up and started over.
  int DfaResets() const;

 private:
  struct Impl;
  explicit Regexp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Several expressions matched in one pass over the text, each as Regexp::Match would.
class Set {
 public:
  // Fails with the first expression's error, or "expression too large".
  static sdk::expected<Set, std::string> Compile(const std::vector<std::string>& patterns);

  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  ~Set();

  // Sets matched[i] for each expression i that matches somewhere in text; entries already set
  // stay set, and the pass ends once all are. matched holds one entry per expression. Builds and
  // keeps DFA states, so a Set serves one thread at a time.
  void Match(std::string_view text, std::vector<bool>& matched);
  // As Regexp::BuildStates.
  bool BuildStates(size_t max_bytes = kDfaBudgetBytes / 2);
  size_t size() const;

 private:
  struct Impl;
  explicit Set(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace regexp

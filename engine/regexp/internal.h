// The pieces behind Regexp: the syntax tree the parser builds, the byte program the compiler makes
// of it, and the two matchers that run the program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "regexp/regexp.h"
#include "sdk/expected.h"

namespace regexp::internal {

inline constexpr uint32_t kMaxRune = 0x10FFFF;

struct RuneRange {
  uint32_t lo, hi;
};

enum class Op : uint8_t {
  kNoMatch,
  kEmpty,
  kClass,  // literals too: a class of one rune, or of its case-folding orbit
  kAnyByte,
  kBeginLine,
  kEndLine,
  kBeginText,
  kEndText,
  kWordBoundary,
  kNoWordBoundary,
  kCapture,
  kStar,
  kPlus,
  kQuest,
  kRepeat,
  kConcat,
  kAlternate,
};

struct Node {
  Op op = Op::kEmpty;
  bool greedy = true;
  int min = 0, max = 0;  // kRepeat; max -1 is unbounded
  int cap = 0;           // kCapture: the group's number
  std::vector<RuneRange> ranges;  // kClass: sorted, disjoint, not adjacent
  std::vector<int> subs;          // indices into Ast::nodes
};

struct Ast {
  std::vector<Node> nodes;
  int root = 0;
  int num_groups = 0;
  std::vector<std::string> names;  // one per group and the whole match, "" when unnamed
};

sdk::expected<Ast, std::string> Parse(std::string_view pattern);

// Empty-width conditions that hold at a position between two bytes.
enum EmptyFlags : uint32_t {
  kBeginLineFlag = 1,
  kEndLineFlag = 2,
  kBeginTextFlag = 4,
  kEndTextFlag = 8,
  kWordBoundaryFlag = 16,
  kNoWordBoundaryFlag = 32,
};

enum class Opcode : uint8_t {
  kFail,
  kNop,
  kBytes,  // arg: index into Prog::sets
  kSplit,  // out is preferred over arg
  kEmpty,  // arg: EmptyFlags that must all hold
  kSave,   // arg: capture slot
  kMatch,
};

struct Inst {
  Opcode op = Opcode::kFail;
  uint32_t out = 0;
  uint32_t arg = 0;
};

using ByteSet = std::array<uint32_t, 8>;

inline bool Contains(const ByteSet& set, uint8_t b) { return (set[b >> 5] >> (b & 31)) & 1; }
inline bool IsWordByte(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

struct Prog {
  std::vector<Inst> insts;  // insts[0] is kFail
  std::vector<ByteSet> sets;
  uint32_t start = 0;
  int num_slots = 0;
  // Bytes that no instruction, line anchor or word boundary tells apart share a class; the DFA
  // keeps one transition per class.
  std::array<uint8_t, 256> byte_class{};
  int num_classes = 0;
};

sdk::expected<Prog, std::string> Compile(const Ast& ast);
// Several expressions in one program: match instruction i (arg i) ends expression i. The program
// has no capture slots of its own.
sdk::expected<Prog, std::string> CompileSet(const std::vector<Ast>& asts);

// Empty-width conditions at position pos of text.
uint32_t EmptyFlagsAt(std::string_view text, size_t pos);

// Leftmost-first match with submatch positions (the Pike VM); empty when nothing matches.
std::vector<Span> SearchNfa(const Prog& prog, std::string_view text);

// Whether the program matches anywhere in text: a lazily built DFA whose states are cached up to
// a byte budget and rebuilt when the cache fills, so each byte costs at most one state.
class Dfa {
 public:
  explicit Dfa(const Prog& prog, bool set = false);
  bool Match(std::string_view text);
  // For a set program: marks in matched the expressions that match somewhere in text.
  void MatchSet(std::string_view text, std::vector<bool>& matched);
  // Builds the states matching can reach, breadth first from the start, each with all its
  // transitions and its answer at the end of the text, while the cache stays within max_bytes.
  // Returns whether every reachable state was built, so that matching builds none.
  bool Explore(size_t max_bytes);
  // How many times the cache filled up and was cleared.
  int Resets() const { return resets_; }
  size_t States() const { return states_.size(); }

 private:
  struct State {
    std::vector<uint32_t> insts;
    uint8_t flags;
    int8_t end_match;  // -1 not yet known
    // For a set program: the expressions that matched just before the byte that led here, and
    // those that match at the end of the text after this state.
    std::vector<uint32_t> matches;
    std::vector<uint32_t> end_matches;
  };
  static constexpr int32_t kUnknown = -1;
  static constexpr int32_t kMatched = -2;
  // Set in a table entry (a row offset) when the state it leads to carries matches.
  static constexpr int32_t kHasMatches = 1 << 30;

  int32_t Find(const std::vector<uint32_t>& insts, uint8_t flags, const std::vector<uint32_t>& matches = {});
  int32_t Step(int32_t state, uint8_t byte);
  bool MatchesAtEnd(int32_t state);
  // The state matching begins in.
  int32_t Start();
  // Follows empty transitions from the state's instructions and the start under the given
  // conditions; fills closure_ with the byte-consuming instructions. For a single expression it
  // returns whether a match instruction was reached; for a set it collects them in matched_.
  bool Close(const State& s, uint32_t flags);
  // The instructions that the byte-consuming instructions of a closure lead to on byte, sorted,
  // each once.
  void NextInsts(const std::vector<uint32_t>& closure, uint8_t byte, std::vector<uint32_t>& out) const;
  void Reset();

  const Prog& prog_;
  const bool set_;
  std::vector<State> states_;
  std::vector<int32_t> next_;
  std::unordered_map<std::string, int32_t> index_;  // state key: flags, matches and instructions
  size_t bytes_ = 0;
  int resets_ = 0;
  int32_t start_ = -1;  // -1 until built, and again after a reset
  std::string key_;                   // Find's key, built in place
  std::vector<uint32_t> next_insts_;  // Step's next instructions
  std::vector<uint32_t> closure_;
  std::vector<uint32_t> matched_;
  std::vector<uint32_t> stack_;
  std::vector<uint32_t> seen_;  // generation mark per instruction
  uint32_t generation_ = 0;
};

}  // namespace regexp::internal
